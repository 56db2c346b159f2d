// The AWS discovery library: the class Inventory, a namespace of class-level
// operations that discover one VPC and its region and log, as "**Alert**" and
// "**Error**" lines, what stands in the way of a migration.
//
// This file holds the module frame (imports, class attributes, the order of
// the operations) and the region, gateway, zone, name, CIDR, Elastic IP, VPN
// and spoke-gateway checks. The route-table discovery lives in
// inventory__hopsheets.cpp, the subnet discoveries in inventory__subnets.cpp
// and the region listings in inventory__region.cpp.
#include <algorithm>
#include <utility>
#include <vector>

#include "inventory__parts.hpp"

namespace kt_inventory {

// Queries AWS through the client or VPC objects the caller passes in and gives its findings back
// as return values and log lines. The names given to self.use are attributes that the module init
// at the end sets on this handle, so that init has to finish before an operation runs. discoverAz
// also needs a route-table collection already filled with the VPC's tables and associations, since
// it judges subnets by their tables. Some operations reach their helpers and limits through the
// class, so replacing a class attribute changes what they use.
kt::Module self;

// The logger is built on the first call and then shared; being outside the unnamed namespace, the
// function can be used by the other parts of the library.
const kt::Logger& log() {
  static const kt::Logger logger(KT_MODULE_NAME);
  return logger;
}

// Pads with spaces on the right for column output. A value already as wide as the field, or wider,
// comes back uncut, which also keeps the unsigned subtraction from wrapping.
std::string field(const std::string& value, size_t width) {
  size_t chars = 0;  // code points, as the host counts a text's length
  // UTF-8 continuation bytes have the form 10xxxxxx and are skipped. An "é" is the bytes C3 A9, of
  // which only C3 counts, so with width 3 it gets two spaces.
  for (unsigned char c : value)
    if ((c & 0xC0) != 0x80) ++chars;
  return chars >= width ? value : value + std::string(width - chars, ' ');
}

// Turning the sequence into a list first makes a tuple or other iterable print in the same ['a',
// 'b'] form.
std::string list_text(py::handle seq) { return py::repr(py::list(py::reinterpret_borrow<py::object>(seq))); }

py::object ip_network(py::handle text) { return self.use("ipaddress").attr("ip_network")(text); }

// Gives None for an absent key where indexing would raise KeyError; meant for reply fields that
// may be missing.
py::object get(py::handle map, const char* key) { return map.attr("get")(key); }

namespace {

py::str text(const std::string& s) { return py::str(s); }


// ------------------------------------------------------------ region and VPC

void setRegion(py::object cls, py::object region) {
  log().debug("");
  log().debug("Region " + kt::str(region) + ":");
  // Stored on the class, so there is one current region for all users of Inventory and a later
  // call replaces it.
  py::setattr(cls, "region", region);
}

// Returns an Igw record built from the gateway and the VPC, or None after an alert when nothing is
// attached.
py::object checkVpcForIgw(py::object /*cls*/, py::object ec2_client, py::object vpc) {
  const std::string vpcId = kt::str(vpc.attr("id"));
  log().info("- Check " + vpcId + " for IGW");
  py::object reply = ec2_client.attr("describe_internet_gateways")(
      py::arg("Filters") = kt::aws_filters({{"attachment.vpc-id", vpc.attr("id")}}));
  py::object gateways = get(reply, "InternetGateways");
  if (!gateways.is_none() && py::len(gateways) > 0) {
    // Taking the first entry is enough, because AWS lets a VPC have at most one internet gateway
    // attached.
    py::object first = gateways[py::int_(0)];
    py::object record = self.use("Igw")(first, vpc);
    log().info("  " + vpcId + " has " + kt::str(first["InternetGatewayId"]));
    return record;
  }
  log().warning("  **Alert** " + vpcId + " has no IGW");
  return py::none();
}

// One side of the peerings of a VPC: an alert per connection not deleted.
bool alert_peerings(py::object collection, const char* peerSide) {
  bool found = false;
  for (auto pc : collection.attr("all")()) {
    // Only the status "deleted" is passed over. A peering that is pending, rejected or expired but
    // still listed raises an alert and counts as found.
    if (kt::str(pc.attr("status")["Code"]) == "deleted") continue;
    found = true;
    // The attribute named by peerSide describes the VPC at the other end, so the alert shows the
    // peer's id, owner and CIDRs rather than our own.
    py::object peer = pc.attr(peerSide);
    py::list cidrs;
    // A peering may come without this set; the alert then shows an empty list instead of failing.
    py::object set = get(peer, "CidrBlockSet");
    if (!set.is_none())
      for (auto entry : set) cidrs.append(entry["CidrBlock"]);
    log().warning("  **Alert** " + kt::str(pc.attr("id")) + " - " + kt::str(peer["VpcId"]) + " - " +
                  kt::str(peer["OwnerId"]) + " - " + list_text(cidrs));
  }
  return found;
}

void checkVpcForPeerings(py::object /*cls*/, py::object vpc) {
  log().info("- Check " + kt::str(vpc.attr("id")) + " for peerings");
  // For a connection this VPC accepted, the other end is the requester; for one it requested, the
  // accepter.
  bool found = alert_peerings(vpc.attr("accepted_vpc_peering_connections"), "requester_vpc_info");
  // The call stands left of the ||, so the requested peerings are examined and logged even when an
  // accepted one was already found.
  found = alert_peerings(vpc.attr("requested_vpc_peering_connections"), "accepter_vpc_info") || found;
  if (!found) log().info("  No peering found");
}

py::list zone_names(py::object ec2_client) {
  py::object reply = ec2_client.attr("describe_availability_zones")();
  py::list names;
  for (auto zone : reply["AvailabilityZones"]) names.append(zone["ZoneName"]);
  return names;
}

// Returns the full names of the zones that exist, in the order given. An unknown zone is logged
// and dropped, so the result can be shorter than the input, or empty.
py::list checkAz(py::object /*cls*/, py::object ec2_client, py::object region, py::object zones) {
  const std::string regionName = kt::str(region);
  log().info("- Check if az " + list_text(zones) + " exists in " + regionName);
  py::list known = zone_names(ec2_client);
  py::list result;
  for (auto zone : zones) {
    // Zones are given as suffixes to the region name: "us-east-1" and "a" make "us-east-1a".
    py::str name = text(regionName + kt::str(zone));
    if (known.contains(name)) {
      result.append(name);
      log().info("  found " + kt::str(name));
    } else {
      log().error("  **Alert** " + kt::str(name) + " is not available in " + regionName);
    }
  }
  return result;
}

// ------------------------------------------------------------ controller

py::object checkOnboardAccount(py::object /*cls*/, py::object api_ep_url, py::object CID, py::object accountId) {
  // The path is appended without a separator, so api_ep_url has to end with a slash.
  py::object reply = self.use("qv").attr("list_accounts")(py::arg("api_endpoint_url") = api_ep_url + text("api"),
                                                          py::arg("CID") = CID);
  py::object body = reply.attr("json")();
  py::list accountNames;
  // Python equality does not convert types: an account number held as text never matches an
  // accountId given as an integer.
  for (auto entry : kt::dig(body, {"results", "account_list"}))
    if (py::object(entry["account_number"]).equal(accountId)) accountNames.append(entry["account_name"]);
  // There are three outcomes: True when the account is not listed yet, False when it is listed
  // under the expected name, None when it is listed under other names only. False and None are
  // both falsy, so a caller that tests plain truth cannot tell them apart.
  if (py::len(accountNames) == 0) return py::bool_(true);
  // One matching name is enough, even if the same account number is also listed under another
  // name.
  if (accountNames.contains(text("aws-" + kt::str(accountId)))) return py::bool_(false);
  log().warning("  **Error** account " + kt::str(accountId) + " already onboarded with an unexpected account name " +
                list_text(accountNames));
  return py::none();
}

// ------------------------------------------------------------ zones

py::object slice_to(py::object seq, py::object stop) {
  // Equals seq[:stop] in Python, so a stop past the end gives the whole sequence and raises
  // nothing.
  py::object slice = kt::import("builtins").attr("slice")(stop);
  return seq[slice];
}

// Picks the first zones by name, so the same region and exclusions give the same answer. Zones c,
// a, b with a excluded and number 1 give [b]; when fewer remain than asked for, the list is just
// shorter.
py::object getAnyAzList(py::object /*cls*/, py::object ec2_client, py::object number, py::object exclude) {
  log().debug("- Get Availability Zones:");
  py::object reply = ec2_client.attr("describe_availability_zones")();
  log().debug("  exclude - " + list_text(exclude));
  py::list names;
  for (auto zone : reply["AvailabilityZones"]) {
    py::object name = zone["ZoneName"];
    if (!exclude.contains(name)) names.append(name);
  }
  py::object sorted = kt::import("builtins").attr("sorted")(names);
  return slice_to(sorted, number);
}

// Aims at two zones, counting the excluded ones towards that number. Zones that hold private
// subnets come first, ranked by how many they have, and getAnyAzList fills up when there are not
// enough of them.
py::object discoverAz(py::object cls, py::object ec2_client, py::object hopSheets, py::object vpc,
                      py::object exclude, py::object attachmentSubnet) {
  log().info("- Suggest AZ with largest number of private subnets");
  py::object reply = ec2_client.attr("describe_subnets")(py::arg("Filters") = kt::aws_filters({{"vpc-id", vpc.attr("id")}}));

  std::vector<std::pair<std::string, long>> zMap;  // in the order each zone is first met
  for (auto subnet : reply["Subnets"]) {
    py::object subnetId = subnet["SubnetId"];
    if (attachmentSubnet.contains(subnetId)) continue;
    // A subnet without its own association is judged by the main table, so the main table has to
    // be set in hopSheets first.
    py::object table = hopSheets.attr("get")(hopSheets.attr("getRtbIdFromAssociation")(subnetId));
    // A subnet whose table is not in the collection is left out, just like one in a public table,
    // because nothing shows that it is private.
    if (table.is_none() || py::bool_(table.attr("isPublic")())) continue;
    py::object zone = subnet["AvailabilityZone"];
    // Leaving excluded zones out of zMap keeps the two groups apart, so their sizes can be added
    // up below.
    if (exclude.contains(zone)) continue;
    std::string name = kt::str(zone);
    auto it = std::find_if(zMap.begin(), zMap.end(), [&](const auto& e) { return e.first == name; });
    if (it == zMap.end())
      zMap.emplace_back(name, 1);
    else
      ++it->second;
  }
  if (!zMap.empty()) {
    log().info("  Available zones with private subnet count:");
    for (const auto& [zone, count] : zMap) log().info("    " + zone + ": " + std::to_string(count));
  } else {
    log().info("  no AZ has private subnet");
  }

  py::list zList;
  for (const auto& entry : zMap) zList.append(text(entry.first));
  // Zones already spoken for: one or none means that others must be found, two or more that the
  // ranking decides. One excluded zone plus one with private subnets makes 2 and goes to the
  // ranking.
  const size_t known = py::len(exclude) + zMap.size();
  py::list result;
  if (known == 1) {
    // The addition makes a new list, so neither the append to zList below nor this call changes
    // exclude, which may be the shared default list.
    py::list skip(zList + py::list(exclude));
    // Asks for one zone outside skip. If zMap holds only zone a, the result is a plus this zone;
    // if the one known zone was an excluded one, the result is this zone alone.
    py::object more = cls.attr("getAnyAzList")(ec2_client, 1, skip);
    if (py::len(more) > 0) {
      zList.append(more[py::int_(0)]);
    } else {
      log().warning("  **Alert** no other availability zone than " + list_text(skip) + " in the region");
    }
    result = zList;
  } else if (known == 0) {
    // Nothing is excluded in this case, so the default empty exclusion of getAnyAzList fits.
    result = py::list(cls.attr("getAnyAzList")(ec2_client, 2));
    if (py::len(result) == 0) log().warning("  **Alert** no availability zone found in the region");
  } else {
    std::vector<std::pair<std::string, long>> ordered = zMap;
    // Largest count first, and equal counts by name so that the choice is repeatable: a:1, c:3,
    // b:3 becomes b, c, a.
    std::stable_sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) {
      return a.second != b.second ? a.second > b.second : a.first < b.first;
    });
    py::list firstTwo;
    for (size_t i = 0; i < ordered.size() && i < 2; ++i) firstTwo.append(text(ordered[i].first));
    // The places still open after the exclusions: with none excluded both ranked zones are kept,
    // with one excluded only the top zone, with two excluded none.
    long n = 2 - static_cast<long>(py::len(exclude));
    result = py::list(slice_to(firstTwo, py::int_(n)));
  }
  log().info("  Suggested AZ: " + list_text(result));
  return result;
}

