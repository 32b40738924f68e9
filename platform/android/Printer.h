// Copyright (c) 2026 The orbcam-debug Authors.
//
// Host stand-in for the Android utilities' text printers.

#ifndef ORBCAM_PLATFORM_ANDROID_PRINTER_H_
#define ORBCAM_PLATFORM_ANDROID_PRINTER_H_

namespace android {

// Base class of a sink for lines of text.
class Printer {
 public:
  // Writes one line; `string` is NUL-terminated.
  virtual void printLine(const char* string = "") = 0;
  // Formats by the printf rules and writes the result with printLine.
  virtual void printFormatLine(const char* format, ...) __attribute__((format(printf, 2, 3)));

 protected:
  Printer();
  virtual ~Printer();
};

// Writes each line to the Android log through __android_log_print.
//
// Keeps the `logTag` and `prefix` pointers it was built from: both must stay
// valid for the printer's whole life. Thread-safe: nothing changes after
// construction.
class LogPrinter : public Printer {
 public:
  // `prefix` (may be null) goes before every line. With
  // `ignoreBlankLines`, lines made of blanks alone are not written.
  LogPrinter(const char* logTag, int priority, const char* prefix = nullptr,
             bool ignoreBlankLines = false);
  ~LogPrinter() override;

  void printLine(const char* string = "") override;

 private:
  const char* mLogTag;
  int mPriority;
  const char* mPrefix;
  bool mIgnoreBlankLines;
};

}  // namespace android

#endif  // ORBCAM_PLATFORM_ANDROID_PRINTER_H_
