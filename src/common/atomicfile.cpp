/*
 * Reads and writes whole files with system calls and reports failures as Python exceptions, so
 * callers must hold the GIL. A write goes through a temporary file in a fixed order: create, copy
 * the old mode, write, flush, close, rename. The target's name is touched only by that last step.
 */
#include "atomicfile.hpp"

#include <Python.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <pybind11/pybind11.h>

namespace kt {

namespace {

std::string name_of(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool write_all(int fd, const std::string& content) {
  const char* p = content.data();
  size_t left = content.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

void raise_os_error(int err, const std::string& path) {
  // Python builds the exception from errno, so the code saved by the caller is put back first.
  errno = err;
  PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
  throw pybind11::error_already_set();
}

std::string folder_of(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

void write_file_atomic(const std::string& path, const std::string& content) {
  // For /data/state.json and process 812 the first try is /data/.state.json.tmp-812-0. Staying in
  // the same folder keeps the rename within one file system.
  const std::string stem = folder_of(path) + "/." + name_of(path) + ".tmp-" + std::to_string(::getpid()) + "-";
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    tmp = stem + std::to_string(attempt);
    // Created like any other generated file: 0666 less the process umask.
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    // Only a name already taken leads to another try, up to number 101. The error names the
    // target, not the temporary file.
    if (fd < 0 && (errno != EEXIST || attempt > 100)) raise_os_error(errno, path);
  }
  // A record that is replaced keeps the permissions its owner gave it.
  struct stat earlier {};
  bool keep_mode = ::stat(path.c_str(), &earlier) == 0 && S_ISREG(earlier.st_mode);
  // fchmod is needed because the umask may have cut the mode given to open(). fsync comes before
  // the rename so that a crash does not leave the name on unwritten data.
  if ((keep_mode && ::fchmod(fd, earlier.st_mode & 07777) != 0) || !write_all(fd, content) || ::fsync(fd) != 0) {
    // Saved at once, since close() and unlink() may overwrite errno.
    int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    raise_os_error(err, path);
  }
  if (::close(fd) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    raise_os_error(err, path);
  }
}

std::string read_file_bytes(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) raise_os_error(errno, path);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      raise_os_error(err, path);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace kt
