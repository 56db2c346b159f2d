"""A fake Azure Resource Manager, with its login endpoint, at https://127.0.0.1:<port>.

One server answers the directory's token requests, the network resources, the
Resource Graph and the management locks, for the real azure-mgmt clients, for
azure-identity and for plain REST calls. Use it through the `arm` fixture,
which points KT_ARM_ENDPOINT, AZURE_AUTHORITY_HOST and REQUESTS_CA_BUNDLE at
it (the same test authority as the fake controller):

    def test_something(arm):
        vnet = arm.add_vnet(SUB, "rg-1", "vnet-1", ["10.1.0.0/16"], subnets={"app": "10.1.1.0/24"})
        rt = arm.add_route_table(SUB, "rg-1", "rt-app")
        arm.associate(vnet + "/subnets/app", rt)
        cred = arm.credential()                     # a ClientSecretCredential for the fake
        nc = NetworkManagementClient(cred, SUB, base_url=arm.endpoint)
        ...
        assert arm.changes() == []                  # e.g. after a dry run

Logins: `arm.tenant_id`, `arm.client_id`, `arm.client_secret` is the default
application (`add_app` adds more). Tokens go to
POST /{tenant}/oauth2/v2.0/token; an ARM request without a token the fake gave
out is answered 401. The client secret never enters the record; `arm.token()`
gives a valid bearer token without a login, for REST tests. Each token is for
the resource its login asked for (the scope without "/.default"); with
`check_audience = True` the fake, as a Resource Manager of another cloud does,
answers 401 InvalidAuthenticationTokenAudience to a token asked for any other
resource than its own address (tokens of `arm.token()` are its own).

State: every resource is a REST document (what ARM returns: "id", "name",
"type", "properties", ...) kept under its id; look-ups are case-insensitive,
and repeated "/" in a path count as one (as ARM takes them). A VNet's subnets
and peerings and a route table's subnet list are composed when read. Seeding
helpers: `add_subscription`, `add_resource_group`, `add_vnet`, `add_subnet`,
`add_route_table`, `associate`, `add_peering`, `peer`, `add_hub`,
`add_hub_connection`, `add_gateway`, `add_lock`. Read back with `get(id)` (the
document as a GET returns it, or None), `exists(id)`, `peerings_of(vnet_id)`,
`subnets_of(vnet_id)`, `locks_at(resource_id)`, and `snapshot()` (the whole
state, to compare before and after).

Behaviour worth knowing:
- PUT answers 200 with provisioningState "Succeeded", DELETE 200 (204 when the
  resource was not there). `go_async(...)` (or `async_all = True`) makes the
  next matching PUT/DELETE answer 201/202 with Azure-AsyncOperation, Location
  and Retry-After: 0; the operation ends "Succeeded" (the change applied) or
  "Failed" (nothing applied, an error in the operation document). Lock
  changes answer at once under `async_all` too, as in ARM.
- `fail(method, path, status, code, message, times)` scripts ARM error
  documents; `path` is an fnmatch pattern over the path (case-insensitive).
- `lose(method, path, status, busy)` carries the next matching request out
  and answers it `status` (502) all the same; the next `busy` requests there
  answer 409 AnotherOperationInProgress, as while the first still runs.
- `page_size = N` pages every listing with nextLink.
- `read_hooks`: functions `fn(fake, request)` called (under the fake's lock)
  as each read arrives (a GET other than a login or an operation's polling,
  a Resource Graph query), before anything else of it is served; a hook may
  script that very request (`fail` with `exact(request)`).
- `change_hooks`: functions `fn(fake, index, request)` called (under the
  fake's lock) as each changing request arrives, before anything else of it
  is served; `index` counts the changing requests since the first hook was
  added, from 0. A hook may script that very request (`fail`, `lose` with
  `exact(request)` for its path), to plant a surprise on the Nth change.
- A PUT body with a top-level key that ARM does not know (a snake_case dict sent
  verbatim) is refused with 400, and so are snake_case keys in "properties".
- VNet PUT: a subnet outside the new address space is refused (400), and so
  are two address prefixes that overlap; a change
  of the address space while the VNet holds a virtual-hub peering is refused
  (400), as such a peering cannot be re-synchronised. The subnets of the body
  are what the VNet holds afterwards, as ARM takes them: each listed subnet
  gets the body's properties (a route table left out is taken off), a subnet
  the body leaves out is deleted (400 InUseSubnetCannotBeDeleted when a gateway
  or an IP configuration uses it). A body without "subnets" leaves them alone. A changed address space
  marks the peerings on both sides out of sync; a peering PUT with
  syncRemoteAddressSpace=true copies the remote VNet's current space.
- Peerings: deleting one side makes the other "Disconnected", and it stays
  Disconnected (through its own updates and a new peering back) until it is
  deleted and created again.
- Hub connections: PUT adds to the VNet the peering "HV_<hub>_<guid>" whose
  remote VNet is the hub's own VNet "HV_<hub>_<guid>"; DELETE removes it.
  `hub_busy(hub_id, times)` makes the next changes of the hub's connections
  answer 409 AnotherOperationInProgress, as a hub busy with another operation.
- Route tables still associated with a subnet cannot be deleted (400).
- Locks: listed and deleted at the path the lock client sends; a ReadOnly lock
  refuses every change at or below its resource (409 ScopeLocked), a
  CanNotDelete lock every delete there. A listing at a resource's level also
  yields the locks it inherits, those of its resource group and subscription
  (each with its own id, so its own scope), as ARM lists them;
  `inherited_locks = False` turns that off.
- Resource Graph answers the two queries the tool sends (hubs by name,
  gateway types by gateway subnet), with KQL string literals in either quote
  and case-insensitive keywords; any other query is a 400.

Records: `requests` (every request, in order; `Request` tuples), `changes()`
(the changing ones: PUT, PATCH, DELETE and POST other than queries and logins),
`received(method, path_glob)`.

Extra handlers, for resources this file does not serve (another test file adds
them without editing this one):

    from fakes.arm import FakeArm

    @FakeArm.handler("POST", r"/subscriptions/(?P<sub>[^/]+)/resourcegroups/(?P<rg>[^/]+)"
                             r"/providers/microsoft.compute/virtualmachines/(?P<vm>[^/]+)/poweroff")
    def _power_off(fake, request, sub, rg, vm):
        fake.vm_state[vm] = "stopped"        # any attribute you keep on the fake
        return fake.accepted()               # 202 with Retry-After: 0, or (status, body[, headers])

The pattern is a regular expression matched, case-insensitively, against the
whole path (repeated "/" collapsed, without the query). `FakeArm.handler` adds
the handler for every fake made afterwards (a decorator at import of the test
module); `arm.route(method, pattern, fn)` adds it to one fake. Extra handlers
run after the token check, the record, the scripted errors and the lock check,
and before the built-in routes, so they may also replace one.

For commands run as a subprocess, pass `arm.env` (the three variables and
NO_PROXY) into the child's environment.
"""
import copy
import fnmatch
import ipaddress
import json
import re
import secrets
import ssl
import threading
import uuid
from collections import deque
from http.server import BaseHTTPRequestHandler
from typing import NamedTuple, Optional
from urllib.parse import parse_qsl, unquote, urlencode, urlsplit

import pytest

from .controller import _tls_material, server_context, start_server, stop_server
from .tls import make_tls

ARM_KEYS = {"id", "name", "type", "location", "tags", "properties", "etag", "sku", "zones", "extendedLocation", "identity", "kind", "plan", "managedBy"}

_SUB = r"/subscriptions/(?P<sub>[^/]+)"
_RG = _SUB + r"/resourcegroups/(?P<rg>[^/]+)"
_NET = _RG + r"/providers/microsoft\.network"
_VNET = _NET + r"/virtualnetworks/(?P<vnet>[^/]+)"
_HUB = _NET + r"/virtualhubs/(?P<hub>[^/]+)"
_LOCKS = r"(?P<scope>.*)/providers/microsoft\.authorization/locks"


class Request(NamedTuple):
    method: str
    path: str  # as sent, percent-decoded per segment, repeated "/" collapsed
    query: dict  # query parameters (first value of each)
    headers: dict  # request headers as sent
    body: object  # parsed JSON body (a form without its secret for logins), or None
    status: Optional[int] = None  # the answer's status; filled once answered
    sent_path: str = ""  # the path exactly as sent (percent-encoding, case and "//" kept)

    @property
    def api_version(self):
        return self.query.get("api-version")


