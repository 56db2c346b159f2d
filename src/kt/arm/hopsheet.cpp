// The model of one Azure route table as the route-table variables describe
// it: identifier, tags, the routes that pass the table's route filter (each
// numbered "route_1", "route_2", ... in the order accepted), what the routes
// say of the table (public, holds RFC1918 routes, main table), and its entry
// of the route-table variables as Terraform text or as a map.
//
// Every text that comes from the cloud or the input (identifier, tags, route
// fields) is written as an HCL string literal; a plain text gives the same
// bytes as the literal between double quotes.
#include "armtext.hpp"
#include "ktpy.hpp"

namespace {

// Set when the module is loaded, before any function below can run. The functions look up their
// Python helpers through it by the names that the module block assigns.
kt::Module self_module;

// Kept as text here and turned into two lists for each table: the texts serve exact matches, the
// parsed networks serve containment tests.
const char* const kRfc1918[] = {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16"};

bool truthy(py::handle value) {
  int r = PyObject_IsTrue(value.ptr());
  // PyObject_IsTrue returns -1 with a Python error pending; throwing hands that error on instead
  // of reading it as true.
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

py::object ip_network(py::handle text) { return self_module.use("ipaddress").attr("ip_network")(text); }

py::object verdict(bool accept, const std::string& message = "") {
  py::object cls = self_module.use("HopSheetVerdict");
  return cls(cls.attr(accept ? "ACCEPT" : "REJECT"), py::str(message));
}

// ------------------------------------------------------------ construction

void init(py::object self, py::object id, py::object tags, py::object isFilter) {
  self.attr("id") = id;
  if (!tags.is_none() && !py::isinstance(tags, kt::import("collections.abc").attr("Mapping")))
    kt::raise(PyExc_TypeError, "tags of route table " + kt::str(id) + " must be a map of tag names to values, not " +
                                   kt::str(py::type::of(tags).attr("__name__")));
  py::dict own;
  bool named = false;
  if (!tags.is_none()) {
    for (auto item : tags.attr("items")()) {
      py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
      py::object key = pair[0];
      if (py::isinstance<py::str>(key) && key.cast<std::string>() == "Name") {
        // Only the key "Name" in exactly this case gets the prefix; other tags are copied
        // unchanged. A Name of "web" becomes "quorvel-web".
        own[key] = py::str("quorvel-" + kt::str(pair[1]));
        named = true;
      } else {
        own[key] = pair[1];
      }
    }
  }
  // The attribute refers to the same dict as own, so the Name added just below is seen through it
  // too.
  self.attr("tags") = own;
  if (!named) {
    // The last segment of the id serves as the name: an id ending in "/routeTables/rt-a" gives
    // "quorvel-rt-a", and an id without a slash is used whole. An id ending in a slash leaves the
    // bare prefix, which setMain later completes.
    const std::string text = kt::str(id);
    own["Name"] = py::str("quorvel-" + text.substr(text.rfind('/') == std::string::npos ? 0 : text.rfind('/') + 1));
  }
  self.attr("knownTgwId") = py::str("");
  self.attr("staticRouteCount") = py::int_(0);
  self.attr("routes") = py::dict();
  self.attr("count") = py::int_(0);
  py::list texts, networks;
  for (const char* cidr : kRfc1918) {
    texts.append(py::str(cidr));
    networks.append(ip_network(py::str(cidr)));
  }
  self.attr("rfcCidrs") = texts;
  self.attr("rfcCidrNetworks") = networks;
  self.attr("ipv4Cidrs") = py::list();
  // The main flag is kept as the text "True" or "False", not as a boolean, and goes in that form
  // into both renderings.
  self.attr("main") = py::str("False");
  self.attr("isFilter") = isFilter;
  // A table counts as public until checkQuadZeroNoneRoute sees a default route without a target.
  self.attr("publicTable") = py::bool_(true);
  self.attr("accessInternalNetwork") = py::bool_(false);
  self.attr("hasRfc1918") = py::bool_(false);
  self.attr("ctrl_managed") = py::bool_(true);
  self.attr("disableBgpPropagation") = py::bool_(true);
}

py::object getId(py::object self) { return self.attr("id"); }
void setRegion(py::object self, py::object region) { self.attr("region") = region; }
void setDisableBgpPropagation(py::object self, py::object propagate) { self.attr("disableBgpPropagation") = propagate; }
py::object isPublic(py::object self) { return self.attr("publicTable"); }
py::object isAccessInternalNetwork(py::object self) { return self.attr("accessInternalNetwork"); }
py::object hasRfc1918Route(py::object self) { return self.attr("hasRfc1918"); }
void addKnownTgwId(py::object self, py::object tgwId) { self.attr("knownTgwId") = tgwId; }

// Marking a table as main also fills in a Name that is still the bare prefix, giving
// "quorvel-main"; any other name stays. Clearing the mark does not undo that name.
void setMain(py::object self, py::object isMain) {
  if (!truthy(isMain)) {
    self.attr("main") = py::str("False");
    return;
  }
  self.attr("main") = py::str("True");
  py::dict tags = self.attr("tags");
  if (py::object(tags[py::str("Name")]).equal(py::str("quorvel-"))) tags["Name"] = py::str("quorvel-main");
}

void addFilters(py::object self, py::object cidrs) {
  // pybind11 wraps the existing list without copying it, so appending here changes the table's own
  // filters. Repeated calls add to them, and a CIDR that fails to parse raises with the earlier
  // ones already added.
  py::list filters = self.attr("ipv4Cidrs");
  for (py::handle cidr : cidrs) filters.append(ip_network(cidr));
}

// Takes a list of maps with "Key" and "Value". An existing tag of the same key is overwritten, and
// a Name given here is stored as it is, without the prefix that the constructor adds.
void addAdditonalTags(py::object self, py::object tags) {
  py::dict own = self.attr("tags");
  for (py::handle tag : tags) {
    py::object key = tag[py::str("Key")];
    own[key] = tag[py::str("Value")];
  }
}

// ------------------------------------------------------------ route filter

bool _is_subnet_of(py::object a, py::object b) {
  py::object a_version, b_version, a_first, a_last, b_first, b_last;
  bool networks = true;
  try {
    a_version = a.attr("version");
    b_version = b.attr("version");
    a_first = a.attr("network_address");
    a_last = a.attr("broadcast_address");
    b_first = b.attr("network_address");
    b_last = b.attr("broadcast_address");
  } catch (py::error_already_set& e) {
    // Only a missing attribute means that an argument is no network; any other error goes to the
    // caller.
    if (!e.matches(PyExc_AttributeError)) throw;
    networks = false;
  }
  if (!networks)
    kt::raise(PyExc_TypeError, "Unable to test subnet containment between " + kt::str(a) + " and " + kt::str(b));
  if (!a_version.equal(b_version))
    kt::raise(PyExc_TypeError, kt::str(a) + " and " + kt::str(b) + " are not of the same version");
  return b_first <= a_first && b_last >= a_last;
}

// Networks of different IP versions are not inside each other.
bool inside(py::handle a, py::handle b) {
  if (py::hasattr(a, "version") && py::hasattr(b, "version") && !a.attr("version").equal(b.attr("version")))
    return false;
  return _is_subnet_of(py::reinterpret_borrow<py::object>(a), py::reinterpret_borrow<py::object>(b));
}

bool isRfc1918(py::object self, py::object ipn) {
  for (py::handle rfc : py::list(self.attr("rfcCidrNetworks")))
    if (inside(ipn, rfc)) return true;
  return false;
}

// The target must be Python None, so a default route with any target leaves the table public. The
// change is one way: no later route sets the flag back to true.
void checkQuadZeroNoneRoute(py::object self, py::object dest, py::object target, py::object /*type*/) {
  if (!py::isinstance<py::str>(dest) || !target.is_none()) return;
  if (dest.attr("strip")().equal(py::str("0.0.0.0/0"))) self.attr("publicTable") = py::bool_(false);
}

py::object isFilterRoute(py::object self, py::object dest, py::object target, py::object type) {
  // A destination that is no network (a service tag, a prefix with host
  // bits set) is not judged.
  std::optional<py::object> parsed;
  if (py::isinstance<py::str>(dest)) parsed = kt::attempt([&] { return ip_network(dest); });
  if (!parsed) return verdict(true);
  py::object net = *parsed;

  // The three private ranges themselves are matched as exact text and rejected, whatever their
  // target. A smaller private network passes this loop and is only noted below.
  for (py::handle rfc : py::list(self.attr("rfcCidrs"))) {
    if (dest.equal(rfc)) {
      self.attr("hasRfc1918") = py::bool_(true);
      return verdict(false, "RFC1918 route");
    }
  }
  // A "local" target is the network's own address space and does not count as a private route.
  if (!target.equal(py::str("local")) && isRfc1918(self, net)) self.attr("hasRfc1918") = py::bool_(true);
  for (py::handle filter : py::list(self.attr("ipv4Cidrs"))) {
    if (inside(net, filter)) return verdict(false, "Filter CIDR " + kt::str(filter));
  }
  if (dest.equal(py::str("0.0.0.0/0")) && !type.is_none() && kt::value_text(type).rfind("VirtualAppliance", 0) == 0)
    return verdict(false, "0.0.0.0/0 with nexthop VirtualAppliance");
  return verdict(true);
}

// Returns the verdict, so the caller learns why a route was left out. With isFilter false every
// route is accepted and isFilterRoute is not called, so hasRfc1918 keeps its value.
py::object add(py::object self, py::object route) {
  py::object dest = route.attr("dest");
  py::object target = route.attr("target");
  py::object type = route.attr("type");
  // Runs before the filter, so even a route that is then rejected can mark the table as not
  // public.
  self.attr("checkQuadZeroNoneRoute")(dest, target, type);
  if (truthy(self.attr("isFilter"))) {
    py::object answer = self.attr("isFilterRoute")(dest, target, type);
    if (answer.attr("getStatus")().equal(self_module.use("HopSheetVerdict").attr("REJECT"))) return answer;
  }
  // The number is taken only after acceptance, which keeps the keys without gaps: of three routes
  // with the second rejected, the others become "route_1" and "route_2".
  py::int_ count(py::int_(self.attr("count")).cast<long long>() + 1);
  self.attr("count") = count;
  py::str key("route_" + kt::str(count));
  // The id is written to the caller's route object, which is then stored itself, not as a copy.
  route.attr("id") = key;
  self.attr("routes")[key] = route;
  return verdict(true);
}

// ------------------------------------------------------------ renderings

py::dict toDict(py::object self) {
  py::dict d;
  d["Main"] = self.attr("main");
  d["ctrl_managed"] = self.attr("ctrl_managed");
  d["region"] = self.attr("region");
  d["disable_bgp_propagation"] = self.attr("disableBgpPropagation");
  py::dict routes;
  for (auto item : py::dict(self.attr("routes"))) routes[item.first] = item.second.attr("toDict")();
  d["routes"] = routes;
  d["tags"] = py::dict(self.attr("tags"));
  return d;
}

// A boolean (or its text) as the bare word true or false; any other value as
// an HCL literal, so that it cannot be read as an expression.
std::string bare_bool(py::handle value) {
  // Python's True and the texts "True" or "TRUE" all end as the bare word true. A text such as
  // "yes" falls through to the literal.
  if (PyBool_Check(value.ptr()) || py::isinstance<py::str>(value)) {
    std::string word = kt::str(py::str(value).attr("lower")());
    if (word == "true" || word == "false") return word;
  }
  return kt::hcl_value(value);
}

// The entry is written in one piece once it is whole: a table whose region
// cannot be named leaves nothing in the stream.
void toHcl(py::object self, py::object outfile, int ident) {
  const std::string s = kt::blanks(ident);
  // Looked up before any text is built, so a missing or unknown region raises while the stream is
  // still untouched.
  py::object display = self_module.use("common").attr("REGION")[self.attr("region")];
  std::string text;
  text += s + kt::hcl_string("org_" + kt::str(self.attr("id"))) + " = {\n";
  text += s + "  Main = " + kt::hcl_string(kt::value_text(self.attr("main"))) + "\n";
  // capitalize gives "True" for both the boolean and the text "true". This value is written in
  // quotes, unlike disable_bgp_propagation, which is a bare word.
  text += s + "  ctrl_managed = " + kt::hcl_string(kt::str(py::str(self.attr("ctrl_managed")).attr("capitalize")())) + "\n";
  text += s + "  region = " + kt::hcl_string(kt::value_text(display)) + "\n";
  text += s + "  disable_bgp_propagation = " + bare_bool(self.attr("disableBgpPropagation")) + "\n";
  text += s + "  routes = {\n";
  // Routes write themselves to a file-like object, so they are collected in memory first. If one
  // of them raises, nothing has reached outfile.
  py::object buffer = self_module.use("io").attr("StringIO")();
  for (auto item : py::dict(self.attr("routes"))) item.second.attr("toHcl")(buffer, ident + 4);
  text += buffer.attr("getvalue")().cast<std::string>();
  text += s + "  }\n";
  text += s + "  tags = {\n";
  for (auto item : py::dict(self.attr("tags")))
    text += s + "    " + kt::hcl_string(kt::value_text(item.first)) + " = " + kt::hcl_string(kt::value_text(item.second)) + "\n";
  text += s + "  }\n";
  text += s + "}\n";
  outfile.attr("write")(py::str(text));
}

}  // namespace

// The module handle is set first, then the helpers that the functions look up through it. These
// must be in place before a HopSheet is created, since its constructor already needs ipaddress.
PYBIND11_MODULE(hopsheet, m) {
  self_module = kt::Module::init(m);
  m.attr("ipaddress") = kt::import("ipaddress");
  m.attr("io") = kt::import("io");
  m.attr("common") = kt::import("kt.arm.groundwork").attr("Common");
  m.attr("HopSheetVerdict") = kt::import("kt.arm.res.HopSheetVerdict").attr("HopSheetVerdict");
  kt::ClassBuilder("HopSheet", py::tuple(), "One Azure route table and its route filter.")
      .method("__init__", &init, py::arg("id"), py::arg("tags"), py::arg("isFilter") = true)
      .method("getId", &getId)
      .method("setRegion", &setRegion, py::arg("region"))
      .method("setDisableBgpPropagation", &setDisableBgpPropagation, py::arg("propagate"))
      .method("add", &add, py::arg("route"))
      .method("setMain", &setMain, py::arg("isMain"))
      .method("isPublic", &isPublic)
      .method("isAccessInternalNetwork", &isAccessInternalNetwork)
      .method("hasRfc1918Route", &hasRfc1918Route)
      .staticmethod("_is_subnet_of", &_is_subnet_of, py::arg("a"), py::arg("b"))
      .method("isRfc1918", &isRfc1918, py::arg("ipn"))
      .method("checkQuadZeroNoneRoute", &checkQuadZeroNoneRoute, py::arg("dest"), py::arg("target"), py::arg("type"))
      .method("isFilterRoute", &isFilterRoute, py::arg("dest"), py::arg("target"), py::arg("type"))
      .method("addFilters", &addFilters, py::arg("cidrs"))
      .method("addKnownTgwId", &addKnownTgwId, py::arg("tgwId"))
      .method("addAdditonalTags", &addAdditonalTags, py::arg("tags"))
      .method("toDict", &toDict)
      .method("toHcl", &toHcl, py::arg("outfile"), py::arg("ident"))
      .build(m);
}
