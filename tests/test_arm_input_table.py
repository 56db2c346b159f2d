"""The table of mistakes of the Azure inputs, generated from the known-keys
tables the commands declare (kt.arm.groundwork.Common.knownKeys for the
AZURE and SPAN_ADMIN inputs, kt.arm._stage.knownKeys for the stage's, the
arguments kt.arm._qvl_widen declares): each mistake planted in each key of an
otherwise good input, one at a time, and the command run in this process
(its dry run where it has one) against fakes shared by the rows of a family.

A row holds when the run ends without a traceback and either stops with
status 1 before any change (no changing request reached the fake ARM or the
fake controller, every file of the family's folder as before, the log files
aside) with a line naming the place (and, for a value of another shape, what
the key takes and what it got), or applies the value as meant: one text where
a list of texts belongs as a list of one, null (or an empty text where a text
belongs) as the key left out, an empty list where a list may be empty as
given. A run applies a value as meant when the map the command reads equals
the map of the meant input; that input's run (made once, and its result
shared) is the row's run then.
"""
import copy
import json
import pathlib
import re
import shutil
import sys
import traceback
import types
from dataclasses import dataclass

import pytest
import retry.api
import yaml

import kt.arm.res.InputScope
import kt.core.Runmark
import kt.quorvel
from conftest import place_text
from fakes.arm import FakeArm, _is_change, arm_tls
from fakes.controller import FakeController

SUB = "5b1c0e7a-0000-4000-8000-000000000001"
HUB_SUB = "5b1c0e7a-0000-4000-8000-0000000000b0"
SECRET_ENV = "KT_TEST_TABLE_ARM_SECRET"
MADE_BY_PRESTAGE = {"Quorvel-Created-Resource": "Do-Not-Delete-Quorvel-Created-Resource"}
INPUT = "input.yaml"

# The shapes of a value, each with a value of it planted as a mistake.
SHAPES = ("text", "number", "boolean", "list", "map")
# What each declared shape takes of them ("texts" takes one text too: a list of one).
TAKES = {
    "any": set(SHAPES), "text": {"text"}, "number": {"number"}, "boolean": {"boolean"},
    "texts": {"list", "text"}, "tags": {"list"}, "maps": {"list"}, "maps_or_texts": {"list"}, "map": {"map"},
}
CHANGING_ACTIONS = ("attach", "detach", "edit", "create", "enable", "delete", "update", "disable")


# ------------------------------------------------------------------ the rows


@dataclass(frozen=True)
class Row:
    family: str
    path: tuple  # steps from the top: keys, and ints for list entries
    kind: str  # "shape:<s>", "one text", "null", "empty text", "empty list", "another word", "case", "near",
    # "moved"
    node: dict  # the key's description

    @property
    def place(self):
        return place_text(self.path)

    def __str__(self):
        return "%s-%s-%s" % (self.family, self.place, self.kind)


def keys_of(node, value, path=()):
    """(path, node) of every key the description declares that the good
    input `value` holds, walking its list entries and free names."""
    if node.get("keys") is None and node.get("each") is None:
        return
    if isinstance(value, list):
        for i, entry in enumerate(value):
            yield from keys_of(node, entry, path + (i,))
        return
    if not isinstance(value, dict):
        return
    for key, inner in (node.get("keys") or {}).items():
        if key in value:
            yield path + (key,), inner
            yield from keys_of(inner, value[key], path + (key,))
    if node.get("each") is not None:
        for key in value:
            if key not in (node.get("keys") or {}):
                yield path + (key,), dict(node["each"], free=True)
                yield from keys_of(node["each"], value[key], path + (key,))


def rows_of(family, described, good, only=None):
    """The rows of a table as knownKeys describes it (each key to what it takes)."""
    for path, node in keys_of({"keys": described}, good):
        kinds = ["shape:" + s for s in SHAPES if s not in TAKES[node["shape"]]]
        if node["shape"] == "texts":
            kinds.append("one text")
        kinds += ["null", "empty text"]
        if node["shape"] != "any":
            kinds.append("empty list")
        if node["words"]:
            kinds.append("another word")
        if not node.get("free"):
            if path[-1].upper() != path[-1]:
                kinds.append("case")
            kinds += ["near", "moved"]
        for kind in kinds:
            if only is None or kind in only:
                yield Row(family, path, kind, node)


