#!/usr/bin/env python3
"""Seeds a sample AWS landscape into a running moto server.

    python examples/aws/seed_landscape.py http://127.0.0.1:5000

The script starts nothing: it talks to the moto server at the given URL (and
only there) with fixed test credentials, in the account 123456789012. It
seeds moto's random generator first, so on a fresh server every id comes out
the same on every run; the VPC ids in examples/aws/discovery.yaml are the
ones it makes.

One account, two regions, eight VPCs:

us-east-1 (transit gateway tgw-core, and tgw-partner that the input does not know)
  web-prod         public and private subnets in two zones, an internet gateway,
                   a NAT gateway with an Elastic IP, an S3 gateway endpoint,
                   dedicated transit-gateway attachment subnets, a peering
  app-prod         a secondary CIDR, private subnets only, default route to the
                   transit gateway, dedicated attachment subnets
  shared-services  a VPN gateway with a VPN connection, the peering's other side
  legacy-batch     routes that raise alerts: IPv6, an unknown transit gateway,
                   an instance next hop, RFC 1918 routes in a public table,
                   public destinations, a route table without subnets
  spoke-migrated   already holds a spoke gateway instance
us-west-2 (transit gateway tgw-dr)
  web-dr           public and private subnets in two zones, an internet gateway
  data-dr          private subnets behind the transit gateway
  batch-dr         a VPC the input does not list (left alone by the discovery)
"""
import argparse
import json
import sys

import boto3
import requests

ACCOUNT = "123456789012"
CREDENTIALS = {"aws_access_key_id": "testing", "aws_secret_access_key": "testing"}


def _tags(resource_type, name, **extra):
    tags = [{"Key": "Name", "Value": name}] + [{"Key": k, "Value": v} for k, v in extra.items()]
    return [{"ResourceType": resource_type, "Tags": tags}]


class Region:
    """Creation helpers for one region; every made id is kept under its name."""

    def __init__(self, url, region, ids):
        self.region = region
        self.ec2 = boto3.client("ec2", endpoint_url=url, region_name=region, **CREDENTIALS)
        self.ids = ids

    def zone(self, letter):
        return self.region + letter

    def keep(self, name, value):
        self.ids[name] = value
        return value

    def vpc(self, name, cidr, **kw):
        vpc = self.ec2.create_vpc(CidrBlock=cidr, TagSpecifications=_tags("vpc", name), **kw)["Vpc"]
        self.keep(name, vpc["VpcId"])
        return vpc

    def subnet(self, vpc, name, cidr, letter, **kw):
        answer = self.ec2.create_subnet(
            VpcId=vpc,
            CidrBlock=cidr,
            AvailabilityZone=self.zone(letter),
            TagSpecifications=_tags("subnet", name),
            **kw,
        )
        return self.keep(name, answer["Subnet"]["SubnetId"])

    def route_table(self, vpc, name, subnets=(), routes=()):
        rtb = self.ec2.create_route_table(VpcId=vpc, TagSpecifications=_tags("route-table", name))
        rtb = self.keep(name, rtb["RouteTable"]["RouteTableId"])
        for subnet in subnets:
            self.ec2.associate_route_table(RouteTableId=rtb, SubnetId=subnet)
        for route in routes:
            self.ec2.create_route(RouteTableId=rtb, **route)
        return rtb

    def igw(self, vpc, name, **extra_tags):
        igw = self.ec2.create_internet_gateway(TagSpecifications=_tags("internet-gateway", name, **extra_tags))
        igw = self.keep(name, igw["InternetGateway"]["InternetGatewayId"])
        self.ec2.attach_internet_gateway(InternetGatewayId=igw, VpcId=vpc)
        return igw

    def tgw(self, name, asn):
        answer = self.ec2.create_transit_gateway(
            Description=name,
            Options={"AmazonSideAsn": asn},
            TagSpecifications=_tags("transit-gateway", name),
        )
        return self.keep(name, answer["TransitGateway"]["TransitGatewayId"])

    def attach(self, tgw, vpc, subnets, name):
        answer = self.ec2.create_transit_gateway_vpc_attachment(
            TransitGatewayId=tgw,
            VpcId=vpc,
            SubnetIds=list(subnets),
            TagSpecifications=_tags("transit-gateway-attachment", name),
        )
        return self.keep(name, answer["TransitGatewayVpcAttachment"]["TransitGatewayAttachmentId"])


