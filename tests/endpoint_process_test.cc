// Copyright (c) 2026 The orbcam-debug Authors.
//
// The live road with real processes: camdebug -S serves, camdebug -c, -L
// and -P are its clients, and their output is compared with the same
// command run in-process. Fake servers in this process check camdebug's
// exit statuses for replies that break off.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <orbcam/debug/DebugWire.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "LiveRoad.h"
#include "TempDirectory.h"
#include "platform/base/Descriptors.h"

extern char** environ;

namespace {

namespace wire = orbcam::debug::wire;
using orbcam::testing::TempDirectory;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using namespace orbcam::testing::live;  // NOLINT(google-build-using-namespace)

class EndpointProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(mDirectory.path().empty()) << mDirectory.error();
    ASSERT_GT(mServer.pid(), 0);
    ASSERT_FALSE(mServer.socket().empty()) << "camdebug -S printed no socket path";
  }
  ToolRun run(const std::string& arguments) { return camdebug(mDirectory.path(), arguments); }

  TempDirectory mDirectory;
  Server mServer{mDirectory.path(), {}};
};

TEST_F(EndpointProcessTest, RemoteCommandsPrintByteForByteWhatTheSameCommandPrintsInProcess) {
  EXPECT_EQ(mServer.socket(), mDirectory.path() + "/" + mServer.pidText() + "-" +
                                  mServer.socket().substr(mServer.socket().rfind('-') + 1));
  for (const std::string options :
       {"--help", "--module VIVez::v3::IAppStreamManager --stream 1 --buffers",
        "--module VIVez::ULog --switches --module VIVez::v3::IZslProcessor --fast", "--nothing"}) {
    SCOPED_TRACE(options);
    const ToolRun local = run(options);
    const ToolRun remote = run("-c " + mServer.pidText() + " " + options);
    EXPECT_EQ(remote.exitStatus, 0) << remote.err;
    EXPECT_EQ(local.exitStatus, 0) << local.err;
    EXPECT_FALSE(remote.out.empty());
    EXPECT_EQ(maskTimes(remote.out), maskTimes(local.out));
    EXPECT_THAT(remote.err, IsEmpty());
  }
  // --help has no attach times: the very same bytes.
  EXPECT_EQ(run("-c " + mServer.socket() + " --help").out, run("--help").out);
}

TEST_F(EndpointProcessTest, TheLateOutputOfAnOverrunningModuleArrivesBeforeTheReplyEnds) {
  // Every module: the ZSL module overruns its 500 ms, and its lines come
  // after the trailer, as in-process camdebug waits for them.
  const ToolRun local = run("");
  const ToolRun remote = run("-c " + mServer.pidText());
  EXPECT_EQ(remote.exitStatus, 0) << remote.err;
  EXPECT_EQ(maskTimes(remote.out), maskTimes(local.out));
  EXPECT_THAT(remote.out, HasSubstr("---\nzsl: 3 frames in queue, oldest first\n"));
}

TEST_F(EndpointProcessTest, AListingPrintsWhatTheSameListingPrintsInProcess) {
  const ToolRun local = run("-L");
  const ToolRun remote = run("-c " + mServer.pidText() + " -L");
  EXPECT_EQ(remote.exitStatus, 0) << remote.err;
  EXPECT_EQ(maskTimes(remote.out), maskTimes(local.out));
  EXPECT_EQ(maskTimes(remote.out),
            " 1  <time>  VIVez::v3::IAppStreamManager\n"
            " 0  <time>  VIVez::v3::IZslProcessor\n"
            "-1  <time>  debug\n"
            "-1  <time>  VIVez::ULog\n");
}

