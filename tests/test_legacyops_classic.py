"""Legacy VNet utilities: the classic network configuration read and written
over the module's own HTTPS exchange, the SDK probes and the sandbox VNets,
against the loopback fake of the classic endpoint with the real classic SDK."""
import logging
import re
import socket
import ssl
import types

import pytest
import requests
from azure.common import AzureHttpError

import kt.arm.lib.legacyops as lo
from fakes.classic import FakeClassic, classic, error_body, network_config_xml  # noqa: F401  (fixture)
from fakes.tls import make_client_tls

LOG = "legacy-test"
WEB = ("web---10-2-0-5", "West US", "10.1.0.0/16", [("public-1", "10.1.0.0/24")])
DB = ("db---10-2-0-5", "East US", "10.9.0.0/16", [("a", "10.9.1.0/24"), ("b", "10.9.2.0/24")])


@pytest.fixture
def logger(caplog):
    caplog.set_level(logging.DEBUG, logger=LOG)
    return logging.getLogger(LOG)


def messages(caplog, level=None):
    return [r.getMessage() for r in caplog.records if r.name == LOG and (level is None or r.levelno == level)]


def read_all(classic, logger):
    return lo.get_all_existing_vnets_json_from_azure(logger, classic.subscription_id, str(classic.tls.client_file))


def read_one(classic, logger, name):
    return lo.get_existing_vnet_json_from_azure(logger, classic.subscription_id, str(classic.tls.client_file), name)


def sites_of(doc):
    return doc["NetworkConfiguration"]["VirtualNetworkConfiguration"]["VirtualNetworkSites"]["VirtualNetworkSite"]


# ---------------------------------------------------------------- reads


def test_no_configuration_yet_reads_as_the_empty_document(classic, logger, caplog):
    assert read_all(classic, logger) == lo.get_empty_vnet_json()
    assert messages(caplog, logging.INFO)[0] == "original xml:"
    assert messages(caplog)[-1] == "get_all_existing_vnets_json_from_azure has no existing VNet"
    assert read_one(classic, logger, "web---10-2-0-5") == {}
    with pytest.raises(KeyError):
        lo.get_vnet_subnets_in_azure(logger, classic.subscription_id, str(classic.tls.client_file), "web---10-2-0-5")


def test_one_site_becomes_a_list_of_one(classic, logger, caplog):
    classic.set_sites(WEB)
    doc = read_all(classic, logger)
    assert sites_of(doc) == [
        {
            "@name": "web---10-2-0-5",
            "@Location": "West US",
            "AddressSpace": {"AddressPrefix": "10.1.0.0/16"},
            "Subnets": {"Subnet": {"@name": "public-1", "AddressPrefix": "10.1.0.0/24"}},
        }
    ]
    labels = [m for m in messages(caplog) if m in ("original xml:", "original vnet json", "new node json", "final vnet json")]
    assert labels == ["original xml:", "original vnet json", "new node json", "final vnet json"]
    # the raw body is logged as received
    assert caplog.records[1].msg == classic.network_config


def test_several_sites_come_back_unchanged(classic, logger, caplog):
    classic.set_sites(WEB, DB)
    doc = read_all(classic, logger)
    assert [s["@name"] for s in sites_of(doc)] == ["web---10-2-0-5", "db---10-2-0-5"]
    assert "new node json" not in messages(caplog)


