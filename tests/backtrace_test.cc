// Copyright (c) 2026 The orbcam-debug Authors.
//
// The process backtrace: every thread, captured by the capture signal, and
// each frame symbolized from the files of its module.

#include <alloca.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <link.h>
#include <linux/futex.h>
#include <linux/userfaultfd.h>
#include <orbcam/debug/IDebuggeeManager.h>
#include <orbcam/debug/testing/DebuggeeTestKit.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <unwind.h>
#include <utils/Backtrace.h>
#include <utils/debug/DebuggeeManagerImpl.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "BacktraceInlineFrames.h"
#include "CaptureSignal.h"
#include "ChildProcess.h"
#include "Sanitizers.h"
#include "Symbolizer.h"
#include "SyscallRefusal.h"
#include "ThreadCapture.h"
#include "ThreadCrowd.h"

using Lines = std::vector<std::string>;

// Exported from the test binary, so that the calling thread's first frame
// is known.
__attribute__((noinline)) Lines backtraceHere() {
  Lines lines;
  EXPECT_TRUE(VIVez::Utils::Backtrace::unwindCurProcessBT_Vector(&lines));
  asm volatile("" ::: "memory");  // no tail call: this frame stays
  return lines;
}

namespace {

using ::testing::AllOf;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;
using orbcam::testing::gOwnHandlerCalls;
using orbcam::testing::requestPendingAt;
using orbcam::testing::SavedAction;
using orbcam::testing::ScopedOwnAction;
using orbcam::testing::ThreadCrowd;

// The line part of a frame of the debug library: there only in a build
// with debug information.
const std::string kLibraryLine =
    LINES_IN_LIBRARIES ? R"( \[.*DebuggeeManagerImpl\.cpp:[0-9]+\])" : "";

constexpr auto kGenerousWait = std::chrono::seconds(20);
// The limit of a backtrace before it was made to fit a debuggee's wait: a
// wait that takes this long has waited for more than a thread's share.
constexpr auto kOldLimit = std::chrono::seconds(2);

// Tests of what frames are named give every backtrace a generous time
// limit, so that a machine too busy for the real one still shows every
// name; tests of the bound take the real limit back while they run.
class GenerousTimeLimit : public ::testing::Environment {
 public:
  void SetUp() override { orbcam::platform::setBacktraceTimeLimitForTesting(kGenerousWait); }
};
const ::testing::Environment* const kGenerousTimeLimit =
    ::testing::AddGlobalTestEnvironment(new GenerousTimeLimit);

class ScopedRealTimeLimit {
 public:
  ScopedRealTimeLimit() { orbcam::platform::setBacktraceTimeLimitForTesting({}); }
  ~ScopedRealTimeLimit() { orbcam::platform::setBacktraceTimeLimitForTesting(kGenerousWait); }
  ScopedRealTimeLimit(const ScopedRealTimeLimit&) = delete;
  ScopedRealTimeLimit& operator=(const ScopedRealTimeLimit&) = delete;
};

using orbcam::testing::kUnderSanitizer;
using orbcam::testing::kUnderThreadSanitizer;

// One thread of a backtrace: its header line and its frame lines.
struct ThreadSection {
  std::string header;
  Lines frames;
};

std::vector<ThreadSection> sectionsOf(const Lines& lines) {
  std::vector<ThreadSection> sections;
  for (size_t i = 1; i < lines.size(); ++i) {
    if (lines[i].rfind("Thread ", 0) == 0) {
      sections.push_back({lines[i], {}});
    } else if (!sections.empty()) {
      sections.back().frames.push_back(lines[i]);
    }
  }
  return sections;
}

const ThreadSection* sectionOf(const std::vector<ThreadSection>& sections, pid_t tid) {
  const std::string head = "Thread " + std::to_string(tid) + " ";
  for (const ThreadSection& section : sections) {
    if (section.header.rfind(head, 0) == 0) return &section;
  }
  return nullptr;
}

// The first section with a frame that contains `text`.
const ThreadSection* sectionWithFrame(const std::vector<ThreadSection>& sections,
                                      const std::string& text) {
  for (const ThreadSection& section : sections) {
    for (const std::string& frame : section.frames) {
      if (frame.find(text) != std::string::npos) return &section;
    }
  }
  return nullptr;
}

std::string frameWith(const ThreadSection& section, const std::string& text) {
  for (const std::string& frame : section.frames) {
    if (frame.find(text) != std::string::npos) return frame;
  }
  return "";
}

// A thread, named, that runs `body` and parks in it until released.
class ParkedThread {
 public:
  using Body = void (*)(ParkedThread*);

  ParkedThread(const char* name, Body body) {
    mThread = std::thread([this, name, body] {
      pthread_setname_np(pthread_self(), name);
      mTid = ::gettid();
      body(this);
    });
    std::unique_lock<std::mutex> lock(mMutex);
    mChanged.wait(lock, [this] { return mParked; });
  }
  ~ParkedThread() {
    release();
    mThread.join();
  }
  ParkedThread(const ParkedThread&) = delete;
  ParkedThread& operator=(const ParkedThread&) = delete;

  pid_t tid() const { return mTid; }

  // Called by the body: says it is parked, and waits for release(). Not
  // inlined, so that the body's frame shows the line of its call.
  __attribute__((noinline)) void park() {
    std::unique_lock<std::mutex> lock(mMutex);
    mParked = true;
    mChanged.notify_all();
    mChanged.wait(lock, [this] { return mReleased; });
  }
  // Called by the body that parks otherwise: says it is about to.
  void announce() {
    const std::lock_guard<std::mutex> lock(mMutex);
    mParked = true;
    mChanged.notify_all();
  }
  void release() {
    const std::lock_guard<std::mutex> lock(mMutex);
    mReleased = true;
    mChanged.notify_all();
  }

 private:
  std::mutex mMutex;
  std::condition_variable mChanged;
  bool mParked = false;
  bool mReleased = false;
  std::atomic<pid_t> mTid{0};
  std::thread mThread;
};

volatile int gSideEffect = 0;

__attribute__((noinline)) void parkedInTestExecutable(ParkedThread* thread) {
  thread->park();
  gSideEffect = gSideEffect + 1;  // no tail call: this frame stays
}

void parkBlockingTheSignal(ParkedThread* thread) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, orbcam::platform::backtraceSignal());
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  parkedInTestExecutable(thread);
}

char readState(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t paren = text.rfind(')');
  return paren != std::string::npos && paren + 2 < text.size() ? text[paren + 2] : '?';
}

// The state of thread `tid` once it is `state`, or its last state when the
// generous wait ran out first.
char waitForState(pid_t tid, char state) {
  const auto end = Clock::now() + kGenerousWait;
  while (readState(tid) != state && Clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return readState(tid);
}

std::string hexOf(const std::string& bytes) {
  std::string hex;
  char digits[3];
  for (const char byte : bytes) {
    std::snprintf(digits, sizeof(digits), "%02x", static_cast<unsigned char>(byte));
    hex += digits;
  }
  return hex;
}

std::string tempPath(const std::string& name) {
  return ::testing::TempDir() + "backtrace_test_" + std::to_string(::getpid()) + "_" + name;
}

TEST(BacktraceTest, ListsEveryThreadWithTheCallingThreadMarkedAndItsFramesFirst) {
  const ParkedThread parked("bt-parked", &parkedInTestExecutable);
  const Lines lines = backtraceHere();
  ASSERT_FALSE(lines.empty());
  EXPECT_THAT(lines[0],
              ContainsRegex("^Process " + std::to_string(::getpid()) + ": [0-9]+ threads$"));
  const std::vector<ThreadSection> sections = sectionsOf(lines);

  const ThreadSection* own = sectionOf(sections, ::gettid());
  ASSERT_NE(own, nullptr) << ::testing::PrintToString(lines);
  std::ifstream comm("/proc/self/task/" + std::to_string(::gettid()) + "/comm");
  std::string name;
  std::getline(comm, name);
  EXPECT_EQ(own->header,
            "Thread " + std::to_string(::gettid()) + " \"" + name + "\" (calling thread)");
  ASSERT_GE(own->frames.size(), 3u);
  EXPECT_THAT(
      own->frames[0],
      ContainsRegex(
          R"(^#00 pc 0x[0-9a-f]{16} .*backtrace_test \(backtraceHere(\[abi:cxx11\])?\(\)\+0x[0-9a-f]+\))"));
  EXPECT_THAT(own->frames[1], StartsWith("#01 pc 0x"));
  int marked = 0;
  for (const ThreadSection& section : sections) {
    marked += section.header.find("(calling thread)") != std::string::npos ? 1 : 0;
  }
  EXPECT_EQ(marked, 1);

  const ThreadSection* other = sectionOf(sections, parked.tid());
  ASSERT_NE(other, nullptr) << ::testing::PrintToString(lines);
  EXPECT_EQ(other->header, "Thread " + std::to_string(parked.tid()) + " \"bt-parked\"");
  // A function of internal linkage of the executable, with its build id
  // and its line.
  EXPECT_THAT(frameWith(*other, "parkedInTestExecutable"),
              ContainsRegex(R"(^#[0-9]{2} pc 0x[0-9a-f]{16} /.*/backtrace_test )"
                            R"(\(\(anonymous namespace\)::parkedInTestExecutable\()"
                            R"(\(anonymous namespace\)::ParkedThread\*\)\+0x[0-9a-f]+\) )"
                            R"(\(BuildId: [0-9a-f]{16,}\) \[.*backtrace_test\.cc:[0-9]+\]$)"));

  // Nothing but the forms of a backtrace: no count of nothing left out,
  // not listed or not looked up.
  const std::regex form(R"(^(Thread [0-9]+ ".*"( \(calling thread\))?(: .*)?)"
                        R"(|#[0-9]{2,} (pc 0x[0-9a-f]{16}|inlined \().*)"
                        R"(|\([1-9][0-9]* more frames left out\))$)");
  for (size_t i = 1; i < lines.size(); ++i) {
    EXPECT_TRUE(std::regex_match(lines[i], form)) << lines[i];
  }

  // The threads that were there before and after are all listed.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    const pid_t tid = std::stoi(entry.path().filename().string());
    EXPECT_NE(sectionOf(sections, tid), nullptr) << tid;
  }
  EXPECT_FALSE(VIVez::Utils::Backtrace::unwindCurProcessBT_Vector(nullptr));
}

TEST(BacktraceTest, NamesHiddenFunctionsOfTheDebugLibraryThroughTheModuleDebug) {
  auto printer = std::make_shared<orbcam::debug::testing::RecordingPrinter>();
  VIVez::IDebuggeeManager::get()->debug(printer, {"--module", "debug", "--backtrace"});
  const Lines lines = printer->lines();
  const std::vector<ThreadSection> sections = sectionsOf(lines);
  const ThreadSection* worker = sectionWithFrame(sections, "printBacktrace");
  ASSERT_NE(worker, nullptr) << ::testing::PrintToString(lines);
  EXPECT_THAT(worker->header, HasSubstr("(calling thread)"));
  EXPECT_THAT(worker->frames[0],
              ContainsRegex(R"(^#00 pc 0x[0-9a-f]{16} /.*/liborbcam_debug\.so[.0-9]* )"
                            R"(\(VIVez::\(anonymous namespace\)::DefaultDebuggee::printBacktrace)"
                            R"(\(VIVez::IPrinter\*\)\+0x[0-9a-f]+\) \(BuildId: [0-9a-f]{16,}\))" +
                            kLibraryLine + "$"));
  // The thread that issued the command waits in the library's hidden
  // invokeDebuggees.
  const ThreadSection* issuer = sectionOf(sections, ::gettid());
  ASSERT_NE(issuer, nullptr);
  EXPECT_THAT(frameWith(*issuer, "invokeDebuggees"),
              ContainsRegex(R"(liborbcam_debug\.so[.0-9]* \(VIVez::DebuggeeManagerImpl::)"
                            R"(invokeDebuggees\(.*\)\+0x[0-9a-f]+\) \(BuildId: [0-9a-f]+\))"));
}

TEST(BacktraceTest, FindsAModuleLoadedAfterTheFirstBacktrace) {
  const Lines before = backtraceHere();
  ASSERT_EQ(sectionWithFrame(sectionsOf(before), "parkedInTestModule"), nullptr);
  void* module = ::dlopen(BACKTRACE_TEST_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << ::dlerror();
  // The module's thread parks before dlopen() returns.
  const Lines lines = backtraceHere();
  const std::vector<ThreadSection> sections = sectionsOf(lines);
  const ThreadSection* parked = sectionWithFrame(sections, "parkedInTestModule");
  ASSERT_NE(parked, nullptr) << ::testing::PrintToString(lines);
  EXPECT_THAT(parked->header, ContainsRegex(R"(^Thread [0-9]+ "bt-module"$)"));
  EXPECT_THAT(
      frameWith(*parked, "parkedInTestModule"),
      ContainsRegex(R"(^#[0-9]{2} pc 0x[0-9a-f]{16} )" + std::string(BACKTRACE_TEST_MODULE_PATH) +
                    R"( \(\(anonymous namespace\)::parkedInTestModule\(.*\)\+0x[0-9a-f]+\) )"
                    R"(\(BuildId: [0-9a-f]{16,}\) \[.*BacktraceTestModule\.cpp:[0-9]+\]$)"));
  // The module stays loaded: its thread never ends.
}

// A module whose file is made unusable after it was loaded: its frames keep
// the bare form, and nothing else suffers.
struct DegradedCase {
  const char* name;
  std::function<void(const std::string& copy)> beforeLoad;
  std::function<void(const std::string& copy)> afterLoad;
};

void PrintTo(const DegradedCase& degraded, std::ostream* out) {
  *out << degraded.name;
}

class DegradedModuleTest : public ::testing::TestWithParam<DegradedCase> {};

TEST_P(DegradedModuleTest, FramesOfTheModuleAreBareAndTheRestIsNamed) {
  const std::string copy = tempPath(std::string(GetParam().name) + ".so");
  std::filesystem::copy_file(BACKTRACE_TEST_MODULE_PATH, copy,
                             std::filesystem::copy_options::overwrite_existing);
  if (GetParam().beforeLoad) GetParam().beforeLoad(copy);
  void* module = ::dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << ::dlerror();
  if (GetParam().afterLoad) GetParam().afterLoad(copy);

  const ParkedThread parked("bt-parked", &parkedInTestExecutable);
  const Lines lines = backtraceHere();
  const std::vector<ThreadSection> sections = sectionsOf(lines);
  const ThreadSection* section = sectionWithFrame(sections, copy);
  ASSERT_NE(section, nullptr) << ::testing::PrintToString(lines);
  for (const std::string& frame : section->frames) {
    if (frame.find(copy) == std::string::npos) continue;
    EXPECT_THAT(frame, AllOf(ContainsRegex(R"(^#[0-9]{2} pc 0x[0-9a-f]{16} )"),
                             Not(HasSubstr("parkedInTestModule")), Not(HasSubstr(" ["))));
  }
  const ThreadSection* other = sectionOf(sections, parked.tid());
  ASSERT_NE(other, nullptr);
  EXPECT_THAT(frameWith(*other, "parkedInTestExecutable"), HasSubstr("(BuildId: "));
  // The module stays loaded (its thread never ends); its file goes.
  std::filesystem::remove(copy);
}

void removeFile(const std::string& path) {
  std::filesystem::remove(path);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DegradedModuleTest,
    ::testing::Values(
        DegradedCase{"Deleted", {}, &removeFile},
        DegradedCase{"Stripped",
                     [](const std::string& copy) {
                       ASSERT_EQ(
                           std::system(("'" STRIP_PATH "' --strip-all '" + copy + "'").c_str()), 0);
                     },
                     {}},
        DegradedCase{"ReplacedByAFileThatIsNoElf",
                     {},
                     [](const std::string& copy) {
                       // A new file under the old name; the mapping keeps the old
                       // one.
                       const std::string other = copy + ".new";
                       std::ofstream(other) << "not an ELF file\n";
                       std::filesystem::rename(other, copy);
                     }}),
    [](const ::testing::TestParamInfo<DegradedCase>& info) {
      return std::string(info.param.name);
    });

// Under user-mode emulation (ORBCAM_EMULATOR) the emulator keeps the program's
// signal masks to itself, and runs a vfork-like clone as a fork.
bool underEmulation() {
  return !orbcam::testing::emulatorWords().empty();
}

TEST(BacktraceBoundTest, ThreadThatBlocksTheSignalIsListedAsNotAnswering) {
  if (underEmulation()) {
    GTEST_SKIP() << "under user-mode emulation the kernel's record of a thread's blocked signals "
                    "(/proc/<tid>/status) is the emulator's, not the program's";
  }
  const ParkedThread blocking("bt-blocking", &parkBlockingTheSignal);
  const ParkedThread parked("bt-parked", &parkedInTestExecutable);
  const Lines lines = backtraceHere();
  const std::vector<ThreadSection> sections = sectionsOf(lines);
  const ThreadSection* section = sectionOf(sections, blocking.tid());
  ASSERT_NE(section, nullptr) << ::testing::PrintToString(lines);
  EXPECT_EQ(section->header, "Thread " + std::to_string(blocking.tid()) +
                                 " \"bt-blocking\": not answering: it blocks signal " +
                                 std::to_string(orbcam::platform::backtraceSignal()));
  EXPECT_TRUE(section->frames.empty());
  // The threads after it are captured all the same.
  const ThreadSection* other = sectionOf(sections, parked.tid());
  ASSERT_NE(other, nullptr);
  EXPECT_NE(frameWith(*other, "parkedInTestExecutable"), "");
}

// Whether thread `tid` is in the system call `number` now.
bool inSystemCall(pid_t tid, long number) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long current = -1;
  return static_cast<bool>(in >> current) && current == number;
}

