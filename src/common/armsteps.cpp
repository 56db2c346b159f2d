/*
 * Covers what a command does between loading its input map and working on the cloud. Problems of
 * the input's form collect in the caller's InputCheck instead of stopping at the first one.
 * Logging is installed before the keys are checked, so that the warnings reach the configured
 * handlers. The last functions match configured names to a listing and delay error records until
 * the caller decides on them.
 */
#include "armsteps.hpp"

#include <map>
#include <memory>

#include "armids.hpp"
#include "keycheck.hpp"
#include "logconfig.hpp"

namespace kt::armcmd {

// Either callback may be empty. Both run even for an entry that is not a map or lacks its required
// key, since that problem is only recorded, so they must not take the key for granted.
void check_account_info(kt::InputCheck& check, py::handle data,
                        const std::function<void(py::handle, const std::string&)>& on_account,
                        const std::function<void(py::handle, const std::string&)>& on_vnet) {
  py::object accounts = check.need_list(data, "account_info", "");
  if (accounts.is_none()) return;
  size_t i = 0;
  for (auto account : accounts) {
    std::string where = kt::InputCheck::at("account_info", i++);
    check.need(account, "subscription_id", where);
    if (on_account) on_account(account, where);
    py::object vnets = check.need_list(account, "vnets", where);
    if (vnets.is_none()) continue;
    size_t j = 0;
    for (auto vnet : vnets) {
      std::string at = kt::InputCheck::at(where + ".vnets", j++);
      check.need(vnet, "vnet_name", at);
      if (on_vnet) on_vnet(vnet, at);
    }
  }
}

void check_vwan(kt::InputCheck& check, py::handle entry, const std::string& where) {
  // The key itself must be there, but the last argument lets its value be null.
  py::object vwan = check.need(entry, "vwan", where, true);
  // An empty map, like none, names no hub.
  if (vwan.is_none() || !py::bool_(vwan)) return;
  const std::string at = kt::InputCheck::at(where, "vwan");
  for (const char* key : {"subscription_id", "resource_group", "vhub"}) check.need(vwan, key, at);
}

py::dict base_options(py::handle common, py::handle data) {
  py::dict yaml;
  yaml["allow_vnet_cidrs"] = common.attr("getAllowVpcCidr")(data);
  yaml["subscriptionMap"] = common.attr("getAzureSubscriptionInfo")(data);
  yaml["ctrl_private_ip"] = common.attr("getControllerPrivateIp")(data);
  yaml["default_route_table"] = common.attr("getForerunDefaultHopSheet")(data);
  return yaml;
}

void install_command_logging(py::object tracesetup, py::handle common, const char* command) {
  py::object config = tracesetup.attr("logging_config");
  config["handlers"]["consoleHandler"]["level"] = kt::import("logging").attr("INFO");
  kt::install_log_config(config);
  common.attr("logCommandOptions")(kt::command_line(command));
}

void install_command_logging(py::object tracesetup, py::handle common, const char* command, py::handle data) {
  install_command_logging(std::move(tracesetup), common, command);
  // Only the difference across warnUnknownKeys counts, so near misses logged earlier do not stop
  // this run.
  const int before = kt::near_misses_logged();
  common.attr("warnUnknownKeys")(data);
  refuse_misspelt_keys(before);
}

void refuse_misspelt_keys(int before) {
  if (kt::near_misses_logged() == before) return;
  kt::Logger("kt").error(
      "**Error** the input holds a key close to one that kt reads, or one kt reads at another place (named above): "
      "the setting it was meant for "
      "would not be applied -- correct the key and run again; nothing was changed");
  kt::exit(1);
}

ConfiguredVnets configured_vnets(py::handle listing, py::handle configured, const std::string& sub,
                                 const std::string& tail) {
  // Shares the caller's dictionary without converting it, so configured must be a dict, and the
  // spellings added at the end show up there.
  py::dict names = py::reinterpret_borrow<py::dict>(configured);
  std::vector<py::object> listed;
  std::map<std::string, std::vector<std::string>> groups;  // configured name -> resource groups carrying it
  // VNet names ignore letter case, as Azure compares them.
  for (py::handle vnet : listing) {
    py::object name = vnet.attr("name");
    if (kt::arm::name_key(names, name).is_none()) continue;
    listed.push_back(py::reinterpret_borrow<py::object>(vnet));
    // The lower-cased name brings spellings together: Web in rg-a and web in rg-b give the key web
    // two groups, so neither VNet is taken.
    groups[kt::arm::lower(kt::str(name))].push_back(kt::str(kt::arm::id_part(vnet.attr("id"), 4)));
  }
  ConfiguredVnets found;
  std::map<std::string, bool> reported;
  // A second pass is needed because a name is known to be unique only once the whole listing has
  // been read.
  for (const py::object& vnet : listed) {
    const std::string name = kt::str(vnet.attr("name"));
    const auto& rgs = groups[kt::arm::lower(name)];
    if (rgs.size() == 1) {
      found.vnets.push_back(vnet);
      continue;
    }
    if (reported[kt::arm::lower(name)]) continue;
    reported[kt::arm::lower(name)] = true;
    std::string all;
    for (const std::string& rg : rgs) all += (all.empty() ? "" : ", ") + rg;
    kt::Logger("kt").error("**Error** vnet " + name + " is ambiguous: " + std::to_string(rgs.size()) +
                           " vnets of that name in subscription " + sub + ", in resource groups " + all + " -- " +
                           tail);
  }
  for (auto item : names) {
    if (groups.find(kt::arm::lower(kt::str(item.first))) == groups.end())
      found.missing.push_back(py::reinterpret_borrow<py::object>(item.first));
  }
  // Each listed VNet's entry is found under its name as Azure spells it too.
  for (const py::object& vnet : listed) {
    // listed still holds the VNets of ambiguous names, so their entries get the extra key too.
    // This runs after the loop over names, as a dict must not grow while it is iterated.
    py::object key = kt::arm::name_key(names, vnet.attr("name"));
    if (!kt::arm::eq(key, vnet.attr("name"))) names[vnet.attr("name")] = names[key];
  }
  return found;
}

std::vector<py::object> hold_errors(py::object logger, const std::function<void()>& call) {
  // The filter shares ownership of the list, so it stays valid if Python keeps the filter past
  // this call.
  auto held = std::make_shared<std::vector<py::object>>();
  py::cpp_function filter([held](py::object record) {
    // 40 is logging.ERROR. Returning false drops the record for this logger; records logged on a
    // child logger do not pass through its filters.
    if (record.attr("levelno").cast<int>() < 40) return true;
    held->push_back(record);
    return false;
  });
  logger.attr("addFilter")(filter);
  try {
    call();
  } catch (...) {
    // The filter must be off first: handle() runs the logger's filters again and would append each
    // record to held while that list is being walked.
    logger.attr("removeFilter")(filter);
    release_errors(logger, *held);
    throw;
  }
  logger.attr("removeFilter")(filter);
  return *held;
}

void release_errors(py::object logger, const std::vector<py::object>& held) {
  for (const py::object& record : held) logger.attr("handle")(record);
}

}  // namespace kt::armcmd
