"""The Azure migration window on one sample land, its commands run in this
process, and what the surprise table needs around them: the state of the
fakes and the working folder taken and put back, the paths each VNet has, and
one surprise planted on one changing request.

    from armwindow_kit import COMMANDS, SURPRISES, clean_window, run_command, Surprise

The land (before the pre-stage): VNets "plain", "er" (an ExpressRoute
gateway), "vpn" (a VPN gateway), "hubonly" and "remote" in rg-app, each with
a subnet "web" on a table of its own and a subnet "app" on none, a peering to
"shared" (which holds an ExpressRoute gateway; "plain" and "remote" use it,
"er" and "vpn" have gateways of their own, "hubonly" does not use it) and one
to the transit VNet; "plain", "vpn" and "hubonly" connected to the hub
"hub-east" of another subscription. So "hubonly" reaches the old path by its
hub connection alone and "remote" by its peering's remote gateway alone. A
lock on "plain" and one on the transit VNet; the controller knows the transit
gateways. The window then runs as an operator runs it: pre-stage, stage (its
gateways attached by hand afterwards, as the operator does), switch; the
revert and the clean-up start from the switched land, the CIDR commands
(the VNet CIDR command on the window's input, the product-CIDR command on
"er", which takes its peering to "shared" down on both sides around the
change) from the staged one.
"""
import contextlib
import copy
import importlib
import io
import json
import pathlib
import shutil
import sys
import tempfile
import threading
import time
import traceback
import types

import pytest
import requests.adapters
import yaml

import kt.arm.foreruncore
import kt.arm.handover
import kt.arm.meshkeeper
import kt.arm.sweeper
import kt.arm.terraform
import kt.aws
from conftest import _reset_input_scope, _reset_runmark, isolation
from fakes.arm import FakeArm
from fakes.controller import FakeController
from fakes.tls import make_tls

SUB = "5b1c0e7a-0000-4000-8000-000000000001"
HUB_SUB = "5b1c0e7a-0000-4000-8000-0000000000b0"
SECRET_ENV = "KT_TEST_WINDOW_ARM_SECRET"
RG = "rg-app"
SPOKE_SUBNET = "quorvel-spoke-subnet"
MADE = {"Quorvel-Created-Resource": "Do-Not-Delete-Quorvel-Created-Resource"}

# VNet -> (address space, spoke gateway, what it advertises once attached, qvl_cidr)
VNETS = {
    "plain": ("10.1.0.0/16", "gw-plain", ["10.1.0.0/16"], "10.201.1.0/24"),
    "er": ("10.2.0.0/16", "gw-er", [], "10.201.2.0/24"),
    "vpn": ("10.3.0.0/16", "gw-vpn", ["10.3.0.0/16", "10.99.0.0/24"], "10.201.3.0/24"),
    "hubonly": ("10.4.0.0/16", "gw-hubonly", ["10.4.0.0/16"], "10.201.4.0/24"),
    "remote": ("10.5.0.0/16", "gw-remote", ["10.5.0.0/16"], "10.201.5.0/24"),
}
# VNet -> how it reaches the old path before the switch.
OLD_LINKS = {
    "plain": ("hub connection", "remote gateway"), "er": ("own gateway",),
    "vpn": ("own gateway", "hub connection"), "hubonly": ("hub connection",), "remote": ("remote gateway",),
}
TRANSIT = "transit-east"
STAGED_SUFFIXES = ("-main-1", "-main-2", "-web-qv")

