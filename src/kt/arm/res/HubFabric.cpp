// The virtual-hub connections of a VNet: found through the VNet's "HV_"
// peerings, deleted before a change that they would block, kept as their REST
// representation and re-created from it afterwards.
//
// HubFabric has no dry-run flag of its own: each change asks InputScope's.
#include <functional>
#include <utility>
#include <vector>

#include "armbusy.hpp"
#include "armids.hpp"
#include "armstage.hpp"

namespace {

kt::Module self;
const kt::Logger logger(KT_MODULE_NAME);

int index_of(py::handle cls, const char* name) { return cls.attr(name).cast<int>(); }

bool dry_run() { return kt::arm::truthy(self.use("scp")().attr("isDryRun")()); }

py::object network_client(py::object cred) {
  return kt::arm::network_client(cred.attr("getCSC")(), cred.attr("getSubId")(), self.use("NetworkManagementClient"));
}

// ------------------------------------------------------------ look-ups

py::object getVHubNameFromPeering(py::object /*cls*/, py::object vnetId) {
  py::object name = kt::arm::id_part(vnetId, self.use("common").attr("VNET_I"));
  py::object match = kt::import("re").attr("match")("^HV_(.+)_.{8}-.{4}-.{4}-.{4}-.{12}$", name);
  if (match.is_none()) return py::none();
  return match.attr("group")(1);
}

py::object getResources(py::object /*cls*/, py::object strQuery, py::object cred) {
  py::object graph = self.use("arg");
  py::object client = kt::arm::resourcegraph_client(cred.attr("getCSC")(), graph.attr("ResourceGraphClient"));
  return kt::arm::graph_query(graph, client, cred.attr("getSubId")(), strQuery);
}

// A connection leads to `vnet` when its remote VNet has the VNet's
// subscription, resource group and name, each compared as Azure compares
// them, ignoring case.
bool connects(py::handle cls, py::handle connection, py::handle vnet) {
  py::object remote = connection.attr("remote_virtual_network").attr("id");
  py::object vnetId = vnet.attr("id");
  for (const char* index : {"SUB_I", "RG_I"}) {
    if (!kt::arm::same_name(kt::arm::id_part(remote, index_of(cls, index)),
                            kt::arm::id_part(vnetId, index_of(cls, index))))
      return false;
  }
  return kt::arm::same_name(vnet.attr("name"), kt::arm::id_part(remote, index_of(cls, "VNET_I")));
}

py::object listed_connecting(py::handle cls, py::handle listing, py::handle vnet) {
  for (py::handle connection : listing) {
    if (connects(cls, connection, vnet)) return py::reinterpret_borrow<py::object>(connection);
  }
  return py::none();
}

// `listings` (optional): a map the caller keeps over several calls, of each
// hub's connections as listed once ("<subscription>/<resource group>/<hub>",
// lower-case, -> list). A connection found there is read afresh by name, so
// that its record is as it is now; one the listing lacks, or that is gone
// since, is looked for in a new listing of the hub. Without it the hub is
// listed on each call.
// A read of the hub, asked again while Azure answers it busy.
py::object read_busy(const std::string& what, int tries, py::handle pause, const std::function<py::object()>& read) {
  py::object got;
  kt::arm::ask_while_busy(logger, "read of " + what, tries, pause, [&] { got = read(); });
  return got;
}

py::object first_connecting(py::handle cls, py::object nc, py::object rg, py::object hubName, py::handle vnet,
                            py::object listings = py::none(), py::object sub = py::none(), int tries = 1,
                            py::object pause = py::int_(0)) {
  py::object operations = nc.attr("hub_virtual_network_connections");
  auto list = [&] {
    return read_busy("the connections of hub " + kt::str(hubName), tries, pause,
                     [&] { return py::list(operations.attr("list")(rg, hubName)); });
  };
  if (listings.is_none())
    return listed_connecting(cls, list(), vnet);
  std::string key = kt::str(sub) + "/" + kt::str(rg) + "/" + kt::str(hubName);
  py::str slot(kt::arm::lower(key));
  if (listings.contains(slot)) {
    py::object found = listed_connecting(cls, listings[slot], vnet);
    if (!found.is_none()) {
      try {
        return read_busy("connection " + kt::str(found.attr("name")), tries, pause,
                         [&] { return operations.attr("get")(rg, hubName, found.attr("name")); });
      } catch (py::error_already_set& e) {
        if (!e.matches(self.use("ResourceNotFoundError"))) throw;
      }
    }
  }
  listings[slot] = list();
  return listed_connecting(cls, listings[slot], vnet);
}

py::object getVHubConnection(py::object cls, py::object nc, py::object cred, py::object hubName, py::object vhubRG,
                             py::object vnet, py::object listings, int busyTries, py::object busyPause) {
  py::object sub = listings.is_none() ? py::object(py::none()) : cred.attr("getSubId")();
  if (kt::arm::truthy(vhubRG))
    return first_connecting(cls, nc, vhubRG, hubName, vnet, listings, sub, busyTries, busyPause);

  std::string query = "Resources | where type =~ 'microsoft.network/virtualhubs' and name contains " +
                      kt::arm::kql_string(kt::str(hubName)) + " | project resourceGroup";
  py::object answer = cls.attr("_getResources")(query, cred);
  if (kt::arm::eq(answer.attr("total_records"), py::int_(0))) return py::none();
  // The query matches names by containment: a row can name the group of
  // another hub ("hub-east-2" for "hub-east"), where no hub of this name
  // exists to be listed. Such a row holds no connection; the next one may.
  for (py::handle row : answer.attr("data")) {
    py::object found;
    try {
      found = first_connecting(cls, nc, row[py::str("resourceGroup")], hubName, vnet, listings, sub, busyTries,
                               busyPause);
    } catch (py::error_already_set& e) {
      if (!e.matches(self.use("ResourceNotFoundError"))) throw;
      continue;
    }
    if (!found.is_none()) return found;
  }
  return py::none();
}

// ------------------------------------------------------------ delete and restore

// The hub connections that lead to `vnet`, each with its hub's name, found
// through the VNet's hub peerings in the hub `context["vwan"]` names (or in
// any hub of the VNet's subscription without one). A hub other than the
// configured one, or a hub peering whose connection cannot be found, is an
// ERROR line; `fatal` then ends the process (status 1), as a delete must not
// go on half-informed, and otherwise the look-up's result is marked failed.
struct HubLookup {
  py::object cred, nc, hubSub;
  std::vector<std::pair<py::object, py::object>> found;  // connection, hub name
  bool failed = false;
};

HubLookup look_up_connections(py::object cls, py::object vnet, py::object context, py::object listings, bool fatal,
                              int busyTries, py::object busyPause) {
  HubLookup out;
  py::object vnetId = vnet.attr("id");
  py::object vnetSub = kt::arm::id_part(vnetId, index_of(cls, "SUB_I"));
  out.hubSub = vnetSub;
  py::object hubRG = py::none();
  py::object expected = py::none();
  py::object vwan = context[py::str("vwan")];
  if (kt::arm::truthy(vwan)) {
    out.hubSub = vwan[py::str("subscription_id")];
    hubRG = vwan[py::str("resource_group")];
    expected = vwan[py::str("vhub")];
  }
  out.cred = self.use("scp")().attr("generateAzureCredential")(out.hubSub);
  out.nc = network_client(out.cred);
  py::object vnetRG = kt::arm::id_part(vnetId, index_of(cls, "RG_I"));
  const std::string vnetName = kt::str(vnet.attr("name"));
  logger.info("- Lookup virtual HUB connection to vnet " + vnetName + " (" + kt::str(vnetRG) + " in " +
              kt::str(vnetSub) + ")");

  // The look-up is given `listings` only when the caller handed one in.
  auto look_up = [&](py::object hubName, py::object rg) -> py::object {
    py::object find = cls.attr("getVHubConnection");
    return find(out.nc, out.cred, hubName, rg, vnet, py::arg("listings") = listings, py::arg("busyTries") = busyTries,
                py::arg("busyPause") = busyPause);
  };
  auto refuse = [&](const std::string& line) {
    logger.error(line);
    if (fatal) kt::exit(1);
    out.failed = true;
  };

  for (py::handle peering : kt::arm::list_or_empty(vnet.attr("virtual_network_peerings"))) {
    py::object hubName = py::none();
    try {
      hubName = cls.attr("getVHubNameFromPeering")(peering.attr("remote_virtual_network").attr("id"));
      if (hubName.is_none()) continue;
      if (kt::arm::truthy(expected) && !kt::arm::same_name(expected, hubName)) {
        refuse("  **Error** vnet " + vnetName + " is connected to " + kt::str(hubName) + ", not " +
               kt::str(expected) + " given in YAML");
        continue;
      }
      py::object connection = look_up(hubName, kt::arm::truthy(expected) ? hubRG : py::object(py::none()));
      if (connection.is_none()) {
        refuse("  **Error** connected to " + kt::str(hubName) + ", but cannot find the connection in " +
               kt::str(out.hubSub));
        continue;
      }
      out.found.emplace_back(connection, hubName);
    } catch (py::error_already_set& e) {
      if (!kt::is_exception(e)) throw;
      logger.error("  **Error** the hub connection of vnet " + vnetName +
                   (hubName.is_none() ? std::string() : " in hub " + kt::str(hubName)) +
                   " cannot be read: " + kt::arm::error_line(e));
      out.failed = true;
    }
  }
  return out;
}

// Before a VNet's first change: its hub connections lead to the hub the
// input names and can each be found. False after an ERROR line naming what
// does not fit; nothing is changed either way.
bool checkVHubConnection(py::object cls, py::object vnet, py::object context, py::object listings, int busyTries,
                         py::object busyPause) {
  return !look_up_connections(cls, vnet, context, listings, false, busyTries, busyPause).failed;
}

// `listings` (optional): see first_connecting; a caller that handles many
// VNets of one hub passes one map to every call and lists the hub once.
// `busyTries`, `busyPause`: a deletion or re-creation the busy hub refuses
// (409 AnotherOperationInProgress) is sent up to `busyTries` times in all,
// `busyPause` seconds apart.
py::list deleteVHubConnection(py::object cls, py::object vnet, py::object context, py::object beforeDelete,
                              py::object listings, int busyTries, py::object busyPause) {
  // Every hub check and look-up runs before the first delete: a check that
  // ends the process then never leaves a deleted connection unrecorded.
  HubLookup hubs = look_up_connections(cls, vnet, context, listings, true, busyTries, busyPause);

  py::list result;
  for (auto& [connection, hubName] : hubs.found) {
    result.append(connection);
    try {
      py::object connRG = kt::arm::id_part(connection.attr("id"), index_of(cls, "RG_I"));
      py::object connName = connection.attr("name");
      logger.info("  delete connection " + kt::str(connName) + " in " + kt::str(hubName) + " (" + kt::str(connRG) +
                  " in " + kt::str(hubs.hubSub) + ")");
      // The caller keeps the connection's record before its delete is sent:
      // Azure may take it at once while the wait is long.
      if (!beforeDelete.is_none()) beforeDelete(cls.attr("getSerialize")(py::make_tuple(connection))[py::int_(0)]);
      if (!dry_run()) {
        kt::arm::ask_while_busy(logger, "deletion of connection " + kt::str(connName), busyTries, busyPause, [&] {
          hubs.nc.attr("hub_virtual_network_connections").attr("begin_delete")(connRG, hubName, connName).attr("result")();
        });
      }
    } catch (py::error_already_set& e) {
      if (!kt::is_exception(e)) throw;
      logger.error("  **Error** connection " + kt::str(connection.attr("name")) + " of vnet " +
                   kt::str(vnet.attr("name")) + ": " + kt::arm::error_text(e));
    }
  }
  if (result.empty() && !hubs.failed) logger.info("  no virtual HUB connection found");
  return result;
}

// The names of the connections that are not back (their create failed, or
// failed while it was waited for); an empty list when all are, and in a dry
// run.
// A refusal while the hub is busy may answer a retry of a create that went
// through (its first answer lost): the connection is read then, and one that
// is there, Succeeded and leading to the VNet, is back.
py::list restoreVhcConnection(py::object cls, py::object vnet, py::object /*context*/, py::object vhcList,
                              int busyTries, py::object busyPause) {
  py::list missing;
  if (py::len(vhcList) == 0) return missing;
  py::object vnetId = vnet.attr("id");
  logger.info("- Restore virtual HUB connection to vnet " + kt::str(vnet.attr("name")) + " (" +
              kt::str(kt::arm::id_part(vnetId, index_of(cls, "RG_I"))) + " in " +
              kt::str(kt::arm::id_part(vnetId, index_of(cls, "SUB_I"))) + ")");
  for (py::handle record : vhcList) {
    py::object recordId = record[py::str("id")];
    py::object hubSub = kt::arm::id_part(recordId, index_of(cls, "SUB_I"));
    py::object cred = self.use("scp")().attr("generateAzureCredential")(hubSub);
    py::object nc = network_client(cred);
    py::object connRG = kt::arm::id_part(recordId, index_of(cls, "RG_I"));
    py::object connName = record[py::str("name")];
    py::object hubName = kt::arm::id_part(recordId, index_of(cls, "VHUB_I"));
    logger.info("  create connection " + kt::str(connName) + " to " + kt::str(hubName) + " (" + kt::str(connRG) +
                " in " + kt::str(hubSub) + ")");
    if (dry_run()) continue;
    try {
      // The record is the connection's REST form; as a model it is sent as it
      // was read.
      py::object parameters = self.use("models").attr("HubVirtualNetworkConnection")(record);
      py::object operations = nc.attr("hub_virtual_network_connections");
      auto there = [&] {
        try {
          py::object found = operations.attr("get")(connRG, hubName, connName);
          if (!kt::arm::eq(py::getattr(found, "provisioning_state", py::none()), py::str("Succeeded")) ||
              !connects(cls, found, vnet))
            return false;
        } catch (py::error_already_set& e) {
          if (!kt::is_exception(e)) throw;
          return false;
        }
        logger.info("  connection " + kt::str(connName) + " is there (Succeeded): its creation is done");
        return true;
      };
      // A connection still there (a switch that stopped before deleting it)
      // needs no create, which a lock on it would refuse.
      py::object found = py::none();
      try {
        found = read_busy("connection " + kt::str(connName), busyTries, busyPause,
                          [&] { return operations.attr("get")(connRG, hubName, connName); });
      } catch (py::error_already_set& e) {
        if (!kt::is_exception(e)) throw;
        if (!kt::arm::is_not_found(e)) throw;
      }
      if (!found.is_none() && kt::arm::eq(py::getattr(found, "provisioning_state", py::none()), py::str("Succeeded")) &&
          connects(cls, found, vnet)) {
        logger.info("  connection " + kt::str(connName) + " is there (Succeeded) -- nothing to create");
        continue;
      }
      kt::arm::ask_while_busy(
          logger, "creation of connection " + kt::str(connName), busyTries, busyPause,
          [&] { operations.attr("begin_create_or_update")(connRG, hubName, connName, parameters).attr("result")(); },
          there);
    } catch (py::error_already_set& e) {
      if (!kt::is_exception(e)) throw;
      logger.error("  **Error** connection " + kt::str(connName) + " of vnet " + kt::str(vnet.attr("name")) + ": " +
                   kt::arm::error_text(e));
      missing.append(connName);
    }
  }
  return missing;
}

// The connection records: each connection's REST representation (id, name,
// camelCase properties), plain data that survives a JSON file.
py::list getSerialize(py::object /*cls*/, py::object vhcList) {
  py::list records;
  for (py::handle connection : vhcList) records.append(connection.attr("as_dict")());
  return records;
}

}  // namespace