// ------------------------------------------------------------ VPC names

py::dict checkVpcsDuplicateName(py::object cls, py::object account, py::object creds) {
  // Goes through the regions of the account and groups the VPCs by name across them, so the same
  // name in two regions is a duplicate. The result holds just the names met more than once.
  log().info("- Check VPC for duplicate name");
  py::object re = self.use("re");
  py::dict vpcDupNameCount;  // name -> list of {vpc_id, region}, in the order met
  for (auto regionEntry : account["regions"]) {
    py::object region = regionEntry["region"];
    const std::string regionName = kt::str(region);
    py::object ec2 = self.use("common").attr("get_ec2_resource_handler")(region, creds);
    py::object vpcs = ec2.attr("vpcs").attr("all")();
    py::object listed = get(regionEntry, "vpcs");
    py::list vpcsInRegionObj;
    // A region with no "vpcs" entry, or with an empty one, is checked in full; a filled list
    // limits the check to the ids in it.
    const bool selected = py::bool_(listed);
    if (selected)
      for (auto entry : listed) vpcsInRegionObj.append(entry["vpc_id"]);
    for (auto vpc : vpcs) {
      py::object vpcId = vpc.attr("id");
      if (selected && !vpcsInRegionObj.contains(vpcId)) continue;
      const std::string id = kt::str(vpcId);
      // VPCs without a Name tag keep this starting value and so share one key: two of them are
      // also reported as duplicates, besides the alert each gets for the missing name.
      py::object name = text("");
      py::object tags = vpc.attr("tags");
      bool named = false;
      if (!tags.is_none())
        for (auto tag : tags)
          if (kt::str(tag["Key"]) == "Name") {
            name = tag["Value"];
            named = true;
            break;
          }
      if (!named) log().warning("  **Alert** Missing VPC name in " + regionName + "/" + id);
      const std::string vpcName = kt::str(name);
      // A letter must come first, then letters, digits or hyphens: "web-1" passes, "1web" and
      // "web_1" raise the alert. An empty name is skipped here.
      if (!vpcName.empty() && re.attr("search")("^[a-zA-Z][0-9a-zA-Z\\-]*$", name).is_none())
        log().warning("  **Alert** VPC name " + vpcName +
                      " must start with a letter and can only contain alphamumeric characters and hypen (-).");
      // Read from the class, where module init sets 50, so a name of 50 characters passes and one
      // of 51 is reported.
      py::object maxLength = cls.attr("VPC_NAME_MAX_LENGTH");
      if (py::len(py::str(name)) > maxLength.cast<size_t>())
        log().warning("  **Alert** VPC name " + vpcName + " > " + kt::str(maxLength) + " chars, in " + regionName +
                      "/" + id);
      py::dict seen;
      seen["vpc_id"] = vpcId;
      seen["region"] = region;
      if (!vpcDupNameCount.contains(name)) vpcDupNameCount[name] = py::list();
      // The cast refers to the list already in the dict and does not copy it, so the append is
      // seen there.
      vpcDupNameCount[name].cast<py::list>().append(seen);
    }
  }
  py::dict duplicated;
  for (auto item : vpcDupNameCount) {
    py::list seen = py::reinterpret_borrow<py::list>(item.second);
    if (py::len(seen) <= 1) continue;
    log().warning("  **Alert** duplicate VPC name " + kt::str(item.first) + " " + std::to_string(py::len(seen)) +
                  " times:");
    for (auto entry : seen)
      log().warning("            " + kt::str(entry["region"]) + "/" + kt::str(entry["vpc_id"]));
    // This is a starting count, not the number of VPCs: deduceSuffix adds one before it returns a
    // value, so a counter that starts here gives 1 first.
    duplicated[item.first] = py::int_(0);
  }
  return duplicated;
}