@pytest.mark.parametrize(
    "sites, wanted, subnets, stdout, error_lines",
    [
        # the only site, one subnet: its name is logged at ERROR
        ((WEB,), "web---10-2-0-5", [("public-1", "10.1.0.0/24")], "", ["public-1"]),
        # one subnet of a site in a list: its name goes to standard output
        ((DB, WEB), "web---10-2-0-5", [("public-1", "10.1.0.0/24")], "public-1\n", []),
        # two subnets, in document order
        ((WEB, DB), "db---10-2-0-5", [("a", "10.9.1.0/24"), ("b", "10.9.2.0/24")], "", []),
    ],
)
def test_one_site_read_and_rebuilt(classic, logger, caplog, capsys, sites, wanted, subnets, stdout, error_lines):
    classic.set_sites(*sites)
    site = read_one(classic, logger, wanted)
    assert site["@name"] == wanted
    assert [(s["@name"], s["AddressPrefix"]) for s in site["Subnets"]["Subnet"]] == subnets
    assert capsys.readouterr().out == stdout
    assert messages(caplog, logging.ERROR) == error_lines
    found = lo.get_vnet_subnets_in_azure(logger, classic.subscription_id, str(classic.tls.client_file), wanted)
    assert found == site["Subnets"]["Subnet"]


@pytest.mark.parametrize("sites", [(WEB,), (WEB, DB)])
@pytest.mark.parametrize("name", ["nosuch", "WEB---10-2-0-5", "web"])
def test_a_name_no_site_has_reads_as_an_empty_map(classic, logger, sites, name):
    classic.set_sites(*sites)
    assert read_one(classic, logger, name) == {}


def test_empty_sites_element(classic, logger):
    classic.set_sites()
    doc = read_all(classic, logger)
    assert doc["NetworkConfiguration"]["VirtualNetworkConfiguration"]["VirtualNetworkSites"] is None
    assert read_one(classic, logger, "web---10-2-0-5") == {}
    # what the removal of the last sandbox leaves: removing again writes it back unchanged
    assert lo.remove_vnet_in_azure(logger, "web---10-2-0-5") is True
    assert classic.sites() == [] and classic.received("PUT")[-1].body != b""


def test_requests_carry_the_headers_and_the_client_certificate(classic, logger):
    classic.set_sites(WEB)
    doc = read_all(classic, logger)
    assert lo.set_vnets_in_azure(logger, classic.subscription_id, str(classic.tls.client_file), doc)
    get, put = classic.requests
    for request in (get, put):
        assert request.path == "/%s/services/networking/media" % classic.subscription_id
        assert request.header("x-ms-version") == "2015-04-01"
        assert request.header("Content-Type") == "text/plain"
        assert request.client == "kt test client"
    assert (get.method, get.body, put.method) == ("GET", b"", "PUT")
    assert not put.body.startswith(b"<?xml")


# ---------------------------------------------------------------- error replies


def test_an_error_reply_is_raised_not_read_as_no_configuration(classic, logger):
    classic.set_sites(WEB)
    cert = str(classic.tls.client_file)
    for read in (
        lambda: lo.get_all_existing_vnets_json_from_azure(logger, "0000-other-subscription", cert),
        lambda: lo.get_existing_vnet_json_from_azure(logger, "0000-other-subscription", cert, "web---10-2-0-5"),
    ):
        with pytest.raises(AzureHttpError) as caught:
            read()
        assert caught.value.status_code == 403
        assert "ForbiddenError" in str(caught.value)
    classic.fail("GET", "/media", 500, "Internal Server Error", error_body("InternalError", "try later"))
    with pytest.raises(AzureHttpError):
        read_all(classic, logger)
    # a later write therefore never replaces the configuration with an empty one
    assert classic.received("PUT") == []


def test_a_success_body_that_mentions_the_marker_is_a_document(classic, logger):
    classic.set_sites(("ResourceNotFound", "West US", "10.1.0.0/16", [("s", "10.1.0.0/24")]))
    assert sites_of(read_all(classic, logger))[0]["@name"] == "ResourceNotFound"
    assert read_one(classic, logger, "ResourceNotFound")["@name"] == "ResourceNotFound"


def test_a_write_not_accepted_is_false(classic, logger, caplog):
    classic.fail("PUT", "/media", 200, "OK")
    assert not lo.set_vnets_in_azure(logger, classic.subscription_id, str(classic.tls.client_file), lo.get_empty_vnet_json())
    assert messages(caplog, logging.ERROR) == ["set_vnets_in_azure failed"]