# command -> (kt module, options, the land it starts from, the command that undoes it: its revert (None: the
# table tries none: the stage's revert refuses a locked VNet, the CIDR commands have no revert record, the
# clean-up cannot be undone))
COMMANDS = {
    "forerun": ("kt.arm._forerun", ["--yaml_file", "window.yaml"], "raw", "forerun --revert"),
    "stage": ("kt.arm._stage", ["stage.yaml", "--ctrl_user", "admin"], "prestaged", None),
    "switch": ("kt.arm._cutover", ["--yaml_file", "window.yaml"], "staged", "revert"),
    "span_admin": ("kt.arm._span_admin", ["window.yaml"], "staged", None),
    "qvl_widen": ("kt.arm._qvl_widen", [SUB, "er", "10.22.0.0/16"], "staged", None),
    "revert": ("kt.arm._cutover", ["--yaml_file", "window.yaml", "--revert"], "switched", "revert"),
    "cleanup": ("kt.arm._cleanup", ["--yaml_file", "window.yaml"], "switched", None),
}
# The commands whose purpose is not to take a path away: they take a VNet's
# hub connection or peering down around an address-space change and put it
# back, so the order OrderWatch watches does not hold for them.
AROUND_A_CHANGE = ("span_admin", "qvl_widen")
# The surprises, each planted on one changing request ("busy": every time, and
# once as well when anything went to the same place again; see Surprise).
SURPRISES = ("busy", "lost", "refused", "ctrl-c")


def rt_id(name, rg=RG, sub=SUB):
    return "/subscriptions/%s/resourceGroups/%s/providers/Microsoft.Network/routeTables/%s" % (sub, rg, name)


def vnet_id(name, rg=RG, sub=SUB):
    return "/subscriptions/%s/resourceGroups/%s/providers/Microsoft.Network/virtualNetworks/%s" % (sub, rg, name)


# ------------------------------------------------------------------ the land


def seed(arm, ctrl):
    """The land before the pre-stage."""
    shared = arm.add_vnet(SUB, "rg-shared", "shared", ["10.9.0.0/16"], subnets={"GatewaySubnet": "10.9.255.0/27"})
    arm.add_gateway(SUB, "rg-shared", "shared-er-gw", shared, gateway_type="ExpressRoute")
    transit = arm.add_vnet(SUB, "rg-transit", "transit-vnet", ["10.10.0.0/16"])
    hub = arm.add_hub(HUB_SUB, "rg-hub", "hub-east")
    for name, (space, _, _, _) in VNETS.items():
        base = ".".join(space.split(".")[:2])
        subnets = {"GatewaySubnet": base + ".254.0/27"} if "own gateway" in OLD_LINKS[name] else {}
        vid = arm.add_vnet(SUB, RG, name, [space], subnets=subnets)
        arm.add_route_table(SUB, RG, name + "-web")
        arm.add_subnet(vid, "web", base + ".1.0/24", route_table=rt_id(name + "-web"))
        arm.add_subnet(vid, "app", base + ".2.0/24")
        # A VNet with a gateway of its own uses no remote one (Azure refuses it).
        arm.peer(vid, shared, name + "-to-shared", "shared-to-" + name,
                 useRemoteGateways="remote gateway" in OLD_LINKS[name])
        arm.peer(vid, transit, "qv-peer-" + name, "transit-to-" + name)
    arm.add_gateway(SUB, RG, "er-gw", vnet_id("er"), gateway_type="ExpressRoute")
    arm.add_gateway(SUB, RG, "vpn-gw", vnet_id("vpn"), gateway_type="Vpn")
    for name, links in OLD_LINKS.items():
        if "hub connection" in links:
            arm.add_hub_connection(hub, "conn-" + name, vnet_id(name), enableInternetSecurity=True)
    arm.add_vnet(SUB, RG, "not-listed", ["10.50.0.0/16"], subnets={"app": "10.50.1.0/24"})
    arm.add_lock(vnet_id("plain"), "plain-lock")
    arm.add_lock(transit, "transit-lock")

    # The gateways' attachments, with the tables each was attached with, are
    # more than the controller documents of its listing: with them the revert
    # gives each gateway its own tables back.
    ctrl.list_extras = True
    ctrl.add_gateway(TRANSIT, account_name="azure-transit", vpc_id="transit-vnet:rg-transit", transit=True)
    ctrl.add_gateway("transit-west", transit=True)
    ctrl.add_account("azure-transit", arm_subscription_id=SUB, arm_ad_client_id=arm.client_id,
                     arm_ad_tenant_id=arm.tenant_id)
    ctrl.routes["transit-west"] = [c for (space, _, _, qvl) in VNETS.values() for c in (space, qvl)]


