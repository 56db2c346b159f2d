// The account-folder command: takes VPCs out of an account's Terraform
// configuration (their files tagged ".destroy"), removes the tagged files or
// puts them back, and fetches archived account folders from S3.
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <set>

#include "cmdinput.hpp"
#include "helptext.hpp"
#include "keycheck.hpp"
#include "logconfig.hpp"
#include "outsidefail.hpp"
#include "runlock.hpp"
#include "s3names.hpp"
#include "ktpy.hpp"

namespace {

kt::Module self;
const kt::Logger log_("kt");

bool dry_run() { return py::bool_(self.use("Globals").attr("getDryRun")()); }

py::object os_path() { return self.use("path"); }

bool is_file(const std::string& path) { return os_path().attr("isfile")(path).cast<bool>(); }

bool lexists(const std::string& path) { return os_path().attr("lexists")(path).cast<bool>(); }

// Renames src to dst unless something named dst exists; answers false then.
// The test and the rename are one step where the file system can do that, so
// a file that appears meanwhile is not replaced either.
bool rename_new(const std::string& src, const std::string& dst) {
  py::object fsencode = self.use("os").attr("fsencode");
  std::string from = fsencode(src).cast<std::string>();
  std::string to = fsencode(dst).cast<std::string>();
  // The rename is announced as os.rename announces its own, to audit hooks.
  if (PySys_Audit("os.rename", "OOii", py::str(src).ptr(), py::str(dst).ptr(), -1, -1) < 0)
    throw py::error_already_set();
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno == EEXIST) return false;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) {
    PyErr_SetFromErrnoWithFilenameObjects(PyExc_OSError, py::str(src).ptr(), py::str(dst).ptr());
    throw py::error_already_set();
  }
  // A file system without the one-step form.
  if (lexists(dst)) return false;
  self.use("os").attr("rename")(src, dst);
  return true;
}

std::string refused(const std::string& src, const std::string& dst) {
  return "  **Error** " + dst + " already exists, " + src + " is not renamed";
}

// Refuses, with an ERROR line each, the renames whose target exists.
bool targets_free(const std::vector<std::pair<std::string, std::string>>& renames) {
  bool free = true;
  for (const auto& [src, dst] : renames) {
    if (!lexists(dst)) continue;
    log_.error(refused(src, dst));
    free = false;
  }
  return free;
}

// ------------------------------------------------------------ text helpers

std::string removeprefix(const std::string& str, const std::string& prefix) {
  if (str.compare(0, prefix.size(), prefix) == 0) return str.substr(prefix.size());
  return str;
}

std::string removesuffix(const std::string& str, const std::string& suffix) {
  if (str.size() >= suffix.size() && str.compare(str.size() - suffix.size(), suffix.size(), suffix) == 0)
    return str.substr(0, str.size() - suffix.size());
  return str;
}

// A VPC entry is a map holding `vpc_id` or the id alone, as the discovery
// reads it.
py::object entry_vpc_id(py::handle vpc) {
  if (py::isinstance<py::dict>(vpc)) return py::reinterpret_borrow<py::object>(vpc)["vpc_id"];
  return py::str(vpc);
}

// The region entries without a `vpcs` list: the discovery took every VPC of
// those regions.
bool lists_vpcs(py::handle region) {
  py::dict entry = py::reinterpret_borrow<py::dict>(region);
  return entry.contains("vpcs") && !entry["vpcs"].is_none();
}

py::list listVpcs(py::object account, py::object vpcId) {
  py::list stems;
  for (auto region : account["regions"]) {
    std::string prefix = "aws-" + kt::str(region["region"]) + "-";
    if (!lists_vpcs(region)) {
      // Every VPC of the region: the one asked for may be here.
      if (!vpcId.is_none()) stems.append(py::str(prefix + kt::str(vpcId)));
      continue;
    }
    for (auto vpc : region["vpcs"]) {
      py::object id = entry_vpc_id(vpc);
      py::str stem(prefix + kt::str(id));
      if (vpcId.is_none()) {
        stems.append(stem);
      } else if (id.equal(vpcId)) {
        stems.append(stem);
        return stems;
      }
    }
  }
  return stems;
}