// ------------------------------------------------------------ VPC CIDRs

py::bool_ is_subnet_of(py::object a, py::object b) {
  try {
    // Mixed IPv4 and IPv6 is an error here, not a plain "no" as in HopSheet's own containment
    // test, so callers must compare networks of one version.
    if (!a.attr("version").equal(b.attr("version")))
      kt::raise(PyExc_TypeError, kt::str(a) + " and " + kt::str(b) + " are not of the same version");
    return py::bool_(b.attr("network_address") <= a.attr("network_address") &&
                     b.attr("broadcast_address") >= a.attr("broadcast_address"));
  } catch (py::error_already_set& e) {
    // An AttributeError means that an argument is not a network object, for example a text, and is
    // turned into a TypeError that names both values. Other Python errors go on unchanged.
    if (!e.matches(PyExc_AttributeError)) throw;
    kt::raise(PyExc_TypeError, "Unable to test subnet containment between " + kt::str(a) + " and " + kt::str(b));
  }
}

// True as soon as one prefix contains the network, False for an empty prefix list. Only ip is
// parsed from text: the prefixes must already be network objects, since a text has no version
// attribute and ends in a TypeError.
py::bool_ isExpectedVpcPrefix(py::object cls, py::object ip, py::object prefixes) {
  py::object network = ip_network(ip);
  py::object test = cls.attr("_is_subnet_of");
  for (auto prefix : prefixes)
    if (py::bool_(test(network, prefix))) return py::bool_(true);
  return py::bool_(false);
}

