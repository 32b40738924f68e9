// Copyright (c) 2026 The orbcam-debug Authors.
//
// camdebug -c as an operator uses it: slow readers, servers that are not
// the ones asked for, servers that never finish, every failure named, the
// command line, and every live process at once. Real servers (camdebug -S)
// where the point is between processes, fake ones for hostile replies.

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
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "LiveRoad.h"
#include "ReachableCamdebug.h"
#include "SyscallRefusal.h"
#include "TempDirectory.h"
#include "platform/base/Descriptors.h"

namespace {

namespace wire = orbcam::debug::wire;
using orbcam::testing::TempDirectory;
using namespace orbcam::testing::live;  // NOLINT(google-build-using-namespace)
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;

// Commands are built as std::string(" --module ") + kIon, because two character pointers cannot be
// joined with +; at least one side has to be a std::string already.
constexpr const char* kIon = "VIVez::IIonDeviceProvider";

// A newline ends a line rather than separating two, so "a\nb\n" gives {"a", "b"} with no empty
// entry at the end, and "a\n\nb" keeps the empty middle one. An unterminated last line still
// counts, and empty text gives no lines. The line counts asserted below rely on this.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    // Without a further newline, end is npos and end - start is a huge length, which substr cuts
    // down to the rest of the text.
    lines.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

// A file in the temporary directory, removed (with its ".err" companion)
// when the test program ends.
std::string tempFile(const std::string& name) {
  // Collects the paths and unlinks them in its destructor, which runs when the static below is
  // destroyed at normal exit. The children forked by these tests leave through _exit or by a
  // signal, so they do not run it and cannot remove files the parent still uses. Unlinking a name
  // that was never created merely fails.
  struct Made {
    std::mutex lock;
    std::vector<std::string> paths;
    ~Made() {
      for (const std::string& path : paths) {
        ::unlink(path.c_str());
        ::unlink((path + ".err").c_str());
      }
    }
  };
  static Made made;
  // The pid keeps two runs of the test program apart in a shared temporary directory. Within one
  // run, the same name gives the same path again, so a test that reuses a name must overwrite the
  // file, as a shell redirection does.
  std::string path =
      ::testing::TempDir() + "camdebug_client_test_" + std::to_string(::getpid()) + "_" + name;
  std::lock_guard<std::mutex> hold(made.lock);
  made.paths.push_back(path);
  return path;
}

// Cuts toward zero: 6.9 s is 6. Comparisons against a bound must allow for the lost fraction.
int seconds(Clock::duration duration) {
  return static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(duration).count());
}

// camdebug started with `arguments` and `out` as its stdout: its pid, or -1
// where it could not be started.
pid_t spawnCamdebug(const std::vector<std::string>& arguments, int out) {
  // The emulator's words, where there are some, come before the program's path, so argv[0] below
  // is whatever has to be executed first.
  std::vector<std::string> words = orbcam::testing::emulatorWords();
  words.emplace_back(CAMDEBUG_PATH);
  words.insert(words.end(), arguments.begin(), arguments.end());
  // The pointers are taken once the vector of words is complete. Adding a word afterwards could
  // move the strings and leave argv pointing at freed storage. The null pointer that ends the list
  // is required by posix_spawnp.
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copy made by dup2 does not carry the close-on-exec flag, so callers can pass a descriptor
  // opened with it: the child keeps stdout and loses the original at exec. That matters for
  // readers waiting for end of file, which comes when the last copy is closed.
  posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
  pid_t pid = -1;
  // posix_spawnp returns the error number itself and does not report it through errno, hence the
  // comparison with 0.
  const int failed = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return failed == 0 ? pid : -1;
}

// A real server with the test module: VIVez::IIonDeviceProvider prints as
// many lines as asked for.
class ClientTest : public ::testing::Test {
 protected:
  // The server is already started here, as a member initializer. Its start is checked in SetUp
  // because a fatal ASSERT cannot be used in a constructor, and a failure here keeps the test body
  // from running.
  void SetUp() override {
    ASSERT_FALSE(mDirectory.path().empty());
    ASSERT_FALSE(mServer.socket().empty()) << "camdebug -S printed no socket path";
  }
  ToolRun run(const std::string& arguments) { return camdebug(mDirectory.path(), arguments); }
  ToolRun sh(const std::string& line) { return shell(mDirectory.path(), line); }
  std::string target() const { return "-c " + mServer.pidText(); }

  TempDirectory mDirectory;
  // Declared after mDirectory because it is started with that path. Members are destroyed in
  // reverse order, so the server goes before the directory it serves in.
  Server mServer{mDirectory.path(), {"-l", TEST_MODULE_PATH}};
};

// ---------------------------------------------------------------------------
// Nothing is lost behind a slow reader

TEST_F(ClientTest, ReadersThatPauseMidReplyGetEveryLine) {
  // 20,000 lines of 210 bytes, 4 MiB: far more than a pipe holds and more
  // than the server's stall budget lets it wait for.
  const std::string command = std::string(" --module ") + kIon + " --lines 20000 210";
  // The in-process run is the yardstick: the same module and options without a server between. The
  // remote output is compared with it below, so the text of the 20,000 lines need not be spelled
  // out here.
  const ToolRun local = run("-l " TEST_MODULE_PATH + command);
  ASSERT_EQ(local.exitStatus, 0) << local.err;
  // The header's four lines, the lines, "---".
  ASSERT_EQ(splitLines(local.out).size(), 20005u);
  // One after the other: a client starved of the processor lags as a
  // paused one does not, and the server's budget is for the latter.
  for (const int pause : {0, 2, 10}) {
    SCOPED_TRACE("pause " + std::to_string(pause));
    const std::string status = tempFile("pause" + std::to_string(pause));
    // A pipeline reports the status of its last command, here the subshell with cat, so the
    // client's own status is written to a file inside the braces. The sleep leaves the pipe unread
    // at first, and cat then takes everything that was held back.
    const ToolRun remote = sh("{ CAMDEBUG " + target() + command + "; echo $? > " + status +
                              "; } | (sleep " + std::to_string(pause) + "; cat)");
    EXPECT_EQ(orbcam::testing::readWholeFile(status), "0\n") << remote.err;
    EXPECT_THAT(remote.err, IsEmpty());
    // The runs happen at different moments, so the times in the header are masked before the texts
    // are compared.
    EXPECT_EQ(maskTimes(remote.out), maskTimes(local.out));
  }
}

