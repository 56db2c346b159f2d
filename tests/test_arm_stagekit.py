"""The stage's Azure helpers of kt.arm.lib.arm_utils (rt.json route tables,
spoke subnets, VNet listing, credential check) against the fake ARM, and
RampKit's spoke-gateway requests against the fake ARM and the fake controller.
"""
import json
import logging

import pytest

import kt.arm.lib.arm_utils as arm_utils
from fakes.controller import controller, gateway_subnet_in_vnet  # noqa: F401  (fixture)
from kt.arm.rampkit import RampKit

SUB = "5b1c0e7a-0000-4000-8000-0000000000e1"
RG = "rg-stage"
CREATED = {"Quorvel-Created-Resource": "Do-Not-Delete-Quorvel-Created-Resource"}
SPOKE = "quorvel-spoke-subnet"


@pytest.fixture
def cred(arm):
    return arm_utils.get_ad_sp_credential(arm.tenant_id, arm.client_id, arm.client_secret)


@pytest.fixture
def logs(caplog):
    caplog.set_level(logging.DEBUG, logger="kt")
    return caplog


def lines(caplog, logger="kt.arm.lib.arm_utils"):
    return [(r.levelname, r.getMessage()) for r in caplog.records if r.name == logger]


def changes(arm):
    return [(r.method, r.path.lower().split("/providers/microsoft.network/")[1]) for r in arm.changes()]


def table_entry(name, **extra):
    entry = {"name": name, "resource_group": RG, "location": "eastus"}
    entry.update(extra)
    return entry


ROUTES = [
    {"name": "to-firewall", "address_prefix": "0.0.0.0/0", "next_hop_type": "VirtualAppliance",
     "next_hop_ip_address": "10.1.0.4"},
    {"name": "storage", "address_prefix": "Storage", "next_hop_type": "Internet"},
]


# ------------------------------------------------------------------ route tables of rt.json


def test_route_tables_are_made_updated_or_left_alone(arm, cred, logs):
    arm.add_route_table(SUB, RG, "theirs", tags={"owner": "net"})
    arm.add_route_table(SUB, RG, "ours-old", tags=dict(CREATED))
    member = [
        table_entry("vnet-a-main-1", routes=ROUTES, disable_bgp_route_propagation=True, tags={"Org_RT": "org_rt-1"}),
        table_entry("theirs", routes=ROUTES),
        table_entry("ours-old"),
    ]

    arm_utils.create_route_tables(SUB, cred, member)

    assert changes(arm) == [("PUT", "routetables/vnet-a-main-1"), ("PUT", "routetables/ours-old")]
    made = arm.get(arm.route_table_id(SUB, RG, "vnet-a-main-1"))
    assert made["tags"] == dict(CREATED, Org_RT="org_rt-1")
    assert made["properties"]["disableBgpRoutePropagation"] is True
    assert [r["properties"] for r in made["properties"]["routes"]] == [
        {"addressPrefix": "0.0.0.0/0", "nextHopType": "VirtualAppliance", "nextHopIpAddress": "10.1.0.4"},
        {"addressPrefix": "Storage", "nextHopType": "Internet"},
    ]
    assert arm.get(arm.route_table_id(SUB, RG, "theirs"))["tags"] == {"owner": "net"}
    assert lines(logs) == [
        ("INFO", "- Create route table vnet-a-main-1 in " + RG),
        ("WARNING", "  **Alert** route table theirs in %s exists without the Quorvel-Created-Resource tag -- left "
                    "unchanged" % RG),
        ("INFO", "- Update route table ours-old in " + RG),
    ]