// Checks the VPC's address blocks against the settings and returns them as a RangePair with two
// lists: the accepted blocks, and the full set of associated blocks for SNAT. Problems are logged
// and do not stop the run, but a setting that cannot be parsed as a network raises.
py::object discoverVpcCidr(py::object cls, py::object ec2_client, py::object vpc, py::object yaml, py::object args) {
  const std::string vpcId = kt::str(vpc.attr("id"));
  log().info("- Check " + vpcId + " for cidr limit");
  py::object expectPrefixes = yaml["expect_vpc_prefixes"];
  py::object allowCidrs = yaml["allow_vpc_cidrs"];

  py::list ids;
  ids.append(vpc.attr("id"));
  py::object reply = ec2_client.attr("describe_vpcs")(py::arg("VpcIds") = ids);
  py::list associated;
  // Blocks still being associated or already being removed are left out. AWS lists IPv6 blocks in
  // a separate set, so the ones gathered here are IPv4.
  for (auto entry : reply["Vpcs"][py::int_(0)]["CidrBlockAssociationSet"])
    if (kt::str(entry["CidrBlockState"]["State"]) == "associated") associated.append(entry["CidrBlock"]);

  const size_t numberOfCidrs = py::len(associated);
  // More than 4 is the same as the ">= 5" in the message; five blocks per VPC is the default AWS
  // quota.
  if (numberOfCidrs > 4)
    log().warning("  **Alert** " + vpcId + " has " + std::to_string(numberOfCidrs) + " (>= 5) cidr(s)");

  // A pure discovery creates nothing, so whether qvl_cidr fits the VPC is checked only for other
  // runs.
  if (!py::bool_(args.attr("discovery_only"))) {
    py::object addVpcCidr = yaml["add_vpc_cidr"];
    py::object qvl = ip_network(yaml["qvl_cidr"]);
    const std::string qvlText = kt::str(qvl);
    // Only a value equal to False takes this branch; a setting of None is handled like True.
    if (addVpcCidr.equal(py::bool_(false))) {
      py::object test = cls.attr("_is_subnet_of");
      bool within = false;
      for (auto cidr : associated)
        if (py::bool_(test(qvl, ip_network(cidr)))) within = true;
      if (!within)
        log().error("  **Error** add_vpc_cidr is False and qvl_cidr " + qvlText +
                    " is not within given VPC cidr ranges");
    } else {
      // A block that is to be added must be new to the VPC, so sharing even part of a range with
      // an associated block is an error.
      bool overlaps = false;
      for (auto cidr : associated)
        if (py::bool_(ip_network(cidr).attr("overlaps")(qvl))) overlaps = true;
      if (overlaps)
        log().error("  **Error** add_vpc_cidr is True and qvl_cidr " + qvlText + " overlaps given VPC cidr range");
    }
  }

  py::list vpcCidrs;
  py::list vpcCidrsForSnat;
  py::object expected = cls.attr("isExpectedVpcPrefix");
  // The two tests are independent: a mismatch with expect_vpc_prefixes only raises an alert, while
  // a mismatch with allow_vpc_cidrs keeps the block out of vpcCidrs.
  for (auto cidr : associated) {
    const std::string cidrText = kt::str(cidr);
    if (!py::bool_(expected(cidr, expectPrefixes)))
      log().warning("  **Alert** " + vpcId + " with cidr " + cidrText + " not matching expected VPC prefix");
    // Added before the filter, so the SNAT list also keeps the blocks that are not accepted.
    vpcCidrsForSnat.append(cidr);
    if (py::bool_(expected(cidr, allowCidrs)))
      vpcCidrs.append(cidr);
    else
      log().info("  " + vpcId + " with cidr " + cidrText + " not matching accepted VPC cidr (filtered)");
  }
  if (py::len(vpcCidrs) == 0)
    log().warning("  **Alert** " + vpcId + " with EMPTY cidr list - does not have any accepted VPC cidr(s)");

  // The record is returned even when no block was accepted, so a caller can meet an empty list of
  // VPC CIDRs.
  py::object record = self.use("RangePair")();
  record.attr("setVpcCidrs")(vpcCidrs);
  record.attr("setVpcCidrsForSnat")(vpcCidrsForSnat);
  return record;
}