// A thread that blocks the signal for a moment, as one being started or
// returning from a handler does: it unblocks it while the capture waits
// before its gUnblockAtWait-th look again, and is asked after all.
std::atomic<pid_t> gCapturer{0};
std::atomic<int> gUnblockAtWait{1};

void blockForAMoment(ParkedThread* thread) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, orbcam::platform::backtraceSignal());
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  thread->announce();
  pid_t capturer = 0;
  while ((capturer = gCapturer.load()) == 0) std::this_thread::yield();
  const auto end = Clock::now() + std::chrono::seconds(2);
  int waits = 0;
  bool waiting = false;
  while (waits < gUnblockAtWait.load() && Clock::now() < end) {
    const bool now = inSystemCall(capturer, SYS_clock_nanosleep);
    if (now && !waiting) ++waits;
    waiting = now;
  }
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  parkedInTestExecutable(thread);
}

TEST(BacktraceBoundTest, AThreadThatBlocksTheSignalForAMomentIsAskedAfterAll) {
  if (underEmulation()) {
    GTEST_SKIP() << "under user-mode emulation the kernel's record of a thread's blocked signals "
                    "is the emulator's, not the program's";
  }
  // Unblocked during the first of the capture's three waits, and during
  // the last.
  for (const int wait : {1, 3}) {
    SCOPED_TRACE(wait);
    gUnblockAtWait.store(wait);
    // The thread may miss the capture's waits of a millisecond on a busy
    // machine; not five times over.
    std::string header;
    bool answered = false;
    for (int attempt = 0; attempt < 5 && !answered; ++attempt) {
      gCapturer.store(0);
      const ParkedThread moment("bt-moment", &blockForAMoment);
      gCapturer.store(::gettid());
      const Lines lines = backtraceHere();
      const std::vector<ThreadSection> sections = sectionsOf(lines);
      const ThreadSection* section = sectionOf(sections, moment.tid());
      ASSERT_NE(section, nullptr) << ::testing::PrintToString(lines);
      header = section->header;
      answered = header == "Thread " + std::to_string(moment.tid()) + " \"bt-moment\"" &&
                 !section->frames.empty();
    }
    EXPECT_TRUE(answered) << header;
  }
}

// A thread that would unblock the signal only during a fourth wait of the
// capture before a look: there are three, so it is listed as blocking it.
void unblockAtTheFourthWait(ParkedThread* thread) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, orbcam::platform::backtraceSignal());
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  thread->announce();
  pid_t capturer = 0;
  while ((capturer = gCapturer.load()) == 0) std::this_thread::yield();
  const auto end = Clock::now() + std::chrono::milliseconds(500);
  int waits = 0;
  bool waiting = false;
  while (waits < 4 && Clock::now() < end) {
    const bool now = inSystemCall(capturer, SYS_clock_nanosleep);
    if (now && !waiting) ++waits;
    waiting = now;
  }
  if (waits == 4) pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  parkedInTestExecutable(thread);
}

TEST(BacktraceBoundTest, AThreadThatBlocksTheSignalIsLookedAtThreeTimesMore) {
  if (underEmulation()) {
    GTEST_SKIP() << "under user-mode emulation the kernel's record of a thread's blocked signals "
                    "is the emulator's, not the program's";
  }
  gCapturer.store(0);
  const ParkedThread blocking("bt-blocking", &unblockAtTheFourthWait);
  gCapturer.store(::gettid());
  const Lines lines = backtraceHere();
  const std::vector<ThreadSection> sections = sectionsOf(lines);
  const ThreadSection* section = sectionOf(sections, blocking.tid());
  ASSERT_NE(section, nullptr) << ::testing::PrintToString(lines);
  EXPECT_EQ(section->header, "Thread " + std::to_string(blocking.tid()) +
                                 " \"bt-blocking\": not answering: it blocks signal " +
                                 std::to_string(orbcam::platform::backtraceSignal()));
}

// A thread that blocks the signal once the capture has looked at it, as one
// entering a section that blocks signals would: it blocks it while the
// capture sleeps before its next look at the threads that block it, so the
// request then sent stays pending there until it parks no more.
void blockOnceLookedAt(ParkedThread* thread) {
  thread->announce();
  pid_t capturer = 0;
  while ((capturer = gCapturer.load()) == 0) std::this_thread::yield();
  const auto end = Clock::now() + std::chrono::seconds(2);
  while (!inSystemCall(capturer, SYS_clock_nanosleep) && Clock::now() < end) {
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, orbcam::platform::backtraceSignal());
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  parkedInTestExecutable(thread);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);  // the late request arrives
}

// A thread stuck in the kernel: it waits, uninterruptibly, for a vfork-like
// child that shares its memory and sleeps until the test wakes it.
std::atomic<uint32_t> gChildRelease{0};
constexpr int kChildStacks = 8;
alignas(16) char gChildStacks[kChildStacks][64 * 1024];
std::atomic<int> gNextChildStack{0};

__attribute__((no_sanitize("address", "thread", "undefined"))) int sleepingChild(void*) {
  timespec timeout{60, 0};
  while (gChildRelease.load(std::memory_order_relaxed) == 0) {
    if (::syscall(SYS_futex, &gChildRelease, FUTEX_WAIT, 0, &timeout, nullptr, 0) != 0 &&
        errno == ETIMEDOUT) {
      break;
    }
  }
  ::syscall(SYS_exit, 0);
  return 0;
}