def route_tables():
    """rt.json: the staged tables of each VNet."""
    tables = []
    for name, (space, _, _, _) in VNETS.items():
        hop = space.replace("0.0/16", "255.244")
        copy_tags = {"Org_RT": "org_%s-web" % name}
        for table, tags in ((name + "-main-1", {}), (name + "-main-2", {}), (name + "-web-qv", copy_tags)):
            tables.append({
                "name": table, "resource_group": RG, "location": "eastus", "disable_bgp_route_propagation": True,
                "tags": tags, "routes": [{"name": "default", "address_prefix": "0.0.0.0/0",
                                          "next_hop_type": "VirtualAppliance", "next_hop_ip_address": hop}],
            })
    return {SUB: tables}


def attach_by_hand(ctrl):
    """What the operator does between the stage and the switch: each spoke
    gateway attached to the transit, advertising what it did before."""
    for name, (_, gw, adv, _) in VNETS.items():
        ctrl.gateways[gw]["include_cidr_list"] = list(adv)
        ctrl.spoke_attachments[(gw, TRANSIT)] = "%s-old:%s" % (name, RG)


def write_inputs(folder, arm, ctrl):
    """The window's inputs in `folder`: the Azure input (window.yaml, with a
    cleanup section), the stage input and rt.json."""
    data = {
        "label": "AZURE",
        "quorvel": {"controller_ip": ctrl.address},
        "terraform": {"terraform_output": "out", "account_folder": "id"},
        "config": {"allow_vpc_cidrs": ["10.0.0.0/8"], "configure_gw_name": True},
        "azure_cred": {"quorvel": {"arm_application_secret_env": SECRET_ENV, "arm_application_id": arm.client_id,
                                   "arm_directory_id": arm.tenant_id}},
        "forerun": {"default_route_table": "rt-default"},
        "cutover": {"transit_peerings": {TRANSIT: "transit-west"}, "delete_vnet_lock": True},
        "cleanup": {"delete_vnet_lock": True, "resources": ["PEERING", "VNG_ER"]},
        "account_info": [{
            "subscription_id": SUB,
            "account_name": "app-prod",
            "vwan": {"subscription_id": HUB_SUB, "resource_group": "rg-hub", "vhub": "hub-east"},
            "hpe": True,
            "max_hpe_performance": False,
            "vnets": [{"vnet_name": name, "spoke_gw_name": gw, "transit_gw_name": TRANSIT, "qvl_cidr": qvl}
                      for name, (_, gw, _, qvl) in VNETS.items()],
        }],
    }
    (folder / "window.yaml").write_text(yaml.safe_dump(data, sort_keys=False))
    stage = {
        "controller_ip": ctrl.address, "acc_name": "azure-app", "aws_region": "eastus", "transit_gw": TRANSIT,
        "trevik_az1": ["10.1.255.240/28", "-az-1"], "trevik_az2": ["10.1.255.240/28", "-az-2"],
        "spoke_routes": ["10.0.0.0/8"], "trevik_mode": True,
        "vnets": [{"vnet_name": name, "spoke_gw_name": gw} for name, (_, gw, _, _) in VNETS.items()],
    }
    (folder / "stage.yaml").write_text(yaml.safe_dump(stage, sort_keys=False))
    (folder / "rt.json").write_text(json.dumps(route_tables(), indent=2))
    tf = folder / "out" / SUB
    tf.mkdir(parents=True, exist_ok=True)
    for name in VNETS:
        path = tf / (name + ".tf")
        if not path.exists():
            path.write_text('module "%s" {\n  source  = "../module_azure_brownfield_spoke_vnet"\n  cutover = false\n}\n'
                            % name)


# ------------------------------------------------------------------ state

_ARM_STATE = ("resources", "locks", "hub_vnets", "subscriptions", "resource_groups")
_CTRL_STATE = ("accounts", "gateways", "attachments", "spoke_attachments", "domains", "routes", "snat", "list_extras")
_INPUTS = ("window.yaml", "stage.yaml", "rt.json")


def capture(arm, ctrl, folder):
    """What a land is: the fakes' state and the working folder's files."""
    with arm._lock:
        held = copy.deepcopy({k: getattr(arm, k) for k in _ARM_STATE})
    with ctrl._lock:
        held["controller"] = copy.deepcopy({k: getattr(ctrl, k) for k in _CTRL_STATE})
    held["files"] = {
        str(p.relative_to(folder)): p.read_bytes()
        for p in sorted(folder.rglob("*")) if p.is_file() and p.name not in _INPUTS
    }
    return held


