// The cross-cloud common base: class-level operations over the input map that
// the AWS and Azure common classes inherit (data and log folders, the command
// banner, option readers, gateway names and tags, controller credentials and
// the cutover test).
#include <dlfcn.h>

#include "logbanner.hpp"
#include "keycheck.hpp"
#include "ktpy.hpp"

namespace {

// Filled in when the module is set up; the functions below look up their Python helpers through it
// at call time.
kt::Module self;
const kt::Logger log_(KT_MODULE_NAME);

const char* const kMissingUser = "Missing Quorvel controller username: --ctrl_user <user>";

// ------------------------------------------------------------ data folder

py::object data_path_from_base(py::object base_path) {
  py::object path = self.use("Path")(base_path);
  return path.attr("joinpath")("migration", "wayfold");
}

// The first base whose data folder exists wins, so the order of BASE_PATHS is the order of
// preference. When none has one, the caller gets a FileNotFoundError, not None.
py::object get_data_path(py::object /*cls*/) {
  py::object from_base = self.use("_data_path_from_base");
  for (auto base : self.use("BASE_PATHS")) {
    py::object candidate = from_base(base);
    if (candidate.attr("exists")().cast<bool>()) return candidate;
  }
  kt::raise(PyExc_FileNotFoundError, "Wayfold data directory could not be found.");
}

// The installation bases searched for the data folder: the user base, the
// prefix, and the tree three folders above this module's own folder.
py::list base_paths(py::module_ m) {
  py::module_ site = kt::import("site");
  py::module_ sys = kt::import("sys");
  py::list bases;
  bases.append(py::str(site.attr("USER_BASE")));
  bases.append(py::str(sys.attr("prefix")));
  Dl_info info{};
  // dladdr finds the shared library that contains the address of a function of this module, which
  // gives the module's path on disk. When it finds none, the list keeps just the first two bases.
  if (dladdr(reinterpret_cast<void*>(&data_path_from_base), &info) && info.dli_fname) {
    try {
      py::object file = m.attr("Path")(info.dli_fname);
      // parents[0] is the module's own folder, so index 3 is three levels above it:
      // "/srv/a/b/c/Keelbase.so" gives "/srv".
      bases.append(file.attr("parents")[py::int_(3)].attr("resolve")());
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_FileNotFoundError)) throw;
    }
  }
  return bases;
}

// ------------------------------------------------------------ input and logs

py::object convert_yaml_to_json(py::object /*cls*/, py::object file_path) {
  py::object loaded = self.use("load_from_yaml")(self.use("Path")(file_path));
  return self.use("dump_to_dict")(loaded);
}

// The banner goes out at warning level, so a handler that drops info lines still shows which
// command was run.
void logCommandOptions(py::object /*cls*/, py::object command) {
  const std::string rule(45, '#');
  for (const std::string& line : {std::string(), rule, std::string()}) log_.warning(line);
  // Logged without arguments, so a "%" in the command is printed as it is and not read as a
  // format.
  log_.get().attr("warning")(command);
  for (const std::string& line : {std::string(), rule, std::string()}) log_.warning(line);
}

// The path is read without a fallback: an input lacking terraform.terraform_output raises here. An
// output folder "/out" gives the log folder "/out/log".
py::object initLogLocation(py::object /*cls*/, py::object accounts_data) {
  std::string folder = kt::str(kt::dig(accounts_data, {"terraform", "terraform_output"})) + "/log";
  return kt::point_log_files(self.use("tracesetup"), folder);
}

// getTmpFolderId is looked up on the calling class, and the Common built below does not define it:
// the class this is called on has to supply it.
void setupTargetFolder(py::object cls, py::object accounts_data, py::object input_file,
                       py::object target_location) {
  py::object tag = cls.attr("getTmpFolderId")(accounts_data, input_file);
  self.use("Globals").attr("setupAccountPath")(target_location, tag);
}

// ------------------------------------------------------------ option readers

py::object getLabel(py::object /*cls*/, py::object accounts_data) {
  if (auto label = kt::attempt([&] { return accounts_data["label"]; })) return *label;
  log_.info("**alert** attribute \"label\" missing");
  return py::none();
}

// Turns entries such as {key: env, value: prod} into {"Key": "env", "Value": "prod"}. The whole
// list is read in one attempt, so a single entry without "key" or "value" gives an empty list, not
// a shorter one. A missing option gives an empty list as well.
py::list tag_list(py::object yamlObj, const char* option) {
  auto tags = kt::attempt([&] {
    py::list out;
    for (auto entry : kt::dig(yamlObj, {"config", option})) {
      py::dict tag;
      tag["Key"] = entry["key"];
      tag["Value"] = entry["value"];
      out.append(tag);
    }
    return out;
  });
  return tags ? py::list(*tags) : py::list();
}

