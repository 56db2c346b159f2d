// The IAM policy service: adds or removes one statement of an account's
// managed application policy. A stored policy version is never changed: the
// service reads the default version, builds the changed document from it and
// stores it as a new default version, deleting an old version first when the
// policy is at IAM's limit and the caller allows it.
#include "keycheck.hpp"
#include "ktpy.hpp"

#include <cctype>

namespace {

kt::Module self;
const kt::Logger log_(KT_MODULE_NAME);

const int kMaxVersions = 5;
// IAM's limit on a managed policy document, white space not counted.
const size_t kMaxDocumentChars = 6144;
const char* const kPolicyName = "quorvel-app-policy";

py::object logger() { return log_.get(); }

std::string pretty(py::handle value) { return kt::str(self.use("pprint").attr("pformat")(value)); }

// ------------------------------------------------------------ access

py::object temp_creds(py::object service) {
  py::object common = self.use("common");
  py::object arn = common.attr("get_role_arn")(service.attr("_account"));
  return common.attr("get_temp_creds_for_account")(arn);
}

void init(py::object service, py::object account) {
  service.attr("_account") = account;
  service.attr("_session") = py::none();
}

// A client of its own on every read: the role is assumed anew each time.
py::object iam_client(py::object service) { return self.use("common").attr("get_iam_client")(temp_creds(service)); }

// The session is made once, from the credentials of the first read.
py::object iam_resource(py::object service) {
  if (service.attr("_session").is_none()) {
    py::object creds = temp_creds(service);
    service.attr("_session") = self.use("boto3").attr("session").attr("Session")(
        py::arg("aws_access_key_id") = creds["AccessKeyId"],
        py::arg("aws_secret_access_key") = creds["SecretAccessKey"],
        py::arg("aws_session_token") = creds["SessionToken"]);
  }
  return service.attr("_session").attr("resource")("iam");
}

py::str policy_arn(py::object service) {
  return py::str("arn:aws:iam::" + kt::str(service.attr("_account")["account_id"]) + ":policy/" + kPolicyName);
}

// ------------------------------------------------------------ documents

// The statements of a document. IAM also accepts a single statement map in
// place of the list; it is made a one-element list so that it can be edited.
py::list statements(py::object document) {
  py::object st = document["Statement"];
  if (py::isinstance<py::dict>(st)) {
    py::list one;
    one.append(st);
    document["Statement"] = one;
    return one;
  }
  return st;
}

py::object sid_of(py::handle statement) { return py::reinterpret_borrow<py::dict>(statement).attr("get")("Sid"); }

bool check_version_for_sid(py::object /*service*/, py::object policy_version, py::object sid) {
  py::object st = policy_version.attr("document")["Statement"];
  if (py::isinstance<py::dict>(st)) return sid_of(st).equal(sid);
  for (auto statement : st)
    if (sid_of(statement).equal(sid)) return true;
  return false;
}

// What IAM refuses in a statement before it reads its actions and resources:
// an Effect other than Allow or Deny, not exactly one of Action and
// NotAction, not exactly one of Resource and NotResource, a Sid with other
// characters than letters and digits. Nothing when the statement passes.
std::optional<std::string> statement_problem(py::object statement, py::object sid) {
  py::dict st = py::reinterpret_borrow<py::dict>(statement);
  py::object effect = st.attr("get")("Effect");
  if (!py::isinstance<py::str>(effect) || (kt::str(effect) != "Allow" && kt::str(effect) != "Deny"))
    return "its Effect must be Allow or Deny, not " + kt::clipped(effect);
  if (st.contains("Action") == st.contains("NotAction")) return std::string("it needs one of Action and NotAction");
  if (st.contains("Resource") == st.contains("NotResource"))
    return std::string("it needs one of Resource and NotResource");
  if (!py::isinstance<py::str>(sid)) return "its Sid must be text, not " + kt::clipped(sid);
  for (char c : kt::str(sid))
    if (!std::isalnum(static_cast<unsigned char>(c)))
      return "its Sid " + kt::clipped(sid) + " may hold only letters and digits";
  return std::nullopt;
}

// The size IAM counts of a document as it is sent: its characters without
// white space.
size_t document_chars(py::handle document) {
  size_t count = 0;
  for (char c : kt::json_dumps(document))
    if (!std::isspace(static_cast<unsigned char>(c))) ++count;
  return count;
}

std::optional<std::string> size_problem(py::handle document) {
  size_t chars = document_chars(document);
  if (chars <= kMaxDocumentChars) return std::nullopt;
  return "the new policy document would have " + std::to_string(chars) +
         " characters (white space not counted), more than the " + std::to_string(kMaxDocumentChars) +
         " characters IAM allows";
}

// The document with `statement` appended, built on copies: the caller's
// document and map stay as they are.
py::dict with_statement(py::object document, py::object statement, py::object sid) {
  py::dict out = document.attr("copy")();
  py::object st = document["Statement"];
  py::list list;
  if (py::isinstance<py::dict>(st)) list.append(st);
  else list = st.attr("copy")();
  py::dict added = statement.attr("copy")();
  added["Sid"] = sid;
  list.append(added);
  out["Statement"] = list;
  return out;
}

struct Loaded {
  py::object policy;
  py::object version;
};

Loaded load_policy(py::object service, py::object iam) {
  py::object policy = iam.attr("Policy")(policy_arn(service));
  policy.attr("load")();
  logger().attr("info")("Found policy: %s", policy);
  logger().attr("debug")("%s\n%s", policy, pretty(policy.attr("meta").attr("data")));
  py::object version = policy.attr("default_version");
  version.attr("load")();
  logger().attr("info")("Found default policy version: %s", version);
  logger().attr("debug")("%s\n%s", version, pretty(version.attr("meta").attr("data")));
  return {policy, version};
}

// Makes room for one more version when the policy is at the limit. The
// version deleted is the oldest one that is not the default: IAM refuses to
// delete the default version, and it lists versions in no documented order.
// The default version is the one the policy names (`default_id`), whatever
// flags the listing carries. False when a version was due to be deleted and
// could not be. The deleted version's id and document are kept in `pruned`,
// so that they can be put back when the new version is not made.
struct Pruned {
  py::object id = py::none();
  py::object document = py::none();
};

bool prune(py::object policy, py::object default_id, bool delete_oldest, const char* refusal, Pruned& pruned) {
  py::list versions = py::list(policy.attr("versions").attr("all")());
  logger().attr("debug")("All Policy Versions:\n%s", pretty(versions));
  if (static_cast<int>(versions.size()) < kMaxVersions) return true;
  logger().attr("warning")("Max number of policy versions exceeded.");
  if (!delete_oldest) {
    logger().attr("error")(refusal);
    return false;
  }
  py::object oldest = py::none();
  for (auto item : versions) {
    py::object version = py::reinterpret_borrow<py::object>(item);
    if (py::object(version.attr("version_id")).equal(default_id) || py::bool_(version.attr("is_default_version"))) continue;
    if (oldest.is_none() || py::bool_(version.attr("create_date") < oldest.attr("create_date"))) oldest = version;
  }
  if (oldest.is_none()) {
    logger().attr("error")(refusal);
    return false;
  }
  // The listing need not carry the documents: the version is read whole.
  oldest.attr("load")();
  pruned.id = oldest.attr("version_id");
  pruned.document = oldest.attr("document");
  logger().attr("info")("Deleting oldest policy version: %s", oldest);
  oldest.attr("delete")();
  return true;
}

py::object create_version(py::object service, py::object policy, py::object document) {
  logger().attr("info")("Creating new version of %s", policy_arn(service));
  return policy.attr("create_version")(py::arg("PolicyDocument") = kt::json_dumps(document),
                                       py::arg("SetAsDefault") = true);
}

// Runs `change`, which builds the new document and creates the version. When
// it fails after a version was pruned for it (IAM refuses the new version, or
// Ctrl-C comes meanwhile), the pruned version's document is stored again, not
// as the default, and the failure reaches the caller.
template <typename F>
py::object put_back_on_failure(py::object service, py::object policy, const Pruned& pruned, F&& change) {
  try {
    return change();
  } catch (py::error_already_set& failure) {
    const bool interrupted = failure.matches(PyExc_KeyboardInterrupt);
    if (pruned.id.is_none() || !(interrupted || kt::is_exception(failure))) throw;
    const std::string cause = interrupted ? "interrupted" : kt::str(failure.value());
    try {
      py::object back = policy.attr("create_version")(py::arg("PolicyDocument") = kt::json_dumps(pruned.document),
                                                      py::arg("SetAsDefault") = false);
      logger().attr("warning")("The new version of %s was not made (%s): the deleted version %s is put back as %s",
                               policy_arn(service), cause, pruned.id, back.attr("version_id"));
    } catch (py::error_already_set& lost) {
      logger().attr("error")(
          "The new version of %s was not made (%s), and the deleted version %s could not be put back (%s); "
          "its document:\n%s",
          policy_arn(service), cause, pruned.id,
          lost.matches(PyExc_KeyboardInterrupt) ? std::string("interrupted") : kt::str(lost.value()),
          kt::json_dumps(pruned.document));
      if (!kt::is_exception(lost)) throw;
    }
    throw;
  }
}

// ------------------------------------------------------------ operations

py::object add_permissions(py::object service, py::object permissions, py::object sid, py::object delete_oldest) {
  py::object iam = service.attr("iam_resource");
  logger().attr("debug")("Add permissions with SID: '%s'\n%s", sid, pretty(permissions));
  Loaded p = load_policy(service, iam);
  py::object effective = py::bool_(sid) ? sid : permissions.attr("get")("Sid");
  // IAM refuses a statement whose Sid is null: refused here, before a
  // version is pruned for a change that cannot be made.
  if (effective.is_none()) {
    logger().attr("error")("Add permission failed: the permission statement has no Sid");
    return py::bool_(false);
  }
  // What else IAM refuses is refused here too, for the same reason.
  if (auto problem = statement_problem(permissions, effective)) {
    logger().attr("error")("Add permission failed: the permission statement " + *problem);
    return py::bool_(false);
  }
  if (check_version_for_sid(service, p.version, effective)) {
    logger().attr("warning")("IAM Policy already exists with SID: %s", effective);
    return py::bool_(false);
  }
  if (auto problem = size_problem(with_statement(p.version.attr("document"), permissions, effective))) {
    logger().attr("error")("Add permission failed: " + *problem);
    return py::bool_(false);
  }
  Pruned pruned;
  if (!prune(p.policy, p.version.attr("version_id"), py::bool_(delete_oldest),
             "Add permission failed: Max policies reached and deletion of oldest policy not enabled", pruned))
    return py::bool_(false);
  return put_back_on_failure(service, p.policy, pruned, [&] {
    permissions["Sid"] = effective;
    py::object document = p.version.attr("document");
    logger().attr("debug")("Previous policy version document:\n%s", pretty(document));
    statements(document).append(permissions);
    logger().attr("debug")("New policy version document:\n%s", pretty(document));
    return create_version(service, p.policy, document);
  });
}

py::object remove_permissions(py::object service, py::object sid, py::object delete_oldest) {
  py::object iam = service.attr("iam_resource");
  logger().attr("debug")("Remove permissions with SID: '%s'", sid);
  Loaded p = load_policy(service, iam);
  if (!check_version_for_sid(service, p.version, sid)) {
    logger().attr("warning")(
        "Permission removal failed: Default IAM Policy version does not contain permission statement with SID '%s'.",
        sid);
    return py::bool_(false);
  }
  // IAM refuses a document without statements: removing the last one is
  // refused here, before a version is pruned for it.
  if (py::len(statements(p.version.attr("document"))) == 1) {
    logger().attr("error")(
        "Permission removal failed: removing SID '%s' would leave the policy without any statement", sid);
    return py::bool_(false);
  }
  Pruned pruned;
  if (!prune(p.policy, p.version.attr("version_id"), py::bool_(delete_oldest),
             "Permission removal failed: Max policies reached and deletion of oldest policy not enabled", pruned))
    return py::bool_(false);
  return put_back_on_failure(service, p.policy, pruned, [&]() -> py::object {
    py::object document = p.version.attr("document");
    logger().attr("debug")("Previous policy version document:\n%s", pretty(document));
    py::list list = statements(document);
    for (size_t i = 0; i < list.size(); ++i) {
      if (!sid_of(list[i]).equal(sid)) continue;
      list.attr("pop")(i);
      logger().attr("debug")("New policy version document:\n%s", pretty(document));
      return create_version(service, p.policy, document);
    }
    logger().attr("error")("Permission removal failed: permission statement with SID '%s' does not exist", sid);
    return py::bool_(false);
  });
}

py::object property(py::object (*getter)(py::object)) {
  return kt::import("builtins").attr("property")(py::cpp_function(getter));
}

}  // namespace