def restore(held, arm, ctrl, folder):
    """Puts a captured land into fresh fakes and an empty folder."""
    with arm._lock:
        for k in _ARM_STATE:
            setattr(arm, k, copy.deepcopy(held[k]))
    with ctrl._lock:
        for k, v in held["controller"].items():
            setattr(ctrl, k, copy.deepcopy(v))
    for name, data in held["files"].items():
        path = folder / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)
    write_inputs(folder, arm, ctrl)


def put_back(held, arm, ctrl, folder):
    """Puts a land captured from these fakes back, the folder's files as they were."""
    for p in sorted(folder.rglob("*"), reverse=True):
        if p.is_file() and p.name not in _INPUTS:
            p.unlink()
    restore(held, arm, ctrl, folder)


def _plain(doc):
    doc = copy.deepcopy(doc)
    doc.pop("etag", None)
    (doc.get("properties") or {}).pop("provisioningState", None)
    return doc


def state(held, locks=True, leave=(), azure_only=False):
    """The comparable part of a captured land: every Azure resource, the
    locks (unless `locks` is false), what the controller holds of each
    gateway and its attachments, and the account folder and the stage's
    record (the run logs, the CIDR command's records and the files named in
    `leave` aside). `azure_only`: the resources and locks alone."""
    out = {"resources": {k: _plain(d) for k, d in held["resources"].items()}}
    if locks:
        out["locks"] = sorted(held["locks"])
    if not azure_only:
        out["controller"] = {k: held["controller"][k] for k in ("gateways", "attachments", "spoke_attachments", "snat")}
        out["files"] = {k: v for k, v in held["files"].items()
                        if not k.startswith("out/log/") and not k.endswith(".log") and not k.endswith(tuple(leave))}
    return out


def differences(a, b, where=""):
    """The places where two states differ, as short texts."""
    if isinstance(a, dict) and isinstance(b, dict):
        out = []
        for k in sorted(set(a) | set(b), key=str):
            if k not in a or k not in b:
                out.append("%s/%s: %s" % (where, k, "only after" if k in b else "only before"))
            else:
                out += differences(a[k], b[k], "%s/%s" % (where, k))
        return out
    if a == b:
        return []
    return ["%s: %s != %s" % (where, repr(a)[:300], repr(b)[:300])]


# ------------------------------------------------------------------ paths


def _table_of(subnet):
    return ((subnet.get("properties") or {}).get("routeTable") or {}).get("id", "").lower()


def _is_staged(table_key, held):
    doc = held["resources"].get(table_key)
    if doc is None:
        return False
    tags = {k.lower() for k in (doc.get("tags") or {})}
    return doc["name"].lower().endswith(("-main-1", "-main-2")) or "org_rt" in tags


# The subnets that carry a gateway: the VNet's own and the spoke gateway's.
# They stay on no table, as in the land (kt moves neither).
GATEWAY_SUBNETS = ("gatewaysubnet", SPOKE_SUBNET)


def _old_links(res, vkey):
    """What of the old path a VNet keeps: (its hub connection, a peering
    that uses the remote gateway, a VNet gateway of its own)."""
    hub_link = any(
        d["type"].lower() == "microsoft.network/virtualhubs/hubvirtualnetworkconnections"
        and d["properties"]["remoteVirtualNetwork"]["id"].lower() == vkey for d in res.values())
    peerings = [d for k, d in res.items() if k.startswith(vkey + "/virtualnetworkpeerings/")]
    remote_gw = any(d["properties"].get("useRemoteGateways")
                    and not d["name"].lower().startswith(("qv-peer-", "hv_")) for d in peerings)
    own_gateway = any(
        d["type"].lower() == "microsoft.network/virtualnetworkgateways"
        and d["properties"]["ipConfigurations"][0]["properties"]["subnet"]["id"].lower().startswith(vkey + "/")
        for d in res.values())
    return hub_link, remote_gw, own_gateway


