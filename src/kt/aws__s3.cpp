// The S3 store of Aws: access through the store account's role, the object
// listing, the bucket provisioning and the copies of account folders.
#include <fcntl.h>
#include <set>

#include "aws__shared.hpp"
#include "outsidefail.hpp"
#include "s3names.hpp"
#include "stagedfolder.hpp"

namespace kt_aws {

namespace {

py::object common() { return self.use("common"); }

std::string text(py::handle v) { return kt::str(v); }

bool ends_with(const std::string& s, const char* suffix) {
  size_t n = std::char_traits<char>::length(suffix);
  return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

// The folder path without trailing "/" (a bare "/" stays).
std::string strip_slashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::string folder_name(py::handle path) { return kt::s3::folder_name(text(path)); }

// Takes exactly three values from the bucket settings, as a tuple unpack does.
std::vector<py::object> three(py::object info) {
  py::list values(info);
  if (values.size() != 3)
    kt::raise(PyExc_ValueError, "expected 3 S3 settings (account, region, role), got " + std::to_string(values.size()));
  return {values[0], values[1], values[2]};
}

// ------------------------------------------------------------ listing

// A lazy listing: pages are asked for only as the caller takes pairs.
class Listing {
 public:
  Listing(py::object s3, py::object bucket, py::object prefix, py::object contains)
      : s3_(std::move(s3)), contains_(text(contains)) {
    kwargs_["Bucket"] = bucket;
    kwargs_["Prefix"] = prefix;
  }

  py::tuple next() {
    if (done_) throw py::stop_iteration();
    if (!started_) {
      started_ = true;
      if (s3_.is_none()) {
        log_.warning("  **Alert** failed to listAllFiles - no access to S3.");
        done_ = true;
        throw py::stop_iteration();
      }
    }
    for (;;) {
      while (index_ < page_.size()) {
        py::object obj = page_[index_++];
        py::object key = obj["Key"];
        if (text(key).find(contains_) != std::string::npos) return py::make_tuple(key, obj["LastModified"]);
      }
      if (!more_) {
        done_ = true;
        throw py::stop_iteration();
      }
      fetch();
    }
  }

 private:
  void fetch() {
    py::dict reply = s3_.attr("list_objects_v2")(**kwargs_);
    page_ = reply.contains("Contents") ? py::list(reply["Contents"]) : py::list();
    index_ = 0;
    more_ = reply.contains("NextContinuationToken");
    if (more_) kwargs_["ContinuationToken"] = reply["NextContinuationToken"];
  }

  py::object s3_;
  std::string contains_;
  py::dict kwargs_;
  py::list page_;
  size_t index_ = 0;
  bool started_ = false;
  bool more_ = true;
  bool done_ = false;
};

bool has_status_enabled(py::object versioning) {
  py::object status = versioning.attr("get")("Status");
  return !status.is_none() && text(status) == "Enabled";
}

// ------------------------------------------------------------ download safety

// The object's path below the folder, or nothing when it may not be written
// there: an absolute path, a ".." part, or a path that resolves (through links
// already on disk) outside the folder.
bool inside(const std::string& dest, const std::string& rel) {
  if (!rel.empty() && rel[0] == '/') return false;
  size_t start = 0;
  while (start <= rel.size()) {
    size_t end = rel.find('/', start);
    if (end == std::string::npos) end = rel.size();
    if (rel.compare(start, end - start, "..") == 0 && end - start == 2) return false;
    start = end + 1;
  }
  py::object path = self.use("path");
  std::string root = text(path.attr("realpath")(dest));
  std::string target = text(path.attr("realpath")(dest + "/" + rel));
  if (target == root) return true;
  std::string base = root == "/" ? root : root + "/";
  return target.compare(0, base.size(), base) == 0;
}

}  // namespace

void register_listing(py::module_ m) {
  py::class_<Listing>(m, "_S3Listing")
      .def("__iter__", [](py::object self_) { return self_; })
      .def("__next__", &Listing::next);
}

py::object listAllFiles(py::object /*cls*/, py::object bucket, py::object prefix, py::object /*suffix*/,
                        py::object contains, py::object s3) {
  return py::cast(Listing(s3, bucket, prefix, contains));
}

// ------------------------------------------------------------ access

py::object getS3Client(py::object /*cls*/, py::object accountNo, py::object s3RoleName, py::object s3Region) {
  py::str role_arn("arn:aws:iam::" + text(accountNo) + ":role/" + text(s3RoleName));
  py::object creds = common().attr("get_temp_creds_for_account")(role_arn, py::arg("region") = s3Region);
  py::object resource = common().attr("get_s3_resource_handler")(s3Region, creds);
  return resource.attr("meta").attr("client");
}

py::object getS3Access(py::object cls, py::object yamlObj) {
  auto v = three(common().attr("getS3BucketInfo")(yamlObj));
  py::object account = v[0], region = v[1], role = v[2];
  if (account.is_none() || region.is_none() || role.is_none()) return py::none();
  return cls.attr("getS3Client")(account, role, region);
}

// ------------------------------------------------------------ provisioning

py::dict block_all() {
  py::dict flags;
  for (const char* f : {"BlockPublicAcls", "IgnorePublicAcls", "BlockPublicPolicy", "RestrictPublicBuckets"})
    flags[f] = py::bool_(true);
  return flags;
}

namespace {

// Whether a refused call says the bucket is missing (404), as opposed to a
// bucket that is there but not readable (403), or an answer that tells nothing.
bool says_missing(const py::error_already_set& e) {
  py::object response = e.value().attr("response");
  py::object meta = response.attr("get")("ResponseMetadata", py::dict());
  py::object status = meta.attr("get")("HTTPStatusCode");
  if (!status.is_none() && status.cast<long>() == 404) return true;
  const std::string code = text(response.attr("get")("Error", py::dict()).attr("get")("Code", py::str("")));
  return code == "404" || code == "NoSuchBucket" || code == "NotFound";
}

bool says_forbidden(const py::error_already_set& e) {
  py::object meta = e.value().attr("response").attr("get")("ResponseMetadata", py::dict());
  py::object status = meta.attr("get")("HTTPStatusCode");
  return !status.is_none() && status.cast<long>() == 403;
}

}  // namespace

// False only for a bucket S3 reports missing (404). Any other refusal (403: a
// role that may not read the bucket, or another owner) reaches the caller: a
// bucket kt cannot read is not one to create or change.
bool isBucketExist(py::object /*cls*/, py::object s3, py::object bucket, py::object accountId) {
  try {
    s3.attr("head_bucket")(py::arg("Bucket") = bucket, py::arg("ExpectedBucketOwner") = accountId);
    return true;
  } catch (py::error_already_set& e) {
    if (!is_client_error(e) || !says_missing(e)) throw;
    log_.info("  S3 bucket " + text(bucket) + " " + client_error_message(e));
    return false;
  }
}

bool blockPublicAccess(py::object /*cls*/, py::object s3, py::object bucket, py::object account) {
  try {
    s3.attr("put_public_access_block")(py::arg("Bucket") = bucket, py::arg("PublicAccessBlockConfiguration") = block_all(),
                                       py::arg("ExpectedBucketOwner") = account);
  } catch (py::error_already_set& e) {
    if (!is_client_error(e)) throw;
    log_.info("  failed to block public access for S3 bucket " + text(bucket) + " in " + text(account));
    log_.error("  " + text(e.value()));
    return false;
  }
  log_.info("  blocked public access to S3 bucket " + text(bucket) + " in " + text(account));
  return true;
}

bool enableBucketVersioning(py::object /*cls*/, py::object s3, py::object bucket, py::object account) {
  py::dict config;
  config["MFADelete"] = py::str("Disabled");
  config["Status"] = py::str("Enabled");
  try {
    s3.attr("put_bucket_versioning")(py::arg("Bucket") = bucket, py::arg("VersioningConfiguration") = config,
                                     py::arg("ExpectedBucketOwner") = account);
  } catch (py::error_already_set& e) {
    if (!is_client_error(e)) throw;
    log_.info("  failed to enable versioning for S3 bucket " + text(bucket) + " in " + text(account));
    log_.error("  " + text(e.value()));
    return false;
  }
  log_.info("  enabled versioning for S3 bucket " + text(bucket) + " in " + text(account));
  return true;
}

// An existing bucket is only checked: versioning on, every public-access block
// set. A missing one is made so.
bool existing_bucket_ok(py::object s3, const std::string& bucket, const std::string& account) {
  log_.info("  found S3 bucket " + bucket + " in account " + account);
  py::object versioning;
  try {
    versioning = s3.attr("get_bucket_versioning")(py::arg("Bucket") = bucket, py::arg("ExpectedBucketOwner") = account);
  } catch (py::error_already_set& e) {
    if (!is_client_error(e)) throw;
    log_.warning("  failed to check versioning for S3 bucket " + bucket + " in " + account);
    log_.error("  " + text(e.value()));
    return false;
  }
  if (!has_status_enabled(versioning)) {
    log_.warning("  **Alert** versioning disabled for S3 bucket " + bucket + " in " + account);
    return false;
  }
  const std::string open_alert = "  **Alert** S3 bucket " + bucket + " in " + account +
                                 " is NOT fully disabled for public access";
  py::object block;
  try {
    block = s3.attr("get_public_access_block")(py::arg("Bucket") = bucket, py::arg("ExpectedBucketOwner") = account);
  } catch (py::error_already_set& e) {
    if (!is_client_error(e)) throw;
    log_.warning(open_alert);
    log_.error("  " + text(e.value()));
    return false;
  }
  py::dict flags = block["PublicAccessBlockConfiguration"];
  for (auto item : flags) {
    if (!(py::isinstance<py::bool_>(item.second) && item.second.cast<bool>())) {
      log_.warning(open_alert);
      return false;
    }
  }
  return true;
}

// A bucket this run made but could not protect (its public-access block or
// versioning refused, or the run stopped meanwhile) is deleted again: it is
// still empty, and the next run makes it anew, where a bucket left half
// protected would stop every later run (an existing bucket is only checked).
void delete_new_bucket(py::object s3, py::object bucket, py::object account) {
  try {
    s3.attr("delete_bucket")(py::arg("Bucket") = bucket, py::arg("ExpectedBucketOwner") = account);
    log_.info("  deleted the new S3 bucket " + text(bucket) + " again: it could not be protected");
  } catch (py::error_already_set& e) {
    log_.error("  **Error** the new S3 bucket " + text(bucket) + " in " + text(account) +
               " could not be protected, nor deleted again (" + kt::error_line(e) +
               "): turn on its versioning and every public-access block, or delete it");
  }
}

bool createBucketIfneeded(py::object cls, py::object yamlObj) {
  py::object bucket = common().attr("getS3BucketName")(yamlObj);
  log_.info("- Check if S3 bucket " + text(bucket) + " exists");
  auto v = three(common().attr("getS3BucketInfo")(yamlObj));
  py::object account = v[0], region = v[1], role = v[2];
  if (bucket.is_none() || account.is_none() || region.is_none() || role.is_none()) return true;
  py::object s3 = cls.attr("getS3Access")(yamlObj);
  bool exists;
  try {
    exists = cls.attr("isBucketExist")(s3, bucket, account).cast<bool>();
  } catch (py::error_already_set& e) {
    if (!is_client_error(e)) throw;
    std::string line = "  **Error** S3 bucket " + text(bucket) + " in " + text(account) + ": " + kt::error_line(e) +
                       " - not a missing bucket, so kt creates and changes nothing";
    if (says_forbidden(e))
      line += ": give the store's role " + text(role) + " s3:ListBucket on it, or name in s3.name a bucket of " +
              text(account);
    log_.error(line);
    return false;
  }
  if (exists) return existing_bucket_ok(s3, text(bucket), text(account));
  try {
    if (text(region) == "us-east-1") {
      s3.attr("create_bucket")(py::arg("Bucket") = bucket);
    } else {
      py::dict location;
      location["LocationConstraint"] = region;
      s3.attr("create_bucket")(py::arg("Bucket") = bucket, py::arg("CreateBucketConfiguration") = location);
    }
  } catch (py::error_already_set& e) {
    if (!is_client_error(e)) throw;
    log_.info("  failed to create S3 bucket " + text(bucket) + " in " + text(account));
    log_.error("  " + text(e.value()));
    return false;
  }
  log_.info("  created S3 bucket " + text(bucket) + " in account " + text(account));
  bool protected_ = false;
  try {
    bool blocked = cls.attr("blockPublicAccess")(s3, bucket, account).cast<bool>();
    bool versioned = cls.attr("enableBucketVersioning")(s3, bucket, account).cast<bool>();
    protected_ = blocked && versioned;
  } catch (py::error_already_set&) {
    // Ctrl-C, or a failure outside kt, while the new bucket was protected.
    delete_new_bucket(s3, bucket, account);
    throw;
  }
  if (!protected_) delete_new_bucket(s3, bucket, account);
  return protected_;
}

// ------------------------------------------------------------ account folders
//
// An account folder is stored under "kt/<the folder's own name>/", each file
// at its path within the folder, and a backup ends with its list of what it
// stored (s3names.hpp). The download fetches exactly the files of the list,
// each in the version that holds what the backup stored, so that it gives the
// last complete backup's folder: not a file an earlier backup held and this
// one does not, nor a file of a backup that stopped part-way. A store written
// before the list was kept is read as it was: every object under the prefix.

namespace {

using kt::s3::kBackupList;

bool left_out_of_upload(const std::string& name) {
  return (!name.empty() && name[0] == '.') || ends_with(name, ".tfstate") || ends_with(name, ".backup");
}

bool left_out_of_download(const std::string& key) {
  return ends_with(key, ".log") || ends_with(key, ".tfstate") || ends_with(key, ".backup");
}

std::string prefix_of(const std::string& folder) { return "kt/" + folder + "/"; }

bool lexists(const std::string& path) { return self.use("path").attr("lexists")(path).cast<bool>(); }

std::string file_bytes(const std::string& path) {
  return kt::import("pathlib").attr("Path")(path).attr("read_bytes")().cast<std::string>();
}

// The keys under the prefix, by their path within the folder.
std::vector<std::pair<std::string, py::object>> stored_objects(py::object cls, py::object bucket,
                                                               const std::string& folder, py::object s3) {
  std::vector<std::pair<std::string, py::object>> found;
  const std::string prefix = prefix_of(folder);
  for (auto pair : cls.attr("listAllFiles")(bucket, py::str(prefix), py::arg("s3") = s3)) {
    py::object key = py::reinterpret_borrow<py::tuple>(pair)[0];
    found.emplace_back(text(key).substr(prefix.size()), key);
  }
  return found;
}

}  // namespace

bool uploadAllFiles(py::object cls, py::object stage, py::object yamlObj, py::object absolutePath, py::object view,
                    py::object then) {
  log_.info("- Upload " + text(absolutePath) + " to S3");
  py::object bucket = common().attr("getS3BucketName")(yamlObj);
  if (bucket.is_none()) {
    log_.warning("  **Alert** failed to read S3 bucket name for upload");
    return false;
  }
  py::object s3 = cls.attr("getS3Access")(yamlObj);
  if (s3.is_none()) {
    log_.warning("  **Alert** failed to upload - no access to S3.");
    return false;
  }
  const std::string root = strip_slashes(text(absolutePath));
  const std::string folder = folder_name(absolutePath);
  const size_t cut = root.size() - folder.size();
  std::map<std::string, std::string> files;
  // A view (each file by its path within the folder, with the file that
  // holds it) stores the folder as a run will leave it, before its files
  // are put in place (by `then`, once the list is written).
  if (!view.is_none()) {
    py::list names = kt::import("builtins").attr("sorted")(view);
    for (auto rel : names) {
      const std::string name = text(kt::import("posixpath").attr("basename")(rel));
      if (left_out_of_upload(name)) continue;
      const std::string local = text(view[rel]);
      const std::string key = prefix_of(folder) + text(rel);
      log_.info("  " + root + "/" + text(rel) + " to " + key);
      if (dry_run(cls)) continue;
      s3.attr("upload_file")(local, bucket, key);
      files[text(rel)] = kt::s3::digest(file_bytes(local));
    }
  }
  for (auto step : view.is_none() ? self.use("walk")(root) : py::iter(py::list())) {
    py::tuple entry = py::reinterpret_borrow<py::tuple>(step);
    const std::string dir = text(entry[0]);
    const std::string prefix = "kt/" + dir.substr(std::min(cut, dir.size()));
    for (auto name_obj : entry[2]) {
      const std::string name = text(name_obj);
      if (left_out_of_upload(name)) continue;
      const std::string local = dir + "/" + name;
      const std::string key = prefix + "/" + name;
      log_.info("  " + local + " to " + key);
      if (dry_run(cls)) continue;
      s3.attr("upload_file")(local, bucket, key);
      files[key.substr(prefix_of(folder).size())] = kt::s3::digest(file_bytes(local));
    }
    py::list subfolders = entry[1];
    py::list kept;
    for (auto d : subfolders)
      if (text(d).rfind('.', 0) != 0) kept.append(d);
    subfolders.attr("clear")();
    subfolders.attr("extend")(kept);
  }
  if (!dry_run(cls)) kt::s3::write_backup_list(s3, bucket, folder, files);
  // The backup is complete with its list: what goes with it (the files put in
  // place) goes now.
  if (!then.is_none()) then();
  const std::string logs = text(kt::dig(yamlObj, {"terraform", "terraform_output"})) + "/log/";
  for (const char* name : {"kt.log", "kt.alert.log"}) {
    const std::string local = logs + name;
    if (self.use("path").attr("exists")(local).cast<bool>())
      s3.attr("upload_file")(local, bucket, "kt/" + folder + "/tmp/" + text(stage) + "-" + name);
  }
  return true;
}

namespace {

std::string object_bytes(py::object s3, py::object bucket, py::object key, py::object version = py::none()) {
  py::object reply = version.is_none()
                         ? s3.attr("get_object")(py::arg("Bucket") = bucket, py::arg("Key") = key)
                         : s3.attr("get_object")(py::arg("Bucket") = bucket, py::arg("Key") = key,
                                                 py::arg("VersionId") = version);
  return reply["Body"].attr("read")().cast<std::string>();
}

// One object to fetch: its key, and the digest of what the last backup
// stored there (empty where the store holds no list: the latest version).
struct Wanted {
  py::object key;
  std::string digest;
};

// The object's bytes as the backup stored them: its latest version, or else
// the newest earlier one of that digest (a later backup that stopped part-way
// may have stored newer ones). Nothing when the bucket keeps none.
std::optional<std::string> stored_bytes(py::object s3, py::object bucket, const Wanted& w) {
  std::string bytes = object_bytes(s3, bucket, w.key);
  if (w.digest.empty() || kt::s3::digest(bytes) == w.digest) return bytes;
  py::object pages = s3.attr("get_paginator")("list_object_versions").attr("paginate")(
      py::arg("Bucket") = bucket, py::arg("Prefix") = w.key);
  for (auto page : pages) {
    py::object versions = page.attr("get")("Versions", py::list());
    for (auto version : versions) {
      if (!py::object(version["Key"]).equal(w.key) || py::bool_(version.attr("get")("IsLatest"))) continue;
      bytes = object_bytes(s3, bucket, w.key, version["VersionId"]);
      if (kt::s3::digest(bytes) == w.digest) return bytes;
    }
  }
  return std::nullopt;
}

// The stop of a download that finds an object of the list in no version.
struct NotStored {
  std::string key;
};

// The n-th name under which a local file the download changes is kept.
std::string kept_name(const std::string& local, int n) {
  return local + ".before-download" + (n == 1 ? std::string() : "-" + std::to_string(n));
}

// What the download would do with a local file in a dry run: one that
// differs from the object would be kept aside (the object is read, nothing
// is written).
void tell_keeping_local(py::object s3, py::object bucket, const Wanted& w, const std::string& local) {
  if (!lexists(local)) return;
  auto bytes = stored_bytes(s3, bucket, w);
  if (!bytes) throw NotStored{text(w.key)};
  if (*bytes == file_bytes(local)) return;
  int n = 1;
  while (lexists(kept_name(local, n))) ++n;
  log_.info("  dry run: " + local + " differs from its S3 copy: the download would keep it as " +
            kept_name(local, n));
}

// A download into the folder's staging folder: each object is fetched there;
// at the end each local file it changes gets a second name that Terraform
// does not read, "<file>.before-download" (numbered when taken), and the
// staged files are put in place together. A download that stops early drops
// the staging folder: the folder stays as it was.
class StagedDownload {
 public:
  StagedDownload(py::object s3, py::object bucket, std::string dest, std::string prefix)
      : s3_(std::move(s3)), bucket_(std::move(bucket)), dest_(std::move(dest)), prefix_(std::move(prefix)) {}