class ArmError(Exception):
    """Raised by a handler: answered as an ARM error document."""

    def __init__(self, status, code, message):
        super().__init__(message)
        self.status, self.code, self.message = status, code, message


class _Async(NamedTuple):
    method: str
    pattern: str
    end: str  # "Succeeded" or "Failed"
    message: str
    polls: int = 0  # the polls answered InProgress before the end


def _norm(path):
    """The path with repeated "/" collapsed and no trailing "/"; the
    segments percent-decoded one by one (an encoded "/" stays "%2F": it is part
    of its segment)."""
    parts = [unquote(p).replace("/", "%2F") for p in path.split("/") if p != ""]
    return "/" + "/".join(parts)


def _key(resource_id):
    return _norm(resource_id).lower()


def _segments(resource_id):
    return resource_id.split("/")


def _net(text):
    return ipaddress.ip_network(text, strict=False)


def _lit(text):
    """The value of a KQL string literal (quotes included in `text`): '...' or
    "..." with backslash escapes, or verbatim @'...' / @"..." with the quote
    doubled."""
    if text.startswith("@"):
        return text[2:-1].replace(text[1] * 2, text[1])
    body = text[1:-1]
    return re.sub(r"\\(.)", lambda m: {"n": "\n", "t": "\t"}.get(m.group(1), m.group(1)), body)


_LIT = r"""(@'(?:[^']|'')*'|@"(?:[^"]|"")*"|'(?:[^'\\]|\\.)*'|"(?:[^"\\]|\\.)*")"""
_Q_HUBS = re.compile(
    r"^\s*resources\s*\|\s*where\s+type\s*=~\s*" + _LIT + r"\s+and\s+name\s+contains\s+" + _LIT
    + r"\s*\|\s*project\s+resourcegroup\s*$",
    re.I | re.S,
)
_Q_GATEWAYS = re.compile(
    r"^\s*resources\s*\|\s*where\s+type\s*=~\s*" + _LIT
    + r"\s*\|\s*mv-?expand\s+nics\s*=\s*properties\.networkprofile"
    r"\s*\|\s*mv-?expand\s+ipconfig\s*=\s*properties\.ipconfigurations"
    r"\s*\|\s*where\s+ipconfig\.properties\.subnet\.id\s*=~\s*" + _LIT
    + r"\s*\|\s*project\s+properties\.gatewaytype\s*$",
    re.I | re.S,
)


