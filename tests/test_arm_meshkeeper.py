"""VnetManager: a VNet's address space changed through the REST interface,
its peerings re-synchronised and its hub connections taken down around the
change, against the fake ARM."""
import argparse
import json
import logging
import pathlib

import pytest

import kt.arm.meshkeeper
from armswitch_kit import HUB_SUB, OTHER_SUB, SUB, changes, lines, logs, nc, scope  # noqa: F401
from kt.arm.meshkeeper import VnetManager

LOG = "kt.arm.meshkeeper"
VWAN = {"subscription_id": HUB_SUB, "resource_group": "rg-hub", "vhub": "hub-east"}
ADD = argparse.Namespace(delete=False)
REMOVE = argparse.Namespace(delete=True)


@pytest.fixture(autouse=True)
def live(monkeypatch):
    monkeypatch.setattr(VnetManager, "DryRun", False)


@pytest.fixture
def land(arm):
    """VNet "app" with a hub connection and a peering to "shared" (another
    subscription)."""
    app = arm.add_vnet(SUB, "rg-app", "app", ["10.1.0.0/16", "10.5.0.0/24"], subnets={"web": "10.1.1.0/24"})
    shared = arm.add_vnet(OTHER_SUB, "rg-shared", "shared", ["10.9.0.0/16"])
    arm.peer(app, shared, "app-to-shared", "shared-to-app")
    hub = arm.add_hub(HUB_SUB, "rg-hub", "hub-east")
    conn = arm.add_hub_connection(hub, "conn-app", app)
    return {"app": app, "shared": shared, "hub": hub, "conn": conn,
            "back": shared + "/virtualNetworkPeerings/shared-to-app"}


def app_vnet(arm):
    return VnetManager.getVnet("app", nc(arm))


def update(arm, cidrs, args=ADD):
    return VnetManager.updateVnetCidr(args, cidrs, {"vwan": VWAN}, app_vnet(arm))


def written_prefixes(arm):
    (put,) = arm.received("PUT", "*/virtualnetworks/app")
    return put.body["properties"]["addressSpace"]["addressPrefixes"]


def test_update_order_and_records(arm, scope, logs, land):
    # The fake refuses an address-space change while the hub peering is there.
    result = update(arm, "10.2.0.0/16")

    assert changes(arm) == [
        ("DELETE", land["conn"].lower()),
        ("PUT", land["app"].lower()),
        ("PUT", land["back"].lower()),
        ("PUT", land["conn"].lower()),
    ]
    assert written_prefixes(arm) == ["10.1.0.0/16", "10.5.0.0/24", "10.2.0.0/16"]
    back = arm.get(land["back"])["properties"]
    assert back["remoteAddressSpace"]["addressPrefixes"] == ["10.1.0.0/16", "10.5.0.0/24", "10.2.0.0/16"]
    assert arm.exists(land["conn"])
    # The hub connection is re-created from its JSON record: the REST form.
    assert arm.received("PUT", "*/hubvirtualnetworkconnections/conn-app")[0].body["properties"][
        "remoteVirtualNetwork"
    ]["id"].lower() == land["app"].lower()

    (record,) = json.loads(json.dumps(result))
    assert list(record) == [
        "localSubscriptionId", "localRgName", "localVnetName", "localPeeringName", "localPeering",
        "remoteSubscriptionId", "remoteRgName", "remoteVnetName", "remotePeeringName", "remotePeering",
    ]
    assert (record["localSubscriptionId"], record["localRgName"], record["localVnetName"]) == (SUB, "rg-app", "app")
    assert (record["remoteSubscriptionId"], record["remoteRgName"], record["remoteVnetName"]) == (
        OTHER_SUB, "rg-shared", "shared")
    assert (record["localPeeringName"], record["remotePeeringName"]) == ("app-to-shared", "shared-to-app")
    assert list(record["remotePeering"]) == [
        "id", "name", "allow_virtual_network_access", "allow_forwarded_traffic", "allow_gateway_transit",
        "use_remote_gateways", "remote_virtual_network",
    ]
    assert record["remotePeering"]["remote_virtual_network"]["id"].lower() == land["app"].lower()
    assert "- to add cidr 10.2.0.0/16" in lines(logs, LOG)
    assert "  sync peering shared-to-app to app-to-shared" in lines(logs, LOG)
    assert lines(logs, LOG, logging.ERROR) == []