// ------------------------------------------------------------ EIP, VPN, names

py::object deduceSuffix(py::object /*cls*/, py::object vpcDupNameMap, py::object vpcName, py::object accountId) {
  // Keys combine name and account, as in "web-123" for VPC web in account 123; the map passed in
  // must use that form to be found.
  py::str key = text(kt::str(vpcName) + "-" + kt::str(accountId));
  if (!vpcDupNameMap.contains(key)) return text("");
  // The raised count is written back, so calls with the same map give different suffixes: a stored
  // 0 gives 1, then 2. The result is an integer here but a text for a name that is not in the map.
  py::object count = py::object(vpcDupNameMap[key]) + py::int_(1);
  vpcDupNameMap[key] = count;
  return count;
}

void checkEipUsage(py::object /*cls*/, py::object ec2_client, py::object vpcsInRegionObj, py::object vpcs) {
  log().info("- Check EIP usage");
  py::list names;
  names.append("vpc-max-elastic-ips");
  py::object attributes = ec2_client.attr("describe_account_attributes")(py::arg("AttributeNames") = names);
  // Stays 0 when the reply has no usable limit; one VPC to migrate is then enough to raise the
  // alert.
  long eipLimit = 0;
  if (auto limit = kt::attempt([&] {
        // AWS gives the limit as text inside nested lists, hence the int() below; the attempt
        // covers both a missing level and a text that is not a number.
        py::object value = attributes["AccountAttributes"][py::int_(0)]["AttributeValues"][py::int_(0)]["AttributeValue"];
        return kt::import("builtins").attr("int")(value);
      }))
    eipLimit = limit->cast<long>();
  // Counts the addresses the client sees in its region, whichever VPC uses them, because they
  // share one quota.
  const long eipInUse = static_cast<long>(py::len(ec2_client.attr("describe_addresses")()["Addresses"]));

  long vpcCnt = 0;
  // An empty selection means that no choice was made, so each VPC passed in is counted.
  const bool selected = py::bool_(vpcsInRegionObj);
  for (auto vpc : vpcs)
    if (!selected || vpcsInRegionObj.contains(vpc.attr("id"))) ++vpcCnt;

  const long eipLeft = eipLimit - eipInUse;
  // Two addresses are reckoned for each VPC. With a limit of 5 and 2 in use, 3 are left; two VPCs
  // need 4, so the alert is raised.
  const long eipRequire = 2 * vpcCnt;
  log().info("  EIP limit:    " + std::to_string(eipLimit));
  log().info("  EIP in use:   " + std::to_string(eipInUse));
  log().info("  EIP required: " + std::to_string(eipRequire));
  // The quota is per region: the alert names the one the client counted in.
  if (eipLeft < eipRequire)
    log().warning("  **Alert** only " + std::to_string(eipLeft) + " left, require " + std::to_string(eipRequire) +
                  " EIP(s) for " + std::to_string(vpcCnt) + " VPC(s) in " +
                  kt::str(ec2_client.attr("meta").attr("region_name")));
}