class FakeArm:
    _global_handlers = []  # (method, compiled pattern, fn), added by FakeArm.handler

    def __init__(self, tls):
        self.tls = tls
        self.tenant_id = "72f988bf-0000-4000-8000-00000000a001"
        self.client_id = "1b730954-0000-4000-8000-00000000c001"
        self.client_secret = "fake-arm-Secr3t~" + secrets.token_hex(4)
        self.apps = {}  # (tenant, client id) -> secret
        self.add_app(self.tenant_id, self.client_id, self.client_secret)
        self.tokens = set()
        self.token_audience = {}  # token -> the resource its login asked for
        self.check_audience = False
        self.subscriptions = {}  # lower id -> id
        self.resource_groups = {}  # lower "/subscriptions/s/resourcegroups/rg" -> (sub, rg, location)
        self.resources = {}  # key -> document (subnets and peerings apart from their VNet)
        self.hub_vnets = {}  # hub key -> id of the hub's own VNet
        self.locks = {}  # lock key -> (scope key, document)
        self.requests = []
        self.page_size = None
        self.async_all = False
        self.inherited_locks = True
        self._asyncs = deque()
        self._operations = {}  # id -> (end, error, kind, resource path)
        self._in_progress = {}  # operation id -> the polls still answered InProgress
        self._scripts = []  # [method, pattern, status, code, message, times]
        self._losses = []  # [method, pattern, status, busy]
        self._handlers = list(FakeArm._global_handlers)
        self.change_hooks = []  # fn(fake, index, request), called as each changing request arrives
        self.read_hooks = []  # fn(fake, request), called as each read (a GET, a Resource Graph query) arrives
        self._changes_seen = 0
        self._lock = threading.RLock()
        self._server = None
        self._thread = None

    # ------------------------------------------------------------ life cycle

    def start(self):
        self._server, self._thread = start_server(self, _Handler, server_context(self.tls), "fake-arm")
        return self

    def stop(self):
        stop_server(self._server, self._thread)
        self._server = None

    @property
    def endpoint(self):
        """The ARM address: what KT_ARM_ENDPOINT holds and base_url takes."""
        return "https://127.0.0.1:%d" % self._server.server_address[1]

    @property
    def authority(self):
        """The login authority host: what AZURE_AUTHORITY_HOST holds."""
        return self.endpoint

    @property
    def env(self):
        """The environment a child process needs to use this fake."""
        return {
            "KT_ARM_ENDPOINT": self.endpoint,
            "AZURE_AUTHORITY_HOST": self.authority,
            "REQUESTS_CA_BUNDLE": str(self.tls.ca_file),
            "NO_PROXY": "127.0.0.1,localhost",
            "no_proxy": "127.0.0.1,localhost",
        }

    # ------------------------------------------------------------ logins

    def add_app(self, tenant_id, client_id, secret):
        self.apps[(tenant_id, client_id)] = secret

    def token(self):
        """A valid bearer token, given out without a login."""
        with self._lock:
            tok = "fake-arm-token-" + secrets.token_hex(12)
            self.tokens.add(tok)
            return tok

    def credential(self, tenant_id=None, client_id=None, secret=None):
        """azure-identity's client-secret credential for this fake's login."""
        from azure.identity import ClientSecretCredential

        return ClientSecretCredential(
            tenant_id or self.tenant_id,
            client_id or self.client_id,
            secret or self.client_secret,
            authority=self.authority,
            disable_instance_discovery=True,
        )

    # ------------------------------------------------------------ ids

    @staticmethod
    def vnet_id(sub, rg, name):
        return "/subscriptions/%s/resourceGroups/%s/providers/Microsoft.Network/virtualNetworks/%s" % (sub, rg, name)

    @staticmethod
    def route_table_id(sub, rg, name):
        return "/subscriptions/%s/resourceGroups/%s/providers/Microsoft.Network/routeTables/%s" % (sub, rg, name)

    @staticmethod
    def hub_id(sub, rg, name):
        return "/subscriptions/%s/resourceGroups/%s/providers/Microsoft.Network/virtualHubs/%s" % (sub, rg, name)

    @staticmethod
    def gateway_id(sub, rg, name):
        return "/subscriptions/%s/resourceGroups/%s/providers/Microsoft.Network/virtualNetworkGateways/%s" % (
            sub,
            rg,
            name,
        )

    # ------------------------------------------------------------ seeding

    def add_subscription(self, sub):
        with self._lock:
            self.subscriptions.setdefault(sub.lower(), sub)
        return sub

    def add_resource_group(self, sub, rg, location="eastus"):
        with self._lock:
            self.add_subscription(sub)
            self.resource_groups.setdefault(("/subscriptions/%s/resourcegroups/%s" % (sub, rg)).lower(), (sub, rg, location))
        return rg

    def add_vnet(self, sub, rg, name, prefixes, location="eastus", subnets=None, tags=None):
        """A VNet; `subnets` maps subnet names to their address prefix. Returns its id."""
        self.add_resource_group(sub, rg, location)
        vid = self.vnet_id(sub, rg, name)
        doc = {
            "id": vid,
            "name": name,
            "type": "Microsoft.Network/virtualNetworks",
            "location": location,
            "properties": {
                "addressSpace": {"addressPrefixes": list(prefixes)},
                "provisioningState": "Succeeded",
                "resourceGuid": str(uuid.uuid4()),
            },
        }
        if tags is not None:
            doc["tags"] = dict(tags)
        with self._lock:
            self.resources[_key(vid)] = doc
        for sname, prefix in (subnets or {}).items():
            self.add_subnet(vid, sname, prefix)
        return vid

    def add_subnet(self, vnet_id, name, prefix, route_table=None, delegations=(), **props):
        """A subnet of a VNet; `route_table` is a table id; `delegations` are
        service names; `props` further camelCase properties (ipConfigurations=[...]).
        Returns its id."""
        sid = self._doc(vnet_id)["id"] + "/subnets/" + name
        props = dict(props, addressPrefix=prefix, provisioningState="Succeeded")
        if route_table:
            props["routeTable"] = {"id": self._doc(route_table)["id"]}
        if delegations:
            props["delegations"] = [
                {"name": "d%d" % i, "properties": {"serviceName": s}} for i, s in enumerate(delegations)
            ]
        with self._lock:
            self.resources[_key(sid)] = {
                "id": sid,
                "name": name,
                "type": "Microsoft.Network/virtualNetworks/subnets",
                "properties": props,
            }
        return sid

    def associate(self, subnet_id, route_table_id):
        """Puts a subnet on a route table (None: on none)."""
        with self._lock:
            props = self._doc(subnet_id)["properties"]
            if route_table_id is None:
                props.pop("routeTable", None)
            else:
                props["routeTable"] = {"id": self._doc(route_table_id)["id"]}

    def add_route_table(self, sub, rg, name, location="eastus", tags=None, disable_bgp_route_propagation=False, routes=()):
        self.add_resource_group(sub, rg, location)
        rid = self.route_table_id(sub, rg, name)
        doc = {
            "id": rid,
            "name": name,
            "type": "Microsoft.Network/routeTables",
            "location": location,
            "properties": {
                "disableBgpRoutePropagation": disable_bgp_route_propagation,
                "routes": [copy.deepcopy(r) for r in routes],
                "provisioningState": "Succeeded",
            },
        }
        if tags is not None:
            doc["tags"] = dict(tags)
        with self._lock:
            self.resources[_key(rid)] = doc
        return rid

    def add_peering(self, vnet_id, name, remote_vnet_id, **flags):
        """A peering of `vnet_id` towards `remote_vnet_id`; `flags` are the
        peering's camelCase properties (useRemoteGateways=True, ...)."""
        vnet = self._doc(vnet_id)
        pid = vnet["id"] + "/virtualNetworkPeerings/" + name
        props = {
            "remoteVirtualNetwork": {"id": remote_vnet_id},
            "allowVirtualNetworkAccess": True,
            "allowForwardedTraffic": False,
            "allowGatewayTransit": False,
            "useRemoteGateways": False,
        }
        props.update(flags)
        with self._lock:
            self._create_peering(pid, name, vnet, props)
        return pid

    def peer(self, vnet_a, vnet_b, name_ab=None, name_ba=None, **flags):
        """Both sides of a peering; returns the two peering ids."""
        a, b = self._doc(vnet_a), self._doc(vnet_b)
        return (
            self.add_peering(vnet_a, name_ab or "%s-to-%s" % (a["name"], b["name"]), b["id"], **flags),
            self.add_peering(vnet_b, name_ba or "%s-to-%s" % (b["name"], a["name"]), a["id"]),
        )

    def add_hub(self, sub, rg, name, location="eastus"):
        """A virtual hub, with its own hidden VNet "HV_<hub>_<guid>"."""
        self.add_resource_group(sub, rg, location)
        hid = self.hub_id(sub, rg, name)
        guid = str(uuid.uuid4())
        hv_name = "HV_%s_%s" % (name, guid)
        with self._lock:
            self.resources[_key(hid)] = {
                "id": hid,
                "name": name,
                "type": "Microsoft.Network/virtualHubs",
                "location": location,
                "properties": {"provisioningState": "Succeeded", "addressPrefix": "10.255.0.0/23"},
            }
            self.hub_vnets[_key(hid)] = self.vnet_id(sub, "RG_%s_%s" % (name, guid), hv_name)
        return hid

    def add_hub_connection(self, hub_id, name, vnet_id, **props):
        """A hub connection of `vnet_id`, with the VNet's hub peering. Returns its id."""
        hub = self._doc(hub_id)
        cid = hub["id"] + "/hubVirtualNetworkConnections/" + name
        body = {"properties": dict(props, remoteVirtualNetwork={"id": self._doc(vnet_id)["id"]})}
        with self._lock:
            self._put_hub_connection(cid, name, hub, body)
        return cid

    def add_gateway(self, sub, rg, name, vnet_id, gateway_type="Vpn", location="eastus"):
        """A VNet gateway in the VNet's "GatewaySubnet" (which must exist);
        `gateway_type` "Vpn" or "ExpressRoute". Returns its id."""
        self.add_resource_group(sub, rg, location)
        subnet = self._doc(self._doc(vnet_id)["id"] + "/subnets/GatewaySubnet")
        gid = self.gateway_id(sub, rg, name)
        with self._lock:
            self.resources[_key(gid)] = {
                "id": gid,
                "name": name,
                "type": "Microsoft.Network/virtualNetworkGateways",
                "location": location,
                "properties": {
                    "gatewayType": gateway_type,
                    "vpnType": "RouteBased",
                    "provisioningState": "Succeeded",
                    "ipConfigurations": [
                        {
                            "id": gid + "/ipConfigurations/default",
                            "name": "default",
                            "properties": {"subnet": {"id": subnet["id"]}},
                        }
                    ],
                },
            }
        return gid

    def add_lock(self, resource_id, name, level="CanNotDelete", notes=""):
        """A management lock on a resource (or a resource group's path)."""
        scope = _norm(resource_id)
        lid = scope + "/providers/Microsoft.Authorization/locks/" + name
        with self._lock:
            self.locks[_key(lid)] = (
                scope.lower(),
                {
                    "id": lid,
                    "name": name,
                    "type": "Microsoft.Authorization/locks",
                    "properties": {"level": level, "notes": notes},
                },
            )
        return lid

    def respell(self, resource_id, name):
        """Gives a resource its name in another letter case (Azure names ignore
        case: the same resource, spelt so by whoever made it), and every
        subnet's reference to it the same spelling. Returns the new id."""
        with self._lock:
            doc = self._doc(resource_id)
            assert doc["name"].lower() == name.lower(), "a respelling keeps the letters"
            old = _key(doc["id"])
            doc["id"] = doc["id"][: -len(doc["name"])] + name
            doc["name"] = name
            for other in self.resources.values():
                ref = other.get("properties", {}).get("routeTable")
                if ref and _key(ref["id"]) == old:
                    ref["id"] = doc["id"]
            return doc["id"]

    # ------------------------------------------------------------ reading back

    def exists(self, resource_id):
        return _key(resource_id) in self.resources

    def get(self, resource_id):
        """The resource's document as a GET returns it, or None."""
        with self._lock:
            doc = self.resources.get(_key(resource_id))
            return None if doc is None else self._render(doc)

    def subnets_of(self, vnet_id):
        with self._lock:
            return [self._render(d) for d in self._children(vnet_id, "subnets")]

    def peerings_of(self, vnet_id):
        with self._lock:
            return [self._render(d) for d in self._children(vnet_id, "virtualnetworkpeerings")]

    def locks_at(self, resource_id):
        scope = _key(resource_id)
        with self._lock:
            return [copy.deepcopy(d) for s, d in self.locks.values() if s == scope]

    def snapshot(self):
        """A copy of the whole state (resources and locks), to compare with
        a later one: a dry run or a switch and its revert leave it equal."""
        with self._lock:
            return copy.deepcopy({"resources": self.resources, "locks": self.locks})

    def changes(self):
        """The requests that ask for a change, in order."""
        return [r for r in self.requests if _is_change(r)]

    def received(self, method, path_glob="*"):
        return [
            r for r in self.requests if r.method == method and fnmatch.fnmatchcase(r.path.lower(), path_glob.lower())
        ]

    # ------------------------------------------------------------ scripting

    def fail(self, method, path, status=500, code="InternalServerError", message=None, times=1, retry_after=None):
        """The next `times` requests (None: every one) of `method` ("*": any)
        on a path matching `path` (fnmatch, case-insensitive) get an ARM error
        document, with a Retry-After header of `retry_after` seconds when
        given (as ARM sends with a 429). Note that the SDK retries 408, 429 and
        5xx answers."""
        times = float("inf") if times is None else times
        with self._lock:
            self._scripts.append([method.upper(), path.lower(), status, code, message or "scripted failure", times,
                                  retry_after])

    def go_async(self, method="*", path="*", end="Succeeded", message="scripted asynchronous failure", times=1,
                 polls=0):
        """The next `times` matching PUT/DELETE requests run as long-running
        operations that end `end` ("Succeeded" or "Failed"), the first
        `polls` polls of each answered InProgress."""
        with self._lock:
            for _ in range(times):
                self._asyncs.append(_Async(method.upper(), path.lower(), end, message, polls))

    def hub_busy(self, hub_id, times=1, methods=("PUT", "DELETE")):
        """The next `times` (None: every) PUT or DELETE, each method counted
        apart, of a connection of the hub answer 409 AnotherOperationInProgress,
        as ARM answers while the hub runs another operation."""
        hub = self._doc(hub_id)["id"]
        message = (
            "Another operation on this or dependent resource is in progress. To retrieve status of the operation "
            "use uri: %s/fake-operations/%s?api-version=2023-01-01" % (self.endpoint, uuid.uuid4().hex)
        )
        for method in methods:
            self.fail(method, _key(hub) + "/hubvirtualnetworkconnections/*", 409, "AnotherOperationInProgress",
                      message, times)

    def lose(self, method, path, status=502, busy=1):
        """The next `method` request on a path matching `path` is carried out
        and answered `status` all the same (its answer lost, as behind a
        failing proxy; the SDK sends it again on a 5xx); the next `busy`
        requests there answer 409 AnotherOperationInProgress, as ARM answers
        while the first one still runs."""
        with self._lock:
            self._losses.append([method.upper(), path.lower(), status, busy])

    def forget_scripts(self):
        """Drops every scripted error, lost answer and long-running operation not given yet."""
        with self._lock:
            self._scripts.clear()
            self._losses.clear()
            self._asyncs.clear()

    @staticmethod
    def exact(request):
        """The `fail`/`lose` pattern that matches the path of `request` alone."""
        return re.sub(r"([*?\[])", r"[\1]", request.path.lower())

    def route(self, method, pattern, fn):
        """An extra handler for this fake (see the module's notes)."""
        self._handlers.insert(0, (method.upper(), re.compile(pattern + r"\Z", re.I), fn))

    @classmethod
    def handler(cls, method, pattern):
        """Decorator: an extra handler for every fake made from now on."""

        def register(fn):
            cls._global_handlers.insert(0, (method.upper(), re.compile(pattern + r"\Z", re.I), fn))
            return fn

        return register

    def accepted(self, status=202):
        """The answer of an accepted long-running action that is already done."""
        op = self._new_operation("Succeeded", None, "DELETE", None)
        return status, None, self._async_headers(op)

    # ------------------------------------------------------------ internals

    def _doc(self, resource_id):
        doc = self.resources.get(_key(resource_id))
        if doc is None:
            raise KeyError("no such resource in the fake ARM: %s" % resource_id)
        return doc

    def _children(self, parent_id, kind):
        prefix = _key(parent_id) + "/" + kind + "/"
        return [d for k, d in self.resources.items() if k.startswith(prefix) and "/" not in k[len(prefix):]]

    def _render(self, doc):
        out = copy.deepcopy(doc)
        out.pop("_peering", None)
        kind = doc["type"].lower()
        if kind == "microsoft.network/virtualnetworks":
            out["properties"]["subnets"] = [self._render(d) for d in self._children(doc["id"], "subnets")]
            out["properties"]["virtualNetworkPeerings"] = [
                self._render(d) for d in self._children(doc["id"], "virtualnetworkpeerings")
            ]
        elif kind == "microsoft.network/routetables":
            me = _key(doc["id"])
            out["properties"]["subnets"] = [
                {"id": d["id"]}
                for d in self.resources.values()
                if d["type"] == "Microsoft.Network/virtualNetworks/subnets"
                and _key(d["properties"].get("routeTable", {}).get("id", "/")) == me
            ]
        elif kind == "microsoft.network/virtualnetworks/virtualnetworkpeerings":
            props = out["properties"]
            props["peeringState"] = self._peering_state(doc)
        return out

    def _peering_state(self, doc):
        local_vnet = _key(doc["id"].rsplit("/virtualNetworkPeerings/", 1)[0])
        remote = doc["properties"]["remoteVirtualNetwork"]["id"]
        if _disconnected(doc):
            return "Disconnected"  # until it is deleted and created again
        if _key(remote) not in self.resources:
            return doc["properties"].get("peeringState", "Connected")  # a hub's VNet, or another tenant's
        backs = [
            d
            for d in self._children(remote, "virtualnetworkpeerings")
            if _key(d["properties"]["remoteVirtualNetwork"]["id"]) == local_vnet and not _disconnected(d)
        ]
        if backs:
            return "Connected"
        return doc["properties"].get("peeringState") or "Initiated"

    def _space(self, vnet_id):
        doc = self.resources.get(_key(vnet_id))
        if doc is None:
            return None
        return copy.deepcopy(doc["properties"]["addressSpace"])

    def _create_peering(self, pid, name, vnet, props):
        props = dict(props)
        remote = props["remoteVirtualNetwork"]["id"]
        space = self._space(remote)
        if space is not None:
            props["remoteAddressSpace"] = space
            props["remoteVirtualNetworkAddressSpace"] = copy.deepcopy(space)
        props.setdefault("peeringSyncLevel", "FullyInSync")
        props.pop("peeringState", None)
        props["provisioningState"] = "Succeeded"
        existing = self.resources.get(_key(pid))
        doc = existing or {"id": pid, "name": name, "type": "Microsoft.Network/virtualNetworks/virtualNetworkPeerings"}
        doc["properties"] = props
        self.resources[_key(pid)] = doc
        return doc

    def _new_operation(self, end, error, method, path):
        op = uuid.uuid4().hex
        self._operations[op] = (end, error, method, path)
        return op

    def _async_headers(self, op):
        return {
            "Azure-AsyncOperation": "%s/fake-operations/%s?api-version=2023-01-01" % (self.endpoint, op),
            "Location": "%s/fake-results/%s?api-version=2023-01-01" % (self.endpoint, op),
            "Retry-After": "0",
        }

    def _put_hub_connection(self, cid, name, hub, body):
        remote = body.get("properties", {}).get("remoteVirtualNetwork", {}).get("id")
        if not remote or _key(remote) not in self.resources:
            raise ArmError(400, "InvalidResourceReference", "remote virtual network %s not found" % remote)
        vnet = self.resources[_key(remote)]
        existing = self.resources.get(_key(cid))
        props = copy.deepcopy(body.get("properties", {}))
        props["remoteVirtualNetwork"] = {"id": vnet["id"]}
        props["provisioningState"] = "Succeeded"
        if existing is not None:
            peering = existing.get("_peering")
        else:
            hv = self.hub_vnets[_key(hub["id"])]
            # The same name for the same hub and VNet, so that a re-created
            # connection leaves the VNet as it was.
            pname = "HV_%s_%s" % (hub["name"], uuid.uuid5(uuid.NAMESPACE_URL, _key(hub["id"]) + "|" + _key(vnet["id"])))
            peering = vnet["id"] + "/virtualNetworkPeerings/" + pname
            self._create_peering(
                peering,
                pname,
                vnet,
                {
                    "remoteVirtualNetwork": {"id": hv},
                    "allowVirtualNetworkAccess": True,
                    "allowForwardedTraffic": False,
                    "allowGatewayTransit": False,
                    "useRemoteGateways": True,
                    "peeringState": "Connected",
                },
            )
        doc = {
            "id": cid,
            "name": name,
            "type": "Microsoft.Network/virtualHubs/hubVirtualNetworkConnections",
            "properties": props,
            "_peering": peering,
        }
        self.resources[_key(cid)] = doc
        return doc

    # ------------------------------------------------------------ serving

    def _serve(self, method, raw_path, headers, raw_body):
        """(status, body, headers) for one request."""
        parts = urlsplit(raw_path)
        path = _norm(parts.path)
        query = dict(parse_qsl(parts.query, keep_blank_values=True))
        low = path.lower()
        is_login = bool(re.match(r"^/[^/]+/(oauth2/v2\.0/token|v2\.0/\.well-known/openid-configuration)$", low))
        body = None
        if is_login and method == "POST":
            form = dict(parse_qsl(raw_body.decode("utf-8"), keep_blank_values=True))
            body = {k: v for k, v in form.items() if k not in ("client_secret", "client_assertion", "password")}
        elif raw_body:
            try:
                body = json.loads(raw_body.decode("utf-8"))
            except ValueError:
                body = raw_body.decode("utf-8", "replace")
        with self._lock:
            index = len(self.requests)
            self.requests.append(Request(method, path, query, dict(headers), body, None, parts.path))
            if self.change_hooks and _is_change(self.requests[index]):
                seen, self._changes_seen = self._changes_seen, self._changes_seen + 1
                for hook in list(self.change_hooks):
                    hook(self, seen, self.requests[index])
            if self.read_hooks and _is_read(self.requests[index]):
                for hook in list(self.read_hooks):
                    hook(self, self.requests[index])
        try:
            if is_login:
                answer = self._login(method, path, form if method == "POST" else {})
            else:
                answer = self._arm(method, path, query, headers, body)
        except ArmError as e:
            answer = (e.status, {"error": {"code": e.code, "message": e.message}})
        except Exception as e:  # a fault of the fake itself: visible to the test
            answer = (500, {"error": {"code": "FakeArmFault", "message": "%s: %s" % (type(e).__name__, e)}})
        if len(answer) == 2:
            answer = (answer[0], answer[1], {})
        with self._lock:
            self.requests[index] = self.requests[index]._replace(status=answer[0])
        return answer

    def _login(self, method, path, form):
        tenant = path.split("/")[1]
        base = "%s/%s" % (self.endpoint, tenant)
        if method == "GET" and path.lower().endswith("openid-configuration"):
            return 200, {
                "token_endpoint": base + "/oauth2/v2.0/token",
                "authorization_endpoint": base + "/oauth2/v2.0/authorize",
                "device_authorization_endpoint": base + "/oauth2/v2.0/devicecode",
                "issuer": base + "/v2.0",
                "jwks_uri": base + "/discovery/v2.0/keys",
                "response_types_supported": ["code", "id_token", "token"],
                "token_endpoint_auth_methods_supported": ["client_secret_post", "private_key_jwt", "client_secret_basic"],
                "tenant_region_scope": None,
            }
        if method != "POST":
            return 405, {"error": "invalid_request", "error_description": "method not allowed"}
        secret = self.apps.get((tenant, form.get("client_id")))
        if form.get("grant_type") != "client_credentials":
            return 400, {"error": "unsupported_grant_type", "error_description": "client_credentials only"}
        if secret is None or secret != form.get("client_secret"):
            return 401, {
                "error": "invalid_client",
                "error_description": "AADSTS7000215: Invalid client secret provided.",
                "error_codes": [7000215],
            }
        token = self.token()
        scopes = [x for x in form.get("scope", "").split() if x.endswith("/.default")]
        with self._lock:
            self.token_audience[token] = scopes[0][: -len("/.default")] if scopes else None
        return 200, {"token_type": "Bearer", "expires_in": 3599, "ext_expires_in": 3599, "access_token": token}

    def _arm(self, method, path, query, headers, body):
        auth = next((v for k, v in headers.items() if k.lower() == "authorization"), "")
        if not auth.startswith("Bearer ") or auth[len("Bearer "):] not in self.tokens:
            return (
                401,
                {"error": {"code": "AuthenticationFailed", "message": "Authentication failed. The 'Authorization' header is missing or invalid."}},
                {"WWW-Authenticate": 'Bearer authorization_uri="%s", error="invalid_token"' % self.authority},
            )
        audience = self.token_audience.get(auth[len("Bearer "):], self.endpoint)
        if self.check_audience and (audience or "").rstrip("/").lower() != self.endpoint.lower():
            return (
                401,
                {"error": {"code": "InvalidAuthenticationTokenAudience",
                           "message": "The access token has been obtained for wrong audience or resource '%s'. It should exactly match with one of the allowed audiences '%s'." % (audience, self.endpoint)}},
                {"WWW-Authenticate": 'Bearer authorization_uri="%s", error="invalid_token"' % self.authority},
            )
        low = path.lower()
        m = re.match(r"^/fake-(operations|results)/([0-9a-f]+)$", low)
        if m and method == "GET":
            return self._operation(m.group(1), m.group(2))
        if "api-version" not in query:
            raise ArmError(400, "MissingApiVersionParameter", "The api-version query parameter (?api-version=) is required for all requests.")
        with self._lock:
            scripted = self._take_script(method, low)
            if scripted is not None:
                return scripted
            if method in ("PUT", "PATCH", "DELETE", "POST") and "/providers/microsoft.authorization/locks" not in low:
                self._check_locks(method, low)
            if method in ("PUT", "PATCH") and isinstance(body, dict):
                bad = sorted(k for k in body if k not in ARM_KEYS)
                bad += sorted("properties." + k for k in (body.get("properties") or {}) if "_" in k)
                if bad:
                    raise ArmError(400, "InvalidRequestContent", "The request content was invalid: unknown member(s) %s" % ", ".join(bad))
            for hm, pattern, fn in self._handlers:
                match = pattern.match(path)
                if match and hm in (method, "*"):
                    return fn(self, Request(method, path, query, dict(headers), body), **match.groupdict())
            handler, groups = self._builtin(method, path)
            if handler is None:
                raise ArmError(404, "NotFound", "The fake ARM does not serve %s %s" % (method, path))
            if method in ("PUT", "DELETE"):
                pending = self._take_async(method, low)
                if pending is not None:
                    return self._start_async(pending, handler, method, path, query, body, groups)
            loss = next((e for e in self._losses if e[0] in (method, "*") and fnmatch.fnmatchcase(low, e[1])), None)
            answer = handler(method=method, path=path, query=query, body=body, **groups)
            if loss is None:
                return answer
            self._losses.remove(loss)
            if loss[3]:
                self.fail(method, low, 409, "AnotherOperationInProgress",
                          "Another operation on this or dependent resource is in progress.", loss[3])
            return loss[2], {"error": {"code": "BadGateway", "message": "scripted lost answer"}}

    def _take_script(self, method, low):
        for entry in self._scripts:
            if entry[0] in (method, "*") and fnmatch.fnmatchcase(low, entry[1]) and entry[5] > 0:
                entry[5] -= 1
                headers = {} if entry[6] is None else {"Retry-After": str(entry[6])}
                return entry[2], {"error": {"code": entry[3], "message": entry[4]}}, headers
        return None

    def _take_async(self, method, low):
        for i, entry in enumerate(self._asyncs):
            if entry.method in (method, "*") and fnmatch.fnmatchcase(low, entry.pattern):
                del self._asyncs[i]
                return entry
        # Lock changes are not long-running operations in ARM: they answer at once.
        if self.async_all and "/providers/microsoft.authorization/locks" not in low:
            return _Async(method, "*", "Succeeded", "")
        return None

    def _start_async(self, pending, handler, method, path, query, body, groups):
        error = None
        answer_body = None
        if pending.end == "Succeeded":
            status, answer_body = handler(method=method, path=path, query=query, body=body, **groups)[:2]
            if status >= 400 or (method == "DELETE" and status == 204):
                return status, answer_body
            if isinstance(answer_body, dict) and isinstance(answer_body.get("properties"), dict):
                answer_body["properties"]["provisioningState"] = "Updating"
        else:
            error = {"code": "InternalServerError", "message": pending.message}
            if method == "PUT":
                answer_body = dict(body or {}, properties=dict((body or {}).get("properties") or {}, provisioningState="Updating"))
        op = self._new_operation(pending.end, error, method, path)
        if pending.polls:
            self._in_progress[op] = pending.polls
        return (201 if method == "PUT" else 202), answer_body, self._async_headers(op)

    def _operation(self, kind, op):
        with self._lock:
            entry = self._operations.get(op)
        if entry is None:
            raise ArmError(404, "NotFound", "no such operation")
        end, error, method, path = entry
        with self._lock:
            running = self._in_progress.get(op, 0)
            if running:
                self._in_progress[op] = running - 1
        if running:
            return (200, {"id": op, "name": op, "status": "InProgress"}) if kind == "operations" else (202, None)
        if kind == "operations":
            doc = {"id": op, "name": op, "status": end}
            if error:
                doc["error"] = error
            return 200, doc
        if end != "Succeeded":
            return 200, {"error": error}
        if method == "PUT" and path:
            with self._lock:
                doc = self.resources.get(_key(path))
                return (200, self._render(doc)) if doc else (404, None)
        return 204, None

    def _check_locks(self, method, low):
        for scope, doc in self.locks.values():
            if low == scope or low.startswith(scope + "/"):
                level = doc["properties"]["level"]
                if level == "ReadOnly" or (level == "CanNotDelete" and method == "DELETE"):
                    raise ArmError(
                        409,
                        "ScopeLocked",
                        "The scope '%s' cannot perform %s operation because following scope(s) are locked: '%s'. Please remove the lock and try again."
                        % (low, method.lower(), doc["id"]),
                    )

    # ------------------------------------------------------------ built-in routes

    def _builtin(self, method, path):
        for m, pattern, name in _ROUTES:
            if m == method:
                match = pattern.match(path)
                if match:
                    return getattr(self, name), match.groupdict()
        return None, {}

    def _need_sub(self, sub):
        if sub.lower() not in self.subscriptions:
            raise ArmError(404, "SubscriptionNotFound", "The subscription '%s' could not be found." % sub)

    def _need_rg(self, sub, rg):
        self._need_sub(sub)
        if ("/subscriptions/%s/resourcegroups/%s" % (sub, rg)).lower() not in self.resource_groups:
            raise ArmError(404, "ResourceGroupNotFound", "Resource group '%s' could not be found." % rg)

    def _found(self, path, what):
        doc = self.resources.get(_key(path))
        if doc is None:
            raise ArmError(404, "ResourceNotFound", "The %s '%s' was not found." % (what, path.rsplit("/", 1)[1]))
        return doc

    def _page(self, items, path, query):
        items = [self._render(d) for d in items]
        if not self.page_size:
            return 200, {"value": items}
        start = int(query.get("$skiptoken", "0") or 0)
        page = items[start : start + self.page_size]
        doc = {"value": page}
        if start + self.page_size < len(items):
            q = {"api-version": query["api-version"], "$skiptoken": str(start + self.page_size)}
            doc["nextLink"] = "%s%s?%s" % (self.endpoint, path, urlencode(q))
        return 200, doc

    def _of_type(self, kind, sub, rg=None):
        prefix = ("/subscriptions/%s/" % sub).lower() + ("resourcegroups/%s/" % rg.lower() if rg else "")
        return [d for k, d in self.resources.items() if d["type"] == kind and k.startswith(prefix)]

    # VNets
    def list_vnets(self, method, path, query, body, sub, rg=None):
        self._need_rg(sub, rg) if rg else self._need_sub(sub)
        return self._page(self._of_type("Microsoft.Network/virtualNetworks", sub, rg), path, query)

    def get_vnet(self, method, path, query, body, sub, rg, vnet):
        self._need_rg(sub, rg)
        return 200, self._render(self._found(path, "virtual network"))

    def put_vnet(self, method, path, query, body, sub, rg, vnet):
        self._need_rg(sub, rg)
        body = body or {}
        props = body.get("properties") or {}
        try:
            space = [_net(p) for p in props.get("addressSpace", {}).get("addressPrefixes", [])]
        except ValueError as e:
            raise ArmError(400, "InvalidAddressPrefixFormat", str(e))
        if not space:
            raise ArmError(400, "InvalidRequestFormat", "addressSpace.addressPrefixes is required")
        for i, a in enumerate(space):
            for b in space[i + 1:]:
                if a.version == b.version and a.overlaps(b):
                    raise ArmError(400, "NetcfgInvalidAddressSpace",
                                   "Address prefix %s overlaps address prefix %s of virtual network '%s'." % (b, a, vnet))
        existing = self.resources.get(_key(path))
        vid = existing["id"] if existing else self.vnet_id(sub, rg, vnet)
        honoured = existing is not None and "subnets" in props
        subnets = (props.get("subnets") or []) if honoured or not existing else self._children(vid, "subnets")
        for s in subnets:
            for p in _subnet_prefixes(s):
                if not any(_net(p).version == n.version and _net(p).subnet_of(n) for n in space):
                    raise ArmError(
                        400,
                        "NetcfgSubnetRangeOutsideVnet",
                        "Subnet '%s' is not valid because its IP address range is outside the IP address range of virtual network '%s'."
                        % (s.get("name"), vnet),
                    )
        plan = self._plan_subnets(vid, vnet, subnets) if honoured else None
        prefixes = [str(p) for p in props["addressSpace"]["addressPrefixes"]]
        if existing is None:
            self.add_vnet(sub, rg, vnet, prefixes, location=body.get("location", "eastus"), tags=body.get("tags"))
            for s in props.get("subnets") or []:
                self.put_subnet("PUT", vid + "/subnets/" + s.get("name", ""), query, s, sub, rg, vnet, s.get("name", ""))
            return 200, self._render(self.resources[_key(vid)])
        old = existing["properties"]["addressSpace"]["addressPrefixes"]
        if prefixes != old:
            hubbed = [
                p
                for p in self._children(vid, "virtualnetworkpeerings")
                if p["properties"]["remoteVirtualNetwork"]["id"].rsplit("/", 1)[-1].startswith("HV_")
            ]
            if hubbed:
                raise ArmError(
                    400,
                    "VnetAddressSpaceChangeNotAllowedWithHubPeering",
                    "Address space of virtual network '%s' cannot change while it is connected to a virtual hub (peering %s)."
                    % (vnet, hubbed[0]["name"]),
                )
            existing["properties"]["addressSpace"]["addressPrefixes"] = prefixes
            for p in self._children(vid, "virtualnetworkpeerings"):
                p["properties"]["peeringSyncLevel"] = "RemoteNotInSync"
            me = _key(vid)
            for d in self.resources.values():
                if d["type"] == "Microsoft.Network/virtualNetworks/virtualNetworkPeerings" and _key(
                    d["properties"]["remoteVirtualNetwork"]["id"]
                ) == me:
                    d["properties"]["peeringSyncLevel"] = "LocalNotInSync"
        if plan is not None:
            keep, gone = plan
            for d in gone:
                del self.resources[_key(d["id"])]
            self.resources.update(keep)
        if "tags" in body:
            existing["tags"] = body["tags"]
        return 200, self._render(existing)

    def _subnet_user(self, doc):
        """What uses a subnet so that it cannot be deleted (an id), or None."""
        for ipc in doc["properties"].get("ipConfigurations") or []:
            return ipc.get("id") or "an IP configuration"
        for g in self.resources.values():
            if g["type"] != "Microsoft.Network/virtualNetworkGateways":
                continue
            for ipc in g.get("properties", {}).get("ipConfigurations", []):
                if _key(ipc["properties"]["subnet"]["id"]) == _key(doc["id"]):
                    return g["id"]
        return None

    def _plan_subnets(self, vid, vnet, body_subnets):
        """The subnets a VNet PUT leaves: ({key: document} to store, [documents]
        to delete). Raises before anything changes."""
        keep = {}
        for s in body_subnets:
            name = (s or {}).get("name") if isinstance(s, dict) else None
            if not name:
                raise ArmError(400, "InvalidRequestFormat", "A subnet of virtual network '%s' has no name." % vnet)
            old = self.resources.get(_key(vid + "/subnets/" + name))
            props = copy.deepcopy(s.get("properties") or {})
            for k in ("provisioningState", "ipConfigurations"):
                props.pop(k, None)
            if old is not None and old["properties"].get("ipConfigurations"):
                props["ipConfigurations"] = copy.deepcopy(old["properties"]["ipConfigurations"])
            self._resolve_route_table(props, name)
            props["provisioningState"] = "Succeeded"
            sid = old["id"] if old is not None else vid + "/subnets/" + name
            keep[_key(sid)] = {"id": sid, "name": old["name"] if old is not None else name,
                               "type": "Microsoft.Network/virtualNetworks/subnets", "properties": props}
        gone = [d for d in self._children(vid, "subnets") if _key(d["id"]) not in keep]
        for d in gone:
            user = self._subnet_user(d)
            if user is not None:
                raise ArmError(400, "InUseSubnetCannotBeDeleted", "Subnet %s is in use by %s and cannot be deleted." % (d["name"], user))
        return keep, gone

    def _resolve_route_table(self, props, name):
        # A subnet's route table must exist; it is stored under its id as ARM
        # spells it. No table in the body means none.
        rt = props.get("routeTable")
        if rt:
            if not rt.get("id") or _key(rt["id"]) not in self.resources:
                raise ArmError(400, "InvalidResourceReference", "Route table %s referenced by subnet %s was not found." % (rt.get("id"), name))
            props["routeTable"] = {"id": self.resources[_key(rt["id"])]["id"]}
        else:
            props.pop("routeTable", None)

    # subnets
    def list_subnets(self, method, path, query, body, sub, rg, vnet):
        vid = self._found(path.rsplit("/", 1)[0], "virtual network")["id"]
        return self._page(self._children(vid, "subnets"), path, query)

    def get_subnet(self, method, path, query, body, sub, rg, vnet, name):
        self._found(path.rsplit("/", 2)[0], "virtual network")
        return 200, self._render(self._found(path, "subnet"))

    def put_subnet(self, method, path, query, body, sub, rg, vnet, name):
        vdoc = self._found(path.rsplit("/", 2)[0], "virtual network")
        props = copy.deepcopy((body or {}).get("properties") or {})
        prefixes = props.get("addressPrefixes") or ([props["addressPrefix"]] if props.get("addressPrefix") else [])
        if not prefixes:
            raise ArmError(400, "InvalidRequestFormat", "addressPrefix is required")
        space = [_net(p) for p in vdoc["properties"]["addressSpace"]["addressPrefixes"]]
        for p in prefixes:
            if not any(_net(p).version == n.version and _net(p).subnet_of(n) for n in space):
                raise ArmError(400, "NetcfgSubnetRangeOutsideVnet", "Subnet '%s' is outside the address space of '%s'." % (name, vnet))
        self._resolve_route_table(props, name)
        props.pop("provisioningState", None)
        props["provisioningState"] = "Succeeded"
        existing = self.resources.get(_key(path))
        sid = existing["id"] if existing else vdoc["id"] + "/subnets/" + name
        doc = existing or {"id": sid, "name": name, "type": "Microsoft.Network/virtualNetworks/subnets"}
        doc["properties"] = props
        self.resources[_key(sid)] = doc
        return 200, self._render(doc)

    def delete_subnet(self, method, path, query, body, sub, rg, vnet, name):
        doc = self.resources.get(_key(path))
        if doc is None:
            return 204, None
        for g in self.resources.values():
            for ipc in g.get("properties", {}).get("ipConfigurations", []) if g["type"] == "Microsoft.Network/virtualNetworkGateways" else []:
                if _key(ipc["properties"]["subnet"]["id"]) == _key(path):
                    raise ArmError(400, "InUseSubnetCannotBeDeleted", "Subnet %s is in use by %s." % (name, g["id"]))
        del self.resources[_key(path)]
        return 200, None

    # peerings
    def list_peerings(self, method, path, query, body, sub, rg, vnet):
        vid = self._found(path.rsplit("/", 1)[0], "virtual network")["id"]
        return self._page(self._children(vid, "virtualnetworkpeerings"), path, query)

    def get_peering(self, method, path, query, body, sub, rg, vnet, name):
        self._found(path.rsplit("/", 2)[0], "virtual network")
        return 200, self._render(self._found(path, "virtual network peering"))

    def put_peering(self, method, path, query, body, sub, rg, vnet, name):
        vdoc = self._found(path.rsplit("/", 2)[0], "virtual network")
        props = copy.deepcopy((body or {}).get("properties") or {})
        remote = (props.get("remoteVirtualNetwork") or {}).get("id")
        if not remote:
            raise ArmError(400, "InvalidRequestFormat", "remoteVirtualNetwork.id is required")
        existing = self.resources.get(_key(path))
        sync = str(query.get("syncRemoteAddressSpace", "")).lower() == "true"
        if existing is not None and _key(existing["properties"]["remoteVirtualNetwork"]["id"]) != _key(remote):
            raise ArmError(400, "CannotChangeRemoteVirtualNetwork", "The remote virtual network of peering %s cannot change." % name)
        if sync:
            if existing is None:
                raise ArmError(404, "ResourceNotFound", "The virtual network peering '%s' was not found." % name)
            if _key(remote) not in self.resources:
                raise ArmError(400, "PeeringSyncNotSupported", "Peering %s does not support address-space sync." % name)
        if existing is not None:
            keep = {k: existing["properties"][k] for k in ("remoteAddressSpace", "remoteVirtualNetworkAddressSpace", "peeringSyncLevel") if k in existing["properties"]}
            keep.update(_sticky_state(existing))
            for k in ("peeringState", "provisioningState", "remoteAddressSpace", "remoteVirtualNetworkAddressSpace", "peeringSyncLevel"):
                props.pop(k, None)
            props.update(keep)
            if sync:
                space = self._space(remote)
                props["remoteAddressSpace"] = space
                props["remoteVirtualNetworkAddressSpace"] = copy.deepcopy(space)
                props["peeringSyncLevel"] = "FullyInSync"
                back = [
                    d for d in self._children(remote, "virtualnetworkpeerings")
                    if _key(d["properties"]["remoteVirtualNetwork"]["id"]) == _key(vdoc["id"])
                ]
                for d in back:
                    d["properties"]["peeringSyncLevel"] = "FullyInSync"
            props["provisioningState"] = "Succeeded"
            existing["properties"] = props
            return 200, self._render(existing)
        doc = self._create_peering(vdoc["id"] + "/virtualNetworkPeerings/" + name, name, vdoc, props)
        return 200, self._render(doc)

    def delete_peering(self, method, path, query, body, sub, rg, vnet, name):
        doc = self.resources.get(_key(path))
        if doc is None:
            return 204, None
        vid = _key(doc["id"].rsplit("/virtualNetworkPeerings/", 1)[0])
        remote = doc["properties"]["remoteVirtualNetwork"]["id"]
        for d in self._children(remote, "virtualnetworkpeerings") if not _disconnected(doc) else []:
            if _key(d["properties"]["remoteVirtualNetwork"]["id"]) == vid:
                d["properties"]["peeringState"] = "Disconnected"
        del self.resources[_key(path)]
        return 200, None

    # route tables
    def list_route_tables(self, method, path, query, body, sub, rg=None):
        self._need_rg(sub, rg) if rg else self._need_sub(sub)
        return self._page(self._of_type("Microsoft.Network/routeTables", sub, rg), path, query)

    def get_route_table(self, method, path, query, body, sub, rg, name):
        self._need_rg(sub, rg)
        return 200, self._render(self._found(path, "route table"))

    def put_route_table(self, method, path, query, body, sub, rg, name):
        self._need_rg(sub, rg)
        body = body or {}
        props = copy.deepcopy(body.get("properties") or {})
        props.pop("subnets", None)
        props["provisioningState"] = "Succeeded"
        props.setdefault("routes", [])
        props.setdefault("disableBgpRoutePropagation", False)
        existing = self.resources.get(_key(path))
        if existing is None:
            rid = self.add_route_table(sub, rg, name, location=body.get("location", "eastus"))
            existing = self.resources[_key(rid)]
        existing["properties"] = props
        if "tags" in body:
            existing["tags"] = body["tags"]
        return 200, self._render(existing)

    def delete_route_table(self, method, path, query, body, sub, rg, name):
        doc = self.resources.get(_key(path))
        if doc is None:
            return 204, None
        used = self._render(doc)["properties"]["subnets"]
        if used:
            raise ArmError(
                400,
                "InUseRouteTableCannotBeDeleted",
                "Route table %s is in use and cannot be deleted. In use by %s." % (name, ", ".join(s["id"] for s in used)),
            )
        del self.resources[_key(path)]
        return 200, None

    # virtual hubs
    def get_hub(self, method, path, query, body, sub, rg, hub):
        self._need_rg(sub, rg)
        return 200, self._render(self._found(path, "virtual hub"))

    def list_hub_connections(self, method, path, query, body, sub, rg, hub):
        self._need_rg(sub, rg)
        hdoc = self._found(path.rsplit("/", 1)[0], "virtual hub")
        return self._page(self._children(hdoc["id"], "hubvirtualnetworkconnections"), path, query)

    def get_hub_connection(self, method, path, query, body, sub, rg, hub, name):
        self._need_rg(sub, rg)
        self._found(path.rsplit("/", 2)[0], "virtual hub")
        return 200, self._render(self._found(path, "hub virtual network connection"))

    def put_hub_connection(self, method, path, query, body, sub, rg, hub, name):
        self._need_rg(sub, rg)
        hdoc = self._found(path.rsplit("/", 2)[0], "virtual hub")
        cid = hdoc["id"] + "/hubVirtualNetworkConnections/" + name
        existing = self.resources.get(_key(path))
        return 200, self._render(self._put_hub_connection(existing["id"] if existing else cid, name, hdoc, body or {}))

    def delete_hub_connection(self, method, path, query, body, sub, rg, hub, name):
        doc = self.resources.get(_key(path))
        if doc is None:
            return 204, None
        self.resources.pop(_key(doc.get("_peering") or "/"), None)
        del self.resources[_key(path)]
        return 200, None

    # VNet gateways
    def list_gateways(self, method, path, query, body, sub, rg):
        self._need_rg(sub, rg)
        return self._page(self._of_type("Microsoft.Network/virtualNetworkGateways", sub, rg), path, query)

    def get_gateway(self, method, path, query, body, sub, rg, name):
        self._need_rg(sub, rg)
        return 200, self._render(self._found(path, "virtual network gateway"))

    def delete_gateway(self, method, path, query, body, sub, rg, name):
        if self.resources.pop(_key(path), None) is None:
            return 204, None
        return 200, None

    # locks
    def list_locks(self, method, path, query, body, scope):
        scope_key = _key(scope)
        # A resource's listing also holds what it inherits from above.
        resource = "/providers/" in scope_key and self.inherited_locks
        found = [
            d
            for s, d in self.locks.values()
            if s == scope_key or s.startswith(scope_key + "/") or (resource and scope_key.startswith(s + "/"))
        ]
        return self._page(found, path, query)

    def get_lock(self, method, path, query, body, scope, name):
        entry = self.locks.get(_key(path))
        if entry is None:
            raise ArmError(404, "LockNotFound", "The lock '%s' could not be found." % name)
        return 200, copy.deepcopy(entry[1])

    def put_lock(self, method, path, query, body, scope, name):
        level = ((body or {}).get("properties") or {}).get("level")
        if level not in ("ReadOnly", "CanNotDelete"):
            raise ArmError(400, "InvalidLockLevel", "The lock level '%s' is not valid." % level)
        lid = self.add_lock(scope, name, level, ((body or {}).get("properties") or {}).get("notes", ""))
        return 200, copy.deepcopy(self.locks[_key(lid)][1])

    def delete_lock(self, method, path, query, body, scope, name):
        if self.locks.pop(_key(path), None) is None:
            return 204, None
        return 200, None

    # Resource Graph
    def query_resources(self, method, path, query, body):
        body = body if isinstance(body, dict) else {}
        text = body.get("query") or ""
        subs = [s.lower() for s in body.get("subscriptions") or []]
        for s in subs:
            if s not in self.subscriptions:
                raise ArmError(400, "BadRequest", "Subscription %s not found or not authorised." % s)
        rows = None
        m = _Q_HUBS.match(text)
        if m and _lit(m.group(1)).lower() == "microsoft.network/virtualhubs":
            needle = _lit(m.group(2)).lower()
            rows = [
                {"resourceGroup": d["id"].split("/")[4].lower()}
                for d in self.resources.values()
                if d["type"] == "Microsoft.Network/virtualHubs"
                and d["id"].split("/")[2].lower() in subs
                and needle in d["name"].lower()
            ]
        m = _Q_GATEWAYS.match(text)
        if m and _lit(m.group(1)).lower() == "microsoft.network/virtualnetworkgateways":
            subnet = _lit(m.group(2)).lower()
            rows = []
            for d in self.resources.values():
                if d["type"] != "Microsoft.Network/virtualNetworkGateways" or d["id"].split("/")[2].lower() not in subs:
                    continue
                for ipc in d["properties"].get("ipConfigurations", []):
                    if ipc["properties"]["subnet"]["id"].lower() == subnet:
                        rows.append({"properties_gatewayType": d["properties"]["gatewayType"]})
        if rows is None:
            raise ArmError(400, "BadRequest", "Please provide a query the fake Resource Graph knows: %r" % text)
        return 200, {"totalRecords": len(rows), "count": len(rows), "data": rows, "facets": [], "resultTruncated": "false"}


