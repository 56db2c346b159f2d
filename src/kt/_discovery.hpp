// The parts of the discovery command: the opening (_discovery.cpp), the
// account, region and VPC loop (_discovery__loop.cpp) and the Terraform
// output of the full mode (_discovery__output.cpp).
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "keycheck.hpp"
#include "ktpy.hpp"

namespace kt::discovery {

// The module, with the aliases its operations call through (aws, common, inv,
// tf, HopSheets, QuorvelReleasePin, Runmark, Globals, copy, ...).
extern kt::Module self;
// The command's own logger, "kt".
extern const kt::Logger log_;

// What lives for the whole run.
struct Run {
  py::object args;           // parsed options
  py::object accounts_data;  // the input map
  std::string file_path;     // the input file as given
  std::string target_folder; // terraform_output, as text
  py::dict yaml;             // the run-wide option map
  bool discovery_only;
  // Set once the account's note on hand imports is logged.
  mutable bool import_note_logged = false;
  // The VPC files of the account folder that this run wrote or named, by
  // file name: any other is left from an earlier run.
  mutable std::set<std::string> accounted;
  // The VPCs left out for their spoke gateway names, by account, region and
  // VPC id ("\n" between them), with the reason.
  std::map<std::string, std::string> left_out;
};

// What the loop found for one VPC, handed to the Terraform output.
struct VpcFound {
  py::object account;      // account entry
  std::string region;      // region name
  std::string region_alias;
  py::object vpc;          // EC2 VPC resource
  std::string vpc_id;
  py::object vpc_name;
  py::dict vpc_yaml;
  py::object hop_sheets;
  py::object igw;          // Igw record or None
  py::object subnets;      // the subnet collection
  py::object vpc_cidrs;
  py::object vpc_cidrs_for_snat;
  py::object gw_zones;
};

void discover_account(const Run& run, py::object account);

// Thrown once a failure outside kt (credentials, the AWS endpoint, a folder
// that cannot be written) has been logged in its one line: the run stops.
struct RunStopped {};

// Runs f(); a failure outside kt that it raises is logged as
// "**Error** <where>: <cause> - the run stopped early" and ends the run
// (RunStopped). Anything else passes through unchanged.
void naming(const std::string& where, const std::function<void()>& f);

// Terraform output of the full mode.
void prepare_account(const Run& run, py::object account, py::dict acc_yaml);
void write_vpc(const Run& run, const VpcFound& found, py::dict discovery_info);
void end_account(const Run& run, py::dict discovery_info, const std::string& target_location);
// Names, in one WARNING line, the files of an earlier run that a VPC skipped
// by a full run keeps in the account folder.
void name_earlier_files(const Run& run, const std::string& region, const std::string& vpc_id);

// Text forms handed to the templates.
std::string quoted_list(py::handle items);
std::string tags_text(py::handle igw);

}  // namespace kt::discovery
