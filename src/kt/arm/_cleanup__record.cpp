// The clean-up's reading of an account's revert record: what the record
// proves of each listed VNet (switched or not), whether it still reverts a
// VNet the clean-up would leave without one, and its under-clean-up mark.
#include <cctype>
#include <set>
#include <vector>

#include "armstage.hpp"
#include "armtext.hpp"
#include "atomicfile.hpp"
#include "revertrecord.hpp"
#include "_cleanup__internal.hpp"

namespace kt::cleanup {

using namespace kt::record;

namespace {


// The members of an account's revert record; a record of `{}` (written by
// hand in place of one that could not be read) holds none.
const char* const kVnetKeyed[] = {kPeeringProp, kVhcList, kReplacedRtbIds, kSwitchedVnets, kUnderCleanup};
const char* const kGatewayKeyed[] = {kGwAdvCidr, kGwAttachment};

const std::string kKeepRecord =
    " -- nothing of the account is cleaned up and its revert.json is kept: revert the account "
    "(kt-arm-cutover --yaml_file <file> --revert) before cleaning up";

bool holds(const py::dict& record, const char* member, const std::string& key) {
  return record.contains(member) && py::reinterpret_borrow<py::dict>(record[member]).contains(py::str(key));
}

bool holds_any(const py::dict& record, const char* member) {
  return record.contains(member) && py::len(record[member]) != 0;
}

// True when the record marks the VNet's forward as run to its end.
bool marked_switched(const py::dict& record, const std::string& key) {
  return holds(record, kSwitchedVnets, key) && kt::arm::truthy(record[kSwitchedVnets][py::str(key)]);
}

}  // namespace

// The account's revert record, or None after an ERROR line when it cannot be
// read or is not a record (a map whose members, where present, are maps):
// what it proves is then unknown, so it is kept and nothing is deleted.
py::object read_record(py::handle tf, const std::string& sub) {
  const std::string keep = " -- nothing of the account is cleaned up and the file is kept: restore or mend it, then "
                           "run the clean-up again";
  py::object record;
  try {
    record = tf.attr("readRevertInfo")();
  } catch (py::error_already_set& e) {
    if (!kt::is_exception(e)) throw;
    log_.error("**Error** revert.json of account " + sub + " cannot be read (" + kt::arm::error_line(e) + ")" + keep);
    return py::none();
  }
  std::string wrong;
  if (!py::isinstance<py::dict>(record)) wrong = "it holds no map";
  auto check = [&](const char* member) {
    if (!wrong.empty()) return;
    py::dict map = py::reinterpret_borrow<py::dict>(record);
    if (map.contains(member) && !py::isinstance<py::dict>(map[member]))
      wrong = std::string("its member ") + member + " is not a map";
  };
  for (const char* member : kFirstMembers) check(member);
  for (const char* member : kLaterMembers) check(member);
  check(kUnderCleanup);
  if (wrong.empty()) return record;
  log_.error("**Error** revert.json of account " + sub + " is not a revert record (" + wrong + ")" + keep);
  return py::none();
}

// ------------------------------------------------------------ switched VNets

std::string recorded_spelling(const py::dict& record, const std::string& sub, const std::string& target,
                              const std::string& name) {
  const std::string wanted = kt::arm::lower(name);
  const std::string prefix = sub + ":";
  for (auto member : record) {
    if (!py::isinstance<py::dict>(member.second)) continue;
    const bool sizes = kt::str(member.first) == kTfSize;
    for (auto item : py::reinterpret_borrow<py::dict>(member.second)) {
      const std::string key = kt::str(item.first);
      std::string spelt;
      if (sizes && key.size() > 3 && key.compare(key.size() - 3, 3, ".tf") == 0)
        spelt = key.substr(0, key.size() - 3);
      else if (!sizes && key.rfind(prefix, 0) == 0)
        spelt = key.substr(prefix.size());
      if (!spelt.empty() && kt::arm::lower(spelt) == wanted) return spelt;
    }
  }
  py::object os = self.use("os");
  if (os.attr("path").attr("isfile")(target + "/" + name + ".tf").cast<bool>()) return name;
  std::vector<std::string> files;
  try {
    for (py::handle file : os.attr("listdir")(target)) {
      const std::string text = kt::str(file);
      if (kt::arm::lower(text) == wanted + ".tf" && os.attr("path").attr("isfile")(target + "/" + text).cast<bool>())
        files.push_back(text.substr(0, text.size() - 3));
    }
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_OSError)) throw;
  }
  return files.size() == 1 ? files[0] : name;
}

