// Copyright (c) 2026 The orbcam-debug Authors.
//
// The fd printer beside a plain write loop: lines of 100 bytes into a pipe
// and into a Unix stream socket that a thread drains, through FdPrinter and
// through write() of the line and its line break at once.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <orbcam/debug/FdPrinter.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace {

constexpr size_t kLineSize = 100;

// A pipe or a socket pair whose reading end a thread drains until the
// writing end closes.
class Drained {
 public:
  explicit Drained(bool socket) {
    int ends[2] = {-1, -1};
    if (socket) {
      ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends);
    } else {
      ::pipe2(ends, O_CLOEXEC);
    }
    mRead = ends[0];
    mWrite = ends[1];
    mDrainer = std::thread([this] {
      char buffer[64 * 1024];
      while (::read(mRead, buffer, sizeof(buffer)) > 0) {
      }
    });
  }
  ~Drained() {
    ::close(mWrite);
    mDrainer.join();
    ::close(mRead);
  }
  Drained(const Drained&) = delete;
  Drained& operator=(const Drained&) = delete;

  int fd() const { return mWrite; }

 private:
  int mRead = -1;
  int mWrite = -1;
  std::thread mDrainer;
};

void printerLines(benchmark::State& state, bool socket) {
  Drained drained(socket);
  const std::string line(kLineSize, 'p');
  {
    orbcam::debug::FdPrinter printer(drained.fd());
    for (auto _ : state) printer.printLine(line.c_str());
    if (printer.droppedLines() != 0) state.SkipWithError("lines dropped");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (kLineSize + 1)));
}

void writeLoop(benchmark::State& state, bool socket) {
  Drained drained(socket);
  const std::string line = std::string(kLineSize, 'p') + "\n";
  for (auto _ : state) {
    if (::write(drained.fd(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      state.SkipWithError("write failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (kLineSize + 1)));
}

void BM_FdPrinterPipe(benchmark::State& state) {
  printerLines(state, false);
}
BENCHMARK(BM_FdPrinterPipe)->UseRealTime();

void BM_FdPrinterPipe_baseline(benchmark::State& state) {
  writeLoop(state, false);
}
BENCHMARK(BM_FdPrinterPipe_baseline)->UseRealTime();

void BM_FdPrinterSocket(benchmark::State& state) {
  printerLines(state, true);
}
BENCHMARK(BM_FdPrinterSocket)->UseRealTime();

void BM_FdPrinterSocket_baseline(benchmark::State& state) {
  writeLoop(state, true);
}
BENCHMARK(BM_FdPrinterSocket_baseline)->UseRealTime();

}  // namespace
