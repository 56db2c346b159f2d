"""The Azure traffic-switch command (kt.arm.cutover) against the fake ARM, the
fake controller and, for the S3 copy of the account folder, a moto server.

A switch and its revert run as their own processes through the launcher; the
cases that stop a run midway, revert twice or check the guards and the exit
statuses run the command's main in this process, with the controller pauses
patched away.
"""
import json
import logging
import os
import pathlib
import shlex
import subprocess
import sys
import types

import boto3
import pytest
import retry.api
import yaml

import kt.arm._cutover
import kt.arm.res.InputScope
import kt.core.Runmark
import kt.quorvel
from azure.mgmt.network.operations import HubVirtualNetworkConnectionsOperations as HubConnections
from azure.mgmt.network.operations import VirtualNetworkPeeringsOperations as Peerings
from fakes.arm import ArmError
from fakes.controller import controller  # noqa: F401  (fixture)

pytest.importorskip("moto.server")
from fakes.awsserver import moto_server  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parent.parent
SAMPLE = ROOT / "examples" / "azure" / "cutover.yaml"

SUB = "5b1c0e7a-0000-4000-8000-000000000001"
HUB_SUB = "5b1c0e7a-0000-4000-8000-0000000000b0"
SECRET_ENV = "KT_TEST_CUTOVER_SECRET"
ACCOUNT = "123456789012"
BUCKET = "kt-cutover-test"
STAGED = "cutover = false"

# VNet -> (address space, spoke gateway, its advertised CIDRs at the controller, Quorvel CIDR)
VNETS = {
    "plain": ("10.1.0.0/16", "gw-plain", ["10.1.0.0/16"], "10.201.1.0/24"),
    "er": ("10.2.0.0/16", "gw-er", [], "10.201.2.0/24"),
    "vpn": ("10.3.0.0/16", "gw-vpn", ["10.3.0.0/16", "10.99.0.0/24"], "10.201.3.0/24"),
}


def tf_text(name):
    return 'module "%s" {\n  source  = "../module_azure_brownfield_spoke_vnet"\n  %s\n}\n' % (name, STAGED)


def rt_id(name, rg="rg-app"):
    return "/subscriptions/%s/resourceGroups/%s/providers/Microsoft.Network/routeTables/%s" % (SUB, rg, name)


# ------------------------------------------------------------------ landscape


class Landscape:
    """Three configured VNets ready for a switch: "plain" (a subnet on a route
    table the migration replaces, one on the default table, a peering using the
    remote gateway, a product peering, a hub connection and a lock), "er" (an
    ExpressRoute gateway, its peering left alone) and "vpn" (a VPN gateway, its
    tables' propagation never touched), beside VNets that are not configured."""

    def __init__(self, arm, ctrl, folder):
        self.arm, self.ctrl, self.folder = arm, ctrl, folder
        # The gateways' attachments, with the tables each was attached with,
        # are more than the controller documents of its listing: with them the
        # revert gives each gateway its own tables back.
        ctrl.list_extras = True
        self.account = folder / "out" / SUB
        shared = arm.add_vnet(SUB, "rg-shared", "shared", ["10.9.0.0/16"])
        self.transit = arm.add_vnet(SUB, "rg-transit", "transit-vnet", ["10.10.0.0/16"])
        self.hub = arm.add_hub(HUB_SUB, "rg-hub", "hub-east")
        self.ids = {}
        for name, (space, gw, adv, qvl) in VNETS.items():
            subnets = {"GatewaySubnet": "%s/27" % space.replace("0.0/16", "255.0")} if name != "plain" else {}
            vid = arm.add_vnet(SUB, "rg-app", name, [space], subnets=subnets)
            self.ids[name] = vid
            for table, tags in [
                (name + "-main-1", None), (name + "-main-2", None), (name + "-rt-default", None),
                (name + "-web", None), (name + "-web-qv", {"Org_RT": "org_%s-web" % name}),
            ]:
                arm.add_route_table(SUB, "rg-app", table, tags=tags, disable_bgp_route_propagation=True)
            base = space.split(".")
            arm.add_subnet(vid, "web", "%s.%s.1.0/24" % tuple(base[:2]), route_table=rt_id(name + "-web"))
            arm.add_subnet(vid, "app", "%s.%s.2.0/24" % tuple(base[:2]), route_table=rt_id(name + "-rt-default"))
            arm.add_peering(vid, name + "-to-shared", shared, useRemoteGateways=True)
            arm.add_peering(vid, "qv-peer-" + name, self.transit, useRemoteGateways=True)
            ctrl.add_gateway(gw, account_name="azure-app", vpc_id=name + ":rg-app", include_cidr_list=adv)
            ctrl.spoke_attachments[(gw, "transit-east")] = "%s-old:rg-app" % name
            self.account.mkdir(parents=True, exist_ok=True)
            (self.account / (name + ".tf")).write_text(tf_text(name))
        arm.add_gateway(SUB, "rg-app", "er-gw", self.ids["er"], gateway_type="ExpressRoute")
        arm.add_gateway(SUB, "rg-app", "vpn-gw", self.ids["vpn"], gateway_type="Vpn")
        self.connections = {
            name: arm.add_hub_connection(self.hub, "conn-" + name, self.ids[name], enableInternetSecurity=True)
            for name in ("plain", "vpn")
        }
        arm.add_vnet(SUB, "rg-app", "not-configured", ["10.50.0.0/16"])
        arm.add_lock(self.ids["plain"], "plain-lock")
        arm.add_lock(self.transit, "transit-lock")

        ctrl.add_gateway("transit-east", account_name="azure-transit", vpc_id="transit-vnet:rg-transit", transit=True)
        ctrl.add_gateway("transit-west", transit=True)
        ctrl.add_account("azure-transit", arm_subscription_id=SUB, arm_ad_client_id=arm.client_id,
                         arm_ad_tenant_id=arm.tenant_id)
        ctrl.routes["transit-west"] = [c for (space, _, _, qvl) in VNETS.values() for c in (space, qvl)]

    def input(self, **changes):
        data = {
            "label": "AZURE",
            "quorvel": {"controller_ip": self.ctrl.address},
            "terraform": {"terraform_output": str(self.folder / "out"), "account_folder": "id"},
            "config": {"allow_vpc_cidrs": ["10.0.0.0/8"], "configure_gw_name": True},
            "azure_cred": {
                "quorvel": {
                    "arm_application_secret_env": SECRET_ENV,
                    "arm_application_id": self.arm.client_id,
                    "arm_directory_id": self.arm.tenant_id,
                }
            },
            "forerun": {"default_route_table": "rt-default"},
            "cutover": {"transit_peerings": {"transit-east": "transit-west"}, "delete_vnet_lock": True},
            "account_info": [
                {
                    "subscription_id": SUB,
                    "account_name": "app-prod",
                    "vwan": {"subscription_id": HUB_SUB, "resource_group": "rg-hub", "vhub": "hub-east"},
                    "hpe": True,
                    "max_hpe_performance": False,
                    "vnets": [
                        {"vnet_name": name, "spoke_gw_name": gw, "transit_gw_name": "transit-east", "qvl_cidr": qvl}
                        for name, (_, gw, _, qvl) in VNETS.items()
                    ],
                }
            ],
        }
        data.update(changes)
        path = self.folder / "cutover.yaml"
        path.write_text(yaml.safe_dump(data, sort_keys=False))
        return path

    # ---------------------------------------------------------------- reading back

    def state(self):
        """What a revert restores, read from the fakes and the account folder."""
        arm = self.arm
        out = {}
        for name, vid in self.ids.items():
            out[name + " subnets"] = {
                s["name"]: (s["properties"].get("routeTable") or {}).get("id", "").rsplit("/", 1)[-1]
                for s in arm.subnets_of(vid)
            }
            out[name + " peerings"] = sorted(
                (p["name"], p["properties"]["remoteVirtualNetwork"]["id"].lower(),
                 p["properties"]["useRemoteGateways"], p["properties"]["allowGatewayTransit"])
                for p in arm.peerings_of(vid)
            )
            out[name + ".tf"] = (self.account / (name + ".tf")).read_text()
        out["connections"] = sorted(
            (c["name"], c["properties"]["remoteVirtualNetwork"]["id"].lower(), c["properties"]["enableInternetSecurity"])
            for c in (arm.get(cid) for cid in self.connections.values()) if c is not None
        )
        out["advertised"] = {g: list(e["include_cidr_list"]) for g, e in self.ctrl.gateways.items()}
        out["attached"] = dict(self.ctrl.spoke_attachments)  # (spoke, transit) -> route tables
        out["propagation"] = {
            n: arm.get(rt_id(n))["properties"]["disableBgpRoutePropagation"]
            for v in self.ids for n in (v + "-main-1", v + "-main-2", v + "-web-qv")
        }
        return out

    def add_network_group_table(self):
        """Adds to "er" a subnet "db" on a table of the network resource group
        rg-net, the table's staged copy "er-db-qv" (in the VNet's group, where
        the switch reads it) and, in rg-app, an unrelated table of the same
        name. Returns the id of the subnet's table."""
        arm = self.arm
        table = arm.add_route_table(SUB, "rg-net", "er-db")
        arm.add_route_table(SUB, "rg-app", "er-db")
        arm.add_route_table(SUB, "rg-app", "er-db-qv", tags={"Org_RT": "org_er-db"}, disable_bgp_route_propagation=True)
        arm.add_subnet(self.ids["er"], "db", "10.2.3.0/24", route_table=table)
        return table

    def whole(self):
        """state(), with what it leaves out: each subnet's table by its full
        id, the propagation setting of every route table, every hub
        connection's properties, and the locks of the VNets and the transit
        gateway's VNet."""
        arm = self.arm
        out = self.state()
        for name, vid in self.ids.items():
            out[name + " tables"] = {
                s["name"]: (s["properties"].get("routeTable") or {}).get("id", "").lower() for s in arm.subnets_of(vid)
            }
        with arm._lock:
            tables = [d["id"] for d in arm.resources.values() if d["type"] == "Microsoft.Network/routeTables"]
        out["all propagation"] = {t.lower(): arm.get(t)["properties"]["disableBgpRoutePropagation"] for t in tables}
        out["connection properties"] = {
            cid.rsplit("/", 1)[-1]: {k: v for k, v in doc["properties"].items() if k != "provisioningState"}
            for cid, doc in ((cid, arm.get(cid)) for cid in self.connections.values()) if doc is not None
        }
        out["locks"] = sorted(
            lock["id"].lower() for vid in list(self.ids.values()) + [self.transit] for lock in arm.locks_at(vid))
        return out

    @property
    def record_file(self):
        return self.account / "tmp" / "revert.json"

    def record(self):
        return json.loads(self.record_file.read_text())


@pytest.fixture
def land(arm, controller, tmp_path):  # noqa: F811
    return Landscape(arm, controller, tmp_path)


# ------------------------------------------------------------------ S3


@pytest.fixture(scope="module")
def moto_url():
    with moto_server() as url:
        yield url


def s3_client(url):
    return boto3.client("s3", endpoint_url=url, region_name="us-east-1",
                        aws_access_key_id="testing", aws_secret_access_key="testing")


def s3_keys(url):
    listing = s3_client(url).list_objects_v2(Bucket=BUCKET)
    return sorted(item["Key"] for item in listing.get("Contents", []))


# ------------------------------------------------------------------ runs


def child_env(land, moto_url=None):
    env = dict(os.environ)
    env.update(land.arm.env)
    env.update(
        quorvel_controller_user=land.ctrl.user,
        quorvel_controller_password=land.ctrl.password,
        AWS_ACCESS_KEY_ID="testing",
        AWS_SECRET_ACCESS_KEY="testing",
        AWS_DEFAULT_REGION="us-east-1",
        AWS_CONFIG_FILE=os.devnull,
        AWS_SHARED_CREDENTIALS_FILE=os.devnull,
        AWS_EC2_METADATA_DISABLED="true",
    )
    env[SECRET_ENV] = land.arm.client_secret
    if moto_url:
        env["AWS_ENDPOINT_URL"] = moto_url
    for name in ("AWS_PROFILE", "AWS_SESSION_TOKEN"):
        env.pop(name, None)
    return env


def launch(land, *options, moto_url=None):
    return subprocess.run(
        [sys.executable, "-m", "kt.arm.cutover"] + list(options),
        cwd=str(land.folder), env=child_env(land, moto_url), capture_output=True, text=True, timeout=300,
    )