namespace {

// True when the first line of the file that begins (after blanks) with
// "cutover" sets it to true: the switch flag that the traffic switch writes.
bool carries_switch_flag(const std::string& content) {
  size_t pos = 0;
  while (pos < content.size()) {
    size_t end = content.find('\n', pos);
    if (end == std::string::npos) end = content.size();
    size_t i = pos;
    auto blanks = [&] {
      while (i < end && (content[i] == ' ' || content[i] == '\t')) ++i;
    };
    blanks();
    if (content.compare(i, 7, "cutover") == 0) {
      i += 7;
      blanks();
      if (i >= end || content[i] != '=') return false;
      ++i;
      blanks();
      if (content.compare(i, 4, "true") != 0) return false;
      i += 4;
      const unsigned char next = i < end ? static_cast<unsigned char>(content[i]) : ' ';
      return !(std::isalnum(next) || next == '_' || next == '-');
    }
    pos = end + 1;
  }
  return false;
}

}  // namespace

// Why a VNet of an account that holds its revert record is not switched, or
// an empty text when it is: its file says cutover = true and, in a record
// that marks the VNets whose forward ran to its end, it is marked.
std::string not_switched(const std::string& target, const std::string& vnetName, const py::dict& record,
                         const std::string& key) {
  const std::string file = vnetName + ".tf";
  const std::string path = target + "/" + file;
  if (!self.use("os").attr("path").attr("isfile")(path).cast<bool>()) return file + " is not found in " + target;
  if (!carries_switch_flag(kt::read_file_bytes(path)))
    return file + " in " + target + " does not carry cutover = true";
  if (record.contains(kSwitchedVnets) && !marked_switched(record, key))
    return "revert.json does not mark it switched, its switch did not run to its end";
  return "";
}

namespace {

// The VNet's spoke gateway as the switch names it, or an empty text when the
// input does not name it: `spoke_gw_name` with config.configure_gw_name, else
// the name deduced from its region and `qvl_cidr`.
std::string spoke_gateway(py::handle data, py::handle entry, py::handle vnet) {
  py::dict given = py::isinstance<py::dict>(entry) ? py::reinterpret_borrow<py::dict>(entry) : py::dict();
  auto configured = kt::attempt([&] { return kt::dig(data, {"config", "configure_gw_name"}); });
  if (configured && kt::arm::truthy(*configured)) {
    py::object name = given.attr("get")("spoke_gw_name");
    return name.is_none() ? std::string() : kt::str(name);
  }
  py::object cidr = given.attr("get")("qvl_cidr");
  if (!kt::arm::truthy(cidr)) return "";
  auto name = kt::attempt([&] { return py::str(kt::arm::deduced_gateway_name(self.use("cov"), vnet, kt::str(cidr))); });
  return name ? kt::str(*name) : std::string();
}

// The members of the record that hold something of a VNet by its name or
// key ("<member>, ..."), empty when none does.
std::string recorded_parts(const py::dict& record, const std::string& key, const std::string& vnetName) {
  std::string parts;
  auto add = [&](const char* part) { parts += (parts.empty() ? "" : ", ") + std::string(part); };
  if (holds(record, kTfSize, vnetName + ".tf")) add(kTfSize);
  for (const char* member : kVnetKeyed) {
    if (holds(record, member, key)) add(member);
  }
  return parts;
}

// The same for its spoke gateway ("<member> of <gateway>, ..."). A gateway
// the input does not name (an empty text) may be any of the record's.
std::string gateway_parts(const py::dict& record, const std::string& gateway) {
  std::string parts;
  for (const char* member : kGatewayKeyed) {
    if (gateway.empty() ? !holds_any(record, member) : !holds(record, member, gateway)) continue;
    parts += (parts.empty() ? "" : ", ") + std::string(member) +
             (gateway.empty() ? " (its spoke gateway is not named: give qvl_cidr or spoke_gw_name)" : " of " + gateway);
  }
  return parts;
}

}  // namespace

