// Copyright (c) 2026 The orbcam-debug Authors.

#include <android/Printer.h>
#include <android/log.h>

#include <cstdarg>
#include <cstdio>
#include <string>

#include "platform/base/StringFormat.h"

namespace android {

// Turns printf-style calls into finished strings for printLine(), which LogPrinter implements by
// sending them to the Android log with its tag, priority and prefix.
Printer::Printer() = default;
Printer::~Printer() = default;

void Printer::printFormatLine(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string line = orbcam::base::vformat(format, args);
  va_end(args);
  printLine(line.c_str());
}

LogPrinter::LogPrinter(const char* logTag, int priority, const char* prefix, bool ignoreBlankLines)
    : mLogTag(logTag), mPriority(priority), mPrefix(prefix), mIgnoreBlankLines(ignoreBlankLines) {}

LogPrinter::~LogPrinter() = default;

void LogPrinter::printLine(const char* string) {
  if (string == nullptr) string = "";
  // Only spaces count as blank: "" and "   " are dropped, "\t" is still logged.
  if (mIgnoreBlankLines) {
    const char* p = string;
    while (*p == ' ') ++p;
    if (*p == '\0') return;
  }
  // Passed as an argument, not as the format, so a % in the text stays literal.
  __android_log_print(mPriority, mLogTag, "%s%s", mPrefix != nullptr ? mPrefix : "", string);
}

}  // namespace android
