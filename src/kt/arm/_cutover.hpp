// The parts of the Azure traffic-switch command: the opening and the account
// loop (_cutover.cpp), the switch of one VNet and its revert
// (_cutover__vnet.cpp), and the checks a VNet passes before its first change
// (_cutover__checks.cpp).
#pragma once

#include <string>
#include <vector>

#include "ktpy.hpp"
#include "revertrecord.hpp"

namespace kt::cutover {

// The module, with the aliases its operations call through (common, cov, tf,
// qv, aws, Runmark, hfb, scp, Globals, NetworkManagementClient, copy, ...).
extern kt::Module self;
// The command's own logger, "kt".
extern const kt::Logger log_;

// The members of an account's revert record (kTfSize, kGwAdvCidr, ...).
using namespace kt::record;

// What lives for the whole run.
struct Run {
  py::object args;           // parsed options
  py::object data;           // the input map
  std::string file_path;     // the input file
  py::object api_url;        // the controller's API address ("https://<ip>/v1/api")
  py::object cid;            // the controller session id
  bool revert = false;
  bool dry_run = false;
  py::object spoke_gw_adv_cidr = py::none();  // gateway name -> advertised CIDRs, fetched once
  py::dict gateways;         // forward: gateway name -> its entry of the controller's gateway listing
  std::string revert_command;  // how the operator reverts this run's accounts
  std::string cleanup_command;  // how the operator runs the clean-up on this input
  // Forward: each VNet entry's qvl_cidr text, with its holder.
  struct QvlCidr {
    std::string sub, vnet, place, cidr;
  };
  std::vector<QvlCidr> qvl_cidrs;
  // Forward: each configured VNet's address prefixes that its gateway is to
  // advertise (those the input allows), read before the first change.
  std::vector<QvlCidr> prefixes;
  // The accounts this run has finished that it changed (forward: wrote a
  // record of; revert: began to restore), in order.
  std::vector<std::string> changed_accounts;
};

// What lives for one account.
struct Account {
  py::object yaml;           // the account option map
  py::object sub_id;
  py::object cred;           // AzureCredential
  std::string target;        // the account folder
  py::object revert_info;    // the account's revert record
  py::object nc;             // network management client
  py::dict vnets_in_yaml;    // vnet_name -> VNet entry
  py::object tables = py::none();  // the subscription's route tables, listed once
  py::dict hub_listings;           // the hubs' connections, listed once (HubFabric's `listings`)
  bool changing = false;           // a VNet of the account is being changed: its old association scripts are gone
  bool stored = false;             // the account's revert record has been written in this run
  // Where the run is in the account, for the line a stop ends with.
  std::string at_vnet;             // the VNet being switched or reverted, empty between VNets
  bool at_end = false;             // its VNets are done: the record is stored or deleted, the S3 copy updated
  bool record_gone = false;        // revert: the record is deleted
};

// Python truthiness.
inline bool truthy(py::handle value) { return py::bool_(py::reinterpret_borrow<py::object>(value)); }

inline bool holds(py::handle map, py::handle key) { return map.attr("__contains__")(key).cast<bool>(); }

// What one VNet's steps share.
struct Vnet {
  py::object vnet;
  std::string name;
  std::string tf_file;     // the VNet name + ".tf"
  py::object entry;        // the VNet entry of the input
  py::dict yaml;           // the VNet option map
  py::object gw_name;
  py::object transit_name;
  py::dict rtb_map;        // replaced table <-> staged table
  py::object staged;       // staged tables, "name:resource group"
  py::str key;             // "<subscription id>:<VNet name>"
  bool vpn = false;        // the VNet holds a VPN gateway
  py::dict replaced_ids;   // forward: staged copy -> full id of the table it replaces
  py::object transit_vnet = py::none();  // (credential, VNet) of the transit gateway, looked up once
};

// False when a lock that is not the VNet's own covers the VNet or its
// transit gateway's VNet; with `check_only` nothing is deleted.
bool delete_locks(const Run& run, const Account& account, Vnet& v, bool check_only = false, bool needed = true);

// Why `value` is not a network of the kind a gateway advertises; an empty
// text when it is.
std::string not_a_network(py::handle value);

// False after an ERROR line when the VNet entry's qvl_cidr is no network.
bool qvl_cidr_is_a_network(const Vnet& v);

// Reads, before the run's first change, each configured VNet's address
// prefixes that its gateway is to advertise (run.prefixes), so that a
// qvl_cidr is compared with everything the run's gateways advertise.
void read_run_prefixes(Run& run, py::handle run_yaml);

// Everything the VNet's switch needs, checked before its first change. False
// after an ERROR line naming what to fix. `cidrs` gets the CIDRs its gateway
// is to advertise.
bool ready_to_switch(const Run& run, Account& account, Vnet& v, py::list& cidrs);

// Writes the account's revert record whole, as it stands. When the first
// write of a record that nothing has changed yet fails (the account's tmp/
// cannot be written), the run ends (status 1) with a line naming the path.
void store_record(Account& account);

// Called right before the first change of the account's first VNet that
// changes: the association scripts of an earlier run go only then, so that a
// run refused or failed before any change leaves the account folder as it was.
void begin_changes(const Run& run, Account& account);

// The spelling of the VNet's file and record entries: the record's, else
// its file's in the account folder, else the input's (names ignore case).
std::string vnet_spelling(const Account& account, py::handle vnet, py::handle entry);

// The switch of one configured VNet, or its revert.
void switch_vnet(Run& run, Account& account, py::object vnet);

// Counts the records of `level` (a level name of the logging module) or
// above that reach the `kt` logger while it lives, so that a step can tell
// whether it logged an error (or an alert).
class ErrorWatch {
 public:
  explicit ErrorWatch(const char* level = "ERROR");
  ~ErrorWatch();
  ErrorWatch(const ErrorWatch&) = delete;
  ErrorWatch& operator=(const ErrorWatch&) = delete;
  long count() const;
  // The first line of the first ERROR record seen (the controller client's
  // lines of each failed try only when there is no other), without its
  // error mark.
  std::string first() const;
  // The texts of the records seen, in order, without their error marks.
  std::vector<std::string> texts() const;

 private:
  py::object handler_;
};

}  // namespace kt::cutover
