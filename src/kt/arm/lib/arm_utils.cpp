// Azure helpers shared by the Azure commands and libraries.
//
// Credentials: both factories take (tenant id, client id, client secret) and
// return an azure-identity client-secret credential, or None when no credential
// can be made from the values; they never raise and never log or keep the
// secret. Making a credential reaches no network: the token is asked for when
// a client first needs it. The authority is azure-identity's own setting
// (AZURE_AUTHORITY_HOST); with a non-public authority, instance discovery
// (a request to a public endpoint) is turned off.
#include "armclient.hpp"
#include "ktpy.hpp"

namespace {

kt::Module self;

// ------------------------------------------------------------ credentials

// The scope of a Resource Manager token, on the address the clients use.
std::string arm_scope() { return kt::arm::endpoint() + "/.default"; }

bool usable_text(py::handle value) { return py::isinstance<py::str>(value) && !kt::str(value).empty(); }

// A tenant is a GUID or a domain name: letters, digits, "-" and ".".
bool usable_tenant(py::handle value) {
  if (!usable_text(value)) return false;
  std::string text = kt::str(value);
  for (char c : text)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.') return false;
  return true;
}

// The client-secret credential, or nothing. No failure is let out: the caller
// reports a subscription without a credential in its own words. The secret is
// handed to azure-identity only; no message here carries it.
py::object client_secret_credential(py::object tenant, py::object client, py::object secret) {
  if (!usable_tenant(tenant) || !usable_text(client) || !usable_text(secret)) return py::none();
  try {
    py::dict kwargs;
    py::object authority = self.use("os").attr("environ").attr("get")("AZURE_AUTHORITY_HOST");
    if (!authority.is_none() && !kt::str(authority).empty()) kwargs["disable_instance_discovery"] = py::bool_(true);
    return self.use("ClientSecretCredential")(tenant, client, secret, **kwargs);
  } catch (py::error_already_set& e) {
    if (!kt::is_exception(e)) throw;
    return py::none();
  }
}

py::object get_ad_cs_credential(py::object tenant, py::object client, py::object secret) {
  return client_secret_credential(tenant, client, secret);
}

// The service-principal credential: a token credential for the SDK clients
// that also shows its current Resource Manager token as a map, for the REST
// calls ("Authorization: Bearer " + token["access_token"]).
void sp_init(py::object obj, py::object credential) { obj.attr("_credential") = credential; }

py::object sp_get_token(py::object obj, py::args scopes, py::kwargs kwargs) {
  return obj.attr("_credential").attr("get_token")(*scopes, **kwargs);
}

py::object sp_get_token_info(py::object obj, py::args scopes, py::kwargs kwargs) {
  return obj.attr("_credential").attr("get_token_info")(*scopes, **kwargs);
}

void sp_close(py::object obj) { obj.attr("_credential").attr("close")(); }

py::object sp_enter(py::object obj) { return obj; }

void sp_exit(py::object obj, py::args) { sp_close(obj); }

// Read anew on every access: azure-identity serves its cached token until it
// is about to expire and fetches a new one then, so the map always holds a
// token that is valid when read.
py::dict sp_token(py::object obj) {
  py::object token = obj.attr("_credential").attr("get_token")(arm_scope());
  py::dict out;
  out["access_token"] = token.attr("token");
  out["expires_on"] = token.attr("expires_on");
  out["token_type"] = py::str("Bearer");
  return out;
}

py::str sp_repr(py::object /*obj*/) { return py::str("<ServicePrincipalCredential>"); }

py::object get_ad_sp_credential(py::object tenant, py::object client, py::object secret) {
  py::object credential = client_secret_credential(tenant, client, secret);
  if (credential.is_none()) return credential;
  return self.use("ServicePrincipalCredential")(credential);
}

void bind_credentials(py::module_ m) {
  m.attr("os") = kt::import("os");
  m.attr("ClientSecretCredential") = kt::import("azure.identity").attr("ClientSecretCredential");
  py::object sp = kt::ClassBuilder("ServicePrincipalCredential", py::tuple(),
                                   "A client-secret credential that also shows its Resource Manager token.")
                      .method("__init__", &sp_init, py::arg("credential"))
                      .method("get_token", &sp_get_token)
                      .method("get_token_info", &sp_get_token_info)
                      .method("close", &sp_close)
                      .method("__enter__", &sp_enter)
                      .method("__exit__", &sp_exit)
                      .method("__repr__", &sp_repr)
                      .build(m);
  sp.attr("token") = kt::import("builtins").attr("property")(
      py::cpp_function(&sp_token, py::name("token"), py::is_method(sp)));
  m.def("get_ad_cs_credential", &get_ad_cs_credential, py::arg("tenant_id"), py::arg("client_id"),
        py::arg("client_secret"));
  m.def("get_ad_sp_credential", &get_ad_sp_credential, py::arg("tenant_id"), py::arg("client_id"),
        py::arg("client_secret"));
}

}  // namespace

PYBIND11_MODULE(arm_utils, m) {
  self = kt::Module::init(m);
  bind_credentials(m);
}
