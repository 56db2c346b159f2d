"""The value records of a VPC and its spoke: CIDR lists, provider version,
SNAT rules and templates, spoke status."""
import logging

import pytest

from kt.res.BranchCard import Spoke
from kt.res.QuorvelReleasePin import QuorvelReleasePin
from kt.res.RangePair import RangePair
from kt.res.SourceRewrite import SourceRewrite
from kt.res.SourceRewriteDraft import SourceRewriteDraft

FIELDS = ["connection", "dst_ip", "dst_port", "exclude_rtb", "interface", "mark", "new_src_ip",
          "new_src_port", "protocol", "src_ip", "src_port", "apply_route_entry"]


def messages(caplog, name):
    return [(r.levelname, r.getMessage()) for r in caplog.records if r.name == name]


def test_range_pair_keeps_the_given_lists():
    pair = RangePair()
    assert (pair.getVpcCidrs(), pair.getVpcCidrsForSnat()) == ([], [])
    allowed, every = ["10.0.0.0/16"], ["10.0.0.0/16", "100.64.0.0/16"]
    pair.setVpcCidrs(allowed)
    pair.setVpcCidrsForSnat(every)
    allowed.append("10.1.0.0/16")
    assert pair.getVpcCidrs() is allowed and pair.getVpcCidrsForSnat() is every


# ---------------------------------------------------------------- provider version


@pytest.mark.parametrize(
    "configured, parsed, line",
    [
        ("~> 2.21.0", "2.21.0", ("INFO", "- Provider version 2.21.0")),
        (">= 2.22.3, < 3.0", "2.22.3", ("INFO", "- Provider version 2.22.3")),
        (" 2.23", "2.23", ("INFO", "- Provider version 2.23")),
        ("2", "2", ("INFO", "- Provider version 2")),
        ("02.21", "2.21", ("INFO", "- Provider version 2.21")),
        ("latest", "0.0.0", ("ERROR", "- Failed to parse Quorvel provider version latest")),
        ("v2.21", "0.0.0", ("ERROR", "- Failed to parse Quorvel provider version v2.21")),
        ("", "0.0.0", ("ERROR", "- Failed to parse Quorvel provider version ")),
        ("2.21.", "0.0.0", ("ERROR", "- Failed to parse Quorvel provider version 2.21.")),
        (2.10, "0.0.0", ("ERROR", "- Failed to parse Quorvel provider version 2.1")),
    ],
)
def test_provider_version_parse(configured, parsed, line, caplog):
    caplog.set_level(logging.DEBUG)
    pin = QuorvelReleasePin(configured)
    assert str(pin.verObj) == parsed
    assert messages(caplog, "kt") == [line]


@pytest.mark.parametrize(
    "configured, other, mesg, answer, lines",
    [
        ("2.21", "2.21.0", "", False, ["- Compare Quorvel provider version 2.21 < 2.21.0 is False"]),
        ("2.22.0", "2.22.3", "why", True, ["- Compare Quorvel provider version 2.22.0 < 2.22.3 is True", "  why"]),
        ("2.23.1", "2.23.0", "why", False, ["- Compare Quorvel provider version 2.23.1 < 2.23.0 is False", "  why"]),
        ("latest", "2.21.0", "", True, ["- Compare Quorvel provider version 0.0.0 < 2.21.0 is True"]),
    ],
)
def test_provider_version_less_than(configured, other, mesg, answer, lines, caplog):
    pin = QuorvelReleasePin(configured)
    caplog.clear()
    caplog.set_level(logging.DEBUG)
    assert pin.lessThan(other, mesg) is answer
    assert [m for _, m in messages(caplog, "kt")] == lines


def test_unparsable_provider_version_fails_the_run(install_logging, exit_status):
    install_logging()
    QuorvelReleasePin("latest")
    assert exit_status() == 40


# ---------------------------------------------------------------- SNAT