def parent(data, path):
    for step in path[:-1]:
        data = data[step]
    return data


def planted(good, row):
    """The good input with the row's mistake, and the input it means when
    the value is to be applied (None: the run must stop)."""
    data = copy.deepcopy(good)
    holder, key = parent(data, row.path), row.path[-1]
    value = holder[key]
    meant = None
    kind = row.kind
    if kind.startswith("shape:"):
        holder[key] = {
            "text": "no" if row.node["shape"] == "boolean" else "oops",
            "number": 7,
            "boolean": True,
            "list": [value],
            "map": {"x": value},
        }[kind[6:]]
    elif kind == "one text":
        holder[key] = value[0]
        meant = copy.deepcopy(data)
        parent(meant, row.path)[key] = [value[0]]
    elif kind in ("null", "empty text"):
        holder[key] = None if kind == "null" else ""
        if kind == "null" or row.node["shape"] in ("text", "texts"):
            meant = copy.deepcopy(data)
            del parent(meant, row.path)[key]
        elif row.node["shape"] == "any":
            meant = data  # as given
    elif kind == "another word":
        # A word close to one the key takes ("VNG-ER" for "VNG_ER").
        node_word = value[-1] if isinstance(value, list) else value
        word = node_word.replace("_", "-") if "_" in node_word else node_word.lower()
        holder[key] = value[:-1] + [word] if isinstance(value, list) else word
    elif kind == "empty list":
        holder[key] = []
        if row.node["shape"] in ("texts", "tags", "maps", "maps_or_texts") and not row.node["filled"]:
            meant = data  # as given
    elif kind in ("case", "near"):
        other = key.upper() if kind == "case" else key + "s"
        holder[other] = holder.pop(key)
    elif kind == "moved":
        move(data, row.path)
    return data, meant


def planted_places(row, good):
    """The places a stop line may name: the key's own, and the place the
    mistake put it at."""
    places = [row.place]
    if row.kind in ("case", "near"):
        key = row.path[-1].upper() if row.kind == "case" else row.path[-1] + "s"
        places.append(place_text(row.path[:-1] + (key,)))
    if row.kind == "moved":
        places.append(move(copy.deepcopy(good), row.path))
    return places


def move(data, path):
    """Puts the key one map up (past a list), or, at the top or where that
    map holds the key already, into a section that does not read it;
    returns its new place."""
    key = path[-1]
    value = parent(data, path).pop(key)
    steps = list(path[:-1])
    while steps and isinstance(steps[-1], int):
        steps.pop()
    up = tuple(steps[:-1])
    target = data
    for step in up:
        target = target[step]
    if not path[:-1] or key in target:
        up = ("alert",) if key == "config" else ("config",)
        target = data.setdefault(up[0], {})
    target[key] = value
    return place_text(up + (key,))


# ------------------------------------------------------------------ runs


@dataclass
class Outcome:
    status: object
    text: str
    crash: str = ""
    changes: tuple = ()
    files_changed: tuple = ()


def normalised(text, bench):
    text = re.sub(r"\d{4}-\d\d-\d\d[ T]\d\d:\d\d:\d\d(,\d+)?", "<time>", text)
    return text.replace(str(bench.cwd), "<cwd>")


