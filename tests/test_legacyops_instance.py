"""Legacy VNet utilities: the waiters, test instance creation and its clean-up.

The classic SDK client is replaced, in the module's binding, by a recording
double that answers deployments, hosted services, reserved addresses, roles
and operation status as a test scripts them; the pauses are patched and
counted. The VNet's subnets come from the loopback fake of the classic
endpoint, over the module's own HTTPS exchange."""
import logging
from collections import defaultdict, deque
from types import SimpleNamespace as NS

import pytest
from azure.common import AzureHttpError

import kt.arm.lib.legacyops as lo
from fakes.classic import classic  # noqa: F401  (fixture)

LOG = "legacy-test"
PASSWORD = "Inst-Passw0rd!x9"
ALLOC = "Networking.DeploymentVNetAddressAllocationFailure"
VNET = "web---10-2-0-5"
IMAGE_URL = "https://store1.blob.core.windows.net/vhds/gw-7.vhd"


def op(status, code=None):
    return NS(status=status, error=NS(code=code) if code else None)


def deployment(status="Running", *instances):
    return NS(status=status, role_instance_list=[NS(instance_name=n, instance_status=s) for n, s in instances])


class ClassicSdk:
    """The SDK double: `client` takes the place of ServiceManagementService.

    Scripts: `operations` (one list of operation-status answers per deployment
    or delete request, the last one repeating), `deployments` (answers of
    get_deployment_by_name, the last repeating), `fail(name, *errors)` (the
    next calls of `name` raise these)."""

    def __init__(self):
        self.calls = []  # (name, args, kwargs)
        self.clients = []  # (subscription id, certificate path, host)
        self.sessions = []  # the HTTP session each client was given
        self.site_names = [VNET]
        self.images = {"gw-7-West-US": NS(location="West US", media_link=IMAGE_URL)}
        self.services = []
        self.operations = deque()
        self.deployments = [deployment("Running", ("INST-1-7", "ReadyRole"))]
        self.properties = NS(deployments=[NS(role_list=[1])])
        self.disk_name = "INST-1-7-INST-1-7-0-201"
        self.errors = defaultdict(deque)
        self.deployed_ips = []  # the static address of each deployment request, as sent
        self._status = {}

    def client(self, subscription_id, cert_file, host=None, request_session=None):
        self.clients.append((subscription_id, cert_file, host))
        self.sessions.append(request_session)
        return _Client(self)

    def fail(self, name, *errors):
        self.errors[name].extend(errors)

    def names(self):
        return [c[0] for c in self.calls]

    def called(self, name):
        return [c for c in self.calls if c[0] == name]

    # answers
    def list_locations(self):
        return [NS(name="West US")]

    def list_virtual_network_sites(self):
        return [NS(name=n) for n in self.site_names]

    def get_os_image(self, name):
        if name not in self.images:
            raise AzureHttpError("The image %s does not exist." % name, 404)
        return self.images[name]

    def create_reserved_ip_address(self, name, label=None, location=None):
        return NS(request_id="rip")

    def get_reserved_ip_address(self, name):
        return NS(name=name, address="198.51.100.20")

    def list_hosted_services(self):
        return [NS(service_name=n) for n in self.services]

    def create_hosted_service(self, **kwargs):
        self.services.append(kwargs["service_name"])

    def delete_reserved_ip_address(self, name):
        return None

    def _request(self, prefix):
        request_id = "%s-%d" % (prefix, len(self.calls))
        self._status[request_id] = list(self.operations.popleft() if self.operations else [op("Succeeded")])
        return NS(request_id=request_id)

    def create_virtual_machine_deployment(self, **kwargs):
        self.deployed_ips.append(kwargs["network_config"].static_virtual_network_ip_address)
        return self._request("deploy")

    def delete_deployment(self, service, deployment_name):
        return self._request("delete")

    def get_operation_status(self, request_id):
        answers = self._status[request_id]
        return answers.pop(0) if len(answers) > 1 else answers[0]

    def get_deployment_by_name(self, service, deployment_name):
        return self.deployments.pop(0) if len(self.deployments) > 1 else self.deployments[0]

    def get_hosted_service_properties(self, name, embed_detail=False):
        return self.properties

    def get_role(self, service, deployment_name, role):
        return NS(os_virtual_hard_disk=NS(disk_name=self.disk_name))

    def delete_hosted_service(self, name):
        return None