// A socket pair of datagrams as stdout: each write the client makes arrives
// as one message.
TEST_F(ClientTest, OutputIsWrittenInLargeWritesOfWholeLines) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs SO_SNDBUFFORCE for writes of a chunk";
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
  const int size = 8 * 1024 * 1024;
  // A message has to fit the send buffer whole on this kind of socket, or the write fails instead
  // of being split. The FORCE options go beyond the system's limit for ordinary users, which is
  // why the test needs root.
  ASSERT_EQ(::setsockopt(pair[1], SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof(size)), 0);
  ASSERT_EQ(::setsockopt(pair[0], SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size)), 0);
  const pid_t pid = spawnCamdebug(
      {"-c", mServer.pidText(), "--module", kIon, "--lines", "20000", "210"}, pair[1]);
  ASSERT_GT(pid, 0);
  ::close(pair[1]);
  std::vector<std::string> writes;
  // As large as the buffer size asked for, because recv drops whatever part of a message does not
  // fit the space it is given, and the line count would then come out short.
  std::vector<char> message(size);
  // Ends when recv returns 0, once the client has exited. That depends on the parent having closed
  // its own copy of pair[1] after the spawn; with it open the loop would wait forever.
  while (true) {
    const ssize_t got = ::recv(pair[0], message.data(), message.size(), 0);
    if (got <= 0) break;
    writes.emplace_back(message.data(), static_cast<size_t>(got));
  }
  ::close(pair[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  size_t lines = 0;
  for (const std::string& write : writes) {
    ASSERT_FALSE(write.empty());
    // A final newline in every message means that no line is split over two writes, so another
    // writer to the same stdout could not land inside a line.
    EXPECT_EQ(write.back(), '\n') << "a write that ends inside a line";
    lines += static_cast<size_t>(std::count(write.begin(), write.end(), '\n'));
  }
  // How many lines each write takes depends on how far stdout lags; the
  // spool's tests show them large when it does.
  EXPECT_EQ(lines, 20005u);
}

// Works in three steps: measure the client's memory with a tiny reply, let a second client take
// the huge reply while nobody reads its stdout, then drain the pipe and compare the peak memory of
// the two. The fake server's flag tells when the whole reply has been handed over.
TEST(ClientMemoryTest, AGibibyteToAPausedReaderIsHeldWithinTheBound) {
  // 1 GiB of lines, all of it sent while stdout takes nothing: the client
  // must read it all, and hold it in its file, not in memory.
  constexpr int kRounds = 1024;
  constexpr size_t kLinesPerRound = 1024;
  // A record is a type byte, a 32-bit length and the payload, so 1019 bytes of text make 5 + 1019
  // = 1024 on the wire. A round of 1024 records is then 1 MiB, and 1024 rounds are 1 GiB. Printed,
  // a line is 1019 bytes and a newline, 1020 in all.
  const std::string line = wire::encodeRecord(wire::kRecordLine, std::string(1019, 'x'));
  std::string round;
  for (size_t i = 0; i < kLinesPerRound; ++i) round += line;
  TempDirectory directory;
  const std::string path = directory.path() + "/big.sock";
  // Set on the server's thread and polled on the test's, hence atomic. It is declared before the
  // server that refers to it, so it is destroyed after it.
  std::atomic<bool> sent{false};
  // A failed send means the client hung up. The function then returns without setting the flag,
  // and the test fails at the check of sent instead of counting a short reply as a whole one.
  FakeServer server(path, [&](int client) {
    for (int i = 0; i < kRounds; ++i) {
      if (!sendAll(client, round)) return;
    }
    sendAll(client, wire::encodeFinal(0, 0));
    sent.store(true);
  });
  // The client's floor: the same program with a small reply.
  const std::string smallPath = directory.path() + "/small.sock";
  FakeServer small(smallPath, line + wire::encodeFinal(0, 0));
  // The measured floor takes in what the program costs anyway on this machine, such as its
  // libraries, an emulator or a sanitizer, so the limit below is about the held output alone.
  const long floorKiB = camdebugMaxResidentKiB({"-c", smallPath, "--help"});
  ASSERT_GT(floorKiB, 0);

  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  const pid_t pid = spawnCamdebug({"-c", path, "--help"}, out[1]);
  ASSERT_GT(pid, 0);
  ::close(out[1]);
  const auto deadline = Clock::now() + std::chrono::minutes(3);
  // Nothing reads the pipe during this loop, which is the point: the flag can only be set if the
  // client goes on taking records with its stdout full. The deadline turns a client that stops
  // reading into a failure instead of a hang.
  while (!sent.load() && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(sent.load()) << "the client stopped reading the socket while stdout was full";
  uint64_t bytes = 0;
  std::vector<char> chunk(1 << 20);
  // Reads to end of file, which arrives because the parent closed its write end after the spawn
  // and the client closes the other by exiting.
  while (true) {
    const ssize_t got = ::read(out[0], chunk.data(), chunk.size());
    if (got <= 0) break;
    bytes += static_cast<uint64_t>(got);
  }
  ::close(out[0]);
  int status = 0;
  rusage usage{};
  // wait4 reports the usage of this one child, where getrusage would mix in the other clients that
  // have been waited for. On Linux ru_maxrss is in KiB, the unit of floorKiB.
  ASSERT_EQ(::wait4(pid, &status, 0, &usage), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // 1024 * 1024 lines of 1020 bytes are 1020 MiB, so a client that kept the reply in memory would
  // pass the allowance of 48 MiB checked below many times over.
  EXPECT_EQ(bytes, uint64_t{kRounds} * kLinesPerRound * 1020);
  // The bound: 8 MiB held in memory, a record being read and one being
  // written; the rest is the allocator's (and a sanitizer's quarantine).
  EXPECT_LT(usage.ru_maxrss, floorKiB + 48 * 1024) << "the held output was kept in memory";
}

// ---------------------------------------------------------------------------
// The client never hangs

struct HostileCase {
  // Also the socket's file name, so it must be unique among the cases and hold nothing the shell
  // would interpret.
  const char* name;
  // Gets the connected client's descriptor and writes until a send fails, which happens once the
  // client has given up and closed its end.
  std::function<void(int)> answer;
  // How many debuggees the fake server has. The client allows 500 ms for each in its bound on the
  // whole reply, so this number decides which of its two bounds is reached first.
  int debuggees;
  const char* message;
  int bound;  // seconds
};

// The client keeps two bounds. Between whole records it waits 500 + 1000 + 5000 = 6500 ms; for the
// whole reply it allows 500 ms per debuggee plus the same 6000 ms. With 8 debuggees the whole may
// take 10000 ms, so the dripping cases hit the first bound. With 2 it is 7000 ms, and a steady
// flow of whole records can be stopped by that bound alone.
TEST(ClientHostileServerTest, EachReplyEndsWithinItsBound) {
  // Sends the head, then one byte at a time. Bytes keep arriving but no record is completed, so a
  // client that restarted its clock on any byte received would never stop.
  const auto drip = [](const std::string& head, std::chrono::milliseconds every) {
    return [head, every](int client) {
      if (!sendAll(client, head)) return;
      while (sendAll(client, "x")) std::this_thread::sleep_for(every);
    };
  };
  // A record header that promises 10 bytes. With one byte every 2 s, about four have come when
  // 6500 ms are over, so the record is still unfinished.
  std::string header(1, static_cast<char>(wire::kRecordLine));
  wire::putU32(&header, 10);
  // A header that promises 1 MiB. At ten bytes a second some 65 have come after 6500 ms, so the
  // client has to give up long before the promised length.
  std::string promise(1, static_cast<char>(wire::kRecordLine));
  wire::putU32(&promise, 1024 * 1024);
  const std::string line = wire::encodeRecord(wire::kRecordLine, "forever");
  const HostileCase cases[] = {
      {"OneByteEveryFewSeconds", drip(header, std::chrono::milliseconds(2000)), 8,
       "sent no whole record for 6500 ms (the bound between records: a debuggee's 500 ms, the "
       "wait for late output of 1000 ms and a margin of 5000 ms); the reply is incomplete",
       7},
      {"AHeaderPromisingAMebibyteThenDripping", drip(promise, std::chrono::milliseconds(100)), 8,
       "sent no whole record for 6500 ms", 7},
      {"LinesForever",
       [line](int client) {
         while (sendAll(client, line)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
       },
       2,
       "did not end within 7000 ms, its bound (2 debuggees at 500 ms each, the wait for late "
       "output of 1000 ms and a margin of 5000 ms)",
       7},
  };
  TempDirectory directory;
  // Declared before the futures, so the servers are still there when the futures are destroyed: a
  // future made by std::async waits for its task in its destructor, also when an assertion leaves
  // the test early.
  std::vector<std::unique_ptr<FakeServer>> servers;
  std::vector<std::future<std::pair<ToolRun, Clock::duration>>> runs;
  for (const HostileCase& c : cases) {
    const std::string path = directory.path() + "/" + c.name + ".sock";
    servers.push_back(std::make_unique<FakeServer>(path, c.answer, c.debuggees));
    // The cases run side by side, so the test takes about as long as the slowest one and not the
    // sum. The launch policy forces a thread; without it a run might be put off until get() is
    // called. The path is captured by value because it is gone at the end of the loop's turn.
    runs.push_back(std::async(std::launch::async, [&directory, path] {
      const auto start = Clock::now();
      ToolRun run = camdebug(directory.path(), "-c " + path + " -w 1000 --help");
      return std::make_pair(run, Clock::now() - start);
    }));
  }
  for (size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const auto [run, took] = runs[i].get();
    EXPECT_EQ(run.exitStatus, 3) << run.err;
    EXPECT_THAT(run.err, HasSubstr(cases[i].message));
    // One second is taken off because seconds() cuts: a run of 6.5 s counts as 6, against a bound
    // written as 7. The 15 s added to the upper limit leave room for a loaded machine.
    EXPECT_GE(seconds(took), cases[i].bound - 1);
    EXPECT_LT(seconds(took), cases[i].bound + 15) << "the bound did not hold";
  }
}

// ---------------------------------------------------------------------------
// The client checks who answers

TEST(ClientPeerTest, APidIsAnsweredOnlyByThatProcess) {
  TempDirectory directory;
  // A live process of ours without an endpoint, whose socket name another
  // process has taken.
  const pid_t other = ::fork();
  if (other == 0) {
    ::pause();
    ::_exit(0);
  }
  std::optional<uint64_t> started;
  // Reads the child's start time from /proc, trying again as long as the file gives no usable
  // text. The socket name needs that value, and the ASSERT after the loop ends the test if it
  // never came.
  for (int i = 0; i < 100 && !started; ++i) {
    std::ifstream in("/proc/" + std::to_string(other) + "/task/" + std::to_string(other) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The program name stands in parentheses and may itself contain blanks or a closing
    // parenthesis, so the fields are counted from the last ')' and not from the start of the line.
    const size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(text.substr(close + 1));
    std::string field;
    // The first field after the parenthesis is number 3, so when the loop ends the string holds
    // field 22, the process's start time in clock ticks. The body is empty because the reading
    // happens in the condition.
    for (int index = 3; index <= 22 && fields >> field; ++index) {
    }
    started = std::strtoull(field.c_str(), nullptr, 10);
  }
  ASSERT_TRUE(started);
  // An endpoint is named PID-STARTTIME.sock. With both numbers right, the client finds this socket
  // by its name, and only the peer's pid can give the squatter away.
  const std::string path =
      directory.path() + "/" + std::to_string(other) + "-" + std::to_string(*started) + ".sock";
  {
    // Served from the test program itself, so the pid the kernel reports for the peer is getpid()
    // and not the one asked for. The text "lies" must not reach stdout: the check has to come
    // before the reply is printed.
    FakeServer squatter(path,
                        wire::encodeRecord(wire::kRecordLine, "lies") + wire::encodeFinal(0, 0));
    const ToolRun run = camdebug(directory.path(), "-c " + std::to_string(other) + " --help");
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.err, "camdebug: refusing " + path + ": it is served by pid " +
                           std::to_string(::getpid()) + ", not by process " +
                           std::to_string(other) + "\n");
    EXPECT_THAT(run.out, IsEmpty());
  }
  ::kill(other, SIGKILL);
  ::waitpid(other, nullptr, 0);
}

TEST(ClientPeerTest, ASocketIsTrustedOnlyInADirectoryItsServerKeepsToItself) {
  TempDirectory directory;
  const std::string open = directory.path() + "/o";
  ASSERT_EQ(::mkdir(open.c_str(), 0700), 0);
  // mkdir's mode is reduced by the umask, so chmod is needed to get exactly 0777, the mode quoted
  // in the expected message.
  ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
  const std::string reply =
      wire::encodeRecord(wire::kRecordLine, "a line") + wire::encodeFinal(0, 0);
  {
    FakeServer server(open + "/s.sock", reply);
    // Named by its whole path, or relative to the working directory: the
    // directory checked is the socket's own.
    struct Case {
      std::string from;  // the working directory
      std::string target;
      std::string directory;  // as the reason names it
    };
    const Case cases[] = {
        {directory.path(), open + "/s.sock", open},
        {directory.path(), "o/s.sock", "o"},
        {open, "s.sock", "."},
    };
    // The same socket is named in three ways. "o/s.sock" is in directory "o", and "s.sock", having
    // no slash, is in ".". The reason names the directory as the caller wrote it, so a message
    // with an absolute path would fail the last two cases.
    for (const Case& c : cases) {
      SCOPED_TRACE(c.target);
      const ToolRun run = shell(directory.path(), "cd " + shellQuoted(c.from) + " && CAMDEBUG -c " +
                                                      c.target + " --help");
      EXPECT_EQ(run.exitStatus, 1);
      EXPECT_EQ(run.err, "camdebug: refusing " + c.target +
                             ": its directory cannot be trusted: refusing " + c.directory +
                             ": writable by others (mode 0777)\n");
      EXPECT_THAT(run.out, IsEmpty());
    }
  }
  // The same server in a private directory is heard.
  FakeServer server(directory.path() + "/s.sock", reply);
  const ToolRun run = camdebug(directory.path(), "-c " + directory.path() + "/s.sock --help");
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_EQ(run.out, "a line\n");
}

// A server whose credentials cannot be read (a sandbox that refuses the
// call) is not trusted: nothing tells who it is, and unread credentials
// would read as root's.
TEST(ClientPeerTest, AServerWhoseCredentialsCannotBeReadIsRefused) {
  TempDirectory directory;
  const std::string path = directory.path() + "/s.sock";
  FakeServer server(path, wire::encodeRecord(wire::kRecordLine, "lies") + wire::encodeFinal(0, 0));
  // A forbidden call and an option the system does not know: both have to end in the same refusal,
  // whatever the error number.
  for (const int error : {EPERM, ENOPROTOOPT}) {
    SCOPED_TRACE(std::strerror(error));
    ToolRun run;
    // The filter matches on argument 2 of getsockopt, counted from 0, which is the option's name.
    // Other getsockopt calls of the client go through, so the refusal can be put down to the
    // credentials.
    if (!orbcam::testing::runRefusingWithFlags(SYS_getsockopt, 2, SO_PEERCRED, error, [&] {
          run = camdebug(directory.path(), "-c " + path + " --help");
        })) {
      GTEST_SKIP() << "no system call filter can be installed here";
    }
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.err, "camdebug: refusing " + path + ": no peer credentials\n");
    EXPECT_THAT(run.out, IsEmpty());
  }
}

// The squatter: another user made the directory first and serves in it.
// The command that runs `copy` as `uid` (group `gid`): a copy every user
// can reach, since the build tree may lie under a directory only its owner
// enters (a checkout in /root).
std::string asUser(const orbcam::testing::ReachableCamdebug& copy, int uid, int gid) {
  // setpriv changes the user first, then env sets the library path for the copy, then comes the
  // emulator, if there is one, and the program. Each hands its environment on, so a caller can put
  // an assignment such as ORBCAM_DEBUG_DIR=... before the whole command.
  return "setpriv --reuid=" + std::to_string(uid) + " --regid=" + std::to_string(gid) +
         " --clear-groups env LD_LIBRARY_PATH=" + shellQuoted(copy.directory()) + " " +
         orbcam::testing::emulatorPrefix() + shellQuoted(copy.program());
}

TEST(ClientPeerTest, AServerOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a server as another user";
  const orbcam::testing::ReachableCamdebug copy;
  if (copy.program().empty()) {
    GTEST_SKIP() << "no copy of camdebug that another uid can run: " << copy.error();
  }
  TempDirectory directory;
  // Execute permission without read lets the other user pass through to a path it already knows,
  // but not list the directory.
  ASSERT_EQ(::chmod(directory.path().c_str(), 0711), 0);
  const std::string squatted = directory.path() + "/orbcam-debug-65533";
  // Not writable by others, so the check of the directory's mode has nothing to object to and the
  // server's uid is what gets the connection refused.
  ASSERT_EQ(::mkdir(squatted.c_str(), 0755), 0);
  ASSERT_EQ(::chown(squatted.c_str(), 65534, 65534), 0);
  const std::string path = squatted + "/4242-4242.sock";
  // The child writes one byte here when it is listening, so no client is started before the socket
  // exists.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t squatter = ::fork();
  if (squatter == 0) {
    // The group goes first: once the uid has been given up, the process no longer has the right to
    // change its gid.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    ::umask(0);
    // With the umask cleared just above, the socket is created writable for everyone. Connecting
    // needs write permission on it, so the client running as uid 65533 would otherwise fail with a
    // permission error before it could look at the peer.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(fd, 4) != 0) {
      ::_exit(1);
    }
    (void)!::write(ready[1], "r", 1);
    const std::string reply =
        wire::encodeRecord(wire::kRecordLine, "lies") + wire::encodeFinal(0, 0);
    while (true) {
      const int client = ::accept(fd, nullptr, nullptr);
      if (client < 0) continue;
      (void)!::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(client);
    }
  }
  ::close(ready[1]);
  char c = 0;
  // Blocks until the child is listening. If the child exits early, the read returns 0, because the
  // parent has closed its own write end, and the test fails here instead of hanging.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  struct Case {
    std::string program;
    std::string err;
  };
  // An ordinary user accepts its own uid or root; for root the two are the same, so its message
  // says "uid 0 or root". uid 65534 is neither in both cases.
  const Case cases[] = {
      {asUser(copy, 65533, 65533),
       "camdebug: refusing " + path + ": it is served by uid 65534, not by uid 65533 or root\n"},
      {"CAMDEBUG",
       "camdebug: refusing " + path + ": it is served by uid 65534, not by uid 0 or root\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    const ToolRun run = shell(directory.path(), c.program + " -c " + path + " --help");
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.err, c.err);
    EXPECT_THAT(run.out, IsEmpty());
  }
  ::kill(squatter, SIGKILL);
  ::waitpid(squatter, nullptr, 0);
}

TEST(ClientPeerTest, RootAskingByPidLooksWhereTheOwnersServerServes) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a server as another user";
  const orbcam::testing::ReachableCamdebug copy;
  if (copy.program().empty()) {
    GTEST_SKIP() << "no copy of camdebug that another uid can run: " << copy.error();
  }
  TempDirectory directory;
  ASSERT_EQ(::chmod(directory.path().c_str(), 0711), 0);
  const std::string own = directory.path() + "/own";
  ASSERT_EQ(::mkdir(own.c_str(), 0700), 0);
  // Owned by the server's user and closed to others: the server can create its socket there, and
  // the client can still enter because it runs as root.
  ASSERT_EQ(::chown(own.c_str(), 65534, 65534), 0);
  // camdebug -S as uid 65534 (group 65533), its directory chosen by its own
  // environment.
  const std::string serverOut = tempFile("owner-server.out");
  // The shell puts the server in the background and prints its pid. setpriv and env replace
  // themselves with the next program, so that pid stays the server's own. Both of its outputs are
  // redirected; otherwise it would hold the shell's output open and keep a reader of it waiting.
  const ToolRun started =
      shell(directory.path(), "ORBCAM_DEBUG_DIR=" + own + " " + asUser(copy, 65534, 65533) +
                                  " -S > " + serverOut + " 2>/dev/null & echo $!");
  const pid_t pid = static_cast<pid_t>(std::atoi(started.out.c_str()));
  // Needed before the signals below: kill with pid 0 would address the test's own process group,
  // and atoi gives 0 when the shell printed no number.
  ASSERT_GT(pid, 0);
  std::string socket;
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  // The server prints its socket's path when it serves, so text in the file is the sign that it
  // can be asked. The deadline leaves the string empty for the ASSERT after the loop.
  while (socket.empty() && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    socket = orbcam::testing::readWholeFile(serverOut);
  }
  ASSERT_FALSE(socket.empty());
  EXPECT_THAT(socket, StartsWith(own + "/" + std::to_string(pid) + "-"));
  // The client's own directory is another one.
  const ToolRun help = camdebug(directory.path(), "--help");
  // The client is told about one directory and the server uses another, so this succeeds only if
  // the client finds the server's place from the process it was asked for.
  const ToolRun remote = camdebug(directory.path(), "-c " + std::to_string(pid) + " --help");
  EXPECT_EQ(remote.exitStatus, 0) << remote.err;
  EXPECT_EQ(remote.out, help.out);
  ::kill(pid, SIGTERM);
  // The server is a child of the shell and not of this program, so waitpid cannot be used. Signal
  // 0 tests whether the pid still exists; 200 turns of 10 ms wait for up to 2 s.
  for (int i = 0; i < 200 && ::kill(pid, 0) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Both stop signals end a server cleanly, its socket removed.
TEST(ClientServerTest, SigintAndSigtermStopAServerCleanly) {
  for (const int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    TempDirectory directory;
    Server server(directory.path(), {});
    ASSERT_FALSE(server.socket().empty());
    const std::string socket = server.socket();
    EXPECT_EQ(server.stop(signal), 0);
    struct stat info {};
    // lstat looks at the name itself and follows no link, so it succeeds if anything at all is
    // left under that path.
    EXPECT_NE(::lstat(socket.c_str(), &info), 0);
  }
}

// The signals that the thread `task` of process `pid` blocks, from its status.
std::optional<uint64_t> blockedSignals(pid_t pid, pid_t task) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(task) + "/status");
  for (std::string line; std::getline(in, line);) {
    // The line is "SigBlk:", a tab and a hexadecimal mask. 7 is the length of the label, strtoull
    // skips the tab, and bit n - 1 stands for signal n.
    if (line.rfind("SigBlk:", 0) == 0) return std::strtoull(line.c_str() + 7, nullptr, 16);
  }
  return std::nullopt;
}

