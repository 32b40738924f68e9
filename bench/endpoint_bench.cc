// Copyright (c) 2026 The orbcam-debug Authors.
//
// The debug endpoint's costs beside their floor: a remote command against
// the same command run in-process plus a raw Unix-socket round trip of the
// same bytes, and many clients at once. Every case BM_X has its baseline
// BM_X_baseline with the same arguments.
//
//   make bench

#include <benchmark/benchmark.h>
#include <orbcam/debug/DebugEndpoint.h>
#include <orbcam/debug/DebugWire.h>
#include <orbcam/debug/IDebuggeeManager.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BenchMain.h"
#include "platform/base/Descriptors.h"

namespace {

namespace wire = orbcam::debug::wire;
using orbcam::debug::DebugEndpoint;
using Options = std::vector<std::string>;

constexpr const char* kModule = "VIVez::IIonDeviceProvider";

// Three lines, at once.
class QuickDebuggee : public VIVez::IDebuggee {
 public:
  std::string debuggeeName() const override { return kModule; }
  void debug(VIVez::IPrinter* printer, const Options&) override {
    printer->printLine("ion: 3 heaps");
    printer->printFormatLine("  heap %d: %d of %d KiB", 0, 512, 4096);
    printer->printFormatLine("  heap %d: %d of %d KiB", 1, 128, 1024);
  }
};

// A private directory with an endpoint, and three quick debuggees attached.
struct Fixture {
  Fixture() {
    std::string pattern = "/tmp/epb-XXXXXX";
    directory = ::mkdtemp(pattern.data()) != nullptr ? pattern : "/tmp";
    std::string error;
    endpoint = DebugEndpoint::start({directory}, &error);
    if (!endpoint) std::fprintf(stderr, "no endpoint: %s\n", error.c_str());
    for (int i = 0; i < 3; ++i) {
      debuggees.push_back(std::make_shared<QuickDebuggee>());
      cookies.push_back(VIVez::IDebuggeeManager::get()->attach(debuggees.back(), 0));
    }
  }
  ~Fixture() {
    endpoint.reset();
    ::rmdir(directory.c_str());
  }
  std::string directory;
  std::unique_ptr<DebugEndpoint> endpoint;
  std::vector<std::shared_ptr<VIVez::IDebuggee>> debuggees;
  std::vector<std::shared_ptr<VIVez::IDebuggeeCookie>> cookies;
};

Fixture& fixture() {
  static Fixture sFixture;
  return sFixture;
}

int connectTo(const std::string& path) {
  int error = 0;
  return orbcam::base::connectUnix(path, std::chrono::milliseconds(0), &error, true).release();
}

// Sends `request` and reads the reply to its end. Returns its last record's
// type, 0 when it broke off.
uint8_t exchange(const std::string& path, const std::string& request) {
  const int fd = connectTo(path);
  if (fd < 0) return 0;
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  wire::ReplyReader reader;
  uint8_t chunk[16384];
  uint8_t last = 0;
  while (true) {
    wire::Record record;
    const wire::DecodeResult decoded = reader.next(&record);
    if (decoded.status == wire::DecodeStatus::kComplete) {
      if (record.type == wire::kRecordFinal || record.type == wire::kRecordError) {
        last = record.type;
        break;
      }
      continue;
    }
    if (decoded.status == wire::DecodeStatus::kInvalid) break;
    const ssize_t got = ::recv(fd, chunk, sizeof(chunk), 0);
    if (got <= 0) break;
    reader.append(chunk, static_cast<size_t>(got));
  }
  ::close(fd);
  return last;
}

std::string commandFrame(const Options& words) {
  wire::Request request;
  request.waitMs = 3000;
  request.words = words;
  return wire::encodeRequest(request);
}

// Encodes each line as the endpoint's reply does.
class RecordingPrinter : public VIVez::IPrinter {
 public:
  void printLine(const char* text) override { add(text); }
  void printFormatLine(const char* format, ...) override __attribute__((format(printf, 2, 3))) {
    char line[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    add(line);
  }
  std::string take() {
    std::lock_guard<std::mutex> lock(mMutex);
    return std::move(mBytes);
  }

 private:
  void add(const char* text) {
    const std::string record = wire::encodeRecord(wire::kRecordLine, text);
    std::lock_guard<std::mutex> lock(mMutex);
    mBytes += record;
  }
  std::mutex mMutex;
  std::string mBytes;
};

// The floor's server: accepts, reads one request frame, writes `reply`,
// closes; one connection after the other, on one thread.
class RawServer {
 public:
  explicit RawServer(std::string reply) : mReply(std::move(reply)) {
    mPath = fixture().directory + "/raw.sock";
    ::unlink(mPath.c_str());
    mFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address = orbcam::base::socketAddress(mPath);
    ::bind(mFd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    ::listen(mFd, 64);
    mThread = std::thread([this] {
      std::vector<uint8_t> request;
      uint8_t chunk[4096];
      while (true) {
        const int client = ::accept4(mFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) return;
        request.clear();
        while (wire::decodeRequest(request.data(), request.size(), nullptr).status ==
               wire::DecodeStatus::kIncomplete) {
          const ssize_t got = ::recv(client, chunk, sizeof(chunk), 0);
          if (got <= 0) break;
          request.insert(request.end(), chunk, chunk + got);
        }
        ::send(client, mReply.data(), mReply.size(), MSG_NOSIGNAL);
        ::close(client);
      }
    });
  }
  ~RawServer() {
    ::shutdown(mFd, SHUT_RDWR);
    mThread.join();
    ::close(mFd);
    ::unlink(mPath.c_str());
  }
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;
  const std::string& path() const { return mPath; }

 private:
  std::string mReply;
  std::string mPath;
  int mFd = -1;
  std::thread mThread;
};

void remote(benchmark::State& state, const Options& words) {
  Fixture& f = fixture();
  if (!f.endpoint) {
    state.SkipWithError("no endpoint");
    return;
  }
  const std::string request = commandFrame(words);
  for (auto _ : state) {
    if (exchange(f.endpoint->socketPath(), request) != wire::kRecordFinal) {
      state.SkipWithError("the reply broke off");
      return;
    }
  }
}

// The same command in-process, into a printer that encodes the same
// records, plus a raw round trip of the same bytes.
void inProcessPlusRawRoundTrip(benchmark::State& state, const Options& words) {
  fixture();
  const std::string request = commandFrame(words);
  auto printer = std::make_shared<RecordingPrinter>();
  VIVez::IDebuggeeManager::get()->debug(printer, words);
  RawServer server(printer->take() + wire::encodeFinal(0, 0));
  for (auto _ : state) {
    VIVez::IDebuggeeManager::get()->debug(printer, words);
    benchmark::DoNotOptimize(printer->take());
    if (exchange(server.path(), request) != wire::kRecordFinal) {
      state.SkipWithError("the raw round trip broke off");
      return;
    }
  }
}

// ---------------------------------------------------------------------------
// 1. --help, remote.

void BM_RemoteHelp(benchmark::State& state) {
  remote(state, {"--help"});
}
BENCHMARK(BM_RemoteHelp)->UseRealTime();

void BM_RemoteHelp_baseline(benchmark::State& state) {
  inProcessPlusRawRoundTrip(state, {"--help"});
}
BENCHMARK(BM_RemoteHelp_baseline)->UseRealTime();

// ---------------------------------------------------------------------------
// 2. A run over three quick debuggees, remote.

void BM_RemoteQuickRun(benchmark::State& state) {
  remote(state, {"--module", kModule});
}
BENCHMARK(BM_RemoteQuickRun)->UseRealTime();

void BM_RemoteQuickRun_baseline(benchmark::State& state) {
  inProcessPlusRawRoundTrip(state, {"--module", kModule});
}
BENCHMARK(BM_RemoteQuickRun_baseline)->UseRealTime();

// ---------------------------------------------------------------------------
// 3. Many clients at once, each a remote --help. The clients keep within the
// endpoint's limit of requests served at once, as a well-behaved client
// does: each takes one of DebugEndpoint::kMaxSessions places before it
// connects. An iteration is one served request; a "busy" answer (the
// endpoint may not yet have seen the previous session end) is tried again
// and counted apart.

// The places the clients share.
class Places {
 public:
  explicit Places(int count) : mFree(count) {}
  void take() {
    std::unique_lock<std::mutex> lock(mMutex);
    mChanged.wait(lock, [this] { return mFree > 0; });
    --mFree;
  }
  void give() {
    std::lock_guard<std::mutex> lock(mMutex);
    ++mFree;
    mChanged.notify_one();
  }

