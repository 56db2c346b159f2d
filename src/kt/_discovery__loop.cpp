// The account, region and VPC loop of the discovery command, in both modes.
#include "_discovery.hpp"

namespace kt::discovery {

namespace {

// Goes through the Python copy module, so nested lists and maps are copied too and a change to the
// result never reaches the source.
py::object deepcopy(py::handle value) { return self.use("copy").attr("deepcopy")(value); }

// The zones the input asks for the VPC's spoke gateways, or None.
py::object given_zones(py::handle vpcs_in_region, const std::string& vpc_id) {
  // An empty map means the input lists no VPCs for the region, and the lookup below would raise.
  // With a filled map the id is present, because discover_vpc has already returned for a VPC that
  // is not listed.
  if (py::len(vpcs_in_region) == 0) return py::none();
  py::object entry = vpcs_in_region[py::str(vpc_id)];
  // A VPC may be listed without an option map of its own; it then counts as asking for no zones.
  if (!py::isinstance<py::dict>(entry)) return py::none();
  py::dict map = py::reinterpret_borrow<py::dict>(entry);
  if (!map.contains("gw_zones")) return py::none();
  return map["gw_zones"];
}

// A full run writes the VPC's spoke gateway with its Quorvel CIDR: without
// one that parses, the VPC is reported and left out, and the run goes on
// with the next VPC.
bool usable_qvl_cidr(const VpcFound& found) {
  // Has to run after readVpcOption, which gets the same vpc_yaml to read the VPC's options into.
  py::object cidr = found.vpc_yaml["qvl_cidr"];
  if (!cidr.is_none()) {
    try {
      self.use("ipaddress").attr("ip_network")(cidr);
      return true;
    } catch (py::error_already_set& e) {
      // Only the two errors that a bad value raises are handled here; any other Python error goes
      // on to the caller.
      if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
      log_.error("  **Error** qvl_cidr " + kt::clipped(cidr) + " of " + found.vpc_id + " is not a network (" +
                 kt::clipped(e.value()) + ")");
    }
  }
  // Reached both without a value and with one that does not parse, so the second case logs two
  // lines: the cause, then the skip.
  log_.error("  **Error** " + found.vpc_id + " skipped: it needs a valid qvl_cidr");
  return false;
}

// The two availability zones of the spoke gateways: those the input gives
// that exist, completed or replaced by the discovery library's suggestion.
py::object choose_zones(py::object ec2_client, const std::string& region, py::handle vpcs_in_region,
                        const VpcFound& found, py::object attachment_subnets) {
  py::object inv = self.use("inv");
  py::object zones = given_zones(vpcs_in_region, found.vpc_id);
  if (zones.is_none())
    return inv.attr("discoverAz")(ec2_client, found.hop_sheets, found.vpc, py::list(), attachment_subnets);

  py::object gw_zones = inv.attr("checkAz")(ec2_client, region, zones);
  size_t count = py::len(gw_zones);
  // None of the zones asked for came back from checkAz, so the choice is made as if the input had
  // named none.
  if (count == 0)
    return inv.attr("discoverAz")(ec2_client, found.hop_sheets, found.vpc, py::list(), attachment_subnets);
  // With one zone left, say us-east-1a, the first suggestion is appended to it. The given zone
  // stays in front, and gw_zones itself is extended.
  if (count == 1) {
    py::object suggested = inv.attr("discoverAz")(ec2_client, found.hop_sheets, found.vpc, gw_zones,
                                                  attachment_subnets);
    // A region without another zone suggests nothing: the one zone stays.
    if (py::len(suggested) > 0) gw_zones.attr("append")(suggested[py::int_(0)]);
    return gw_zones;
  }
  // Two or more zones remain: the first two are kept in their order, so a, b, c becomes a, b.
  return gw_zones[py::slice(0, 2, 1)];
}

// Filled once by discover_region and then read by discover_vpc for each VPC of the region.
struct Region {
  std::string name;
  std::string alias;
  py::dict info;
  py::object tgw;  // the transit gateway the input gives, or None
  // Holds the one gateway from tgw, or stays empty when that is None.
  py::list expect_tgws;
  py::object ec2_client;
  // Doubles as a filter: when it is empty every VPC of the region is processed, otherwise only
  // those whose id is a key.
  py::object vpcs_in_region;
};

// Takes one VPC through the whole discovery. Each early return leaves out just this VPC, and the
// region's loop goes on; an exception ends the loop.
void discover_vpc(const Run& run, py::object account, py::dict acc_yaml, const Region& region, py::object vpc,
                  py::dict discovery_info) {
  py::object common = self.use("common");
  py::object inv = self.use("inv");
  VpcFound found;
  found.account = account;
  found.region = region.name;
  found.region_alias = region.alias;
  found.vpc = vpc;
  found.vpc_id = kt::str(vpc.attr("id"));
  py::str vpc_id(found.vpc_id);

  if (py::len(region.vpcs_in_region) > 0 && !region.vpcs_in_region.contains(vpc_id)) return;

  found.vpc_name = common.attr("logVpcHeader")(vpc);
  log_.warning("- Process " + region.name + "/" + found.vpc_id);

  bool check_gateway = py::bool_(run.yaml["check_gateway_existence"]);
  if (!run.discovery_only) {
    // In a full run a spoke gateway that is found ends the work on this VPC. In discovery-only
    // mode the same call is made below, but its result does not stop anything.
    if (check_gateway && py::bool_(inv.attr("discoverSpokeGw")(region.ec2_client, vpc_id))) {
      name_earlier_files(run, region.name, found.vpc_id);
      return;
    }
    py::object res = common.attr("initResourceLogger")(run.accounts_data, account["account_id"], vpc_id, "w");
    res.attr("info")("Account: " + kt::str(account["account_id"]));
    res.attr("info")("VPC: " + found.vpc_id);
  } else if (check_gateway) {
    inv.attr("discoverSpokeGw")(region.ec2_client, vpc_id);
  }

  found.hop_sheets = self.use("HopSheets")(vpc_id);
  // Each VPC gets its own copy of the account's options, because readVpcOption and write_vpc
  // change the map and one VPC's values must not reach the next.
  found.vpc_yaml = deepcopy(acc_yaml);
  found.vpc_yaml["filter_cidrs"] = common.attr("getFilterCidrs")(account);
  found.hop_sheets.attr("setFilterCidrs")(found.vpc_yaml["filter_cidrs"]);
  found.hop_sheets.attr("setExpectedCidrs")(found.vpc_yaml["expect_dest_cidrs"]);
  found.hop_sheets.attr("setTgwList")(region.expect_tgws);

  found.igw = inv.attr("checkVpcForIgw")(region.ec2_client, vpc);
  inv.attr("checkVpnConnection")(region.ec2_client, vpc);

  // Stays an empty list when the filter option is off; the later discovery calls take it either
  // way.
  py::object attachment_subnets = py::list();
  if (py::bool_(found.vpc_yaml["filter_tgw_attachment_subnet"])) {
    attachment_subnets = self.use("aws").attr("getTgwAttachementSubnets")(region.ec2_client, vpc, region.tgw);
    inv.attr("discoverEniInSubnets")(vpc, attachment_subnets);
  }

  common.attr("readVpcOption")(region.vpcs_in_region, vpc, found.vpc_yaml);
  if (!run.discovery_only && !usable_qvl_cidr(found)) {
    name_earlier_files(run, region.name, found.vpc_id);
    return;
  }
  // The key must be built exactly as left_out stores it, for example
  // "111122223333\nus-east-1\nvpc-1". The reason found there completes the error line.
  auto named = run.left_out.find(kt::str(account["account_id"]) + "\n" + region.name + "\n" + found.vpc_id);
  if (!run.discovery_only && named != run.left_out.end()) {
    log_.error("  **Error** " + found.vpc_id + " skipped: " + named->second);
    name_earlier_files(run, region.name, found.vpc_id);
    return;
  }
  // The order from here on follows the data: the CIDRs are needed for the hop sheets, and the hop
  // sheets are handed on to the subnet and zone steps.
  py::object cidrs = inv.attr("discoverVpcCidr")(region.ec2_client, vpc, found.vpc_yaml, run.args);
  found.vpc_cidrs = cidrs.attr("getVpcCidrs")();
  found.vpc_cidrs_for_snat = cidrs.attr("getVpcCidrsForSnat")();
  inv.attr("discoverHopSheets")(region.ec2_client, vpc, found.vpc_cidrs, found.hop_sheets, attachment_subnets,
                                found.vpc_yaml);
  found.subnets = inv.attr("discoverSubnets")(region.ec2_client, vpc, found.hop_sheets, region.info,
                                              attachment_subnets, found.vpc_yaml, run.args);
  found.gw_zones = choose_zones(region.ec2_client, region.name, region.vpcs_in_region, found, attachment_subnets);

  if (!run.discovery_only) write_vpc(run, found, discovery_info);
}

// Sets up what the region's VPCs share, walks them, then reports listed ids that were not met. An
// exception from a VPC skips the remaining VPCs and that report.
void discover_region(const Run& run, py::object account, py::dict acc_yaml, py::object creds, py::object entry,
                     py::dict discovery_info) {
  py::object common = self.use("common");
  py::object inv = self.use("inv");
  Region region;
  region.name = kt::str(entry["region"]);
  py::str name(region.name);

  common.attr("logRegionHeader")(entry);
  inv.attr("setRegion")(name);
  region.tgw = common.attr("getTgwInGivenRegion")(entry, run.accounts_data, account["account_id"]);
  if (!region.tgw.is_none()) region.expect_tgws.append(region.tgw);
  py::object ec2 = common.attr("get_ec2_resource_handler")(name, creds);
  region.ec2_client = ec2.attr("meta").attr("client");
  // Every walk over the collection lists the region's VPCs anew.
  py::object vpcs = ec2.attr("vpcs").attr("all")();

  // us-east-1 becomes spoke_us_east_1, which write_vpc uses in the provider reference
  // aws.spoke_us_east_1.
  region.alias = "spoke_" + region.name;
  for (char& c : region.alias)
    if (c == '-') c = '_';
  region.info["region"] = name;
  region.info["alias"] = py::str(region.alias);

  region.vpcs_in_region = common.attr("getVpcsInRegion")(entry);
  inv.attr("checkEipUsage")(region.ec2_client, region.vpcs_in_region, vpcs);
  for (const char* listing :
       {"discoverTgw", "discoverVgw", "discoverIgw", "discoverNatGw", "discoverEndpoint", "discoverPeering"})
    inv.attr(listing)(region.ec2_client);

  py::set seen;
  for (auto vpc : vpcs) {
    // Recorded before the VPC is processed, so one that discover_vpc skips is not reported below
    // as absent from the region.
    seen.add(py::str(vpc.attr("id")));
    discover_vpc(run, account, acc_yaml, region, py::reinterpret_borrow<py::object>(vpc), discovery_info);
  }
  // A listed VPC that the region does not have is not left out silently.
  for (auto item : py::reinterpret_borrow<py::dict>(region.vpcs_in_region)) {
    if (seen.contains(item.first)) continue;
    log_.error("  **Error** " + kt::clipped(item.first) + " is not in account " + kt::str(account["account_id"]) +
               " region " + region.name + ": skipped");
    // Also marks the VPC's file names as accounted for, so end_account does not name the same
    // files a second time.
    if (!run.discovery_only) name_earlier_files(run, region.name, kt::str(item.first));
  }
}

// The account's regions and VPCs, after its folder is prepared.
void discover_prepared(const Run& run, py::object account, py::dict acc_yaml, const std::string& target_location) {
  py::object common = self.use("common");
  const std::string account_id = kt::str(account["account_id"]);
  py::object role_arn = common.attr("get_role_arn")(account);
  // The role is assumed in the account's first region: the input names the
  // regions, the process's settings need not.
  py::object sts_region = py::none();
  // Only the first entry is looked at; without regions sts_region stays None.
  for (auto entry : account["regions"]) {
    sts_region = entry["region"];
    break;
  }
  py::object creds;
  // A failure here leaves through an exception, so creds is set whenever the region loop is
  // reached.
  naming("account " + account_id + ", role " + kt::str(role_arn), [&] {
    creds = common.attr("get_temp_creds_for_account")(role_arn, py::arg("region") = sts_region);
  });
  common.attr("logAccountHeader")(account);

  py::dict discovery_info;
  // One map for all regions of the account: write_vpc adds an entry per VPC id in the HCL form,
  // and end_account stores the result.
  discovery_info["subnetResourceNames"] = py::dict();
  for (auto item : account["regions"]) {
    py::object entry = py::reinterpret_borrow<py::object>(item);
    naming("account " + account_id + " region " + kt::str(entry["region"]),
           [&] { discover_region(run, account, acc_yaml, creds, entry, discovery_info); });
  }

  // Reached only when every region has finished without an exception; until then the files staged
  // by prepare_account are not put in place.
  if (!run.discovery_only)
    naming("account " + account_id, [&] { end_account(run, discovery_info, target_location); });
}

}  // namespace

void discover_account(const Run& run, py::object account) {
  py::object common = self.use("common");
  std::string target_location = run.target_folder + "/" + kt::str(account["account_id"]);
  // Both fields belong to one account although they live in Run, so they are reset before any file
  // name is recorded for this one.
  run.import_note_logged = false;
  run.accounted.clear();
  // The account's options are read into this copy, which keeps them out of the run-wide map that
  // the next account starts from.
  py::dict acc_yaml = deepcopy(run.yaml);
  try {
    naming("account " + kt::str(account["account_id"]), [&] {
      common.attr("setupTargetFolder")(run.accounts_data, run.file_path, target_location);
      common.attr("readAccountOption")(account, acc_yaml);
      if (!run.discovery_only) prepare_account(run, account, acc_yaml);
    });
    // Stands outside the naming call above because discover_prepared names its own steps more
    // closely, by role or region.
    discover_prepared(run, account, acc_yaml, target_location);
  } catch (...) {
    // An early stop (an error line, Ctrl-C) keeps every file of the last
    // complete run; what this one staged goes.
    if (!run.discovery_only) {
      try {
        self.use("tf").attr("dropAccount")();
      } catch (py::error_already_set&) {
        // the stop is what the operator must see
      }
    }
    // The inner handler has ended by now, so this passes on the exception that stopped the
    // account, even if dropAccount raised one of its own.
    throw;
  }
}

}  // namespace kt::discovery
