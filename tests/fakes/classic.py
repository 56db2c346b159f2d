"""A fake of the classic service-management endpoint on https://127.0.0.1:<port>,
for the legacy VNet utilities.

It requires a client certificate from the test authority (the management
certificate), and serves one subscription's network configuration ("GET";
"PUT" answered 202 "Accepted"; 404 with the code ResourceNotFound while there
is none), its locations and its virtual network sites. Every request is
recorded with its headers and the client certificate's name. Use it through
the `classic` fixture:

    from fakes.classic import classic  # noqa: F401  (the fixture)

    def test_something(classic):
        classic.set_sites(("web---10-2-0-5", "West US", "10.1.0.0/16", [("public-1", "10.1.0.0/24")]))
        ...
        assert classic.requests[-1].method == "GET"

The fixture points the test settings of `tests.main` at the fake's
subscription and at the client certificate, sets the module's management
host to the fake, and has both roads (the module's own HTTPS client and the
classic SDK's requests session) trust the test authority.

State: `network_config` (the stored XML body, bytes, or None while there is
none), `locations`. Scripting, consumed one request at a time before the
normal answer: `fail(method, path_end, status, reason, body, headers)`, and
`redirect(method, path_end, status, location)`. Any other "POST" is answered
404, as an unknown resource.
"""
import ssl
import threading
import xml.etree.ElementTree as ET
from collections import deque
from http.server import BaseHTTPRequestHandler
from pathlib import Path
from typing import NamedTuple, Optional
from xml.sax.saxutils import escape

import pytest

from .controller import server_context, start_server, stop_server
from .tls import make_client_tls

NETCONFIG_NS = "http://schemas.microsoft.com/ServiceHosting/2011/07/NetworkConfiguration"
MANAGEMENT_NS = "http://schemas.microsoft.com/windowsazure"
SUBSCRIPTION = "5f1c7e2a-0000-4000-8000-00000000c1a5"
MEDIA_PATH = "/services/networking/media"
ROOT = Path(__file__).resolve().parents[2]


class Request(NamedTuple):
    method: str
    path: str
    headers: list  # (name, value) pairs in the order received
    body: bytes
    client: Optional[str]  # the common name of the client certificate

    def header(self, name):
        return next((v for k, v in self.headers if k.lower() == name.lower()), None)


class Answer(NamedTuple):
    status: int
    reason: str
    body: bytes
    headers: tuple = ()  # further (name, value) pairs, a redirect's Location for one


def error_body(code, message):
    return (
        '<Error xmlns="%s" xmlns:i="http://www.w3.org/2001/XMLSchema-instance">'
        "<Code>%s</Code><Message>%s</Message></Error>" % (MANAGEMENT_NS, code, escape(message))
    ).encode("utf-8")


def network_config_xml(*sites):
    """A network configuration as the API returns it, from (name, location,
    address space, [(subnet name, prefix), ...]) tuples."""
    parts = []
    for name, location, space, subnets in sites:
        subnet_xml = "".join(
            '<Subnet name="%s"><AddressPrefix>%s</AddressPrefix></Subnet>' % (escape(n), p) for n, p in subnets
        )
        parts.append(
            '<VirtualNetworkSite name="%s" Location="%s"><AddressSpace><AddressPrefix>%s</AddressPrefix>'
            "</AddressSpace><Subnets>%s</Subnets></VirtualNetworkSite>" % (escape(name), escape(location), space, subnet_xml)
        )
    return (
        '<NetworkConfiguration xmlns:xsd="http://www.w3.org/2001/XMLSchema" xmlns="%s">'
        "<VirtualNetworkConfiguration><Dns /><VirtualNetworkSites>%s</VirtualNetworkSites>"
        "</VirtualNetworkConfiguration></NetworkConfiguration>" % (NETCONFIG_NS, "".join(parts))
    ).encode("utf-8")


