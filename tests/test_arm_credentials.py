"""The Azure credential context and the two credential factories: which entry
serves a subscription, the exits when none can, and credentials that the SDK
clients accept, tried against a mocked token endpoint and Resource Manager."""
import re
import types

import pytest
import responses
from azure.mgmt.network import NetworkManagementClient
from azure.mgmt.resource.locks import ManagementLockClient
from azure.mgmt.resourcegraph import ResourceGraphClient
from azure.mgmt.resourcegraph.models import QueryRequest

import kt.arm.lib.arm_utils as arm_utils
import kt.arm.res.InputScope as scope_module
from azfixtures import SUB_EAST, SUB_UNLISTED, SUB_WEST, TENANT, arm_secrets, fixture_path  # noqa: F401
from test_aws_support import lines  # noqa: F401

InputScope = scope_module.InputScope
AUTHORITY = "https://login.kt.test"
ARM = "https://arm.kt.test"


@pytest.fixture(autouse=True)
def fresh_scope():
    """Each test starts before the first construction of the process."""
    for name in ("instance", "logger", "subscriptionMap", "dry_run"):
        if name in InputScope.__dict__:
            delattr(InputScope, name)
    yield


@pytest.fixture
def factories(monkeypatch):
    """Records the factories' calls; each returns a marker object."""
    calls = []

    def make(kind):
        def factory(tenant, client, secret):
            calls.append((kind, tenant, client, secret))
            return (kind, client)

        return factory

    monkeypatch.setattr(scope_module, "get_ad_cs_credential", make("cs"))
    monkeypatch.setattr(scope_module, "get_ad_sp_credential", make("sp"))
    return calls


def full_map():
    import kt.arm.groundwork

    common = kt.arm.groundwork.Common
    return common.getAzureSubscriptionInfo(common.convert_yaml_to_json(fixture_path("full")))


# ------------------------------------------------------------ InputScope


def test_one_instance_per_process_keeps_its_map_and_flag():
    first = InputScope()
    assert first.isDryRun() is False and first.subscriptionMap is None
    first.setSubscriptionMap({"quorvel": {}})
    first.setDryRun()
    second = InputScope()
    assert second is first and second.subscriptionMap == {"quorvel": {}} and second.isDryRun() is True
    assert InputScope.logger.name == "kt.arm.res.InputScope"


def test_each_subscription_gets_its_own_entry_else_the_default(factories, arm_secrets):
    InputScope().setSubscriptionMap(full_map())
    east = InputScope().generateAzureCredential(SUB_EAST)
    unlisted = InputScope().generateAzureCredential(SUB_UNLISTED)
    assert (east.getSubId(), east.getCSC(), east.getSPC()) == (
        SUB_EAST, ("cs", "0b0b0b0b-0000-4000-8000-00000000000b"), ("sp", "0b0b0b0b-0000-4000-8000-00000000000b"))
    assert unlisted.getSubId() == SUB_UNLISTED
    assert unlisted.getCSC() == ("cs", "0a0a0a0a-0000-4000-8000-00000000000a")
    assert factories == [
        ("cs", TENANT, "0b0b0b0b-0000-4000-8000-00000000000b", "test-secret-east"),
        ("sp", TENANT, "0b0b0b0b-0000-4000-8000-00000000000b", "test-secret-east"),
        ("cs", TENANT, "0a0a0a0a-0000-4000-8000-00000000000a", "test-secret-quorvel"),
        ("sp", TENANT, "0a0a0a0a-0000-4000-8000-00000000000a", "test-secret-quorvel"),
    ]
    # Not cached: every request makes new credentials.
    InputScope().getCSC(SUB_WEST)
    assert factories[-1] == ("cs", "bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb", "0c0c0c0c-0000-4000-8000-00000000000c",
                             "test-secret-west")


