#include "armsteps.hpp"

#include "logconfig.hpp"

namespace kt::armcmd {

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
  common.attr("warnUnknownKeys")(data);
}

}  // namespace kt::armcmd