class _Client:
    def __init__(self, sdk):
        self._sdk = sdk

    def __getattr__(self, name):
        answer = getattr(self._sdk, name)

        def call(*args, **kwargs):
            self._sdk.calls.append((name, args, kwargs))
            if self._sdk.errors[name]:
                raise self._sdk.errors[name].popleft()
            return answer(*args, **kwargs)

        return call


class Clock:
    def __init__(self):
        self.sleeps = []

    def sleep(self, seconds):
        self.sleeps.append(seconds)


@pytest.fixture
def logger(caplog):
    caplog.set_level(logging.DEBUG)
    return logging.getLogger(LOG)


@pytest.fixture
def sdk(monkeypatch):
    double = ClassicSdk()
    monkeypatch.setattr(lo, "ServiceManagementService", double.client)
    return double


@pytest.fixture
def clock(monkeypatch):
    clock = Clock()
    monkeypatch.setattr(lo, "time", clock)
    return clock


def messages(caplog, level=None):
    return [r.getMessage() for r in caplog.records if r.name == LOG and (level is None or r.levelno == level)]


# ---------------------------------------------------------------- waiters


@pytest.mark.parametrize(
    "answers, max_count, result, polls, errors",
    [
        ([op("Succeeded")], 5, "Succeeded", 1, []),
        ([op("InProgress")], 0, "Failed", 1, ["timeout for async wait......"]),
        ([op("InProgress")], 3, "Failed", 4, ["timeout for async wait......"]),
        ([op("InProgress"), op("Failed", "C1")], 5, "C1", 2, ["Asynchronous operation error code: C1"]),
        ([op("Weird")], 5, "Failed", 1, ["Asynchronous operation did not succeed.....Weird"]),
    ],
)
def test_wait_for_async(sdk, clock, logger, caplog, answers, max_count, result, polls, errors):
    sdk.operations.append(answers)
    request = sdk._request("op")
    assert lo.wait_for_async(logger, sdk.client("s", "c"), request.request_id, max_count) == result
    assert sdk.names() == ["get_operation_status"] * polls
    assert clock.sleeps == [2] * (polls - 1)
    assert messages(caplog) == errors


def test_wait_for_role(sdk, clock, logger, caplog):
    sdk.deployments = [deployment("Running")]  # never lists the instance
    assert lo.wait_for_role(logger, sdk.client("s", "c"), "svc", "dep", "vm", 3) is False
    assert (len(sdk.called("get_deployment_by_name")), clock.sleeps) == (4, [5, 5, 5])
    assert messages(caplog) == ["Azure timeout waiting for role instance status."]
    sdk.calls.clear()
    sdk.deployments = [deployment("Running", ("vm", "Busy")), deployment("Running", ("vm", "Stopped"), ("vm", "X"))]
    assert lo.wait_for_role(logger, sdk.client("s", "c"), "svc", "dep", "vm", 3, status="Stopped") is True
    assert len(sdk.calls) == 2
    assert lo.get_role_instance_status(deployment("Running", ("a", "one"), ("a", "two")), "a") == "one"
    assert lo.get_role_instance_status(deployment("Running"), "a") is None


def test_wait_for_deployment(sdk, clock, logger, caplog):
    assert lo.wait_for_deployment(logger, sdk.client("s", "c"), "svc", "dep", "Running") is True
    assert (len(sdk.calls), clock.sleeps) == (1, [])
    assert messages(caplog) == ["vm and cs are svc dep and state is Running"]
    sdk.deployments = [deployment("Starting")]
    assert lo.wait_for_deployment(logger, sdk.client("s", "c"), "svc", "dep", "Running") is False
    assert clock.sleeps == [5] * 360 and len(sdk.calls) == 1 + 361
    assert messages(caplog)[-1] == "Azure timeout waiting for deployment status."