TEST_F(EndpointProcessTest, ListsLiveEndpointsAndRemovesTheSocketsOfDeadProcesses) {
  // A dead process's socket file: bound, then its process is gone.
  const pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ::waitpid(dead, nullptr, 0);
  const std::string stale = mDirectory.path() + "/" + std::to_string(dead) + "-12345.sock";
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address = orbcam::base::socketAddress(stale);
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
  ::close(fd);
  // One of a pid this process cannot see that still accepts connections, as
  // a server in another pid namespace has: kept.
  const std::string foreign = mDirectory.path() + "/" + std::to_string(dead) + "-54321.sock";
  const int listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  address = orbcam::base::socketAddress(foreign);
  ASSERT_EQ(::bind(listening, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(listening, 4), 0);

  const ToolRun listed = run("-P");
  EXPECT_EQ(listed.exitStatus, 0) << listed.err;
  // The first word of the server's command line: the emulator's under emulation.
  const std::vector<std::string> emulator = orbcam::testing::emulatorWords();
  const std::string program = emulator.empty() ? CAMDEBUG_PATH : emulator[0];
  EXPECT_EQ(listed.out, mServer.pidText() + "  " + program + "  " + mServer.socket() + "\n");
  EXPECT_THAT(listed.err, HasSubstr("removed the stale socket " + stale));
  EXPECT_THAT(listed.err, HasSubstr("kept " + foreign));
  struct stat info {};
  EXPECT_NE(::lstat(stale.c_str(), &info), 0);
  EXPECT_EQ(::lstat(mServer.socket().c_str(), &info), 0);
  EXPECT_EQ(::lstat(foreign.c_str(), &info), 0);
  ::close(listening);
}

TEST_F(EndpointProcessTest, StopsCleanlyOnSigtermAndRemovesItsSocket) {
  const std::string socket = mServer.socket();
  EXPECT_EQ(mServer.stop(), 0);
  struct stat info {};
  EXPECT_NE(::lstat(socket.c_str(), &info), 0);
  const ToolRun gone = run("-c " + socket + " --help");
  EXPECT_EQ(gone.exitStatus, 1);
  EXPECT_THAT(gone.err, HasSubstr("cannot connect to " + socket));
}

TEST(EndpointProcessHangTest, AHungDebuggeeEndsTheReplyAfterTheWaitAndTheServerStaysUsable) {
  TempDirectory directory;
  Server server(directory.path(), {"-l", TEST_MODULE_PATH});
  ASSERT_FALSE(server.socket().empty());
  const std::string target = "-c " + server.pidText();
  const ToolRun hung =
      camdebug(directory.path(), target + " -w 300 --module VIVez::IIonDeviceProvider --hang");
  EXPECT_EQ(hung.exitStatus, 0) << hung.err;
  EXPECT_THAT(hung.out,
              HasSubstr("ion: hanging\ndebug() timeout...(VIVez::IIonDeviceProvider)\n---\n"));
  EXPECT_THAT(hung.err, HasSubstr("debuggees still running after 300 ms"));

  const ToolRun late =
      camdebug(directory.path(), target + " --module VIVez::IIonDeviceProvider --late 700");
  EXPECT_EQ(late.exitStatus, 0) << late.err;
  EXPECT_THAT(late.out, HasSubstr("---\nion: late\n"));
  const ToolRun next = camdebug(directory.path(), target + " --module VIVez::IIonDeviceProvider");
  EXPECT_EQ(next.exitStatus, 0) << next.err;
  EXPECT_THAT(next.out, HasSubstr("ion: idle\n---\n"));
  EXPECT_EQ(server.stop(), 0) << "stops while a debuggee hangs";
}

// The backtrace of a live server, asked for from outside: every thread of
// the server, the module's own thread named in a function of internal
// linkage, with its build id and source line.
TEST(EndpointProcessBacktraceTest, ALiveServersBacktraceNamesTheFramesOfItsThreads) {
  TempDirectory directory;
  Server server(directory.path(), {"-l", BACKTRACE_TEST_MODULE_PATH});
  ASSERT_FALSE(server.socket().empty());
  const ToolRun run =
      camdebug(directory.path(), "-c " + server.pidText() + " --module debug --backtrace");
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("Process " + server.pidText() + ": "));
  // The module's thread, between its header and the next thread's.
  const size_t header = run.out.find("\"bt-module\"\n");
  ASSERT_NE(header, std::string::npos) << run.out;
  const std::string frames = run.out.substr(header, run.out.find("\nThread ", header) - header);
  EXPECT_TRUE(std::regex_search(
      frames, std::regex(R"(#[0-9]{2} pc 0x[0-9a-f]{16} /.*/libbacktrace_test_module\.so )"
                         R"(\(\(anonymous namespace\)::parkedInTestModule\(.*\)\+0x[0-9a-f]+\))"
                         R"( \(BuildId: [0-9a-f]{16,}\) \[.*BacktraceTestModule\.cpp:[0-9]+\])")))
      << frames;
  // The server's main thread waits for its stop signal in camdebug.
  EXPECT_TRUE(std::regex_search(run.out, std::regex(R"(/camdebug \(main\+0x[0-9a-f]+\))")))
      << run.out;
  EXPECT_EQ(server.stop(), 0);
}

