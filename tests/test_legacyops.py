"""Legacy VNet utilities: the module's bindings, its address and name helpers,
the network-configuration document, and the connectivity checks against the
test suite's SSH double."""
import copy
import logging
from pathlib import Path

import pytest
import xmltodict

import kt.arm.lib.legacyops as lo

ROOT = Path(__file__).resolve().parents[1]
LOG = "legacy-test"


@pytest.fixture
def logger(caplog):
    caplog.set_level(logging.DEBUG, logger=LOG)
    return logging.getLogger(LOG)


@pytest.fixture
def settings(monkeypatch):
    """The test settings of `tests.main`, changes undone after the test."""
    monkeypatch.syspath_prepend(str(ROOT))
    import tests.main

    monkeypatch.setattr(tests.main, "variables", dict(tests.main.variables))
    return tests.main.variables


def messages(caplog, level=None):
    return [r.getMessage() for r in caplog.records if r.name == LOG and (level is None or r.levelno == level)]


# ---------------------------------------------------------------- the module


def test_test_settings_are_this_suites(settings):
    import tests.main

    assert Path(tests.main.__file__).resolve() == ROOT / "tests" / "main.py"
    assert set(settings) == {"skyvane_ip", "azure_subscription_id", "azure_cert_path", "azure_account_name"}


def test_imports_without_the_test_suite_modules(python_run):
    # run outside the checkout: neither tests.main nor the SSH helpers are there
    result = python_run(
        """
        import logging, kt.arm.lib.legacyops as lo
        print(lo.SHORT_COUNTER, lo.LONG_COUNTER, lo.MS_MANAGEMENT_HOST, lo.ServiceManagementService.__name__)
        print(lo.ipstring_to_int("10.0.0.1"))
        for call in (lambda: lo.get_vnet_name_with_local_ip("web"),
                     lambda: lo.create_vnet_sandbox(logging.getLogger("x"), "web", "West US", "10.0.0.0/16"),
                     lambda: lo.ping_between_vm(logging.getLogger("x"), "web", "1.2.3.4", "u")):
            try:
                call()
            except ImportError as error:
                print("ImportError", error.name)
        """
    )
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0] == "120 300 management.core.windows.net ServiceManagementService"
    assert lines[1] == str(10 << 24 | 1)
    assert lines[2:] == ["ImportError tests", "ImportError tests", "ImportError tests"]


def test_route_table_template():
    assert lo.rtb_xml_template == (
        '\n<RouteTable xmlns="http://schemas.microsoft.com/windowsazure">\n'
        "        <Name>R0uTeTaBlEnAmE</Name>\n"
        "        <Label>R0uTeTaBlEnAmElAbEl</Label>\n"
        "        <Location>R0uTeTaBlEnAmEl0CaTi0N</Location>\n"
        "</RouteTable>"
    )


# ---------------------------------------------------------------- addresses and names


@pytest.mark.parametrize(
    "text, number",
    [("0.0.1.4", 260), ("0.0.0.0", 0), ("255.255.255.255", 4294967295), ("10.2.0.5", 167903237)],
)
def test_address_conversions(text, number):
    assert lo.ipstring_to_int(text) == number
    assert lo.int_to_ipstring(number) == text


@pytest.mark.parametrize(
    "call, result",
    [
        (lambda: lo.ipstring_to_int("1.2.3.4.5"), lo.ipstring_to_int("1.2.3.4")),
        (lambda: lo.ipstring_to_int("1.2.3.300"), lo.ipstring_to_int("1.2.4.44")),
        (lambda: lo.int_to_ipstring(4294967296), "256.65536.16777216.4294967296"),  # parts are not cut
        (lambda: lo.cidrstring_to_ipint("10.1.2.0/24", 4), lo.ipstring_to_int("10.1.2.4")),
        (lambda: lo.cidrstring_to_ipint("10.1.2.99/28", "5"), lo.ipstring_to_int("10.1.2.5")),
        (lambda: lo.calculate_vpc_subnet_bitlen(24), 2),
        (lambda: lo.calculate_vpc_subnet_bitlen(24.0), 2),
        (lambda: lo.calculate_vpc_subnet_bitlen(23), 3),
        (lambda: lo.calculate_vpc_subnet_bitlen(22), 4),
        (lambda: lo.calculate_vpc_subnet_bitlen(25), 4),
        (lambda: lo.calculate_vpc_subnet_bitlen("24"), 4),
    ],
)
def test_address_arithmetic(call, result):
    assert call() == result