def test_rest_requests_headers_queries_and_tls(arm, scope, land, monkeypatch):
    import requests

    sent = []

    def request(method, url, **kw):
        sent.append((method, kw["verify"], kw["timeout"]))
        return requests.request(method, url, **kw)

    monkeypatch.setattr(kt.arm.meshkeeper, "requests", type("Requests", (), {"request": staticmethod(request)}))
    update(arm, "10.2.0.0/16")

    # The VNet is read before its hub connection is taken down, and again
    # after; the peering once before its sync and once after, to confirm it.
    assert [m for m, _, _ in sent] == ["GET", "GET", "PUT", "GET", "PUT", "GET"]
    assert {(verify, timeout) for _, verify, timeout in sent} == {(True, (10, 120))}

    get_vnet = arm.received("GET", "*/virtualnetworks/app")[-1]
    (put_vnet,) = arm.received("PUT", "*/virtualnetworks/app")
    get_peering = arm.received("GET", "*/virtualnetworkpeerings/shared-to-app")[0]
    (put_peering,) = arm.received("PUT", "*/virtualnetworkpeerings/shared-to-app")
    for request in (get_vnet, put_vnet, get_peering, put_peering):
        headers = {k.lower(): v for k, v in request.headers.items()}
        assert headers["authorization"].startswith("Bearer fake-arm")
        assert request.api_version == "2021-02-01"
    assert "content-type" not in {k.lower() for k in get_vnet.headers}
    for request in (put_vnet, get_peering, put_peering):
        assert {k.lower(): v for k, v in request.headers.items()}["content-type"] == "application/json"
    assert put_peering.query == {"syncRemoteAddressSpace": "true", "api-version": "2021-02-01"}
    assert put_peering.body["name"] == "shared-to-app"


def test_rest_calls_verify_the_server_certificate(arm, scope, monkeypatch):
    import requests

    arm.add_vnet(SUB, "rg-app", "app", ["10.1.0.0/16"])
    cred = scope.generateAzureCredential(SUB)
    assert VnetManager.getVnetWithRest(cred, "rg-app", "app", "2021-02-01")["name"] == "app"  # token now held
    monkeypatch.delenv("REQUESTS_CA_BUNDLE")  # the fake's authority is no longer trusted

    with pytest.raises(requests.exceptions.SSLError):
        VnetManager.getVnetWithRest(cred, "rg-app", "app", "2021-02-01")


def test_path_pieces_are_percent_encoded(arm, scope, logs):
    arm.add_vnet(SUB, "rg (1)", "odd#name?x", ["10.1.0.0/16"])
    cred = scope.generateAzureCredential(SUB)

    doc = VnetManager.getVnetWithRest(cred, "rg (1)", "odd#name?x", "2021-02-01")

    assert doc["name"] == "odd#name?x"
    assert "/virtualNetworks/odd%23name%3Fx" in arm.received("GET", "*/virtualnetworks/*")[0].sent_path
    missing = VnetManager.getVnetWithRest(cred, "rg (1)", "gone/../odd#name?x", "2021-02-01")
    assert "error" in missing
    assert len(lines(logs, LOG, logging.ERROR)) == 1


def test_vnet_write_waits_for_the_asynchronous_operation(arm, scope, land):
    arm.go_async("PUT", "*/virtualnetworks/app")

    update(arm, "10.2.0.0/16")

    paths = [(r.method, r.path.lower()) for r in arm.requests]
    put_vnet = paths.index(("PUT", land["app"].lower()))
    polls = [i for i, (m, p) in enumerate(paths) if m == "GET" and "fake-operations" in p]
    put_peering = paths.index(("PUT", land["back"].lower()))
    assert polls and put_vnet < polls[0] < put_peering
    assert arm.get(land["back"])["properties"]["remoteAddressSpace"]["addressPrefixes"][-1] == "10.2.0.0/16"