// AWS ties VPN connections to a gateway and not to the VPC, so the gateways attached to the VPC
// are found first and then the connections of each.
void checkVpnConnection(py::object /*cls*/, py::object ec2_client, py::object vpc) {
  const std::string vpcId = kt::str(vpc.attr("id"));
  log().info("- Check VPN connection in " + vpcId);
  py::object gateways = ec2_client.attr("describe_vpn_gateways")(
      py::arg("Filters") = kt::aws_filters({{"attachment.vpc-id", vpc.attr("id")}}))["VpnGateways"];
  bool foundAny = false;
  for (auto gateway : gateways) {
    py::object gatewayId = gateway["VpnGatewayId"];
    // There is no filter on the state, so a connection that AWS still lists raises an alert
    // whatever its state is.
    py::object connections = ec2_client.attr("describe_vpn_connections")(
        py::arg("Filters") = kt::aws_filters({{"vpn-gateway-id", py::reinterpret_borrow<py::object>(gatewayId)}}))["VpnConnections"];
    for (auto connection : connections) {
      log().warning("  **Alert** " + kt::str(connection["VpnConnectionId"]) + " associated with " + kt::str(gatewayId) +
                    " attached to " + vpcId);
      foundAny = true;
    }
  }
  if (!foundAny) log().info("  no vpn connection found");
}

