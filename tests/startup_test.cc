// Copyright (c) 2026 The orbcam-debug Authors.
//
// The one-time start-up, the built-in module "debug" and the timeout dump.
// The ULog guard registration is replaced in this binary, and the backtrace
// utility by FixedBacktrace.cc; scenarios of the start-up run in child processes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <DebuggeeManagerImpl.h>
#include <ulog/ULog.h>
#include <utils/Backtrace.h>
#include <atomic>
#include <barrier>
#include <chrono>
#include <condition_variable>
#include <regex>
#include <stdexcept>
#include <thread>

#include "ChildProcess.h"
#include "FixedBacktrace.h"
#include "TestSupport.h"

namespace {

// What the replaced registration does, call by call: "ok", "int" (throws a
// non-standard exception), "std" (throws std::runtime_error) or "slow" (ok
// after 100 ms). Taken from the child scenario, e.g. "int,ok"; all "ok"
// when the list runs out.
std::mutex gRegistrationMutex;
// Guarded by gRegistrationMutex. Each finalizer is appended before the scripted action runs, so
// one whose registration then throws is kept as well. Holding the pointers also keeps replaced
// dumps alive, so a new dump cannot reuse an old one's address and spoil a pointer comparison.
std::vector<std::shared_ptr<VIVez::Utils::ULog::ULogGuard::IFinalizer>> gRegistered;
// Counts calls, including those that throw. Tests that share a process compare against a value
// read beforehand; child scenarios start from 0 and check absolute numbers.
std::atomic<int> gRegistrationCalls{0};

// Splits the text after the first colon at commas and returns the item at index call. With
// "retry:int,ok", call 0 gives "int", call 1 gives "ok", and call 2 runs off the list and gives
// "ok". A scenario without a colon, such as "empty-name", makes every registration succeed.
std::string registrationAction(int call) {
  const std::string scenario = orbcam::testing::childScenario();
  const size_t colon = scenario.find(':');
  if (colon == std::string::npos) return "ok";
  std::stringstream actions(scenario.substr(colon + 1));
  std::string action;
  // The header has no increment: i advances in the comparison below, once per item read. A failed
  // getline ends the loop when the list is shorter than the call index.
  for (int i = 0; i <= call && std::getline(actions, action, ',');) {
    if (i++ == call) return action;
  }
  return "ok";
}

}  // namespace

namespace VIVez::Utils::ULog {
// Counts and stores first, then acts. The order matters to TimeoutDumpRunsAnUnfinishedStartUp,
// which fetches the finalizer of a registration that threw.
void ULogGuard::registerFinalizer(std::shared_ptr<IFinalizer> finalizer) {
  const int call = gRegistrationCalls.fetch_add(1);
  {
    // Held for the push only, so the 100 ms sleep and the throws below happen without the lock.
    std::lock_guard<std::mutex> lock(gRegistrationMutex);
    gRegistered.push_back(finalizer);
  }
  const std::string action = registrationAction(call);
  // An int is not derived from std::exception, so a handler for that type lets it through. The
  // tests expect it to reach the caller of get(), while the runtime_error below is swallowed and
  // logged during start-up.
  if (action == "int") throw 42;
  if (action == "std") throw std::runtime_error("registration failed");
  if (action == "slow") std::this_thread::sleep_for(std::chrono::milliseconds(100));
}
}  // namespace VIVez::Utils::ULog

