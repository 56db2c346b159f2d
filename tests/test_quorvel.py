"""The controller client against the fake controller on 127.0.0.1."""
import logging
import socket
import traceback
import types
from urllib.parse import quote, quote_plus, urlencode

import boto3
import pytest
import requests
import retry.api
from moto import mock_aws

import kt.quorvel
from fakes.controller import controller  # noqa: F401  (fixture)
from kt.exceptions import QuorvelException
from kt.quorvel import Quorvel

K = "qrv-migration-function---"
GIVE_UP = "ERROR: Failed to invoke Quorvel API. Max retry exceeded. The following includes all retry responses: "


@pytest.fixture
def sleeps(monkeypatch):
    """The pauses of the transport and of the retry wrappers, recorded, not waited."""
    calls = []
    fake_time = types.SimpleNamespace(sleep=calls.append)
    monkeypatch.setattr(kt.quorvel, "time", fake_time)
    monkeypatch.setattr(retry.api, "time", fake_time)
    return calls


@pytest.fixture
def logs(caplog):
    caplog.set_level(logging.DEBUG, logger="kt")
    caplog.set_level(logging.DEBUG, logger="retry")
    return caplog


def lines(caplog, logger="kt.quorvel", level=None):
    return [
        r.getMessage()
        for r in caplog.records
        if r.name == logger and (level is None or r.levelno == level)
    ]


@pytest.fixture
def seeded(controller):
    """A controller with a spoke and a transit gateway, a VPC attachment and a
    session; returns (controller, url, cid)."""
    controller.add_gateway("spoke-1", account_name="acct", vpc_id="vpc-1", include_cidr_list=["10.1.0.0/16"])
    controller.add_gateway("transit-1", account_name="acct", vpc_id="vpc-t", transit=True)
    controller.attachments.append({"name": "vpc-1", "tgw_name": "tgw-1", "route_domain_name": "Default_Domain"})
    controller.spoke_attachments[("spoke-1", "transit-1")] = ""
    controller.routes["transit-1"] = ["10.1.0.0/16"]
    return controller, controller.url, controller.new_cid()


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# ---------------------------------------------------------------- form fields

