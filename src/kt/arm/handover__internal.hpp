// Pieces shared by the sources of kt.arm.handover.
#pragma once

#include <string>

#include "armids.hpp"

namespace kt::cov {

// The peering and lock sources fetch their helper modules and classes through its use() at the
// time of each call, not once at load.
extern kt::Module self;
extern const kt::Logger logger;

// The resource group of an Azure object's id (the discovery library's index).
py::object resource_group(py::handle id);

// When true, the peering and lock functions still read from Azure, log and build their records;
// just the update or delete call is skipped.
bool dry_run(py::handle cls);

// Python's `value == False`.
bool is_false(py::handle value);

py::object network_client(py::object cred);

// A resource id as ARM compares ids: lower case, repeated "/" taken as one.
std::string id_key(py::handle id);

// ---------------------------------------------------------------- propagation, gateways, names
py::list setDisableAllHopSheetPropagationInVnet(py::object cls, py::object args, py::object network_client,
                                               py::object vnet, py::object stagedUdrLst,
                                               py::object rtb_target_rtb_map, py::object disableFlag);
py::object setDisableHopSheetPropagation(py::object cls, py::object network_client, py::object vnet,
                                         py::object rtbName, py::object disableFlag);
void restoreHopSheetPropagationInVnet(py::object cls, py::object network_client, py::object rtbPropList);
py::object getResources(py::object cls, py::object strQuery, py::object cred);
bool isVnetWithVng(py::object cls, py::object cred, py::object vnet, py::object vngType);
py::object deduceGwName(py::object cls, py::object vpcAid2GwNameMap, py::object vpcId, py::object vpcName,
                        py::object accountId);
py::object regionTable();
std::string deduceGwNameWithSubnetCidr(py::object cls, py::object regionId, py::object cidr);
std::string deduceTransitNameWithRegion(py::object cls, py::object regionId);

// ---------------------------------------------------------------- peerings, locks, transit VNet
py::list disableUseRemoteGwInPeering(py::object cls, py::object subscriptionId, py::object local_network_client,
                                     py::object vnet, py::object exclude, py::object beforeChange,
                                     py::object unread);
// Takes the records disableUseRemoteGwInPeering made. Each peering is read afresh and gets just
// the saved use_remote_gateways, so its other settings stay as they are now. A record lacking one
// of its keys raises, ending the loop.
py::list restoreUseRemoteGwInPeering(py::object cls, py::object local_network_client, py::object peeringPropList);
// `needed` picks the log level of a failure, error or alert, and never changes the result.
bool deleteVnetLock(py::object cls, py::object cred, py::object vnet, bool checkOnly, bool needed);
// Returns (credential, vnet), or (None, None) when a lookup fails. A vpc_id of "net1:rg1" means
// VNet net1 in resource group rg1. If the final VNet read fails, the exception reaches the caller
// when `needed` is true.
py::tuple getTransitVnet(py::object cls, py::object api_endpoint_url, py::object CID, py::object gw_name,
                         bool needed);

}  // namespace kt::cov
