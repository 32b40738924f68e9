// Copyright (c) 2026 The orbcam-debug Authors.
//
// A debuggee that does not return: every command still returns after its
// wait, and each command leaves one more worker behind.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>

#include "TestSupport.h"

namespace {

using orbcam::testing::FakeDebuggee;
using orbcam::testing::RecordingPrinter;
using Options = std::vector<std::string>;

TEST(HungDebuggeeTest, EveryCommandReturnsAndTheWorkersPileUp) {
  std::mutex mutex;
  std::condition_variable released;
  bool open = false;
  std::atomic<int> inside{0};
  auto hung = std::make_shared<FakeDebuggee>("VIVez::v3::IZslProcessor",
                                             [&](VIVez::IPrinter*, const Options&) {
                                               ++inside;
                                               std::unique_lock<std::mutex> lock(mutex);
                                               released.wait(lock, [&] { return open; });
                                               --inside;
                                             });
  auto quick = std::make_shared<FakeDebuggee>(
      "VIVez::ULog", [](VIVez::IPrinter* printer, const Options&) { printer->printLine("quick"); });
  auto* manager = VIVez::IDebuggeeManager::get();
  auto hungCookie = manager->attach(hung, 1);
  auto quickCookie = manager->attach(quick, 0);

  constexpr int kCommands = 3;
  std::vector<std::weak_ptr<VIVez::IPrinter>> printers;
  for (int i = 0; i < kCommands; ++i) {
    auto printer = std::make_shared<RecordingPrinter>();
    printers.push_back(printer);
    manager->debug(printer, {});
    const std::string text = printer->text();
    // The hung module is reported and the modules after it still run.
    EXPECT_THAT(text, ::testing::HasSubstr("debug() timeout...(VIVez::v3::IZslProcessor)"));
    EXPECT_THAT(text, ::testing::HasSubstr("quick\n"));
    EXPECT_THAT(text, ::testing::EndsWith("---\n"));
  }
  EXPECT_EQ(inside.load(), kCommands);
  for (const auto& printer : printers) EXPECT_FALSE(printer.expired());

  {
    std::lock_guard<std::mutex> lock(mutex);
    open = true;
  }
  released.notify_all();
  // Once released, every worker ends and lets its printer go.
  for (int i = 0; i < 1000 && inside.load() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(inside.load(), 0);
  for (const auto& printer : printers) {
    for (int i = 0; i < 1000 && !printer.expired(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(printer.expired());
  }
}

}  // namespace