C = "<CID>"
FIELD_CASES = [
    (
        "login",
        lambda u, c: Quorvel.login(api_endpoint_url=u, username="admin", password="pw"),
        [("POST", [("action", "login"), ("username", "admin"), ("password", "pw")])],
    ),
    (
        "attach_spoke_to_transit_gw",
        lambda u, c: Quorvel.attach_spoke_to_transit_gw(
            api_endpoint_url=u, CID=c, spoke_gw="spoke-2", transit_gw="transit-1", route_table_list="rt-a:rg,rt-b:rg"
        ),
        [("POST", [("action", "attach_spoke_to_transit_gw"), ("CID", C), ("spoke_gw", "spoke-2"),
                   ("transit_gw", "transit-1"), ("route_table_list", "rt-a:rg,rt-b:rg")])],
    ),
    (
        "attach_spoke_to_transit_gw no_max_performance",
        lambda u, c: Quorvel.attach_spoke_to_transit_gw(
            api_endpoint_url=u, CID=c, spoke_gw="s", transit_gw="t", no_max_performance="true"
        ),
        [("POST", [("action", "attach_spoke_to_transit_gw"), ("CID", C), ("spoke_gw", "s"), ("transit_gw", "t"),
                   ("route_table_list", ""), ("no_max_performance", "true")])],
    ),
    (
        "detach_spoke_from_transit_gw",
        lambda u, c: Quorvel.detach_spoke_from_transit_gw(api_endpoint_url=u, CID=c, spoke_gw="s", transit_gw="t"),
        [("POST", [("action", "detach_spoke_from_transit_gw"), ("CID", C), ("spoke_gw", "s"), ("transit_gw", "t")])],
    ),
    (
        "attach_vpc_to_qrv_tgw",
        lambda u, c: Quorvel.attach_vpc_to_qrv_tgw(
            api_endpoint_url=u, CID=c, qrv_tgw_name="transit-1", gw_name="spoke-1", route_table_list="rt"
        ),
        [("POST", [("action", "attach_spoke_to_transit_gw"), ("CID", C), ("spoke_gw", "spoke-1"),
                   ("transit_gw", "transit-1"), ("route_table_list", "rt")])],
    ),
    (
        "attach_vpc_to_aws_tgw",
        lambda u, c: Quorvel.attach_vpc_to_aws_tgw(
            api_endpoint_url=u, CID=c, vpc_access_account_name="acct", vpc_region_name="us-east-1",
            vpc_id="vpc-9", aws_tgw_name="tgw-1", route_table_list="rtb-1", customized_routes="10.0.0.0/8",
            customized_route_advertisement="10.9.0.0/16",
        ),
        [("POST", [("action", "attach_vpc_to_tgw"), ("CID", C), ("region", "us-east-1"),
                   ("vpc_account_name", "acct"), ("vpc_name", "vpc-9"), ("tgw_name", "tgw-1"),
                   ("route_domain_name", "Default_Domain"), ("route_table_list", "rtb-1"),
                   ("customized_routes", "10.0.0.0/8"), ("customized_route_advertisement", "10.9.0.0/16")])],
    ),
    (
        "detach_vpc_to_aws_tgw",
        lambda u, c: Quorvel.detach_vpc_to_aws_tgw(api_endpoint_url=u, CID=c, vpc_id="vpc-1", aws_tgw_name="tgw-1"),
        [("POST", [("action", "detach_vpc_from_tgw"), ("CID", C), ("vpc_name", "vpc-1"), ("tgw_name", "tgw-1")])],
    ),
    (
        "create_spoke_gw high performance",
        lambda u, c: Quorvel.create_spoke_gw(
            api_endpoint_url=u, CID=c, vpc_access_account_name="acct", vpc_region_name="us-west-2",
            vpc_id="/subscriptions/x/vnet-1", qrv_tgw_name="ignored", gw_name="spoke-9", gw_size="Standard_B2ms",
            trevik_subnet_1=["10.0.0.0/28", "a"], trevik_subnet_2=("10.0.0.16/28", "b"), spoke_routes="10.0.0.0/8",
            trevik_mode="true", route_table_list="ignored",
        ),
        [
            ("POST", [("action", "create_spoke_gw"), ("CID", C), ("account_name", "acct"), ("cloud_type", "1"),
                      ("region", "us-west-2"), ("vpc_id", "/subscriptions/x/vnet-1"),
                      ("public_subnet", "10.0.0.0/28~~us-west-2a"), ("gw_name", "spoke-9"),
                      ("gw_size", "Standard_B2ms"), ("trevik_mode", "on")]),
            ("POST", [("action", "enable_spoke_ha"), ("CID", C), ("gw_name", "spoke-9"),
                      ("public_subnet", "10.0.0.16/28~~us-west-2b")]),
            ("POST", [("action", "edit_gateway_custom_routes"), ("CID", C), ("gateway_name", "spoke-9"),
                      ("cidr", "10.0.0.0/8")]),
        ],
    ),
    (
        "create_tgw_security_domain",
        lambda u, c: Quorvel.create_tgw_security_domain(api_endpoint_url=u, CID=c, tgw_name="tgw-1"),
        [("POST", [("action", "add_route_domain"), ("CID", C), ("tgw_name", "tgw-1"),
                   ("route_domain_name", "temp123")])],
    ),
    (
        "delete_tgw_security_domain",
        lambda u, c: Quorvel.delete_tgw_security_domain(api_endpoint_url=u, CID=c, tgw_name="tgw-1"),
        [("POST", [("action", "purge_hop_domain"), ("CID", C), ("tgw_name", "tgw-1"),
                   ("route_domain_name", "temp123")])],
    ),
    (
        "list_tgw_security_domain",
        lambda u, c: Quorvel.list_tgw_security_domain(api_endpoint_url=u, CID=c, tgw_name="tgw-1", domain="d1"),
        [("GET", [("action", "list_tgw_security_domain_details"), ("CID", C), ("tgw_name", "tgw-1"),
                  ("route_domain_name", "d1")])],
    ),
    (
        "switch_tgw_security_domain",
        lambda u, c: Quorvel.switch_tgw_security_domain(
            api_endpoint_url=u, CID=c, tgw_name="tgw-1", domain="d1", gw_name="ignored", vpc_name="vpc-1",
            vpc_cidr="ignored",
        ),
        [("POST", [("action", "switch_tgw_attachment_security_domain"), ("CID", C), ("tgw_name", "tgw-1"),
                   ("attachment_name", "vpc-1"), ("route_domain_name", "d1")])],
    ),
    (
        "list_gateway_info defaults",
        lambda u, c: Quorvel.list_gateway_info(api_endpoint_url=u, CID=c),
        [("GET", [("action", "list_vpcs_summary"), ("CID", C), ("account_name", ""), ("qox_gw_only", "no")])],
    ),
    (
        "list_gateway_info gw_name",
        lambda u, c: Quorvel.list_gateway_info(api_endpoint_url=u, CID=c, vpc_access_account_name="acct",
                                               gw_name="transit-1"),
        [("GET", [("action", "list_vpcs_summary"), ("CID", C), ("account_name", "acct"), ("qox_gw_only", "no"),
                  ("gateway_name", "transit-1")])],
    ),
    (
        "list_accounts",
        lambda u, c: Quorvel.list_accounts(api_endpoint_url=u, CID=c),
        [("GET", [("action", "list_accounts"), ("CID", C), ("aws_iam_role_based", "")])],
    ),
    (
        "list_tgw_name",
        lambda u, c: Quorvel.list_tgw_name(api_endpoint_url=u, CID=c, vpc_id="vpc-1"),
        [("GET", [("action", "list_all_tgw_attachments"), ("CID", C)])],
    ),
    (
        "get_spoke_gw_adv_cidr",
        lambda u, c: Quorvel.get_spoke_gw_adv_cidr(api_endpoint_url=u, CID=c),
        [("GET", [("action", "list_primary_and_ha_spoke_gateways"), ("CID", C)])],
    ),
    (
        "edit_gw_adv_cidr",
        lambda u, c: Quorvel.edit_gw_adv_cidr(api_endpoint_url=u, CID=c, gw_name="spoke-1",
                                              cidrs="10.1.0.0/16,100.64.0.0/24"),
        [("POST", [("action", "edit_gateway_advertised_cidr"), ("CID", C), ("gateway_name", "spoke-1"),
                   ("cidr", "10.1.0.0/16,100.64.0.0/24")])],
    ),
    (
        "check_transit_received_cidr",
        lambda u, c: Quorvel.check_transit_received_cidr(api_endpoint_url=u, CID=c, gateway_name="transit-1",
                                                         aCidr="10.1.0.0/16"),
        [("GET", [("action", "get_transit_or_spoke_gateway_details"), ("CID", C), ("option", "gw_route"),
                  ("gateway_name", "transit-1"), ("cidr_filter", "10.1.0.0/16")])],
    ),
    (
        "enable_snat default form",
        lambda u, c: Quorvel.enable_snat(api_endpoint_url=u, CID=c, gw_name="spoke-1", policy_list="x",
                                         sync_snat_to_ha=True),
        [("POST", [("action", "enable_snat"), ("CID", C), ("gateway_name", "spoke-1")])],
    ),
    (
        "enable_snat with mode",
        lambda u, c: Quorvel.enable_snat(api_endpoint_url=u, CID=c, gw_name="spoke-1", mode="customized_snat",
                                         policy_list="[]"),
        [("POST", [("action", "enable_snat"), ("CID", C), ("gateway_name", "spoke-1"), ("mode", "customized_snat"),
                   ("policy_list", "[]"), ("sync_snat_to_ha", "False")])],
    ),
    (
        "disable_snat",
        lambda u, c: Quorvel.disable_snat(api_endpoint_url=u, CID=c, gw_name="spoke-1"),
        [("POST", [("action", "disable_snat"), ("CID", C), ("gateway_name", "spoke-1")])],
    ),
    (
        "updateSpoke",
        lambda u, c: Quorvel.updateSpoke(api_endpoint_url=u, CID=c, gw_name="spoke-1"),
        [("POST", [("action", "update_encrypted_spoke_vpc_cidrs"), ("CID", C), ("gateway_name", "spoke-1")])],
    ),
]


