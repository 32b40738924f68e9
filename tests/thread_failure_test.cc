// Copyright (c) 2026 The orbcam-debug Authors.
//
// A worker thread that cannot be created: pthread_create is replaced in this
// binary (ThreadCreationFailure.h) so that it fails on a chosen call.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <system_error>

#include <ulog/ULog.h>

#include "TestSupport.h"
#include "ThreadCreationFailure.h"

namespace {

using orbcam::testing::FakeDebuggee;
using orbcam::testing::gThreadCreationsBeforeFailure;
using orbcam::testing::RecordingPrinter;
using Options = std::vector<std::string>;

constexpr const char* kA = "VIVez::ULog";
constexpr const char* kB = "VIVez::v3::IZslProcessor";

class ThreadFailureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The start-up happens before any failure is armed.
    mManager = VIVez::IDebuggeeManager::get();
    mCookieA = mManager->attach(mA, 1);
    mCookieB = mManager->attach(mB, 0);
  }
  void TearDown() override { gThreadCreationsBeforeFailure = -1; }

  static std::shared_ptr<FakeDebuggee> echo(const char* name) {
    return std::make_shared<FakeDebuggee>(name, [name](VIVez::IPrinter* printer, const Options&) {
      printer->printFormatLine("%s ran", name);
    });
  }

  // Runs a command whose `n`th worker cannot be created; returns the error,
  // which reads the same under every standard library.
  std::error_code failOnWorker(int n, const std::shared_ptr<RecordingPrinter>& printer,
                               const Options& options) {
    gThreadCreationsBeforeFailure = n - 1;
    try {
      mManager->debug(printer, options);
    } catch (const std::system_error& error) {
      gThreadCreationsBeforeFailure = -1;
      EXPECT_EQ(std::string(error.what()),
                "cannot start a worker thread: " + std::generic_category().message(EAGAIN));
      return error.code();
    }
    gThreadCreationsBeforeFailure = -1;
    return {};
  }

  VIVez::IDebuggeeManager* mManager = nullptr;
  std::shared_ptr<FakeDebuggee> mA = echo(kA);
  std::shared_ptr<FakeDebuggee> mB = echo(kB);
  std::shared_ptr<VIVez::IDebuggeeCookie> mCookieA;
  std::shared_ptr<VIVez::IDebuggeeCookie> mCookieB;
};

TEST_F(ThreadFailureTest, ErrorReachesCallerAfterEarlierWorkersAndNoTrailerIsPrinted) {
  for (const Options& options : {Options{}, Options{"--module", kA, "--module", kB}}) {
    auto printer = std::make_shared<RecordingPrinter>();
    EXPECT_EQ(failOnWorker(2, printer, options),
              std::make_error_code(std::errc::resource_unavailable_try_again));
    const auto lines = printer->lines();
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[2], "VIVez::ULog ran");
    EXPECT_THAT(lines[4], ::testing::EndsWith(kB));
    // Nothing of the failed run holds the printer or the debuggees.
    EXPECT_EQ(printer.use_count(), 1);
    EXPECT_EQ(mA.use_count(), 1);
    EXPECT_EQ(mB.use_count(), 1);
  }
}

TEST_F(ThreadFailureTest, NextCommandWorks) {
  auto failed = std::make_shared<RecordingPrinter>();
  ASSERT_TRUE(failOnWorker(1, failed, {}));
  auto printer = std::make_shared<RecordingPrinter>();
  mManager->debug(printer, {});
  const auto lines = printer->lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "VIVez::ULog ran"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "VIVez::v3::IZslProcessor ran"), 1);
  EXPECT_EQ(lines.back(), "---");
}

TEST_F(ThreadFailureTest, TimeoutDumpPassesTheErrorToTheGuard) {
  gThreadCreationsBeforeFailure = 0;
  EXPECT_THROW(VIVez::Utils::ULog::ULogGuard::reportTimeout({0x00101000, "guard", nullptr, 0}),
               std::system_error);
  gThreadCreationsBeforeFailure = -1;
  EXPECT_EQ(mA.use_count(), 1);
  VIVez::Utils::ULog::ULogGuard::reportTimeout({0x00101000, "guard", nullptr, 0});
}

}  // namespace