@pytest.fixture
def main_run(arm, monkeypatch, capsys):
    """Runs the command's main in this process; returns (status, printed
    text). Pauses of the controller client do not wait; the credential
    context and the dry-run flags start afresh for every run."""
    pauses = types.SimpleNamespace(sleep=lambda seconds: None)
    monkeypatch.setattr(kt.quorvel, "time", pauses)
    monkeypatch.setattr(retry.api, "time", pauses)
    monkeypatch.setattr(kt.arm._cutover.cov, "BusyPause", 0)
    for cls in (kt.arm._cutover.cov, kt.arm._cutover.tf, kt.arm._cutover.aws):
        monkeypatch.setattr(cls, "DryRun", False)

    def run(land, *options, controller_user=True, controller_password=True):
        monkeypatch.setenv(SECRET_ENV, arm.client_secret)
        if controller_user:
            monkeypatch.setenv("quorvel_controller_user", land.ctrl.user)
        if controller_password:
            monkeypatch.setenv("quorvel_controller_password", land.ctrl.password)
        else:
            monkeypatch.delenv("quorvel_controller_password", raising=False)
        scope = kt.arm.res.InputScope.InputScope
        if "instance" in scope.__dict__:
            delattr(scope, "instance")
        runmark = kt.core.Runmark.Runmark
        for name in ("instance", "status"):
            if name in runmark.__dict__:
                delattr(runmark, name)
        for cls in (kt.arm._cutover.cov, kt.arm._cutover.tf, kt.arm._cutover.aws):
            cls.DryRun = False
        monkeypatch.setattr(sys, "argv", ["cutover.py"] + list(options))
        capsys.readouterr()
        with pytest.raises(SystemExit) as ended:
            kt.arm._cutover.main()
        out = capsys.readouterr()
        return ended.value.code, out.out + out.err

    return run


def run_log(land):
    return (land.folder / "out" / "log" / "kt.log").read_text()


# ------------------------------------------------------------------ switch and revert


def test_switch_and_revert_leave_the_landscape_as_before(land, moto_url):
    s3_client(moto_url).create_bucket(Bucket=BUCKET)
    s3 = {"name": BUCKET, "account": ACCOUNT, "region": "us-east-1", "role_name": "kt-s3"}
    path = land.input(s3=s3)
    before = land.state()

    forward = launch(land, "--yaml_file", str(path), "--s3backup", moto_url=moto_url)
    assert forward.returncode == 0, forward.stderr

    switched = land.state()
    assert switched["plain subnets"] == {"web": "plain-web-qv", "app": "plain-main-1"}
    assert switched["er subnets"] == {"GatewaySubnet": "", "web": "er-web-qv", "app": "er-main-1"}
    assert switched["vpn subnets"] == {"GatewaySubnet": "", "web": "vpn-web-qv", "app": "vpn-main-1"}
    # Remote-gateway use is off but in the product's own peerings and the ExpressRoute VNet's.
    assert [p[0] for p in switched["plain peerings"] if p[2]] == ["qv-peer-plain"]
    assert [p[0] for p in switched["vpn peerings"] if p[2]] == ["qv-peer-vpn"]
    assert switched["er peerings"] == before["er peerings"]
    assert switched["connections"] == []
    assert switched["advertised"]["gw-plain"] == ["10.1.0.0/16", "10.201.1.0/24"]
    assert switched["advertised"]["gw-er"] == ["10.2.0.0/16", "10.201.2.0/24"]
    assert "cutover = true" in switched["plain.tf"] and "azurerm_subnet_route_table_association" in switched["plain.tf"]
    attached = land.ctrl.spoke_attachments
    assert attached[("gw-plain", "transit-east")] == "plain-main-1:rg-app,plain-main-2:rg-app,plain-web-qv:rg-app"
    assert [r.get("no_max_performance") for r in land.ctrl.received("attach_spoke_to_transit_gw")] == ["true"] * 3
    assert len(land.ctrl.received("get_transit_or_spoke_gateway_details")) == 6
    assert land.arm.locks_at(land.ids["plain"]) == [] and land.arm.locks_at(land.transit) == []

    record = land.record()
    assert list(record) == ["vnetid-tf-size", "gw_adv_cidr", "peering_prop", "vhc_list", "replaced_rtb_ids",
                            "gw_attachment", "switched_vnets", "subnet_rtb_ids"]
    assert record["switched_vnets"] == {SUB + ":" + name: True for name in VNETS}
    assert record["gw_attachment"]["gw-plain"] == {
        "transit_gw": "transit-east", "attached": True, "route_table_list": "plain-old:rg-app"}
    assert record["gw_adv_cidr"] == {"gw-plain": ["10.1.0.0/16"], "gw-er": [], "gw-vpn": ["10.3.0.0/16", "10.99.0.0/24"]}
    assert sorted(record["peering_prop"]) == [SUB + ":plain", SUB + ":vpn"]
    assert [p["localPeeringName"] for p in record["peering_prop"][SUB + ":plain"]] == ["plain-to-shared"]
    assert {k: [c["name"] for c in v] for k, v in record["vhc_list"].items()} == {
        SUB + ":plain": ["conn-plain"], SUB + ":er": [], SUB + ":vpn": ["conn-vpn"]}
    assert "kt/%s/tmp/revert.json" % SUB in s3_keys(moto_url)

    back = launch(land, "--yaml_file", str(path), "--revert", "--s3backup", "--s3download", moto_url=moto_url)
    assert back.returncode == 0, back.stderr

    # The gateways are attached with their own tables again.
    assert land.state() == before
    assert not land.record_file.exists()
    keys = s3_keys(moto_url)
    assert "kt/%s/tmp/revert.json" % SUB not in keys
    assert "kt/%s/terraform-import-associations.sh" % SUB not in keys
    # Locks deleted by the switch stay deleted.
    assert land.arm.locks_at(land.ids["plain"]) == []
    log = run_log(land)
    assert "- Revert gw-er advertized cidrs to NO advertized cidr" in log
    assert "- Revert gw-vpn advertized cidrs to 10.3.0.0/16,10.99.0.0/24" in log


S3 = {"name": BUCKET, "account": ACCOUNT, "region": "us-east-1", "role_name": "kt-s3"}


