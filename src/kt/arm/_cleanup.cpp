// The Azure clean-up command: removes what a finished traffic switch left
// behind. Per subscription it first marks the account's revert record as
// under clean-up, so that the switch can no longer be reverted onto the tables
// deleted next, and deletes its S3 copy; then, per listed VNet, the VNet's
// lock (when asked), its original and default route tables, and, as the
// input's cleanup section selects, its peerings to ExpressRoute VNets and its
// ExpressRoute gateway. The record goes once all of that is deleted; until
// then a second run goes on with what is left.
//
// Only a switched VNet is cleaned: its account holds a revert record and its
// Terraform file says cutover = true. Any other VNet (never switched,
// reverted, cleaned before) still uses its peerings, gateway and tables.
#include <functional>
#include <memory>
#include <set>
#include <vector>

#include "armclient.hpp"
#include "armstage.hpp"
#include "armsteps.hpp"
#include "armcommand.hpp"
#include "armtext.hpp"
#include "armids.hpp"
#include "cmdinput.hpp"
#include "keycheck.hpp"
#include "revertrecord.hpp"
#include "s3names.hpp"
#include "_cleanup__internal.hpp"

namespace kt::cleanup {

kt::Module self;
const kt::Logger log_("kt");

std::string joined(const std::vector<std::string>& items) {
  std::string text;
  for (const std::string& item : items) text += (text.empty() ? "" : ", ") + item;
  return text;
}

}  // namespace kt::cleanup