// Whether `stem` is a VPC file stem of a region whose every VPC the discovery
// took: "aws-<region>-vpc-<id>".
bool in_open_region(py::object account, const std::string& stem) {
  for (auto region : account["regions"]) {
    if (lists_vpcs(region)) continue;
    std::string prefix = "aws-" + kt::str(region["region"]) + "-vpc-";
    if (stem.compare(0, prefix.size(), prefix) == 0 && stem.size() > prefix.size() &&
        stem.find('-', prefix.size()) == std::string::npos)
      return true;
  }
  return false;
}

// Whether some account of the input has the VPC named with --vpc: a region
// lists it, or a region without `vpcs` left a file of it in the account
// folder. Without this a mistyped id would read as "nothing to do".
bool vpc_known(py::handle accounts, const std::function<std::string(py::handle)>& folder_of, py::object vpcId) {
  for (auto account : accounts) {
    for (auto region : account["regions"]) {
      if (lists_vpcs(region)) {
        for (auto vpc : region["vpcs"])
          if (entry_vpc_id(vpc).equal(vpcId)) return true;
        continue;
      }
      std::string stem = folder_of(account) + "/aws-" + kt::str(region["region"]) + "-" + kt::str(vpcId);
      for (const char* suffix : {".tf", ".tf.destroy"})
        if (lexists(stem + suffix)) return true;
    }
  }
  return false;
}

// ------------------------------------------------------------ internet-gateway lines

py::list glob(const std::string& pattern) { return self.use("glob").attr("glob")(pattern); }

py::object path_of(const std::string& name) { return self.use("Path")(name); }

// Each line that starts with blanks and igw_id gets those blanks replaced by
// "#"; every other byte stays as it is.
std::string comment_igw_id(const std::string& text) {
  static const std::string word = "igw_id";
  std::string out;
  out.reserve(text.size() + 16);
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    end = end == std::string::npos ? text.size() : end + 1;
    size_t i = pos;
    while (i < end && text[i] == ' ') ++i;
    if (text.compare(i, word.size(), word) == 0 && i + word.size() <= end) {
      out += '#';
      out.append(text, i, end - i);
    } else {
      out.append(text, pos, end - pos);
    }
    pos = end;
  }
  return out;
}

void cigwid() {
  for (auto item : glob("aws-*.tf")) {
    std::string name = kt::str(item);
    std::string saved = name + ".igwid";
    if (lexists(saved)) {
      log_.info(saved + " already exists");
      continue;
    }
    log_.info(name + " -> " + saved);
    if (dry_run()) continue;
    if (!rename_new(name, saved)) {
      log_.info(saved + " already exists");
      continue;
    }
    std::string text = path_of(saved).attr("read_bytes")().cast<std::string>();
    path_of(name).attr("write_bytes")(py::bytes(comment_igw_id(text)));
  }
}

void rigwid() {
  for (auto item : glob("aws-*.tf.igwid")) {
    std::string saved = kt::str(item);
    std::string name = removesuffix(saved, ".igwid");
    log_.info(saved + " -> " + name);
    if (dry_run()) continue;
    self.use("os").attr("rename")(saved, name);
  }
}

// ------------------------------------------------------------ tagging for destroy

// The endings, after the stem "aws-<region>-<vpc_id>", of a VPC's variables
// in each form the discovery writes them (HCL, or JSON with --tfvars_json).
const char* const kVarsEndings[] = {".auto.tfvars", ".auto.tfvars.json"};

// A VPC's files in the account folder, by the stem "aws-<region>-<vpc_id>":
// its Terraform file and its variables in each form, and their tagged forms.
struct VpcFiles {
  struct Pair {
    std::string live, tagged;
  };
  std::string stem, tf, tf_tagged;
  std::vector<Pair> vars;
  VpcFiles(const std::string& folder, const std::string& stem_)
      : stem(stem_), tf(folder + stem + ".tf"), tf_tagged(tf + ".destroy") {
    for (const char* ending : kVarsEndings) vars.push_back({folder + stem + ending, folder + stem + ending + ".destroy"});
  }
  // The variables files that are there untagged while their tagged name is
  // free: what a --pre_destroy that stopped after the .tf has left to tag.
  std::vector<std::pair<std::string, std::string>> untagged_vars() const {
    std::vector<std::pair<std::string, std::string>> renames;
    for (const Pair& v : vars)
      if (is_file(v.live) && !lexists(v.tagged)) renames.emplace_back(v.live, v.tagged);
    return renames;
  }
};

