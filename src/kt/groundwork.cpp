// The AWS common class: the cross-cloud operations of kt.Keelbase.Common plus
// the AWS hooks and readers.
#include "ktpy.hpp"

namespace {

kt::Module self;

// The tmp-folder tag of the input's terraform.tmp_folder_id: "VPC_ID" tags
// with the first VPC listed in the input, "YAML_ID" with the input path
// ("." made "-"); anything else, or no setting, gives the plain tmp folder.
py::object getTmpFolderId(py::object /*cls*/, py::object accounts_data, py::object input_file) {
  auto mode = kt::attempt([&] { return kt::dig(accounts_data, {"terraform", "tmp_folder_id"}); });
  if (!mode || !py::isinstance<py::str>(*mode)) return py::none();
  std::string kind = mode->cast<std::string>();
  if (kind == "YAML_ID") {
    std::string path = kt::str(input_file);
    for (char& c : path)
      if (c == '.') c = '-';
    return py::str(path);
  }
  if (kind == "VPC_ID") {
    py::object vpcs = kt::dig(accounts_data["account_info"][py::int_(0)]["regions"][py::int_(0)], {"vpcs"});
    py::object first = vpcs[py::int_(0)];
    return py::isinstance<py::dict>(first) ? first["vpc_id"] : first;
  }
  return py::none();
}

}  // namespace

PYBIND11_MODULE(groundwork, m) {
  self = kt::Module::init(m);
  py::object base = kt::import("kt.Keelbase").attr("Common");
  m.attr("Globals") = kt::import("kt.res.Globals").attr("Globals");
  kt::ClassBuilder("Common", py::make_tuple(base), "The AWS common class.")
      .attr("DEFAULT_MODULE_SOURCE", py::str("../module_aws_brownfield_spoke_vpc"))
      .attr("generic_template", py::str("generic_template"))
      .classmethod("getTmpFolderId", &getTmpFolderId, py::arg("accounts_data"), py::arg("input_file"))
      .build(m);
}
