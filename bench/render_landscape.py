"""Renders a landscape of VPCs through the Terraform writer, and the same
templates through plain Jinja2 in Python, and prints both times and their
ratio. Run by hand after `make build`:

    .venv/bin/python bench/render_landscape.py [--vpcs 1000] [--subnets 10] [--tables 5]

Both sides write what a discovery run writes: the module folder, the account
folder, and for each VPC its Terraform file with the subnet blocks, its
route-table tfvars, the subnet import and undo scripts, and the discovery
record. With --associations both also write one association block per subnet
with its import and undo lines, as a traffic switch does. The writer side
calls the writer's operations as the discovery command and the AWS service
layer do; the plain side renders the writer's own templates with one Jinja2
environment kept for the whole run and writes the files itself. The records
(subnets, route tables) render themselves on both sides.
"""
import argparse
import copy
import json
import os
import shutil
import string
import sys
import tempfile
import time
import types

import jinja2

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests"))

from kt.arm.res.Globals import Globals  # noqa: E402
from kt.hopsheet import HopSheet  # noqa: E402
from kt.hopsheets import HopSheets  # noqa: E402
from kt.res.Igw import Igw  # noqa: E402
from kt.route import Route  # noqa: E402
from kt.subnet import Subnet  # noqa: E402
from kt.subnets import Subnets  # noqa: E402
from kt.terraform import Terraform  # noqa: E402
from tfkit import account_map, association_map, ec2_subnet, run_map, tfvars_map, vpc_map  # noqa: E402

REGION = {"region": "us-east-1", "alias": "spoke_us_east_1"}


def landscape(vpcs, subnets_per_vpc, tables_per_vpc):
    """The records of each VPC, built once and rendered by both sides."""
    out = []
    for v in range(vpcs):
        vpc_id = f"vpc-{v:08x}"
        hs = HopSheets(vpc_id)
        for t in range(tables_per_vpc):
            table = HopSheet(f"rtb-{v:06x}{t:02x}", [{"Key": "Name", "Value": f"rt-{t}"}, {"Key": "env", "Value": "prod"}])
            table.setMain(t == 0)
            for r, target in enumerate(["local", "igw-0aaa", "nat-0bbb", "tgw-0ccc", "pcx-0ddd"]):
                table.add(Route({"DestinationCidrBlock": f"10.{r}.0.0/16",
                                 {"tgw-": "TransitGatewayId", "nat-": "NatGatewayId",
                                  "pcx-": "VpcPeeringConnectionId"}.get(target[:4], "GatewayId"): target,
                                 "State": "active"}, target))
            hs.add(table)
        hs.setMainHopSheet(f"rtb-{v:06x}00")
        subnets = Subnets(vpc_id, hs)
        for s in range(subnets_per_vpc):
            sid = f"subnet-{v:06x}{s:02x}"
            hs.addSubnetRtbAssociation(sid, f"rtb-{v:06x}{s % tables_per_vpc:02x}")
            record = Subnet(ec2_subnet(sid, f"10.1.{s}.0/24", "us-east-1a", vpc_id), REGION)
            record.addAdditonalTags([{"Key": "migrated-by", "Value": "kt"}])
            subnets.add(record)
        igw = Igw({"InternetGatewayId": "igw-0aaa", "Tags": [{"Key": "Name", "Value": "main"}]},
                  types.SimpleNamespace(id=vpc_id))
        out.append((vpc_id, hs, subnets, igw))
    return out


def vpc_options(acc, vpc_id):
    return vpc_map(acc, vpc_id, f"aws_internet_gateway.igw-{vpc_id}.id")


def associations(vpc_id, subnets, tables_per_vpc):
    for s, record in enumerate(subnets.getSubnets()):
        sid = record.getId()
        old = f"rtb-{vpc_id[6:]}{s % tables_per_vpc:02x}"
        yield association_map(vpc_id, sid, old, "rtb-n" + old[4:])


def through_writer(root, records, tables_per_vpc, with_associations):
    run = run_map()
    Terraform.terraformTemplateExist("generic_template")
    Terraform.generateModuleFolder(root, run)
    Terraform.generateModuleVersionsTf(root, run)
    Globals.setupAccountPath(f"{root}/123456789012", None)
    acc = account_map(run)
    Terraform.setupAccountFolder(acc)
    Terraform.generateVersionTf(acc)
    Terraform.generateTfVars(tfvars_map(acc))
    discovery = {"subnetResourceNames": {}}
    for vpc_id, hs, subnets, igw in records:
        Terraform.generateVpcTf(vpc_options(acc, vpc_id))
        Terraform.hopSheetsToHcl("us-east-1", vpc_id, hs)
        Terraform.subnetsToHcl("us-east-1", vpc_id, subnets)
        Terraform.subnetsToTfImport(subnets, igw)
        Terraform.undoSubnetsToTfImport(vpc_id, subnets, igw)
        discovery["subnetResourceNames"][vpc_id] = subnets.getResourceNames()
    Terraform.storeDiscoveryInfo(discovery)
    for vpc_id, _, subnets, _ in records if with_associations else []:
        for data in associations(vpc_id, subnets, tables_per_vpc):
            Terraform.createSubnetAssociationTf(data)


