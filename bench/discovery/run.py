#!/usr/bin/env python3
"""Benchmark of the AWS discovery against a local moto server.

    .venv/bin/python bench/discovery/run.py [--vpcs 50]

Seeds a landscape of N VPCs (4 subnets and 3 route tables each: the main
table, a public one and a private one; an internet gateway each; one transit
gateway) into a moto server on 127.0.0.1, runs the discovery command in the
full mode in this process while recording every AWS API call it makes
(service, region, operation and parameters, taken where botocore dispatches
each call), then replays exactly those calls with plain boto3 against the
same server. Prints the API calls per VPC, by operation, the discovery's wall
time, the replay's wall time and their ratio.

Run by hand; nothing here is part of the test suite.
"""
import argparse
import collections
import logging
import os
import pathlib
import sys
import tempfile
import time

import boto3
import botocore.client
import yaml
from botocore import xform_name
from moto.server import ThreadedMotoServer

REGION = "us-east-1"
ACCOUNT = "123456789012"


def seed(url, count):
    ec2 = boto3.client("ec2", endpoint_url=url, region_name=REGION,
                       aws_access_key_id="testing", aws_secret_access_key="testing")
    tgw = ec2.create_transit_gateway(Description="bench")["TransitGateway"]["TransitGatewayId"]
    vpcs = []
    for i in range(count):
        second = 10 + i // 250
        third = i % 250
        base = "10.%d.%d" % (second, third)
        vpc = ec2.create_vpc(CidrBlock=base + ".0/24", TagSpecifications=[
            {"ResourceType": "vpc", "Tags": [{"Key": "Name", "Value": "bench-%02d" % i}]}])["Vpc"]["VpcId"]
        igw = ec2.create_internet_gateway()["InternetGateway"]["InternetGatewayId"]
        ec2.attach_internet_gateway(InternetGatewayId=igw, VpcId=vpc)
        subnets = [
            ec2.create_subnet(VpcId=vpc, CidrBlock="%s.%d/26" % (base, 64 * k),
                              AvailabilityZone=REGION + "ab"[k % 2])["Subnet"]["SubnetId"]
            for k in range(4)
        ]
        public = ec2.create_route_table(VpcId=vpc)["RouteTable"]["RouteTableId"]
        ec2.create_route(RouteTableId=public, DestinationCidrBlock="0.0.0.0/0", GatewayId=igw)
        private = ec2.create_route_table(VpcId=vpc)["RouteTable"]["RouteTableId"]
        ec2.create_route(RouteTableId=private, DestinationCidrBlock="10.0.0.0/8", TransitGatewayId=tgw)
        for k, subnet in enumerate(subnets):
            ec2.associate_route_table(RouteTableId=public if k < 2 else private, SubnetId=subnet)
        vpcs.append(vpc)
    return tgw, vpcs


def write_input(folder, tgw, vpcs):
    data = {
        "terraform": {"terraform_output": str(folder / "output"), "quorvel_provider": "2.23.0"},
        "quorvel": {k: "bench" for k in ("controller_ip", "controller_account", "ctrl_role_app",
                                         "ctrl_role_ec2", "gateway_role_app", "gateway_role_ec2")},
        "alert": {"check_gateway_existence": True},
        "config": {"filter_tgw_attachment_subnet": True},
        "account_info": [{
            "account_id": ACCOUNT,
            "role_name": "kt-discovery",
            "spoke_gw_size": "t3.small",
            "import_resources": True,
            "add_vpc_cidr": True,
            "regions": [{
                "region": REGION,
                "diy_tgw_id": tgw,
                "vpcs": [{"vpc_id": vpc, "qvl_cidr": "100.64.%d.%d/26" % (i // 4, 64 * (i % 4))}
                         for i, vpc in enumerate(vpcs)],
            }],
        }],
    }
    path = folder / "discovery.yaml"
    path.write_text(yaml.safe_dump(data))
    return path


class Recorder:
    """Records every API call made through any botocore client."""

    def __init__(self):
        self.calls = []
        self._original = botocore.client.BaseClient._make_api_call

    def __enter__(self):
        calls, original = self.calls, self._original

        def record(client, operation_name, api_params):
            calls.append((client.meta.service_model.service_name, client.meta.region_name,
                          operation_name, dict(api_params)))
            return original(client, operation_name, api_params)

        botocore.client.BaseClient._make_api_call = record
        return self

    def __exit__(self, *exc):
        botocore.client.BaseClient._make_api_call = self._original


def run_discovery(input_path):
    import kt._discovery

    sys.argv = ["kt-discovery", str(input_path)]
    start = time.perf_counter()
    try:
        kt._discovery.main()
    except SystemExit as stop:
        status = stop.code
    elapsed = time.perf_counter() - start
    for handler in list(logging.getLogger("kt").handlers):
        handler.close()
    return status, elapsed


def replay(url, calls):
    start = time.perf_counter()
    clients = {}
    for service, region, operation, params in calls:
        key = (service, region)
        if key not in clients:
            clients[key] = boto3.client(service, endpoint_url=url, region_name=region,
                                        aws_access_key_id="testing", aws_secret_access_key="testing")
        getattr(clients[key], xform_name(operation))(**params)
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--vpcs", type=int, default=50, help="number of VPCs (default 50)")
    args = parser.parse_args()

    server = ThreadedMotoServer(ip_address="127.0.0.1", port=0, verbose=False)
    server.start()
    host, port = server.get_host_and_port()
    url = "http://%s:%d" % (host, port)
    for name in ("AWS_PROFILE", "AWS_SESSION_TOKEN"):
        os.environ.pop(name, None)
    os.environ.update(AWS_ENDPOINT_URL=url, AWS_ACCESS_KEY_ID="testing", AWS_SECRET_ACCESS_KEY="testing",
                      AWS_DEFAULT_REGION=REGION, AWS_CONFIG_FILE=os.devnull,
                      AWS_SHARED_CREDENTIALS_FILE=os.devnull, AWS_EC2_METADATA_DISABLED="true")
    try:
        with tempfile.TemporaryDirectory(prefix="kt-bench-") as work:
            work = pathlib.Path(work)
            os.chdir(work)
            print("seeding %d VPCs ..." % args.vpcs, flush=True)
            tgw, vpcs = seed(url, args.vpcs)
            input_path = write_input(work, tgw, vpcs)

            with Recorder() as recorder:
                status, discovery_time = run_discovery(input_path)
            calls = recorder.calls
            written = len(list((work / "output" / ACCOUNT).glob("aws-*.tf")))
            replay_time = replay(url, calls)
    finally:
        server.stop()

    by_operation = collections.Counter("%s.%s" % (c[0], c[2]) for c in calls)
    print()
    print("discovery exit status %s, %d VPC files written" % (status, written))
    print("API calls: %d in all, %.2f per VPC" % (len(calls), len(calls) / args.vpcs))
    for name, count in sorted(by_operation.items(), key=lambda item: (-item[1], item[0])):
        print("  %-45s %5d  (%.2f per VPC)" % (name, count, count / args.vpcs))
    print("discovery wall time  %8.3f s" % discovery_time)
    print("replay wall time     %8.3f s" % replay_time)
    print("ratio                %8.2f" % (discovery_time / replay_time))


if __name__ == "__main__":
    main()
