"""The Azure resource model: routes, the route table and its route filter,
the verdict, and the subnet, subscription and route-table collections."""
import io
import ipaddress

import pytest
from azure.mgmt.network.models import Route as SdkRoute
from azure.mgmt.network.models import RouteNextHopType

from kt.arm.hopsheet import HopSheet
from kt.arm.hopsheets import HopSheets
from kt.arm.res.HopSheetVerdict import HopSheetVerdict
from kt.arm.route import Route
from kt.arm.subnets import Subnets
from kt.arm.subs import Subscriptions
from tfkit import HOSTILE, hcl_read

RT_ID = "/subscriptions/s1/resourceGroups/rg1/providers/Microsoft.Network/routeTables/rt-app"


def sdk_route(dest, target=None, hop="VirtualAppliance", name="r"):
    """A route as azure-mgmt-network hands it over (next_hop_type an enumeration)."""
    return Route(SdkRoute(name=name, address_prefix=dest, next_hop_type=hop, next_hop_ip_address=target))


def hcl(writer, *args):
    out = io.StringIO()
    writer(out, *args)
    return out.getvalue()


def table(filters=(), is_filter=True, region="eastus"):
    t = HopSheet("rt-app", None, is_filter)
    t.addFilters(list(filters))
    t.setRegion(region)
    return t


# ---------------------------------------------------------------- route and verdict


def test_route_from_the_sdk_keeps_the_next_hop_type_value():
    route = sdk_route("10.1.0.0/16", "10.0.0.4", name="to-firewall")
    assert type(route.type) is str and route.type == "VirtualAppliance"
    assert route.getDest() == "10.1.0.0/16"
    assert route.toDict() == {"destination": "10.1.0.0/16", "target": "10.0.0.4", "type": "VirtualAppliance",
                              "name": "to-firewall"}
    assert list(route.toDict()) == ["destination", "target", "type", "name"]


def test_next_hop_type_enumeration_is_written_and_tested_by_its_value():
    hop = RouteNextHopType.VIRTUAL_APPLIANCE
    assert str(hop) == "RouteNextHopType.VIRTUAL_APPLIANCE"
    t = table()
    route = Route()
    route.dest, route.target, route.type, route.name = "10.1.0.0/16", "10.0.0.4", hop, "fw"
    t.add(route)
    assert '\n      type = "VirtualAppliance"\n' in hcl(t.toHcl, 0)
    assert type(route.toDict()["type"]) is str and route.toDict()["type"] == "VirtualAppliance"
    assert t.isFilterRoute("0.0.0.0/0", "10.0.0.4", hop).getMessage() == "0.0.0.0/0 with nexthop VirtualAppliance"


def test_default_route_and_a_route_without_next_hop_address():
    default = Route.DefaultNoneRoute()
    assert (default.dest, default.target, default.type, default.name) == ("0.0.0.0/0", None, "None", "Default")
    assert not hasattr(default, "id")
    t = table()
    t.add(default)
    t.add(sdk_route("0.0.0.0/0", None, hop="Internet", name="web"))
    assert hcl(default.toHcl, 0) == ('route_1 = {\n  destination = "0.0.0.0/0"\n  target = "None"\n'
                                     '  type = "None"\n  name = "Default"\n}\n')
    assert t.routes["route_2"].toDict() == {"destination": "0.0.0.0/0", "target": None, "type": "Internet",
                                            "name": "web"}


def test_route_without_fields_fails_and_writes_nothing():
    bare = Route()
    for call in (bare.getDest, bare.toDict, lambda: bare.toHcl(io.StringIO(), 0)):
        with pytest.raises(AttributeError):
            call()
    unnumbered = sdk_route("10.1.0.0/16", "10.0.0.4")
    out = io.StringIO()
    with pytest.raises(AttributeError):
        unnumbered.toHcl(out, 4)
    assert out.getvalue() == ""
    with pytest.raises(AttributeError):
        Route(object())


