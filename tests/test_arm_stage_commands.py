"""The pre-stage (kt-arm-forerun) and the stage (kt-arm-stage) as an operator
runs them: their console scripts on the sample inputs of examples/azure,
against the fake ARM, the fake controller and, for the pre-stage's input
fetched from S3, a moto server; forward, revert and dry run, and the runs that
stop early.
"""
import json
import os
import pathlib
import secrets
import shutil
import subprocess
import sys

import boto3
import pytest
import yaml

from fakes.controller import controller, gateway_subnet_in_vnet  # noqa: F401  (fixture)

pytest.importorskip("moto.server")
from fakes.awsserver import moto_server  # noqa: E402

EXAMPLES = pathlib.Path(__file__).resolve().parent.parent / "examples" / "azure"
BIN = pathlib.Path(sys.executable).parent

# The ids of the sample inputs.
SUB = "11111111-1111-4111-8111-111111111111"
TENANT = "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa"
CLIENT = "0a0a0a0a-0000-4000-8000-00000000000a"
OTHER_SUB = "99999999-9999-4999-8999-999999999999"
SECRET = "sample-app-Secr3t-" + secrets.token_hex(4)
# Secrets a run is given, none of which may reach a log file or the console.
SECRETS = (SECRET, "Ctrl-Passw0rd!", "wrong-password", "not-the-secret")
S3_YAML = pathlib.Path("/tmp/discovery.yaml")
SPOKE = "quorvel-spoke-subnet"

# A child that never waits for the controller client's pauses between tries.
NO_PAUSE = (
    "import sys, types, kt.quorvel; kt.quorvel.time = types.SimpleNamespace(sleep=lambda s: None); "
    "sys.argv[0] = %r; from kt.arm.%s import main; main()"
)


def landscape(arm):
    """The samples' subscription: two configured VNets, one the input does not name."""
    arm.add_app(TENANT, CLIENT, SECRET)
    v1 = arm.add_vnet(SUB, "rg-app", "vnet-app1", ["10.1.0.0/16"],
                      subnets={"web": "10.1.1.0/24", "GatewaySubnet": "10.1.254.0/27"})
    arm.add_subnet(v1, "db", "10.1.2.0/24", route_table=arm.add_route_table(SUB, "rg-app", "legacy-rt"))
    arm.add_vnet(SUB, "rg-app2", "vnet-app2", ["10.2.0.0/16"], subnets={"app": "10.2.1.0/24"})
    arm.add_vnet(SUB, "rg-app", "vnet-other", ["10.3.0.0/16"], subnets={"bare": "10.3.1.0/24"})


def state(arm):
    """Subnets with their route tables and the route tables, as the fake holds them."""
    out = {}
    for doc in list(arm.resources.values()):
        kind = doc["type"]
        if kind == "Microsoft.Network/virtualNetworks/subnets":
            rt = (doc["properties"].get("routeTable") or {}).get("id", "")
            out["subnet " + doc["id"].split("/")[8] + "/" + doc["name"]] = rt.rsplit("/", 1)[-1]
        elif kind == "Microsoft.Network/routeTables":
            out["table " + doc["name"]] = doc.get("tags")
    return out


def child_env(arm, **extra):
    env = dict(os.environ)
    env.update(arm.env)
    env["KT_ARM_SECRET_APP"] = SECRET
    for name in ("AZURE_SUBSCRIPTION_ID", "AZURE_TENANT_ID", "AZURE_CLIENT_ID", "AZURE_CLIENT_SECRET"):
        env.pop(name, None)
    env.update(extra)
    return {k: v for k, v in env.items() if v is not None}


def stage_env(arm, **extra):
    values = dict(AZURE_SUBSCRIPTION_ID=SUB, AZURE_TENANT_ID=TENANT, AZURE_CLIENT_ID=CLIENT, AZURE_CLIENT_SECRET=SECRET)
    values.update(extra)
    return child_env(arm, **values)


def run(cwd, env, command, *args, stdin=None, script=True):
    """Runs a command in its own session (no terminal: the password prompt
    reads standard input), through its console script or, with script=False,
    its main without the controller client's pauses."""
    name = {"forerun": "kt-arm-forerun", "stage": "kt-arm-stage"}[command]
    argv = [str(BIN / name)] if script else [sys.executable, "-c", NO_PAUSE % (name, "_" + command)]
    return subprocess.run(argv + list(args), cwd=str(cwd), env=env, input=stdin, capture_output=True, text=True,
                          timeout=120, start_new_session=True)


def no_secret_in(folder, *texts):
    for path in folder.rglob("kt*.log"):
        texts += (path.read_text(),)
    for text in texts:
        assert not [s for s in SECRETS if s in text]


# ------------------------------------------------------------------ pre-stage


@pytest.fixture
def prestage(arm, tmp_path):
    landscape(arm)
    shutil.copy(EXAMPLES / "forerun.yaml", tmp_path / "forerun.yaml")
    return tmp_path