// True (after an ERROR line per VNet) when the record still holds what
// reverts a listed VNet that is not switched (a switch stopped part-way, or a
// revert that failed part-way), or a VNet whose name the subscription's
// listing does not tell apart: deleting the record would leave it half
// switched for good, so nothing of the account is touched.
bool record_still_needed(const py::dict& record, py::handle data, const py::dict& vnetsInYaml,
                         const std::string& sub, const std::vector<Listed>& listed,
                         const std::vector<py::object>& ambiguous) {
  auto parts_of = [&](py::handle vnet, const std::string& name) {
    std::string parts = recorded_parts(record, sub + ":" + name, name);
    const std::string gateway =
        gateway_parts(record, spoke_gateway(data, vnetsInYaml[kt::arm::name_key(vnetsInYaml, vnet.attr("name"))], vnet));
    return parts.empty() || gateway.empty() ? parts + gateway : parts + ", " + gateway;
  };
  bool needed = false;
  for (const Listed& item : listed) {
    if (item.why.empty()) continue;
    const std::string parts = parts_of(item.vnet, item.name);
    if (parts.empty()) continue;
    log_.error("**Error** vnet " + item.name + " is not switched (" + item.why +
               "), but revert.json of account " + sub + " holds what reverts it (" + parts +
               "; a switch or revert stopped part-way?)" + kKeepRecord);
    needed = true;
  }
  // The VNets of one name share its entries: one line for the name.
  std::set<std::string> reported;
  for (const py::object& vnet : ambiguous) {
    const std::string name = kt::str(vnet.attr("name"));
    const std::string parts = reported.count(name) == 0 ? parts_of(vnet, name) : "";
    if (parts.empty()) continue;
    reported.insert(name);
    log_.error("**Error** revert.json of account " + sub + " holds what reverts a vnet named " + name + " (" + parts +
               "), a name more than one vnet of the subscription bears -- nothing of the account is cleaned up and "
               "its revert.json is kept: neither a revert nor a clean-up acts on that name until one vnet bears it");
    needed = true;
  }
  // A VNet of the record that this input does not list (or misspells) would
  // lose its record with the others: switched, it could never be reverted nor
  // cleaned up by kt afterwards; stopped part-way (a record that marks the
  // VNets run to their end does not mark it), never reverted. Its file size
  // and the VNet-keyed entries are written before its first change.
  for (const Listed& item : listed) reported.insert(item.name);
  for (const py::object& vnet : ambiguous) reported.insert(kt::str(vnet.attr("name")));
  const std::string prefix = sub + ":";
  std::vector<std::string> others;  // in the order first met
  auto other = [&](const std::string& name) {
    if (reported.count(name) != 0) return;
    reported.insert(name);
    others.push_back(name);
  };
  py::dict sizes = record.contains(kTfSize) ? py::dict(record[kTfSize]) : py::dict();
  for (auto item : sizes) {
    const std::string file = kt::str(item.first);
    if (file.size() > 3 && file.compare(file.size() - 3, 3, ".tf") == 0) other(file.substr(0, file.size() - 3));
  }
  for (const char* member : kVnetKeyed) {
    if (!record.contains(member)) continue;
    for (auto item : py::reinterpret_borrow<py::dict>(record[member])) {
      const std::string key = kt::str(item.first);
      if (key.rfind(prefix, 0) == 0) other(key.substr(prefix.size()));
    }
  }
  for (const std::string& name : others) {
    const std::string parts = recorded_parts(record, prefix + name, name);
    if (marked_switched(record, prefix + name) || !record.contains(kSwitchedVnets))
      log_.error("**Error** vnet " + name + " is not cleaned up here (the input does not list it, or the "
                 "subscription does not hold it), but revert.json of account " + sub + " holds what reverts it (" +
                 parts + ") -- nothing of the account is cleaned up and its revert.json is kept: list every switched "
                 "vnet of the account in one clean-up");
    else
      log_.error("**Error** vnet " + name + " is not cleaned up here, but revert.json of account " + sub +
                 " holds what reverts it (" + parts + ") and does not mark its switch as run to its end" + kKeepRecord);
    needed = true;
  }
  return needed;
}

// Writes the record with its under-clean-up member; false after an ERROR
// line when it cannot be written.
bool store_record(py::handle tf, const py::dict& record, const std::string& sub, const std::string& consequence) {
  try {
    tf.attr("storeRevertInfo")(record);
    return true;
  } catch (py::error_already_set& e) {
    if (!kt::is_exception(e)) throw;
    log_.error("**Error** revert.json of account " + sub + " cannot be marked as under clean-up (" +
               kt::arm::error_line(e) + ")" + consequence);
    return false;
  }
}

// The VNets of the mark whose clean-up left something ("a, b").
std::string unfinished(const py::dict& mark, const std::string& sub) {
  std::vector<std::string> names;
  for (auto item : mark) {
    if (kt::arm::truthy(item.second)) continue;
    const std::string key = kt::str(item.first);
    names.push_back(key.rfind(sub + ":", 0) == 0 ? key.substr(sub.size() + 1) : key);
  }
  return joined(names);
}

}  // namespace kt::cleanup