class FakeClassic:
    def __init__(self, tls, subscription_id=SUBSCRIPTION):
        self.tls = tls
        self.subscription_id = subscription_id
        self.network_config = None
        self.locations = ["West US", "East US"]
        self.requests = []
        self._scripts = deque()
        self._lock = threading.Lock()
        self._server = None

    # ------------------------------------------------------------ life cycle

    def start(self):
        context = server_context(self.tls.server)
        context.verify_mode = ssl.CERT_REQUIRED
        context.load_verify_locations(str(self.tls.server.ca_file))
        self._server, self._thread = start_server(self, _Handler, context, "fake-classic")
        return self

    def stop(self):
        stop_server(self._server, self._thread)
        self._server = None

    @property
    def host(self):
        """The management host as the setting takes it: host:port."""
        return "127.0.0.1:%d" % self._server.server_address[1]

    # ------------------------------------------------------------ state

    def set_sites(self, *sites):
        self.network_config = network_config_xml(*sites)

    def sites(self):
        """The stored sites: [(name, location, address space, [(subnet, prefix), ...])]."""
        if self.network_config is None:
            return []
        ns = {"n": NETCONFIG_NS}
        root = ET.fromstring(self.network_config)
        found = []
        for site in root.findall("n:VirtualNetworkConfiguration/n:VirtualNetworkSites/n:VirtualNetworkSite", ns):
            subnets = [
                (s.get("name"), s.findtext("n:AddressPrefix", namespaces=ns))
                for s in site.findall("n:Subnets/n:Subnet", ns)
            ]
            space = site.findtext("n:AddressSpace/n:AddressPrefix", namespaces=ns)
            found.append((site.get("name"), site.get("Location"), space, subnets))
        return found

    def fail(self, method, path_end, status, reason, body=b"", headers=()):
        """The next request `method` on a path ending in `path_end` gets this answer."""
        with self._lock:
            self._scripts.append((method, path_end, Answer(status, reason, body, tuple(headers))))

    def redirect(self, method, path_end, status, location):
        """The next request `method` on a path ending in `path_end` is sent to `location`."""
        self.fail(method, path_end, status, "Redirect", headers=[("Location", location)])

    def received(self, method=None, path_end=""):
        return [r for r in self.requests if (method is None or r.method == method) and r.path.endswith(path_end)]

    # ------------------------------------------------------------ serving

    def _serve(self, request):
        with self._lock:
            self.requests.append(request)
            for i, (method, path_end, answer) in enumerate(self._scripts):
                if method == request.method and request.path.endswith(path_end):
                    del self._scripts[i]
                    return answer
        prefix = "/" + self.subscription_id + "/"
        if not request.path.startswith(prefix):
            return Answer(403, "Forbidden", error_body("ForbiddenError", "The server failed to authenticate the request."))
        resource = request.path[len(prefix) - 1 :]
        if resource == MEDIA_PATH and request.method == "GET":
            if self.network_config is None:
                return Answer(404, "Not Found", error_body("ResourceNotFound", "No deployments were found."))
            return Answer(200, "OK", self.network_config)
        if resource == MEDIA_PATH and request.method == "PUT":
            ET.fromstring(request.body)  # a body that is not XML fails the test through the 500 below
            self.network_config = request.body
            return Answer(202, "Accepted", b"")
        if resource == "/locations" and request.method == "GET":
            return Answer(200, "OK", self._locations_xml())
        if resource == "/services/networking/virtualnetwork" and request.method == "GET":
            return Answer(200, "OK", self._sites_xml())
        return Answer(404, "Not Found", error_body("ResourceNotFound", "The resource was not found."))

    def _locations_xml(self):
        items = "".join("<Location><Name>%s</Name><DisplayName>%s</DisplayName></Location>" % (n, n) for n in self.locations)
        return ('<Locations xmlns="%s">%s</Locations>' % (MANAGEMENT_NS, items)).encode("utf-8")

    def _sites_xml(self):
        items = []
        for name, location, space, subnets in self.sites():
            subnet_xml = "".join(
                "<Subnet><Name>%s</Name><AddressPrefix>%s</AddressPrefix></Subnet>" % (escape(n), p) for n, p in subnets
            )
            items.append(
                "<VirtualNetworkSite><Name>%s</Name><Location>%s</Location><AddressSpace><AddressPrefixes>"
                "<AddressPrefix>%s</AddressPrefix></AddressPrefixes></AddressSpace><Subnets>%s</Subnets>"
                "</VirtualNetworkSite>" % (escape(name), escape(location), space, subnet_xml)
            )
        return ('<VirtualNetworkSites xmlns="%s">%s</VirtualNetworkSites>' % (MANAGEMENT_NS, "".join(items))).encode(
            "utf-8"
        )


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, format, *args):
        pass

    def _handle(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        peer = self.connection.getpeercert() or {}
        client = next((v for rdn in peer.get("subject", ()) for k, v in rdn if k == "commonName"), None)
        request = Request(self.command, self.path, list(self.headers.items()), body, client)
        try:
            answer = self.server.fake._serve(request)
        except Exception as error:  # noqa: BLE001  (reported to the client, not swallowed)
            answer = Answer(500, "Internal Server Error", error_body("InternalError", repr(error)))
        self.send_response(answer.status, answer.reason)
        self.send_header("Content-Type", "application/xml; charset=utf-8")
        self.send_header("Content-Length", str(len(answer.body)))
        for name, value in answer.headers:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(answer.body)

    do_GET = do_PUT = do_POST = _handle


_tls_material = {}


@pytest.fixture
def classic(tmp_path_factory, monkeypatch):
    """A running fake classic endpoint; the test settings and the module's
    management host point at it, and the test authority is trusted."""
    if "tls" not in _tls_material:
        _tls_material["tls"] = make_client_tls(tmp_path_factory.mktemp("classic-tls"))
    tls = _tls_material["tls"]
    monkeypatch.syspath_prepend(str(ROOT))  # `tests.main` under any runner
    from tests.main import variables

    fake = FakeClassic(tls).start()
    monkeypatch.setitem(variables, "azure_subscription_id", fake.subscription_id)
    monkeypatch.setitem(variables, "azure_cert_path", str(tls.client_file))
    monkeypatch.setenv("KT_CLASSIC_MANAGEMENT_HOST", fake.host)
    monkeypatch.setenv("SSL_CERT_FILE", str(tls.server.ca_file))  # the module's own HTTPS client
    monkeypatch.setenv("REQUESTS_CA_BUNDLE", str(tls.server.ca_file))  # the SDK's requests session
    for name in ("NO_PROXY", "no_proxy"):
        monkeypatch.setenv(name, "127.0.0.1,localhost")
    yield fake
    fake.stop()
