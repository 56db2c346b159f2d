"""Fixture records and helpers shared by the Terraform writer tests: a small
account with two VPCs, written the way the discovery command and the AWS
service layer drive the writer."""
import copy
import ipaddress
import json
import logging
import os
import shlex
import shutil
import subprocess
import types

import hcl2
import pytest
from hcl2.utils import SerializationOptions

import kt.terraform
from kt.arm.res.Globals import Globals
from kt.hopsheet import HopSheet
from kt.hopsheets import HopSheets
from kt.res.BranchCard import Spoke
from kt.res.Igw import Igw
from kt.route import Route
from kt.subnet import Subnet
from kt.subnets import Subnets

T = kt.terraform.Terraform
ACCOUNT = "123456789012"
REGION = {"region": "us-east-1", "alias": "spoke_us_east_1"}
INPUT_YAML = "terraform:\n  terraform_output: out\naccount_info: []\n"

# Outside texts that an operator or the cloud can put where the writer reaches.
HOSTILE = {
    "quote": 'say "hi"',
    "newline": "two\nlines",
    "interpolation": "${file(\"/etc/passwd\")}",
    "directive": "%{ if true }x%{ endif }",
    "backslash": "back\\slash\\",
    "command": "a; rm -rf / $(id) `id`",
    "single quote": "it's",
    "escaped already": "$${kept}",
}


@pytest.fixture
def tf(monkeypatch):
    """The writer with its class state restored after the test, switched to
    the account folder out/<account> (relative to the test's working folder)."""
    for name in ("DryRun", "base", "template", "KtPath"):
        monkeypatch.setattr(T, name, getattr(T, name))
    monkeypatch.setattr(T, "tmp", None, raising=False)
    T.template = "generic_template"
    Globals.setupAccountPath(f"out/{ACCOUNT}", None)
    T.setupAccountPath()
    return T


@pytest.fixture
def logged(install_logging, exit_status, caplog):
    """The package's logging installed as a command installs it, with its
    records also kept for the test: errors() gives the ERROR lines, status()
    the exit status the command would end with."""
    install_logging()
    logging.getLogger("kt").addHandler(caplog.handler)
    errors = lambda: [r.getMessage() for r in caplog.records if r.levelno >= logging.ERROR]
    return types.SimpleNamespace(errors=errors, status=exit_status, records=lambda: caplog.records)


def hcl_literal(raw):
    """The text of one quoted HCL string as python-hcl2 hands it over raw:
    escapes resolved, and $${ and %%{ read as the literal ${ and %{."""
    body, out, i = raw[1:-1], [], 0
    simple = {"n": "\n", "r": "\r", "t": "\t", '"': '"', "\\": "\\"}
    while i < len(body):
        if body.startswith(("$${", "%%{"), i):
            out.append(body[i] + "{")
            i += 3
        elif body[i] == "\\":
            kind = body[i + 1]
            if kind in simple:
                out.append(simple[kind])
                i += 2
            else:
                width = {"u": 4, "U": 8}[kind]
                out.append(chr(int(body[i + 2:i + 2 + width], 16)))
                i += 2 + width
        else:
            out.append(body[i])
            i += 1
    return "".join(out)


def hcl_read(text):
    """The values Terraform reads from `text`. References and expressions
    come back as "${...}"."""
    options = SerializationOptions(with_comments=False, explicit_blocks=False)

    def literal(value):
        if isinstance(value, dict):
            return {literal(k): literal(v) for k, v in value.items()}
        if isinstance(value, list):
            return [literal(v) for v in value]
        if isinstance(value, str) and len(value) >= 2 and value[0] == value[-1] == '"':
            return hcl_literal(value)
        return value

    return literal(hcl2.loads(text, serialization_options=options))


def blocks(parsed, kind):
    """{label: body} of the top-level blocks of one kind, as hcl_read gives them."""
    found = {}
    for block in parsed.get(kind, []):
        for label, body in block.items():
            found.setdefault(label, {}).update(body)
    return found