def test_vm_not_ready_when_its_deployment_times_out(sdk, clock, logger, caplog):
    sdk.deployments = [deployment("Starting", ("vm", "ReadyRole"))]
    assert lo.wait_for_vm_to_be_ready(logger, sdk.client("s", "c"), "vm", "Running") is False
    assert len(sdk.calls) == 361  # the role instance is never polled on its own
    assert "VM is ready: vm" not in messages(caplog)


def test_vm_ready(sdk, clock, logger, caplog):
    sdk.deployments = [deployment("Starting"), deployment("Running"), deployment("Running", ("vm", "ReadyRole"))]
    assert lo.wait_for_vm_to_be_ready(logger, sdk.client("s", "c"), "vm", "Running") is True
    assert messages(caplog, logging.INFO)[0] == "vm_name is vm and state is Running"
    assert messages(caplog, logging.INFO)[-1] == "VM is ready: vm"


# ---------------------------------------------------------------- test instance


@pytest.fixture
def instance_env(classic, sdk, clock, monkeypatch):
    """The classic fake holds the VNet; the image, the password and the
    instance number are set."""
    classic.set_sites((VNET, "West US", "10.0.0.0/16", [("a", "10.0.1.0/24"), ("b", "10.0.2.0/24")]))
    monkeypatch.setenv("KT_GATEWAY_IMAGE_URL", IMAGE_URL)
    monkeypatch.setenv("INSTANCE_USER_PASSWORD", PASSWORD)
    monkeypatch.setattr("random.randint", lambda low, high: (low, high) == (0, 1000) and 7)
    return classic


def create(logger, record, vnet_id="SV-1", region="West US"):
    return lo.create_user_instance(logger, "web", vnet_id, region, "Small", record)


def no_password_anywhere(caplog, capsys):
    captured = capsys.readouterr()
    assert not any(PASSWORD in r.getMessage() for r in caplog.records)
    assert PASSWORD not in captured.out + captured.err


def test_instance_created(instance_env, sdk, clock, logger, caplog, capsys):
    name = "INST-1-INST-7"
    sdk.deployments = [deployment("Running", (name, "ReadyRole"))]
    record = []
    assert create(logger, record, vnet_id="SV-1-SV") is True
    assert record == [
        {"service_name": name},
        {"rsv_ip_addr": "198.51.100.20"},
        {"vnet_subnet_ip": "10.0.2.4"},
        {"virtual_network_id": VNET},
    ]
    assert sdk.clients[0] == (instance_env.subscription_id, str(instance_env.tls.client_file), instance_env.host)
    # the module's own session (it refuses redirects), with the management certificate
    assert sdk.sessions[0].cert == str(instance_env.tls.client_file)
    assert sdk.names()[:7] == [
        "list_locations",
        "list_virtual_network_sites",
        "get_os_image",
        "create_reserved_ip_address",
        "get_reserved_ip_address",
        "list_hosted_services",
        "create_hosted_service",
    ]
    assert sdk.called("create_reserved_ip_address")[0][2] == {"name": "ip-" + VNET, "label": "ip-" + VNET, "location": "West US"}
    assert sdk.called("create_hosted_service")[0][2] == {
        "service_name": name,
        "label": name,
        "description": "create skyvane VNET from the Windows Azure cloud",
        "location": "West US",
    }
    (_, _, vm), = sdk.called("create_virtual_machine_deployment")
    assert {k: vm[k] for k in ("service_name", "deployment_name", "label", "role_name")} == dict.fromkeys(
        ("service_name", "deployment_name", "label", "role_name"), name
    )
    assert (vm["deployment_slot"], vm["role_type"], vm["role_size"]) == ("production", "PersistentVMRole", "Small")
    assert (vm["virtual_network_name"], vm["reserved_ip_name"]) == (VNET, "ip-" + VNET)
    system = vm["system_config"]
    assert (system.host_name, system.user_name, system.user_password) == ("ubuntu", "ubuntu", PASSWORD)
    assert system.disable_ssh_password_authentication is False
    disk = vm["os_virtual_hard_disk"]
    assert (disk.source_image_name, disk.media_link) == (
        "gw-7-West-US",
        "https://store1.blob.core.windows.net/vhds/%s/gw-7-West-US" % name,
    )
    network = vm["network_config"]
    assert network.configuration_set_type == "NetworkConfiguration"
    assert network.static_virtual_network_ip_address == "10.0.2.4"
    assert network.subnet_names == ["b"]
    (ssh,) = network.input_endpoints.input_endpoints
    assert (ssh.name, ssh.protocol, ssh.port, ssh.local_port) == ("SSH", "tcp", "22", "22")
    assert (ssh.load_balanced_endpoint_set_name, ssh.enable_direct_server_return) == (None, False)
    assert clock.sleeps == [60]
    assert messages(caplog)[-1] == "VM is ready: " + name
    no_password_anywhere(caplog, capsys)