def test_verdict():
    accepted = HopSheetVerdict(HopSheetVerdict.ACCEPT)
    assert accepted.getMessage() == "" and accepted.getStatus() != HopSheetVerdict.REJECT
    rejected = HopSheetVerdict(HopSheetVerdict.REJECT, "RFC1918 route")
    assert (rejected.getStatus(), rejected.getMessage()) == (False, "RFC1918 route")
    assert (HopSheetVerdict.ACCEPT, HopSheetVerdict.REJECT) == (True, False)


# ---------------------------------------------------------------- route table: tags and flags


@pytest.mark.parametrize("rt_id, tags, expected", [
    ("rt-app", {"env": "prod", "Name": "web"}, {"env": "prod", "Name": "quorvel-web"}),
    (RT_ID, None, {"Name": "quorvel-rt-app"}),
    (RT_ID, {}, {"Name": "quorvel-rt-app"}),
    ("rt-app", {"name": "low"}, {"name": "low", "Name": "quorvel-rt-app"}),
    ("rt-app", {"Name": "quorvel-web"}, {"Name": "quorvel-quorvel-web"}),
    ("rt-app", {"Name": 7}, {"Name": "quorvel-7"}),
    ("a/b/", None, {"Name": "quorvel-"}),
])
def test_table_tags(rt_id, tags, expected):
    t = HopSheet(rt_id, tags)
    assert t.tags == expected and list(t.tags) == list(expected)
    assert t.getId() == rt_id


def test_table_tags_must_be_a_map():
    with pytest.raises(TypeError):
        HopSheet("rt-app", [{"Key": "Name", "Value": "x"}])


def test_fresh_table():
    t = HopSheet("rt-app", None)
    assert (t.main, t.isFilter, t.isPublic(), t.hasRfc1918Route(), t.isAccessInternalNetwork()) == (
        "False", True, True, False, False)
    assert (t.count, t.routes, t.ipv4Cidrs, t.knownTgwId, t.staticRouteCount) == (0, {}, [], "", 0)
    assert t.rfcCidrs == ["10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16"]
    assert t.rfcCidrNetworks == [ipaddress.ip_network(c) for c in t.rfcCidrs]
    assert not hasattr(t, "region")


@pytest.mark.parametrize("tags, is_main, name, main", [
    ({"Name": ""}, True, "quorvel-main", "True"),
    ({"Name": "web"}, True, "quorvel-web", "True"),
    ({"Name": ""}, False, "quorvel-", "False"),
])
def test_set_main(tags, is_main, name, main):
    t = HopSheet("rt", tags)
    t.setMain(is_main)
    assert (t.tags["Name"], t.main) == (name, main)
    t.setMain(False)
    assert (t.tags["Name"], t.main) == (name, "False")


def test_additional_tags_replace_and_stop_at_a_bad_entry():
    t = HopSheet("rt-app", {"env": "prod"})
    t.addAdditonalTags([{"Key": "Name", "Value": "x"}, {"Key": "owner", "Value": "net"}])
    assert t.tags == {"env": "prod", "Name": "x", "owner": "net"}
    with pytest.raises(KeyError):
        t.addAdditonalTags([{"Key": "cost", "Value": "1"}, {"Key": "broken"}])
    assert t.tags["cost"] == "1" and "broken" not in t.tags


def test_filters_accumulate_and_stop_at_a_bad_entry():
    t = HopSheet("rt-app", None)
    t.addFilters(["10.20.0.0/16"])
    with pytest.raises(ValueError):
        t.addFilters(["10.30.0.0/16", "10.40.1.1/16", "10.50.0.0/16"])
    assert t.ipv4Cidrs == [ipaddress.ip_network("10.20.0.0/16"), ipaddress.ip_network("10.30.0.0/16")]


# ---------------------------------------------------------------- route filter