def seed_us_east_1(r):
    core = r.tgw("tgw-core", 64512)
    partner = r.tgw("tgw-partner", 64513)

    # web-prod: the classic three-tier front end.
    web = r.vpc("web-prod", "10.10.0.0/16")["VpcId"]
    pub_a = r.subnet(web, "web-pub-a", "10.10.0.0/24", "a")
    pub_b = r.subnet(web, "web-pub-b", "10.10.1.0/24", "b")
    priv_a = r.subnet(web, "web-priv-a", "10.10.10.0/24", "a")
    priv_b = r.subnet(web, "web-priv-b", "10.10.11.0/24", "b")
    tgw_a = r.subnet(web, "web-tgw-a", "10.10.255.0/28", "a")
    tgw_b = r.subnet(web, "web-tgw-b", "10.10.255.16/28", "b")
    igw = r.igw(web, "web-prod-igw", Owner="netops")
    eip = r.ec2.allocate_address(Domain="vpc", TagSpecifications=_tags("elastic-ip", "web-nat-eip"))
    r.keep("web-nat-eip", eip["AllocationId"])
    nat = r.ec2.create_nat_gateway(
        SubnetId=pub_a, AllocationId=eip["AllocationId"], TagSpecifications=_tags("natgateway", "web-nat-a")
    )
    nat = r.keep("web-nat-a", nat["NatGateway"]["NatGatewayId"])
    r.attach(core, web, [tgw_a, tgw_b], "web-prod-attachment")

    # shared-services: reached over the peering and a site-to-site VPN.
    svc = r.vpc("shared-services", "10.30.0.0/16")["VpcId"]
    svc_a = r.subnet(svc, "svc-a", "10.30.0.0/24", "a")
    svc_b = r.subnet(svc, "svc-b", "10.30.1.0/24", "b")
    pcx = r.ec2.create_vpc_peering_connection(
        VpcId=web, PeerVpcId=svc, TagSpecifications=_tags("vpc-peering-connection", "web-to-svc")
    )
    pcx = r.keep("web-to-svc", pcx["VpcPeeringConnection"]["VpcPeeringConnectionId"])
    r.ec2.accept_vpc_peering_connection(VpcPeeringConnectionId=pcx)
    vgw = r.ec2.create_vpn_gateway(Type="ipsec.1", TagSpecifications=_tags("vpn-gateway", "svc-vgw"))
    vgw = r.keep("svc-vgw", vgw["VpnGateway"]["VpnGatewayId"])
    r.ec2.attach_vpn_gateway(VpcId=svc, VpnGatewayId=vgw)
    cgw = r.ec2.create_customer_gateway(
        Type="ipsec.1", PublicIp="203.0.113.10", BgpAsn=65010, TagSpecifications=_tags("customer-gateway", "dc1")
    )
    cgw = r.keep("dc1", cgw["CustomerGateway"]["CustomerGatewayId"])
    vpn = r.ec2.create_vpn_connection(
        Type="ipsec.1",
        CustomerGatewayId=cgw,
        VpnGatewayId=vgw,
        TagSpecifications=_tags("vpn-connection", "dc1-vpn"),
    )
    r.keep("dc1-vpn", vpn["VpnConnection"]["VpnConnectionId"])
    r.route_table(
        svc,
        "svc-private",
        [svc_a, svc_b],
        [
            {"DestinationCidrBlock": "192.168.0.0/16", "GatewayId": vgw},
            {"DestinationCidrBlock": "10.10.0.0/16", "VpcPeeringConnectionId": pcx},
            {"DestinationCidrBlock": "10.0.0.0/8", "TransitGatewayId": core},
        ],
    )

    r.route_table(web, "web-public", [pub_a, pub_b], [{"DestinationCidrBlock": "0.0.0.0/0", "GatewayId": igw}])
    private_routes = [
        {"DestinationCidrBlock": "0.0.0.0/0", "NatGatewayId": nat},
        {"DestinationCidrBlock": "10.0.0.0/8", "TransitGatewayId": core},
        {"DestinationCidrBlock": "10.30.0.0/16", "VpcPeeringConnectionId": pcx},
    ]
    web_private_a = r.route_table(web, "web-private-a", [priv_a], private_routes)
    web_private_b = r.route_table(web, "web-private-b", [priv_b], private_routes)
    r.route_table(web, "web-tgw", [tgw_a, tgw_b], [{"DestinationCidrBlock": "0.0.0.0/0", "NatGatewayId": nat}])
    endpoint = r.ec2.create_vpc_endpoint(
        VpcId=web,
        ServiceName="com.amazonaws.us-east-1.s3",
        VpcEndpointType="Gateway",
        RouteTableIds=[web_private_a, web_private_b],
        TagSpecifications=_tags("vpc-endpoint", "web-s3"),
    )
    r.keep("web-s3", endpoint["VpcEndpoint"]["VpcEndpointId"])

    # app-prod: a secondary CIDR, everything behind the transit gateway.
    app = r.vpc("app-prod", "10.20.0.0/16")["VpcId"]
    r.ec2.associate_vpc_cidr_block(VpcId=app, CidrBlock="10.21.0.0/16")
    app_a = r.subnet(app, "app-a", "10.20.0.0/20", "a")
    app_b = r.subnet(app, "app-b", "10.20.16.0/20", "b")
    data_a = r.subnet(app, "app-data-a", "10.21.0.0/24", "a")
    data_b = r.subnet(app, "app-data-b", "10.21.1.0/24", "b")
    app_tgw_a = r.subnet(app, "app-tgw-a", "10.20.240.0/28", "a")
    app_tgw_b = r.subnet(app, "app-tgw-b", "10.20.240.16/28", "b")
    r.attach(core, app, [app_tgw_a, app_tgw_b], "app-prod-attachment")
    r.route_table(
        app,
        "app-private",
        [app_a, app_b, data_a, data_b],
        [{"DestinationCidrBlock": "0.0.0.0/0", "TransitGatewayId": core}],
    )

    # legacy-batch: a VPC whose routes stand in the way of a migration.
    batch = r.vpc("legacy-batch", "10.40.0.0/16", AmazonProvidedIpv6CidrBlock=True)
    v6 = batch["Ipv6CidrBlockAssociationSet"][0]["Ipv6CidrBlock"]
    batch = batch["VpcId"]
    batch_a = r.subnet(batch, "batch-a", "10.40.0.0/24", "a", Ipv6CidrBlock=v6.replace("/56", "/64"))
    batch_b = r.subnet(batch, "batch-b", "10.40.1.0/24", "b")
    batch_igw = r.igw(batch, "legacy-batch-igw")
    image = r.ec2.describe_images()["Images"][0]["ImageId"]
    proxy = r.ec2.run_instances(
        ImageId=image,
        MinCount=1,
        MaxCount=1,
        SubnetId=batch_a,
        InstanceType="t3.micro",
        TagSpecifications=_tags("instance", "batch-proxy"),
    )
    proxy = r.keep("batch-proxy", proxy["Instances"][0]["InstanceId"])
    r.route_table(
        batch,
        "batch-routes",
        [batch_a, batch_b],
        [
            {"DestinationCidrBlock": "0.0.0.0/0", "GatewayId": batch_igw},
            {"DestinationIpv6CidrBlock": "::/0", "GatewayId": batch_igw},
            {"DestinationCidrBlock": "10.99.0.0/16", "TransitGatewayId": partner},
            {"DestinationCidrBlock": "192.168.50.0/24", "InstanceId": proxy},
            {"DestinationCidrBlock": "172.16.0.0/12", "GatewayId": batch_igw},
            {"DestinationCidrBlock": "198.51.100.0/24", "GatewayId": batch_igw},
        ],
    )
    r.route_table(batch, "batch-orphan", [], [{"DestinationCidrBlock": "10.0.0.0/8", "TransitGatewayId": core}])

    # spoke-migrated: a spoke gateway already runs in it.
    mig = r.vpc("spoke-migrated", "10.50.0.0/16")["VpcId"]
    mig_a = r.subnet(mig, "mig-a", "10.50.0.0/24", "a")
    r.subnet(mig, "mig-b", "10.50.1.0/24", "b")
    gw = r.ec2.run_instances(
        ImageId=image,
        MinCount=1,
        MaxCount=1,
        SubnetId=mig_a,
        InstanceType="t3.small",
        TagSpecifications=_tags("instance", "aws-use1-spoke-mig-gw", **{"Quorvel-Created-Resource": "true"}),
    )
    r.keep("aws-use1-spoke-mig-gw", gw["Instances"][0]["InstanceId"])


