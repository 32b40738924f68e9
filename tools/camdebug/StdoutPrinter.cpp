// Copyright (c) 2026 The orbcam-debug Authors.

#include "StdoutPrinter.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace camdebug {

namespace {

std::mutex gStdoutMutex;
bool gStdoutClosed = false;  // set before threads start
int gStdoutError = 0;        // the first write error; guarded by gStdoutMutex

}  // namespace

void checkStdout() {
  const int flags = ::fcntl(STDOUT_FILENO, F_GETFL);
  gStdoutClosed = flags == -1 || (flags & O_ACCMODE) == O_RDONLY;
}

void writeStdout(const std::string& text) {
  std::lock_guard<std::mutex> lock(gStdoutMutex);
  if (gStdoutError != 0) return;
  if (gStdoutClosed) {
    gStdoutError = EBADF;
    return;
  }
  const char* data = text.data();
  size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(STDOUT_FILENO, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      gStdoutError = n < 0 ? errno : EIO;
      return;
    }
    data += n;
    left -= static_cast<size_t>(n);
  }
}

void noteStdoutError(int error) {
  std::lock_guard<std::mutex> lock(gStdoutMutex);
  if (gStdoutError == 0) gStdoutError = error;
}

bool stdoutFailed() {
  std::lock_guard<std::mutex> lock(gStdoutMutex);
  return gStdoutError != 0 || gStdoutClosed;
}

int finishStdout() {
  int error = 0;
  {
    std::lock_guard<std::mutex> lock(gStdoutMutex);
    error = gStdoutError;
  }
  if (error == 0 || error == EPIPE) return 0;
  std::fprintf(stderr, "camdebug: cannot write to stdout: %s\n", std::strerror(error));
  return 1;
}

void StdoutPrinter::printLine(const char* text) {
  std::string line = text != nullptr ? text : "";
  line += '\n';
  writeStdout(line);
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
  noteHeader(line);
  line += '\n';
  writeStdout(line);
}

std::set<std::string> StdoutPrinter::headerNames() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mHeaderNames;
}

// A debuggee's header is one formatted line: "## <attach time> (<priority>)",
// a line break, and "## <name>".
void StdoutPrinter::noteHeader(const std::string& line) {
  if (line.compare(0, 3, "## ") != 0) return;
  const size_t lineBreak = line.find('\n');
  if (lineBreak == std::string::npos || lineBreak == 0 || line[lineBreak - 1] != ')' ||
      line.compare(lineBreak + 1, 3, "## ") != 0 ||
      line.find('\n', lineBreak + 1) != std::string::npos) {
    return;
  }
  std::lock_guard<std::mutex> lock(mMutex);
  mHeaderNames.insert(line.substr(lineBreak + 4));
}

}  // namespace camdebug