# ------------------------------------------------------------ Disconnected peerings
# A peering whose remote side was deleted is Disconnected, and stays so through
# updates of its own and a new peering back, until it is itself deleted and
# created again (as ARM does).


def _disconnected(doc):
    return doc["properties"].get("peeringState") == "Disconnected"


def _sticky_state(existing):
    """What an update of an existing peering keeps of its state."""
    return {"peeringState": "Disconnected"} if _disconnected(existing) else {}


def _subnet_prefixes(doc):
    props = doc.get("properties") or {}
    return props.get("addressPrefixes") or ([props["addressPrefix"]] if props.get("addressPrefix") else [])


def _is_change(r):
    if r.method in ("PUT", "PATCH", "DELETE"):
        return True
    if r.method != "POST":
        return False
    low = r.path.lower()
    return not (low.endswith("/providers/microsoft.resourcegraph/resources") or low.endswith("/oauth2/v2.0/token"))


def _is_read(r):
    """A read of ARM: a GET (an operation's polling aside) or a Resource Graph query."""
    low = r.path.lower()
    if r.method == "GET":
        return not low.startswith("/fake-") and "/oauth2/" not in low and "/.well-known/" not in low
    return r.method == "POST" and low.endswith("/providers/microsoft.resourcegraph/resources")


