// Copyright (c) 2026 The orbcam-debug Authors.
//
// Private to the platform library, the endpoint and the tools (not
// installed): printf-style formatting
// into a std::string, of any length. Thread-safe.

#ifndef ORBCAM_UTILS_BASE_STRINGFORMAT_H_
#define ORBCAM_UTILS_BASE_STRINGFORMAT_H_

#include <cstdarg>
#include <cstdio>
#include <string>

namespace orbcam::base {

// `format` with `args` by the printf rules; empty, with `*failed` set
// (when not null), on a format error. `args` is used up.
inline std::string vformat(const char* format, va_list args, bool* failed = nullptr) {
  va_list again;
  va_copy(again, args);
  const int length = std::vsnprintf(nullptr, 0, format, args);
  if (failed != nullptr) *failed = length < 0;
  std::string text;
  if (length > 0) {
    text.resize(static_cast<size_t>(length));
    std::vsnprintf(text.data(), text.size() + 1, format, again);
  }
  va_end(again);
  return text;
}

inline std::string format(const char* format, ...) __attribute__((format(printf, 1, 2)));
inline std::string format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = vformat(format, args);
  va_end(args);
  return text;
}

}  // namespace orbcam::base

#endif  // ORBCAM_UTILS_BASE_STRINGFORMAT_H_
