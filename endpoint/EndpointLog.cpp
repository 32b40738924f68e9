// Copyright (c) 2026 The orbcam-debug Authors.

#include "EndpointLog.h"

#include <android/log.h>
#include <ulog/ULog.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "utils/debug/DebugLog.h"

namespace orbcam::debug {

namespace {

// Takes a va_list so that both variadic loggers can share it; the caller keeps the va_start and
// va_end pair.
void vlog(int priority, const char* operation, const char* format, va_list args) {
  if (!VIVez::debuglog::androidSinkOn()) return;
  char text[1024] = {};
  // Text over 1023 bytes is cut, still null-terminated.
  std::vsnprintf(text, sizeof(text), format, args);
  // The finished text goes in as an argument, so a percent sign in it is not read as a format
  // again.
  __android_log_print(priority, VIVez::debuglog::kLogTag, "[%s] %s", operation, text);
}

}  // namespace

std::string errorText(int error) {
  char buffer[128] = {};
  // The GNU strerror_r returns its text, in `buffer` or a static string.
  return ::strerror_r(error, buffer, sizeof(buffer));
}

void logError(const char* operation, const char* format, ...) {
  va_list args;
  va_start(args, format);
  vlog(ANDROID_LOG_ERROR, operation, format, args);
  va_end(args);
}

void logWarning(const char* operation, const char* format, ...) {
  // Tested before va_start, so this early return leaves no va_end owing.
  if (!VIVez::debuglog::warningOn()) return;
  va_list args;
  va_start(args, format);
  vlog(ANDROID_LOG_WARN, operation, format, args);
  va_end(args);
}

}  // namespace orbcam::debug