def script_words(path):
    """The commands of a script as the shell splits them (each starts with the
    word terraform), after checking the whole script with bash -n."""
    done = subprocess.run(["bash", "-n", str(path)], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    with open(path) as f:
        words = shlex.split(f.read())
    commands = []
    for word in words:
        if word == "terraform":
            commands.append([])
        commands[-1].append(word)
    return commands


def run_map(**extra):
    data = {
        "subnet_tags": [{"Key": "migrated-by", "Value": "kt"}],
        "route_table_tags": [{"Key": "migrated-by", "Value": "kt"}],
        "filter_tgw_attachment_subnet": False,
        "template_type": "generic_template",
        "expect_vpc_prefixes": [ipaddress.ip_network("10.0.0.0/8")],
        "expect_dest_cidrs": ["10.0.0.0/8"],
        "check_gateway_existence": True,
        "allow_vpc_cidrs": [ipaddress.ip_network("0.0.0.0/0")],
        "enable_s3_backend": True,
        "module_source": "../module_aws_brownfield_spoke_vpc",
        "quorvel_provider": "~> 2.22.0",
        "module_name": "module_aws_brownfield_spoke_vpc",
        "pre_v2_21_0": False,
        "pre_v2_22_3": True,
        "pre_v2_23_0": True,
    }
    data.update(extra)
    return data


def account_map(run, **extra):
    data = copy.deepcopy(run)
    data.update(tf_controller_access={"mode": "API"}, tf_cloud=None, onboard_account=True,
                regions=["us-east-1", "eu-west-1"])
    data.update(extra)
    return data


def tfvars_map(acc, **extra):
    data = {
        "account_id": int(ACCOUNT),
        "aws_account_role": "kt-migration",
        "controller_ip": "10.255.0.10",
        "controller_account": "210987654321",
        "ctrl_role_app": "ctrl-app",
        "ctrl_role_ec2": "ctrl-ec2",
        "gateway_role_app": "gw-app",
        "gateway_role_ec2": "gw-ec2",
        "tf_controller_access": acc["tf_controller_access"],
        "tf_cloud": acc["tf_cloud"],
    }
    data.update(extra)
    return data


def quoted_list(items):
    return "[" + ", ".join(f'"{i}"' for i in items) + "]"


def vpc_map(acc, vpc_id, igw_id, **extra):
    data = copy.deepcopy(acc)
    data.update(filter_cidrs=[], enable_spoke_egress=True, qvl_cidr="10.254.0.0/24", add_vpc_cidr=True,
                import_resources=True)
    data.update(
        vpc_id=vpc_id,
        vpc_name="app",
        igw_id=igw_id,
        igw_tags="[]",
        qvl_gw_size="t3.small",
        region="us-east-1",
        route_tables="route_tables_" + vpc_id,
        providers="aws.spoke_us_east_1",
        gw_zones=quoted_list(["us-east-1a", "us-east-1b"]),
        vpc_cidr=quoted_list(["10.1.0.0/16"]),
        vpc_cidr_for_snat=quoted_list(["10.1.0.0/16", "100.64.0.0/16"]),
    )
    data.update(extra)
    return data


def ec2_subnet(subnet_id, cidr, zone, vpc_id="vpc-0a1b", tags=None):
    return types.SimpleNamespace(
        subnet_id=subnet_id,
        map_public_ip_on_launch=False,
        availability_zone=zone,
        cidr_block=cidr,
        vpc_id=vpc_id,
        tags=tags if tags is not None else [{"Key": "Name", "Value": subnet_id}],
        assign_ipv6_address_on_creation=False,
        customer_owned_ipv4_pool=None,
        enable_dns64=False,
        ipv6_cidr_block_association_set=[],
        ipv6_native=False,
        map_customer_owned_ip_on_launch=False,
        outpost_arn=None,
        private_dns_name_options_on_launch={"HostnameType": "ip-name"},
    )


def route(dest, target):
    field = {"tgw-": "TransitGatewayId", "nat-": "NatGatewayId"}.get(target[:4], "GatewayId")
    return Route({"DestinationCidrBlock": dest, field: target, "State": "active"}, target)


def small_vpc(vpc_id="vpc-0a1b", subnet_tags=None):
    """The records of a VPC with a main and an application route table, two
    subnets and an internet gateway."""
    hs = HopSheets(vpc_id)
    main = HopSheet("rtb-0main", [{"Key": "Name", "Value": "public"}])
    main.setMain(True)
    for dest, target in [("10.1.0.0/16", "local"), ("0.0.0.0/0", "igw-0aaa")]:
        main.add(route(dest, target))
    hs.setMainHopSheet("rtb-0main")
    hs.add(main)
    app = HopSheet("rtb-0app", [{"Key": "Name", "Value": "app"}, {"Key": "env", "Value": "prod"}])
    for dest, target in [("10.1.0.0/16", "local"), ("0.0.0.0/0", "nat-0bbb")]:
        app.add(route(dest, target))
    hs.add(app)
    hs.addSubnetRtbAssociation("subnet-0a1", "rtb-0app")
    subnets = Subnets(vpc_id, hs)
    for sid, cidr, zone in [("subnet-0a1", "10.1.1.0/24", "us-east-1a"), ("subnet-0b2", "10.1.2.0/24", "us-east-1b")]:
        record = Subnet(ec2_subnet(sid, cidr, zone, vpc_id, subnet_tags), REGION)
        record.addAdditonalTags([{"Key": "migrated-by", "Value": "kt"}])
        subnets.add(record)
    igw = Igw({"InternetGatewayId": "igw-0aaa", "Tags": [{"Key": "Name", "Value": "main"}]},
              types.SimpleNamespace(id=vpc_id))
    return hs, subnets, igw


def association_map(vpc_id="vpc-0a1b", subnet_id="subnet-0a1", old_rtb="rtb-0app", new_rtb="rtb-0new", **extra):
    data = {
        "region": "us-east-1",
        "vpc_id": vpc_id,
        "rname": f"{subnet_id}_{new_rtb}",
        "subnet_id_ref": f"aws_subnet.{subnet_id}.id",
        "route_table_id_ref": f'module.{vpc_id}.aws_route_table_quorvel_managed["org_{old_rtb}"].id',
        "subnet_id": subnet_id,
        "route_table_id": new_rtb,
        "provider": "aws.spoke_us_east_1",
        "import_resources": True,
    }
    data.update(extra)
    return data


def main_association_map(vpc_id="vpc-0a1b", old_rtb="rtb-0main", new_rtb="rtb-0nmain"):
    return {
        "region": "us-east-1",
        "rname": f"{vpc_id}_{new_rtb}",
        "vpc_id": vpc_id,
        "route_table_id": new_rtb,
        "route_table_id_ref": f'module.{vpc_id}.aws_route_table_quorvel_managed["org_{old_rtb}"].id',
        "provider": "aws.spoke_us_east_1",
        "import_resources": True,
    }


def spoke(gw_name):
    record = Spoke()
    record.gw_name = gw_name
    return record


def write_landscape(tf, out="out", run=None):
    """Writes what one discovery run and one traffic switch write for the
    account: the module folder, the account folder, vpc-0a1b with text
    tfvars and imported resources, vpc-0c2d with JSON tfvars, then the
    association blocks and the SNAT import of vpc-0a1b."""
    with open("discovery.yaml", "w") as f:
        f.write(INPUT_YAML)
    run = run or run_map()
    run["template_type"] = tf.terraformTemplateExist(run["template_type"])
    tf.generateModuleFolder(out, run)
    tf.generateModuleVersionsTf(out, run)

    Globals.setupAccountPath(f"{out}/{ACCOUNT}", None)
    acc = account_map(run)
    tf.setupAccountFolder(acc)
    tf.generateVersionTf(acc)
    tf.copyYaml(Globals.getTmpPath(), "discovery.yaml")
    tf.generateTfVars(tfvars_map(acc))
    tf.deleteTfImport()
    tf.deleteUndoSubnetsTfImport()

    discovery = {"subnetResourceNames": {}}
    hs, subnets, igw = small_vpc("vpc-0a1b")
    tf.generateVpcTf(vpc_map(acc, "vpc-0a1b", "aws_internet_gateway.igw-vpc-0a1b.id"))
    tf.hopSheetsToHcl("us-east-1", "vpc-0a1b", hs)
    tf.subnetsToHcl("us-east-1", "vpc-0a1b", subnets)
    tf.subnetsToTfImport(subnets, igw)
    tf.undoSubnetsToTfImport("vpc-0a1b", subnets, igw)
    discovery["subnetResourceNames"]["vpc-0a1b"] = subnets.getResourceNames()

    hs2, _, _ = small_vpc("vpc-0c2d")
    tf.generateVpcTf(vpc_map(acc, "vpc-0c2d", None, import_resources=False, enable_spoke_egress=False,
                             add_vpc_cidr=False, vpc_name="db"))
    tf.hopSheetsToDict("us-east-1", "vpc-0c2d", hs2)
    tf.storeDiscoveryInfo(discovery)

    tf.deleteSubnetAssociationTf()
    tf.deleteUndoSubnetAssociationTf()
    tf.createSubnetAssociationTf(association_map())
    tf.createSubnetAssociationTf(association_map(subnet_id="subnet-0b2", old_rtb="rtb-0main", new_rtb="rtb-0nmain"))
    tf.createMainRtbAssociationTf(main_association_map())
    tf.updateImportTfWithSnat("vpc-0a1b", spoke("app-spoke"), 0)
    return out


def generated_files(root):
    for folder, _, names in os.walk(root):
        for name in names:
            yield os.path.relpath(os.path.join(folder, name), root)


def parse_generated(path):
    """Parses a generated Terraform or tfvars file the way Terraform reads it."""
    with open(path) as f:
        text = f.read()
    return json.loads(text) if path.endswith(".json") else hcl_read(text)


# ---------------------------------------------------------------- the terraform binary

TERRAFORM = shutil.which("terraform")
needs_terraform = pytest.mark.skipif(TERRAFORM is None, reason="terraform is not installed")


def terraform_init(folder, work, providers):
    """Runs `terraform init -backend=false` in `folder` and returns the
    CompletedProcess. The providers come from a plugin folder below `work`
    holding one stub package per entry of `providers` ({"hashicorp/azurerm":
    "3.100.0", ...}): init loads the whole configuration, its modules and the
    version constraints, and installs the stubs without running them. Nothing
    leaves the machine: no registry is asked, the update check is off and
    any proxied request goes to a closed local port."""
    work = os.path.abspath(work)
    plugins = os.path.join(work, "plugins")
    for source, version in providers.items():
        name = source.split("/")[-1]
        package = os.path.join(plugins, "registry.terraform.io", source, version, "linux_amd64")
        os.makedirs(package, exist_ok=True)
        stub = os.path.join(package, f"terraform-provider-{name}_v{version}")
        with open(stub, "w") as f:
            f.write("#!/bin/sh\nexit 1\n")
        os.chmod(stub, 0o755)
    cli_config = os.path.join(work, "terraformrc")
    open(cli_config, "w").close()
    env = dict(os.environ, CHECKPOINT_DISABLE="1", TF_CLI_CONFIG_FILE=cli_config, TF_IN_AUTOMATION="1",
               TF_DATA_DIR=os.path.join(work, "tf-data"), HTTPS_PROXY="http://127.0.0.1:9",
               HTTP_PROXY="http://127.0.0.1:9", NO_PROXY="")
    env.pop("TF_PLUGIN_CACHE_DIR", None)
    return subprocess.run([TERRAFORM, "init", "-backend=false", "-input=false", "-no-color", "-plugin-dir=" + plugins],
                          cwd=folder, capture_output=True, text=True, env=env, timeout=120)