def seed_us_west_2(r):
    dr = r.tgw("tgw-dr", 64520)

    web = r.vpc("web-dr", "10.110.0.0/16")["VpcId"]
    pub_a = r.subnet(web, "web-dr-pub-a", "10.110.0.0/24", "a")
    pub_b = r.subnet(web, "web-dr-pub-b", "10.110.1.0/24", "b")
    priv_a = r.subnet(web, "web-dr-priv-a", "10.110.10.0/24", "a")
    priv_b = r.subnet(web, "web-dr-priv-b", "10.110.11.0/24", "b")
    igw = r.igw(web, "web-dr-igw")
    r.route_table(web, "web-dr-public", [pub_a, pub_b], [{"DestinationCidrBlock": "0.0.0.0/0", "GatewayId": igw}])
    r.route_table(
        web, "web-dr-private", [priv_a, priv_b], [{"DestinationCidrBlock": "10.0.0.0/8", "TransitGatewayId": dr}]
    )

    data = r.vpc("data-dr", "10.120.0.0/16")["VpcId"]
    data_a = r.subnet(data, "data-dr-a", "10.120.0.0/24", "a")
    data_b = r.subnet(data, "data-dr-b", "10.120.1.0/24", "b")
    tgw_a = r.subnet(data, "data-dr-tgw-a", "10.120.255.0/28", "a")
    tgw_b = r.subnet(data, "data-dr-tgw-b", "10.120.255.16/28", "b")
    r.attach(dr, data, [tgw_a, tgw_b], "data-dr-attachment")
    r.route_table(
        data, "data-dr-private", [data_a, data_b], [{"DestinationCidrBlock": "0.0.0.0/0", "TransitGatewayId": dr}]
    )

    other = r.vpc("batch-dr", "10.130.0.0/16")["VpcId"]
    r.subnet(other, "batch-dr-a", "10.130.0.0/24", "a")


def seed(url, seed_value=7):
    """Seeds the landscape into the moto server at `url`; returns the made ids
    by name."""
    if not url.startswith(("http://127.", "http://localhost", "http://[::1]")):
        raise SystemExit("seed_landscape: " + url + " is not a local moto server")
    requests.post(url.rstrip("/") + "/moto-api/seed", params={"a": seed_value}, timeout=30).raise_for_status()
    ids = {}
    seed_us_east_1(Region(url, "us-east-1", ids))
    seed_us_west_2(Region(url, "us-west-2", ids))
    return ids


def main(argv=None):
    parser = argparse.ArgumentParser(description="Seed the sample AWS landscape into a running moto server")
    parser.add_argument("url", help="the moto server, e.g. http://127.0.0.1:5000")
    parser.add_argument("--seed", type=int, default=7, help="seed of moto's id generator (default 7)")
    parser.add_argument("--json", action="store_true", help="print the made ids as JSON")
    args = parser.parse_args(argv)
    ids = seed(args.url, args.seed)
    if args.json:
        json.dump(ids, sys.stdout, indent=2)
        print()
    else:
        for name, value in ids.items():
            print(f"  {name:24} {value}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