TEST(EndpointProcessExitTest, EachWayAReplyEndsHasItsExitStatus) {
  const std::string line = wire::encodeRecord(wire::kRecordLine, "a line");
  struct Case {
    const char* name;
    std::string reply;
    int exitStatus;
    const char* err;
  };
  const Case cases[] = {
      {"Completed", line + wire::encodeFinal(0, 0), 0, ""},
      {"StillRunning", line + wire::encodeFinal(wire::kFinalStillRunning, 0), 0, "still running"},
      {"Dropped", line + wire::encodeFinal(wire::kFinalDropped, 42), 3, "dropped 42 lines"},
      {"Stopped", line + wire::encodeFinal(wire::kFinalStopped, 0), 3, "stopped"},
      {"NoFinalRecord", line, 3, "without its final record"},
      {"CutRecord", line.substr(0, 7), 3, "without its final record"},
      {"Refused", wire::encodeRecord(wire::kRecordError, "busy: 4 requests"), 1,
       "refused: busy: 4 requests"},
      {"NotAReply", "HTTP/1.0 200 OK\r\n", 3, "not a debug reply"},
  };
  TempDirectory directory;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = directory.path() + "/fake.sock";
    FakeServer server(path, c.reply);
    const ToolRun run = camdebug(directory.path(), "-c " + path + " --help");
    EXPECT_EQ(run.exitStatus, c.exitStatus) << run.err;
    EXPECT_THAT(run.err, HasSubstr(c.err));
    if (c.exitStatus != 1 && std::string(c.name) != "NotAReply" &&
        std::string(c.name) != "CutRecord") {
      EXPECT_EQ(run.out, "a line\n");
    }
  }
}

TEST(EndpointProcessExitTest, ALongReplyCostsTheClientNoMoreMemoryThanItsLongestRecord) {
  // 256 MiB of lines, sent so that every write ends inside a record: the
  // client always holds a partial record, and must not keep what it printed.
  constexpr size_t kRecords = 1000;
  constexpr int kRounds = 256;
  const std::string record = wire::encodeRecord(wire::kRecordLine, std::string(1019, 'x'));
  std::string round;
  for (size_t i = 0; i < kRecords; ++i) round += record;
  round = round.substr(3) + record.substr(0, 3);
  TempDirectory directory;
  const std::string path = directory.path() + "/long.sock";
  FakeServer server(path, [&](int client) {
    const auto sendAll = [client](const std::string& bytes) {
      size_t sent = 0;
      while (sent < bytes.size()) {
        const ssize_t n = ::send(client, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<size_t>(n);
      }
    };
    sendAll(record.substr(0, 3));
    for (int i = 0; i < kRounds; ++i) sendAll(round);
    sendAll(record.substr(3) + wire::encodeFinal(0, 0));
  });
  const long kib = camdebugMaxResidentKiB({"-c", path, "--help"});
  ASSERT_GT(kib, 0) << "camdebug failed";
  EXPECT_LT(kib, 128 * 1024) << "the client kept the reply it had printed";
}

TEST(EndpointProcessExitTest, AServerThatRefusesBeforeReadingTheRequestIsHeard) {
  // As the endpoint answers busy or another user: the error record at once,
  // then the connection closed, often before the client has sent anything.
  TempDirectory directory;
  const std::string path = directory.path() + "/refusing.sock";
  const int listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address = orbcam::base::socketAddress(path);
  ASSERT_EQ(::bind(listening, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(listening, 4), 0);
  const std::string refusal = wire::encodeRecord(wire::kRecordError, "busy: 4 requests");
  std::thread refuser([&] {
    while (true) {
      const int client = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      ::send(client, refusal.data(), refusal.size(), MSG_NOSIGNAL);
      ::close(client);
    }
  });
  // The client loses the race now and then; each run must say why.
  for (int i = 0; i < 20; ++i) {
    const ToolRun run = camdebug(directory.path(), "-c " + path + " --help");
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_THAT(run.err, HasSubstr("refused: busy: 4 requests")) << "run " << i;
  }
  ::shutdown(listening, SHUT_RDWR);
  refuser.join();
  ::close(listening);
}

TEST(EndpointProcessExitTest, AServerThatSendsNothingIsGivenUpOn) {
  TempDirectory directory;
  const std::string path = directory.path() + "/stuck.sock";
  FakeServer server(path, "");
  const ToolRun run = camdebug(directory.path(), "-c " + path + " -w 0 --help");
  EXPECT_EQ(run.exitStatus, 3);
  EXPECT_THAT(run.err, HasSubstr("did not end within 5000 ms, its bound (0 debuggees at 500 ms "
                                 "each, the wait for late output of 0 ms and a margin of 5000 "
                                 "ms)"));
}

TEST(EndpointProcessExitTest, UnreachableTargetsAndBadValues) {
  TempDirectory directory;
  struct Case {
    std::string arguments;
    int exitStatus;
    std::string err;
  };
  const Case cases[] = {
      {"-c 2147483647 --help", 1, "no process 2147483647"},
      {"-c " + std::to_string(::getpid()) + " --help", 1,
       "No debug endpoint of process " + std::to_string(::getpid()) + " in " + directory.path() +
           " (ORBCAM_DEBUG_DIR)"},
      {"-c " + directory.path() + "/none.sock --help", 1, "cannot connect to"},
      {"-c 1 -w 60001 --help", 2, "at most 60000 ms"},
      {"-c", 2, "-c needs a value"},
      {"-P -L", 2, "-P takes no"},
      {"-S --help", 2, "-S takes no debug options"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    const ToolRun run = camdebug(directory.path(), c.arguments);
    EXPECT_EQ(run.exitStatus, c.exitStatus) << run.err;
    EXPECT_THAT(run.err, HasSubstr(c.err));
  }
}

// ---------------------------------------------------------------------------
// A server inside a host that is hard on it

// A raw client: sends `frame` (nothing when empty) and hangs up at once, or
// reads the reply to its end when `read` is set.
void hitAndRun(const std::string& socket, const std::string& frame, bool read) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket.c_str(), sizeof(address.sun_path) - 1);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
    if (!frame.empty()) ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
    char buffer[65536];
    pollfd entry{fd, POLLIN, 0};
    while (read && ::poll(&entry, 1, 10000) > 0 && ::recv(fd, buffer, sizeof(buffer), 0) > 0) {
    }
  }
  ::close(fd);
}