@pytest.mark.parametrize("call, expected", [c[1:] for c in FIELD_CASES], ids=[c[0] for c in FIELD_CASES])
def test_each_action_sends_its_fields_in_order_and_never_shows_the_cid(seeded, call, expected, sleeps, logs,
                                                                       capsys):
    controller, url, cid = seeded
    call(url, cid)
    expected = [(m, [(k, cid if v == C else v) for k, v in fields]) for m, fields in expected]
    assert [(r.method, r.fields) for r in controller.requests] == expected
    assert sleeps == []  # every action was answered at the first try
    shown = capsys.readouterr().out + logs.text
    assert cid not in shown


def test_payload_echo_form(seeded, capsys, logs):
    controller, url, cid = seeded
    Quorvel.attach_vpc_to_qrv_tgw(api_endpoint_url=url, CID=cid, qrv_tgw_name="transit-1", gw_name="spoke-1",
                                  indent="  ")
    Quorvel.list_accounts(api_endpoint_url=url, CID=cid)
    out = capsys.readouterr().out
    assert out.startswith(
        "  " + K + "Request payload     : \n{\n"
        '    "action": "attach_spoke_to_transit_gw",\n'
        '    "CID": "************",\n'
        '    "spoke_gw": "spoke-1",\n'
    )
    # the reply echo: the decoded body in map notation
    assert "{'return': False, 'reason': 'spoke-1 is already attached to transit-1.'}" in out
    assert lines(logs, level=logging.DEBUG) == [
        "  " + K + 'Request payload     : \n{\n    "action": "list_accounts",\n    "CID": "************",\n'
        '    "aws_iam_role_based": ""\n}'
    ]


