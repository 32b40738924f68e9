// Copyright (c) 2026 The orbcam-debug Authors.

#include <ulog/ULogPrinter.h>

#include <android/log.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace VIVez {
namespace Utils {
namespace ULog {

// Filters log lines by level and module, then hands the same text to the Android log, ULog, both
// or neither, as sMode says. Both print methods test the gate first and meet in emit;
// printFormatLine gets there through formatAndEmit. The Android priority is worked out once, at
// construction, while the switches are read for each line.
int ULogPrinter::androidPriority(DetailsType level) {
  switch (level) {
    case DETAILS_ERROR: return ANDROID_LOG_ERROR;
    case DETAILS_WARNING: return ANDROID_LOG_WARN;
    case DETAILS_INFO: return ANDROID_LOG_INFO;
    case DETAILS_DEBUG:
    case DETAILS_DEBUG_MORE: return ANDROID_LOG_DEBUG;
    case DETAILS_VERBOSE: return ANDROID_LOG_VERBOSE;
  }
  return ANDROID_LOG_DEBUG;
}

ULogPrinter::ULogPrinter(uint32_t moduleId, const char* tag, DetailsType level, const char* prefix,
                         bool ignoreBlankLines)
    : mLevel(level),
      mModuleId(moduleId),
      mTag{},
      mAndroidTag(tag != nullptr ? tag : ""),
      mPrefix(prefix != nullptr ? prefix : ""),
      mAndroidSink(mAndroidTag.c_str(), androidPriority(level),
                   prefix != nullptr ? mPrefix.c_str() : nullptr, ignoreBlankLines) {
  // strncpy writes no terminator when the tag has 64 or more characters, so the last byte is set
  // separately.
  if (tag != nullptr) std::strncpy(mTag, tag, kTagSize);
  mTag[kTagSize - 1] = '\0';
}

ULogPrinter::~ULogPrinter() = default;

bool ULogPrinter::passesGate() const {
  if (ULogger::sDetailsLevel < static_cast<uint32_t>(mLevel)) return false;
  if (static_cast<int32_t>(mLevel) >= 3) {
    const uint32_t m = ULogger::sNormalDetailsMask & mModuleId;
    // Both tests must pass: with a full mask, module 0x101000 passes, 0x1000 is too small, and
    // 0x100000 has no bit in 0xFF000.
    if (m < 0x100000u || (m & 0xFF000u) == 0) return false;
  }
  return true;
}

void ULogPrinter::emit(const char* text, size_t length) {
  if ((ULogger::sMode & kModeAndroidLog) != 0) mAndroidSink.printLine(text);
  if ((ULogger::sMode & kModeULog) != 0) {
    ULogger* logger = ULogger::sULogger;
    if (logger != nullptr) logger->write(mModuleId, mTag, mLevel, text, length);
  }
}

void ULogPrinter::printLine(const char* text) {
  if (!passesGate()) return;
  if (text == nullptr) text = "";
  emit(text, std::strlen(text));
}

void ULogPrinter::printFormatLine(const char* format, ...) {
  if (!passesGate()) return;
  va_list args;
  va_start(args, format);
  formatAndEmit(format, args);
  va_end(args);
}

void ULogPrinter::formatAndEmit(const char* format, va_list args) {
  char line[kLineSize] = {};
  int length = std::vsnprintf(line, kLineSize, format, args);
  // A failed format still emits a line, but an empty one.
  if (length < 0) {
    line[0] = '\0';
    length = 0;
  }
  line[kLineSize - 1] = '\0';
  // vsnprintf returns the length the uncut line would have had: 1500 gives 1023 here, while 200
  // stays 200.
  const size_t kept =
      static_cast<size_t>(length) < kLineSize - 1 ? static_cast<size_t>(length) : kLineSize - 1;
  emit(line, kept);
}

}  // namespace ULog
}  // namespace Utils
}  // namespace VIVez