struct Action {
  std::string heading;
  // The files whose stems the action looks at, by pattern and the ending
  // that the stem is followed by.
  std::vector<std::pair<const char*, const char*>> patterns;
  const char* closing;
};

// Runs `step` on every VPC of the account folder that has a file matching one
// of the action's patterns and is one of the account's listed VPCs, in the
// order of their stems; `step` answers whether it handled the VPC.
void for_listed_vpcs(py::object account, const std::string& target_location, py::object vpcId, const Action& action,
                     const std::function<bool(const VpcFiles&)>& step) {
  log_.info(action.heading);
  py::list listed = listVpcs(account, vpcId);
  std::string escaped = kt::str(self.use("glob").attr("escape")(target_location));
  const std::string folder = target_location + "/";
  std::set<std::string> stems;
  for (const auto& [pattern, suffix] : action.patterns)
    for (auto item : glob(escaped + "/" + pattern))
      stems.insert(removeprefix(removesuffix(kt::str(item), suffix), folder));
  bool handled = false;
  for (const std::string& stem : stems) {
    bool mine = listed.contains(py::str(stem)) || (vpcId.is_none() && in_open_region(account, stem));
    if (mine && step(VpcFiles(folder, stem))) handled = true;
  }
  if (!handled) log_.info(action.closing);
}

bool isBeforeCutover(py::object fname) { return py::bool_(self.use("common").attr("isBeforeCutover")(fname)); }

// Renames each file in order, logging each first; a rename the file system
// refuses (its target appeared meanwhile) is an ERROR and stops the VPC.
void rename_all(const std::vector<std::pair<std::string, std::string>>& renames, const std::string& folder) {
  for (const auto& [src, dst] : renames) {
    log_.info("  " + removeprefix(src, folder) + " to " + removeprefix(dst, folder));
    if (dry_run()) continue;
    if (!rename_new(src, dst)) {
      log_.error(refused(src, dst));
      return;
    }
  }
}

std::string folder_of(const VpcFiles& f) { return f.tf.substr(0, f.tf.size() - f.stem.size() - 3); }

// Tags the VPC's .tf, then its variables (.auto.tfvars, .auto.tfvars.json). A
// VPC whose .tf is tagged and whose variables are not yet (a --pre_destroy
// that stopped between them) gets the rest of its tag.
void pre_destroy(py::object account, py::object target_location, py::object args) {
  Action action{"- Tag VPC TF files in " + kt::str(account["account_id"]) + " for terraform destroy",
                {{"aws-*.tf", ".tf"}, {"aws-*.tf.destroy", ".tf.destroy"}}, "  Nothing to tag"};
  bool force = py::bool_(args.attr("force"));
  for_listed_vpcs(account, kt::str(target_location), args.attr("vpc"), action, [&](const VpcFiles& f) {
    const std::string folder = folder_of(f);
    if (!lexists(f.tf)) {
      auto rest = f.untagged_vars();
      if (!lexists(f.tf_tagged) || rest.empty()) return false;
      log_.info("  " + f.stem + ".tf is tagged already: the rest of an earlier --pre_destroy");
      rename_all(rest, folder);
      return true;
    }
    if (!force && !self.use("isBeforeCutover")(f.tf).cast<bool>()) {
      log_.error("  **Error** cutover is true in " + f.tf);
      return false;
    }
    std::vector<std::pair<std::string, std::string>> renames{{f.tf, f.tf_tagged}};
    for (const auto& v : f.vars)
      if (is_file(v.live)) renames.emplace_back(v.live, v.tagged);
    if (!targets_free(renames)) return false;
    rename_all(renames, folder);
    return true;
  });
}

