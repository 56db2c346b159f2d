"""The Azure migration window end to end, against the loopback fakes.

Starts the fake Resource Manager (with its login endpoint) and the fake
controller of tests/fakes on 127.0.0.1, over HTTPS with a certificate
authority made for the run, seeds a small landscape, and runs the window's
commands in order, each as its own process, as an operator types them:

    pre-stage, stage, traffic switch, its revert, the switch again, clean-up

The inputs are the samples of this folder, with the controller's address
(and the account folder) pointing at the demo. Nothing leaves the machine:
every Azure and controller call goes to the fakes; the AWS variables point at
a closed loopback port, so a stray S3 call fails at once.

    python examples/azure/demo.py [work folder]     (or: make demo-azure)

The work folder is kept (a new temporary one unless given or KT_DEMO_DIR
names one); every command's console output, run log and alert log is there.
Exit status: 0 when every step ended as this script expects, 1 otherwise.
"""
import json
import os
import secrets
import shlex
import socket
import subprocess
import sys
import tempfile
from pathlib import Path

import yaml

HERE = Path(__file__).resolve().parent
REPO = HERE.parent.parent
sys.path.insert(0, str(REPO / "tests"))

from fakes.arm import FakeArm  # noqa: E402
from fakes.controller import FakeController  # noqa: E402
from fakes.tls import make_tls  # noqa: E402

# The ids of the samples.
SUB = "11111111-1111-4111-8111-111111111111"
HUB_SUB = "22222222-2222-4222-8222-222222222222"
TENANT = "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa"
APP = "0a0a0a0a-0000-4000-8000-00000000000a"
SECRET_ENV = "KT_ARM_SECRET_APP"
RG = "rg-app"
SPOKE_GWS = ("azu-use-app1-gw", "azu-use-app2-gw")


def rt_id(name, sub=SUB, rg=RG):
    return FakeArm.route_table_id(sub, rg, name)


# ------------------------------------------------------------------ landscape


def seed(arm, ctrl):
    """Two VNets of the samples in one subscription, a shared VNet and a
    virtual hub in the hub subscription; the controller knows the transit
    gateways only: the stage asks it for the spoke gateways."""
    shared = arm.add_vnet(HUB_SUB, "rg-shared", "vnet-shared", ["10.9.0.0/16"])
    hub = arm.add_hub(HUB_SUB, "rg-hub", "hub-eastus")

    # vnet-app1: two subnets without a route table (the pre-stage puts them on
    # vnet-app1-rt-default), a peering that uses the remote gateway, a hub
    # connection.
    app1 = arm.add_vnet(SUB, RG, "vnet-app1", ["10.1.0.0/16"], subnets={"web": "10.1.1.0/24", "app": "10.1.2.0/24"})
    arm.add_peering(app1, "vnet-app1-to-shared", shared, useRemoteGateways=True)
    arm.add_hub_connection(hub, "conn-vnet-app1", app1)

    # vnet-app2: a subnet on a route table of its own (rt-db; rt.json stages
    # its copy rt-db-qv, tagged Org_RT = org_rt-db) and one without a table.
    arm.add_route_table(SUB, RG, "rt-db", routes=[{
        "name": "to-onprem",
        "properties": {"addressPrefix": "192.168.0.0/16", "nextHopType": "VirtualNetworkGateway"},
    }])
    app2 = arm.add_vnet(SUB, RG, "vnet-app2", ["10.2.0.0/16"])
    arm.add_subnet(app2, "db", "10.2.1.0/24", route_table=rt_id("rt-db"))
    arm.add_subnet(app2, "batch", "10.2.2.0/24")

    ctrl.add_account("azure-app", arm_subscription_id=SUB, arm_ad_client_id=APP, arm_ad_tenant_id=TENANT)
    ctrl.add_gateway("azu-use-transit-gw", account_name="azure-transit", vpc_id="vnet-transit:rg-transit", transit=True)
    ctrl.add_gateway("azu-usw-transit-gw", account_name="azure-transit", vpc_id="vnet-transit-w:rg-transit", transit=True)
    for space, qvl in (("10.1.0.0/16", "10.200.1.0/24"), ("10.2.0.0/16", "10.200.2.0/24")):
        # The peer transit gateway has learnt the spokes' CIDRs.
        ctrl.routes.setdefault("azu-usw-transit-gw", []).extend([space, qvl])


