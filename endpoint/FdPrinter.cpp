// Copyright (c) 2026 The orbcam-debug Authors.

#include <orbcam/debug/FdPrinter.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "FdWriter.h"

namespace orbcam::debug {

// Writes newline-terminated lines to a descriptor of its own, made from the caller's. Both print
// methods end in writeLine, which writes under one lock; once the writer gives up, later lines are
// only counted.
struct FdPrinter::State {
  explicit State(int fd) : writer(FdWriter::duplicate(fd, kStallBudget)) {
    // A writer can be dropping from the start, say for a negative fd. writeLine returns early
    // then, before it takes the note, so the reason would go unlogged without this call.
    logDropNote("FdPrinter", writer.takeDropNote());
  }

  // Serialises the lines of concurrent callers; guards the members below.
  std::mutex lock;
  FdWriter writer;
  uint64_t dropped = 0;
  std::string line;  // reused buffer of the line being written
};

FdPrinter::FdPrinter(int fd) : mState(std::make_unique<State>(fd)) {}

FdPrinter::~FdPrinter() = default;

void FdPrinter::printLine(const char* text) {
  if (text == nullptr) text = "";
  writeLine(text, std::strlen(text));
}

void FdPrinter::printFormatLine(const char* format, ...) {
  if (format == nullptr) return;
  va_list args;
  va_start(args, format);
  // On a format error the lambda is not called: nothing is written or counted as dropped.
  formatLine(
      kMaxLineSize, [this](const char* text, size_t size) { writeLine(text, size); }, format, args);
  va_end(args);
}

void FdPrinter::writeLine(const char* text, size_t size) {
  size = std::min(size, kMaxLineSize);
  std::string note;
  {
    std::lock_guard<std::mutex> lock(mState->lock);
    if (mState->writer.dropping()) {
      ++mState->dropped;
      return;
    }
    std::string& line = mState->line;
    line.assign(text, size);
    line += '\n';
    // A line cut partway counts as dropped too.
    if (!mState->writer.write(line.data(), line.size())) ++mState->dropped;
    // Past 1024 * 64 = 65536 bytes the buffer is freed, so one huge line does not pin its memory.
    if (line.capacity() > kFormatBufferSize * 64) std::string().swap(line);
    note = mState->writer.takeDropNote();
  }
  logDropNote("FdPrinter", note);  // after the lock: a log call may block
}

uint64_t FdPrinter::droppedLines() const {
  std::lock_guard<std::mutex> lock(mState->lock);
  return mState->dropped;
}

}  // namespace orbcam::debug