// A server's threads block the stop signals, which its main thread waits
// for, and nothing more than they inherited: any other signal reaches them
// as it reaches any program (a backtrace's, a fault's).
TEST(ClientServerTest, AServersThreadsBlockTheStopSignalsAndNoOther) {
  // The server is started by this program and a signal mask survives fork and exec, so whatever
  // the test runner blocks shows up in the server too and must not count as a difference.
  const std::optional<uint64_t> inherited = blockedSignals(::getpid(), ::gettid());
  ASSERT_TRUE(inherited);
  // On Linux SIGINT is 2 and SIGTERM 15, so the bits are 0x2 and 0x4000; with nothing inherited
  // the expected mask is 0x4002.
  const uint64_t expected =
      *inherited | (uint64_t{1} << (SIGINT - 1)) | (uint64_t{1} << (SIGTERM - 1));
  TempDirectory directory;
  Server server(directory.path(), {});
  ASSERT_FALSE(server.socket().empty());
  // A request, so that the threads that serve one have started.
  const ToolRun run = camdebug(directory.path(), "-c " + server.pidText() + " --help");
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  std::vector<pid_t> tasks;
  if (DIR* dir = ::opendir(("/proc/" + server.pidText() + "/task").c_str())) {
    while (const dirent* entry = ::readdir(dir)) {
      const auto task = static_cast<pid_t>(std::atoi(entry->d_name));
      // The endpoint's threads, by their names: the main thread unblocks
      // the stop signals while it waits for them, and a sanitizer's own
      // thread blocks every signal.
      const std::string name = orbcam::testing::readWholeFile(
          "/proc/" + server.pidText() + "/task/" + std::to_string(task) + "/comm");
      // The entries "." and ".." become 0 in atoi and are dropped by the first condition. If the
      // directory cannot be opened the list stays empty, and the ASSERT below keeps the test from
      // passing without having looked at a thread.
      if (task > 0 && name.rfind("ocd-", 0) == 0) tasks.push_back(task);
    }
    ::closedir(dir);
  }
  ASSERT_THAT(tasks, Not(IsEmpty()));
  for (const pid_t task : tasks) {
    SCOPED_TRACE("thread " + std::to_string(task));
    const std::optional<uint64_t> blocked = blockedSignals(server.pid(), task);
    if (!blocked) continue;  // it ended meanwhile
    EXPECT_EQ(*blocked, expected) << std::hex << *blocked << " blocked, not " << expected;
  }
}

