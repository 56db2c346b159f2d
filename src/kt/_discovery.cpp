// The AWS discovery command: for every account, region and selected VPC of
// the input it runs the discovery library's checks (their findings go to the
// log) and, unless --discovery_only, writes the account folders that
// Terraform consumes.
#include "_discovery.hpp"

#include <map>
#include <memory>
#include <vector>

#include "cmdinput.hpp"
#include "helptext.hpp"
#include "keycheck.hpp"
#include "logconfig.hpp"
#include "outsidefail.hpp"
#include "runlock.hpp"

namespace kt::discovery {

kt::Module self;
const kt::Logger log_("kt");

void naming(const std::string& where, const std::function<void()>& f) {
  try {
    f();
  } catch (py::error_already_set& e) {
    auto cause = kt::outside_cause(e);
    if (!cause) throw;
    if (e.matches(kt::import("botocore.exceptions").attr("NoRegionError")))
      *cause += " (give the account a region in the input, or set AWS_DEFAULT_REGION)";
    log_.error("**Error** " + where + ": " + *cause + " - the run stopped early");
    throw RunStopped{};
  }
}

namespace {

// What --help shows after the options.
const std::string kHelpEpilog = kt::help_epilog(
    "  AWS_PROFILE, AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY, AWS_SESSION_TOKEN, ...\n"
    "                        the process's own AWS credentials, used only to\n"
    "                        assume each account's role_name and the S3 store's\n"
    "                        role\n"
    "  AWS_ENDPOINT_URL      another address for every AWS call (an emulator)\n",
    "  0    done, nothing went wrong\n"
    "  40   an error was logged on the way (see <terraform_output>/log/kt.alert.log);\n"
    "       the files of the VPCs processed are written\n"
    "  1    stopped early: the input file missing, unreadable or refused, the S3\n"
    "       bucket refused, no AWS credentials, AWS unreachable, a role that cannot\n"
    "       be assumed, a folder that cannot be written\n");

py::object parse_args() {
  py::object argparse = self.use("argparse");
  py::object parser = argparse.attr("ArgumentParser")(
      py::arg("prog") = "kt-discovery", py::arg("description") = "Get VPC info from account(s)",
      py::arg("epilog") = kHelpEpilog,
      py::arg("formatter_class") = argparse.attr("RawDescriptionHelpFormatter"));
  parser.attr("add_argument")("file_path", py::arg("metavar") = "yaml_file_path");
  parser.attr("add_argument")("--s3backup", py::arg("action") = "store_true",
                              py::arg("help") = "At the end of discovery, backup all generated files into S3");
  parser.attr("add_argument")("-v", "--verbose", py::arg("action") = "store_true", py::arg("help") = "verbose mode");
  parser.attr("add_argument")("--discovery_only", py::arg("action") = "store_true",
                              py::arg("help") = "Run discovery without generating terraform script");
  parser.attr("add_argument")("--tfvars_json", py::arg("action") = "store_true",
                              py::arg("help") = "Output route table in tfvars.json");
  return parser.attr("parse_args")();
}

// The keys this command reads by plain key access; a missing one ends the run
// before anything is logged or written.
void check_input(const std::string& path, py::handle data, bool full) {
  kt::InputCheck check(path);
  check.need(check.need(data, "terraform", ""), "terraform_output", "terraform");
  check.need(check.need(data, "alert", ""), "check_gateway_existence", "alert", true);
  py::object accounts = check.need_list(data, "account_info", "");
  if (full) {
    py::object ctrl = check.need(data, "quorvel", "");
    for (const char* key : {"controller_ip", "controller_account", "ctrl_role_app", "ctrl_role_ec2",
                            "gateway_role_app", "gateway_role_ec2"})
      check.need(ctrl, key, "quorvel", true);
  }
  if (!accounts.is_none()) {
    size_t i = 0;
    for (auto account : accounts) {
      std::string where = kt::InputCheck::at("account_info", i++);
      check.need(account, "account_id", where);
      check.need(account, "role_name", where);
      if (full) check.need(account, "spoke_gw_size", where, true);
      py::object regions = check.need_list(account, "regions", where);
      if (regions.is_none()) continue;
      size_t j = 0;
      for (auto region : regions) check.need(region, "region", kt::InputCheck::at(where + ".regions", j++));
    }
  }
  check.finish();
}

// The place of a listed VPC in the input and its id, as a line names it.
std::string vpc_entry(const std::string& where, py::handle id) { return where + " (" + kt::clipped(id) + ")"; }

// The Quorvel CIDRs given so far, each with the entry that gave it.
struct GivenCidr {
  py::object network;  // None for text that is no network
  std::string text;    // the network's canonical form, else the text as written
  std::string entry;
};

// Names the first CIDR given before that `cidr` repeats or overlaps (two
// spellings of one network meet; text that is no network only meets the same
// text), and adds `cidr` to them.
void check_cidr(std::vector<GivenCidr>& given, py::handle cidr, const std::string& entry) {
  auto network = kt::attempt([&] { return self.use("ipaddress").attr("ip_network")(py::str(cidr)); });
  GivenCidr mine{network ? *network : py::none(), network ? kt::str(*network) : kt::str(cidr), entry};
  for (const GivenCidr& seen : given) {
    if (seen.text == mine.text) {
      log_.error("  **Error** " + entry + " has the qvl_cidr " + kt::clipped(cidr) + " of " + seen.entry +
                 ": two spoke gateways cannot share it");
      return;
    }
    if (seen.network.is_none() || mine.network.is_none()) continue;
    auto overlap = kt::attempt([&] { return mine.network.attr("overlaps")(seen.network); });
    if (!overlap || !py::bool_(*overlap)) continue;
    log_.error("  **Error** " + entry + " has the qvl_cidr " + kt::clipped(cidr) + ", which overlaps the qvl_cidr " +
               seen.text + " of " + seen.entry + ": two spoke gateways cannot share addresses");
    return;
  }
  given.push_back(mine);
}

// What the input must not repeat: a VPC in its account and region (the later
// entry would be the only one read), a qvl_cidr, or part of one, and, when
// `given_names`, a spoke_gw_name (each names one spoke gateway under the
// controller). Each repeat is an ERROR naming both entries.
void check_repeats(py::handle data, bool given_names) {
  std::map<std::string, std::string> vpcs, names;  // value -> the entry that gave it first
  std::vector<GivenCidr> cidrs;
  size_t i = 0;
  for (auto account : data["account_info"]) {
    const std::string at_account = kt::InputCheck::at("account_info", i++);
    size_t j = 0;
    for (auto region : account["regions"]) {
      const std::string at_region = kt::InputCheck::at(at_account + ".regions", j++);
      py::object listed = py::reinterpret_borrow<py::dict>(region).attr("get")("vpcs");
      if (listed.is_none()) continue;
      size_t k = 0;
      for (auto vpc : listed) {
        const bool map = py::isinstance<py::dict>(vpc);
        py::object id = map ? py::object(vpc["vpc_id"]) : py::object(py::str(vpc));
        const std::string entry = vpc_entry(kt::InputCheck::at(at_region + ".vpcs", k++), id);
        const std::string place = "account " + kt::str(account["account_id"]) + " region " + kt::str(region["region"]);
        auto [first, fresh] = vpcs.emplace(place + "\n" + kt::str(id), entry);
        if (!fresh) {
          log_.error("  **Error** " + entry + " lists the VPC of " + first->second + " again in " + place +
                     ": only the later entry counts");
          continue;
        }
        if (!map) continue;
        py::dict options = py::reinterpret_borrow<py::dict>(vpc);
        py::object cidr = options.attr("get")("qvl_cidr");
        if (!cidr.is_none()) check_cidr(cidrs, cidr, entry);
        py::object name = options.attr("get")("spoke_gw_name");
        if (given_names && !name.is_none()) {
          auto [seen, unique] = names.emplace(kt::str(name), entry);
          if (!unique)
            log_.error("  **Error** " + entry + " has the spoke_gw_name " + kt::clipped(name) + " of " +
                       seen->second + ": both would declare the same spoke gateway");
        }
      }
    }
  }
}

// A spoke gateway a full run writes for a VPC of the input: the name given
// in its entry, or the one the VPC file makes from its Name tag (its id
// without one) and "-spoke".
struct GatewayName {
  std::string key;    // account, region and VPC id
  std::string entry;  // the VPC's entry, as a line names it
  std::string vpc_id;
  py::object name;
  bool given;
};

// The Name tag of each VPC of `ids` in the region (an empty text for a VPC
// without one), read with the account's role; a VPC the region lacks is not
// in it.
std::map<std::string, std::string> name_tags(py::handle account, py::handle region, const std::vector<std::string>& ids,
                                             std::map<std::string, py::object>& creds_of) {
  py::object common = self.use("common");
  const std::string account_id = kt::str(account["account_id"]);
  const std::string role_arn = kt::str(common.attr("get_role_arn")(account));
  auto known = creds_of.find(role_arn);
  if (known == creds_of.end()) {
    py::object creds;
    naming("account " + account_id + ", role " + role_arn, [&] {
      creds = common.attr("get_temp_creds_for_account")(py::str(role_arn), py::arg("region") = region["region"]);
    });
    known = creds_of.emplace(role_arn, creds).first;
  }
  std::map<std::string, std::string> tags;
  naming("account " + account_id + " region " + kt::str(region["region"]), [&] {
    py::object ec2 = common.attr("get_ec2_resource_handler")(region["region"], known->second).attr("meta").attr("client");
    // A filter takes up to 200 values.
    py::list vpcs;
    for (size_t from = 0; from < ids.size(); from += 200) {
      py::list values;
      for (size_t i = from; i < ids.size() && i < from + 200; ++i) values.append(py::str(ids[i]));
      py::dict filter;
      filter["Name"] = py::str("vpc-id");
      filter["Values"] = values;
      py::list filters;
      filters.append(filter);
      py::object reply = ec2.attr("describe_vpcs")(py::arg("Filters") = filters);
      py::object found = reply["Vpcs"];
      for (auto vpc : found) vpcs.append(vpc);
    }
    for (auto vpc : vpcs) {
      std::string name;
      py::object tag_list = py::reinterpret_borrow<py::dict>(vpc).attr("get")("Tags");
      if (!tag_list.is_none())
        for (auto tag : tag_list)
          if (kt::str(tag["Key"]) == "Name") {
            name = kt::str(tag["Value"]);
            break;
          }
      tags[kt::str(vpc["VpcId"])] = name;
    }
  });
  return tags;
}

// The spoke gateways a full run writes, in input order: the VPCs listed with
// a qvl_cidr (a VPC listed again counts by its later entry).
std::vector<GatewayName> gateway_names(py::handle data) {
  const long limit = self.use("common").attr("VPC_NAME_MAX_LENGTH").cast<long>();
  std::vector<GatewayName> found;
  std::map<std::string, py::object> creds_of;
  size_t i = 0;
  for (auto account : data["account_info"]) {
    const std::string at_account = kt::InputCheck::at("account_info", i++);
    size_t j = 0;
    for (auto region : account["regions"]) {
      const std::string at_region = kt::InputCheck::at(at_account + ".regions", j++);
      py::object listed = py::reinterpret_borrow<py::dict>(region).attr("get")("vpcs");
      if (listed.is_none()) continue;
      std::vector<GatewayName> here;
      std::vector<std::string> untagged;  // the VPCs whose names come from AWS
      size_t k = 0;
      for (auto vpc : listed) {
        const std::string at_vpc = kt::InputCheck::at(at_region + ".vpcs", k++);
        if (!py::isinstance<py::dict>(vpc)) continue;  // no qvl_cidr: no gateway
        py::dict options = py::reinterpret_borrow<py::dict>(vpc);
        if (options.attr("get")("qvl_cidr").is_none()) continue;
        const std::string id = kt::str(options["vpc_id"]);
        py::object given = options.attr("get")("spoke_gw_name");
        // A given name longer than the limit is not read (with a warning of
        // its own): the VPC file makes one.
        const bool usable = py::isinstance<py::str>(given) && static_cast<long>(py::len(given)) <= limit;
        here.push_back({kt::str(account["account_id"]) + "\n" + kt::str(region["region"]) + "\n" + id,
                        vpc_entry(at_vpc, py::str(id)), id, usable ? given : py::object(py::none()), usable});
        if (!usable) untagged.push_back(id);
      }
      std::map<std::string, std::string> tags;
      if (!untagged.empty()) tags = name_tags(account, region, untagged, creds_of);
      for (GatewayName& gateway : here) {
        if (!gateway.given) {
          auto tag = tags.find(gateway.vpc_id);
          if (tag == tags.end()) continue;  // not in the region: named as such by the loop
          gateway.name = py::str((tag->second.empty() ? gateway.vpc_id : tag->second) + "-spoke");
        }
        for (auto earlier = found.begin(); earlier != found.end(); ++earlier)
          if (earlier->key == gateway.key) {
            found.erase(earlier);
            break;
          }
        found.push_back(gateway);
      }
    }
  }
  return found;
}

// The spoke gateway names a full run writes pass the rules of a given name
// and are unique over the whole input (every gateway lives under one
// controller). Each that does not is named before any file is written, and
// its VPC is left out (both VPCs of a repeat): the reasons, by VPC.
std::map<std::string, std::string> check_gateway_names(py::handle data) {
  const long limit = self.use("common").attr("VPC_NAME_MAX_LENGTH").cast<long>();
  py::object re = self.use("re");
  std::map<std::string, std::string> left_out;
  std::map<std::string, const GatewayName*> first;  // name -> the VPC that gave it first
  std::vector<GatewayName> names = gateway_names(data);
  for (const GatewayName& gateway : names) {
    const std::string name = kt::str(gateway.name);
    if (!gateway.name.attr("isprintable")().cast<bool>() || !re.attr("search")("\\s", gateway.name).is_none()) {
      const std::string shown = kt::str(py::repr(gateway.name));
      if (gateway.given)
        log_.error("  **Error** " + gateway.entry + " has the spoke_gw_name " + shown +
                   ", which holds a blank or a control character: a gateway name cannot");
      else
        log_.error("  **Error** " + gateway.entry + " gets the spoke gateway name " + shown +
                   " made from its Name tag, which holds a blank or a control character: give the VPC a "
                   "spoke_gw_name, or another Name tag");
      left_out[gateway.key] = "its spoke gateway name " + shown + " holds a blank or a control character";
      continue;
    }
    if (static_cast<long>(py::len(gateway.name)) > limit) {
      log_.error("  **Error** " + gateway.entry + " gets the spoke gateway name " + name +
                 " made from its Name tag, which is longer than " + std::to_string(limit) +
                 " characters: give the VPC a spoke_gw_name, or a shorter Name tag");
      left_out[gateway.key] = "its spoke gateway name " + name + " is longer than " + std::to_string(limit) +
                              " characters";
      continue;
    }
    auto [seen, unique] = first.emplace(name, &gateway);
    if (unique) continue;
    log_.error("  **Error** " + gateway.entry + " has " +
               (gateway.given ? "the spoke_gw_name " + name
                              : "the spoke gateway name " + name + " (made from its Name tag)") +
               " of " + seen->second->entry + ": both would declare the same spoke gateway");
    const std::string shared = "its spoke gateway name " + name + " is declared by ";
    left_out[gateway.key] = shared + seen->second->vpc_id + " too";
    left_out.emplace(seen->second->key, shared + gateway.vpc_id + " too");
  }
  return left_out;
}

// The run-wide option map, in the order the templates and the discovery
// library expect its keys.
py::dict run_options(py::handle data) {
  py::object common = self.use("common");
  py::dict yaml;
  yaml["subnet_tags"] = common.attr("getSubnetTags")(data);
  yaml["route_table_tags"] = common.attr("getHopSheetTags")(data);
  yaml["filter_tgw_attachment_subnet"] = common.attr("getFilterAttachmentSubnetFlag")(data);
  yaml["template_type"] = self.use("tf").attr("terraformTemplateExist")(common.attr("getTemplateFormat")(data));
  yaml["expect_vpc_prefixes"] = common.attr("getExpectVpcPrefixes")(data);
  yaml["expect_dest_cidrs"] = common.attr("getExpectDestCidrs")(data);
  yaml["check_gateway_existence"] = kt::dig(data, {"alert", "check_gateway_existence"});
  yaml["allow_vpc_cidrs"] = common.attr("getAllowVpcCidr")(data);
  yaml["enable_s3_backend"] = common.attr("getEnableS3Backend")(data);
  // Without a module_source, the VPC files find the module where
  // module_name puts it.
  auto name = kt::attempt([&] { return kt::dig(data, {"terraform", "module_name"}); });
  auto source = kt::attempt([&] { return kt::dig(data, {"terraform", "module_source"}); });
  if (name && !name->is_none() && (!source || source->is_none())) {
    yaml["module_source"] = py::str("../" + kt::str(*name));
    log_.info("- Module source ../" + kt::str(*name) + ", where module_name puts the module");
  } else {
    yaml["module_source"] = common.attr("getTerraformModuleSrcAttribute")(data);
  }
  return yaml;
}

// The VPC files of a full run must find the shared module: module_name is a
// single folder name, and a local module_source (read from each account
// folder) is where module_name puts the module or a folder already there
// (the operator's own module). Otherwise the pair is named, and false.
bool module_found(py::dict yaml, const std::string& target) {
  py::object os_path = self.use("os").attr("path");
  const std::string name = kt::str(yaml["module_name"]);
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos) {
    log_.error("**Error** terraform.module_name " + kt::str(py::repr(yaml["module_name"])) +
               " is not a single folder name: the module cannot be written where terraform init finds it");
    return false;
  }
  const std::string source = kt::str(yaml["module_source"]);
  if (source.rfind("./", 0) != 0 && source.rfind("../", 0) != 0) return true;  // not a folder of this machine
  auto normal = [&](const std::string& path) { return kt::str(os_path.attr("normpath")(path)); };
  const std::string written = normal(target + "/" + name);
  const std::string found = normal(target + "/<account>/" + source);
  if (found == written) return true;
  if (os_path.attr("isdir")(found).cast<bool>()) {
    log_.warning("  **Alert** terraform.module_source " + source + " is not where module_name " + name +
                 " puts the module (" + written + "): the VPC files use " + found);
    return true;
  }
  log_.error("**Error** terraform.module_source " + source + " points each account folder to " + found +
             ", which is neither where module_name " + name + " puts the module (" + written +
             ") nor a folder there: terraform init could not find the module; give module_source ../" + name +
             ", or leave it out");
  return false;
}

void provider_version_flags(py::dict yaml) {
  py::object pin = self.use("QuorvelReleasePin")(yaml["quorvel_provider"]);
  struct Threshold {
    const char* key;
    const char* version;
    const char* note;
  };
  const Threshold thresholds[] = {
      {"pre_v2_21_0", "2.21.0", "obsolete enable_active_mesh attribute if quorvel_provider >= 2.21.0"},
      {"pre_v2_22_3", "2.22.3", "support max_hpe_performance attribute if quorvel_provider >= 2.22.3"},
      {"pre_v2_23_0", "2.23.0",
       "replace quorvel_segmentation_security_domain_association with "
       "quorvel_segmentation_network_domain_association if quorvel_provider >= 2.23.0"},
  };
  for (const Threshold& t : thresholds) yaml[t.key] = pin.attr("lessThan")(t.version, t.note);
}

int run() {
  py::object args = parse_args();
  std::string file_path = kt::str(args.attr("file_path"));
  bool discovery_only = py::bool_(args.attr("discovery_only"));
  py::object os_path = self.use("os").attr("path");
  if (!os_path.attr("isfile")(args.attr("file_path")).cast<bool>()) {
    kt::print("YAML File does not exist: " + file_path);
    kt::exit(1);
  }

  py::object common = self.use("common");
  py::object accounts_data = kt::read_input_map(file_path, [&] {
    return common.attr("convert_yaml_to_json")(args.attr("file_path"), args.attr("discovery_only"));
  });
  check_input(file_path, accounts_data, !discovery_only);

  py::object tracesetup = kt::init_log_location(common, accounts_data);
  py::object logging = self.use("logging");
  py::object config = tracesetup.attr("logging_config");
  if (py::bool_(args.attr("verbose"))) config["handlers"]["consoleHandler"]["level"] = logging.attr("INFO");
  kt::install_log_config(config);

  common.attr("logCommandOptions")(kt::command_line("kt.discovery"));
  common.attr("stopOnUnreadInput")(accounts_data);
  check_repeats(accounts_data, discovery_only);
  py::object target_folder = kt::dig(accounts_data, {"terraform", "terraform_output"});
  py::dict yaml = run_options(accounts_data);
  if (!discovery_only) {
    common.attr("readGlobalConfigOption")(accounts_data, yaml);
    provider_version_flags(yaml);
    if (!module_found(yaml, kt::str(target_folder))) kt::exit(1);
  }
  // One full run at a time writes the output folder: a second names the
  // first and stops before any change. A discovery-only run writes none.
  std::unique_ptr<kt::RunLock> lock;
  if (!discovery_only) {
    const std::string lock_path = kt::str(target_folder) + "/.kt-run.lock";
    try {
      naming("output folder " + kt::str(target_folder), [&] { lock = kt::RunLock::take(lock_path, "kt-discovery"); });
    } catch (kt::RunLockHeld& held) {
      log_.error(std::string("**Error** ") + held.what());
      kt::exit(1);
    }
    if (!lock->taken_over().empty()) log_.warning("  **Alert** " + lock->taken_over());
  }
  std::map<std::string, std::string> left_out;
  if (!discovery_only) left_out = check_gateway_names(accounts_data);
  // The store keeps account folders, with the logs of the run that wrote
  // them: a discovery-only run writes none, so the backup asked for is not
  // made (and the logs stored beside the last full run's folder stay theirs).
  if (discovery_only && py::bool_(args.attr("s3backup")))
    log_.error("**Error** --s3backup: a --discovery_only run writes no account folder, so nothing is stored in S3 "
               "(run without --discovery_only to back up)");

  bool bucket_ok = true;
  naming("S3 store", [&] { bucket_ok = py::bool_(self.use("aws").attr("createBucketIfneeded")(accounts_data)); });
  if (!bucket_ok) kt::exit(1);

  if (!discovery_only) {
    naming("output folder " + kt::str(target_folder), [&] {
      // The shared module goes in place with the first account complete.
      self.use("tf").attr("stageSharedFiles")();
      self.use("tf").attr("generateModuleFolder")(target_folder, yaml);
      self.use("tf").attr("generateModuleVersionsTf")(target_folder, yaml);
    });
  }

  Run ctx{args, accounts_data, file_path, kt::str(target_folder), yaml, discovery_only};
  ctx.left_out = left_out;
  // An account given in several entries is one account.
  for (auto account : common.attr("getAccounts")(accounts_data))
    discover_account(ctx, py::reinterpret_borrow<py::object>(account));

  return self.use("Runmark")().attr("getStatus")().cast<int>();
}

}  // namespace

}  // namespace kt::discovery