def attach(ctrl):
    """Between the stage and the switch the operator attaches each new spoke
    gateway to the transit gateway (the stage does not): done here on the
    fake controller."""
    for gw in SPOKE_GWS:
        if gw in ctrl.gateways:
            ctrl.spoke_attachments[(gw, "azu-use-transit-gw")] = ""


def landscape(arm, ctrl):
    """What the switch changes, as text."""
    out = []
    for vnet in ("vnet-app1", "vnet-app2"):
        vid = FakeArm.vnet_id(SUB, RG, vnet)
        subnets = ", ".join(
            "%s -> %s" % (s["name"], ((s["properties"].get("routeTable") or {}).get("id") or "(none)").rsplit("/", 1)[-1])
            for s in arm.subnets_of(vid)
        )
        out.append("  %s subnets: %s" % (vnet, subnets))
        peerings = ", ".join(
            "%s useRemoteGateways=%s" % (p["name"], p["properties"]["useRemoteGateways"]) for p in arm.peerings_of(vid)
        )
        if peerings:
            out.append("  %s peerings: %s" % (vnet, peerings))
    tables = []
    for name in ("vnet-app1-main-1", "vnet-app1-main-2", "vnet-app1-rt-default", "vnet-app2-main-1",
                 "vnet-app2-main-2", "rt-db", "rt-db-qv"):
        doc = arm.get(rt_id(name))
        if doc is None:
            continue
        tag = (doc.get("tags") or {}).get("Org_RT")
        tables.append("%s%s propagation %s" % (
            name, " (Org_RT=%s)" % tag if tag else "",
            "off" if doc["properties"].get("disableBgpRoutePropagation") else "on"))
    out.append("  route tables: " + (", ".join(tables) or "(none)"))
    hub = FakeArm.hub_id(HUB_SUB, "rg-hub", "hub-eastus")
    conns = [c for c in (arm.get(hub + "/hubVirtualNetworkConnections/conn-vnet-app1"),) if c]
    out.append("  hub connections: " + (", ".join(c["name"] for c in conns) or "(none)"))
    for gw in SPOKE_GWS:
        if gw not in ctrl.gateways:
            out.append("  controller: no gateway %s" % gw)
            continue
        attached = [t for (s, t) in ctrl.spoke_attachments if s == gw]
        tables = [ctrl.spoke_attachments[(gw, t)] for t in attached]
        out.append("  controller: %s in %s, advertises %s; attached to %s%s" % (
            gw, ctrl.gateways[gw].get("public_subnet") or "?", ",".join(ctrl.gateways[gw]["include_cidr_list"]) or "(its default)",
            ", ".join(attached) or "(nothing)", " with " + tables[0] if tables and tables[0] else ""))
    return "\n".join(out)


# ------------------------------------------------------------------ inputs


def write_inputs(work, ctrl):
    """The samples, pointed at the demo: the controller's address, no S3 store."""
    for name in ("forerun.yaml", "cutover.yaml", "cleanup.yaml"):
        data = yaml.safe_load((HERE / name).read_text())
        data["quorvel"]["controller_ip"] = ctrl.address
        data.pop("s3", None)
        (work / name).write_text(yaml.safe_dump(data, sort_keys=False))
    stage = yaml.safe_load((HERE / "stage.yaml").read_text())
    stage["controller_ip"] = ctrl.address
    # The sample shows resource_group with vnet-app2 in rg-app2; the demo's
    # VNets and the tables of rt.json all sit in rg-app.
    for entry in stage["vnets"]:
        if "resource_group" in entry:
            entry["resource_group"] = RG
    (work / "stage.yaml").write_text(yaml.safe_dump(stage, sort_keys=False))
    (work / "rt.json").write_text((HERE / "rt.json").read_text())

    # The account folder (terraform_output "output", account_folder "id")
    # with one Terraform file per VNet, made from the sample.
    account = work / "output" / SUB
    account.mkdir(parents=True, exist_ok=True)
    template = (HERE / "vnet.tf").read_text()
    for vnet in ("vnet-app1", "vnet-app2"):
        (account / (vnet + ".tf")).write_text(template.replace("vnet-app1", vnet))


