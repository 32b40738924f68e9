// Copyright (c) 2026 The orbcam-debug Authors.
//
// The module developers' test kit.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <orbcam/debug/testing/DebuggeeTestKit.h>

#include <condition_variable>
#include <stdexcept>
#include <thread>

#include "TestSupport.h"

namespace {

using orbcam::debug::testing::RecordingPrinter;
using orbcam::debug::testing::runDebuggee;
using orbcam::testing::FakeDebuggee;
using Options = std::vector<std::string>;
using ::testing::ElementsAre;

// Runs a fake debuggee through runDebuggee() and checks the three ways a run can end: it returns,
// it throws, or it outlasts the wait. The result tells the last two apart as exception and
// overran, while printed text is read from the recording printer. The last test asks
// isCatalogued() about names, then uses the manager itself to see that nothing stayed attached.
TEST(KitTest, RunsTheDebuggeeOnAnotherThreadWithItsOptions) {
  std::thread::id ranOn;
  auto debuggee = std::make_shared<FakeDebuggee>(
      "VIVez::ULog", [&ranOn](VIVez::IPrinter* printer, const Options& options) {
        ranOn = std::this_thread::get_id();
        printer->printFormatLine("%zu options, first %s", options.size(), options[0].c_str());
        printer->printLine("two\nlines");
      });
  auto printer = std::make_shared<RecordingPrinter>();
  const auto run = runDebuggee(debuggee, printer, {"--pool", "video"});
  EXPECT_FALSE(run.overran);
  EXPECT_FALSE(run.exception);
  // A default thread id would differ from this one too, so the printed lines checked next are what
  // prove that the debuggee ran.
  EXPECT_NE(ranOn, std::this_thread::get_id());
  // An entry stands for one print call, so a line break inside it does not split it; text() ends
  // each entry with one.
  EXPECT_THAT(printer->lines(), ElementsAre("2 options, first --pool", "two\nlines"));
  EXPECT_EQ(printer->text(), "2 options, first --pool\ntwo\nlines\n");
}

TEST(KitTest, ReportsAnExceptionOfTheDebuggee) {
  auto debuggee = std::make_shared<FakeDebuggee>(
      "VIVez::ULog", [](VIVez::IPrinter*, const Options&) { throw std::runtime_error("bad"); });
  const auto run = runDebuggee(debuggee, nullptr, {});
  EXPECT_FALSE(run.overran);
  // Has to stop the test here: rethrowing a null exception_ptr is undefined.
  ASSERT_TRUE(run.exception);
  EXPECT_THROW(std::rethrow_exception(run.exception), std::runtime_error);
}

TEST(KitTest, TellsThatTheDebuggeeOverranAndKeepsThePrinterForIt) {
  // The debuggee's closure holds these locals by reference, so the worker must be done with them
  // before the test returns.
  std::mutex mutex;
  std::condition_variable released;
  bool open = false;
  auto debuggee =
      std::make_shared<FakeDebuggee>("VIVez::ULog", [&](VIVez::IPrinter* printer, const Options&) {
        std::unique_lock<std::mutex> lock(mutex);
        released.wait(lock, [&] { return open; });
        printer->printLine("late");
      });
  auto printer = std::make_shared<RecordingPrinter>();
  std::weak_ptr<RecordingPrinter> weak = printer;
  const auto run = runDebuggee(debuggee, printer, {}, std::chrono::milliseconds(50));
  EXPECT_TRUE(run.overran);
  // Gives up the test's own reference, so that weak now tells whether the worker still holds the
  // printer.
  printer.reset();
  EXPECT_FALSE(weak.expired());
  {
    std::lock_guard<std::mutex> lock(mutex);
    open = true;
  }
  released.notify_all();
  // Polls for up to 10 s, 1000 times 10 ms.
  for (int i = 0; i < 1000 && !weak.expired(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(weak.expired());
}

// The kit asks attach() itself, and leaves nothing attached behind.
TEST(KitTest, TellsWhetherAttachAcceptsAName) {
  using orbcam::debug::testing::isCatalogued;
  // Names must match exactly: a change of case or a trailing space is enough to be refused.
  const std::pair<const char*, bool> cases[] = {
      {"VIVez::ULog", true},
      {"debug", true},
      {"android.hardware.camera.device@3.6::ICameraDevice", true},
      {"VIVez::ULOG", false},
      {"VIVez::ULog ", false},
      {"IZslProcessor", false},
      {"", false},
  };
  for (const auto& [name, catalogued] : cases) {
    EXPECT_EQ(isCatalogued(name), catalogued) << '"' << name << '"';
  }
  auto printer = std::make_shared<RecordingPrinter>();
  VIVez::IDebuggeeManager::get()->debug(printer, {"--module", "VIVez::ULog"});
  EXPECT_THAT(printer->lines(), ElementsAre("---"));
}

}  // namespace