// What a server says on stderr: its start, its stop with the signal, or why
// it cannot start.
TEST(ClientServerTest, AServerSaysHowItStopsOrWhyItCannotStart) {
  TempDirectory directory;
  const std::string out = tempFile("server.out");
  // The error file is the other name plus ".err", the companion that tempFile's cleanup removes as
  // well.
  const ToolRun started =
      shell(directory.path(), "CAMDEBUG -S > " + out + " 2> " + out + ".err & echo $!");
  const pid_t pid = static_cast<pid_t>(std::atoi(started.out.c_str()));
  ASSERT_GT(pid, 0);
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  // The signal may be sent only when the server is up: before that, SIGINT could meet its default
  // action and end the process without the message expected below.
  while (orbcam::testing::readWholeFile(out).empty() && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid, SIGINT);
  // Waits for the exit, so that the last message is in the file before it is read. The deadline is
  // the one from the start above, 30 s for both waits together.
  while (::kill(pid, 0) == 0 && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_THAT(orbcam::testing::readWholeFile(out + ".err"),
              ::testing::EndsWith(" until SIGINT or SIGTERM\ncamdebug: stopped on signal 2\n"));
  // The pattern begins with a newline, so the message has to start a line of its own after earlier
  // text on stderr.
  const ToolRun cannot = camdebug("/nonexistent/camdebug-dir", "-S");
  EXPECT_EQ(cannot.exitStatus, 1);
  EXPECT_THAT(cannot.err, HasSubstr("\ncamdebug: cannot start the debug endpoint: cannot make "
                                    "/nonexistent/camdebug-dir: No such file or directory\n"));
}

// ---------------------------------------------------------------------------
// Every failure named

struct NoteCase {
  const char* label;
  const char* arguments;
};

// In-process camdebug serves as the reference: its notes, output and status 0 are what a client
// has to reproduce. Two servers are needed because the wording depends on whether the server was
// given a module library.
TEST(ClientNoteTest, TheServersNotesArePrintedAsInProcess) {
  TempDirectory directory;
  Server demo(directory.path(), {});
  ASSERT_FALSE(demo.socket().empty());
  Server loaded(directory.path(), {"-l", TEST_MODULE_PATH});
  ASSERT_FALSE(loaded.socket().empty());
  const NoteCase cases[] = {
      {"Typo", "--module VIVez::ULOG"},
      {"WithoutNamespaces", "--module IZslProcessor --fast"},
      {"FarFromEveryName", "--module Nothing::Like::It"},
      {"CataloguedButNotAttached", "--module VIVez::v3::IFrameBufferManager"},
      {"OnlyTheGroupThatRanNothing", "--module VIVez::ULog --switches --module VIVez::ULOG"},
      {"ModuleThatRan", "--module VIVez::ULog --switches"},
  };
  for (const NoteCase& c : cases) {
    SCOPED_TRACE(c.label);
    const ToolRun local = camdebug(directory.path(), c.arguments);
    const ToolRun remote = camdebug(directory.path(), "-c " + demo.pidText() + " " + c.arguments);
    EXPECT_EQ(remote.exitStatus, 0) << remote.err;
    EXPECT_EQ(remote.err, local.err);
    EXPECT_EQ(maskTimes(remote.out), maskTimes(local.out));
  }
  // A server with a module library says what in-process camdebug with -l says.
  const ToolRun local = camdebug(directory.path(), "-l " TEST_MODULE_PATH " --module VIVez::ULog");
  const ToolRun remote =
      camdebug(directory.path(), "-c " + loaded.pidText() + " --module VIVez::ULog");
  EXPECT_EQ(remote.err, local.err);
  // The comparison before this would also pass if both runs said nothing, so part of the text is
  // pinned down here.
  EXPECT_THAT(remote.err, HasSubstr("nothing is attached as VIVez::ULog; no loaded library"));
}

// What a server sends to a client of each version: notes only to those
// that read them.
TEST(ClientNoteTest, AClientOfTheFirstVersionGetsNoNoteRecords) {
  TempDirectory directory;
  Server server(directory.path(), {});
  ASSERT_FALSE(server.socket().empty());
  // Talks to a real server over a bare socket, since camdebug itself would print or hide the
  // records. Both versions send the same misspelt module name, so the version is the one thing
  // that can make the note appear or not.
  for (const uint8_t version : {wire::kMinVersion, wire::kVersion}) {
    SCOPED_TRACE(static_cast<int>(version));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, server.socket().c_str(), sizeof(address.sun_path) - 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    wire::Request request;
    request.version = version;
    request.words = {"--module", "VIVez::ULOG"};
    ASSERT_TRUE(sendAll(fd, wire::encodeRequest(request)));
    std::vector<uint8_t> bytes;
    uint8_t chunk[4096];
    // Reads until the server closes the connection and decodes afterwards, so a record cut in two
    // between reads needs no special care.
    for (ssize_t got; (got = ::recv(fd, chunk, sizeof(chunk), 0)) > 0;) {
      bytes.insert(bytes.end(), chunk, chunk + got);
    }
    ::close(fd);
    std::vector<std::string> notes;
    bool final = false;
    for (size_t start = 0; start < bytes.size();) {
      wire::Record record;
      // Records lie back to back, and consumed says where the next one starts. Anything but a
      // complete record ends the test, which also keeps the loop from standing still on a broken
      // tail.
      const auto decoded = wire::decodeRecord(bytes.data() + start, bytes.size() - start, &record);
      ASSERT_EQ(decoded.status, wire::DecodeStatus::kComplete);
      start += decoded.consumed;
      if (record.type == wire::kRecordNote) notes.emplace_back(record.payload);
      final = final || record.type == wire::kRecordFinal;
    }
    EXPECT_TRUE(final);
    if (version == wire::kMinVersion) {
      EXPECT_THAT(notes, IsEmpty());
    } else {
      EXPECT_THAT(notes, ElementsAre(HasSubstr("no module is catalogued as \"VIVez::ULOG\"")));
    }
  }
}

TEST(ClientNoteTest, ARecordOfAnUnknownTypeIsSkippedAndNamed) {
  TempDirectory directory;
  const std::string path = directory.path() + "/newer.sock";
  // 'Z' is 0x5a, the value named in the message. The length in a record's header lets the client
  // step over a type it does not know, so the line behind it is still printed and the status stays
  // 0.
  FakeServer server(path, wire::encodeRecord(static_cast<wire::RecordType>('Z'), "new") +
                              wire::encodeRecord(wire::kRecordLine, "a line") +
                              wire::encodeFinal(0, 0));
  const ToolRun run = camdebug(directory.path(), "-c " + path + " --help");
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_EQ(run.out, "a line\n");
  EXPECT_EQ(run.err, "camdebug: " + path +
                         " sent a record of type 0x5a, which this camdebug (wire version 2) does "
                         "not know; it was skipped (a newer camdebug shows it)\n");
}

// A socket listening at `path`; -1 where it cannot be made.
int listenAt(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const sockaddr_un address = orbcam::base::socketAddress(path);
  // bind creates the file and listen makes it connectable. From then on clients can queue up, so a
  // test may start camdebug before its serving thread has reached accept.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Serves the clients of `listening` until it is shut down, as a server of
// other wire versions: what each one sends at once is taken as its request,
// the request's version noted in `versions`, and the client answered with
// `answer(request)`.
void serveVersions(int listening, std::vector<int>* versions,
                   const std::function<std::string(const std::string& request)>& answer) {
  while (true) {
    const int client = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
    // The way out of the loop: the test shuts the listening socket down, which makes a waiting
    // accept fail on Linux. Closing the descriptor alone would not wake the thread.
    if (client < 0) return;
    std::vector<char> bytes(64 * 1024);
    const ssize_t got = ::recv(client, bytes.data(), bytes.size(), 0);
    const std::string request(bytes.data(), got > 0 ? static_cast<size_t>(got) : 0);
    // Byte 4 of a request is its version; the length check keeps a client that sent nothing from
    // being indexed. The vector has no lock, so it must be read after the thread has been joined.
    if (request.size() >= 5) versions->push_back(static_cast<uint8_t>(request[4]));
    sendAll(client, answer(request));
    ::close(client);
  }
}

// A server of the first version refuses a later one; the client asks again.
TEST(ClientNoteTest, AnOlderServerIsAskedInItsOwnVersion) {
  TempDirectory directory;
  const std::string path = directory.path() + "/older.sock";
  const int listening = listenAt(path);
  ASSERT_GE(listening, 0);
  std::vector<int> versions;
  std::thread older([&] {
    serveVersions(listening, &versions, [](const std::string& request) {
      // Any version but 1 is refused, which makes the client ask again with 1. Of the requests in
      // version 1, byte 5 equal to 2 marks the listing; that is answered with no entries, and the
      // command gets the line "old".
      if (request.size() >= 5 && request[4] != 1) {
        return wire::encodeRecord(wire::kRecordError, "bad request: unsupported request version");
      }
      return (request.size() >= 6 && request[5] == 2
                  ? ""
                  : wire::encodeRecord(wire::kRecordLine, "old")) +
             wire::encodeFinal(0, 0);
    });
  });
  const ToolRun run = camdebug(directory.path(), "-c " + path + " --help");
  ::shutdown(listening, SHUT_RDWR);
  // The order matters: shutdown ends the accept loop, join waits for the thread, and after that
  // the descriptor can be closed and the versions read without a race.
  older.join();
  ::close(listening);
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_EQ(run.out, "old\n");
  EXPECT_THAT(run.err, IsEmpty());
  EXPECT_THAT(versions, ElementsAre(2, 1, 2, 1));  // the listing, then the command
}

// A server that refuses the oldest version too is asked once in each, and
// its refusal is said.
TEST(ClientNoteTest, AServerThatRefusesEveryVersionIsAskedInEachOnceAndNamed) {
  TempDirectory directory;
  const std::string path = directory.path() + "/none.sock";
  const int listening = listenAt(path);
  ASSERT_GE(listening, 0);
  // Made from the wire header's own text, by which a client can tell a refused version from other
  // refusals; the message below shows that it is passed on unchanged.
  const std::string refusal = std::string("bad request: ") + wire::kUnsupportedVersion;
  std::vector<int> versions;
  std::thread refuser([&] {
    serveVersions(listening, &versions, [&refusal](const std::string&) {
      return wire::encodeRecord(wire::kRecordError, refusal);
    });
  });
  const ToolRun run = camdebug(directory.path(), "-c " + path + " -L");
  ::shutdown(listening, SHUT_RDWR);
  refuser.join();
  ::close(listening);
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_EQ(run.err, "camdebug: " + path + " refused: " + refusal + "\n");
  EXPECT_THAT(run.out, IsEmpty());
  // -L needs the listing alone, so there is one round of versions, where a command run against an
  // older server has two.
  EXPECT_THAT(versions, ElementsAre(2, 1));
}

// A pid beyond 32 bits is no pid, whatever it would wrap to.
TEST(ClientFailureTest, APidOutOfRangeIsNoProcess) {
  TempDirectory directory;
  // 4294967297 is 2^32 + 1 and would become pid 1 if cut to 32 bits; 2147483648 is 2^31, one more
  // than a signed 32-bit pid can hold. To kill, 0 means the caller's own process group, so it must
  // not pass for a process either.
  for (const char* pid : {"4294967297", "2147483648", "0"}) {
    SCOPED_TRACE(pid);
    const ToolRun run = camdebug(directory.path(), std::string("-c ") + pid + " --help");
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.err, std::string("camdebug: no process ") + pid + "\n");
  }
}

TEST(ClientFailureTest, ATargetThatIsNoLiveSocketSaysWhatItIs) {
  TempDirectory directory;
  const std::string file = directory.path() + "/file";
  std::ofstream(file) << "x";
  const std::string fifo = directory.path() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string stale = directory.path() + "/stale.sock";
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, stale.c_str(), sizeof(address.sun_path) - 1);
  // Closing the descriptor leaves the name in the directory with nobody listening behind it, the
  // state a server that was killed leaves.
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
  ::close(fd);
  const std::string link = directory.path() + "/link.sock";
  // Points at the stale socket, so a client that followed the link would report "stale". The
  // expected reason shows that the name itself is examined.
  ASSERT_EQ(::symlink(stale.c_str(), link.c_str()), 0);
  // A socket whose whole path is longer than a socket address holds, bound
  // from its directory by a child.
  std::string deep = directory.path();
  // Each turn adds 41 characters, a slash and forty letters, until the directory's path alone no
  // longer fits sun_path. The full path cannot be bound or connected to, although the socket
  // exists.
  while (deep.size() < sizeof(sockaddr_un::sun_path)) {
    deep += "/" + std::string(40, 'd');
    ASSERT_EQ(::mkdir(deep.c_str(), 0700), 0);
  }
  const pid_t binder = ::fork();
  // The working directory belongs to the whole process, so the change is made in a child. There
  // the short relative name fits the address, and the socket file stays after the child has
  // exited.
  if (binder == 0) {
    sockaddr_un near{};
    near.sun_family = AF_UNIX;
    std::strncpy(near.sun_path, "long.sock", sizeof(near.sun_path) - 1);
    const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ::_exit(::chdir(deep.c_str()) == 0 &&
                    ::bind(s, reinterpret_cast<const sockaddr*>(&near), sizeof(near)) == 0
                ? 0
                : 1);
  }
  int bound = -1;
  ASSERT_EQ(::waitpid(binder, &bound, 0), binder);
  ASSERT_TRUE(WIFEXITED(bound) && WEXITSTATUS(bound) == 0);
  const std::pair<std::string, std::string> cases[] = {
      {file, "not a socket (a regular file)"},
      {directory.path(), "not a socket (a directory)"},
      {fifo, "not a socket (a FIFO)"},
      {link, "not a socket (a symbolic link)"},
      {"/dev/null", "not a socket (a device)"},
      {stale, "stale: its process is gone; `camdebug -P` removes it"},
      {directory.path() + "/none.sock", "No such file or directory"},
      {deep + "/long.sock", "socket path too long"},
  };
  for (const auto& [path, reason] : cases) {
    SCOPED_TRACE(path);
    // Opening a FIFO blocks until someone opens its other end. The time limit below would show
    // that, since no other process opens this one.
    const Clock::time_point start = Clock::now();
    const ToolRun run = camdebug(directory.path(), "-c " + path + " --help");
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.err, "camdebug: cannot connect to " + path + ": " + reason + "\n");
    EXPECT_LT(seconds(Clock::now() - start), 5) << "a FIFO is never opened";
  }
}

