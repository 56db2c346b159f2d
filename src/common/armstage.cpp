#include "armstage.hpp"

#include "armids.hpp"
#include "cmdinput.hpp"
#include "keycheck.hpp"

namespace kt::arm {

const char* const kCreatedTag = "Quorvel-Created-Resource";
const char* const kCreatedValue = "Do-Not-Delete-Quorvel-Created-Resource";

bool carries_created_tag(py::handle resource) {
  py::object tags = resource.attr("tags");
  if (tags.is_none() || !py::isinstance<py::dict>(tags)) return false;
  py::dict map = py::reinterpret_borrow<py::dict>(tags);
  return map.contains(kCreatedTag) && kt::str(map[kCreatedTag]) == kCreatedValue;
}

bool is_not_found(const py::error_already_set& e) {
  py::module_ errors = kt::import("azure.core.exceptions");
  if (e.matches(errors.attr("ResourceNotFoundError"))) return true;
  if (!e.matches(errors.attr("HttpResponseError"))) return false;
  py::object status = py::getattr(e.value(), "status_code", py::none());
  return !status.is_none() && py::int_(status).cast<long>() == 404;
}

std::string id_name(py::handle id) {
  if (id.is_none()) return std::string();
  std::string text = kt::str(id);
  size_t slash = text.rfind('/');
  return slash == std::string::npos ? text : text.substr(slash + 1);
}

bool same_id(py::handle a, py::handle b) {
  if (a.is_none() || b.is_none()) return false;
  return lower(kt::str(a)) == lower(kt::str(b));
}

bool vpc_id_names_vnet(py::handle vpc_id, py::handle vnet) {
  const std::string text = kt::str(vpc_id);
  if (same_id(py::str(text), vnet.attr("id"))) return true;
  py::list parts = py::str(text).attr("split")(":");
  return py::len(parts) >= 2 && kt::str(parts[py::int_(0)]) == kt::str(vnet.attr("name")) &&
         same_id(parts[py::int_(1)], kt::arm::id_part(vnet.attr("id"), 4));
}

// ------------------------------------------------------------ stage scope

namespace {

bool is_text(py::handle value) { return py::isinstance<py::str>(value) && !kt::str(value).empty(); }

std::string quoted(py::handle value) { return kt::clipped(py::repr(value)); }

// Every comma-separated part of `text` is an IPv4 network (the traffic switch
// takes a product CIDR's first part for the name).
bool ipv4_cidrs(const std::string& text) {
  py::object ip_network = kt::import("ipaddress").attr("ip_network");
  py::list parts = py::str(text).attr("split")(",");
  for (py::handle part : parts) {
    std::string piece = kt::str(py::str(part).attr("strip")());
    if (piece.find('/') == std::string::npos) return false;
    try {
      if (ip_network(piece, py::arg("strict") = false).attr("version").cast<int>() != 4) return false;
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_ValueError)) throw;
      return false;
    }
  }
  return true;
}

bool has_region(py::handle cov, py::handle location) {
  py::object table = cov.attr("region");
  return !location.is_none() && table.attr("__contains__")(location).cast<bool>();
}

std::string text_or_empty(py::handle map, const char* key) {
  py::dict entry = py::reinterpret_borrow<py::dict>(map);
  return entry.contains(key) && !entry[key].is_none() ? kt::str(entry[key]) : std::string();
}

}  // namespace

