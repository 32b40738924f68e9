// Copyright (c) 2026 The orbcam-debug Authors.
//
// The debug command: its forms, the framing of each debuggee's output, the
// help, the 500 ms wait, and debuggees that misbehave.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <DebuggeeHeader.h>
#include <DebuggeeManagerImpl.h>
#include <orbcam/debug/DebugCatalogue.h>
#include <utils/Backtrace.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <future>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "FixedBacktrace.h"
#include "TestSupport.h"

namespace {

using orbcam::testing::FakeDebuggee;
using orbcam::testing::RecordingPrinter;
using orbcam::testing::ScopedLogCapture;
using VIVez::DebuggeeManagerImpl;
using VIVez::IDebuggeeCookie;
using VIVez::IDebuggeeManager;
using VIVez::IPrinter;
using Options = std::vector<std::string>;
using Lines = std::vector<std::string>;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

constexpr const char* kA = "VIVez::ULog";
constexpr const char* kB = "VIVez::v3::IZslProcessor";
using orbcam::testing::kBanner;
constexpr const char* kProcess = "/vendor/bin/hw/pixhostd";

IDebuggeeManager& manager() {
  return *IDebuggeeManager::get();
}

// The banner and header of one debuggee, with "<time>" for its attach time.
Lines frame(const std::string& name, int priority) {
  return {kBanner, "## <time> (" + std::to_string(priority) + ")\n## " + name};
}

Lines concat(std::initializer_list<Lines> parts) {
  Lines all;
  for (const Lines& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// The printer's lines with each attach time replaced by "<time>".
Lines masked(const RecordingPrinter& printer) {
  return orbcam::testing::maskAttachTimes(printer.lines());
}

// A debuggee that prints its name and its options as one line.
std::shared_ptr<FakeDebuggee> echo(const std::string& name) {
  return std::make_shared<FakeDebuggee>(name, [name](IPrinter* printer, const Options& options) {
    if (printer == nullptr) return;
    std::string line = name + " got [";
    for (const std::string& option : options) line += option + ";";
    printer->printLine((line + "]").c_str());
  });
}

// An attachment that the test keeps alive: the debuggee and its cookie.
struct Attached {
  std::shared_ptr<VIVez::IDebuggee> debuggee;
  std::shared_ptr<IDebuggeeCookie> cookie;
};

Attached attachKept(std::shared_ptr<VIVez::IDebuggee> debuggee, int32_t priority) {
  auto cookie = manager().attach(debuggee, priority);
  EXPECT_NE(cookie, nullptr);
  return {std::move(debuggee), std::move(cookie)};
}

std::string echoed(const std::string& name, const Options& options) {
  std::string line = name + " got [";
  for (const std::string& option : options) line += option + ";";
  return line + "]";
}

using orbcam::testing::Gate;

// Waits, with a generous limit, until `weak` has expired.
bool expiresSoon(const std::weak_ptr<IPrinter>& weak) {
  for (int i = 0; i < 1000 && !weak.expired(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return weak.expired();
}

// ---------------------------------------------------------------------------
// The forms

struct FormCase {
  const char* label;
  Options options;
  Lines expected;
};

Lines helpLines() {
  Lines lines = {VIVez::getDebugHelpText()};
  for (const auto& row : VIVez::getDebuggableMap()) lines.push_back("   " + row.second);
  return lines;
}

const Options kQxr = {"--qxr", "QX_ANR"};
const Options kPname = {"--pname", kProcess, "--qxr", "QX_MANUAL"};

std::vector<FormCase> formCases() {
  const Lines a = frame(kA, 1);
  const Lines b = frame(kB, 0);
  const Lines debug = frame("debug", -1);
  const Lines trailer = {"---"};
  return {
      {"NoOptions", {}, concat({a, {echoed(kA, {})}, b, {echoed(kB, {})}, debug, trailer})},
      {"DumpEngine", kQxr, concat({a, {echoed(kA, kQxr)}, b, {echoed(kB, kQxr)}, debug, trailer})},
      {"DumpEngineQxrAlone", {"--qxr"}, trailer},
      {"DumpEngineExtraWord", {"--qxr", "QX_ANR", "W"}, trailer},
      {"DumpEngineForProcess", kPname,
       concat({a,
               {echoed(kA, kPname)},
               b,
               {echoed(kB, kPname)},
               debug,
               orbcam::testing::fixedBacktrace(),
               trailer})},
      {"DumpEngineForOtherProcess", {"--pname", "other", "--qxr", "QX_MANUAL"}, trailer},
      {"DumpEngineForProcessWithoutType", {"--pname", kProcess, "--qxr"}, trailer},
      {"Help", {"--help"}, concat({helpLines(), trailer})},
      {"HelpAfterWordStopsTheScan",
       {"W", "--help", "--module", "debug"},
       concat({helpLines(), trailer})},
      {"HelpAfterModuleIsASubOption", {"--module", "debug", "--help"}, concat({debug, trailer})},
      {"TwoGroups",
       {"--module", kA, "W", "--module", kB},
       concat({a, {echoed(kA, {"W"})}, b, {echoed(kB, {})}, trailer})},
      {"SameGroupTwice",
       {"--module", kA, "--module", kA},
       concat({a, {echoed(kA, {})}, a, {echoed(kA, {})}, trailer})},
      {"ModuleAlone", {"--module"}, trailer},
      {"TrailingModuleIgnored",
       {"--module", kA, "--module"},
       concat({a, {echoed(kA, {})}, trailer})},
      {"ModuleNamedHelp", {"--module", "--help"}, trailer},
      {"UnknownModule", {"--module", "VIVez::Nobody", "x"}, trailer},
      {"ModuleNameIsExact", {"--module", "VIVez::ulog", "--module", "VIVez::U"}, trailer},
      {"KeywordInOtherCase", {"--HELP"}, trailer},
      {"KeywordJoinedToValue", {"--module=VIVez::ULog"}, trailer},
      {"FormatCharactersAreText", {"--module", "%s%n%s", "%n"}, trailer},
      // Bytes above 0x7f are negative as plain char on x86-64, positive on arm64.
      {"HighBytesPassThrough",
       {"--module", kA, "cam\xc3\xa9ra", "\xff"},
       concat({a, {echoed(kA, {"cam\xc3\xa9ra", "\xff"})}, trailer})},
      {"ModuleNameWithHighByte", {"--module", "VIVez::ULog\xff"}, trailer},
  };
}

class DebugFormTest : public ::testing::TestWithParam<FormCase> {
 protected:
  void SetUp() override {
    mCookieA = manager().attach(mA, 1);
    mCookieB = manager().attach(mB, 0);
    ASSERT_TRUE(mCookieA && mCookieB);
  }

  std::shared_ptr<FakeDebuggee> mA = echo(kA);
  std::shared_ptr<FakeDebuggee> mB = echo(kB);
  std::shared_ptr<IDebuggeeCookie> mCookieA;
  std::shared_ptr<IDebuggeeCookie> mCookieB;
};

TEST_P(DebugFormTest, PrintsExactlyTheFramedOutputOfItsForm) {
  auto printer = std::make_shared<RecordingPrinter>();
  manager().debug(printer, GetParam().options);
  EXPECT_THAT(masked(*printer), ElementsAreArray(GetParam().expected));
}

TEST_P(DebugFormTest, NullPrinterPrintsNothingAndStillRunsTheDebuggees) {
  std::atomic<int> calls{0};
  auto counting = std::make_shared<FakeDebuggee>(kA, [&calls](IPrinter* printer, const Options&) {
    EXPECT_EQ(printer, nullptr);
    ++calls;
  });
  auto cookie = manager().attach(counting, 1);
  manager().debug(nullptr, GetParam().options);
  const Lines& expected = GetParam().expected;
  const auto runsOfA = std::count(expected.begin(), expected.end(), frame(kA, 1)[1]);
  EXPECT_EQ(calls.load(), runsOfA);
}

INSTANTIATE_TEST_SUITE_P(Forms, DebugFormTest, ::testing::ValuesIn(formCases()),
                         [](const ::testing::TestParamInfo<FormCase>& info) {
                           return info.param.label;
                         });

TEST(DebugHelpTest, HelpTextIsExact) {
  EXPECT_EQ(VIVez::getDebugHelpText(),
            "\nDebug modules under pixhostd\n\ncommands:\n"
            "   --help                          Print help message\n"
            "   --module <module> [options]     Debug a specified module\n\n"
            "If no command is specified, all attached modules will be invoked.\nlist:");
  auto printer = std::make_shared<RecordingPrinter>();
  manager().debug(printer, {"--help"});
  const Lines lines = printer->lines();
  ASSERT_EQ(lines.size(), 18u);
  // Byte order of the names: "VIVez::ULog" before "VIVez::VIVezFeature::...".
  EXPECT_EQ(lines[1],
            "   --module VIVez::IGenericContainerManager [options] \n\t\tPrint debug "
            "information of IGenericContainerManager.\n");
  EXPECT_EQ(lines[4], "   --module VIVez::ULog [options] \n\t\tFlush the buffer in ULog.\n");
  EXPECT_EQ(lines[12], "   --module VIVez::v3::pipeline::PipelineBridge\n");
  EXPECT_EQ(lines[16],
            "   --module ocam::IImageBufferHeapManager [options] \n\t\tPrint debug "
            "information of image buffer heap.\n");
  EXPECT_EQ(lines[17], "---");
}

TEST(DebugHelpTest, TheCatalogueNamesAreTheModulesTheHelpLists) {
  auto printer = std::make_shared<RecordingPrinter>();
  manager().debug(printer, {"--help"});
  const std::string head = "   --module ";
  std::vector<std::string> listed;
  for (const std::string& line : printer->lines()) {
    if (line.compare(0, head.size(), head) != 0) continue;
    listed.push_back(
        line.substr(head.size(), line.find_first_of(" \n", head.size()) - head.size()));
  }
  ASSERT_FALSE(listed.empty());
  EXPECT_EQ(VIVez::catalogueModuleNames(), listed);
}

// The header printed before each debuggee's output is read back, by its one
// reader, as the debuggee's name; no other line of a command reads as one.
TEST(DebuggeeHeaderTest, TheHeaderACommandPrintsIsReadBackAsTheDebuggeesName) {
  const Attached a = attachKept(echo(kA), 1);
  const Attached b = attachKept(echo(kB), -1);
  auto printer = std::make_shared<RecordingPrinter>();
  manager().debug(printer, {"--module", kB, "--module", kA});
  std::vector<std::string> names;
  for (const std::string& line : printer->lines()) {
    if (std::optional<std::string> name = VIVez::parseDebuggeeHeader(line)) names.push_back(*name);
  }
  EXPECT_THAT(names, ElementsAre(kB, kA));
  EXPECT_EQ(VIVez::parseDebuggeeHeader("## 01-02 03:04:05.006 (0)\n## ns::Name (x) ## y"),
            "ns::Name (x) ## y");
  for (const char* notAHeader : {"## 01-02 03:04:05.006 (0)", "## a (1)\n## b\nmore",
                                 "# x (1)\n## y", "## x (1)\n# y", "\n## y", "## x\n## y"}) {
    EXPECT_FALSE(VIVez::parseDebuggeeHeader(notAHeader)) << notAHeader;
  }
}

TEST(DebugLogTest, EveryCommandLogsItsOptionCount) {
  ScopedLogCapture log(ScopedLogCapture::kAllModes, 5, 0x40007000);
  manager().debug(nullptr, {"--module", "nobody", "x"});
  EXPECT_THAT(log.ulogTexts(), ElementsAre("[debug] #options:3"));
  EXPECT_EQ(log.ulog()[0].level, 5u);
}

// ---------------------------------------------------------------------------
// The timed invocation

// Sets the process's time zone for its lifetime, and restores the previous
// one. Construct only while no other thread reads the zone.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    const char* previous = std::getenv("TZ");  // NOLINT(concurrency-mt-unsafe)
    if (previous != nullptr) mPrevious = previous;
    ::setenv("TZ", zone, 1);  // NOLINT(concurrency-mt-unsafe)
    ::tzset();
  }
  ~ScopedTimeZone() {
    if (mPrevious) {
      ::setenv("TZ", mPrevious->c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
    } else {
      ::unsetenv("TZ");  // NOLINT(concurrency-mt-unsafe)
    }
    ::tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<std::string> mPrevious;
};

// "## MM-DD hh:mm:ss.mmm (priority)\n## name" of a broken-down time.
std::string header(const std::tm& time, int64_t nanoseconds, int priority, const char* name) {
  char text[96];
  std::snprintf(text, sizeof(text), "## %02d-%02d %02d:%02d:%02d.%03d (%d)\n## %s", time.tm_mon + 1,
                time.tm_mday, time.tm_hour, time.tm_min, time.tm_sec,
                static_cast<int>(nanoseconds / 1000000), priority, name);
  return text;
}

TEST(InvokeTest, TimeTextIsLocalMonthDayAndTimeWithMilliseconds) {
  // Half an hour off UTC, so that local and UTC times never agree; a POSIX
  // zone string, which needs no zone database.
  const ScopedTimeZone zone("IST-5:30");
  const Attached attached = attachKept(echo(kA), 0);
  const auto& own = static_cast<const DebuggeeManagerImpl::Cookie&>(*attached.cookie);
  const auto seconds = static_cast<std::time_t>(own.attachSeconds());
  std::tm local{};
  std::tm utc{};
  ::localtime_r(&seconds, &local);
  ::gmtime_r(&seconds, &utc);
  const std::string expected = header(local, own.attachNanoseconds(), 0, kA);
  ASSERT_NE(expected, header(utc, own.attachNanoseconds(), 0, kA)) << "the zone took no effect";
  auto printer = std::make_shared<RecordingPrinter>();
  manager().debug(printer, {"--module", kA});
  EXPECT_THAT(printer->lines(), ElementsAre(kBanner, expected, echoed(kA, {}), "---"));
}

TEST(InvokeTest, OverrunningDebuggeeGetsTimeoutLineAndKeepsPrinterAlive) {
  Gate gate;
  auto slow = std::make_shared<FakeDebuggee>(kB, [&gate](IPrinter* printer, const Options&) {
    printer->printLine("early");
    gate.wait();
    printer->printLine("late");
  });
  auto slowCookie = manager().attach(slow, 1);
  const Attached after = attachKept(echo(kA), 0);

  auto printer = std::make_shared<RecordingPrinter>();
  const auto start = std::chrono::steady_clock::now();
  manager().debug(printer, {"--module", kB, "--module", kA});
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // Allow for a slightly early wake-up of the timed wait. The debuggee never
  // returns by itself, so the command took the whole wait: far less than
  // 3 s even on a loaded machine, yet a wait of seconds would show.
  EXPECT_GE(elapsed, std::chrono::milliseconds(490));
  EXPECT_LT(elapsed, std::chrono::seconds(3));

  std::weak_ptr<IPrinter> weak = printer;
  const RecordingPrinter* raw = printer.get();
  const Lines before = masked(*raw);
  EXPECT_THAT(before,
              ElementsAreArray(concat({frame(kB, 1),
                                       {"early", "debug() timeout...(VIVez::v3::IZslProcessor)"},
                                       frame(kA, 0),
                                       {echoed(kA, {}), "---"}})));
  printer.reset();
  EXPECT_FALSE(weak.expired()) << "the worker holds the printer";
  std::shared_ptr<IPrinter> keep = weak.lock();
  gate.open();
  keep.reset();
  // The debuggee's late line lands after the trailer, then the worker lets go.
  EXPECT_TRUE(expiresSoon(weak));
}

// Fulfils `ended` when the calling thread has ended: thread-local objects are
// destroyed after everything the thread's own function held.
void signalWhenThisThreadEnds(std::promise<void>* ended) {
  struct Signal {
    std::promise<void>* ended = nullptr;
    ~Signal() {
      if (ended != nullptr) ended->set_value();
    }
  };
  thread_local Signal signal;
  signal.ended = ended;
}

// Counts the references to itself and to one debuggee at the moment the
// command prints a timeout line, and again after letting that debuggee's
// worker end, while the command is still inside the print.
class TimeoutLinePrinter : public IPrinter,
                           public std::enable_shared_from_this<TimeoutLinePrinter> {
 public:
  TimeoutLinePrinter(Gate* finish, std::future<void> workerEnded,
                     std::weak_ptr<VIVez::IDebuggee> debuggee)
      : mFinish(finish), mWorkerEnded(std::move(workerEnded)), mDebuggee(std::move(debuggee)) {}

  void printLine(const char*) override {}
  void printFormatLine(const char* format, ...) override {
    if (std::string_view(format).rfind("debug() timeout", 0) != 0) return;
    printerRefs[0] = weak_from_this().use_count();
    debuggeeRefs[0] = mDebuggee.use_count();
    mFinish->open();
    workerEnded = mWorkerEnded.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    printerRefs[1] = weak_from_this().use_count();
    debuggeeRefs[1] = mDebuggee.use_count();
  }

  long printerRefs[2] = {0, 0};   // before the worker ended, after
  long debuggeeRefs[2] = {0, 0};  // before the worker ended, after
  bool workerEnded = false;

 private:
  Gate* const mFinish;
  std::future<void> mWorkerEnded;
  const std::weak_ptr<VIVez::IDebuggee> mDebuggee;
};

TEST(InvokeTest, WorkerReleasesItsReferencesItselfBeforeItsThreadEnds) {
  Gate finish;
  std::promise<void> workerEnded;
  auto slow = std::make_shared<FakeDebuggee>(kA, [&](IPrinter*, const Options&) {
    signalWhenThisThreadEnds(&workerEnded);
    finish.wait();
  });
  const Attached attached = attachKept(slow, 0);
  auto printer = std::make_shared<TimeoutLinePrinter>(&finish, workerEnded.get_future(), slow);
  manager().debug(printer, {"--module", kA});
  finish.open();  // in case the command printed no timeout line
  ASSERT_TRUE(printer->workerEnded);
  // While the command waited inside the print, the worker let go of its
  // printer and debuggee: nothing of it is left for the command's thread to
  // release.
  EXPECT_EQ(printer->printerRefs[1], printer->printerRefs[0] - 1);
  EXPECT_EQ(printer->debuggeeRefs[1], printer->debuggeeRefs[0] - 1);
  slow.reset();
}

TEST(InvokeTest, DebuggeeThatThrowsGetsNoTimeoutLineAndNoLogLine) {
  auto thrower = std::make_shared<FakeDebuggee>(
      kA, [](IPrinter*, const Options&) { throw std::runtime_error("broken module"); });
  auto cookie = manager().attach(thrower, 0);
  ScopedLogCapture log(ScopedLogCapture::kAllModes, 6, 0xFFFFFFFF);
  auto printer = std::make_shared<RecordingPrinter>();
  manager().debug(printer, {"--module", kA});
  EXPECT_THAT(masked(*printer), ElementsAreArray(concat({frame(kA, 0), {"---"}})));
  EXPECT_THAT(log.ulogTexts(), ElementsAre("[debug] #options:2"));
}

TEST(InvokeTest, DeadCookiesAndDeadDebuggeesAreWarnedAboutAndRemoved) {
  auto gone = echo(kA);
  auto cookieOfGone = manager().attach(gone, 1);
  auto dropped = manager().attach(echo(kB), 0);
  const Attached other = attachKept(echo(kA), -1);
  gone.reset();

  auto snapshot = static_cast<DebuggeeManagerImpl&>(manager()).getCookieList();
  dropped.reset();  // its entry in the snapshot now holds an expired cookie
  ScopedLogCapture log(ScopedLogCapture::kAllModes, 2, 0);
  auto printer = std::make_shared<RecordingPrinter>();
  const std::string onlyB = kB;
  const std::string onlyA = kA;
  const Lines warnings = {"[operator()] dead cookie: VIVez::v3::IZslProcessor",
                          "[operator()] dead debuggee: VIVez::ULog"};
  const size_t initial = snapshot.size();
  DebuggeeManagerImpl::invokeDebuggees(printer, snapshot, {}, &onlyB);
  EXPECT_THAT(printer->lines(), IsEmpty());
  EXPECT_THAT(log.ulogTexts(), ElementsAre(warnings[0]));
  EXPECT_EQ(snapshot.size(), initial - 1) << "the dead cookie's entry is removed";

  DebuggeeManagerImpl::invokeDebuggees(printer, snapshot, {}, &onlyA);
  EXPECT_THAT(log.ulogTexts(), ElementsAreArray(warnings));
  EXPECT_EQ(snapshot.size(), initial - 2) << "the dead debuggee's entry is removed";
  // The live entry of the same name still ran.
  EXPECT_THAT(masked(*printer), ElementsAreArray(concat({frame(kA, -1), {echoed(kA, {})}})));

  // A second pass over what is left finds nothing dead to warn about.
  DebuggeeManagerImpl::invokeDebuggees(nullptr, snapshot, {}, &onlyB);
  DebuggeeManagerImpl::invokeDebuggees(nullptr, snapshot, {}, &onlyA);
  EXPECT_THAT(log.ulogTexts(), ElementsAreArray(warnings));
  EXPECT_EQ(snapshot.size(), initial - 2);
}

TEST(InvokeTest, EmptySnapshotPrintsNothing) {
  DebuggeeManagerImpl::CookieList empty;
  auto printer = std::make_shared<RecordingPrinter>();
  DebuggeeManagerImpl::invokeDebuggees(printer, empty, {"x"}, nullptr);
  EXPECT_THAT(printer->lines(), IsEmpty());
}

// A printer whose reader leaves once `after` debuggees have printed into it.
class LeavingPrinter final : public RecordingPrinter, public VIVez::ICancellable {
 public:
  explicit LeavingPrinter(int after) : mAfter(after) {}
  bool cancelled() const override {
    const Lines all = lines();
    return std::count_if(all.begin(), all.end(), [](const std::string& line) {
             return line.find(" got [") != std::string::npos;
           }) >= mAfter;
  }

 private:
  const int mAfter;
};

TEST(InvokeTest, ACancelledCommandStartsNoFurtherDebuggeeAndStillEnds) {
  const Attached a = attachKept(echo(kA), 1);
  const Attached b = attachKept(echo(kB), 0);
  const struct {
    Options options;
    int after;
    Lines ran;
  } cases[] = {
      {{"--module", kA, "--module", kB, "--module", kA}, 1, {echoed(kA, {})}},
      {{"--module", kA, "--module", kB, "--module", kA}, 2, {echoed(kA, {}), echoed(kB, {})}},
      {{"--module", kB, "--x", "--module", kA}, 0, {}},
      {{}, 1, {echoed(kA, {})}},
      {{"--pname", kProcess, "--qxr", "QX_MANUAL"},
       1,
       {echoed(kA, {"--pname", kProcess, "--qxr", "QX_MANUAL"})}},
  };
  for (const auto& one : cases) {
    SCOPED_TRACE(::testing::PrintToString(one.options) + " after " + std::to_string(one.after));
    auto printer = std::make_shared<LeavingPrinter>(one.after);
    manager().debug(printer, one.options);
    Lines ran;
    for (const std::string& line : printer->lines()) {
      if (line.find(" got [") != std::string::npos) ran.push_back(line);
    }
    EXPECT_THAT(ran, ElementsAreArray(one.ran));
    ASSERT_FALSE(printer->lines().empty());
    EXPECT_EQ(printer->lines().back(), "---");
  }
}

TEST(InvokeTest, ConcurrentCommandsIntoOnePrinterAllComplete) {
  const Attached a = attachKept(echo(kA), 1);
  const Attached b = attachKept(echo(kB), 0);
  auto printer = std::make_shared<RecordingPrinter>();
  constexpr int kCommands = 6;
  std::vector<std::thread> threads;
  for (int i = 0; i < kCommands; ++i) {
    threads.emplace_back([printer, i] {
      manager().debug(printer, i % 2 == 0 ? Options{} : Options{"--module", kB});
    });
  }
  for (auto& thread : threads) thread.join();
  const Lines lines = printer->lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "---"), kCommands);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), echoed(kA, {})), kCommands / 2);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), echoed(kB, {})), kCommands);
}