void releaseStuckChildren() {
  gChildRelease.store(1);
  ::syscall(SYS_futex, &gChildRelease, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

// Why no thread can be stuck in the kernel here, or null where one can.
const char* skipStuckThreads() {
  if (underEmulation()) {
    return "user-mode emulation runs the vfork-like clone as a fork: no thread waits in the kernel";
  }
  if (kUnderThreadSanitizer) {
    return "the vfork-like child runs on its parent's ThreadSanitizer state, after which the "
           "sanitizer misses the synchronisation of later signal handlers: it reports races on "
           "the capture storage, whose accesses release and acquire order";
  }
  return nullptr;
}

void parkInTheKernel(ParkedThread* thread) {
  thread->announce();
  char* stack = gChildStacks[gNextChildStack.fetch_add(1) % kChildStacks];
  const pid_t child = ::clone(&sleepingChild, stack + sizeof(gChildStacks[0]),
                              CLONE_VM | CLONE_VFORK | SIGCHLD, nullptr);
  if (child > 0) ::waitpid(child, nullptr, __WALL);
  thread->park();
}

// Waits until the own handler has seen `count` calls.
bool ownHandlerReaches(int count) {
  const auto end = Clock::now() + kGenerousWait;
  while (gOwnHandlerCalls.load() < count && Clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return gOwnHandlerCalls.load() >= count;
}

TEST(BacktraceBoundTest, ThreadStuckInTheKernelIsListedAndTheProcessKeepsItsOwnSignal) {
  if (const char* reason = skipStuckThreads()) GTEST_SKIP() << reason;
  // The process uses the capture signal itself.
  const ScopedOwnAction own;
  ASSERT_TRUE(own.installed());
  const SavedAction withOwn;
  const ScopedRealTimeLimit realLimit;
  gChildRelease.store(0);
  {
    const ParkedThread stuck("bt-stuck", &parkInTheKernel);
    ASSERT_EQ(waitForState(stuck.tid(), 'D'), 'D');

    const auto start = Clock::now();
    const Lines lines = backtraceHere();
    const auto took = Clock::now() - start;
    const std::vector<ThreadSection> sections = sectionsOf(lines);
    const ThreadSection* section = sectionOf(sections, stuck.tid());
    ASSERT_NE(section, nullptr) << ::testing::PrintToString(lines);
    EXPECT_EQ(section->header, "Thread " + std::to_string(stuck.tid()) +
                                   " \"bt-stuck\": not answering within 250 ms (state D)");
    // It was waited for 250 ms, no less (a thread slow to answer is not
    // given up early) and not the whole of an older, longer limit.
    EXPECT_GE(took, orbcam::platform::kThreadWait);
    EXPECT_LT(took, kOldLimit);
    // Its request is still pending there, so the next backtrace does not ask again.
    const std::vector<ThreadSection> again = sectionsOf(backtraceHere());
    const ThreadSection* second = sectionOf(again, stuck.tid());
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->header, "Thread " + std::to_string(stuck.tid()) +
                                  " \"bt-stuck\": not answering: the request of an earlier "
                                  "backtrace is still pending (state D)");

    // Meanwhile the process's own uses of the signal reach its handler:
    // from a thread, and queued with a value.
    ASSERT_EQ(::pthread_kill(::pthread_self(), orbcam::platform::backtraceSignal()), 0);
    EXPECT_TRUE(ownHandlerReaches(1));
    ASSERT_EQ(::pthread_sigqueue(::pthread_self(), orbcam::platform::backtraceSignal(),
                                 sigval{.sival_int = 7}),
              0);
    EXPECT_TRUE(ownHandlerReaches(2));

    releaseStuckChildren();
  }  // the stuck thread takes its late request, and ends
  // Nothing pending any more: the next backtrace gives the signal back.
  backtraceHere();
  EXPECT_TRUE(SavedAction().sameAs(withOwn));
  EXPECT_EQ(gOwnHandlerCalls.load(), 2) << "a capture request reached the process's handler";
}

// A request left pending at a thread that blocks the signal keeps the
// handler installed through the next capture, which lists the thread as
// blocking it: the late request, once the thread unblocks it, never reaches
// the process's own action. The capture after that gives the signal back.
TEST(BacktraceBoundTest, ARequestPendingAtAThreadThatBlocksTheSignalKeepsTheHandler) {
  if (underEmulation()) {
    GTEST_SKIP() << "under user-mode emulation the kernel's record of a thread's blocked signals "
                    "is the emulator's, not the program's";
  }
  using Outcome = orbcam::platform::ThreadStack::Outcome;
  const ScopedOwnAction own;
  ASSERT_TRUE(own.installed());
  const SavedAction withOwn;
  const int ownCalls = gOwnHandlerCalls.load();
  // A thread that blocks the signal throughout makes the capture look again.
  const ThreadCrowd blocker(1, 1);
  // The thread may block the signal too late on a busy machine (it is then
  // captured); not three times over.
  bool pending = false;
  for (int attempt = 0; attempt < 3 && !pending; ++attempt) {
    gCapturer.store(0);
    auto late = std::make_unique<ParkedThread>("bt-late", &blockOnceLookedAt);
    gCapturer.store(::gettid());
    orbcam::platform::captureProcessStacks(0);
    pending = requestPendingAt(late->tid());
    if (!pending) continue;
    const orbcam::platform::ProcessStacks again = orbcam::platform::captureProcessStacks(0);
    bool listed = false;
    for (const orbcam::platform::ThreadStack& stack : again.threads) {
      if (stack.tid != late->tid()) continue;
      listed = true;
      EXPECT_EQ(stack.outcome, Outcome::kBlocksSignal);
    }
    EXPECT_TRUE(listed);
    EXPECT_FALSE(SavedAction().sameAs(withOwn)) << "the handler was taken away";
    late.reset();  // unblocks the signal: the late request reaches the capture's handler
  }
  ASSERT_TRUE(pending) << "the thread never blocked the signal in time";
  orbcam::platform::captureProcessStacks(0);  // nothing pending any more
  EXPECT_TRUE(SavedAction().sameAs(withOwn));
  EXPECT_EQ(gOwnHandlerCalls.load(), ownCalls) << "a capture request reached the process's handler";
}

// An action that the process installs while a capture runs is left alone
// when the capture ends, and a late request reaches it: here installed
// while the capture waits for a thread that is stuck in the kernel for a
// moment.
std::atomic<int> gLateHandlerCalls{0};
void lateHandler(int, siginfo_t*, void*) {
  gLateHandlerCalls.fetch_add(1);
}

TEST(BacktraceBoundTest, AnActionInstalledDuringTheCaptureIsLeftInPlace) {
  if (const char* reason = skipStuckThreads()) GTEST_SKIP() << reason;
  const SavedAction original;
  gLateHandlerCalls.store(0);
  gChildRelease.store(0);
  const ParkedThread stuck("bt-stuck", &parkInTheKernel);
  ASSERT_EQ(waitForState(stuck.tid(), 'D'), 'D');
  std::thread installer([] {
    std::this_thread::sleep_for(orbcam::platform::kThreadWait / 3);
    struct sigaction own {};
    own.sa_sigaction = &lateHandler;
    own.sa_flags = SA_SIGINFO;
    sigemptyset(&own.sa_mask);
    ::sigaction(orbcam::platform::backtraceSignal(), &own, nullptr);
    releaseStuckChildren();  // the stuck thread takes its request, in the new action
  });
  const Lines lines = backtraceHere();
  installer.join();
  const std::vector<ThreadSection> sections = sectionsOf(lines);
  const ThreadSection* section = sectionOf(sections, stuck.tid());
  ASSERT_NE(section, nullptr) << ::testing::PrintToString(lines);
  EXPECT_THAT(section->header, StartsWith("Thread " + std::to_string(stuck.tid()) +
                                          " \"bt-stuck\": not answering within 250 ms"));
  struct sigaction now {};
  ASSERT_EQ(::sigaction(orbcam::platform::backtraceSignal(), nullptr, &now), 0);
  EXPECT_EQ(now.sa_sigaction, &lateHandler);
  EXPECT_EQ(gLateHandlerCalls.load(), 1);
  ::sigaction(orbcam::platform::backtraceSignal(), &original.action, nullptr);
}

// While a late request keeps the capture handler installed, the signal sent
// by the process itself still takes the action that was there before: the
// default action ends the process, an ignored signal is ignored. Each runs
// in a child process of the test below.
struct PreviousActionCase {
  const char* name;
  void (*previous)(int);
  int exitStatus;  // of the child
};

void PrintTo(const PreviousActionCase& action, std::ostream* out) {
  *out << action.name;
}

// A plain handler of the process's own, which ends the child with a status
// of its own.
void exitingHandler(int signo) {
  ::_exit(signo == orbcam::platform::backtraceSignal() ? 42 : 43);
}

const PreviousActionCase kPreviousActions[] = {
    {"Default", SIG_DFL, 128 + SIGRTMAX - 4},
    {"Ignore", SIG_IGN, 0},
    {"Handler", &exitingHandler, 42},
};

class BacktracePreviousActionTest : public ::testing::TestWithParam<PreviousActionCase> {};

TEST(BacktracePreviousActionChild, OwnSignalWhileTheHandlerStaysInstalled) {
  const std::string scenario = orbcam::testing::childScenario();
  ORBCAM_CHILD_ONLY(scenario.empty() ? "none" : scenario);
  for (const PreviousActionCase& action : kPreviousActions) {
    if (scenario != action.name) continue;
    struct sigaction previous {};
    previous.sa_handler = action.previous;
    sigemptyset(&previous.sa_mask);
    ASSERT_EQ(::sigaction(orbcam::platform::backtraceSignal(), &previous, nullptr), 0);
  }
  gChildRelease.store(0);
  const ParkedThread stuck("bt-stuck", &parkInTheKernel);
  ASSERT_EQ(waitForState(stuck.tid(), 'D'), 'D');
  backtraceHere();  // the stuck thread's request stays pending, and the handler installed
  releaseStuckChildren();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ::pthread_kill(::pthread_self(), orbcam::platform::backtraceSignal());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

TEST_P(BacktracePreviousActionTest, OwnSignalTakesThePreviousAction) {
  if (const char* reason = skipStuckThreads()) GTEST_SKIP() << reason;
  const orbcam::testing::ChildOutcome outcome = orbcam::testing::runChildTest(
      "BacktracePreviousActionChild.OwnSignalWhileTheHandlerStaysInstalled", GetParam().name, "");
  EXPECT_EQ(outcome.exitStatus, GetParam().exitStatus) << outcome.out << outcome.err;
  if (GetParam().exitStatus == 0) {
    EXPECT_THAT(outcome.out, HasSubstr("[  PASSED  ] 1 test."));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, BacktracePreviousActionTest, ::testing::ValuesIn(kPreviousActions),
                         [](const ::testing::TestParamInfo<PreviousActionCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(BacktraceBoundTest, TheSignalsActionIsAsBeforeAfterABacktrace) {
  const SavedAction before;
  const ParkedThread parked("bt-parked", &parkedInTestExecutable);
  backtraceHere();
  EXPECT_TRUE(SavedAction().sameAs(before));
}

TEST(BacktraceConcurrencyTest, ThreadsStartingAndExitingDuringBacktraces) {
  const ParkedThread parked("bt-parked", &parkedInTestExecutable);
  std::atomic<bool> stop{false};
  std::atomic<int> started{0};
  std::thread churn([&] {
    while (!stop.load()) {
      std::thread([&] { started.fetch_add(1); }).join();
    }
  });
  for (int i = 0; i < 20; ++i) {
    const Lines lines = backtraceHere();
    const std::vector<ThreadSection> sections = sectionsOf(lines);
    const ThreadSection* other = sectionOf(sections, parked.tid());
    ASSERT_NE(other, nullptr);
    EXPECT_NE(frameWith(*other, "parkedInTestExecutable"), "") << ::testing::PrintToString(lines);
    for (const ThreadSection& section : sections) {
      // A thread still being set up blocks every signal.
      EXPECT_THAT(
          section.header,
          ContainsRegex(R"(^Thread [0-9]+ ".*"( \(calling thread\))?)"
                        R"((: exited during the backtrace|: not answering: it blocks signal )"
                        R"([0-9]+)?$)"));
    }
  }
  stop.store(true);
  churn.join();
  EXPECT_GT(started.load(), 0);
}

TEST(BacktraceConcurrencyTest, ConcurrentBacktracesEachSeeEveryThread) {
  const ParkedThread parked("bt-parked", &parkedInTestExecutable);
  constexpr int kThreads = 4;
  std::vector<std::thread> takers;
  std::atomic<int> good{0};
  for (int t = 0; t < kThreads; ++t) {
    takers.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        const std::vector<ThreadSection> sections = sectionsOf(backtraceHere());
        const ThreadSection* own = sectionOf(sections, ::gettid());
        const ThreadSection* other = sectionOf(sections, parked.tid());
        if (own != nullptr && own->header.find("(calling thread)") != std::string::npos &&
            !own->frames.empty() && own->frames[0].find("backtraceHere") != std::string::npos &&
            other != nullptr && !frameWith(*other, "parkedInTestExecutable").empty()) {
          good.fetch_add(1);
        }
      }
    });
  }
  for (std::thread& taker : takers) taker.join();
  EXPECT_EQ(good.load(), kThreads * 5);
}

size_t openDescriptors() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

TEST(BacktraceResourceTest, RepeatedBacktracesHoldNoMoreDescriptors) {
  const ParkedThread parked("bt-parked", &parkedInTestExecutable);
  backtraceHere();
  const size_t after = openDescriptors();
  for (int i = 0; i < 30; ++i) backtraceHere();
  EXPECT_EQ(openDescriptors(), after);
}

// ---------------------------------------------------------------------------
// Frames: inlined calls, deep stacks, build ids and separate debug files.

bool isPhysicalFrame(const std::string& frame) {
  return std::regex_search(frame, std::regex(R"(^#[0-9]{2,} pc 0x)"));
}

size_t physicalFrames(const ThreadSection& section) {
  size_t count = 0;
  for (const std::string& frame : section.frames) count += isPhysicalFrame(frame) ? 1 : 0;
  return count;
}

std::string frameNumber(const std::string& frame) {
  return frame.substr(0, frame.find(' '));
}

void parkWithInlinedCalls(ParkedThread* thread) {
  orbcam::testing::outerWithInlinedCalls(
      [](void* parked) { static_cast<ParkedThread*>(parked)->park(); }, thread);
  gSideEffect = gSideEffect + 1;
}

TEST(BacktraceFrameTest, CallsInlinedAtAFrameAreFrameLinesOfTheirOwnInnermostFirst) {
  if (!LINES_IN_LIBRARIES) GTEST_SKIP() << "a build without debug information";
#if defined(__clang__)
  GTEST_SKIP() << "clang at -O2 gives the fixture's call inside the inlined functions the "
                  "location of the outer one, so no inlined scope covers that pc";
#endif
  const ParkedThread parked("bt-inlined", &parkWithInlinedCalls);
  const Lines lines = backtraceHere();
  const std::vector<ThreadSection> sections = sectionsOf(lines);
  const ThreadSection* section = sectionOf(sections, parked.tid());
  ASSERT_NE(section, nullptr) << ::testing::PrintToString(lines);
  size_t outer = 0;
  while (outer < section->frames.size() &&
         !(isPhysicalFrame(section->frames[outer]) &&
           section->frames[outer].find("outerWithInlinedCalls") != std::string::npos)) {
    ++outer;
  }
  ASSERT_LT(outer, section->frames.size()) << ::testing::PrintToString(section->frames);
  ASSERT_GE(outer, 2u) << ::testing::PrintToString(section->frames);
  const std::string& inner = section->frames[outer - 2];
  const std::string& middle = section->frames[outer - 1];
  const std::string& physical = section->frames[outer];
  const std::string file = R"(\[/.*BacktraceInlineFrames\.cc:)";
  // A function with a linkage name by that name, demangled, as the physical
  // frame's function; one without, by its plain name.
  EXPECT_THAT(inner, ContainsRegex(R"(^#[0-9]{2} inlined \(innerInlined\) )" + file +
                                   std::to_string(orbcam::testing::kInnerLine) + R"(\]$)"));
  EXPECT_THAT(middle,
              ContainsRegex(R"(^#[0-9]{2} inlined \(orbcam::testing::middleInlined\()"
                            R"(void \(\*\)\(void\*\), void\*\)\) )" +
                            file + std::to_string(orbcam::testing::kMiddleLine) + R"(\]$)"));
  // The pc and the build id stay on the physical frame, with the line of
  // its own call.
  EXPECT_THAT(physical,
              ContainsRegex(R"(^#[0-9]{2} pc 0x[0-9a-f]{16} /.*/backtrace_test )"
                            R"(\(orbcam::testing::outerWithInlinedCalls\(void \(\*\)\(void\*\), )"
                            R"(void\*\)\+0x[0-9a-f]+\) \(BuildId: [0-9a-f]{16,}\) )" +
                            file + std::to_string(orbcam::testing::kOuterLine) + R"(\]$)"));
  EXPECT_EQ(frameNumber(inner), frameNumber(physical));
  EXPECT_EQ(frameNumber(middle), frameNumber(physical));
  // The frames around keep their own numbers, one for each physical frame.
  int expected = 0;
  for (const std::string& frame : section->frames) {
    if (!isPhysicalFrame(frame)) continue;
    char number[16];
    std::snprintf(number, sizeof(number), "#%02d", expected++);
    EXPECT_EQ(frameNumber(frame), number);
  }
}

// A thread `depth` calls deep when it parks or takes the backtrace.
constexpr int kShallow = 10;
constexpr int kDeep = 300;

__attribute__((noinline)) void recurse(int depth, const std::function<void()>& atBottom) {
  if (depth > 1) {
    recurse(depth - 1, atBottom);
  } else {
    atBottom();
  }
  gSideEffect = gSideEffect + 1;  // no tail call: each frame stays
}

struct DeepCase {
  const char* name;
  // The section of the thread that was `depth` calls deep.
  std::function<ThreadSection(int depth)> sectionAt;
};

void PrintTo(const DeepCase& deep, std::ostream* out) {
  *out << deep.name;
}

ThreadSection sectionOfParkedAt(int depth) {
  static std::atomic<int> sDepth{0};
  sDepth = depth;
  const ParkedThread parked(
      "bt-deep", [](ParkedThread* thread) { recurse(sDepth, [thread] { thread->park(); }); });
  // Asleep in the wait, not on its way into it: the two stacks compared
  // end in the same frames.
  waitForState(parked.tid(), 'S');
  const std::vector<ThreadSection> sections = sectionsOf(backtraceHere());
  const ThreadSection* section = sectionOf(sections, parked.tid());
  return section != nullptr ? *section : ThreadSection{};
}

ThreadSection sectionOfCallerAt(int depth) {
  Lines lines;
  recurse(depth, [&lines] { lines = backtraceHere(); });
  const std::vector<ThreadSection> sections = sectionsOf(lines);
  const ThreadSection* section = sectionOf(sections, ::gettid());
  return section != nullptr ? *section : ThreadSection{};
}

class BacktraceDeepStackTest : public ::testing::TestWithParam<DeepCase> {};

TEST_P(BacktraceDeepStackTest, KeepsTheInnermostFramesAndSaysHowManyWereLeftOut) {
  const ThreadSection shallow = GetParam().sectionAt(kShallow);
  ASSERT_FALSE(shallow.frames.empty());
  EXPECT_THAT(shallow.frames.back(), Not(HasSubstr("left out")));
  const size_t all = physicalFrames(shallow) + (kDeep - kShallow);
  ASSERT_GT(all, static_cast<size_t>(orbcam::platform::kMaxFrames));

  const ThreadSection deep = GetParam().sectionAt(kDeep);
  ASSERT_FALSE(deep.frames.empty());

  EXPECT_EQ(physicalFrames(deep), static_cast<size_t>(orbcam::platform::kMaxFrames));
  EXPECT_GE(orbcam::platform::kMaxFrames, 256);
  EXPECT_EQ(deep.frames.back(),
            "(" + std::to_string(all - orbcam::platform::kMaxFrames) + " more frames left out)");
  EXPECT_THAT(deep.frames[deep.frames.size() - 2], HasSubstr("recurse("));

  // One frame more than kept.
  const int oneMore =
      kShallow + orbcam::platform::kMaxFrames + 1 - static_cast<int>(physicalFrames(shallow));
  const ThreadSection justOver = GetParam().sectionAt(oneMore);
  ASSERT_FALSE(justOver.frames.empty());
  EXPECT_EQ(justOver.frames.back(), "(1 more frames left out)");

  // Exactly as many as kept: none left out.
  const ThreadSection atTheLimit = GetParam().sectionAt(oneMore - 1);
  ASSERT_FALSE(atTheLimit.frames.empty());
  EXPECT_EQ(physicalFrames(atTheLimit), static_cast<size_t>(orbcam::platform::kMaxFrames));
  EXPECT_THAT(atTheLimit.frames.back(), Not(HasSubstr("left out")));

  // Just short of the frames counted: the count is exact.
  constexpr int kJustShort = orbcam::platform::kCountedFrames - 7;
  const ThreadSection counted =
      GetParam().sectionAt(kShallow + kJustShort - static_cast<int>(physicalFrames(shallow)));
  ASSERT_FALSE(counted.frames.empty());
  EXPECT_EQ(counted.frames.back(), "(" + std::to_string(kJustShort - orbcam::platform::kMaxFrames) +
                                       " more frames left out)");
}

// As captured: the interrupted frame is the only one whose pc is not a
// return address, and the frames below the kept ones are counted.
TEST(BacktraceDeepStackCaptureTest, OnlyTheInterruptedFrameIsExactAndTheRestAreCounted) {
  const ParkedThread parked(
      "bt-deep", [](ParkedThread* thread) { recurse(kDeep, [thread] { thread->park(); }); });
  waitForState(parked.tid(), 'S');
  const orbcam::platform::ProcessStacks stacks = orbcam::platform::captureProcessStacks(0);
  const orbcam::platform::ThreadStack* deep = nullptr;
  for (const orbcam::platform::ThreadStack& stack : stacks.threads) {
    if (stack.tid == parked.tid()) deep = &stack;
  }
  ASSERT_NE(deep, nullptr);
  ASSERT_EQ(deep->outcome, orbcam::platform::ThreadStack::Outcome::kCaptured);
  ASSERT_EQ(deep->pcs.size(), static_cast<size_t>(orbcam::platform::kMaxFrames));
  ASSERT_EQ(deep->exact.size(), deep->pcs.size());
  // (Under ThreadSanitizer, which runs handlers later from its runtime, no
  // frame is the interrupted one.)
  EXPECT_TRUE(deep->exact[0] || kUnderThreadSanitizer);
  for (size_t i = 1; i < deep->exact.size(); ++i) EXPECT_FALSE(deep->exact[i]) << i;
  EXPECT_GT(deep->framesLeftOut, static_cast<size_t>(kDeep - orbcam::platform::kMaxFrames));
  EXPECT_FALSE(deep->framesLeftOutAtLeast);
}

// Deeper than the frames counted: the count is a lower bound, and says so.
TEST(BacktraceDeepStackCaptureTest, BeyondTheCountedFramesTheCountIsALowerBound) {
  const ParkedThread parked("bt-deeper", [](ParkedThread* thread) {
    recurse(orbcam::platform::kCountedFrames + 1000, [thread] { thread->park(); });
  });
  waitForState(parked.tid(), 'S');
  const Lines lines = backtraceHere();
  const std::vector<ThreadSection> sections = sectionsOf(lines);
  const ThreadSection* section = sectionOf(sections, parked.tid());
  ASSERT_NE(section, nullptr);
  ASSERT_FALSE(section->frames.empty());
  EXPECT_EQ(physicalFrames(*section), static_cast<size_t>(orbcam::platform::kMaxFrames));
  EXPECT_THAT(section->frames.back(),
              ContainsRegex(R"(^\(at least [0-9]+ more frames left out\)$)"));
  const size_t leftOut = std::stoul(section->frames.back().substr(std::strlen("(at least ")));
  EXPECT_GE(leftOut,
            static_cast<size_t>(orbcam::platform::kCountedFrames - orbcam::platform::kMaxFrames));
  EXPECT_LT(leftOut, static_cast<size_t>(orbcam::platform::kCountedFrames));
}

// A thread deeper than the frames kept, asked together with a shallow one
// asked right after it: each record holds its own thread's frames alone,
// whichever handler writes first. Taken a few times, since the two handlers
// may run in either order.
TEST(BacktraceDeepStackCaptureTest, ADeepThreadLeavesTheFramesOfTheNextThreadAlone) {
  using orbcam::platform::ThreadStack;
  const ParkedThread deep(
      "bt-deep", [](ParkedThread* thread) { recurse(kDeep, [thread] { thread->park(); }); });
  // Started next, so most often listed and asked next.
  const ParkedThread shallow("bt-shallow", &parkedInTestExecutable);
  waitForState(deep.tid(), 'S');
  waitForState(shallow.tid(), 'S');
  std::vector<uintptr_t> first;
  for (int capture = 0; capture < 20; ++capture) {
    const orbcam::platform::ProcessStacks stacks = orbcam::platform::captureProcessStacks(0);
    const ThreadStack* deepStack = nullptr;
    const ThreadStack* shallowStack = nullptr;
    for (const ThreadStack& stack : stacks.threads) {
      if (stack.tid == deep.tid()) deepStack = &stack;
      if (stack.tid == shallow.tid()) shallowStack = &stack;
    }
    ASSERT_NE(deepStack, nullptr);
    ASSERT_NE(shallowStack, nullptr);
    ASSERT_EQ(deepStack->outcome, ThreadStack::Outcome::kCaptured);
    EXPECT_EQ(deepStack->pcs.size(), static_cast<size_t>(orbcam::platform::kMaxFrames));
    EXPECT_GT(deepStack->framesLeftOut, static_cast<size_t>(kDeep - orbcam::platform::kMaxFrames));
    ASSERT_EQ(shallowStack->outcome, ThreadStack::Outcome::kCaptured);
    ASSERT_FALSE(shallowStack->pcs.empty()) << "capture " << capture;
    EXPECT_LT(shallowStack->pcs.size(), static_cast<size_t>(orbcam::platform::kMaxFrames));
    EXPECT_EQ(shallowStack->exact.size(), shallowStack->pcs.size());
    EXPECT_EQ(shallowStack->framesLeftOut, 0U) << "capture " << capture;
    EXPECT_FALSE(shallowStack->framesLeftOutAtLeast);
    // Parked in the same place throughout: the same frames every time.
    if (capture == 0) first = shallowStack->pcs;
    EXPECT_EQ(shallowStack->pcs, first) << "capture " << capture;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, BacktraceDeepStackTest,
                         ::testing::Values(DeepCase{"OtherThread", &sectionOfParkedAt},
                                           DeepCase{"CallingThread", &sectionOfCallerAt}),
                         [](const ::testing::TestParamInfo<DeepCase>& info) {
                           return std::string(info.param.name);
                         });

// One of the two builds of the swap module, loaded, with a thread parked in
// its function; the thread returns and the module is unloaded at the end.
using ModuleCall = void (*)(void (*)(void*), void*);

class ModuleThread {
 public:
  explicit ModuleThread(const std::string& path)
      : mModule(::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {
    if (mModule == nullptr) return;
    sCall = reinterpret_cast<ModuleCall>(::dlsym(mModule, "backtraceSwapModuleCall"));
    auto function =
        reinterpret_cast<const char* (*)()>(::dlsym(mModule, "backtraceSwapModuleFunction"));
    if (sCall == nullptr || function == nullptr) return;
    mFunction = function();
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(sCall), &info) != 0) mBase = info.dli_fbase;
    mParked = std::make_unique<ParkedThread>("bt-swap", [](ParkedThread* thread) {
      sCall([](void* parked) { static_cast<ParkedThread*>(parked)->park(); }, thread);
      gSideEffect = gSideEffect + 1;
    });
  }
  ~ModuleThread() {
    mParked.reset();
    if (mModule != nullptr) ::dlclose(mModule);
  }
  ModuleThread(const ModuleThread&) = delete;
  ModuleThread& operator=(const ModuleThread&) = delete;

  bool running() const { return mParked != nullptr; }
  pid_t tid() const { return mParked->tid(); }
  const std::string& function() const { return mFunction; }
  const void* base() const { return mBase; }
  // Lets the thread return from the module; the module stays loaded.
  void endThread() { mParked.reset(); }

 private:
  static inline ModuleCall sCall = nullptr;
  void* mModule;
  std::string mFunction;
  const void* mBase = nullptr;
  std::unique_ptr<ParkedThread> mParked;
};

// A module with a build id, and one without: the id is the note's bytes,
// and a module without one is named all the same.
struct BuildIdCase {
  const char* name;
  const char* path;
  const char* idPart;  // what follows the function, as a regular expression
  const char* id;      // the note's bytes in hex, or "none"
};

void PrintTo(const BuildIdCase& id, std::ostream* out) {
  *out << id.name;
}

class BacktraceBuildIdTest : public ::testing::TestWithParam<BuildIdCase> {};

TEST_P(BacktraceBuildIdTest, FrameCarriesTheBytesOfTheModulesNote) {
  const ModuleThread module(GetParam().path);
  ASSERT_TRUE(module.running()) << ::dlerror();
  const Lines lines = backtraceHere();
  const std::vector<ThreadSection> sections = sectionsOf(lines);
  const ThreadSection* section = sectionOf(sections, module.tid());
  ASSERT_NE(section, nullptr) << ::testing::PrintToString(lines);
  EXPECT_THAT(frameWith(*section, module.function()),
              ContainsRegex(R"(^#[0-9]{2} pc 0x[0-9a-f]{16} )" + std::string(GetParam().path) +
                            R"( \(\(anonymous namespace\)::)" + module.function() +
                            R"(\(.*\)\+0x[0-9a-f]+\))" + GetParam().idPart +
                            R"( \[/.*BacktraceSwapModule\.cpp:[0-9]+\]$)"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BacktraceBuildIdTest,
    ::testing::Values(
        // The id begins with the bytes 00 01 02 ... 0f.
        BuildIdCase{"WithId", SWAP_MODULE_FIRST_PATH, " \\(BuildId: " SWAP_MODULE_FIRST_ID "\\)",
                    SWAP_MODULE_FIRST_ID},
        BuildIdCase{"WithoutId", SWAP_MODULE_PLAIN_PATH, "", "none"}),
    [](const ::testing::TestParamInfo<BuildIdCase>& info) { return std::string(info.param.name); });

// The objects as the loader maps them: sorted, page-aligned ranges that do
// not overlap, the program under its own path, and each module's build id
// the bytes of its note (none without one).
TEST_P(BacktraceBuildIdTest, TheLoadedObjectCarriesTheBytesOfItsNote) {
  const ModuleThread module(GetParam().path);
  ASSERT_TRUE(module.running()) << ::dlerror();
  const orbcam::platform::LoadedObjects loaded = orbcam::platform::loadedObjects();
  ASSERT_FALSE(loaded.objects.empty());
  const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  for (size_t i = 0; i < loaded.objects.size(); ++i) {
    const orbcam::platform::LoadedObject& object = loaded.objects[i];
    EXPECT_LT(object.start, object.end) << object.path;
    EXPECT_EQ(object.start % page, 0u) << object.path;
    EXPECT_FALSE(object.changedDuringCapture);
    if (i > 0) {
      EXPECT_LE(loaded.objects[i - 1].end, object.start) << object.path;
    }
  }
  const orbcam::platform::LoadedObject* found =
      loaded.find(reinterpret_cast<uintptr_t>(module.base()) + 1);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->path, GetParam().path);
  EXPECT_EQ(found->start, reinterpret_cast<uintptr_t>(module.base()));
  const std::string id = GetParam().id;
  EXPECT_EQ(hexOf(found->buildId), id == "none" ? "" : id);

  const orbcam::platform::LoadedObject* program =
      loaded.find(reinterpret_cast<uintptr_t>(&backtraceHere));
  ASSERT_NE(program, nullptr);
  EXPECT_EQ(program->path, std::filesystem::read_symlink("/proc/self/exe").string());
  EXPECT_GE(program->buildId.size(), 8u);
}

// A module without a build id loaded through a link of the same name: the
// loader names it by the link, the mappings by the file; it is the same
// module, and named.
TEST(BacktraceBuildIdTest, AModuleWithoutIdLoadedThroughALinkIsNamed) {
  const std::string directory = tempPath("link");
  std::filesystem::create_directories(directory);
  const std::string link =
      directory + "/" + std::filesystem::path(SWAP_MODULE_PLAIN_PATH).filename().string();
  std::filesystem::remove(link);
  std::filesystem::create_symlink(SWAP_MODULE_PLAIN_PATH, link);
  {
    const ModuleThread module(link);
    ASSERT_TRUE(module.running()) << ::dlerror();
    const Lines lines = backtraceHere();
    const std::vector<ThreadSection> sections = sectionsOf(lines);
    const ThreadSection* section = sectionOf(sections, module.tid());
    ASSERT_NE(section, nullptr);
    EXPECT_THAT(frameWith(*section, "libbacktrace_swap_module_plain"),
                HasSubstr("(anonymous namespace)::" + module.function()));
  }
  std::filesystem::remove_all(directory);
}

// A module without a build id whose file was deleted after it was loaded:
// the mappings name it with " (deleted)" after its path, and it is still
// the object recorded, not one replaced since.
TEST(BacktraceBuildIdTest, AModuleWithoutIdWhoseFileWasDeletedIsStillItself) {
  const std::string copy = tempPath("deleted-plain.so");
  std::filesystem::copy_file(SWAP_MODULE_PLAIN_PATH, copy,
                             std::filesystem::copy_options::overwrite_existing);
  const ModuleThread module(copy);
  ASSERT_TRUE(module.running()) << ::dlerror();
  std::filesystem::remove(copy);
  const Lines lines = backtraceHere();
  const std::vector<ThreadSection> sections = sectionsOf(lines);
  const ThreadSection* section = sectionOf(sections, module.tid());
  ASSERT_NE(section, nullptr) << ::testing::PrintToString(lines);
  // Bare, since its file is gone, under the name the mappings give it.
  EXPECT_THAT(frameWith(*section, copy),
              ContainsRegex("^#[0-9]{2} pc 0x[0-9a-f]{16} " + copy + R"( \(deleted\)$)"));
}

// A copy of the first swap module without its debug information, which is
// in a separate file under a build-id directory of the test's own.
class BacktraceDebugFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(mIdDirectory + "/" + std::string(kId, 2));
    std::filesystem::copy_file(SWAP_MODULE_FIRST_PATH, mCopy,
                               std::filesystem::copy_options::overwrite_existing);
    const std::string debugFile =
        mIdDirectory + "/" + std::string(kId, 2) + "/" + (kId + 2) + ".debug";
    ASSERT_EQ(
        std::system(
            ("'" OBJCOPY_PATH "' --only-keep-debug '" + mCopy + "' '" + debugFile + "'").c_str()),
        0);
    ASSERT_EQ(std::system(("'" STRIP_PATH "' --strip-debug '" + mCopy + "'").c_str()), 0);
  }
  void TearDown() override {
    orbcam::platform::setDebugDirectoryForTesting("");
    std::filesystem::remove_all(mDirectory);
  }

  static constexpr const char* kId = SWAP_MODULE_FIRST_ID;
  const std::string mDirectory = tempPath("debug-files");
  const std::string mIdDirectory = mDirectory + "/.build-id";
  const std::string mCopy = mDirectory + "/libstripped.so";
};

TEST_F(BacktraceDebugFileTest, LinesComeFromTheDebugFileFoundByTheBuildId) {
  const ModuleThread module(mCopy);
  ASSERT_TRUE(module.running()) << ::dlerror();
  // Without the directory: the function from the symbol table, no line.
  const ThreadSection* without = nullptr;
  const std::vector<ThreadSection> before = sectionsOf(backtraceHere());
  without = sectionOf(before, module.tid());
  ASSERT_NE(without, nullptr);
  const std::string bare = frameWith(*without, module.function());
  EXPECT_THAT(bare, AllOf(HasSubstr(mCopy + " ("), Not(HasSubstr(" ["))));

  orbcam::platform::setDebugDirectoryForTesting(mIdDirectory);
  const std::vector<ThreadSection> after = sectionsOf(backtraceHere());
  const ThreadSection* with = sectionOf(after, module.tid());
  ASSERT_NE(with, nullptr);
  EXPECT_THAT(frameWith(*with, module.function()),
              ContainsRegex(R"(\(BuildId: )" + std::string(kId) +
                            R"(\) \[/.*BacktraceSwapModule\.cpp:[0-9]+\]$)"));
}

// ---------------------------------------------------------------------------
// A module unloaded between the capture and the symbolization.

// Two builds of the swap module, with build ids and without.
struct SwapCase {
  const char* name;
  const char* first;
  const char* other;
};

void PrintTo(const SwapCase& swap, std::ostream* out) {
  *out << swap.name;
}

class BacktraceModuleChangeTest : public ::testing::TestWithParam<SwapCase> {};

TEST_P(BacktraceModuleChangeTest,
       AFrameOfAModuleUnloadedSinceTheCaptureIsNotNamedAfterItsSuccessor) {
  orbcam::platform::ProcessStacks stacks;
  orbcam::platform::ThreadStack captured;
  std::string firstFunction;
  const void* firstBase = nullptr;
  {
    ModuleThread first(GetParam().first);
    ASSERT_TRUE(first.running()) << ::dlerror();
    firstFunction = first.function();
    firstBase = first.base();
    stacks = orbcam::platform::captureProcessStacks(0);
    for (const orbcam::platform::ThreadStack& stack : stacks.threads) {
      if (stack.tid == first.tid()) captured = stack;
    }
    ASSERT_FALSE(captured.pcs.empty());
    // While the module is there, its frame is named after it.
    Lines now;
    orbcam::platform::appendFrameLines(captured, stacks.objects, Clock::now() + kGenerousWait,
                                       &now);
    EXPECT_THAT(::testing::PrintToString(now), HasSubstr(firstFunction));
  }
  // Unloaded; the other build is loaded, usually at the same address.
  const ModuleThread other(GetParam().other);
  ASSERT_TRUE(other.running()) << ::dlerror();
  ::testing::Test::RecordProperty("same_address", other.base() == firstBase ? "yes" : "no");
  Lines later;
  orbcam::platform::appendFrameLines(captured, stacks.objects, Clock::now() + kGenerousWait,
                                     &later);
  bool marked = false;
  for (const std::string& line : later) {
    EXPECT_THAT(line, AllOf(Not(HasSubstr(GetParam().other)), Not(HasSubstr(other.function())),
                            Not(HasSubstr(SWAP_MODULE_OTHER_ID))));
    if (line.find(GetParam().first) != std::string::npos) {
      EXPECT_THAT(line,
                  ContainsRegex(R"(^#[0-9]{2} pc 0x[0-9a-f]{16} )" + std::string(GetParam().first) +
                                R"( \(unloaded or replaced since the capture\)$)"));
      marked = true;
    }
  }
  EXPECT_TRUE(marked) << ::testing::PrintToString(later);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BacktraceModuleChangeTest,
    ::testing::Values(SwapCase{"WithBuildIds", SWAP_MODULE_FIRST_PATH, SWAP_MODULE_OTHER_PATH},
                      SwapCase{"WithoutBuildIds", SWAP_MODULE_PLAIN_PATH,
                               SWAP_MODULE_PLAINOTHER_PATH}),
    [](const ::testing::TestParamInfo<SwapCase>& info) { return std::string(info.param.name); });

// Frames checked against the objects recorded at the capture, without a
// capture: a pc in no object, in one that changed while the threads were
// captured, and in one that is mapped as recorded.
struct RecordedCase {
  const char* name;
  bool inObject;
  bool changedDuringCapture;
  const char* line;  // the frame's line after the offset, as a regular expression
};

void PrintTo(const RecordedCase& recorded, std::ostream* out) {
  *out << recorded.name;
}

class BacktraceRecordedObjectTest : public ::testing::TestWithParam<RecordedCase> {};

TEST_P(BacktraceRecordedObjectTest, FrameIsNamedOnlyAfterTheObjectRecordedAtItsAddress) {
  // The program's own object, as loaded now, and a pc inside it.
  const orbcam::platform::LoadedObjects now = orbcam::platform::loadedObjects();
  const auto pc = reinterpret_cast<uintptr_t>(&backtraceHere) + 4;
  const orbcam::platform::LoadedObject* program = now.find(pc);
  ASSERT_NE(program, nullptr);
  orbcam::platform::LoadedObjects recorded;
  if (GetParam().inObject) {
    recorded.objects.push_back(*program);
    recorded.objects.back().changedDuringCapture = GetParam().changedDuringCapture;
  }
  orbcam::platform::ThreadStack stack;
  stack.pcs = {pc};
  stack.exact = {true};
  Lines lines;
  orbcam::platform::appendFrameLines(stack, recorded, Clock::now() + kGenerousWait, &lines);
  ASSERT_EQ(lines.size(), 1u);
  char offset[32];
  std::snprintf(offset, sizeof(offset), "%016zx",
                static_cast<size_t>(pc - (GetParam().inObject ? program->start : 0)));
  EXPECT_THAT(lines[0], ContainsRegex("^#00 pc 0x" + std::string(offset) + " " +
                                      std::string(GetParam().line) + "$"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BacktraceRecordedObjectTest,
    ::testing::Values(
        RecordedCase{"InNoObject", false, false, "<unknown>"},
        RecordedCase{"InAnObjectChangedDuringTheCapture", true, true,
                     R"(/.*backtrace_test \(unloaded or replaced since the capture\))"},
        RecordedCase{"InTheObjectMappedAsRecorded", true, false,
                     R"(/.*backtrace_test \(backtraceHere.*\+0x4\) \(BuildId: [0-9a-f]+\).*)"}),
    [](const ::testing::TestParamInfo<RecordedCase>& info) {
      return std::string(info.param.name);
    });

__attribute__((noinline)) void neverCaptured() {
  gSideEffect = gSideEffect + 1;
}

// A frame reached once the time is spent keeps the bare form, and is
// counted; the same frame is looked up when there is time.
TEST(BacktraceRecordedObjectTest, FrameReachedAfterTheDeadlineIsNotLookedUp) {
  const orbcam::platform::LoadedObjects objects = orbcam::platform::loadedObjects();
  const auto pc = reinterpret_cast<uintptr_t>(&neverCaptured) + 2;
  const orbcam::platform::LoadedObject* program = objects.find(pc);
  ASSERT_NE(program, nullptr);
  orbcam::platform::ThreadStack stack;
  stack.pcs = {pc};
  stack.exact = {true};
  char offset[32];
  std::snprintf(offset, sizeof(offset), "%016zx", static_cast<size_t>(pc - program->start));
  Lines late;
  EXPECT_EQ(orbcam::platform::appendFrameLines(stack, objects, Clock::now() - kGenerousWait, &late),
            1u);
  EXPECT_EQ(late, Lines{"#00 pc 0x" + std::string(offset) + " " + program->path});
  Lines inTime;
  EXPECT_EQ(
      orbcam::platform::appendFrameLines(stack, objects, Clock::now() + kGenerousWait, &inTime),
      0u);
  ASSERT_EQ(inTime.size(), 1u);
  EXPECT_THAT(inTime[0], HasSubstr("neverCaptured"));
}

// A backtrace whose time was spent before its lookups began: every frame
// not described before keeps the bare form, and a last line says how many
// they were and which limit was spent; with the real limit the same frames
// are named.
TEST(BacktraceTimeLimitTest, FramesReachedOnceTheLimitIsSpentAreBareAndCounted) {
  const ParkedThread parked("bt-parked", &parkedInTestExecutable);
  orbcam::platform::setDebugDirectoryForTesting("");  // drops the frames described so far
  orbcam::platform::setBacktraceTimeLimitForTesting(std::chrono::milliseconds(1));
  const Lines lines = backtraceHere();
  orbcam::platform::setBacktraceTimeLimitForTesting(kGenerousWait);
  ASSERT_GE(lines.size(), 2u);
  const std::regex bare(R"(^#[0-9]{2,} pc 0x[0-9a-f]{16} /[^ ]+$)");
  size_t bareFrames = 0;
  for (size_t i = 1; i + 1 < lines.size(); ++i) {
    if (!isPhysicalFrame(lines[i])) continue;
    if (lines[i].find("<unknown>") != std::string::npos) continue;
    EXPECT_TRUE(std::regex_match(lines[i], bare)) << lines[i];
    ++bareFrames;
  }
  EXPECT_GT(bareFrames, 2u);
  EXPECT_EQ(lines.back(),
            "(" + std::to_string(bareFrames) +
                " frames not looked up: the backtrace's time limit (1 ms) was spent)");

  const std::vector<ThreadSection> sections = sectionsOf(backtraceHere());
  const ThreadSection* other = sectionOf(sections, parked.tid());
  ASSERT_NE(other, nullptr);
  EXPECT_NE(frameWith(*other, "parkedInTestExecutable"), "");

  // Frames described before are kept and named after the limit too; only
  // the new ones are counted: here the return to this second call, alone
  // (once the state's thread is back in its idle wait, where it was).
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  orbcam::platform::setBacktraceTimeLimitForTesting(std::chrono::milliseconds(1));
  const Lines few = backtraceHere();
  orbcam::platform::setBacktraceTimeLimitForTesting(kGenerousWait);
  size_t fewBare = 0;
  for (size_t i = 1; i < few.size(); ++i) {
    fewBare += isPhysicalFrame(few[i]) && std::regex_match(few[i], bare) ? 1 : 0;
  }
  ASSERT_GE(fewBare, 1u) << ::testing::PrintToString(few);
  EXPECT_EQ(few.back(), "(" + std::to_string(fewBare) +
                            " frames not looked up: the backtrace's time limit (1 ms) was spent)");
  const std::vector<ThreadSection> fewSections = sectionsOf(few);
  const ThreadSection* stillNamed = sectionOf(fewSections, parked.tid());
  ASSERT_NE(stillNamed, nullptr);
  EXPECT_NE(frameWith(*stillNamed, "parkedInTestExecutable"), "");
}

// The real limit, 400 ms, is far more than a warmed backtrace of a few
// threads takes: its frames are named, and nothing is left unlooked-up (a
// limit taken for none would leave every frame bare).
TEST(BacktraceTimeLimitTest, AWarmedBacktraceOfAFewThreadsIsNamedWithinTheRealLimit) {
  const ParkedThread parked("bt-parked", &parkedInTestExecutable);
  backtraceHere();
  const ScopedRealTimeLimit realLimit;
  // A busy machine may take the time once; not three times over.
  bool named = false;
  Lines lines;
  for (int attempt = 0; attempt < 3 && !named; ++attempt) {
    lines = backtraceHere();
    const std::vector<ThreadSection> sections = sectionsOf(lines);
    const ThreadSection* own = sectionOf(sections, ::gettid());
    named = own != nullptr && !own->frames.empty() &&
            own->frames[0].find("backtraceHere") != std::string::npos &&
            lines.back().find("not looked up") == std::string::npos;
  }
  EXPECT_TRUE(named) << ::testing::PrintToString(lines);
}

__attribute__((noinline)) void firstInstructionKnown() {
  gSideEffect = gSideEffect + 1;
}

// A return address is looked up at the call before it, an interrupted pc
// at itself: the same address is two frames, and the next one a third.
TEST(BacktraceRecordedObjectTest, AReturnAddressIsLookedUpAtTheCallBeforeIt) {
  const orbcam::platform::LoadedObjects objects = orbcam::platform::loadedObjects();
  const auto start = reinterpret_cast<uintptr_t>(&firstInstructionKnown);
  orbcam::platform::ThreadStack stack;
  stack.pcs = {start, start, start + 1};
  stack.exact = {true, false, false};
  Lines lines;
  orbcam::platform::appendFrameLines(stack, objects, Clock::now() + kGenerousWait, &lines);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[0], HasSubstr("firstInstructionKnown()+0x0)"));
  // Returns to the first instruction: called from what comes before it.
  EXPECT_THAT(lines[1], Not(HasSubstr("firstInstructionKnown")));
  EXPECT_THAT(lines[2], HasSubstr("firstInstructionKnown()+0x1)"));
  EXPECT_NE(lines[2].substr(4, 21), lines[0].substr(4, 21));  // "pc 0x" and the offset
}

// A frame's line, byte for byte: the offset in the module, its path, the
// function with the offset in it, the build id of the object's note, and
// the source line.
TEST(BacktraceRecordedObjectTest, AFrameLineIsExactlyOffsetModuleFunctionBuildIdAndLine) {
  const orbcam::platform::LoadedObjects objects = orbcam::platform::loadedObjects();
  const auto start = reinterpret_cast<uintptr_t>(&firstInstructionKnown);
  const orbcam::platform::LoadedObject* program = objects.find(start);
  ASSERT_NE(program, nullptr);
  ASSERT_FALSE(program->buildId.empty());
  orbcam::platform::ThreadStack stack;
  stack.pcs = {start + 2, start + 3};
  stack.exact = {true, false};
  Lines lines;
  orbcam::platform::appendFrameLines(stack, objects, Clock::now() + kGenerousWait, &lines);
  ASSERT_EQ(lines.size(), 2u);
  for (size_t i = 0; i < lines.size(); ++i) {
    char head[64];
    std::snprintf(head, sizeof(head), "#%02zu pc 0x%016zx ", i,
                  static_cast<size_t>(stack.pcs[i] - program->start));
    // A return address is looked up at the byte before it, and its offset
    // is the return address's own.
    const std::string expected =
        std::string(head) + program->path + " ((anonymous namespace)::firstInstructionKnown()+0x" +
        std::to_string(2 + i) + ") (BuildId: " + hexOf(program->buildId) + ")";
    EXPECT_EQ(lines[i].substr(0, expected.size()), expected);
    EXPECT_THAT(lines[i].substr(std::min(expected.size(), lines[i].size())),
                ContainsRegex(R"(^ \[/.*backtrace_test\.cc:[0-9]+\]$)"));
  }
}

// The object recorded at a frame's address against the module found there
// now: the same build id where the object has one (all its bytes, no more,
// no fewer), else the same start and file name; another is not named.
struct RecordedMatchCase {
  const char* name;
  std::function<void(orbcam::platform::LoadedObject*)> change;  // of the object as loaded
  bool named;
};

void PrintTo(const RecordedMatchCase& match, std::ostream* out) {
  *out << match.name;
}

class BacktraceRecordedMatchTest : public ::testing::TestWithParam<RecordedMatchCase> {};

TEST_P(BacktraceRecordedMatchTest, AFrameIsNamedOnlyWhenTheModuleFoundIsTheObjectRecorded) {
  const orbcam::platform::LoadedObjects now = orbcam::platform::loadedObjects();
  const auto pc = reinterpret_cast<uintptr_t>(&firstInstructionKnown) + 1;
  const orbcam::platform::LoadedObject* program = now.find(pc);
  ASSERT_NE(program, nullptr);
  ASSERT_FALSE(program->buildId.empty());
  orbcam::platform::LoadedObjects recorded;
  recorded.objects.push_back(*program);
  GetParam().change(&recorded.objects.back());
  const orbcam::platform::LoadedObject& object = recorded.objects.back();
  ASSERT_EQ(recorded.find(pc), &object);
  orbcam::platform::ThreadStack stack;
  stack.pcs = {pc};
  stack.exact = {true};
  Lines lines;
  orbcam::platform::appendFrameLines(stack, recorded, Clock::now() + kGenerousWait, &lines);
  ASSERT_EQ(lines.size(), 1u);
  if (GetParam().named) {
    EXPECT_THAT(lines[0], HasSubstr("firstInstructionKnown()+0x1) (BuildId: "));
  } else {
    char head[64];
    std::snprintf(head, sizeof(head), "#00 pc 0x%016zx ", static_cast<size_t>(pc - object.start));
    EXPECT_EQ(lines[0], head + object.path + " (unloaded or replaced since the capture)");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BacktraceRecordedMatchTest,
    ::testing::Values(
        RecordedMatchCase{"TheSameBuildId", [](orbcam::platform::LoadedObject*) {}, true},
        RecordedMatchCase{"ABuildIdWithOneByteChanged",
                          [](orbcam::platform::LoadedObject* object) {
                            object->buildId.back() = static_cast<char>(~object->buildId.back());
                          },
                          false},
        RecordedMatchCase{"ABuildIdWithAByteMore",
                          [](orbcam::platform::LoadedObject* object) { object->buildId += '\0'; },
                          false},
        RecordedMatchCase{
            "ABuildIdWithAByteLess",
            [](orbcam::platform::LoadedObject* object) { object->buildId.pop_back(); }, false},
        RecordedMatchCase{"NoBuildIdTheSameStartAndFile",
                          [](orbcam::platform::LoadedObject* object) { object->buildId.clear(); },
                          true},
        RecordedMatchCase{"NoBuildIdTheSameFileNameElsewhere",
                          [](orbcam::platform::LoadedObject* object) {
                            object->buildId.clear();
                            object->path = "/elsewhere/" +
                                           std::filesystem::path(object->path).filename().string();
                          },
                          true},
        RecordedMatchCase{"NoBuildIdAnotherFileName",
                          [](orbcam::platform::LoadedObject* object) {
                            object->buildId.clear();
                            object->path += "-other";
                          },
                          false},
        RecordedMatchCase{"NoBuildIdAnotherStart",
                          [](orbcam::platform::LoadedObject* object) {
                            object->buildId.clear();
                            object->start -= static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
                          },
                          false}),
    [](const ::testing::TestParamInfo<RecordedMatchCase>& info) {
      return std::string(info.param.name);
    });

TEST(BacktraceRecordedObjectTest, AnObjectInPlaceThroughoutIsPreferredToOneThatChanged) {
  orbcam::platform::LoadedObjects objects;
  orbcam::platform::LoadedObject gone;
  gone.path = "/gone.so";
  gone.start = 0x1000;
  gone.end = 0x3000;
  gone.changedDuringCapture = true;
  orbcam::platform::LoadedObject stayed;
  stayed.path = "/stayed.so";
  stayed.start = 0x2000;
  stayed.end = 0x4000;
  objects.objects = {gone, stayed};
  EXPECT_EQ(objects.find(0x0fff), nullptr);
  EXPECT_EQ(objects.find(0x1000)->path, "/gone.so");
  EXPECT_EQ(objects.find(0x2000)->path, "/stayed.so");
  EXPECT_EQ(objects.find(0x3fff)->path, "/stayed.so");
  EXPECT_EQ(objects.find(0x4000), nullptr);
}

// ---------------------------------------------------------------------------
// The capture's own record of each thread.

// What the kernel says of each thread is what the capture records: its
// name and its state, the calling thread's too (running, since it reads its
// own status), each thread once and in id order.
TEST(BacktraceCaptureTest, EachThreadIsRecordedOnceWithItsNameAndStateInIdOrder) {
  const ParkedThread parked("bt-parked", &parkedInTestExecutable);
  ASSERT_EQ(waitForState(parked.tid(), 'S'), 'S');
  const orbcam::platform::ProcessStacks stacks = orbcam::platform::captureProcessStacks(0);
  EXPECT_EQ(stacks.threadsNotListed, 0u);
  const orbcam::platform::ThreadStack* own = nullptr;
  const orbcam::platform::ThreadStack* other = nullptr;
  for (size_t i = 0; i < stacks.threads.size(); ++i) {
    const orbcam::platform::ThreadStack& stack = stacks.threads[i];
    if (i > 0) {
      EXPECT_LT(stacks.threads[i - 1].tid, stack.tid);
    }
    if (stack.tid == ::gettid()) own = &stack;
    if (stack.tid == parked.tid()) other = &stack;
  }
  ASSERT_NE(own, nullptr);
  std::ifstream comm("/proc/self/task/" + std::to_string(::gettid()) + "/comm");
  std::string name;
  std::getline(comm, name);
  EXPECT_TRUE(own->calling);
  EXPECT_EQ(own->name, name);
  EXPECT_EQ(own->state, 'R');
  EXPECT_EQ(own->outcome, orbcam::platform::ThreadStack::Outcome::kCaptured);
  EXPECT_FALSE(own->pcs.empty());
  ASSERT_NE(other, nullptr);
  EXPECT_FALSE(other->calling);
  EXPECT_EQ(other->name, "bt-parked");
  EXPECT_EQ(other->state, 'S');
  EXPECT_EQ(other->outcome, orbcam::platform::ThreadStack::Outcome::kCaptured);
  EXPECT_FALSE(other->pcs.empty());
}

// No descriptor can be opened by the capturing thread, so the list of
// threads cannot be read: the calling thread is recorded all the same,
// alone and with its frames.
TEST(BacktraceCaptureTest, WithoutTheListOfThreadsTheCallingThreadIsRecordedAlone) {
  const ParkedThread parked("bt-parked", &parkedInTestExecutable);
  orbcam::platform::ProcessStacks stacks;
  pid_t caller = 0;
  const bool refused = orbcam::testing::runRefusing(SYS_openat, EMFILE, [&] {
    caller = ::gettid();
    stacks = orbcam::platform::captureProcessStacks(0);
  });
  if (!refused) GTEST_SKIP() << "no system call can be refused here";
  ASSERT_EQ(stacks.threads.size(), 1u);
  EXPECT_EQ(stacks.threads[0].tid, caller);
  EXPECT_TRUE(stacks.threads[0].calling);
  EXPECT_EQ(stacks.threads[0].outcome, orbcam::platform::ThreadStack::Outcome::kCaptured);
  EXPECT_FALSE(stacks.threads[0].pcs.empty());
  EXPECT_EQ(stacks.threadsNotListed, 0u);
}

// Runs `body` on a thread of its own that can open directories but no
// other file: the list of threads can be read, their status files not.
// Returns false, running nothing, where no such filter can be installed.
bool runWithoutOpeningFiles(const std::function<void()>& body) {
  return orbcam::testing::runRefusingWithoutFlags(SYS_openat, 2, static_cast<uint32_t>(O_DIRECTORY),
                                                  EACCES, body);
}

// A thread whose status cannot be read, as one that ended between the
// listing and the look, is recorded as exited and not asked; the calling
// thread keeps its frames.
TEST(BacktraceCaptureTest, AThreadWhoseStatusCannotBeReadIsRecordedAsExited) {
  using Outcome = orbcam::platform::ThreadStack::Outcome;
  const ParkedThread parked("bt-parked", &parkedInTestExecutable);
  orbcam::platform::ProcessStacks stacks;
  pid_t caller = 0;
  if (!runWithoutOpeningFiles([&] {
        caller = ::gettid();
        stacks = orbcam::platform::captureProcessStacks(0);
      })) {
    GTEST_SKIP() << "no system call can be refused here";
  }
  bool sawParked = false;
  for (const orbcam::platform::ThreadStack& stack : stacks.threads) {
    if (stack.tid == caller) {
      EXPECT_EQ(stack.outcome, Outcome::kCaptured);
      EXPECT_FALSE(stack.pcs.empty());
      continue;
    }
    sawParked = sawParked || stack.tid == parked.tid();
    EXPECT_EQ(stack.outcome, Outcome::kExited) << stack.tid;
    EXPECT_TRUE(stack.pcs.empty()) << stack.tid;
  }
  EXPECT_TRUE(sawParked);
}

// A build id in a note aligned on 8 bytes, after a note whose name is
// padded: the note's fields are found at the offsets of that alignment.
TEST(BacktraceBuildIdTest, AnIdInANoteAlignedOnEightBytesIsFound) {
  void* module = ::dlopen(ALIGNED_NOTE_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << ::dlerror();
  Dl_info info{};
  ASSERT_NE(::dladdr(::dlsym(module, "alignedNoteModuleFunction"), &info), 0);
  const orbcam::platform::LoadedObjects loaded = orbcam::platform::loadedObjects();
  const orbcam::platform::LoadedObject* found =
      loaded.find(reinterpret_cast<uintptr_t>(info.dli_fbase) + 1);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->path, ALIGNED_NOTE_MODULE_PATH);
  EXPECT_EQ(hexOf(found->buildId), "a1a2a3a4a5a6a7a8");
  ::dlclose(module);
}

size_t virtualBytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmSize:", 0) == 0) return std::stoul(line.substr(7)) * 1024;
  }
  return 0;
}

// The frames' storage is reserved by a capture and given back to the
// system: the process's address space shrinks by at least the frames of
// the most threads listed.
TEST(BacktraceCaptureTest, TheFramesStorageIsGivenBackToTheSystem) {
  const ParkedThread parked("bt-parked", &parkedInTestExecutable);
  orbcam::platform::captureProcessStacks(0);
  ASSERT_TRUE(orbcam::platform::captureStorageReserved());
  const size_t reserved = virtualBytes();
  orbcam::platform::releaseCaptureStorage();
  EXPECT_FALSE(orbcam::platform::captureStorageReserved());
  const size_t given = virtualBytes();
  EXPECT_GE(reserved, given + orbcam::platform::kMaxThreads * orbcam::platform::kMaxFrames *
                                  sizeof(uintptr_t))
      << reserved << " " << given;
}

// The calling thread is not interrupted: at any depth each of its frames
// is a return address, and those below the kept ones are counted.
TEST(BacktraceCaptureTest, TheCallersFramesAreReturnAddressesAtAnyDepth) {
  orbcam::platform::ProcessStacks stacks;
  recurse(kDeep, [&stacks] { stacks = orbcam::platform::captureProcessStacks(0); });
  const orbcam::platform::ThreadStack* own = nullptr;
  for (const orbcam::platform::ThreadStack& stack : stacks.threads) {
    if (stack.calling) own = &stack;
  }
  ASSERT_NE(own, nullptr);
  ASSERT_EQ(own->pcs.size(), static_cast<size_t>(orbcam::platform::kMaxFrames));
  ASSERT_EQ(own->exact.size(), own->pcs.size());
  for (size_t i = 0; i < own->exact.size(); ++i) EXPECT_FALSE(own->exact[i]) << i;
  EXPECT_GT(own->framesLeftOut, static_cast<size_t>(kDeep - orbcam::platform::kMaxFrames));
  EXPECT_FALSE(own->framesLeftOutAtLeast);
}

// A thread whose answer is held in the middle of its writing: it parks
// below a page of its stack that it does not touch while parked, and that
// page is taken away, to be given back by this test (through a
// userfaultfd). The unwind of its handler, which reads the page, waits
// there with its slot claimed until then.
#ifndef UFFD_USER_MODE_ONLY
#define UFFD_USER_MODE_ONLY 1
#endif
std::atomic<uintptr_t> gHeldTop{0};
std::atomic<uintptr_t> gHeldBottom{0};
constexpr size_t kHeldPad = 1024;

int heldDepth() {
  // Three pages of frames between the top and the bottom, whatever the
  // page size.
  return static_cast<int>(3 * static_cast<size_t>(::sysconf(_SC_PAGESIZE)) / kHeldPad) + 4;
}

__attribute__((noinline)) void descendBelowAPage(ParkedThread* thread, int depth) {
  volatile char* pad = static_cast<volatile char*>(alloca(kHeldPad));
  pad[0] = static_cast<char>(depth);
  const auto frame = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  if (depth == 1) gHeldTop.store(frame);
  if (depth < heldDepth()) {
    descendBelowAPage(thread, depth + 1);
  } else {
    gHeldBottom.store(frame);
    thread->park();
  }
  gSideEffect = gSideEffect + pad[0];  // no tail call: each frame stays
}

// Copies another thread's stack, whose shadow a sanitizer's runtime keeps
// for that thread's own frames.
__attribute__((no_sanitize("address", "thread"))) void copyStack(const volatile char* from,
                                                                 size_t size, char* to) {
  for (size_t i = 0; i < size; ++i) to[i] = from[i];
}

class HeldAnswer {
 public:
  HeldAnswer() : mThread("bt-held", [](ParkedThread* thread) { descendBelowAPage(thread, 1); }) {
    const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    const uintptr_t bottom = gHeldBottom.load();
    const uintptr_t top = gHeldTop.load();
    mPage = (bottom + kHeldPad + page - 1) & ~(page - 1);
    mSize = static_cast<size_t>(page);
    if (mPage + page + kHeldPad > top) return;
    mFd =
        static_cast<int>(::syscall(SYS_userfaultfd, O_CLOEXEC | O_NONBLOCK | UFFD_USER_MODE_ONLY));
    if (mFd < 0) mFd = static_cast<int>(::syscall(SYS_userfaultfd, O_CLOEXEC | O_NONBLOCK));
    if (mFd < 0) return;
    uffdio_api api{};
    api.api = UFFD_API;
    uffdio_register range{};
    range.range = {mPage, mSize};
    range.mode = UFFDIO_REGISTER_MODE_MISSING;
    mSaved.resize(mSize);
    copyStack(reinterpret_cast<const volatile char*>(mPage), mSize, mSaved.data());
    if (::ioctl(mFd, UFFDIO_API, &api) != 0 || ::ioctl(mFd, UFFDIO_REGISTER, &range) != 0 ||
        ::madvise(reinterpret_cast<void*>(mPage), mSize, MADV_DONTNEED) != 0) {
      giveBack();
      return;
    }
    mHolding = true;
  }
  ~HeldAnswer() { giveBack(); }
  HeldAnswer(const HeldAnswer&) = delete;
  HeldAnswer& operator=(const HeldAnswer&) = delete;

  bool holding() const { return mHolding; }
  pid_t tid() const { return mThread.tid(); }
  // Whether something waits for the page now.
  bool waitedFor() const {
    pollfd ready{mFd, POLLIN, 0};
    return mFd >= 0 && ::poll(&ready, 1, 0) == 1;
  }
  // The page comes back as it was, and the unwind goes on.
  void giveBack() {
    if (mFd < 0) return;
    if (mHolding) {
      uffdio_copy copy{};
      copy.dst = mPage;
      copy.src = reinterpret_cast<uintptr_t>(mSaved.data());
      copy.len = mSize;
      ::ioctl(mFd, UFFDIO_COPY, &copy);
      mHolding = false;
    }
    ::close(mFd);
    mFd = -1;
  }

 private:
  ParkedThread mThread;
  uintptr_t mPage = 0;
  size_t mSize = 0;
  std::vector<char> mSaved;
  int mFd = -1;
  bool mHolding = false;
};

const orbcam::platform::ThreadStack* stackOf(const orbcam::platform::ProcessStacks& stacks,
                                             pid_t tid) {
  for (const orbcam::platform::ThreadStack& stack : stacks.threads) {
    if (stack.tid == tid) return &stack;
  }
  return nullptr;
}

// The capture gives up on an answer that is still being written when its
// time is spent; the frames' storage is kept until the late answer is
// written (a late answer never writes into storage given back), and the
// next capture takes the slot back and captures the thread whole.
TEST(BacktraceCaptureTest, AnAnswerStillBeingWrittenKeepsTheStorageUntilItIsDone) {
  using Outcome = orbcam::platform::ThreadStack::Outcome;
  HeldAnswer held;
  if (!held.holding()) GTEST_SKIP() << "no userfaultfd to hold a page of a thread's stack";
  const ParkedThread parked("bt-parked", &parkedInTestExecutable);
  const orbcam::platform::ProcessStacks stacks = orbcam::platform::captureProcessStacks(0);
  ASSERT_TRUE(held.waitedFor()) << "the answer was not held";
  const orbcam::platform::ThreadStack* late = stackOf(stacks, held.tid());
  ASSERT_NE(late, nullptr);
  EXPECT_EQ(late->outcome, Outcome::kNoAnswer);
  EXPECT_TRUE(late->pcs.empty());
  const orbcam::platform::ThreadStack* other = stackOf(stacks, parked.tid());
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(other->outcome, Outcome::kCaptured);
  EXPECT_FALSE(other->pcs.empty());

  // A capture meanwhile leaves the slot alone: the thread, inside its
  // handler, blocks the signal, and the others are captured.
  const orbcam::platform::ProcessStacks during = orbcam::platform::captureProcessStacks(0);
  const orbcam::platform::ThreadStack* writing = stackOf(during, held.tid());
  ASSERT_NE(writing, nullptr);
  EXPECT_EQ(writing->outcome, Outcome::kBlocksSignal);
  const orbcam::platform::ThreadStack* meanwhile = stackOf(during, parked.tid());
  ASSERT_NE(meanwhile, nullptr);
  EXPECT_EQ(meanwhile->outcome, Outcome::kCaptured);
  EXPECT_FALSE(meanwhile->pcs.empty());

  orbcam::platform::releaseCaptureStorage();
  EXPECT_TRUE(orbcam::platform::captureStorageReserved()) << "given back under a late answer";
  held.giveBack();
  const auto end = Clock::now() + kGenerousWait;
  bool givenBack = false;
  while (!givenBack && Clock::now() < end) {
    orbcam::platform::releaseCaptureStorage();
    givenBack = !orbcam::platform::captureStorageReserved();
    if (!givenBack) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_TRUE(givenBack) << "the late answer was never done";

  const orbcam::platform::ProcessStacks again = orbcam::platform::captureProcessStacks(0);
  const orbcam::platform::ThreadStack* whole = stackOf(again, held.tid());
  ASSERT_NE(whole, nullptr);
  EXPECT_EQ(whole->outcome, Outcome::kCaptured);
  EXPECT_GT(whole->pcs.size(), static_cast<size_t>(heldDepth()));
}

// ---------------------------------------------------------------------------
// The bound, and the signal's action.

static_assert(VIVez::Utils::Backtrace::kTimeLimit < VIVez::kDebuggeeWait,
              "a backtrace fits inside the wait for the module debug");

// Every thread of the crowd listed: with its frames, or as blocking the
// signal for the first `blocking`; and every thread without frames with
// the reason.
void expectCrowdListed(const ThreadCrowd& crowd, int count, int blocking, const Lines& lines) {
  const std::vector<ThreadSection> sections = sectionsOf(lines);
  int blockingListed = 0;
  int captured = 0;
  for (int i = 0; i < count; ++i) {
    const ThreadSection* section = sectionOf(sections, crowd.tid(i));
    ASSERT_NE(section, nullptr) << crowd.tid(i);
    if (i < blocking) {
      blockingListed +=
          section->header.find(": not answering: it blocks signal ") != std::string::npos ? 1 : 0;
    } else {
      captured += section->frames.empty() ? 0 : 1;
    }
  }
  if (!underEmulation()) {
    EXPECT_EQ(blockingListed, blocking);
    EXPECT_EQ(captured, count - blocking);
  }
  for (const ThreadSection& section : sections) {
    if (section.frames.empty()) {
      EXPECT_THAT(section.header, HasSubstr(": ")) << section.header;
    }
  }
}

TEST(BacktraceBoundTest, AThousandThreadsManyBlockingTheSignalAreListedInsideTheDebuggeesWait) {
  // Under user-mode emulation, whose code runs many times slower, a fifth.
  const int kThreads = underEmulation() ? 200 : 1000;
  constexpr int kBlocking = 150;
  const ScopedRealTimeLimit realLimit;
  const ThreadCrowd crowd(kThreads, kBlocking);
  // Threads start and end throughout.
  std::atomic<bool> stop{false};
  std::thread churn([&stop] {
    while (!stop.load()) std::thread([] {}).join();
  });

  const auto start = Clock::now();
  const Lines lines = backtraceHere();
  const auto took = Clock::now() - start;
  expectCrowdListed(crowd, kThreads, kBlocking, lines);
  EXPECT_LT(took, kOldLimit);

  // Through the module debug, within its wait for a debuggee: the reply
  // holds the backtrace. Sanitizers and emulators make each line many
  // times dearer than the wait allows for; on a busy machine one of three
  // tries is enough (a backtrace that overruns does so every time).
  if (!kUnderSanitizer && !underEmulation()) {
    bool inTime = false;
    Lines printed;
    for (int attempt = 0; attempt < 3 && !inTime; ++attempt) {
      auto printer = std::make_shared<orbcam::debug::testing::RecordingPrinter>();
      VIVez::IDebuggeeManager::get()->debug(printer, {"--module", "debug", "--backtrace"});
      printed = printer->lines();
      inTime = std::none_of(printed.begin(), printed.end(), [](const std::string& line) {
        return line.find("timeout") != std::string::npos;
      });
    }
    EXPECT_TRUE(inTime) << ::testing::PrintToString(printed);
    if (inTime) expectCrowdListed(crowd, kThreads, kBlocking, printed);
  }
  stop.store(true);
  churn.join();
}

// A module loaded while the threads are being captured (a stuck thread
// holds the capture for its 250 ms): the objects that stayed name their
// frames, and only what changed is in doubt.
TEST(BacktraceBoundTest, AModuleLoadedDuringTheCaptureLeavesTheOtherFramesNamed) {
  if (const char* reason = skipStuckThreads()) GTEST_SKIP() << reason;
  gChildRelease.store(0);
  auto stuck = std::make_unique<ParkedThread>("bt-stuck", &parkInTheKernel);
  ASSERT_EQ(waitForState(stuck->tid(), 'D'), 'D');
  const ParkedThread parked("bt-parked", &parkedInTestExecutable);
  void* loaded = nullptr;
  std::thread loader([&loaded] {
    std::this_thread::sleep_for(orbcam::platform::kThreadWait / 2);
    loaded = ::dlopen(SWAP_MODULE_OTHER_PATH, RTLD_NOW | RTLD_LOCAL);
  });
  const Lines lines = backtraceHere();
  loader.join();
  ASSERT_NE(loaded, nullptr);
  const std::vector<ThreadSection> sections = sectionsOf(lines);
  const ThreadSection* own = sectionOf(sections, ::gettid());
  ASSERT_NE(own, nullptr);
  EXPECT_THAT(own->frames.at(0), HasSubstr("backtraceHere"));
  const ThreadSection* other = sectionOf(sections, parked.tid());
  ASSERT_NE(other, nullptr);
  EXPECT_NE(frameWith(*other, "parkedInTestExecutable"), "") << ::testing::PrintToString(lines);
  for (const std::string& line : lines) EXPECT_THAT(line, Not(HasSubstr("unloaded or replaced")));
  releaseStuckChildren();
  stuck.reset();
  ::dlclose(loaded);
  backtraceHere();  // takes the handler away, nothing being pending
}

// The objects recorded with such a capture: those mapped throughout are
// unmarked, and one loaded meanwhile is there, marked as changed.
TEST(BacktraceBoundTest, AModuleLoadedDuringTheCaptureIsRecordedAsChanged) {
  if (const char* reason = skipStuckThreads()) GTEST_SKIP() << reason;
  // Another module without a build id stays loaded throughout: only its
  // place and path tell the two apart.
  void* staying = ::dlopen(SWAP_MODULE_PLAINOTHER_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(staying, nullptr) << ::dlerror();
  gChildRelease.store(0);
  auto stuck = std::make_unique<ParkedThread>("bt-stuck", &parkInTheKernel);
  ASSERT_EQ(waitForState(stuck->tid(), 'D'), 'D');
  void* loaded = nullptr;
  std::thread loader([&loaded] {
    std::this_thread::sleep_for(orbcam::platform::kThreadWait / 2);
    loaded = ::dlopen(SWAP_MODULE_PLAIN_PATH, RTLD_NOW | RTLD_LOCAL);
  });
  const orbcam::platform::ProcessStacks stacks = orbcam::platform::captureProcessStacks(0);
  loader.join();
  ASSERT_NE(loaded, nullptr);
  bool sawProgram = false;
  bool sawModule = false;
  bool sawStaying = false;
  const std::string program = std::filesystem::read_symlink("/proc/self/exe").string();
  for (const orbcam::platform::LoadedObject& object : stacks.objects.objects) {
    if (object.path == program) {
      sawProgram = true;
      EXPECT_FALSE(object.changedDuringCapture);
    }
    if (object.path == SWAP_MODULE_PLAIN_PATH) {
      sawModule = true;
      EXPECT_TRUE(object.changedDuringCapture);
    }
    if (object.path == SWAP_MODULE_PLAINOTHER_PATH) {
      sawStaying = true;
      EXPECT_FALSE(object.changedDuringCapture);
    }
  }
  EXPECT_TRUE(sawProgram);
  EXPECT_TRUE(sawModule);
  EXPECT_TRUE(sawStaying);
  for (size_t i = 1; i < stacks.objects.objects.size(); ++i) {
    EXPECT_LE(stacks.objects.objects[i - 1].start, stacks.objects.objects[i].start);
  }
  releaseStuckChildren();
  stuck.reset();
  ::dlclose(loaded);
  ::dlclose(staying);
  backtraceHere();  // takes the handler away, nothing being pending
}

// A module unloaded while the threads are being captured is recorded as
// changed; the program, there throughout, is not.
TEST(BacktraceBoundTest, AModuleUnloadedDuringTheCaptureIsRecordedAsChanged) {
  if (const char* reason = skipStuckThreads()) GTEST_SKIP() << reason;
  void* unloading = ::dlopen(SWAP_MODULE_PLAIN_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(unloading, nullptr) << ::dlerror();
  gChildRelease.store(0);
  auto stuck = std::make_unique<ParkedThread>("bt-stuck", &parkInTheKernel);
  ASSERT_EQ(waitForState(stuck->tid(), 'D'), 'D');
  std::thread unloader([unloading] {
    std::this_thread::sleep_for(orbcam::platform::kThreadWait / 2);
    ::dlclose(unloading);
  });
  const orbcam::platform::ProcessStacks stacks = orbcam::platform::captureProcessStacks(0);
  unloader.join();
  const std::string program = std::filesystem::read_symlink("/proc/self/exe").string();
  bool sawModule = false;
  for (const orbcam::platform::LoadedObject& object : stacks.objects.objects) {
    if (object.path == program) {
      EXPECT_FALSE(object.changedDuringCapture);
    }
    if (object.path == SWAP_MODULE_PLAIN_PATH) {
      sawModule = true;
      EXPECT_TRUE(object.changedDuringCapture);
    }
  }
  EXPECT_TRUE(sawModule);
  releaseStuckChildren();
  stuck.reset();
  backtraceHere();  // takes the handler away, nothing being pending
}

size_t threadsNow() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/self/task")) {
    ++count;
  }
  return count;
}

TEST(BacktraceBoundTest, ThreadsBeyondTheMostListedAreCountedAndTheCallerIsListed) {
  backtraceHere();  // starts the thread that holds the state, which then stays
  // One thread more than listed, with the caller started below.
  const ThreadCrowd crowd(
      static_cast<int>(orbcam::platform::kMaxThreads) + 1 - static_cast<int>(threadsNow()) - 1, 0);
  // The caller is the newest thread, beyond the first kMaxThreads ids; thread
  // ids wrap around, so a caller whose id came out lower is started again.
  Lines lines;
  size_t threads = 0;
  pid_t caller = 0;
  size_t lowerIds = 0;
  for (int attempt = 0; attempt < 10 && lowerIds < orbcam::platform::kMaxThreads; ++attempt) {
    std::thread([&] {
      threads = threadsNow();
      caller = ::gettid();
      lowerIds = 0;
      for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        lowerIds += std::stoi(entry.path().filename().string()) < caller ? 1 : 0;
      }
      if (lowerIds >= orbcam::platform::kMaxThreads) lines = backtraceHere();
    }).join();
  }
  if (lowerIds < orbcam::platform::kMaxThreads) {
    // The ids wrapped around while the crowd started: threads made before
    // (the main thread, the state's) keep ids that no new thread reaches.
    GTEST_SKIP() << "thread ids wrapped around: no new thread's id is above the others' ("
                 << lowerIds << " of " << threads << " below it)";
  }
  ASSERT_GT(threads, orbcam::platform::kMaxThreads);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0],
            "Process " + std::to_string(::getpid()) + ": " + std::to_string(threads) + " threads");
  const std::vector<ThreadSection> sections = sectionsOf(lines);
  EXPECT_EQ(sections.size(), orbcam::platform::kMaxThreads);
  const ThreadSection* own = sectionOf(sections, caller);
  ASSERT_NE(own, nullptr);
  EXPECT_THAT(own->header, HasSubstr("(calling thread)"));
  int marked = 0;
  for (const ThreadSection& section : sections) {
    marked += section.header.find("(calling thread)") != std::string::npos ? 1 : 0;
  }
  EXPECT_EQ(marked, 1);
  // On a loaded machine the time limit may leave frames bare; a last line
  // then says so, after the count of the threads not listed.
  EXPECT_THAT(lines,
              ::testing::Contains("(" + std::to_string(threads - orbcam::platform::kMaxThreads) +
                                  " more threads not listed)"));
}