// The S3 store's copies of the VPC files that --post_destroy removes. A VPC
// rolled back must not come back with the next --s3download: its stored
// copies are deleted with its files. The bucket is versioned, so a deletion
// only hides the latest version; every earlier one stays readable.
class StoredCopies {
 public:
  StoredCopies(py::object data, const std::string& folder) : data_(std::move(data)), folder_(folder) {}

  // Deletes the stored copies of the VPC's files (tagged or not), then takes
  // them out of the last backup's list; nothing without a store. An AWS
  // failure reaches the caller before the local files are touched, so that
  // running the command again finishes the VPC.
  void remove(const std::string& stem) {
    if (!reached()) return;
    const std::string prefix = kt::s3::object_key(folder_, "");
    std::set<std::string> stored;
    for (auto pair : self.use("aws").attr("listAllFiles")(bucket_, py::str(prefix + stem + "."), py::arg("s3") = s3_))
      stored.insert(kt::str(py::reinterpret_borrow<py::tuple>(pair)[0]).substr(prefix.size()));
    kt::s3::BackupList list = kt::s3::read_backup_list(s3_, bucket_, folder_);
    std::vector<std::string> found;
    for (const char* ending : {".tf", ".auto.tfvars", ".auto.tfvars.json"})
      for (const char* tag : {"", ".destroy"}) {
        const std::string name = stem + ending + tag;
        if (stored.count(name) || list.files.count(name)) found.push_back(name);
      }
    for (const std::string& name : found)
      log_.info("  remove the S3 copy " + prefix + name + " (the bucket keeps its earlier versions)");
    if (dry_run() || found.empty()) return;
    for (const std::string& name : found)
      if (stored.count(name)) s3_.attr("delete_object")(py::arg("Bucket") = bucket_, py::arg("Key") = py::str(prefix + name));
    kt::s3::forget_in_backup_list(s3_, bucket_, folder_, found);
  }

 private:
  // Whether the input configures a store (bucket name, account, region and
  // role); its client is made on the first VPC.
  bool reached() {
    if (data_.is_none()) return false;
    if (!asked_) {
      asked_ = true;
      bucket_ = self.use("common").attr("getS3BucketName")(data_);
      if (!bucket_.is_none()) s3_ = self.use("aws").attr("getS3Access")(data_);
    }
    return !bucket_.is_none() && !s3_.is_none();
  }

  py::object data_;
  std::string folder_;
  bool asked_ = false;
  py::object bucket_ = py::none();
  py::object s3_ = py::none();
};

// Removes the VPC's stored copies, its tagged variables, then its tagged
// .tf: a stop between them leaves the .tf.destroy, which the next run removes.
// A VPC whose variables are not tagged beside its .tf.destroy (a --pre_destroy
// that stopped early) is left as it is; so is one whose .tf is live, named
// when it is the VPC asked for with --vpc.
void post_destory(py::object account, py::object target_location, py::object vpcId, py::object accounts_data) {
  Action action{"- Remove the tagged VPC TF files in " + kt::str(account["account_id"]),
                {{"aws-*.tf", ".tf"},
                 {"aws-*.tf.destroy", ".tf.destroy"},
                 {"aws-*.auto.tfvars.destroy", ".auto.tfvars.destroy"},
                 {"aws-*.auto.tfvars.json.destroy", ".auto.tfvars.json.destroy"}},
                "  Nothing to remove"};
  StoredCopies stored(accounts_data, kt::str(target_location));
  for_listed_vpcs(account, kt::str(target_location), vpcId, action, [&](const VpcFiles& f) {
    if (lexists(f.tf)) {
      if (lexists(f.tf_tagged)) {
        // A .tf written again beside its tagged one: the tagged files go.
      } else {
        // Named when it is the VPC asked for; the error is its closing line.
        if (vpcId.is_none()) return false;
        log_.error("  **Error** VPC " + kt::str(vpcId) + " is not tagged for destroy (" + f.tf +
                   " is live): run --pre_destroy first; nothing removed");
        return true;
      }
    } else if (lexists(f.tf_tagged)) {
      auto rest = f.untagged_vars();
      if (!rest.empty()) {
        log_.error("  **Error** " + rest.front().first + " is not tagged beside " + f.tf_tagged +
                   " (a --pre_destroy that stopped early): run --pre_destroy again to finish it, or --restore; "
                   "nothing removed");
        return false;
      }
    }
    stored.remove(f.stem);
    py::object remove = self.use("os").attr("remove");
    std::vector<std::string> tagged;
    for (const auto& v : f.vars) tagged.push_back(v.tagged);
    tagged.push_back(f.tf_tagged);
    for (const std::string& path : tagged) {
      if (!is_file(path)) continue;
      log_.info("  remove " + removeprefix(path, folder_of(f)));
      if (!dry_run()) remove(path);
    }
    return true;
  });
}