// ------------------------------------------------------------ spoke gateway

py::bool_ discoverSpokeGw(py::object /*cls*/, py::object ec2_client, py::object vpcId) {
  // Returns True, after an error line, when the VPC already holds an instance with the marker tag,
  // and False when it has none.
  const std::string id = kt::str(vpcId);
  log().info("- Check if " + id + " has been migrated");
  // AWS requires both filters to match, and tag-key looks at the tag's key alone, whatever its
  // value.
  py::list filters = kt::aws_filters({{"tag-key", text("Quorvel-Created-Resource")}, {"vpc-id", vpcId}});
  py::object reservations = ec2_client.attr("describe_instances")(py::arg("Filters") = filters)["Reservations"];
  if (py::len(reservations) == 0) {
    log().info("  no spoke gateway found");
    return py::bool_(false);
  }
  // One match settles the answer, so only the first instance is named in the log even when there
  // are several.
  py::object instance = reservations[py::int_(0)]["Instances"][py::int_(0)];
  std::vector<std::string> names;
  py::object tags = get(instance, "Tags");
  if (!tags.is_none())
    for (auto tag : tags)
      if (kt::str(tag["Key"]) == "Name") names.push_back(kt::str(tag["Value"]));
  if (!names.empty())
    log().error("  **Error** VPC " + id + " already migrated, found an quorvel gateway " + names.front());
  else
    log().error("  **Error** VPC " + id + " already migrated, found an quorvel gateway with no Name tag");
  return py::bool_(true);
}

}  // namespace
}  // namespace kt_inventory