// More threads than listed, whatever their ids (which may have wrapped
// around): the capture records the most listed, the caller among them, and
// counts the rest.
TEST(BacktraceBoundTest, ThreadsBeyondTheMostListedAreCountedWhateverTheirIds) {
  const ThreadCrowd crowd(
      static_cast<int>(orbcam::platform::kMaxThreads) + 2 - static_cast<int>(threadsNow()), 0);
  // (A sanitizer's runtime may have started a thread of its own meanwhile.)
  const size_t threads = threadsNow();
  ASSERT_GT(threads, orbcam::platform::kMaxThreads);
  const orbcam::platform::ProcessStacks stacks = orbcam::platform::captureProcessStacks(0);
  EXPECT_EQ(stacks.threads.size(), orbcam::platform::kMaxThreads);
  EXPECT_EQ(stacks.threadsNotListed, threads - orbcam::platform::kMaxThreads);
  int calling = 0;
  for (const orbcam::platform::ThreadStack& stack : stacks.threads) {
    if (!stack.calling) continue;
    ++calling;
    EXPECT_EQ(stack.tid, ::gettid());
    EXPECT_FALSE(stack.pcs.empty());
  }
  EXPECT_EQ(calling, 1);
}

// One thread more than listed, whatever the order of the ids: the count of
// the process says every thread, and a line says the one not listed.
TEST(BacktraceBoundTest, OneThreadBeyondTheMostListedIsCountedWhateverTheIds) {
  backtraceHere();  // starts the thread that holds the state, which then stays
  const ThreadCrowd crowd(
      static_cast<int>(orbcam::platform::kMaxThreads) + 1 - static_cast<int>(threadsNow()), 0);
  const size_t threads = threadsNow();
  const Lines lines = backtraceHere();
  ASSERT_EQ(threads, orbcam::platform::kMaxThreads + 1);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0],
            "Process " + std::to_string(::getpid()) + ": " + std::to_string(threads) + " threads");
  EXPECT_EQ(sectionsOf(lines).size(), orbcam::platform::kMaxThreads);
  EXPECT_THAT(lines, ::testing::Contains("(1 more threads not listed)"));
}