// Gives the VPC's variables their names back, then its .tf: a stop between
// them leaves the state of a stopped --pre_destroy, which either action
// finishes. A VPC whose .tf is back while its variables are still tagged
// (left that way by an earlier version) gets its variables back.
void restore(py::object account, py::object target_location, py::object vpcId) {
  Action action{"- Un-tag VPC TF files in " + kt::str(account["account_id"]),
                {{"aws-*.tf.destroy", ".tf.destroy"},
                 {"aws-*.auto.tfvars.destroy", ".auto.tfvars.destroy"},
                 {"aws-*.auto.tfvars.json.destroy", ".auto.tfvars.json.destroy"}},
                "  Nothing to un-tag"};
  for_listed_vpcs(account, kt::str(target_location), vpcId, action, [&](const VpcFiles& f) {
    std::vector<std::pair<std::string, std::string>> renames;
    for (const auto& v : f.vars)
      if (is_file(v.tagged) && (lexists(f.tf_tagged) || !lexists(v.live))) renames.emplace_back(v.tagged, v.live);
    if (lexists(f.tf_tagged)) renames.emplace_back(f.tf_tagged, f.tf);
    else if (!lexists(f.tf)) return false;
    if (renames.empty() || !targets_free(renames)) return false;
    rename_all(renames, folder_of(f));
    return true;
  });
}

// ------------------------------------------------------------ the command

// The command as it is installed; `python -m kt.planaid` runs it too.
const char* const kCommand = "kt-planaid";

[[noreturn]] void usage() {
  const std::string cmd = std::string("  ") + kCommand;
  for (const std::string& line : {std::string("usage:"), cmd + " --pre_destroy discovery.yaml",
                                  cmd + " --pre_destroy <discovery>.yaml --vpc <vpc-id>",
                                  cmd + " --post_destroy discovery.yaml",
                                  cmd + " --post_destroy <discovery>.yaml --vpc <vpc-id>",
                                  cmd + " --restore discovery.yaml",
                                  cmd + " --restore discovery.yaml --vpc <vpc-id>",
                                  cmd + " --s3download discovery.yaml"})
    log_.error(line);
  kt::exit(1);
}

const std::string kHelpEpilog =
    "files (each VPC's, in the account folder <terraform_output>/<account_id>):\n"
    "  aws-<region>-<vpc-id>.tf               the VPC's Terraform configuration\n"
    "  aws-<region>-<vpc-id>.auto.tfvars      its variables, or\n"
    "  aws-<region>-<vpc-id>.auto.tfvars.json with the discovery's --tfvars_json\n"
    "  <file>.destroy                         a file tagged for terraform destroy\n"
    "\n" + kt::help_epilog(
    "  AWS_PROFILE, AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY, AWS_SESSION_TOKEN, ...\n"
    "                        the process's own AWS credentials, used only by\n"
    "                        --s3download and --post_destroy to assume the S3\n"
    "                        store's role (in s3.region)\n"
    "  AWS_ENDPOINT_URL      another address for every AWS call (an emulator)\n",
    "  0    done, nothing went wrong\n"
    "  40   an error was logged on the way (see <terraform_output>/log/kt.alert.log):\n"
    "       a VPC left as it was, an --s3download that fetched nothing\n"
    "  1    the input file missing, unreadable or refused (a misspelt or misplaced\n"
    "       key, a value of the wrong shape); no action or clashing\n"
    "       actions (with the usage); a --vpc no account has; an account folder\n"
    "       that does not exist; the S3 store not reached or refusing\n"
    "       (--s3download, --post_destroy)\n");

