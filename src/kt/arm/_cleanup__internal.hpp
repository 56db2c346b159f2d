// Pieces shared by the sources of kt.arm._cleanup.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "armids.hpp"

namespace kt::cleanup {

extern kt::Module self;
extern const kt::Logger log_;

// "a, b, c".
std::string joined(const std::vector<std::string>& items);

// ---------------------------------------------------------------- the revert record (_cleanup__record.cpp)

// One VNet of the subscription that the input lists, with why it is not
// cleaned (an empty text for a switched one).
struct Listed {
  py::object vnet;
  std::string why;
  // The spelling of its file and record entries (names ignore letter case:
  // the VNet may have been renamed in case since the switch).
  std::string name;
};

// The spelling of a VNet's file and record entries: the record's when it
// holds the VNet, else that of its file in `target`, else Azure's `name`.
std::string recorded_spelling(const py::dict& record, const std::string& sub, const std::string& target,
                              const std::string& name);

// The account's revert record, or None after an ERROR line when it cannot be
// read or is not a record.
py::object read_record(py::handle tf, const std::string& sub);

// Why a VNet of an account that holds its revert record is not switched, or
// an empty text when it is.
std::string not_switched(const std::string& target, const std::string& vnetName, const py::dict& record,
                         const std::string& key);

// True (after an ERROR line per VNet) when the record still holds what
// reverts a VNet that this clean-up would leave without a record.
bool record_still_needed(const py::dict& record, py::handle data, const py::dict& vnetsInYaml,
                         const std::string& sub, const std::vector<Listed>& listed,
                         const std::vector<py::object>& ambiguous);

// Writes the record with its under-clean-up member; false after an ERROR
// line ending with `consequence` when it cannot be written.
bool store_record(py::handle tf, const py::dict& record, const std::string& sub, const std::string& consequence);

// The VNets of the under-clean-up mark whose clean-up left something ("a, b").
std::string unfinished(const py::dict& mark, const std::string& sub);

// ---------------------------------------------------------------- tables in use (_cleanup__inuse.cpp)

// Deletes the route table `name` of resource group `rg` with
// CleanUp.deleteHopSheet, unless a subnet still uses it. `cleaned` holds the
// ids (lower case) of the VNets the clean-up works on: a subnet of theirs
// that the switch moves keeps the table with CleanUp's ERROR; a table only
// subnets the switch never moves use is kept with an alert naming them, and
// nothing waits for it.
void delete_unused_table(py::object nc, py::object rg, py::object name, bool createdOnly,
                         const std::set<std::string>& cleaned);

}  // namespace kt::cleanup