# ---------------------------------------------------------------- transport


def send(url, cid, **kw):
    return Quorvel._send_quorvel_api(
        api_endpoint_url=url, request_method=kw.pop("request_method", "GET"),
        payload={"action": "list_accounts", "CID": cid}, **kw
    )


def wait_lines(prefix, i, wait):
    return [
        prefix + "START: Wait until retry",
        prefix + "    i == %d" % i,
        prefix + "    Wait for: %d second(s) until next retry" % wait,
        prefix + "ENDED: Wait until retry  \n\n",
    ]


def test_transport_pauses_1_2_4_8_then_raises_with_every_reply(seeded, sleeps, logs):
    controller, url, cid = seeded
    controller.fail("list_accounts", status=500, times=5)
    with pytest.raises(QuorvelException) as raised:
        send(url, cid, indent="  ")
    assert sleeps == [1, 2, 4, 8]
    assert len(controller.requests) == 5
    assert str(raised.value) == raised.value.message == GIVE_UP + "[" + ", ".join(["<Response [500]>"] * 5) + "]"
    expected = []
    for i in range(4):
        expected += wait_lines("  " + K, i, 2 ** i)
    assert lines(logs) == expected  # a 500 reply itself is never logged


def test_transport_logs_404_and_returns_the_first_200(seeded, sleeps, logs):
    controller, url, cid = seeded
    controller.fail("list_accounts", status=404)
    reply = send(url, cid, indent="  ")
    assert reply.status_code == 200 and reply.json()["return"] is True
    assert sleeps == [1]
    assert lines(logs) == ["  " + K + "ERROR: Oops, 404 Not Found. Please check your URL or route path..."] + \
        wait_lines("  " + K, 0, 1)


def test_transport_returns_a_refusal_unexamined(seeded, sleeps):
    controller, url, _ = seeded
    reply = send(url, "not-a-session")
    assert reply.json() == {"return": False, "reason": "CID is invalid or expired."}
    assert sleeps == []


@pytest.mark.parametrize("method", ["PUT", "put"])
def test_transport_bad_method_sends_nothing(seeded, sleeps, logs, method):
    controller, url, cid = seeded
    assert send(url, cid, request_method=method) == "ERROR: Bad HTTPS request type: " + method
    assert sleeps == [1]
    assert lines(logs, level=logging.ERROR) == [K + "ERROR: Bad HTTPS request type: " + method]
    with pytest.raises(QuorvelException) as raised:
        send(url, cid, request_method=method, retry_count=1)
    assert str(raised.value) == GIVE_UP + "[]"
    assert controller.requests == []


def test_transport_lower_case_methods_and_no_tries(seeded, sleeps, logs):
    controller, url, cid = seeded
    assert send(url, cid, request_method="get").status_code == 200
    assert send(url, cid, request_method="post").status_code == 200
    assert [r.method for r in controller.requests] == ["GET", "POST"]
    assert send(url, cid, retry_count=0) is None
    assert len(controller.requests) == 2 and lines(logs) == [] and sleeps == []


def quoting_error(url, params=None, data=None, **kw):
    # Error texts quote what was sent in either URL encoding: "+" or "%20" for
    # a blank.
    fields = params if params is not None else data
    raise requests.exceptions.InvalidHeader("bad reply from %s?%s (as %s)" % (
        url, urlencode(fields), urlencode(fields, quote_via=quote)))


SECRET = "s3 cr/+=t"


def secret_forms(secret):
    return {secret, quote_plus(secret), quote(secret, safe="")}


