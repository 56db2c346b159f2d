// The S3 store of Aws: access through the store account's role, the object
// listing, the bucket provisioning and the copies of account folders.
#include <fcntl.h>

#include "aws__shared.hpp"
#include "outsidefail.hpp"
#include "s3names.hpp"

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
  bool blocked = cls.attr("blockPublicAccess")(s3, bucket, account).cast<bool>();
  bool versioned = cls.attr("enableBucketVersioning")(s3, bucket, account).cast<bool>();
  return blocked && versioned;
}

// ------------------------------------------------------------ account folders

bool left_out_of_upload(const std::string& name) {
  return (!name.empty() && name[0] == '.') || ends_with(name, ".tfstate") || ends_with(name, ".backup");
}

bool left_out_of_download(const std::string& key) {
  return ends_with(key, ".log") || ends_with(key, ".tfstate") || ends_with(key, ".backup");
}

bool uploadAllFiles(py::object cls, py::object stage, py::object yamlObj, py::object absolutePath) {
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
  for (auto step : self.use("walk")(root)) {
    py::tuple entry = py::reinterpret_borrow<py::tuple>(step);
    const std::string dir = text(entry[0]);
    const std::string prefix = "kt/" + dir.substr(std::min(cut, dir.size()));
    for (auto name_obj : entry[2]) {
      const std::string name = text(name_obj);
      if (left_out_of_upload(name)) continue;
      const std::string local = dir + "/" + name;
      const std::string key = prefix + "/" + name;
      log_.info("  " + local + " to " + key);
      if (!dry_run(cls)) s3.attr("upload_file")(local, bucket, key);
    }
    py::list subfolders = entry[1];
    py::list kept;
    for (auto d : subfolders)
      if (text(d).rfind('.', 0) != 0) kept.append(d);
    subfolders.attr("clear")();
    subfolders.attr("extend")(kept);
  }
  const std::string logs = text(kt::dig(yamlObj, {"terraform", "terraform_output"})) + "/log/";
  for (const char* name : {"kt.log", "kt.alert.log"}) {
    const std::string local = logs + name;
    if (self.use("path").attr("exists")(local).cast<bool>())
      s3.attr("upload_file")(local, bucket, "kt/" + folder + "/tmp/" + text(stage) + "-" + name);
  }
  return true;
}

py::object downloadAccountFolder(py::object cls, py::object yamlObj, py::object target_location) {
  py::object bucket = common().attr("getS3BucketName")(yamlObj);
  if (bucket.is_none()) {
    log_.warning("  **Alert** failed to read S3 bucket name for download");
    return py::none();
  }
  const std::string folder = folder_name(target_location);
  log_.info("- Download S3 " + text(bucket) + "/kt/" + folder + " to " + text(target_location));
  py::str prefix("kt/" + folder + "/");
  py::object s3 = cls.attr("getS3Access")(yamlObj);
  if (s3.is_none()) {
    log_.warning("  **Alert** failed to download - no access to S3.");
    return py::none();
  }
  if (dry_run(cls)) log_.info("  Dry run: nothing is written; the objects listed below would be fetched");
  // The folder is made with its first object: a store that holds nothing of
  // the account leaves no empty folder behind.
  size_t count = 0;
  for (auto pair : cls.attr("listAllFiles")(bucket, prefix, py::arg("s3") = s3)) {
    py::object key = py::reinterpret_borrow<py::tuple>(pair)[0];
    if (left_out_of_download(text(key))) continue;
    log_.info("  " + text(key));
    cls.attr("downloadBucketObj")(bucket, target_location, prefix, key, s3);
    ++count;
  }
  return py::int_(count);
}

bool downloadAllFiles(py::object cls, py::object yamlObj, py::object target_location) {
  return !cls.attr("downloadAccountFolder")(yamlObj, target_location).is_none();
}

