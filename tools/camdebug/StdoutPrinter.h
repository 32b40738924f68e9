// Copyright (c) 2026 The orbcam-debug Authors.
//
// A printer that writes each line whole to stdout, and camdebug's stdout:
// whole writes, and the first write error kept for the exit status.

#ifndef ORBCAM_TOOLS_CAMDEBUG_STDOUTPRINTER_H_
#define ORBCAM_TOOLS_CAMDEBUG_STDOUTPRINTER_H_

#include <orbcam/debug/IDebuggeeManager.h>

#include <mutex>
#include <set>
#include <string>

namespace camdebug {

// Notes whether stdout is open for writing. Called first in main, before a
// module or the library can open a file under a closed stdout's descriptor.
void checkStdout();

// Writes `text` whole to stdout. After a write error nothing more is written.
// Thread-safe: texts of concurrent calls do not mix.
void writeStdout(const std::string& text);

// Notes a write error of stdout met elsewhere (the client's spool), as if
// writeStdout had met it; nothing more is written.
void noteStdoutError(int error);

// Whether a write to stdout has failed.
bool stdoutFailed();

// The exit status that stdout allows: 0, or 1 after a write error, which is
// then reported in one line on stderr. A reader that went away (EPIPE) is
// no error: `camdebug | head -1` stays quiet and ends with status 0.
int finishStdout();

// Thread-safe: each line, with its line break, reaches stdout in one piece
// even when worker threads print at once.
class StdoutPrinter final : public VIVez::IPrinter {
 public:
  void printLine(const char* text) override;
  void printFormatLine(const char* format, ...) override __attribute__((format(printf, 2, 3)));

  // The names in the debuggee headers printed so far: the debuggees that the
  // command ran.
  std::set<std::string> headerNames() const;

 private:
  void noteHeader(const std::string& line);

  mutable std::mutex mMutex;
  std::set<std::string> mHeaderNames;  // guarded by mMutex
};

}  // namespace camdebug

#endif  // ORBCAM_TOOLS_CAMDEBUG_STDOUTPRINTER_H_
