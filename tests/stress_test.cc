// Copyright (c) 2026 The orbcam-debug Authors.
//
// Many threads at once, for a few seconds: attaching, detaching, dropping
// cookies and debuggees (also from worker threads and from inside debug()),
// debug commands of every form into shared printers, and timeout dumps.
// ORBCAM_STRESS_SECONDS sets the duration (default 3).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ulog/ULog.h>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <random>
#include <thread>

#include "TestSupport.h"

namespace {

using orbcam::testing::FakeDebuggee;
using orbcam::testing::RecordingPrinter;
using VIVez::IDebuggeeCookie;
using VIVez::IDebuggeeManager;
using VIVez::IPrinter;
using Options = std::vector<std::string>;

const std::vector<std::string> kNames = {"VIVez::ULog", "VIVez::v3::IZslProcessor",
                                         "VIVez::v3::IAppStreamManager",
                                         "VIVez::IIonDeviceProvider"};

// A printer that forgets what it is given, so that long runs stay small.
class CountingPrinter : public IPrinter {
 public:
  void printLine(const char*) override { mLines.fetch_add(1, std::memory_order_relaxed); }
  void printFormatLine(const char*, ...) override {
    mLines.fetch_add(1, std::memory_order_relaxed);
  }

 private:
  std::atomic<long> mLines{0};
};

// A cookie that a debuggee may drop from inside its debug(), on a worker.
struct SharedCookie {
  std::mutex mutex;
  std::shared_ptr<IDebuggeeCookie> cookie;  // guarded by mutex
  // Once attached, a command on another thread may already be running the
  // debuggee and dropping this cookie: the store takes the lock too.
  void store(std::shared_ptr<IDebuggeeCookie> attached) {
    std::lock_guard<std::mutex> lock(mutex);
    cookie.swap(attached);
    // `attached` now holds what was stored before, always empty: nothing is
    // released under the lock.
  }
  void reset() {
    std::shared_ptr<IDebuggeeCookie> dropped;
    {
      std::lock_guard<std::mutex> lock(mutex);
      dropped.swap(cookie);
    }
    // Released here, outside the lock.
  }
};

struct Attachment {
  std::string name;
  std::shared_ptr<VIVez::IDebuggee> debuggee;  // null once dropped
  std::shared_ptr<SharedCookie> cookie;
};

std::chrono::milliseconds stressDuration() {
  const char* seconds = std::getenv("ORBCAM_STRESS_SECONDS");  // NOLINT(concurrency-mt-unsafe)
  return std::chrono::milliseconds(seconds != nullptr ? std::atoi(seconds) * 1000 : 3000);
}

// Builds a debuggee whose debug() prints, and now and then uses the manager.
std::shared_ptr<VIVez::IDebuggee> makeDebuggee(const std::string& name,
                                               const std::shared_ptr<SharedCookie>& own) {
  std::weak_ptr<SharedCookie> weakOwn = own;
  return std::make_shared<FakeDebuggee>(
      name, [name, weakOwn](IPrinter* printer, const Options& options) {
        if (printer != nullptr)
          printer->printFormatLine("%s: %zu options", name.c_str(), options.size());
        if (options.size() == 1 && options[0] == "drop-own") {
          if (auto own = weakOwn.lock()) own->reset();
        } else if (options.size() == 1 && options[0] == "nested") {
          IDebuggeeManager::get()->debug(nullptr, {"--module", "VIVez::IIonDeviceProvider"});
        } else if (options.size() == 1 && options[0] == "attach") {
          auto extra = std::make_shared<FakeDebuggee>("VIVez::IIonDeviceProvider");
          auto cookie = IDebuggeeManager::get()->attach(extra, 0);  // dropped at once
        }
      });
}

const std::vector<Options> kForms = {
    {},
    {"--qxr", "QX_ANR"},
    {"--pname", "/vendor/bin/hw/pixhostd", "--qxr", "QX_MANUAL"},
    {"--help"},
    {"--module", "VIVez::ULog", "drop-own"},
    {"--module", "VIVez::v3::IZslProcessor", "nested"},
    {"--module", "VIVez::v3::IAppStreamManager", "attach", "--module", "VIVez::ULog"},
    {"--module"},
    {"nothing", "at", "all"},
};

TEST(StressTest, RegistryHoldsExactlyTheLiveAttachmentsAfterwards) {
  auto* manager = IDebuggeeManager::get();
  constexpr int kThreads = 8;
  std::vector<std::shared_ptr<IPrinter>> printers = {std::make_shared<CountingPrinter>(),
                                                     std::make_shared<CountingPrinter>(), nullptr};
  std::vector<std::vector<Attachment>> owned(kThreads);
  std::atomic<bool> stop{false};
  std::atomic<long> commands{0};

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 random(static_cast<unsigned>(t) * 7919u + 1u);
      std::vector<Attachment>& mine = owned[t];
      while (!stop.load()) {
        const unsigned action = random() % 10;
        if (action < 3 || mine.empty()) {
          Attachment a;
          a.name = kNames[random() % 3];
          a.cookie = std::make_shared<SharedCookie>();
          a.debuggee = makeDebuggee(a.name, a.cookie);
          a.cookie->store(manager->attach(a.debuggee, static_cast<int32_t>(random() % 3) - 1));
          mine.push_back(std::move(a));
        } else if (action == 3) {
          Attachment& a = mine[random() % mine.size()];
          std::shared_ptr<IDebuggeeCookie> cookie;
          {
            std::lock_guard<std::mutex> lock(a.cookie->mutex);
            cookie = a.cookie->cookie;
          }
          if (cookie) manager->detach(cookie);
          a.cookie->reset();
        } else if (action == 4) {
          mine[random() % mine.size()].cookie->reset();
        } else if (action == 5) {
          mine[random() % mine.size()].debuggee.reset();  // the entry stays: a dead debuggee
        } else if (action == 6 && t % 4 == 0) {
          VIVez::Utils::ULog::ULogGuard::reportTimeout({0x00101000, "stress", nullptr, 0});
          commands.fetch_add(1);
        } else if (action == 7 && mine.size() > 16) {
          mine.erase(mine.begin());
        } else {
          manager->debug(printers[random() % printers.size()], kForms[random() % kForms.size()]);
          commands.fetch_add(1);
        }
      }
    });
  }
  std::this_thread::sleep_for(stressDuration());
  stop = true;
  for (auto& thread : threads) thread.join();
  EXPECT_GT(commands.load(), 0);

  // What a run-all command must show: one header per attachment whose
  // cookie and debuggee are both alive, and the built-in module.
  std::map<std::string, int> expected = {{"debug", 1}};
  for (const auto& mine : owned) {
    for (const Attachment& a : mine) {
      std::lock_guard<std::mutex> lock(a.cookie->mutex);
      if (a.cookie->cookie && a.debuggee) ++expected[a.name];
    }
  }
  auto printer = std::make_shared<RecordingPrinter>();
  manager->debug(printer, {});
  std::map<std::string, int> shown;
  for (const std::string& line : printer->lines()) {
    const size_t header = line.find("\n## ");
    if (line.rfind("## ", 0) == 0 && header != std::string::npos) ++shown[line.substr(header + 4)];
  }
  EXPECT_EQ(shown, expected);

  owned.clear();
  auto empty = std::make_shared<RecordingPrinter>();
  manager->debug(empty, {});
  EXPECT_EQ(empty->lines().size(), 3u) << "only the built-in module and the trailer are left";
}

}  // namespace
