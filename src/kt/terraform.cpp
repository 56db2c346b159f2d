// The AWS Terraform writer: the class Terraform, a namespace of class-level
// operations that write an account's folder, the shared spoke-VPC module
// folder, the per-VPC Terraform and tfvars files, the import and undo scripts
// and the JSON records, from the templates of the data folder.
//
// What reaches Terraform or the shell from outside is never pasted in raw:
// texts go into HCL through the "hcl" filter of the Jinja2 environment (an
// HCL string literal), labels and references are checked before a file is
// touched, script words are shell-quoted unless they are plain ids, and a name
// used as a file or folder name must be a single path component.
//
// This file holds the module, the frame (templates, paths, checks) and the
// account, module-folder and per-VPC operations; terraform__records.cpp holds
// the JSON records, the cutover line, the file-size revert and the
// association and SNAT lines; terraform__staging.cpp holds the staging of an
// account's files while the discovery writes them.
#include "terraform.hpp"

#include "shellquote.hpp"

namespace kt_tf {

// Handle to the Python module, set at import before build_module runs. Helpers fetch names such as
// "path", "os" or "_hcl" through it, so each name passed to use() needs a matching entry in
// build_module.
kt::Module self;
const kt::Logger log_(KT_MODULE_NAME);

// ------------------------------------------------------------ values

bool truthy(py::handle value) {
  // A negative result means the object's own truth test raised. The pending Python error is turned
  // into a C++ exception here, otherwise it would stay set and surface at some unrelated later
  // call.
  int r = PyObject_IsTrue(value.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// Uses repr, so quotes, newlines and control characters in a rejected name appear escaped and
// cannot break up the log line.
std::string quoted(py::handle value) { return py::repr(value).cast<std::string>(); }

// Reads the class attribute afresh at each call, so callers see the folder or template most
// recently set on the class.
std::string attr_text(py::handle cls, const char* name) { return kt::str(cls.attr(name)); }

bool dry_run(py::handle cls) { return truthy(cls.attr("DryRun")); }

// ------------------------------------------------------------ files

py::object open_file(const std::string& path, const char* mode) {
  return py::module_::import("builtins").attr("open")(path, mode);
}

// Plays the part of Python's "with open(...)": the file is closed whether or not body throws, and
// body's exception goes on to the caller.
void with_file(const std::string& path, const char* mode, const std::function<void(py::object)>& body) {
  py::object file = open_file(path, mode);
  try {
    body(file);
  } catch (...) {
    try {
      file.attr("close")();
    } catch (py::error_already_set&) {
      // the first error is the one worth reporting
    }
    throw;
  }
  // On the normal path the close stands outside the try block, so a write error that only shows
  // when the buffer is flushed reaches the caller.
  file.attr("close")();
}

// The mode decides what happens to an existing file: "w" replaces its content, "a" adds to its
// end.
void write_text(const std::string& path, const std::string& text, const char* mode) {
  with_file(path, mode, [&](py::object f) { f.attr("write")(py::str(text)); });
}

std::string read_text(const std::string& path) {
  std::string text;
  with_file(path, "r", [&](py::object f) { text = f.attr("read")().cast<std::string>(); });
  return text;
}

bool exists(const std::string& path) {
  return self.use("path").attr("exists")(path).cast<bool>();
}

void make_folder(const std::string& path) {
  // makedirs also creates missing parents but raises when the folder is already there, hence the
  // test first.
  if (!exists(path)) self.use("makedirs")(path);
}

void remove_if_present(const std::string& path) {
  if (exists(path)) self.use("os").attr("remove")(path);
}

void copy_content(const std::string& from, const std::string& to) {
  // copyfile overwrites an existing target and copies the content only, not the permission bits.
  self.use("shutil").attr("copyfile")(from, to);
}

// ------------------------------------------------------------ checks

bool single_component(const std::string& name) {
  // "." and ".." hold no slash, yet they would lead to the folder itself or its parent, so they
  // need a test of their own.
  if (name.empty() || name == "." || name == "..") return false;
  return name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

// Reports a bad name as an error and returns false instead of throwing. Callers return early on
// false, so the rest of the run goes on without that file.
bool check_component(const std::string& what, const std::string& name) {
  if (single_component(name)) return true;
  log_.error("  **Error** " + what + " " + quoted(py::str(name)) +
             " is not a single file or folder name; nothing written");
  return false;
}

// Meant for text that is pasted into HCL as a bare label, where quoting is no option. The target
// is only used to say which file was left out.
bool check_identifier(const std::string& what, const std::string& name, const std::string& target) {
  if (kt::is_tf_identifier(name)) return true;
  log_.error("  **Error** " + what + " " + quoted(py::str(name)) + " is not a Terraform identifier; " + target +
             " not written");
  return false;
}

namespace {

bool plain_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '/' || c == ':';
}

// Reads an identifier at s[i]; advances i.
bool read_identifier(const std::string& s, size_t& i) {
  size_t start = i;
  while (i < s.size() && s[i] != '.' && s[i] != '[') ++i;
  // The scan stops only at '.', '[' or the end, so an unexpected character such as a space or
  // quote ends up inside the slice and is left to the identifier check to refuse.
  return kt::is_tf_identifier(s.substr(start, i - start));
}

// A quoted plain id at s[i] ("..." holding only plain-id characters).
bool read_quoted_plain(const std::string& s, size_t& i) {
  // On success i stands just past the closing quote. On failure it may have moved part of the way,
  // so callers must give up rather than try another form from there. An empty pair of quotes is
  // accepted.
  if (i >= s.size() || s[i] != '"') return false;
  ++i;
  while (i < s.size() && s[i] != '"') {
    if (!plain_char(s[i])) return false;
    ++i;
  }
  // The text ended before a closing quote was found.
  if (i >= s.size()) return false;
  ++i;
  return true;
}

}  // namespace

bool is_reference(const std::string& s) {
  size_t i = 0;
  if (!read_identifier(s, i)) return false;
  bool traversed = false;
  while (i < s.size()) {
    if (s[i] == '.') {
      ++i;
      if (!read_identifier(s, i)) return false;
    } else if (s[i] == '[') {
      ++i;
      // An index is either a quoted plain key, as in ["a"], or a run of digits, as in [0].
      if (i < s.size() && s[i] == '"') {
        if (!read_quoted_plain(s, i)) return false;
      } else {
        size_t start = i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
        // No digit was read, so "[]" and an index holding an expression such as "[x]" are refused.
        if (i == start) return false;
      }
      if (i >= s.size() || s[i] != ']') return false;
      ++i;
    } else {
      return false;
    }
    traversed = true;
  }
  // A lone identifier such as "main" never enters the loop and is therefore not taken as a
  // reference.
  return traversed;
}

bool is_quoted_plain(const std::string& s) {
  size_t i = 0;
  // The position must have reached the end, otherwise text after the closing quote would slip
  // through with the id.
  return read_quoted_plain(s, i) && i == s.size();
}

// Accepts just one layout: quoted plain ids separated by a comma and a single space. With ["a",
// "b"] end is 9; i goes from 1 to 4 after the first id, to 6 after the separator and to 9 after
// the second id, which gives true.
bool is_plain_list(const std::string& s) {
  if (s.size() < 2 || s.front() != '[' || s.back() != ']') return false;
  size_t i = 1;
  const size_t end = s.size() - 1;
  // "[]" has its closing bracket at index 1, so an empty list passes without reading an id.
  if (i == end) return true;
  for (;;) {
    // A closing bracket is not a plain character, so an id cannot run over the final one and i
    // never passes end. A trailing separator fails here too, because no opening quote follows it.
    if (!read_quoted_plain(s, i)) return false;
    if (i == end) return true;
    if (s.compare(i, 2, ", ") != 0) return false;
    i += 2;
  }
}

// ------------------------------------------------------------ HCL filter

std::string hcl_literal(py::handle value) {
  if (value.is_none()) return "null";
  // Must come before the integer test, because Python's bool is a subclass of int and PyLong_Check
  // accepts it as well.
  if (PyBool_Check(value.ptr())) return value.ptr() == Py_True ? "true" : "false";
  if (PyLong_Check(value.ptr())) return kt::str(py::int_(py::reinterpret_borrow<py::object>(value)));
  if (PyFloat_Check(value.ptr())) return kt::json_dumps(value);
  // Strings are turned into quoted and escaped literals, so a template must not put its own quotes
  // around a value passed through this filter.
  if (py::isinstance<py::str>(value)) return kt::hcl_string(value.cast<std::string>());
  if (py::isinstance<py::dict>(value)) {
    std::string out = "{";
    bool first = true;
    for (auto item : py::reinterpret_borrow<py::dict>(value)) {
      out += first ? " " : ", ";
      first = false;
      // Keys are turned to text and quoted like strings, and values recurse, so {"a": [1, None]}
      // becomes { "a" = [1, null] }.
      out += kt::hcl_string(kt::str(item.first)) + " = " + hcl_literal(item.second);
    }
    return out + (first ? "}" : " }");
  }
  if (py::isinstance<py::list>(value) || py::isinstance<py::tuple>(value)) {
    std::string out = "[";
    bool first = true;
    for (auto element : value) {
      if (!first) out += ", ";
      first = false;
      out += hcl_literal(element);
    }
    return out + "]";
  }
  // A name the template data does not define becomes null. This has to precede the text fallback,
  // since an undefined value's text form is empty and would come out as an empty string literal.
  if (py::isinstance(value, self.use("_Undefined"))) return "null";
  // Anything else (an IP network, a path) by its text form.
  return kt::hcl_string(kt::str(value));
}

// ------------------------------------------------------------ templates

// Every call makes a new loader and environment and reads the template from
// disk. What Jinja2 compiled from a template's source is kept for the life of
// the process and used again only for the very same source (Jinja2 checks the
// source's checksum), so a changed template is always compiled afresh.
py::object loadTemplate(py::object cls, py::object file) {
  std::string folder = attr_text(cls, "KtPath") + "/aws/combined";
  py::object loader = self.use("FileSystemLoader")(folder);
  // With these two options, lines that hold only a block tag leave neither a blank line nor stray
  // indentation in the generated file.
  py::object env = self.use("Environment")(py::arg("loader") = loader, py::arg("trim_blocks") = true,
                                           py::arg("lstrip_blocks") = true,
                                           py::arg("bytecode_cache") = self.use("_compiled"));
  // The filter must be registered before get_template, because Jinja2 looks up filter names while
  // it compiles a template.
  env.attr("filters")["hcl"] = self.use("_hcl");
  return env.attr("get_template")(file);
}

namespace {

void load_bytecode(py::object /*self*/, py::object bucket) {
  py::object code = self.use("_compiled_code").attr("get")(bucket.attr("key"));
  // On a miss the bucket is left as it is, which makes Jinja2 compile the source and then hand the
  // result to dump_bytecode.
  if (!code.is_none()) bucket.attr("bytecode_from_string")(code);
}

void dump_bytecode(py::object /*self*/, py::object bucket) {
  // The key stands for the template and not its content, so a changed template overwrites its old
  // entry and the dictionary does not grow with each edit.
  self.use("_compiled_code")[bucket.attr("key")] = bucket.attr("bytecode_to_string")();
}

}  // namespace

std::string render(py::handle cls, const char* name, py::handle data) {
  // Goes through the Python attribute rather than the C++ function, so an override of loadTemplate
  // on the class is respected. Templates see their input under the single name "data".
  py::object tmpl = cls.attr("loadTemplate")(name);
  return tmpl.attr("render")(py::arg("data") = data).cast<std::string>();
}

// These "$name" templates come from the flavour folder held in the class attribute "template",
// while loadTemplate reads from the fixed folder aws/combined. terraformTemplateExist sets that
// attribute, so it has to run first.
std::string dollar_template_path(py::handle cls, const std::string& name) {
  return attr_text(cls, "KtPath") + "/aws/" + attr_text(cls, "template") + "/" + name;
}

namespace {

std::string extension_of(const std::string& name) {
  auto dot = name.rfind('.');
  return dot == std::string::npos ? std::string() : name.substr(dot);
}

// A value as the template's language must see it: a shell word in a script,
// the inside of an HCL string literal in a Terraform file. A plain value
// comes out unchanged.
std::string escape_for(const std::string& ext, const std::string& text) {
  if (ext == ".sh") return kt::shell_word(text);
  if (ext == ".tf") {
    std::string literal = kt::hcl_string(text);
    // The template supplies the surrounding quotes, so the first and last character of the literal
    // are cut off and only the escaped inside is used.
    return literal.substr(1, literal.size() - 2);
  }
  return text;
}

}  // namespace

// Fills a "$name" template with values escaped for the kind of file it makes. Python's Template
// raises KeyError for a placeholder without a value and ignores surplus keys; a literal dollar
// sign must be written as "$$" in the template.
std::string substitute(py::handle cls, const std::string& name, py::handle values) {
  std::string content = read_text(dollar_template_path(cls, name));
  const std::string ext = extension_of(name);
  py::dict mapping;
  for (auto item : py::dict(py::reinterpret_borrow<py::object>(values)))
    mapping[item.first] = py::str(escape_for(ext, kt::str(item.second)));
  return self.use("Template")(content).attr("substitute")(mapping).cast<std::string>();
}

// ------------------------------------------------------------ paths

std::string vpc_stem(const std::string& region, const std::string& vpcId) { return "aws-" + region + "-" + vpcId; }

namespace {

// The flag is set on the class, so it holds for later calls too and not just for one account.
void setDryRun(py::object cls) { cls.attr("DryRun") = true; }

// ------------------------------------------------------------ account folder

void switch_account(py::object cls) {
  // Points the class at the account that Globals currently holds. The other operations build their
  // paths from base and tmp, so this must run again after each change of account.
  py::object globals = self.use("Globals");
  cls.attr("base") = globals.attr("getAccountPath")();
  cls.attr("tmp") = globals.attr("getTmpPath")();
}

// Only repoints the paths; unlike setupAccountFolder it creates no folder and writes no file.
void setupAccountPath(py::object cls) { switch_account(cls); }

bool ends_with(const std::string& text, const std::string& end) {
  // The length test comes first so that the unsigned subtraction cannot wrap for a text shorter
  // than the ending.
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The account's regions for providers.tf: those of the input, then each
// region whose provider a file of the account folder names (a VPC file of a
// planned destroy, or one left from an earlier run): Terraform cannot plan
// that file's resources without it.
py::list provider_regions(const std::string& base, py::handle yamlObj) {
  // A new list is filled, so the regions found in files are not added to the caller's input.
  py::list regions;
  py::object given = py::reinterpret_borrow<py::dict>(yamlObj).attr("get")("regions");
  if (!given.is_none())
    for (auto region : given) regions.append(region);
  // On an account's first run there may be no folder yet, and then the input's regions are all
  // there is.
  if (!self.use("path").attr("isdir")(base).cast<bool>()) return regions;
  py::list names = self.use("os").attr("listdir")(base);
  // listdir returns names in no fixed order. Sorting keeps the order of the added regions, and so
  // the text of providers.tf, the same from run to run.
  names.attr("sort")();
  // Captures what follows "aws.spoke_": aws.spoke_us_east_1 yields us_east_1, which becomes the
  // region us-east-1 once underscores are replaced by dashes.
  py::object pattern = self.use("re").attr("compile")("\\baws\\.spoke_([a-z0-9_]+)\\b");
  for (auto entry : names) {
    const std::string name = kt::str(entry);
    // providers.tf is itself built from this list, so reading it could keep a region alive after
    // the last resource file using it is gone.
    if (name == "providers.tf" || !(ends_with(name, ".tf") || ends_with(name, ".tf.destroy"))) continue;
    const std::string path = base + "/" + name;
    if (!self.use("path").attr("isfile")(path).cast<bool>()) continue;
    for (auto alias : pattern.attr("findall")(read_text(path))) {
      std::string region = kt::str(alias);
      for (char& c : region)
        if (c == '_') c = '-';
      // A file usually names its provider many times, and the input may list the region already;
      // each found region is added and logged once.
      if (regions.contains(py::str(region))) continue;
      regions.append(py::str(region));
      log_.info("- Keep the provider aws.spoke_" + kt::str(alias) + " of region " + region + " in providers.tf: " +
                name + " names it");
    }
  }
  return regions;
}

void setupAccountFolder(py::object cls, py::object yamlObj) {
  switch_account(cls);
  make_folder(attr_text(cls, "tmp"));
  const std::string base = attr_text(cls, "base");
  // The tests stop at the first that holds. Unless the mode is "SSM", the input must have the key
  // onboard_account, and enable_s3_backend too when that one is false. If none holds, main.tf is
  // not written here.
  bool needs_main = kt::dig(yamlObj, {"tf_controller_access", "mode"}).equal(py::str("SSM")) ||
                    truthy(yamlObj["onboard_account"]) || truthy(yamlObj["enable_s3_backend"]);
  if (needs_main) {
    std::string text = render(cls, "main.tf", yamlObj);
    write_text(out_path(base + "/main.tf"), text, "w");
  }
  std::string variables = render(cls, "variables.tf", yamlObj);
  write_text(out_path(base + "/variables.tf"), variables, "w");
  // The copy is shallow, which is enough: only the "regions" entry is replaced, and the caller's
  // input keeps its own list.
  py::dict provider_data = py::reinterpret_borrow<py::dict>(yamlObj).attr("copy")();
  // Takes base itself rather than out_path, because the files left from earlier runs are looked
  // for in the account folder.
  provider_data["regions"] = provider_regions(base, yamlObj);
  std::string providers = render(cls, "providers.tf", provider_data);
  write_text(out_path(base + "/providers.tf"), providers, "w");
}

void generateVersionTf(py::object cls, py::object data) {
  std::string text = render(cls, "versions.tf", data);
  write_text(out_path(attr_text(cls, "base") + "/versions.tf"), text, "w");
}

void generateTfVars(py::object cls, py::object data) {
  if (dry_run(cls)) return;
  // Rendering comes before discard, so a template error leaves the existing tfvars file in place.
  std::string text = render(cls, "terraform.tfvars", data);
  const std::string base = attr_text(cls, "base");
  const bool plain = py::object(data["tf_cloud"]).equal(py::none());
  // The file name depends on whether tf_cloud is None. Terraform loads both names when both exist,
  // with the auto file winning, so the other one is removed to keep old values from taking effect.
  discard(base + (plain ? "/terraform.auto.tfvars" : "/terraform.tfvars"));
  write_text(out_path(base + (plain ? "/terraform.tfvars" : "/terraform.auto.tfvars")), text, "w");
}

void updateVariablesTf(py::object cls, py::object name) {
  const std::string text = kt::str(name);
  if (!check_identifier("variable name", text, "variables.tf")) return;
  // Appends a declaration, so it must come after setupAccountFolder, which rewrites variables.tf
  // as a whole. Calling it twice with one name would declare the variable twice, which Terraform
  // rejects.
  write_text(attr_text(cls, "base") + "/variables.tf", "variable \"" + text + "\" {}\n", "a");
}

void generateOnboardAccountTf(py::object cls, py::object isGenerate) {
  py::dict values;
  // The flag becomes a resource count, 1 to create and 0 to leave out.
  values["count"] = py::int_(truthy(isGenerate) ? 1 : 0);
  std::string text = substitute(cls, "main.tf", values);
  write_text(attr_text(cls, "base") + "/main.tf", text, "w");
}

// ------------------------------------------------------------ module folder, flavour, input copy

py::object terraformTemplateExist(py::object cls, py::object template_type) {
  const std::string name = kt::str(template_type);
  // The name becomes part of a path below the data folder, so it is checked before the disk is
  // asked about it.
  if (!single_component(name)) {
    log_.error("  **Error** terraform_template " + quoted(py::str(name)) +
               " is not a single folder name. so, switching to default template ");
  } else if (exists(attr_text(cls, "KtPath") + "/aws/" + name)) {
    cls.attr("template") = template_type;
    return template_type;
  } else {
    log_.warning("  **Alert** terraform_template " + name + " do not exist. so, switching to default template ");
  }
  // Reached from both failing branches: an unusable or unknown name does not stop the run but
  // selects the generic template, and the return value tells the caller which one is in use.
  py::object fallback = self.use("common").attr("generic_template");
  cls.attr("template") = fallback;
  return fallback;
}

// An empty result means the name was refused and already logged, so callers just return.
std::optional<std::string> module_folder(py::handle base, py::handle data) {
  const std::string name = kt::str(data["module_name"]);
  if (!check_component("module_name", name)) return std::nullopt;
  return kt::str(base) + "/" + name;
}

void generateModuleFolder(py::object cls, py::object base, py::object data) {
  auto folder = module_folder(base, data);
  if (!folder) return;
  // Both texts are rendered before either is written, so a template error cannot leave a new
  // main.tf beside an old variables.tf.
  std::string main = render(cls, "module_aws_brownfield_spoke_vpc/main.tf", data);
  std::string variables = render(cls, "module_aws_brownfield_spoke_vpc/variables.tf", data);
  // Jinja2 drops the last newline of a template by default, so it is put back here. The text from
  // substitute in generateModuleVersionsTf keeps its own and needs none.
  write_shared(*folder + "/main.tf", main + "\n");
  write_shared(*folder + "/variables.tf", variables + "\n");
}

void generateModuleVersionsTf(py::object cls, py::object base, py::object data) {
  auto folder = module_folder(base, data);
  if (!folder) return;
  std::string text = substitute(cls, "module_aws_brownfield_spoke_vpc/versions.tf", data);
  write_shared(*folder + "/versions.tf", text);
}

void copyYaml(py::object cls, py::object /*base*/, py::object yaml) {
  // The class is built without a value for tmp, so an account must have been selected before this
  // call.
  const std::string tmp = attr_text(cls, "tmp");
  make_folder(tmp);
  std::string source = kt::str(yaml);
  if (!self.use("path").attr("isabs")(source).cast<bool>()) source = "./" + source;
  copy_content(source, out_path(tmp + "/discovery.yaml"));
}

// ------------------------------------------------------------ per-VPC files

// The pieces of the VPC's option map that the template puts into HCL as they
// stand (labels, references, lists of ids): each must have the form its
// place needs, or the file is not written.
bool check_vpc_map(py::handle data, const std::string& file) {
  const std::string vpcId = kt::str(data["vpc_id"]);
  if (!check_identifier("VPC id", vpcId, file)) return false;
  // A missing key and a None value both give an empty result, which the checks below treat as
  // nothing to verify.
  auto text_of = [&](const char* key) -> std::optional<std::string> {
    py::object value = data.attr("get")(key);
    if (value.is_none()) return std::nullopt;
    return kt::str(value);
  };
  auto refuse = [&](const char* key, const std::string& value) {
    log_.error("  **Error** " + std::string(key) + " " + quoted(py::str(value)) + " of " + vpcId +
               " is not in the expected form; " + file + " not written");
    return false;
  };
  if (auto v = text_of("route_tables"); v && !kt::is_tf_identifier(*v)) return refuse("route_tables", *v);
  // Must be a provider reference with at least one step, such as aws.spoke_us_east_1; a bare
  // provider name is refused.
  if (auto v = text_of("providers"); v && !is_reference(*v)) return refuse("providers", *v);
  // Three forms are allowed: empty, a reference to a gateway resource, or an existing gateway's id
  // already in quotes.
  if (auto v = text_of("igw_id"); v && !v->empty() && !is_reference(*v) && !is_quoted_plain(*v))
    return refuse("igw_id", *v);
  // These values arrive as finished HCL text, not as Python lists, so their exact written layout
  // is checked.
  for (const char* key : {"gw_zones", "vpc_cidr", "vpc_cidr_for_snat"}) {
    if (auto v = text_of(key); v && !is_plain_list(*v)) return refuse(key, *v);
  }
  return true;
}

void generateVpcTf(py::object cls, py::object data) {
  std::string text = render(cls, "vpc_id.tf", data);
  const std::string vpcId = kt::str(data["vpc_id"]);
  // Region us-east-1 and VPC vpc-0ab1 give aws-us-east-1-vpc-0ab1.tf. subnetsToHcl builds the same
  // name, which is how its blocks land in this file.
  const std::string file = vpc_stem(kt::str(data["region"]), vpcId) + ".tf";
  if (!check_component("VPC file name", file) || !check_vpc_map(data, file)) return;
  // Mode "w" starts the VPC's file anew, so this has to run before subnetsToHcl appends to it.
  write_text(out_path(attr_text(cls, "base") + "/" + file), text, "w");
}

void hopSheetsToHcl(py::object cls, py::object region, py::object vpcId, py::object hopSheets) {
  const std::string stem = vpc_stem(kt::str(region), kt::str(vpcId));
  if (!check_component("route-table tfvars name", stem + ".auto.tfvars")) return;
  const std::string base = attr_text(cls, "base");
  with_file(out_path(base + "/" + stem + ".auto.tfvars"), "w", [&](py::object f) { hopSheets.attr("toHcl")(f); });
  // Terraform loads both the HCL and the JSON form of an auto.tfvars file. The twin is removed so
  // that old routes cannot override the new ones, and only after the new file has been written in
  // full.
  discard(base + "/" + stem + ".auto.tfvars.json");
}

void hopSheetsToDict(py::object cls, py::object region, py::object vpcId, py::object hopSheets) {
  const std::string stem = vpc_stem(kt::str(region), kt::str(vpcId));
  if (!check_component("route-table tfvars name", stem + ".auto.tfvars.json")) return;
  // The text is complete before the file is opened, so a failure in toDict leaves the earlier file
  // untouched.
  std::string text = kt::json_dumps(hopSheets.attr("toDict")(), 2);
  const std::string base = attr_text(cls, "base");
  write_text(out_path(base + "/" + stem + ".auto.tfvars.json"), text, "w");
  discard(base + "/" + stem + ".auto.tfvars");
}

void subnetsToHcl(py::object cls, py::object region, py::object vpcId, py::object subnets) {
  const std::string file = vpc_stem(kt::str(region), kt::str(vpcId)) + ".tf";
  if (!check_component("VPC file name", file)) return;
  const std::string path = attr_text(cls, "base") + "/" + file;
  // While staging, the blocks go after the VPC's file of this run; a file
  // this run did not write (refused with an ERROR) is not added to.
  if (staging() && !staged_exists(path)) return;
  // Append mode adds the subnet blocks below the VPC's own; a second call without a fresh
  // generateVpcTf would repeat them.
  with_file(out_path(path), "a", [&](py::object f) { subnets.attr("toHcl")(f); });
}

// ------------------------------------------------------------ subnet scripts

std::optional<std::string> undo_script(py::handle cls, py::handle tag) {
  // Without a tag the name is terraform-undo-import-subnets.sh; the tag "a" gives
  // terraform-undo-import-subnets-a.sh. As the tag comes from the caller, the finished name is
  // checked as a path component.
  std::string name = "terraform-undo-import-subnets" + (tag.is_none() ? std::string() : "-" + kt::str(tag)) + ".sh";
  if (!check_component("undo script name", name)) return std::nullopt;
  return attr_text(cls, "tmp") + "/" + name;
}

const char* const kImportScript = "terraform-import-subnets.sh";

// While an account is staged, the import script goes to its staged place,
// and its copy in the tmp folder is made when it is put in place.
void subnetsToTfImport(py::object cls, py::object subnets, py::object igw) {
  const std::string script = attr_text(cls, "base") + "/" + kImportScript;
  const bool staged = staging();
  // Each call adds its lines to one script for the whole account, so deleteTfImport has to clear
  // an earlier run's script first or its imports would be repeated.
  with_file(out_path(script), "a", [&](py::object f) {
    if (!igw.is_none()) igw.attr("toTfImport")(f);
    subnets.attr("toTfImport")(f);
  });
  // Copies the whole script as it stands, so after each VPC the tmp copy holds the lines of all
  // VPCs so far.
  if (!staged) copy_content(script, attr_text(cls, "tmp") + "/" + kImportScript);
}

// The VPC's lines go into a section of their own, headed "# <vpc-id>".
void undoSubnetsToTfImport(py::object cls, py::object vpcId, py::object subnets, py::object igw, py::object tag) {
  auto script = undo_script(cls, tag);
  if (!script) return;
  // Only the untagged script follows the staging; a tagged one is appended directly in the tmp
  // folder.
  with_file(tag.is_none() ? out_path(*script) : *script, "a", [&](py::object f) {
    f.attr("write")(py::str("# " + kt::str(vpcId) + "\n"));
    // Subnets come before the gateway here, the reverse of the order in subnetsToTfImport.
    subnets.attr("toUndoTfImport")(f);
    if (!igw.is_none()) igw.attr("toUndoTfImport")(f);
  });
}

void deleteTfImport(py::object cls) { remove_if_present(attr_text(cls, "base") + "/" + kImportScript); }

void deleteUndoSubnetsTfImport(py::object cls, py::object tag) {
  if (auto script = undo_script(cls, tag)) remove_if_present(*script);
}

}  // namespace

}  // namespace kt_tf

namespace {

void build_module(py::module_ m);

}  // namespace

PYBIND11_MODULE(terraform, m) {
  // Must precede build_module, so that the functions registered there find a module behind self
  // when they are called.
  kt_tf::self = kt::Module::init(m);
  try {
    build_module(m);
  } catch (...) {
    // No half-made module stays behind for a later import to find.
    kt::import("sys").attr("modules").attr("pop")(m.attr("__name__"), py::none());
    throw;
  }
}

namespace {

// Fills the module with the names that self.use looks up, then builds the classes. Order matters
// where one entry is made from another, as with "common", which supplies KtPath.
void build_module(py::module_ m) {
  using namespace kt_tf;
  py::module_ os = kt::import("os");
  m.attr("json") = kt::import("json");
  m.attr("logging") = kt::import("logging");
  m.attr("os") = os;
  m.attr("shutil") = kt::import("shutil");
  m.attr("re") = kt::import("re");
  m.attr("makedirs") = os.attr("makedirs");
  m.attr("path") = os.attr("path");
  m.attr("Template") = kt::import("string").attr("Template");
  py::module_ jinja2 = kt::import("jinja2");
  m.attr("Environment") = jinja2.attr("Environment");
  m.attr("FileSystemLoader") = jinja2.attr("FileSystemLoader");
  m.attr("_Undefined") = jinja2.attr("Undefined");
  m.attr("_hcl") = py::cpp_function([](py::handle v) { return hcl_literal(v); }, py::name("hcl"));
  // Kept on the module rather than in an environment, since loadTemplate makes a new environment
  // at each call and compiled code would be lost with it.
  m.attr("_compiled_code") = py::dict();
  py::object cache_class = kt::ClassBuilder("_CompiledTemplates", py::make_tuple(jinja2.attr("BytecodeCache")))
                               .method("load_bytecode", &load_bytecode, py::arg("bucket"))
                               .method("dump_bytecode", &dump_bytecode, py::arg("bucket"))
                               .build(m);
  // One cache object serves every environment that loadTemplate makes.
  m.attr("_compiled") = cache_class();
  m.attr("common") = kt::import("kt.groundwork").attr("Common");
  m.attr("Globals") = kt::import("kt.res.Globals").attr("Globals");

  // The empty block is a partial backend configuration: bucket, key and region are to be given to
  // "terraform init" instead of standing in the file.
  py::object S3_BACKEND = py::str("terraform {\n  backend \"s3\" {}\n}\n");
  py::object none = py::none();
  // All methods are class methods and the state lives in class attributes, so there is one current
  // account, template and dry-run flag for the whole process.
  kt::ClassBuilder("Terraform", py::tuple(), "The AWS Terraform writer.")
      .attr("DryRun", py::bool_(false))
      .attr("KtPath", m.attr("common").attr("get_data_path")())
      .attr("base", py::str(""))
      .attr("S3_BACKEND", S3_BACKEND)
      .attr("template", py::str(""))
      .classmethod("loadTemplate", &loadTemplate, py::arg("file"))
      .classmethod("setDryRun", &setDryRun)
      .classmethod("hopSheetsToHcl", &hopSheetsToHcl, py::arg("region"), py::arg("vpcId"), py::arg("hopSheets"))
      .classmethod("subnetsToHcl", &subnetsToHcl, py::arg("region"), py::arg("vpcId"), py::arg("subnets"))
      .classmethod("subnetsToTfImport", &subnetsToTfImport, py::arg("subnets"), py::arg("igw"))
      .classmethod("undoSubnetsToTfImport", &undoSubnetsToTfImport, py::arg("vpcId"), py::arg("subnets"),
                   py::arg("igw"), py::arg("tag") = none)
      .classmethod("hopSheetsToDict", &hopSheetsToDict, py::arg("region"), py::arg("vpcId"), py::arg("hopSheets"))
      .classmethod("storeRevertInfo", &storeRevertInfo, py::arg("stInfo"))
      .classmethod("readRevertInfo", &readRevertInfo)
      .classmethod("deleteRevertInfo", &deleteRevertInfo)
      .classmethod("isRevertInfoExist", &isRevertInfoExist)
      .classmethod("storeJsonInfo", &storeJsonInfo, py::arg("fname"), py::arg("info"))
      .classmethod("readJsonInfo", &readJsonInfo, py::arg("fname"))
      .classmethod("generateVpcTf", &generateVpcTf, py::arg("data"))
      .classmethod("updateCutover", &updateCutover, py::arg("data"))
      .classmethod("generateTfVars", &generateTfVars, py::arg("data"))
      .classmethod("generateVersionTf", &generateVersionTf, py::arg("data"))
      .classmethod("deleteTfImport", &deleteTfImport)
      .classmethod("deleteUndoSubnetsTfImport", &deleteUndoSubnetsTfImport, py::arg("tag") = none)
      .classmethod("stageSharedFiles", &stageSharedFiles)
      .classmethod("stageAccount", &stageAccount)
      .classmethod("readyAccount", &readyAccount)
      .classmethod("accountView", &accountView)
      .classmethod("placeAccount", &placeAccount)
      .classmethod("dropAccount", &dropAccount)
      .classmethod("updateVariablesTf", &updateVariablesTf, py::arg("name"))
      .classmethod("setupAccountFolder", &setupAccountFolder, py::arg("yamlObj"))
      .classmethod("generateOnboardAccountTf", &generateOnboardAccountTf, py::arg("isGenerate"))
      .classmethod("terraformTemplateExist", &terraformTemplateExist, py::arg("template_type"))
      .classmethod("generateModuleFolder", &generateModuleFolder, py::arg("base"), py::arg("data"))
      .classmethod("generateModuleVersionsTf", &generateModuleVersionsTf, py::arg("base"), py::arg("data"))
      .classmethod("copyYaml", &copyYaml, py::arg("base"), py::arg("yaml"))
      .classmethod("setupAccountPath", &setupAccountPath)
      .classmethod("storeFileSize", &storeFileSize, py::arg("filename"), py::arg("revertInfo"))
      .classmethod("revertFile", &revertFile, py::arg("filename"), py::arg("revertInfo"))
      .classmethod("deleteSubnetAssociationTf", &deleteSubnetAssociationTf)
      .classmethod("deleteUndoSubnetAssociationTf", &deleteUndoSubnetAssociationTf)
      .classmethod("createSubnetAssociationTf", &createSubnetAssociationTf, py::arg("data"))
      .classmethod("createMainRtbAssociationTf", &createMainRtbAssociationTf, py::arg("data"))
      .classmethod("updateImportTfWithSnat", &updateImportTfWithSnat, py::arg("vpcId"), py::arg("spoke"),
                   py::arg("index"))
      .classmethod("storeDiscoveryInfo", &storeDiscoveryInfo, py::arg("stInfo"))
      .classmethod("readDiscoveryInfo", &readDiscoveryInfo)
      .build(m);
}

}  // namespace