@pytest.mark.parametrize("text, error", [("1.2.3", IndexError), ("1.2.x.4", ValueError)])
def test_address_errors(text, error):
    with pytest.raises(error):
        lo.ipstring_to_int(text)


@pytest.mark.parametrize(
    "name, error",
    [
        ("vnet-1", None),
        ("a,b", None),
        ("a" * 15, None),
        ("", None),
        ("a" * 16, "VNet name cannot exceed 15 characters"),
        ("my_vnet", "VNet name should not contain special characters. Aborting..."),
        ("a.b", "VNet name should not contain special characters. Aborting..."),
        ("a\\b", "VNet name should not contain special characters. Aborting..."),
        ("a\tb", "VNet name should not contain special characters. Aborting..."),
        ("a\u00a0b", "VNet name should not contain special characters. Aborting..."),
        ("a !", "VNet name should not contain special characters. Aborting..."),
        ("a b", "VNet name should not contain white space.  Aborting..."),
    ],
)
def test_vnet_name_check(logger, caplog, name, error):
    assert lo.validate_vnet_name(logger, name) is (error is None)
    assert messages(caplog, logging.INFO) == ["validate_vnet_name vnet_name=" + name]
    assert messages(caplog, logging.ERROR) == ([error] if error else [])


@pytest.mark.parametrize(
    "name, classic",
    [("web", "web---10-2-0-5"), ("web---10-2-0-5", "web---10-2-0-5"), ("a---b", "a---b")],
)
def test_classic_vnet_name(settings, name, classic):
    assert lo.get_vnet_name_with_local_ip(name) == classic


def test_classic_vnet_name_reads_the_setting_each_time(settings):
    del settings["skyvane_ip"]
    with pytest.raises(KeyError):
        lo.get_vnet_name_with_local_ip("web---10-2-0-5")


@pytest.mark.parametrize(
    "url, name",
    [
        ("https://store1.blob.core.windows.net/vhds/gateway-2024.vhd", "gateway-2024"),
        ("https://store1.blob.core.windows.net/vhds/gw.v2.vhd", "v2"),
        ("https://store1.blob.core.windows.net/vhds/gw.vhd\nsecond line.x", "gw"),
        ("no-dot-at-all", ""),
        (None, ""),
    ],
)
def test_image_name(logger, caplog, monkeypatch, url, name):
    if url is None:
        monkeypatch.delenv("KT_GATEWAY_IMAGE_URL", raising=False)
    else:
        monkeypatch.setenv("KT_GATEWAY_IMAGE_URL", url)
    assert lo.get_image_name(logger) == name
    if name:
        assert messages(caplog) == ["image name " + name]
    else:
        assert messages(caplog, logging.ERROR) == ["skyvane azure image file parsing error, exiting..."]


# ---------------------------------------------------------------- the document


def test_empty_documents_are_independent():
    first, second = lo.get_empty_vnet_json(), lo.get_empty_vnet_json()
    first["NetworkConfiguration"]["VirtualNetworkConfiguration"]["VirtualNetworkSites"]["VirtualNetworkSite"].append(1)
    assert second["NetworkConfiguration"]["VirtualNetworkConfiguration"]["VirtualNetworkSites"] == {
        "VirtualNetworkSite": []
    }


def test_site_builders(settings, logger, caplog):
    subnets = [{"name": "a", "AddressPrefix": "10.1.1.0/24"}, {"name": "b", "AddressPrefix": "10.1.2.0/24"}]
    site = lo.form_new_vnet_json_with_vnet_name_with_local_ip(logger, "web", "West US", "10.1.0.0/16", subnets)
    assert list(site) == ["@name", "@Location", "AddressSpace", "Subnets"]
    assert site == {
        "@name": "web",
        "@Location": "West US",
        "AddressSpace": {"AddressPrefix": "10.1.0.0/16"},
        "Subnets": {"Subnet": [{"@name": "a", "AddressPrefix": "10.1.1.0/24"}, {"@name": "b", "AddressPrefix": "10.1.2.0/24"}]},
    }
    assert messages(caplog) == ["Subnets are %s" % subnets]
    suffixed = lo.form_new_vnet_json_with_vnet_name("web", "West US", "10.1.0.0/16", [])
    assert suffixed["@name"] == "web---10-2-0-5" and suffixed["Subnets"] == {"Subnet": []}
    assert lo.form_new_vnet_json_with_vnet_name("web---10-2-0-5", "x", "y", [])["@name"] == "web---10-2-0-5"
    with pytest.raises(KeyError):
        lo.form_new_vnet_json_with_vnet_name("web", "West US", "10.1.0.0/16", [{"name": "a"}])