def test_address_allocation_failures_move_the_address_on(instance_env, sdk, logger, caplog):
    failed = [op("InProgress"), op("Failed", ALLOC)]
    sdk.operations.extend([failed, failed, [op("Succeeded")]])
    record = []
    assert create(logger, record) is True
    assert record[2] == {"vnet_subnet_ip": "10.0.2.6"} and len(record) == 4
    deployments = sdk.called("create_virtual_machine_deployment")
    assert len(deployments) == 3
    assert sdk.deployed_ips == ["10.0.2.4", "10.0.2.5", "10.0.2.6"]
    assert [m for m in messages(caplog) if m.startswith("try new")] == [
        "try new vnet_subnet_ip: 10.0.2.5",
        "try new vnet_subnet_ip: 10.0.2.6",
    ]


def test_address_allocation_gives_up_after_255_attempts(instance_env, sdk, logger, caplog):
    sdk.operations.extend([[op("Failed", ALLOC)]] * 256)
    record = []
    assert create(logger, record) is False
    deployments = sdk.called("create_virtual_machine_deployment")
    assert len(deployments) == 255
    assert messages(caplog, logging.ERROR)[-1] == "Azure timeout create_virtual_machine_deployment"
    # no address arithmetic holds the address inside the subnet
    assert sdk.deployed_ips[-1] == "10.0.3.2"  # base + 258
    assert record[2] == {"vnet_subnet_ip": "10.0.3.3"}
    assert len(record) == 3


@pytest.mark.parametrize(
    "answers, error",
    [
        ([op("Failed")], "create_virtual_machine_deployment wait_for_async failed. \n"),
        # an error code other than the allocation failure is a failed deployment
        ([op("Failed", "BadRequest")], "create_virtual_machine_deployment failed with error code BadRequest"),
    ],
)
def test_a_failed_deployment_is_refused(instance_env, sdk, logger, caplog, answers, error):
    sdk.operations.append(answers)
    assert create(logger, []) is False
    assert messages(caplog, logging.ERROR)[-1] == error
    assert sdk.called("get_deployment_by_name") == []


def test_a_deployment_call_that_raises(instance_env, sdk, logger, caplog, capsys):
    sdk.fail("create_virtual_machine_deployment", AzureHttpError("Conflict: role exists", 409))
    assert create(logger, []) is False
    first, second = messages(caplog, logging.ERROR)
    assert first == "create_virtual_machine_deployment exception. \nConflict: role exists"
    assert second.startswith("Traceback") and "AzureConflictHttpError" in second
    no_password_anywhere(caplog, capsys)


def test_vm_that_does_not_become_ready(instance_env, sdk, clock, logger, caplog):
    sdk.deployments = [deployment("Starting")]
    record = []
    assert create(logger, record) is False
    assert messages(caplog, logging.ERROR)[-1] == "wait_for_vm_to_be_ready failed."
    assert len(record) == 3