def test_failed_asynchronous_write_is_logged_as_an_error(arm, scope, logs, land):
    arm.go_async("PUT", "*/virtualnetworks/app", end="Failed", message="address space overlaps")

    update(arm, "10.2.0.0/16")

    assert lines(logs, LOG, logging.ERROR) == ["  **Error** address space overlaps"]
    assert arm.exists(land["conn"])  # the connections come back all the same


def test_a_peering_sync_that_fails_after_a_first_poll_in_progress_gives_azures_reason(arm, scope, logs, land):
    # The sync's operation is followed to its end, not taken as done at the
    # first poll that says InProgress.
    arm.go_async("PUT", "*/virtualnetworkpeerings/shared-to-app", end="Failed", polls=1,
                 message="remote address space of app could not be synced")

    update(arm, "10.2.0.0/16")

    polls = [r for r in arm.requests if r.method == "GET" and "fake-operations" in r.path]
    assert len(polls) == 2
    assert lines(logs, LOG, logging.ERROR) == ["  **Error** remote address space of app could not be synced"]
    assert arm.exists(land["conn"])


def test_rejected_write_is_logged_and_resync_and_restore_still_run(arm, scope, logs, land):
    arm.fail("PUT", "*/virtualnetworks/app", 400, "InvalidRequest", "prefix refused")

    update(arm, "10.2.0.0/16")

    assert lines(logs, LOG, logging.ERROR) == ["  **Error** prefix refused"]
    assert arm.received("PUT", "*/virtualnetworkpeerings/shared-to-app")
    assert arm.exists(land["conn"])


@pytest.mark.parametrize("refused", ["first read", "read after the deletion"])
def test_a_vnet_that_cannot_be_read_keeps_its_connections(arm, scope, logs, land, monkeypatch, refused):
    # A refused read is one error naming the VNet. Refused before the hub
    # connection is taken down, nothing changes; refused after it, the
    # connection comes back and the address space stays as it was.
    if refused == "first read":
        arm.fail("GET", "*/virtualnetworks/app", 500, "InternalServerError", "try later")
    else:
        real = VnetManager._readVnet
        calls = []

        def second_refused(cls, *args):
            calls.append(args)
            return (None, "HTTP 500 InternalServerError: try later") if len(calls) == 2 else real(*args)

        monkeypatch.setattr(VnetManager, "_readVnet", classmethod(second_refused))

    assert update(arm, "10.2.0.0/16") == []

    connection = [("DELETE", land["conn"].lower()), ("PUT", land["conn"].lower())]
    assert changes(arm) == ([] if refused == "first read" else connection)
    assert arm.exists(land["conn"])
    assert lines(logs, LOG, logging.ERROR) == [
        "  **Error** vnet app cannot be read (HTTP 500 InternalServerError: try later) -- not changed"]


@pytest.mark.parametrize("cidrs", ["10.2.0.0/16,10.3.0.1/16", "10.2.0.0/16,", "10.2.0.0/16,fd00::1/48"])
def test_every_cidr_is_checked_before_a_connection_is_deleted(arm, scope, land, cidrs):
    # A host-bit CIDR (of either version) or an empty part, after one that
    # needs a change.
    before = len(arm.requests)
    with pytest.raises((ValueError, TypeError)):
        update(arm, cidrs)
    assert changes(arm) == []
    assert [r for r in arm.requests[before:] if "hubvirtualnetworkconnections" in r.path.lower()] == []


def test_cidr_listed_twice_is_added_once(arm, scope, logs, land):
    update(arm, "10.2.0.0/16,10.2.0.0/16")

    assert written_prefixes(arm) == ["10.1.0.0/16", "10.5.0.0/24", "10.2.0.0/16"]
    assert lines(logs, LOG).count("  10.2.0.0/16 already existed in app") == 1


def test_removal_keeps_the_order_of_the_others(arm, scope, land):
    update(arm, "10.5.0.0/24,10.5.0.0/24", REMOVE)
    assert written_prefixes(arm) == ["10.1.0.0/16"]