PYBIND11_MODULE(inventory, m) {
  using namespace kt_inventory;
  // Has to come first: the operations find their modules and classes through this handle.
  self = kt::Module::init(m);
  for (const char* name : {"ipaddress", "logging", "re", "sys"}) m.attr(name) = kt::import(name);
  // These imports run while this module is being imported, so one that fails makes the import of
  // the inventory module fail too.
  m.attr("qv") = kt::import("kt.quorvel").attr("Quorvel");
  m.attr("aws") = kt::import("kt.aws").attr("Aws");
  m.attr("common") = kt::import("kt.groundwork").attr("Common");
  m.attr("Igw") = kt::import("kt.res.Igw").attr("Igw");
  m.attr("Route") = kt::import("kt.route").attr("Route");
  m.attr("HopSheet") = kt::import("kt.hopsheet").attr("HopSheet");
  m.attr("Subnet") = kt::import("kt.subnet").attr("Subnet");
  m.attr("Subnets") = kt::import("kt.subnets").attr("Subnets");
  m.attr("RangePair") = kt::import("kt.res.RangePair").attr("RangePair");

  // Default zone lists, made once with the class and never changed.
  py::list noZones;
  // The same list object serves each call that leaves the argument out, so an operation must not
  // append to its exclude or attachmentSubnet argument.
  py::list noSubnets;

  // Operations defined in the other parts are bound here beside the local ones. The dicts set as
  // class attributes are single objects shared by all users of the class. _is_subnet_of is static
  // because it takes just the two networks, although callers reach it through cls.
  kt::ClassBuilder("Inventory", py::tuple(), "Discovery and migration checks of one AWS VPC and its region.")
      .attr("VPC_NAME_MAX_LENGTH", py::int_(50))
      .attr("vpcWithNoNameAlert", py::dict())
      .attr("vpcWithDuplicateNameAlert", py::dict())
      .attr("vpcWithNoIgwAlert", py::dict())
      .attr("vpcHopSheetALert", py::dict())
      .classmethod("setRegion", &setRegion, py::arg("region"))
      .classmethod("checkVpcForIgw", &checkVpcForIgw, py::arg("ec2_client"), py::arg("vpc"))
      .classmethod("checkVpcForPeerings", &checkVpcForPeerings, py::arg("vpc"))
      .classmethod("checkAz", &checkAz, py::arg("ec2_client"), py::arg("region"), py::arg("zones"))
      .classmethod("checkOnboardAccount", &checkOnboardAccount, py::arg("api_ep_url"), py::arg("CID"),
                   py::arg("accountId"))
      .classmethod("getAnyAzList", &getAnyAzList, py::arg("ec2_client"), py::arg("number"),
                   py::arg("exclude") = noZones)
      .classmethod("discoverAz", &discoverAz, py::arg("ec2_client"), py::arg("hopSheets"), py::arg("vpc"),
                   py::arg("exclude") = noZones, py::arg("attachmentSubnet") = noSubnets)
      .classmethod("checkVpcsDuplicateName", &checkVpcsDuplicateName, py::arg("account"), py::arg("creds"))
      .classmethod("discoverSubnetAssociations", &discoverSubnetAssociations, py::arg("hopSheets"), py::arg("rtb"),
                   py::arg("attachmentSubnets"))
      .classmethod("discoverSubnets", &discoverSubnets, py::arg("ec2_client"), py::arg("vpc"), py::arg("hopSheets"),
                   py::arg("regionInfo"), py::arg("attachmentSubnets"), py::arg("yamlObj"), py::arg("args"))
      .classmethod("discoverEniInSubnets", &discoverEniInSubnets, py::arg("vpc"), py::arg("attachmentSubnets"))
      .classmethod("discoverSpokeSubnetHopsheet", &discoverSpokeSubnetHopsheet, py::arg("ec2_client"),
                   py::arg("vpc"), py::arg("yamlObj"))
      .classmethod("discoverHopSheets", &discoverHopSheets, py::arg("ec2_client"), py::arg("vpc"),
                   py::arg("vpc_cidrs"), py::arg("hopSheets"), py::arg("attachmentSubnets"), py::arg("yamlObj"))
      .staticmethod("_is_subnet_of", &is_subnet_of, py::arg("a"), py::arg("b"))
      .classmethod("isExpectedVpcPrefix", &isExpectedVpcPrefix, py::arg("ip"), py::arg("prefixes"))
      .classmethod("discoverVpcCidr", &discoverVpcCidr, py::arg("ec2_client"), py::arg("vpc"), py::arg("yaml"),
                   py::arg("args"))
      .classmethod("deduceSuffix", &deduceSuffix, py::arg("vpcDupNameMap"), py::arg("vpcName"), py::arg("accountId"))
      .classmethod("checkEipUsage", &checkEipUsage, py::arg("ec2_client"), py::arg("vpcsInRegionObj"), py::arg("vpcs"))
      .classmethod("checkVpnConnection", &checkVpnConnection, py::arg("ec2_client"), py::arg("vpc"))
      .classmethod("discoverTgw", &discoverTgw, py::arg("ec2_client"))
      .classmethod("discoverVgw", &discoverVgw, py::arg("ec2_client"))
      .classmethod("discoverIgw", &discoverIgw, py::arg("ec2_client"))
      .classmethod("discoverSpokeGw", &discoverSpokeGw, py::arg("ec2_client"), py::arg("vpcId"))
      .classmethod("discoverNatGw", &discoverNatGw, py::arg("ec2_client"))
      .classmethod("discoverEndpoint", &discoverEndpoint, py::arg("ec2_client"))
      .classmethod("discoverPeering", &discoverPeering, py::arg("ec2_client"))
      .build(m);
}
