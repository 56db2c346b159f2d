// The client of the Quorvel controller's REST API: a namespace class of
// class-level actions over one retrying HTTPS transport. It holds no session:
// each action takes the API address and the session id (CID) from its caller.
//
// Secrets: the session id and the login password never reach a log line, a
// printed line or an error text. Payload echoes show the CID as asterisks, and
// every failure text the transport records or raises (a GET carries the CID in
// its URL, which the connection errors quote) has the secrets masked.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>

#include "ctrltext.hpp"
#include "quorvel__internal.hpp"

namespace kt::qrv {

kt::Module self;

const kt::Logger& log() {
  static const kt::Logger logger(kLogger);
  return logger;
}

py::dict payload(std::initializer_list<std::pair<const char*, py::object>> fields) {
  py::dict out;
  for (const auto& field : fields) out[field.first] = field.second;
  return out;
}

std::string echo(const std::string& lead, py::handle payload) {
  py::dict shown = py::reinterpret_borrow<py::dict>(payload).attr("copy")();
  if (shown.contains("CID")) shown["CID"] = kMasked;
  return lead + "Request payload     : " + "\n" + kt::json_dumps(shown, 4);
}

py::object send(py::object cls, py::object url, const char* method, py::dict payload, py::object keyword,
                const std::string& indent) {
  return cls.attr("_send_quorvel_api")(py::arg("api_endpoint_url") = url, py::arg("request_method") = method,
                                       py::arg("payload") = payload, py::arg("keyword_for_log") = keyword,
                                       py::arg("indent") = indent + kIndent);
}

py::object body(py::object reply) { return reply.attr("json")(); }

bool equals(py::handle a, bool b) { return a.equal(py::bool_(b)); }

bool has(py::handle map, const char* key) {
  if (!py::isinstance(map, kt::import("collections.abc").attr("Mapping"))) return false;
  return map.attr("__contains__")(key).cast<bool>();
}

namespace {

const char* const kPlaceholderUrl = "https://controller.invalid/v1/api";

// ------------------------------------------------------------ secret masking

// The forms in which a secret value of the payload may appear in an error
// text: as given, and URL-encoded as a query or form field. Longest first, so
// a shorter form never leaves part of a longer one behind.
std::vector<std::string> secret_forms(py::handle payload) {
  std::vector<std::string> forms;
  if (!py::hasattr(payload, "get")) return forms;
  py::module_ parse = kt::import("urllib.parse");
  for (const char* key : {"CID", "password"}) {
    py::object value = payload.attr("get")(key);
    if (value.is_none()) continue;
    std::string text = kt::str(value);
    if (text.empty()) continue;
    forms.push_back(text);
    forms.push_back(parse.attr("quote_plus")(text).cast<std::string>());
    forms.push_back(parse.attr("quote")(text, py::arg("safe") = "").cast<std::string>());
  }
  std::sort(forms.begin(), forms.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() > b.size() : a < b;
  });
  forms.erase(std::unique(forms.begin(), forms.end()), forms.end());
  return forms;
}

std::string mask(std::string text, const std::vector<std::string>& forms) {
  for (const std::string& form : forms) {
    for (size_t at = text.find(form); at != std::string::npos; at = text.find(form, at + std::strlen(kMasked)))
      text.replace(at, form.size(), kMasked);
  }
  return text;
}

// The error's report as an uncaught error prints it: traceback and message.
std::string report_text(const py::error_already_set& e) {
  py::object trace = e.trace() ? py::reinterpret_borrow<py::object>(e.trace()) : py::none();
  py::object lines = kt::import("traceback").attr("format_exception")(e.type(), e.value(), trace);
  return py::str("").attr("join")(lines).cast<std::string>();
}

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// The short form of a failed try's cause, for one-line reports: the reason
// the connection failed ("Failed to establish a new connection: [Errno 111]
// Connection refused", "[SSL: CERTIFICATE_VERIFY_FAILED] ..."), without the
// connection object's own name, clipped, with the secrets masked.
std::string short_cause(const py::error_already_set& e, const std::vector<std::string>& secrets) {
  py::object value = e.value();
  py::object reason = value;
  py::object args = py::getattr(value, "args", py::tuple());
  if (py::len(args) > 0) {
    py::object inner = args[py::int_(0)];
    py::object why = py::getattr(inner, "reason", py::none());
    if (!why.is_none()) reason = why;
  }
  std::string text = kt::str(reason);
  if (text.empty()) text = kt::str(py::type::of(value).attr("__name__"));
  text = kt::import("re")
             .attr("sub")(R"(^\w*Connection(Pool)?\([^)]*\): )", "", text)
             .cast<std::string>();
  text = mask(text, secrets);
  const size_t limit = 200;
  if (text.size() > limit) text = text.substr(0, limit) + "...";
  return text;
}

// The transport gave up. The error carries, besides its message, `cause`
// (the short form of the last try's outcome) and `reached` (whether any try
// got a reply), so that a caller can report the failure in one line.
[[noreturn]] void raise_quorvel(const std::string& message, const std::string& cause, bool reached) {
  py::object error = self.use("QuorvelException")(py::arg("message") = message);
  error.attr("cause") = py::str(cause);
  error.attr("reached") = py::bool_(reached);
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
  throw py::error_already_set();
}

// The controller's address in an API URL "https://<address>/v1/...".
std::string controller_address(const std::string& url) {
  std::string address = url;
  const std::string scheme = "https://";
  if (address.rfind(scheme, 0) == 0) address = address.substr(scheme.size());
  const size_t slash = address.find('/');
  return slash == std::string::npos ? address : address.substr(0, slash);
}

}  // namespace