@pytest.mark.parametrize("failure", ["connection refused", "other error"])
@pytest.mark.parametrize("secret", ["CID", "password"])
def test_secrets_are_masked_in_failure_texts_and_the_exception(sleeps, logs, monkeypatch, failure, secret):
    # A GET carries the session id in its URL and a login posts the password;
    # error texts quote either, in any of their encoded forms.
    url = "https://127.0.0.1:%d/v1/api" % closed_port()
    if failure == "other error":
        monkeypatch.setattr(kt.quorvel, "requests", types.SimpleNamespace(
            get=quoting_error, post=quoting_error, exceptions=requests.exceptions))
    with pytest.raises(QuorvelException) as raised:
        if secret == "CID":
            Quorvel.list_accounts(api_endpoint_url=url, CID=SECRET)
        else:
            Quorvel.login(api_endpoint_url=url, username="admin", password=SECRET)
    error = raised.value
    recorded = logs.text + "".join(traceback.format_exception(type(error), error, error.__traceback__))
    assert len(secret_forms(SECRET)) == 3
    for form in secret_forms(SECRET) | {"s3 cr", "s3+cr", "s3%20cr"}:
        assert form not in recorded
    if failure == "other error":
        assert "admin" in recorded or secret == "CID"  # the texts were quoted, only the secret masked
    assert sleeps == [1, 2, 4, 8]


@pytest.mark.parametrize("failure", ["connection refused", "other error"])
def test_cid_failure_lines_and_the_masked_urls(sleeps, logs, monkeypatch, failure):
    cid = "s3cr3t/+=cid"
    url = "https://127.0.0.1:%d/v1/api" % closed_port()
    if failure == "other error":
        monkeypatch.setattr(kt.quorvel, "requests",
                            types.SimpleNamespace(get=quoting_error, exceptions=requests.exceptions))
    with pytest.raises(QuorvelException) as raised:
        Quorvel.list_accounts(api_endpoint_url=url, CID=cid)
    error = raised.value
    # The URL of each try; the quoting error names it twice.
    assert str(error).count("************") == (5 if failure == "connection refused" else 10)
    errors = lines(logs, level=logging.ERROR)
    if failure == "connection refused":
        assert errors == ["    " + K + "WARNING: Oops, it looks like the server is not responding..."] * 5
    else:
        assert len(errors) == 15 and "InvalidHeader: bad reply from https://127.0.0.1" in errors[1]
    assert sleeps == [1, 2, 4, 8]


def test_a_timed_out_try_is_a_failed_try(seeded, sleeps, logs, monkeypatch):
    controller, url, cid = seeded
    monkeypatch.setattr(kt.quorvel, "REQUEST_TIMEOUT", (5, 0.3))
    controller.slow("list_accounts", 3)
    reply = send(url, cid)
    assert reply.json()["return"] is True and len(controller.requests) == 2 and sleeps == [1]
    errors = lines(logs, level=logging.ERROR)
    assert errors[0] == K + "Oops! Quorvel Migration Function caught an exception! The traceback message is: "
    assert "ReadTimeout" in errors[1] and errors[1].startswith("Traceback")
    assert errors[2] == K + "Oops! Quorvel Mogration Function caught an exception! The traceback message is: \n" + \
        errors[1]
    assert cid not in logs.text


def test_an_untrusted_certificate_is_a_connection_failure(seeded, sleeps, logs, monkeypatch):
    controller, url, cid = seeded
    import certifi

    monkeypatch.setenv("REQUESTS_CA_BUNDLE", certifi.where())
    with pytest.raises(QuorvelException) as raised:
        send(url, cid)
    assert "CERTIFICATE_VERIFY_FAILED" in str(raised.value)
    assert controller.requests == []
    assert len(lines(logs, level=logging.ERROR)) == 5


# ---------------------------------------------------------------- retry wrappers

WRAPPED = {
    "switch_tgw_security_domain": (
        lambda u, c: Quorvel.switch_tgw_security_domain(api_endpoint_url=u, CID=c, tgw_name="tgw-1", domain="d1",
                                                        vpc_name="vpc-1"),
        "switch_tgw_attachment_security_domain", 15, 6, False, "",
    ),
    "edit_gw_adv_cidr": (
        lambda u, c: Quorvel.edit_gw_adv_cidr(api_endpoint_url=u, CID=c, gw_name="spoke-1", cidrs="10.1.0.0/16"),
        "edit_gateway_advertised_cidr", 30, 30, True, "  spoke-1 connection to transit is not ready",
    ),
    "check_transit_received_cidr": (
        lambda u, c: Quorvel.check_transit_received_cidr(api_endpoint_url=u, CID=c, gateway_name="transit-1",
                                                         aCidr="10.1.0.0/16"),
        "get_transit_or_spoke_gateway_details", 10, 30, True, "  s2c transit-1 did not receive 10.1.0.0/16 yet",
    ),
}
NOT_YET = {"return": True, "results": {"gateway_route_table": [{"route_table": []}]}}


def refuse(controller, action, times):
    if action == "get_transit_or_spoke_gateway_details":
        controller.answer(action, NOT_YET, times=times)
    else:
        controller.refuse(action, times=times)