namespace {

using namespace kt::cleanup;
using namespace kt::record;

const char* const kControllerPeeringPrefix = "qv-peer-";

// What --help shows after the options.
const std::string kHelpEpilog = kt::armhelp::epilog(
    kt::armhelp::kAppSecrets,
    kt::armhelp::done_or_logged("<terraform_output>/log/kt.alert.log") +
        "  1    stopped early: no or unreadable input, not an Azure input, a missing key or\n"
        "       cleanup section, a subscription without a credential, Azure unreachable\n",
    kt::armhelp::aws("the s3 section, --s3_yaml_download"));

py::object parse_args() {
  py::object argparse = self.use("argparse");
  py::object parser = argparse.attr("ArgumentParser")(
      py::arg("description") =
          "Delete what a final traffic switch left behind: the revert record, the route tables the switch "
          "replaced, the default route tables and, as cleanup.resources says, peerings to VNets with an "
          "ExpressRoute gateway and the VNet's own ExpressRoute gateway. Afterwards the switch cannot be reverted.",
      py::arg("epilog") = kHelpEpilog, py::arg("formatter_class") = argparse.attr("RawDescriptionHelpFormatter"));
  parser.attr("add_argument")(
      "--s3_yaml_download",
      py::arg("help") = "a list of comma separated strings in the form: <s3_account>,<s3_role>,<s3_bucket>,<spoke_account>");
  parser.attr("add_argument")("--yaml_file", py::arg("help") = "specify input <yaml_file>");
  parser.attr("add_argument")("--dry_run", py::arg("action") = "store_true",
                              py::arg("help") = "Dry run cleanup logic and show what will be done");
  return parser.attr("parse_args")();
}

// The keys the command reads without a default: a missing one ends the run
// with one line before anything is logged or deleted.
void check_input(const std::string& path, py::handle data) {
  kt::InputCheck check(path);
  check.need(check.need(data, "terraform", ""), "terraform_output", "terraform");
  // What cleanup.resources takes (a list of the known words) is checked
  // with every other value when the input is read.
  kt::armcmd::check_account_info(check, data, nullptr, nullptr);
  check.finish();
}

// A key the cleanup section does not know is refused, not passed over: a
// misspelled "resources" would leave the list unset, which selects every kind
// of deletion. An ERROR (on the console and in the run logs) before anything
// is deleted; the run ends with 1.
bool cleanup_keys_known(const std::string& path, py::handle data) {
  py::dict input = py::reinterpret_borrow<py::dict>(data);
  if (!input.contains("cleanup") || input["cleanup"].is_none()) return true;
  const kt::KnownKeys known{"resources", "delete_vnet_lock"};
  const std::string takes = " -- the cleanup section takes resources and delete_vnet_lock";
  if (!py::isinstance<py::dict>(input["cleanup"])) {
    log_.error("**Error** YAML File " + path + ": cleanup must be a map" + takes);
    return false;
  }
  for (auto item : py::reinterpret_borrow<py::dict>(input["cleanup"])) {
    const std::string key = kt::str(item.first);
    if (known.keys.count(key) != 0) continue;
    const std::string near = kt::close_key(key, known);
    log_.error("**Error** YAML File " + path + ": unknown key cleanup." + kt::clipped(item.first, 80) +
               (near.empty() ? takes : ", did you mean " + near + "?"));
    return false;
  }
  return true;
}

// The options the clean-up library reads, in the order they are read.
py::dict run_options(py::handle data) {
  py::object common = self.use("common");
  py::dict yaml = kt::armcmd::base_options(common, data);
  yaml["cleanup_resources"] = common.attr("getCleanupResources")(data);
  yaml["delete_vnet_lock"] = common.attr("getCUDeleteVnetLock")(data);
  return yaml;
}

// No resources list selects every step; a list selects the steps it names.
bool selected(py::handle resources, const char* word) {
  if (resources.is_none()) return true;
  for (py::handle item : resources) {
    if (kt::arm::eq(item, py::str(word))) return true;
  }
  return false;
}

bool is_aws_error(const py::error_already_set& e) {
  return e.matches(self.use("BotoCoreError")) || e.matches(self.use("ClientError"));
}

// ------------------------------------------------------------ S3 copy

py::object s3_bucket(py::handle data) { return self.use("s3common").attr("getS3BucketName")(data); }

// With an s3 section, the store is reached (its role assumed) before the
// first deletion: a run that cannot reach it would otherwise delete local
// records and leave their S3 copies, which a switch run with --s3download
// brings back. No request without an s3 section or in a dry run.
bool s3_reachable(py::handle data) {
  py::object bucket = s3_bucket(data);
  if (bucket.is_none()) return true;
  const std::string cause = "**Error** S3 bucket " + kt::str(bucket) + " cannot be reached";
  const std::string nothing = " -- nothing deleted";
  try {
    if (!self.use("aws").attr("getS3Access")(data).is_none()) return true;
    log_.error(cause + ": the s3 section needs account, region and role_name" + nothing);
  } catch (py::error_already_set& e) {
    if (!is_aws_error(e)) throw;
    log_.error(cause + " (" + kt::arm::error_line(e) + ")" + nothing);
  }
  return false;
}

// Deletes the S3 copy of the account's revert record; true when it is
// deleted. A failure is one ERROR line naming the object to delete by hand;
// the account's clean-up goes on.
bool delete_s3_record(py::handle data, py::object target, bool dry_run) {
  py::object aws = self.use("aws");
  const std::string file = kt::str(self.use("Globals").attr("getRelativeTmpPath")()) + "/revert.json";
  py::object bucket = s3_bucket(data);
  const std::string key = kt::s3::object_key(kt::str(target), file);
  if (dry_run) {
    // Without an s3 section there is no copy to speak of.
    if (bucket.is_none()) return false;
    log_.info("- Delete " + file + " in S3");
    log_.info("  dry run: " + key + " in S3 bucket " + kt::str(bucket) + " is kept");
    return false;
  }
  try {
    aws.attr("deleteBucketObj")(data, target, py::str(file));
    return !bucket.is_none();
  } catch (py::error_already_set& e) {
    if (!is_aws_error(e)) throw;
    log_.error("  **Error** cannot delete " + key + " in S3 bucket " + kt::str(bucket) + " (" +
               kt::arm::error_line(e) + "): delete it by hand, or a switch run with --s3download brings the revert "
               "record back");
    return false;
  }
}

// ------------------------------------------------------------ clean-up

// What the clean-up of a subscription's VNets reads of its revert record,
// and the listing an older record needs, all read before the record goes.
struct Recorded {
  // The record's replaced_rtb_ids; None for a record written before it.
  py::object replaced = py::none();
  // With such a record: the subscription's route tables, in which the
  // staged copies' Org_RT tags name the tables they replaced.
  py::object tables = py::none();
  // The ids (lower case) of the listed VNets that are switched.
  std::set<std::string> cleaned;
};

// True when `id` is the id of a route table of subscription `sub`
// ("/subscriptions/<sub>/resourceGroups/<rg>/providers/Microsoft.Network/
// routeTables/<name>"); sets its resource group and name.
bool route_table_of(const std::string& id, const std::string& sub, std::string& rg, std::string& name) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t slash = id.find('/'); ; slash = id.find('/', start)) {
    parts.push_back(id.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  using kt::arm::lower;
  const std::vector<std::string> fixed{"", "subscriptions", lower(sub), "resourcegroups", "", "providers",
                                       "microsoft.network", "routetables", ""};
  if (parts.size() != fixed.size() || parts[4].empty() || parts[8].empty()) return false;
  for (size_t i = 0; i < fixed.size(); ++i) {
    if (i != 4 && i != 8 && lower(parts[i]) != fixed[i]) return false;
  }
  rg = parts[4];
  name = parts[8];
  return true;
}

// Deletes the route tables the switch replaced in a VNet, each by the full
// id the record holds, never a table found by name elsewhere. A record
// written before those ids were kept names the tables by the Org_RT tags of
// their staged copies, deleted from the VNet's resource group.
void delete_originals(py::object nc, py::object vnet, py::object rgName, const Recorded& recorded,
                      const std::string& sub, const std::string& name) {
  py::object cu = self.use("cu");
  py::handle replaced = recorded.replaced;
  if (replaced.is_none()) {
    py::dict originals;
    cu.attr("lookupOrgHopSheet")(nc, vnet, originals, py::arg("tables") = recorded.tables);
    log_.info("- Delete original route tables");
    for (auto item : originals)
      delete_unused_table(nc, rgName, py::reinterpret_borrow<py::object>(item.first), false, recorded.cleaned);
    return;
  }
  log_.info("- Delete original route tables");
  py::object ids = py::reinterpret_borrow<py::dict>(replaced).attr("get")(py::str(sub + ":" + name));
  if (!py::isinstance<py::dict>(ids)) {
    log_.warning("  **Alert** revert.json names no route table that the switch replaced in vnet " + name +
                 " -- none deleted");
    return;
  }
  for (auto item : py::reinterpret_borrow<py::dict>(ids)) {
    const std::string id = kt::str(item.second);
    std::string rg, table;
    if (!route_table_of(id, sub, rg, table)) {
      log_.warning("  **Alert** revert.json names " + id + " as the table " + kt::str(item.first) +
                   " replaced, which is no route table id of subscription " + sub + " -- not deleted");
      continue;
    }
    delete_unused_table(nc, py::str(rg), py::str(table), false, recorded.cleaned);
  }
}

// ------------------------------------------------------------ progress

// Counts the ERROR lines that reach the `kt` logger (its own and its
// children's) while it lives: a clean-up step that logged one has left
// something behind.
class ErrorCount {
 public:
  ErrorCount() {
    py::object logging = self.use("logging");
    handler_ = logging.attr("Handler")(logging.attr("ERROR"));
    auto count = count_;
    auto first = first_;
    // A filter that counts (and keeps the first message) and lets nothing
    // through: the handler writes nothing.
    handler_.attr("addFilter")(py::cpp_function([count, first](py::handle record) {
      if (++*count == 1) *first = kt::str(record.attr("getMessage")());
      return false;
    }));
    logging.attr("getLogger")("kt").attr("addHandler")(handler_);
  }
  ~ErrorCount() {
    try {
      self.use("logging").attr("getLogger")("kt").attr("removeHandler")(handler_);
    } catch (...) {
    }
  }
  ErrorCount(const ErrorCount&) = delete;
  ErrorCount& operator=(const ErrorCount&) = delete;
  int count() const { return *count_; }
  // The first ERROR message of the stretch, trimmed, or "".
  std::string first() const {
    std::string text = *first_;
    const auto start = text.find_first_not_of(' ');
    text = start == std::string::npos ? "" : text.substr(start);
    const std::string mark = "**Error** ";  // said once, on its own line above
    return text.rfind(mark, 0) == 0 ? text.substr(mark.size()) : text;
  }

 private:
  py::object handler_;
  std::shared_ptr<int> count_ = std::make_shared<int>(0);
  std::shared_ptr<std::string> first_ = std::make_shared<std::string>();
};


// "a", "a and b", "a, b and c".
std::string listed_words(const std::vector<std::string>& words) {
  std::string text;
  for (size_t i = 0; i < words.size(); ++i)
    text += (i == 0 ? "" : i + 1 == words.size() ? " and " : ", ") + words[i];
  return text;
}

// How far the clean-up of an account got, for the lines of an interrupt.
struct Progress {
  bool marked = false;                 // the record is marked under clean-up (not in a dry run)
  bool s3_deleted = false;             // the S3 copy of the record is deleted
  std::vector<std::string> done;       // "vnet <name>" for each VNet whose steps all ran
  std::string vnet;                    // the VNet under way, or empty
  std::vector<std::string> steps;      // its steps that ran
  std::string step;                    // the step under way
  std::vector<std::string> waiting;    // the VNets not begun

  // "deleted: ...; left: ..." once the record is marked.
  std::string said() const {
    std::vector<std::string> deleted;
    if (s3_deleted) deleted.push_back("the S3 copy of revert.json");
    deleted.insert(deleted.end(), done.begin(), done.end());
    if (!vnet.empty() && !steps.empty()) deleted.push_back("vnet " + vnet + "'s " + listed_words(steps));
    std::vector<std::string> left;
    if (!vnet.empty()) left.push_back("vnet " + vnet + " from its " + step + " on");
    for (const std::string& name : waiting) left.push_back("vnet " + name);
    left.push_back("revert.json");
    return "deleted: " + (deleted.empty() ? std::string("nothing yet") : joined(deleted)) + "; left: " + joined(left);
  }
};

void clean_vnet(const py::dict& yaml, py::object sub, py::object cred, py::object nc, py::object vnet,
                const std::string& name, const Recorded& recorded, Progress& progress) {
  py::object cu = self.use("cu");
  py::object cov = self.use("cov");
  auto step = [&](const char* name, const std::function<void()>& run) {
    progress.step = name;
    run();
    progress.steps.push_back(name);
  };
  if (kt::arm::truthy(yaml["delete_vnet_lock"])) step("lock", [&] { cov.attr("deleteVnetLock")(cred, vnet); });

  py::object rgName = kt::arm::id_part(vnet.attr("id"), self.use("inv").attr("RG_I"));
  step("original route tables", [&] { delete_originals(nc, vnet, rgName, recorded, kt::str(sub), name); });
  // The default table goes only when the pre-stage made it: a table of that
  // name that someone else made is theirs.
  py::object suffix = yaml["default_route_table"];
  if (!suffix.is_none())
    step("default route table", [&] {
      delete_unused_table(nc, rgName, py::str(kt::str(vnet.attr("name")) + "-" + kt::str(suffix)), true,
                          recorded.cleaned);
    });

  py::object resources = yaml["cleanup_resources"];
  if (selected(resources, "PEERING"))
    step("peerings to ExpressRoute vnets", [&] {
      cu.attr("deletePeeringsToPeerWithVngEr")(yaml, sub, vnet, nc, py::arg("exclude") = kControllerPeeringPrefix);
    });
  if (selected(resources, "VNG_ER"))
    step("ExpressRoute gateway", [&] { cu.attr("deleteVngInVnet")(nc, cred, vnet, cov.attr("ER")); });
}


void clean_account(py::handle data, const std::string& file_path, py::dict& yaml, py::handle entry, bool dry_run,
                   Progress& progress) {
  py::object common = self.use("common");
  py::object tf = self.use("tf");
  py::object sub = entry["subscription_id"];
  const std::string subText = kt::str(sub);
  common.attr("logSubscription")(sub);
  py::object subscription = common.attr("getSubscription")(yaml["subscriptionMap"], sub, entry);
  if (subscription.is_none()) {
    log_.warning("**Alert** missing Azure credential for " + subText);
    kt::exit(1);
  }
  py::object target = common.attr("getTargetLocation")(subscription, data);
  common.attr("setupTargetFolder")(data, file_path, target);
  tf.attr("setCutoverTargetFolder")();
  // One changing run at a time on the account, from its record check on.
  std::unique_ptr<kt::RunLock> lock;
  if (!dry_run) lock = kt::armcmd::take_account_lock("kt-arm-cleanup");

  // The credential, the client and the first read come before the record
  // goes: a subscription that cannot be reached (no secret, a wrong or
  // expired one, Azure unreachable) keeps its record, and with it its revert.
  py::object cred = self.use("scp")().attr("generateAzureCredential")(sub);
  py::object nc =
      kt::arm::network_client(cred.attr("getCSC")(), cred.attr("getSubId")(), self.use("NetworkManagementClient"));
  py::list vnets(nc.attr("virtual_networks").attr("list_all")());

  // The listed VNets the subscription holds, each under a name no other VNet
  // of it bears; a name borne twice takes neither (one ERROR line).
  py::dict vnetsInYaml;
  for (auto vnet : entry["vnets"]) vnetsInYaml[vnet["vnet_name"]] = vnet;
  kt::armcmd::ConfiguredVnets found =
      kt::armcmd::configured_vnets(vnets, vnetsInYaml, subText, "neither is cleaned up");
  for (const py::object& name : found.missing)
    log_.error("**Error** vnet " + kt::str(name) + " of the input is not found in subscription " + subText +
               " -- nothing of it is cleaned up");
  std::vector<py::object> ambiguous;
  for (py::handle vnet : vnets) {
    if (kt::arm::name_key(vnetsInYaml, vnet.attr("name")).is_none()) continue;  // names ignore letter case
    bool taken = false;
    for (const py::object& one : found.vnets) taken = taken || one.is(vnet);
    if (!taken) ambiguous.push_back(py::reinterpret_borrow<py::object>(vnet));
  }

  // Everything the clean-up needs of the record is read before it goes.
  const bool has_record = kt::arm::truthy(tf.attr("isRevertInfoExist")());
  py::dict record;
  if (has_record) {
    py::object stored = read_record(tf, subText);
    if (stored.is_none()) return;
    record = py::reinterpret_borrow<py::dict>(stored);
  }
  const std::string targetText = kt::str(target);
  std::vector<Listed> listed;
  for (const py::object& vnet : found.vnets) {
    // Azure names ignore letter case: a VNet renamed in case since the switch
    // keeps its file and record entries under the spelling they were written in.
    const std::string name = recorded_spelling(record, subText, targetText, kt::str(vnet.attr("name")));
    listed.push_back({vnet,
                      has_record ? not_switched(targetText, name, record, subText + ":" + name)
                                 : "account " + subText +
                                       " has no revert.json (never switched, reverted, or cleaned up before)",
                      name});
  }
  if (has_record && record_still_needed(record, data, vnetsInYaml, subText, listed, ambiguous)) return;
  Recorded recorded;
  bool any_switched = false;
  for (const Listed& item : listed) any_switched = any_switched || item.why.empty();
  if (record.contains(kReplacedRtbIds))
    recorded.replaced = record[kReplacedRtbIds];
  else if (any_switched)
    recorded.tables = py::list(nc.attr("route_tables").attr("list_all")());

  std::vector<const Listed*> cleaned;
  for (const Listed& item : listed) {
    if (!item.why.empty()) {
      log_.error("**Error** vnet " + item.name + " is not cleaned up, as it is not switched: " +
                 item.why + " -- nothing of it is deleted");
      continue;
    }
    cleaned.push_back(&item);
    recorded.cleaned.insert(kt::arm::lower(kt::str(item.vnet.attr("id"))));
  }
  yaml["subscriptionId"] = sub;

  // Without a local record nothing of the account is cleaned below, so an S3
  // copy, if any, stays: it is then the only way left to revert the account.
  if (!has_record) {
    log_.warning("**Alert** revert.json NOT found for account " + subText);
    return;
  }

  // Before the first deletion the record is marked as under clean-up, with
  // the VNets this run cleans: from then on no revert runs onto the tables
  // deleted next, and a run stopped part-way is finished by running it again.
  // A VNet that an earlier run cleaned up to its end is not cleaned again.
  py::dict mark = record.contains(kUnderCleanup) ? py::dict(record[kUnderCleanup]) : py::dict();
  if (record.contains(kUnderCleanup))
    log_.info("- revert.json of account " + subText + " is under clean-up since an earlier run: the clean-up goes on "
              "with what is left");
  std::vector<const Listed*> todo;
  for (const Listed* item : cleaned) {
    py::str key(subText + ":" + item->name);
    if (mark.contains(key) && kt::arm::truthy(mark[key])) {
      log_.info("- vnet " + item->name + " was cleaned up by an earlier run -- nothing left of it");
      continue;
    }
    mark[key] = py::bool_(false);
    todo.push_back(item);
    progress.waiting.push_back(item->name);
  }
  record[kUnderCleanup] = mark;
  if (!dry_run && !store_record(tf, record, subText, " -- nothing of the account is deleted")) return;

  progress.marked = !dry_run;
  progress.s3_deleted = delete_s3_record(data, target, dry_run);
  std::vector<std::string> blockers;  // "<vnet>: <its first error>" of each VNet this run left unfinished
  for (const Listed* item : todo) {
    const std::string name = item->name;
    progress.waiting.erase(progress.waiting.begin());
    progress.vnet = name;
    progress.steps.clear();
    ErrorCount errors;
    clean_vnet(yaml, sub, cred, nc, item->vnet, name, recorded, progress);
    const bool finished = errors.count() == 0;
    progress.done.push_back("vnet " + name + (finished ? "" : " (but for what the errors above name)"));
    progress.vnet.clear();
    if (!finished) {
      blockers.push_back(name + ": " + errors.first());
      continue;
    }
    mark[py::str(subText + ":" + name)] = py::bool_(true);
    record[kUnderCleanup] = mark;
    if (!dry_run) store_record(tf, record, subText, " -- a second run cleans vnet " + name + " again");
  }

  const std::string left = unfinished(mark, subText);
  if (left.empty()) {
    tf.attr("deleteRevertInfo")();
  } else {
    // The last line names what blocks the clean-up (the first error of each
    // VNet), as only a person may be able to change it (a lock, say).
    std::string blocked;
    for (const std::string& b : blockers) blocked += (blocked.empty() ? "" : "; ") + b;
    log_.warning("**Alert** revert.json of account " + subText + " is kept, marked as under clean-up, for what is "
                 "left of vnet(s) " + left + " (the errors above name it; no revert runs on the account): mend the "
                 "cause and run the same command again to finish the clean-up" +
                 (blocked.empty() ? std::string() : " -- what stopped it: " + blocked));
  }
}

// Cleans up one subscription of the input; an interrupt is said with what
// it leaves.
void clean_subscription(py::handle data, const std::string& file_path, py::dict& yaml, py::handle entry,
                        bool dry_run) {
  Progress progress;
  try {
    clean_account(data, file_path, yaml, entry, dry_run, progress);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_KeyboardInterrupt)) throw;
    const std::string sub = kt::str(entry["subscription_id"]);
    if (dry_run)
      log_.error("**Error** the dry run of account " + sub + " was interrupted -- a dry run deletes nothing");
    else if (!progress.marked)
      log_.error("**Error** the clean-up of account " + sub + " was interrupted before its first deletion: nothing "
                 "of account " + sub + " was deleted");
    else
      log_.error("**Error** the clean-up of account " + sub + " was interrupted -- " + progress.said() +
                 " (kept, marked as under clean-up, so that no revert runs onto what is deleted)");
    throw;
  }
}

