// Copyright (c) 2026 The orbcam-debug Authors.
//
// The process backtrace when memory runs out: every form of the global
// operator new is replaced in this binary and can be told to fail the Nth
// allocation, of the whole process or of the calling thread only, and the
// backtrace is swept over N until it no longer reaches an injected
// failure. Nothing may be thrown at the caller, the lines end with the
// reason, and the capture leaves the signal's action, its storage and any
// request still pending as a backtrace that succeeds would.

#include <android/log.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <host/Host.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utils/Backtrace.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "CaptureSignal.h"
#include "FailingOperatorNew.h"
#include "Sanitizers.h"
#include "ThreadCapture.h"
#include "ThreadCrowd.h"

// When a callback of ours fails for want of memory, libdw gives up on what
// it was reading and keeps a few small blocks it had allocated for it; they
// are libdw's, not the library's.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libdw.so\n";
}

namespace {

// Allocations to let through before one fails; -1: none fails. The
// process-wide count covers the state's thread, which makes the lines.
std::atomic<long> gProcessAllocationsBeforeFailure{-1};
thread_local long tAllocationsBeforeFailure = -1;
std::atomic<bool> gFailureInjected{false};

}  // namespace

bool orbcam::testing::allocationShouldFail() {
  if (tAllocationsBeforeFailure >= 0 && tAllocationsBeforeFailure-- == 0) {
    gFailureInjected.store(true);
    return true;
  }
  if (gProcessAllocationsBeforeFailure.load(std::memory_order_relaxed) >= 0 &&
      gProcessAllocationsBeforeFailure.fetch_sub(1) == 0) {
    gFailureInjected.store(true);
    return true;
  }
  return false;
}

namespace {

using Lines = std::vector<std::string>;
using Clock = std::chrono::steady_clock;
using orbcam::testing::gOwnHandlerCalls;
using orbcam::testing::requestPendingAt;
using orbcam::testing::SavedAction;
using orbcam::testing::ScopedOwnAction;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kOutOfMemory = "(the backtrace ends here: out of memory)";
constexpr auto kGenerousWait = std::chrono::seconds(20);
constexpr long kMostAllocations = 100000;

using orbcam::testing::kUnderThreadSanitizer;

bool underEmulation() {
  const char* emulator = std::getenv("ORBCAM_EMULATOR");  // NOLINT(concurrency-mt-unsafe)
  return emulator != nullptr && *emulator != '\0';
}

enum class Counted { kProcess, kCallingThread };

// One backtrace with the Nth allocation failing (none when n < 0).
struct Outcome {
  bool injected = false;
  bool threw = false;
  bool returned = false;
  Lines lines{"before"};  // what the caller had
};

Outcome backtraceFailingAt(long n, Counted counted) {
  Outcome run;
  gFailureInjected.store(false);
  if (counted == Counted::kProcess) {
    gProcessAllocationsBeforeFailure.store(n);
  } else {
    tAllocationsBeforeFailure = n;
  }
  try {
    run.returned = VIVez::Utils::Backtrace::unwindCurProcessBT_Vector(&run.lines);
  } catch (...) {
    run.threw = true;
  }
  gProcessAllocationsBeforeFailure.store(-1);
  tAllocationsBeforeFailure = -1;
  run.injected = gFailureInjected.load();
  return run;
}

// The Android log lines written while it lives.
class LogRecorder {
 public:
  LogRecorder() {
    orbcam::host::setAndroidLogHook(
        [this](int priority, const std::string& tag, const std::string& text) {
          const std::lock_guard<std::mutex> lock(mMutex);
          mRecords.push_back(std::to_string(priority) + " " + tag + ": " + text);
        });
  }
  ~LogRecorder() { orbcam::host::setAndroidLogHook({}); }
  LogRecorder(const LogRecorder&) = delete;
  LogRecorder& operator=(const LogRecorder&) = delete;

  Lines take() {
    const std::lock_guard<std::mutex> lock(mMutex);
    Lines records;
    records.swap(mRecords);
    return records;
  }