// Debuggees that use the manager from inside debug(): none of this may
// deadlock, so each command ends without a timeout line.
TEST(ReentrancyTest, DebuggeeMayUseTheManagerFromInsideDebug) {
  std::shared_ptr<IDebuggeeCookie> ownCookie;
  std::shared_ptr<IDebuggeeCookie> attachedInside;
  const auto inner = echo(kB);
  auto busy = std::make_shared<FakeDebuggee>(kA, [&](IPrinter* printer, const Options& options) {
    if (options.empty()) return;
    if (options[0] == "attach") attachedInside = manager().attach(inner, 0);
    if (options[0] == "detach") manager().detach(attachedInside);
    if (options[0] == "drop") ownCookie.reset();
    if (options[0] == "nested") {
      manager().debug(std::make_shared<RecordingPrinter>(), {});
      printer->printLine("nested done");
    }
  });
  ownCookie = manager().attach(busy, 1);

  const auto run = [](const char* what) {
    auto printer = std::make_shared<RecordingPrinter>();
    manager().debug(printer, {"--module", kA, what});
    return printer->text();
  };
  EXPECT_THAT(run("attach"), ::testing::Not(::testing::HasSubstr("timeout")));
  ASSERT_NE(attachedInside, nullptr);
  EXPECT_THAT(run("nested"), ::testing::HasSubstr("nested done"));
  EXPECT_THAT(run("detach"), ::testing::Not(::testing::HasSubstr("timeout")));
  auto printer = std::make_shared<RecordingPrinter>();
  manager().debug(printer, {"--module", kB});
  EXPECT_THAT(printer->lines(), ElementsAre("---")) << "detached from inside debug()";

  std::weak_ptr<IDebuggeeCookie> weakOwn = ownCookie;
  EXPECT_THAT(run("drop"), ::testing::Not(::testing::HasSubstr("timeout")));
  // The command held the cookie while it ran, and released it when done.
  EXPECT_TRUE(weakOwn.expired());
  printer = std::make_shared<RecordingPrinter>();
  manager().debug(printer, {"--module", kA, "attach"});
  EXPECT_THAT(printer->lines(), ElementsAre("---"));
}

