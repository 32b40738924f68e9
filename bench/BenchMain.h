// Copyright (c) 2026 The orbcam-debug Authors.
//
// The main of the benchmark binaries: short runs by default, so that a whole
// binary, repeated five times, takes well under a minute; flags given on the
// command line come later and win.

#ifndef ORBCAM_BENCH_BENCHMAIN_H_
#define ORBCAM_BENCH_BENCHMAIN_H_

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace orbcam::bench {

// Runs the benchmarks that `argc`/`argv` select; returns the exit status.
inline int runBenchmarks(int argc, char** argv) {
  std::vector<char*> args = {argv[0]};
  std::string minTime = "--benchmark_min_time=0.2";
  args.push_back(minTime.data());
  args.insert(args.end(), argv + 1, argv + argc);
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace orbcam::bench

#endif  // ORBCAM_BENCH_BENCHMAIN_H_