def test_a_rerun_leaves_a_table_a_subnet_uses_as_it_is(arm, cred, logs):
    """Re-running the stage (after a refused gateway request, say) must not put
    back rt.json's routes and propagation on a table that switched subnets use,
    nor drop the routes programmed on it since."""
    vid = arm.add_vnet(SUB, RG, "vnet-a", ["10.1.0.0/16"])
    since = [{"name": "added-since", "properties": {"addressPrefix": "10.9.0.0/16", "nextHopType": "VnetLocal"}}]
    used = arm.add_route_table(SUB, RG, "vnet-a-main-1", tags=dict(CREATED), routes=since)
    arm.add_route_table(SUB, RG, "vnet-a-main-2", tags=dict(CREATED))
    arm.add_subnet(vid, "app", "10.1.1.0/24", route_table=used)
    arm.add_subnet(vid, "db", "10.1.2.0/24", route_table=used)
    before = arm.get(used)
    member = [table_entry(n, routes=ROUTES, disable_bgp_route_propagation=True)
              for n in ("vnet-a-main-1", "vnet-a-main-2")]

    arm_utils.create_route_tables(SUB, cred, member)

    assert changes(arm) == [("PUT", "routetables/vnet-a-main-2")]
    assert arm.get(used) == before
    assert lines(logs) == [
        ("WARNING", "  **Alert** route table vnet-a-main-1 in %s is used by subnet(s) vnet-a/app, vnet-a/db -- left "
                    "unchanged" % RG),
        ("INFO", "- Update route table vnet-a-main-2 in " + RG),
    ]


def test_purge_deletes_only_unused_tables_made_by_the_stage(arm, cred, logs):
    vid = arm.add_vnet(SUB, RG, "vnet-a", ["10.1.0.0/16"])
    arm.add_route_table(SUB, RG, "ours", tags=dict(CREATED))
    arm.add_route_table(SUB, RG, "ours-used", tags=dict(CREATED))
    arm.add_route_table(SUB, RG, "theirs")
    arm.add_subnet(vid, "app", "10.1.1.0/24", route_table=arm.route_table_id(SUB, RG, "ours-used"))
    member = [table_entry(n) for n in ("ours", "ours-used", "theirs", "gone")]

    arm_utils.purge_hop_tables(SUB, cred, member)

    assert changes(arm) == [("DELETE", "routetables/ours")]
    assert lines(logs) == [
        ("INFO", "- Delete route table ours in " + RG),
        ("ERROR", "  **Error** route table ours-used in %s is still used by subnet(s) vnet-a/app -- not deleted" % RG),
        ("WARNING", "  **Alert** route table theirs in %s has no Quorvel-Created-Resource tag -- kept" % RG),
        ("INFO", "  route table gone in %s not found -- nothing to delete" % RG),
    ]


@pytest.mark.parametrize("member, message", [
    ({"name": "t"}, "rt.json member: must be a list of route tables"),
    ([table_entry("t"), "t2"], "rt.json route table 2: must be a map"),
    ([{"name": "t", "location": "eastus"}], "rt.json route table 1 (t): 'resource_group' is missing"),
    ([table_entry("t", route=[])], "rt.json route table 1: unknown key 'route'"),
    ([table_entry("t", disable_bgp_route_propagation="yes")], "must be true or false"),
    ([table_entry("t", tags={"a": 1})], "tag 'a' must map a text to a text"),
    ([table_entry("t", routes=[{"name": "r", "address_prefix": "0.0.0.0/0", "next_hop_type": "Appliance"}])],
     "route 1: 'next_hop_type' 'Appliance' is not one of"),
    ([table_entry("t", routes=[{"name": "r", "address_prefix": "0.0.0.0/0", "next_hop_type": "VirtualAppliance"}])],
     "'next_hop_ip_address' is required with next_hop_type VirtualAppliance"),
    ([table_entry("ok"), table_entry("t", routes={"name": "r"})], "rt.json route table 2 (t): 'routes' must be a list"),
], ids=["not a list", "not a map", "missing key", "unknown key", "propagation", "tags", "hop type", "hop address",
        "second table"])
def test_a_malformed_member_is_refused_before_any_change(arm, cred, member, message):
    for function in (arm_utils.check_route_tables, lambda m: arm_utils.create_route_tables(SUB, cred, m),
                     lambda m: arm_utils.purge_hop_tables(SUB, cred, m)):
        with pytest.raises(arm_utils.RouteTableEntryError) as refused:
            function(member)
        assert message in str(refused.value)
    assert arm.changes() == []


def test_azure_failures_are_let_through(arm, cred):
    arm.fail("PUT", "*/routetables/t", 409, "Conflict", "conflicting operation")
    with pytest.raises(Exception) as failed:
        arm_utils.create_route_tables(SUB, cred, [table_entry("t")])
    assert "conflicting operation" in str(failed.value)


# ------------------------------------------------------------------ spoke subnets