// The run once its logging is set up; `begun` counts the accounts begun.
int clean_up(py::object args, py::object data, const std::string& file_path, size_t& begun) {
  // The cleanup section's own check comes before the input's shared one, so
  // that a key it refuses is said once.
  if (!cleanup_keys_known(file_path, data)) return 1;
  const int misses = kt::near_misses_logged();
  self.use("common").attr("warnUnknownKeys")(data);
  kt::armcmd::refuse_misspelt_keys(misses);

  if (!py::reinterpret_borrow<py::dict>(data).contains("cleanup")) {
    // A section with no value counts as not given, as any key's.
    log_.error("Cleanup section in YAML File does not exist (a cleanup: without a value counts as none; cleanup: {} "
               "runs every step)");
    return 1;
  }
  const bool dry_run = kt::arm::truthy(args.attr("dry_run"));
  if (dry_run) {
    self.use("cu").attr("setDryRun")();
    self.use("cov").attr("setDryRun")();
    self.use("tf").attr("setDryRun")();
    self.use("aws").attr("setDryRun")();
  }

  py::dict yaml = run_options(data);
  self.use("scp")().attr("setSubscriptionMap")(yaml["subscriptionMap"]);
  if (!dry_run && !s3_reachable(data)) return 1;
  for (auto entry : data["account_info"]) {
    ++begun;
    clean_subscription(data, file_path, yaml, entry, dry_run);
  }
  return self.use("Runmark")().attr("getStatus")().cast<int>();
}