def test_prestage_dry_run_forward_and_revert(arm, prestage):
    env = child_env(arm)
    before = state(arm)
    log = prestage / "output" / "log" / "kt.log"

    for options in (["--dry_run"], ["--revert", "--dry_run"]):
        dry = run(prestage, env, "forerun", "--yaml_file", "forerun.yaml", *options)
        assert dry.returncode == 0, dry.stderr
        assert arm.changes() == []
        if options == ["--dry_run"]:
            # The tables it would make are not there yet: no alert, a line of what the real run does.
            assert "failed to locate" not in (prestage / "output" / "log" / "kt.alert.log").read_text()
            assert "  vnet-app1-rt-default is not in rg-app yet: the real run makes it and puts the subnets below " \
                   "on it" in log.read_text()
    assert "- Create vnet-app1-rt-default" in log.read_text()

    forward = run(prestage, env, "forerun", "--yaml_file", "forerun.yaml")
    assert forward.returncode == 0, forward.stderr
    after = state(arm)
    assert {k: v for k, v in after.items() if after.get(k) != before.get(k)} == {
        "subnet vnet-app1/web": "vnet-app1-rt-default",
        "subnet vnet-app2/app": "vnet-app2-rt-default",
        "table vnet-app1-rt-default": {"name": "vnet-app1-rt-default",
                                       "Quorvel-Created-Resource": "Do-Not-Delete-Quorvel-Created-Resource"},
        "table vnet-app2-rt-default": {"name": "vnet-app2-rt-default",
                                       "Quorvel-Created-Resource": "Do-Not-Delete-Quorvel-Created-Resource"},
    }
    assert "kt.arm.forerun --yaml_file forerun.yaml" in forward.stderr

    back = run(prestage, env, "forerun", "--yaml_file", "forerun.yaml", "--revert")
    assert back.returncode == 0, back.stderr
    assert state(arm) == before
    no_secret_in(prestage, forward.stdout, forward.stderr, back.stdout, back.stderr)


@pytest.mark.parametrize("kept", ["subnet tables", "older record"])
def test_prestage_revert_keeps_a_table_the_switch_record_names(arm, prestage, kept):
    """After a switch (its subnets on the staged tables, its revert.json
    sending web back to the default table, by id or, in a record written
    before the subnets' own tables were kept, by the input's default table
    name), the pre-stage's revert run before the switch's revert: the table is
    kept, with an ERROR naming the record, and the run ends 40; vnet-app2,
    which the record does not hold, is released as usual."""
    env = child_env(arm)
    assert run(prestage, env, "forerun", "--yaml_file", "forerun.yaml").returncode == 0
    default = arm.route_table_id(SUB, "rg-app", "vnet-app1-rt-default")
    web = arm.vnet_id(SUB, "rg-app", "vnet-app1") + "/subnets/web"
    arm.associate(web, arm.add_route_table(SUB, "rg-app", "vnet-app1-main-1"))
    record = prestage / "output" / SUB / "tmp" / "revert.json"
    record.parent.mkdir(parents=True, exist_ok=True)  # the pre-stage's run lock was there
    key = SUB + ":vnet-app1"
    content = {"vnetid-tf-size": {"vnet-app1.tf": 120}, "gw_adv_cidr": {}, "peering_prop": {}, "vhc_list": {}}
    if kept == "subnet tables":
        content.update(replaced_rtb_ids={key: {}}, subnet_rtb_ids={key: {web: default}}, switched_vnets={key: True})
        why = "names it (a revert of the switch puts subnets back on it)"
    else:
        why = "holds vnet-app1 without its subnets' own tables (a revert of the switch puts them on this table)"
    record.write_text(json.dumps(content))
    line = ("**Error** route table vnet-app1-rt-default is still needed by the switch: its revert record %s %s -- "
            "route table kept; run kt-arm-cutover --revert first, then this revert again" % (record.resolve(), why))

    for options in (["--dry_run"], []):
        back = run(prestage, env, "forerun", "--yaml_file", "forerun.yaml", "--revert", *options)
        assert back.returncode == 40, back.stderr
        assert line in back.stderr
        assert "Traceback" not in back.stderr

    assert arm.exists(default)
    assert state(arm)["subnet vnet-app1/web"] == "vnet-app1-main-1"
    assert not arm.exists(arm.route_table_id(SUB, "rg-app2", "vnet-app2-rt-default"))
    assert state(arm)["subnet vnet-app2/app"] == ""
    assert json.loads(record.read_text()) == content


@pytest.fixture
def moto_url():
    with moto_server() as url:
        yield url


def test_prestage_takes_its_input_from_s3(arm, prestage, moto_url):
    s3 = boto3.client("s3", endpoint_url=moto_url, region_name="us-east-1",
                      aws_access_key_id="testing", aws_secret_access_key="testing")
    s3.create_bucket(Bucket="kt-store")
    s3.put_object(Bucket="kt-store", Key="kt/spoke-acct/tmp/discovery.yaml",
                  Body=(EXAMPLES / "forerun.yaml").read_bytes())
    env = child_env(arm, AWS_ENDPOINT_URL=moto_url, AWS_ACCESS_KEY_ID="testing", AWS_SECRET_ACCESS_KEY="testing", AWS_DEFAULT_REGION="us-east-1",
                    AWS_CONFIG_FILE=os.devnull, AWS_SHARED_CREDENTIALS_FILE=os.devnull, AWS_PROFILE=None,
                    AWS_SESSION_TOKEN=None, AWS_EC2_METADATA_DISABLED="true")
    (prestage / "forerun.yaml").unlink()
    try:
        done = run(prestage, env, "forerun", "--s3_yaml_download", "123456789012,kt-s3,kt-store,spoke-acct",
                   "--yaml_file", "ignored.yaml")
    finally:
        if S3_YAML.exists():
            S3_YAML.unlink()
    assert done.returncode == 0, done.stderr
    assert state(arm)["subnet vnet-app1/web"] == "vnet-app1-rt-default"


# ------------------------------------------------------------------ stage


