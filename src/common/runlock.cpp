/*
 * Guards a place with an exclusive, non-blocking flock and keeps the holder's identity as JSON in
 * the locked file. Taking it opens the path, locks, checks that the path still names the locked
 * file, reads what an earlier run left and only then overwrites it. The descriptor stays open
 * inside the RunLock, since closing it is what releases the lock. A refused run reads the same
 * JSON to name the holder.
 */
#include "runlock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <thread>

#include "atomicfile.hpp"
#include "ktpy.hpp"

namespace kt {

namespace {

std::string read_all(int fd) {
  std::string text;
  char buf[4096];
  off_t at = 0;
  for (;;) {
    // An explicit offset leaves the descriptor's position alone, so take can poll the same
    // descriptor from byte 0 again. A read error ends the loop as end of file does.
    ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
    at += n;
  }
  return text;
}

bool write_all(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    // A short write resumes at `done`: of 100 bytes with 60 written, the next call sends 40 at
    // offset 60.
    ssize_t n = ::pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::string host_name() {
  char buf[256] = {0};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "unknown host";
  return buf;
}

std::string utc_now() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// "<command> (process <pid> on <host>, started <start>)" from what a lock file
// holds; a file that says nothing readable is named as such.
std::string holder(const std::string& text) {
  py::object record;
  try {
    record = import("json").attr("loads")(text);
  } catch (py::error_already_set& e) {
    if (!is_exception(e)) throw;
    return "a kt run whose lock file does not say which";
  }
  // Text such as `[]` is valid JSON but has no fields to look up.
  if (!py::isinstance<py::dict>(record)) return "a kt run whose lock file does not say which";
  auto field = [&](const char* key) -> std::string {
    py::dict d = record;
    return d.contains(key) ? str(d[key]) : std::string("?");
  };
  return field("command") + " (process " + field("pid") + " on " + field("host") + ", started " +
         field("start") + ")";
}

bool blank(const std::string& text) { return text.find_first_not_of(" \t\r\n") == std::string::npos; }

}  // namespace

std::unique_ptr<RunLock> RunLock::take(const std::string& path, const std::string& command) {
  import("os").attr("makedirs")(folder_of(path), py::arg("exist_ok") = true);
  for (int attempt = 0;; ++attempt) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) raise_os_error(errno, path);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      int err = errno;
      if (err != EWOULDBLOCK) {
        ::close(fd);
        raise_os_error(err, path);
      }
      // The holder writes who it is right after it takes the lock.
      std::string text = read_all(fd);
      // Waits at most 20 times 10 ms; a file still blank after that is reported without a name.
      for (int wait = 0; blank(text) && wait < 20; ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        text = read_all(fd);
      }
      ::close(fd);
      throw RunLockHeld(path + " is held by " + holder(text) +
                        ": one changing run at a time; wait for it to end, then run this command again");
    }
    // The run that held it may have removed the file as it let go: the lock
    // is then on a file nobody else will open. Take the one at the path.
    struct stat held {}, named {};
    if (::fstat(fd, &held) != 0 || ::stat(path.c_str(), &named) != 0 || held.st_ino != named.st_ino ||
        held.st_dev != named.st_dev) {
      ::close(fd);
      // Attempts 0 to 100 retry on a mismatch; one at attempt 101 gives up with EAGAIN.
      if (attempt > 100) raise_os_error(EAGAIN, path);
      continue;
    }
    std::string left = read_all(fd);
    std::string taken_over;
    if (!blank(left)) {
      taken_over = path + " was left by " + holder(left) + ", a run that is gone: taken over";
    }
    py::dict me;
    me["command"] = command;
    me["pid"] = static_cast<long>(::getpid());
    me["host"] = host_name();
    me["start"] = utc_now();
    std::string text = json_dumps(me) + "\n";
    // Without the truncation, a record shorter than the old one would leave the old tail behind it
    // and spoil the JSON.
    if (::ftruncate(fd, 0) != 0 || !write_all(fd, text)) {
      int err = errno;
      ::close(fd);
      raise_os_error(err, path);
    }
    return std::unique_ptr<RunLock>(new RunLock(path, fd, std::move(taken_over)));
  }
}

RunLock::~RunLock() {
  struct stat held {}, named {};
  // The unlink comes before the close, while the lock is still held: after the close another run
  // could lock this same file and then lose it from the path.
  if (::fstat(fd_, &held) == 0 && ::stat(path_.c_str(), &named) == 0 && held.st_ino == named.st_ino &&
      held.st_dev == named.st_dev) {
    ::unlink(path_.c_str());
  }
  ::close(fd_);
}

}  // namespace kt
