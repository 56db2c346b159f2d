// Small helpers of the Azure pre-stage and stage modules: the tag of the
// resources they make, telling a not-found answer of Azure from other
// failures, and an error's text as one log line.
#pragma once

#include <string>
#include <vector>

#include "ktpy.hpp"

namespace kt::arm {

// The tag the pre-stage and the stage put on the route tables they make; only
// a table that carries it is ever changed or deleted by them afterwards.
extern const char* const kCreatedTag;    // "Quorvel-Created-Resource"
extern const char* const kCreatedValue;  // "Do-Not-Delete-Quorvel-Created-Resource"

// True when an SDK resource's tags hold kCreatedTag with kCreatedValue.
bool carries_created_tag(py::handle resource);

// True when a caught error is Azure's answer that the resource does not exist
// (the SDK's ResourceNotFoundError, or any Azure HTTP error with status 404).
bool is_not_found(const py::error_already_set& e);


// The last piece of a resource id ("" for None).
std::string id_name(py::handle id);

// Two resource ids name the same resource: ARM compares them without regard to
// case.
bool same_id(py::handle a, py::handle b);

// The controller's `vpc_id` of a gateway names this VNet: its resource id, or
// "<VNet name>:<resource group>[:...]" as the controller lists Azure gateways.
bool vpc_id_names_vnet(py::handle vpc_id, py::handle vnet);

// ------------------------------------------------------------ stage scope
//
// The stage input may list the VNets to stage under `vnets`, each a map:
//   vnet_name       the VNet (required)
//   resource_group  the VNet's resource group, needed when the name is not
//                   unique in the subscription
//   spoke_gw_name   the spoke gateway's name (at most `name_limit` characters)
//   qvl_cidr        the VNet's product CIDR; without spoke_gw_name the gateway
//                   is named from it as the traffic switch names it
// One of the last two is required: the traffic switch finds the gateway by
// that name. Without the key every VNet of the subscription is staged, each
// gateway named after the CIDR of its VNet's spoke subnet.

// One VNet the stage works on.
struct StagedVnet {
  py::object vnet;   // the SDK VNet
  py::object entry;  // its entry of `vnets`; None when the input lists none
  std::string where; // "vnets[i]" (empty without a list)
  std::string gw_name;  // known before any change: given or deduced from qvl_cidr
  std::string source;   // how gw_name came: "spoke_gw_name", "deduced from qvl_cidr ..."
};

struct StageScope {
  bool listed = false;            // the input has a `vnets` list
  std::vector<StagedVnet> vnets;  // in the order of the listing
  std::vector<std::string> problems;
};

// The problems of the form of `vnets` (none when the key is absent), each a
// line naming its place: "vnets[1].qvl_cidr '10.0.0.0/33' is not a CIDR".
std::vector<std::string> stage_vnets_form(py::handle data, size_t name_limit);

// The VNets of the subscription's `listing` that the stage input means, with
// their gateway names where the input fixes them; `cov` is the traffic
// switch's Cutover, whose deduction and region table name the gateways.
// Problems: those of the form, an entry that matches no VNet or several, a
// VNet listed twice, a name that cannot be deduced, one name for two VNets.
StageScope stage_scope(py::handle data, py::handle listing, py::handle cov, const std::string& subscription,
                       size_t name_limit);

// Takes out of `scope` every VNet whose region is not the input's
// `aws_region`, where its gateways would be requested; one line for each,
// naming both regions ("vnets[2] (vnet-west) is in region westus, ...").
std::vector<std::string> drop_other_regions(StageScope& scope, py::handle data);

// The name of the spoke gateway of a VNet the input does not list, deduced
// from the CIDR of its spoke subnet as the traffic switch deduces names; an
// empty name when the VNet's region has no abbreviation.
std::string deduced_gateway_name(py::handle cov, py::handle vnet, const std::string& cidr);

}  // namespace kt::arm
