// Copyright (c) 2026 The orbcam-debug Authors.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <DebuggeeManagerImpl.h>
#include <climits>
#include <regex>
#include <set>
#include <stdexcept>
#include <thread>

#include "TestSupport.h"

namespace {

using orbcam::testing::FakeDebuggee;
using orbcam::testing::ScopedLogCapture;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using VIVez::DebuggeeManagerImpl;
using VIVez::IDebuggeeCookie;

// All four names are rows of the catalogue checked at the end, which attach requires; the refusal
// cases show what happens to other names.
constexpr const char* kULog = "VIVez::ULog";
constexpr const char* kZsl = "VIVez::v3::IZslProcessor";
constexpr const char* kStreams = "VIVez::v3::IAppStreamManager";
constexpr const char* kBridge = "VIVez::v3::pipeline::PipelineBridge";

// Works on the process-wide manager and looks only at the entries that a test
// made, whatever the library attached itself before.
class RegistryTest : public ::testing::Test {
 protected:
  // Holds strong references to the cookies found before the test. They stay alive until the
  // fixture goes, so an old entry can neither turn into a "dead" one midway nor have its address
  // reused by a new cookie.
  void SetUp() override {
    for (const auto& entry : manager().getCookieList()) mBaseline.insert(entry.cookie.lock());
  }

  static DebuggeeManagerImpl& manager() {
    // The cast is unchecked and relies on the process-wide manager being this implementation; it
    // gives access to getCookieList, which the tests need.
    return *static_cast<DebuggeeManagerImpl*>(VIVez::IDebuggeeManager::get());
  }

  // The new entries of the registry, as "name/priority" ("name/dead" once
  // the cookie is gone).
  std::vector<std::string> newEntries() const { return describe(manager().getCookieList()); }

  // Takes the list as an argument so that a test can describe an older snapshot as well as the
  // current registry. The name comes from the entry itself, so it can be shown after the cookie
  // has gone.
  std::vector<std::string> describe(const DebuggeeManagerImpl::CookieList& list) const {
    std::vector<std::string> out;
    for (const auto& entry : list) {
      const auto cookie = entry.cookie.lock();
      // The cookie is locked once per entry and that reference is used throughout, so it cannot
      // vanish between the test and the call to priority(). An entry without a live cookie is
      // never skipped.
      if (cookie && mBaseline.count(cookie) != 0) continue;
      out.push_back(entry.name + "/" + (cookie ? std::to_string(cookie->priority()) : "dead"));
    }
    return out;
  }

  static std::shared_ptr<FakeDebuggee> debuggee(const char* name) {
    return std::make_shared<FakeDebuggee>(name);
  }

  std::set<std::shared_ptr<DebuggeeManagerImpl::Cookie>> mBaseline;
};

struct RefusalCase {
  const char* label;
  const char* name;  // null: an empty debuggee reference
  int32_t priority;
  const char* error;
};

// Takes the parameter through WithParamInterface, since TestWithParam would bring in a second
// ::testing::Test base beside the one from RegistryTest.
class AttachRefusalTest : public RegistryTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(AttachRefusalTest, RefusedWithOneErrorAndRegistryUnchanged) {
  const RefusalCase& c = GetParam();
  // Taken ahead of the log capture and compared after the refusal, to show that no entry was added
  // or removed.
  const std::vector<std::string> before = newEntries();
  ScopedLogCapture log(ScopedLogCapture::kAllModes, 0, 0);

  std::shared_ptr<VIVez::IDebuggee> subject;
  // A null name leaves the subject empty, so attach receives a null reference rather than a
  // debuggee with an empty name.
  if (c.name != nullptr) subject = debuggee(c.name);
  EXPECT_EQ(manager().attach(subject, c.priority), nullptr);