  // Stages one object below the folder at its path relative to the prefix; an
  // object whose path would leave the folder is skipped, a key ending in "/"
  // only marks a folder. Answers whether it was fetched.
  bool fetch(const Wanted& w) {
    const std::string k = text(w.key);
    const std::string rel = k.substr(std::min(k.size(), prefix_.size()));
    if (!inside(dest_, rel)) {
      log_.warning("  **Alert** skipped S3 object " + k + " - its path leads outside " + dest_);
      return false;
    }
    if (rel.empty() || rel.back() == '/') {
      folders_.push_back(rel);
      return true;
    }
    begin();
    const std::string staged = kt::staged::folder(dest_) + "/" + rel;
    self.use("makedirs")(self.use("path").attr("dirname")(staged), py::arg("exist_ok") = true);
    auto bytes = stored_bytes(s3_, bucket_, w);
    if (!bytes) throw NotStored{text(w.key)};
    kt::import("pathlib").attr("Path")(staged).attr("write_bytes")(py::bytes(*bytes));
    staged_.push_back(rel);
    return true;
  }

  // Keeps each local file the download changes under a name of its own (a
  // second name of the same file, staged too), drops the staged files that
  // change nothing, then puts the rest in place.
  void place() {
    const std::string top = kt::staged::folder(dest_);
    py::object os = self.use("os");
    std::vector<std::string> alerts;
    for (const std::string& rel : staged_) {
      const std::string local = dest_ + "/" + rel;
      const std::string staged = top + "/" + rel;
      if (!lexists(local)) {
        if (ends_with(local, ".tf") && lexists(local + ".destroy"))
          alerts.push_back("  **Alert** the download brings " + local + " back beside " + local +
                           ".destroy: Terraform reads the VPC's configuration again (its planned destroy is undone) "
                           "until " + local + " is moved out of the folder");
        continue;
      }
      if (self.use("path").attr("isfile")(local).cast<bool>() && file_bytes(staged) == file_bytes(local)) {
        os.attr("remove")(staged);
        continue;
      }
      int n = 1;
      while (lexists(kept_name(local, n)) || lexists(kept_name(staged, n))) ++n;
      os.attr("link")(local, kept_name(staged, n), py::arg("follow_symlinks") = false);
      alerts.push_back("  **Alert** " + local + " differed from its S3 copy: the local file is kept as " +
                       kept_name(local, n) + ", which Terraform does not read");
    }
    if (began_) kt::staged::commit(dest_, {});
    for (const std::string& rel : folders_) self.use("makedirs")(dest_ + "/" + rel, py::arg("exist_ok") = true);
    for (const std::string& line : alerts) log_.warning(line);
  }