@pytest.mark.parametrize("filters, dest, target, hop, message, rfc1918", [
    ((), "10.1.0.0/16", "10.0.0.4", "VirtualAppliance", None, True),
    ((), "10.0.0.0/8", "10.0.0.4", "VirtualAppliance", "RFC1918 route", True),
    ((), "10.0.0.0/8", "local", "VnetLocal", "RFC1918 route", True),
    ((), "192.168.0.0/16", None, "None", "RFC1918 route", True),
    ((), "10.1.0.0/16", "local", "VnetLocal", None, False),
    ((), "10.1.0.0/16", None, "VirtualNetworkGateway", None, True),
    (("10.20.0.0/16",), "10.20.1.0/24", "10.0.0.4", "VirtualAppliance", "Filter CIDR 10.20.0.0/16", True),
    (("10.20.0.0/16",), "10.20.0.0/16", "10.0.0.4", "VirtualAppliance", "Filter CIDR 10.20.0.0/16", True),
    (("10.20.0.0/16",), "10.0.0.0/12", "10.0.0.4", "VirtualAppliance", None, True),
    (("100.64.0.0/10", "100.64.1.0/24"), "100.64.1.0/24", "1.1.1.1", "VirtualAppliance",
     "Filter CIDR 100.64.0.0/10", False),
    ((), "0.0.0.0/0", "10.0.0.4", "VirtualAppliance", "0.0.0.0/0 with nexthop VirtualAppliance", False),
    ((), "0.0.0.0/0", None, "Internet", None, False),
    ((), "AzureCloud", "10.0.0.4", "VirtualAppliance", None, False),
    ((), "10.1.2.3/16", "10.0.0.4", "VirtualAppliance", None, False),
    ((), " 10.1.0.0/16", "10.0.0.4", "VirtualAppliance", None, False),
    # Networks of different IP versions are not inside each other.
    ((), "fd00::/64", "fd00::4", "VirtualAppliance", None, False),
    (("10.20.0.0/16",), "fd00::/64", "fd00::4", "VirtualAppliance", None, False),
    (("fd00::/48",), "fd00::/64", "fd00::4", "VirtualAppliance", "Filter CIDR fd00::/48", False),
    (("fd00::/48",), "10.20.0.0/16", "10.0.0.4", "VirtualAppliance", None, True),
])
def test_route_filter(filters, dest, target, hop, message, rfc1918):
    t = table(filters)
    t.add(sdk_route("172.31.0.0/16", "10.0.0.4", name="first"))
    t.hasRfc1918 = False
    route = sdk_route(dest, target, hop)
    verdict = t.add(route)
    assert verdict.getMessage() == (message or "")
    assert t.hasRfc1918Route() == rfc1918
    if message:
        assert verdict.getStatus() == HopSheetVerdict.REJECT
        assert t.count == 1 and list(t.routes) == ["route_1"] and not hasattr(route, "id")
    else:
        assert verdict.getStatus() == HopSheetVerdict.ACCEPT
        assert t.count == 2 and t.routes["route_2"] is route and route.id == "route_2"


def test_numbering_skips_rejected_routes():
    t = table()
    verdicts = [t.add(sdk_route(d, "10.0.0.4")) for d in ("10.1.0.0/16", "10.0.0.0/8", "192.168.1.0/24")]
    assert [v.getStatus() for v in verdicts] == [True, False, True]
    assert [(k, r.dest, r.id) for k, r in t.routes.items()] == [
        ("route_1", "10.1.0.0/16", "route_1"), ("route_2", "192.168.1.0/24", "route_2")]


@pytest.mark.parametrize("dest, target, hop, public", [
    ("0.0.0.0/0", None, "Internet", False),
    ("0.0.0.0/0", None, "None", False),
    (" 0.0.0.0/0 ", None, "Internet", False),
    ("0.0.0.0/0", "10.0.0.4", "VirtualAppliance", True),
    ("10.1.0.0/16", None, "None", True),
])
def test_public_table_follows_default_routes_without_next_hop(dest, target, hop, public):
    for is_filter in (True, False):
        t = table(is_filter=is_filter)
        t.add(sdk_route(dest, target, hop))
        assert t.isPublic() == public
        t.add(sdk_route("0.0.0.0/0", "10.0.0.4"))
        assert t.isPublic() == public