namespace {

using orbcam::testing::FakeDebuggee;
using orbcam::testing::RecordingPrinter;
using orbcam::testing::ScopedLogCapture;
using VIVez::DebuggeeManagerImpl;
using VIVez::IDebuggeeManager;
using Options = std::vector<std::string>;
using Lines = std::vector<std::string>;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

using orbcam::testing::kBanner;
constexpr const char* kProcess = "/vendor/bin/hw/pixhostd";
const Lines& kBacktrace = orbcam::testing::fixedBacktrace();

// The names of the registry's entries, without starting up.
Lines registeredNames() {
  Lines names;
  // Reads through unstartedInstance() because get() would run a start-up that is still unfinished,
  // and so change the registration count and the very list being checked.
  for (const auto& entry : DebuggeeManagerImpl::unstartedInstance().getCookieList()) {
    names.push_back(entry.name);
  }
  return names;
}

Lines masked(const Lines& lines) {
  return orbcam::testing::maskAttachTimes(lines);
}

// One printed text holding two lines, so it counts as a single entry in the captures. The number
// in parentheses is the one given at attach: a debuggee attached with 1 shows "(1)".
const std::string kDebugHeader = "## <time> (-1)\n## debug";

// A guard's module id, and a mask that lets its level-5 lines through but
// not the library's own debug lines.
constexpr uint32_t kGuardModule = 0x00101000;
constexpr uint32_t kDumpMask = 0x00FFFFFF;

// ---------------------------------------------------------------------------
// The start-up guard, in child processes

TEST(StartupChild, ThrowIsRetriedAtTheNextGet) {
  ORBCAM_CHILD_ONLY("retry:int,ok");
  // The first scripted action throws out of get() and leaves the start-up unfinished, so the next
  // get() registers again. Once that succeeds, a third get() returns the same pointer and the
  // count stays at 2.
  EXPECT_THROW(IDebuggeeManager::get(), int);
  EXPECT_EQ(gRegistrationCalls.load(), 1);
  IDebuggeeManager* manager = IDebuggeeManager::get();
  EXPECT_EQ(gRegistrationCalls.load(), 2);
  EXPECT_EQ(IDebuggeeManager::get(), manager);
  EXPECT_EQ(gRegistrationCalls.load(), 2);
  EXPECT_THAT(registeredNames(), ElementsAre("debug"));
}
TEST(StartupTest, ThrowIsRetriedAtTheNextGet) {
  EXPECT_CHILD_PASSES("StartupChild.ThrowIsRetriedAtTheNextGet", "retry:int,ok", "");
}

TEST(StartupChild, FailureIsFinal) {
  ORBCAM_CHILD_ONLY("final:std");
  ScopedLogCapture log(ScopedLogCapture::kAllModes, 2, 0);
  IDebuggeeManager* manager = IDebuggeeManager::get();
  ASSERT_NE(manager, nullptr);
  EXPECT_EQ(IDebuggeeManager::get(), manager);
  // Unlike the int case, a std::exception is caught and logged inside the start-up, which then
  // counts as done. The second get() therefore does not register again.
  EXPECT_EQ(gRegistrationCalls.load(), 1);
  EXPECT_THAT(log.ulogTexts(), ElementsAre("[initializeDefaultDebuggee] "
                                           "initializeDefaultDebuggee() throws exception"));
  // init() failed before the attach; the manager is handed out all the same.
  EXPECT_THAT(registeredNames(), IsEmpty());
  auto printer = std::make_shared<RecordingPrinter>();
  manager->debug(printer, {});
  // With no entries the output is the closing "---" alone, without a banner.
  EXPECT_THAT(printer->lines(), ElementsAre("---"));
}
TEST(StartupTest, FailureIsFinal) {
  EXPECT_CHILD_PASSES("StartupChild.FailureIsFinal", "final:std", "");
}

TEST(StartupChild, CookieReleaseRunsAnUnfinishedStartUp) {
  ORBCAM_CHILD_ONLY("cookie:int,int,ok");
  EXPECT_THROW(IDebuggeeManager::get(), int);
  auto debuggee = std::make_shared<FakeDebuggee>("VIVez::ULog");
  // The same debuggee is attached twice, giving two entries with their own cookies. Attaching
  // through unstartedInstance() leaves the start-up untouched: the count is still 1 until the
  // first cookie is released.
  auto first = DebuggeeManagerImpl::unstartedInstance().attach(debuggee, 0);
  auto second = DebuggeeManagerImpl::unstartedInstance().attach(debuggee, 1);
  {
    ScopedLogCapture log(ScopedLogCapture::kAllModes, 2, 0);
    // Releasing a cookie uses up the second "int". The exception must not leave the destructor, so
    // it is logged there, and the detach is not carried out.
    first.reset();  // the start-up throws again: the entry stays
    EXPECT_THAT(log.ulogTexts(),
                ElementsAre("[~Cookie] detach in Cookie::~Cookie() throws exception"));
  }
  EXPECT_EQ(gRegistrationCalls.load(), 2);
  EXPECT_THAT(registeredNames(), ElementsAre("VIVez::ULog", "VIVez::ULog"));
  // The third action is "ok", so "debug" is attached before this cookie's entry is removed. The
  // "VIVez::ULog" left in the list belongs to the first cookie, whose detach failed.
  second.reset();  // the start-up completes, then the entry goes
  EXPECT_EQ(gRegistrationCalls.load(), 3);
  EXPECT_THAT(registeredNames(), ElementsAre("VIVez::ULog", "debug"));
  IDebuggeeManager::get();
  EXPECT_EQ(gRegistrationCalls.load(), 3);
}
TEST(StartupTest, CookieReleaseRunsAnUnfinishedStartUp) {
  EXPECT_CHILD_PASSES("StartupChild.CookieReleaseRunsAnUnfinishedStartUp", "cookie:int,int,ok", "");
}

TEST(StartupChild, TimeoutDumpRunsAnUnfinishedStartUp) {
  ORBCAM_CHILD_ONLY("dump:int,ok");
  EXPECT_THROW(IDebuggeeManager::get(), int);
  std::shared_ptr<VIVez::Utils::ULog::ULogGuard::IFinalizer> dump;
  {
    // The lock must be released before onTimeout() below: that call runs the start-up again, and
    // registerFinalizer() takes the same non-recursive mutex, which would deadlock.
    std::lock_guard<std::mutex> lock(gRegistrationMutex);
    ASSERT_EQ(gRegistered.size(), 1u);
    dump = gRegistered[0];
  }
  ScopedLogCapture log(ScopedLogCapture::kAllModes, 5, kDumpMask);
  // Uses the finalizer left from the failed first attempt. The call completes the start-up with
  // the "ok" action, and that is why "debug" already appears in this dump.
  dump->onTimeout({kGuardModule, "guard", nullptr, 0});
  EXPECT_EQ(gRegistrationCalls.load(), 2);
  EXPECT_THAT(masked(log.ulogTexts()), ElementsAre(kBanner, kDebugHeader, "---"));
}
TEST(StartupTest, TimeoutDumpRunsAnUnfinishedStartUp) {
  EXPECT_CHILD_PASSES("StartupChild.TimeoutDumpRunsAnUnfinishedStartUp", "dump:int,ok", "");
}

TEST(StartupChild, RacingFirstCallsGetTheSameManagerAndStartUpOnce) {
  ORBCAM_CHILD_ONLY("race:slow");
  constexpr int kThreads = 8;
  // Releases all eight threads together, while the "slow" action holds the first start-up open for
  // 100 ms, so the other calls are likely to arrive in the middle of it.
  std::barrier start(kThreads);
  std::vector<IDebuggeeManager*> seen(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      // Each thread writes only its own element, and the vector is read after the joins, so seen
      // needs no lock.
      seen[i] = IDebuggeeManager::get();
    });
  }
  for (auto& thread : threads) thread.join();
  for (IDebuggeeManager* manager : seen) EXPECT_EQ(manager, seen[0]);
  EXPECT_NE(seen[0], nullptr);
  EXPECT_EQ(gRegistrationCalls.load(), 1);
  EXPECT_THAT(registeredNames(), ElementsAre("debug"));
}
TEST(StartupTest, RacingFirstCallsGetTheSameManagerAndStartUpOnce) {
  EXPECT_CHILD_PASSES("StartupChild.RacingFirstCallsGetTheSameManagerAndStartUpOnce", "race:slow",
                      "");
}