std::vector<std::string> stage_vnets_form(py::handle data, size_t name_limit) {
  std::vector<std::string> problems;
  if (!py::isinstance<py::dict>(data) || !py::reinterpret_borrow<py::dict>(data).contains("vnets")) return problems;
  py::object vnets = py::reinterpret_borrow<py::dict>(data)["vnets"];
  if (vnets.is_none()) {
    problems.push_back("vnets has no value: list the VNets to stage, or leave the key out to stage every VNet");
    return problems;
  }
  if (!py::isinstance<py::list>(vnets)) {
    problems.push_back("vnets must be a list of VNet entries, got " + quoted(vnets));
    return problems;
  }
  if (py::len(vnets) == 0) problems.push_back("vnets lists no VNet");
  size_t i = 0;
  for (py::handle item : vnets) {
    const std::string where = kt::InputCheck::at("vnets", i++);
    if (!py::isinstance<py::dict>(item)) {
      problems.push_back(where + " must be a map with vnet_name, got " + quoted(item));
      continue;
    }
    py::dict entry = py::reinterpret_borrow<py::dict>(item);
    if (!entry.contains("vnet_name") || entry["vnet_name"].is_none()) {
      problems.push_back(where + ".vnet_name is missing");
    } else if (!is_text(entry["vnet_name"])) {
      problems.push_back(where + ".vnet_name must be a text: quote it, it was read as " + quoted(entry["vnet_name"]));
    }
    if (entry.contains("resource_group") && !entry["resource_group"].is_none() && !is_text(entry["resource_group"]))
      problems.push_back(where + ".resource_group must be a text, got " + quoted(entry["resource_group"]));
    bool named = false;
    if (entry.contains("spoke_gw_name") && !entry["spoke_gw_name"].is_none()) {
      py::object name = entry["spoke_gw_name"];
      if (!is_text(name) || kt::str(name).size() > name_limit)
        problems.push_back(where + ".spoke_gw_name must be a text of at most " + std::to_string(name_limit) +
                           " characters, got " + quoted(name));
      named = true;
    }
    if (entry.contains("qvl_cidr") && !entry["qvl_cidr"].is_none()) {
      py::object cidr = entry["qvl_cidr"];
      if (!is_text(cidr) || !ipv4_cidrs(kt::str(cidr)))
        problems.push_back(where + ".qvl_cidr " + quoted(cidr) + " is not a CIDR");
      named = true;
    }
    if (!named && entry.contains("vnet_name") && is_text(entry["vnet_name"]))
      problems.push_back(where + " (" + kt::str(entry["vnet_name"]) +
                         "): give qvl_cidr or spoke_gw_name, as the traffic switch's input does: the switch finds "
                         "the spoke gateway by that name");
  }
  return problems;
}

