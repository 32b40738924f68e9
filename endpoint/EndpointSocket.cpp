// Copyright (c) 2026 The orbcam-debug Authors.
//
// Where an endpoint's socket is: its directory, its name, the process's
// start time in its name, and the path limit.

#include <orbcam/debug/EndpointSocket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "EndpointLog.h"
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

bool checkDirectory(const std::string& directory, bool create, std::string* error) {
  const auto refuse = [&](const std::string& reason) {
    if (error != nullptr) *error = reason;
    return false;
  };
  struct stat status {};
  if (::lstat(directory.c_str(), &status) != 0) {
    if (errno != ENOENT || !create) {
      return refuse(format("cannot use %s: %s", directory.c_str(), errorText(errno).c_str()));
    }
    if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
      return refuse(format("cannot make %s: %s", directory.c_str(), errorText(errno).c_str()));
    }
    if (::lstat(directory.c_str(), &status) != 0) {
      return refuse(format("cannot use %s: %s", directory.c_str(), errorText(errno).c_str()));
    }
  }
  return checkDirectoryOf(directory, ::geteuid(), error);
}

bool checkDirectoryOf(const std::string& directory, uid_t owner, std::string* error) {
  const auto refuse = [&](const std::string& reason) {
    if (error != nullptr) *error = reason;
    return false;
  };
  struct stat status {};
  if (::lstat(directory.c_str(), &status) != 0) {
    return refuse(format("cannot use %s: %s", directory.c_str(), errorText(errno).c_str()));
  }
  if (S_ISLNK(status.st_mode)) {
    return refuse(format("refusing %s: it is a symbolic link", directory.c_str()));
  }
  if (!S_ISDIR(status.st_mode)) {
    return refuse(format("refusing %s: not a directory", directory.c_str()));
  }
  if (status.st_uid != owner) {
    return refuse(format("refusing %s: owned by uid %u, not by uid %u", directory.c_str(),
                         static_cast<unsigned>(status.st_uid), static_cast<unsigned>(owner)));
  }
  if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return refuse(format("refusing %s: writable by others (mode %04o)", directory.c_str(),
                         static_cast<unsigned>(status.st_mode & 07777)));
  }
  return true;
}

std::optional<uint64_t> processStartTime(pid_t pid) {
  // The stat of the process's main thread, whose start time is the
  // process's: read from the kernel for every pid alike, also under
  // user-mode emulation, which makes up a process's own /proc/<pid>/stat.
  const std::string id = std::to_string(pid);
  std::ifstream in("/proc/" + id + "/task/" + id + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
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
