// Copyright (c) 2026 The orbcam-debug Authors.
//
// The library's costs beside the floor that the platform's primitives set.
// Every case BM_X has its baseline BM_X_baseline with the same arguments.
//
//   make bench    (build/bench/orbcam_bench --benchmark_repetitions=5
//                  --benchmark_report_aggregates_only=true)

#include <benchmark/benchmark.h>

#include <DebugLog.h>
#include <DebuggeeManagerImpl.h>
#include <host/Host.h>
#include <ulog/ULog.h>
#include <ulog/ULogPrinter.h>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <future>
#include <list>
#include <mutex>
#include <new>
#include <thread>

#include "BenchMain.h"

namespace {
// Allocations of the calling thread, counted by the operator new below.
thread_local long tAllocations = 0;
thread_local long tAllocatedBytes = 0;
}  // namespace

void* operator new(std::size_t size) {
  ++tAllocations;
  tAllocatedBytes += static_cast<long>(size);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

namespace {

using VIVez::DebuggeeManagerImpl;
using VIVez::Utils::ULog::ULogger;
using Options = std::vector<std::string>;

DebuggeeManagerImpl& manager() {
  return static_cast<DebuggeeManagerImpl&>(*VIVez::IDebuggeeManager::get());
}

// Receives records and drops them.
class DiscardingLogger : public ULogger {
 public:
  void write(uint32_t, const char*, VIVez::Utils::ULog::DetailsType, const char* text,
             size_t length) override {
    benchmark::DoNotOptimize(text);
    benchmark::DoNotOptimize(length);
  }
};
DiscardingLogger gDiscardingLogger;

// Receives lines and drops them without formatting.
class DiscardingPrinter : public VIVez::IPrinter {
 public:
  void printLine(const char* text) override { benchmark::DoNotOptimize(text); }
  void printFormatLine(const char* format, ...) override { benchmark::DoNotOptimize(format); }
};

class Debuggee : public VIVez::IDebuggee {
 public:
  std::string debuggeeName() const override { return "VIVez::ULog"; }
  void debug(VIVez::IPrinter*, const Options&) override {}
};

// Sets the switches for one benchmark and restores them.
class Switches {
 public:
  Switches(uint32_t mode, uint32_t level, uint32_t mask)
      : mMode(ULogger::sMode),
        mLevel(ULogger::sDetailsLevel),
        mMask(ULogger::sNormalDetailsMask),
        mLogger(ULogger::sULogger) {
    ULogger::sMode = mode;
    ULogger::sDetailsLevel = level;
    ULogger::sNormalDetailsMask = mask;
    ULogger::sULogger = &gDiscardingLogger;
  }
  ~Switches() {
    ULogger::sMode = mMode;
    ULogger::sDetailsLevel = mLevel;
    ULogger::sNormalDetailsMask = mMask;
    ULogger::sULogger = mLogger;
  }

 private:
  uint32_t mMode, mLevel, mMask;
  ULogger* mLogger;
};

void reportAllocations(benchmark::State& state, long allocations, long bytes, double per) {
  state.counters["allocs"] =
      benchmark::Counter(static_cast<double>(allocations) / per, benchmark::Counter::kAvgThreads);
  state.counters["bytes"] =
      benchmark::Counter(static_cast<double>(bytes) / per, benchmark::Counter::kAvgThreads);
}

// ---------------------------------------------------------------------------
// 1. Lines that the switches filter out.

void BM_FilteredLogLine(benchmark::State& state) {
  Switches switches(0xB, 2, 0);  // debug lines are off
  const long before = tAllocations;
  for (auto _ : state) {
    ORBCAM_LOG_DEBUG("value %d of %s", "bench", 42, "text");
    benchmark::ClobberMemory();  // the switches are read afresh every time
  }
  reportAllocations(state, tAllocations - before, 0, static_cast<double>(state.iterations()));
}
BENCHMARK(BM_FilteredLogLine);

void BM_FilteredLogLine_baseline(benchmark::State& state) {
  Switches switches(0xB, 2, 0);
  for (auto _ : state) {
    benchmark::DoNotOptimize(ULogger::sMode);
    benchmark::DoNotOptimize(ULogger::sDetailsLevel);
    benchmark::DoNotOptimize(ULogger::sNormalDetailsMask);
    benchmark::ClobberMemory();
  }
  reportAllocations(state, 0, 0, 1);
}
BENCHMARK(BM_FilteredLogLine_baseline);

void BM_FilteredPrinterLine(benchmark::State& state) {
  Switches switches(0xB, 4, 0xFFFFFFFF);  // below the printer's level 5
  VIVez::Utils::ULog::ULogPrinter printer(0x40007001, "bench",
                                          VIVez::Utils::ULog::DETAILS_DEBUG_MORE, nullptr, false);
  VIVez::IPrinter& sink = printer;
  const long before = tAllocations;
  for (auto _ : state) {
    sink.printFormatLine("value %d of %s", 42, "text");
    benchmark::ClobberMemory();
  }
  reportAllocations(state, tAllocations - before, 0, static_cast<double>(state.iterations()));
}
BENCHMARK(BM_FilteredPrinterLine);

// The floor of a filtered printer line: the same virtual, variadic call
// through an interface of the same shape as IPrinter, into a function that
// tests the same switches as the ULog printer's gate (the level, then the
// module's bits of the mask) and returns, its formatting kept out of line.
class ShapedPrinter {
 public:
  virtual void printLine(const char* text) = 0;
  virtual void printFormatLine(const char* format, ...) __attribute__((format(printf, 2, 3))) = 0;
  virtual ~ShapedPrinter() = default;
};

class GatedPrinter final : public ShapedPrinter {
 public:
  GatedPrinter(uint32_t moduleId, uint32_t level) : mModuleId(moduleId), mLevel(level) {}
  __attribute__((noinline)) void printLine(const char* text) override {
    if (passes()) benchmark::DoNotOptimize(text);
  }
  __attribute__((noinline)) void printFormatLine(const char* format, ...) override {
    if (!passes()) return;
    va_list args;
    va_start(args, format);
    formatOutOfLine(format, args);
    va_end(args);
  }

 private:
  bool passes() const {
    if (ULogger::sDetailsLevel < mLevel) return false;
    const uint32_t m = ULogger::sNormalDetailsMask & mModuleId;
    return m >= 0x100000u && (m & 0xFF000u) != 0;
  }
  __attribute__((noinline)) static void formatOutOfLine(const char* format, va_list args) {
    char line[1024];
    benchmark::DoNotOptimize(std::vsnprintf(line, sizeof(line), format, args));
  }
  const uint32_t mModuleId;
  const uint32_t mLevel;
};

void BM_FilteredPrinterLine_baseline(benchmark::State& state) {
  Switches switches(0xB, 4, 0xFFFFFFFF);
  GatedPrinter printer(0x40007001, VIVez::Utils::ULog::DETAILS_DEBUG_MORE);
  ShapedPrinter* sink = &printer;
  benchmark::DoNotOptimize(sink);  // no devirtualisation: a call through the table
  for (auto _ : state) {
    sink->printFormatLine("value %d of %s", 42, "text");
    benchmark::ClobberMemory();
  }
  reportAllocations(state, 0, 0, 1);
}
BENCHMARK(BM_FilteredPrinterLine_baseline);

// ---------------------------------------------------------------------------
// 2. The same lines when they pass, into a ULog sink that discards.

void BM_PassingLogLine(benchmark::State& state) {
  Switches switches(0xA, 6, 0xFFFFFFFF);
  for (auto _ : state) ORBCAM_LOG_DEBUG("value %d of %s", "bench", 42, "text");
}
BENCHMARK(BM_PassingLogLine);

__attribute__((format(printf, 1, 2))) void formatInto1024(const char* format, ...) {
  char line[1024] = {};
  va_list args;
  va_start(args, format);
  benchmark::DoNotOptimize(std::vsnprintf(line, sizeof(line), format, args));
  va_end(args);
  benchmark::DoNotOptimize(line);
}

void BM_PassingLogLine_baseline(benchmark::State& state) {
  for (auto _ : state) formatInto1024("[%s] value %d of %s", "bench", 42, "text");
}
BENCHMARK(BM_PassingLogLine_baseline);

void BM_PassingPrinterLine(benchmark::State& state) {
  Switches switches(0xA, 6, 0xFFFFFFFF);
  VIVez::Utils::ULog::ULogPrinter printer(0x40007001, "bench",
                                          VIVez::Utils::ULog::DETAILS_DEBUG_MORE, nullptr, false);
  VIVez::IPrinter& sink = printer;
  for (auto _ : state) sink.printFormatLine("value %d of %s", 42, "text");
}
BENCHMARK(BM_PassingPrinterLine);

void BM_PassingPrinterLine_baseline(benchmark::State& state) {
  for (auto _ : state) formatInto1024("value %d of %s", 42, "text");
}
BENCHMARK(BM_PassingPrinterLine_baseline);

// ---------------------------------------------------------------------------
// 3. attach and the release of its cookie, against the primitives it rests on.

void BM_AttachRelease(benchmark::State& state) {
  auto debuggee = std::make_shared<Debuggee>();
  auto& m = manager();
  const long before = tAllocations;
  const long beforeBytes = tAllocatedBytes;
  for (auto _ : state) {
    auto cookie = m.attach(debuggee, 0);
    benchmark::DoNotOptimize(cookie.get());
  }
  reportAllocations(state, tAllocations - before, tAllocatedBytes - beforeBytes,
                    static_cast<double>(state.iterations()));
}
BENCHMARK(BM_AttachRelease)->Threads(1)->Threads(8);

struct BaselineEntry {
  std::string name;
  std::weak_ptr<int> cookie;
};
std::mutex gBaselineMutex;
std::list<BaselineEntry> gBaselineList;  // guarded by gBaselineMutex

void BM_AttachRelease_baseline(benchmark::State& state) {
  const long before = tAllocations;
  const long beforeBytes = tAllocatedBytes;
  for (auto _ : state) {
    auto cookie = std::make_shared<int>(0);
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    benchmark::DoNotOptimize(now);
    std::list<BaselineEntry>::iterator position;
    {
      std::lock_guard<std::mutex> lock(gBaselineMutex);
      position = gBaselineList.insert(gBaselineList.end(), BaselineEntry{"VIVez::ULog", cookie});
    }
    {
      std::lock_guard<std::mutex> lock(gBaselineMutex);
      gBaselineList.erase(position);
    }
  }
  reportAllocations(state, tAllocations - before, tAllocatedBytes - beforeBytes,
                    static_cast<double>(state.iterations()));
}
BENCHMARK(BM_AttachRelease_baseline)->Threads(1)->Threads(8);

// ---------------------------------------------------------------------------
// 4. The snapshot of the registry.

// Keeps `count` attachments for as long as it lives, and beside them a
// shadow list of entries like the registry's, built in the same order of
// allocations, so that both lists are spread through memory alike.
struct Attachments {
  explicit Attachments(int64_t count) {
    shadow.push_back(DebuggeeManagerImpl::CookieEntry{"debug", {}});  // the built-in module
    for (int64_t i = 0; i < count; ++i) {
      debuggees.push_back(std::make_shared<Debuggee>());
      cookies.push_back(manager().attach(debuggees.back(), static_cast<int32_t>(i % 3) - 1));
      shadow.push_back(DebuggeeManagerImpl::CookieEntry{
          "VIVez::ULog", std::static_pointer_cast<DebuggeeManagerImpl::Cookie>(cookies.back())});
    }
  }
  std::vector<std::shared_ptr<VIVez::IDebuggee>> debuggees;
  std::vector<std::shared_ptr<VIVez::IDebuggeeCookie>> cookies;
  DebuggeeManagerImpl::CookieList shadow;
};

void BM_GetCookieList(benchmark::State& state) {
  Attachments attachments(state.range(0));
  auto& m = manager();
  for (auto _ : state) {
    auto snapshot = m.getCookieList();
    benchmark::DoNotOptimize(snapshot);
  }
}
BENCHMARK(BM_GetCookieList)->Arg(16)->Arg(1024);

void BM_GetCookieList_baseline(benchmark::State& state) {
  Attachments attachments(state.range(0));
  for (auto _ : state) {
    DebuggeeManagerImpl::CookieList copy = attachments.shadow;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_GetCookieList_baseline)->Arg(16)->Arg(1024);

// ---------------------------------------------------------------------------
// 5. A command that runs 16 debuggees that return at once. All bear one name,
// so that "--module" runs exactly them and passes over the built-in module.

void BM_DebugCommand(benchmark::State& state) {
  Attachments attachments(state.range(0));
  auto printer = std::make_shared<DiscardingPrinter>();
  const Options options = {"--module", "VIVez::ULog"};
  auto& m = manager();
  const long before = tAllocations;
  const long beforeBytes = tAllocatedBytes;
  for (auto _ : state) m.debug(printer, options);
  const double runs = static_cast<double>(state.iterations() * state.range(0));
  reportAllocations(state, tAllocations - before, tAllocatedBytes - beforeBytes, runs);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_DebugCommand)->Arg(16)->UseRealTime();

void BM_DebugCommand_baseline(benchmark::State& state) {
  for (auto _ : state) {
    for (int64_t i = 0; i < state.range(0); ++i) {
      std::packaged_task<void()> task([] {});
      std::future<void> done = task.get_future();
      std::thread(std::move(task)).detach();
      done.wait_for(std::chrono::milliseconds(500));
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_DebugCommand_baseline)->Arg(16)->UseRealTime();

// ---------------------------------------------------------------------------
// 6. The help, into a printer that discards: against its 17 printer calls.

void BM_HelpCommand(benchmark::State& state) {
  auto printer = std::make_shared<DiscardingPrinter>();
  const Options options = {"--help"};
  auto& m = manager();
  for (auto _ : state) m.debug(printer, options);
}
BENCHMARK(BM_HelpCommand);

void BM_HelpCommand_baseline(benchmark::State& state) {
  DiscardingPrinter printer;
  VIVez::IPrinter& sink = printer;
  const std::string& help = VIVez::getDebugHelpText();
  for (auto _ : state) {
    sink.printLine(help.c_str());
    for (const auto& row : VIVez::getDebuggableMap())
      sink.printFormatLine("   %s", row.second.c_str());
    sink.printLine("---");
  }
}
BENCHMARK(BM_HelpCommand_baseline);

// ---------------------------------------------------------------------------
// 8. A command of many module groups against a long registry: 512 groups
// naming a module that nothing bears, 100,000 attachments. Against one copy
// of the registry and, per group, its options and a walk over the copy.

constexpr const char* kNobody = "VIVez::IIonDeviceProvider";

Options manyGroups(int64_t groups) {
  Options options;
  for (int64_t i = 0; i < groups; ++i) options.insert(options.end(), {"--module", kNobody, "x"});
  return options;
}

void BM_ManyModuleGroups(benchmark::State& state) {
  Attachments attachments(state.range(1));
  auto printer = std::make_shared<DiscardingPrinter>();
  const Options options = manyGroups(state.range(0));
  auto& m = manager();
  for (auto _ : state) m.debug(printer, options);
}
BENCHMARK(BM_ManyModuleGroups)->Args({512, 100000})->Unit(benchmark::kMillisecond);

void BM_ManyModuleGroups_baseline(benchmark::State& state) {
  Attachments attachments(state.range(1));
  const Options options = manyGroups(state.range(0));
  const std::string nobody = kNobody;
  for (auto _ : state) {
    DebuggeeManagerImpl::CookieList copy = attachments.shadow;
    for (size_t group = 0; group + 2 < options.size(); group += 3) {
      const Options subOptions(options.begin() + static_cast<ptrdiff_t>(group) + 2,
                               options.begin() + static_cast<ptrdiff_t>(group) + 3);
      auto shared = std::make_shared<const Options>(subOptions);
      for (const auto& entry : copy) {
        if (entry.name.size() == nobody.size() &&
            std::memcmp(entry.name.data(), nobody.data(), nobody.size()) == 0) {
          benchmark::DoNotOptimize(entry);
        }
      }
      benchmark::DoNotOptimize(shared);
    }
  }
}
BENCHMARK(BM_ManyModuleGroups_baseline)->Args({512, 100000})->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return orbcam::bench::runBenchmarks(argc, argv);
}