// A process without an endpoint, its environment chosen: where its server
// would be is searched too, and named with what chose it.
TEST(ClientFailureTest, NoEndpointNamesTheDirectoriesTheVariablesAndTheWayOut) {
  TempDirectory directory;
  const std::string self = std::to_string(::getuid());
  struct Case {
    std::string environment;  // of the process asked for
    std::string places;
    // The default lets the cases for the caller's own user leave this member out; for them the
    // command starts with env directly.
    std::string asWho = "";  // runs it as another user
  };
  // The cases follow the order in which a server picks its directory: ORBCAM_DEBUG_DIR, then
  // XDG_RUNTIME_DIR, then the default under /tmp. In the last one both places are the same, and
  // the message names it once.
  std::vector<Case> cases = {
      {"ORBCAM_DEBUG_DIR=/nonexistent/own", " in " + directory.path() +
                                                " (ORBCAM_DEBUG_DIR), nor in /nonexistent/own (its "
                                                "ORBCAM_DEBUG_DIR)"},
      {"XDG_RUNTIME_DIR=/nonexistent/run",
       " in " + directory.path() +
           " (ORBCAM_DEBUG_DIR), nor in /nonexistent/run/orbcam-debug "
           "(its XDG_RUNTIME_DIR)"},
      {"", " in " + directory.path() + " (ORBCAM_DEBUG_DIR), nor in /tmp/orbcam-debug-" + self +
               " (the default: its ORBCAM_DEBUG_DIR and XDG_RUNTIME_DIR are unset)"},
      {"ORBCAM_DEBUG_DIR=" + directory.path(), " in " + directory.path() + " (ORBCAM_DEBUG_DIR)"},
  };
  if (::geteuid() == 0) {
    // Root asking for another user's process: where that user's server
    // puts it by its environment, and by that user's defaults; not where
    // root's would.
    cases.push_back({"XDG_RUNTIME_DIR=/nonexistent/run",
                     " in /nonexistent/run/orbcam-debug (its XDG_RUNTIME_DIR), nor in "
                     "/run/user/65534/orbcam-debug (the runtime directory of uid 65534), nor in "
                     "/tmp/orbcam-debug-65534 (the default of uid 65534)",
                     "setpriv --reuid=65534 --regid=65534 --clear-groups "});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asWho + c.environment);
    // env -i empties the environment, so the process has the one chosen variable or none. The
    // sleep ends by itself after 30 s if the test stops before the kill, and its stdout is
    // redirected so that it does not hold the shell's output open.
    const ToolRun started = shell(
        directory.path(), c.asWho + "env -i " + c.environment + " sleep 30 > /dev/null & echo $!");
    const std::string pid = std::to_string(std::atoi(started.out.c_str()));
    ASSERT_NE(pid, "0");
    // Until it runs sleep, it has the shell's environment.
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    // The arguments in cmdline are separated by null bytes, so the text begins with the program's
    // name. Until it is "sleep", the pid still belongs to the shell, setpriv or env.
    while (orbcam::testing::readWholeFile("/proc/" + pid + "/cmdline").rfind("sleep", 0) != 0 &&
           Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const ToolRun run = camdebug(directory.path(), "-c " + pid + " --help");
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.err, "camdebug: No debug endpoint of process " + pid + c.places +
                           "; if it serves in another directory, name its socket: camdebug -c "
                           "SOCKET\n");
    ::kill(std::atoi(pid.c_str()), SIGKILL);
  }
}