namespace {

void main_() {
  int status;
  try {
    status = kt::discovery::run();
  } catch (kt::discovery::RunStopped&) {
    status = 1;
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_KeyboardInterrupt)) throw;
    kt::discovery::log_.error("**Error** interrupted - the run stopped early");
    status = 130;
  }
  kt::exit(status);
}

}  // namespace

PYBIND11_MODULE(_discovery, m) {
  using kt::discovery::self;
  self = kt::Module::init(m);
  for (const char* name : {"argparse", "logging", "os", "sys", "json", "copy", "re"}) m.attr(name) = kt::import(name);
  m.attr("logging_config") = kt::import("logging.config");
  m.attr("ipaddress") = kt::import("ipaddress");
  m.attr("aws") = kt::import("kt.aws").attr("Aws");
  m.attr("common") = kt::import("kt.groundwork").attr("Common");
  m.attr("inv") = kt::import("kt.inventory").attr("Inventory");
  m.attr("HopSheets") = kt::import("kt.hopsheets").attr("HopSheets");
  m.attr("tf") = kt::import("kt.terraform").attr("Terraform");
  m.attr("QuorvelReleasePin") = kt::import("kt.res.QuorvelReleasePin").attr("QuorvelReleasePin");
  m.attr("Runmark") = kt::import("kt.core.Runmark").attr("Runmark");
  m.attr("Globals") = kt::import("kt.res.Globals").attr("Globals");
  m.def("main", &main_, "Runs the discovery command on the process's command line; ends the process.");
}