def _subnet_paths(held, name):
    """The subnets of the window's VNet `name`: [(subnet, on the old path,
    on the new path)] but those that carry a gateway, [(subnet, its table)]
    of those that carry one and are on a table, and whether the VNet keeps
    what the switch takes away (its hub connection, a peering's use of the
    remote gateway)."""
    res = held["resources"]
    vkey = vnet_id(name).lower()
    gw = VNETS[name][1]
    hub_link, remote_gw, own_gateway = _old_links(res, vkey)
    old_link = hub_link or remote_gw or own_gateway
    tables = held["controller"]["spoke_attachments"].get((gw, TRANSIT))
    attached = {t.strip().lower() for t in tables.split(",")} if tables is not None else set()
    out, carriers = [], []
    for k, s in res.items():
        if not k.startswith(vkey + "/subnets/"):
            continue
        table = _table_of(s)
        if s["name"].lower() in GATEWAY_SUBNETS:
            if table:
                carriers.append((s["name"], table.rsplit("/", 1)[-1]))
            continue
        doc = res.get(table)
        staged = _is_staged(table, held)
        on_old = old_link and (not staged or not doc["properties"].get("disableBgpRoutePropagation"))
        on_new = staged and ("%s:%s" % (doc["name"], doc["id"].split("/")[4])).lower() in attached
        out.append((s["name"], bool(on_old), bool(on_new)))
    return out, carriers, hub_link or remote_gw


def paths(held):
    """Per VNet of the window: (the subnets on the old path alone, the
    subnets on the new path alone, the subnets on neither, whether the VNet
    is on both). A subnet is on the old path when the VNet keeps its hub
    connection, a peering that uses the remote gateway or a VNet gateway of
    its own (ExpressRoute or VPN), and the subnet's table takes the gateway routes (a
    table that is not staged, or a staged one with route propagation on); on
    the new path when it is on a staged table the spoke gateway is attached
    with. The VNet is on both when a subnet is, when its subnets are split
    between the two, or when what the switch takes away (the hub connection,
    the peerings' use of the remote gateway) is still there beside the new
    path.

    Every subnet counts: one that carries a gateway (GatewaySubnet, the spoke
    gateway's) counts as on no path once it is on a table (kt moves neither),
    and so does a subnet of a VNet outside the window (keyed by its VNet's
    name). Names are compared as Azure compares them, ignoring letter case."""
    out = {}
    for name in VNETS:
        subnets, carriers, removable = _subnet_paths(held, name)
        old, new, neither, both = [], [], [], []
        for subnet, on_old, on_new in subnets:
            {(True, False): old, (False, True): new, (False, False): neither, (True, True): both}[
                (on_old, on_new)].append(subnet)
        neither += ["%s (carries a gateway, on %s)" % carrier for carrier in carriers]
        out[name] = (sorted(old), sorted(new), sorted(neither), bool(both or (old and new) or (new and removable)))
    window = {vnet_id(name).lower() for name in VNETS}
    for k, s in held["resources"].items():
        vkey, sep, rest = k.partition("/subnets/")
        if not sep or "/" in rest or vkey in window or not _table_of(s):
            continue
        entry = out.setdefault(vkey.rsplit("/", 1)[-1], ([], [], [], False))
        entry[2].append("%s (outside the window, on %s)" % (s["name"], _table_of(s).rsplit("/", 1)[-1]))
    return out


def new_path_in_place(held, name):
    """Why the window's VNet `name` is not on its new path (an empty text
    when it is): each of its subnets on a staged table its spoke gateway is
    attached with, and the gateway advertising the VNet's address space and
    its qvl_cidr."""
    subnets, _, _ = _subnet_paths(held, name)
    off = sorted(subnet for subnet, _, on_new in subnets if not on_new)
    why = ["subnets %s not on the new path" % off] if off else []
    _, gw, _, qvl = VNETS[name]
    doc = held["resources"].get(vnet_id(name).lower())
    space = list(doc["properties"]["addressSpace"]["addressPrefixes"]) if doc else []
    advertised = set((held["controller"]["gateways"].get(gw) or {}).get("include_cidr_list") or [])
    unheard = [cidr for cidr in space + [qvl] if cidr not in advertised]
    if unheard:
        why.append("%s does not advertise %s" % (gw, ", ".join(unheard)))
    return "; ".join(why)