@pytest.fixture
def stage(arm, controller, prestage):  # noqa: F811
    """The working folder of the pre-stage, with the stage's samples beside."""
    tmp_path = prestage
    data = yaml.safe_load((EXAMPLES / "stage.yaml").read_text())
    data["controller_ip"] = controller.address
    (tmp_path / "stage.yaml").write_text(yaml.safe_dump(data))
    tables = yaml.safe_load((EXAMPLES / "rt.json").read_text())
    tables[OTHER_SUB] = [{"name": "not-this-subscription", "resource_group": "rg-app", "location": "eastus"}]
    (tmp_path / "rt.json").write_text(json.dumps(tables, indent=2))
    return tmp_path


def built(controller):  # noqa: F811
    """The gateways the controller built: name -> (VNet, gateway subnet, HA subnet)."""
    return {n: (g["vpc_id"].split("/")[-1], g.get("public_subnet"), g.get("ha_subnet"))
            for n, g in controller.gateways.items()}


def test_stage_forward_and_revert(arm, controller, stage):  # noqa: F811
    env = stage_env(arm)
    before = state(arm)
    for action in ("create_spoke_gw", "enable_spoke_ha"):
        controller.checks[action] = gateway_subnet_in_vnet(arm)

    forward = run(stage, env, "stage", "stage.yaml", "--ctrl_user", "admin", stdin=controller.password + "\n")
    assert forward.returncode == 0, forward.stdout + forward.stderr

    after = state(arm)
    made = {"Quorvel-Created-Resource": "Do-Not-Delete-Quorvel-Created-Resource"}
    assert after["table vnet-app1-main-1"] == dict(made, environment="prod")
    assert after["table vnet-app1-main-2"] == made
    assert "table not-this-subscription" not in after
    routes = arm.get(arm.route_table_id(SUB, "rg-app", "vnet-app1-main-2"))["properties"]["routes"]
    assert [(r["name"], r["properties"]["nextHopType"]) for r in routes] == [
        ("default", "VirtualAppliance"), ("storage", "Internet")]
    # The sample lists vnet-app1 and vnet-app2 with the gateway names of the
    # switch's sample; vnet-other is not staged.
    assert after["subnet vnet-app1/" + SPOKE] == after["subnet vnet-app2/" + SPOKE] == ""
    assert "subnet vnet-other/" + SPOKE not in after
    assert built(controller) == {
        "azu-use-app1-gw": ("vnet-app1", "10.1.255.240/28~~eastus-az-1", "10.1.255.240/28~~eastus-az-2"),
        "azu-use-app2-gw": ("vnet-app2", "10.2.255.240/28~~eastus-az-1", "10.2.255.240/28~~eastus-az-2"),
    }
    cutover = yaml.safe_load((EXAMPLES / "cutover.yaml").read_text())
    assert sorted(v["spoke_gw_name"] for v in cutover["account_info"][0]["vnets"]) == sorted(built(controller))
    log = (stage / "kt.log").read_text()
    assert "kt.stage stage.yaml --ctrl_user admin" in log
    assert "**Alert** rt.json member %s is not the subscription of AZURE_SUBSCRIPTION_ID" % OTHER_SUB in log

    # A spoke subnet on a staged table: the revert deletes the subnets first,
    # so the table is free to go.
    arm.associate(arm.vnet_id(SUB, "rg-app", "vnet-app1") + "/subnets/" + SPOKE,
                  arm.route_table_id(SUB, "rg-app", "vnet-app1-main-1"))
    requests = len(controller.requests)
    back = run(stage, env, "stage", "stage.yaml", "--revert")
    assert back.returncode == 0, back.stdout + back.stderr
    assert state(arm) == before
    assert len(controller.requests) == requests
    assert controller.password == SECRETS[1]
    no_secret_in(stage, forward.stdout, forward.stderr, back.stdout, back.stderr)