 private:
  std::mutex mMutex;
  std::condition_variable mChanged;
  int mFree;
};

Places gPlaces(DebugEndpoint::kMaxSessions);

// One request served by the server at `path`, tried again while it answers
// busy; returns its last record's type, or 0 when it broke off.
uint8_t servedExchange(const std::string& path, const std::string& request, long* busy) {
  gPlaces.take();
  uint8_t last = 0;
  while ((last = exchange(path, request)) == wire::kRecordError) ++*busy;
  gPlaces.give();
  return last;
}

void BM_ManyClients(benchmark::State& state) {
  Fixture& f = fixture();
  const std::string request = commandFrame({"--help"});
  long busy = 0;
  for (auto _ : state) {
    if (servedExchange(f.endpoint->socketPath(), request, &busy) != wire::kRecordFinal) {
      state.SkipWithError("the reply broke off");
      return;
    }
  }
  state.counters["busy"] =
      benchmark::Counter(static_cast<double>(busy), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ManyClients)->Threads(4)->Threads(8)->UseRealTime();

std::unique_ptr<RawServer> gManyServer;
std::mutex gManyMutex;

void BM_ManyClients_baseline(benchmark::State& state) {
  fixture();
  {
    std::lock_guard<std::mutex> lock(gManyMutex);
    if (!gManyServer) {
      auto printer = std::make_shared<RecordingPrinter>();
      VIVez::IDebuggeeManager::get()->debug(printer, {"--help"});
      gManyServer = std::make_unique<RawServer>(printer->take() + wire::encodeFinal(0, 0));
    }
  }
  const std::string request = commandFrame({"--help"});
  auto printer = std::make_shared<RecordingPrinter>();
  for (auto _ : state) {
    VIVez::IDebuggeeManager::get()->debug(printer, {"--help"});
    benchmark::DoNotOptimize(printer->take());
    long busy = 0;
    if (servedExchange(gManyServer->path(), request, &busy) != wire::kRecordFinal) {
      state.SkipWithError("the raw round trip broke off");
      return;
    }
  }
}
BENCHMARK(BM_ManyClients_baseline)->Threads(4)->Threads(8)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  const int status = orbcam::bench::runBenchmarks(argc, argv);
  gManyServer.reset();
  return status;
}