_ROUTES = [
    (m, re.compile(p + r"\Z", re.I), name)
    for m, p, name in [
        ("GET", _SUB + r"/providers/microsoft\.network/virtualnetworks", "list_vnets"),
        ("GET", _NET + r"/virtualnetworks", "list_vnets"),
        ("GET", _VNET, "get_vnet"),
        ("PUT", _VNET, "put_vnet"),
        ("GET", _VNET + r"/subnets", "list_subnets"),
        ("GET", _VNET + r"/subnets/(?P<name>[^/]+)", "get_subnet"),
        ("PUT", _VNET + r"/subnets/(?P<name>[^/]+)", "put_subnet"),
        ("DELETE", _VNET + r"/subnets/(?P<name>[^/]+)", "delete_subnet"),
        ("GET", _VNET + r"/virtualnetworkpeerings", "list_peerings"),
        ("GET", _VNET + r"/virtualnetworkpeerings/(?P<name>[^/]+)", "get_peering"),
        ("PUT", _VNET + r"/virtualnetworkpeerings/(?P<name>[^/]+)", "put_peering"),
        ("DELETE", _VNET + r"/virtualnetworkpeerings/(?P<name>[^/]+)", "delete_peering"),
        ("GET", _SUB + r"/providers/microsoft\.network/routetables", "list_route_tables"),
        ("GET", _NET + r"/routetables", "list_route_tables"),
        ("GET", _NET + r"/routetables/(?P<name>[^/]+)", "get_route_table"),
        ("PUT", _NET + r"/routetables/(?P<name>[^/]+)", "put_route_table"),
        ("DELETE", _NET + r"/routetables/(?P<name>[^/]+)", "delete_route_table"),
        ("GET", _HUB, "get_hub"),
        ("GET", _HUB + r"/hubvirtualnetworkconnections", "list_hub_connections"),
        ("GET", _HUB + r"/hubvirtualnetworkconnections/(?P<name>[^/]+)", "get_hub_connection"),
        ("PUT", _HUB + r"/hubvirtualnetworkconnections/(?P<name>[^/]+)", "put_hub_connection"),
        ("DELETE", _HUB + r"/hubvirtualnetworkconnections/(?P<name>[^/]+)", "delete_hub_connection"),
        ("GET", _NET + r"/virtualnetworkgateways", "list_gateways"),
        ("GET", _NET + r"/virtualnetworkgateways/(?P<name>[^/]+)", "get_gateway"),
        ("DELETE", _NET + r"/virtualnetworkgateways/(?P<name>[^/]+)", "delete_gateway"),
        ("GET", _LOCKS, "list_locks"),
        ("GET", _LOCKS + r"/(?P<name>[^/]+)", "get_lock"),
        ("PUT", _LOCKS + r"/(?P<name>[^/]+)", "put_lock"),
        ("DELETE", _LOCKS + r"/(?P<name>[^/]+)", "delete_lock"),
        ("POST", r"/providers/microsoft\.resourcegraph/resources", "query_resources"),
    ]
]


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"  # keep-alive, as ARM: a client reuses its connection
    disable_nagle_algorithm = True

    def log_message(self, format, *args):
        pass

    def _handle(self):
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length else b""
        status, body, headers = self.server.fake._serve(self.command, self.path, dict(self.headers.items()), raw)
        data = b"" if body is None or status == 204 else json.dumps(body).encode("utf-8")
        try:
            self.send_response(status)
            self.send_header("Content-Type", "application/json; charset=utf-8")
            self.send_header("x-ms-request-id", str(uuid.uuid4()))
            for k, v in headers.items():
                self.send_header(k, v)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            if data:
                self.wfile.write(data)
        except (OSError, ssl.SSLError):
            pass  # the client stopped waiting

    do_GET = do_PUT = do_POST = do_DELETE = do_PATCH = _handle


def arm_tls(tmp_path_factory):
    """The test authority shared with the fake controller."""
    if "tls" not in _tls_material:
        _tls_material["tls"] = make_tls(tmp_path_factory.mktemp("controller-tls"))
    return _tls_material["tls"]


@pytest.fixture
def arm(tmp_path_factory, monkeypatch):
    """A running fake ARM; KT_ARM_ENDPOINT, AZURE_AUTHORITY_HOST and
    REQUESTS_CA_BUNDLE point at it for the test."""
    fake = FakeArm(arm_tls(tmp_path_factory)).start()
    for name, value in fake.env.items():
        monkeypatch.setenv(name, value)
    yield fake
    fake.stop()