 private:
  std::mutex mMutex;
  Lines mRecords;
};

const std::string kOutOfMemoryRecord = std::to_string(ANDROID_LOG_ERROR) +
                                       " orbcam-backtrace: the backtrace is incomplete: out of "
                                       "memory";

// No slot of the capture storage is left in use: it can be given back.
bool storageGivenBack() {
  orbcam::platform::releaseCaptureStorage();
  return !orbcam::platform::captureStorageReserved();
}

std::string statusOf(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/status");
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

char stateOf(pid_t tid) {
  const std::string status = statusOf(tid);
  const size_t at = status.find("\nState:\t");
  return at == std::string::npos ? '?' : status[at + 8];
}

// A thread stuck in the kernel: it waits, uninterruptibly, for a vfork-like
// child that shares its memory and sleeps until released, so a request
// sent to it stays pending until then.
class StuckThread {
 public:
  StuckThread() {
    mThread = std::thread([this] {
      pthread_setname_np(pthread_self(), "bt-stuck");
      mTid.store(::gettid());
      const pid_t child = ::clone(&sleepingChild, mStack + sizeof(mStack),
                                  CLONE_VM | CLONE_VFORK | SIGCHLD, &mRelease);
      if (child > 0) ::waitpid(child, nullptr, __WALL);
    });
    const auto end = Clock::now() + kGenerousWait;
    while ((mTid.load() == 0 || stateOf(mTid.load()) != 'D') && Clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  ~StuckThread() {
    mRelease.store(1);
    ::syscall(SYS_futex, &mRelease, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
    mThread.join();
  }
  StuckThread(const StuckThread&) = delete;
  StuckThread& operator=(const StuckThread&) = delete;

  pid_t tid() const { return mTid.load(); }

 private:
  __attribute__((no_sanitize("address", "thread", "undefined"))) static int sleepingChild(
      void* arg) {
    auto* release = static_cast<std::atomic<uint32_t>*>(arg);
    timespec timeout{60, 0};
    while (release->load(std::memory_order_relaxed) == 0) {
      if (::syscall(SYS_futex, release, FUTEX_WAIT, 0, &timeout, nullptr, 0) != 0 &&
          errno == ETIMEDOUT) {
        break;
      }
    }
    ::syscall(SYS_exit, 0);
    return 0;
  }

  alignas(16) char mStack[64 * 1024];
  std::atomic<uint32_t> mRelease{0};
  std::atomic<pid_t> mTid{0};
  std::thread mThread;
};

const char* skipStuckThreads() {
  if (underEmulation()) {
    return "user-mode emulation runs the vfork-like clone as a fork: no thread waits in the kernel";
  }
  if (kUnderThreadSanitizer) {
    return "the vfork-like child runs on its parent's ThreadSanitizer state, after which the "
           "sanitizer misses the synchronisation of later signal handlers";
  }
  return nullptr;
}

// Every allocation of a backtrace fails in turn, wherever it is made (the
// capture, the lookups on the state's thread, the lines): the caller gets
// false and the lines it had, then those made until then and the reason as
// the last line; an error is logged; the signal's action is the process's
// own again and no slot of the capture storage stays in use. A failure
// that is absorbed (no thread for the state) gives the whole backtrace. The
// backtrace that no longer fails is whole.
TEST(BacktraceAllocationFailureTest, EachFailureEndsTheLinesWithTheReasonAndLeavesNothingBehind) {
  const orbcam::testing::ThreadCrowd parked(1, 0);
  const ScopedOwnAction own;
  const SavedAction withOwn;
  LogRecorder log;
  long cut = 0;
  long listedReason = 0;
  Outcome run;
  for (long n = 0; n < kMostAllocations; ++n) {
    run = backtraceFailingAt(n, Counted::kProcess);
    if (!run.injected) break;
    SCOPED_TRACE("allocation " + std::to_string(n) + " failed");
    EXPECT_FALSE(run.threw);
    ASSERT_FALSE(run.lines.empty());
    EXPECT_EQ(run.lines.front(), "before");
    if (run.returned) {
      // Absorbed (no thread for the state: the lookups run on the caller).
      ASSERT_GT(run.lines.size(), 2u);
      EXPECT_THAT(run.lines[1], ::testing::StartsWith("Process "));
      EXPECT_THAT(run.lines, ::testing::Not(::testing::Contains(kOutOfMemory)));
      EXPECT_TRUE(log.take().empty());
    } else {
      ++cut;
      if (run.lines.size() > 1) {
        ++listedReason;
        EXPECT_EQ(run.lines.back(), kOutOfMemory);
        if (run.lines.size() > 2) {
          EXPECT_THAT(run.lines[1], ::testing::StartsWith("Process "));
        }
        for (size_t i = 1; i + 1 < run.lines.size(); ++i) EXPECT_NE(run.lines[i], kOutOfMemory);
      }
      EXPECT_EQ(log.take(), Lines{kOutOfMemoryRecord});
    }
    EXPECT_TRUE(SavedAction().sameAs(withOwn));
    EXPECT_TRUE(storageGivenBack());
    if (::testing::Test::HasFailure()) break;
  }
  EXPECT_GT(cut, 50);
  // Nearly every failure leaves room for the reason.
  EXPECT_GT(listedReason, cut / 2);
  EXPECT_FALSE(run.injected);
  EXPECT_FALSE(run.threw);
  EXPECT_TRUE(run.returned);
  EXPECT_THAT(run.lines, ::testing::Not(::testing::Contains(kOutOfMemory)));
  const std::string header = "Thread " + std::to_string(parked.tid(0)) + " ";
  bool listed = false;
  for (size_t i = 0; i + 1 < run.lines.size(); ++i) {
    if (run.lines[i].rfind(header, 0) != 0) continue;
    listed = true;
    EXPECT_THAT(run.lines[i + 1], ::testing::StartsWith("#00 ")) << run.lines[i];
  }
  EXPECT_TRUE(listed) << ::testing::PrintToString(run.lines);
  EXPECT_TRUE(log.take().empty());
  EXPECT_TRUE(SavedAction().sameAs(withOwn));
}

// While a request sent to a stuck thread by an earlier backtrace is still
// pending there, a backtrace that runs out of memory keeps the capture's
// handler in place, so the late request does not reach the process's own
// action (had that been the default, it would end the process).
TEST(BacktraceAllocationFailureTest, AFailureWhileAnEarlierRequestIsPendingKeepsTheHandler) {
  if (const char* reason = skipStuckThreads()) GTEST_SKIP() << reason;
  const ScopedOwnAction own;
  const SavedAction withOwn;
  gOwnHandlerCalls.store(0);
  long failures = 0;
  {
    const StuckThread stuck;
    ASSERT_EQ(stateOf(stuck.tid()), 'D');
    Lines first;
    VIVez::Utils::Backtrace::unwindCurProcessBT_Vector(&first);
    ASSERT_TRUE(requestPendingAt(stuck.tid())) << ::testing::PrintToString(first);
    for (long n = 0; n < kMostAllocations; ++n) {
      const Outcome run = backtraceFailingAt(n, Counted::kCallingThread);
      if (!run.injected) break;
      ++failures;
      SCOPED_TRACE("allocation " + std::to_string(n) + " of the caller failed");
      EXPECT_FALSE(run.threw);
      EXPECT_FALSE(run.returned);
      EXPECT_FALSE(SavedAction().sameAs(withOwn)) << "the handler was taken away";
      if (::testing::Test::HasFailure()) break;
    }
    EXPECT_GT(failures, 5);
  }  // the stuck thread takes its late request, and ends
  // Nothing pending any more: the next backtrace gives the signal back.
  Lines after;
  VIVez::Utils::Backtrace::unwindCurProcessBT_Vector(&after);
  EXPECT_TRUE(SavedAction().sameAs(withOwn));
  EXPECT_EQ(gOwnHandlerCalls.load(), 0) << "a capture request reached the process's handler";
}

// A backtrace that runs out of memory while it waits for a stuck thread,
// or once it has: no slot is left armed (the storage can be given back),
// and the handler stays exactly while the request is pending there. Each
// failure of the calling thread's allocations in turn, until the capture
// is through.
TEST(BacktraceAllocationFailureTest,
     AFailureDuringTheWaitLeavesNoSlotArmedAndKeepsAPendingRequest) {
  if (const char* reason = skipStuckThreads()) GTEST_SKIP() << reason;
  const orbcam::testing::ThreadCrowd parked(1, 0);
  const ScopedOwnAction own;
  const SavedAction withOwn;
  gOwnHandlerCalls.store(0);
  // Failures once the stuck thread was asked: each costs its wait, and a
  // few are enough to be past the capture.
  constexpr int kAskedRuns = 16;
  int asked = 0;
  auto stuck = std::make_unique<StuckThread>();
  for (long n = 0; n < kMostAllocations && asked < kAskedRuns; ++n) {
    const Outcome run = backtraceFailingAt(n, Counted::kCallingThread);
    if (!run.injected) break;
    SCOPED_TRACE("allocation " + std::to_string(n) + " of the caller failed");
    EXPECT_FALSE(run.threw);
    EXPECT_FALSE(run.returned);
    EXPECT_TRUE(storageGivenBack());
    const bool pending = requestPendingAt(stuck->tid());
    EXPECT_EQ(SavedAction().sameAs(withOwn), !pending);
    if (::testing::Test::HasFailure()) break;
    if (!pending) continue;
    // Asked: a new stuck thread for the next failure, once the old one has
    // taken its request and a backtrace has given the signal back.
    ++asked;
    stuck.reset();
    Lines between;
    VIVez::Utils::Backtrace::unwindCurProcessBT_Vector(&between);
    ASSERT_TRUE(SavedAction().sameAs(withOwn));
    stuck = std::make_unique<StuckThread>();
  }
  EXPECT_GT(asked, 0);
  stuck.reset();
  EXPECT_EQ(gOwnHandlerCalls.load(), 0) << "a capture request reached the process's handler";
}

// The list of loaded objects when an allocation made for it fails: a
// failure, never a list with objects missing (whose frames would be left
// bare without a reason). The list made once nothing fails is whole.
TEST(BacktraceAllocationFailureTest, TheLoadedObjectsAreWholeOrAFailure) {
  const size_t whole = orbcam::platform::loadedObjects().objects.size();
  long failures = 0;
  for (long n = 0; n < kMostAllocations; ++n) {
    gFailureInjected.store(false);
    tAllocationsBeforeFailure = n;
    bool threw = false;
    size_t listed = 0;
    try {
      listed = orbcam::platform::loadedObjects().objects.size();
    } catch (const std::bad_alloc&) {
      threw = true;
    }
    tAllocationsBeforeFailure = -1;
    if (!gFailureInjected.load()) {
      EXPECT_FALSE(threw);
      EXPECT_EQ(listed, whole);
      break;
    }
    ++failures;
    EXPECT_TRUE(threw) << "allocation " << n << " failed, and " << listed << " of " << whole
                       << " objects were listed";
  }
  EXPECT_GT(failures, 0);
}

// This binary sets no time limit for testing: a backtrace has the real one,
// which a warmed backtrace of a few threads is far from spending, so every
// frame is looked up and named.
TEST(BacktraceLimitTest, WithoutALimitSetForTestingAWarmedBacktraceIsNamed) {
  const orbcam::testing::ThreadCrowd parked(1, 0);
  Lines lines;
  VIVez::Utils::Backtrace::unwindCurProcessBT_Vector(&lines);  // reads the modules
  lines.clear();
  ASSERT_TRUE(VIVez::Utils::Backtrace::unwindCurProcessBT_Vector(&lines));
  for (const std::string& line : lines) EXPECT_THAT(line, Not(HasSubstr("not looked up"))) << line;
  const std::string header = "Thread " + std::to_string(parked.tid(0)) + " ";
  bool named = false;
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    if (lines[i].rfind(header, 0) == 0) named = lines[i + 1].find(" (") != std::string::npos;
  }
  EXPECT_TRUE(named) << ::testing::PrintToString(lines);
}

}  // namespace