def test_a_revert_whose_s3_copy_cannot_be_reached_still_ends_its_account(land, main_run, monkeypatch):
    # The input names a bucket but no AWS credentials are at hand: the revert
    # still restores everything, and each S3 step that fails says what to do.
    path = land.input()
    before = land.state()
    assert main_run(land, "--yaml_file", str(path))[0] == 0
    path = land.input(s3=S3)
    for name in ("AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN", "AWS_PROFILE"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("AWS_SHARED_CREDENTIALS_FILE", os.devnull)
    monkeypatch.setenv("AWS_CONFIG_FILE", os.devnull)
    monkeypatch.setenv("AWS_EC2_METADATA_DISABLED", "true")
    monkeypatch.setenv("AWS_DEFAULT_REGION", "us-east-1")
    monkeypatch.setenv("AWS_ENDPOINT_URL", "https://127.0.0.1:9")  # nothing leaves this machine

    status, printed = main_run(land, "--yaml_file", str(path), "--revert", "--s3backup")

    assert status == 40
    assert land.state() == before and not land.record_file.exists()
    folder = "s3://%s/kt/%s/" % (BUCKET, SUB)
    assert "**Error** upload of %s to %s failed (Unable to locate credentials)" % (land.account, folder) in printed
    for name in ("terraform-import-associations.sh", "tmp/revert.json"):
        assert ("**Error** cannot delete %s%s (Unable to locate credentials): delete it by hand, or a later "
                "--s3download brings it back" % (folder, name)) in printed


@pytest.mark.parametrize("option", ["--s3backup", "--s3download"])
def test_an_s3_step_asked_for_and_not_made_fails_the_run(land, main_run, option):
    # `bucket` in place of `name`: the store has no bucket. A backup that is
    # not made is no success; a switch whose download is not made does not
    # run on a local folder that may lack the account's record.
    path = land.input(s3=dict({k: v for k, v in S3.items() if k != "name"}, bucket=BUCKET))
    before = land.state()

    status, printed = main_run(land, "--yaml_file", str(path), option)

    assert status == 40, printed
    assert "failed to read S3 bucket name for" in printed
    errors = [line for line in run_log(land).splitlines() if "ERROR" in line or "**Error**" in line]
    assert any(option in line for line in errors), errors
    if option == "--s3download":
        assert land.state() == before and not land.record_file.exists()


def test_a_misspelt_key_stops_the_switch_before_any_change(land, main_run):
    # `transit_peering` for `transit_peerings`: run as written, the switch
    # would cut the hub side without the check at the peer transit.
    path = land.input(cutover={"transit_peering": {"transit-east": "transit-west"}, "delete_vnet_lock": True})
    before = land.state()

    status, printed = main_run(land, "--yaml_file", str(path))

    assert status == 1, printed
    assert "unknown key cutover.transit_peering is not read, did you mean transit_peerings?" in printed
    assert "a key close to one that kt reads" in run_log(land)
    assert land.state() == before and not land.record_file.exists()
    assert land.ctrl.received("detach_spoke_from_transit_gw") == []


def test_a_dry_run_makes_no_s3_request(land, main_run, monkeypatch):
    path = land.input(s3=S3)
    calls = []
    for name in ("uploadAllFiles", "downloadAllFiles", "deleteBucketObj", "getS3Access", "getS3Client"):
        monkeypatch.setattr(kt.arm._cutover.aws, name, classmethod(lambda cls, *a, _n=name, **k: calls.append(_n)))

    for options in ([], ["--revert"]):
        if options:
            land.record_file.parent.mkdir(parents=True, exist_ok=True)
            land.record_file.write_text(json.dumps({k: {} for k in ("vnetid-tf-size", "gw_adv_cidr", "peering_prop",
                                                                    "vhc_list")}))
        status, printed = main_run(land, "--yaml_file", str(path), "--dry_run", "--s3backup", "--s3download", *options)
        assert status == 0, printed
        assert "- Dry run: nothing is uploaded to S3" in printed
    assert calls == []


def test_dry_runs_send_no_changing_request(land):
    path = land.input()
    before = land.state()

    forward = launch(land, "--yaml_file", str(path), "--dry_run")

    assert forward.returncode == 0, forward.stderr
    assert land.arm.changes() == []
    changing = {"detach_spoke_from_transit_gw", "attach_spoke_to_transit_gw", "edit_gateway_advertised_cidr"}
    assert not changing & set(land.ctrl.actions())
    assert land.state() == before and not land.record_file.exists()
    assert "- Configure gw-plain with advertized cidrs 10.1.0.0/16,10.201.1.0/24" in run_log(land)

    # A dry revert of a real switch changes nothing either.
    assert launch(land, "--yaml_file", str(path)).returncode == 0
    switched, record = land.state(), land.record()
    changes, actions = len(land.arm.changes()), len(land.ctrl.actions())

    back = launch(land, "--yaml_file", str(path), "--revert", "--dry_run")

    assert back.returncode == 0, back.stderr
    assert len(land.arm.changes()) == changes
    assert not changing & set(land.ctrl.actions()[actions:])
    assert land.state() == switched and land.record() == record


# ------------------------------------------------------------------ stops and second runs


def test_a_forward_run_stopped_after_its_first_vnet_is_reverted_for_that_vnet_alone(land, main_run):
    path = land.input()
    before = land.state()

    def failing_query(fake, request):
        if "/virtualnetworks/er/" in request.body["query"].lower():
            raise ArmError(400, "BadRequest", "scripted refusal of the query")
        return fake.query_resources(request.method, request.path, request.query, request.body)

    land.arm.route("POST", r"/providers/microsoft\.resourcegraph/resources", failing_query)

    status, _ = main_run(land, "--yaml_file", str(path))

    assert status == 1
    assert "**Error** (BadRequest) scripted refusal of the query" in run_log(land)
    record = land.record()  # written as the first VNet went, though the run stopped
    assert list(record["vnetid-tf-size"]) == ["plain.tf"]
    assert list(record["vhc_list"]) == [SUB + ":plain"] and list(record["gw_adv_cidr"]) == ["gw-plain"]
    assert land.state()["plain subnets"] == {"web": "plain-web-qv", "app": "plain-main-1"}

    land.arm._handlers.clear()
    status, _ = main_run(land, "--yaml_file", str(path), "--revert")

    assert status == 0
    assert land.state() == before
    assert not land.record_file.exists()
    log = run_log(land)
    assert "**Alert** revert.json holds nothing of er -- skipped" in log
    assert "**Alert** revert.json holds nothing of vpn -- skipped" in log
    assert [r.get("spoke_gw") for r in land.ctrl.received("detach_spoke_from_transit_gw")] == ["gw-plain"] * 2


@pytest.mark.parametrize("operations, method, name", [
    # Ctrl-C once Azure has accepted the first hub connection's deletion.
    (HubConnections, "begin_delete", "conn-plain"),
    # Ctrl-C once the first peering update has been sent.
    (Peerings, "begin_create_or_update", "plain-to-shared"),
])
def test_a_forward_run_stopped_as_azure_takes_a_change_is_reverted(land, main_run, monkeypatch, operations, method,
                                                                   name):
    path = land.input()
    before = land.state()
    original = getattr(operations, method)

    def accepted_then_interrupted(self, *args, **kwargs):
        poller = original(self, *args, **kwargs)
        if name in args:
            raise KeyboardInterrupt
        return poller

    with monkeypatch.context() as patch:
        patch.setattr(operations, method, accepted_then_interrupted)
        status, _ = main_run(land, "--yaml_file", str(path))

    assert status == 130
    assert [p[2] for p in land.state()["plain peerings"] if p[0] == "plain-to-shared"] == [False]
    record = land.record()
    saved = record["peering_prop"][SUB + ":plain"]
    assert [p["localPeeringName"] for p in saved] == ["plain-to-shared"]
    if name == "conn-plain":
        assert [c["name"] for c in record["vhc_list"][SUB + ":plain"]] == ["conn-plain"]
        assert land.state()["connections"] == [c for c in before["connections"] if c[0] != "conn-plain"]

    status, _ = main_run(land, "--yaml_file", str(path), "--revert")

    assert status == 0
    assert land.state() == before
    assert not land.record_file.exists()


@pytest.mark.parametrize("step, done, detached", [
    # Ctrl-C as the detach returns: the gateway is detached.
    ("detach_spoke_from_transit_gw", True, True),
    # Ctrl-C as the first propagation change returns: propagation is already on.
    ("setDisableAllHopSheetPropagationInVnet", True, False),
])
def test_a_forward_run_stopped_before_its_flag_step_is_reverted(land, main_run, monkeypatch, step, done, detached):
    # The first VNet's file still says cutover = false and the record holds
    # its size alone; the revert must still attach its gateway.
    path = land.input()
    before = land.state()
    client = kt.quorvel.Quorvel if step.startswith("detach") else kt.arm._cutover.cov
    original = getattr(client, step)

    def interrupted(*args, **kwargs):
        if done:
            original(*args, **kwargs)
        raise KeyboardInterrupt

    with monkeypatch.context() as patch:
        patch.setattr(client, step, staticmethod(interrupted))
        status, _ = main_run(land, "--yaml_file", str(path))

    assert status != 0
    assert (("gw-plain", "transit-east") not in land.ctrl.spoke_attachments) == detached
    # The gateway's attachment enters the record before the detach is sent.
    # The detach's answer never came: the record cannot say it was done.
    attachment = {"gw-plain": {"transit_gw": "transit-east", "attached": True, "route_table_list": "plain-old:rg-app"}}
    assert land.record() == {"vnetid-tf-size": {"plain.tf": len(tf_text("plain"))}, "gw_adv_cidr": {},
                             "peering_prop": {}, "vhc_list": {},
                             "replaced_rtb_ids": {SUB + ":plain": {"plain-web-qv": rt_id("plain-web")}},
                             "gw_attachment": attachment if detached else {}, "switched_vnets": {}}
    assert (land.account / "plain.tf").read_text() == tf_text("plain")
    sent = len(land.ctrl.requests)

    status, _ = main_run(land, "--yaml_file", str(path), "--revert")

    assert status == 0
    # The gateway has its own tables back; one the switch never detached is left alone.
    assert land.state() == before
    reverted = [r.action for r in land.ctrl.requests[sent:]]
    assert ("attach_spoke_to_transit_gw" in reverted) == detached
    # The revert's detach is refused as not attached, which is where it needs the gateway.
    assert ("detach_spoke_from_transit_gw" in reverted) == detached
    assert not land.record_file.exists()
    log = run_log(land).split("kt.arm.cutover --yaml_file")[-1]
    assert "plain.tf is not switched (cutover = false); it is not cut back" in log
    # Subnets that never moved are where they should be: no alert for them.
    assert "has not been copied" not in log
    assert "  app is on plain-rt-default, the table it had before the switch -- left as it is" in log
    assert "holds nothing of er -- skipped" in log and "holds nothing of vpn -- skipped" in log


def test_a_record_without_gateway_attachments_is_reverted_as_before(land, main_run):
    # A record written before attachments were kept: each gateway is detached
    # and attached again with the staged tables.
    path = land.input()
    assert main_run(land, "--yaml_file", str(path))[0] == 0
    record = land.record()
    del record["gw_attachment"]
    land.record_file.write_text(json.dumps(record))

    status, _ = main_run(land, "--yaml_file", str(path), "--revert")

    assert status == 0 and not land.record_file.exists()
    assert land.ctrl.spoke_attachments[("gw-plain", "transit-east")] == (
        "plain-main-1:rg-app,plain-main-2:rg-app,plain-web-qv:rg-app")


@pytest.mark.parametrize("revert", [False, True])
def test_a_controller_failure_midway_ends_with_what_to_do(land, main_run, revert):
    # The controller stops answering at the first gateway's attach (the
    # client's retries spent): the last line says the run stopped part-way,
    # that --revert undoes it (or finishes the revert), and what stopped it.
    path = land.input()
    before = land.state()
    if revert:
        assert main_run(land, "--yaml_file", str(path))[0] == 0
    land.ctrl.fail("attach_spoke_to_transit_gw", status=500, times=100)

    status, printed = main_run(land, "--yaml_file", str(path), *(["--revert"] if revert else []))

    assert status == 1
    last = printed.strip().splitlines()[-1]
    if revert:
        way = ("**Error** The revert stopped part-way, at VNet plain of account %s: revert.json keeps what "
               "is not restored yet. Run kt-arm-cutover --yaml_file %s --revert again to finish it." % (SUB, path))
    else:
        way = ("**Error** The switch stopped part-way, at VNet plain of account %s: revert.json holds what "
               "it changed. Run kt-arm-cutover --yaml_file %s --revert to undo it." % (SUB, path))
    assert last.startswith(way + " What stopped it: "), last
    assert "Failed to invoke Quorvel API" in last[len(way):] and "Traceback" not in printed
    land.ctrl._scripts.clear()

    assert main_run(land, "--yaml_file", str(path), "--revert")[0] == 0
    assert land.state() == before and not land.record_file.exists()


def interrupt_at(monkeypatch, cls, name, when=lambda *args, **kwargs: True):
    """Ctrl-C as `cls.name` is called and `when` holds for its arguments."""
    original = getattr(cls, name)

    def interrupted(cls_, *args, **kwargs):
        if when(*args, **kwargs):
            raise KeyboardInterrupt
        return original(*args, **kwargs)

    monkeypatch.setattr(cls, name, classmethod(interrupted))


def all_switched(record):
    return len(record.get("switched_vnets", {})) == len(VNETS)


@pytest.mark.parametrize("case, last", [
    # Before the first change: no record; the same command starts it again.
    ("switch, at the gateway listing", "**Error** The switch stopped before any change, at account {sub}: no "
                                       "revert.json was written. Run kt-arm-cutover --yaml_file {path} to start it "
                                       "again."),
    # After its last VNet, while the account's record is stored.
    ("switch, as the account is stored", "**Error** The switch stopped part-way, at the end of account {sub}, after "
                                         "its last VNet: revert.json holds what it changed. Run kt-arm-cutover "
                                         "--yaml_file {path} --revert to undo it."),
    # A revert that has restored everything, as it deletes the record.
    ("revert, as the record is deleted", "**Error** The revert stopped part-way, at the end of account {sub}: "
                                         "revert.json keeps what is not restored yet. Run kt-arm-cutover --yaml_file "
                                         "{path} --revert again to finish it."),
])
def test_an_interrupt_at_any_point_names_what_the_record_holds_and_the_command_to_run(land, main_run, monkeypatch,
                                                                                     case, last):
    path = land.input()
    before = land.state()
    if case.startswith("revert"):
        assert main_run(land, "--yaml_file", str(path))[0] == 0
    with monkeypatch.context() as patch:
        if case == "switch, at the gateway listing":
            interrupt_at(patch, kt.quorvel.Quorvel, "list_gateway_info")
        elif case == "switch, as the account is stored":
            stores = []
            interrupt_at(patch, kt.arm._cutover.tf, "storeRevertInfo",
                         lambda record: all_switched(record) and stores.append(1) is None and len(stores) == 2)
        else:
            interrupt_at(patch, kt.arm._cutover.tf, "deleteRevertInfo")
        status, printed = main_run(land, "--yaml_file", str(path), *(["--revert"] if "revert" in case else []))

    assert status == 130
    expected = last.format(sub=SUB, path=path)
    assert printed.strip().splitlines()[-2:] == ["**Error** Interrupted", expected]
    logged = run_log(land).rstrip().splitlines()[-2:]
    assert logged[0].endswith(" **Error** Interrupted") and logged[1].endswith(" " + expected)

    # The command the line names goes on from there.
    command = shlex.split(expected.split(" Run ", 1)[1].rsplit(" to ", 1)[0].replace(" again", ""))
    assert command[0] == "kt-arm-cutover"
    status, printed = main_run(land, *command[1:])

    assert status == 0, printed
    assert land.state()["connections"] == ([] if case.startswith("switch, at") else before["connections"])
    if case.startswith("switch, at"):
        assert all_switched(land.record())
    else:
        assert land.state() == before and not land.record_file.exists()


def test_a_file_that_is_no_longer_switched_is_not_cut(land, main_run):
    # A forward run stopped midway has uploaded nothing yet: a revert with
    # --s3download brings back the files as they were before the switch,
    # while the local record still holds the sizes taken after the flag was set.
    path = land.input()
    land.arm.fail("PUT", "*/virtualnetworks/plain/subnets/app", status=400, code="BadRequest",
                  message="scripted refusal of the subnet")
    assert main_run(land, "--yaml_file", str(path))[0] == 40
    assert list(land.record()["vnetid-tf-size"]) == ["plain.tf", "er.tf", "vpn.tf"]
    (land.account / "plain.tf").write_text(tf_text("plain"))  # what the download brings back
    land.arm._scripts.clear()

    status, printed = main_run(land, "--yaml_file", str(path), "--revert")

    assert (land.account / "plain.tf").read_text() == tf_text("plain")
    assert "plain.tf is not switched" in printed
    assert status == 0 and not land.record_file.exists()


def test_a_revert_that_leaves_a_vnet_in_the_record_ends_with_an_error(land, main_run, monkeypatch):
    # The revert's input no longer lists a switched VNet: nothing else goes
    # wrong; the VNet is named, and the account's closing line follows.
    path = land.input()
    assert main_run(land, "--yaml_file", str(path))[0] == 0
    data = yaml.safe_load(path.read_text())
    data["account_info"][0]["vnets"] = [v for v in data["account_info"][0]["vnets"] if v["vnet_name"] != "vpn"]
    path.write_text(yaml.safe_dump(data, sort_keys=False))
    records = []
    handle = logging.Logger.handle

    def seen(logger, record):
        if logger.name == "kt":
            records.append(record)
        return handle(logger, record)

    monkeypatch.setattr(logging.Logger, "handle", seen)

    status, _ = main_run(land, "--yaml_file", str(path), "--revert")

    assert status == 40
    record = land.record()
    assert list(record["vhc_list"]) == list(record["peering_prop"]) == [SUB + ":vpn"]
    assert list(record["vnetid-tf-size"]) == ["vpn.tf"]
    (line,) = [r for r in records if "still holds" in r.getMessage()]
    assert line.levelname == "ERROR"
    named = ("**Error** revert.json of account %s holds what the switch changed of VNet vpn, which the input does "
             "not list: list it again under account_info[0].vnets and run " % SUB)
    errors = [r.getMessage() for r in records if r.levelno >= logging.ERROR]
    assert len(errors) == 2 and errors[0].startswith(named) and errors[1] == line.getMessage()
    assert line.getMessage() in (land.folder / "out" / "log" / "kt.alert.log").read_text()


@pytest.mark.parametrize("refused, status, how", [
    # The peering restore is refused: an error, its saved setting stays in
    # the record, and the VNet keeps its switched path (file, subnets).
    ("virtualnetworks/plain/virtualnetworkpeerings/plain-to-shared", 40, "refused"),
    # Accepted, then the operation ends Failed: the same, once it is waited for.
    ("virtualnetworks/plain/virtualnetworkpeerings/plain-to-shared", 40, "Failed"),
    ("routetables/plain-main-1", 40, "Failed"),
])
def test_a_second_revert_does_only_what_the_first_left(land, main_run, refused, status, how):
    path = land.input()
    before = land.state()
    assert main_run(land, "--yaml_file", str(path))[0] == 0
    if how == "refused":
        land.arm.fail("PUT", "*/" + refused, status=400, code="BadRequest", message="scripted refusal")
    else:
        land.arm.go_async("PUT", "*/" + refused, end="Failed", message="scripted failure of the operation")

    first, _ = main_run(land, "--yaml_file", str(path), "--revert")

    assert first == status
    record = land.record()
    kept = "peering" in refused
    # Every file that was cut back is never cut again.
    assert list(record["vnetid-tf-size"]) == (["plain.tf"] if kept else [])
    assert list(record["vhc_list"]) == [SUB + ":plain"]
    assert list(record["peering_prop"]) == [SUB + ":plain"] and list(record["gw_adv_cidr"]) == ["gw-plain"]
    assert "**Error** revert.json of account %s still holds" % SUB in run_log(land)
    files = {name: (land.account / (name + ".tf")).read_text() for name in VNETS}
    assert {n: t for n, t in files.items() if not (kept and n == "plain")} == \
        {name: tf_text(name) for name in VNETS if not (kept and name == "plain")}
    assert ("cutover = true" in files["plain"]) == kept

    status, _ = main_run(land, "--yaml_file", str(path), "--revert")

    assert status == 0
    assert land.state() == before
    assert not land.record_file.exists()
    log = run_log(land).split("kt.arm.cutover --yaml_file")[-1]
    assert "holds nothing of er -- skipped" in log and "holds nothing of vpn -- skipped" in log
    assert ("no recorded size of %s/plain.tf" % land.account in log) != kept

    status, printed = main_run(land, "--yaml_file", str(path), "--revert")
    # An account left unprocessed is no success.
    assert status == 40 and "revert.json NOT found for account %s, nothing to revert" % SUB in printed


def test_stops_midway_in_both_directions_and_second_reverts_leave_everything_as_before(land, main_run, monkeypatch):
    # Every Azure change runs as a long-running operation. plain has a hub
    # connection and its own lock, er an ExpressRoute gateway and a subnet on a
    # table of another resource group, vpn a VPN gateway and a hub connection.
    foreign = land.add_network_group_table()
    land.arm.async_all = True
    path = land.input()
    before = land.whole()
    # What a revert does not give back: the locks the switch deleted.
    reverted = dict(before, locks=[])
    switched_er = {"GatewaySubnet": "", "web": "er-web-qv", "app": "er-main-1", "db": "er-db-qv"}

    # 1. A switch that the controller stops at er's attach: plain is switched,
    # er detached (its gateway is attached before its subnets move: they stay).
    def fail_er_attach(ctrl, form):
        if form.get("spoke_gw") == "gw-er":
            ctrl.fail("attach_spoke_to_transit_gw", status=500, times=100)

    land.ctrl.checks["detach_spoke_from_transit_gw"] = fail_er_attach
    status, printed = main_run(land, "--yaml_file", str(path))
    del land.ctrl.checks["detach_spoke_from_transit_gw"]
    land.ctrl._scripts.clear()

    assert status == 1
    assert printed.strip().splitlines()[-1].startswith("**Error** The switch stopped part-way, at VNet er of account")
    mid = land.whole()
    assert mid["plain subnets"] == {"web": "plain-web-qv", "app": "plain-main-1"}
    assert [c[0] for c in mid["connections"]] == ["conn-vpn"]
    assert mid["er subnets"] == before["er subnets"] and "cutover = false" in mid["er.tf"]
    assert ("gw-er", "transit-east") not in land.ctrl.spoke_attachments
    assert mid["all propagation"][rt_id("er-db-qv").lower()] is False  # turned on for the move
    record = land.record()
    assert list(record["vnetid-tf-size"]) == ["plain.tf", "er.tf"] and list(record["vhc_list"]) == [SUB + ":plain"]
    assert record["replaced_rtb_ids"][SUB + ":er"] == {"er-web-qv": rt_id("er-web"), "er-db-qv": foreign}
    assert list(record["gw_attachment"]) == ["gw-plain", "gw-er"]

    # 2. Its revert: everything back, the gateway that was never attached
    # again included.
    status, printed = main_run(land, "--yaml_file", str(path), "--revert")

    assert status == 0, printed
    assert land.whole() == reverted and not land.record_file.exists()
    assert "- Detach gw-er from transit-east -- skipped, it is not attached" in printed

    # 3. A full switch.
    status, printed = main_run(land, "--yaml_file", str(path))

    assert status == 0, printed
    switched = land.whole()
    assert switched["er subnets"] == switched_er and switched["connections"] == []
    assert [p[0] for p in switched["plain peerings"] if p[2]] == ["qv-peer-plain"]
    assert switched["er peerings"] == before["er peerings"]  # the ExpressRoute VNet's peerings are left alone
    assert land.arm.received("GET", "/fake-operations/*")  # the changes were waited for
    assert sorted(switched["attached"][("gw-er", "transit-east")].split(",")) == [
        "er-db-qv:rg-app", "er-main-1:rg-app", "er-main-2:rg-app", "er-web-qv:rg-app"]

    # 4. A revert stopped by Ctrl-C as it is about to attach vpn's gateway
    # again: plain and er are reverted, vpn's file is cut back, its subnets
    # moved, its gateway detached.
    attach = kt.quorvel.Quorvel.attach_spoke_to_transit_gw

    def interrupted(**kwargs):
        if kwargs.get("spoke_gw") == "gw-vpn":
            raise KeyboardInterrupt
        return attach(**kwargs)

    with monkeypatch.context() as patch:
        patch.setattr(kt.quorvel.Quorvel, "attach_spoke_to_transit_gw", staticmethod(interrupted))
        status, printed = main_run(land, "--yaml_file", str(path), "--revert")

    assert status == 130
    assert "**Error** The revert stopped part-way, at VNet vpn of account %s" % SUB in printed
    mid = land.whole()
    for name in ("plain", "er"):
        for part in (" subnets", " tables", " peerings", ".tf"):
            assert mid[name + part] == before[name + part]
    assert mid["vpn subnets"] == before["vpn subnets"] and mid["vpn.tf"] == before["vpn.tf"]
    assert ("gw-vpn", "transit-east") not in land.ctrl.spoke_attachments
    record = land.record()
    assert record["vnetid-tf-size"] == {}
    for member in ("vhc_list", "peering_prop", "replaced_rtb_ids"):
        assert list(record[member]) == [SUB + ":vpn"]
    assert list(record["gw_adv_cidr"]) == list(record["gw_attachment"]) == ["gw-vpn"]

    # 5. The second revert does what is left: vpn's gateway attached with its
    # own tables, its file not cut twice.
    status, printed = main_run(land, "--yaml_file", str(path), "--revert")

    assert status == 0, printed
    assert land.whole() == reverted and not land.record_file.exists()
    assert "holds nothing of plain -- skipped" in printed and "holds nothing of er -- skipped" in printed

    # 6. A third finds nothing to revert: that account is not processed.
    status, printed = main_run(land, "--yaml_file", str(path), "--revert")

    assert status == 40 and "revert.json NOT found for account %s" % SUB in printed
    assert land.whole() == reverted


def test_a_gateway_listed_without_a_cidr_list_gets_an_empty_one_back(land, main_run, monkeypatch):
    # The controller may list a spoke gateway with no list at all (null).
    path = land.input()
    listing = kt.arm._cutover.qv.get_spoke_gw_adv_cidr

    def with_a_null(cls, **kwargs):
        return dict(listing(**kwargs), **{"gw-plain": None})

    monkeypatch.setattr(kt.arm._cutover.qv, "get_spoke_gw_adv_cidr", classmethod(with_a_null))
    assert main_run(land, "--yaml_file", str(path))[0] == 0
    assert land.record()["gw_adv_cidr"]["gw-plain"] == []

    status, printed = main_run(land, "--yaml_file", str(path), "--revert")

    assert status == 0 and not land.record_file.exists()
    assert "- Revert gw-plain advertized cidrs to NO advertized cidr" in printed
    assert land.ctrl.gateways["gw-plain"]["include_cidr_list"] == []
    assert ("gw-plain", "transit-east") in land.ctrl.spoke_attachments


def test_deduced_names_and_a_gateway_the_spoke_listing_lacks(land, main_run, monkeypatch):
    # Names deduced from region and Quorvel CIDR; no transit peer. The
    # controller knows the gateways, but its spoke listing lacks one: its
    # advertised CIDRs are neither changed nor recorded, and the revert
    # leaves them alone too.
    data = yaml.safe_load(land.input().read_text())
    data["config"]["configure_gw_name"] = False
    data["account_info"][0]["max_hpe_performance"] = None
    del data["cutover"]
    path = land.folder / "deduced.yaml"
    path.write_text(yaml.safe_dump(data))
    land.ctrl.add_gateway("azu-use-transit-gw", transit=True)
    for name, (_, _, _, qvl) in VNETS.items():
        gw = "azu-use-0ac9%02x00-gw" % int(qvl.split(".")[2])
        land.ctrl.add_gateway(gw, vpc_id=name + ":rg-app")
        land.ctrl.spoke_attachments[(gw, "azu-use-transit-gw")] = "%s-old:rg-app" % name
    before = land.state()
    listing = kt.arm._cutover.qv.get_spoke_gw_adv_cidr

    def without_plain(cls, **kwargs):
        return {k: v for k, v in listing(**kwargs).items() if k != "azu-use-0ac90100-gw"}

    monkeypatch.setattr(kt.arm._cutover.qv, "get_spoke_gw_adv_cidr", classmethod(without_plain))

    status, printed = main_run(land, "--yaml_file", str(path))

    assert status == 0
    assert "  **Alert** azu-use-0ac90100-gw not found in controller" in printed
    attaches = land.ctrl.received("attach_spoke_to_transit_gw")
    assert [(r.get("spoke_gw"), r.get("transit_gw"), r.get("no_max_performance")) for r in attaches][0] == (
        "azu-use-0ac90100-gw", "azu-use-transit-gw", None)
    assert "azu-use-0ac90100-gw" not in land.record()["gw_adv_cidr"]
    assert "get_transit_or_spoke_gateway_details" not in land.ctrl.actions()
    assert land.arm.locks_at(land.ids["plain"]) != []  # delete_vnet_lock is off by default

    status, printed = main_run(land, "--yaml_file", str(path), "--revert")

    assert status == 0 and not land.record_file.exists()
    assert "- Revert azu-use-0ac90100-gw advertized cidrs -- skipped, the switch did not change them" in printed
    assert land.state() == before


@pytest.mark.parametrize("case, refused, lines", [
    # A name deduced from region and Quorvel CIDR that the controller lacks.
    ("deduced", ["plain", "er", "vpn"], ["its spoke gateway azu-use-0ac90100-gw", "its spoke gateway azu-use-0ac90200-gw",
                                         "its spoke gateway azu-use-0ac90300-gw"]),
    ("misspelled spoke", ["plain"], ["its spoke gateway gw-plian"]),
    ("unknown transit", ["plain"], ["its transit gateway transit-nowhere"]),
])
def test_a_vnet_whose_gateway_the_controller_does_not_know_is_left_untouched(land, main_run, case, refused, lines):
    data = yaml.safe_load(land.input().read_text())
    first = data["account_info"][0]["vnets"][0]
    if case == "deduced":
        data["config"]["configure_gw_name"] = False
        land.ctrl.add_gateway("azu-use-transit-gw", transit=True)
    elif case == "misspelled spoke":
        first["spoke_gw_name"] = "gw-plian"
    else:
        first["transit_gw_name"] = "transit-nowhere"
    path = land.folder / "unknown.yaml"
    path.write_text(yaml.safe_dump(data))
    before = land.state()

    status, printed = main_run(land, "--yaml_file", str(path))

    assert status == 40
    for vnet, line in zip(refused, lines):
        assert ("**Error** Cannot perform kt.arm.cutover for %s because %s is not known to the controller"
                % (vnet, line)) in printed
    after = land.state()
    for vnet in refused:
        for part in (" subnets", " peerings", ".tf"):
            assert after[vnet + part] == before[vnet + part]
    switched = {v + ".tf" for v in VNETS if v not in refused}
    # An account of which nothing changed gets no record.
    assert land.record_file.exists() == bool(switched)
    assert (land.record()["vnetid-tf-size"].keys() if switched else set()) == switched
    gateways = {r.get("spoke_gw") for r in land.ctrl.requests if r.action and "spoke" in r.action}
    assert not gateways & {"gw-plian", "azu-use-0ac90100-gw"}
    if case != "deduced":
        assert [c[0] for c in after["connections"]] == ["conn-plain"]


def plain_untouched(land, before, after=None):
    """plain's subnets, peerings, file, hub connection and lock as before."""
    after = after or land.state()
    for part in (" subnets", " peerings", ".tf"):
        assert after["plain" + part] == before["plain" + part]
    assert "conn-plain" in [c[0] for c in after["connections"]]
    assert [lock["name"] for lock in land.arm.locks_at(land.ids["plain"])] == ["plain-lock"]


@pytest.mark.parametrize("case, line", [
    # Azure allows one VNet name in two resource groups: which one is meant?
    ("a second vnet of the name", "**Error** vnet plain is ambiguous: 2 vnets of that name in subscription %s, in "
                                  "resource groups rg-app, rg-other -- neither is switched" % SUB),
    # A gateway name copied from another VNet's entry.
    ("another vnet's gateway", "**Error** Cannot perform kt.arm.cutover for plain because its spoke gateway gw-er "
                               "is the gateway of er:rg-app at the controller, not of plain:rg-app"),
    ("a spoke as transit", "**Error** Cannot perform kt.arm.cutover for plain because its transit gateway gw-vpn is "
                           "a spoke gateway at the controller"),
    # A stage without rt.json made no main tables.
    ("no staged main table", "  **Error** staged route table plain-main-1 of vnet plain (for subnet(s) app) cannot "
                             "be read in resource group rg-app: (ResourceNotFound)"),
    # Its subnets use both main tables; the second is missing.
    ("no second staged main table", "  **Error** staged route table plain-main-2 of vnet plain (for subnet(s) db) "
                                    "cannot be read in resource group rg-app: (ResourceNotFound)"),
    ("another hub", "  **Error** vnet plain is connected to hub-east, not hub-west given in YAML"),
    # The CIDRs it would advertise are checked before its first change.
    ("a qvl_cidr that is no network", "**Error** Cannot perform kt.arm.cutover for plain because its qvl_cidr "
                                      "10.201.1.0/33 is not a network ("),
    ("a qvl_cidr with host bits", "**Error** Cannot perform kt.arm.cutover for plain because its qvl_cidr "
                                  "10.201.1.1/24 is not a network (10.201.1.1/24 has host bits set)"),
])
def test_a_vnet_that_fails_a_check_is_left_untouched_while_the_others_switch(land, main_run, case, line):
    data = yaml.safe_load(land.input().read_text())
    account = data["account_info"][0]
    plain = account["vnets"][0]
    if case == "a second vnet of the name":
        land.arm.add_vnet(SUB, "rg-other", "plain", ["10.77.0.0/16"])
    elif case == "another vnet's gateway":
        plain["spoke_gw_name"] = "gw-er"
    elif case == "a spoke as transit":
        plain["transit_gw_name"] = "gw-vpn"
    elif case == "no staged main table":
        land.arm.fail("GET", "*/routetables/plain-main-1", status=404, code="ResourceNotFound",
                      message="The Resource 'plain-main-1' was not found.", times=None)
    elif case == "no second staged main table":
        # A subnet without a table takes a main table by turns: db the second.
        land.arm.add_subnet(land.ids["plain"], "db", "10.1.3.0/24")
        land.arm.fail("GET", "*/routetables/plain-main-2", status=404, code="ResourceNotFound",
                      message="The Resource 'plain-main-2' was not found.", times=None)
    elif case.startswith("a qvl_cidr"):
        plain["qvl_cidr"] = line.split("qvl_cidr ")[1].split()[0]
    else:
        # vpn, the other VNet with a hub connection, gets the same refusal.
        account["vwan"]["vhub"] = "hub-west"
    path = land.folder / "checks.yaml"
    path.write_text(yaml.safe_dump(data, sort_keys=False))
    before = land.state()

    # A dry run refuses it the same way.
    status, printed = main_run(land, "--yaml_file", str(path), "--dry_run")

    assert (status, land.arm.changes()) == (40, [])
    assert line in printed

    status, printed = main_run(land, "--yaml_file", str(path))

    assert status == 40
    assert line in printed
    plain_untouched(land, before)
    record = land.record()
    assert (SUB + ":plain") not in record["switched_vnets"] and (SUB + ":er") in record["switched_vnets"]
    assert "plain.tf" not in record["vnetid-tf-size"] and "gw-plain" not in record["gw_adv_cidr"]
    assert "gw-plain" not in {r.get("spoke_gw") for r in land.ctrl.received("detach_spoke_from_transit_gw")}
    assert "gw-plain" not in {r.get("gateway_name") for r in land.ctrl.received("edit_gateway_advertised_cidr")}


@pytest.mark.parametrize("step, refuse", [
    ("the detach of its spoke gateway", lambda land: land.ctrl.refuse("detach_spoke_from_transit_gw",
                                                                      reason="scripted refusal")),
    ("the move of its subnets", lambda land: land.arm.fail("PUT", "*/virtualnetworks/plain/subnets/app", status=409,
                                                           code="AnotherOperationInProgress")),
    ("the attach of its spoke gateway", lambda land: land.ctrl.refuse("attach_spoke_to_transit_gw",
                                                                      reason="scripted refusal")),
    # The new path is not confirmed: the controller refuses the advertised
    # CIDRs on every try, or the peer transit never learns one of them.
    ("the advertisement of gw-plain's CIDRs 10.1.0.0/16,10.201.1.0/24",
     lambda land: land.ctrl.refuse("edit_gateway_advertised_cidr", reason="scripted refusal", times=30)),
    ("the check that transit-west received the CIDRs of gw-plain (10.201.1.0/24 missing)",
     lambda land: land.ctrl.routes["transit-west"].remove("10.201.1.0/24")),
])
def test_a_vnet_whose_step_fails_keeps_its_other_paths_and_reverts(land, main_run, step, refuse):
    path = land.input()
    before = land.state()
    refuse(land)

    status, printed = main_run(land, "--yaml_file", str(path))

    assert status == 40
    assert ("**Error** The switch of plain stopped at %s: its hub connections and peerings are left as they are, "
            "and revert.json holds what changed." % step) in printed
    after = land.state()
    # Its hub connection and its peerings' remote-gateway use stay: its path
    # through the hub is not cut.
    assert "conn-plain" in [c[0] for c in after["connections"]]
    assert after["plain peerings"] == before["plain peerings"]
    record = land.record()
    assert "plain.tf" in record["vnetid-tf-size"] and (SUB + ":plain") not in record["switched_vnets"]
    # The run went on with the other VNets.
    assert after["vpn subnets"]["web"] == "vpn-web-qv" and (SUB + ":vpn") in record["switched_vnets"]

    status, printed = main_run(land, "--yaml_file", str(path), "--revert")

    assert status == 0, printed
    assert land.state() == before and not land.record_file.exists()


@pytest.mark.parametrize("extra", [{}, {"results": []}], ids=["refusal", "refusal-with-empty-results"])
@pytest.mark.parametrize("action, listing", [
    ("list_primary_and_ha_spoke_gateways", "spoke gateways"),
    ("list_vpcs_summary", "gateways"),
])
def test_a_refused_controller_listing_stops_the_run_before_any_change(land, main_run, action, listing, extra):
    # A refusal may come with an empty list of results: it is still a refusal.
    path = land.input()
    land.ctrl.refuse(action, reason="scripted refusal", **extra)

    status, printed = main_run(land, "--yaml_file", str(path))

    assert status == 1
    last = printed.strip().splitlines()[-1]
    assert last == ("**Error** the controller at %s (controller_ip) refused its listing of %s: scripted refusal "
                    "-- the run stopped before any change" % (land.ctrl.address, listing))
    assert land.arm.changes() == [] and not land.record_file.exists()
    assert not land.ctrl.received("detach_spoke_from_transit_gw")


@pytest.mark.parametrize("stop", ["a refused attach", "Ctrl-C as the detach returns"])
def test_a_revert_needs_no_more_than_the_controller_documents(land, main_run, monkeypatch, stop):
    # The controller's gateway listing tells no attachments: the revert goes by
    # the record, and by the controller's refusal to detach what is not attached.
    land.ctrl.list_extras = False
    path = land.input()
    detach = kt.quorvel.Quorvel.detach_spoke_from_transit_gw

    def interrupted(**kwargs):
        detach(**kwargs)
        raise KeyboardInterrupt

    with monkeypatch.context() as patch:
        if stop == "a refused attach":
            land.ctrl.refuse("attach_spoke_to_transit_gw", "scripted refusal")
        else:
            patch.setattr(kt.quorvel.Quorvel, "detach_spoke_from_transit_gw", staticmethod(interrupted))
        assert main_run(land, "--yaml_file", str(path))[0] == (40 if stop == "a refused attach" else 130)
    assert ("gw-plain", "transit-east") not in land.ctrl.spoke_attachments

    status, printed = main_run(land, "--yaml_file", str(path), "--revert")

    assert status == 0, printed
    assert "refused to detach" not in printed and not land.record_file.exists()
    assert "- Detach gw-plain from transit-east -- skipped, it is not attached" in printed
    assert ("gw-plain", "transit-east") in land.ctrl.spoke_attachments
    sent = len(land.ctrl.requests)
    assert main_run(land, "--yaml_file", str(path), "--revert")[0] == 40
    assert not [r for r in land.ctrl.requests[sent:] if r.action == "detach_spoke_from_transit_gw"]


def test_a_subnet_goes_back_by_the_record_when_its_copy_lost_its_tag(land, main_run):
    path = land.input()
    before = land.state()
    assert main_run(land, "--yaml_file", str(path))[0] == 0
    land.arm._doc(rt_id("plain-web-qv"))["tags"] = {}

    status, printed = main_run(land, "--yaml_file", str(path), "--revert")

    assert status == 0, printed
    assert land.state() == before and not land.record_file.exists()
    assert "has not been copied" not in printed


@pytest.mark.parametrize("case, expected", [("a wrong secret", 1), ("every vnet already switched", 40)])
def test_a_refused_run_leaves_the_account_folder_as_it_found_it(land, main_run, monkeypatch, case, expected):
    data = yaml.safe_load(land.input().read_text())
    if case == "a wrong secret":
        data["azure_cred"]["quorvel"]["arm_application_secret_env"] = "KT_TEST_WRONG_SECRET"
        monkeypatch.setenv("KT_TEST_WRONG_SECRET", "not-the-secret")
    else:
        # A cleaned-up account: every file switched, no record.
        for name in VNETS:
            (land.account / (name + ".tf")).write_text(tf_text(name).replace(STAGED, "cutover = true"))
    path = land.folder / "refused.yaml"
    path.write_text(yaml.safe_dump(data, sort_keys=False))
    scripts = {
        land.account / "terraform-import-associations.sh": "terraform import 'x' 'y'\n",
        land.account / "tmp" / "terraform-undo-import-associations.sh": "terraform state rm 'x'\n",
    }
    for script, text in scripts.items():
        script.parent.mkdir(parents=True, exist_ok=True)
        script.write_text(text)

    status, printed = main_run(land, "--yaml_file", str(path))

    assert status == expected
    assert {script: script.read_text() for script in scripts} == scripts
    assert not land.record_file.exists() and land.arm.changes() == []
    assert "stopped part-way" not in printed


@pytest.mark.parametrize("case", ["a file where tmp/ goes", "a folder that refuses writing"])
def test_a_switch_that_cannot_write_its_record_changes_nothing(land, main_run, monkeypatch, case):
    path = land.input()
    tmp = land.account / "tmp"
    if case == "a file where tmp/ goes":
        tmp.write_text("not a folder\n")
        cause = "[Errno 17] File exists: '%s'" % tmp
    else:
        def unwritable(cls, record):
            raise PermissionError(13, "Permission denied", str(land.record_file))

        monkeypatch.setattr(kt.arm._cutover.tf, "storeRevertInfo", classmethod(unwritable))
        cause = "[Errno 13] Permission denied: '%s'" % land.record_file
    script = land.account / "terraform-import-associations.sh"
    script.write_text("terraform import 'x' 'y'\n")

    status, printed = main_run(land, "--yaml_file", str(path))

    assert status == 1
    assert printed.strip().splitlines()[-1] == (
        "**Error** revert.json of account %s cannot be written at %s (%s): nothing of the account is changed. "
        "Make %s a folder the switch can write to, then run the switch again." % (SUB, land.record_file, cause, tmp))
    assert "stopped part-way" not in printed
    # Nothing changed: no lock deleted, no request to the controller, the
    # scripts of the earlier run kept.
    assert land.arm.changes() == [] and land.arm.locks_at(land.ids["plain"]) != []
    assert not {"detach_spoke_from_transit_gw", "edit_gateway_advertised_cidr"} & set(land.ctrl.actions())
    assert script.read_text() == "terraform import 'x' 'y'\n"


def test_a_table_of_the_default_name_in_another_group_is_not_the_default_table(land, main_run):
    # The default table is <vnet>-<default_route_table> in the VNet's resource
    # group; a table of that name elsewhere is some other table: its subnet is
    # not moved onto a main table, and so never "back" onto the default one.
    arm = land.arm
    foreign = arm.add_route_table(SUB, "rg-net", "plain-rt-default")
    arm.add_subnet(land.ids["plain"], "db", "10.1.3.0/24", route_table=foreign)
    path = land.input()
    before = land.whole()

    status, printed = main_run(land, "--yaml_file", str(path))

    assert status == 40  # db has no staged copy: plain is left untouched, the rest switched
    assert ("**Error** Cannot perform kt.arm.cutover for plain because subnet db is on route table "
            "plain-rt-default, which has no staged copy") in printed
    assert arm.get(land.ids["plain"] + "/subnets/db")["properties"]["routeTable"]["id"] == foreign
    assert land.state()["plain subnets"] == before["plain subnets"]
    assert main_run(land, "--yaml_file", str(path), "--revert")[0] == 0
    assert land.whole() == dict(before, locks=[lock for lock in before["locks"] if lock.endswith("/plain-lock")])


@pytest.mark.parametrize("older_record", [False, True])
def test_the_revert_puts_every_subnet_back_on_the_table_it_had(land, main_run, older_record):
    arm = land.arm
    plain = land.ids["plain"]
    # The spoke gateway's own subnet, as the stage makes it: without a table.
    arm.add_subnet(plain, "quorvel-spoke-subnet", "10.1.255.240/28")
    web_table = rt_id("plain-web")
    if not older_record:
        # web's table lives in a network resource group; rg-app's plain-web is
        # then an unrelated table of the same name.
        web_table = arm.add_route_table(SUB, "rg-net", "plain-web")
        arm.associate(plain + "/subnets/web", web_table)
    path = land.input()
    before = land.state()

    def listings():
        return len(arm.received("GET", "/subscriptions/*/providers/microsoft.network/routetables"))

    assert main_run(land, "--yaml_file", str(path))[0] == 0

    assert land.state()["plain subnets"] == {"web": "plain-web-qv", "app": "plain-main-1", "quorvel-spoke-subnet": ""}
    assert listings() == 1  # once for the account, not once per VNet
    record = land.record()
    assert record["replaced_rtb_ids"] == {
        SUB + ":plain": {"plain-web-qv": web_table},
        SUB + ":er": {"er-web-qv": rt_id("er-web")},
        SUB + ":vpn": {"vpn-web-qv": rt_id("vpn-web")},
    }
    if older_record:
        # A record written before the member existed is read as it was then.
        del record["replaced_rtb_ids"]
        land.record_file.write_text(json.dumps(record))

    status, _ = main_run(land, "--yaml_file", str(path), "--revert")

    assert status == 0 and not land.record_file.exists()
    assert land.state() == before
    assert arm.get(plain + "/subnets/web")["properties"]["routeTable"]["id"] == web_table
    assert listings() == 2


@pytest.mark.parametrize("group, locked", [
    ("rg-app", ["plain", "er", "vpn"]),
    # The transit gateway's VNet inherits the lock: plain's own lock, checked
    # first, must not be deleted either.
    ("rg-transit", ["transit-vnet"] * 3),
])
def test_a_vnet_under_an_inherited_lock_is_not_switched(land, main_run, group, locked):
    group = "/subscriptions/%s/resourceGroups/%s" % (SUB, group)
    land.arm.add_lock(group, "group-lock")
    path = land.input()
    before = land.state()

    status, printed = main_run(land, "--yaml_file", str(path))

    assert status == 40
    assert land.arm.changes() == [] and land.state() == before
    assert not land.ctrl.received("detach_spoke_from_transit_gw")
    for name, vnet in zip(VNETS, locked):
        assert "  **Error** lock group-lock of %s is not a lock of vnet %s itself -- not deleted" % (group, vnet) in printed
        assert "**Alert** %s is not switched" % name in printed
    assert [l["name"] for l in land.arm.locks_at(land.ids["plain"])] == ["plain-lock"]


HUB_LISTING = (r"/subscriptions/(?P<sub>[^/]+)/resourcegroups/(?P<rg>[^/]+)/providers/microsoft\.network"
               r"/virtualhubs/(?P<hub>[^/]+)/hubvirtualnetworkconnections")


@pytest.mark.parametrize("case, listings", [
    ("as listed", 1),
    # conn-vpn's settings change after the hub was listed: the record holds
    # them as they are when the connection is deleted.
    ("changed after the listing", 1),
    # The listing lacks conn-vpn (made after it): the hub is listed again.
    ("made after the listing", 2),
])
def test_the_hubs_connections_are_listed_once_per_account(land, main_run, case, listings):
    path = land.input()
    before = land.state()
    served = []

    def hub_listing(fake, request, sub, rg, hub):
        status, doc = fake.list_hub_connections(request.method, request.path, request.query, request.body,
                                                sub=sub, rg=rg, hub=hub)
        served.append(request.path)
        if len(served) == 1 and case == "made after the listing":
            doc["value"] = [c for c in doc["value"] if c["name"] != "conn-vpn"]
        if len(served) == 1 and case == "changed after the listing":
            fake._doc(land.connections["vpn"])["properties"]["enableInternetSecurity"] = False
        return status, doc

    land.arm.route("GET", HUB_LISTING, hub_listing)

    assert main_run(land, "--yaml_file", str(path))[0] == 0

    assert len(served) == listings
    assert land.state()["connections"] == []
    (kept,) = land.record()["vhc_list"][SUB + ":vpn"]
    assert kept["name"] == "conn-vpn"
    assert kept["properties"]["enableInternetSecurity"] is (case != "changed after the listing")

    land.arm._handlers.clear()
    assert main_run(land, "--yaml_file", str(path), "--revert")[0] == 0
    expected = land.state()["connections"] if case == "changed after the listing" else before["connections"]
    assert land.state() == dict(before, connections=expected) and not land.record_file.exists()
    assert ("conn-vpn", land.ids["vpn"].lower(), case != "changed after the listing") in expected


@pytest.mark.parametrize("level, status, reverted", [
    # A lock that forbids only deletions blocks nothing the revert sends: the
    # revert restores everything and lets go of the record.
    ("CanNotDelete", 0, ["plain", "er", "vpn"]),
    # One that forbids every change refuses plain's peering restore (plain
    # keeps its switched path) and er's first subnet update, which stops the
    # revert: the record keeps what is not restored yet.
    ("ReadOnly", 1, []),
])
def test_a_lock_the_vnets_inherit_after_the_switch_keeps_in_the_record_only_what_it_blocks(land, main_run, level,
                                                                                           status, reverted):
    # The resource group gets a lock between the switch and its revert. The
    # revert may not delete it and needs it not gone: an Alert naming it, and
    # what it blocks fails on its own account.
    path = land.input()
    before = land.state()
    assert main_run(land, "--yaml_file", str(path))[0] == 0
    group = "/subscriptions/%s/resourceGroups/rg-app" % SUB
    land.arm.add_lock(group, "rg-app-lock", level=level)

    got, printed = main_run(land, "--yaml_file", str(path), "--revert")

    assert got == status
    vnet = "plain" if level == "CanNotDelete" else "er"
    assert "**Alert** lock rg-app-lock of %s is not a lock of vnet %s itself -- not deleted" % (group, vnet) in printed
    assert "still holds" not in printed
    record = land.record() if land.record_file.exists() else {"vhc_list": {}}
    assert [v for v in VNETS if SUB + ":" + v not in record["vhc_list"]] == reverted
    if level == "CanNotDelete":
        assert land.state() == before and not land.record_file.exists()
        return
    assert "ScopeLocked" in printed
    land.arm.locks = {k: v for k, v in land.arm.locks.items() if not k.endswith("/rg-app-lock")}

    assert main_run(land, "--yaml_file", str(path), "--revert")[0] == 0
    assert land.state() == before and not land.record_file.exists()


# ------------------------------------------------------------------ guards


def test_revert_record_guards(land, main_run):
    # One VNet of the input is not in the subscription (a typing error, say).
    data = yaml.safe_load(land.input().read_text())
    data["account_info"][0]["vnets"].append(
        {"vnet_name": "plian", "spoke_gw_name": "gw-x", "transit_gw_name": "transit-east", "qvl_cidr": None})
    path = land.folder / "guards.yaml"
    path.write_text(yaml.safe_dump(data))

    status, printed = main_run(land, "--yaml_file", str(path), "--revert")
    assert (status, land.arm.changes()) == (40, [])
    assert "**Alert** revert.json NOT found for account %s, nothing to revert for this account." % SUB in printed

    # A VNet already switched without a record, and one without its Terraform file.
    (land.account / "er.tf").write_text(tf_text("er").replace(STAGED, "cutover = true"))
    (land.account / "vpn.tf").unlink()
    status, printed = main_run(land, "--yaml_file", str(path))
    assert status == 40
    assert ("**Error** Cannot perform kt.arm.cutover for er because the cutover attribute is already set to true "
            "in er.tf and without a revert.json.") in printed
    assert "**Error** Cannot perform kt.arm.cutover for vpn because vpn.tf is not found in %s" % land.account in printed
    assert "**Error** VNet plian of the input is not found in subscription %s -- nothing done for it" % SUB in printed
    assert list(land.record()["vnetid-tf-size"]) == ["plain.tf"]

    changes = len(land.arm.changes())
    status, printed = main_run(land, "--yaml_file", str(path))
    assert status == 40 and len(land.arm.changes()) == changes
    assert ("**Alert** revert.json found for account %s. Please revert first (cutover --revert) before rerunning "
            "cutover for this account. Run kt-arm-cutover --yaml_file %s --revert first." % (SUB, path)) in printed



@pytest.mark.parametrize("text", ['{"vhc_list": {', "", "not json"], ids=["cut-short", "empty", "hand-edit"])
def test_a_forward_run_over_an_unreadable_record_sends_the_operator_to_the_revert(land, main_run, text):
    # A record that is not valid JSON still holds a switch under way: the
    # forward run leaves the account and the file alone and says so.
    path = land.input()
    land.record_file.parent.mkdir(parents=True)
    land.record_file.write_text(text)

    status, printed = main_run(land, "--yaml_file", str(path))

    assert (status, land.arm.changes()) == (40, [])
    assert "Traceback" not in printed
    assert "**Alert** revert.json found for account %s. Please revert first" % SUB in printed
    assert land.record_file.read_text() == text


@pytest.mark.parametrize("busy", ["hub connection", "peering", "hub connection once"])
def test_an_old_path_azure_will_not_take_away_keeps_its_vnet_unswitched(land, main_run, busy):
    # 409 AnotherOperationInProgress to plain's (and vpn's) hub connection
    # deletion, or to the update of plain's peering to shared, on every try.
    path = land.input()
    before = land.state()
    tries = kt.arm._cutover.cov.BusyTries
    if busy == "peering":
        target = ("PUT", "*/virtualnetworks/plain/virtualnetworkpeerings/plain-to-shared")
    else:
        target = ("DELETE", "*/hubvirtualnetworkconnections/conn-plain")
    if busy == "hub connection once":
        land.arm.hub_busy(land.hub, times=1, methods=("DELETE",))
    else:
        land.arm.fail(target[0], target[1], 409, "AnotherOperationInProgress", "busy", times=None)

    status, printed = main_run(land, "--yaml_file", str(path))

    # Asked again, with a pause before each further try.
    assert "refused while Azure is busy with another operation (AnotherOperationInProgress); asking again in 0 s " \
           "(try 2 of %d)" % tries in printed
    switched = land.record()["switched_vnets"]
    if busy == "hub connection once":
        assert status == 0, printed
        assert land.state()["connections"] == [] and len(switched) == 3
        return
    assert status == 40
    assert len(land.arm.received(*target)) == tries
    left = {"hub connection": "the deletion of its hub connections: hub connection conn-plain is still there",
            "peering": "turning off use_remote_gateways in its peerings: peering plain-to-shared still uses the "
                       "remote gateway, its hub connections are left as they are"}[busy]
    assert "**Error** The switch of plain stopped at %s, and revert.json holds what changed." % left in printed
    # Not counted switched: the clean-up leaves it to the revert. The run
    # went on with the others.
    assert sorted(switched) == [SUB + ":er", SUB + ":vpn"]
    assert [c[0] for c in land.state()["connections"]] == ["conn-plain"]
    # Its entries stay for the revert.
    record = land.record()
    assert [p["localPeeringName"] for p in record["peering_prop"][SUB + ":plain"]] == ["plain-to-shared"]
    assert [c["name"] for c in record["vhc_list"].get(SUB + ":plain", [])] == \
        ([] if busy == "peering" else ["conn-plain"])

    land.arm._scripts.clear()
    status, printed = main_run(land, "--yaml_file", str(path), "--revert")
    assert status == 0, printed
    assert land.state() == before and not land.record_file.exists()


def route_plain_peering_reads(land, handler):
    """Sends the reads of plain's peering to shared through `handler`."""
    land.arm.route("GET", r"/subscriptions/(?P<sub>[^/]+)/resourcegroups/(?P<rg>[^/]+)/providers/microsoft\.network"
                          r"/virtualnetworks/(?P<vnet>plain)/virtualnetworkpeerings/(?P<name>plain-to-shared)",
                   handler)


def test_a_peering_that_cannot_be_read_after_its_update_counts_as_left(land, main_run):
    # The switch reads plain's peering to shared twice: before its update,
    # and after it to confirm it no longer uses the remote gateway. The
    # second read is refused.
    path = land.input()
    reads = []

    def second_read_refused(fake, request, **groups):
        reads.append(request.path)
        if len(reads) == 2:
            raise ArmError(403, "AuthorizationFailed", "scripted: no read access")
        return fake.get_peering(method=request.method, path=request.path, query=request.query, body=None, **groups)

    route_plain_peering_reads(land, second_read_refused)

    status, printed = main_run(land, "--yaml_file", str(path))

    assert status == 40 and len(reads) == 2
    assert "**Error** peering plain-to-shared cannot be read: " in printed
    assert ("**Error** The switch of plain stopped at turning off use_remote_gateways in its peerings: peering "
            "plain-to-shared (not readable) still uses the remote gateway") in printed
    assert sorted(land.record()["switched_vnets"]) == [SUB + ":er", SUB + ":vpn"]


def test_a_failed_read_after_a_busy_peering_update_asks_the_update_again(land, main_run):
    # plain's peering update is refused as busy once; the read that would
    # tell whether it went through after all is refused: that is "not known
    # yet", so the update is sent again, and the switch completes.
    path = land.input()
    peering = "*/virtualnetworks/plain/virtualnetworkpeerings/plain-to-shared"
    land.arm.fail("PUT", peering, 409, "AnotherOperationInProgress", "peering is busy", times=1)
    reads = []

    def read_after_busy_refused(fake, request, **groups):
        reads.append(len(land.arm.received("PUT", peering)))
        if reads[-1] == 1 and reads.count(1) == 1:
            raise ArmError(403, "AuthorizationFailed", "scripted: no read access")
        return fake.get_peering(method=request.method, path=request.path, query=request.query, body=None, **groups)

    route_plain_peering_reads(land, read_after_busy_refused)

    status, printed = main_run(land, "--yaml_file", str(path))

    assert status == 0, printed
    assert len(land.arm.received("PUT", peering)) == 2
    assert sorted(land.record()["switched_vnets"]) == [SUB + ":er", SUB + ":plain", SUB + ":vpn"]


@pytest.mark.parametrize("mode", [(), ("--revert",)], ids=["switch", "revert"])
def test_an_account_under_clean_up_is_sent_to_the_clean_up(land, main_run, mode):
    path = land.input()
    land.record_file.parent.mkdir(parents=True)
    key = SUB + ":plain"
    land.record_file.write_text(json.dumps({
        "vnetid-tf-size": {}, "gw_adv_cidr": {}, "peering_prop": {}, "vhc_list": {},
        "switched_vnets": {key: True}, "under_cleanup": {key: False}}))

    status, printed = main_run(land, "--yaml_file", str(path), *mode)

    # Neither mode can finish the account: the clean-up does, and the line
    # names the command that runs it.
    assert (status, land.arm.changes()) == (40, [])
    assert "revert first" not in printed
    assert ("revert.json of account %s is under clean-up" % SUB) in printed
    assert ("run kt-arm-cleanup --yaml_file %s to finish the clean-up" % path) in printed



@pytest.mark.parametrize("holder", ["another entry", "another vnet's address space", "another spoke gateway"])
def test_a_qvl_cidr_another_spoke_holds_refuses_its_vnet_before_any_change(land, main_run, holder):
    if holder == "another vnet's address space":
        # plain's qvl_cidr copied from er's address space, which er's freshly
        # staged gateway (advertising nothing yet) is to advertise in this
        # run; plain comes first, before er is read by the account loop.
        data = yaml.safe_load(land.input().read_text())
        data["account_info"][0]["vnets"][0]["qvl_cidr"] = "10.2.0.0/16"
        path = land.input(account_info=data["account_info"])
        refused = {"plain": "its qvl_cidr 10.2.0.0/16 overlaps 10.2.0.0/16, an address prefix of VNet er "
                            "(account_info[0].vnets[1]) that its gateway is to advertise"}
    elif holder == "another entry":
        # er's range lies within plain's: neither can be told the holder.
        vnets = [{"vnet_name": name, "spoke_gw_name": gw, "transit_gw_name": "transit-east",
                  "qvl_cidr": "10.201.1.128/25" if name == "er" else qvl}
                 for name, (_, gw, _, qvl) in VNETS.items()]
        path = land.input()
        data = yaml.safe_load(path.read_text())
        data["account_info"][0]["vnets"] = vnets
        path.write_text(yaml.safe_dump(data, sort_keys=False))
        refused = {
            "plain": "its qvl_cidr 10.201.1.0/24 overlaps the qvl_cidr 10.201.1.128/25 of VNet er "
                     "(account_info[0].vnets[1])",
            "er": "its qvl_cidr 10.201.1.128/25 overlaps the qvl_cidr 10.201.1.0/24 of VNet plain "
                  "(account_info[0].vnets[0])",
        }
    else:
        # A VNet switched in an earlier wave advertises vpn's range already.
        land.ctrl.add_gateway("gw-earlier", account_name="azure-app", vpc_id="earlier:rg-app",
                              include_cidr_list=["10.60.0.0/16", "10.201.3.0/24"])
        path = land.input()
        refused = {"vpn": "its qvl_cidr 10.201.3.0/24 overlaps 10.201.3.0/24, which spoke gateway gw-earlier "
                          "already advertises"}
    before = land.state()
    lines = {name: "**Error** Cannot perform kt.arm.cutover for %s because %s" % (name, why)
             for name, why in refused.items()}

    status, printed = main_run(land, "--yaml_file", str(path), "--dry_run")
    assert status == 40 and land.arm.changes() == []
    for line in lines.values():
        assert line in printed

    status, printed = main_run(land, "--yaml_file", str(path))

    assert status == 40
    for line in lines.values():
        assert line in printed
    after = land.state()
    for name in VNETS:
        untouched = after[name + ".tf"] == before[name + ".tf"] and after[name + " subnets"] == before[name + " subnets"]
        # A refused VNet is left alone and out of the record; the others go on.
        assert untouched == (name in refused), name
        assert (SUB + ":" + name in land.record()["switched_vnets"]) == (name not in refused)
    assert not [r for r in land.ctrl.requests if r.action == "edit_gateway_advertised_cidr"
                and "10.201." in r.get("cidr", "") and r.get("gateway_name") in {VNETS[n][1] for n in refused}]


def test_a_vnets_own_gateways_primary_and_ha_are_no_other_spoke(land, main_run):
    """vpn's qvl_cidr is its own address space, which its gateway (set up
    earlier to advertise it) and that gateway's HA gateway already advertise:
    neither is another spoke, and vpn switches."""
    data = yaml.safe_load(land.input().read_text())
    data["account_info"][0]["vnets"][2]["qvl_cidr"] = "10.3.0.0/16"
    path = land.folder / "own.yaml"
    path.write_text(yaml.safe_dump(data, sort_keys=False))
    listed = kt.quorvel.Quorvel.get_spoke_gw_adv_cidr(api_endpoint_url=land.ctrl.url, CID=land.ctrl.new_cid())
    assert listed["gw-vpn-hagw"] == listed["gw-vpn"] == ["10.3.0.0/16", "10.99.0.0/24"]

    status, printed = main_run(land, "--yaml_file", str(path))

    assert status == 0, printed
    assert "Cannot perform" not in printed
    assert sorted(land.record()["switched_vnets"]) == sorted(SUB + ":" + name for name in VNETS)
    assert land.ctrl.gateways["gw-vpn"]["include_cidr_list"] == ["10.3.0.0/16"]


FOUR_MAPS = '"vnetid-tf-size": {}, "gw_adv_cidr": {}, "peering_prop": {}, "vhc_list": {}'


@pytest.mark.parametrize("text", [
    '{"vhc_list": {}}',
    '{%s, "replaced_rtb_ids": []}' % FOUR_MAPS,
    '{%s, "gw_attachment": "gw"}' % FOUR_MAPS,
], ids=["members-missing", "table-ids-not-a-map", "attachments-not-a-map"])
def test_a_record_that_is_not_a_revert_record_skips_its_account(land, main_run, text):
    path = land.input()
    land.record_file.parent.mkdir(parents=True)
    land.record_file.write_text(text)

    status, printed = main_run(land, "--yaml_file", str(path), "--revert")

    assert status == 40 and land.arm.changes() == []
    assert "revert.json of account %s is not a revert record" % SUB in printed
    assert land.record_file.read_text() == text


# ------------------------------------------------------------------ exit statuses


def without(data, *keys):
    """The input with the key at the dotted path removed."""
    *parents, last = keys
    for key in parents:
        data = data[key]
    del data[last]


@pytest.mark.parametrize(
    "case, options, status, line",
    [
        ("no input", [], 1, ["Missing input yaml! Please use --s3_yaml_download to download from S3  or --yaml_file",
                             "YAML File  does not exist\nNo input file given: name it with --yaml_file <file>"]),
        ("empty path", ["--yaml_file", ""], 1, "YAML File  does not exist\nNo input file given: name it with "
                                               "--yaml_file <file>"),
        ("missing file", ["--yaml_file", "nothing.yaml"], 1, "YAML File nothing.yaml does not exist"),
        ("failed S3 download", ["--s3_yaml_download", "a,b"], 1,
         "Failed to download YAML File from S3 using the yaml info: a,b"),
        ("wrong type", [], 1, "**Alert** Expect YAML for AZURE, got SPAN_ADMIN instead!"),
        ("missing vnets", [], 1, "is missing the required key account_info[0].vnets"),
        ("missing vnet_name", [], 1, "is missing the required key account_info[0].vnets[1].vnet_name"),
        ("missing account_name", [], 1, "is missing the required key account_info[0].account_name"),
        ("missing controller_ip", [], 1, "is missing the required key quorvel.controller_ip"),
        ("missing transit_gw_name", [], 1, "is missing the required key account_info[0].vnets[0].transit_gw_name"),
        ("incomplete vwan", [], 1, "is missing the required key account_info[0].vwan.resource_group"),
        ("no controller user", [], 1, "Missing Quorvel controller username: --ctrl_user <user>"),
        ("no controller password", [], 1, "Missing Quorvel controller password: the environment variable "
                                          "quorvel_controller_password is not set"),
        ("refused login", [], 1, "Check your Controller password"),
        ("interrupted", [], 130, "**Error** Interrupted"),
        ("alerts only", [], 0, "  **Alert** gw-plain not found in controller"),
        ("a listed vnet the subscription lacks", [], 40,
         "**Error** VNet plian of the input is not found in subscription"),
        ("account skipped", ["--revert"], 40, "revert.json NOT found"),
        ("an error", [], 40, "because vpn.tf is not found"),
        ("usage", ["--bogus"], 2, "unrecognized arguments: --bogus"),
    ],
)
def test_exit_statuses(land, main_run, monkeypatch, case, options, status, line):
    data = yaml.safe_load(land.input().read_text())
    if case == "wrong type":
        data["label"] = "SPAN_ADMIN"
    elif case == "missing vnets":
        without(data, "account_info", 0, "vnets")
    elif case == "missing vnet_name":
        without(data, "account_info", 0, "vnets", 1, "vnet_name")
    elif case == "missing account_name":
        without(data, "account_info", 0, "account_name")
    elif case == "missing controller_ip":
        without(data, "quorvel", "controller_ip")
    elif case == "missing transit_gw_name":
        without(data, "account_info", 0, "vnets", 0, "transit_gw_name")
    elif case == "incomplete vwan":
        data["account_info"][0]["vwan"] = {"subscription_id": SUB, "vhub": "hub-east"}
    elif case == "a listed vnet the subscription lacks":
        data["account_info"][0]["vnets"].append(dict(data["account_info"][0]["vnets"][0], vnet_name="plian"))
    elif case == "an error":
        (land.account / "vpn.tf").unlink()
    path = land.folder / "input.yaml"
    path.write_text(yaml.safe_dump(data))
    if case not in ("no input", "empty path", "missing file", "failed S3 download", "usage"):
        options = ["--yaml_file", str(path)] + options
    if case == "failed S3 download":
        monkeypatch.setattr(kt.arm._cutover.aws, "downloadS3Yaml", classmethod(lambda cls, text: False))
    if case == "refused login":
        monkeypatch.setattr(land.ctrl, "password", "not-the-password")
    if case == "alerts only":
        listing = kt.arm._cutover.qv.get_spoke_gw_adv_cidr
        monkeypatch.setattr(kt.arm._cutover.qv, "get_spoke_gw_adv_cidr", classmethod(
            lambda cls, **kwargs: {k: v for k, v in listing(**kwargs).items() if k != "gw-plain"}))
    if case == "interrupted":
        def interrupt(*args, **kwargs):
            raise KeyboardInterrupt
        monkeypatch.setattr(kt.arm._cutover.qv, "get_spoke_gw_adv_cidr", classmethod(interrupt))

    got, printed = main_run(land, *options, controller_user=case != "no controller user",
                            controller_password=case != "no controller password")

    assert got == status
    for expected in [line] if isinstance(line, str) else line:
        assert expected in printed
    if case == "no controller password":
        assert "username" not in printed


# ------------------------------------------------------------------ sample input


def test_the_sample_input_reads_as_an_azure_input(tmp_path):
    env = dict(os.environ)
    for name in ("quorvel_controller_user", "quorvel_controller_password"):
        env.pop(name, None)
    done = subprocess.run([sys.executable, "-m", "kt.arm.cutover", "--yaml_file", str(SAMPLE), "--dry_run"],
                          cwd=str(tmp_path), env=env, capture_output=True, text=True, timeout=120)
    # It passes the input checks and stops only for want of controller credentials.
    assert done.returncode == 1
    assert done.stderr.strip().splitlines()[-1] == "Missing Quorvel controller username: --ctrl_user <user>"


PLAIN_TO_SHARED = "*/virtualnetworks/plain/virtualnetworkpeerings/plain-to-shared"


@pytest.mark.parametrize("case, status, code, times", [
    ("refused", 403, "AuthorizationFailed", None),
    ("failing", 500, "InternalServerError", None),
    ("busy once", 409, "AnotherOperationInProgress", 1),
    # The read after the update, which confirms it, and the revert's read.
    ("busy once at the second read", 409, "AnotherOperationInProgress", 1),
    ("busy once at the revert", 409, "AnotherOperationInProgress", 1),
    # The VNet lists it as using the remote gateway: its own read saying it
    # is not there leaves its state unknown too.
    ("not found", 404, "NotFound", None),
])
def test_a_peering_whose_state_is_unknown_keeps_its_vnet_from_the_cut(land, main_run, case, status, code, times):
    # Every read of plain's peering to shared during the switch gets the answer.
    path = land.input()
    before = land.state()
    if case == "busy once at the second read":
        reads = []

        def second_busy(fake, request, **groups):
            reads.append(request.path)
            if len(reads) == 2:
                raise ArmError(409, "AnotherOperationInProgress", "scripted: busy")
            return fake.get_peering(method=request.method, path=request.path, query=request.query, body=None,
                                    **groups)

        route_plain_peering_reads(land, second_busy)
    elif case != "busy once at the revert":
        land.arm.fail("GET", PLAIN_TO_SHARED, status, code, "scripted", times=times)

    got, printed = main_run(land, "--yaml_file", str(path))

    switched = land.record()["switched_vnets"]
    connections = [c[0] for c in land.state()["connections"]]
    if case not in ("refused", "failing", "not found"):
        # Asked again once busy.
        assert got == 0, printed
        assert sorted(switched) == [SUB + ":er", SUB + ":plain", SUB + ":vpn"] and connections == []
        uses = {p[0]: p[2] for p in land.state()["plain peerings"]}
        assert uses["plain-to-shared"] is False
    else:
        assert got == 40
        assert "  **Error** peering plain-to-shared of plain cannot be read: " in printed
        assert ("**Error** The switch of plain stopped at turning off use_remote_gateways in its peerings: peering "
                "plain-to-shared (not readable) still uses the remote gateway") in printed
        # Its hub connection stays, and it does not count as switched.
        assert connections == ["conn-plain"]
        assert sorted(switched) == [SUB + ":er", SUB + ":vpn"]
        assert land.state()["plain peerings"] == before["plain peerings"]
    land.arm.forget_scripts()
    if case == "busy once at the revert":
        land.arm.fail("GET", PLAIN_TO_SHARED, status, code, "scripted", times=times)
    got, printed = main_run(land, "--yaml_file", str(path), "--revert")
    assert got == 0, printed
    assert land.state() == before and not land.record_file.exists()


CONN_PLAIN = (r"/subscriptions/(?P<sub>[^/]+)/resourcegroups/(?P<rg>[^/]+)/providers/microsoft\.network"
              r"/virtualhubs/(?P<hub>[^/]+)/hubvirtualnetworkconnections/(?P<name>conn-plain)")


@pytest.mark.parametrize("busy", ["first read", "second read", "every read"])
def test_a_busy_read_of_a_hub_connection_is_asked_again_and_an_error_names_its_vnet(land, main_run, busy):
    # The switch reads conn-plain in its checks and again before deleting it.
    path = land.input()
    before = land.state()
    reads = []

    def answer(fake, request, **groups):
        reads.append(request.path)
        if busy == "every read" or len(reads) == {"first read": 1, "second read": 2}[busy]:
            raise ArmError(409, "AnotherOperationInProgress", "Another operation on this or dependent resource is "
                                                              "in progress.")
        return fake.get_hub_connection(method=request.method, path=request.path, query=request.query, body=None,
                                       **groups)

    land.arm.route("GET", CONN_PLAIN, answer)

    status, printed = main_run(land, "--yaml_file", str(path))

    switched = land.record()["switched_vnets"]
    if busy != "every read":
        assert status == 0, printed
        assert len(switched) == 3 and land.state()["connections"] == []
        return
    assert status == 40
    # The ERROR names the VNet and the hub; plain keeps its hub connection
    # and does not count as switched.
    assert ("  **Error** the hub connection of vnet plain in hub hub-east cannot be read: "
            "(AnotherOperationInProgress)") in printed
    assert "**Error** The switch of plain stopped at the look-up of its hub connections" in printed
    assert sorted(switched) == [SUB + ":er", SUB + ":vpn"]
    assert [c[0] for c in land.state()["connections"]] == ["conn-plain"]
    land.arm._handlers.pop(0)
    assert main_run(land, "--yaml_file", str(path), "--revert")[0] == 0
    assert land.state() == before and not land.record_file.exists()


def _delete_table(land, name):
    from armswitch_kit import nc
    nc(land.arm).route_tables.begin_delete("rg-app", name).result()


# (case, the line naming what to fix, what the run's last line names of it)
@pytest.mark.parametrize("case, line, last", [
    ("staged copy deleted", "**Error** Cannot perform kt.arm.cutover for plain because subnet web is on route table "
                            "plain-web, which has no staged copy (a route table tagged Org_RT = org_plain-web)",
     "on route table plain-web, which has no staged copy"),
    ("default table misspelt", "**Error** Cannot perform kt.arm.cutover for plain because its default route table "
                               "plain-rt-defualt (forerun.default_route_table) cannot be read in resource group "
                               "rg-app: (ResourceNotFound)", "rt-defualt (forerun.default_route_table)"),
    ("staged copy read-only", "**Error** Cannot perform kt.arm.cutover for plain because route table plain-web-qv "
                              "is under the ReadOnly lock hold", "plain-web-qv is under the ReadOnly lock hold"),
    ("main table read-only", "**Error** Cannot perform kt.arm.cutover for plain because route table plain-main-1 "
                             "is under the ReadOnly lock hold", "plain-main-1 is under the ReadOnly lock hold"),
    ("default table read-only", "**Error** Cannot perform kt.arm.cutover for plain because route table "
                                "plain-rt-default is under the ReadOnly lock hold",
     "plain-rt-default is under the ReadOnly lock hold"),
])
def test_a_table_the_switch_needs_is_checked_before_the_first_change(land, main_run, case, line, last):
    path = land.input()
    before = land.state()
    if case == "staged copy deleted":
        _delete_table(land, "plain-web-qv")
    elif case == "default table misspelt":
        path = land.input(forerun={"default_route_table": "rt-defualt"})
    else:
        table = {"staged": "plain-web-qv", "main": "plain-main-1", "default": "plain-rt-default"}[case.split()[0]]
        land.arm.add_lock(rt_id(table), "hold", level="ReadOnly")

    status, printed = main_run(land, "--yaml_file", str(path))

    assert status == 40
    assert line in printed
    # The last line names what blocks the switch, for the operator to fix.
    assert last in printed.strip().splitlines()[-1], printed.strip().splitlines()[-1]
    if case == "staged copy deleted":  # the stage makes it again
        land.arm.add_route_table(SUB, "rg-app", "plain-web-qv", tags={"Org_RT": "org_plain-web"},
                                 disable_bgp_route_propagation=True)
    # plain is left untouched, the others switch (a default table misspelt
    # in the input is missing for each: none of them changes).
    plain_untouched(land, before)
    assert land.state()["plain subnets"] == before["plain subnets"]
    if case == "default table misspelt":
        assert land.state() == before and not land.record_file.exists()
        return
    record = land.record()
    assert sorted(record["switched_vnets"]) == [SUB + ":er", SUB + ":vpn"]
    assert "plain.tf" not in record["vnetid-tf-size"] and "gw-plain" not in record.get("gw_attachment", {})
    assert "gw-plain" not in {r.get("spoke_gw") for r in land.ctrl.received("detach_spoke_from_transit_gw")}
    assert main_run(land, "--yaml_file", str(path), "--revert")[0] == 0


def test_the_last_line_quotes_an_azure_error_on_one_line_after_the_way_on(land, main_run):
    # Azure's error text goes on with its code and message on lines of its
    # own: the last line quotes its first line, after the way on.
    path = land.input()
    land.arm.fail("GET", rt_id("plain-main-2"), 403, "AuthorizationFailed", "no read of plain-main-2", times=None)

    status, printed = main_run(land, "--yaml_file", str(path))

    assert status == 40
    last = printed.strip().splitlines()[-1]
    assert last.startswith("**Error** The switch ended with errors: revert.json of account %s holds what it changed. "
                           "Run kt-arm-cutover --yaml_file %s --revert to undo it" % (SUB, path)), last
    assert "What stopped it first: " in last and "plain-main-2" in last and "(AuthorizationFailed)" in last, last


def test_a_vnet_name_that_names_nothing_is_named_on_the_last_line_of_the_switch_and_the_revert(land, main_run):
    data = yaml.safe_load(land.input().read_text())
    data["account_info"][0]["vnets"][0]["vnet_name"] = "plain-nowhere"
    path = land.folder / "nowhere.yaml"
    path.write_text(yaml.safe_dump(data, sort_keys=False))
    before = land.state()
    named = "VNet plain-nowhere of the input is not found in subscription " + SUB

    for args, status in ((), 40), (("--revert",), 40):
        got, printed = main_run(land, "--yaml_file", str(path), *args)
        assert got == status, printed
        assert named in printed.strip().splitlines()[-1], printed.strip().splitlines()[-1]
    # The revert put back what the switch changed of the others.
    assert land.state() == before and not land.record_file.exists()


def _attached_tables(land, gw="gw-plain"):
    return {t.split(":")[0].lower() for t in land.ctrl.spoke_attachments[(gw, "transit-east")].split(",")}


@pytest.mark.parametrize("case", ["main table", "replaced table", "tag value", "tag key", "input vnet name"])
def test_azure_names_are_matched_ignoring_letter_case(land, main_run, case):
    arm = land.arm
    data = yaml.safe_load(land.input().read_text())
    if case == "main table":
        arm.respell(rt_id("plain-main-1"), "PLAIN-MAIN-1")
    elif case == "replaced table":
        arm.respell(rt_id("plain-web"), "Plain-Web")
    elif case == "tag value":
        arm._doc(rt_id("plain-web-qv"))["tags"] = {"Org_RT": "org_PLAIN-WEB"}
    elif case == "tag key":
        arm._doc(rt_id("plain-web-qv"))["tags"] = {"ORG_RT": "org_plain-web"}
    else:
        data["account_info"][0]["vnets"][0]["vnet_name"] = "Plain"
    path = land.folder / "case.yaml"
    path.write_text(yaml.safe_dump(data, sort_keys=False))

    def lowered(value):
        if isinstance(value, dict):
            return {lowered(k): lowered(v) for k, v in value.items()}
        if isinstance(value, (list, tuple)):
            return type(value)(lowered(v) for v in value)
        return value.lower() if isinstance(value, str) else value

    before = lowered(land.state())

    status, printed = main_run(land, "--yaml_file", str(path))

    assert status == 0, printed
    # Every subnet of plain is on a table its gateway is attached with.
    moved = land.state()["plain subnets"]
    assert {t.lower() for t in moved.values()} <= _attached_tables(land), (moved, _attached_tables(land))
    assert moved["web"].lower() == "plain-web-qv" and moved["app"].lower() == "plain-main-1"
    assert sorted(land.record()["switched_vnets"]) == [SUB + ":er", SUB + ":plain", SUB + ":vpn"]

    status, printed = main_run(land, "--yaml_file", str(path), "--revert")

    assert status == 0, printed
    assert lowered(land.state()) == before and not land.record_file.exists()