@pytest.mark.parametrize("space, subnets, cidr", [
    (["10.1.0.0/16"], {}, "10.1.255.240/28"),
    (["10.1.0.0/16"], {"top": "10.1.255.0/24", "app": "10.1.0.0/24"}, "10.1.254.240/28"),
    (["10.1.0.0/24", "10.2.0.0/24"], {"all": "10.1.0.0/24"}, "10.2.0.240/28"),
    (["fd00::/48", "10.3.0.0/28"], {}, "10.3.0.0/28"),
    (["10.4.0.0/27"], {"a": "10.4.0.16/28"}, "10.4.0.0/28"),
], ids=["empty space", "top taken", "first prefix full", "ipv6 prefix skipped", "only the lowest block free"])
def test_spoke_subnet_takes_the_highest_free_block(arm, cred, logs, space, subnets, cidr):
    vid = arm.add_vnet(SUB, RG, "vnet-a", space, subnets=subnets)
    vnet, = arm_utils.get_all_vnets(SUB, cred)

    arm_utils.create_spoke_subnet(SUB, cred, vnet)

    spoke = arm.get(vid + "/subnets/" + SPOKE)
    assert spoke["properties"]["addressPrefix"] == cidr
    assert lines(logs) == [("INFO", "- Create spoke subnet %s %s in vnet vnet-a" % (SPOKE, cidr))]


def test_spoke_subnet_kept_when_present_and_refused_without_room(arm, cred, logs):
    arm.add_vnet(SUB, RG, "has-one", ["10.1.0.0/16"], subnets={SPOKE: "10.1.0.0/28"})
    # Azure names are case-insensitive: this is the same subnet, not one to overwrite.
    arm.add_vnet(SUB, RG, "has-one-cased", ["10.4.0.0/16"], subnets={"Quorvel-Spoke-Subnet": "10.4.0.0/28"})
    arm.add_vnet(SUB, RG, "full", ["10.2.0.0/24"], subnets={"all": "10.2.0.0/24"})
    arm.add_vnet(SUB, RG, "tiny", ["10.3.0.0/29"])
    for vnet in arm_utils.get_all_vnets(SUB, cred):
        arm_utils.create_spoke_subnet(SUB, cred, vnet)
    assert arm.changes() == []
    assert lines(logs) == [
        ("INFO", "  spoke subnet %s found in vnet has-one -- kept" % SPOKE),
        ("INFO", "  spoke subnet Quorvel-Spoke-Subnet found in vnet has-one-cased -- kept"),
        ("ERROR", "  **Error** no free /28 in the address space of vnet full for the spoke subnet"),
        ("ERROR", "  **Error** no free /28 in the address space of vnet tiny for the spoke subnet"),
    ]


def test_delete_spoke_subnet_removes_that_subnet_only(arm, cred, logs):
    with_spoke = arm.add_vnet(SUB, RG, "a", ["10.1.0.0/16"], subnets={SPOKE: "10.1.0.0/28", "quorvel-spoke-2": "10.1.1.0/28",
                                                                      "app": "10.1.2.0/24"})
    arm.add_vnet(SUB, RG, "b", ["10.2.0.0/16"], subnets={"app": "10.2.2.0/24"})
    for vnet in arm_utils.get_all_vnets(SUB, cred):
        arm_utils.delete_spoke_subnet(SUB, cred, vnet)
    assert changes(arm) == [("DELETE", "virtualnetworks/a/subnets/" + SPOKE)]
    assert sorted(s["name"] for s in arm.subnets_of(with_spoke)) == ["app", "quorvel-spoke-2"]
    assert lines(logs) == [("INFO", "- Delete spoke subnet %s in vnet a" % SPOKE),
                           ("INFO", "  no spoke subnet %s in vnet b" % SPOKE)]


def test_spoke_subnet_name_is_one_the_switch_and_pre_stage_leave_alone():
    from kt.arm.inventory import Inventory

    assert "quorvel-spoke" in arm_utils.SPOKE_SUBNET_NAME
    assert any(fragment in arm_utils.SPOKE_SUBNET_NAME for fragment in Inventory.quorvelSpokeSubnetNames)


# ------------------------------------------------------------------ credential check


def test_check_cred_id(arm, cred):
    assert arm_utils._check_cred_id(SUB, cred) is True
    wrong = arm_utils.get_ad_sp_credential(arm.tenant_id, arm.client_id, "not-the-secret")
    assert arm_utils._check_cred_id(SUB, wrong) is False
    assert arm_utils._check_cred_id(SUB, None) is False
    assert arm_utils._check_cred_id("", cred) is False