int run() {
  py::object args = parse_args();
  py::object aws = self.use("aws");
  const std::string file_path =
      kt::armcmd::find_input_file(aws, args.attr("s3_yaml_download"), args.attr("yaml_file"));

  py::object common = self.use("common");
  py::object data = kt::read_input_map(file_path, [&] { return common.attr("convert_yaml_to_json")(file_path); });
  common.attr("expectYamlType")(data, "AZURE");
  check_input(file_path, data);
  kt::armcmd::install_command_logging(kt::init_log_location(common, data), common, "kt.arm.cleanup");

  std::vector<std::string> accounts;
  for (auto entry : data["account_info"]) accounts.push_back(kt::str(entry["subscription_id"]));
  size_t begun = 0;
  try {
    return clean_up(args, data, file_path, begun);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_KeyboardInterrupt)) throw;
    // After the account's own line (if one was begun): what the run leaves
    // and how it is finished.
    const std::string rest = joined(std::vector<std::string>(accounts.begin() + begun, accounts.end()));
    if (kt::arm::truthy(args.attr("dry_run")))
      log_.error("**Error** the dry run was interrupted -- a dry run deletes nothing");
    else
      log_.error("**Error** the clean-up was interrupted" +
                 std::string(begun == 0 ? " before its first account: nothing was deleted" : "") +
                 (rest.empty() ? "" : "; accounts not begun: " + rest) +
                 " -- run the same command again to finish it: " + kt::command_line("kt-arm-cleanup"));
    throw;
  }
}

