// Copyright (c) 2026 The orbcam-debug Authors.
//
// One whole-process backtrace of a process with a few dozen threads, the
// first one of the process (the symbolizer reads the modules' files) and a
// warmed one, beside the floor: backtrace() and dladdr() on the calling
// thread alone, which names exported functions only.
//
// A first backtrace happens once per process, so each iteration of the
// *First cases forks a child that starts the threads, takes one backtrace
// and reports its time. They run before the warmed case, which would warm
// the state that the children inherit.

#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utils/Backtrace.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kParkedThreads = 32;

// kParkedThreads threads waiting on a condition variable until destroyed.
class ParkedThreads {
 public:
  ParkedThreads() {
    for (int i = 0; i < kParkedThreads; ++i) {
      mThreads.emplace_back([this] {
        std::unique_lock<std::mutex> lock(mMutex);
        ++mParked;
        mChanged.notify_all();
        mChanged.wait(lock, [this] { return mReleased; });
      });
    }
    std::unique_lock<std::mutex> lock(mMutex);
    mChanged.wait(lock, [this] { return mParked == kParkedThreads; });
  }
  ~ParkedThreads() {
    {
      const std::lock_guard<std::mutex> lock(mMutex);
      mReleased = true;
      mChanged.notify_all();
    }
    for (std::thread& thread : mThreads) thread.join();
  }
  ParkedThreads(const ParkedThreads&) = delete;
  ParkedThreads& operator=(const ParkedThreads&) = delete;

 private:
  std::mutex mMutex;
  std::condition_variable mChanged;
  int mParked = 0;
  bool mReleased = false;
  std::vector<std::thread> mThreads;
};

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
      const ParkedThreads parked;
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
  const ParkedThreads parked;
  wholeProcessBacktrace();
  size_t lines = 0;
  for (auto _ : state) lines = wholeProcessBacktrace();
  state.counters["lines"] = static_cast<double>(lines);
}
BENCHMARK(BM_ProcessBacktraceWarm)->Unit(benchmark::kMicrosecond);

void BM_ProcessBacktraceWarm_baseline(benchmark::State& state) {
  const ParkedThreads parked;
  callingThreadBacktrace();
  size_t frames = 0;
  for (auto _ : state) frames = callingThreadBacktrace();
  state.counters["lines"] = static_cast<double>(frames);
}
BENCHMARK(BM_ProcessBacktraceWarm_baseline)->Unit(benchmark::kMicrosecond);

}  // namespace