  EXPECT_EQ(newEntries(), before);
  // An ASSERT, because the checks below index the first message and would read past the end of an
  // empty list.
  ASSERT_EQ(log.ulog().size(), 1u);
  EXPECT_EQ(log.ulog()[0].text, c.error);
  EXPECT_EQ(log.ulog()[0].level, 1u);
  EXPECT_EQ(log.ulog()[0].moduleId, 0x40007001u);
  EXPECT_EQ(log.ulog()[0].tag, "orbcam-debug");
  ASSERT_EQ(log.android().size(), 1u);
  EXPECT_EQ(log.android()[0].androidPriority, 6);
  EXPECT_EQ(log.android()[0].tag, "orbcam-debug");
  // The Android line names the operation and the source position again, its
  // path relative to the source tree.
  const std::regex suffix(
      std::regex_replace(c.error, std::regex(R"([\[\]\\^$.|?*+(){}])"), R"(\$&)") +
      R"( \(attach\)\{#[0-9]+:utils/debug/DebuggeeManagerImpl\.cpp\})");
  // The expected error is escaped before it becomes a pattern, so "[attach]" turns into
  // "\[attach\]" and not a character class. The match must cover the whole line, while the source
  // line number may be any digits, so that edits to the implementation do not break the test.
  EXPECT_TRUE(std::regex_match(log.android()[0].text, suffix)) << log.android()[0].text;
}

// Names must match exactly, including case and trailing blanks. The name is checked before the
// priority: "nope" with priority 7 is wrong in both ways but reports only the name. Priorities are
// tried just outside the range of -1 to 1 and at both ends of int32_t.
INSTANTIATE_TEST_SUITE_P(
    Refusals, AttachRefusalTest,
    ::testing::Values(
        RefusalCase{"Null", nullptr, 0, "[attach] bad debuggee: null"},
        RefusalCase{"UnknownName", "VIVez::Unknown", 0,
                    "[attach] bad debuggee: \"VIVez::Unknown\" not defined"},
        RefusalCase{"CapitalisedName", "Debug", 0, "[attach] bad debuggee: \"Debug\" not defined"},
        RefusalCase{"TrailingBlank", "VIVez::ULog ", 0,
                    "[attach] bad debuggee: \"VIVez::ULog \" not defined"},
        RefusalCase{"LastComponentOnly", "ULog", 0, "[attach] bad debuggee: \"ULog\" not defined"},
        RefusalCase{"UnknownNameAndBadPriority", "nope", 7,
                    "[attach] bad debuggee: \"nope\" not defined"},
        RefusalCase{"PriorityTwo", kULog, 2,
                    "[attach] debuggee \"VIVez::ULog\": priority 2 out of range"},
        RefusalCase{"PriorityMinusTwo", kULog, -2,
                    "[attach] debuggee \"VIVez::ULog\": priority -2 out of range"},
        RefusalCase{"PriorityMax", kULog, INT32_MAX,
                    "[attach] debuggee \"VIVez::ULog\": priority 2147483647 out of range"},
        RefusalCase{"PriorityMin", kULog, INT32_MIN,
                    "[attach] debuggee \"VIVez::ULog\": priority -2147483648 out of range"}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return info.param.label; });

TEST_F(RegistryTest, SnapshotListsPriorityOneThenZeroThenMinusOneInAttachOrder) {
  // The cookies are kept in variables because an entry leaves the registry with its last cookie
  // reference. Attached as 0, 1, -1, 1, they are listed as b, d, a, c: equal priorities keep their
  // attach order.
  auto a = manager().attach(debuggee(kULog), 0);
  auto b = manager().attach(debuggee(kZsl), 1);
  auto c = manager().attach(debuggee(kStreams), -1);
  auto d = manager().attach(debuggee(kBridge), 1);
  EXPECT_THAT(newEntries(), ElementsAre(std::string(kZsl) + "/1", std::string(kBridge) + "/1",
                                        std::string(kULog) + "/0", std::string(kStreams) + "/-1"));
}

// Entries belong to cookies, not to debuggees, so one object attached twice gets two cookies that
// end independently.
TEST_F(RegistryTest, SameDebuggeeTwiceHasTwoEntriesAndDroppingOneCookieRemovesOne) {
  auto subject = debuggee(kULog);
  auto first = manager().attach(subject, 0);
  auto second = manager().attach(subject, 0);
  ASSERT_NE(first, second);
  EXPECT_EQ(newEntries().size(), 2u);
  first.reset();
  EXPECT_THAT(newEntries(), ElementsAre(std::string(kULog) + "/0"));
}

TEST_F(RegistryTest, DetachRemovesAtOnceAndLaterDetachOrReleaseChangesNothing) {
  auto kept = manager().attach(debuggee(kZsl), 1);
  auto cookie = manager().attach(debuggee(kULog), 1);
  // The variable still holds the cookie here, so the entry disappears through the detach and not
  // through a release.
  manager().detach(cookie);
  EXPECT_THAT(newEntries(), ElementsAre(std::string(kZsl) + "/1"));
  manager().detach(cookie);
  // Releasing the last reference of a cookie already detached must do nothing more; the kept entry
  // would reveal a wrong removal.
  cookie.reset();
  EXPECT_THAT(newEntries(), ElementsAre(std::string(kZsl) + "/1"));
}

TEST_F(RegistryTest, DetachOfEmptyCookieLogsErrorAndChangesNothing) {
  auto kept = manager().attach(debuggee(kZsl), 1);
  ScopedLogCapture log(ScopedLogCapture::kAllModes, 0, 0);
  static_cast<VIVez::IDebuggeeManager&>(manager()).detach(nullptr);
  EXPECT_THAT(log.ulogTexts(), ElementsAre("[detach] bad cookie: null"));
  EXPECT_THAT(newEntries(), ElementsAre(std::string(kZsl) + "/1"));
}

TEST_F(RegistryTest, DetachOfForeignCookieChangesNothing) {
  // Implements the same interface, so the compiler accepts it as an argument and detach has to
  // recognise it at run time.
  struct ForeignCookie : IDebuggeeCookie {};
  auto kept = manager().attach(debuggee(kZsl), 1);
  ScopedLogCapture log(ScopedLogCapture::kAllModes, 0, 0);
  manager().detach(std::make_shared<ForeignCookie>());
  EXPECT_THAT(log.ulogTexts(), ElementsAre("[detach] bad cookie: not made by attach"));
  EXPECT_THAT(newEntries(), ElementsAre(std::string(kZsl) + "/1"));
}

TEST_F(RegistryTest, SnapshotKeepsDetachedEntryUntilCookieIsReleased) {
  auto cookie = manager().attach(debuggee(kULog), 0);
  // The list is a copy whose entries refer weakly to their cookies. Detaching empties the registry
  // but not this copy, and the entry reads as dead only once the variable gives up the cookie.
  const DebuggeeManagerImpl::CookieList snapshot = manager().getCookieList();
  manager().detach(cookie);
  EXPECT_THAT(newEntries(), IsEmpty());
  EXPECT_THAT(describe(snapshot), ElementsAre(std::string(kULog) + "/0"));
  cookie.reset();
  EXPECT_THAT(describe(snapshot), ElementsAre(std::string(kULog) + "/dead"));
}

TEST_F(RegistryTest, CookieDetachesOnlyWhenItsLastReferenceGoesOnAnyThread) {
  auto cookie = manager().attach(debuggee(kULog), -1);
  std::shared_ptr<IDebuggeeCookie> copy = cookie;
  // Moving the cookie into the lambda leaves the copy as the sole other reference, and mutable is
  // what permits the reset inside. Joining first makes sure the release has happened before the
  // registry is read.
  std::thread([held = std::move(cookie)]() mutable { held.reset(); }).join();
  EXPECT_THAT(newEntries(), ElementsAre(std::string(kULog) + "/-1"));
  std::thread([held = std::move(copy)]() mutable { held.reset(); }).join();
  EXPECT_THAT(newEntries(), IsEmpty());
}

TEST_F(RegistryTest, DebuggeeGoneWhileAttachedLeavesTheEntry) {
  auto subject = debuggee(kULog);
  auto cookie = manager().attach(subject, 0);
  // Drops the only strong reference to the debuggee, since attaching does not keep it alive. The
  // cookie and its entry remain, but the cookie then returns null for its debuggee.
  subject.reset();
  const auto snapshot = manager().getCookieList();
  // Makes sure there is a new entry; without it the loop below could pass without checking
  // anything.
  ASSERT_THAT(newEntries(), ElementsAre(std::string(kULog) + "/0"));
  for (const auto& entry : snapshot) {
    const auto live = entry.cookie.lock();
    if (live && mBaseline.count(live) == 0) {
      EXPECT_EQ(live->debuggee(), nullptr);
    }
  }
}

TEST_F(RegistryTest, DebuggeeNameThatThrowsPassesToCallerAndRegistersNothing) {
  // attach has to ask for the name before it can register anything, so the exception leaves it
  // with the registry untouched.
  struct ThrowingName : VIVez::IDebuggee {
    std::string debuggeeName() const override { throw std::runtime_error("no name"); }
    void debug(VIVez::IPrinter*, const std::vector<std::string>&) override {}
  };
  EXPECT_THROW(manager().attach(std::make_shared<ThrowingName>(), 0), std::runtime_error);
  EXPECT_THAT(newEntries(), IsEmpty());
}

TEST_F(RegistryTest, AttachTimeIsReadFromTheRealtimeClock) {
  // Reads the same clock on both sides of the attach, so the recorded time must fall between the
  // two readings, ends included.
  timespec before{};
  ::clock_gettime(CLOCK_REALTIME, &before);
  auto cookie = manager().attach(debuggee(kULog), 0);
  timespec after{};
  ::clock_gettime(CLOCK_REALTIME, &after);
  const auto& own = static_cast<const DebuggeeManagerImpl::Cookie&>(*cookie);
  // Joins seconds and nanoseconds into one number so that times compare correctly across a second:
  // 5 s and 999999999 ns gives 5999999999, which is below the 6000000000 of 6 s and 0 ns.
  const auto ns = [](int64_t s, int64_t n) { return s * 1000000000 + n; };
  EXPECT_GE(ns(own.attachSeconds(), own.attachNanoseconds()), ns(before.tv_sec, before.tv_nsec));
  EXPECT_LE(ns(own.attachSeconds(), own.attachNanoseconds()), ns(after.tv_sec, after.tv_nsec));
}

TEST_F(RegistryTest, ConcurrentAttachAndReleaseLeaveOnlyLiveAttachments) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 200;
  // Sized before the threads start, so it never reallocates, and each thread writes only its own
  // slot; no lock is needed.
  std::vector<std::shared_ptr<IDebuggeeCookie>> kept(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The index is captured by value because the loop changes it while earlier threads are
    // running.
    threads.emplace_back([&, t] {
      auto subject = debuggee(t % 2 == 0 ? kULog : kZsl);
      for (int i = 0; i < kRounds; ++i) {
        // Priorities cycle through -1, 0 and 1. Even rounds detach explicitly and then release the
        // cookie, odd rounds only release it at the end of the scope, so both ways of removal run
        // against each other.
        auto cookie = manager().attach(subject, (i % 3) - 1);
        if (i % 2 == 0) manager().detach(cookie);
        if (i == kRounds - 1) kept[t] = cookie;
      }
    });
  }
  // All threads must be finished before the slots and the registry are read.
  for (auto& thread : threads) thread.join();
  // Round kRounds - 1 is odd, so every thread keeps one attached cookie.
  EXPECT_EQ(newEntries().size(), static_cast<size_t>(kThreads));
  kept.clear();
  EXPECT_THAT(newEntries(), IsEmpty());
}