class Bench:
    """The fakes and the folder a family's rows share, made afresh after a
    row that changed something (a fault that row reports)."""

    def __init__(self, family, tls, folder):
        self.family, self.tls, self.cwd = family, tls, folder
        self.arm = self.ctrl = None
        self.start()

    def start(self):
        self.stop()
        self.arm = FakeArm(self.tls).start()
        self.ctrl = FakeController(self.tls).start()
        if self.cwd.exists():
            shutil.rmtree(self.cwd)
        self.cwd.mkdir(parents=True)
        self.family.landscape(self)
        self.good = self.family.good_input(Ids(self.arm.client_id, self.arm.tenant_id, self.ctrl.address, self.cwd))
        # Meant input (as JSON) -> its Outcome, kept across a fresh start: a
        # run that changes things starts from the same landscape.
        self.meant_runs = getattr(self, "meant_runs", {})
        self.dirty = False

    def stop(self):
        for fake in (self.arm, self.ctrl):
            if fake is not None:
                fake.stop()
        self.arm = self.ctrl = None

    @property
    def env(self):
        env = dict(self.arm.env)
        env[SECRET_ENV] = self.arm.client_secret
        env["quorvel_controller_user"] = self.ctrl.user
        env["quorvel_controller_password"] = self.ctrl.password
        for prefix, sub in (("AZURE_", SUB), ("ARM_", None)):
            if sub:
                env[prefix + "SUBSCRIPTION_ID"] = sub
            env[prefix + "TENANT_ID"] = self.arm.tenant_id
            env[prefix + "CLIENT_ID"] = self.arm.client_id
            env[prefix + "CLIENT_SECRET"] = self.arm.client_secret
        return env

    def files(self):
        out = {}
        for path in sorted(self.cwd.rglob("*")):
            rel = path.relative_to(self.cwd)
            if path.is_file() and "log" not in rel.parts[:-1] and not rel.name.endswith(".log") and \
                    rel.name != INPUT:
                out[str(rel)] = path.read_bytes()
        return out


def dry_flags():
    """The classes whose dry-run flag a command sets for the rest of the process."""
    import kt.arm.foreruncore
    import kt.arm.handover
    import kt.arm.io
    import kt.arm.meshkeeper
    import kt.arm.sweeper
    import kt.arm.terraform
    import kt.aws
    return [kt.aws.Aws, kt.arm.terraform.Terraform, kt.arm.sweeper.CleanUp, kt.arm.handover.Cutover,
            kt.arm.foreruncore.Forerun, kt.arm.meshkeeper.VnetManager, kt.arm.io.ArmIO]


def fresh_process_state():
    for cls, names in ((kt.arm.res.InputScope.InputScope, ("instance", "logger", "subscriptionMap", "dry_run")),
                       (kt.core.Runmark.Runmark, ("instance", "status"))):
        for name in names:
            if name in cls.__dict__:
                delattr(cls, name)
    for cls in dry_flags():
        if "DryRun" in cls.__dict__:
            cls.DryRun = False


def run(bench, data, capsys, monkeypatch, where):
    """Runs the family's command on `data` written to `where`/input.yaml."""
    family = bench.family
    path = where / INPUT
    family.write(path, data)
    fresh_process_state()
    files = bench.files()
    arm_count, ctrl_count = len(bench.arm.requests), len(bench.ctrl.requests)
    monkeypatch.chdir(bench.cwd)
    monkeypatch.setattr(sys, "argv", [family.module] + family.args(path, data))
    family.prepare(bench, monkeypatch)
    capsys.readouterr()
    crash, status = "", None
    try:
        family.main()
    except SystemExit as ended:
        status = ended.code
    except BaseException:  # noqa: B902 - a traceback is what the row looks for
        crash = traceback.format_exc()
    out = capsys.readouterr()
    text = out.out + out.err
    changes = tuple((r.method, r.path) for r in bench.arm.requests[arm_count:] if _is_change(r))
    changes += tuple(("controller", r.action) for r in bench.ctrl.requests[ctrl_count:]
                     if r.action and r.action.startswith(CHANGING_ACTIONS))
    after = bench.files()
    files_changed = tuple(sorted(k for k in set(files) | set(after) if files.get(k) != after.get(k)))
    fresh_process_state()
    return Outcome(status, normalised(text, bench).replace(str(path), "<input>"), crash, changes, files_changed)


def read_map(bench, data, where):
    """The map the command reads of `data`, or None when reading it stops."""
    path = where / INPUT
    bench.family.write(path, data)
    try:
        return bench.family.read(path)
    except SystemExit:
        return None


# ------------------------------------------------------------------ the families