@pytest.mark.parametrize(
    "stored, sub, message",
    [
        (None, SUB_EAST, "**Error** subscription map not defined"),
        ({}, SUB_EAST, "**Error** subscription map not defined"),
        ({SUB_EAST: {"dir_id": "d", "app_id": "a", "secret_env": "E"}}, SUB_WEST,
         "**Error** Missing arm_subscription_id defintion for " + SUB_WEST),
    ],
)
def test_getCred_exits(factories, lines, stored, sub, message):
    if stored is not None:
        InputScope().setSubscriptionMap(stored)
    with pytest.raises(SystemExit) as ended:
        InputScope().generateAzureCredential(sub)
    assert ended.value.code == 1
    assert lines.at("ERROR") == [message] and factories == []


@pytest.mark.parametrize(
    "secret_env, value, why",
    [
        (None, None, "no environment variable is named for its client secret (arm_application_secret_env)"),
        ("", None, "no environment variable is named for its client secret (arm_application_secret_env)"),
        (5, None, "no environment variable is named for its client secret (arm_application_secret_env)"),
        ("KT_TEST_SECRET_S1", None, "environment variable KT_TEST_SECRET_S1, which holds its client secret, is not set"),
        ("KT_TEST_SECRET_S1", "", "environment variable KT_TEST_SECRET_S1, which holds its client secret, is empty"),
    ],
)
def test_a_missing_secret_names_the_variable_to_set(monkeypatch, lines, secret_env, value, why):
    monkeypatch.delenv("KT_TEST_SECRET_S1", raising=False)
    if value is not None:
        monkeypatch.setenv("KT_TEST_SECRET_S1", value)
    InputScope().setSubscriptionMap({"s1": {"dir_id": TENANT, "app_id": "a", "secret_env": secret_env}})
    with pytest.raises(SystemExit):
        InputScope().getCSC("s1")
    assert lines.at("ERROR") == ["**Error** Failed to get Azure account credential for s1: " + why]


def test_a_factory_without_result_ends_the_run_before_the_second_credential(monkeypatch, lines):
    monkeypatch.setenv("E", "secret")
    calls = []
    monkeypatch.setattr(scope_module, "get_ad_cs_credential", lambda *a: calls.append("cs"))
    monkeypatch.setattr(scope_module, "get_ad_sp_credential", lambda *a: calls.append("sp") or object())
    InputScope().setSubscriptionMap({"quorvel": {"dir_id": "d", "app_id": "a", "secret_env": "E"}})
    with pytest.raises(SystemExit) as ended:
        InputScope().generateAzureCredential("s1")
    assert ended.value.code == 1 and calls == ["cs"]
    assert lines.at("ERROR") == ["**Error** Failed to get Azure account credential for s1: its arm_directory_id, "
                                 "arm_application_id and the client secret in environment variable E make no "
                                 "credential"]


def test_unset_secret_variable_ends_with_the_credential_error_and_no_secret_is_logged(monkeypatch, lines, arm_secrets):
    monkeypatch.delenv("KT_TEST_ARM_SECRET_EAST")
    InputScope().setSubscriptionMap(full_map())
    InputScope().generateAzureCredential(SUB_WEST)  # the real factories, offline
    with pytest.raises(SystemExit) as ended:
        InputScope().generateAzureCredential(SUB_EAST)
    assert ended.value.code == 1
    assert lines.texts() == ["**Error** Failed to get Azure account credential for " + SUB_EAST +
                             ": environment variable KT_TEST_ARM_SECRET_EAST, which holds its client secret, is not set"]
    assert not any("test-secret" in text for text in lines.texts())


def test_dry_run_flag():
    assert InputScope().isDryRun() is False
    InputScope().setDryRun()
    assert InputScope().isDryRun() is True


# ------------------------------------------------------------ factories


@pytest.mark.parametrize("factory", [arm_utils.get_ad_cs_credential, arm_utils.get_ad_sp_credential])
@pytest.mark.parametrize(
    "tenant, client, secret",
    [
        (TENANT, "app", None),
        (TENANT, "app", ""),
        (None, "app", "s"),
        ("", "app", "s"),
        ("tenant/../other", "app", "s"),
        (TENANT, None, "s"),
        (TENANT, 42, "s"),
        (TENANT, "app", 42),
    ],
)
def test_no_credential_from_missing_or_malformed_values(factory, tenant, client, secret):
    assert factory(tenant, client, secret) is None