PYBIND11_MODULE(grantbook, m) {
  self = kt::Module::init(m);
  for (const char* name : {"json", "logging", "pprint", "boto3"}) m.attr(name) = kt::import(name);
  kt::import("boto3.session");
  m.attr("common") = kt::import("kt.groundwork").attr("Common");
  m.attr("MAX_VERSIONS") = py::int_(kMaxVersions);
  kt::ClassBuilder("IAMException", py::make_tuple(kt::import("builtins").attr("Exception")),
                   "An error of the IAM policy service.")
      .build(m);
  kt::ClassBuilder("IAMService", py::tuple(),
                   "Adds or removes statements of one account's managed application policy.")
      .method("__init__", &init, py::arg("account"))
      .attr("iam_client", property(&iam_client))
      .attr("iam_resource", property(&iam_resource))
      .attr("_policy_arn", property([](py::object s) -> py::object { return policy_arn(s); }))
      .method("check_version_for_sid", &check_version_for_sid, py::arg("policy_version"), py::arg("sid"))
      .method("add_permissions", &add_permissions, py::arg("permissions"), py::arg("sid") = py::none(),
              py::arg("delete_oldest") = py::bool_(false))
      .method("remove_permissions", &remove_permissions, py::arg("sid"), py::arg("delete_oldest") = py::bool_(false))
      .build(m);
}