def add_switch_landscape(arm, ctrl, account):
    """One VNet "plain" ready for a switch: a subnet on a table the switch
    replaces, one on the default table, the controller's peering, a hub
    connection and a lock; its spoke gateway known to the controller."""
    rt = lambda name: "/subscriptions/%s/resourceGroups/rg-app/providers/Microsoft.Network/routeTables/%s" % (SUB, name)  # noqa: E731
    transit = arm.add_vnet(SUB, "rg-transit", "transit-vnet", ["10.10.0.0/16"])
    hub = arm.add_hub(HUB_SUB, "rg-hub", "hub-east")
    vid = arm.add_vnet(SUB, "rg-app", "plain", ["10.1.0.0/16"])
    for table, tags in [("plain-main-1", None), ("plain-main-2", None), ("plain-rt-default", MADE_BY_PRESTAGE),
                        ("plain-web", None),
                        ("plain-web-qv", {"Org_RT": "org_plain-web"})]:
        arm.add_route_table(SUB, "rg-app", table, tags=tags, disable_bgp_route_propagation=True)
    arm.add_subnet(vid, "web", "10.1.1.0/24", route_table=rt("plain-web"))
    arm.add_subnet(vid, "app", "10.1.2.0/24", route_table=rt("plain-rt-default"))
    arm.add_subnet(vid, "bare", "10.1.3.0/24")
    arm.peer(vid, transit, "qv-peer-plain", "transit-to-plain", useRemoteGateways=True)
    arm.add_hub_connection(hub, "conn-plain", vid, enableInternetSecurity=True)
    arm.add_lock(vid, "plain-lock")
    ctrl.add_gateway("gw-plain", account_name="azure-app", vpc_id="plain:rg-app", include_cidr_list=["10.1.0.0/16"])
    ctrl.spoke_attachments[("gw-plain", "transit-east")] = "plain-old:rg-app"
    ctrl.add_gateway("transit-east", account_name="azure-transit", vpc_id="transit-vnet:rg-transit", transit=True)
    ctrl.add_gateway("transit-west", transit=True)
    ctrl.routes["transit-west"] = ["10.1.0.0/16", "10.201.1.0/24"]
    ctrl.add_account("azure-transit", arm_subscription_id=SUB, arm_ad_client_id=arm.client_id,
                     arm_ad_tenant_id=arm.tenant_id)
    account.mkdir(parents=True, exist_ok=True)
    (account / "plain.tf").write_text('module "plain" {\n  source  = "../module_azure_brownfield_spoke_vnet"\n'
                                      '  cutover = false\n}\n')


@dataclass
class Ids:
    """What a good input names of the fakes and the folder."""
    client_id: str
    tenant_id: str
    controller: str
    folder: object


def azure_input(ids):
    """An AZURE input holding every key of the table, each with a good value."""
    tag = [{"key": "migrated", "value": "yes"}]
    return {
        "label": "AZURE",
        "quorvel": {"controller_ip": ids.controller, "controller_private_ip": "10.0.0.10",
                    "tf_controller_access": {"mode": "ENV"}},
        "terraform": {
            "terraform_output": str(ids.folder / "out"), "account_folder": "id", "tmp_folder_id": "NONE",
            "tf_cloud": "org-ws", "module_name": "module_azure_brownfield_spoke_vnet", "enable_s3_backend": False,
            "module_source": "../module_azure_brownfield_spoke_vnet", "regenerate_common_tf": False,
            "quorvel_account": {"account_name": "ops"},
            "azurerm": [{"alias": "app_prod", "account_name": "app-prod", "arm_subscription_id": SUB,
                         "arm_application_secret_env": SECRET_ENV, "arm_application_id": ids.client_id,
                         "arm_directory_id": ids.tenant_id}],
        },
        "config": {"allow_vpc_cidrs": ["10.0.0.0/8"], "configure_gw_name": True,
                   "configure_spoke_advertisement": False, "enable_spoke_split_cidr": False,
                   "configure_private_subnet": False, "subnet_tags": tag, "route_table_tags": tag},
        "alert": {"check_gateway_existence": False, "vnet_name_length": 64, "vnet_peering": False,
                  "vcpu_limit": False},
        "azure_cred": {
            "quorvel": {"arm_application_secret_env": SECRET_ENV, "arm_application_id": ids.client_id,
                        "arm_directory_id": ids.tenant_id},
            "app": {"arm_application_secret_env": SECRET_ENV, "arm_application_secret_data_src": "vault",
                    "arm_application_id": ids.client_id, "arm_directory_id": ids.tenant_id,
                    "arm_subscription_id": [SUB]},
        },
        "account_info": [{
            "subscription_id": SUB, "account_name": "app-prod", "tf_provider_alias": "app_prod",
            "vwan": {"subscription_id": HUB_SUB, "resource_group": "rg-hub", "vhub": "hub-east"},
            "hpe": True, "max_hpe_performance": False, "onboard_account": False,
            "vnets": [{"vnet_name": "plain", "spoke_gw_name": "gw-plain", "transit_gw_name": "transit-east",
                       "spoke_gw_tags": tag, "spoke_gw_size": "Standard_B2ms", "hpe": True,
                       "max_hpe_performance": False, "inspection": False, "domain": "prod",
                       "qvl_cidr": "10.201.1.0/24"}],
        }],
        "forerun": {"default_route_table": "rt-default"},
        "cutover": {"transit_peerings": {"transit-east": "transit-west"}, "delete_vnet_lock": True},
        "cleanup": {"resources": ["PEERING", "VNG_ER"], "delete_vnet_lock": False},
        "s3": {"name": "kt-table-store", "account": "123456789012", "region": "us-east-1", "role_name": "kt-s3"},
    }