TEST(BacktraceBoundTest, AtTheMostListedThreadsEveryOneIsListed) {
  backtraceHere();  // starts the thread that holds the state, which then stays
  // As many threads as listed, with the caller started below.
  const ThreadCrowd crowd(
      static_cast<int>(orbcam::platform::kMaxThreads) - static_cast<int>(threadsNow()) - 1, 0);
  Lines lines;
  size_t threads = 0;
  std::thread([&] {
    threads = threadsNow();
    lines = backtraceHere();
  }).join();
  ASSERT_EQ(threads, orbcam::platform::kMaxThreads);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0],
            "Process " + std::to_string(::getpid()) + ": " + std::to_string(threads) + " threads");
  EXPECT_EQ(sectionsOf(lines).size(), threads);
  for (const std::string& line : lines) EXPECT_THAT(line, Not(HasSubstr("not listed")));
}

TEST(BacktraceBoundTest, ThreadsThatDoNotAnswerAreWaitedForTogether) {
  if (const char* reason = skipStuckThreads()) GTEST_SKIP() << reason;
  const ScopedRealTimeLimit realLimit;
  // Waited for one after the other, they would take 2 s.
  constexpr int kStuck = kChildStacks;
  gChildRelease.store(0);
  std::vector<std::unique_ptr<ParkedThread>> stuck;
  for (int i = 0; i < kStuck; ++i) {
    stuck.push_back(std::make_unique<ParkedThread>("bt-stuck", &parkInTheKernel));
    ASSERT_EQ(waitForState(stuck.back()->tid(), 'D'), 'D');
  }
  const auto start = Clock::now();
  const Lines lines = backtraceHere();
  const auto took = Clock::now() - start;
  const std::vector<ThreadSection> sections = sectionsOf(lines);
  for (const auto& thread : stuck) {
    const ThreadSection* section = sectionOf(sections, thread->tid());
    ASSERT_NE(section, nullptr);
    EXPECT_EQ(section->header, "Thread " + std::to_string(thread->tid()) +
                                   " \"bt-stuck\": not answering within 250 ms (state D)");
  }
  EXPECT_LT(took, kOldLimit);
  releaseStuckChildren();
  stuck.clear();
  backtraceHere();  // takes the handler away, nothing being pending
}