def test_a_client_without_the_authoritys_certificate_is_refused(classic, logger, tmp_path):
    stranger = make_client_tls(tmp_path / "other")  # a certificate of another authority
    with pytest.raises((ssl.SSLError, ConnectionError)):
        lo.get_all_existing_vnets_json_from_azure(logger, classic.subscription_id, str(stranger.client_file))
    # and a client with no certificate at all
    import http.client

    context = ssl.create_default_context(cafile=str(classic.tls.server.ca_file))
    connection = http.client.HTTPSConnection(classic.host, context=context, timeout=5)
    with pytest.raises((ssl.SSLError, ConnectionError)):
        connection.request("GET", "/%s/services/networking/media" % classic.subscription_id)
        connection.getresponse()
    assert all(r.client == "kt test client" for r in classic.requests)


@pytest.mark.parametrize(
    "trust, read, refusal",
    [
        ("SSL_CERT_FILE", lambda c, log: read_all(c, log), ssl.SSLCertVerificationError),
        ("SSL_CERT_FILE", lambda c, log: read_one(c, log, "web---10-2-0-5"), ssl.SSLCertVerificationError),
        ("REQUESTS_CA_BUNDLE", lambda c, log: lo.vnet_name_in_azure(c.subscription_id, str(c.tls.client_file), "web"),
         requests.exceptions.SSLError),
    ],
    ids=["all-sites", "one-site", "sdk"],
)
def test_an_untrusted_server_is_refused(classic, logger, monkeypatch, tmp_path, trust, read, refusal):
    # The endpoint shows a certificate of an authority nobody asked to trust.
    classic.set_sites(WEB)
    monkeypatch.setenv(trust, str(make_client_tls(tmp_path / "other").server.ca_file))
    with pytest.raises(refusal):
        read(classic, logger)
    assert classic.requests == []


def entity_expansion_document(levels=6):
    """The network configuration with a site name made of nested entities:
    expanded, each level multiplies the text tenfold."""
    entities = ['<!ENTITY e0 "sbx">'] + [
        '<!ENTITY e%d "%s">' % (i, "&e%d;" % (i - 1) * 10) for i in range(1, levels + 1)]
    xml = network_config_xml(("&e%d;" % levels, "West US", "10.1.0.0/16", [("s", "10.1.0.0/24")])).decode()
    xml = xml.replace("&amp;e%d;" % levels, "&e%d;" % levels)
    return ('<?xml version="1.0"?>\n<!DOCTYPE NetworkConfiguration [%s]>\n' % "".join(entities) + xml).encode()


def entity_allowing_parser(monkeypatch):
    """xmltodict as a version would be whose default expands entities."""
    import xmltodict

    def parse(xml_input, disable_entities=False, **kwargs):
        return xmltodict.parse(xml_input, disable_entities=disable_entities, **kwargs)

    monkeypatch.setattr(lo, "xmltodict", types.SimpleNamespace(parse=parse, unparse=xmltodict.unparse))


@pytest.mark.parametrize("parser", ["installed", "entity-allowing-default"])
@pytest.mark.parametrize("read", [read_all, lambda c, log: read_one(c, log, "sbx")], ids=["all-sites", "one-site"])
def test_a_document_declaring_entities_is_refused(classic, logger, monkeypatch, parser, read):
    # Entity expansion makes a small reply a huge document: the readers say
    # explicitly that a network configuration declares no entities.
    if parser != "installed":
        entity_allowing_parser(monkeypatch)
    classic.network_config = entity_expansion_document()
    with pytest.raises(ValueError, match="entities are disabled"):
        read(classic, logger)


def test_a_silent_endpoint_times_out(classic, logger, monkeypatch):
    with socket.create_server(("127.0.0.1", 0)) as silent:
        monkeypatch.setenv("KT_CLASSIC_MANAGEMENT_HOST", "127.0.0.1:%d" % silent.getsockname()[1])
        monkeypatch.setattr(lo, "MS_MANAGEMENT_TIMEOUT", 0.3)
        with pytest.raises(TimeoutError):
            read_all(classic, logger)