# ------------------------------------------------------------------ RampKit

STAGE_INPUT = {
    "acc_name": "azure-app",
    "aws_region": "eastus",
    "transit_gw": "azu-eus-transit-gw",
    "trevik_az1": ["10.1.255.240/28", "-az-1"],
    "trevik_az2": ["10.1.255.240/28", "-az-2"],
    "spoke_routes": ["10.0.0.0/8", "192.168.0.0/16"],
    "trevik_mode": True,
}


@pytest.fixture
def deploy(arm, cred, controller, logs):  # noqa: F811
    def go(data=STAGE_INPUT, credentials=cred):
        RampKit.deploy_spoke_gw_in_vnet(SUB, credentials, dict(data), controller.base_url, controller.new_cid())
        return [m for lv, m in lines(logs, "kt")], [(lv, m) for lv, m in lines(logs, "kt") if lv == "ERROR"]

    return go


@pytest.fixture
def strict(arm, controller):  # noqa: F811
    for action in ("create_spoke_gw", "enable_spoke_ha"):
        controller.checks[action] = gateway_subnet_in_vnet(arm)
    return controller


def gateways(controller):  # noqa: F811
    """What the controller built: name -> (VNet name, gateway subnet, HA subnet, custom routes)."""
    return {n: (g["vpc_id"].split("/")[-1], g.get("public_subnet"), g.get("ha_subnet"), g.get("custom_routes"))
            for n, g in controller.gateways.items()}


def test_rampkit_requests_a_named_gateway_in_each_listed_vnet_only(arm, strict, deploy):
    from kt.arm.handover import Cutover

    arm.add_vnet(SUB, RG, "vnet-a", ["10.1.0.0/16", "10.201.0.0/24"], subnets={SPOKE: "10.1.255.240/28"})
    arm.add_vnet(SUB, RG, "vnet-b", ["10.2.0.0/16"], subnets={SPOKE: "10.2.255.240/28"})
    arm.add_vnet(SUB, "rg-other", "vnet-c", ["10.3.0.0/16"], subnets={SPOKE: "10.3.0.0/28"})
    arm.add_vnet(SUB, RG, "vnet-c", ["10.4.0.0/16"], subnets={SPOKE: "10.4.255.240/28"})
    listed = [{"vnet_name": "vnet-a", "qvl_cidr": "10.201.0.0/24"},
              {"vnet_name": "vnet-b", "qvl_cidr": "10.202.16.0/24"},
              {"vnet_name": "vnet-c", "resource_group": "rg-other", "spoke_gw_name": "app-c-gw"}]

    logged, errors = deploy(dict(STAGE_INPUT, vnets=listed))

    assert errors == []
    # The traffic switch's deduction finds each gateway by name.
    assert Cutover.deduceGwNameWithSubnetCidr("eastus", "10.201.0.0/24") == "azu-use-0ac90000-gw"
    assert Cutover.deduceGwNameWithSubnetCidr("westus", "10.202.16.0/24") == "azu-usw-0aca1000-gw"
    routes = "10.0.0.0/8,192.168.0.0/16"
    assert gateways(strict) == {
        "azu-use-0ac90000-gw": ("vnet-a", "10.1.255.240/28~~eastus-az-1", "10.1.255.240/28~~eastus-az-2", routes),
        "azu-use-0aca1000-gw": ("vnet-b", "10.2.255.240/28~~eastus-az-1", "10.2.255.240/28~~eastus-az-2", routes),
        "app-c-gw": ("vnet-c", "10.3.0.0/28~~eastus-az-1", "10.3.0.0/28~~eastus-az-2", routes),
    }
    assert strict.gateways["app-c-gw"]["vpc_id"] == arm.vnet_id(SUB, "rg-other", "vnet-c")
    assert "- Request spoke gateway azu-use-0ac90000-gw (deduced from qvl_cidr 10.201.0.0/24) in " \
           "quorvel-spoke-subnet 10.1.255.240/28 of vnet vnet-a" in logged
    assert "- Request spoke gateway app-c-gw (spoke_gw_name) in quorvel-spoke-subnet 10.3.0.0/28 of vnet vnet-c" \
        in logged