// ------------------------------------------------------------ transport

py::object send_quorvel_api(py::object /*cls*/, py::object api_endpoint_url, py::object request_method,
                            py::object payload, py::object retry_count, py::object keyword_for_log,
                            py::object indent) {
  const std::string K = kt::str(keyword_for_log);
  const std::string P = kt::str(indent) + K;
  const std::string given_method = kt::str(request_method);
  const std::string method = upper(given_method);
  const long tries = retry_count.cast<long>();
  const std::vector<std::string> secrets = secret_forms(payload);

  std::vector<std::string> outcomes;  // one entry per try that produced an outcome
  std::string last_cause;             // the short form of the latest outcome
  bool reached = false;               // a try got a reply
  py::object latest_reply = py::none();
  long latest_status = -1;
  std::optional<std::string> pending;  // the result of a request that was never sent

  for (long i = 0; i < tries; ++i) {
    std::optional<py::error_already_set> interruption;
    try {
      py::object requests = self.use("requests");
      py::object reply;
      if (method == "GET" || method == "POST") {
        // The certificate is always verified; a time-out ends the try.
        py::object timeout = self.use("REQUEST_TIMEOUT");
        if (method == "GET")
          reply = requests.attr("get")(api_endpoint_url, py::arg("params") = payload, py::arg("verify") = true,
                                       py::arg("timeout") = timeout);
        else
          reply = requests.attr("post")(api_endpoint_url, py::arg("data") = payload, py::arg("verify") = true,
                                        py::arg("timeout") = timeout);
        latest_reply = reply;
        latest_status = reply.attr("status_code").cast<long>();
        outcomes.push_back(kt::str(py::repr(reply)));
        reached = true;
        last_cause = "HTTP " + std::to_string(latest_status);
      } else {
        log().error(K + "ERROR: Bad HTTPS request type: " + given_method);
        pending = "ERROR: Bad HTTPS request type: " + given_method;
      }
    } catch (py::error_already_set& e) {
      py::object connection_error = self.use("requests").attr("exceptions").attr("ConnectionError");
      if (e.matches(connection_error)) {
        log().error(P + "WARNING: Oops, it looks like the server is not responding...");
        outcomes.push_back(mask(kt::str(e.value()), secrets));
        last_cause = short_cause(e, secrets);
      } else if (kt::is_exception(e)) {
        std::string report = mask(report_text(e), secrets);
        log().error(P + "Oops! Quorvel Migration Function caught an exception! The traceback message is: ");
        log().error(report);
        log().error(K + "Oops! Quorvel Mogration Function caught an exception! The traceback message is: \n" +
                    report);
        outcomes.push_back(report);
        last_cause = kt::str(py::type::of(e.value()).attr("__name__")) + ": " + short_cause(e, secrets);
      } else {
        // An interrupt or a request to end the process: the try still closes.
        interruption.emplace(e);
      }
    }

    // Closing step of the try.
    if (latest_status == 200) return latest_reply;
    if (latest_status == 404) log().error(P + "ERROR: Oops, 404 Not Found. Please check your URL or route path...");
    if (i + 1 < tries) {
      py::int_ wait = py::int_(2).attr("__pow__")(i);
      log().info(P + "START: Wait until retry");
      log().info(P + "    i == " + std::to_string(i));
      log().info(P + "    Wait for: " + kt::str(wait) + " second(s) until next retry");
      self.use("time").attr("sleep")(wait);
      log().info(P + "ENDED: Wait until retry  \n\n");
      if (pending) return py::str(*pending);
    } else {
      std::string listed = "[";
      for (size_t k = 0; k < outcomes.size(); ++k) listed += (k ? ", " : "") + outcomes[k];
      raise_quorvel(
          "ERROR: Failed to invoke Quorvel API. Max retry exceeded. The following includes all retry responses: " +
          listed + "]",
          last_cause, reached);
    }
    if (interruption) throw *interruption;
  }
  return py::none();
}