def test_stage_of_three_listed_vnets_gives_the_switch_its_gateways(arm, controller, stage):  # noqa: F811
    """Three listed VNets (two named by the switch's deduction from qvl_cidr,
    one by the name the input gives), one unlisted: three gateways the switch
    finds by name, each in its own VNet's spoke subnet, and the unlisted VNet
    untouched. A re-run, the fix for a refused request, leaves the staged
    table that a switched subnet already uses as it is."""
    from kt.arm.handover import Cutover
    from kt.quorvel import Quorvel

    arm.add_vnet(SUB, "rg-app", "vnet-app3", ["10.4.0.0/16"], subnets={"app": "10.4.1.0/24"})
    listed = [{"vnet_name": "vnet-app1", "qvl_cidr": "10.200.1.0/24"},
              {"vnet_name": "vnet-app2", "spoke_gw_name": "app2-spoke"},
              {"vnet_name": "vnet-app3", "qvl_cidr": "10.200.3.0/24", "transit_gw_name": "ignored",
               "spoke_gw_size": "Standard_B2ms", "spoke_gw_tags": [{"key": "team", "value": "app"}]}]
    data = yaml.safe_load((stage / "stage.yaml").read_text())
    data["vnets"] = listed
    (stage / "stage.yaml").write_text(yaml.safe_dump(data))
    for action in ("create_spoke_gw", "enable_spoke_ha"):
        controller.checks[action] = gateway_subnet_in_vnet(arm)
    other = arm.vnet_id(SUB, "rg-app", "vnet-other")
    def of_other():
        return {k: v for k, v in arm.snapshot()["resources"].items() if k.lower().startswith(other.lower())}

    untouched = of_other()
    env = stage_env(arm)

    forward = run(stage, env, "stage", "stage.yaml", "--ctrl_user", "admin", stdin=controller.password + "\n")

    assert forward.returncode == 0, forward.stdout + forward.stderr
    # The switch's own look-up: the controller's spoke gateways, by the name it deduces or is given.
    found = Quorvel.get_spoke_gw_adv_cidr(api_endpoint_url=controller.url, CID=controller.new_cid())
    names = {"vnet-app1": Cutover.deduceGwNameWithSubnetCidr("eastus", "10.200.1.0/24"),
             "vnet-app2": "app2-spoke",
             "vnet-app3": Cutover.deduceGwNameWithSubnetCidr("eastus", "10.200.3.0/24")}
    assert names["vnet-app3"] == "azu-use-0ac80300-gw"
    # Each with its HA gateway, which the stage enabled.
    assert sorted(found) == sorted([n for gw in names.values() for n in (gw, gw + "-hagw")])
    assert {built(controller)[n][0] for n in names.values()} == set(names)
    assert built(controller)[names["vnet-app3"]][1:] == ("10.4.255.240/28~~eastus-az-1", "10.4.255.240/28~~eastus-az-2")
    assert of_other() == untouched and untouched
    assert not [r for r in controller.requests if "vnet-other" in str(r.fields)]
    # Keys of the switch's VNet entry that the stage does not read: a warning each, without advice.
    for key in ("transit_gw_name", "spoke_gw_size", "spoke_gw_tags"):
        assert "  **Warning** unknown key vnets[2].%s is not read\n" % key in forward.stderr
    assert "did you mean" not in forward.stderr

    # The switch moved a subnet onto a staged table and a route was added since.
    table = arm.route_table_id(SUB, "rg-app", "vnet-app1-main-1")
    arm.associate(arm.vnet_id(SUB, "rg-app", "vnet-app1") + "/subnets/web", table)
    staged = arm.get(table)
    arm.add_route_table(SUB, "rg-app", "vnet-app1-main-1", tags=staged["tags"], disable_bgp_route_propagation=False,
                        routes=staged["properties"]["routes"] + [
                            {"name": "since", "properties": {"addressPrefix": "10.8.0.0/16", "nextHopType": "VnetLocal"}}])
    kept = arm.get(table)
    creates = len(controller.received("create_spoke_gw"))

    again = run(stage, env, "stage", "stage.yaml", "--ctrl_user", "admin", stdin=controller.password + "\n")

    assert again.returncode == 0, again.stdout + again.stderr
    assert arm.get(table) == kept
    assert "**Alert** route table vnet-app1-main-1 in rg-app is used by subnet(s) vnet-app1/web -- left unchanged" \
        in again.stderr
    assert len(controller.received("create_spoke_gw")) == creates


def test_stage_without_a_vnet_list_stages_every_vnet_and_says_so(arm, controller, stage):  # noqa: F811
    data = yaml.safe_load((stage / "stage.yaml").read_text())
    del data["vnets"]
    (stage / "stage.yaml").write_text(yaml.safe_dump(data))

    forward = run(stage, stage_env(arm), "stage", "stage.yaml", "--ctrl_user", "admin",
                  stdin=controller.password + "\n")

    assert forward.returncode == 0, forward.stdout + forward.stderr
    assert ("**Alert** stage.yaml lists no vnets: the stage works on every VNet of subscription %s (3: vnet-app1, "
            "vnet-app2, vnet-other) -- list the VNets to stage under vnets" % SUB) in forward.stderr
    assert built(controller) == {
        "azu-use-0a01fff0-gw": ("vnet-app1", "10.1.255.240/28~~eastus-az-1", "10.1.255.240/28~~eastus-az-2"),
        "azu-use-0a02fff0-gw": ("vnet-app2", "10.2.255.240/28~~eastus-az-1", "10.2.255.240/28~~eastus-az-2"),
        "azu-use-0a03fff0-gw": ("vnet-other", "10.3.255.240/28~~eastus-az-1", "10.3.255.240/28~~eastus-az-2"),
    }


# ------------------------------------------------------------------ early stops


def closed_port():
    import socket

    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def edit_yaml(name, **changes):
    def edit(folder, arm, ctrl):
        data = yaml.safe_load((folder / name).read_text())
        for key, value in changes.items():
            if "." in key:
                section, sub = key.split(".")
                if value is None:
                    data[section].pop(sub)
                else:
                    data[section][sub] = value
            else:
                data[key] = value
        (folder / name).write_text(yaml.safe_dump(data))
    return edit


def name_vnet(value):
    def edit(folder, arm, ctrl):
        data = yaml.safe_load((folder / "forerun.yaml").read_text())
        data["account_info"][0]["vnets"][1]["vnet_name"] = value
        (folder / "forerun.yaml").write_text(yaml.safe_dump(data))
    return edit


def write(name, text):
    return lambda folder, arm, ctrl: (folder / name).write_text(text)


def unreachable(folder, arm, ctrl):
    edit_yaml("stage.yaml", controller_ip="127.0.0.1:%d" % closed_port())(folder, arm, ctrl)


def refuse_gateway(folder, arm, ctrl):
    ctrl.refuse("edit_gateway_custom_routes", "spoke routes overlap", times=3)


def deny_listing(folder, arm, ctrl):
    arm.fail("GET", "*/providers/microsoft.network/virtualnetworks", 403, "AuthorizationFailed", "no access")