def test_the_secret_is_shown_nowhere():
    secret = "s3cr3t-value"
    cs = arm_utils.get_ad_cs_credential(TENANT, "app", secret)
    sp = arm_utils.get_ad_sp_credential(TENANT, "app", secret)
    assert secret not in repr(cs) and secret not in repr(sp) and secret not in str(sp)
    # The wrapper holds the SDK credential only, no copy of the secret.
    assert list(vars(sp)) == ["_credential"]


def test_instance_discovery_is_off_only_with_an_own_authority(monkeypatch):
    seen = []
    monkeypatch.setattr(arm_utils, "ClientSecretCredential", lambda *a, **kw: seen.append(kw) or object())
    monkeypatch.delenv("AZURE_AUTHORITY_HOST", raising=False)
    arm_utils.get_ad_cs_credential(TENANT, "app", "s")
    monkeypatch.setenv("AZURE_AUTHORITY_HOST", AUTHORITY)
    arm_utils.get_ad_sp_credential(TENANT, "app", "s")
    assert seen == [{}, {"disable_instance_discovery": True}]


# ------------------------------------------------------------ against a mocked endpoint


@pytest.fixture
def cloud(monkeypatch):
    """A mocked token endpoint and Resource Manager; nothing else is reachable."""
    monkeypatch.setenv("AZURE_AUTHORITY_HOST", AUTHORITY)
    monkeypatch.setenv("KT_ARM_ENDPOINT", ARM + "/")
    base = "%s/%s" % (AUTHORITY, TENANT)
    tokens = iter(["tok-1", "tok-2", "tok-3"])
    lifetime = {"seconds": 3600}
    with responses.RequestsMock(assert_all_requests_are_fired=False) as mock:
        mock.add(responses.GET, base + "/v2.0/.well-known/openid-configuration",
                 json={"authorization_endpoint": base + "/oauth2/v2.0/authorize",
                       "token_endpoint": base + "/oauth2/v2.0/token", "issuer": base + "/v2.0"})
        mock.add_callback(responses.POST, base + "/oauth2/v2.0/token",
                          callback=lambda request: (200, {}, '{"access_token": "%s", "expires_in": %d, '
                                                    '"token_type": "Bearer"}' % (next(tokens), lifetime["seconds"])))
        mock.lifetime = lifetime
        yield mock


def token_posts(mock):
    return [c for c in mock.calls if c.request.url.endswith("/oauth2/v2.0/token")]


def test_making_credentials_calls_no_network(cloud):
    arm_utils.get_ad_cs_credential(TENANT, "app", "s")
    arm_utils.get_ad_sp_credential(TENANT, "app", "s")
    assert len(cloud.calls) == 0


def test_token_map_holds_a_valid_resource_manager_token_whenever_read(cloud):
    sp = arm_utils.get_ad_sp_credential(TENANT, "app", "s")
    assert sp.token["access_token"] == "tok-1" and sp.token["token_type"] == "Bearer"
    assert sp.token["access_token"] == "tok-1"  # served from the cache
    assert len(token_posts(cloud)) == 1
    body = token_posts(cloud)[0].request.body
    assert "scope=https%3A%2F%2Farm.kt.test%2F.default" in body and "grant_type=client_credentials" in body
    assert sp.get_token(ARM + "/.default").token == "tok-1"


def test_a_token_about_to_expire_is_replaced_when_read(cloud):
    cloud.lifetime["seconds"] = 60
    sp = arm_utils.get_ad_sp_credential(TENANT, "app", "s")
    assert sp.token["access_token"] == "tok-1"
    assert sp.token["access_token"] == "tok-2"