class OrderWatch:
    """Confirm, then cut: watches each request that removes an old link of a
    VNet of the window (its hub connection deleted, a peering's use of the
    remote gateway turned off or such a peering deleted, its own gateway
    deleted) as it reaches the fake ARM, and notes in `faults` each one sent
    while the VNet's new path is not in place (see new_path_in_place): its
    new path was not confirmed then. The commands of AROUND_A_CHANGE are not
    watched."""

    def __init__(self):
        self.faults = []
        self._arm = self._ctrl = None

    def plant(self, arm, ctrl, command):
        if command.partition(" ")[0] not in AROUND_A_CHANGE:
            self._arm, self._ctrl = arm, ctrl
            arm.change_hooks.append(self._on_arm)
        return self

    def lift(self):
        if self._arm is not None and self._on_arm in self._arm.change_hooks:
            self._arm.change_hooks.remove(self._on_arm)

    @staticmethod
    def _removes(fake, request):
        """(the window's VNet, what) when `request` removes an old link of it."""
        key = request.path.lower().rstrip("/")
        doc = fake.resources.get(key)
        if doc is None:
            return None
        props = doc.get("properties") or {}
        kind = doc["type"].lower()
        body = request.body if isinstance(request.body, dict) else {}
        for name in VNETS:
            vkey = vnet_id(name).lower()
            if kind == "microsoft.network/virtualhubs/hubvirtualnetworkconnections":
                if request.method == "DELETE" and props["remoteVirtualNetwork"]["id"].lower() == vkey:
                    return name, "the delete of hub connection %s" % doc["name"]
            elif kind == "microsoft.network/virtualnetworks/virtualnetworkpeerings":
                if not key.startswith(vkey + "/") or not props.get("useRemoteGateways"):
                    continue
                if request.method == "DELETE":
                    return name, "the delete of peering %s" % doc["name"]
                if not (body.get("properties") or {}).get("useRemoteGateways"):
                    return name, "useRemoteGateways turned off in peering %s" % doc["name"]
            elif kind == "microsoft.network/virtualnetworkgateways" and request.method == "DELETE":
                subnet = props["ipConfigurations"][0]["properties"]["subnet"]["id"].lower()
                if subnet.startswith(vkey + "/"):
                    return name, "the delete of its gateway %s" % doc["name"]
        return None

    def _on_arm(self, fake, index, request):
        removal = self._removes(fake, request)
        if removal is None:
            return
        name, what = removal
        with self._ctrl._lock:
            held = {"resources": fake.resources,
                    "controller": {k: getattr(self._ctrl, k) for k in ("spoke_attachments", "gateways")}}
            why = new_path_in_place(held, name)
        if why:
            self.faults.append("%s: %s sent while its new path is not in place (%s)" % (name, what, why))


# ------------------------------------------------------------------ runs


@contextlib.contextmanager
def no_pauses(monkeypatch):
    """Every pause of the commands and the clients (time.sleep) returns at once."""
    monkeypatch.setattr(time, "sleep", lambda seconds: None)
    yield


def _reset_process_state():
    _reset_input_scope()
    _reset_runmark()
    for cls in (kt.arm.handover.Cutover, kt.arm.terraform.Terraform, kt.aws.Aws, kt.arm.foreruncore.Forerun,
                kt.arm.sweeper.CleanUp, kt.arm.meshkeeper.VnetManager):
        if "DryRun" in cls.__dict__:
            cls.DryRun = False


