// The members of an Azure account's revert record (tmp/revert.json), which
// the traffic switch writes and reads and the clean-up reads. The first four
// are in every record; the later ones are missing from a record written before
// them, which is then read as it was then.
#pragma once

namespace kt::record {

inline constexpr const char* kTfSize = "vnetid-tf-size";      // "<vnet>.tf" -> its size before the association blocks
inline constexpr const char* kGwAdvCidr = "gw_adv_cidr";      // spoke gateway -> CIDRs it advertised before
inline constexpr const char* kPeeringProp = "peering_prop";   // VNet key -> peerings whose remote-gateway use went off
inline constexpr const char* kVhcList = "vhc_list";           // VNet key -> hub connections deleted
// VNet key -> { staged copy name -> full id of the table it replaced }.
inline constexpr const char* kReplacedRtbIds = "replaced_rtb_ids";
// Spoke gateway -> its transit attachment before the switch detached it
// ({"transit_gw", "attached", "route_table_list"[, "detached"]}). The entry
// is written before the first detach is sent; "detached" is set once a detach
// is confirmed (accepted, or refused as "not attached") and taken out before
// an attach is sent. An entry without it says "attached, or a detach or an
// attach under way": the revert then asks the controller by a detach.
inline constexpr const char* kGwAttachment = "gw_attachment";
// VNet key -> true once the VNet's forward ran to its end (its hub
// connections deleted): the clean-up counts a VNet as switched only then.
inline constexpr const char* kSwitchedVnets = "switched_vnets";
// VNet key -> true once the clean-up has deleted all it deletes of the VNet.
// The clean-up writes it before its first deletion: from then on the record
// reverts nothing (the tables a revert puts subnets back on may be gone) and
// only serves a second run of the clean-up, which deletes the record once
// every VNet in it is done.
inline constexpr const char* kUnderCleanup = "under_cleanup";
// VNet key -> { subnet name -> full id of the route table the subnet had
// before the switch moved it, or null when it had none }, each written before
// the subnet's move is sent (the member appears with the first move). The
// revert puts each subnet back by it, whatever the input names as the default
// table by then. A record without it is
// reverted by the input's default table name, as before.
inline constexpr const char* kSubnetRtbIds = "subnet_rtb_ids";

// The members every record holds.
inline constexpr const char* kFirstMembers[] = {kTfSize, kGwAdvCidr, kPeeringProp, kVhcList};
// The switch's members that a record written before them lacks.
inline constexpr const char* kLaterMembers[] = {kReplacedRtbIds, kGwAttachment, kSwitchedVnets, kSubnetRtbIds};

}  // namespace kt::record
