// Copyright (c) 2026 The orbcam-debug Authors.

#include <utils/Backtrace.h>

#include <android/log.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <iterator>
#include <new>
#include <optional>
#include <string>

#include "Symbolizer.h"
#include "ThreadCapture.h"

namespace VIVez {
namespace Utils {
namespace Backtrace {

namespace {

using orbcam::platform::ThreadStack;

// Kept of the time limit for writing the lines once the lookups stop.
constexpr std::chrono::milliseconds kLineWriting{20};
static_assert(orbcam::platform::kCaptureBudget + kLineWriting < kTimeLimit,
              "the capture leaves time for the lookups");

// 0: kTimeLimit.
std::atomic<long long> gTimeLimitForTesting{0};

// Room for the longest line made with a format here: a thread's header
// (its name is at most 15 bytes) or a count.
constexpr size_t kLineRoom = 160;

constexpr const char* kLogTag = "orbcam-backtrace";
// The last line of a backtrace that ran out of memory.
constexpr const char* kOutOfMemoryLine = "(the backtrace ends here: out of memory)";

long long milliseconds(std::chrono::milliseconds duration) {
  return static_cast<long long>(duration.count());
}

std::string threadHeader(const ThreadStack& thread) {
  char text[kLineRoom];
  std::snprintf(text, sizeof(text), "Thread %d \"%s\"%s", static_cast<int>(thread.tid),
                thread.name.c_str(), thread.calling ? " (calling thread)" : "");
  std::string line = text;
  switch (thread.outcome) {
    case ThreadStack::Outcome::kCaptured: break;
    case ThreadStack::Outcome::kBlocksSignal:
      std::snprintf(text, sizeof(text), ": not answering: it blocks signal %d",
                    orbcam::platform::backtraceSignal());
      line += text;
      break;
    case ThreadStack::Outcome::kNoAnswer:
      std::snprintf(text, sizeof(text), ": not answering within %lld ms (state %c)",
                    milliseconds(orbcam::platform::kThreadWait), thread.state);
      line += text;
      break;
    case ThreadStack::Outcome::kStillPending:
      std::snprintf(text, sizeof(text),
                    ": not answering: the request of an earlier backtrace is still pending "
                    "(state %c)",
                    thread.state);
      line += text;
      break;
    case ThreadStack::Outcome::kExited: line += ": exited during the backtrace"; break;
    case ThreadStack::Outcome::kOutOfTime:
      std::snprintf(text, sizeof(text), ": not asked: the capture's time limit (%lld ms) was spent",
                    milliseconds(orbcam::platform::kCaptureBudget));
      line += text;
      break;
    case ThreadStack::Outcome::kStorageBusy:
      line += ": not asked: late answers to earlier backtraces still hold the capture storage";
      break;
    case ThreadStack::Outcome::kSendFailed:
      line += ": not answering: the capture signal could not be sent";
  }
  return line;
}

// The backtrace's lines, made into `made`; throws std::bad_alloc, with the
// lines made until then in `made`.
bool makeLines(uintptr_t callerReturn, std::chrono::steady_clock::time_point start,
               std::vector<std::string>* made) {
  const orbcam::platform::ScopedSymbolizerUse use;
  const orbcam::platform::ProcessStacks stacks =
      orbcam::platform::captureProcessStacks(callerReturn);
  // What is left of the limit after the lookups goes to writing the lines.
  const std::chrono::milliseconds limit = orbcam::platform::backtraceTimeLimit();
  const auto lookupDeadline = start + limit - kLineWriting;
  orbcam::platform::runOnSymbolizerThread([&] {
    char text[kLineRoom];
    std::snprintf(text, sizeof(text), "Process %d: %zu threads", static_cast<int>(::getpid()),
                  stacks.threads.size() + stacks.threadsNotListed);
    made->push_back(text);
    size_t notLookedUp = 0;
    for (const ThreadStack& thread : stacks.threads) {
      made->push_back(threadHeader(thread));
      notLookedUp +=
          orbcam::platform::appendFrameLines(thread, stacks.objects, lookupDeadline, made);
      if (thread.framesLeftOut > 0) {
        std::snprintf(text, sizeof(text), "(%s%zu more frames left out)",
                      thread.framesLeftOutAtLeast ? "at least " : "", thread.framesLeftOut);
        made->push_back(text);
      }
    }
    if (stacks.threadsNotListed > 0) {
      std::snprintf(text, sizeof(text), "(%zu more threads not listed)", stacks.threadsNotListed);
      made->push_back(text);
    }
    if (notLookedUp > 0) {
      std::snprintf(text, sizeof(text),
                    "(%zu frames not looked up: the backtrace's time limit (%lld ms) was spent)",
                    notLookedUp, milliseconds(limit));
      made->push_back(text);
    }
  });
  return std::any_of(stacks.threads.begin(), stacks.threads.end(),
                     [](const ThreadStack& thread) { return !thread.pcs.empty(); });
}

}  // namespace

__attribute__((noinline)) bool unwindCurProcessBT_Vector(std::vector<std::string>* lines) {
  if (lines == nullptr) return false;
  const auto start = std::chrono::steady_clock::now();
  const auto callerReturn = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  std::vector<std::string> made;
  // Empty when memory ran out.
  std::optional<bool> framed;
  try {
    // Made before anything can fail, so that a failure can be listed.
    std::string outOfMemory = kOutOfMemoryLine;
    try {
      framed = makeLines(callerReturn, start, &made);
    } catch (const std::bad_alloc&) {
      // The lines made until then, and the reason.
    }
    // The lines are made on the symbolizer's thread and copied here, so
    // that nothing of its heap stays with the caller; moved into `lines`,
    // which appends them whole or not at all.
    std::vector<std::string> copied(made.begin(), made.end());
    if (!framed.has_value()) copied.push_back(std::move(outOfMemory));
    lines->insert(lines->end(), std::make_move_iterator(copied.begin()),
                  std::make_move_iterator(copied.end()));
  } catch (const std::bad_alloc&) {
    // No room even for the reason: the lines are left as they were.
    framed.reset();
  }
  if (!framed.has_value()) {
    try {
      __android_log_print(ANDROID_LOG_ERROR, kLogTag, "the backtrace is incomplete: out of memory");
    } catch (...) {
      // Nothing more can be said.
    }
    return false;
  }
  return *framed;
}

}  // namespace Backtrace
}  // namespace Utils
}  // namespace VIVez

namespace orbcam::platform {

std::chrono::milliseconds backtraceTimeLimit() {
  const long long set = VIVez::Utils::Backtrace::gTimeLimitForTesting.load();
  return set > 0 ? std::chrono::milliseconds(set) : VIVez::Utils::Backtrace::kTimeLimit;
}

void setBacktraceTimeLimitForTesting(std::chrono::milliseconds limit) {
  VIVez::Utils::Backtrace::gTimeLimitForTesting.store(static_cast<long long>(limit.count()));
}

}  // namespace orbcam::platform