@pytest.mark.parametrize("name", list(WRAPPED))
def test_retry_wrapper_gives_up_after_its_tries(seeded, sleeps, logs, name):
    controller, url, cid = seeded
    call, action, tries, delay, warns, text = WRAPPED[name]
    refuse(controller, action, tries)
    with pytest.raises(Exception) as raised:
        call(url, cid)
    assert type(raised.value) is Exception and str(raised.value) == text
    assert len(controller.received(action)) == tries
    assert sleeps == [delay] * (tries - 1)
    kt_warnings = [r.getMessage() for r in logs.records if r.name.startswith("kt") and r.levelno >= logging.WARNING]
    assert kt_warnings == ([text + ", retrying in %d seconds..." % delay] * (tries - 1) if warns else [])


@pytest.mark.parametrize("name", list(WRAPPED))
def test_retry_wrapper_returns_once_accepted(seeded, sleeps, logs, capsys, name):
    controller, url, cid = seeded
    call, action, tries, delay, warns, _ = WRAPPED[name]
    refuse(controller, action, 2)
    result = call(url, cid)
    assert len(controller.received(action)) == 3 and sleeps == [delay, delay]
    if name == "switch_tgw_security_domain":
        out = capsys.readouterr().out
        assert out.count("Request payload") == 3
        assert out.count("{'return': True") == 1  # the reply echo of the accepted try only
        assert result.json()["return"] is True
        assert not [r for r in logs.records if r.name.startswith("kt") and r.levelno >= logging.WARNING]
    else:
        assert result is None
        assert lines(logs, level=logging.INFO)[-1] == "  Done"
        assert len(lines(logs, level=logging.WARNING)) == 2


def test_each_wrapped_try_holds_a_whole_transport_call(seeded, sleeps, logs):
    controller, url, cid = seeded
    controller.fail("edit_gateway_advertised_cidr", status=503, times=5)
    Quorvel.edit_gw_adv_cidr(api_endpoint_url=url, CID=cid, gw_name="spoke-1", cidrs="10.7.0.0/16")
    assert sleeps == [1, 2, 4, 8, 30]
    assert len(controller.received("edit_gateway_advertised_cidr")) == 6
    assert controller.gateways["spoke-1"]["include_cidr_list"] == ["10.7.0.0/16"]
    assert lines(logs, level=logging.WARNING)[0].startswith(GIVE_UP)


# ---------------------------------------------------------------- reading replies


def test_list_tgw_name_takes_the_last_match(seeded, logs):
    controller, url, cid = seeded
    controller.attachments[:] = [{"name": "vpc-1", "tgw_name": "tgw-a"}, {"name": "vpc-2", "tgw_name": "tgw-b"},
                                 {"name": "vpc-1", "tgw_name": "tgw-c"}]
    assert Quorvel.list_tgw_name(api_endpoint_url=url, CID=cid, vpc_id="vpc-1") == "tgw-c"
    assert Quorvel.list_tgw_name(api_endpoint_url=url, CID=cid, vpc_id="vpc-9") == ""
    assert lines(logs, level=logging.WARNING) == []
    controller.answer("list_all_tgw_attachments", {"return": True})
    assert Quorvel.list_tgw_name(api_endpoint_url=url, CID=cid, vpc_id="vpc-1") == ""
    assert lines(logs, level=logging.WARNING) == ["  **Alert** 'results'"]


def test_spoke_listing_and_advertised_cidr_map(seeded):
    controller, url, cid = seeded
    controller.add_gateway("spoke-2")  # advertises nothing
    listing = Quorvel.list_spoke_gateways(api_endpoint_url=url, CID=cid)
    # Each spoke's HA gateway is listed beside it, advertising what it does.
    assert listing["return"] is True and len(listing["results"]) == 4
    assert Quorvel.get_spoke_gw_adv_cidr(api_endpoint_url=url, CID=cid) == {
        "spoke-1": ["10.1.0.0/16"], "spoke-1-hagw": ["10.1.0.0/16"], "spoke-2": [], "spoke-2-hagw": []}
    controller.answer("list_primary_and_ha_spoke_gateways", {"return": True, "results": [
        {"name": "gw", "include_cidr_list": ["10.0.0.0/24"]}, {"name": "gw", "include_cidr_list": ["10.9.0.0/24"]}]})
    assert Quorvel.get_spoke_gw_adv_cidr(api_endpoint_url=url, CID=cid) == {"gw": ["10.9.0.0/24"]}
    controller.refuse("list_primary_and_ha_spoke_gateways", times=2)
    assert Quorvel.list_spoke_gateways(api_endpoint_url=url, CID=cid) is None
    assert Quorvel.get_spoke_gw_adv_cidr(api_endpoint_url=url, CID=cid) == {}


