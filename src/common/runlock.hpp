// One changing run at a time on one place: an output folder, an Azure
// account's folder.
//
// A run takes the lock file of its place after its input is read and checked,
// before its first change, and holds it until it ends. The lock is an
// exclusive flock on the open file, so it goes with the process: a run that
// is killed leaves the file behind but not the lock. The file says who holds
// it, one JSON object:
//
//     {"command": "kt-discovery", "pid": 4242, "host": "ops-1", "start": "2026-12-18T08:00:00Z"}
//
// so that a second run can name the first, and a run that finds the file of a
// run that is gone names it and takes it over.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

namespace kt {

// Raised by RunLock::take while a live run holds the lock. what() is the whole
// line to log after "**Error** ":
//   "<path> is held by <command> (process <pid> on <host>, started <start>):
//    one changing run at a time; wait for it to end, then run this command again"
struct RunLockHeld : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class RunLock {
 public:
  // Takes the lock file `path` for this run, creating its folder when it is
  // missing. `command` names this run in the file. Raises RunLockHeld while a
  // live run holds it, Python's OSError when the file cannot be made.
  static std::unique_ptr<RunLock> take(const std::string& path, const std::string& command);

  // The line naming the run that was gone when its file was taken over (for a
  // WARNING), or "" when the place was free.
  const std::string& taken_over() const { return taken_over_; }

  // Removes the file (while it is still this run's), then lets go of the lock.
  ~RunLock();

  RunLock(const RunLock&) = delete;
  RunLock& operator=(const RunLock&) = delete;

 private:
  RunLock(std::string path, int fd, std::string taken_over)
      : path_(std::move(path)), fd_(fd), taken_over_(std::move(taken_over)) {}
  std::string path_;
  int fd_;
  std::string taken_over_;
};

}  // namespace kt