py::list getSubnetTags(py::object /*cls*/, py::object yamlObj) { return tag_list(yamlObj, "subnet_tags"); }

// The input option is route_table_tags, whatever the method is called.
py::list getHopSheetTags(py::object /*cls*/, py::object yamlObj) {
  return tag_list(yamlObj, "route_table_tags");
}

py::object getTerraformModuleSrcAttribute(py::object cls, py::object accounts_data) {
  if (auto src = kt::attempt([&] { return kt::dig(accounts_data, {"terraform", "module_source"}); })) {
    log_.info("- Module source " + kt::str(*src) + "\"");
    return *src;
  }
  // Read from the calling class, so each derived class can bring its own default; it is looked up
  // only when the input gives no module_source.
  py::object fallback = cls.attr("DEFAULT_MODULE_SOURCE");
  log_.info("- Default module source " + kt::str(fallback) + "\"");
  return fallback;
}

// A missing option means True without a message. A value that is not a real boolean, such as the
// text "false" or the number 0, is warned about and also read as True, so just a YAML boolean
// false turns regeneration off.
py::object getReGenerateCommonTf(py::object /*cls*/, py::object accounts_data) {
  auto value = kt::attempt([&] { return kt::dig(accounts_data, {"terraform", "regenerate_common_tf"}); });
  if (!value) return py::bool_(true);
  if (py::isinstance<py::bool_>(*value)) return *value;
  log_.warning("**Alert** expect True or False input for regenerate_common_tf, but got " + kt::str(*value) +
               "\" instead.");
  return py::bool_(true);
}

// Reports and returns: nothing is raised and no result is given, so the caller goes on after a bad
// value. The number 1 is refused too, as it is not a bool.
void validateBoolean(py::object /*cls*/, py::object scope, py::object name, py::object input) {
  if (py::isinstance<py::bool_>(input)) return;
  log_.error("Invalid " + kt::str(scope) + " option " + kt::str(name) + ". Valid input is True or False.");
}

void validateString(py::object /*cls*/, py::object scope, py::object name, py::object input) {
  if (py::isinstance<py::str>(input)) return;
  log_.error("Invalid " + kt::str(scope) + " option " + kt::str(name) + ". Valid input is a string");
}

// The entry's value under `key`, or None when the entry lacks it.
py::object entry_value(py::object vpcsInRegionObj, py::object vpcId, const char* key) {
  // A VPC id that is not in the map raises here. An entry that is None, a VPC listed without
  // options, is answered with None like a missing key.
  py::object entry = vpcsInRegionObj[vpcId];
  if (entry.is_none() || !entry.attr("__contains__")(key).cast<bool>()) return py::none();
  return entry[key];
}

py::object getSpokeGatewayName(py::object /*cls*/, py::object vpcsInRegionObj, py::object vpcId,
                               py::object maxLength) {
  py::object name = entry_value(vpcsInRegionObj, vpcId, "spoke_gw_name");
  if (name.is_none()) return name;
  if (!py::isinstance<py::str>(name)) {
    log_.error("  **Error** spoke_gw_name of " + kt::str(vpcId) + " must be text, got " + kt::clipped(name));
    return py::none();
  }
  // The limit itself is allowed: with 50, a name of 50 characters passes and one of 51 is refused,
  // which the message words as "shorter than 51". The length counts characters, not bytes.
  if (py::len(name) > maxLength.cast<py::ssize_t>()) {
    log_.warning(
        "  **Alert** Please modify the provided spoke gateway name in discovery.yaml. Spoke gateway name has to "
        "be shorter than " +
        std::to_string(maxLength.cast<long long>() + 1) + " characters.");
    return py::none();
  }
  return name;
}

py::object getTransitGatewayName(py::object /*cls*/, py::object vpcsInRegionObj, py::object vpcId) {
  return entry_value(vpcsInRegionObj, vpcId, "transit_gw_name");
}

// The tags as an HCL map text: {"env"= "prod", "team"= "net"}.
py::object getSpokeGatewayTags(py::object /*cls*/, py::object vpcsInRegionObj, py::object vpcId) {
  py::object tags = entry_value(vpcsInRegionObj, vpcId, "spoke_gw_tags");
  if (tags.is_none()) return py::dict();
  // Callers get two types: the HCL text when the tags can be read, an empty dict when they are
  // absent or any of them is malformed.
  auto text = kt::attempt([&] {
    py::dict map;
    for (auto item : tags) {
      py::object key = item["key"];
      // A key given twice keeps its first position and takes the later value, so env=dev followed
      // by env=prod yields a single env with prod.
      map[key] = item["value"];
    }
    return py::str(kt::hcl_value(map));
  });
  return text ? *text : py::dict();
}

