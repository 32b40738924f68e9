// Copyright (c) 2026 The orbcam-debug Authors.
//
// What the code under test may leave behind: the descriptors this process
// holds open, and what a directory holds.

#ifndef ORBCAM_TESTS_LEFTBEHIND_H_
#define ORBCAM_TESTS_LEFTBEHIND_H_

#include <dirent.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace orbcam::testing {

// The descriptors open in this process, counting the one that reads them.
inline size_t openDescriptors() {
  size_t count = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  while (::readdir(dir) != nullptr) ++count;  // NOLINT(concurrency-mt-unsafe)
  ::closedir(dir);
  return count;
}

// The names in `directory` but those that begin with a dot; nothing where
// it cannot be read.
inline std::optional<std::vector<std::string>> entriesOf(const std::string& directory) {
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) return std::nullopt;
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {  // NOLINT(concurrency-mt-unsafe)
    if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  return names;
}

}  // namespace orbcam::testing

#endif  // ORBCAM_TESTS_LEFTBEHIND_H_