// Each module group sees the registry as it is when the group starts: what
// the debuggee of an earlier group attached, detached or dropped is seen by
// the groups after it, as if each had taken a snapshot of its own.
TEST(ModuleGroupsTest, EachGroupSeesTheChangesOfTheGroupsBeforeIt) {
  struct Change {
    const char* what;
    bool laterGroupRunsB;
  };
  for (const Change& change : {Change{"attach", true}, Change{"detach", false},
                               Change{"drop", false}, Change{"none", true}}) {
    SCOPED_TRACE(change.what);
    const auto inner = echo(kB);
    std::shared_ptr<IDebuggeeCookie> innerCookie;
    if (std::string(change.what) != "attach") innerCookie = manager().attach(inner, 0);
    auto changer = std::make_shared<FakeDebuggee>(kA, [&](IPrinter*, const Options& options) {
      if (options.empty()) return;
      if (options[0] == "attach") innerCookie = manager().attach(inner, 0);
      if (options[0] == "detach") manager().detach(innerCookie);  // the cookie is kept
      if (options[0] == "drop") innerCookie.reset();
    });
    const Attached own = attachKept(changer, 1);
    auto printer = std::make_shared<RecordingPrinter>();
    // B runs before the change too, except where it is attached by it.
    manager().debug(printer, {"--module", kB, "--module", kA, change.what, "--module", kB});
    int runsOfB = 0;
    for (const std::string& line : printer->lines()) runsOfB += line == echoed(kB, {}) ? 1 : 0;
    const int before = std::string(change.what) == "attach" ? 0 : 1;
    EXPECT_EQ(runsOfB, before + (change.laterGroupRunsB ? 1 : 0));
  }
}

