// VNets and VNet peerings read and written as JSON documents through the
// Resource Manager's REST interface, with the subscription's bearer token.
//
// Every request verifies the server's certificate, has a connect and a read
// time-out, and puts each path piece in as one percent-encoded segment. The
// token goes into the Authorization header only: it is never logged, and an
// error text that would quote it has it masked.
#include <algorithm>
#include <cctype>
#include <vector>

#include "meshkeeper__internal.hpp"

namespace kt::mesh {

namespace {

const char* const kMasked = "************";
const char* const kVnetPath = "/providers/Microsoft.Network/virtualNetworks/";

std::string segment(py::handle piece) { return kt::arm::segment(kt::str(piece)); }

std::string vnet_url(py::object cred, py::object rgName, py::object vnetName, py::object peeringName,
                     const std::string& query) {
  std::string url = kt::arm::endpoint() + "/subscriptions/" + segment(cred.attr("getSubId")()) +
                    "/resourceGroups/" + segment(rgName) + kVnetPath + segment(vnetName);
  if (!peeringName.is_none()) url += "/virtualNetworkPeerings/" + segment(peeringName);
  return url + "?" + query;
}

std::string api_version(py::handle version) { return "api-version=" + segment(version); }

std::string bearer_token(py::object cred) {
  return kt::str(cred.attr("getSPC")().attr("token")[py::str("access_token")]);
}

using kt::arm::lower;

// The seconds ARM asks a client to wait (Retry-After), or the poll interval
// when it names none, at most `longest`.
double asked_wait(py::object reply, double longest) {
  py::object value = reply.attr("headers").attr("get")("Retry-After");
  double seconds = self.use("POLL_INTERVAL").cast<double>();
  if (!value.is_none()) {
    try {
      seconds = std::stod(kt::str(value));
    } catch (const std::exception&) {
    }
  }
  return std::clamp(seconds, 0.0, longest);
}

// One request; an error whose text would show the token is raised again
// with the token masked.
py::object send_once(const char* method, const std::string& url, const std::string& token, bool contentType,
                     py::object body) {
  py::dict headers;
  headers["Authorization"] = py::str("Bearer " + token);
  if (contentType) headers["Content-type"] = py::str("application/json");
  try {
    return self.use("requests").attr("request")(method, url, py::arg("headers") = headers, py::arg("data") = body,
                                                py::arg("verify") = true,
                                                py::arg("timeout") = self.use("REQUEST_TIMEOUT"));
  } catch (py::error_already_set& e) {
    if (!kt::is_exception(e) || token.empty()) throw;
    // The token as given, and as a quoted or JSON text would show it.
    std::vector<std::string> forms = {token, kt::str(py::repr(py::str(token))), kt::json_dumps(py::str(token))};
    for (std::string& form : forms) {
      if (form.size() > 2 && (form.front() == '\'' || form.front() == '"')) form = form.substr(1, form.size() - 2);
    }
    std::string shown = kt::arm::error_text(e);
    bool found = false;
    for (const std::string& form : forms) {
      for (size_t at = shown.find(form); at != std::string::npos;
           at = shown.find(form, at + std::char_traits<char>::length(kMasked))) {
        shown.replace(at, form.size(), kMasked);
        found = true;
      }
    }
    if (!found) throw;
    kt::raise(PyExc_RuntimeError, shown);
  }
}

// A request ARM throttles (429) is sent again after the wait ARM asks for,
// up to THROTTLE_TRIES times in all.
py::object send(const char* method, const std::string& url, const std::string& token, bool contentType,
                py::object body = py::none()) {
  const int tries = self.use("THROTTLE_TRIES").cast<int>();
  for (int attempt = 1;; ++attempt) {
    py::object reply = send_once(method, url, token, contentType, body);
    if (reply.attr("status_code").cast<int>() != 429 || attempt >= tries) return reply;
    const double wait = asked_wait(reply, self.use("THROTTLE_WAIT_MAX").cast<double>());
    logger.warning("  the Resource Manager throttled the request (HTTP 429); trying again in " +
                   kt::str(py::float_(wait)) + " s (try " + std::to_string(attempt + 1) + " of " +
                   std::to_string(tries) + ")");
    self.use("time").attr("sleep")(wait);
  }
}

// The parsed body; with allowEmpty an empty body gives None.
py::object parse(py::object reply, bool allowEmpty = false) {
  if (allowEmpty && py::len(reply.attr("content")) == 0) return py::none();
  return reply.attr("json")();
}

std::string error_message(py::handle document) {
  py::object error = document[py::str("error")];
  if (py::isinstance<py::dict>(error) && error.contains("message")) return kt::str(error[py::str("message")]);
  return kt::str(error);
}

// Logs ARM's error document as an ERROR line; true when there was one.
bool log_error_document(py::handle document) {
  if (!is_error_document(document)) return false;
  logger.error("  **Error** " + error_message(document));
  return true;
}

double retry_after(py::object reply) { return asked_wait(reply, self.use("POLL_INTERVAL_MAX").cast<double>()); }

// Follows ARM's asynchronous operation of a write until it ends; a failed
// end is logged like an error document.
bool wait_for_operation(py::object reply, const std::string& token) {
  py::object headers = reply.attr("headers");
  py::object operation = headers.attr("get")("Azure-AsyncOperation");
  py::object location = headers.attr("get")("Location");
  const bool byOperation = !operation.is_none();
  if (!byOperation && !(reply.attr("status_code").cast<int>() == 202 && !location.is_none())) return true;
  const std::string url = kt::str(byOperation ? operation : location);
  // The token is only ever sent to the Resource Manager itself.
  const std::string origin = kt::arm::endpoint() + "/";
  if (url.compare(0, origin.size(), origin) != 0) {
    logger.error("  **Error** asynchronous operation outside the Resource Manager not followed: " + url);
    return false;
  }
  py::object last = reply;
  for (;;) {
    self.use("time").attr("sleep")(retry_after(last));
    last = send("GET", url, token, false);
    const int status = last.attr("status_code").cast<int>();
    if (!byOperation && status == 202) continue;
    py::object document = parse(last, true);
    if (log_error_document(document)) return false;
    if (status >= 400) {
      logger.error("  **Error** asynchronous operation answered HTTP " + std::to_string(status));
      return false;
    }
    if (!byOperation) return true;
    py::object state = py::isinstance<py::dict>(document) ? document.attr("get")("status") : py::none();
    const std::string text = state.is_none() ? "" : lower(kt::str(state));
    if (text == "succeeded") return true;
    if (text == "failed" || text == "canceled" || text.empty()) {
      logger.error("  **Error** asynchronous operation ended " + (state.is_none() ? "without status" : kt::str(state)));
      return false;
    }
  }
}

}  // namespace

bool is_error_document(py::handle document) {
  return py::isinstance<py::dict>(document) && document.contains("error");
}

py::object getVnetWithRest(py::object /*cls*/, py::object cred, py::object rgName, py::object vnetName,
                           py::object apiVersion) {
  std::string url = vnet_url(cred, rgName, vnetName, py::none(), api_version(apiVersion));
  py::object document = parse(send("GET", url, bearer_token(cred), false));
  log_error_document(document);
  return document;
}

py::tuple readVnet(py::object /*cls*/, py::object cred, py::object rgName, py::object vnetName,
                   py::object apiVersion) {
  std::string url = vnet_url(cred, rgName, vnetName, py::none(), api_version(apiVersion));
  py::object reply;
  try {
    reply = send("GET", url, bearer_token(cred), false);
  } catch (py::error_already_set& e) {
    if (!e.matches(kt::import("requests").attr("RequestException"))) throw;
    return py::make_tuple(py::none(), kt::arm::error_text(e));
  }
  const int status = reply.attr("status_code").cast<int>();
  py::object document = py::none();
  try {
    document = reply.attr("json")();
  } catch (py::error_already_set& e) {
    if (!kt::is_exception(e)) throw;
  }
  if (status < 400 && py::isinstance<py::dict>(document) && !is_error_document(document))
    return py::make_tuple(document, py::str(""));
  std::string cause = "HTTP " + std::to_string(status);
  if (is_error_document(document)) {
    py::object error = document[py::str("error")];
    if (py::isinstance<py::dict>(error) && error.contains("code")) cause += " " + kt::str(error[py::str("code")]);
    cause += ": " + error_message(document);
  } else if (document.is_none()) {
    cause += ": the answer is no JSON document";
  }
  return py::make_tuple(py::none(), py::str(cause));
}

void updateVnetWithRest(py::object /*cls*/, py::object cred, py::object rgName, py::object vnetName, py::object prop,
                        py::object apiVersion) {
  std::string url = vnet_url(cred, rgName, vnetName, py::none(), api_version(apiVersion));
  const std::string token = bearer_token(cred);
  py::object reply = send("PUT", url, token, true, py::str(kt::json_dumps(prop)));
  if (log_error_document(parse(reply, true))) return;
  // The peerings can only learn the new address space once it is in place.
  wait_for_operation(reply, token);
}

bool syncVnetPeeringWithRest(py::object /*cls*/, py::object cred, py::object rgName, py::object vnetName,
                             py::object vnetPeeringName, py::object prop, py::object apiVersion) {
  std::string url =
      vnet_url(cred, rgName, vnetName, vnetPeeringName, "syncRemoteAddressSpace=true&" + api_version(apiVersion));
  const std::string token = bearer_token(cred);
  py::object reply = send("PUT", url, token, true, py::str(kt::json_dumps(prop)));
  py::object document = parse(reply, true);
  // Busy with another operation: raised as ARM's busy refusal (status 409,
  // AnotherOperationInProgress), for the caller to ask again.
  if (reply.attr("status_code").cast<int>() == 409 && is_error_document(document)) {
    py::object error = document[py::str("error")];
    if (py::isinstance<py::dict>(error) && kt::str(error.attr("get")("code")) == "AnotherOperationInProgress") {
      py::object busy = py::reinterpret_borrow<py::object>(PyExc_RuntimeError)(
          py::str("(AnotherOperationInProgress) " + error_message(document)));
      busy.attr("status_code") = py::int_(409);
      PyErr_SetObject(PyExc_RuntimeError, busy.ptr());
      throw py::error_already_set();
    }
  }
  if (log_error_document(document)) return false;
  // The peering holds the new space once the operation has ended.
  return wait_for_operation(reply, token);
}

py::object getVnetPeeringWithRest(py::object /*cls*/, py::object cred, py::object rgName, py::object vnetName,
                                  py::object vnetPeeringName, py::object apiVersion) {
  std::string url = vnet_url(cred, rgName, vnetName, vnetPeeringName, api_version(apiVersion));
  py::object document = parse(send("GET", url, bearer_token(cred), true));
  log_error_document(document);
  return document;
}

}  // namespace kt::mesh