StageScope stage_scope(py::handle data, py::handle listing, py::handle cov, const std::string& subscription,
                       size_t name_limit) {
  StageScope scope;
  py::list vnets(py::reinterpret_borrow<py::object>(listing));
  const bool listed = py::isinstance<py::dict>(data) && py::reinterpret_borrow<py::dict>(data).contains("vnets");
  scope.listed = listed;
  if (!listed) {
    for (py::handle vnet : vnets) scope.vnets.push_back({py::reinterpret_borrow<py::object>(vnet), py::none(), "", "", ""});
    return scope;
  }
  scope.problems = stage_vnets_form(data, name_limit);
  if (!scope.problems.empty()) return scope;

  // Each entry's VNet, by index into the listing.
  std::vector<long> chosen;
  py::list entries = py::reinterpret_borrow<py::dict>(data)["vnets"];
  size_t i = 0;
  for (py::handle item : entries) {
    const std::string where = kt::InputCheck::at("vnets", i++);
    const std::string name = text_or_empty(item, "vnet_name");
    const std::string rg = text_or_empty(item, "resource_group");
    const std::string label = where + " (" + name + ")";
    std::vector<long> matches;
    std::string groups;
    long index = 0;
    for (py::handle vnet : vnets) {
      std::string vnet_rg = kt::str(id_part(vnet.attr("id"), 4));
      if (kt::str(vnet.attr("name")) == name && (rg.empty() || same_id(py::str(vnet_rg), py::str(rg)))) {
        matches.push_back(index);
        groups += (groups.empty() ? "" : ", ") + vnet_rg;
      }
      ++index;
    }
    if (matches.empty()) {
      scope.problems.push_back(label + ": no VNet of that name in " +
                               (rg.empty() ? std::string() : "resource group " + rg + " of ") + "subscription " +
                               subscription);
      chosen.push_back(-1);
      continue;
    }
    if (matches.size() > 1) {
      scope.problems.push_back(label + ": " + std::to_string(matches.size()) + " VNets of that name in subscription " +
                               subscription + " (in " + groups + "): give its resource_group");
      chosen.push_back(-1);
      continue;
    }
    chosen.push_back(matches[0]);
  }

  // The staged VNets with their names, then the checks across entries.
  std::vector<StagedVnet> staged(entries.size());
  for (size_t e = 0; e < entries.size(); ++e) {
    if (chosen[e] < 0) continue;
    StagedVnet& s = staged[e];
    s.vnet = vnets[static_cast<size_t>(chosen[e])];
    s.entry = entries[e];
    s.where = kt::InputCheck::at("vnets", e);
    const std::string label = s.where + " (" + kt::str(s.vnet.attr("name")) + ")";
    for (size_t f = 0; f < e; ++f) {
      if (chosen[f] == chosen[e]) {
        scope.problems.push_back(label + ": the VNet of " + staged[f].where + " again");
        break;
      }
    }
    const std::string given = text_or_empty(s.entry, "spoke_gw_name");
    if (!given.empty()) {
      s.gw_name = given;
      s.source = "spoke_gw_name";
    } else {
      const std::string cidr = kt::str(s.entry["qvl_cidr"]);
      s.gw_name = deduced_gateway_name(cov, s.vnet, cidr);
      if (s.gw_name.empty())
        scope.problems.push_back(label + ": region " + kt::str(s.vnet.attr("location")) +
                                 " has no abbreviation: the spoke gateway name cannot be deduced, give spoke_gw_name");
      else
        s.source = "deduced from qvl_cidr " + cidr;
    }
    for (size_t f = 0; f < e && !s.gw_name.empty(); ++f) {
      if (chosen[f] >= 0 && chosen[f] != chosen[e] && staged[f].gw_name == s.gw_name) {
        scope.problems.push_back(label + ": spoke gateway " + s.gw_name + " is also the one of " + staged[f].where +
                                 " (" + kt::str(staged[f].vnet.attr("name")) + ")");
        break;
      }
    }
  }
  if (!scope.problems.empty()) return scope;

  // In the order of the listing, as the stage has always walked the VNets.
  for (long index = 0; index < static_cast<long>(py::len(vnets)); ++index) {
    for (size_t e = 0; e < entries.size(); ++e)
      if (chosen[e] == index) scope.vnets.push_back(staged[e]);
  }
  return scope;
}

std::vector<std::string> drop_other_regions(StageScope& scope, py::handle data) {
  std::vector<std::string> lines;
  const std::string region = text_or_empty(data, "aws_region");
  // Azure writes a region as "eastus"; an operator may write "East US".
  auto plain = [](const std::string& text) {
    std::string out;
    for (char c : lower(text))
      if (c != ' ') out += c;
    return out;
  };
  std::vector<StagedVnet> kept;
  for (StagedVnet& staged : scope.vnets) {
    const std::string location = kt::str(staged.vnet.attr("location"));
    if (plain(location) == plain(region)) {
      kept.push_back(staged);
      continue;
    }
    const std::string name = kt::str(staged.vnet.attr("name"));
    lines.push_back((staged.where.empty() ? "vnet " + name : staged.where + " (" + name + ")") + " is in region " +
                    location + ", the gateways are requested in aws_region " + region +
                    " -- no spoke subnet and no spoke gateway for it");
  }
  scope.vnets = kept;
  return lines;
}

std::string deduced_gateway_name(py::handle cov, py::handle vnet, const std::string& cidr) {
  py::object location = vnet.attr("location");
  if (!has_region(cov, location)) return std::string();
  return kt::str(cov.attr("deduceGwNameWithSubnetCidr")(location, py::str(cidr)));
}

}  // namespace kt::arm