TEST(StartupChild, EmptyProcessNameMatchesOnlyAnEmptyDebugProcessName) {
  ORBCAM_CHILD_ONLY("empty-name");
  auto printer = std::make_shared<RecordingPrinter>();
  // No "--pname" is given, so the process name is empty. The parent sets the debug process names
  // property to a single space, and the dump then includes the backtrace. The "EmptyProcessName"
  // case below passes the same "--qxr" option without this child's property and expects none.
  IDebuggeeManager::get()->debug(printer, {"--module", "debug", "--qxr", "QX_ANR"});
  EXPECT_THAT(masked(printer->lines()),
              ElementsAreArray(Lines{kBanner, kDebugHeader, kBacktrace[0], kBacktrace[1], "---"}));
}
TEST(StartupTest, EmptyProcessNameMatchesOnlyAnEmptyDebugProcessName) {
  EXPECT_CHILD_PASSES("StartupChild.EmptyProcessNameMatchesOnlyAnEmptyDebugProcessName",
                      "empty-name", "persist.vendor.camera.debug.processnames= \n");
}

// ---------------------------------------------------------------------------
// The start-up routine

TEST(StartupRoutineTest, NullManagerIsRefusedQuietly) {
  // Captures with every mask bit set, so that the empty results below show the refusal itself
  // writes no line.
  ScopedLogCapture log(ScopedLogCapture::kAllModes, 6, 0xFFFFFFFF);
  EXPECT_FALSE(initializeDefaultDebuggee(nullptr));
  EXPECT_THAT(log.ulog(), IsEmpty());
  EXPECT_THAT(log.android(), IsEmpty());
}

