// Copyright (c) 2026 The orbcam-debug Authors.

#include "StdoutPrinter.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>

#include "platform/base/StringFormat.h"
#include "utils/debug/DebuggeeHeader.h"

namespace camdebug {

namespace {

// Gives every thread one way to stdout, with a single remembered error. writeStdout puts out a
// whole text under the mutex, so lines from different threads do not mix; after the first failure
// it drops further text, and finishStdout turns that error into an exit status at the end.
// StdoutPrinter formats lines on top of it and collects the names of debuggee headers it sees.
// checkStdout has to run before other threads start, as it sets its flag without the lock.
std::mutex gStdoutMutex;
bool gStdoutClosed = false;  // set before threads start
int gStdoutError = 0;        // the first write error; guarded by gStdoutMutex

}  // namespace

void checkStdout() {
  const int flags = ::fcntl(STDOUT_FILENO, F_GETFL);
  // A descriptor open only for reading is as useless as a closed one, so both count as closed.
  gStdoutClosed = flags == -1 || (flags & O_ACCMODE) == O_RDONLY;
}

void writeStdout(const std::string& text) {
  std::lock_guard<std::mutex> lock(gStdoutMutex);
  if (gStdoutError != 0) return;
  if (gStdoutClosed) {
    // Recorded only when something is to be written: a run without output still ends with 0 on a
    // closed stdout.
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
  // EPIPE means the reader stopped early, as `head` does, and is not reported as a failure.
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
  std::string line = orbcam::base::vformat(format, args);
  va_end(args);
  // Parsed before the line break is added, so the parser sees the bare line.
  noteHeader(line);
  line += '\n';
  writeStdout(line);
}

std::set<std::string> StdoutPrinter::headerNames() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mHeaderNames;
}

void StdoutPrinter::noteHeader(const std::string& line) {
  std::optional<std::string> name = VIVez::parseDebuggeeHeader(line);
  if (!name) return;
  std::lock_guard<std::mutex> lock(mMutex);
  mHeaderNames.insert(std::move(*name));
}

}  // namespace camdebug