// Runs `command` on a thread of its own and waits for it, up to a limit far
// beyond any wait of the library. A command that never returns holds the
// manager, so that every later test would hang on it: the binary ends here.
void runWithinLimit(const std::function<void()>& command, const std::string& what) {
  std::packaged_task<void()> task(command);
  std::future<void> done = task.get_future();
  std::thread runner(std::move(task));
  if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    std::fprintf(stderr, "FAILED: %s did not return within 10 s: deadlocked\n", what.c_str());
    std::fflush(stderr);
    std::_Exit(1);
  }
  runner.join();
  done.get();
}

struct LockFreeCase {
  const char* label;
  Options options;  // every form runs the debuggee named kA
};

class NoLockHeldTest : public ::testing::TestWithParam<LockFreeCase> {};

// Everything that takes the manager's lock, from inside debug(): a command
// that held the lock while its debuggees run would make the debuggee overrun,
// or deadlock when it releases the cookie that the debuggee dropped.
TEST_P(NoLockHeldTest, DebuggeeUsesEveryLockingOperationWithoutWaiting) {
  struct Own {
    std::mutex mutex;
    std::shared_ptr<IDebuggeeCookie> cookie;  // guarded by mutex
  };
  auto own = std::make_shared<Own>();
  std::atomic<bool> finished{false};
  const auto inner = echo(kB);
  auto busy = std::make_shared<FakeDebuggee>(kA, [&](IPrinter* printer, const Options&) {
    std::shared_ptr<IDebuggeeCookie> dropped;
    {
      std::lock_guard<std::mutex> lock(own->mutex);
      dropped.swap(own->cookie);
    }
    dropped.reset();  // the command now holds the last reference
    auto extra = manager().attach(inner, 0);
    manager().detach(extra);
    manager().attach(inner, 0).reset();  // detached by the cookie's destructor
    manager().debug(nullptr, {"--module", "VIVez::Nobody"});
    static_cast<void>(manager().getDebugProcessNames());
    finished = extra != nullptr;
    printer->printLine("done");
  });
  own->cookie = manager().attach(busy, 1);
  std::weak_ptr<IDebuggeeCookie> weakOwn = own->cookie;

  auto printer = std::make_shared<RecordingPrinter>();
  runWithinLimit([&] { manager().debug(printer, GetParam().options); }, GetParam().label);
  EXPECT_THAT(printer->text(), ::testing::Not(::testing::HasSubstr("timeout")));
  EXPECT_THAT(printer->text(), ::testing::HasSubstr("done"));
  EXPECT_TRUE(finished.load());
  EXPECT_TRUE(weakOwn.expired()) << "the command released the dropped cookie";
}

INSTANTIATE_TEST_SUITE_P(
    Forms, NoLockHeldTest,
    ::testing::Values(LockFreeCase{"NoOptions", {}}, LockFreeCase{"DumpEngine", kQxr},
                      LockFreeCase{"DumpEngineForProcess", kPname},
                      LockFreeCase{"Module", {"--module", kA, "x"}},
                      LockFreeCase{"SecondGroup", {"--module", kB, "--module", kA}}),
    [](const ::testing::TestParamInfo<LockFreeCase>& info) { return info.param.label; });

}  // namespace
