// Copyright (c) 2026 The orbcam-debug Authors.

#include "DemoModules.h"

#include <ulog/ULog.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

namespace camdebug {

namespace {

using Options = std::vector<std::string>;
using VIVez::IPrinter;

// The number of demo debug() calls in progress, on any thread.
std::atomic<int> gBusy{0};

// Counts one debug() call for as long as it lives, so each return path, the early one for a null
// printer included, brings gBusy back down. Copying is deleted because a copy would decrement
// without having incremented and leave the count too low for waitUntilIdle().
struct BusyScope {
  BusyScope() { gBusy.fetch_add(1); }
  ~BusyScope() { gBusy.fetch_sub(1); }
  BusyScope(const BusyScope&) = delete;
  BusyScope& operator=(const BusyScope&) = delete;
};

// The value after `key` in `options`, or null.
const std::string* valueOf(const Options& options, const char* key) {
  // The bound i + 1 < size() keeps a key in last place from matching, as no value follows it, and
  // it holds for an empty list, where size() - 1 would wrap. The first match wins. The result
  // points into `options` and must not outlive it.
  for (size_t i = 0; i + 1 < options.size(); ++i) {
    if (options[i] == key) return &options[i + 1];
  }
  return nullptr;
}

bool has(const Options& options, const char* key) {
  for (const std::string& option : options) {
    if (option == key) return true;
  }
  return false;
}

class AppStreamManager final : public VIVez::IDebuggee {
 public:
  std::string debuggeeName() const override { return "VIVez::v3::IAppStreamManager"; }

  void debug(IPrinter* printer, const Options& options) override {
    BusyScope busy;
    if (printer == nullptr) return;
    struct Stream {
      int id;
      const char* kind;
      int width, height;
      const char* format;
      int buffers;
    };
    static constexpr Stream kStreams[] = {
        {0, "preview", 1920, 1080, "YUV_420_888", 8},
        {1, "video", 3840, 2160, "YUV_420_888", 10},
        {2, "capture", 4032, 3024, "BLOB", 4},
    };
    const std::string* only = valueOf(options, "--stream");
    printer->printLine("configured streams:");
    printer->printLine("  id  kind     size        format        buffers");
    for (const Stream& s : kStreams) {
      // The id is compared as text, so "--stream 01" selects nothing, and an unknown id leaves
      // just the two heading lines.
      if (only != nullptr && *only != std::to_string(s.id)) continue;
      printer->printFormatLine("  %2d  %-7s  %4dx%-5d  %-12s  %7d", s.id, s.kind, s.width, s.height,
                               s.format, s.buffers);
      if (has(options, "--buffers")) {
        for (int b = 0; b < s.buffers; ++b) {
          // Every third buffer from 0 counts as held: stream 2, with four buffers, shows 0 and 3
          // "in HAL" and 1 and 2 "free".
          printer->printFormatLine("        buffer %d: %s", b, b % 3 == 0 ? "in HAL" : "free");
        }
      }
    }
  }
};

class ZslProcessor final : public VIVez::IDebuggee {
 public:
  std::string debuggeeName() const override { return "VIVez::v3::IZslProcessor"; }

  void debug(IPrinter* printer, const Options& options) override {
    // Held across the sleep below, so waitUntilIdle() still sees this call when whoever issued the
    // command has stopped waiting for it.
    BusyScope busy;
    if (printer == nullptr) return;
    const std::string* history = valueOf(options, "--history");
    // atoi gives 0 for text that is no number, so "--history x" reports 0 frames and the loop
    // prints none.
    const int frames = history != nullptr ? std::atoi(history->c_str()) : 3;
    printer->printLine("zsl: collecting the frame queue...");
    // Walking the queue waits for the pipeline: longer than a debug command waits.
    if (!has(options, "--fast")) std::this_thread::sleep_for(std::chrono::milliseconds(800));
    printer->printFormatLine("zsl: %d frames in queue, oldest first", frames);
    for (int i = 0; i < frames; ++i) {
      // Timestamps step by 33333 us, about 30 frames a second: frame 102 (i = 2) gets 1066666. The
      // LL constants make the sum 64 bits wide, as %lld requires.
      printer->printFormatLine("  frame %d: timestamp %lld us, %s", 100 + i,
                               1000000LL + 33333LL * i, i == 0 ? "locked" : "ready");
    }
  }
};

class ULogModule final : public VIVez::IDebuggee {
 public:
  std::string debuggeeName() const override { return "VIVez::ULog"; }

  void debug(IPrinter* printer, const Options& options) override {
    BusyScope busy;
    if (printer == nullptr) return;
    using VIVez::Utils::ULog::ULogger;
    // Without sub-options both; with one of them, that one alone.
    const bool switchesOnly = has(options, "--switches") && !has(options, "--flush");
    // With both sub-options given, both flags are false and both parts run, as with neither.
    const bool flushOnly = has(options, "--flush") && !has(options, "--switches");
    if (!flushOnly) {
      printer->printFormatLine("ulog: mode 0x%x, details level %u, normal details mask 0x%08x",
                               ULogger::sMode, ULogger::sDetailsLevel, ULogger::sNormalDetailsMask);
    }
    if (!switchesOnly) {
      if (ULogger::sULogger != nullptr) ULogger::sULogger->flush();
      printer->printLine("ulog: buffer flushed");
    }
  }
};

}  // namespace

DemoModules::DemoModules(VIVez::IDebuggeeManager* manager) {
  const std::pair<std::shared_ptr<VIVez::IDebuggee>, int32_t> modules[] = {
      {std::make_shared<AppStreamManager>(), 1},
      {std::make_shared<ZslProcessor>(), 0},
      {std::make_shared<ULogModule>(), -1},
  };
  for (const auto& [debuggee, priority] : modules) {
    mCookies.push_back(manager->attach(debuggee, priority));
    mDebuggees.push_back(debuggee);
  }
}

// Members are destroyed in reverse order of declaration, so this object's cookies are released
// before its references to the debuggees. Nothing here waits for a debug() call in progress; that
// is what waitUntilIdle() is for.
DemoModules::~DemoModules() = default;

bool DemoModules::waitUntilIdle(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The count is read before the deadline, so a limit of zero still returns true when nothing is
  // running. True describes that moment only: a later command can raise the count again.
  while (gBusy.load() > 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace camdebug