LOGIN = ["stage.yaml", "--ctrl_user", "admin"]

# id, command, arguments, set-up, environment changes, standard input, status, a line of the output or run log
EXITS = [
    ("pre-stage without input", "forerun", [], None, {}, None, 1,
     "Missing input yaml! Please use --s3_yaml_download to download from S3  or --yaml_file"),
    ("pre-stage input missing", "forerun", ["--yaml_file", "nothing.yaml"], None, {}, None, 1,
     "YAML File nothing.yaml does not exist"),
    ("pre-stage S3 download fails", "forerun", ["--s3_yaml_download", "a,b", "--yaml_file", "forerun.yaml"], None,
     {}, None, 1, "Failed to download YAML File from S3 using the yaml info: a,b"),
    ("pre-stage input of another type", "forerun", ["--yaml_file", "forerun.yaml"],
     edit_yaml("forerun.yaml", label="AWS"), {}, None, 1, "**Alert** Expect YAML for AZURE, got AWS instead!"),
    ("pre-stage without default_route_table", "forerun", ["--yaml_file", "forerun.yaml"],
     edit_yaml("forerun.yaml", **{"forerun.default_route_table": None}), {}, None, 1,
     "**Error** YAML forerun: 'default_route_table' is not set"),
    ("pre-stage vnet_name a list", "forerun", ["--yaml_file", "forerun.yaml"], name_vnet(["vnet-app2"]), {}, None,
     1, "account_info[0].vnets[1].vnet_name takes a text, got a list: ['vnet-app2']"),
    ("pre-stage vnet_name a number", "forerun", ["--yaml_file", "forerun.yaml"], name_vnet(2024), {}, None,
     1, "account_info[0].vnets[1].vnet_name takes a text, got a number: 2024"),
    ("pre-stage without the client secret", "forerun", ["--yaml_file", "forerun.yaml"], None,
     {"KT_ARM_SECRET_APP": None}, None, 1, "**Error** Failed to get Azure account credential for " + SUB),
    ("pre-stage refused by Azure", "forerun", ["--yaml_file", "forerun.yaml"], deny_listing, {}, None, 1,
     "**Error** (AuthorizationFailed) no access"),
    ("stage input missing", "stage", ["nothing.yaml", "--revert"], None, {}, None, 1, "YAML File does not exist"),
    ("stage input not YAML", "stage", ["stage.yaml", "--revert"], write("stage.yaml", "a: [b\n"), {}, None, 1,
     "YAML File stage.yaml is not valid YAML"),
    ("stage forward without --ctrl_user", "stage", ["stage.yaml"], None, {}, None, 1,
     "**Error** a forward stage requests spoke gateways from the controller: give --ctrl_user"),
    ("stage with a variable unset", "stage", ["stage.yaml", "--revert"], None, {"AZURE_CLIENT_SECRET": None}, None, 1,
     "**Error** environment variable(s) AZURE_CLIENT_SECRET not set"),
    # The environment is checked before the password is asked for.
    ("stage forward with a variable unset", "stage", LOGIN, None, {"AZURE_CLIENT_SECRET": None}, "", 1,
     "**Error** environment variable(s) AZURE_CLIENT_SECRET not set"),
    ("stage forward input without trevik_mode", "stage", LOGIN, edit_yaml("stage.yaml", trevik_mode=False), {}, "x\n",
     1, "**Error** stage.yaml: 'trevik_mode' must be true"),
    ("stage forward input with a key left empty", "stage", LOGIN, edit_yaml("stage.yaml", spoke_routes=None), {},
     "x\n", 1, "**Error** stage.yaml: 'spoke_routes' has no value"),
    ("stage vnets misspelt", "stage", ["stage.yaml", "--revert"],
     edit_yaml("stage.yaml", vnets=[{"vnet_nane": "vnet-app1"}]), {}, None, 1,
     "unknown key vnets[0].vnet_nane is not read, did you mean vnet_name?"),
    ("stage vnet not in the subscription", "stage", LOGIN,
     edit_yaml("stage.yaml", vnets=[{"vnet_name": "vnet-app9", "qvl_cidr": "10.200.9.0/24"}]), {}, "PASSWORD\n", 1,
     "**Error** stage.yaml: vnets[0] (vnet-app9): no VNet of that name in subscription " + SUB),
    ("stage vnet without a gateway name", "stage", ["stage.yaml", "--revert"],
     edit_yaml("stage.yaml", vnets=[{"vnet_name": "vnet-app1"}]), {}, None, 1,
     "**Error** stage.yaml: vnets[0] (vnet-app1): give qvl_cidr or spoke_gw_name"),
    ("stage rt.json not JSON", "stage", ["stage.yaml", "--revert"], write("rt.json", "{"), {}, None, 1,
     "**Error** rt.json is not valid JSON"),
    ("stage rt.json member malformed", "stage", ["stage.yaml", "--revert"],
     write("rt.json", '{"%s": [{"name": "t", "resource_group": "rg-app"}]}' % SUB), {}, None, 1,
     "**Error** rt.json route table 1 (t): 'location' is missing"),
    ("stage password prompt at end of input", "stage", LOGIN, None, {}, "", 1,
     "**Error** no controller password given: standard input is closed"),
    ("stage refused by Azure", "stage", ["stage.yaml", "--revert"], None, {"AZURE_CLIENT_SECRET": "not-the-secret"},
     None, 1, "**Error** Authentication failed"),
    ("stage with a refused gateway request", "stage", LOGIN, refuse_gateway, {}, "PASSWORD\n", 40,
     "**Error** custom routes request of spoke gateway azu-use-app1-gw (vnet vnet-app1) refused: spoke routes overlap"),
]