TEST(StartupRoutineTest, SecondCallReinitializesAndReattachesTheBuiltInModuleOnce) {
  auto& manager = static_cast<DebuggeeManagerImpl&>(*IDebuggeeManager::get());
  // Read after get(), which may itself have run the start-up and registered. Only the difference
  // caused by the explicit second call is checked.
  const int registrations = gRegistrationCalls.load();
  const auto firstDump = manager.timeoutDump();
  EXPECT_TRUE(initializeDefaultDebuggee(&manager));
  EXPECT_EQ(gRegistrationCalls.load(), registrations + 1);
  EXPECT_NE(manager.timeoutDump(), firstDump);
  EXPECT_NE(manager.timeoutDump(), nullptr);
  EXPECT_THAT(registeredNames(), ElementsAre("debug"));
}

TEST(TimeoutDumpTest, InitTwiceHoldsTheSecondDumpAndRegistersBoth) {
  auto& manager = static_cast<DebuggeeManagerImpl&>(*IDebuggeeManager::get());
  const int registrations = gRegistrationCalls.load();
  manager.init();
  manager.init();
  EXPECT_EQ(gRegistrationCalls.load(), registrations + 2);
  // Taken after both init() calls, because registerFinalizer() locks the same mutex on this
  // thread.
  std::lock_guard<std::mutex> lock(gRegistrationMutex);
  EXPECT_EQ(manager.timeoutDump(), gRegistered.back());
  EXPECT_NE(manager.timeoutDump(), gRegistered[gRegistered.size() - 2]);
}

// ---------------------------------------------------------------------------
// The module "debug"

struct DefaultCase {
  // Becomes the test's name suffix, so it must be unique and made of letters and digits, as
  // GoogleTest requires of parameter names.
  const char* label;
  // Appended after "--module debug", which the test supplies itself.
  Options options;
  // How many full copies of the fixed backtrace are expected between the header and "---".
  int backtraces;
};

class DefaultDebuggeeTest : public ::testing::TestWithParam<DefaultCase> {};

TEST_P(DefaultDebuggeeTest, PrintsTheBacktraceWhereTheOptionsAskForIt) {
  Options options = {"--module", "debug"};
  options.insert(options.end(), GetParam().options.begin(), GetParam().options.end());
  auto printer = std::make_shared<RecordingPrinter>();
  IDebuggeeManager::get()->debug(printer, options);
  Lines expected = {kBanner, kDebugHeader};
  for (int i = 0; i < GetParam().backtraces; ++i) {
    expected.insert(expected.end(), kBacktrace.begin(), kBacktrace.end());
  }
  expected.push_back("---");
  EXPECT_THAT(masked(printer->lines()), ElementsAreArray(expected));
}

