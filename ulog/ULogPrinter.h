// Copyright (c) 2026 The orbcam-debug Authors.
//
// A printer that writes every line to the Android log and to ULog, under the
// ULog switches, with a level, module id and tag of its own.

#ifndef ORBCAM_ULOG_ULOGPRINTER_H_
#define ORBCAM_ULOG_ULOGPRINTER_H_

#include <android/Printer.h>
#include <orbcam/debug/IDebuggeeManager.h>
#include <ulog/ULog.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>

namespace VIVez {
namespace Utils {
namespace ULog {

// Both an IPrinter and an android::Printer.
//
// A line passes only while ULogger::sDetailsLevel >= the printer's level and,
// for levels of 3 or more, while the module id passes the
// sNormalDetailsMask test; the gate is tested before anything is formatted.
// A passing line goes to the Android log (sMode bit 0) with the priority of
// the level, and to ULog (a bit of 0xA) with the module id and the tag cut
// to 63 characters. printFormatLine formats into a fixed 1024-byte buffer
// (lines longer than 1023 characters are cut) and allocates nothing.
//
// Thread-safe: nothing changes after construction. The printer keeps copies
// of `tag` and `prefix`, so the caller's strings may go away before it.
class ULogPrinter : public IPrinter, public android::Printer {
 public:
  // `tag` and `prefix` may be null (no tag; no prefix). `prefix` and
  // `ignoreBlankLines` apply to the Android log only.
  ULogPrinter(uint32_t moduleId, const char* tag, DetailsType level, const char* prefix,
              bool ignoreBlankLines);
  ~ULogPrinter() override;

  ULogPrinter(const ULogPrinter&) = delete;
  ULogPrinter& operator=(const ULogPrinter&) = delete;

  void printLine(const char* text) override;
  void printFormatLine(const char* format, ...) override __attribute__((format(printf, 2, 3)));

  // The Android log priority of a ULog level.
  static int androidPriority(DetailsType level);

 private:
  static constexpr size_t kTagSize = 64;
  static constexpr size_t kLineSize = 1024;

  bool passesGate() const;
  // The formatting half of printFormatLine, kept out of line so that a line
  // the gate filters out costs no stack buffer.
  __attribute__((noinline)) void formatAndEmit(const char* format, va_list args);
  void emit(const char* text, size_t length);

  const DetailsType mLevel;
  const uint32_t mModuleId;
  char mTag[kTagSize];            // the ULog tag: at most 63 characters
  const std::string mAndroidTag;  // the whole tag, for the Android log
  const std::string mPrefix;
  android::LogPrinter mAndroidSink;  // refers to mAndroidTag and mPrefix
};

}  // namespace ULog
}  // namespace Utils
}  // namespace VIVez

#endif  // ORBCAM_ULOG_ULOGPRINTER_H_