@pytest.mark.parametrize("host", ["https://127.0.0.1", "127.0.0.1:0", "host:port", "a/b", ":443"])
def test_a_management_host_that_is_no_host_is_refused(classic, logger, monkeypatch, host):
    monkeypatch.setenv("KT_CLASSIC_MANAGEMENT_HOST", host)
    with pytest.raises(ValueError, match="KT_CLASSIC_MANAGEMENT_HOST"):
        read_all(classic, logger)
    with pytest.raises(ValueError, match="KT_CLASSIC_MANAGEMENT_HOST"):
        lo.azure_api_works(logger, "acct", classic.subscription_id, str(classic.tls.client_file))
    assert classic.requests == []


# ---------------------------------------------------------------- probes


def test_api_probe(classic, logger, caplog):
    cert = str(classic.tls.client_file)
    assert lo.azure_api_works(logger, "acct", classic.subscription_id, cert)
    assert classic.received("GET", "/locations")[0].client == "kt test client"
    classic.fail("GET", "/locations", 500, "Internal Server Error", error_body("InternalError", "down"))
    assert not lo.azure_api_works(logger, "acct", classic.subscription_id, cert)
    assert messages(caplog) == ["Azure API for acct works", "Azure API for acct doesn't work"]
    assert all(r.levelno == logging.DEBUG for r in caplog.records if r.name == LOG)


@pytest.mark.parametrize(
    "name, found",
    [("web", True), ("web---10-2-0-5", False), ("WEB", False), ("db", False)],
)
def test_name_probe_adds_the_local_suffix(classic, name, found):
    classic.set_sites(WEB, ("web---10-2-0-5---10-2-0-5x", "West US", "10.3.0.0/16", [("s", "10.3.0.0/24")]))
    assert lo.vnet_name_in_azure(classic.subscription_id, str(classic.tls.client_file), name) is found


# ---------------------------------------------------------------- redirects


@pytest.fixture
def elsewhere(classic):
    """A second endpoint that trusts the same client certificate: where a
    redirect of the first one points."""
    other = FakeClassic(classic.tls).start()
    yield other
    other.stop()


@pytest.mark.parametrize("status", [301, 302, 303, 307, 308])
def test_the_sdk_client_follows_no_redirect(classic, elsewhere, logger, status):
    # A redirect would take the client certificate, and a deployment body
    # with the instance password, to the host it names.
    cert = str(classic.tls.client_file)
    target = "https://%s/%s/services/networking/virtualnetwork" % (elsewhere.host, classic.subscription_id)
    classic.redirect("GET", "/services/networking/virtualnetwork", status, target)
    with pytest.raises(AzureHttpError, match=re.escape(elsewhere.host)) as caught:
        lo.vnet_name_in_azure(classic.subscription_id, cert, "web")
    assert caught.value.status_code == status
    classic.redirect("GET", "/locations", status, "https://%s/%s/locations" % (elsewhere.host, classic.subscription_id))
    assert lo.azure_api_works(logger, "acct", classic.subscription_id, cert) is False
    assert elsewhere.requests == []


def test_a_deployment_body_is_not_sent_on_by_a_redirect(classic, elsewhere, monkeypatch):
    made = []

    def keep(*args, **kwargs):
        made.append(real(*args, **kwargs))
        return made[-1]

    real = lo.ServiceManagementService
    monkeypatch.setattr(lo, "ServiceManagementService", keep)
    assert lo.vnet_name_in_azure(classic.subscription_id, str(classic.tls.client_file), "web") is False
    path = "/%s/services/hostedservices/inst-1/deployments" % classic.subscription_id
    classic.redirect("POST", "/deployments", 307, "https://%s%s" % (elsewhere.host, path))
    with pytest.raises(AzureHttpError, match=re.escape(elsewhere.host)):
        made[0].perform_post(path, "<UserPassword>Inst-Passw0rd!x9</UserPassword>")
    assert [r.method for r in classic.received(path_end="/deployments")] == ["POST"]
    assert elsewhere.requests == []