def hcl(value):
    """The writer's hcl filter, in Python."""
    if value is None or isinstance(value, jinja2.Undefined):
        return "null"
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, (int, float)):
        return json.dumps(value)
    if isinstance(value, dict):
        return "{}" if not value else "{ " + ", ".join(f"{hcl(str(k))} = {hcl(v)}" for k, v in value.items()) + " }"
    if isinstance(value, (list, tuple)):
        return "[" + ", ".join(hcl(v) for v in value) + "]"
    text = json.dumps(str(value), ensure_ascii=True)
    return text.replace("${", "$${").replace("%{", "%%{")


def through_jinja(root, records, tables_per_vpc, with_associations):
    data_path = str(Terraform.KtPath)
    env = jinja2.Environment(loader=jinja2.FileSystemLoader(data_path + "/aws/combined"),
                             trim_blocks=True, lstrip_blocks=True)
    env.filters["hcl"] = hcl
    flavour = f"{data_path}/aws/generic_template"

    def put(path, text, mode="w"):
        with open(path, mode) as f:
            f.write(text)

    run = run_map()
    module = f"{root}/{run['module_name']}"
    os.makedirs(module, exist_ok=True)
    put(f"{module}/main.tf", env.get_template("module_aws_brownfield_spoke_vpc/main.tf").render(data=run) + "\n")
    put(f"{module}/variables.tf", env.get_template("module_aws_brownfield_spoke_vpc/variables.tf").render(data=run) + "\n")
    with open(f"{flavour}/module_aws_brownfield_spoke_vpc/versions.tf") as f:
        put(f"{module}/versions.tf", string.Template(f.read()).substitute(run))
    base = f"{root}/123456789012"
    tmp = f"{base}/tmp"
    os.makedirs(tmp, exist_ok=True)
    acc = account_map(run)
    for name in ("main.tf", "variables.tf", "providers.tf", "versions.tf"):
        put(f"{base}/{name}", env.get_template(name).render(data=acc))
    put(f"{base}/terraform.tfvars", env.get_template("terraform.tfvars").render(data=tfvars_map(acc)))
    discovery = {"subnetResourceNames": {}}
    vpc_template = env.get_template("vpc_id.tf")
    for vpc_id, hs, subnets, igw in records:
        stem = f"{base}/aws-us-east-1-{vpc_id}"
        put(stem + ".tf", vpc_template.render(data=vpc_options(acc, vpc_id)))
        with open(stem + ".auto.tfvars", "w") as f:
            hs.toHcl(f)
        with open(stem + ".tf", "a") as f:
            subnets.toHcl(f)
        with open(f"{base}/terraform-import-subnets.sh", "a") as f:
            igw.toTfImport(f)
            subnets.toTfImport(f)
        shutil.copyfile(f"{base}/terraform-import-subnets.sh", f"{tmp}/terraform-import-subnets.sh")
        with open(f"{tmp}/terraform-undo-import-subnets.sh", "a") as f:
            subnets.toUndoTfImport(f)
            igw.toUndoTfImport(f)
        discovery["subnetResourceNames"][vpc_id] = subnets.getResourceNames()
    put(f"{tmp}/discovery.json", json.dumps(discovery, indent=2))
    association_template = env.get_template("subnet-associations.tf")
    with open(f"{flavour}/terraform-import-associations.sh") as f:
        import_template = string.Template(f.read())
    for vpc_id, _, subnets, _ in records if with_associations else []:
        for data in associations(vpc_id, subnets, tables_per_vpc):
            put(f"{base}/aws-us-east-1-{vpc_id}.tf", association_template.render(data=data) + "\n", "a")
            put(f"{base}/terraform-import-associations.sh", import_template.substitute(data) + "\n", "a")
            shutil.copyfile(f"{base}/terraform-import-associations.sh", f"{tmp}/terraform-import-associations.sh")
            put(f"{tmp}/terraform-undo-import-associations.sh",
                f"terraform state rm aws_route_table_association.{data['rname']}\n", "a")


def timed(run, records, args):
    root = tempfile.mkdtemp(prefix="kt-bench-")
    try:
        start = time.perf_counter()
        run(f"{root}/out", records, args.tables, args.associations)
        return time.perf_counter() - start, sum(len(f) for _, _, f in os.walk(root))
    finally:
        shutil.rmtree(root)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--vpcs", type=int, default=1000)
    parser.add_argument("--subnets", type=int, default=10)
    parser.add_argument("--tables", type=int, default=5)
    parser.add_argument("--rounds", type=int, default=3, help="best of this many runs of each side")
    parser.add_argument("--associations", action="store_true", help="also write one association per subnet")
    args = parser.parse_args()

    start = time.perf_counter()
    records = landscape(args.vpcs, args.subnets, args.tables)
    print(f"landscape: {args.vpcs} VPCs x {args.subnets} subnets x {args.tables} route tables "
          f"(records built in {time.perf_counter() - start:.2f} s)")
    writer = min(timed(through_writer, records, args) for _ in range(args.rounds))
    plain = min(timed(through_jinja, records, args) for _ in range(args.rounds))
    print(f"writer:       {writer[0]:8.3f} s  ({writer[1]} files)")
    print(f"plain Jinja2: {plain[0]:8.3f} s  ({plain[1]} files)")
    print(f"ratio writer / plain: {writer[0] / plain[0]:.2f}")


if __name__ == "__main__":
    main()