@pytest.mark.parametrize(
    "change, error, made",
    [
        (lambda mp, sdk: mp.setenv("INSTANCE_USER_PASSWORD", ""), "INSTANCE_USER_PASSWORD is not set. Abort ...", []),
        (lambda mp, sdk: mp.delenv("INSTANCE_USER_PASSWORD"), "INSTANCE_USER_PASSWORD is not set. Abort ...", []),
        (
            lambda mp, sdk: mp.setitem(__import__("tests.main").main.variables, "azure_cert_path", ""),
            "azure account information is incomplete. Abort ...",
            [],
        ),
        (
            lambda mp, sdk: sdk.fail("list_locations", AzureHttpError("Forbidden", 403)),
            "Azure API for kt-test-account doesn't work. Please check again. Abort.",
            ["list_locations"],
        ),
        (
            lambda mp, sdk: setattr(sdk, "site_names", ["other---10-2-0-5"]),
            "VNet web---10-2-0-5 does not exist. Please check again. Abort",
            ["list_locations", "list_virtual_network_sites"],
        ),
        (
            lambda mp, sdk: mp.delenv("KT_GATEWAY_IMAGE_URL"),
            "Can not find the cloud gateway image name, exiting...",
            ["list_locations", "list_virtual_network_sites"],
        ),
        (
            lambda mp, sdk: sdk.images.clear(),
            "Can not load the Azure cloud gateway image gw-7-West-US",
            ["list_locations", "list_virtual_network_sites", "get_os_image"],
        ),
        (
            lambda mp, sdk: sdk.images.update({"gw-7-West-US": NS(location="west us", media_link=IMAGE_URL)}),
            "Vnet Region West US is different from image location west us. Please download Skyvane gateway image"
            " to the Vnet region storage through Skyvane Onboarding. Abort. ",
            ["list_locations", "list_virtual_network_sites", "get_os_image"],
        ),
    ],
)
def test_refusals_before_anything_is_made(instance_env, sdk, logger, caplog, monkeypatch, change, error, made):
    change(monkeypatch, sdk)
    record = []
    assert create(logger, record) is False
    assert messages(caplog, logging.ERROR)[-1] == error
    assert sdk.names() == made
    assert record == [{"service_name": "INST-1-7"}]


def test_existing_cloud_service_is_used(instance_env, sdk, logger):
    sdk.services = ["INST-1-7"]
    assert create(logger, []) is True
    assert sdk.called("create_hosted_service") == []
    assert sdk.called("create_virtual_machine_deployment")[0][2]["service_name"] == "INST-1-7"


def test_failed_cloud_service_gives_back_the_reserved_address(instance_env, sdk, logger, caplog):
    sdk.fail("create_hosted_service", AzureHttpError("quota exceeded", 409))
    record = []
    assert create(logger, record) is False
    assert sdk.names()[-2:] == ["create_hosted_service", "delete_reserved_ip_address"]
    assert sdk.called("delete_reserved_ip_address")[0][1] == ("ip-" + VNET,)
    assert messages(caplog, logging.ERROR) == ["the cloud service name INST-1-7 already exists. abort"]
    assert len(record) == 2


def test_a_vnet_without_subnets_reaches_the_caller(instance_env, sdk, logger):
    instance_env.set_sites((VNET, "West US", "10.0.0.0/16", []))
    with pytest.raises((KeyError, TypeError, IndexError)):
        create(logger, [])
    assert sdk.called("create_reserved_ip_address") == []


# ---------------------------------------------------------------- clean-up


@pytest.fixture
def cleanup_env(sdk, clock, monkeypatch):
    monkeypatch.syspath_prepend(str(__import__("pathlib").Path(__file__).resolve().parents[1]))
    import tests.main

    monkeypatch.setitem(tests.main.variables, "azure_cert_path", "/no/such/cert.pem")  # the double opens nothing
    sdk.services = ["other", "INST-1-7"]
    return sdk


class MessageError(Exception):
    def __init__(self, text, message):
        super().__init__(text)
        self.message = message


def clean(logger, name="INST-1-7"):
    return lo.cleanup_vnet_resources(logger, "web", "West US", [{"service_name": name}])