// Each "--backtrace" prints one copy, whatever the process. A "--qxr" dump prints one only if its
// type is QX_MANUAL or QX_ANR and "--pname" names a debug process, in either order. The later
// "--pname" replaces the earlier, so kProcess followed by "other" gives 0. "--qxr" consumes the
// next word even if it looks like an option, so "--qxr --backtrace" gives 0 too.
INSTANTIATE_TEST_SUITE_P(
    Options, DefaultDebuggeeTest,
    ::testing::Values(
        DefaultCase{"NoOptions", {}, 0}, DefaultCase{"Backtrace", {"--backtrace"}, 1},
        DefaultCase{"BacktraceTwice", {"--backtrace", "--backtrace"}, 2},
        DefaultCase{"BacktraceWhateverTheProcess", {"--pname", "other", "--backtrace"}, 1},
        DefaultCase{"ManualDumpOfADebugProcess", {"--pname", kProcess, "--qxr", "QX_MANUAL"}, 1},
        DefaultCase{"AnrDumpOfADebugProcess", {"--qxr", "QX_ANR", "--pname", kProcess}, 1},
        DefaultCase{"OtherDumpType", {"--pname", kProcess, "--qxr", "QX_OTHER"}, 0},
        DefaultCase{"OtherProcess", {"--pname", "other", "--qxr", "QX_ANR"}, 0},
        DefaultCase{"EmptyProcessName", {"--qxr", "QX_ANR"}, 0},
        DefaultCase{
            "LastOccurrenceWins", {"--pname", kProcess, "--pname", "other", "--qxr", "QX_ANR"}, 0},
        DefaultCase{"QxrTakesBacktraceAsItsValue", {"--qxr", "--backtrace"}, 0},
        DefaultCase{"PnameAlone", {"--pname"}, 0}, DefaultCase{"Word", {"W"}, 0},
        DefaultCase{"KeywordInOtherCase", {"--BACKTRACE"}, 0}),
    [](const ::testing::TestParamInfo<DefaultCase>& info) { return info.param.label; });

TEST(DefaultDebuggeeNullTest, NullPrinterRunsNoCommand) {
  // The two calls cover both ways to a backtrace, the explicit option and the dump of a debug
  // process. Comparing with an earlier count keeps other tests' backtraces out of it.
  const int before = orbcam::testing::fixedBacktraceCalls();
  IDebuggeeManager::get()->debug(nullptr, {"--module", "debug", "--backtrace"});
  IDebuggeeManager::get()->debug(nullptr, {"--pname", kProcess, "--qxr", "QX_ANR"});
  EXPECT_EQ(orbcam::testing::fixedBacktraceCalls(), before);
}

// ---------------------------------------------------------------------------
// The timeout dump

VIVez::TimeoutDump& heldDump() {
  // get() comes first so that the start-up has created a dump. A later init() makes the manager
  // hold another one, so fetch the reference afresh for each use.
  return *static_cast<DebuggeeManagerImpl&>(*IDebuggeeManager::get()).timeoutDump();
}

TEST(TimeoutDumpTest, DumpsEveryDebuggeeAtLevelFiveUnderTheGuardsModuleAndTag) {
  ScopedLogCapture log(ScopedLogCapture::kAllModes, 5, kDumpMask);
  heldDump().onTimeout({kGuardModule, "guard-tag", nullptr, 0});
  // Also guards the loop below, which would pass without checking anything if no line had been
  // captured.
  EXPECT_THAT(masked(log.ulogTexts()), ElementsAre(kBanner, kDebugHeader, "---"));
  for (const auto& line : log.ulog()) {
    EXPECT_EQ(line.moduleId, kGuardModule);
    EXPECT_EQ(line.tag, "guard-tag");
    EXPECT_EQ(line.level, 5u);
  }
  // Three texts give three Android entries: the header goes out whole and is not split at its line
  // break.
  EXPECT_EQ(log.android().size(), 3u);
  for (const auto& line : log.android()) {
    EXPECT_EQ(line.androidPriority, 3);
    EXPECT_EQ(line.tag, "guard-tag");
  }
}