def test_check_transit_without_route_details_passes_at_once(seeded, sleeps, logs):
    controller, url, cid = seeded
    controller.answer("get_transit_or_spoke_gateway_details", {"return": True, "results": {}})
    Quorvel.check_transit_received_cidr(api_endpoint_url=url, CID=cid, gateway_name="transit-1", aCidr="10.1.0.0/16")
    assert len(controller.requests) == 1 and sleeps == [] and lines(logs, level=logging.INFO) == []
    Quorvel.check_transit_received_cidr(api_endpoint_url=url, CID=cid, gateway_name="transit-1", aCidr="10.1.0.0/16")
    assert lines(logs, level=logging.INFO) == ["  Done"]


def test_attach_actions_log_the_outcome(seeded, logs):
    controller, url, cid = seeded
    Quorvel.detach_spoke_from_transit_gw(api_endpoint_url=url, CID=cid, spoke_gw="spoke-1", transit_gw="transit-1")
    Quorvel.detach_spoke_from_transit_gw(api_endpoint_url=url, CID=cid, spoke_gw="spoke-1", transit_gw="transit-1")
    reply = Quorvel.detach_vpc_to_aws_tgw(api_endpoint_url=url, CID=cid, vpc_id="vpc-1", aws_tgw_name="tgw-1")
    assert reply == {"return": True, "results": "detached"}  # the decoded map
    assert [(r.levelname, r.getMessage()) for r in logs.records if r.levelno >= logging.INFO] == [
        ("INFO", "  Done"),
        ("WARNING", "  **Alert** spoke-1 is not attached to transit-1."),
        ("INFO", "  Done"),
    ]


def test_snat_and_refresh_report_refusals_only(seeded, logs):
    controller, url, cid = seeded
    Quorvel.updateSpoke(api_endpoint_url=url, CID=cid, gw_name="spoke-1")
    Quorvel.enable_snat(api_endpoint_url=url, CID=cid, gw_name="spoke-1")
    assert controller.refreshed == ["spoke-1"] and controller.snat["spoke-1"]["enabled"]
    assert lines(logs, level=logging.ERROR) == []
    Quorvel.updateSpoke(api_endpoint_url=url, CID=cid, gw_name="nope")
    controller.answer("disable_snat", {"reason": "busy"})
    Quorvel.disable_snat(api_endpoint_url=url, CID=cid, gw_name="spoke-1")
    assert lines(logs, level=logging.ERROR) == [
        "**Error** Failed to update spoke CIDR on nope. Gateway nope does not exist.",
        "**Error** Failed to disable SNAT on spoke-1. busy",
    ]


# ---------------------------------------------------------------- session


def test_get_cid_logs_in_at_the_api_address(controller):
    cid = Quorvel.getCid(controller.base_url, controller.user, controller.password)
    assert cid in controller.cids
    assert controller.requests[0].fields == [("action", "login"), ("username", controller.user),
                                             ("password", controller.password)]


def test_get_cid_wrong_password_ends_with_status_1(controller, logs):
    with pytest.raises(SystemExit) as ended:
        Quorvel.getCid(controller.base_url, controller.user, "wrong-Passw0rd")
    assert ended.value.code == 1
    # One line: the user and the address the controller refused, and its reason.
    assert lines(logs, level=logging.ERROR) == [
        "Check your Controller password: the controller at %s refused the login of user %s "
        "(Invalid username or password.)" % (controller.address, controller.user)
    ]
    assert "wrong-Passw0rd" not in logs.text


@pytest.mark.parametrize("failure, ending", [
    ("refused", "cannot reach the controller at {address} (quorvel.controller_ip): "
                "Failed to establish a new connection: [Errno 111] Connection refused - the run stopped early"),
    ("untrusted", "cannot reach the controller at {address} (quorvel.controller_ip): "
                  "[SSL: CERTIFICATE_VERIFY_FAILED] certificate verify failed"),
    ("HTTP 500", "the controller at {address} (quorvel.controller_ip) answered the login with HTTP 500 "
                 "- the run stopped early"),
])
def test_get_cid_that_cannot_log_in_ends_with_one_line_naming_the_address(controller, sleeps, logs, monkeypatch,
                                                                          failure, ending):
    password = "Pa55word-never-shown"
    address = controller.address
    if failure == "refused":
        address = "127.0.0.1:%d" % closed_port()
    elif failure == "untrusted":
        import certifi

        monkeypatch.setenv("REQUESTS_CA_BUNDLE", certifi.where())
    else:
        controller.fail("login", 500, times=5)
    with pytest.raises(SystemExit) as ended:
        Quorvel.getCid("https://%s/v1/" % address, "admin", password)
    assert ended.value.code == 1 and sleeps == [1, 2, 4, 8]
    errors = lines(logs, level=logging.ERROR)
    # The tries keep their own lines; the end is one short line, not the
    # transport's list of every try.
    assert errors[-1].startswith("**Error** " + ending.format(address=address)), errors[-1]
    assert len(errors[-1]) < 300 and GIVE_UP not in logs.text
    if failure != "HTTP 500":
        assert "        " + K + "WARNING" in logs.text  # login's lines stand eight blanks deep
    assert password not in logs.text


