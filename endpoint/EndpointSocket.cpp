// Copyright (c) 2026 The orbcam-debug Authors.
//
// Where an endpoint's socket is: its directory, its name, the process's
// start time in its name, and the path limit.

#include <fcntl.h>
#include <orbcam/debug/EndpointSocket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>

#include "EndpointLog.h"
#include "SocketDirectory.h"
#include "platform/base/Descriptors.h"
#include "platform/base/StringFormat.h"

namespace orbcam::debug::endpoint {

using base::format;

std::string defaultDirectory() {
  const char* own = std::getenv("ORBCAM_DEBUG_DIR");  // NOLINT(concurrency-mt-unsafe)
  if (own != nullptr && *own != '\0') return own;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");  // NOLINT(concurrency-mt-unsafe)
  if (runtime != nullptr && *runtime != '\0') return std::string(runtime) + "/orbcam-debug";
  return "/tmp/orbcam-debug-" + std::to_string(::getuid());
}

std::string pathInDirectory(int directoryFd, const std::string& name) {
  return "/proc/self/fd/" + std::to_string(directoryFd) + "/" + name;
}

namespace {

// The path of the directory open as `fd`, for messages.
std::string pathOf(int fd) {
  char path[PATH_MAX] = {};
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  // Not terminated: the text is taken by its length.
  const ssize_t length = ::readlink(link.c_str(), path, sizeof(path));
  return length > 0 ? std::string(path, static_cast<size_t>(length)) : link;
}

// Checks every directory above the one open as `fd`: none may be writable
// by group or others without the sticky bit, since whoever can write one
// can move the directory below it away and put another in its place.
// Empty when they pass, else why not.
std::string checkAncestors(int fd, const std::string& directory) {
  base::UniqueFd current(base::aboveStandard(::openat(fd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC)));
  struct stat here {};
  if (!current.valid() || ::fstat(current.get(), &here) != 0) {
    return format("cannot use %s: %s", directory.c_str(), errorText(errno).c_str());
  }
  while (true) {
    base::UniqueFd parent(
        base::aboveStandard(::openat(current.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC)));
    struct stat above {};
    if (!parent.valid() || ::fstat(parent.get(), &above) != 0) {
      return format("cannot use %s: %s", directory.c_str(), errorText(errno).c_str());
    }
    if (above.st_dev == here.st_dev && above.st_ino == here.st_ino) return "";  // the root
    if ((above.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (above.st_mode & S_ISVTX) == 0) {
      return format("refusing %s: %s above it is writable by others and not sticky (mode %04o)",
                    directory.c_str(), pathOf(parent.get()).c_str(),
                    static_cast<unsigned>(above.st_mode & 07777));
    }
    current = std::move(parent);
    here = above;
  }
}

}  // namespace

namespace {

base::UniqueFd openDirectoryOf(const std::string& directory, bool create, uid_t owner,
                               std::string* error) {
  const auto refuse = [&](const std::string& reason) {
    if (error != nullptr) *error = reason;
    return base::UniqueFd();
  };
  bool made = false;
  if (create && ::mkdir(directory.c_str(), 0700) == 0) {
    made = true;
  } else if (create && errno != EEXIST) {
    return refuse(format("cannot make %s: %s", directory.c_str(), errorText(errno).c_str()));
  }
  // What is checked is what is opened; everything later goes through the
  // descriptor.
  base::UniqueFd fd(base::aboveStandard(
      ::open(directory.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)));
  if (!fd.valid()) {
    const int saved = errno;
    struct stat status {};
    if (::lstat(directory.c_str(), &status) == 0 && S_ISLNK(status.st_mode)) {
      return refuse(format("refusing %s: it is a symbolic link", directory.c_str()));
    }
    if (saved == ENOTDIR) return refuse(format("refusing %s: not a directory", directory.c_str()));
    return refuse(format("cannot use %s: %s", directory.c_str(), errorText(saved).c_str()));
  }
  struct stat status {};
  std::string reason;
  if (::fstat(fd.get(), &status) != 0) {
    reason = format("cannot use %s: %s", directory.c_str(), errorText(errno).c_str());
  } else if (status.st_uid != owner) {
    reason = format("refusing %s: owned by uid %u, not by uid %u", directory.c_str(),
                    static_cast<unsigned>(status.st_uid), static_cast<unsigned>(owner));
  } else if (made && ::chmod(("/proc/self/fd/" + std::to_string(fd.get())).c_str(), 0700) != 0) {
    // The umask took bits of the mode it was made with.
    reason = format("cannot make %s owner-only: %s", directory.c_str(), errorText(errno).c_str());
  } else if (!made && (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    reason = format("refusing %s: writable by others (mode %04o)", directory.c_str(),
                    static_cast<unsigned>(status.st_mode & 07777));
  } else {
    reason = checkAncestors(fd.get(), directory);
  }
  if (!reason.empty()) return refuse(reason);
  return fd;
}

}  // namespace

base::UniqueFd openDirectory(const std::string& directory, bool create, std::string* error) {
  return openDirectoryOf(directory, create, ::geteuid(), error);
}

bool checkDirectory(const std::string& directory, bool create, std::string* error) {
  return openDirectory(directory, create, error).valid();
}

bool checkDirectoryOf(const std::string& directory, uid_t owner, std::string* error) {
  return openDirectoryOf(directory, false, owner, error).valid();
}

std::optional<uint64_t> processStartTime(pid_t pid) {
  // The stat of the process's main thread, whose start time is the
  // process's: read from the kernel for every pid alike, also under
  // user-mode emulation, which makes up a process's own /proc/<pid>/stat.
  const std::string id = std::to_string(pid);
  std::string text;
  try {
    std::ifstream in("/proc/" + id + "/task/" + id + "/stat");
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } catch (const std::exception&) {
    // A read that fails throws out of libstdc++'s file buffer, whatever the
    // stream's exception mask; or memory ran out.
    return std::nullopt;
  }
  // The name, in parentheses, may hold blanks and parentheses of its own.
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 1));
  std::string field;
  // Fields 3 (the state) to 22 (the start time).
  for (int index = 3; index <= 22; ++index) {
    if (!(fields >> field)) return std::nullopt;
  }
  char* end = nullptr;
  const unsigned long long value = std::strtoull(field.c_str(), &end, 10);
  if (end == field.c_str() || *end != '\0') return std::nullopt;
  return value;
}

std::string socketName(pid_t pid, uint64_t startTime) {
  return std::to_string(pid) + "-" + std::to_string(startTime) + ".sock";
}

size_t maxSocketPath() {
  return base::maxSocketPath();
}

}  // namespace orbcam::debug::endpoint