class YamlFamily:
    dry = True
    only = None  # the kinds of mistake a value of this family can hold (None: every kind)

    def prepare(self, bench, monkeypatch):
        pass

    def write(self, path, data):
        path.write_text(yaml.safe_dump(data, sort_keys=False))

    def read(self, path):
        from kt.arm.groundwork import Common
        return Common.convert_yaml_to_json(str(path))

    def description(self):
        from kt.arm.groundwork import Common
        return Common.knownKeys(self.label)


class Switch(YamlFamily):
    name, module, label = "cutover", "kt.arm.cutover", "AZURE"

    def main(self):
        import kt.arm._cutover
        kt.arm._cutover.main()

    def args(self, path, data):
        return ["--yaml_file", str(path), "--dry_run"]

    def landscape(self, bench):
        add_switch_landscape(bench.arm, bench.ctrl, bench.cwd / "out" / SUB)

    good_input = staticmethod(azure_input)


class Prestage(Switch):
    name, module = "forerun", "kt.arm.forerun"

    def main(self):
        import kt.arm._forerun
        kt.arm._forerun.main()


class Cleanup(Switch):
    name, module = "cleanup", "kt.arm.cleanup"

    def main(self):
        import kt.arm._cleanup
        kt.arm._cleanup.main()

    def landscape(self, bench):
        super().landscape(bench)
        account = bench.cwd / "out" / SUB
        (account / "plain.tf").write_text((account / "plain.tf").read_text().replace("false", "true"))
        # Switched: the subnets on the staged tables.
        vid, tables = bench.arm.vnet_id(SUB, "rg-app", "plain"), "/subscriptions/%s/resourceGroups/rg-app/" % SUB
        for subnet, table in (("web", "plain-web-qv"), ("app", "plain-main-1"), ("bare", "plain-main-2")):
            bench.arm.associate(vid + "/subnets/" + subnet,
                                tables + "providers/Microsoft.Network/routeTables/" + table)
        (account / "tmp").mkdir()
        (account / "tmp" / "revert.json").write_text(json.dumps(
            {"vnetid-tf-size": {}, "gw_adv_cidr": {}, "peering_prop": {}, "vhc_list": {}}))


class Revert(Cleanup):
    """The switch's revert, from a record that holds nothing yet."""
    name = "revert"

    def main(self):
        import kt.arm._cutover
        kt.arm._cutover.main()

    def args(self, path, data):
        return ["--yaml_file", str(path), "--revert", "--dry_run"]

    def landscape(self, bench):
        super().landscape(bench)
        # A file saying cutover = true that the record does not hold fails a
        # revert: this record holds nothing of plain, nor does its file.
        tf = bench.cwd / "out" / SUB / "plain.tf"
        tf.write_text(tf.read_text().replace("cutover = true", "cutover = false"))


class SpanAzure(Switch):
    name, module = "span_admin_azure", "kt.arm.span_admin"

    def main(self):
        import kt.arm._span_admin
        kt.arm._span_admin.main()

    def args(self, path, data):
        return ["--dry_run", str(path)]