@pytest.mark.parametrize("failure, ending", [
    ("refused", "**Error** controller login refused: the controller at {address} (controller_ip) refused the "
                "login of user admin (Invalid username or password.)"),
    ("unreachable", "**Error** controller login failed: cannot reach the controller at {address} (controller_ip): "
                    "Failed to establish a new connection: [Errno 111] Connection refused - the run stopped early"),
    ("HTTP 500", "**Error** controller login failed: the controller at {address} (controller_ip) answered the login "
                 "with HTTP 500 - the run stopped early"),
])
def test_a_failed_stage_login_ends_with_one_line_naming_the_address(arm, controller, stage, failure,  # noqa: F811
                                                                     ending):
    folder = stage
    address = controller.address
    password = controller.password
    if failure == "refused":
        password = "Wrong-Pa55word"
    elif failure == "unreachable":
        address = "127.0.0.1:%d" % closed_port()
        edit_yaml("stage.yaml", controller_ip=address)(folder, arm, controller)
    else:
        controller.fail("login", 500, times=5)

    done = run(folder, stage_env(arm), "stage", *LOGIN, stdin=password + "\n", script=False)

    shown = done.stdout + done.stderr
    log = (folder / "kt.log").read_text()
    assert done.returncode == 1, shown
    errors = [line for line in log.splitlines() if "**Error**" in line]
    # One short last line naming the key, the address and the cause (or the
    # user); not the transport's list of every try.
    assert errors[-1].endswith(ending.format(address=address)), errors[-1]
    assert "Max retry exceeded" not in shown + log and len(errors[-1]) < 300
    assert "Traceback" not in shown and password not in shown + log
    assert arm.changes() == [] and controller.received("create_spoke_gw") == []


@pytest.mark.parametrize("command, args, setup, env_changes, stdin, status, text", [e[1:] for e in EXITS],
                         ids=[e[0] for e in EXITS])
def test_early_stops_and_statuses(arm, controller, stage, command, args, setup, env_changes, stdin,  # noqa: F811
                                  status, text):
    folder = stage
    if setup:
        setup(folder, arm, controller)
    env = (stage_env if command == "stage" else child_env)(arm, **env_changes)
    if stdin == "PASSWORD\n":
        stdin = controller.password + "\n"

    done = run(folder, env, command, *args, stdin=stdin, script=False)

    logs = "".join(p.read_text() for p in folder.rglob("kt.log"))
    shown = done.stdout + done.stderr
    assert done.returncode == status, shown
    assert text in shown + logs
    assert "Traceback" not in shown
    if status == 1:
        assert arm.changes() == [] and controller.received("create_spoke_gw") == []
    no_secret_in(folder, shown)


# ------------------------------------------------------------------ re-runs and refusals of the stage


def rename_key(name, old, new):
    def edit(folder, arm, ctrl):
        data = yaml.safe_load((folder / name).read_text())
        data = {(new if k == old else k): v for k, v in data.items()}
        (folder / name).write_text(yaml.safe_dump(data, sort_keys=False))
    return edit


STAGE_REFUSALS = [
    # A misspelt `vnets` would stage every VNet of the subscription.
    ("vnets misspelt", LOGIN, rename_key("stage.yaml", "vnets", "vnet"), "PASSWORD\n",
     "**Error** stage.yaml: unknown key vnet may mean vnets: without vnets the stage works on every VNet"),
    # The input is read, and its faults named, before the password is asked.
    ("misspelt key before the prompt", LOGIN, rename_key("stage.yaml", "spoke_routes", "spoke_route"), "",
     "unknown key spoke_route is not read, did you mean spoke_routes?"),
    ("bad key before the prompt", LOGIN, edit_yaml("stage.yaml", trevik_mode=False), "",
     "**Error** stage.yaml: 'trevik_mode' must be true"),
    ("record of requests not JSON", LOGIN, write("kt.stage-requests.json", "{"), "PASSWORD\n",
     "**Error** kt.stage-requests.json is not JSON: "),
]


@pytest.mark.parametrize("args, setup, stdin, text", [r[1:] for r in STAGE_REFUSALS], ids=[r[0] for r in STAGE_REFUSALS])
def test_stage_refuses_before_any_change_or_prompt(arm, controller, stage, args, setup, stdin, text):  # noqa: F811
    setup(stage, arm, controller)
    if stdin == "PASSWORD\n":
        stdin = controller.password + "\n"

    done = run(stage, stage_env(arm), "stage", *args, stdin=stdin, script=False)

    shown = done.stdout + done.stderr
    assert done.returncode == 1, shown
    assert text in shown + (stage / "kt.log").read_text()
    assert "no controller password given" not in shown and "Traceback" not in shown
    assert arm.changes() == [] and controller.requests == []


def test_stage_help_sets_up_no_logs_and_survives_an_unwritable_log(tmp_path, arm):
    quiet = run(tmp_path, stage_env(arm), "stage", "--help")
    assert quiet.returncode == 0 and "usage:" in quiet.stdout, quiet.stderr
    assert sorted(p.name for p in tmp_path.iterdir()) == []

    (tmp_path / "kt.log").mkdir()  # a log file that cannot be opened, even by root
    done = run(tmp_path, stage_env(arm), "stage", "stage.yaml", "--revert")
    assert done.returncode == 1 and "Traceback" not in done.stdout + done.stderr
    assert "Cannot write the log file" in done.stdout + done.stderr


