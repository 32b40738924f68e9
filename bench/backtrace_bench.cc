// Copyright (c) 2026 The orbcam-debug Authors.
//
// Whole-process backtraces. The first one of a process (the symbolizer reads
// the modules' files) and a warmed one of a few dozen threads, beside the
// floor: backtrace() and dladdr() on the calling thread alone, which names
// exported functions only. Then warmed backtraces of 10, 100 and 1000
// threads, and of 1000 of which 100 block the capture signal, each beside
// the bare capture: every thread signalled at once and unwinding itself
// with backtrace() in its handler, nothing symbolized (threads that block
// the signal are not asked). The warmed cases report the resident memory
// that the idle state gives back (the state is released after a short idle
// time at the end of each such case).
//
// A first backtrace happens once per process, so each iteration of the
// *First cases forks a child that starts the threads, takes one backtrace
// and reports its time. They run before the warmed cases, which would warm
// the state that the children inherit.

#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utils/Backtrace.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "Symbolizer.h"
#include "ThreadCapture.h"
#include "ThreadCrowd.h"

namespace {

using orbcam::testing::ThreadCrowd;

// The threads parked while a case runs, unless the case says how many.
constexpr int kParkedThreads = 32;

size_t wholeProcessBacktrace() {
  std::vector<std::string> lines;
  VIVez::Utils::Backtrace::unwindCurProcessBT_Vector(&lines);
  benchmark::DoNotOptimize(lines.data());
  return lines.size();
}

size_t callingThreadBacktrace() {
  void* frames[64];
  const int count = ::backtrace(frames, 64);
  size_t named = 0;
  for (int i = 0; i < count; ++i) {
    Dl_info info{};
    if (::dladdr(frames[i], &info) != 0 && info.dli_sname != nullptr) ++named;
  }
  benchmark::DoNotOptimize(named);
  return static_cast<size_t>(count);
}

// Runs `take` once in a fresh child process with the parked threads and
// reports its time as the iteration's.
void firstInChild(benchmark::State& state, size_t (*take)()) {
  for (auto _ : state) {
    int pipeEnds[2];
    if (::pipe(pipeEnds) != 0) {
      state.SkipWithError("pipe failed");
      return;
    }
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(pipeEnds[0]);
      const ThreadCrowd parked(kParkedThreads, 0);
      const auto start = std::chrono::steady_clock::now();
      take();
      const double seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      const ssize_t written = ::write(pipeEnds[1], &seconds, sizeof(seconds));
      ::_exit(written == sizeof(seconds) ? 0 : 1);
    }
    ::close(pipeEnds[1]);
    double seconds = 0;
    const bool read = child > 0 && ::read(pipeEnds[0], &seconds, sizeof(seconds)) ==
                                       static_cast<ssize_t>(sizeof(seconds));
    ::close(pipeEnds[0]);
    if (child > 0) ::waitpid(child, nullptr, 0);
    if (!read) {
      state.SkipWithError("the child reported nothing");
      return;
    }
    state.SetIterationTime(seconds);
  }
}

void BM_ProcessBacktraceFirst(benchmark::State& state) {
  firstInChild(state, &wholeProcessBacktrace);
}
BENCHMARK(BM_ProcessBacktraceFirst)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_ProcessBacktraceFirst_baseline(benchmark::State& state) {
  firstInChild(state, &callingThreadBacktrace);
}
BENCHMARK(BM_ProcessBacktraceFirst_baseline)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_ProcessBacktraceWarm(benchmark::State& state) {
  const ThreadCrowd parked(kParkedThreads, 0);
  wholeProcessBacktrace();
  size_t lines = 0;
  for (auto _ : state) lines = wholeProcessBacktrace();
  state.counters["lines"] = static_cast<double>(lines);
}
BENCHMARK(BM_ProcessBacktraceWarm)->Unit(benchmark::kMicrosecond);

void BM_ProcessBacktraceWarm_baseline(benchmark::State& state) {
  const ThreadCrowd parked(kParkedThreads, 0);
  callingThreadBacktrace();
  size_t frames = 0;
  for (auto _ : state) frames = callingThreadBacktrace();
  state.counters["lines"] = static_cast<double>(frames);
}
BENCHMARK(BM_ProcessBacktraceWarm_baseline)->Unit(benchmark::kMicrosecond);