class SpanAdmin(SpanAzure):
    name, label = "span_admin", "SPAN_ADMIN"

    def landscape(self, bench):
        arm = bench.arm
        arm.add_vnet(SUB, "rg-a", "vnet-a", ["10.10.0.0/16"], subnets={"app": "10.10.1.0/24"})
        hub = arm.add_hub(SUB, "rg-hub", "hub-east")
        arm.add_hub_connection(hub, "conn-c", arm.add_vnet(SUB, "rg-c", "vnet-c", ["10.30.0.0/16"]))

    @staticmethod
    def good_input(ids):
        return {
            "label": "SPAN_ADMIN",
            "log_output": str(ids.folder / "logs"),
            "vnet_cidr": [{
                "arm_subscription_id": SUB, "arm_directory_id": ids.tenant_id, "arm_application_id": ids.client_id,
                "arm_application_secret_env": SECRET_ENV,
                "vwan": {"subscription_id": SUB, "resource_group": "rg-hub", "vhub": "hub-east"},
                "vnets": {"vnet-a": "10.11.0.0/16", "vnet-c": "10.31.0.0/16,10.32.0.0/16"},
            }],
        }


class Stage(YamlFamily):
    """The stage, forward: it has no dry run, so a value applied as meant
    changes the fakes (which are made afresh after it)."""
    name, module, dry = "stage", "kt.arm.stage", False

    def main(self):
        import kt.arm._stage
        kt.arm._stage.main()

    def args(self, path, data):
        return [str(path), "--ctrl_user", "admin"]

    def prepare(self, bench, monkeypatch):
        import kt.arm._stage
        monkeypatch.setattr(kt.arm._stage, "getpass", types.SimpleNamespace(getpass=lambda prompt: bench.ctrl.password))

    def read(self, path):
        import kt.arm._stage
        return kt.arm._stage.readInput(str(path))

    def description(self):
        import kt.arm._stage
        return kt.arm._stage.knownKeys()

    def landscape(self, bench):
        arm = bench.arm
        arm.add_vnet(SUB, "rg-app", "vnet-app1", ["10.1.0.0/16"], subnets={"web": "10.1.1.0/24"})
        (bench.cwd / "rt.json").write_text(json.dumps({SUB: [
            {"name": "vnet-app1-main-1", "resource_group": "rg-app", "location": "eastus"}]}))

    @staticmethod
    def good_input(ids):
        return {
            "controller_ip": ids.controller, "acc_name": "azure-app", "aws_region": "eastus",
            "transit_gw": "transit-east", "trevik_az1": ["10.1.255.240/28", "-az-1"],
            "trevik_az2": ["10.1.255.240/28", "-az-2"], "spoke_routes": ["10.0.0.0/8"], "trevik_mode": True,
            "vnets": [{"vnet_name": "vnet-app1", "resource_group": "rg-app", "spoke_gw_name": "azu-use-app1-gw",
                       "qvl_cidr": "10.200.1.0/24"}],
        }


class QvlWiden(Stage):
    """The product-CIDR command: its input is its command line, three texts."""
    name, module = "qvl_widen", "kt.arm.qvl_widen"
    only = {"empty text", "shape:list", "shape:map"}

    def main(self):
        import kt.arm._qvl_widen
        kt.arm._qvl_widen.main()

    def write(self, path, data):
        pass

    def read(self, path):
        return None

    def args(self, path, data):
        def text(value):
            # A list on a command line: its values and the first again, joined by commas.
            if isinstance(value, list):
                return ",".join(text(v) for v in value + value[:1])
            return json.dumps(value) if isinstance(value, dict) else str(value)
        return [text(data[k]) for k in ("subscriptionId", "vnetName", "cidr")]

    def prepare(self, bench, monkeypatch):
        pass

    def description(self):
        import kt.arm._qvl_widen
        return kt.arm._qvl_widen.knownKeys()

    def landscape(self, bench):
        bench.arm.add_vnet(SUB, "rg-c", "vnet-c", ["10.30.0.0/16"])

    @staticmethod
    def good_input(ids):
        return {"subscriptionId": SUB, "vnetName": "vnet-c", "cidr": "10.31.0.0/16"}