TEST(TimeoutDumpTest, BelowLevelFiveNothingReachesTheSinksButDebuggeesRun) {
  // Atomic because a debuggee may run on a thread other than the one calling onTimeout(), as the
  // hung debuggee test below shows.
  std::atomic<int> runs{0};
  auto counting = std::make_shared<FakeDebuggee>("VIVez::ULog",
                                                 [&runs](VIVez::IPrinter*, const Options& options) {
                                                   EXPECT_THAT(options, IsEmpty());
                                                   ++runs;
                                                 });
  // Keeps the debuggee registered until the test ends. Being declared after runs, the cookie is
  // destroyed before the counter its callback refers to.
  auto cookie = IDebuggeeManager::get()->attach(counting, 1);
  // Level 4 filters out the dump's level-5 lines, but the work is not skipped: the callback still
  // runs once, with empty options.
  ScopedLogCapture log(ScopedLogCapture::kAllModes, 4, kDumpMask);
  heldDump().onTimeout({kGuardModule, "guard", nullptr, 0});
  EXPECT_EQ(runs.load(), 1);
  EXPECT_THAT(log.ulog(), IsEmpty());
  EXPECT_THAT(log.android(), IsEmpty());
}

TEST(TimeoutDumpTest, LongGuardTagIsCutTo63CharactersForULog) {
  ScopedLogCapture log(ScopedLogCapture::kAllModes, 5, kDumpMask);
  // Seven characters over the ULog limit: ULog keeps the first 63, while the Android log receives
  // all 70.
  const std::string tag(70, 'k');
  heldDump().onTimeout({kGuardModule, tag.c_str(), nullptr, 0});
  ASSERT_FALSE(log.ulog().empty());
  EXPECT_EQ(log.ulog()[0].tag, tag.substr(0, 63));
  EXPECT_EQ(log.android()[0].tag, tag);
}

TEST(TimeoutDumpTest, HungDebuggeeCostsItsWaitAndKeepsTheDumpsPrinterAlive) {
  std::mutex mutex;
  std::condition_variable released;
  bool open = false;
  auto hung = std::make_shared<FakeDebuggee>("VIVez::v3::IZslProcessor",
                                             [&](VIVez::IPrinter* printer, const Options&) {
                                               std::unique_lock<std::mutex> lock(mutex);
                                               // The predicate makes the wait hold through spurious
                                               // wake-ups until the test sets open.
                                               released.wait(lock, [&] { return open; });
                                               // From here on the callback uses only the printer
                                               // and none of the test's locals. The print happens
                                               // long after onTimeout() has returned, so the
                                               // printer must outlive that call.
                                               lock.unlock();
                                               printer->printLine("late");
                                             });
  auto cookie = IDebuggeeManager::get()->attach(hung, 1);
  ScopedLogCapture log(ScopedLogCapture::kAllModes, 5, kDumpMask);
  // On the heap so that the tag's storage can be freed while the debuggee is still blocked.
  auto tag = std::make_unique<std::string>("hung-guard");
  const auto start = std::chrono::steady_clock::now();
  heldDump().onTimeout({kGuardModule, tag->c_str(), nullptr, 0});
  // A lower bound only: the dump has to wait for the hung debuggee before giving up on it, and a
  // slow machine cannot fail the check.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(490));
  tag.reset();  // the guard's status is gone; the printer keeps its own copy
  // After the timeout notice the dump goes on to "debug" under a second banner, so one hung
  // debuggee does not stop those after it.
  EXPECT_THAT(
      masked(log.ulogTexts()),
      ElementsAre(kBanner, "## <time> (1)\n## VIVez::v3::IZslProcessor",
                  "debug() timeout...(VIVez::v3::IZslProcessor)", kBanner, kDebugHeader, "---"));
  {
    // Setting open under the mutex rules out a lost wake-up between the callback's check and its
    // wait.
    std::lock_guard<std::mutex> lock(mutex);
    open = true;
  }
  released.notify_all();
  // Polls for up to about 10 s (1000 times 10 ms) until "late" joins the six earlier lines.
  // Waiting here also keeps mutex, released and open alive while the callback still needs them.
  for (int i = 0; i < 1000 && log.ulog().size() < 7; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const auto lines = log.ulog();
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[6].text, "late");
  // The tag string was freed before this line was printed, so a printer holding only the pointer
  // would read freed memory here.
  EXPECT_EQ(lines[6].tag, "hung-guard");
  EXPECT_EQ(log.android().back().tag, "hung-guard");
}

}  // namespace