@pytest.mark.parametrize(
    "args, cidrs, logged",
    [
        (ADD, "10.1.2.0/24,10.1.0.0/16", ["  10.1.2.0/24 already existed in app", "  10.1.0.0/16 already existed in app"]),
        (REMOVE, "10.1.2.0/24", ["  10.1.2.0/24 not found in app"]),
    ],
)
def test_nothing_to_change_touches_nothing(arm, scope, logs, land, args, cidrs, logged):
    vnet = app_vnet(arm)
    before = len(arm.requests)

    assert VnetManager.updateVnetCidr(args, cidrs, {"vwan": VWAN}, vnet) == []

    assert arm.requests[before:] == []
    assert lines(logs, LOG) == logged


def test_peering_read_error_document_is_not_written_back(arm, scope, logs, land):
    arm.fail("GET", "*/virtualnetworkpeerings/shared-to-app", 403, "AuthorizationFailed", "no read access")

    result = update(arm, "10.2.0.0/16")

    assert len(result) == 1
    assert arm.received("PUT", "*/virtualnetworkpeerings/*") == []
    assert lines(logs, LOG, logging.ERROR) == ["  **Error** no read access"]


def test_peering_back_from_a_same_named_vnet_of_another_subscription_is_not_taken(arm, scope, logs):
    app = arm.add_vnet(SUB, "rg-app", "app", ["10.1.0.0/16"])
    twin = arm.add_vnet(HUB_SUB, "rg-app", "app", ["10.1.0.0/16"])
    shared = arm.add_vnet(OTHER_SUB, "rg-shared", "shared", ["10.9.0.0/16"])
    arm.add_peering(app, "app-to-shared", shared)
    arm.add_peering(shared, "shared-to-twin", twin)

    result = VnetManager.updateVnetCidr(ADD, "10.2.0.0/16", {"vwan": None}, app_vnet(arm))

    assert result == []
    assert "  failed to found remote peering info" in lines(logs, LOG)
    assert len(lines(logs, LOG, logging.ERROR)) == 1
    assert arm.received("GET", "*/virtualnetworkpeerings/shared-to-twin") == []
    assert arm.received("PUT", "*/virtualnetworkpeerings/*") == []


def test_dry_run_reads_and_logs_but_changes_nothing(arm, scope, logs, land):
    VnetManager.setDryRun()
    scope.setDryRun()

    result = update(arm, "10.2.0.0/16")

    assert changes(arm) == []
    assert list(pathlib.Path.cwd().glob("vhc_*")) == []  # nothing deleted, no record of it
    assert [r["remotePeeringName"] for r in result] == ["shared-to-app"]
    assert arm.received("GET", "*/virtualnetworkpeerings/shared-to-app")
    for line in ("- to add cidr 10.2.0.0/16", "- update cidr(s) in vnet", "  sync peering shared-to-app to app-to-shared"):
        assert line in lines(logs, LOG)


def test_vnet_without_peerings(arm, scope, logs):
    arm.add_vnet(SUB, "rg-app", "app", ["10.1.0.0/16"])
    assert VnetManager.updateVnetCidr(ADD, "10.2.0.0/16", {"vwan": None}, app_vnet(arm)) == []
    assert "- Sync peerings" not in lines(logs, LOG)
    assert arm.received("PUT", "*/virtualnetworks/app")


def test_get_vnet_by_exact_name(arm, scope):
    arm.add_vnet(SUB, "rg-a", "app", ["10.1.0.0/16"])
    arm.add_vnet(SUB, "rg-b", "app", ["10.2.0.0/16"])
    client = nc(arm)
    assert VnetManager.getVnet("app", client).id.split("/")[4] == "rg-a"
    assert VnetManager.getVnet("App", client) is None
    assert VnetManager.getVnet("none", client) is None