TEST(ClientFailureTest, TextsFromTheServerAreEscapedAndLinesKeptByteForByte) {
  TempDirectory directory;
  // Holds an escape sequence, a bell, a tab and a delete character. As a debuggee's line it has to
  // come out unchanged; the same kind of bytes in a refusal or a note are camdebug's own messages
  // on the terminal and come out as \x1b and the like.
  const std::string raw = "a\x1b[2J\x07line\tend\x7f";
  struct Case {
    const char* name;
    std::string reply;
    const char* arguments;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {"Line", wire::encodeRecord(wire::kRecordLine, raw) + wire::encodeFinal(0, 0), "--help",
       raw + "\n", ""},
      {"Error", wire::encodeRecord(wire::kRecordError, "busy\x1b[31m"), "--help", "",
       "refused: busy\\x1b[31m\n"},
      {"Note",
       wire::encodeRecord(wire::kRecordNote, "camdebug: note\x1b[1m") + wire::encodeFinal(0, 0),
       "--help", "", "camdebug: note\\x1b[1m\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = directory.path() + "/" + c.name + ".sock";
    FakeServer server(path, c.reply);
    const ToolRun run = camdebug(directory.path(), "-c " + path + " " + c.arguments);
    EXPECT_EQ(run.out, c.out);
    // Every string contains the empty one, so HasSubstr("") would pass whatever was printed; an
    // expected silence needs its own check.
    if (c.err.empty()) {
      EXPECT_THAT(run.err, IsEmpty());
    } else {
      EXPECT_THAT(run.err, HasSubstr(c.err));
    }
    EXPECT_EQ(run.err.find('\x1b'), std::string::npos);
  }
  // A listing name.
  const std::string path = directory.path() + "/listing.sock";
  // The last argument is the name the fake server lists. In the plain listing the escape byte must
  // appear as the four characters \x1b.
  FakeServer server(path, "", 1, "name\x1b]0;title\x07");
  const ToolRun run = camdebug(directory.path(), "-c " + path + " -L");
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("  name\\x1b]0;title\\x07\n"));
  EXPECT_EQ(run.out.find('\x1b'), std::string::npos);
}

// JSON strings: quotes, backslashes and control characters escaped.
TEST(ClientFailureTest, AJsonListingEscapesWhatJsonMust) {
  TempDirectory directory;
  const std::string path = directory.path() + "/json.sock";
  FakeServer server(path, "", 1, std::string("a\"b\\c\x1b\x7f", 7));
  const ToolRun run = camdebug(directory.path(), "-c " + path + " -L --json");
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_EQ(
      run.out,
      "{\"priority\":0,\"seconds\":0,\"nanoseconds\":0,\"name\":\"a\\\"b\\\\c\\u001b\\u007f\"}\n");
}

// A server that closes without reading the request resets the connection.
TEST(ClientFailureTest, AResetConnectionEndsTheReplyAtOnce) {
  TempDirectory directory;
  const std::string path = directory.path() + "/reset.sock";
  const int listening = listenAt(path);
  ASSERT_GE(listening, 0);
  // Closing a Unix stream socket that still holds unread bytes makes the peer's read fail with
  // "Connection reset by peer" on Linux. The thread therefore waits until the request has arrived,
  // and leaves it there; closing earlier would give a different error.
  std::thread resetter([listening] {
    const int client = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    // The request arrives and is never read.
    pollfd entry{client, POLLIN, 0};
    ::poll(&entry, 1, 5000);
    ::close(client);
  });
  const Clock::time_point start = Clock::now();
  const ToolRun run = camdebug(directory.path(), "-c " + path + " --help");
  resetter.join();
  ::close(listening);
  EXPECT_EQ(run.exitStatus, 3);
  EXPECT_EQ(run.err,
            "camdebug: the reply ended without its final record (Connection reset by peer)\n");
  // Less than the 5 s the thread may spend in poll, so the test also fails if the request did not
  // arrive at once.
  EXPECT_LT(seconds(Clock::now() - start), 4) << "not at once";
}

// ---------------------------------------------------------------------------
// -P, and every live process at once

// Two live pids whose numeric order is not the order of their names.
std::optional<std::pair<pid_t, pid_t>> pidsOutOfNameOrder() {
  // Looks for a pair such as 9 and 10: 9 is the smaller number, yet "10" sorts before "9" as text.
  // The smaller pid comes first in the pair. Where all pids have the same number of digits no such
  // pair exists, and the caller skips.
  std::vector<pid_t> pids;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return std::nullopt;
  while (const dirent* entry = ::readdir(proc)) {
    // /proc also has entries that are no processes. isdigit is defined for unsigned char values
    // and EOF, hence the cast from char.
    if (std::isdigit(static_cast<unsigned char>(entry->d_name[0]))) {
      pids.push_back(static_cast<pid_t>(std::atoi(entry->d_name)));
    }
  }
  ::closedir(proc);
  for (const pid_t a : pids) {
    for (const pid_t b : pids) {
      if (a < b && std::to_string(b) < std::to_string(a)) return std::make_pair(a, b);
    }
  }
  return std::nullopt;
}

// The start time, field 22 of the stat line, completes an endpoint's name PID-STARTTIME.sock; no
// value is returned when the process is gone or the line is too short. Callers check this, because
// a name with a wrong time is taken for that of an earlier process with the same pid.
std::optional<uint64_t> startTime(pid_t pid) {
  const std::string id = std::to_string(pid);
  std::ifstream in("/proc/" + id + "/task/" + id + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 1));
  std::string field;
  for (int index = 3; index <= 22; ++index) {
    if (!(fields >> field)) return std::nullopt;
  }
  return std::strtoull(field.c_str(), nullptr, 10);
}

TEST(ClientListingTest, LiveProcessesAreListedInPidOrder) {
  TempDirectory directory;
  const ToolRun none = camdebug(directory.path(), "-P");
  EXPECT_EQ(none.exitStatus, 0);
  EXPECT_THAT(none.out, IsEmpty());
  EXPECT_EQ(none.err, "camdebug: no live process in " + directory.path() + "\n");

  const auto pids = pidsOutOfNameOrder();
  if (!pids) GTEST_SKIP() << "no two live pids whose names sort otherwise";
  // Written with the larger pid first, so the order of creation cannot pass for the right one, and
  // names in text order would be wrong as well. These are plain files: -P goes by the pid and
  // start time in the name here.
  for (const pid_t pid : {pids->second, pids->first}) {
    const auto started = startTime(pid);
    ASSERT_TRUE(started);
    std::ofstream(directory.path() + "/" + std::to_string(pid) + "-" + std::to_string(*started) +
                  ".sock");
  }
  // A socket of a live pid but another start time: the pid was reused.
  const std::string reused = directory.path() + "/" + std::to_string(pids->first) + "-1.sock";
  {
    // A real socket with nobody listening. Its pid is alive but the time in its name, 1, is not
    // that process's start time, so -P must treat it as left over and remove it, while the entry
    // with the right time stays.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, reused.c_str(), sizeof(address.sun_path) - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    ::close(fd);
  }
  const ToolRun listed = camdebug(directory.path(), "-P");
  EXPECT_EQ(listed.exitStatus, 0) << listed.err;
  EXPECT_EQ(listed.err, "camdebug: removed the stale socket " + reused + " (process " +
                            std::to_string(pids->first) + " is gone)\n");
  const std::vector<std::string> lines = splitLines(listed.out);
  ASSERT_EQ(lines.size(), 2u) << listed.out;
  EXPECT_THAT(lines[0], StartsWith(std::to_string(pids->first) + "  "));
  EXPECT_THAT(lines[1], StartsWith(std::to_string(pids->second) + "  "));
}

TEST(ClientListingTest, JsonListingsAreOneObjectPerLine) {
  TempDirectory directory;
  Server server(directory.path(), {});
  ASSERT_FALSE(server.socket().empty());
  const ToolRun processes = camdebug(directory.path(), "-P --json");
  EXPECT_EQ(processes.exitStatus, 0) << processes.err;
  EXPECT_TRUE(std::regex_match(
      processes.out,
      std::regex("\\{\"pid\":" + server.pidText() + ",\"program\":\"[^\"]+\",\"socket\":\"" +
                 server.socket() + "\",\"started\":\"[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8}\"\\}\n")))
      << processes.out;
  // The server started a moment ago.
  const std::smatch started = [&] {
    std::smatch match;
    // The match holds positions in processes.out and no copy of the text, so that string has to
    // outlive it, as it does here.
    std::regex_search(processes.out, match, std::regex("\"started\":\"([^\"]+)\""));
    return match;
  }();
  ASSERT_EQ(started.size(), 2u);
  std::tm parsed{};
  ASSERT_NE(::strptime(started[1].str().c_str(), "%Y-%m-%d %H:%M:%S", &parsed), nullptr);
  // -1 lets mktime work out whether daylight saving time applies. The printed time is local; with
  // the field left at 0 the result could be an hour off in summer and miss the limit of 120 s.
  parsed.tm_isdst = -1;
  EXPECT_LT(std::abs(std::difftime(std::mktime(&parsed), std::time(nullptr))), 120.0)
      << started[1].str();
  const ToolRun local = camdebug(directory.path(), "-L --json");
  const ToolRun remote = camdebug(directory.path(), "-c " + server.pidText() + " -L --json");
  EXPECT_EQ(remote.exitStatus, 0) << remote.err;
  // Attach times differ from process to process, so both numbers are replaced by "T" before the
  // comparison; priorities, names and order are compared as they are.
  const std::regex times("\"seconds\":[0-9]+,\"nanoseconds\":[0-9]+");
  EXPECT_EQ(std::regex_replace(remote.out, times, "T"), std::regex_replace(local.out, times, "T"));
  // Pins the exact text once: two listings that were both empty or both wrong in the same way
  // would be equal too.
  EXPECT_EQ(std::regex_replace(local.out, times, "T"),
            "{\"priority\":1,T,\"name\":\"VIVez::v3::IAppStreamManager\"}\n"
            "{\"priority\":0,T,\"name\":\"VIVez::v3::IZslProcessor\"}\n"
            "{\"priority\":-1,T,\"name\":\"debug\"}\n"
            "{\"priority\":-1,T,\"name\":\"VIVez::ULog\"}\n");
}

// The pids of the header lines of `-c all`, in order.
std::vector<pid_t> headerPids(const std::string& out) {
  // Group 1 is the pid. regex_match has to cover the whole line, so a line of a reply that merely
  // contains such a header is not taken for one.
  const std::regex header(R"(== pid ([0-9]+)  (\S+)  started [0-9-]+ [0-9:]+ ==)");
  std::vector<pid_t> pids;
  for (const std::string& line : splitLines(out)) {
    std::smatch match;
    if (std::regex_match(line, match, header)) pids.push_back(std::stoi(match[1].str()));
  }
  return pids;
}