def test_stage_in_a_folder_without_rt_json_says_so(arm, controller, stage):  # noqa: F811
    (stage / "rt.json").unlink()

    forward = run(stage, stage_env(arm), "stage", *LOGIN, stdin=controller.password + "\n")
    back = run(stage, stage_env(arm), "stage", "stage.yaml", "--revert")

    assert forward.returncode == 40, forward.stderr
    assert "**Error** rt.json not found in %s: no route table made" % stage in forward.stderr
    assert sorted(built(controller)) == ["azu-use-app1-gw", "azu-use-app2-gw"]
    assert back.returncode == 0 and "rt.json" not in back.stderr


def test_stage_requests_no_gateway_in_a_vnet_of_another_region(arm, controller, stage):  # noqa: F811
    arm.add_vnet(SUB, "rg-app", "vnet-west", ["10.4.0.0/16"], location="westus", subnets={"app": "10.4.1.0/24"})
    data = yaml.safe_load((stage / "stage.yaml").read_text())
    data["vnets"].append({"vnet_name": "vnet-west", "spoke_gw_name": "west-gw"})
    (stage / "stage.yaml").write_text(yaml.safe_dump(data))
    west = arm.vnet_id(SUB, "rg-app", "vnet-west")

    done = run(stage, stage_env(arm), "stage", *LOGIN, stdin=controller.password + "\n")

    assert done.returncode == 40, done.stderr
    assert ("**Error** stage.yaml: vnets[2] (vnet-west) is in region westus, the gateways are requested in "
            "aws_region eastus") in done.stderr
    assert sorted(built(controller)) == ["azu-use-app1-gw", "azu-use-app2-gw"]
    assert not arm.exists(west + "/subnets/" + SPOKE)


def test_a_stage_re_run_requests_what_a_refusal_left_missing(arm, controller, stage):  # noqa: F811
    controller.refuse("enable_spoke_ha", "HA subnet busy")
    first = run(stage, stage_env(arm), "stage", *LOGIN, stdin=controller.password + "\n", script=False)
    assert first.returncode == 40
    assert "**Error** HA gateway request of spoke gateway azu-use-app1-gw (vnet vnet-app1) refused: HA subnet busy" \
        in first.stderr
    assert built(controller)["azu-use-app1-gw"][2] is None

    again = run(stage, stage_env(arm), "stage", *LOGIN, stdin=controller.password + "\n", script=False)

    assert again.returncode == 0, again.stdout + again.stderr
    assert built(controller)["azu-use-app1-gw"][2] == "10.1.255.240/28~~eastus-az-2"
    assert controller.gateways["azu-use-app1-gw"]["custom_routes"] == "10.0.0.0/8,192.168.0.0/16"
    assert [r.get("gw_name") for r in controller.received("enable_spoke_ha")] == [
        "azu-use-app1-gw", "azu-use-app2-gw", "azu-use-app1-gw"]
    assert len(controller.received("create_spoke_gw")) == 2

    # A gateway the stage has no record of: the controller's listing cannot
    # tell whether it has its HA gateway and routes.
    (stage / "kt.stage-requests.json").unlink()
    third = run(stage, stage_env(arm), "stage", *LOGIN, stdin=controller.password + "\n", script=False)
    assert third.returncode == 40
    assert ("**Error** spoke gateway azu-use-app1-gw is already in vnet vnet-app1, but kt.stage-requests.json holds "
            "no record of its requests: check on the controller that it has its HA gateway in "
            "10.1.255.240/28~~eastus-az-2 and the custom routes 10.0.0.0/8,192.168.0.0/16") in third.stderr
    assert len(controller.received("enable_spoke_ha")) == 3


@pytest.mark.parametrize("options", [[], ["--revert"]])
def test_prestage_names_a_listed_vnet_it_cannot_find(arm, prestage, options):
    name_vnet("vnet-app9")(prestage, arm, None)

    done = run(prestage, child_env(arm), "forerun", "--yaml_file", "forerun.yaml", *options)

    assert done.returncode == 40, done.stderr
    assert ("**Error** vnet vnet-app9 (account_info[0].vnets[1]) not found in subscription %s -- nothing done for it"
            % SUB) in done.stderr
    # The VNet that is there is still worked on.
    assert state(arm)["subnet vnet-app1/web"] == ("" if options else "vnet-app1-rt-default")


def test_prestage_refuses_a_vnet_name_two_vnets_bear(arm, prestage):
    arm.add_vnet(SUB, "rg-twin", "vnet-app2", ["10.9.0.0/16"], subnets={"app": "10.9.1.0/24"})

    done = run(prestage, child_env(arm), "forerun", "--yaml_file", "forerun.yaml")

    assert done.returncode == 40, done.stderr
    assert ("**Error** vnet vnet-app2 is ambiguous: 2 vnets of that name in subscription %s, in resource groups "
            "rg-app2, rg-twin -- neither is prepared; give the VNets distinct names" % SUB) in done.stderr
    assert not [r for r in arm.changes() if "vnet-app2" in r.path.lower()]
    # The VNet of a name no other VNet bears is still prepared.
    assert state(arm)["subnet vnet-app1/web"] == "vnet-app1-rt-default"