PYBIND11_MODULE(HubFabric, m) {
  self = kt::Module::init(m);
  py::module_ network = kt::import("azure.mgmt.network");
  m.attr("NetworkManagementClient") = network.attr("NetworkManagementClient");
  m.attr("models") = kt::import("azure.mgmt.network.models");
  m.attr("arg") = kt::import("azure.mgmt.resourcegraph");
  m.attr("ResourceNotFoundError") = kt::import("azure.core.exceptions").attr("ResourceNotFoundError");
  m.attr("common") = kt::import("kt.arm.groundwork").attr("Common");
  py::module_ scope = kt::import("kt.arm.res.InputScope");
  m.attr("AzureCredential") = scope.attr("AzureCredential");
  m.attr("scp") = scope.attr("InputScope");

  // The resource-id indexes are the Azure common layer's, and the hub's name
  // stands where a VNet's does.
  kt::ClassBuilder fabric("HubFabric", py::tuple(), "The virtual-hub connections of a VNet.");
  for (const char* index : {"SUB_I", "RG_I", "NSG_I", "RT_I", "PEER_I", "VNET_I", "SUBNET_I"})
    fabric.attr(index, m.attr("common").attr(index));
  fabric.attr("VHUB_I", m.attr("common").attr("VNET_I"))
      .classmethod("getVHubNameFromPeering", &getVHubNameFromPeering, py::arg("vnetId"))
      .classmethod("_getResources", &getResources, py::arg("strQuery"), py::arg("cred"))
      .classmethod("getVHubConnection", &getVHubConnection, py::arg("nc"), py::arg("cred"), py::arg("hubName"),
                   py::arg("vhubRG"), py::arg("vnet"), py::kw_only(), py::arg("listings") = py::none(),
                   py::arg("busyTries") = 1, py::arg("busyPause") = 0)
      .classmethod("checkVHubConnection", &checkVHubConnection, py::arg("vnet"), py::arg("context"), py::kw_only(),
                   py::arg("listings") = py::none(), py::arg("busyTries") = 1, py::arg("busyPause") = 0)
      .classmethod("deleteVHubConnection", &deleteVHubConnection, py::arg("vnet"), py::arg("context"),
                   py::arg("beforeDelete") = py::none(), py::kw_only(), py::arg("listings") = py::none(),
                   py::arg("busyTries") = 1, py::arg("busyPause") = 0)
      .classmethod("restoreVhcConnection", &restoreVhcConnection, py::arg("vnet"), py::arg("context"),
                   py::arg("vhcList"), py::kw_only(), py::arg("busyTries") = 1, py::arg("busyPause") = 0)
      .classmethod("getSerialize", &getSerialize, py::arg("vhcList"))
      .build(m);
}
