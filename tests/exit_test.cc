// Copyright (c) 2026 The orbcam-debug Authors.
//
// Processes that exit while the library is busy: a debuggee still running
// past its wait, modules still holding cookies, a timeout dump just done.
// Each runs as a child process of this binary, linked to the shared library.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ulog/ULog.h>
#include <atomic>
#include <chrono>
#include <map>
#include <thread>

#include "ChildProcess.h"
#include "TestSupport.h"

namespace {

using orbcam::testing::FakeDebuggee;
using orbcam::testing::RecordingPrinter;
using ::testing::HasSubstr;
using ::testing::Not;

// A module as a camera library has it: a debuggee and its cookie in statics,
// released at exit.
struct Module {
  std::shared_ptr<VIVez::IDebuggee> debuggee;
  std::shared_ptr<VIVez::IDebuggeeCookie> cookie;
};
Module gSlowModule;
Module gQuickModule;

const std::string kDebugSwitches =
    "persist.vendor.camera.ulog.mode=1\n"
    "persist.vendor.camera.ulog.detailslevel=5\n"
    "persist.vendor.camera.ulog.normaldetailsmask=0x40007000\n";

// Attaches the two modules: one whose debug() never returns before exit.
void attachModules() {
  auto* manager = VIVez::IDebuggeeManager::get();
  gSlowModule.debuggee = std::make_shared<FakeDebuggee>(
      "VIVez::v3::IZslProcessor", [](VIVez::IPrinter*, const std::vector<std::string>& options) {
        if (!options.empty()) return;  // only a command of all modules hangs it
        while (true) std::this_thread::sleep_for(std::chrono::seconds(1));
      });
  gSlowModule.cookie = manager->attach(gSlowModule.debuggee, 1);
  gQuickModule.debuggee = std::make_shared<FakeDebuggee>("VIVez::ULog");
  gQuickModule.cookie = manager->attach(gQuickModule.debuggee, 0);
}

TEST(ExitChild, WhileADebuggeeOverruns) {
  ORBCAM_CHILD_ONLY("overrun");
  attachModules();
  auto printer = std::make_shared<RecordingPrinter>();
  VIVez::IDebuggeeManager::get()->debug(printer, {});
  EXPECT_EQ(printer->lines().back(), "---");
}

TEST(ExitChild, WhileModulesHoldCookies) {
  ORBCAM_CHILD_ONLY("cookies");
  attachModules();
  VIVez::IDebuggeeManager::get()->debug(std::make_shared<RecordingPrinter>(),
                                        {"--module", "VIVez::ULog"});
}

TEST(ExitChild, RightAfterATimeoutDump) {
  ORBCAM_CHILD_ONLY("dump");
  attachModules();
  VIVez::Utils::ULog::ULogGuard::reportTimeout({0x00101000, "exit-guard", nullptr, 0});
}

TEST(ExitChild, WhileWorkersUseTheRegistry) {
  ORBCAM_CHILD_ONLY("busy");
  auto* manager = VIVez::IDebuggeeManager::get();
  // Attachments that nobody releases, so that the manager's destruction
  // finds a long registry to empty; never destroyed.
  static auto* const kept = new std::vector<Module>(50000);
  for (Module& module : *kept) {
    module.debuggee = std::make_shared<FakeDebuggee>("VIVez::ULog");
    module.cookie = manager->attach(module.debuggee, 0);
  }
  // Two workers that take snapshots of the registry, one after the other,
  // until the process has gone.
  static std::atomic<int> running{0};
  static auto* const busy = new std::vector<Module>(2);
  for (Module& module : *busy) {
    module.debuggee = std::make_shared<FakeDebuggee>(
        "VIVez::IIonDeviceProvider", [](VIVez::IPrinter*, const std::vector<std::string>&) {
          ++running;
          while (true) {
            VIVez::IDebuggeeManager::get()->debug(nullptr, {"--module", "VIVez::Nobody"});
          }
        });
    module.cookie = manager->attach(module.debuggee, 1);
  }
  manager->debug(nullptr, {"--module", "VIVez::IIonDeviceProvider"});
  EXPECT_EQ(running.load(), 2);
}

// Discards what it is given.
class NullPrinter final : public VIVez::IPrinter {
 public:
  void printLine(const char*) override {}
  void printFormatLine(const char*, ...) override {}
};

TEST(ExitChild, WhileWorkersReadTheTables) {
  ORBCAM_CHILD_ONLY("tables");
  // Workers that read the process names, the catalogue and the help text
  // until the process has gone: what a late worker can touch outlives them.
  static std::atomic<int> running{0};
  static auto* const readers = new std::vector<Module>(2);
  for (Module& module : *readers) {
    module.debuggee = std::make_shared<FakeDebuggee>(
        "VIVez::IIonDeviceProvider", [](VIVez::IPrinter*, const std::vector<std::string>&) {
          ++running;
          auto* manager = VIVez::IDebuggeeManager::get();
          const auto printer = std::make_shared<NullPrinter>();
          const auto debuggee = std::make_shared<FakeDebuggee>("VIVez::ULog");
          while (true) {
            if (manager->getDebugProcessNames().count("/vendor/bin/hw/pixhostd") == 0) std::abort();
            manager->debug(printer, {"--help"});
            manager->attach(debuggee, 0);
          }
        });
    module.cookie = VIVez::IDebuggeeManager::get()->attach(module.debuggee, 1);
  }
  VIVez::IDebuggeeManager::get()->debug(nullptr, {"--module", "VIVez::IIonDeviceProvider"});
  EXPECT_EQ(running.load(), 2);
}

class ExitTest : public ::testing::TestWithParam<const char*> {};

TEST_P(ExitTest, ProcessExitsCleanlyAndDestroysTheManager) {
  const std::string scenario = GetParam();
  const std::map<std::string, std::string> tests = {{"overrun", "WhileADebuggeeOverruns"},
                                                    {"cookies", "WhileModulesHoldCookies"},
                                                    {"dump", "RightAfterATimeoutDump"},
                                                    {"busy", "WhileWorkersUseTheRegistry"},
                                                    {"tables", "WhileWorkersReadTheTables"}};
  const auto outcome =
      orbcam::testing::runChildTest("ExitChild." + tests.at(scenario), scenario, kDebugSwitches);
  EXPECT_EQ(outcome.exitStatus, 0) << outcome.out << outcome.err;
  EXPECT_THAT(outcome.out, HasSubstr("[  PASSED  ] 1 test."));
  // The manager's destruction is logged at debug level, after the test ran.
  EXPECT_THAT(outcome.err, ::testing::ContainsRegex(R"(\[~DebuggeeManagerImpl\] 0x[0-9a-f]+)"));
  EXPECT_THAT(outcome.err, Not(HasSubstr("Sanitizer")));
  EXPECT_THAT(outcome.err, Not(HasSubstr("~Cookie")));
}

INSTANTIATE_TEST_SUITE_P(Scenarios, ExitTest,
                         ::testing::Values("overrun", "cookies", "dump", "busy", "tables"));

}  // namespace
