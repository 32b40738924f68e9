// Copyright (c) 2026 The orbcam-debug Authors.
//
// A private directory for a test (mode 0700, as mkdtemp makes it), removed
// with everything in it afterwards. Its path is short, so that socket paths
// inside it stay well below the limit of a socket address.

#ifndef ORBCAM_TESTS_TEMPDIRECTORY_H_
#define ORBCAM_TESTS_TEMPDIRECTORY_H_

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace orbcam::testing {

class TempDirectory {
 public:
  TempDirectory() {
    std::string pattern = "/tmp/ep-XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) {
      mPath = pattern;
    } else {
      mError = std::strerror(errno);
    }
  }
  ~TempDirectory() {
    if (!mPath.empty()) std::system(("rm -rf '" + mPath + "'").c_str());
  }
  TempDirectory(const TempDirectory&) = delete;
  TempDirectory& operator=(const TempDirectory&) = delete;

  // Empty when the directory could not be made.
  const std::string& path() const { return mPath; }
  // Why it could not be made.
  const std::string& error() const { return mError; }

 private:
  std::string mPath;
  std::string mError;
};

}  // namespace orbcam::testing

#endif  // ORBCAM_TESTS_TEMPDIRECTORY_H_