def test_no_token_or_secret_in_the_log_files(arm, scope, land, install_logging, tmp_path):
    install_logging()
    arm.fail("PUT", "*/virtualnetworks/app", 400, "InvalidRequest", "prefix refused")
    arm.fail("GET", "*/virtualnetworkpeerings/shared-to-app", 403, "AuthorizationFailed", "no read access")

    update(arm, "10.2.0.0/16")
    for handler in logging.getLogger("kt").handlers:
        handler.flush()

    text = "".join(p.read_text() for p in pathlib.Path(tmp_path).glob("kt*.log"))
    assert "prefix refused" in text
    assert arm.tokens and not any(token in text for token in arm.tokens)
    assert arm.client_secret not in text


def test_an_error_that_would_quote_the_token_has_it_masked(arm):
    # A token that is no valid header value: the HTTP library's refusal names
    # the header's value, and the text that reaches the caller must not.
    class Credential:
        token = {"access_token": "tok\nsecret-part"}

        def getSPC(self):
            return self

        def getSubId(self):
            return SUB

    with pytest.raises(Exception) as refused:
        VnetManager.getVnetWithRest(Credential(), "rg-app", "app", "2021-02-01")

    assert "secret-part" not in str(refused.value) and "************" in str(refused.value)
    assert arm.requests == []


# ------------------------------------------------------------ dual stack


@pytest.mark.parametrize(
    "cidrs, written, logged",
    [
        ("10.2.0.0/16", ["10.1.0.0/16", "fd00:1::/48", "10.2.0.0/16"], []),
        ("fd00:1:0:1::/64,10.1.2.0/24,fd00:2::/48", ["10.1.0.0/16", "fd00:1::/48", "fd00:2::/48"],
         ["  fd00:1:0:1::/64 already existed in dual", "  10.1.2.0/24 already existed in dual"]),
    ],
    ids=["ipv4-to-dual-stack", "ipv6-within-and-beside"],
)
def test_dual_stack_compares_prefixes_of_one_version(arm, scope, logs, cidrs, written, logged):
    arm.add_vnet(SUB, "rg-app", "dual", ["10.1.0.0/16", "fd00:1::/48"])

    VnetManager.updateVnetCidr(ADD, cidrs, {"vwan": None}, VnetManager.getVnet("dual", nc(arm)))

    (put,) = arm.received("PUT", "*/virtualnetworks/dual")
    assert put.body["properties"]["addressSpace"]["addressPrefixes"] == written
    assert [line for line in lines(logs, LOG) if "already existed" in line] == logged * 2  # the check, the update


# ------------------------------------------------------------ hub connections kept safe

HUB_CONNECTION = (r"/subscriptions/(?P<sub>[^/]+)/resourcegroups/(?P<rg>[^/]+)/providers/microsoft\.network"
                  r"/virtualhubs/(?P<hub>[^/]+)/hubvirtualnetworkconnections/(?P<name>[^/]+)")


@pytest.fixture
def no_pause(monkeypatch):
    monkeypatch.setattr(VnetManager, "HubBusyPause", 0)


def record_file(folder):
    (path,) = pathlib.Path(folder).glob("vhc_app_*.json")
    return path


def restore_by_hand(arm, path):
    """What the operator does with the record file: PUT each record to its id."""
    import requests

    for record in json.loads(path.read_text())["vhc_list"]:
        reply = requests.put(arm.endpoint + record["id"], params={"api-version": "2023-05-01"}, json=record,
                             headers={"Authorization": "Bearer " + arm.token()}, timeout=10)
        assert reply.status_code == 200, reply.text


def errors(logs):
    return [r.getMessage() for r in logs.records if r.levelno >= logging.ERROR]


def test_records_are_in_the_log_folder_before_the_first_deletion(arm, scope, logs, land, tmp_path):
    folder = tmp_path / "out" / "log"
    seen = []

    def delete(fake, request, **ids):
        seen.extend(folder.glob("vhc_app_*.json"))
        return fake.delete_hub_connection(request.method, request.path, request.query, request.body, **ids)

    arm.route("DELETE", HUB_CONNECTION, delete)
    VnetManager.updateVnetCidr(ADD, "10.2.0.0/16", {"vwan": VWAN, "logFolder": str(folder)}, app_vnet(arm))

    assert seen == [record_file(folder)]
    saved = json.loads(seen[0].read_text())
    assert saved["vnet"] == land["app"]
    assert [r["id"].lower() for r in saved["vhc_list"]] == [land["conn"].lower()]
    assert saved["vhc_list"][0]["properties"]["remoteVirtualNetwork"]["id"].lower() == land["app"].lower()
    assert "- hub connection records of vnet app saved to " + str(seen[0]) in lines(logs, LOG)
    assert arm.exists(land["conn"]) and errors(logs) == []