def test_snat_rule_defaults_and_live_map():
    rule = SourceRewrite()
    policy = rule.getPolicyInDict()
    assert list(policy) == FIELDS
    assert [policy[f] for f in FIELDS[:-1]] == [""] * 11 and policy["apply_route_entry"] is False
    policy["dst_ip"] = "1.2.3.4"
    assert rule.dst_ip == "1.2.3.4"
    positional = SourceRewrite("c", "d", 5, "x", "eth1", "m", "n", "p", "tcp", "s", 7, "true")
    assert positional.getPolicyInDict() == dict(zip(FIELDS, ["c", "d", 5, "x", "eth1", "m", "n", "p", "tcp", "s", 7, True]))


@pytest.mark.parametrize("value, expected", [("true", True), ("True", False), (True, False), ("TRUE", False), ("false", False)])
def test_snat_apply_route_entry_takes_only_the_text_true(value, expected):
    assert SourceRewrite(apply_route_entry=value).apply_route_entry is expected


def test_default_template_gives_the_spoke_rule(caplog):
    template = SourceRewriteDraft.composeDefaultPolicy("10.0.0.0/16")
    template["protocol"] = "tcp"
    assert SourceRewriteDraft.DEFAULT_POLICY == {"connection": "None", "interface": "eth0", "new_src_ip": "$private_ip",
                                                 "protocol": "all", "src_ip": "0.0.0.0/0", "apply_route_entry": "true"}
    assert list(template)[4] == "src_ip"
    spoke = Spoke()
    spoke.private_ip = "10.1.2.3"
    draft = SourceRewriteDraft(template)
    assert draft.yamlPolicy is template
    rule = draft.returnSourceRewrite(spoke).getPolicyInDict()
    assert rule == {"connection": "None", "dst_ip": "", "dst_port": "", "exclude_rtb": "", "interface": "eth0", "mark": "",
                    "new_src_ip": "10.1.2.3", "new_src_port": "", "protocol": "tcp", "src_ip": "10.0.0.0/16",
                    "src_port": "", "apply_route_entry": True}
    assert caplog.records == []


@pytest.mark.parametrize(
    "value, result, error",
    [
        ("$gw_name", "gw-1", None),
        ("$transit_name", "", None),
        ("$nosuch", "$nosuch", "**Error** unknown snat_policy attribute value $nosuch"),
        ("$", "$", "**Error** unknown snat_policy attribute value $"),
        ("plain", "plain", None),
        (42, 42, None),
    ],
)
def test_template_dollar_values(value, result, error, caplog):
    spoke = Spoke()
    spoke.gw_name = "gw-1"
    rule = SourceRewriteDraft({"mark": value}).returnSourceRewrite(spoke)
    assert rule.mark == result
    assert messages(caplog, "kt.res.SourceRewriteDraft") == ([("ERROR", error)] if error else [])


def test_template_with_an_unknown_field_fails():
    with pytest.raises(TypeError):
        SourceRewriteDraft({"colour": "red"}).returnSourceRewrite(Spoke())


# ---------------------------------------------------------------- spoke status


@pytest.mark.parametrize(
    "gw_name, private_ip, transit_name, defined, line",
    [
        ("", "", "", False, ("ERROR", "  **Error** spoke  private_ip not found")),
        ("gw-1", "", "", False, ("ERROR", "  **Error** spoke gw-1 private_ip not found")),
        ("gw-1", "", "transit-1", True, ("ERROR", "  **Error** spoke gw-1 private_ip not found")),
        ("gw-1", "10.1.2.3", "", True, ("ERROR", "  **Error** spoke gw-1 is not attached to a transit")),
        ("gw-1", "10.1.2.3", "transit-1", True, ("INFO", "  found transit-1")),
    ],
)
def test_spoke_status(gw_name, private_ip, transit_name, defined, line, caplog):
    caplog.set_level(logging.DEBUG)
    spoke = Spoke()
    spoke.gw_name, spoke.private_ip, spoke.transit_name = gw_name, private_ip, transit_name
    assert spoke.isDefined() is defined
    spoke.checkStatus()
    assert messages(caplog, "kt.res.BranchCard") == [line]


def test_spoke_status_needs_texts():
    spoke = Spoke()
    spoke.private_ip = None
    with pytest.raises(TypeError):
        spoke.isDefined()