py::object parse_args() {
  py::object argparse = self.use("argparse");
  py::object parser = argparse.attr("ArgumentParser")(
      py::arg("prog") = kCommand, py::arg("description") = "A helper tool for managing account folder",
      py::arg("epilog") = kHelpEpilog, py::arg("formatter_class") = argparse.attr("RawDescriptionHelpFormatter"));
  auto flag = [&](const char* name, const char* help) {
    parser.attr("add_argument")(name, py::arg("action") = "store_true", py::arg("help") = help);
  };
  parser.attr("add_argument")("file_path", py::arg("metavar") = "yaml_file_path");
  flag("--dry_run", "Dry run planaid logic and show what will be done");
  flag("--restore", "Un-tag the VPC files tagged for destroy: each <file>.destroy gets its name back");
  flag("--pre_destroy", "Tag the VPC files (see files: below) for terraform destroy: each is renamed to <file>.destroy");
  flag("--post_destroy", "Remove the VPC files tagged for destroy (<file>.destroy) and their copies in the S3 store");
  parser.attr("add_argument")("--vpc", py::arg("help") = "Back-out a specific vpc");
  flag("--s3download", "Download the archived account folder from S3");
  parser.attr("add_argument")("-f", "--force", py::arg("action") = "store_true",
                              py::arg("help") = "--pre_destroy even a VPC whose traffic was switched (its file no longer says cutover = false)");
  return parser.attr("parse_args")();
}

// The keys read by plain key access on the path the options choose.
void check_input(const std::string& path, py::handle data, bool actions) {
  kt::InputCheck check(path);
  check.need(check.need(data, "terraform", ""), "terraform_output", "terraform");
  py::object accounts = check.need_list(data, "account_info", "");
  if (!accounts.is_none()) {
    size_t i = 0;
    for (auto account : accounts) {
      std::string where = kt::InputCheck::at("account_info", i++);
      check.need(account, "account_id", where);
      if (!actions) continue;
      py::object regions = check.need_list(account, "regions", where);
      if (regions.is_none()) continue;
      size_t j = 0;
      for (auto region : regions) {
        std::string at_region = kt::InputCheck::at(where + ".regions", j++);
        check.need(region, "region", at_region);
        // No `vpcs`: every VPC of the region; an entry may be the id alone.
        if (!lists_vpcs(region)) continue;
        py::object vpcs = check.need_list(region, "vpcs", at_region);
        if (vpcs.is_none()) continue;
        size_t k = 0;
        for (auto vpc : vpcs)
          if (!py::isinstance<py::str>(vpc)) check.need(vpc, "vpc_id", kt::InputCheck::at(at_region + ".vpcs", k++));
          else ++k;
      }
    }
  }
  check.finish();
}

// Stops the command with one line per account folder of the input that does
// not exist, naming the path looked for.
void require_account_folders(py::handle accounts_data) {
  py::object path = os_path();
  const std::string output = kt::str(kt::dig(accounts_data, {"terraform", "terraform_output"}));
  const bool relative = !path.attr("isabs")(output).cast<bool>();
  const std::string cwd = kt::str(self.use("os").attr("getcwd")());
  bool missing = false;
  for (auto account : accounts_data["account_info"]) {
    const std::string folder = output + "/" + kt::str(account["account_id"]);
    if (path.attr("isdir")(folder).cast<bool>()) continue;
    missing = true;
    kt::print("**Error** the account folder " + kt::str(path.attr("abspath")(folder)) + " does not exist" +
              (relative ? " (terraform.terraform_output " + output + " is read from the working folder " + cwd + ")"
                        : std::string()) +
              ": nothing was changed");
  }
  if (missing) kt::exit(1);
}

// Runs one account's part of the action; a failure outside kt (the S3 store
// not reached or refusing, a folder that cannot be written) ends the command
// with one line and status 1.
void stop_on_outside_failure(py::handle account, const std::function<void()>& part) {
  try {
    part();
  } catch (py::error_already_set& e) {
    auto cause = kt::outside_cause(e);
    if (!cause) throw;
    log_.error("**Error** account " + kt::str(account["account_id"]) + ": " + *cause + " - the run stopped early");
    kt::exit(1);
  }
}