# ---------------------------------------------------------------- spoke creation from EC2 subnets


@pytest.fixture
def ec2(monkeypatch):
    for name in ("AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN"):
        monkeypatch.setenv(name, "testing")
    with mock_aws():
        yield boto3.resource("ec2", region_name="us-east-1")


def tagged_vpc(ec2, tagged):
    vpc = ec2.create_vpc(CidrBlock="10.20.0.0/16")
    for i in range(3):
        subnet = vpc.create_subnet(CidrBlock="10.20.%d.0/24" % i)
        if i < tagged:
            subnet.create_tags(Tags=[{"Key": "qrv_spoke", "Value": "true"}])
    return vpc


def test_create_spoke_gw_takes_the_two_tagged_subnets(seeded, ec2, capsys):
    controller, url, cid = seeded
    vpc = tagged_vpc(ec2, 2)
    found = [s.cidr_block for s in Quorvel.get_public_spoke_gw_cidr(vpc.id, ec2)]
    assert sorted(found) == ["10.20.0.0/24", "10.20.1.0/24"]
    reply = Quorvel.create_spoke_gw(api_endpoint_url=url, CID=cid, vpc_id=vpc.id, gw_name="spoke-7",
                                    ec2_resource=ec2)
    create, ha = controller.requests
    assert (create.get("public_subnet"), create.get("trevik_mode"), ha.get("public_subnet")) == \
        (found[0], "off", found[1])
    assert reply.json() == {"return": True, "results": "HA enabled"}  # no routes: the HA reply
    assert cid not in capsys.readouterr().out


def test_create_spoke_gw_logs_a_refused_step_the_last_reply_hides(seeded, ec2, logs):
    controller, url, cid = seeded
    vpc = tagged_vpc(ec2, 2)
    controller.refuse("enable_spoke_ha", reason="HA gateway subnet is taken")
    reply = Quorvel.create_spoke_gw(api_endpoint_url=url, CID=cid, vpc_id=vpc.id, gw_name="spoke-7",
                                    spoke_routes="10.0.0.0/8", ec2_resource=ec2)
    assert reply.json()["return"] is True  # the custom routes still went to the gateway made
    assert lines(logs, level=logging.ERROR) == [
        "  **Error** enable_spoke_ha refused for %s: HA gateway subnet is taken" % vpc.id]


def test_create_spoke_gw_stops_after_a_refused_create(seeded, ec2, logs):
    # The HA and route requests name the gateway only: after a refused create
    # they would land on whichever gateway already holds that name.
    controller, url, cid = seeded
    vpc = tagged_vpc(ec2, 2)
    controller.refuse("create_spoke_gw", reason="gateway spoke-7 already exists")
    reply = Quorvel.create_spoke_gw(api_endpoint_url=url, CID=cid, vpc_id=vpc.id, gw_name="spoke-7",
                                    spoke_routes="10.0.0.0/8", ec2_resource=ec2)
    assert controller.actions() == ["create_spoke_gw"]
    assert reply.json() == {"return": False, "reason": "gateway spoke-7 already exists"}
    assert lines(logs, level=logging.ERROR) == [
        "  **Error** create_spoke_gw refused for %s: gateway spoke-7 already exists" % vpc.id]


@pytest.mark.parametrize("tagged", [1, 3])
def test_create_spoke_gw_needs_exactly_two_tagged_subnets(seeded, ec2, capsys, tagged):
    controller, url, cid = seeded
    vpc = tagged_vpc(ec2, tagged)
    with pytest.raises(SystemExit) as ended:
        Quorvel.create_spoke_gw(api_endpoint_url=url, CID=cid, vpc_id=vpc.id, gw_name="g", ec2_resource=ec2)
    assert ended.value.code == 1
    assert capsys.readouterr().out == "qrv_spoke:true Tag is required on exactly two subnets\n"
    assert controller.requests == []
