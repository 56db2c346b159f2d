"""A fake Quorvel controller: the REST API at https://127.0.0.1:<port>/v1/api.

It answers every action the client sends from an in-memory state, records each
request, and can be scripted to fail. Use it through the `controller` fixture:

    from fakes.controller import controller  # noqa: F401  (the fixture)

    def test_something(controller):
        controller.add_account("acct-1", account_number="111122223333")
        controller.add_gateway("spoke-1", account_name="acct-1", vpc_id="vpc-1")
        cid = Quorvel.getCid(controller.base_url, controller.user, controller.password)
        ...
        assert controller.requests[-1] == ("GET", "list_accounts", [("action", "list_accounts"), ...])

State (plain attributes, change them freely): `users` (name -> password),
`accounts` (entries of the account listing), `gateways` (name -> entry of the
gateway listing, with its advertised `include_cidr_list`; a spoke whose `ha`
is true has an HA gateway too), `attachments` (VPC
to transit-gateway attachments), `spoke_attachments` ((spoke, transit) ->
route-table list), `domains` (transit gateway -> route-domain names), `routes`
(gateway -> the CIDRs of its route table), `snat` (gateway -> fields of the
latest SNAT request), `refreshed` (gateways whose spoke CIDRs were refreshed).

A spoke gateway with HA (`ha` true: a test's `add_gateway` default, and what
`enable_spoke_ha` turns on) has its HA gateway `<gateway>-hagw` listed right
after it, as the controller lists it: in the spoke listing with the same
advertised CIDRs, in the gateway listing with the same account and VPC.

The gateway listing answers with the fields the controller documents
(`LISTED_FIELDS`); with `list_extras` set it also reports everything else the
fake holds of a gateway, a spoke's `transit_attachments` (each with the route
tables it was attached with) among it, for the tests that read them.

Scripting, per action, consumed one request at a time before the normal
answer: `fail(action, status, times)` answers with an HTTP error status,
`refuse(action, reason, times)` with "return": false, `answer(action, body,
times)` with a fixed body, `slow(action, seconds, times)` answers normally but
late, `lose(action, status, times)` carries the action out and then answers
with an HTTP error status, as when the controller's answer is lost on the way
(a 502 from a proxy, say) and the client cannot tell whether it happened. `script(action, *answers)` queues `Answer` objects directly.
`change_hooks`: functions `fn(fake, index, request)` called as each request
of a changing action (`changing`) arrives, before its scripted answer is
taken; `index` counts those requests since the first hook was added, from 0.
A hook may script that very request, to plant a surprise on the Nth change.
`read_hooks`: functions `fn(fake, request)` called as each request of a
reading action (`list_*`, `get_*`) arrives, before its scripted answer is
taken; a hook may script that very request.

Checks a real controller makes that the fake cannot make alone (it knows no
cloud): `checks[action] = fn(fake, form)` runs after the session check and
before the action; a text it returns is the refusal's reason, None lets the
action go on. A test that stages Azure gateways, for one, refuses a gateway
subnet that is not a subnet of the VNet, as the controller does.
"""
import ipaddress
import json
import secrets
import ssl
import threading
from collections import defaultdict, deque
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import NamedTuple, Optional
from urllib.parse import parse_qsl, urlsplit

import pytest

from .tls import make_tls

API_PATH = "/v1/api"
# What the controller documents of a gateway in its listing (list_vpcs_summary).
LISTED_FIELDS = ("gw_name", "account_name", "vpc_id")


class Request(NamedTuple):
    method: str  # "GET" or "POST"
    action: Optional[str]  # the "action" field, None when missing
    fields: list  # (name, value) pairs in the order they were sent

    def get(self, name, default=None):
        """The value of the first field `name`."""
        return next((v for k, v in self.fields if k == name), default)


@dataclass
class Answer:
    """One scripted answer: an HTTP status, a JSON body (None: the normal
    answer of the action) and a delay in seconds before answering."""

    status: int = 200
    body: Optional[dict] = None
    delay: float = 0.0
    # True: the action is carried out, then its answer is lost (`status`).
    carried_out: bool = False


def changing(action):
    """True for an action that changes the controller's state."""
    return action not in (None, "login") and not action.startswith(("list_", "get_"))


def _refusal(reason):
    return {"return": False, "reason": reason}