def environment(arm, ctrl, secret):
    env = dict(os.environ)
    for name in list(env):
        if name.startswith(("AWS_", "AZURE_", "ARM_")) or name in ("quorvel_controller_user", "quorvel_controller_password"):
            del env[name]
    env.update(arm.env)
    with socket.socket() as s:  # a closed loopback port: no AWS call gets anywhere
        s.bind(("127.0.0.1", 0))
        closed = s.getsockname()[1]
    env.update({
        SECRET_ENV: secret,
        # The stage's service principal: the same application.
        "AZURE_SUBSCRIPTION_ID": SUB, "AZURE_TENANT_ID": TENANT, "AZURE_CLIENT_ID": APP, "AZURE_CLIENT_SECRET": secret,
        # The switch's controller login.
        "quorvel_controller_user": ctrl.user, "quorvel_controller_password": ctrl.password,
        "AWS_ENDPOINT_URL": "http://127.0.0.1:%d" % closed, "AWS_ACCESS_KEY_ID": "testing",
        "AWS_SECRET_ACCESS_KEY": "testing", "AWS_DEFAULT_REGION": "us-east-1", "AWS_CONFIG_FILE": os.devnull,
        "AWS_SHARED_CREDENTIALS_FILE": os.devnull, "AWS_EC2_METADATA_DISABLED": "true",
    })
    return env


# ------------------------------------------------------------------ steps

# (title, launcher, arguments, expected exit status, what the step shows)
STEPS = [
    ("Pre-stage, dry run", "kt.arm.forerun", ["--yaml_file", "forerun.yaml", "--dry_run"], 0,
     "logs what it would make; changes nothing"),
    ("Pre-stage", "kt.arm.forerun", ["--yaml_file", "forerun.yaml"], 0,
     "vnet-app1-rt-default and vnet-app2-rt-default made; subnets without a table put on them"),
    ("Stage", "kt.arm.stage", ["stage.yaml", "--ctrl_user", "admin"], 0,
     "the tables of rt.json and quorvel-spoke-subnet in each VNet made; each listed VNet's spoke gateway "
     "requested by the name of its vnets entry, in that VNet's own spoke subnet, with its HA gateway and "
     "custom routes"),
    ("Traffic switch, dry run", "kt.arm.cutover", ["--yaml_file", "cutover.yaml", "--dry_run"], 0,
     "logs every step; changes nothing"),
    ("Traffic switch", "kt.arm.cutover", ["--yaml_file", "cutover.yaml"], 0,
     "revert record written first; subnets moved to the staged tables (the spoke subnet left alone), "
     "gateways re-attached with those tables and advertising the VNet's prefixes and qvl_cidr, "
     "remote-gateway use and hub connections removed"),
    ("Revert of the switch", "kt.arm.cutover", ["--yaml_file", "cutover.yaml", "--revert"], 0,
     "everything put back from output/%s/tmp/revert.json: subnets on their former tables, the gateways' "
     "recorded attachments and advertisements, peerings, hub connections; the record deleted" % SUB),
    ("Traffic switch again", "kt.arm.cutover", ["--yaml_file", "cutover.yaml"], 0,
     "the final switch"),
    ("Clean-up, dry run", "kt.arm.cleanup", ["--yaml_file", "cleanup.yaml", "--dry_run"], 0,
     "logs each deletion it would make"),
    ("Clean-up", "kt.arm.cleanup", ["--yaml_file", "cleanup.yaml"], 0,
     "revert record, replaced tables and default tables deleted: the switch can no longer be reverted. "
     "The demo's inputs have no s3 section, so the clean-up says the S3 copy was not deleted (its dry run "
     "sends nothing to S3 and says nothing of it)"),
]


