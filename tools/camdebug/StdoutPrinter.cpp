// Copyright (c) 2026 The orbcam-debug Authors.

#include "StdoutPrinter.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>

namespace camdebug {

void StdoutPrinter::printLine(const char* text) {
  writeLine(text != nullptr ? text : "");
}

void StdoutPrinter::printFormatLine(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int length = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string line(length > 0 ? static_cast<size_t>(length) : 0, '\0');
  if (length > 0) std::vsnprintf(line.data(), line.size() + 1, format, again);
  va_end(again);
  writeLine(std::move(line));
}

void StdoutPrinter::writeLine(std::string line) {
  line += '\n';
  std::lock_guard<std::mutex> lock(mMutex);
  const char* data = line.data();
  size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(STDOUT_FILENO, data, left);
    if (n <= 0) return;
    data += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace camdebug