def test_rampkit_without_a_list_names_each_gateway_after_its_spoke_subnet(arm, strict, deploy, logs):
    arm.add_vnet(SUB, RG, "vnet-a", ["10.1.0.0/16", "10.9.0.0/16"], subnets={SPOKE: "10.1.255.240/28"})
    arm.add_vnet(SUB, "rg-other", "a-vnet-name-of-25-chars-x", ["10.2.0.0/16"], subnets={SPOKE: "10.2.255.240/28"})

    logged, errors = deploy()

    assert logged[:6] == [
        "- Detected 2 vnets",
        "  " + "." * 63,
        "  Vnet name                Vnet cidr                rg",
        "  " + "." * 63,
        "  vnet-a                   10.1.0.0/16              " + RG,
        "  a-vnet-name-of-25-chars-x10.2.0.0/16              rg-other",
    ]
    banners = [m for lv, m in lines(logs, "kt.arm.groundwork")]
    assert "    Vnet Name : vnet-a" in banners and "    Vnet Name : a-vnet-name-of-25-chars-x" in banners
    first = dict(strict.received("create_spoke_gw")[0].fields)
    assert {k: first[k] for k in ("account_name", "cloud_type", "region", "gw_size", "trevik_mode")} == {
        "account_name": "azure-app", "cloud_type": "1", "region": "eastus", "gw_size": "", "trevik_mode": "on"}
    routes = "10.0.0.0/8,192.168.0.0/16"
    assert gateways(strict) == {
        "azu-use-0a01fff0-gw": ("vnet-a", "10.1.255.240/28~~eastus-az-1", "10.1.255.240/28~~eastus-az-2", routes),
        "azu-use-0a02fff0-gw": ("a-vnet-name-of-25-chars-x", "10.2.255.240/28~~eastus-az-1",
                                "10.2.255.240/28~~eastus-az-2", routes),
    }
    assert errors == []


@pytest.mark.parametrize("case", ["refused create", "no spoke subnet", "region without abbreviation", "another region"])
def test_rampkit_skips_a_vnet_it_cannot_give_a_gateway_and_goes_on(arm, strict, deploy, case):
    location = {"region without abbreviation": "mars", "another region": "westus"}.get(case, "eastus")
    arm.add_vnet(SUB, RG, "vnet-a", ["10.1.0.0/16"], location=location,
                 subnets={} if case == "no spoke subnet" else {SPOKE: "10.1.255.240/28"})
    arm.add_vnet(SUB, RG, "vnet-b", ["10.2.0.0/16"], location="mars" if case == "region without abbreviation" else
                 "eastus", subnets={SPOKE: "10.2.255.240/28"})
    if case == "refused create":
        strict.refuse("create_spoke_gw", "Gateway quota reached")

    logged, errors = deploy(dict(STAGE_INPUT, aws_region="mars") if location == "mars" else STAGE_INPUT)

    # No HA or route request follows a refused create: they would land on
    # whatever gateway holds that name.
    sent = [(r.action, r.get("gw_name") or r.get("gateway_name")) for r in strict.requests
            if r.action in ("create_spoke_gw", "enable_spoke_ha", "edit_gateway_custom_routes")]
    later = [(a, "azu-use-0a02fff0-gw") for a in ("create_spoke_gw", "enable_spoke_ha", "edit_gateway_custom_routes")]
    if case == "refused create":
        assert sent == [("create_spoke_gw", "azu-use-0a01fff0-gw")] + later
        assert ("ERROR", "  **Error** spoke gateway request for vnet vnet-a refused: Gateway quota reached") in errors
    elif case == "no spoke subnet":
        assert sent == later
        assert errors == [("ERROR", "  **Error** no spoke subnet %s in vnet vnet-a -- no spoke gateway requested" % SPOKE)]
    elif case == "another region":
        # A gateway is requested in aws_region: never for a VNet elsewhere.
        assert sent == later and errors == []
        assert "  vnet vnet-a is in region westus, the gateways are requested in aws_region eastus -- no spoke " \
               "subnet and no spoke gateway for it" in logged
    else:
        assert sent == []
        assert errors == [("ERROR", "  **Error** region mars of vnet %s has no abbreviation: its spoke gateway "
                                    "name cannot be deduced -- no spoke gateway requested (list the VNet under vnets "
                                    "with its spoke_gw_name)" % name) for name in ("vnet-a", "vnet-b")]
        return
    assert list(gateways(strict)) == ["azu-use-0a02fff0-gw"]