def run_step(work, env, ctrl, index, title, module, args, note):
    command = [sys.executable, "-m", module] + args
    shown = "kt-arm-" + module.rsplit(".", 1)[-1].replace("_", "-") + " " + " ".join(shlex.quote(a) for a in args)
    print("\n== %d. %s:  %s" % (index, title, shown))
    print("   (%s)" % note)
    # The stage asks for the controller password: without a terminal it is
    # read from standard input.
    stdin = ctrl.password + "\n" if module == "kt.arm.stage" else ""
    done = subprocess.run(command, cwd=str(work), env=env, input=stdin, capture_output=True, text=True,
                          start_new_session=True, timeout=300)
    console = work / ("%02d-%s.console.txt" % (index, module.rsplit(".", 1)[-1]))
    console.write_text(done.stdout + done.stderr)
    lines = [l for l in (done.stdout + done.stderr).splitlines() if "**Alert**" in l or "**Error**" in l]
    for line in lines[:12]:
        print("   | " + line.strip())
    if len(lines) > 12:
        print("   | ... (%d more in %s)" % (len(lines) - 12, console.name))
    print("   exit status %d; console output in %s" % (done.returncode, console))
    return done.returncode


def main():
    work = Path(sys.argv[1] if len(sys.argv) > 1 else os.environ.get("KT_DEMO_DIR") or
                tempfile.mkdtemp(prefix="kt-azure-demo."))
    work.mkdir(parents=True, exist_ok=True)
    work = work.resolve()
    tls = make_tls(work / "tls")
    arm = FakeArm(tls)
    secret = "demo-" + secrets.token_hex(8)
    arm.add_app(TENANT, APP, secret)
    arm.start()
    ctrl = FakeController(tls, password="demo-" + secrets.token_hex(6)).start()
    failed = []
    try:
        seed(arm, ctrl)
        write_inputs(work, ctrl)
        env = environment(arm, ctrl, secret)
        print("== Fake Resource Manager at %s, fake controller at %s (trusted through %s)" % (
            arm.endpoint, ctrl.address, tls.ca_file))
        print("== Work folder %s: the inputs (the samples of examples/azure with the controller's"
              " address, no s3 section, vnet-app2 in rg-app), rt.json, and output/%s/vnet-app1.tf, vnet-app2.tf made from examples/azure/vnet.tf"
              % (work, SUB))
        print("\n== The landscape before the window")
        print(landscape(arm, ctrl))
        for index, (title, module, args, expected, note) in enumerate(STEPS, 1):
            status = run_step(work, env, ctrl, index, title, module, args, note)
            if status != expected:
                failed.append("%s ended with %d, expected %d" % (title, status, expected))
            if module != "kt.arm.forerun" or "--dry_run" not in args:
                if "--dry_run" not in args:
                    print(landscape(arm, ctrl))
            if module == "kt.arm.stage":
                attach(ctrl)
                print("   (the operator now attaches each spoke gateway to azu-use-transit-gw; the demo does"
                      " it on the fake controller)")
                print(landscape(arm, ctrl))
            if title == "Traffic switch":
                record = work / "output" / SUB / "tmp" / "revert.json"
                if record.exists():
                    print("   revert record %s holds: %s" % (record, ", ".join(
                        "%s (%d)" % (k, len(v)) for k, v in json.loads(record.read_text()).items())))
                for name in ("terraform-import-associations.sh", "tmp/terraform-undo-import-associations.sh"):
                    path = work / "output" / SUB / name
                    if path.exists():
                        print("   %s: %d lines" % (path, len(path.read_text().splitlines())))
    finally:
        ctrl.stop()
        arm.stop()
    print("\n== Where the output is")
    print("   switch, pre-stage, clean-up: %s/output/log/kt.log and kt.alert.log" % work)
    print("   stage: %s/kt.log and kt.alert.log (the folder it runs in)" % work)
    print("   account folder: %s/output/%s (the VNets' .tf files with their association blocks,"
          " terraform-import-associations.sh, tmp/terraform-undo-import-associations.sh)" % (work, SUB))
    if failed:
        print("\n== Not as expected: " + "; ".join(failed))
        return 1
    print("\n== Every step ended as expected")
    return 0


if __name__ == "__main__":
    sys.exit(main())