namespace {

bool lexists(const std::string& path) { return self.use("path").attr("lexists")(path).cast<bool>(); }

std::string file_bytes(const std::string& path) {
  return kt::import("pathlib").attr("Path")(path).attr("read_bytes")().cast<std::string>();
}

// The n-th name under which a local file the download changes is kept.
std::string kept_name(const std::string& local, int n) {
  return local + ".before-download" + (n == 1 ? std::string() : "-" + std::to_string(n));
}

// Gives the local file at `local` a second name that Terraform does not read,
// "<file>.before-download" (numbered when taken), and answers it. The file
// keeps its place meanwhile: the name is a link, made only where none exists.
std::string keep_local(const std::string& local) {
  py::object os = self.use("os");
  for (int n = 1;; ++n) {
    std::string kept = kept_name(local, n);
    try {
      os.attr("link")(local, kept, py::arg("follow_symlinks") = false);
      return kept;
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_FileExistsError)) throw;
    }
  }
}

// What the download would do with a local file in a dry run: one that
// differs from the object would be kept aside (the object is read, nothing
// is written).
void tell_keeping_local(py::object s3, py::object bucket, py::object key, const std::string& local) {
  if (!lexists(local)) return;
  py::object body = s3.attr("get_object")(py::arg("Bucket") = bucket, py::arg("Key") = key)["Body"];
  if (body.attr("read")().cast<std::string>() == file_bytes(local)) return;
  int n = 1;
  while (lexists(kept_name(local, n))) ++n;
  log_.info("  dry run: " + local + " differs from its S3 copy: the download would keep it as " +
            kept_name(local, n));
}

// Puts the object at `local`. A local file of other content is kept under a
// name of its own first (the operator's edit, or a state the store has not
// seen); one of the same content is left as it is.
void fetch_keeping_local(py::object s3, py::object bucket, py::object key, const std::string& local) {
  if (!lexists(local)) {
    s3.attr("download_file")(bucket, key, local);
    return;
  }
  py::object os = self.use("os");
  std::string folder = text(self.use("path").attr("dirname")(local));
  std::string base = text(self.use("path").attr("basename")(local));
  py::tuple made = kt::import("tempfile").attr("mkstemp")(py::arg("dir") = folder, py::arg("prefix") = "." + base + ".",
                                                          py::arg("suffix") = ".download");
  os.attr("close")(made[0]);
  const std::string fetched = text(made[1]);
  try {
    s3.attr("download_file")(bucket, key, fetched);
    if (file_bytes(fetched) == file_bytes(local)) {
      os.attr("remove")(fetched);
      return;
    }
    std::string kept = keep_local(local);
    os.attr("replace")(fetched, local);
    log_.warning("  **Alert** " + local + " differed from its S3 copy: the local file is kept as " + kept +
                 ", which Terraform does not read");
  } catch (py::error_already_set&) {
    if (lexists(fetched)) os.attr("remove")(fetched);
    throw;
  }
}

}  // namespace

// Writes one object below `dest` at its path relative to `prefix`; an object
// whose path would leave `dest` is skipped. A key ending in "/" only marks a
// folder. A local file that the object would change is kept under another
// name, and a VPC file that comes back beside its ".destroy" tag is named. A
// dry run writes nothing: it names the local file that would be kept.
void downloadBucketObj(py::object cls, py::object bucket, py::object dest, py::object prefix, py::object key,
                       py::object s3) {
  const std::string k = text(key);
  const std::string d = text(dest);
  const std::string rel = k.substr(std::min(k.size(), text(prefix).size()));
  if (!inside(d, rel)) {
    log_.warning("  **Alert** skipped S3 object " + k + " - its path leads outside " + d);
    return;
  }
  const bool folder_only = rel.empty() || rel.back() == '/';
  const std::string local = d + "/" + rel;
  if (dry_run(cls)) {
    if (!folder_only) tell_keeping_local(s3, bucket, key, local);
    return;
  }
  size_t slash = rel.rfind('/');
  const std::string folder = d + "/" + (slash == std::string::npos ? std::string() : rel.substr(0, slash));
  if (!self.use("path").attr("exists")(folder).cast<bool>()) self.use("makedirs")(folder);
  if (folder_only) return;
  const bool was_there = lexists(local);
  fetch_keeping_local(s3, bucket, key, local);
  if (!was_there && ends_with(local, ".tf") && lexists(local + ".destroy"))
    log_.warning("  **Alert** the download brings " + local + " back beside " + local +
                 ".destroy: Terraform reads the VPC's configuration again (its planned destroy is undone) until " +
                 local + " is moved out of the folder");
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