@dataclass
class FakeController:
    tls: object
    user: str = "admin"
    password: str = "Ctrl-Passw0rd!"
    users: dict = field(default_factory=dict)
    accounts: list = field(default_factory=list)
    gateways: dict = field(default_factory=dict)
    attachments: list = field(default_factory=list)
    spoke_attachments: dict = field(default_factory=dict)
    domains: dict = field(default_factory=lambda: defaultdict(set))
    routes: dict = field(default_factory=dict)
    snat: dict = field(default_factory=dict)
    refreshed: list = field(default_factory=list)
    requests: list = field(default_factory=list)
    cids: list = field(default_factory=list)
    checks: dict = field(default_factory=dict)
    list_extras: bool = False
    change_hooks: list = field(default_factory=list)
    read_hooks: list = field(default_factory=list)

    def __post_init__(self):
        self.users.setdefault(self.user, self.password)
        self._scripts = defaultdict(deque)
        self._changes_seen = 0
        self._lock = threading.RLock()
        self._stopping = threading.Event()
        self._server = None
        self._thread = None

    # ------------------------------------------------------------ life cycle

    def start(self):
        self._server, self._thread = start_server(self, _Handler, server_context(self.tls), "fake-controller")
        return self

    def stop(self):
        self._stopping.set()
        stop_server(self._server, self._thread)
        self._server = None

    @property
    def address(self):
        """The controller address as an input file gives it: host:port."""
        return "127.0.0.1:%d" % self._server.server_address[1]

    @property
    def base_url(self):
        """The URL getCid takes, ending in "/v1/"."""
        return "https://%s/v1/" % self.address

    @property
    def url(self):
        """The API URL every action takes."""
        return "https://%s%s" % (self.address, API_PATH)

    # ------------------------------------------------------------ state helpers

    def new_cid(self):
        """A valid session id, without a login request."""
        with self._lock:
            cid = secrets.token_hex(16)
            self.cids.append(cid)
            return cid

    def add_account(self, account_name, account_number="", **fields):
        entry = {"account_name": account_name, "account_number": account_number}
        entry.update(fields)
        self.accounts.append(entry)
        return entry

    def add_gateway(self, gw_name, account_name="", vpc_id="", include_cidr_list=(), transit=False, ha=None,
                    **fields):
        """A gateway known to the controller; spoke gateways (transit False)
        appear in the spoke listing with their advertised CIDRs. A spoke has
        HA unless `ha` is False (the stage enables it on every gateway it
        makes); a transit has none unless `ha` is True."""
        entry = {
            "gw_name": gw_name,
            "account_name": account_name,
            "vpc_id": vpc_id,
            "transit": transit,
            "include_cidr_list": list(include_cidr_list),
            "ha": (not transit) if ha is None else bool(ha),
        }
        entry.update(fields)
        self.gateways[gw_name] = entry
        return entry

    def actions(self):
        """The actions received, in order."""
        return [r.action for r in self.requests]

    def changes(self):
        """The requests of changing actions (all but the login, listings and reads), in order."""
        return [r for r in self.requests if changing(r.action)]

    def received(self, action):
        """The requests of one action, in order."""
        return [r for r in self.requests if r.action == action]

    # ------------------------------------------------------------ scripting

    def script(self, action, *answers):
        with self._lock:
            self._scripts[action].extend(answers)

    def fail(self, action, status=500, times=1):
        self.script(action, *[Answer(status=status)] * times)

    def refuse(self, action, reason="refused by the fake controller", times=1, **extra):
        body = dict(_refusal(reason), **extra)
        self.script(action, *[Answer(body=body)] * times)

    def answer(self, action, body, times=1):
        self.script(action, *[Answer(body=body)] * times)

    def slow(self, action, seconds, times=1):
        self.script(action, *[Answer(delay=seconds)] * times)

    def lose(self, action, status=502, times=1):
        self.script(action, *[Answer(status=status, carried_out=True)] * times)

    def forget_scripts(self):
        """Drops every scripted answer not given yet."""
        with self._lock:
            self._scripts.clear()

    # ------------------------------------------------------------ serving

    def _serve(self, method, path, fields):
        """(status, body) for one request."""
        action = next((v for k, v in fields if k == "action"), None)
        with self._lock:
            self.requests.append(Request(method, action, list(fields)))
            if self.change_hooks and changing(action):
                seen, self._changes_seen = self._changes_seen, self._changes_seen + 1
                for hook in list(self.change_hooks):
                    hook(self, seen, self.requests[-1])
            if self.read_hooks and action not in (None, "login") and not changing(action):
                for hook in list(self.read_hooks):
                    hook(self, self.requests[-1])
            scripted = self._scripts[action].popleft() if self._scripts.get(action) else None
        if scripted is not None and scripted.delay:
            self._stopping.wait(scripted.delay)
        if path != API_PATH:
            return 404, {"return": False, "reason": "Not Found"}
        if scripted is not None and scripted.carried_out:
            form = {}
            for k, v in fields:
                form.setdefault(k, v)
            with self._lock:
                self._act(action, form)
            return scripted.status, {"return": False, "reason": "HTTP %d from the fake" % scripted.status}
        if scripted is not None and scripted.status != 200:
            return scripted.status, {"return": False, "reason": "HTTP %d from the fake" % scripted.status}
        if scripted is not None and scripted.body is not None:
            return 200, scripted.body
        form = {}
        for k, v in fields:
            form.setdefault(k, v)
        with self._lock:
            return 200, self._act(action, form)

    def _act(self, action, form):
        if action == "login":
            if form.get("username") in self.users and self.users[form["username"]] == form.get("password"):
                cid = secrets.token_hex(16)
                self.cids.append(cid)
                return {"return": True, "CID": cid, "results": "User login authorized"}
            return _refusal("Invalid username or password.")
        if form.get("CID") not in self.cids:
            return _refusal("CID is invalid or expired.")
        handler = getattr(self, "_do_" + str(action), None)
        if handler is None:
            return _refusal("Valid action required: %s is not supported" % action)
        check = self.checks.get(action)
        reason = check(self, form) if check is not None else None
        if reason:
            return _refusal(reason)
        return handler(form)

    def _gateway(self, name):
        return self.gateways.get(name)

    # listings
    def _do_list_accounts(self, form):
        return {"return": True, "results": {"account_list": [dict(a) for a in self.accounts]}}

    def _with_ha(self):
        """Each gateway, followed by its HA gateway where it has one: a
        copy named `<gateway>-hagw`, advertising what its primary does."""
        for gateway in list(self.gateways.values()):
            yield gateway
            if gateway.get("ha"):
                yield dict(gateway, gw_name=gateway["gw_name"] + "-hagw", ha=False)

    def _do_list_vpcs_summary(self, form):
        found = [
            self._listed(g)
            for g in self._with_ha()
            if form.get("account_name", "") in ("", g["account_name"])
            and form.get("gateway_name") in (None, g["gw_name"])
        ]
        return {"return": True, "results": found}

    def _listed(self, gateway):
        """A gateway's entry of the listing: the documented fields alone,
        unless the test asked for everything the fake knows (`list_extras`)."""
        if not self.list_extras:
            return {k: gateway[k] for k in LISTED_FIELDS}
        return dict({k: v for k, v in gateway.items() if k != "include_cidr_list"}, **self._attachments_of(gateway))

    def _attachments_of(self, gateway):
        """A spoke gateway's entry reports its transit attachments, each with
        the route tables it was attached with."""
        if gateway["transit"]:
            return {}
        primary = gateway["gw_name"]
        if primary not in self.gateways and primary.endswith("-hagw"):
            primary = primary[: -len("-hagw")]
        return {
            "transit_attachments": [
                {"transit_gw": transit, "route_table_list": tables}
                for (spoke, transit), tables in self.spoke_attachments.items()
                if spoke == primary
            ]
        }

    def _do_list_all_tgw_attachments(self, form):
        return {"return": True, "results": [{"name": a["name"], "tgw_name": a["tgw_name"]} for a in self.attachments]}

    def _do_list_primary_and_ha_spoke_gateways(self, form):
        spokes = [
            {"name": g["gw_name"], "include_cidr_list": list(g["include_cidr_list"])}
            for g in self._with_ha()
            if not g["transit"]
        ]
        return {"return": True, "results": spokes}

    # spoke gateways
    def _do_create_spoke_gw(self, form):
        if form["gw_name"] in self.gateways:
            return _refusal("Gateway %s already exists." % form["gw_name"])
        entry = self.add_gateway(form["gw_name"], account_name=form["account_name"], vpc_id=form["vpc_id"], ha=False)
        entry.update(
            region=form["region"],
            public_subnet=form["public_subnet"],
            gw_size=form["gw_size"],
            trevik_mode=form["trevik_mode"],
        )
        return {"return": True, "results": "Gateway %s created" % form["gw_name"]}

    def _do_enable_spoke_ha(self, form):
        gw = self._gateway(form["gw_name"])
        if gw is None:
            return _refusal("Gateway %s does not exist." % form["gw_name"])
        gw["ha_subnet"] = form["public_subnet"]
        gw["ha"] = True
        return {"return": True, "results": "HA enabled"}

    def _do_edit_gateway_custom_routes(self, form):
        gw = self._gateway(form["gateway_name"])
        if gw is None:
            return _refusal("Gateway %s does not exist." % form["gateway_name"])
        gw["custom_routes"] = form["cidr"]
        return {"return": True, "results": "Custom routes updated"}

    # transit attachments
    def _do_attach_spoke_to_transit_gw(self, form):
        spoke, transit = form["spoke_gw"], form["transit_gw"]
        for name in (spoke, transit):
            if self._gateway(name) is None:
                return _refusal("Gateway %s does not exist." % name)
        if (spoke, transit) in self.spoke_attachments:
            return _refusal("%s is already attached to %s." % (spoke, transit))
        self.spoke_attachments[(spoke, transit)] = form.get("route_table_list", "")
        return {"return": True, "results": "attached"}

    def _do_detach_spoke_from_transit_gw(self, form):
        key = (form["spoke_gw"], form["transit_gw"])
        if key not in self.spoke_attachments:
            return _refusal("%s is not attached to %s." % key)
        del self.spoke_attachments[key]
        return {"return": True, "results": "detached"}

    def _do_attach_vpc_to_tgw(self, form):
        self.attachments.append(
            {"name": form["vpc_name"], "tgw_name": form["tgw_name"], "route_domain_name": form["route_domain_name"]}
        )
        return {"return": True, "results": "attached"}

    def _do_detach_vpc_from_tgw(self, form):
        kept = [a for a in self.attachments if (a["name"], a["tgw_name"]) != (form["vpc_name"], form["tgw_name"])]
        if len(kept) == len(self.attachments):
            return _refusal("%s is not attached to %s." % (form["vpc_name"], form["tgw_name"]))
        self.attachments[:] = kept
        return {"return": True, "results": "detached"}

    # security domains
    def _do_add_route_domain(self, form):
        self.domains[form["tgw_name"]].add(form["route_domain_name"])
        return {"return": True, "results": "domain added"}

    def _do_purge_hop_domain(self, form):
        names = self.domains[form["tgw_name"]]
        if form["route_domain_name"] not in names:
            return _refusal("Domain %s does not exist." % form["route_domain_name"])
        names.discard(form["route_domain_name"])
        return {"return": True, "results": "domain deleted"}

    def _do_list_tgw_security_domain_details(self, form):
        name = form.get("route_domain_name")
        if name not in self.domains[form.get("tgw_name")]:
            return _refusal("Domain %s does not exist." % name)
        members = [a["name"] for a in self.attachments if a.get("route_domain_name") == name]
        return {"return": True, "results": {"name": name, "attachments": members}}

    def _do_switch_tgw_attachment_security_domain(self, form):
        for a in self.attachments:
            if a["name"] == form["attachment_name"] and a["tgw_name"] == form["tgw_name"]:
                a["route_domain_name"] = form["route_domain_name"]
                return {"return": True, "results": "switched"}
        return _refusal("Attachment %s not found." % form["attachment_name"])

    # advertised CIDRs
    def _do_edit_gateway_advertised_cidr(self, form):
        gw = self._gateway(form["gateway_name"])
        if gw is None:
            return _refusal("Gateway %s does not exist." % form["gateway_name"])
        gw["include_cidr_list"] = [c for c in form.get("cidr", "").split(",") if c]
        return {"return": True, "results": "advertised CIDRs updated"}

    def _do_get_transit_or_spoke_gateway_details(self, form):
        gw = self._gateway(form["gateway_name"])
        if gw is None:
            return _refusal("Gateway %s does not exist." % form["gateway_name"])
        wanted = form.get("cidr_filter", "")
        table = [{"destination": r} for r in self.routes.get(gw["gw_name"], []) if _matches(r, wanted)]
        return {"return": True, "results": {"gateway_route_table": [{"route_table": table}]}}

    # SNAT and spoke CIDR refresh
    def _do_enable_snat(self, form):
        if self._gateway(form["gateway_name"]) is None:
            return _refusal("Gateway %s does not exist." % form["gateway_name"])
        self.snat[form["gateway_name"]] = dict(form, enabled=True)
        return {"return": True, "results": "SNAT enabled"}

    def _do_disable_snat(self, form):
        if self._gateway(form["gateway_name"]) is None:
            return _refusal("Gateway %s does not exist." % form["gateway_name"])
        self.snat[form["gateway_name"]] = {"enabled": False}
        return {"return": True, "results": "SNAT disabled"}

    def _do_update_encrypted_spoke_vpc_cidrs(self, form):
        if self._gateway(form["gateway_name"]) is None:
            return _refusal("Gateway %s does not exist." % form["gateway_name"])
        self.refreshed.append(form["gateway_name"])
        return {"return": True, "results": "spoke CIDRs updated"}