@pytest.mark.parametrize("script, args", [
    ("kt-arm-forerun", ["--yaml_file", "forerun.yaml"]),
    ("kt-arm-stage", ["stage.yaml", "--revert"]),
    ("kt-arm-cleanup", ["--yaml_file", "cleanup.yaml", "--dry_run"]),
])
def test_a_wrong_arm_endpoint_is_one_line(arm, stage, script, args):
    shutil.copy(EXAMPLES / "cleanup.yaml", stage / "cleanup.yaml")
    env = stage_env(arm, KT_ARM_ENDPOINT="http://127.0.0.1:9")

    done = subprocess.run([str(BIN / script)] + args, cwd=str(stage), env=env, capture_output=True, text=True,
                          timeout=120, stdin=subprocess.DEVNULL)

    assert done.returncode == 1, done.stderr
    assert done.stderr.strip().splitlines()[-1] == (
        "**Error** KT_ARM_ENDPOINT must be an https address such as https://management.azure.com (scheme is not "
        "https): 'http://127.0.0.1:9'")
    assert "Traceback" not in done.stderr and arm.requests == []


# ------------------------------------------------------------------ the record of requests and the controller's state


GATEWAYS = ("azu-use-app1-gw", "azu-use-app2-gw")
STEPS = ["create_spoke_gw", "enable_spoke_ha", "edit_gateway_custom_routes"]


def record(folder):
    return json.loads((folder / "kt.stage-requests.json").read_text())


def sent_steps(controller, since=0):  # noqa: F811
    """(action, gateway) of each gateway request since the `since`-th request."""
    return [(r.action, r.get("gw_name") or r.get("gateway_name")) for r in controller.requests[since:]
            if r.action in STEPS]


@pytest.mark.parametrize("failure", ["refused", "failed"])
def test_a_refused_gateway_listing_stops_the_stage_and_leaves_its_record(arm, controller, stage, failure):  # noqa: F811
    env = stage_env(arm)
    done = run(stage, env, "stage", *LOGIN, stdin=controller.password + "\n", script=False)
    assert done.returncode == 0, done.stdout + done.stderr
    kept = (stage / "kt.stage-requests.json").read_bytes()
    changes, requests = len(arm.changes()), len(controller.requests)
    if failure == "refused":
        controller.refuse("list_vpcs_summary", "listing not allowed")
        reason = "refused its listing of gateways: listing not allowed"
    else:
        controller.fail("list_vpcs_summary", 500, times=5)
        reason = "did not answer its listing of gateways: HTTP 500"

    stopped = run(stage, env, "stage", *LOGIN, stdin=controller.password + "\n", script=False)

    assert stopped.returncode == 1, stopped.stdout + stopped.stderr
    line = ("**Error** the controller at %s (controller_ip) %s -- the run stopped before any request; "
            "kt.stage-requests.json is left as it is" % (controller.address, reason))
    assert line in stopped.stderr and line in (stage / "kt.log").read_text()
    assert "Traceback" not in stopped.stderr
    assert (stage / "kt.stage-requests.json").read_bytes() == kept
    assert sent_steps(controller, requests) == [] and len(arm.changes()) == changes

    again = run(stage, env, "stage", *LOGIN, stdin=controller.password + "\n", script=False)
    assert again.returncode == 0, again.stdout + again.stderr
    assert sent_steps(controller, requests) == []


@pytest.mark.parametrize("action", STEPS)
def test_a_lost_answer_to_a_gateway_request_is_judged_by_the_controller(arm, controller, stage, action):  # noqa: F811
    """The controller carries the request out, its answer is lost and the
    re-sent request may be refused: the gateway is there all the same."""
    controller.lose(action)

    done = run(stage, stage_env(arm), "stage", *LOGIN, stdin=controller.password + "\n", script=False)

    assert done.returncode == 0, done.stdout + done.stderr
    assert "**Error**" not in done.stderr
    assert {name: entry["owed"] for name, entry in record(stage).items()} == {name: [] for name in GATEWAYS}
    for name in GATEWAYS:
        assert built(controller)[name][2] is not None
        assert controller.gateways[name]["custom_routes"] == "10.0.0.0/8,192.168.0.0/16"


def test_the_stage_records_a_gateway_before_it_is_requested(arm, controller, stage):  # noqa: F811
    """The controller makes the gateway, but no answer to any try of the
    request arrives: the record owes all three steps, and a re-run asks for
    the HA gateway and the routes, not for the gateway again."""
    controller.lose("create_spoke_gw", times=5)

    first = run(stage, stage_env(arm), "stage", *LOGIN, stdin=controller.password + "\n", script=False)

    assert first.returncode == 1, first.stdout + first.stderr
    assert "Traceback" not in first.stderr
    assert "azu-use-app1-gw" in controller.gateways
    assert record(stage) == {"azu-use-app1-gw": {"vnet": arm.vnet_id(SUB, "rg-app", "vnet-app1"), "owed": STEPS}}
    since = len(controller.requests)

    again = run(stage, stage_env(arm), "stage", *LOGIN, stdin=controller.password + "\n", script=False)

    assert again.returncode == 0, again.stdout + again.stderr
    assert sent_steps(controller, since) == [
        ("enable_spoke_ha", "azu-use-app1-gw"), ("edit_gateway_custom_routes", "azu-use-app1-gw"),
        ("create_spoke_gw", "azu-use-app2-gw"), ("enable_spoke_ha", "azu-use-app2-gw"),
        ("edit_gateway_custom_routes", "azu-use-app2-gw")]
    assert built(controller)["azu-use-app1-gw"][2] == "10.1.255.240/28~~eastus-az-2"
