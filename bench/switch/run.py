#!/usr/bin/env python3
"""Benchmark of the Azure traffic switch: ARM requests per VNet at two
subscription sizes.

    .venv/bin/python bench/switch/run.py [--sizes 3 12] [--page-size 10]

For each size N it seeds the fake ARM of the test suite with one subscription
of N configured VNets (staged main tables, a default table, a route table the
switch replaces with its staged copy, three subnets, a peering using the
remote gateway and a hub connection each), and the fake controller with their
spoke gateways and a transit gateway; then it runs the traffic switch and its
revert as the operator does (two processes of kt.arm.cutover) and counts the
ARM requests each sends, by kind, and the records (listed resources) the
listings return. With --page-size every listing is paged, as ARM pages long
ones.

The counts per VNet should stay the same whatever N is: the one listing of
the subscription's route tables per account (and of the hub's connections,
each connection then read afresh by name) is the only request whose answer
grows with the subscription.

Measured with the defaults (3 and 12 VNets, page size 10), requests / listed
records per VNet: forward 38.3 / 17.3 and 37.8 / 16.3, revert 28.0 / 15.7 and
27.7 / 15.2. The hub's connections add 1.0 record per VNet at both sizes
(listed once per VNet before, they added 2.0 and 6.25). The checks the
forward makes before a VNet's first change (its subnets listed and each
staged table they move to read, its hub connections looked up) add 7
requests and 3 records per VNet, the same at both sizes (31.3 / 14.0 and
30.8 / 13.2 without them).

Run by hand; nothing here is part of the test suite.
"""
import argparse
import collections
import os
import pathlib
import re
import subprocess
import sys
import tempfile

import yaml

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests"))

from fakes.arm import FakeArm  # noqa: E402
from fakes.controller import FakeController  # noqa: E402
from fakes.tls import make_tls  # noqa: E402

SUB = "5b1c0e7a-0000-4000-8000-000000000001"
HUB_SUB = "5b1c0e7a-0000-4000-8000-0000000000b0"
SECRET_ENV = "KT_BENCH_SWITCH_SECRET"


def rt_id(name, rg="rg-app"):
    return FakeArm.route_table_id(SUB, rg, name)


def seed(arm, ctrl, folder, count):
    """N VNets ready for a switch; returns the input file."""
    account = folder / "out" / SUB
    account.mkdir(parents=True)
    shared = arm.add_vnet(SUB, "rg-shared", "shared", ["10.250.0.0/16"])
    transit = arm.add_vnet(SUB, "rg-transit", "transit-vnet", ["10.251.0.0/16"])
    hub = arm.add_hub(HUB_SUB, "rg-hub", "hub-east")
    vnets = []
    for i in range(count):
        name = "vnet-%02d" % i
        base = "10.%d" % (i + 1)
        vid = arm.add_vnet(SUB, "rg-app", name, [base + ".0.0/16"])
        for table, tags in [
            (name + "-main-1", None), (name + "-main-2", None), (name + "-rt-default", None),
            (name + "-web", None), (name + "-web-qv", {"Org_RT": "org_%s-web" % name}),
        ]:
            arm.add_route_table(SUB, "rg-app", table, tags=tags, disable_bgp_route_propagation=True)
        arm.add_subnet(vid, "web", base + ".1.0/24", route_table=rt_id(name + "-web"))
        arm.add_subnet(vid, "app", base + ".2.0/24", route_table=rt_id(name + "-rt-default"))
        arm.add_subnet(vid, "data", base + ".3.0/24")
        arm.add_peering(vid, name + "-to-shared", shared, useRemoteGateways=True)
        arm.add_hub_connection(hub, "conn-" + name, vid)
        gw = "gw-%02d" % i
        ctrl.add_gateway(gw, account_name="azure-app", vpc_id=name + ":rg-app", include_cidr_list=[base + ".0.0/16"])
        ctrl.spoke_attachments[(gw, "transit-east")] = "%s-old:rg-app" % name
        (account / (name + ".tf")).write_text(
            'module "%s" {\n  source  = "../module_azure_brownfield_spoke_vnet"\n  cutover = false\n}\n' % name)
        vnets.append({"vnet_name": name, "spoke_gw_name": gw, "transit_gw_name": "transit-east",
                      "qvl_cidr": "10.201.%d.0/24" % i})
    ctrl.add_gateway("transit-east", account_name="azure-transit", vpc_id="transit-vnet:rg-transit", transit=True)
    ctrl.add_account("azure-transit", arm_subscription_id=SUB, arm_ad_client_id=arm.client_id,
                     arm_ad_tenant_id=arm.tenant_id)
    arm.add_lock(transit, "transit-lock")
    data = {
        "label": "AZURE",
        "quorvel": {"controller_ip": ctrl.address},
        "terraform": {"terraform_output": str(folder / "out"), "account_folder": "id"},
        "config": {"allow_vpc_cidrs": ["10.0.0.0/8"], "configure_gw_name": True},
        "azure_cred": {"quorvel": {"arm_application_secret_env": SECRET_ENV,
                                   "arm_application_id": arm.client_id, "arm_directory_id": arm.tenant_id}},
        "forerun": {"default_route_table": "rt-default"},
        "cutover": {"delete_vnet_lock": True},
        "account_info": [{
            "subscription_id": SUB, "account_name": "app-prod",
            "vwan": {"subscription_id": HUB_SUB, "resource_group": "rg-hub", "vhub": "hub-east"},
            "hpe": True, "max_hpe_performance": True, "vnets": vnets,
        }],
    }
    path = folder / "cutover.yaml"
    path.write_text(yaml.safe_dump(data, sort_keys=False))
    return path