def run_command(command, arm, ctrl, folder, monkeypatch):
    """Runs one command of COMMANDS ("switch --revert" and the like add
    options) in this process, in `folder`; returns (status, printed text).
    An exception that escapes the command's main is returned as its
    traceback in the printed text, with status None."""
    name, _, extra = command.partition(" ")
    module, options, _, _ = COMMANDS[name]
    options = list(options) + (extra.split() if extra else [])
    monkeypatch.setenv(SECRET_ENV, arm.client_secret)
    monkeypatch.setenv("quorvel_controller_user", ctrl.user)
    monkeypatch.setenv("quorvel_controller_password", ctrl.password)
    for var, value in (("AZURE_SUBSCRIPTION_ID", SUB), ("AZURE_TENANT_ID", arm.tenant_id),
                       ("AZURE_CLIENT_ID", arm.client_id), ("AZURE_CLIENT_SECRET", arm.client_secret),
                       ("ARM_TENANT_ID", arm.tenant_id), ("ARM_CLIENT_ID", arm.client_id),
                       ("ARM_CLIENT_SECRET", arm.client_secret)):
        monkeypatch.setenv(var, value)
    main = importlib.import_module(module)
    if name == "stage":
        monkeypatch.setattr(main, "getpass", types.SimpleNamespace(getpass=lambda prompt="": ctrl.password))
    _reset_process_state()
    monkeypatch.chdir(folder)
    monkeypatch.setattr(sys, "argv", [name + ".py"] + options)
    printed = io.StringIO()
    status = None
    with contextlib.redirect_stdout(printed), contextlib.redirect_stderr(printed):
        try:
            main.main()
        except SystemExit as ended:
            status = ended.code
        except BaseException:  # noqa: B036  (what escapes main is a traceback the operator would see)
            printed.write("Traceback (escaped main)\n" + traceback.format_exc())
    return status, printed.getvalue()


# ------------------------------------------------------------------ the clean window

# The order the clean runs go in: each starts from the land its command names.
_ORDER = ("forerun", "stage", "switch", "revert", "cleanup", "span_admin", "qvl_widen")
_window = {}


class Clean:
    """What the clean runs left: `lands` (name -> captured land: "raw",
    "prestaged", "staged", "switched"), `ends` (command -> the land its clean
    run ended at), `requests` (command -> the changing requests it sent,
    in order: ("arm", index, "PUT <path>") or ("controller", index, action))
    and `order_faults` (command -> what OrderWatch noted of its run)."""

    def __init__(self):
        self.lands, self.ends, self.requests, self.order_faults = {}, {}, {}, {}


def clean_window():
    """Runs the window once in this process (the first call only) and
    returns its Clean. A clean run that does not end 0 is an error."""
    if "clean" not in _window:
        _window["clean"] = _run_clean_window()
    return _window["clean"]


def _label(request):
    parts = request.path.split("/")
    return "%s %s" % (request.method, "/".join(parts[-2:]) if "/providers/" in request.path else request.path)


def _run_clean_window():
    clean = Clean()
    scratch = pathlib.Path(tempfile.mkdtemp(prefix="kt-window-"))
    tls = make_tls(scratch / "tls")
    folder = scratch / "land"
    folder.mkdir()
    arm, ctrl = FakeArm(tls).start(), FakeController(tls).start()
    seen = []
    arm.change_hooks.append(lambda fake, index, request: seen.append(("arm", _label(request))))
    ctrl.change_hooks.append(lambda fake, index, request: seen.append(("controller", request.action)))
    try:
        with pytest.MonkeyPatch.context() as mp, isolation(folder, mp), no_pauses(mp):
            for name, value in arm.env.items():
                mp.setenv(name, value)
            seed(arm, ctrl)
            write_inputs(folder, arm, ctrl)
            clean.lands["raw"] = capture(arm, ctrl, folder)
            for command in _ORDER:
                put_back(clean.lands[COMMANDS[command][2]], arm, ctrl, folder)
                del seen[:]
                watch = OrderWatch().plant(arm, ctrl, command)
                status, printed = run_command(command, arm, ctrl, folder, mp)
                watch.lift()
                clean.order_faults[command] = watch.faults
                if status != 0:
                    raise AssertionError("the clean %s run ended %r:\n%s" % (command, status, printed[-4000:]))
                count = {"arm": 0, "controller": 0}
                clean.requests[command] = []
                for side, label in seen:
                    clean.requests[command].append((side, count[side], label))
                    count[side] += 1
                clean.ends[command] = capture(arm, ctrl, folder)
                if command == "forerun":
                    clean.lands["prestaged"] = clean.ends[command]
                elif command == "stage":
                    attach_by_hand(ctrl)
                    clean.lands["staged"] = capture(arm, ctrl, folder)
                elif command == "switch":
                    clean.lands["switched"] = clean.ends[command]
    finally:
        arm.stop()
        ctrl.stop()
        shutil.rmtree(scratch, ignore_errors=True)
    return clean


