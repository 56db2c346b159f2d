// The record of one subnet of a VPC under discovery: its settings and tags,
// rendered as an aws_subnet block, a terraform import line and a state rm line.
#include "ktpy.hpp"
#include "shellquote.hpp"

namespace {

// Copies the settings of an SDK subnet object into a Python record and writes that record out as
// Terraform text. The label starts empty and has to be set with setResourceName before rendering,
// since each renderer checks it first and writes nothing when it is no identifier. setPublic and
// addAdditonalTags adjust the record in between. The renderers leave the record unchanged, so they
// can run in any order.
bool truthy(py::handle value) {
  int r = PyObject_IsTrue(value.ptr());
  // PyObject_IsTrue returns -1 when the value's own truth test raises; the pending Python error is
  // then carried on as a C++ exception.
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// A quoted HCL string of the value's text form.
std::string quoted(py::handle value) { return kt::hcl_string(kt::str(value)); }

// Searching backwards from position 0 can match only at the start, so the rest of the text is not
// scanned.
bool startsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// The label is written unquoted into the block's address and both scripts:
// anything but an identifier (an unset label included) is refused.
bool labelUsable(py::object self, const char* what) {
  std::string name = kt::str(self.attr("resourceName"));
  if (kt::is_tf_identifier(name)) return true;
  kt::Logger(KT_MODULE_NAME)
      .error("  **Error** aws_subnet label " + kt::hcl_string(name) + " of " + kt::str(self.attr("subnet_id")) +
             " is not a Terraform identifier - " + what + " not written");
  return false;
}

void init(py::object self, py::object subnet, py::object regionInfo) {
  self.attr("subnet_id") = subnet.attr("subnet_id");
  self.attr("map_public_ip_on_launch") = subnet.attr("map_public_ip_on_launch");
  self.attr("availability_zone") = subnet.attr("availability_zone");
  self.attr("cidr_block") = subnet.attr("cidr_block");
  self.attr("vpc_id") = subnet.attr("vpc_id");
  py::list tags;
  py::list keys;
  py::object cloudTags = subnet.attr("tags");
  if (!cloudTags.is_none()) {
    for (py::handle tag : cloudTags) {
      // Each tag goes into a fresh dict, so changes to the record's tags do not reach the SDK
      // object.
      py::dict copy;
      copy["Key"] = tag[py::str("Key")];
      copy["Value"] = tag[py::str("Value")];
      tags.append(copy);
    }
    // The keys as found in the cloud. addAdditonalTags looks them up here to leave those tags as
    // they are.
    for (py::handle tag : tags) keys.append(tag[py::str("Key")]);
  }
  self.attr("tags") = tags;
  self.attr("tagKeyList") = keys;
  self.attr("assign_ipv6_address_on_creation") = subnet.attr("assign_ipv6_address_on_creation");
  self.attr("customer_owned_ipv4_pool") = subnet.attr("customer_owned_ipv4_pool");
  self.attr("enable_dns64") = subnet.attr("enable_dns64");
  // The SDK gives none for a field the cloud left out: no IPv6 blocks, no
  // DNS options.
  py::object ipv6 = subnet.attr("ipv6_cidr_block_association_set");
  self.attr("ipv6_cidr_block_association_set") = ipv6.is_none() ? py::list() : ipv6;
  self.attr("ipv6_native") = subnet.attr("ipv6_native");
  self.attr("map_customer_owned_ip_on_launch") = subnet.attr("map_customer_owned_ip_on_launch");
  self.attr("outpost_arn") = subnet.attr("outpost_arn");
  py::object dns = subnet.attr("private_dns_name_options_on_launch");
  self.attr("private_dns_name_options_on_launch") = dns.is_none() ? py::dict() : dns;
  self.attr("isPublic") = py::bool_(false);
  self.attr("resourceName") = py::str("");
  // toHcl turns the alias into the provider reference: an alias "east" gives provider = aws.east.
  self.attr("tfRegion") = regionInfo[py::str("alias")];
}

// The flag goes one way, as nothing here sets it back to false. It is information for readers of
// the record; toHcl does not print it.
void setPublic(py::object self) { self.attr("isPublic") = py::bool_(true); }
void setResourceName(py::object self, py::object name) { self.attr("resourceName") = name; }
py::object getResourceName(py::object self) { return self.attr("resourceName"); }
py::object getId(py::object self) { return self.attr("subnet_id"); }

// Tags from the cloud win over added ones: if the subnet already has a Name tag, an added Name is
// dropped, while a key the cloud does not have is appended.
void addAdditonalTags(py::object self, py::object tags) {
  py::object keys = self.attr("tagKeyList");
  py::object own = self.attr("tags");
  for (py::handle tag : tags) {
    if (keys.contains(tag[py::str("Key")])) continue;
    own.attr("append")(tag);
  }
}

// Checks the label and the provider alias before building anything, then collects the block in
// memory. Arguments that are false, None or at their default are left out, which keeps the block
// short and means the same to Terraform.
void toHcl(py::object self, py::object outfile, int ident) {
  std::string region = kt::str(self.attr("tfRegion"));
  if (!labelUsable(self, "block")) return;
  if (!kt::is_tf_identifier(region)) {
    kt::Logger(KT_MODULE_NAME)
        .error("  **Error** provider alias " + kt::hcl_string(region) + " of " + kt::str(self.attr("subnet_id")) +
               " is not a Terraform identifier - block not written");
    return;
  }
  // A negative indent would become a huge length in the string constructor, so it counts as zero.
  const std::string p(ident > 0 ? ident : 0, ' ');
  std::string out;
  auto line = [&](const std::string& text) { out += p + text + "\n"; };

  line("resource \"aws_subnet\" " + quoted(self.attr("resourceName")) + " {");
  line("  vpc_id = " + quoted(self.attr("vpc_id")));
  // An IPv6-only subnet has no IPv4 block; the argument is then omitted, as the text form of None
  // would be an invalid CIDR.
  if (!self.attr("cidr_block").is_none()) line("  cidr_block = " + quoted(self.attr("cidr_block")));
  line("  availability_zone = " + quoted(self.attr("availability_zone")));
  if (truthy(self.attr("assign_ipv6_address_on_creation"))) line("  assign_ipv6_address_on_creation = true");
  if (!self.attr("customer_owned_ipv4_pool").is_none())
    line("  customer_owned_ipv4_pool = " + quoted(self.attr("customer_owned_ipv4_pool")));
  if (truthy(self.attr("enable_dns64"))) line("  enable_dns64 = true");
  if (truthy(self.attr("ipv6_native"))) line("  ipv6_native = true");
  py::object ipv6 = self.attr("ipv6_cidr_block_association_set");
  // The argument takes a single block, so the first association is the one written.
  if (py::len(ipv6) > 0) line("  ipv6_cidr_block = " + quoted(ipv6[py::int_(0)][py::str("Ipv6CidrBlock")]));
  if (truthy(self.attr("map_customer_owned_ip_on_launch"))) line("  map_customer_owned_ip_on_launch = true");
  if (truthy(self.attr("map_public_ip_on_launch"))) line("  map_public_ip_on_launch = true");
  if (!self.attr("outpost_arn").is_none()) line("  outpost_arn = " + quoted(self.attr("outpost_arn")));
  py::object dns = self.attr("private_dns_name_options_on_launch");
  py::object get = dns.attr("get");
  // Compared by identity with True, so only a real boolean turns the argument on; a missing key
  // falls back to False.
  if (get(py::str("EnableResourceNameDnsAAAARecord"), py::bool_(false)).is(py::bool_(true)))
    line("  enable_resource_name_dns_aaaa_record_on_launch = true");
  if (get(py::str("EnableResourceNameDnsARecord"), py::bool_(false)).is(py::bool_(true)))
    line("  enable_resource_name_dns_a_record_on_launch = true");
  // A missing HostnameType counts as "ip-name", which needs no line; any other value is written as
  // "resource-name".
  if (!get(py::str("HostnameType"), py::str("ip-name")).equal(py::str("ip-name")))
    line("  private_dns_hostname_type_on_launch = \"resource-name\"");
  line("  tags = {");
  for (py::handle tag : self.attr("tags")) {
    py::object key = tag[py::str("Key")];
    // AWS reserves the aws: prefix for its own tags and refuses to let users set them, so they
    // must not appear in the configuration.
    if (startsWith(kt::str(key), "aws:")) continue;
    line("    " + quoted(key) + " = " + quoted(tag[py::str("Value")]));
  }
  line("  }");
  line("  provider = aws." + region);
  line("}");
  out += "\n";
  // One write: a record that fails while rendering leaves no partial block.
  outfile.attr("write")(out);
}

// The label check comes first, so a refused label leaves neither a script line nor a report line.
// A subnet subnet-1 labelled "web" gives the arguments terraform, import, aws_subnet.web,
// subnet-1. The indent is accepted but unused, so the three renderers can be called alike.
void toTfImport(py::object self, py::object outfile, py::object /*ident*/) {
  if (!labelUsable(self, "import line")) return;
  std::string id = kt::str(self.attr("subnet_id"));
  outfile.attr("write")(
      kt::shell_line({"terraform", "import", "aws_subnet." + kt::str(self.attr("resourceName")), id}) + "\n");
  kt::Logger("res").info("  imported subnet: " + id);
}

// Reverses the import: state rm makes Terraform forget the address and leaves the subnet itself in
// the cloud. It needs the same label as toTfImport, or the address would not match.
void toUndoTfImport(py::object self, py::object outfile, py::object /*ident*/) {
  if (!labelUsable(self, "undo line")) return;
  outfile.attr("write")(
      kt::shell_line({"terraform", "state", "rm", "aws_subnet." + kt::str(self.attr("resourceName"))}) + "\n");
}

}  // namespace

PYBIND11_MODULE(subnet, m) {
  kt::Module::init(m);
  kt::ClassBuilder("Subnet", py::tuple(), "One subnet of a VPC under discovery.")
      .method("__init__", &init, py::arg("subnet"), py::arg("regionInfo"))
      .method("setPublic", &setPublic)
      .method("setResourceName", &setResourceName, py::arg("name"))
      .method("getResourceName", &getResourceName)
      .method("getId", &getId)
      .method("addAdditonalTags", &addAdditonalTags, py::arg("tags"))
      .method("toHcl", &toHcl, py::arg("outfile"), py::arg("ident") = 0)
      .method("toTfImport", &toTfImport, py::arg("outfile"), py::arg("ident") = 0)
      .method("toUndoTfImport", &toUndoTfImport, py::arg("outfile"), py::arg("ident") = 0)
      .build(m);
}
