// Shared between the source files of the kt.terraform module.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "ktpy.hpp"

namespace kt_tf {

extern kt::Module self;
extern const kt::Logger log_;

// Values
bool truthy(py::handle value);
std::string quoted(py::handle value);
std::string attr_text(py::handle cls, const char* name);
bool dry_run(py::handle cls);

// Files, through the host's open() (text mode, default encoding) and os.
py::object open_file(const std::string& path, const char* mode);
void with_file(const std::string& path, const char* mode, const std::function<void(py::object)>& body);
void write_text(const std::string& path, const std::string& text, const char* mode);
std::string read_text(const std::string& path);
bool exists(const std::string& path);
void make_folder(const std::string& path);
void remove_if_present(const std::string& path);
void copy_content(const std::string& from, const std::string& to);

// Checks; the check_ forms log an ERROR line when the check fails.
bool single_component(const std::string& name);
bool check_component(const std::string& what, const std::string& name);
bool check_identifier(const std::string& what, const std::string& name, const std::string& target);
bool is_reference(const std::string& text);
bool is_quoted_plain(const std::string& text);
bool is_plain_list(const std::string& text);

// Templates
std::string hcl_literal(py::handle value);
std::string render(py::handle cls, const char* name, py::handle data);
std::string substitute(py::handle cls, const std::string& name, py::handle values);
std::string vpc_stem(const std::string& region, const std::string& vpcId);

// Staging an account (terraform__staging.cpp): while the discovery writes an
// account, out_path gives where a write of `path` goes (its staged place, or
// `path` itself outside a staged account), staged_exists whether this run
// wrote `path` already, and discard deletes `path`, or notes it to be deleted
// when the account is placed.
bool staging();
std::string out_path(const std::string& path);
bool staged_exists(const std::string& path);
void discard(const std::string& path);
// write_shared writes a file beside the account folders (the shared module),
// or holds it, after stageSharedFiles, until the next account is placed.
void write_shared(const std::string& path, const std::string& text);
void stageSharedFiles(py::object cls);
void stageAccount(py::object cls);
void readyAccount(py::object cls);
py::object accountView(py::object cls);
void placeAccount(py::object cls);
void dropAccount(py::object cls);

// Records, cutover and revert, associations and SNAT (terraform__records.cpp)
void storeRevertInfo(py::object cls, py::object stInfo);
py::object readRevertInfo(py::object cls);
void deleteRevertInfo(py::object cls);
bool isRevertInfoExist(py::object cls);
void storeJsonInfo(py::object cls, py::object fname, py::object info);
py::object readJsonInfo(py::object cls, py::object fname);
void storeDiscoveryInfo(py::object cls, py::object stInfo);
py::object readDiscoveryInfo(py::object cls);
void updateCutover(py::object cls, py::object data);
void storeFileSize(py::object cls, py::object filename, py::object revertInfo);
void revertFile(py::object cls, py::object filename, py::object revertInfo);
void deleteSubnetAssociationTf(py::object cls);
void deleteUndoSubnetAssociationTf(py::object cls);
void createSubnetAssociationTf(py::object cls, py::object data);
void createMainRtbAssociationTf(py::object cls, py::object data);
void updateImportTfWithSnat(py::object cls, py::object vpcId, py::object spoke, py::object index);

}  // namespace kt_tf
