// Copyright (c) 2026 The orbcam-debug Authors.
//
// A copy of camdebug that another user can run, for the tests that run it
// as uid 65534. REQUIRES: CAMDEBUG_PATH and CAMDEBUG_LIBRARIES (the
// libraries it loads from the build tree, separated by ':') are defined.

#ifndef ORBCAM_TESTS_REACHABLECAMDEBUG_H_
#define ORBCAM_TESTS_REACHABLECAMDEBUG_H_

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "TempDirectory.h"

namespace orbcam::testing {

// A copy of camdebug and of the libraries it loads from the build tree, in a
// directory every user can reach: the build tree may lie under one that
// only its owner can enter (a checkout in /root).
class ReachableCamdebug {
 public:
  ReachableCamdebug() {
    if (mDirectory.path().empty() || ::chmod(mDirectory.path().c_str(), 0755) != 0) {
      mError = "cannot make a directory for the copy";
      return;
    }
    std::string files = CAMDEBUG_LIBRARIES;
    files = std::string(CAMDEBUG_PATH) + ":" + files;
    for (size_t start = 0; start <= files.size();) {
      const size_t end = std::min(files.find(':', start), files.size());
      const std::string file = files.substr(start, end - start);
      start = end + 1;
      if (file.empty()) continue;
      const std::string copy = mDirectory.path() + file.substr(file.rfind('/'));
      std::error_code error;
      std::filesystem::copy_file(file, copy, error);
      if (error || ::chmod(copy.c_str(), 0755) != 0) {
        mError = "cannot copy " + file + ": " + error.message();
        return;
      }
      if (mProgram.empty()) mProgram = copy;
    }
  }

  // Empty when no copy could be made; error() says why.
  const std::string& program() const { return mProgram; }
  const std::string& directory() const { return mDirectory.path(); }
  const std::string& error() const { return mError; }

 private:
  TempDirectory mDirectory;
  std::string mProgram;
  std::string mError;
};

// The environment of the copy: this one's, with the copy's directory first
// in the library path.
inline std::vector<std::string> reachableEnvironment(const ReachableCamdebug& camdebug,
                                                     char** environment) {
  std::vector<std::string> entries = {"LD_LIBRARY_PATH=" + camdebug.directory()};
  for (char** variable = environment; *variable != nullptr; ++variable) {
    const std::string entry = *variable;
    if (entry.rfind("LD_LIBRARY_PATH=", 0) != 0) entries.push_back(entry);
  }
  return entries;
}

}  // namespace orbcam::testing

#endif  // ORBCAM_TESTS_REACHABLECAMDEBUG_H_
