// The model of one AWS route table that the migration takes over: its tags,
// the routes to copy into the new table, and what the discovery asks of it
// (public, private routes, access to the internal network). Renders itself as
// one entry of the VPC's route-table variable: key "org_" + table id.
#include "keycheck.hpp"
#include "ktpy.hpp"

#include <optional>

namespace {

const char* const kRfc1918[] = {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16"};

bool startsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// A network of the text, strictly (host bits clear); nothing for other text.
std::optional<py::object> network(py::handle text) {
  if (!py::isinstance<py::str>(text)) return std::nullopt;
  return kt::attempt([&] { return kt::import("ipaddress").attr("ip_network")(text); });
}

// `a` inside `b`; networks of different versions are never inside each other.
bool inside(py::handle a, py::handle b) {
  if (!a.attr("version").equal(b.attr("version"))) return false;
  return a.attr("subnet_of")(b).cast<bool>();
}

bool isRfc1918Network(py::handle net) {
  for (const char* cidr : kRfc1918) {
    if (inside(net, kt::import("ipaddress").attr("ip_network")(cidr))) return true;
  }
  return false;
}

// Parses each CIDR (text or network) and appends it to `into`; a CIDR that is
// not a network is reported and left out.
void addNetworks(py::object self, py::object cidrs, const char* into, const char* what) {
  if (cidrs.is_none()) return;
  py::list nets = self.attr(into);
  for (py::handle cidr : cidrs) {
    auto net = network(py::str(cidr));
    if (net) {
      nets.append(*net);
    } else {
      kt::Logger(KT_MODULE_NAME)
          .error("  **Error** " + std::string(what) + " " + kt::clipped(cidr) + " of " + kt::str(self.attr("id")) +
                 " is not a CIDR - ignored");
    }
  }
}

void init(py::object self, py::object rtbId, py::object tags) {
  self.attr("id") = rtbId;
  py::dict own;
  bool named = false;
  if (!tags.is_none()) {
    for (py::handle tag : tags) {
      py::object key = tag[py::str("Key")];
      py::object value = tag[py::str("Value")];
      if (key.equal(py::str("Name"))) {
        own[key] = py::str("quorvel-" + kt::str(value));
        named = true;
      } else {
        own[key] = value;
      }
    }
  }
  if (!named) own["Name"] = py::str("quorvel-" + kt::str(rtbId));
  self.attr("tags") = own;
  self.attr("knownTgwId") = py::none();
  self.attr("filters") = py::list();
  self.attr("expectedCidrs") = py::list();
  self.attr("enableEgress") = py::bool_(false);
  self.attr("main") = py::bool_(false);
  self.attr("routes") = py::dict();
  self.attr("staticRouteCount") = py::int_(0);
  self.attr("publicTable") = py::bool_(false);
  self.attr("hasRfc1918") = py::bool_(false);
  self.attr("accessInternalNetwork") = py::bool_(false);
  self.attr("ctrl_managed") = py::bool_(true);
  self.attr("isSpokeRtb") = py::bool_(false);
}

py::object getId(py::object self) { return self.attr("id"); }

// Tags from the input come on top of the table's own; a key the table carries
// already keeps its value.
void addAdditonalTags(py::object self, py::object tags) {
  if (tags.is_none()) return;
  py::dict own = self.attr("tags");
  for (py::handle tag : tags) {
    py::object key = tag[py::str("Key")];
    py::object value = tag[py::str("Value")];
    if (!own.contains(key)) own[key] = value;
  }
}

void addFilters(py::object self, py::object cidrs) { addNetworks(self, cidrs, "filters", "filter CIDR"); }
void addExpectedCidrs(py::object self, py::object cidrs) {
  addNetworks(self, cidrs, "expectedCidrs", "expected CIDR");
}
void addKnownTgwId(py::object self, py::object tgwId) { self.attr("knownTgwId") = tgwId; }
void setEnableEgress(py::object self) { self.attr("enableEgress") = py::bool_(true); }
void setMain(py::object self, py::object isMain) {
  self.attr("main") = py::bool_(PyObject_IsTrue(isMain.ptr()) == 1);
}

bool isRfc1918ExactMatch(py::object, py::object dest) {
  if (!py::isinstance<py::str>(dest)) return false;
  std::string d = dest.cast<std::string>();
  for (const char* cidr : kRfc1918)
    if (d == cidr) return true;
  return false;
}

bool isQuadZeroNonIgw(py::object, py::object dest, py::object target) {
  if (!py::isinstance<py::str>(dest) || dest.cast<std::string>() != "0.0.0.0/0") return false;
  return target.is_none() || !startsWith(kt::str(target), "igw-");
}

bool isRfc1918(py::object, py::object ipn) { return isRfc1918Network(ipn); }

// With no expected destinations configured every destination is expected.
bool isInExpectedCidrRange(py::object self, py::object dest) {
  py::list expected = self.attr("expectedCidrs");
  if (py::len(expected) == 0) return true;
  auto net = network(dest);
  if (!net) return false;
  for (py::handle e : expected)
    if (inside(*net, e)) return true;
  return false;
}

bool isPublic(py::object self) { return self.attr("publicTable").cast<bool>(); }
bool hasRfc1918Route(py::object self) { return self.attr("hasRfc1918").cast<bool>(); }
bool isAccessInternalNetwork(py::object self) { return self.attr("accessInternalNetwork").cast<bool>(); }

// Takes note of what the route says about the table, then keeps it for the
// new table unless it is one the new table must not carry: the implicit local
// route, an inactive or IPv6 route, a gateway-endpoint prefix-list route
// (those follow the endpoint's route-table list), an RFC1918 block or a filter
// CIDR (the controller programs these), and with spoke egress the routes to
// NAT gateways and the default route through anything but an internet gateway.
void add(py::object self, py::object route) {
  py::object dest = route.attr("dest");
  py::object target = route.attr("target");
  std::string nhop = target.is_none() ? "" : kt::str(target);
  bool local = nhop == "local";
  auto net = network(dest);

  if (startsWith(nhop, "igw-")) self.attr("publicTable") = py::bool_(true);
  bool privateDest = !local && net && isRfc1918Network(*net);
  if (privateDest) self.attr("hasRfc1918") = py::bool_(true);
  if (!local && (privateDest || startsWith(nhop, "tgw-") || startsWith(nhop, "vgw-")))
    self.attr("accessInternalNetwork") = py::bool_(true);

  if (local || dest.is_none() || nhop.empty()) return;
  py::object state = route.attr("state");
  if (state.is_none() || kt::str(state) != "active") return;
  if (!net) {
    if (startsWith(nhop, "vpce-")) return;
  } else {
    if (net->attr("version").cast<int>() == 6) return;
    if (isRfc1918ExactMatch(self, dest)) return;
    for (py::handle f : py::list(self.attr("filters")))
      if (inside(*net, f)) return;
    if (self.attr("enableEgress").cast<bool>() &&
        (startsWith(nhop, "nat-") || isQuadZeroNonIgw(self, dest, target)))
      return;
  }
  py::dict routes = self.attr("routes");
  routes[dest] = route;
  self.attr("staticRouteCount") = py::int_(py::len(routes));
}

// Tags AWS reserves cannot be set on the new table.
bool writableTag(py::handle key) { return !startsWith(kt::str(key), "aws:"); }

py::dict toDict(py::object self) {
  py::dict d;
  d["main"] = self.attr("main");
  d["ctrl_managed"] = self.attr("ctrl_managed");
  py::dict routes;
  for (auto item : py::dict(self.attr("routes"))) routes[item.first] = item.second.attr("toDict")();
  d["routes"] = routes;
  py::dict tags;
  for (auto item : py::dict(self.attr("tags")))
    if (writableTag(item.first)) tags[py::str(kt::str(item.first))] = py::str(kt::str(item.second));
  d["tags"] = tags;
  return d;
}

std::string hclBool(py::handle value) { return PyObject_IsTrue(value.ptr()) == 1 ? "true" : "false"; }

// The entry is written in one piece once it is whole.
void toHcl(py::object self, py::object outfile, int ident) {
  const std::string s(ident > 0 ? ident : 0, ' ');
  py::object buffer = kt::import("io").attr("StringIO")();
  std::string head;
  head += s + kt::hcl_string("org_" + kt::str(self.attr("id"))) + " = {\n";
  head += s + "  main = " + hclBool(self.attr("main")) + "\n";
  head += s + "  ctrl_managed = " + hclBool(self.attr("ctrl_managed")) + "\n";
  head += s + "  routes = {\n";
  buffer.attr("write")(head);
  for (auto item : py::dict(self.attr("routes"))) item.second.attr("toHcl")(buffer, ident + 4);
  std::string tail = s + "  }\n" + s + "  tags = {\n";
  for (auto item : py::dict(self.attr("tags"))) {
    if (!writableTag(item.first)) continue;
    tail += s + "    " + kt::hcl_string(kt::str(item.first)) + " = " + kt::hcl_string(kt::str(item.second)) + "\n";
  }
  tail += s + "  }\n" + s + "}\n";
  buffer.attr("write")(tail);
  outfile.attr("write")(buffer.attr("getvalue")());
}

}  // namespace

PYBIND11_MODULE(hopsheet, m) {
  kt::Module::init(m);
  kt::ClassBuilder("HopSheet", py::tuple(), "One AWS route table taken over by the migration.")
      .method("__init__", &init, py::arg("rtbId"), py::arg("tags") = py::none())
      .method("getId", &getId)
      .method("addAdditonalTags", &addAdditonalTags, py::arg("tags"))
      .method("addFilters", &addFilters, py::arg("cidrs"))
      .method("addExpectedCidrs", &addExpectedCidrs, py::arg("cidrs"))
      .method("addKnownTgwId", &addKnownTgwId, py::arg("tgwId"))
      .method("setEnableEgress", &setEnableEgress)
      .method("setMain", &setMain, py::arg("isMain"))
      .method("add", &add, py::arg("route"))
      .method("isRfc1918ExactMatch", &isRfc1918ExactMatch, py::arg("dest"))
      .method("isQuadZeroNonIgw", &isQuadZeroNonIgw, py::arg("dest"), py::arg("target"))
      .method("isRfc1918", &isRfc1918, py::arg("ipn"))
      .method("isInExpectedCidrRange", &isInExpectedCidrRange, py::arg("dest"))
      .method("isPublic", &isPublic)
      .method("hasRfc1918Route", &hasRfc1918Route)
      .method("isAccessInternalNetwork", &isAccessInternalNetwork)
      .method("toDict", &toDict)
      .method("toHcl", &toHcl, py::arg("outfile"), py::arg("ident") = 0)
      .build(m);
}
