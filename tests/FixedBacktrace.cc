// Copyright (c) 2026 The orbcam-debug Authors.

#include "FixedBacktrace.h"

#include <utils/Backtrace.h>

#include <atomic>

namespace {
// Supplies unwindCurProcessBT_Vector() with canned frames instead of a real unwind, counting each
// call in an atomic so that concurrent callers lose no increments.
std::atomic<int> gCalls{0};
}  // namespace

namespace orbcam::testing {

const std::vector<std::string>& fixedBacktrace() {
  static const std::vector<std::string> lines = {"#00 pc 0000 frame-a", "#01 pc 0001 frame-b"};
  return lines;
}

int fixedBacktraceCalls() {
  return gCalls.load();
}

}  // namespace orbcam::testing

namespace VIVez::Utils::Backtrace {

bool unwindCurProcessBT_Vector(std::vector<std::string>* lines) {
  ++gCalls;
  const auto& fixed = orbcam::testing::fixedBacktrace();
  // Appends rather than replaces: a second call on the same vector leaves four lines.
  lines->insert(lines->end(), fixed.begin(), fixed.end());
  return true;
}

}  // namespace VIVez::Utils::Backtrace
