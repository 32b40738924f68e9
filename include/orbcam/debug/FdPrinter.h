// Copyright (c) 2026 The orbcam-debug Authors.
//
// A printer that writes the lines of a debug command to a file descriptor:
// what a debug entry point hands to IDebuggeeManager::debug() when a debug
// request arrives with a descriptor to answer on.
//
//   void onDebugRequest(int fd, const std::vector<std::string>& words) {
//     VIVez::IDebuggeeManager::get()->debug(std::make_shared<orbcam::debug::FdPrinter>(fd),
//                                           words);
//   }   // `fd` may be closed now; late lines still reach the printer's own copy
//
// Thread safety: every operation may be called from any number of threads at
// once, as a debug command does; each line reaches the descriptor whole, and
// lines of concurrent callers never interleave.

#ifndef ORBCAM_DEBUG_FDPRINTER_H_
#define ORBCAM_DEBUG_FDPRINTER_H_

#include <orbcam/debug/DebugWire.h>
#include <orbcam/debug/EndpointExport.h>
#include <orbcam/debug/IDebuggeeManager.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace orbcam::debug {

class FdWriter;

// Writes each line, followed by a line break, to its own duplicate of a file
// descriptor (close-on-exec), which it closes when its last reference is
// released.
//
// It never raises SIGPIPE, on a socket or a pipe, and changes no process-wide
// signal disposition. It never holds a debug command for long: when the
// reader stops reading, the printer waits at most kStallBudget in all over
// its lifetime; once that is spent, or on a write error, it drops every
// further line, counts it (droppedLines()) and logs one warning.
class ORBCAM_ENDPOINT_EXPORT FdPrinter final : public VIVez::IPrinter {
 public:
  // The longest line written; longer lines are cut to this many bytes. The
  // endpoint's reply cuts its lines at the same length.
  static constexpr size_t kMaxLineSize = wire::kMaxLineSize;
  // The most a printer waits for a reader that does not read, in all.
  static constexpr std::chrono::milliseconds kStallBudget{250};

  // Duplicates `fd`; the caller keeps its own descriptor and may close it at
  // any time. A descriptor that cannot be duplicated or is not open for
  // writing makes a printer that drops everything (logged as a warning).
  explicit FdPrinter(int fd);
  ~FdPrinter() override;

  FdPrinter(const FdPrinter&) = delete;
  FdPrinter& operator=(const FdPrinter&) = delete;

  void printLine(const char* text) override;
  void printFormatLine(const char* format, ...) override __attribute__((format(printf, 2, 3)));

  // The number of lines dropped so far.
  uint64_t droppedLines() const;

 private:
  struct State;
  void writeLine(const char* text, size_t size);

  std::unique_ptr<State> mState;
};

}  // namespace orbcam::debug

#endif  // ORBCAM_DEBUG_FDPRINTER_H_
