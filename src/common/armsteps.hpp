// Steps shared by the Azure commands that read an Azure input file: the
// check of its account list, the option map the libraries read, and the
// logging set-up with the command line framed at the head of the log.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "cmdinput.hpp"
#include "ktpy.hpp"

namespace kt::armcmd {

// Checks `account_info` (a list, each entry with `subscription_id` and a
// `vnets` list whose elements have `vnet_name`); calls on_account(entry,
// where) for each entry and on_vnet(vnet, where) for each VNet element, for
// the command's own keys. `where` is the dotted path of the element.
void check_account_info(kt::InputCheck& check, py::handle data,
                        const std::function<void(py::handle, const std::string&)>& on_account,
                        const std::function<void(py::handle, const std::string&)>& on_vnet);

// An entry's `vwan` (none, or a map with subscription_id, resource_group and
// vhub: the virtual hub its VNets connect to): a missing key of a given map
// is a problem of `check`.
void check_vwan(kt::InputCheck& check, py::handle entry, const std::string& where);

// The run-wide option map with the keys every Azure library reads, in this
// order: allow_vnet_cidrs, subscriptionMap, ctrl_private_ip,
// default_route_table. The command adds its own.
py::dict base_options(py::handle common, py::handle data);

// Sets the console handler of `tracesetup.logging_config` to INFO, installs
// the dictionary (a log file that cannot be opened ends the run with one
// line and status 1) and logs the command line
// ("<command> <arguments>") through common.logCommandOptions.
void install_command_logging(py::object tracesetup, py::handle common, const char* command);

// As above, then one line for each key of the input map `data` that no Azure
// command reads, naming the known key it may mean (common.warnUnknownKeys);
// a near miss of a known key stops the run there (refuse_misspelt_keys).
void install_command_logging(py::object tracesetup, py::handle common, const char* command, py::handle data);

// Ends the run with status 1 and one ERROR line when the input's key check
// logged a near miss of a known key since `before` (kt::near_misses_logged()):
// a command that changes a cloud does not run without the setting the
// misspelt key was meant for.
void refuse_misspelt_keys(int before);

// The VNets of a subscription's listing that `configured` (a map from VNet
// name to its input entry) names, in listing order. A configured name that
// several VNets of the subscription carry (Azure allows it in different
// resource groups) takes none of them: one ERROR line names the name, the
// subscription and the resource groups, followed by `tail` (what the command
// leaves undone for them). `missing` gets the configured names the
// subscription does not hold. Names compare ignoring case, as Azure compares
// them: an entry of `configured` is also put under the name of its VNet as the
// listing spells it.
struct ConfiguredVnets {
  std::vector<py::object> vnets;
  std::vector<py::object> missing;
};
ConfiguredVnets configured_vnets(py::handle listing, py::handle configured, const std::string& sub,
                                 const std::string& tail);

// The ERROR records (and worse) that `logger` (a logging.Logger) receives
// while `call` runs, held back from the log; records below ERROR pass. An
// exception out of `call` logs the held records first. release_errors()
// logs held records after all, once the caller knows they stand.
std::vector<py::object> hold_errors(py::object logger, const std::function<void()>& call);
void release_errors(py::object logger, const std::vector<py::object>& held);

}  // namespace kt::armcmd