def test_offline_credentials_are_accepted_by_the_network_graph_and_lock_clients(cloud):
    cs = arm_utils.get_ad_cs_credential(TENANT, "app", "s")
    sp = arm_utils.get_ad_sp_credential(TENANT, "app", "s")
    cloud.add(responses.GET, re.compile(ARM + "/subscriptions/%s/providers/Microsoft.Network/virtualNetworks" % SUB_EAST),
              json={"value": []})
    cloud.add(responses.POST, re.compile(ARM + "/providers/Microsoft.ResourceGraph/resources"),
              json={"totalRecords": 0, "count": 0, "data": [], "resultTruncated": "false"})
    cloud.add(responses.GET, re.compile(ARM + "/subscriptions/%s/providers/Microsoft.Authorization/locks" % SUB_EAST),
              json={"value": []})
    network = NetworkManagementClient(cs, SUB_EAST, base_url=ARM)
    graph = ResourceGraphClient(cs, base_url=ARM)
    locks = ManagementLockClient(sp, SUB_EAST, base_url=ARM)
    assert list(network.virtual_networks.list_all()) == []
    assert graph.resources(QueryRequest(subscriptions=[SUB_EAST], query="Resources | limit 1")).count == 0
    assert list(locks.management_locks.list_at_subscription_level()) == []
    arm_calls = [c for c in cloud.calls if c.request.url.startswith(ARM)]
    assert len(arm_calls) == 3
    # One token per credential: the client-secret one, then the lock client's.
    assert [c.request.headers["Authorization"] for c in arm_calls] == ["Bearer tok-1", "Bearer tok-1", "Bearer tok-2"]


def test_a_run_without_the_secret_stops_with_one_line_on_the_console_and_in_the_run_log(python_run, tmp_path):
    done = python_run(
        """
        import logging.config
        import kt.tracesetup, kt.arm.groundwork
        from kt.arm.res.InputScope import InputScope
        common = kt.arm.groundwork.Common
        data = common.convert_yaml_to_json(%r)
        logging.config.dictConfig(common.initLogLocation(data).logging_config)
        InputScope().setSubscriptionMap(common.getAzureSubscriptionInfo(data))
        InputScope().generateAzureCredential(%r)
        """ % (fixture_path("minimal"), SUB_EAST),
        env={"KT_TEST_ARM_SECRET_QUORVEL": ""},
    )
    line = ("**Error** Failed to get Azure account credential for " + SUB_EAST +
            ": environment variable KT_TEST_ARM_SECRET_QUORVEL, which holds its client secret, is empty")
    assert done.returncode == 1
    assert done.stderr == line + "\n"
    assert (tmp_path / "out/log/kt.log").read_text().rstrip().endswith(line)


# ------------------------------------------------------------ against the fake Resource Manager


class FakeArmCredential:
    """An AzureCredential of the fake's default application, made by the factories."""

    def __init__(self, arm, sub):
        self.csc = arm_utils.get_ad_cs_credential(arm.tenant_id, arm.client_id, arm.client_secret)
        self.spc = arm_utils.get_ad_sp_credential(arm.tenant_id, arm.client_id, arm.client_secret)
        self.sub = sub

    def getCSC(self):
        return self.csc

    def getSPC(self):
        return self.spc

    def getSubId(self):
        return self.sub


def test_sdk_clients_ask_for_tokens_of_the_configured_resource_manager(arm):
    """A Resource Manager of another cloud refuses a token asked for the public
    one: the network, Resource Graph and lock clients each ask for the scope of
    KT_ARM_ENDPOINT, as the REST calls do."""
    from kt.arm.handover import Cutover
    from kt.arm.inventory import Inventory

    arm.check_audience = True
    vnet_id = arm.add_vnet(SUB_EAST, "rg-1", "vnet-1", ["10.1.0.0/16"], subnets={"app": "10.1.1.0/24"})
    arm.add_lock(vnet_id, "keep")
    vnet = types.SimpleNamespace(id=vnet_id, name="vnet-1")
    cred = FakeArmCredential(arm, SUB_EAST)

    assert Inventory.discoverSpokeGw(cred, vnet) is False  # network client
    assert Cutover.isVnetWithVng(cred, vnet, "ExpressRoute") is False  # Resource Graph client
    Cutover.deleteVnetLock(cred, vnet)  # lock client
    assert arm.locks_at(vnet_id) == []
    assert cred.spc.token["access_token"] in arm.token_audience  # the REST calls' token

    assert [r.status for r in arm.requests if r.status == 401] == []
    logins = [r.body["scope"] for r in arm.requests if r.path.endswith("/oauth2/v2.0/token")]
    assert logins and set(logins) == {arm.endpoint + "/.default"}