// ------------------------------------------------------------ session

py::object login(py::object cls, py::object api_endpoint_url, py::object username, py::object password,
                 py::object keyword_for_log, py::object indent) {
  py::dict fields = payload({{"action", py::str("login")}, {"username", username}, {"password", password}});
  return send(cls, api_endpoint_url, "POST", fields, keyword_for_log, kt::str(indent));
}

py::object getCid(py::object cls, py::object api_ep_url, py::object ctrl_user, py::object ctrl_pwd) {
  const std::string address = controller_address(kt::str(api_ep_url));
  py::object reply_body;
  try {
    py::object reply = cls.attr("login")(py::arg("api_endpoint_url") = py::str(kt::str(api_ep_url) + "api"),
                                         py::arg("username") = ctrl_user, py::arg("password") = ctrl_pwd);
    reply_body = body(reply);
  } catch (py::error_already_set& e) {
    if (!kt::is_exception(e)) throw;
    // One line naming the address and the input key it comes from; the
    // tries have logged their own lines already.
    const std::string where = "the controller at " + address + " (quorvel.controller_ip)";
    const std::string line =
        kt::ctrl::login_failure(e.value(), where, short_cause(e, secret_forms(payload({{"password", ctrl_pwd}}))));
    log().error("**Error** " + line + " - the run stopped early");
    kt::exit(1);
  }
  if (!has(reply_body, "CID")) {
    std::string reason;
    if (has(reply_body, "reason")) reason = " (" + kt::str(reply_body["reason"]) + ")";
    log().error("Check your Controller password: the controller at " + address + " refused the login of user " +
                kt::str(ctrl_user) + reason);
    kt::exit(1);
  }
  return reply_body["CID"];
}

}  // namespace kt::qrv