// The process's first thread ends while another one lives on: it stays a
// zombie until the process ends, and a backtrace lists it as exited. Runs
// in a child process, whose first thread is gtest's.
TEST(BacktraceExitedChild, TheFirstThreadEndedBeforeTheBacktrace) {
  ORBCAM_CHILD_ONLY("exited");
  static const pid_t sLeader = ::getpid();
  std::thread([] {
    const bool zombie = waitForState(sLeader, 'Z') == 'Z';
    const Lines lines = backtraceHere();
    const std::vector<ThreadSection> sections = sectionsOf(lines);
    const ThreadSection* leader = sectionOf(sections, sLeader);
    const bool listed =
        leader != nullptr && leader->frames.empty() &&
        std::regex_match(leader->header, std::regex("^Thread " + std::to_string(sLeader) +
                                                    R"( ".*": exited during the backtrace$)"));
    for (const std::string& line : lines) std::printf("%s\n", line.c_str());
    std::printf("%s\n", zombie && listed ? "LISTED AS EXITED" : "NOT LISTED AS EXITED");
    std::fflush(stdout);
    ::_exit(0);
  }).detach();
  // Ends this thread alone, without unwinding through gtest.
  ::syscall(SYS_exit, 0);
}

TEST(BacktraceBoundTest, AThreadThatEndedIsListedAsExited) {
  const orbcam::testing::ChildOutcome outcome = orbcam::testing::runChildTest(
      "BacktraceExitedChild.TheFirstThreadEndedBeforeTheBacktrace", "exited", "");
  EXPECT_EQ(outcome.exitStatus, 0) << outcome.out << outcome.err;
  EXPECT_THAT(outcome.out, HasSubstr("\nLISTED AS EXITED\n")) << outcome.err;
}

