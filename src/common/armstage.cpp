#include "armstage.hpp"

namespace kt::arm {

const char* const kCreatedTag = "Quorvel-Created-Resource";
const char* const kCreatedValue = "Do-Not-Delete-Quorvel-Created-Resource";

namespace {

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

bool carries_created_tag(py::handle resource) {
  py::object tags = resource.attr("tags");
  if (tags.is_none() || !py::isinstance<py::dict>(tags)) return false;
  py::dict map = py::reinterpret_borrow<py::dict>(tags);
  return map.contains(kCreatedTag) && kt::str(map[kCreatedTag]) == kCreatedValue;
}

bool is_not_found(const py::error_already_set& e) {
  py::module_ errors = kt::import("azure.core.exceptions");
  if (e.matches(errors.attr("ResourceNotFoundError"))) return true;
  if (!e.matches(errors.attr("HttpResponseError"))) return false;
  py::object status = py::getattr(e.value(), "status_code", py::none());
  return !status.is_none() && py::int_(status).cast<long>() == 404;
}

std::string id_name(py::handle id) {
  if (id.is_none()) return std::string();
  std::string text = kt::str(id);
  size_t slash = text.rfind('/');
  return slash == std::string::npos ? text : text.substr(slash + 1);
}

bool same_id(py::handle a, py::handle b) {
  if (a.is_none() || b.is_none()) return false;
  return lower(kt::str(a)) == lower(kt::str(b));
}

}  // namespace kt::arm
