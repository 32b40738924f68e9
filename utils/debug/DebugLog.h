// Copyright (c) 2026 The orbcam-debug Authors.
//
// The library's log lines. Every line carries the tag "orbcam-debug" and the
// ULog module id 0x40007001, and its text begins with the name of the
// operation that logs, in brackets:
//
//   ORBCAM_LOG_ERROR("bad debuggee: \"%s\" not defined", "attach", name);
//
// The first argument after the format is always that operation name. Errors
// are always emitted; warnings while ULogger::sDetailsLevel >= 2; debug lines
// while sDetailsLevel >= 5 and sNormalDetailsMask has bit 30 and a bit of
// 0x7000. Each line goes to the Android log (sMode bit 0) and to ULog (a bit
// of 0xA); an error line on the Android log ends with its source position.

#ifndef ORBCAM_UTILS_DEBUG_DEBUGLOG_H_
#define ORBCAM_UTILS_DEBUG_DEBUGLOG_H_

#include <android/log.h>
#include <ulog/ULog.h>

#include <cstddef>
#include <cstdint>

namespace VIVez {
namespace debuglog {

inline constexpr const char* kLogTag = "orbcam-debug";
inline constexpr uint32_t kLogModuleId = 0x40007001;
// The ULog line buffer: at most kULogLineSize - 1 characters of text.
inline constexpr size_t kULogLineSize = 1024;

inline bool androidSinkOn() {
  return (Utils::ULog::ULogger::sMode & Utils::ULog::kModeAndroidLog) != 0;
}

inline bool warningOn() {
  return Utils::ULog::ULogger::sDetailsLevel >= Utils::ULog::DETAILS_WARNING;
}

inline bool debugOn() {
  const uint32_t mask = Utils::ULog::ULogger::sNormalDetailsMask;
  return Utils::ULog::ULogger::sDetailsLevel >= Utils::ULog::DETAILS_DEBUG_MORE &&
         (mask & (1u << 30)) != 0 && (mask & 0x7000u) != 0;
}

// The ULog half of a log line: reads sMode again, formats into a zero-filled
// kULogLineSize buffer and writes the record. Nothing is written when the
// ULog sink is off or the formatting fails.
void writeULogLine(Utils::ULog::DetailsType level, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

}  // namespace debuglog
}  // namespace VIVez

#define ORBCAM_LOG_FIRST_ARG_(first, ...) first

#define ORBCAM_LOG_ERROR(fmt, ...)                                                     \
  do {                                                                                 \
    if (::VIVez::debuglog::androidSinkOn())                                            \
      __android_log_print(ANDROID_LOG_ERROR, ::VIVez::debuglog::kLogTag,               \
                          "[%s] " fmt " (%s){#%d:%s}", __VA_ARGS__,                    \
                          ORBCAM_LOG_FIRST_ARG_(__VA_ARGS__, 0), __LINE__, __FILE__);  \
    ::VIVez::debuglog::writeULogLine(::VIVez::Utils::ULog::DETAILS_ERROR, "[%s] " fmt, \
                                     __VA_ARGS__);                                     \
  } while (false)

#define ORBCAM_LOG_WARNING(fmt, ...)                                                       \
  do {                                                                                     \
    if (::VIVez::debuglog::warningOn()) {                                                  \
      if (::VIVez::debuglog::androidSinkOn())                                              \
        __android_log_print(ANDROID_LOG_WARN, ::VIVez::debuglog::kLogTag, "[%s] " fmt,     \
                            __VA_ARGS__);                                                  \
      ::VIVez::debuglog::writeULogLine(::VIVez::Utils::ULog::DETAILS_WARNING, "[%s] " fmt, \
                                       __VA_ARGS__);                                       \
    }                                                                                      \
  } while (false)

#define ORBCAM_LOG_DEBUG(fmt, ...)                                                            \
  do {                                                                                        \
    if (::VIVez::debuglog::debugOn()) {                                                       \
      if (::VIVez::debuglog::androidSinkOn())                                                 \
        __android_log_print(ANDROID_LOG_DEBUG, ::VIVez::debuglog::kLogTag, "[%s] " fmt,       \
                            __VA_ARGS__);                                                     \
      ::VIVez::debuglog::writeULogLine(::VIVez::Utils::ULog::DETAILS_DEBUG_MORE, "[%s] " fmt, \
                                       __VA_ARGS__);                                          \
    }                                                                                         \
  } while (false)

#endif  // ORBCAM_UTILS_DEBUG_DEBUGLOG_H_