// A thread that ends while a request is pending there, before it could
// answer: stuck in the kernel, it is sent another signal, of a lower number
// and so taken first, whose handler leaves the capture signal blocked once
// it returns; the thread then ends. The capture sees it gone and lists it
// as exited, at once.
std::atomic<pid_t> gEndingChild{0};

__attribute__((no_sanitize("address", "thread", "undefined"))) int sleepingChildThatSaysWho(
    void* arg) {
  static_cast<std::atomic<pid_t>*>(arg)->store(static_cast<pid_t>(::syscall(SYS_gettid)));
  return sleepingChild(nullptr);
}

void parkInTheKernelThenEnd(ParkedThread* thread) {
  thread->announce();
  char* stack = gChildStacks[gNextChildStack.fetch_add(1) % kChildStacks];
  ::clone(&sleepingChildThatSaysWho, stack + sizeof(gChildStacks[0]),
          CLONE_VM | CLONE_VFORK | SIGCHLD, &gEndingChild);
}

void blockTheCaptureSignalOnReturn(int, siginfo_t*, void* context) {
  sigaddset(&static_cast<ucontext_t*>(context)->uc_sigmask, orbcam::platform::backtraceSignal());
}

TEST(BacktraceBoundTest, AThreadThatEndsWithARequestPendingIsListedAsExited) {
  if (underEmulation()) {
    GTEST_SKIP() << "user-mode emulation runs the vfork-like clone as a fork: no thread waits in "
                    "the kernel";
  }
  if (kUnderThreadSanitizer) {
    GTEST_SKIP() << "the vfork-like child cannot run under ThreadSanitizer (see "
                    "ThreadStuckInTheKernelIsListedAndTheProcessKeepsItsOwnSignal)";
  }
  struct sigaction ending {};
  ending.sa_sigaction = &blockTheCaptureSignalOnReturn;
  ending.sa_flags = SA_SIGINFO;
  sigemptyset(&ending.sa_mask);
  sigaddset(&ending.sa_mask, orbcam::platform::backtraceSignal());
  struct sigaction saved {};
  ASSERT_EQ(::sigaction(SIGUSR1, &ending, &saved), 0);
  using Outcome = orbcam::platform::ThreadStack::Outcome;
  // Where it can, an answer is held in its writing meanwhile: the capture
  // still settles each of its requests once.
  HeldAnswer held;
  Outcome outcome = Outcome::kNoAnswer;
  Outcome heldOutcome = Outcome::kNoAnswer;
  // A machine too busy to end the thread within the thread's wait has it
  // listed as not answering: tried again.
  for (int attempt = 0; attempt < 5 && outcome == Outcome::kNoAnswer; ++attempt) {
    gChildRelease.store(0);
    gEndingChild.store(0);
    const ParkedThread ending("bt-ending", &parkInTheKernelThenEnd);
    ASSERT_EQ(waitForState(ending.tid(), 'D'), 'D');
    ASSERT_EQ(::syscall(SYS_tgkill, ::getpid(), ending.tid(), SIGUSR1), 0);
    // Woken once the request is pending behind the other signal.
    std::thread waker([tid = ending.tid()] {
      const auto end = Clock::now() + kGenerousWait;
      while (!requestPendingAt(tid) && Clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      releaseStuckChildren();
    });
    const orbcam::platform::ProcessStacks stacks = orbcam::platform::captureProcessStacks(0);
    waker.join();
    const orbcam::platform::ThreadStack* stack = stackOf(stacks, ending.tid());
    ASSERT_NE(stack, nullptr);
    outcome = stack->outcome;
    EXPECT_TRUE(stack->pcs.empty());
    if (attempt == 0 && held.holding()) {
      const orbcam::platform::ThreadStack* late = stackOf(stacks, held.tid());
      ASSERT_NE(late, nullptr);
      heldOutcome = late->outcome;
    }
    if (const pid_t child = gEndingChild.load(); child > 0) ::waitpid(child, nullptr, __WALL);
  }
  EXPECT_EQ(outcome, Outcome::kExited);
  EXPECT_EQ(heldOutcome, Outcome::kNoAnswer);
  held.giveBack();
  ::sigaction(SIGUSR1, &saved, nullptr);
  backtraceHere();  // takes the handler away, nothing being pending
}

// Threads stuck in the kernel, each until its own word is set.
std::atomic<uint32_t> gLateRelease{0};
std::atomic<uint32_t> gNextRelease{0};

__attribute__((no_sanitize("address", "thread", "undefined"))) int childSleepingOn(void* word) {
  auto* release = static_cast<std::atomic<uint32_t>*>(word);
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

template <std::atomic<uint32_t>* kRelease>
void parkInTheKernelUntil(ParkedThread* thread) {
  thread->announce();
  char* stack = gChildStacks[gNextChildStack.fetch_add(1) % kChildStacks];
  const pid_t child = ::clone(&childSleepingOn, stack + sizeof(gChildStacks[0]),
                              CLONE_VM | CLONE_VFORK | SIGCHLD, kRelease);
  if (child > 0) ::waitpid(child, nullptr, __WALL);
  thread->park();
}

void releaseStuck(std::atomic<uint32_t>* word) {
  word->store(1);
  ::syscall(SYS_futex, word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

// A request that a capture gave up on arrives during a later capture, whose
// request to another thread is waiting in the same slot: it answers for
// nothing, and that thread, stuck, is listed as not answering. Whatever
// number of requests were sent in between (a capture between the two with
// as many threads asked, or one more).
TEST(BacktraceBoundTest, ALateRequestNeverAnswersForAnotherThread) {
  if (underEmulation()) {
    GTEST_SKIP() << "user-mode emulation runs the vfork-like clone as a fork: no thread waits in "
                    "the kernel";
  }
  if (kUnderThreadSanitizer) {
    GTEST_SKIP() << "the vfork-like child cannot run under ThreadSanitizer (see "
                    "ThreadStuckInTheKernelIsListedAndTheProcessKeepsItsOwnSignal)";
  }
  using Outcome = orbcam::platform::ThreadStack::Outcome;
  for (const int between : {0, 1}) {
    SCOPED_TRACE(between);
    gLateRelease.store(0);
    gNextRelease.store(0);
    // Started last, so asked last, in the slot after the other threads'.
    const ParkedThread late("bt-late", &parkInTheKernelUntil<&gLateRelease>);
    ASSERT_EQ(waitForState(late.tid(), 'D'), 'D');
    const orbcam::platform::ProcessStacks first = orbcam::platform::captureProcessStacks(0);
    const orbcam::platform::ThreadStack* unanswered = stackOf(first, late.tid());
    ASSERT_NE(unanswered, nullptr);
    ASSERT_EQ(unanswered->outcome, Outcome::kNoAnswer);
    ASSERT_TRUE(requestPendingAt(late.tid()));
    {
      std::vector<std::unique_ptr<ParkedThread>> more;
      for (int i = 0; i < between; ++i) {
        more.push_back(std::make_unique<ParkedThread>("bt-between", &parkedInTestExecutable));
      }
      orbcam::platform::captureProcessStacks(0);
    }
    // Takes the slot the late request names, once the threads between are gone.
    const ParkedThread next("bt-next", &parkInTheKernelUntil<&gNextRelease>);
    ASSERT_EQ(waitForState(next.tid(), 'D'), 'D');
    std::thread waker([tid = next.tid()] {
      const auto end = Clock::now() + kGenerousWait;
      while (!requestPendingAt(tid) && Clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      releaseStuck(&gLateRelease);
    });
    const orbcam::platform::ProcessStacks stacks = orbcam::platform::captureProcessStacks(0);
    waker.join();
    const orbcam::platform::ThreadStack* stuck = stackOf(stacks, next.tid());
    ASSERT_NE(stuck, nullptr);
    EXPECT_EQ(stuck->outcome, Outcome::kNoAnswer);
    EXPECT_TRUE(stuck->pcs.empty());
    releaseStuck(&gNextRelease);
  }
  backtraceHere();  // takes the handler away once nothing is pending
}

// No signal can be queued to the process (its limit of pending signals is
// 0): each other thread is listed with the reason, the caller with its
// frames, and the signal's action is as before.
TEST(BacktraceBoundTest, AThreadThatCannotBeSentTheSignalIsListedWithTheReason) {
  const SavedAction before;
  const ParkedThread parked("bt-parked", &parkedInTestExecutable);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_SIGPENDING, &saved), 0);
  const rlimit none{0, saved.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_SIGPENDING, &none), 0);
  const Lines lines = backtraceHere();
  ::setrlimit(RLIMIT_SIGPENDING, &saved);
  const std::vector<ThreadSection> sections = sectionsOf(lines);
  const ThreadSection* other = sectionOf(sections, parked.tid());
  ASSERT_NE(other, nullptr) << ::testing::PrintToString(lines);
  EXPECT_EQ(other->header,
            "Thread " + std::to_string(parked.tid()) +
                " \"bt-parked\": not answering: the capture signal could not be sent");
  EXPECT_TRUE(other->frames.empty());
  const ThreadSection* own = sectionOf(sections, ::gettid());
  ASSERT_NE(own, nullptr);
  EXPECT_THAT(own->frames.at(0), HasSubstr("backtraceHere"));
  EXPECT_TRUE(SavedAction().sameAs(before));
  // And sent again once the limit is back.
  const std::vector<ThreadSection> again = sectionsOf(backtraceHere());
  const ThreadSection* later = sectionOf(again, parked.tid());
  ASSERT_NE(later, nullptr);
  EXPECT_NE(frameWith(*later, "parkedInTestExecutable"), "");
}

// No room for the frames' storage (the address space is limited to a
// little more than the process uses): the other threads are listed
// without frames and with the reason, the caller with its own, and the
// next backtrace with room captures them again. Runs in a child process.
TEST(BacktraceStorageChild, NoRoomForTheFramesStorage) {
  ORBCAM_CHILD_ONLY("storage");
  const ParkedThread parked("bt-parked", &parkedInTestExecutable);
  backtraceHere();  // reads the modules, and starts the state's thread
  orbcam::platform::releaseCaptureStorage();
  ASSERT_FALSE(orbcam::platform::captureStorageReserved());
  std::ifstream status("/proc/self/status");
  size_t virtualKilobytes = 0;
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmSize:", 0) == 0) virtualKilobytes = std::stoul(line.substr(7));
  }
  ASSERT_GT(virtualKilobytes, 0u);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_AS, &saved), 0);
  // Less than the storage of a thousand slots of 264 frames.
  const rlimit tight{(virtualKilobytes + 1024) * 1024, saved.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_AS, &tight), 0);
  const Lines lines = backtraceHere();
  ::setrlimit(RLIMIT_AS, &saved);
  EXPECT_FALSE(orbcam::platform::captureStorageReserved());
  const std::vector<ThreadSection> sections = sectionsOf(lines);
  const ThreadSection* other = sectionOf(sections, parked.tid());
  ASSERT_NE(other, nullptr) << ::testing::PrintToString(lines);
  EXPECT_EQ(other->header, "Thread " + std::to_string(parked.tid()) +
                               " \"bt-parked\": not asked: late answers to earlier backtraces "
                               "still hold the capture storage");
  EXPECT_TRUE(other->frames.empty());
  const ThreadSection* own = sectionOf(sections, ::gettid());
  ASSERT_NE(own, nullptr);
  EXPECT_THAT(own->frames.at(0), HasSubstr("backtraceHere"));

  const std::vector<ThreadSection> again = sectionsOf(backtraceHere());
  const ThreadSection* later = sectionOf(again, parked.tid());
  ASSERT_NE(later, nullptr);
  EXPECT_NE(frameWith(*later, "parkedInTestExecutable"), "");
  EXPECT_TRUE(orbcam::platform::captureStorageReserved());
}

// Whether the unwinder is LLVM's (which clang's runtime brings): it finds
// the object of every frame through the loader's list, under the loader's
// lock. libgcc's looks frames up without that lock with this C library.
bool unwinderWalksTheLoadersList() {
  Dl_info info{};
  return ::dladdr(reinterpret_cast<void*>(&_Unwind_Backtrace), &info) != 0 &&
         info.dli_fname != nullptr && std::strstr(info.dli_fname, "libunwind") != nullptr;
}

// Another thread walks the loader's list (holding its lock) longer than the
// capture's budget, from before a backtrace until after the list was
// released; the backtrace's lines.
Lines backtraceWhileTheLoadersListIsHeld() {
  static std::atomic<bool> sHolding{false};
  sHolding.store(false);
  std::thread walker([] {
    pthread_setname_np(pthread_self(), "bt-walker");
    ::dl_iterate_phdr(
        [](dl_phdr_info*, size_t, void*) {
          sHolding.store(true);
          std::this_thread::sleep_for(orbcam::platform::kCaptureBudget +
                                      std::chrono::milliseconds(100));
          return 1;
        },
        nullptr);
  });
  while (!sHolding.load()) std::this_thread::yield();
  Lines lines = backtraceHere();
  walker.join();
  return lines;
}

// The capture's time spent before any thread was asked: the capture waits
// for the loader's list, which another thread holds longer than the
// capture's budget. Every other thread is listed as not asked, with the
// limit.
TEST(BacktraceBoundTest, ThreadsNotAskedOnceTheCapturesTimeIsSpentAreListedWithTheLimit) {
  if (unwinderWalksTheLoadersList()) {
    GTEST_SKIP() << "LLVM's unwinder waits for the loader's list in the calling thread's own "
                    "unwind, before the capture's time begins (the next test)";
  }
  const ParkedThread parked("bt-parked", &parkedInTestExecutable);
  const Lines lines = backtraceWhileTheLoadersListIsHeld();
  const std::vector<ThreadSection> sections = sectionsOf(lines);
  const ThreadSection* other = sectionOf(sections, parked.tid());
  ASSERT_NE(other, nullptr) << ::testing::PrintToString(lines);
  EXPECT_EQ(other->header, "Thread " + std::to_string(parked.tid()) +
                               " \"bt-parked\": not asked: the capture's time limit (300 ms) was "
                               "spent");
  EXPECT_TRUE(other->frames.empty());
  const ThreadSection* own = sectionOf(sections, ::gettid());
  ASSERT_NE(own, nullptr);
  EXPECT_THAT(own->frames.at(0), HasSubstr("backtraceHere"));
}