@pytest.mark.parametrize("method", ["DELETE", "PUT"])
def test_busy_hub_is_tried_again_after_a_pause(arm, scope, logs, land, no_pause, method):
    arm.hub_busy(land["hub"], times=2, methods=(method,))

    update(arm, "10.2.0.0/16")

    assert arm.exists(land["conn"])
    assert arm.get(land["app"])["properties"]["addressSpace"]["addressPrefixes"][-1] == "10.2.0.0/16"
    assert len(arm.received(method, "*/hubvirtualnetworkconnections/conn-app")) == 3
    busy = [r.getMessage() for r in logs.records if r.levelno == logging.WARNING]
    assert len(busy) == 2 and all("AnotherOperationInProgress" in line for line in busy)
    assert errors(logs) == []


def test_connection_not_recreated_is_named_with_its_record(arm, scope, logs, land, no_pause):
    arm.hub_busy(land["hub"], times=VnetManager.HubBusyTries, methods=("PUT",))

    update(arm, "10.2.0.0/16")

    path = record_file(pathlib.Path.cwd())
    assert len(arm.received("PUT", "*/hubvirtualnetworkconnections/conn-app")) == VnetManager.HubBusyTries
    assert not arm.exists(land["conn"])
    failed = errors(logs)
    assert "AnotherOperationInProgress" in failed[0]
    assert failed[-1] == ("  **Error** hub connection conn-app of vnet app not re-created; re-create it from its "
                          "record in " + str(path))
    # The address space changed; the record brings the connection back.
    restore_by_hand(arm, path)
    assert arm.exists(land["conn"])
    assert any(p["name"].startswith("HV_hub-east_") for p in arm.peerings_of(land["app"]))


def test_a_connection_there_after_a_refused_creation_counts_as_back(arm, scope, logs, land, no_pause):
    # The hub makes the connection and the answer comes back refused (not
    # busy, so not asked again): the connection is there all the same.
    arm.lose("PUT", "*/hubvirtualnetworkconnections/conn-app", status=400, busy=0)

    update(arm, "10.2.0.0/16")

    assert arm.exists(land["conn"])
    assert not [line for line in errors(logs) if "not re-created" in line]
    assert json.loads(record_file(pathlib.Path.cwd()).read_text())["restored"] is True


@pytest.mark.parametrize("again", [False, True], ids=["once", "again-while-putting-back"])
def test_an_interrupt_puts_the_connections_back_or_names_the_record_file(arm, scope, logs, land, monkeypatch,
                                                                          again):
    # Interrupted while its hub connection is down, the VNet would be left
    # without its hub path: the connection is put back before the run ends.
    # Interrupted again while it is put back, the ERROR names its record.
    def interrupted(cls, *args, **kwargs):
        raise KeyboardInterrupt

    monkeypatch.setattr(VnetManager, "updateVnetWithRest", classmethod(interrupted))
    if again:
        monkeypatch.setattr(kt.arm.meshkeeper.hfb, "restoreVhcConnection", classmethod(interrupted))

    with pytest.raises(KeyboardInterrupt):
        update(arm, "10.2.0.0/16")

    path = record_file(pathlib.Path.cwd())
    if not again:
        assert arm.exists(land["conn"])
        assert errors(logs) == ["  **Error** interrupted: the hub connections of vnet app are back, its address "
                                "space may not be changed -- run the same command again"]
        return
    assert errors(logs) == ["  **Error** interrupted while the hub connections of vnet app were taken down; "
                            "re-create any that is missing from its record in " + str(path)]
    assert not arm.exists(land["conn"])
    restore_by_hand(arm, path)
    assert arm.exists(land["conn"])