// config.allow_vpc_cidrs: a list of CIDR texts, or one CIDR text read as a
// list of one. A value that is neither, or an element that is no network, is
// named as written and every address is allowed.
py::list getAllowVpcCidr(py::object /*cls*/, py::object yamlObj) {
  auto defaults = [&] {
    py::list out;
    out.append(self.use("ipaddress").attr("ip_network")("0.0.0.0/0"));
    return out;
  };
  auto value = kt::attempt([&] { return kt::dig(yamlObj, {"config", "allow_vpc_cidrs"}); });
  // An absent or null option is not an error, so the default is used without a message. An empty
  // list, by contrast, passes through and gives an empty result.
  if (!value || value->is_none()) return defaults();
  py::list cidrs;
  if (py::isinstance<py::str>(*value)) {
    cidrs.append(*value);
  } else if (py::isinstance<py::list>(*value) || py::isinstance<py::tuple>(*value)) {
    cidrs = py::list(*value);
  } else {
    log_.error("  **Error** allow_vpc_cidrs is " + kt::clipped(*value) +
               ", which is neither a CIDR text nor a list of them -- every address is allowed");
    return defaults();
  }
  py::list networks;
  for (auto element : cidrs) {
    try {
      networks.append(self.use("ipaddress").attr("ip_network")(element));
    } catch (py::error_already_set& e) {
      if (!kt::is_exception(e)) throw;
      log_.error("  **Error** allow_vpc_cidrs holds " + kt::clipped(element) + ", which is not a network: " +
                 kt::clipped(e.value()));
      return defaults();
    }
  }
  return networks;
}

py::object getCleanupResources(py::object /*cls*/, py::object accounts_data) {
  // A missing section and an explicit null both come back as None, so the caller cannot tell them
  // apart.
  auto value = kt::attempt([&] { return kt::dig(accounts_data, {"cleanup", "resources"}); });
  return value ? *value : py::none();
}

// ------------------------------------------------------------ controller and cutover

py::tuple getCtrlCredential(py::object /*cls*/, py::object args) {
  py::object environ = self.use("os").attr("environ");
  py::object user = environ.attr("get")("quorvel_controller_user");
  py::object password = environ.attr("get")("quorvel_controller_password");
  py::object ctrl_user = args.attr("ctrl_user");
  // A user given on the command line wins over the environment, and its password is then asked for
  // even when the password variable is set. An empty ctrl_user counts as not given.
  if (py::bool_(ctrl_user)) {
    try {
      password = self.use("getpass").attr("getpass")("Quorvel Controller Password:");
    } catch (py::error_already_set& e) {
      // Standard input closed before a password was typed.
      if (!e.matches(PyExc_EOFError)) throw;
      log_.error("**Error** no controller password given: standard input is closed");
      kt::exit(1);
    }
    return py::make_tuple(ctrl_user, password);
  }
  // The environment is used as a pair: a user without a password, or the reverse, ends the run
  // just as having neither does.
  if (user.is_none() || password.is_none()) {
    log_.error(kMissingUser);
    kt::exit(1);
  }
  return py::make_tuple(user, password);
}

// True when the line, as read, starts with "cutover", blanks, "=", blanks, "false".
bool says_false(const std::string& line) {
  // The position shared by the helpers below; it moves past blanks and past each word that
  // matches, so it cannot run beyond the end of the line.
  size_t i = 0;
  auto blanks = [&] {
    while (i < line.size() && line[i] == ' ') ++i;
  };
  auto word = [&](const char* w) {
    size_t n = std::char_traits<char>::length(w);
    // compare accepts a position equal to the line's length and finds a shorter remainder unequal,
    // so a line that ends early answers false without a separate length check.
    if (line.compare(i, n, w) != 0) return false;
    i += n;
    return true;
  };
  blanks();
  if (!word("cutover")) return false;
  blanks();
  if (!word("=")) return false;
  blanks();
  // What follows "false" is not looked at, so "cutover = false  # first run" and the trailing line
  // feed both match. The match is case-sensitive: "cutover = False" does not.
  return word("false");
}

bool isBeforeCutover(py::object /*cls*/, py::object fname) {
  py::object file = kt::import("io").attr("open")(fname, "r");
  // Closes the file on every way out: the early return, the end of the loop and an exception while
  // reading. Errors from close are swallowed because an exception leaving a destructor would end
  // the process.
  struct Closer {
    py::object f;
    ~Closer() {
      try {
        f.attr("close")();
      } catch (...) {
      }
    }
  } closer{file};
  for (auto raw : file) {
    py::str line = py::reinterpret_borrow<py::str>(raw);
    // The first line that starts with "cutover" decides, and later ones are not read. A commented
    // line such as "# cutover = false" starts with "#" and is passed over.
    if (!line.attr("strip")().attr("startswith")("cutover").cast<bool>()) continue;
    return says_false(line.cast<std::string>());
  }
  kt::Logger("kt").error("  **Error** cutover attribute is missing in " + kt::str(fname));
  // A file without the attribute gives the same answer as "cutover = true"; the logged error is
  // what tells the two apart.
  return false;
}

}  // namespace