// With LLVM's unwinder the calling thread's own unwind, which comes before
// the capture's time begins, is what waits for the loader's list: the
// capture then has the whole of its time, and every other thread is asked
// and captured.
TEST(BacktraceBoundTest, AnUnwinderThatWaitsForTheLoadersListLeavesTheCaptureItsWholeTime) {
  if (!unwinderWalksTheLoadersList()) {
    GTEST_SKIP() << "libgcc's unwinder does not wait for the loader's list (the test before)";
  }
  const ParkedThread parked("bt-parked", &parkedInTestExecutable);
  const auto start = Clock::now();
  const Lines lines = backtraceWhileTheLoadersListIsHeld();
  // It waited for the list.
  EXPECT_GE(Clock::now() - start, orbcam::platform::kCaptureBudget);
  const std::vector<ThreadSection> sections = sectionsOf(lines);
  const ThreadSection* other = sectionOf(sections, parked.tid());
  ASSERT_NE(other, nullptr) << ::testing::PrintToString(lines);
  EXPECT_EQ(other->header, "Thread " + std::to_string(parked.tid()) + " \"bt-parked\"");
  EXPECT_NE(frameWith(*other, "parkedInTestExecutable"), "") << ::testing::PrintToString(lines);
  const ThreadSection* own = sectionOf(sections, ::gettid());
  ASSERT_NE(own, nullptr);
  EXPECT_THAT(own->frames.at(0), HasSubstr("backtraceHere"));
}

// No room for a thread of the state (before the first backtrace, a new
// thread's stack is made larger than any address space): the lookups run on
// the calling thread, and the backtrace lists every thread all the same.
TEST(BacktraceStorageChild, NoRoomForTheStatesThread) {
  ORBCAM_CHILD_ONLY("no-thread");
  const ParkedThread parked("bt-parked", &parkedInTestExecutable);
  pthread_attr_t saved;
  pthread_attr_t huge;
  ASSERT_EQ(::pthread_getattr_default_np(&saved), 0);
  ASSERT_EQ(::pthread_getattr_default_np(&huge), 0);
  ASSERT_EQ(::pthread_attr_setstacksize(&huge, size_t{1} << 50), 0);
  ASSERT_EQ(::pthread_setattr_default_np(&huge), 0);
  const Lines lines = backtraceHere();
  ASSERT_EQ(::pthread_setattr_default_np(&saved), 0);
  ::pthread_attr_destroy(&huge);
  ::pthread_attr_destroy(&saved);
  const std::vector<ThreadSection> sections = sectionsOf(lines);
  const ThreadSection* own = sectionOf(sections, ::gettid());
  ASSERT_NE(own, nullptr) << ::testing::PrintToString(lines);
  EXPECT_FALSE(own->frames.empty());
  const ThreadSection* other = sectionOf(sections, parked.tid());
  ASSERT_NE(other, nullptr) << ::testing::PrintToString(lines);
  EXPECT_EQ(other->header, "Thread " + std::to_string(parked.tid()) + " \"bt-parked\"");
  EXPECT_FALSE(other->frames.empty());
  for (const ThreadSection& section : sections) {
    EXPECT_THAT(section.header, Not(HasSubstr("\"backtrace-idle\""))) << section.header;
  }
  EXPECT_THAT(lines, Not(::testing::Contains("(the backtrace ends here: out of memory)")));
}

TEST(BacktraceBoundTest, WithoutRoomForTheStatesThreadTheCallerLooksUp) {
  if (underEmulation()) GTEST_SKIP() << "an emulator maps its own memory on demand";
  EXPECT_CHILD_PASSES("BacktraceStorageChild.NoRoomForTheStatesThread", "no-thread", "");
}

TEST(BacktraceBoundTest, WithoutRoomForTheFramesStorageTheThreadsAreListedWithTheReason) {
  if (kUnderSanitizer) {
    GTEST_SKIP() << "a sanitizer's runtime maps its own memory on demand, and fails at a limit "
                    "of the address space";
  }
  if (underEmulation()) GTEST_SKIP() << "an emulator maps its own memory on demand";
  EXPECT_CHILD_PASSES("BacktraceStorageChild.NoRoomForTheFramesStorage", "storage", "");
}

void plainHandler(int) {}
void informedHandler(int, siginfo_t*, void*) {}

struct ActionCase {
  const char* name;
  void (*handler)(int);
  void (*informed)(int, siginfo_t*, void*);
  int flags;
};

void PrintTo(const ActionCase& action, std::ostream* out) {
  *out << action.name;
}

class BacktraceSignalActionTest : public ::testing::TestWithParam<ActionCase> {};

// Whatever earlier tests did: the action is set here, so a handler that is
// never taken away shows, also in a run of this test alone.
TEST_P(BacktraceSignalActionTest, IsPutBackAsItWasAfterABacktrace) {
  const SavedAction original;
  struct sigaction set {};
  if (GetParam().informed != nullptr) {
    set.sa_sigaction = GetParam().informed;
  } else {
    set.sa_handler = GetParam().handler;
  }
  set.sa_flags = GetParam().flags;
  sigemptyset(&set.sa_mask);
  sigaddset(&set.sa_mask, SIGUSR2);
  ASSERT_EQ(::sigaction(orbcam::platform::backtraceSignal(), &set, nullptr), 0);
  {
    const ParkedThread parked("bt-parked", &parkedInTestExecutable);
    const std::vector<ThreadSection> sections = sectionsOf(backtraceHere());
    const ThreadSection* other = sectionOf(sections, parked.tid());
    ASSERT_NE(other, nullptr);
    EXPECT_NE(frameWith(*other, "parkedInTestExecutable"), "");
  }
  struct sigaction now {};
  ASSERT_EQ(::sigaction(orbcam::platform::backtraceSignal(), nullptr, &now), 0);
  constexpr int kRestorer = 0x04000000;  // which the C library adds
  EXPECT_EQ(now.sa_flags & ~kRestorer, set.sa_flags);
  if (GetParam().informed != nullptr) {
    EXPECT_EQ(now.sa_sigaction, set.sa_sigaction);
  } else {
    EXPECT_EQ(now.sa_handler, set.sa_handler);
  }
  EXPECT_EQ(sigismember(&now.sa_mask, SIGUSR2), 1);
  ::sigaction(orbcam::platform::backtraceSignal(), &original.action, nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BacktraceSignalActionTest,
    ::testing::Values(ActionCase{"Default", SIG_DFL, nullptr, 0},
                      ActionCase{"Ignore", SIG_IGN, nullptr, 0},
                      ActionCase{"Handler", &plainHandler, nullptr, SA_RESTART},
                      ActionCase{"InformedHandler", nullptr, &informedHandler,
                                 SA_SIGINFO | SA_ONSTACK}),
    [](const ::testing::TestParamInfo<ActionCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The symbolizer's state: shared, kept for a burst, given back when idle.

TEST(BacktraceStateTest, AWarmedBacktraceReadsNeitherTheModuleListNorTheirFilesAgain) {
  orbcam::platform::setIdleReleaseForTesting(std::chrono::milliseconds(0));  // the default, 30 s
  const ParkedThread parked("bt-parked", &parkedInTestExecutable);
  orbcam::platform::SymbolizerStats before;
  Lines lines;
  for (int i = 0; i < 3; ++i) {
    if (i == 2) before = orbcam::platform::symbolizerStats();
    lines = backtraceHere();
  }
  const orbcam::platform::SymbolizerStats after = orbcam::platform::symbolizerStats();
  EXPECT_TRUE(after.holdsState);
  EXPECT_EQ(after.reports, before.reports);
  // A few frames of threads that moved meanwhile (workers of earlier tests
  // ending) are new; the rest come from the described frames, where a state
  // built again for each backtrace describes every frame anew.
  size_t frames = 0;
  for (const std::string& line : lines) frames += isPhysicalFrame(line) ? 1 : 0;
  EXPECT_LE(after.described - before.described, frames / 4) << frames;
  // And kept a while after the last one.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const orbcam::platform::SymbolizerStats later = orbcam::platform::symbolizerStats();
  EXPECT_TRUE(later.holdsState);
  EXPECT_EQ(later.releases, after.releases);
}

std::string threadName() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof(name));
  return name;
}

// The lookups run on the thread that holds the state, one work at a time,
// and what the work throws reaches its caller.
TEST(BacktraceStateTest, WorkRunsOnTheStatesThreadAndPassesOnWhatItThrows) {
  const orbcam::platform::ScopedSymbolizerUse use;
  std::string ranOn;
  pid_t ranAt = 0;
  orbcam::platform::runOnSymbolizerThread([&] {
    ranOn = threadName();
    ranAt = ::gettid();
  });
  EXPECT_EQ(ranOn, "backtrace-idle");
  EXPECT_NE(ranAt, ::gettid());
  EXPECT_THROW(orbcam::platform::runOnSymbolizerThread([] { throw std::runtime_error("work"); }),
               std::runtime_error);
  // Two callers at once: each work runs whole, one after the other.
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  std::atomic<int> runs{0};
  const auto work = [&] {
    const int now = inside.fetch_add(1) + 1;
    most.store(std::max(most.load(), now));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    inside.fetch_sub(1);
    runs.fetch_add(1);
  };
  std::thread other([&] {
    const orbcam::platform::ScopedSymbolizerUse otherUse;
    for (int i = 0; i < 5; ++i) orbcam::platform::runOnSymbolizerThread(work);
  });
  for (int i = 0; i < 5; ++i) orbcam::platform::runOnSymbolizerThread(work);
  other.join();
  EXPECT_EQ(runs.load(), 10);
  EXPECT_EQ(most.load(), 1);
}

// A child process forked after a backtrace has no thread of the state (only
// the forking thread goes with it): its first backtrace starts one of its
// own, and names its frames.
TEST(BacktraceStateTest, AForkedChildStartsAStateThreadOfItsOwn) {
  if (kUnderThreadSanitizer) {
    GTEST_SKIP() << "ThreadSanitizer ends a child of a process with threads that starts threads";
  }
  if (underEmulation()) GTEST_SKIP() << "fork under user-mode emulation";
  backtraceHere();
  // Forked only once every other thread sleeps, holding no lock (the
  // state's thread takes its mutex whenever it wakes).
  const auto end = Clock::now() + kGenerousWait;
  bool quiet = false;
  while (!quiet && Clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    quiet = true;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
      const pid_t tid = std::stoi(entry.path().filename().string());
      if (tid == ::gettid()) continue;
      quiet = quiet && readState(tid) == 'S';
    }
  }
  ASSERT_TRUE(quiet);
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(ends[0]);
    std::string ranOn;
    {
      const orbcam::platform::ScopedSymbolizerUse use;
      orbcam::platform::runOnSymbolizerThread([&] { ranOn = threadName(); });
    }
    const std::vector<ThreadSection> sections = sectionsOf(backtraceHere());
    int idle = 0;
    for (const ThreadSection& section : sections) {
      idle += section.header.find(" \"backtrace-idle\"") != std::string::npos ? 1 : 0;
    }
    const ThreadSection* own = sectionOf(sections, ::gettid());
    const bool named = own != nullptr && !own->frames.empty() &&
                       own->frames[0].find("backtraceHere") != std::string::npos;
    const std::string report = ranOn + " " + std::to_string(idle) + (named ? " named" : " bare");
    const ssize_t written = ::write(ends[1], report.data(), report.size());
    ::_exit(written == static_cast<ssize_t>(report.size()) ? 0 : 1);
  }
  ::close(ends[1]);
  std::string report;
  char buffer[256];
  for (ssize_t n; (n = ::read(ends[0], buffer, sizeof(buffer))) > 0;) {
    report.append(buffer, static_cast<size_t>(n));
  }
  ::close(ends[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(report, "backtrace-idle 1 named");
}

// The resident memory of the process, in bytes, but for the read-only
// mappings of the files in `libraries`: the code and constant data of the
// libraries mapped before, which are clean pages of the page cache that the
// kernel drops by itself (a first backtrace runs code of libdw and libc that
// did not run before).
struct Resident {
  size_t bytes = 0;
  std::set<std::string> libraries;  // the files mapped read-only
};

Resident residentMemory(const std::set<std::string>& libraries) {
  Resident resident;
  std::ifstream smaps("/proc/self/smaps");
  bool counted = true;
  for (std::string line; std::getline(smaps, line);) {
    const size_t colon = line.find(':');
    const bool header = colon == std::string::npos || line.find(' ') < colon;
    if (header) {
      std::istringstream fields(line);
      std::string range, permissions, offset, device, inode, path;
      fields >> range >> permissions >> offset >> device >> inode;
      std::getline(fields >> std::ws, path);
      const bool readOnlyFile = !path.empty() && path[0] == '/' && permissions[1] != 'w';
      if (readOnlyFile) resident.libraries.insert(path);
      counted = !(readOnlyFile && libraries.count(path) != 0);
    } else if (line.rfind("Rss:", 0) == 0 && counted) {
      resident.bytes += std::stoul(line.substr(4)) * 1024;
    }
  }
  return resident;
}

constexpr auto kShortIdle = std::chrono::milliseconds(300);
// What may stay resident once the state is given back: the stack pages that
// the capture's handler touched on each thread, and the pages of a thread's
// malloc arena that still hold a live block among the freed ones. How many
// such pages there are depends on how the threads ran (over a megabyte on a
// busy machine); the state itself is tens of megabytes, and a heap freed but
// not handed back to the system keeps more than ten of them.
constexpr size_t kResidentSlack = 4 * 1024 * 1024;

TEST(BacktraceStateChild, KeptForABurstAndGivenBackWhenIdle) {
  ORBCAM_CHILD_ONLY("idle");
  orbcam::platform::setIdleReleaseForTesting(kShortIdle);
  const ThreadCrowd crowd(32, 0);
  const std::set<std::string> libraries = residentMemory({}).libraries;
  const size_t residentBefore = residentMemory(libraries).bytes;

  backtraceHere();
  const orbcam::platform::SymbolizerStats first = orbcam::platform::symbolizerStats();
  EXPECT_TRUE(first.holdsState);
  EXPECT_TRUE(orbcam::platform::captureStorageReserved());
  const size_t residentWarm = residentMemory(libraries).bytes;
  // A burst: the next one finds the state.
  backtraceHere();
  const orbcam::platform::SymbolizerStats burst = orbcam::platform::symbolizerStats();
  EXPECT_EQ(burst.reports, first.reports);
  EXPECT_EQ(burst.releases, 0u);

  const auto end = Clock::now() + kGenerousWait;
  while (orbcam::platform::symbolizerStats().releases == 0 && Clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const orbcam::platform::SymbolizerStats idle = orbcam::platform::symbolizerStats();
  EXPECT_EQ(idle.releases, 1u);
  EXPECT_FALSE(idle.holdsState);
  EXPECT_FALSE(orbcam::platform::captureStorageReserved());
  const size_t residentIdle = residentMemory(libraries).bytes;
  std::printf("resident: before %zu kB, warmed %zu kB, idle %zu kB\n", residentBefore / 1024,
              residentWarm / 1024, residentIdle / 1024);
  // Sanitizers keep freed memory in quarantine and shadow it; an emulator
  // keeps the code it translated.
  if (!kUnderSanitizer && !underEmulation()) {
    EXPECT_LE(residentIdle, residentBefore + kResidentSlack);
  }

  // And built again on demand.
  const std::vector<ThreadSection> again = sectionsOf(backtraceHere());
  const ThreadSection* own = sectionOf(again, ::gettid());
  ASSERT_NE(own, nullptr);
  EXPECT_THAT(own->frames.at(0), HasSubstr("backtraceHere"));
  EXPECT_GT(orbcam::platform::symbolizerStats().reports, idle.reports);
}

TEST(BacktraceStateTest, KeptForABurstAndGivenBackWhenIdle) {
  EXPECT_CHILD_PASSES("BacktraceStateChild.KeptForABurstAndGivenBackWhenIdle", "idle", "");
}

// Once the state was given back, its thread is gone: a backtrace that then
// finds no room for a new one looks up on the calling thread, as the first
// one of a process does, and does not hand the work to a thread that ended.
TEST(BacktraceStateChild, WithoutRoomForANewThreadAfterTheStateWasGivenBack) {
  ORBCAM_CHILD_ONLY("no-thread-after-release");
  orbcam::platform::setIdleReleaseForTesting(kShortIdle);
  backtraceHere();
  const auto end = Clock::now() + kGenerousWait;
  while (orbcam::platform::symbolizerStats().releases == 0 && Clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(orbcam::platform::symbolizerStats().releases, 1u);
  // Started while threads can be: it ends the child if the backtrace below
  // never returns.
  std::atomic<bool> returned{false};
  std::thread watchdog([&returned] {
    const auto limit = Clock::now() + kGenerousWait;
    while (!returned && Clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!returned) {
      std::fputs("the backtrace waits for the state's thread that is gone\n", stderr);
      std::_Exit(3);
    }
  });
  pthread_attr_t saved;
  pthread_attr_t huge;
  ASSERT_EQ(::pthread_getattr_default_np(&saved), 0);
  ASSERT_EQ(::pthread_getattr_default_np(&huge), 0);
  ASSERT_EQ(::pthread_attr_setstacksize(&huge, size_t{1} << 50), 0);
  ASSERT_EQ(::pthread_setattr_default_np(&huge), 0);
  const Lines lines = backtraceHere();
  returned = true;
  ASSERT_EQ(::pthread_setattr_default_np(&saved), 0);
  ::pthread_attr_destroy(&huge);
  ::pthread_attr_destroy(&saved);
  watchdog.join();
  const std::vector<ThreadSection> sections = sectionsOf(lines);
  const ThreadSection* own = sectionOf(sections, ::gettid());
  ASSERT_NE(own, nullptr) << ::testing::PrintToString(lines);
  EXPECT_THAT(own->frames.at(0), HasSubstr("backtraceHere"));
  for (const ThreadSection& section : sections) {
    EXPECT_THAT(section.header, Not(HasSubstr("\"backtrace-idle\""))) << section.header;
  }
}

TEST(BacktraceStateTest, WithoutRoomForANewThreadAfterTheStateWasGivenBackTheCallerLooksUp) {
  if (underEmulation()) GTEST_SKIP() << "an emulator maps its own memory on demand";
  EXPECT_CHILD_PASSES("BacktraceStateChild.WithoutRoomForANewThreadAfterTheStateWasGivenBack",
                      "no-thread-after-release", "");
}

}  // namespace