// Lengths are in bytes and include tabs and line breaks. For IZslProcessor, the first line has 43
// bytes, the break and two tabs 3, and the description with its final break 42, which makes 88. A
// changed usage text needs its number changed here too.
TEST(CatalogueTest, HoldsSixteenRowsInByteOrderWithTheirExactUsageLengths) {
  const std::vector<std::pair<std::string, size_t>> expected = {
      {"VIVez::IGenericContainerManager", 107},
      {"VIVez::IIonDeviceProvider", 88},
      {"VIVez::IIonImageBufferHeapAllocator", 118},
      {"VIVez::ULog", 60},
      {"VIVez::VIVezFeature::NSFeaturePipe::FeaturePipeDebugee", 139},
      {"VIVez::VIVezFeature::NSFeaturePipe::NSCapture::CaptureFeaturePipe", 124},
      {"VIVez::v3::IAppStreamManager", 97},
      {"VIVez::v3::IFrameBufferManager", 90},
      {"VIVez::v3::IPipelineContextManager", 98},
      {"VIVez::v3::IStreamInfoPluginManager", 111},
      {"VIVez::v3::IZslProcessor", 88},
      {"VIVez::v3::pipeline::PipelineBridge", 45},
      {"VIVez::v3::pipeline::model::IPipelineModelSession", 111},
      {"android.hardware.camera.device@3.6::ICameraDevice", 109},
      {"debug", 89},
      {"ocam::IImageBufferHeapManager", 98},
  };
  // Filled in the order of the map and compared as a sequence, so the order of the rows is checked
  // too: capitals sort before small letters, which puts "VIVez::ULog" ahead of "VIVez::v3" and
  // "android" after both.
  std::vector<std::pair<std::string, size_t>> actual;
  for (const auto& [name, usage] : VIVez::getDebuggableMap()) {
    actual.emplace_back(name, usage.size());
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(usage.rfind("--module " + name, 0), 0u) << name;
    EXPECT_EQ(usage.back(), '\n') << name;
  }
  EXPECT_EQ(actual, expected);
  // The blank before the first line break is part of the text where it is.
  EXPECT_EQ(VIVez::getDebuggableMap().at("debug"),
            "--module debug [--backtrace] \n\t\t--backtrace: dump the currnet backtrace of this "
            "process.\n");
  EXPECT_EQ(VIVez::getDebuggableMap().at("VIVez::v3::IZslProcessor"),
            "--module VIVez::v3::IZslProcessor [options]\n\t\tPrint debug information of "
            "IZslProcessor.\n");
}

}  // namespace