namespace {

using namespace kt::qrv;

// A class-level operation wrapped by `decorator` (the retry wrapper). The
// wrapper binds the call's arguments to the operation's signature, which a
// compiled function does not expose, so it is handed a partial that carries
// the signature made from the same argument annotations.
template <typename F, typename... A>
py::object wrapped(py::object decorator, const char* name, F&& f, const A&... args) {
  py::module_ inspect = kt::import("inspect");
  py::object parameter = inspect.attr("Parameter");
  py::object kind = parameter.attr("POSITIONAL_OR_KEYWORD");
  py::list params;
  params.append(parameter("cls", kind));
  (params.append(parameter(args.name, kind, py::arg("default") = args.value)), ...);

  py::cpp_function fn(std::forward<F>(f), py::name(name), py::arg("cls"), args...);
  py::object operation = kt::import("functools").attr("partial")(fn);
  operation.attr("__signature__") = inspect.attr("Signature")(params);
  return kt::import("builtins").attr("classmethod")(decorator(operation));
}

py::arg_v empty(const char* name) { return py::arg(name) = ""; }
py::arg_v keyword() { return py::arg("keyword_for_log") = kKeyword; }
py::arg_v indent4() { return py::arg("indent") = kIndent; }

}  // namespace

PYBIND11_MODULE(quorvel, m) {
  self = kt::Module::init(m);
  m.attr("QuorvelException") = kt::import("kt.exceptions").attr("QuorvelException");
  py::object retry = kt::import("retry").attr("retry");
  m.attr("retry") = retry;
  m.attr("requests") = kt::import("requests");
  m.attr("time") = kt::import("time");
  // Seconds to connect and to wait for the reply of one request.
  m.attr("REQUEST_TIMEOUT") = py::make_tuple(10, 120);

  py::object logger = kt::import("logging").attr("getLogger")(kLogger);
  py::object every_6s_15 = retry(py::arg("tries") = 15, py::arg("delay") = 6);
  py::object every_30s_30 = retry(py::arg("tries") = 30, py::arg("delay") = 30, py::arg("logger") = logger);
  py::object every_30s_10 = retry(py::arg("tries") = 10, py::arg("delay") = 30, py::arg("logger") = logger);

  // The transport's default payload: one map, never changed.
  py::dict default_payload;

  kt::ClassBuilder("Quorvel", py::tuple(), "Stateless client of the Quorvel controller's REST API.")
      .classmethod("_send_quorvel_api", &send_quorvel_api, py::arg("api_endpoint_url") = kPlaceholderUrl,
                   py::arg("request_method") = "POST", py::arg("payload") = default_payload,
                   py::arg("retry_count") = 5, keyword(), py::arg("indent") = "")
      .classmethod("attach_vpc_to_aws_tgw", &attach_vpc_to_aws_tgw, empty("api_endpoint_url"), empty("CID"),
                   empty("vpc_access_account_name"), empty("vpc_region_name"), empty("vpc_id"),
                   empty("aws_tgw_name"), py::arg("route_domain_name") = "Default_Domain",
                   empty("route_table_list"), empty("customized_routes"), empty("customized_route_advertisement"),
                   keyword(), indent4())
      .classmethod("detach_vpc_to_aws_tgw", &detach_vpc_to_aws_tgw, empty("api_endpoint_url"), empty("CID"),
                   empty("vpc_id"), empty("aws_tgw_name"), keyword(), indent4())
      .classmethod("detach_spoke_from_transit_gw", &detach_spoke_from_transit_gw, empty("api_endpoint_url"),
                   empty("CID"), empty("spoke_gw"), empty("transit_gw"), keyword(), indent4())
      .classmethod("attach_spoke_to_transit_gw", &attach_spoke_to_transit_gw, empty("api_endpoint_url"),
                   empty("CID"), empty("spoke_gw"), empty("transit_gw"), empty("route_table_list"),
                   py::arg("no_max_performance") = py::none(), keyword(), indent4())
      .classmethod("create_spoke_gw", &create_spoke_gw, empty("api_endpoint_url"), empty("CID"),
                   empty("vpc_access_account_name"), empty("vpc_region_name"), empty("vpc_id"),
                   empty("qrv_tgw_name"), empty("gw_name"), empty("gw_size"), empty("trevik_subnet_1"),
                   empty("trevik_subnet_2"), empty("spoke_routes"), empty("trevik_mode"),
                   empty("route_table_list"), keyword(), indent4(), empty("ec2_resource"),
                   py::arg("ha_and_routes") = true)
      .classmethod("enable_spoke_ha", &enable_spoke_ha, empty("api_endpoint_url"), empty("CID"), empty("gw_name"),
                   empty("public_subnet"), keyword(), indent4())
      .classmethod("edit_gateway_custom_routes", &edit_gateway_custom_routes, empty("api_endpoint_url"),
                   empty("CID"), empty("gw_name"), empty("spoke_routes"), keyword(), indent4())
      .classmethod("attach_vpc_to_qrv_tgw", &attach_vpc_to_qrv_tgw, empty("api_endpoint_url"), empty("CID"),
                   empty("qrv_tgw_name"), empty("gw_name"), empty("route_table_list"), keyword(), indent4())
      .classmethod("create_tgw_security_domain", &create_tgw_security_domain, empty("api_endpoint_url"),
                   empty("CID"), empty("tgw_name"), keyword())
      .classmethod("delete_tgw_security_domain", &delete_tgw_security_domain, empty("api_endpoint_url"),
                   empty("CID"), empty("tgw_name"), keyword())
      .classmethod("list_tgw_security_domain", &list_tgw_security_domain, empty("api_endpoint_url"), empty("CID"),
                   empty("tgw_name"), empty("domain"), keyword())
      .classmethod("list_gateway_info", &list_gateway_info, empty("api_endpoint_url"), empty("CID"),
                   empty("vpc_access_account_name"), py::arg("qox_gw_only") = "no",
                   py::arg("gw_name") = py::none(), keyword())
      .classmethod("list_accounts", &list_accounts, empty("api_endpoint_url"), empty("CID"), empty("iam_based"),
                   keyword())
      .attr("switch_tgw_security_domain",
            wrapped(every_6s_15, "switch_tgw_security_domain", &switch_tgw_security_domain,
                    empty("api_endpoint_url"), empty("CID"), empty("tgw_name"), empty("domain"), empty("gw_name"),
                    empty("vpc_name"), empty("vpc_cidr"), keyword()))
      .classmethod("login", &login, py::arg("api_endpoint_url") = kPlaceholderUrl, py::arg("username") = "admin",
                   py::arg("password") = "**********", keyword(), indent4())
      .classmethod("get_public_spoke_gw_cidr", &get_public_spoke_gw_cidr, py::arg("vpcid"), py::arg("ec2"))
      .classmethod("list_tgw_name", &list_tgw_name, empty("api_endpoint_url"), empty("CID"), empty("vpc_id"),
                   keyword())
      .classmethod("list_spoke_gateways", &list_spoke_gateways, empty("api_endpoint_url"), empty("CID"),
                   keyword())
      .classmethod("get_spoke_gw_adv_cidr", &get_spoke_gw_adv_cidr, empty("api_endpoint_url"), empty("CID"),
                   keyword(), py::kw_only(), py::arg("strict") = false)
      .attr("edit_gw_adv_cidr", wrapped(every_30s_30, "edit_gw_adv_cidr", &edit_gw_adv_cidr,
                                        empty("api_endpoint_url"), empty("CID"), empty("gw_name"),
                                        empty("cidrs"), keyword()))
      .attr("check_transit_received_cidr",
            wrapped(every_30s_10, "check_transit_received_cidr", &check_transit_received_cidr,
                    empty("api_endpoint_url"), empty("CID"), empty("gateway_name"), empty("aCidr"), keyword()))
      .classmethod("getCid", &getCid, py::arg("api_ep_url"), py::arg("ctrl_user"), py::arg("ctrl_pwd"))
      .classmethod("enable_snat", &enable_snat, empty("api_endpoint_url"), empty("CID"), empty("gw_name"),
                   py::arg("mode") = py::none(), empty("policy_list"), py::arg("sync_snat_to_ha") = false,
                   keyword())
      .classmethod("disable_snat", &disable_snat, empty("api_endpoint_url"), empty("CID"), empty("gw_name"),
                   keyword())
      .classmethod("updateSpoke", &updateSpoke, empty("api_endpoint_url"), empty("CID"), empty("gw_name"),
                   keyword())
      .build(m);
}