def test_without_filter_every_route_is_numbered():
    t = table(("10.0.0.0/8",), is_filter=False)
    for dest in ("10.0.0.0/8", "10.1.0.0/16", "0.0.0.0/0", "fd00::/64"):
        assert t.add(sdk_route(dest, "10.0.0.4")).getStatus() == HopSheetVerdict.ACCEPT
    assert list(t.routes) == ["route_1", "route_2", "route_3", "route_4"] and not t.hasRfc1918Route()


def test_subnet_containment():
    net = ipaddress.ip_network
    assert HopSheet._is_subnet_of(net("10.1.0.0/16"), net("10.0.0.0/8"))
    assert HopSheet._is_subnet_of(net("10.0.0.0/8"), net("10.0.0.0/8"))
    assert not HopSheet._is_subnet_of(net("10.0.0.0/8"), net("10.1.0.0/16"))
    with pytest.raises(TypeError, match="^fd00::/64 and 10.0.0.0/8 are not of the same version$"):
        HopSheet._is_subnet_of(net("fd00::/64"), net("10.0.0.0/8"))
    with pytest.raises(TypeError, match="^Unable to test subnet containment between 10.0.0.0/8 and x$"):
        HopSheet._is_subnet_of(net("10.0.0.0/8"), "x")
    t = HopSheet("rt", None)
    assert t.isRfc1918(net("172.16.5.0/24")) and not t.isRfc1918(net("100.64.0.0/10"))
    assert not t.isRfc1918(net("fd00::/64"))


# ---------------------------------------------------------------- route table renderings


EXAMPLE = """\
  "org_rt-app" = {
    Main = "False"
    ctrl_managed = "True"
    region = "East US"
    disable_bgp_propagation = true
    routes = {
      route_1 = {
        destination = "10.1.0.0/16"
        target = "10.0.0.4"
        type = "VirtualAppliance"
        name = "to-firewall"
      }
    }
    tags = {
      "Name" = "quorvel-rt-app"
    }
  }
"""


def test_table_entry_as_text_and_map():
    t = table()
    t.add(sdk_route("10.1.0.0/16", "10.0.0.4", name="to-firewall"))
    assert hcl(t.toHcl, 2) == EXAMPLE
    assert t.toDict() == {
        "Main": "False", "ctrl_managed": True, "region": "eastus", "disable_bgp_propagation": True,
        "routes": {"route_1": {"destination": "10.1.0.0/16", "target": "10.0.0.4", "type": "VirtualAppliance",
                               "name": "to-firewall"}},
        "tags": {"Name": "quorvel-rt-app"},
    }
    assert list(t.toDict()) == ["Main", "ctrl_managed", "region", "disable_bgp_propagation", "routes", "tags"]


def test_table_entry_without_routes_and_with_bgp_propagation():
    t = table(region="westus2")
    t.setMain(True)
    t.setDisableBgpPropagation(False)
    text = hcl(t.toHcl, 0)
    assert '  Main = "True"\n' in text and '  region = "West US 2"\n' in text
    assert "  disable_bgp_propagation = false\n  routes = {\n  }\n" in text
    assert t.toDict()["disable_bgp_propagation"] is False
    t.setDisableBgpPropagation("x = 1")
    assert hcl_read("t = {\n" + hcl(t.toHcl, 0) + "}\n")["t"]["org_rt-app"]["disable_bgp_propagation"] == "x = 1"


@pytest.mark.parametrize("region, error", [("uksouth", KeyError), (None, AttributeError)])
def test_table_entry_needs_a_listed_region(region, error):
    t = HopSheet("rt-app", None)
    t.add(sdk_route("10.1.0.0/16", "10.0.0.4"))
    if region:
        t.setRegion(region)
        assert t.toDict()["region"] == region
    out = io.StringIO()
    with pytest.raises(error):
        t.toHcl(out, 2)
    assert out.getvalue() == ""