PYBIND11_MODULE(Keelbase, m) {
  // Entered into sys.modules first and Common defined before kt.groundwork is
  // loaded: kt.groundwork derives its Common from ours, so either module may
  // be imported first.
  self = kt::Module::init(m);
  for (const char* name : {"getpass", "logging", "os", "ipaddress", "json", "site", "sys", "re", "typing"})
    m.attr(name) = kt::import(name);
  m.attr("makedirs") = m.attr("os").attr("makedirs");
  m.attr("path") = m.attr("os").attr("path");
  // Must come before base_paths, which takes Path from the module to work out this library's own
  // location.
  m.attr("Path") = kt::import("pathlib").attr("Path");

  m.def("_data_path_from_base", &data_path_from_base, py::arg("base_path"));
  // Worked out once, at import; get_data_path reads the attribute on each call, so a changed list
  // takes effect at once.
  m.attr("BASE_PATHS") = base_paths(m);

  // The names given here are what Python callers see. getSpokeGatewayName takes its limit as the
  // argument VPC_NAME_MAX_LENGTH and does not read the class attribute of that name, so the caller
  // has to pass it.
  kt::ClassBuilder("Common", py::tuple(), "Cross-cloud operations over the input map.")
      .attr("VPC_NAME_MAX_LENGTH", py::int_(50))
      .classmethod("convert_yaml_to_json", &convert_yaml_to_json, py::arg("file_path"))
      .classmethod("get_data_path", &get_data_path)
      .classmethod("logCommandOptions", &logCommandOptions, py::arg("command"))
      .classmethod("initLogLocation", &initLogLocation, py::arg("accounts_data"))
      .classmethod("getLabel", &getLabel, py::arg("accounts_data"))
      .classmethod("getSubnetTags", &getSubnetTags, py::arg("yamlObj"))
      .classmethod("getHopSheetTags", &getHopSheetTags, py::arg("yamlObj"))
      .classmethod("getTerraformModuleSrcAttribute", &getTerraformModuleSrcAttribute, py::arg("accounts_data"))
      .classmethod("getReGenerateCommonTf", &getReGenerateCommonTf, py::arg("accounts_data"))
      .classmethod("validateBoolean", &validateBoolean, py::arg("scope"), py::arg("name"), py::arg("input"))
      .classmethod("validateString", &validateString, py::arg("scope"), py::arg("name"), py::arg("input"))
      .classmethod("getSpokeGatewayName", &getSpokeGatewayName, py::arg("vpcsInRegionObj"), py::arg("vpcId"),
                   py::arg("VPC_NAME_MAX_LENGTH"))
      .classmethod("getTransitGatewayName", &getTransitGatewayName, py::arg("vpcsInRegionObj"), py::arg("vpcId"))
      .classmethod("getSpokeGatewayTags", &getSpokeGatewayTags, py::arg("vpcsInRegionObj"), py::arg("vpcId"))
      .classmethod("setupTargetFolder", &setupTargetFolder, py::arg("accounts_data"), py::arg("input_file"),
                   py::arg("target_location"))
      .classmethod("getAllowVpcCidr", &getAllowVpcCidr, py::arg("yamlObj"))
      .classmethod("getCtrlCredential", &getCtrlCredential, py::arg("args"))
      .classmethod("isBeforeCutover", &isBeforeCutover, py::arg("fname"))
      .classmethod("getCleanupResources", &getCleanupResources, py::arg("accounts_data"))
      .build(m);

  kt::import("kt.groundwork");
  // The names from here on are bound after Common exists. initLogLocation, convert_yaml_to_json
  // and setupTargetFolder look them up when called, so those methods work once this setup has run
  // to its end, not while kt.groundwork is still loading.
  m.attr("tracesetup") = kt::import("kt.tracesetup");
  py::module_ config = kt::import("kt.arm.core.config");
  m.attr("load_from_yaml") = config.attr("load_from_yaml");
  m.attr("dump_to_dict") = config.attr("dump_to_dict");
  m.attr("get_ad_cs_credential") = kt::import("kt.arm.lib.arm_utils").attr("get_ad_cs_credential");
  m.attr("Globals") = kt::import("kt.arm.res.Globals").attr("Globals");
}