void run() {
  py::object args = parse_args();
  std::string file_path = kt::str(args.attr("file_path"));
  if (!is_file(file_path)) {
    kt::print("YAML File does not exist: " + file_path);
    kt::exit(1);
  }
  bool s3download = py::bool_(args.attr("s3download"));
  bool restore_ = py::bool_(args.attr("restore"));
  bool pre = py::bool_(args.attr("pre_destroy"));
  bool post = py::bool_(args.attr("post_destroy"));

  py::object common = self.use("common");
  py::object accounts_data = kt::read_input_map(
      file_path, [&] { return common.attr("convert_yaml_to_json")(args.attr("file_path"), false); });
  check_input(file_path, accounts_data, !s3download);
  // The file actions work on account folders that must be there: a missing
  // one (the command run from another folder than the discovery, with a
  // relative terraform_output) is named before anything is made, the log
  // folder included.
  if (restore_ || pre || post) require_account_folders(accounts_data);

  py::object tracesetup = kt::init_log_location(common, accounts_data);
  py::object config = tracesetup.attr("logging_config");
  config["handlers"]["consoleHandler"]["level"] = self.use("logging").attr("INFO");
  kt::install_log_config(config);
  common.attr("logCommandOptions")(kt::command_line("kt.planaid"));
  // An input kt cannot read as meant (a key close to one it reads or in the
  // wrong place, any key of a region it does not read, a value of the wrong
  // shape) stops the command before any file is renamed, removed or fetched.
  common.attr("stopOnUnreadInput")(accounts_data);

  std::string output = kt::str(kt::dig(accounts_data, {"terraform", "terraform_output"}));
  auto account_folder = [&](py::handle account) { return output + "/" + kt::str(account["account_id"]); };

  // One action per run; --vpc and --force belong to the file actions.
  std::string clash;
  for (const auto& [set, name] : {std::pair{s3download, "--s3download"}, {pre, "--pre_destroy"},
                                  {post, "--post_destroy"}, {restore_, "--restore"}})
    if (set) clash += (clash.empty() ? "" : " and ") + std::string(name);
  if (s3download + pre + post + restore_ > 1) {
    log_.error(clash + " clash: pick one action");
    usage();
  }
  const bool vpc_given = !args.attr("vpc").is_none(), forced = py::bool_(args.attr("force"));
  if (s3download && (vpc_given || forced)) {
    const std::string unused = vpc_given && forced ? "--vpc and --force do" : vpc_given ? "--vpc does" : "--force does";
    log_.error(unused + " not apply to --s3download, which fetches every account folder whole");
    usage();
  }

  // One changing run at a time writes the output folder: a second names the
  // first and stops before any change. A dry run changes nothing and takes
  // no lock.
  std::unique_ptr<kt::RunLock> lock;
  if ((s3download || pre || post || restore_) && !py::bool_(args.attr("dry_run"))) {
    try {
      lock = kt::RunLock::take(output + "/.kt-run.lock", "kt-planaid");
    } catch (kt::RunLockHeld& held) {
      log_.error(std::string("**Error** ") + held.what());
      kt::exit(1);
    } catch (py::error_already_set& e) {
      auto cause = kt::outside_cause(e);
      if (!cause) throw;
      log_.error("**Error** output folder " + output + ": " + *cause + " - the run stopped early");
      kt::exit(1);
    }
    if (!lock->taken_over().empty()) log_.warning("  **Alert** " + lock->taken_over());
  }

  if (s3download) {
    // A dry run reads the store and writes nothing.
    if (py::bool_(args.attr("dry_run"))) self.use("aws").attr("setDryRun")();
    // One folder per account, an account given in several entries included.
    for (auto account : common.attr("getAccounts")(accounts_data)) {
      const std::string folder = account_folder(account);
      stop_on_outside_failure(account, [&] {
        py::object fetched = self.use("aws").attr("downloadAccountFolder")(accounts_data, folder);
        // The download was asked for: a store that is not configured or not
        // reached, or that holds nothing of the account, fails the run.
        if (fetched.is_none())
          log_.error("  **Error** --s3download: nothing is downloaded to " + folder + " (see the line above)");
        else if (fetched.cast<long>() == 0)
          log_.error("  **Error** --s3download: S3 bucket " + kt::str(common.attr("getS3BucketName")(accounts_data)) +
                     " holds nothing to fetch under kt/" + kt::s3::folder_name(folder) +
                     "/ - nothing is downloaded to " + folder);
      });
    }
    kt::exit(self.use("Runmark")().attr("getStatus")().cast<int>());
  }
  if (!restore_ && !pre && !post) {
    log_.error("Pick an option: --pre_destroy, --post_destroy, or --restore");
    usage();
  }

  py::object vpc = args.attr("vpc");
  if (!vpc.is_none() && !vpc_known(accounts_data["account_info"], account_folder, vpc)) {
    log_.error("**Error** VPC " + kt::str(vpc) + " not found in the accounts of " + file_path);
    kt::exit(1);
  }

  self.use("Globals").attr("setDryRun")(args.attr("dry_run"));
  for (auto item : accounts_data["account_info"]) {
    py::object account = py::reinterpret_borrow<py::object>(item);
    py::str folder(account_folder(account));
    if (post)
      stop_on_outside_failure(account, [&] { self.use("post_destory")(account, folder, args.attr("vpc"), accounts_data); });
    else if (pre)
      stop_on_outside_failure(account, [&] { self.use("pre_destroy")(account, folder, args); });
    else
      stop_on_outside_failure(account, [&] { self.use("restore")(account, folder, args.attr("vpc")); });
  }
  kt::exit(self.use("Runmark")().attr("getStatus")().cast<int>());
}

