// Copyright (c) 2026 The orbcam-debug Authors.
//
// The one text of an attach time, "MM-DD hh:mm:ss.mmm" in local time, as the
// debug command's banner and every listing of the attachments show it.
// Header-only and thread-safe (localtime_r).

#ifndef ORBCAM_UTILS_DEBUG_ATTACHTIME_H_
#define ORBCAM_UTILS_DEBUG_ATTACHTIME_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>

namespace VIVez {

inline constexpr size_t kAttachTimeTextSize = 32;

// Writes the text of the attach time `seconds` (since the epoch) and
// `nanoseconds` into `text`.
inline void formatAttachTime(int64_t seconds, int64_t nanoseconds,
                             char (&text)[kAttachTimeTextSize]) {
  std::tm local{};
  const auto time = static_cast<std::time_t>(seconds);
  ::localtime_r(&time, &local);
  const size_t length = std::strftime(text, kAttachTimeTextSize, "%m-%d %H:%M:%S", &local);
  std::snprintf(text + length, kAttachTimeTextSize - length, ".%03lu",
                static_cast<unsigned long>(nanoseconds / 1000000));
}

}  // namespace VIVez

#endif  // ORBCAM_UTILS_DEBUG_ATTACHTIME_H_
