// Copyright (c) 2026 The orbcam-debug Authors.
//
// Host stand-in for the Android log. Each line goes to stderr in logcat's
// brief form ("E/tag(pid): text"), written whole even when threads log at
// once, unless a capture hook is installed (host/Host.h).

#ifndef ORBCAM_PLATFORM_ANDROID_LOG_H_
#define ORBCAM_PLATFORM_ANDROID_LOG_H_

enum android_LogPriority {
  ANDROID_LOG_UNKNOWN = 0,
  ANDROID_LOG_DEFAULT = 1,
  ANDROID_LOG_VERBOSE = 2,
  ANDROID_LOG_DEBUG = 3,
  ANDROID_LOG_INFO = 4,
  ANDROID_LOG_WARN = 5,
  ANDROID_LOG_ERROR = 6,
  ANDROID_LOG_FATAL = 7,
  ANDROID_LOG_SILENT = 8,
};

extern "C" {

// Formats `fmt` with its arguments by the printf rules and writes the result
// as one line of priority `prio` under `tag`. Thread-safe. Returns the number
// of bytes written, or a negative value when formatting fails.
int __android_log_print(int prio, const char* tag, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

}  // extern "C"

#endif  // ORBCAM_PLATFORM_ANDROID_LOG_H_