def test_rampkit_requests_no_gateway_the_controller_has(arm, strict, deploy, logs):
    ours = arm.add_vnet(SUB, RG, "vnet-a", ["10.1.0.0/16"], subnets={SPOKE: "10.1.255.240/28"})
    arm.add_vnet(SUB, RG, "vnet-b", ["10.2.0.0/16"], subnets={SPOKE: "10.2.255.240/28"})
    arm.add_vnet(SUB, RG, "vnet-c", ["10.3.0.0/16"], subnets={SPOKE: "10.3.255.240/28"})
    strict.add_gateway("azu-use-0a01fff0-gw", vpc_id=ours)                     # an earlier stage made it
    with open(RampKit.RecordFile, "w") as f:                                 # ... and recorded it whole
        json.dump({"azu-use-0a01fff0-gw": {"vnet": ours, "owed": []}}, f)
    strict.add_gateway("azu-use-0a02fff0-gw", vpc_id="vnet-elsewhere:rg-x:5b1c")  # the same name elsewhere

    logged, errors = deploy()

    assert [r.get("gw_name") or r.get("gateway_name") for r in strict.requests
            if r.action in ("create_spoke_gw", "enable_spoke_ha", "edit_gateway_custom_routes")] == [
        "azu-use-0a03fff0-gw"] * 3
    assert "  spoke gateway azu-use-0a01fff0-gw already in vnet vnet-a -- not requested again (nor its HA gateway " \
           "and custom routes)" in logged
    assert errors == [("ERROR", "  **Error** spoke gateway name azu-use-0a02fff0-gw is taken by the gateway in "
                                "vnet-elsewhere:rg-x:5b1c -- no spoke gateway requested for vnet vnet-b")]


def entry(name="vnet-a", **keys):
    return dict({"vnet_name": name, "qvl_cidr": "10.201.0.0/24"}, **keys)


# id, vnets, the problem named
SELECTIONS = [
    ("not a list", {"vnet_name": "vnet-a"}, "vnets must be a list of VNet entries, got {'vnet_name': 'vnet-a'}"),
    ("empty", [], "vnets lists no VNet"),
    ("entry a name", ["vnet-a"], "vnets[0] must be a map with vnet_name, got 'vnet-a'"),
    ("vnet_name missing", [{"qvl_cidr": "10.201.0.0/24"}], "vnets[0].vnet_name is missing"),
    ("vnet_name a number", [entry(2024)], "vnets[0].vnet_name must be a text: quote it, it was read as 2024"),
    ("no gateway name", [{"vnet_name": "vnet-a"}],
     "vnets[0] (vnet-a): give qvl_cidr or spoke_gw_name, as the traffic switch's input does: the switch finds the "
     "spoke gateway by that name"),
    ("qvl_cidr not a CIDR", [entry(qvl_cidr="10.201.0.0/33")], "vnets[0].qvl_cidr '10.201.0.0/33' is not a CIDR"),
    ("gateway name too long", [entry(spoke_gw_name="g" * 51)],
     "vnets[0].spoke_gw_name must be a text of at most 50 characters, got 'ggg"),
    ("resource_group a list", [entry(resource_group=["rg"])], "vnets[0].resource_group must be a text, got ['rg']"),
    ("not in the subscription", [entry("vnet-z")], "vnets[0] (vnet-z): no VNet of that name in subscription " + SUB),
    ("not in that group", [entry(resource_group="rg-x")],
     "vnets[0] (vnet-a): no VNet of that name in resource group rg-x of subscription " + SUB),
    ("ambiguous", [entry("vnet-c")],
     "vnets[0] (vnet-c): 2 VNets of that name in subscription %s (in %s, rg-other): give its resource_group" % (SUB, RG)),
    ("listed twice", [entry(), entry(qvl_cidr="10.202.0.0/24")], "vnets[1] (vnet-a): the VNet of vnets[0] again"),
    ("one gateway name twice", [entry(), entry("vnet-b", spoke_gw_name="azu-use-0ac90000-gw")],
     "vnets[1] (vnet-b): spoke gateway azu-use-0ac90000-gw is also the one of vnets[0] (vnet-a)"),
    ("region without abbreviation", [entry("vnet-m")],
     "vnets[0] (vnet-m): region mars has no abbreviation: the spoke gateway name cannot be deduced, give spoke_gw_name"),
]


