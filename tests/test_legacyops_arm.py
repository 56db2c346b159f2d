"""Legacy VNet utilities over the ARM API: VM power-off and start, and the
deletion of one route, against the fake ARM with the real azure-mgmt clients
and azure-identity's client-secret credential."""
import logging

import pytest
from azure.core.exceptions import ClientAuthenticationError, ResourceNotFoundError

import fakes.arm_vm as arm_vm
import kt.arm.lib.legacyops as lo

SUB = "3c1e0a55-0000-4000-8000-00000000d001"
LOG = "legacy-test"


@pytest.fixture
def arm(arm):
    """The fake ARM with virtual machines and single-route deletion."""
    return arm_vm.install(arm)


@pytest.fixture
def everything_logged(caplog):
    """Every record of every logger, down to DEBUG."""
    caplog.set_level(logging.DEBUG)
    return caplog


def login(arm):
    return {"TENANT_ID": arm.tenant_id, "CLIENT": arm.client_id, "KEY": arm.client_secret}


def no_secret_anywhere(caplog, capsys, *secrets):
    captured = capsys.readouterr()
    for secret in secrets:
        assert not any(secret in r.getMessage() for r in caplog.records)
        assert secret not in captured.out + captured.err


@pytest.mark.parametrize(
    "operation, before, after, action",
    [
        (lo.stop_vm, "running", "stopped", "poweroff"),
        (lo.start_vm, "stopped", "running", "start"),
        (lo.start_vm, "running", "running", "start"),  # already running: sent all the same
    ],
)
def test_vm_power(arm, everything_logged, capsys, operation, before, after, action):
    arm_vm.add_vm(arm, SUB, "rg-1", "vm-1", power=before)
    assert operation(SUB, "rg-1", "vm-1", **login(arm)) is None
    assert arm_vm.power(arm, SUB, "rg-1", "vm-1") == after
    sent = arm.received("POST", "/subscriptions/%s/resourcegroups/rg-1/providers/microsoft.compute/virtualmachines/vm-1/%s" % (SUB, action))
    assert len(sent) == 1
    # sent and not waited for: the operation it started is never polled
    assert not [r for r in arm.requests if r.path.startswith(("/fake-operations/", "/fake-results/"))]
    assert not [r for r in everything_logged.records if r.name.startswith("kt")]
    no_secret_anywhere(everything_logged, capsys, arm.client_secret)


@pytest.mark.parametrize("operation", [lo.stop_vm, lo.start_vm])
def test_vm_power_asks_for_the_configured_clouds_token(arm, operation):
    # The fake stands for a Resource Manager of another cloud: a token asked
    # for the public cloud's scope is refused there.
    arm.check_audience = True
    arm_vm.add_vm(arm, SUB, "rg-1", "vm-1", power="running" if operation is lo.stop_vm else "stopped")
    operation(SUB, "rg-1", "vm-1", **login(arm))
    assert arm_vm.power(arm, SUB, "rg-1", "vm-1") == ("stopped" if operation is lo.stop_vm else "running")
    scopes = [r.body.get("scope") for r in arm.requests if r.path.endswith("/oauth2/v2.0/token")]
    assert scopes and set(scopes) == {arm.endpoint + "/.default"}


def test_route_deletion_leaves_the_table_and_its_other_routes(arm, everything_logged, capsys):
    routes = [
        {"name": "to-onprem", "properties": {"addressPrefix": "10.0.0.0/8", "nextHopType": "VirtualAppliance", "nextHopIpAddress": "10.1.0.4"}},
        {"name": "default", "properties": {"addressPrefix": "0.0.0.0/0", "nextHopType": "Internet"}},
    ]
    rt = arm.add_route_table(SUB, "rg-1", "rt-app", routes=routes)
    logger = logging.getLogger(LOG)
    assert lo.del_azure_route_table(logger, SUB, "rg-1", "rt-app", "to-onprem", **login(arm)) is None
    assert [r["name"] for r in arm.get(rt)["properties"]["routes"]] == ["default"]
    own = [r for r in everything_logged.records if r.name == LOG]
    assert len(own) == 1 and own[0].levelno == logging.INFO and own[0].getMessage().startswith("response")
    no_secret_anywhere(everything_logged, capsys, arm.client_secret)


def test_arguments_by_name_in_any_order(arm):
    arm_vm.add_vm(arm, SUB, "rg-2", "vm-2")
    lo.stop_vm(KEY=arm.client_secret, VM_NAME="vm-2", CLIENT=arm.client_id, GROUP_NAME="rg-2", TENANT_ID=arm.tenant_id, SUBSCRIPTION_ID=SUB)
    assert arm_vm.power(arm, SUB, "rg-2", "vm-2") == "stopped"


def test_a_missing_argument_is_refused_before_any_request(arm):
    with pytest.raises(TypeError):
        lo.start_vm(SUB, "rg-1", "vm-1", arm.tenant_id, arm.client_id)
    with pytest.raises(TypeError):
        lo.del_azure_route_table(logging.getLogger(LOG), SUB, "rg-1", "rt-app", "r", arm.tenant_id, arm.client_id)
    assert arm.requests == []


def test_errors_reach_the_caller(arm, everything_logged, capsys):
    with pytest.raises(ResourceNotFoundError):
        lo.stop_vm(SUB, "rg-1", "no-such-vm", **login(arm))
    wrong = "not-the-Secr3t-" + arm.client_secret[-4:]
    with pytest.raises(ClientAuthenticationError):
        lo.start_vm(SUB, "rg-1", "vm-1", arm.tenant_id, arm.client_id, wrong)
    assert not [r for r in everything_logged.records if r.name == LOG]
    no_secret_anywhere(everything_logged, capsys, wrong, arm.client_secret)
