// Copyright (c) 2026 The orbcam-debug Authors.
//
// The process backtrace: every thread, captured by the capture signal, and
// each frame symbolized from the files of its module.

#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/futex.h>
#include <orbcam/debug/IDebuggeeManager.h>
#include <orbcam/debug/testing/DebuggeeTestKit.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utils/Backtrace.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "ThreadCapture.h"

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

// The line part of a frame of the debug library: there only in a build
// with debug information.
const std::string kLibraryLine =
    LINES_IN_LIBRARIES ? R"( \[.*DebuggeeManagerImpl\.cpp:[0-9]+\])" : "";

constexpr auto kGenerousWait = std::chrono::seconds(20);

#if defined(__SANITIZE_THREAD__)
constexpr bool kUnderThreadSanitizer = true;
#else
constexpr bool kUnderThreadSanitizer = false;
#endif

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
  EXPECT_THAT(own->header, HasSubstr("(calling thread)"));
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

// A thread stuck in the kernel: it waits, uninterruptibly, for a vfork-like
// child that shares its memory and sleeps until the test wakes it.
std::atomic<uint32_t> gChildRelease{0};
alignas(16) char gChildStack[64 * 1024];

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

void parkInTheKernel(ParkedThread* thread) {
  thread->announce();
  const pid_t child = ::clone(&sleepingChild, gChildStack + sizeof(gChildStack),
                              CLONE_VM | CLONE_VFORK | SIGCHLD, nullptr);
  if (child > 0) ::waitpid(child, nullptr, __WALL);
  thread->park();
}

// Counts the signals that reach the process's own handler.
std::atomic<int> gOwnHandlerCalls{0};
void ownHandler(int, siginfo_t*, void*) {
  gOwnHandlerCalls.fetch_add(1);
}

struct SavedAction {
  struct sigaction action {};
  SavedAction() { ::sigaction(orbcam::platform::backtraceSignal(), nullptr, &action); }
  bool sameAs(const SavedAction& other) const {
    const int flagMask = ~0x04000000;  // SA_RESTORER, which the C library adds
    return action.sa_sigaction == other.action.sa_sigaction &&
           (action.sa_flags & flagMask) == (other.action.sa_flags & flagMask);
  }
};

// Waits until the own handler has seen `count` calls.
bool ownHandlerReaches(int count) {
  const auto end = Clock::now() + kGenerousWait;
  while (gOwnHandlerCalls.load() < count && Clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return gOwnHandlerCalls.load() >= count;
}

TEST(BacktraceBoundTest, ThreadStuckInTheKernelIsListedAndTheProcessKeepsItsOwnSignal) {
  if (underEmulation()) {
    GTEST_SKIP() << "user-mode emulation runs the vfork-like clone as a fork: no thread waits in "
                    "the kernel";
  }
  if (kUnderThreadSanitizer) {
    GTEST_SKIP() << "the vfork-like child runs on its parent's ThreadSanitizer state, after which "
                    "the sanitizer misses the synchronisation of later signal handlers: it reports "
                    "races on the capture storage, whose accesses release and acquire order";
  }
  // The process uses the capture signal itself.
  const SavedAction original;
  struct sigaction own {};
  own.sa_sigaction = &ownHandler;
  own.sa_flags = SA_SIGINFO;
  sigemptyset(&own.sa_mask);
  ASSERT_EQ(::sigaction(orbcam::platform::backtraceSignal(), &own, nullptr), 0);
  const SavedAction withOwn;
  gChildRelease.store(0);
  {
    const ParkedThread stuck("bt-stuck", &parkInTheKernel);
    ASSERT_EQ(waitForState(stuck.tid(), 'D'), 'D');

    const Lines lines = backtraceHere();
    const std::vector<ThreadSection> sections = sectionsOf(lines);
    const ThreadSection* section = sectionOf(sections, stuck.tid());
    ASSERT_NE(section, nullptr) << ::testing::PrintToString(lines);
    EXPECT_EQ(section->header, "Thread " + std::to_string(stuck.tid()) +
                                   " \"bt-stuck\": not answering within 250 ms (state D)");
    // Its request is still pending there, so the next backtrace does not ask again.
    const std::vector<ThreadSection> again = sectionsOf(backtraceHere());
    const ThreadSection* second = sectionOf(again, stuck.tid());
    ASSERT_NE(second, nullptr);
    EXPECT_THAT(second->header, HasSubstr("the request of an earlier backtrace is still pending"));

    // Meanwhile the process's own uses of the signal reach its handler:
    // from a thread, and queued with a value.
    ASSERT_EQ(::pthread_kill(::pthread_self(), orbcam::platform::backtraceSignal()), 0);
    EXPECT_TRUE(ownHandlerReaches(1));
    ASSERT_EQ(::pthread_sigqueue(::pthread_self(), orbcam::platform::backtraceSignal(),
                                 sigval{.sival_int = 7}),
              0);
    EXPECT_TRUE(ownHandlerReaches(2));

    gChildRelease.store(1);
    ::syscall(SYS_futex, &gChildRelease, FUTEX_WAKE, 1, nullptr, nullptr, 0);
  }  // the stuck thread takes its late request, and ends
  // Nothing pending any more: the next backtrace gives the signal back.
  backtraceHere();
  EXPECT_TRUE(SavedAction().sameAs(withOwn));
  EXPECT_EQ(gOwnHandlerCalls.load(), 2) << "a capture request reached the process's handler";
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

const PreviousActionCase kPreviousActions[] = {
    {"Default", SIG_DFL, 128 + SIGRTMAX - 4},
    {"Ignore", SIG_IGN, 0},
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
  gChildRelease.store(1);
  ::syscall(SYS_futex, &gChildRelease, FUTEX_WAKE, 1, nullptr, nullptr, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ::pthread_kill(::pthread_self(), orbcam::platform::backtraceSignal());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

TEST_P(BacktracePreviousActionTest, OwnSignalTakesThePreviousAction) {
  if (underEmulation()) {
    GTEST_SKIP() << "user-mode emulation runs the stuck thread's vfork-like clone as a fork (see "
                    "ThreadStuckInTheKernelIsListedAndTheProcessKeepsItsOwnSignal)";
  }
  if (kUnderThreadSanitizer) {
    GTEST_SKIP() << "the stuck thread's vfork-like child cannot run under ThreadSanitizer (see "
                    "ThreadStuckInTheKernelIsListedAndTheProcessKeepsItsOwnSignal)";
  }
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

}  // namespace