def test_cleanup_success(cleanup_env, clock, logger, caplog):
    cleanup_env.properties = NS(deployments=[NS(role_list=[1, 2])])
    assert clean(logger, " INST-1-7 ") is True
    assert messages(caplog) == [
        "cleanup_vnet_resources web",
        "cloud_service_name is  INST-1-7 ",
        "Connect to Azure West US",
        "Azure API for kt-test-account works",
        "Cloud Service INST-1-7 is found... Proceed to deletion...",
        "cleanup_vnet_resources get_hosted_service_properties done",
        "found disk INST-1-7-INST-1-7-0-201.  Need to delete it....",
        "found disk INST-1-7-INST-1-7-0-201.  Need to delete it....",
        "call sms.delete_deployment(INST-1-7, INST-1-7)...",
        "call sms.delete_hosted_service(INST-1-7)...",
        "sms.delete_hosted_service(INST-1-7) is DONE...",
        "Delete reserved IP address ip-web---10-2-0-5....",
        "Delete reserved IP address ip-web---10-2-0-5 DONE....",
    ]
    assert cleanup_env.called("get_hosted_service_properties")[0][1] == ("INST-1-7", True)
    assert cleanup_env.called("delete_deployment")[0][1] == ("INST-1-7", "INST-1-7")
    assert cleanup_env.called("delete_reserved_ip_address")[0][1] == ("ip-" + VNET,)
    assert clock.sleeps == []


def test_cleanup_of_an_unknown_service(cleanup_env, logger, caplog):
    cleanup_env.disk_name = "unrelated"
    assert clean(logger, "inst-1-7") is False
    assert messages(caplog, logging.ERROR) == ["the cloud service inst-1-7 does not exist. abort"]
    assert not [n for n in cleanup_env.names() if n.startswith("delete")]


def test_cleanup_retries(cleanup_env, clock, logger, caplog):
    cleanup_env.fail("list_hosted_services", MessageError("e1", "busy 1"), AzureHttpError("busy 2", 503))
    cleanup_env.fail("get_hosted_service_properties", AzureHttpError("busy 3", 503))
    cleanup_env.operations.append([op("Failed")])  # the deployment delete's wait: the clean-up goes on
    cleanup_env.disk_name = "no pattern here"
    assert clean(logger) is True
    assert messages(caplog, logging.ERROR) == [
        "busy 1",
        "busy 2",
        "the cloud service INST-1-7 does not exist. abort",
        "Asynchronous operation did not succeed.....Failed",
    ]
    assert clock.sleeps == [5, 5, 5]
    assert not [m for m in messages(caplog) if m.startswith("found disk")]


def test_reserved_address_that_does_not_exist_ends_at_once(cleanup_env, clock, logger, caplog):
    cleanup_env.fail("delete_reserved_ip_address", AzureHttpError("The reserved IP ip-web does not exist.", 404))
    assert clean(logger) is False
    assert len(cleanup_env.called("delete_reserved_ip_address")) == 1 and clock.sleeps == []
    assert cleanup_env.called("delete_hosted_service")


def test_reserved_address_deletion_times_out(cleanup_env, clock, logger, caplog):
    cleanup_env.fail("delete_reserved_ip_address", *[AzureHttpError("conflict", 409)] * 120)
    assert clean(logger) is False
    assert len(cleanup_env.called("delete_reserved_ip_address")) == 120 and clock.sleeps == [5] * 120
    assert messages(caplog, logging.ERROR)[-1] == "Timeout delete_reserved_ip_address"


@pytest.mark.parametrize(
    "name, error, left",
    [
        ("delete_deployment", "cloud_service_name INST-1-7 not found with exception gone...", "delete_deployment"),
        ("delete_hosted_service", "cloud_service_name INST-1-7 not found", "delete_hosted_service"),
    ],
)
def test_cleanup_stops_at_a_failed_deletion(cleanup_env, logger, caplog, name, error, left):
    cleanup_env.fail(name, AzureHttpError("gone", 404))
    assert clean(logger) is False
    assert messages(caplog, logging.ERROR) == [error]
    assert cleanup_env.names()[-1] == left


def test_cleanup_refused_when_the_api_does_not_answer(cleanup_env, logger, caplog):
    cleanup_env.fail("list_locations", AzureHttpError("Forbidden", 403))
    assert clean(logger) is False
    assert messages(caplog, logging.ERROR) == ["Azure API for kt-test-account doesn't work. Please check again. Abort"]
    assert cleanup_env.names() == ["list_locations"]