// The bare capture: each thread signalled at once, unwinding itself into a
// slot of its own with backtrace(), the caller waiting for all answers.
constexpr int kBareSignal = 40;  // SIGRTMIN + a few, unused by the library
constexpr int kBareFrames = 64;

struct BareSlot {
  void* frames[kBareFrames];
  int count;
};
std::vector<BareSlot> gBareSlots;
std::atomic<int> gBareAnswers{0};

void bareHandler(int, siginfo_t* info, void*) {
  BareSlot& slot = gBareSlots[static_cast<size_t>(info->si_value.sival_int)];
  slot.count = ::backtrace(slot.frames, kBareFrames);
  gBareAnswers.fetch_add(1, std::memory_order_release);
}

size_t bareCapture(const std::vector<pid_t>& tids) {
  gBareAnswers.store(0);
  for (size_t i = 0; i < tids.size(); ++i) {
    siginfo_t info{};
    info.si_signo = kBareSignal;
    info.si_code = SI_QUEUE;
    info.si_pid = ::getpid();
    info.si_uid = ::getuid();
    info.si_value.sival_int = static_cast<int>(i);
    ::syscall(SYS_rt_tgsigqueueinfo, ::getpid(), tids[i], kBareSignal, &info);
  }
  while (gBareAnswers.load(std::memory_order_acquire) < static_cast<int>(tids.size())) {
    std::this_thread::yield();
  }
  return tids.size();
}

// Resident memory of the process, in kB.
double residentKilobytes() {
  std::ifstream statm("/proc/self/statm");
  double size = 0;
  double resident = 0;
  statm >> size >> resident;
  return resident * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1024;
}

constexpr auto kBenchIdle = std::chrono::milliseconds(100);

// Waits for the idle state to be given back, and reports what that left.
void reportGivenBack(benchmark::State& state, double residentWarm) {
  orbcam::platform::setIdleReleaseForTesting(kBenchIdle);
  const uint64_t releases = orbcam::platform::symbolizerStats().releases;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (orbcam::platform::symbolizerStats().releases == releases &&
         std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  state.counters["resident_warm_kB"] = residentWarm;
  state.counters["resident_idle_kB"] = residentKilobytes();
  orbcam::platform::setIdleReleaseForTesting(std::chrono::milliseconds(0));
}

void BM_ProcessBacktraceThreads(benchmark::State& state) {
  const ThreadCrowd parked(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  wholeProcessBacktrace();
  size_t lines = 0;
  for (auto _ : state) lines = wholeProcessBacktrace();
  state.counters["lines"] = static_cast<double>(lines);
  reportGivenBack(state, residentKilobytes());
}
BENCHMARK(BM_ProcessBacktraceThreads)
    ->ArgNames({"threads", "blocking"})
    ->Args({10, 0})
    ->Args({100, 0})
    ->Args({1000, 0})
    ->Args({1000, 100})
    ->Unit(benchmark::kMillisecond);

void BM_ProcessBacktraceThreads_baseline(benchmark::State& state) {
  const ThreadCrowd parked(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  const std::vector<pid_t> tids = parked.tids(static_cast<int>(state.range(1)));
  gBareSlots.assign(tids.size(), BareSlot{});
  struct sigaction action {};
  action.sa_sigaction = &bareHandler;
  action.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&action.sa_mask);
  struct sigaction previous {};
  ::sigaction(kBareSignal, &action, &previous);
  bareCapture(tids);
  size_t threads = 0;
  for (auto _ : state) threads = bareCapture(tids);
  ::sigaction(kBareSignal, &previous, nullptr);
  state.counters["threads"] = static_cast<double>(threads);
}
BENCHMARK(BM_ProcessBacktraceThreads_baseline)
    ->ArgNames({"threads", "blocking"})
    ->Args({10, 0})
    ->Args({100, 0})
    ->Args({1000, 0})
    ->Args({1000, 100})
    ->Unit(benchmark::kMillisecond);

}  // namespace