# ------------------------------------------------------------------ surprises

BUSY = ("Another operation on this or dependent resource is in progress. To retrieve status of the operation use "
        "uri: https://management.azure.com/fake-operations/0?api-version=2023-01-01")
FORBIDDEN = ("The client '1b730954-0000-4000-8000-00000000c001' does not have authorization to perform this action "
             "over scope '%s' or the scope is invalid.")
CTRL_BUSY = "Another operation is in progress for this gateway. Please try again later."


class Surprise:
    """One surprise on one changing request: the `index`th change that the
    `side` ("arm" or "controller") receives from now on.

    - busy-once / busy-always: ARM answers 409 AnotherOperationInProgress,
      to this request alone or to it and every later one on its path; the
      controller refuses it as busy ("return": false), alone or with every
      later request of the same action and fields;
    - lost: the service carries it out and the answer is lost (502); ARM
      answers the client's retry 409 AnotherOperationInProgress, the
      controller answers it as the state it is in then;
    - refused: 403, to it and every later one of its path (of its action
      and fields at the controller);
    - ctrl-c: the service takes it and the client gets KeyboardInterrupt
      instead of the answer (Ctrl-C as the request is sent).
    """

    def __init__(self, side, index, kind):
        self.side, self.index, self.kind = side, index, kind
        self.fired = False
        self.again = False  # a later change went to the same path (the same action and fields)
        self._seen = 0
        self._interrupt = threading.Event()
        self._key = None

    def plant(self, arm, ctrl, monkeypatch):
        if self.side == "arm":
            arm.change_hooks.append(self._on_arm)
        else:
            ctrl.change_hooks.append(self._on_controller)
        send = requests.adapters.HTTPAdapter.send
        surprise = self

        def interruptible(adapter, *args, **kwargs):
            answer = send(adapter, *args, **kwargs)
            if surprise._interrupt.is_set():
                surprise._interrupt.clear()
                raise KeyboardInterrupt()
            return answer

        monkeypatch.setattr(requests.adapters.HTTPAdapter, "send", interruptible)

    def lift(self, arm, ctrl):
        """Takes the surprise away: the fakes answer as the service again."""
        for fake, hook in ((arm, self._on_arm), (ctrl, self._on_controller)):
            if hook in fake.change_hooks:
                fake.change_hooks.remove(hook)
            fake.forget_scripts()
        self._interrupt.clear()

    def _count(self, key):
        """True for the surprised request; notes a later one of the same key."""
        index, self._seen = self._seen, self._seen + 1
        if index == self.index:
            self.fired, self._key = True, key
            return True
        if self.fired and key == self._key:
            self.again = True
        return False

    def _on_arm(self, fake, index, request):
        if not self._count((request.method, request.path.lower())):
            return
        path = fake.exact(request)
        if self.kind == "busy-once":
            fake.fail(request.method, path, 409, "AnotherOperationInProgress", BUSY, times=1)
        elif self.kind == "busy-always":
            fake.fail(request.method, path, 409, "AnotherOperationInProgress", BUSY, times=None)
        elif self.kind == "lost":
            fake.lose(request.method, path, 502, busy=1)
        elif self.kind == "refused":
            fake.fail(request.method, path, 403, "AuthorizationFailed", FORBIDDEN % request.path, times=None)
        else:
            self._interrupt.set()

    def _on_controller(self, fake, index, request):
        key = (request.action, sorted((k, v) for k, v in request.fields if k != "CID"))
        if not self._count(key) and not (key == self._key and self.kind in ("busy-always", "refused")):
            return
        if self.kind in ("busy-once", "busy-always"):
            fake.refuse(request.action, CTRL_BUSY)
        elif self.kind == "lost":
            fake.lose(request.action, 502)
        elif self.kind == "refused":
            fake.fail(request.action, 403)
        else:
            self._interrupt.set()
