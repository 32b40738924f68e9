// Copyright (c) 2026 The orbcam-debug Authors.
//
// Allocation failure: every form of the global operator new is replaced in
// this binary and can be told to fail the Nth allocation of the calling
// thread. Each operation is swept over N until it no longer reaches an
// injected failure; after every failure the registry must be unchanged, no
// lock held and nothing leaked.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <DebuggeeManagerImpl.h>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <new>
#include <thread>

#include "FailingOperatorNew.h"
#include "TestSupport.h"

namespace {

// Allocations of this thread to let through before one fails; -1: none fails.
thread_local long tAllocationsBeforeFailure = -1;
thread_local bool tFailureInjected = false;
thread_local long tAllocations = 0;  // of this thread, failed ones included

}  // namespace

bool orbcam::testing::allocationShouldFail() {
  ++tAllocations;
  if (tAllocationsBeforeFailure < 0) return false;
  if (tAllocationsBeforeFailure-- > 0) return false;
  tFailureInjected = true;
  return true;
}

namespace {

using orbcam::testing::FakeDebuggee;
using orbcam::testing::RecordingPrinter;
using VIVez::DebuggeeManagerImpl;
using Options = std::vector<std::string>;

DebuggeeManagerImpl& manager() {
  return static_cast<DebuggeeManagerImpl&>(*VIVez::IDebuggeeManager::get());
}

std::vector<std::string> registryNames() {
  std::vector<std::string> names;
  for (const auto& entry : manager().getCookieList()) names.push_back(entry.name);
  return names;
}

// Runs `call` with the Nth allocation of this thread failing, for N = 1, 2,
// ... until a run needs fewer than N allocations. After each injected
// failure, `check` sees whether std::bad_alloc came out. Returns the number
// of failures injected.
int sweep(const std::function<void()>& call, const std::function<void(bool threw)>& check) {
  for (long n = 0; n < 100000; ++n) {
    tFailureInjected = false;
    tAllocationsBeforeFailure = n;
    bool threw = false;
    try {
      call();
    } catch (const std::bad_alloc&) {
      threw = true;
    }
    tAllocationsBeforeFailure = -1;
    if (!tFailureInjected) {
      EXPECT_FALSE(threw);
      return static_cast<int>(n);
    }
    check(threw);
  }
  ADD_FAILURE() << "the call never succeeded";
  return -1;
}

std::shared_ptr<FakeDebuggee> echo(const std::string& name) {
  return std::make_shared<FakeDebuggee>(name, [name](VIVez::IPrinter* printer, const Options&) {
    if (printer != nullptr) printer->printLine((name + " ran").c_str());
  });
}

// Waits, generously, until no worker holds `weak`.
template <typename T>
bool releasedSoon(const std::weak_ptr<T>& weak) {
  for (int i = 0; i < 10000 && !weak.expired(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return weak.expired();
}

class AllocationFailureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    manager();  // the start-up is not part of the sweeps
    mCookieA = manager().attach(mA, 1);
    mCookieB = manager().attach(mB, 0);
    mBefore = registryNames();
  }

  // The full output of a command that is not disturbed.
  std::vector<std::string> cleanRun(const Options& options) {
    auto printer = std::make_shared<RecordingPrinter>();
    manager().debug(printer, options);
    return printer->lines();
  }

  std::shared_ptr<FakeDebuggee> mA = echo("VIVez::ULog");
  std::shared_ptr<FakeDebuggee> mB = echo("VIVez::v3::IZslProcessor");
  std::shared_ptr<VIVez::IDebuggeeCookie> mCookieA;
  std::shared_ptr<VIVez::IDebuggeeCookie> mCookieB;
  std::vector<std::string> mBefore;
};

TEST_F(AllocationFailureTest, DebugCommandOfEveryForm) {
  const std::vector<Options> forms = {
      {"--help"},
      {},
      {"--qxr", "QX_ANR"},
      {"--pname", "/vendor/bin/hw/pixhostd", "--qxr", "QX_MANUAL"},
      {"--module", "VIVez::ULog", "x", "--module", "VIVez::v3::IZslProcessor"},
      {"--module", "nobody"},
  };
  for (const Options& options : forms) {
    const auto expected = cleanRun(options);
    std::weak_ptr<VIVez::IPrinter> printer;
    const int failures = sweep(
        [&] {
          auto own = std::make_shared<RecordingPrinter>();
          printer = own;
          manager().debug(std::move(own), options);
        },
        [&](bool threw) {
          EXPECT_TRUE(threw);
          EXPECT_TRUE(releasedSoon(printer)) << "a worker kept the printer";
          EXPECT_EQ(registryNames(), mBefore);
        });
    EXPECT_GT(failures, 0);
    EXPECT_EQ(cleanRun(options).size(), expected.size()) << "the next command works";
  }
}

TEST_F(AllocationFailureTest, Attach) {
  std::shared_ptr<VIVez::IDebuggeeCookie> cookie;
  const auto debuggee = echo("VIVez::v3::IAppStreamManager");
  const int failures = sweep([&] { cookie = manager().attach(debuggee, -1); },
                             [&](bool threw) {
                               EXPECT_TRUE(threw);
                               EXPECT_EQ(registryNames(), mBefore);
                             });
  EXPECT_GT(failures, 0);
  ASSERT_NE(cookie, nullptr);
  EXPECT_EQ(registryNames().size(), mBefore.size() + 1);
  cookie.reset();
  EXPECT_EQ(registryNames(), mBefore);
}

TEST_F(AllocationFailureTest, RefusedAttachAndDetach) {
  const auto unknown = echo("VIVez::Unknown");
  sweep([&] { EXPECT_EQ(manager().attach(unknown, 0), nullptr); },
        [&](bool) { EXPECT_EQ(registryNames(), mBefore); });
  auto cookie = manager().attach(echo("VIVez::ULog"), 0);
  sweep([&] { manager().detach(cookie); }, [&](bool) {});
  EXPECT_EQ(registryNames(), mBefore);
}

TEST_F(AllocationFailureTest, DebugProcessNames) {
  std::set<std::string> names;
  const int failures = sweep([&] { names = manager().getDebugProcessNames(); },
                             [](bool threw) { EXPECT_TRUE(threw); });
  EXPECT_GT(failures, 0);
  EXPECT_EQ(names.size(), 4u);
}

TEST_F(AllocationFailureTest, TimeoutDump) {
  orbcam::testing::ScopedLogCapture log(orbcam::testing::ScopedLogCapture::kAllModes, 5,
                                        0x00FFFFFF);
  const auto dump = manager().timeoutDump();
  const int failures = sweep(
      [&] {
        dump->onTimeout({0x00101000, "guard", nullptr, 0});
      },
      [&](bool threw) {
        EXPECT_TRUE(threw);
        EXPECT_EQ(registryNames(), mBefore);
      });
  EXPECT_GT(failures, 0);
  EXPECT_EQ(cleanRun({}).back(), "---");
}

// The module groups of one command share one copy of the registry while it
// does not change: a command of many groups against many attachments costs
// about the allocations of one copy, not one copy per group.
TEST_F(AllocationFailureTest, ModuleGroupsShareOneCopyOfAnUnchangedRegistry) {
  constexpr int kAttachments = 1000;
  constexpr int kMoreGroups = 100;
  std::vector<std::shared_ptr<VIVez::IDebuggeeCookie>> cookies;
  for (int i = 0; i < kAttachments; ++i) cookies.push_back(manager().attach(mA, 0));
  // A catalogued module that nothing bears: the groups run nothing.
  const std::string nobody = "VIVez::IIonDeviceProvider";
  const auto allocationsOf = [](const Options& options) {
    tAllocations = 0;
    manager().debug(nullptr, options);
    return tAllocations;
  };
  Options many;
  for (int i = 0; i <= kMoreGroups; ++i) many.insert(many.end(), {"--module", nobody, "x"});
  const long one = allocationsOf({"--module", nobody, "x"});
  const long all = allocationsOf(many);
  EXPECT_GE(one, kAttachments) << "the one copy";
  EXPECT_LT(all - one, kMoreGroups * (kAttachments / 10)) << "a copy for each group";
}

}  // namespace
