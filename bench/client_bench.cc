// Copyright (c) 2026 The orbcam-debug Authors.
//
// The throughput of camdebug -c, the operator's client, beside its floor: a
// long reply (32 MiB of lines of 1 KiB) read by camdebug into /dev/null,
// against the same reply read off the same socket into /dev/null by a
// process that only copies bytes (cat). Both spawn one process per
// iteration; the server is a fake one in this process, so that only the
// client's work differs.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <orbcam/debug/DebugWire.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace wire = orbcam::debug::wire;

constexpr size_t kLines = 32 * 1024;
constexpr size_t kLineSize = 1019;

// Answers a listing with no debuggees and a command with the long reply.
class ReplyServer {
 public:
  ReplyServer() {
    std::string pattern = "/tmp/ecb-XXXXXX";
    mDirectory = ::mkdtemp(pattern.data()) != nullptr ? pattern : "/tmp";
    mPath = mDirectory + "/reply.sock";
    const std::string line = wire::encodeRecord(wire::kRecordLine, std::string(kLineSize, 'x'));
    mReply.reserve(kLines * line.size() + 16);
    for (size_t i = 0; i < kLines; ++i) mReply += line;
    mReply += wire::encodeFinal(0, 0);
    mListing = wire::encodeFinal(0, 0);
    mFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, mPath.c_str(), sizeof(address.sun_path) - 1);
    ::bind(mFd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    ::listen(mFd, 16);
    mThread = std::thread([this] { serve(); });
  }
  ~ReplyServer() {
    ::shutdown(mFd, SHUT_RDWR);
    mThread.join();
    ::close(mFd);
    ::unlink(mPath.c_str());
    ::rmdir(mDirectory.c_str());
  }
  ReplyServer(const ReplyServer&) = delete;
  ReplyServer& operator=(const ReplyServer&) = delete;

  const std::string& path() const { return mPath; }
  size_t replySize() const { return mReply.size(); }

 private:
  void serve() {
    std::vector<uint8_t> request;
    uint8_t chunk[4096];
    while (true) {
      const int client = ::accept4(mFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      request.clear();
      wire::Request decoded;
      while (wire::decodeRequest(request.data(), request.size(), &decoded).status ==
             wire::DecodeStatus::kIncomplete) {
        const ssize_t got = ::recv(client, chunk, sizeof(chunk), 0);
        if (got <= 0) break;
        request.insert(request.end(), chunk, chunk + got);
      }
      const std::string& reply = decoded.kind == wire::RequestKind::kListing ? mListing : mReply;
      size_t sent = 0;
      while (sent < reply.size()) {
        const ssize_t n = ::send(client, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
      ::close(client);
    }
  }

  std::string mDirectory;
  std::string mPath;
  std::string mReply;
  std::string mListing;
  int mFd = -1;
  std::thread mThread;
};

ReplyServer& server() {
  static ReplyServer sServer;
  return sServer;
}

// Runs `argv` with stdout on /dev/null and stdin on `in` (or /dev/null);
// false when it failed.
bool runToDevNull(std::vector<std::string> words, int in) {
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  if (in >= 0) posix_spawn_file_actions_adddup2(&actions, in, STDIN_FILENO);
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return false;
  int status = 0;
  return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The camdebug of this build, or the one ORBCAM_BENCH_CAMDEBUG names (to
// compare two builds).
std::string camdebugPath() {
  const char* other = std::getenv("ORBCAM_BENCH_CAMDEBUG");  // NOLINT(concurrency-mt-unsafe)
  return other != nullptr && *other != '\0' ? other : CAMDEBUG_PATH;
}

void BM_ClientThroughput(benchmark::State& state) {
  ReplyServer& reply = server();
  const std::string camdebug = camdebugPath();
  for (auto _ : state) {
    if (!runToDevNull({camdebug, "-c", reply.path(), "--help"}, -1)) {
      state.SkipWithError("camdebug failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * reply.replySize()));
}
BENCHMARK(BM_ClientThroughput)->UseRealTime()->Unit(benchmark::kMillisecond);

// The floor: the same reply off the same socket, copied to /dev/null.
void BM_ClientThroughput_baseline(benchmark::State& state) {
  ReplyServer& reply = server();
  for (auto _ : state) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, reply.path().c_str(), sizeof(address.sun_path) - 1);
    wire::Request request;
    request.words = {"--help"};
    const std::string frame = wire::encodeRequest(request);
    const bool ok =
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 &&
        ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(frame.size()) &&
        runToDevNull({"cat"}, fd);
    ::close(fd);
    if (!ok) {
      state.SkipWithError("cat failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * reply.replySize()));
}
BENCHMARK(BM_ClientThroughput_baseline)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
