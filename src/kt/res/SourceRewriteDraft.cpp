// A SNAT rule template: field names to values, where a text beginning with
// "$" names an attribute of a spoke record to take the value from.
#include "ktpy.hpp"

namespace {

// Turns a field map into a SNAT rule for one spoke. The map is kept as given at construction; each
// returnSourceRewrite call resolves its "$" values against the spoke passed in and hands the
// result to SourceRewrite as keyword arguments. The template is not changed by this, so one can
// serve several spokes. composeDefaultPolicy returns a ready map, not a template object.
kt::Module self_module;

void init(py::object self, py::object yamlPolicy) {
  self.attr("logger") = kt::Logger(KT_MODULE_NAME).get();
  self.attr("yamlPolicy") = yamlPolicy;
}

py::object returnSourceRewrite(py::object self, py::object spoke) {
  py::dict result;
  py::object policy = self.attr("yamlPolicy");
  for (py::handle key : policy) {
    py::object value = policy[key];
    // Stored first, so plain texts, other types and unknown "$" names pass through as they are:
    // "eth0" stays, "$private_ip" becomes spoke.private_ip.
    result[key] = value;
    if (!py::isinstance<py::str>(value)) continue;
    std::string text = value.cast<std::string>();
    if (text.empty() || text[0] != '$') continue;
    std::string name = text.substr(1);
    if (py::hasattr(spoke, name.c_str())) {
      result[key] = spoke.attr(name.c_str());
    } else {
      self.attr("logger").attr("error")(py::str("**Error** unknown snat_policy attribute value " + text));
    }
  }
  return self_module.use("SourceRewrite")(**result);
}

py::object composeDefaultPolicy(py::object cls, py::object srcIp) {
  // DEFAULT_POLICY is shared by the whole class; writing src_ip into it without a deep copy would
  // change the defaults for later calls.
  py::object policy = kt::import("copy").attr("deepcopy")(cls.attr("DEFAULT_POLICY"));
  policy["src_ip"] = srcIp;
  return policy;
}

}  // namespace

PYBIND11_MODULE(SourceRewriteDraft, m) {
  self_module = kt::Module::init(m);
  m.attr("SourceRewrite") = kt::import("kt.res.SourceRewrite").attr("SourceRewrite");
  py::dict defaults;
  defaults["connection"] = "None";
  defaults["interface"] = "eth0";
  defaults["new_src_ip"] = "$private_ip";
  defaults["protocol"] = "all";
  defaults["src_ip"] = "0.0.0.0/0";
  defaults["apply_route_entry"] = "true";
  kt::ClassBuilder("SourceRewriteDraft", py::tuple(), "A SNAT rule template.")
      .attr("DEFAULT_POLICY", defaults)
      .method("__init__", &init, py::arg("yamlPolicy"))
      .method("returnSourceRewrite", &returnSourceRewrite, py::arg("spoke"))
      .classmethod("composeDefaultPolicy", &composeDefaultPolicy, py::arg("srcIp"))
      .build(m);
}