FAMILIES = {f.name: f for f in (Switch(), Revert(), Prestage(), Cleanup(), SpanAzure(), SpanAdmin(), Stage(),
                                 QvlWiden())}
# The rows, from the tables as the build declares them; the keys a good input
# holds do not depend on the fakes it names.
ROWS = [row for family in FAMILIES.values()
        for row in rows_of(family.name, family.description(),
                           family.good_input(Ids("client", "tenant", "controller", pathlib.Path("/"))), family.only)]


# ------------------------------------------------------------------ fixtures


@pytest.fixture(scope="module")
def benches(tmp_path_factory):
    """bench(family): the family's Bench, made at its first row."""
    tls = arm_tls(tmp_path_factory)
    patch = pytest.MonkeyPatch()
    patch.setenv("REQUESTS_CA_BUNDLE", str(tls.ca_file))
    for name in ("NO_PROXY", "no_proxy"):
        patch.setenv(name, "127.0.0.1,localhost")
    root = tmp_path_factory.mktemp("table")
    made = {}

    def bench(name):
        if name not in made:
            made[name] = Bench(FAMILIES[name], tls, root / name)
        elif made[name].dirty:
            made[name].start()
        for key, value in made[name].env.items():
            patch.setenv(key, value)
        return made[name]

    yield bench
    for made_bench in made.values():
        made_bench.stop()
    patch.undo()


@pytest.fixture
def no_pauses(monkeypatch):
    pauses = types.SimpleNamespace(sleep=lambda seconds: None)
    monkeypatch.setattr(kt.quorvel, "time", pauses)
    monkeypatch.setattr(retry.api, "time", pauses)
    for cls in dry_flags():
        monkeypatch.setattr(cls, "DryRun", cls.__dict__.get("DryRun", False))


# ------------------------------------------------------------------ the test


# A line that names a value of another shape says what the key takes and what
# it got; the refusals of an id that YAML read as a number and of an output
# folder that is none say it in their own words.
SAYS_WHAT = (re.compile(r" takes .*, got "), re.compile(r" as text: quote it .*read as "),
             re.compile(r"needs a folder.* at .*, not "))


def stopped_line(outcome, places, shape):
    for line in outcome.text.splitlines():
        if any(p in line for p in places) and (not shape or any(r.search(line) for r in SAYS_WHAT)):
            return line
    return None


@pytest.mark.parametrize("row", ROWS, ids=str)
def test_a_mistake_in_an_azure_input_stops_before_any_change_or_is_applied_as_meant(
        row, benches, no_pauses, capsys, monkeypatch, tmp_path):
    bench = benches(row.family)
    data, meant = planted(bench.good, row)
    row_map = read_map(bench, data, tmp_path)
    applied = meant is not None and row_map is not None and read_map(bench, meant, tmp_path) == row_map
    if row.kind == "one text":
        assert applied, "one text is not read as a list of one"
    if applied:
        key = json.dumps(meant, sort_keys=True, default=str)
        if key not in bench.meant_runs:
            bench.meant_runs[key] = run(bench, meant, capsys, monkeypatch, tmp_path)
        outcome = bench.meant_runs[key]
    else:
        outcome = run(bench, data, capsys, monkeypatch, tmp_path)
    bench.dirty = bool(outcome.changes or outcome.files_changed)

    assert not outcome.crash and "Traceback" not in outcome.text, outcome.crash or outcome.text
    if bench.family.dry or not applied:
        assert not outcome.changes, outcome.changes
        assert not outcome.files_changed, outcome.files_changed
    if not applied:
        assert outcome.status == 1, "the run went on (status %s): %s" % (outcome.status, outcome.text[-3000:])
        places = planted_places(row, bench.good)
        if len(row.path) > 1 and isinstance(row.path[-2], int) and row.node["shape"] == "text":
            # A key/value entry without one of them is named as the entry.
            places.append(place_text(row.path[:-1]) + " takes a key/value map, got a map without")
        line = stopped_line(outcome, places, row.kind.startswith("shape:"))
        assert line, "no line names %s: %s" % (" or ".join(places), outcome.text[-3000:])