_ID_PART = re.compile(r"^[0-9a-f-]{36}$|^HV_", re.I)


def kind(request):
    """The request's method and path with the names taken out."""
    return request.method + " " + shape(request.path)


def shape(path):
    """The path with the names taken out."""
    parts = path.strip("/").split("/")
    out = []
    for i, part in enumerate(parts):
        low = part.lower()
        prev = parts[i - 1].lower() if i else ""
        if prev in ("subscriptions", "resourcegroups", "virtualnetworks", "routetables", "subnets",
                    "virtualnetworkpeerings", "virtualhubs", "hubvirtualnetworkconnections", "locks",
                    "fake-operations", "fake-results", "virtualnetworkgateways"):
            out.append("*")
        elif _ID_PART.match(part):
            out.append("*")
        else:
            out.append(low)
    return "/" + "/".join(out)


def run(arm, ctrl, folder, path, *options):
    env = dict(os.environ)
    env.update(arm.env)
    env.update(quorvel_controller_user=ctrl.user, quorvel_controller_password=ctrl.password)
    env[SECRET_ENV] = arm.client_secret
    start = len(arm.requests)
    done = subprocess.run([sys.executable, "-m", "kt.arm.cutover", "--yaml_file", str(path)] + list(options),
                          cwd=str(folder), env=env, capture_output=True, text=True, timeout=1800)
    if done.returncode != 0:
        sys.stderr.write(done.stdout[-3000:] + done.stderr[-3000:])
        raise SystemExit("kt.arm.cutover %s ended with %d" % (" ".join(options), done.returncode))
    return arm.requests[start:]


def measure(tls, count, page_size):
    arm = FakeArm(tls).start()
    ctrl = FakeController(tls).start()
    records = collections.Counter()
    page = arm._page

    def counted(items, path, query):
        status, doc = page(items, path, query)
        records[shape(path)] += len(doc["value"])
        return status, doc

    arm._page = counted
    arm.page_size = page_size
    try:
        with tempfile.TemporaryDirectory() as tmp:
            folder = pathlib.Path(tmp)
            path = seed(arm, ctrl, folder, count)
            out = {}
            for label, options in (("forward", ()), ("revert", ("--revert",))):
                records.clear()
                sent = [r for r in run(arm, ctrl, folder, path, *options) if "/oauth2/" not in r.path.lower()
                        and "openid-configuration" not in r.path.lower()]
                out[label] = (collections.Counter(kind(r) for r in sent), collections.Counter(records))
            return out
    finally:
        ctrl.stop()
        arm.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[3, 12], help="VNets per subscription")
    parser.add_argument("--page-size", type=int, default=10, help="records per listing page (0: no paging)")
    parser.add_argument("--by-kind", action="store_true", help="also print the requests per VNet by kind")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        tls = make_tls(pathlib.Path(tmp) / "tls")
        os.environ["REQUESTS_CA_BUNDLE"] = str(tls.ca_file)
        os.environ["NO_PROXY"] = os.environ["no_proxy"] = "127.0.0.1,localhost"
        results = {n: measure(tls, n, args.page_size or None) for n in args.sizes}
    print("ARM requests and listed records per VNet (page size %s)" % (args.page_size or "none"))
    print("%8s  %-8s %10s %10s %12s" % ("VNets", "run", "requests", "per VNet", "records/VNet"))
    for n, out in results.items():
        for label, (kinds, records) in out.items():
            total = sum(kinds.values())
            print("%8d  %-8s %10d %10.1f %12.1f" % (n, label, total, total / n, sum(records.values()) / n))
    if args.by_kind:
        for label in ("forward", "revert"):
            print("\n%s, requests per VNet by kind:" % label)
            names = sorted(set().union(*(results[n][label][0] for n in results)))
            print("  " + "".join("%10s" % ("N=%d" % n) for n in results) + "  kind")
            for name in names:
                print("  " + "".join("%10.2f" % (results[n][label][0][name] / n) for n in results) + "  " + name)
            print("%s, listed records per VNet by listing:" % label)
            names = sorted(set().union(*(results[n][label][1] for n in results)))
            for name in names:
                print("  " + "".join("%10.2f" % (results[n][label][1][name] / n) for n in results) + "  " + name)


if __name__ == "__main__":
    main()