@pytest.mark.parametrize("vnets, problem", [c[1:] for c in SELECTIONS], ids=[c[0] for c in SELECTIONS])
def test_rampkit_requests_nothing_for_a_wrong_vnet_list(arm, controller, deploy, vnets, problem):  # noqa: F811
    for name, rg, location in (("vnet-a", RG, "eastus"), ("vnet-b", RG, "eastus"), ("vnet-c", RG, "eastus"),
                               ("vnet-c", "rg-other", "eastus"), ("vnet-m", RG, "mars")):
        arm.add_vnet(SUB, rg, name, ["10.1.0.0/16"], location=location, subnets={SPOKE: "10.1.255.240/28"})

    _, errors = deploy(dict(STAGE_INPUT, vnets=vnets))

    assert len(errors) == 1 and errors[0][1].startswith("**Error** stage input: " + problem), errors
    assert controller.received("create_spoke_gw") == []


def test_rampkit_reports_a_refused_request_by_vnet(arm, controller, deploy):  # noqa: F811
    arm.add_vnet(SUB, RG, "vnet-a", ["10.1.0.0/16"], subnets={SPOKE: "10.1.255.240/28"})
    controller.refuse("edit_gateway_custom_routes", "spoke routes overlap")
    _, errors = deploy()
    assert errors == [("ERROR", "  **Error** custom routes request of spoke gateway azu-use-0a01fff0-gw (vnet vnet-a) "
                                "refused: spoke routes overlap -- a re-run of the stage requests them again")]


@pytest.mark.parametrize("case", ["refused credential", "trevik_mode false", "no vnets"])
def test_rampkit_requests_nothing(arm, controller, deploy, case):  # noqa: F811
    arm.add_subscription(SUB)
    if case != "no vnets":
        arm.add_vnet(SUB, RG, "vnet-a", ["10.1.0.0/16"], subnets={SPOKE: "10.1.255.240/28"})
    if case == "refused credential":
        wrong = arm_utils.get_ad_sp_credential(arm.tenant_id, arm.client_id, "not-the-secret")
        logged, errors = deploy(credentials=wrong)
        assert errors == [("ERROR", "**Error** the credential of subscription %s was refused -- no spoke gateway "
                                    "requested" % SUB)]
    elif case == "trevik_mode false":
        logged, errors = deploy(data=dict(STAGE_INPUT, trevik_mode=False))
        assert errors == [("ERROR", "  **Error** trevik_mode is not true -- no spoke gateway requested for vnet vnet-a")]
    else:
        logged, errors = deploy(data={})
        assert logged == ["- Detected 0 vnets", "  " + "." * 63,
                          "  Vnet name                Vnet cidr                rg", "  " + "." * 63]
    assert controller.received("create_spoke_gw") == []
    assert json.dumps(logged).find(arm.client_secret) == -1


def test_rampkit_lets_the_client_lines_of_a_failed_gateway_request_through(arm, controller, deploy, logs,  # noqa: F811
                                                                           monkeypatch):
    """The client's ERROR lines are held only while a refusal may yet prove
    harmless: a request that fails outright shows them, and lines logged
    after it are not held either."""
    import types

    import kt.quorvel
    from kt.exceptions import QuorvelException

    monkeypatch.setattr(kt.quorvel, "time", types.SimpleNamespace(sleep=lambda seconds: None))
    arm.add_vnet(SUB, RG, "vnet-a", ["10.1.0.0/16"], subnets={SPOKE: "10.1.255.240/28"})
    controller.fail("create_spoke_gw", 404, times=5)

    with pytest.raises(QuorvelException):
        deploy()
    logging.getLogger("kt.quorvel").error("a later line")

    shown = [m for level, m in lines(logs, "kt.quorvel") if level == "ERROR"]
    assert len([m for m in shown if "404 Not Found" in m]) == 5 and shown[-1] == "a later line"
    # Only ERROR lines are ever held: the operator sees the client's others
    # (its waits between tries) as they come.
    waits = [m for level, m in lines(logs, "kt.quorvel") if level == "INFO" and "START: Wait until retry" in m]
    assert len(waits) == 4