@pytest.mark.parametrize("family", list(FAMILIES))
def test_each_good_input_runs_to_its_end(family, benches, no_pauses, capsys, monkeypatch, tmp_path):
    bench = benches(family)
    outcome = run(bench, bench.good, capsys, monkeypatch, tmp_path)
    bench.dirty = True
    assert not outcome.crash, outcome.crash
    assert outcome.status == 0, outcome.text[-4000:]
    assert bench.family.dry is not bool(outcome.changes)
    if bench.family.dry:
        assert not outcome.files_changed


def _entry(data):
    return data["account_info"][0]


def _alias(field):
    def change(data):
        _entry(data).pop("tf_provider_alias")
        _entry(data)[field] = "app prod"
    return change


def _repeat_subscription(data):
    again = copy.deepcopy(_entry(data))
    again["vnets"][0]["vnet_name"] = "other"
    data["account_info"].append(again)


def _repeat_vnet(data):
    again = dict(_entry(data)["vnets"][0], qvl_cidr="10.201.9.0/24")
    _entry(data)["vnets"].append(again)


# What a switch writes as a name into a file, and what must be unique, is
# checked with every other value before the first change of a real run.
BEFORE_ANY_CHANGE = [
    pytest.param(_alias("account_name"), "account_info[0].account_name takes a Terraform name", id="account-name-alias"),
    pytest.param(lambda data: _entry(data).update(tf_provider_alias="app prod"),
                 "account_info[0].tf_provider_alias takes a Terraform name", id="provider-alias"),
    pytest.param(lambda data: (data["terraform"].update(account_folder="name"), _entry(data).update(account_name="..")),
                 "account_info[0].account_name takes a folder name", id="account-folder"),
    pytest.param(lambda data: _entry(data)["vnets"][0].update(vnet_name="rg/plain"),
                 "account_info[0].vnets[0].vnet_name takes a VNet name", id="vnet-file-name"),
    pytest.param(_repeat_subscription, "account_info[1].subscription_id repeats subscription %s of account_info[0]" % SUB,
                 id="subscription-twice"),
    pytest.param(_repeat_vnet, "account_info[0].vnets[1].vnet_name repeats vnet plain of account_info[0].vnets[0]",
                 id="vnet-twice"),
]


@pytest.mark.parametrize("change, line", BEFORE_ANY_CHANGE)
def test_a_name_written_into_a_file_and_a_repeat_stop_the_switch_before_any_change(
        change, line, benches, no_pauses, capsys, monkeypatch, tmp_path):
    bench = benches("cutover")
    data = copy.deepcopy(bench.good)
    change(data)
    monkeypatch.setattr(Switch, "args", lambda self, path, data: ["--yaml_file", str(path)])
    outcome = run(bench, data, capsys, monkeypatch, tmp_path)
    bench.dirty = bool(outcome.changes or outcome.files_changed)
    assert not outcome.crash, outcome.crash
    assert (outcome.status, outcome.changes, outcome.files_changed) == (1, (), ()), outcome.text[-3000:]
    assert line in outcome.text



def _paths_held(value, path=()):
    """Every place of a key in a good input, through maps and list entries."""
    if isinstance(value, dict):
        for key, inner in value.items():
            yield path + (key,)
            yield from _paths_held(inner, path + (key,))
    elif isinstance(value, list):
        for i, entry in enumerate(value):
            yield from _paths_held(entry, path + (i,))


@pytest.mark.parametrize("family", list(FAMILIES))
def test_the_table_plants_a_mistake_in_every_key_the_good_input_holds(family):
    """Guards the rows above: a description that is not the command's (none,
    or another command's) would leave its keys without rows, and the table
    would pass with nothing tried. The keys inside a value taken as a whole
    (a map whose keys the command does not read, as tf_controller_access)
    are not rows."""
    fam = FAMILIES[family]
    rows = {row.path: row.node for row in ROWS if row.family == family}
    whole = [path for path, node in rows.items() if node.get("keys") is None and node.get("each") is None]
    held = set(_paths_held(fam.good_input(Ids("client", "tenant", "controller", pathlib.Path("/")))))
    missing = [path for path in held - set(rows) if not any(path[:len(w)] == w for w in whole)]
    assert rows and not missing, sorted(map(shown, missing))