@pytest.mark.parametrize("value", list(HOSTILE.values()), ids=list(HOSTILE))
def test_hostile_table_texts_read_back_exactly(value):
    t = HopSheet(value, {"Name": value, value: value})
    t.setRegion("eastus")
    route = Route()
    route.dest, route.target, route.type, route.name = value, value, value, value
    t.add(route)
    parsed = hcl_read("v = {\n" + hcl(t.toHcl, 2) + "}\n")["v"]
    assert list(parsed) == ["org_" + value]
    entry = parsed["org_" + value]
    assert entry["tags"] == {"Name": "quorvel-" + value, value: value}
    assert entry["routes"] == {"route_1": {"destination": value, "target": value, "type": value, "name": value}}


# ---------------------------------------------------------------- collections


class Recorder:
    def __init__(self, name, calls):
        self.name, self.calls = name, calls

    def toHcl(self, outfile, ident):
        self.calls.append(("toHcl", self.name, ident))
        outfile.write(self.name + "\n")

    def toTfImport(self, outfile, ident):
        self.calls.append(("toTfImport", self.name, ident))

    def toUndoTfimport(self, outfile, ident):
        self.calls.append(("toUndoTfimport", self.name, ident))

    def toDict(self):
        self.calls.append(("toDict", self.name))
        return {"of": self.name}


def test_subnets_hand_the_stream_to_each_subnet():
    calls = []
    subnets = Subnets("vnet1")
    out = io.StringIO()
    subnets.toHcl(out)
    assert out.getvalue() == "" and calls == []
    for name in ("a", "b"):
        subnets.add(Recorder(name, calls))
    subnets.toHcl(out)
    subnets.toTfImport(out, 4)
    subnets.toUndoTfimport(out)
    assert out.getvalue() == "a\nb\n"
    assert calls == [("toHcl", "a", 0), ("toHcl", "b", 0), ("toTfImport", "a", 4), ("toTfImport", "b", 4),
                     ("toUndoTfimport", "a", 0), ("toUndoTfimport", "b", 0)]
    assert (subnets.vnetName, subnets.publicCount, subnets.privateCount) == ("vnet1", 2, 0)
    subnets.add(object())
    with pytest.raises(AttributeError):
        subnets.toHcl(out)
    assert out.getvalue() == "a\nb\na\nb\n"


def test_subscriptions_map():
    calls = []
    subs = Subscriptions()
    assert subs.toDict() == {}
    one, two = Recorder("one", calls), Recorder("two", calls)
    subs.add("s2", "vnet1", one)
    subs.add("s1", "vnet2", two)
    subs.add("s2", "vnet1", one)
    expected = {"s2": [{"vnet1": {"of": "one"}}, {"vnet1": {"of": "one"}}], "s1": [{"vnet2": {"of": "two"}}]}
    assert subs.toDict() == expected and list(subs.toDict()) == ["s2", "s1"]
    assert calls.count(("toDict", "one")) == 4
    assert subs.subs["s2"][0]["vnet1"] is one


def test_route_table_collection_is_one_variable():
    hs = HopSheets("vnet.app")
    assert hs.getVariableName() == "route_tables_vnet_app"
    for rt in ("rt-a", "rt-b"):
        hs.add(HopSheet(rt, None))
        hs.get(rt).setRegion("eastus")
    assert hs.get("rt-x") is None
    parsed = hcl_read(hcl(hs.toHcl))
    assert list(parsed) == ["route_tables_vnet_app"]
    assert list(parsed["route_tables_vnet_app"]) == ["org_rt-a", "org_rt-b"]
    assert hs.toDict() == {"route_tables_vnet_app": {"org_rt-a": hs.get("rt-a").toDict(),
                                                     "org_rt-b": hs.get("rt-b").toDict()}}
    out = io.StringIO()
    with pytest.raises(ValueError):
        HopSheets("vnet 1").toHcl(out)
    assert out.getvalue() == ""