TEST(ClientAllTest, EveryLiveProcessAnswersUnderItsHeaderInPidOrder) {
  TempDirectory directory;
  Server first(directory.path(), {"-l", TEST_MODULE_PATH});
  Server second(directory.path(), {"-l", TEST_MODULE_PATH});
  ASSERT_FALSE(first.socket().empty());
  ASSERT_FALSE(second.socket().empty());
  const ToolRun run = camdebug(directory.path(), std::string("-c all --module ") + kIon);
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  std::vector<pid_t> order = {first.pid(), second.pid()};
  std::sort(order.begin(), order.end());
  EXPECT_EQ(headerPids(run.out), order) << run.out;
  // Seven lines per process: the "== pid" line, the debuggee's four header lines, "ion: idle" and
  // "---".
  EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 2 * 7) << run.out;
  EXPECT_THAT(run.out, HasSubstr("ion: idle\n---\n== pid"));

  // One reply that breaks off: its status is the worst, the others print.
  const auto started = startTime(::getpid());
  ASSERT_TRUE(started);
  // The test program poses as a live process here: the name carries its own pid and start time,
  // and the peer check finds the same pid. The reply has a line but no final record, so it counts
  // as broken off when the connection closes.
  FakeServer broken(directory.path() + "/" + std::to_string(::getpid()) + "-" +
                        std::to_string(*started) + ".sock",
                    wire::encodeRecord(wire::kRecordLine, "cut"));
  const ToolRun worst = camdebug(directory.path(), std::string("-c all --module ") + kIon);
  // Two replies are whole and one is not, so the single exit status has to be the worst of 0, 0
  // and 3.
  EXPECT_EQ(worst.exitStatus, 3) << worst.err;
  EXPECT_THAT(worst.out, HasSubstr("== pid " + std::to_string(::getpid()) + "  "));
  EXPECT_THAT(worst.out, HasSubstr("==\ncut\n"));
  EXPECT_THAT(worst.err, HasSubstr("the reply ended without its final record (connection "
                                   "closed)\n"));
  order.push_back(::getpid());
  std::sort(order.begin(), order.end());
  EXPECT_EQ(headerPids(worst.out), order) << worst.out;
  // The two whole replies have 7 lines each; the broken one adds its header and "cut", 16 in all.
  EXPECT_EQ(std::count(worst.out.begin(), worst.out.end(), '\n'), 2 * 7 + 2) << worst.out;

  const TempDirectory empty;
  const ToolRun nobody = camdebug(empty.path(), "-c all");
  EXPECT_EQ(nobody.exitStatus, 1);
  EXPECT_EQ(nobody.err, "camdebug: no live process in " + empty.path() + "\n");
}

// More processes than are asked at once, each with a long reply, to a
// reader that pauses: every reply whole, in pid order.
TEST(ClientAllTest, MoreProcessesThanAreAskedAtOnceEachAnswerWhole) {
  TempDirectory directory;
  std::vector<std::unique_ptr<Server>> servers;
  std::vector<pid_t> order;
  for (int i = 0; i < 6; ++i) {
    // The constructor of Server is called through make_unique, which cannot deduce a type from a
    // bare braced list, so the vector is spelled out.
    servers.push_back(std::make_unique<Server>(directory.path(),
                                               std::vector<std::string>{"-l", TEST_MODULE_PATH}));
    ASSERT_FALSE(servers.back()->socket().empty());
    order.push_back(servers.back()->pid());
  }
  std::sort(order.begin(), order.end());
  const std::string status = tempFile("all-paused");
  ToolRun run = shell(directory.path(), std::string("{ CAMDEBUG -c all --module ") + kIon +
                                            " --lines 3000 210; echo $? > " + status +
                                            "; } | (sleep 3; cat)");
  EXPECT_EQ(orbcam::testing::readWholeFile(status), "0\n") << run.err;
  EXPECT_THAT(run.err, IsEmpty());
  EXPECT_EQ(headerPids(run.out), order);
  // Each reply (more than a socket and a pipe hold): its header line, the
  // debuggee's four, 3,000 lines, "---".
  EXPECT_EQ(static_cast<size_t>(std::count(run.out.begin(), run.out.end(), '\n')),
            order.size() * 3006);
  size_t lastLines = 0;
  // Lines are numbered from 0, so "2999" starts the last of 3,000. Finding it once per server
  // shows that each reply reached its end; the total above could also come out right if one lost
  // lines and another repeated them.
  for (size_t at = run.out.find("\n2999 x"); at != std::string::npos;
       at = run.out.find("\n2999 x", at + 1)) {
    ++lastLines;
  }
  EXPECT_EQ(lastLines, order.size());
}

