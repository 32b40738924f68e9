// Copyright (c) 2026 The orbcam-debug Authors.
//
// Private to the stand-ins: writes a whole line to stderr.

#ifndef ORBCAM_PLATFORM_STDERRWRITER_H_
#define ORBCAM_PLATFORM_STDERRWRITER_H_

#include <unistd.h>

#include <string>

namespace orbcam {
namespace host {

// Writes all of `line` with as few write calls as the kernel allows, so that
// lines of concurrent threads do not mix.
inline void writeWholeToStderr(const std::string& line) {
  const char* data = line.data();
  size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, data, left);
    if (n <= 0) return;
    data += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace host
}  // namespace orbcam

#endif  // ORBCAM_PLATFORM_STDERRWRITER_H_