def _doc(sites_holder):
    return {"NetworkConfiguration": {"@xmlns": "urn:x", "VirtualNetworkConfiguration": {"VirtualNetworkSites": sites_holder}}}


def _sites(doc):
    return doc["NetworkConfiguration"]["VirtualNetworkConfiguration"]["VirtualNetworkSites"]


@pytest.mark.parametrize(
    "holder, expected",
    [
        ({"VirtualNetworkSite": []}, {"VirtualNetworkSite": ["new"]}),
        ({"VirtualNetworkSite": ["old"]}, {"VirtualNetworkSite": ["old", "new"]}),
        (None, {"VirtualNetworkSite": ["new"]}),
        ({}, {"VirtualNetworkSite": ["new"]}),
        ({"VirtualNetworkSite": None}, {"VirtualNetworkSite": ["new"]}),
        # one site as parsed from XML is kept, not replaced
        ({"VirtualNetworkSite": {"@name": "old"}}, {"VirtualNetworkSite": [{"@name": "old"}, "new"]}),
    ],
)
def test_add_a_site(holder, expected):
    doc = _doc(holder)
    assert lo.add_one_vnet_json(doc, "new") is doc
    assert _sites(doc) == expected


def test_add_needs_the_configuration_levels():
    with pytest.raises(KeyError):
        lo.add_one_vnet_json({"NetworkConfiguration": {}}, "new")


@pytest.mark.parametrize(
    "sites, name, left",
    [
        (["a", "b", "a"], "a", ["b", "a"]),
        (["web---10-2-0-5"], "web", ["web---10-2-0-5"]),
        (["a"], "zz", ["a"]),
        ("a", "a", []),  # one site as parsed from XML
        ("a", "zz", "a"),
    ],
)
def test_remove_a_site(sites, name, left):
    def site(n):
        return {"@name": n}

    entry = [site(n) for n in sites] if isinstance(sites, list) else site(sites)
    doc = _doc({"VirtualNetworkSite": entry})
    assert lo.remove_one_vnet_from_json(doc, name) is doc
    expected = [site(n) for n in left] if isinstance(left, list) else site(left)
    assert _sites(doc)["VirtualNetworkSite"] == expected


def test_document_round_trip_through_xml(settings):
    doc = lo.get_empty_vnet_json()
    assert lo.get_xml_header_length() == 39
    empty = lo.get_xml_from_json(doc)
    assert empty.startswith(
        '<NetworkConfiguration xmlns="http://schemas.microsoft.com/ServiceHosting/2011/07/NetworkConfiguration">'
    )
    assert "<?xml" not in empty
    subnets = [{"name": "a", "AddressPrefix": "10.1.1.0/24"}, {"name": "b", "AddressPrefix": "10.1.2.0/24"}]
    lo.add_one_vnet_json(doc, lo.form_new_vnet_json_with_vnet_name("web", "West US", "10.1.0.0/16", subnets))
    lo.add_one_vnet_json(doc, lo.form_new_vnet_json_with_vnet_name("db", "East US", "10.9.0.0/16", subnets[:1]))
    text = lo.get_xml_from_json(doc)
    assert "\n\t\t\t<VirtualNetworkSite name=\"web---10-2-0-5\" Location=\"West US\">" in text
    back = xmltodict.parse(text, force_list=("VirtualNetworkSite", "Subnet"))
    assert back == doc
    with pytest.raises(ValueError):
        lo.get_xml_from_json({"a": 1, "b": 2})


# ---------------------------------------------------------------- connectivity checks


@pytest.fixture
def ssh(monkeypatch):
    monkeypatch.syspath_prepend(str(ROOT))
    import tests.ssh_helpers as helpers

    helpers.reset()
    yield helpers
    helpers.reset()