// A listening socket served in this process but made by a child process,
// whose pid names it and whose credentials its clients see (a socket's
// peer is the process that called listen()): a live process's endpoint, as
// -c all finds it, with the replies chosen here.
class ChildEndpoint {
 public:
  // The name needs the child's pid and start time, which exist only after the fork, while listen
  // has to be called by the child after the bind. Two pipes put this in order: the parent binds
  // and writes to go, the child listens and writes to ready. The path stays empty if a step fails,
  // which is what callers check.
  explicit ChildEndpoint(const std::string& directory) {
    mFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int go[2];
    int ready[2];
    if (mFd < 0 || ::pipe2(go, O_CLOEXEC) != 0 || ::pipe2(ready, O_CLOEXEC) != 0) return;
    mPid = ::fork();
    if (mPid == 0) {
      // Only async-signal-safe calls in the child.
      char c = 0;
      // Waits for the parent's bind. Parent and child share the one socket, so the name bound by
      // the parent is there for the child's listen, and the connections can later be accepted in
      // the parent.
      if (::read(go[0], &c, 1) != 1 || ::listen(mFd, 16) != 0) ::_exit(1);
      if (::write(ready[1], &c, 1) != 1) ::_exit(1);
      while (true) ::pause();
    }
    ::close(go[0]);
    ::close(ready[1]);
    const std::optional<uint64_t> started = mPid > 0 ? startTime(mPid) : std::nullopt;
    if (started) {
      mPath = directory + "/" + std::to_string(mPid) + "-" + std::to_string(*started) + ".sock";
      const sockaddr_un address = orbcam::base::socketAddress(mPath);
      char c = 'x';
      // The order of these three conditions is the handshake itself. When the last read succeeds
      // the socket is listening, so a client can connect as soon as the constructor is done.
      if (::bind(mFd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
          ::write(go[1], &c, 1) != 1 || ::read(ready[0], &c, 1) != 1) {
        mPath.clear();
      }
    }
    ::close(go[1]);
    ::close(ready[0]);
  }
  // The thread is stopped first because it uses mFd: with the descriptor closed under it, accept
  // could act on an unrelated one that got the same number. The child only pauses, so it is killed
  // and then waited for, to leave no zombie.
  ~ChildEndpoint() {
    stopServing();
    if (mPid > 0) {
      ::kill(mPid, SIGKILL);
      ::waitpid(mPid, nullptr, 0);
    }
    if (mFd >= 0) ::close(mFd);
  }
  // The object owns a descriptor, a child and a thread that holds its address, so a copy would
  // release them twice. The tests keep it behind unique_ptr, which lets them sort the endpoints
  // without moving them.
  ChildEndpoint(const ChildEndpoint&) = delete;
  ChildEndpoint& operator=(const ChildEndpoint&) = delete;

  // Answers each listing with no debuggee, and each command with `answer`.
  void serve(std::function<void(int)> answer) {
    mThread = std::thread([this, answer = std::move(answer)] {
      while (true) {
        const int client = ::accept4(mFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) return;
        wire::Request request;
        // The client connects separately for the listing and for the command, so the callback runs
        // once per command. A request that cannot be read is closed without an answer.
        if (readRequest(client, &request)) {
          if (request.kind == wire::RequestKind::kListing) {
            sendAll(client, wire::encodeFinal(0, 0));
          } else {
            answer(client);
          }
        }
        ::close(client);
      }
    });
  }
  void stopServing() {
    // Makes the waiting accept fail, which ends the thread's loop. The joinable check allows a
    // second call, and there is one whenever a test stops serving by hand before the destructor
    // runs.
    if (mFd >= 0) ::shutdown(mFd, SHUT_RDWR);
    if (mThread.joinable()) mThread.join();
  }

  pid_t pid() const { return mPid; }
  // Empty when it could not be made.
  const std::string& path() const { return mPath; }

 private:
  int mFd = -1;
  pid_t mPid = -1;
  std::string mPath;
  std::thread mThread;
};

// Four replies are asked for at once, and no more wait to be printed: while
// the first process (in pid order) has not answered, the fifth is not asked.
TEST(ClientAllTest, FourAreAskedAtOnceAndNoMoreWaitToBePrinted) {
  TempDirectory directory;
  std::vector<std::unique_ptr<ChildEndpoint>> endpoints;
  for (int i = 0; i < 6; ++i) {
    endpoints.push_back(std::make_unique<ChildEndpoint>(directory.path()));
    ASSERT_FALSE(endpoints.back()->path().empty()) << "no endpoint made by a child";
  }
  // Sorted by pid, the order in which -c all prints, so that index 0 below is the process whose
  // reply is printed first.
  std::sort(endpoints.begin(), endpoints.end(),
            [](const auto& a, const auto& b) { return a->pid() < b->pid(); });
  std::mutex lock;
  int asked = 0;
  int askedWhileTheFirstWaited = 0;
  for (size_t i = 0; i < endpoints.size(); ++i) {
    const std::string line = wire::encodeRecord(wire::kRecordLine, "reply " + std::to_string(i));
    // The index and the line are captured by value because each turn of the loop has its own; the
    // lock and the counters are shared by the six threads and captured by reference.
    endpoints[i]->serve([&, i, line](int client) {
      {
        const std::lock_guard<std::mutex> guard(lock);
        ++asked;
      }
      // The first takes its time: the others have long answered.
      if (i == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      {
        const std::lock_guard<std::mutex> guard(lock);
        // Taken after the 1500 ms pause: by then endpoints 0 to 3 have been asked. The fifth would
        // make this 5 if finished replies waiting for their turn did not count against the limit
        // of four.
        if (i == 0) askedWhileTheFirstWaited = asked;
      }
      sendAll(client, line + wire::encodeFinal(0, 0));
    });
  }
  const ToolRun run = camdebug(directory.path(), "-c all --help");
  // Joining the serving threads is what makes it possible to read the counters below without the
  // lock.
  for (const auto& endpoint : endpoints) endpoint->stopServing();
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_EQ(asked, 6);
  EXPECT_EQ(askedWhileTheFirstWaited, 4);
  std::vector<pid_t> order;
  std::string replies;
  for (size_t i = 0; i < endpoints.size(); ++i) {
    order.push_back(endpoints[i]->pid());
    replies += "reply " + std::to_string(i) + "\n";
  }
  EXPECT_EQ(headerPids(run.out), order) << run.out;
  std::string body;
  // Takes the headers out again, leaving the replies in the order printed. "reply 0" to "reply 5"
  // in sequence shows that the slow first one was waited for and that no two were mixed.
  for (const std::string& line : splitLines(run.out)) {
    if (line.rfind("== pid ", 0) != 0) body += line + "\n";
  }
  EXPECT_EQ(body, replies);
}

// A stdout that cannot be written: the replies being asked for when it
// fails are given up, and no further process is asked at all.
TEST(ClientAllTest, NoProcessIsAskedOnceStdoutHasFailed) {
  TempDirectory directory;
  std::vector<std::unique_ptr<ChildEndpoint>> endpoints;
  for (int i = 0; i < 6; ++i) {
    endpoints.push_back(std::make_unique<ChildEndpoint>(directory.path()));
    ASSERT_FALSE(endpoints.back()->path().empty()) << "no endpoint made by a child";
  }
  std::mutex lock;
  int asked = 0;
  for (const auto& endpoint : endpoints) {
    endpoint->serve([&](int client) {
      {
        const std::lock_guard<std::mutex> guard(lock);
        ++asked;
      }
      sendAll(client, wire::encodeRecord(wire::kRecordLine, "a line") + wire::encodeFinal(0, 0));
    });
  }
  // ">&-" starts the client with its stdout closed, so its first write fails with "Bad file
  // descriptor". Six processes give six chances to repeat the message, and it may appear once.
  const ToolRun run = shell(directory.path(), "CAMDEBUG -c all --help >&-");
  for (const auto& endpoint : endpoints) endpoint->stopServing();
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_EQ(run.err, "camdebug: cannot write to stdout: Bad file descriptor\n");
  // At most those asked at once before the first reply was to be printed.
  const std::lock_guard<std::mutex> guard(lock);
  // An upper limit and not an exact count, since how many requests are under way when the write
  // fails depends on timing.
  EXPECT_LE(asked, 4);
}

// ---------------------------------------------------------------------------
// The command line

TEST(ClientCommandLineTest, VersionAndUsage) {
  TempDirectory directory;
  const ToolRun version = camdebug(directory.path(), "--version");
  EXPECT_EQ(version.exitStatus, 0);
  EXPECT_EQ(version.out, "camdebug (orbcam-debug) " ORBCAM_TEST_VERSION "\n");
  const ToolRun usage = camdebug(directory.path(), "-h");
  for (const char* mode : {"\n       camdebug -c PID|SOCKET|all ", "\n       camdebug -P", " -S\n",
                           " -L [--json]\n", "\n       camdebug --version"}) {
    EXPECT_THAT(usage.out, HasSubstr(mode));
  }
}

TEST(ClientCommandLineTest, AFlagWithoutEffectInItsModeIsAUsageError) {
  TempDirectory directory;
  // The arguments pass through a shell, so '' in the last case is an empty word. Where debug
  // options are the trouble, the message quotes the first one.
  const std::pair<const char*, const char*> cases[] = {
      {"-S -L", "-S takes no -L"},
      {"-S -t 1:tag", "-S takes no -t"},
      {"-S -w 5", "-S takes no -w"},
      {"-P --help", "-P takes no debug options (\"--help\")"},
      {"-P -w 5", "-P takes no -w"},
      {"-c 1 -p /dev/null", "-c takes no -p"},
      {"-c 1 -l lib.so", "-c takes no -l"},
      {"-c 1 -v 5", "-c takes no -v"},
      {"-c 1 -L -w 5", "-c with -L takes no -w"},
      {"-c 1 -L --help", "-c with -L takes no debug options (\"--help\")"},
      {"-L -v 5", "-L takes no -v"},
      {"-t 1:tag --help", "-t takes no debug options (\"--help\")"},
      {"--version -L", "--version takes no -L"},
      {"--json", "--json goes with -L or -P"},
      {"-l ''", "-l needs a library, not \"\""},
  };
  for (const auto& [arguments, message] : cases) {
    SCOPED_TRACE(arguments);
    const ToolRun run = camdebug(directory.path(), arguments);
    EXPECT_EQ(run.exitStatus, 2);
    EXPECT_EQ(run.err, std::string("camdebug: ") + message + " (camdebug -h for usage)\n");
    EXPECT_THAT(run.out, IsEmpty());
  }
}

TEST(ClientCommandLineTest, TheLimitsOfARequestAreKeptBeforeAnythingIsSent) {
  TempDirectory directory;
  const std::string path = directory.path() + "/s.sock";
  // 1024 words, the most a request takes. They follow "--", which ends camdebug's own options, so
  // each counts as a debug option.
  std::string most;
  for (uint32_t i = 0; i < wire::kMaxWords; ++i) most += " w";
  {
    // The braces end the server, so that its path can be used again by the next block and is
    // without a server for the refused cases.
    FakeServer server(path,
                      wire::encodeRecord(wire::kRecordLine, "a line") + wire::encodeFinal(0, 0));
    const ToolRun atTheLimit = camdebug(directory.path(), "-c " + path + " --" + most);
    EXPECT_EQ(atTheLimit.exitStatus, 0) << atTheLimit.err;
    EXPECT_EQ(atTheLimit.out, "a line\n");
  }
  {
    FakeServer server(path,
                      wire::encodeRecord(wire::kRecordLine, "a line") + wire::encodeFinal(0, 0));
    const ToolRun longestWait = camdebug(directory.path(), "-c " + path + " -w 60000 --help");
    EXPECT_EQ(longestWait.exitStatus, 0) << longestWait.err;
    EXPECT_EQ(longestWait.out, "a line\n");
  }
  // One step past each limit: 1025 words, 60001 ms, and a single word that fills 65536 bytes
  // before anything is added. Nobody serves the path by now, so status 2 with these texts shows
  // that the limits are checked before connecting; a failed connection would give status 1.
  const std::pair<std::string, std::string> cases[] = {
      {"-c " + path + " --" + most + " w", "camdebug: at most 1024 debug options with -c\n"},
      {"-c " + path + " -w 60001 --help",
       "camdebug: -w with -c is at most 60000 ms (camdebug -h for usage)\n"},
      {"-c " + path + " -- " + std::string(wire::kMaxRequestSize, 'x'),
       "camdebug: the debug options exceed 65536 bytes\n"},
  };
  for (const auto& [arguments, err] : cases) {
    SCOPED_TRACE(arguments.substr(0, 40));
    const ToolRun run = camdebug(directory.path(), arguments);
    EXPECT_EQ(run.exitStatus, 2);
    EXPECT_EQ(run.err, err);
  }
}

// Numbers: decimal or 0x hex up to 32 bits, nothing before or after.
TEST(ClientCommandLineTest, NumbersAreWhole32BitValues) {
  TempDirectory directory;
  // Both are 2^32 - 1, once in hexadecimal and once in decimal, the largest value that fits.
  const ToolRun largest = camdebug(directory.path(), "-m 0xffffffff -v 4294967295 --help");
  EXPECT_EQ(largest.exitStatus, 0) << largest.err;
  // The C library's strtoul takes a leading blank or sign and stops quietly at the "x" of "5x", so
  // a parser resting on it alone would accept the first four. 4294967296 is 2^32, one past the
  // largest.
  for (const char* bad : {"-v ' 5'", "-v +5", "-v -0", "-v 5x", "-v ''", "-m 4294967296"}) {
    SCOPED_TRACE(bad);
    const ToolRun run = camdebug(directory.path(), bad);
    EXPECT_EQ(run.exitStatus, 2);
    EXPECT_THAT(run.err, HasSubstr("needs a number"));
  }
}

// A write error is no reader that went away: one message, status 1.
TEST_F(ClientTest, AStdoutThatCannotBeWrittenIsOneMessageAndStatusOne) {
  // Every write to /dev/full fails as on a full disk, and ">&-" leaves no stdout at all. The modes
  // differ, the message and status do not.
  const std::pair<std::string, std::string> cases[] = {
      {"CAMDEBUG " + target() + " --help > /dev/full", "No space left on device"},
      {"CAMDEBUG -c all --help > /dev/full", "No space left on device"},
      {"CAMDEBUG " + target() + " -L > /dev/full", "No space left on device"},
      {"CAMDEBUG " + target() + " --help >&-", "Bad file descriptor"},
  };
  for (const auto& [line, reason] : cases) {
    SCOPED_TRACE(line);
    const ToolRun run = sh(line);
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.err, "camdebug: cannot write to stdout: " + reason + "\n");
  }
}

TEST_F(ClientTest, AReaderThatGoesAwayEndsEveryModeQuietly) {
  const std::string many = std::string(" --module ") + kIon + " --lines 20000 210";
  for (const std::string& command :
       {"CAMDEBUG -l " TEST_MODULE_PATH + many, "CAMDEBUG " + target() + many,
        "CAMDEBUG -c all" + many, "CAMDEBUG -c " + mServer.socket() + many}) {
    SCOPED_TRACE(command);
    // The same file serves each turn; the redirection truncates it, so a status left from the
    // previous command cannot be read by mistake.
    const std::string status = tempFile("quiet");
    // head leaves after one line while about 4 MiB are still to come, far more than the pipe
    // holds, so the client is sure to meet the closed pipe. Its own status is saved before the
    // pipeline's replaces it; 0 rules out death by SIGPIPE, which the shell would report as 128 +
    // 13 = 141.
    const ToolRun run = sh("{ " + command + "; echo $? > " + status + "; } | head -1 > /dev/null");
    EXPECT_EQ(orbcam::testing::readWholeFile(status), "0\n");
    EXPECT_THAT(run.err, IsEmpty());
  }
}

}  // namespace
