// Copyright (c) 2026 The orbcam-debug Authors.

#include <android/Printer.h>
#include <android/log.h>

#include <cstdarg>
#include <cstdio>
#include <string>

namespace android {

Printer::Printer() = default;
Printer::~Printer() = default;

void Printer::printFormatLine(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int length = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string line;
  if (length > 0) {
    line.resize(static_cast<size_t>(length));
    std::vsnprintf(line.data(), line.size() + 1, format, again);
  }
  va_end(again);
  printLine(line.c_str());
}

LogPrinter::LogPrinter(const char* logTag, int priority, const char* prefix, bool ignoreBlankLines)
    : mLogTag(logTag), mPriority(priority), mPrefix(prefix), mIgnoreBlankLines(ignoreBlankLines) {}

LogPrinter::~LogPrinter() = default;

void LogPrinter::printLine(const char* string) {
  if (string == nullptr) string = "";
  if (mIgnoreBlankLines) {
    const char* p = string;
    while (*p == ' ') ++p;
    if (*p == '\0') return;
  }
  __android_log_print(mPriority, mLogTag, "%s%s", mPrefix != nullptr ? mPrefix : "", string);
}

}  // namespace android