def test_ping_from_the_instance_record(ssh, logger, caplog):
    record = [{"service_name": "x"}, {"rsv_ip_addr": "198.51.100.7"}, {"vnet_subnet_ip": "10.1.0.4"}]
    ssh.ping_answer = "3 received"
    assert lo.vpn_ping_user_instance(logger, "web", "192.0.2.10", "ops", "s3cret-ssh", record) == "3 received"
    launch, ping, close = ssh.calls
    assert launch == ("launch", {"host": "192.0.2.10", "username": "ops", "password": True, "key_file": None})
    assert ping[1]["command"] == ["ping", "-c", "10", "10.1.0.4"] and ping[1]["vnet_name"] == "web"
    assert close[1]["client"] is ping[1]["client"] and close[1]["client"].closed
    assert not any("s3cret-ssh" in r.getMessage() for r in caplog.records)


@pytest.mark.parametrize(
    "call",
    [
        lambda lg: lo.vpn_ping_user_instance(lg, "web", "192.0.2.10", "ops", "pw", [{}, {}, {"vnet_subnet_ip": ""}]),
        lambda lg: lo.ping_between_vm(lg, "web", "192.0.2.10", "ops"),
    ],
)
def test_no_address_opens_no_client(ssh, logger, caplog, call):
    assert call(logger) is False
    assert messages(caplog, logging.ERROR) == ["Can't find a user instance in VNet web"]
    assert ssh.calls == []


def test_ping_between_vms_with_a_key_file(ssh, logger):
    ssh.ping_answer = False
    assert lo.ping_between_vm(logger, "web", "192.0.2.10", "ops", instance_ip="10.1.0.5", ssh_key_file="/k/id") is False
    launch, ping, close = ssh.calls
    assert launch[1] == {"host": "192.0.2.10", "username": "ops", "password": False, "key_file": "/k/id"}
    assert ping[1]["command"] == ["ping", "-c", "10", "10.1.0.5"]
    assert close[0] == "close"
    assert lo.ping_between_vm(logger, "web", "192.0.2.10", "ops", "pw", "10.1.0.5", retry=3) is False
    assert ssh.calls[-2][1]["command"] == ["ping", "-c", "3", "10.1.0.5"]


def test_no_client_no_ping(ssh, logger, caplog):
    ssh.launch_answer = False
    record = [{}, {}, {"vnet_subnet_ip": "10.1.0.4"}]
    assert lo.vpn_ping_user_instance(logger, "web", "192.0.2.10", "ops", "pw", record) is False
    assert messages(caplog, logging.ERROR) == ["Failed to ssh into the instance"]
    assert [c[0] for c in ssh.calls] == ["launch"]


@pytest.mark.parametrize("address, count", [("10.1.0.4; reboot", 3), ("10.1.0.4", "3"), ("10.1.0.4", True)])
def test_the_ping_is_built_only_from_an_address_and_a_count(ssh, logger, address, count):
    with pytest.raises(ValueError):
        lo.ping_between_vm(logger, "web", "192.0.2.10", "ops", "pw", address, retry=count)
    assert [c[0] for c in ssh.calls] == ["launch"]


def test_connectivity_checks_need_the_record_position(ssh, logger):
    with pytest.raises(IndexError):
        lo.vpn_ping_user_instance(logger, "web", "192.0.2.10", "ops", "pw", [{"service_name": "x"}])
    assert copy.deepcopy(ssh.calls) == []


# ---------------------------------------------------------------- calls with a secret

SECRET = "Wr0ng-call-s3cret"
LG = logging.getLogger(LOG)


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda: lo.stop_vm("sub", "rg", TENANT_ID="t", CLIENT="c", KEY=SECRET), "missing 1 required argument: 'VM_NAME'"),
        (lambda: lo.start_vm("sub", "rg", "vm", "t", "c", SECRET, "extra"), "takes 6 positional arguments but 7"),
        (
            lambda: lo.del_azure_route_table(LG, "s", "rg", "rt", "r", "t", "c", SECRET, WAIT=True),
            "unexpected keyword argument 'WAIT'",
        ),
        (lambda: lo.vpn_ping_user_instance(LG, "web", "192.0.2.10", "ops", SECRET), "'instance_info'"),
        (lambda: lo.ping_between_vm(LG, "web", "192.0.2.10", "ops", SECRET, ssh_pwd=SECRET), "multiple values for argument 'ssh_pwd'"),
    ],
)
def test_a_wrong_call_is_refused_without_the_secret(ssh, call, error):
    with pytest.raises(TypeError) as caught:
        call()
    assert error in str(caught.value)
    assert SECRET not in str(caught.value)
    assert ssh.calls == []
