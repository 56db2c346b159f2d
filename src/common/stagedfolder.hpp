// A folder's staged files: a run that replaces files of a folder writes them
// into the folder's staging folder ".kt-staged" (at the same path within it)
// and puts them in place at its end, so that a run that stops early leaves
// the folder as it was. The staging folder starts with a dot: Terraform does
// not read it and the S3 backup leaves it out.
//
// Before the renames, the list of files to delete is written into it
// (".placing"): a run that finds that list finishes the placing of the
// earlier run before it stages its own files.
#pragma once

#include <string>
#include <vector>

namespace kt::staged {

extern const char* const kFolder;   // ".kt-staged"
extern const char* const kJournal;  // ".placing", within the staging folder
// Staged files under this folder of the staging folder go within the folder
// that holds `base` (the files shared beside the account folders).
extern const char* const kShared;  // ".kt-shared"

// The staging folder of `base`.
std::string folder(const std::string& base);

// The staged files, by their path within the staging folder (the list of
// deletions left out).
std::vector<std::string> files(const std::string& base);

// Renames the staged files into place (a file replaced keeps its
// permissions), then deletes the files of `removals` (paths within `base`)
// that were not staged, and drops the staging folder. Between the renames
// nothing calls into Python, so Ctrl-C does not land in the middle; a failure
// leaves the list for the next run.
void place(const std::string& base, const std::vector<std::string>& removals);

// Writes the list of deletions, then places the staged files.
void commit(const std::string& base, const std::vector<std::string>& removals);

// The deletions listed by a placing that was under way.
std::vector<std::string> journal(const std::string& base);

// Before a run stages its own files: finishes the placing of an earlier run
// that stopped while its files were put in place (answers true then), or
// drops what an earlier run that stopped early had staged.
bool resume(const std::string& base);

// Drops the staging folder of a run that stops early, unless its placing is
// under way (the list of deletions written): that is left for the next run.
void drop(const std::string& base);

}  // namespace kt::staged