std::string commandFrame(const std::vector<std::string>& words, uint32_t waitMs = 3000) {
  wire::Request request;
  request.waitMs = waitMs;
  request.words = words;
  return wire::encodeRequest(request);
}

TEST(EndpointProcessHostTest, HostileClientsThenSigtermLeaveNothingRunningOrLeaked) {
  // Under LeakSanitizer, what a session or its worker still held when the
  // process exited was reported as leaked; a few rounds, since it was seen
  // in about one run of four.
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    TempDirectory directory;
    const std::string errPath = directory.path() + "-err";
    const int err = ::open(errPath.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(err, 0);
    Server server(directory.path(), {"-l", TEST_MODULE_PATH}, err);
    ::close(err);
    ASSERT_FALSE(server.socket().empty());
    const std::string ion = "VIVez::IIonDeviceProvider";
    // A command that starts a worker every 50 ms for most of a second: at
    // the stop, workers are being started.
    std::vector<std::string> groups;
    for (size_t i = 0; i < 16; ++i) groups.insert(groups.end(), {"--module", ion, "--late", "50"});
    const std::string manyGroups = commandFrame(groups);
    const std::vector<std::string> frames = {
        "",
        commandFrame({"--module", ion}).substr(0, 7),
        commandFrame({"--module", ion, "--late", "100", "--module", ion, "--late", "100"}),
        commandFrame({"--module", ion, "--late", "400"}, 50),
        commandFrame({"--module", "debug", "--backtrace"}),
        commandFrame({"--help"}),
        manyGroups,
    };
    std::vector<std::thread> clients;
    std::atomic<bool> done{false};
    for (int t = 0; t < 6; ++t) {
      clients.emplace_back([&, t] {
        for (int i = 0; !done; ++i)
          hitAndRun(server.socket(), frames[(t + i) % frames.size()], i % 3 == 0);
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    const int status = server.stop();
    done = true;
    for (auto& client : clients) client.join();
    const std::string text = orbcam::testing::readWholeFile(errPath);
    ::unlink(errPath.c_str());
    EXPECT_EQ(status, 0) << text;
    EXPECT_THAT(text, Not(HasSubstr("Sanitizer")));
    EXPECT_THAT(text, HasSubstr("stopped on signal"));
  }
}

TEST(EndpointProcessHostTest, AServerWhoseStderrIsAFullPipeServesAndStops) {
  TempDirectory directory;
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  ASSERT_GE(::fcntl(ends[1], F_SETPIPE_SZ, 4096), 0);
  Server server(directory.path(), {}, ends[1]);
  ASSERT_FALSE(server.socket().empty());
  ::close(ends[1]);
  // Nobody reads it: full, from now on. Filled through a description of
  // its own, whose O_NONBLOCK the server's stderr does not share.
  const int filler = ::open(("/proc/self/fd/" + std::to_string(ends[0])).c_str(),
                            O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(filler, 0);
  const std::string dots(64, '.');
  while (::write(filler, dots.data(), dots.size()) > 0) {
  }
  ::close(filler);
  // Clients that never read a long reply: each makes the server log that
  // it drops the rest.
  const std::string flood =
      commandFrame({"--module", "VIVez::v3::IZslProcessor", "--history", "200000", "--fast"});
  std::vector<int> lazy;
  for (int i = 0; i < 6; ++i) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, server.socket().c_str(), sizeof(address.sun_path) - 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    ::send(fd, flood.data(), flood.size(), MSG_NOSIGNAL);
    lazy.push_back(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  const ToolRun served =
      camdebug(directory.path(), "-c " + server.pidText() + " --module VIVez::ULog");
  EXPECT_EQ(served.exitStatus, 0) << served.err;
  EXPECT_THAT(served.out, HasSubstr("---\n"));
  for (const int fd : lazy) ::close(fd);
  // SIGTERM stops it; its own last words wait for the pipe to be read.
  const pid_t pid = server.pid();
  ::kill(pid, SIGTERM);
  std::string text;
  char buffer[4096];
  pollfd entry{ends[0], POLLIN, 0};
  while (::poll(&entry, 1, 30000) > 0) {
    const ssize_t n = ::read(ends[0], buffer, sizeof(buffer));
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(ends[0]);
  EXPECT_EQ(server.stop(), 0);
  EXPECT_THAT(text, HasSubstr("stopped on signal"));
}

// A stop signal ends the service before the server says it stopped: with
// its stderr a full pipe that nobody reads, the socket goes all the same,
// and only its last words wait for the pipe.
TEST(EndpointProcessHostTest, AStoppedServerWhoseStderrIsFullStopsServingBeforeItsLastWords) {
  TempDirectory directory;
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  ASSERT_GE(::fcntl(ends[1], F_SETPIPE_SZ, 4096), 0);
  Server server(directory.path(), {}, ends[1]);
  ASSERT_FALSE(server.socket().empty());
  ::close(ends[1]);
  // Its first words are out (they follow the socket path on stdout).
  std::string first;
  char buffer[4096];
  pollfd entry{ends[0], POLLIN, 0};
  while (first.find(" until SIGINT or SIGTERM\n") == std::string::npos &&
         ::poll(&entry, 1, 30000) > 0) {
    const ssize_t n = ::read(ends[0], buffer, sizeof(buffer));
    if (n <= 0) break;
    first.append(buffer, static_cast<size_t>(n));
  }
  ASSERT_THAT(first, ::testing::EndsWith(" until SIGINT or SIGTERM\n"));
  const int filler = ::open(("/proc/self/fd/" + std::to_string(ends[0])).c_str(),
                            O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(filler, 0);
  // To its last byte: the server's last words do not fit in what is left.
  for (const size_t piece : {size_t{64}, size_t{1}}) {
    const std::string dots(piece, '.');
    while (::write(filler, dots.data(), dots.size()) > 0) {
    }
  }
  ::close(filler);
  struct stat status {};
  ASSERT_EQ(::stat(server.socket().c_str(), &status), 0);
  ::kill(server.pid(), SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (::stat(server.socket().c_str(), &status) == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_NE(::stat(server.socket().c_str(), &status), 0)
      << "the server still serves while its last words wait for stderr";
  std::string text;
  while (::poll(&entry, 1, 30000) > 0) {
    const ssize_t n = ::read(ends[0], buffer, sizeof(buffer));
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(ends[0]);
  EXPECT_EQ(server.stop(), 0);
  EXPECT_THAT(text,
              ::testing::EndsWith("camdebug: stopped on signal " + std::to_string(SIGTERM) + "\n"));
}

}  // namespace
