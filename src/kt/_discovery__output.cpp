// The Terraform output of a full discovery run: the account folder, each
// VPC's Terraform and tfvars files with the import scripts, and the discovery
// record with the S3 backup.
#include "_discovery.hpp"

namespace kt::discovery {

std::string quoted_list(py::handle items) {
  std::string text = "[";
  bool first = true;
  for (auto item : items) {
    if (!first) text += ", ";
    first = false;
    text += kt::hcl_string(kt::str(item));
  }
  return text + "]";
}

// The gateway's tags as an HCL map, {"Name"= "main"}; each key and value is
// an HCL string literal, so a value keeps its colons, quotes and "${" as they
// are in AWS. Without a gateway: [].
std::string tags_text(py::handle igw) {
  if (igw.is_none()) return "[]";
  std::string text = "{";
  bool first = true;
  for (auto item : py::reinterpret_borrow<py::dict>(igw.attr("tags"))) {
    if (!first) text += ", ";
    first = false;
    text += kt::hcl_string(kt::str(item.first)) + "= " + kt::hcl_string(kt::str(item.second));
  }
  return text + "}";
}

void prepare_account(const Run& run, py::object account, py::dict acc_yaml) {
  py::object tf = self.use("tf");
  // Every file of the last complete run stays whole until this account is
  // complete: the new ones are staged beside them.
  tf.attr("stageAccount")();
  tf.attr("setupAccountFolder")(acc_yaml);
  tf.attr("generateVersionTf")(acc_yaml);
  tf.attr("copyYaml")(self.use("Globals").attr("getTmpPath")(), run.file_path);

  py::dict values;
  values["account_id"] = account["account_id"];
  values["aws_account_role"] = account["role_name"];
  py::object ctrl = run.accounts_data["quorvel"];
  for (const char* key : {"controller_ip", "controller_account", "ctrl_role_app", "ctrl_role_ec2",
                          "gateway_role_app", "gateway_role_ec2"})
    values[key] = ctrl[key];
  values["tf_controller_access"] = acc_yaml["tf_controller_access"];
  values["tf_cloud"] = acc_yaml["tf_cloud"];
  tf.attr("generateTfVars")(values);
}

void write_vpc(const Run& run, const VpcFound& found, py::dict discovery_info) {
  py::object tf = self.use("tf");
  py::str region(found.region);
  py::str vpc_id(found.vpc_id);

  py::object igw_id = py::none();
  if (!found.igw.is_none()) {
    if (py::bool_(found.vpc_yaml["import_resources"]))
      igw_id = py::str("aws_internet_gateway.igw-" + found.vpc_id + ".id");
    else
      igw_id = py::str(kt::hcl_string(kt::str(found.igw.attr("igwId"))));
  }

  py::dict values;
  values["vpc_id"] = vpc_id;
  values["vpc_name"] = found.vpc_name;
  values["igw_id"] = igw_id;
  values["igw_tags"] = py::str(tags_text(found.igw));
  values["qvl_gw_size"] = found.account["spoke_gw_size"];
  values["region"] = region;
  values["route_tables"] = py::str("route_tables_" + found.vpc_id);
  values["providers"] = py::str("aws." + found.region_alias);
  values["gw_zones"] = py::str(quoted_list(found.gw_zones));
  values["vpc_cidr"] = py::str(quoted_list(found.vpc_cidrs));
  values["vpc_cidr_for_snat"] = py::str(quoted_list(found.vpc_cidrs_for_snat));
  found.vpc_yaml.attr("update")(values);

  const std::string stem = "aws-" + found.region + "-" + found.vpc_id;
  tf.attr("generateVpcTf")(found.vpc_yaml);
  log_.info("- Generate " + stem + ".tf");
  const bool json = py::bool_(run.args.attr("tfvars_json"));
  run.accounted.insert(stem + ".tf");
  run.accounted.insert(stem + (json ? ".auto.tfvars.json" : ".auto.tfvars"));
  const std::string folder = kt::str(self.use("Globals").attr("getAccountPath")());
  if (self.use("os").attr("path").attr("lexists")(folder + "/" + stem + ".tf.destroy").cast<bool>())
    log_.warning("  **Alert** discovery wrote " + stem + ".tf again beside its " + stem + ".tf.destroy in " + folder +
                 ": Terraform reads the VPC's configuration again (its planned destroy is undone) until " + stem +
                 ".tf is moved out of the folder");

  if (json) {
    // The JSON form comes without subnet blocks and import scripts, while
    // igw_id keeps its import form: the operator imports by hand.
    if (py::bool_(found.vpc_yaml["import_resources"]) && !run.import_note_logged) {
      run.import_note_logged = true;
      log_.warning("  **Alert** --tfvars_json writes no import scripts: import the internet gateways and subnets "
                   "of account " + kt::str(found.account["account_id"]) + " into the Terraform state by hand");
    }
    tf.attr("hopSheetsToDict")(region, vpc_id, found.hop_sheets);
  } else {
    tf.attr("hopSheetsToHcl")(region, vpc_id, found.hop_sheets);
    if (py::bool_(found.vpc_yaml["import_resources"])) {
      tf.attr("subnetsToHcl")(region, vpc_id, found.subnets);
      tf.attr("subnetsToTfImport")(found.subnets, found.igw);
      tf.attr("undoSubnetsToTfImport")(vpc_id, found.subnets, found.igw);
    }
    discovery_info["subnetResourceNames"][vpc_id] = found.subnets.attr("getResourceNames")();
  }
  log_.info("- Generate " + stem + ".auto.tfvars");
}

// The VPC files that Terraform reads, by their ending after the stem
// "aws-<region>-<vpc_id>".
const char* const kVpcFileSuffixes[] = {".tf", ".auto.tfvars", ".auto.tfvars.json"};

// A VPC that a full run skips keeps what an earlier run wrote for it, and
// Terraform still acts on those files. They are named, not removed: they may
// be the configuration of the very gateway that made the run skip the VPC.
void name_earlier_files(const Run& run, const std::string& region, const std::string& vpc_id) {
  const std::string folder = kt::str(self.use("Globals").attr("getAccountPath")());
  const std::string stem = "aws-" + region + "-" + vpc_id;
  py::object isfile = self.use("os").attr("path").attr("isfile");
  std::string names;
  for (const char* suffix : kVpcFileSuffixes) {
    run.accounted.insert(stem + suffix);
    if (!isfile(folder + "/" + stem + suffix).cast<bool>()) continue;
    names += (names.empty() ? "" : ", ") + stem + suffix;
  }
  if (!names.empty())
    log_.warning("  **Alert** " + vpc_id + " is skipped, but " + folder +
                 " still holds its files of an earlier run, which Terraform acts on: " + names);
}

namespace {

bool ends_with(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Names each VPC file of the account folder that this run neither wrote nor
// named: a VPC taken out of the input, or the other tfvars form of a VPC. It
// stays where it is (the operator may want it), and Terraform reads it.
void name_files_left_over(const Run& run) {
  const std::string folder = kt::str(self.use("Globals").attr("getAccountPath")());
  py::list entries = self.use("os").attr("listdir")(folder);
  entries.attr("sort")();
  for (auto entry : entries) {
    const std::string name = kt::str(entry);
    if (name.rfind("aws-", 0) != 0 || name.find("-vpc-") == std::string::npos || run.accounted.count(name)) continue;
    bool read = false;
    for (const char* suffix : kVpcFileSuffixes) read = read || ends_with(name, suffix);
    if (!read) continue;
    log_.warning("  **Alert** " + name + " in " + folder +
                 " is left from an earlier run (this run did not write it): Terraform still reads it until it is "
                 "moved out of the folder");
  }
}

}  // namespace

void end_account(const Run& run, py::dict discovery_info, const std::string& target_location) {
  py::object tf = self.use("tf");
  tf.attr("storeDiscoveryInfo")(discovery_info);
  // The backup stores the folder as this run leaves it, and its files go in
  // place as soon as the backup's list is written: a backup that stops
  // before leaves the folder and the store as the last good run left them.
  py::object stored = py::none();
  if (py::bool_(run.args.attr("s3backup"))) {
    tf.attr("readyAccount")();
    stored = self.use("aws").attr("uploadAllFiles")("discovery", run.accounts_data, target_location,
                                                    tf.attr("accountView")(), tf.attr("placeAccount"));
  }
  tf.attr("placeAccount")();  // nothing left to place once the backup placed it
  name_files_left_over(run);
  // The backup was asked for: a store that is not configured or not reached
  // fails the run.
  if (py::isinstance<py::bool_>(stored) && !stored.cast<bool>())
    log_.error("  **Error** --s3backup: " + target_location + " is not stored in S3 (see the line above)");
}

}  // namespace kt::discovery