def gateway_subnet_in_vnet(arm):
    """The controller's check of a gateway subnet against the fake ARM `arm`:
    "<CIDR>~~..." must be a subnet of the gateway's VNet, as the controller
    refuses any other. Use it as `checks[action]`."""
    def check(fake, form):
        vnet = form.get("vpc_id") or fake.gateways.get(form.get("gw_name"), {}).get("vpc_id", "")
        cidr = form["public_subnet"].split("~~")[0]
        prefixes = [s["properties"]["addressPrefix"] for s in arm.subnets_of(vnet)] if arm.exists(vnet) else []
        return None if cidr in prefixes else "subnet %s not found in %s" % (cidr, vnet)
    return check


def _matches(route, wanted):
    """A route matches the filter when the filter is empty or the two
    networks overlap."""
    if not wanted:
        return True
    try:
        return ipaddress.ip_network(route, strict=False).overlaps(ipaddress.ip_network(wanted, strict=False))
    except ValueError:
        return route == wanted


def server_context(tls):
    """A TLS server context with the fake's certificate."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(str(tls.cert_file), str(tls.key_file))
    return context


def start_server(fake, handler, context, name):
    """Serves `handler` for `fake` on a free loopback port, in a thread of its own."""
    server = _TlsServer(("127.0.0.1", 0), handler, context, fake)
    thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05}, name=name, daemon=True)
    thread.start()
    return server, thread


def stop_server(server, thread):
    if server is not None:
        server.shutdown()
        server.server_close()
        thread.join(timeout=5)


class _TlsServer(ThreadingHTTPServer):
    daemon_threads = True
    block_on_close = False

    def __init__(self, address, handler, context, fake):
        self.context = context
        self.fake = fake
        super().__init__(address, handler)

    def get_request(self):
        # The handshake runs in the connection's own thread, on first read.
        sock, addr = self.socket.accept()
        return self.context.wrap_socket(sock, server_side=True, do_handshake_on_connect=False), addr

    def handle_error(self, request, client_address):
        pass  # a client that gave up (time-out, refused certificate)


class _Handler(BaseHTTPRequestHandler):
    def log_message(self, format, *args):
        pass

    def do_GET(self):
        parts = urlsplit(self.path)
        self._reply(*self.server.fake._serve("GET", parts.path, parse_qsl(parts.query, keep_blank_values=True)))

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        data = self.rfile.read(length).decode("utf-8")
        parts = urlsplit(self.path)
        self._reply(*self.server.fake._serve("POST", parts.path, parse_qsl(data, keep_blank_values=True)))

    def _reply(self, status, body):
        data = json.dumps(body).encode("utf-8")
        try:
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)
        except (OSError, ssl.SSLError):
            pass  # the client stopped waiting


_tls_material = {}


@pytest.fixture
def controller(tmp_path_factory, monkeypatch):
    """A running fake controller, trusted through REQUESTS_CA_BUNDLE."""
    if "tls" not in _tls_material:
        _tls_material["tls"] = make_tls(tmp_path_factory.mktemp("controller-tls"))
    tls = _tls_material["tls"]
    monkeypatch.setenv("REQUESTS_CA_BUNDLE", str(tls.ca_file))
    for name in ("NO_PROXY", "no_proxy"):
        monkeypatch.setenv(name, "127.0.0.1,localhost")
    fake = FakeController(tls).start()
    yield fake
    fake.stop()