void main_() { kt::armcmd::run_command(run); }

}  // namespace

PYBIND11_MODULE(_cleanup, m) {
  self = kt::Module::init(m);
  m.attr("argparse") = kt::import("argparse");
  m.attr("common") = kt::import("kt.arm.groundwork").attr("Common");
  m.attr("cu") = kt::import("kt.arm.sweeper").attr("CleanUp");
  m.attr("inv") = kt::import("kt.arm.inventory").attr("Inventory");
  m.attr("cov") = kt::import("kt.arm.handover").attr("Cutover");
  m.attr("tf") = kt::import("kt.arm.terraform").attr("Terraform");
  m.attr("aws") = kt::import("kt.aws").attr("Aws");
  m.attr("s3common") = kt::import("kt.groundwork").attr("Common");
  py::module_ botocore = kt::import("botocore.exceptions");
  m.attr("BotoCoreError") = botocore.attr("BotoCoreError");
  m.attr("ClientError") = botocore.attr("ClientError");
  m.attr("os") = kt::import("os");
  m.attr("logging") = kt::import("logging");
  m.attr("Runmark") = kt::import("kt.core.Runmark").attr("Runmark");
  m.attr("scp") = kt::import("kt.arm.res.InputScope").attr("InputScope");
  m.attr("Globals") = kt::import("kt.arm.res.Globals").attr("Globals");
  m.attr("NetworkManagementClient") = kt::import("azure.mgmt.network").attr("NetworkManagementClient");
  m.attr("ResourceNotFoundError") = kt::import("azure.core.exceptions").attr("ResourceNotFoundError");
  m.def("main", &main_, "Runs the Azure clean-up command on the process's command line; ends the process.");
}
