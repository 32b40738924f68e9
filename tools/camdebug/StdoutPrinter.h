// Copyright (c) 2026 The orbcam-debug Authors.
//
// A printer that writes each line whole to stdout.

#ifndef ORBCAM_TOOLS_CAMDEBUG_STDOUTPRINTER_H_
#define ORBCAM_TOOLS_CAMDEBUG_STDOUTPRINTER_H_

#include <orbcam/debug/IDebuggeeManager.h>

#include <mutex>
#include <string>

namespace camdebug {

// Thread-safe: each line, with its line break, reaches stdout in one piece
// even when worker threads print at once.
class StdoutPrinter final : public VIVez::IPrinter {
 public:
  void printLine(const char* text) override;
  void printFormatLine(const char* format, ...) override __attribute__((format(printf, 2, 3)));

 private:
  void writeLine(std::string line);

  std::mutex mMutex;  // serialises writes to stdout
};

}  // namespace camdebug

#endif  // ORBCAM_TOOLS_CAMDEBUG_STDOUTPRINTER_H_
