// Copyright (c) 2026 The orbcam-debug Authors.

#include <orbcam/debug/FdPrinter.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "FdWriter.h"

namespace orbcam::debug {

// A line is formatted on the stack when it fits.
constexpr size_t kFormatBufferSize = 1024;

struct FdPrinter::State {
  explicit State(int fd) : writer(FdWriter::duplicate(fd, kStallBudget, "FdPrinter")) {}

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
  char small[kFormatBufferSize];
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int length = std::vsnprintf(small, sizeof(small), format, args);
  va_end(args);
  if (length < 0) {
    va_end(again);
    return;
  }
  if (static_cast<size_t>(length) < sizeof(small)) {
    va_end(again);
    writeLine(small, static_cast<size_t>(length));
    return;
  }
  const size_t kept =
      static_cast<size_t>(length) < kMaxLineSize ? static_cast<size_t>(length) : kMaxLineSize;
  std::string large(kept, '\0');
  std::vsnprintf(large.data(), kept + 1, format, again);
  va_end(again);
  writeLine(large.data(), kept);
}

void FdPrinter::writeLine(const char* text, size_t size) {
  if (size > kMaxLineSize) size = kMaxLineSize;
  std::lock_guard<std::mutex> lock(mState->lock);
  if (mState->writer.dropping()) {
    ++mState->dropped;
    return;
  }
  std::string& line = mState->line;
  line.assign(text, size);
  line += '\n';
  if (!mState->writer.write(line.data(), line.size())) ++mState->dropped;
  if (line.capacity() > kFormatBufferSize * 64) std::string().swap(line);
}

uint64_t FdPrinter::droppedLines() const {
  std::lock_guard<std::mutex> lock(mState->lock);
  return mState->dropped;
}

}  // namespace orbcam::debug