  // After a stop: the folder as it was (one this download made goes again).
  void drop() {
    if (!began_) return;
    kt::staged::drop(dest_);
    if (!existed_ && lexists(dest_) && py::list(self.use("os").attr("listdir")(dest_)).empty())
      self.use("os").attr("rmdir")(dest_);
  }

 private:
  // The first staged file: an earlier download or discovery that stopped
  // while its files were put in place is finished first.
  void begin() {
    if (began_) return;
    existed_ = lexists(dest_);
    if (kt::staged::resume(dest_))
      log_.warning("  **Alert** " + dest_ + ": the files of an earlier complete run were not all in place (it "
                   "stopped while they were put there); they are now");
    began_ = true;
  }

  py::object s3_, bucket_;
  std::string dest_, prefix_;
  std::vector<std::string> staged_, folders_;
  bool began_ = false, existed_ = true;
};

// Fetches the objects into the folder, staged; answers how many.
size_t fetch_all(py::object s3, py::object bucket, const std::string& dest, const std::string& prefix,
                 const std::vector<Wanted>& wanted) {
  StagedDownload download(s3, bucket, dest, prefix);
  size_t count = 0;
  try {
    for (const Wanted& w : wanted) {
      log_.info("  " + text(w.key));
      download.fetch(w);
      ++count;
    }
    download.place();
  } catch (...) {
    download.drop();
    throw;
  }
  return count;
}

void name_not_stored(const NotStored& stop, const std::string& dest) {
  log_.error("  **Error** S3 holds " + stop.key + " in no version with the content the last backup stored: " +
             "nothing is downloaded to " + dest);
}

}  // namespace

// Fetches the last complete backup of the account folder into it, staged:
// the files of its list, or every object under the prefix where the store
// holds no list. A dry run reads the objects and writes nothing. Answers how
// many objects it fetched, or None when there is no store to fetch from.
py::object downloadAccountFolder(py::object cls, py::object yamlObj, py::object target_location) {
  py::object bucket = common().attr("getS3BucketName")(yamlObj);
  if (bucket.is_none()) {
    log_.warning("  **Alert** failed to read S3 bucket name for download");
    return py::none();
  }
  const std::string folder = folder_name(target_location);
  log_.info("- Download S3 " + text(bucket) + "/kt/" + folder + " to " + text(target_location));
  const std::string prefix = prefix_of(folder);
  py::object s3 = cls.attr("getS3Access")(yamlObj);
  if (s3.is_none()) {
    log_.warning("  **Alert** failed to download - no access to S3.");
    return py::none();
  }
  std::vector<Wanted> wanted;
  kt::s3::BackupList list = kt::s3::read_backup_list(s3, bucket, folder);
  if (!list.readable) {
    log_.error("  **Error** S3 object " + prefix + kBackupList + " in " + text(bucket) +
               " is not a backup list kt reads (a map \"files\" of paths to digests): nothing is downloaded");
    return py::none();
  }
  if (list.present) {
    for (const auto& [rel, sum] : list.files) wanted.push_back({py::str(prefix + rel), sum});
  } else {
    for (const auto& [rel, key] : stored_objects(cls, bucket, folder, s3))
      if (!left_out_of_download(rel) && rel != kBackupList) wanted.push_back({key, std::string()});
  }
  const std::string dest = strip_slashes(text(target_location));
  try {
    if (!dry_run(cls)) return py::int_(fetch_all(s3, bucket, dest, prefix, wanted));
    log_.info("  Dry run: nothing is written; the objects listed below would be fetched");
    for (const Wanted& w : wanted) {
      log_.info("  " + text(w.key));
      const std::string k = text(w.key);
      const std::string rel = k.substr(prefix.size());
      if (!inside(dest, rel))
        log_.warning("  **Alert** skipped S3 object " + k + " - its path leads outside " + dest);
      else if (!rel.empty() && rel.back() != '/')
        tell_keeping_local(s3, bucket, w, dest + "/" + rel);
    }
  } catch (const NotStored& stop) {
    name_not_stored(stop, dest);
    return py::none();
  }
  return py::int_(wanted.size());
}

bool downloadAllFiles(py::object cls, py::object yamlObj, py::object target_location) {
  return !cls.attr("downloadAccountFolder")(yamlObj, target_location).is_none();
}

// Writes one object (its latest version) below `dest` at its path relative to
// `prefix`, as the download of a whole folder writes each of its objects.
void downloadBucketObj(py::object cls, py::object bucket, py::object dest, py::object prefix, py::object key,
                       py::object s3) {
  const std::string d = strip_slashes(text(dest));
  if (dry_run(cls)) {
    const std::string k = text(key);
    const std::string rel = k.substr(std::min(k.size(), text(prefix).size()));
    if (inside(d, rel) && !rel.empty() && rel.back() != '/') tell_keeping_local(s3, bucket, {key, ""}, d + "/" + rel);
    return;
  }
  fetch_all(s3, bucket, d, text(prefix), {{key, ""}});
}

void deleteBucketObj(py::object cls, py::object yamlObj, py::object target_location, py::object filename) {
  log_.info("- Delete " + text(filename) + " in S3");
  // A stored copy left behind (a revert record above all) would come back
  // with the next download: say so when it cannot be deleted.
  py::object bucket = common().attr("getS3BucketName")(yamlObj);
  if (bucket.is_none()) {
    log_.warning("  **Alert** cannot delete " + text(filename) + " in S3 - no S3 bucket name");
    return;
  }
  py::object s3 = cls.attr("getS3Access")(yamlObj);
  if (s3.is_none()) {
    log_.warning("  **Alert** cannot delete " + text(filename) + " in S3 - no access to S3");
    return;
  }
  const std::string key = kt::s3::object_key(text(target_location), text(filename));
  if (dry_run(cls)) return;
  s3.attr("delete_object")(py::arg("Bucket") = bucket, py::arg("Key") = key);
  // Then out of the last backup's list: a stop in between leaves the list
  // naming it, and the same deletion run again finishes it.
  kt::s3::forget_in_backup_list(s3, bucket, text(target_location), {text(filename)});
}

// Fetches an account's stored input to the fixed local path. The file there is
// made anew for this user alone (mode 0600), never through a link planted at
// that path.
bool downloadS3Yaml(py::object cls, py::object bucketStr) {
  log_.info("- Download YAML from S3");
  py::list parts = py::str(bucketStr).attr("split")(",");
  if (parts.size() != 4) {
    log_.error("  s3_yaml_download should have 4 components - found " + std::to_string(parts.size()) + " instead");
    return false;
  }
  py::object s3;
  try {
    s3 = cls.attr("getS3Client")(parts[0], parts[1], "us-east-1");
  } catch (py::error_already_set& e) {
    if (!is_client_error(e)) throw;
    log_.error("  Access to S3 failed");
    log_.error(text(e.value()));
    return false;
  }
  if (s3.is_none()) {
    log_.error("  Access to S3 failed");
    return false;
  }
  py::object os = self.use("os");
  py::object target = self.use("S3_YAML_PATH");
  if (self.use("path").attr("lexists")(target).cast<bool>()) os.attr("unlink")(target);
  int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW;
  py::object fd = os.attr("open")(target, flags, 0600);
  py::object file = os.attr("fdopen")(fd, "wb");
  try {
    s3.attr("download_fileobj")(parts[2], py::str("kt/" + text(parts[3]) + "/tmp/discovery.yaml"), file);
    file.attr("close")();
    return true;
  } catch (py::error_already_set& e) {
    file.attr("close")();
    os.attr("unlink")(target);
    if (!is_client_error(e)) throw;
    log_.error(text(e.value()));
    return false;
  }
}

}  // namespace kt_aws