# ---------------------------------------------------------------- sandbox VNets


def test_sandbox_life_cycle(classic, logger, caplog):
    classic.set_sites(DB)
    assert lo.create_vnet_sandbox(logger, "web", "West US", "10.1.0.0/16") is True
    assert classic.sites() == [DB, ("web---10-2-0-5", "West US", "10.1.0.0/16", [("public-1", "10.1.0.0/16")])]
    own = [
        "Connect to Azure West US",
        "create subnet public-1 - 10.1.0.0/16",
        "calling add_new_vnet_in_azure web, West US, 10.1.0.0/16...",
        "add_new_vnet_in_azure get_all_existing_vnets_json_from_azure",
        "add_new_vnet_in_azure add_one_vnet_json",
        "add_new_vnet_in_azure passed.",
        "Azure vnet creation succeeded ......",
        "about to return from create_vnet_sandbox ...",
    ]
    assert [m for m in messages(caplog) if m in own] == own

    # the name is taken now
    puts = len(classic.received("PUT"))
    assert lo.create_vnet_sandbox(logger, "web", "West US", "10.1.0.0/16") is False
    assert messages(caplog, logging.ERROR)[-1] == "VNET web has already been taken, please use a different name."
    assert len(classic.received("PUT")) == puts

    assert lo.remove_vnet_in_azure(logger, "web---10-2-0-5") is True
    assert classic.sites() == [DB]
    assert messages(caplog)[-1] == "remove_vnet_in_azure web---10-2-0-5 passed....."


def test_sandbox_in_a_subscription_without_configuration(classic, logger):
    assert lo.create_vnet_sandbox(logger, "web", "West US", "10.1.0.0/16") is True
    assert [s[0] for s in classic.sites()] == ["web---10-2-0-5"]


@pytest.mark.parametrize("key", ["azure_subscription_id", "azure_cert_path", "azure_account_name"])
def test_sandbox_refused_on_incomplete_settings(classic, logger, caplog, monkeypatch, key):
    from tests.main import variables

    monkeypatch.setitem(variables, key, "")
    assert lo.create_vnet_sandbox(logger, "web", "West US", "10.1.0.0/16") is False
    assert messages(caplog, logging.ERROR) == ["azure account information is incomplete. Abort ..."]
    assert classic.requests == []


def test_sandbox_refused_when_the_api_does_not_answer(classic, logger, caplog):
    classic.fail("GET", "/locations", 503, "Service Unavailable")
    assert lo.create_vnet_sandbox(logger, "web", "West US", "10.1.0.0/16") is False
    assert messages(caplog, logging.ERROR) == ["Azure API for kt-test-account doesn't work. Please check again. Abort."]
    assert classic.received("GET", "/media") == []


def test_sandbox_creation_failed_write(classic, logger, caplog):
    classic.fail("PUT", "/media", 400, "Bad Request", error_body("BadRequest", "overlapping address space"))
    assert lo.create_vnet_sandbox(logger, "web", "West US", "10.1.0.0/16") is False
    assert messages(caplog, logging.ERROR) == [
        "set_vnets_in_azure failed",
        "add_new_vnet_in_azure failed. Abort.",
        "vnet web creation failed....",
    ]
    assert classic.network_config is None


def test_add_with_no_subnets_and_remove_of_an_absent_name(classic, logger):
    cert = str(classic.tls.client_file)
    assert lo.add_new_vnet_in_azure(logger, classic.subscription_id, cert, "bare", "West US", "10.4.0.0/16", [])
    assert classic.sites() == [("bare---10-2-0-5", "West US", "10.4.0.0/16", [])]
    stored = classic.network_config
    # an absent name: the configuration is written back unchanged
    assert lo.remove_vnet_in_azure(logger, "bare") is True
    assert classic.received("PUT")[-1].body == stored