void main_() {
  try {
    run();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_KeyboardInterrupt)) throw;
    log_.error("**Error** interrupted - the run stopped early");
    kt::exit(130);
  }
}

}  // namespace

PYBIND11_MODULE(_planaid, m) {
  self = kt::Module::init(m);
  for (const char* name : {"argparse", "logging", "os", "sys", "glob", "re"}) m.attr(name) = kt::import(name);
  m.attr("logging_config") = kt::import("logging.config");
  m.attr("path") = m.attr("os").attr("path");
  m.attr("Path") = kt::import("pathlib").attr("Path");
  m.attr("aws") = kt::import("kt.aws").attr("Aws");
  m.attr("common") = kt::import("kt.groundwork").attr("Common");
  m.attr("inv") = kt::import("kt.inventory").attr("Inventory");
  m.attr("HopSheets") = kt::import("kt.hopsheets").attr("HopSheets");
  m.attr("tf") = kt::import("kt.terraform").attr("Terraform");
  m.attr("QuorvelReleasePin") = kt::import("kt.res.QuorvelReleasePin").attr("QuorvelReleasePin");
  m.attr("Runmark") = kt::import("kt.core.Runmark").attr("Runmark");
  m.attr("Globals") = kt::import("kt.res.Globals").attr("Globals");

  m.def("cigwid", &cigwid, "Comments out the igw_id lines of the VPC files in the working folder, saving each file.");
  m.def("rigwid", &rigwid, "Puts the saved VPC files of cigwid back.");
  m.def("listVpcs", &listVpcs, py::arg("account"), py::arg("vpcId"));
  m.def("removeprefix", &removeprefix, py::arg("str"), py::arg("prefix"));
  m.def("removesuffix", &removesuffix, py::arg("str"), py::arg("suffix"));
  m.def("post_destory", &post_destory, py::arg("account"), py::arg("target_location"), py::arg("vpcId"),
        py::arg("accounts_data") = py::none(),
        "Removes the tagged files of the account's listed VPCs and, with the input map that configures an S3 "
        "store, their stored copies.");
  m.def("pre_destroy", &pre_destroy, py::arg("account"), py::arg("target_location"), py::arg("args"));
  m.def("restore", &restore, py::arg("account"), py::arg("target_location"), py::arg("vpcId"));
  m.def("isBeforeCutover", &isBeforeCutover, py::arg("fname"));
  m.def("usage", &usage, "Logs the usage lines and ends the process with status 1.");
  m.def("main", &main_, "Runs the account-folder command on the process's command line; ends the process.");
}
