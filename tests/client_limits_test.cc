// Copyright (c) 2026 The orbcam-debug Authors.
//
// camdebug's client at its limits: the longest wait, the most words and the
// largest request it sends, one more of each refused before it connects;
// its connect wait and its wait for a silent server measured; and -P, which
// keeps only the sockets of the very processes that made them.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <orbcam/debug/DebugEndpoint.h>
#include <orbcam/debug/DebugWire.h>
#include <orbcam/debug/EndpointSocket.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "LiveRoad.h"
#include "ReachableCamdebug.h"
#include "SyscallRefusal.h"
#include "TempDirectory.h"
#include "WireClient.h"

extern char** environ;

namespace {

namespace wire = orbcam::debug::wire;
using orbcam::debug::DebugEndpoint;
using orbcam::testing::TempDirectory;
using orbcam::testing::live::camdebugWords;
using orbcam::testing::live::Shell;
using orbcam::testing::live::ToolRun;
using ::testing::HasSubstr;
using ::testing::Not;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kSlack{5000};

// A listening Unix socket at `path`, closed and removed at the end.
class Listener {
 public:
  Listener(const std::string& path, int backlog) : mPath(path) {
    mFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    EXPECT_EQ(::bind(mFd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    EXPECT_EQ(::listen(mFd, backlog), 0);
  }
  ~Listener() {
    ::close(mFd);
    ::unlink(mPath.c_str());
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  int fd() const { return mFd; }

 private:
  std::string mPath;
  int mFd = -1;
};

// A server that decodes each request it gets and answers it with `reply`
// (by default a reply that completed), or with nothing at all.
class RecordingServer {
 public:
  explicit RecordingServer(const std::string& path, std::string reply = wire::encodeFinal(0, 0))
      : mListener(path, 8), mReply(std::move(reply)) {
    mThread = std::thread([this] {
      while (true) {
        const int client = ::accept4(mListener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) return;
        serve(client);
        ::close(client);
      }
    });
  }
  ~RecordingServer() {
    ::shutdown(mListener.fd(), SHUT_RDWR);
    mThread.join();
  }
  RecordingServer(const RecordingServer&) = delete;
  RecordingServer& operator=(const RecordingServer&) = delete;

  struct Seen {
    int connections = 0;
    std::vector<wire::Request> requests;
    std::vector<size_t> sizes;
  };
  Seen seen() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mSeen;
  }

 private:
  void serve(int client) {
    {
      std::lock_guard<std::mutex> lock(mMutex);
      ++mSeen.connections;
    }
    std::vector<uint8_t> bytes;
    uint8_t chunk[65536];
    wire::Request request;
    wire::DecodeResult decoded;
    pollfd entry{client, POLLIN, 0};
    while ((decoded = wire::decodeRequest(bytes.data(), bytes.size(), &request)).status ==
               wire::DecodeStatus::kIncomplete &&
           ::poll(&entry, 1, 10000) > 0) {
      const ssize_t got = ::recv(client, chunk, sizeof(chunk), 0);
      if (got <= 0) break;
      bytes.insert(bytes.end(), chunk, chunk + got);
    }
    if (decoded.status == wire::DecodeStatus::kComplete) {
      std::lock_guard<std::mutex> lock(mMutex);
      mSeen.requests.push_back(request);
      mSeen.sizes.push_back(decoded.consumed);
    }
    if (mReply.empty()) {
      // Silent: holds the connection until the client gives up.
      ::poll(&entry, 1, 30000);
      return;
    }
    ::send(client, mReply.data(), mReply.size(), MSG_NOSIGNAL);
  }

  Listener mListener;
  std::string mReply;
  std::mutex mMutex;
  Seen mSeen;
  std::thread mThread;
};

// Connects to the listener at `path`, which accepts nothing, until its
// backlog is full: the kernel answers the next connect at once with EAGAIN.
// The connections queued are the caller's to close.
void fillBacklog(const std::string& path, std::vector<int>* queued) {
  while (queued->size() < 64) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
      ASSERT_EQ(errno, EAGAIN);
      ::close(fd);
      break;
    }
    queued->push_back(fd);
  }
  ASSERT_LT(queued->size(), 64u) << "the backlog never filled";
}

class ClientLimitsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(mDirectory.path().empty()); }
  std::string socket(const char* name) const { return mDirectory.path() + "/" + name; }
  ToolRun run(const std::vector<std::string>& arguments, const Shell& shell = {}) {
    return camdebugWords(mDirectory.path(), arguments, shell);
  }
  // camdebug run with `atTheLimit`, which is sent, then with `pastIt`,
  // which is refused with `err` before it connects. What `server` saw: the
  // listing that counts the debuggees, then the command, of the first run
  // alone.
  RecordingServer::Seen sentThenRefused(RecordingServer* server,
                                        const std::vector<std::string>& atTheLimit,
                                        const std::vector<std::string>& pastIt,
                                        const std::string& err) {
    const ToolRun sent = run(atTheLimit);
    EXPECT_EQ(sent.exitStatus, 0) << sent.err;
    const ToolRun refused = run(pastIt);
    EXPECT_EQ(refused.exitStatus, 2);
    EXPECT_EQ(refused.err, err);
    const RecordingServer::Seen seen = server->seen();
    EXPECT_EQ(seen.connections, 2);
    return seen;
  }

  TempDirectory mDirectory;
};

// The documented limits of -c: -w at most 60000 ms, at most 1024 debug
// options, a request of at most 65536 bytes.
TEST_F(ClientLimitsTest, TheLongestWaitIsSentAndOneMoreIsRefusedWithoutConnecting) {
  RecordingServer server(socket("s.sock"));
  const RecordingServer::Seen seen =
      sentThenRefused(&server, {"-c", socket("s.sock"), "-w", "60000", "--help"},
                      {"-c", socket("s.sock"), "-w", "60001", "--help"},
                      "camdebug: -w with -c is at most 60000 ms (camdebug -h for usage)\n");
  ASSERT_EQ(seen.requests.size(), 2u);
  EXPECT_EQ(seen.requests[0].kind, wire::RequestKind::kListing);
  EXPECT_EQ(seen.requests[1].waitMs, 60000u);
  EXPECT_EQ(seen.requests[1].words, std::vector<std::string>{"--help"});
}

// Numbers are decimal, or hex after 0x: a leading zero is no octal.
TEST_F(ClientLimitsTest, AWaitIsReadAsDecimalOrHexAndSentAsRead) {
  RecordingServer server(socket("s.sock"));
  const std::pair<const char*, uint32_t> cases[] = {
      {"010", 10}, {"08", 8},     {"0", 0},          {"0x10", 16},     {"0xf", 15},
      {"0XA", 10}, {"0xaF", 175}, {"0XEA60", 60000}, {"060000", 60000}};
  for (const auto& [text, ms] : cases) {
    const ToolRun sent = run({"-c", socket("s.sock"), "-w", text, "--help"});
    EXPECT_EQ(sent.exitStatus, 0) << text << ": " << sent.err;
  }
  const RecordingServer::Seen seen = server.seen();
  ASSERT_EQ(seen.requests.size(), 2 * std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(seen.requests[2 * i + 1].waitMs, cases[i].second) << cases[i].first;
  }
  for (const char* bad :
       {"0x", "0x-1", "0x+1", "0x 1", "0xg", "0xG", "0x@", "0x`", "00x1", "0x100000000"}) {
    const ToolRun refused = run({"-c", socket("s.sock"), "-w", bad, "--help"});
    EXPECT_EQ(refused.exitStatus, 2) << bad;
    EXPECT_EQ(refused.err, std::string("camdebug: -w needs a number, not \"") + bad +
                               "\" (camdebug -h for usage)\n");
  }
  EXPECT_EQ(server.seen().connections, 2 * static_cast<int>(std::size(cases)));
}

TEST_F(ClientLimitsTest, TheMostWordsAreSentAndOneMoreIsRefusedWithoutConnecting) {
  RecordingServer server(socket("s.sock"));
  std::vector<std::string> words;
  for (int i = 0; i < 1024; ++i) words.push_back("w" + std::to_string(i));
  std::vector<std::string> most = {"-c", socket("s.sock")};
  most.insert(most.end(), words.begin(), words.end());
  std::vector<std::string> more = most;
  more.emplace_back("w1024");
  const RecordingServer::Seen seen =
      sentThenRefused(&server, most, more, "camdebug: at most 1024 debug options with -c\n");
  ASSERT_EQ(seen.requests.size(), 2u);
  EXPECT_EQ(seen.requests[1].words, words);
}

TEST_F(ClientLimitsTest, TheLargestRequestIsSentAndOneByteMoreIsRefusedWithoutConnecting) {
  RecordingServer server(socket("s.sock"));
  const std::vector<std::string> words =
      orbcam::testing::wordsOfFrameSize({"--module", "VIVez::ULog", ""}, 65536);
  std::vector<std::string> largest = {"-c", socket("s.sock")};
  largest.insert(largest.end(), words.begin(), words.end());
  std::vector<std::string> larger = largest;
  larger.back() += 'x';
  const RecordingServer::Seen seen =
      sentThenRefused(&server, largest, larger, "camdebug: the debug options exceed 65536 bytes\n");
  ASSERT_EQ(seen.requests.size(), 2u);
  EXPECT_EQ(seen.sizes[1], 65536u);
  EXPECT_EQ(seen.requests[1].words, words);
}

TEST_F(ClientLimitsTest, AServerThatDoesNotAcceptIsWaitedForOneSecond) {
  // A backlog that is full: the kernel answers each further connect at once
  // with EAGAIN, and the client tries again until its limit.
  const std::string path = socket("full.sock");
  Listener listener(path, 0);
  std::vector<int> queued;
  ASSERT_NO_FATAL_FAILURE(fillBacklog(path, &queued));
  const ToolRun run = this->run({"-c", path, "--help"});
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_EQ(run.err, "camdebug: cannot connect to " + path + ": not accepted within 1 s\n");
  EXPECT_GE(run.took, milliseconds(1000));
  EXPECT_LT(run.took, milliseconds(1000) + kSlack);
  for (const int fd : queued) ::close(fd);
}

// A server that accepts late (its backlog full at first) and then breaks
// off its reply: the client says at once that the connection closed.
TEST_F(ClientLimitsTest, AReplyBrokenOffByAServerThatAcceptedLateEndsAtOnce) {
  const std::string path = socket("late.sock");
  Listener listener(path, 0);
  std::vector<int> queued;
  ASSERT_NO_FATAL_FAILURE(fillBacklog(path, &queued));
  std::thread server([&] {
    // Well within the client's second of trying to connect.
    std::this_thread::sleep_for(milliseconds(300));
    for (const int fd : queued) ::close(fd);
    while (true) {
      const int client = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      wire::Request request;
      const bool asked = orbcam::testing::live::readRequest(client, &request);
      if (asked && request.kind == wire::RequestKind::kListing) {
        orbcam::testing::live::sendAll(client, wire::encodeFinal(0, 0));
      } else if (asked) {
        orbcam::testing::live::sendAll(client, wire::encodeRecord(wire::kRecordLine, "cut"));
        ::close(client);
        return;
      }
      ::close(client);
    }
  });
  const ToolRun run = this->run({"-c", path, "--help"});
  ::shutdown(listener.fd(), SHUT_RDWR);
  server.join();
  EXPECT_EQ(run.exitStatus, 3);
  EXPECT_EQ(run.out, "cut\n");
  EXPECT_EQ(run.err, "camdebug: the reply ended without its final record (connection closed)\n");
  EXPECT_LT(run.took, kSlack) << "not at once";
}

TEST_F(ClientLimitsTest, AServerThatSaysNothingIsGivenUpOnAfterTheWaitAndFiveSeconds) {
  RecordingServer server(socket("silent.sock"), "");
  const ToolRun run = this->run({"-c", socket("silent.sock"), "-w", "700", "--help"});
  EXPECT_EQ(run.exitStatus, 3);
  // The listing asked first has a bound of its own.
  EXPECT_EQ(run.err, "camdebug: the reply from " + socket("silent.sock") +
                         " did not end within 5000 ms, its bound (a margin of 5000 ms for a "
                         "listing)\n");
  EXPECT_GE(run.took, milliseconds(5000));
  EXPECT_LT(run.took, milliseconds(5000) + kSlack);
}

// A socket that takes nothing of the request (each send answered EAGAIN,
// as a full one answers): the client tries again until the request's
// deadline, and then says that it could not send it.
TEST_F(ClientLimitsTest, ARequestTheSocketDoesNotTakeIsTriedUntilItsDeadline) {
  RecordingServer server(socket("s.sock"),
                         wire::encodeRecord(wire::kRecordLine, "a line") + wire::encodeFinal(0, 0));
  ToolRun refused;
  if (!orbcam::testing::runRefusing(SYS_sendto, EAGAIN, [&] {
        refused = run({"-c", socket("s.sock"), "-L"});
      })) {
    GTEST_SKIP() << "no system call filter can be installed here";
  }
  EXPECT_EQ(refused.exitStatus, 1) << refused.err;
  EXPECT_EQ(refused.err, "camdebug: cannot send the request to " + socket("s.sock") + "\n");
  EXPECT_EQ(refused.out, "");
  EXPECT_GE(refused.took, milliseconds(wire::kRequestDeadlineMs));
  EXPECT_LT(refused.took, milliseconds(wire::kRequestDeadlineMs) + kSlack);
  EXPECT_TRUE(server.seen().requests.empty());
}

// A server that answers at once and closes (as a busy one refuses) while
// the request does not go out (the socket full until the request's
// deadline, or the peer gone): the client reads what came up to the end of
// the connection, and names a refusal; anything else is no reason.
TEST_F(ClientLimitsTest, ARefusalSentBeforeTheRequestWentOutIsNamed) {
  const std::string path = socket("busy.sock");
  struct Case {
    const char* name;
    std::string answer;
    std::string err;
  };
  const Case cases[] = {
      {"a refusal", wire::encodeRecord(wire::kRecordError, "busy"),
       "camdebug: " + path + " refused: busy\n"},
      {"a line", wire::encodeRecord(wire::kRecordLine, "busy"),
       "camdebug: cannot send the request to " + path + "\n"},
      {"nothing", "", "camdebug: cannot send the request to " + path + "\n"},
  };
  for (const int error : {EAGAIN, EPIPE})
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", the request refused with " + std::strerror(error));
      Listener listener(path, 8);
      std::thread server([&] {
        while (true) {
          const int client = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
          if (client < 0) return;
          orbcam::testing::live::sendAll(client, c.answer);
          ::close(client);
        }
      });
      ToolRun refused;
      bool filtered = true;
      // A peer that is really gone has queued its answer before the send
      // fails; a refused send does not wait for it, and most often comes
      // first. Asked again then, until the answer came first: a client that
      // does not read the answer fails every time.
      for (int attempt = 0; attempt < 40 && filtered; ++attempt) {
        filtered = orbcam::testing::runRefusing(SYS_sendto, error, [&] {
          refused = run({"-c", path, "-L"});
        });
        if (error != EPIPE || refused.err == c.err) break;
      }
      ::shutdown(listener.fd(), SHUT_RDWR);
      server.join();
      if (!filtered) GTEST_SKIP() << "no system call filter can be installed here";
      EXPECT_EQ(refused.exitStatus, 1) << refused.err;
      EXPECT_EQ(refused.err, c.err);
      EXPECT_EQ(refused.out, "");
      EXPECT_LT(refused.took, milliseconds(wire::kRequestDeadlineMs) + kSlack);
    }
}

TEST_F(ClientLimitsTest, ListingKeepsTheSocketOfALiveProcessAndDropsOneOfAReusedPid) {
  // This process, by its own start time, and a process that had this pid
  // before it: a socket file of the same pid, another start time, that
  // nothing serves any more.
  const pid_t self = ::getpid();
  const uint64_t started = *orbcam::debug::endpoint::processStartTime(self);
  const std::string live = socket(orbcam::debug::endpoint::socketName(self, started).c_str());
  const std::string reused = socket(orbcam::debug::endpoint::socketName(self, started - 1).c_str());
  const std::string later = socket(orbcam::debug::endpoint::socketName(self, started + 1).c_str());
  Listener serving(live, 4);
  // Served by a process of no pid here (another pid namespace): kept.
  const std::string unseen = socket("2147483647-1.sock");
  Listener elsewhere(unseen, 4);
  for (const std::string& path : {reused, later}) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    ::close(fd);
  }
  const ToolRun listed = run({"-P"});
  EXPECT_EQ(listed.exitStatus, 0) << listed.err;
  // The first word of this process's command line, as another process reads
  // it (under an emulator, the emulator's).
  const std::string commandLine = orbcam::testing::readWholeFile(
      "/proc/" + std::to_string(self) + "/task/" + std::to_string(self) + "/cmdline");
  const std::string program = commandLine.substr(0, commandLine.find('\0'));
  EXPECT_EQ(listed.out, std::to_string(self) + "  " + program + "  " + live + "\n");
  EXPECT_THAT(listed.err, Not(HasSubstr("kept " + live))) << "its process is here";
  EXPECT_THAT(listed.err, HasSubstr("camdebug: kept " + unseen +
                                    ": no process 2147483647 here, but it accepts connections\n"));
  for (const std::string& path : {reused, later}) {
    EXPECT_THAT(listed.err, HasSubstr("removed the stale socket " + path));
    struct stat info {};
    EXPECT_NE(::lstat(path.c_str(), &info), 0) << path;
  }
  struct stat info {};
  EXPECT_EQ(::lstat(live.c_str(), &info), 0);
  EXPECT_EQ(::lstat(unseen.c_str(), &info), 0);
}

// A reply whose final record says the endpoint stopped first, or dropped
// lines: each is said, and the reply is incomplete.
TEST_F(ClientLimitsTest, AFinalRecordOfAnUnfinishedCommandIsSaid) {
  const std::pair<std::string, std::string> cases[] = {
      {wire::encodeFinal(wire::kFinalStopped, 0),
       "camdebug: the endpoint stopped before the command ended\n"},
      {wire::encodeFinal(wire::kFinalDropped, 7),
       "camdebug: the endpoint dropped 7 lines of output\n"},
  };
  for (const auto& [final, err] : cases) {
    SCOPED_TRACE(err);
    RecordingServer server(socket("s.sock"),
                           wire::encodeRecord(wire::kRecordLine, "a line") + final);
    const ToolRun run = this->run({"-c", socket("s.sock"), "-L"});
    EXPECT_EQ(run.exitStatus, 3);
    EXPECT_EQ(run.out, "a line\n");
    EXPECT_EQ(run.err, err);
  }
}

// A process without a command line (here one that has exited and is not
// yet reaped) is listed by its name.
TEST_F(ClientLimitsTest, AProcessWithoutACommandLineIsListedByItsName) {
  const pid_t child = ::fork();
  if (child == 0) {
    ::prctl(PR_SET_NAME, "ocd-nameless", 0, 0, 0);
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  // Exited: its command line is empty, its name stays until it is reaped.
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
  const std::optional<uint64_t> started = orbcam::debug::endpoint::processStartTime(child);
  ASSERT_TRUE(started);
  const std::string path = socket(orbcam::debug::endpoint::socketName(child, *started).c_str());
  Listener serving(path, 4);
  const ToolRun listed = run({"-P"});
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(listed.exitStatus, 0) << listed.err;
  EXPECT_EQ(listed.out, std::to_string(child) + "  ocd-nameless  " + path + "\n");
}

// A properties file that is not there is named, and lists what it lists
// without it.
TEST_F(ClientLimitsTest, AMissingPropertiesFileIsNamedAndChangesNoListing) {
  const pid_t self = ::getpid();
  const uint64_t started = *orbcam::debug::endpoint::processStartTime(self);
  const std::string live = socket(orbcam::debug::endpoint::socketName(self, started).c_str());
  Listener serving(live, 4);
  const std::string missing = mDirectory.path() + "/none.properties";
  const ToolRun listed = run({"-P"}, {"ORBCAM_PROPERTIES=" + missing, ""});
  EXPECT_EQ(listed.exitStatus, 0) << listed.err;
  EXPECT_THAT(listed.out, ::testing::StartsWith(std::to_string(self) + "  "));
  EXPECT_THAT(listed.out, ::testing::EndsWith("  " + live + "\n"));
  EXPECT_EQ(listed.err, "properties: " + missing + ": cannot open: No such file or directory\n");
}

TEST_F(ClientLimitsTest, AListingPrintsEachRowsPriorityAndAttachTimeAsSent) {
  // Times in UTC, for both ends.
  const std::string reply =
      wire::encodeDebuggee(1, 3661, 999999999, "VIVez::v3::IAppStreamManager") +
      wire::encodeDebuggee(-1, 86400 * 59 + 45296, 7000000, "VIVez::ULog") +
      wire::encodeDebuggee(0, 0, 0, "debug") + wire::encodeFinal(0, 0);
  RecordingServer server(socket("s.sock"), reply);
  const ToolRun listed = run({"-c", socket("s.sock"), "-L"}, {"TZ=UTC0", ""});
  EXPECT_EQ(listed.exitStatus, 0) << listed.err;
  EXPECT_EQ(listed.out,
            " 1  01-01 01:01:01.999  VIVez::v3::IAppStreamManager\n"
            "-1  03-01 12:34:56.007  VIVez::ULog\n"
            " 0  01-01 00:00:00.000  debug\n");
  const RecordingServer::Seen seen = server.seen();
  ASSERT_EQ(seen.requests.size(), 1u);
  EXPECT_EQ(seen.requests[0].kind, wire::RequestKind::kListing);
}

TEST_F(ClientLimitsTest, ListingWithoutADirectoryIsEmptyAndWithAnUnusableOneFails) {
  // None yet: no endpoint has run, nothing to list.
  const ToolRun none = camdebugWords(mDirectory.path() + "/none", {"-P"});
  EXPECT_EQ(none.exitStatus, 0) << none.err;
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, "camdebug: no live process in " + mDirectory.path() + "/none\n");
  // A path through a file: it cannot be a directory.
  const std::string file = mDirectory.path() + "/file";
  ASSERT_TRUE(std::ofstream(file).good());
  const ToolRun unusable = camdebugWords(file + "/sockets", {"-P"});
  EXPECT_EQ(unusable.exitStatus, 1);
  EXPECT_EQ(unusable.err, "camdebug: refusing " + file + "/sockets: not a directory\n");
}

TEST_F(ClientLimitsTest, AClientWithoutStdinStillConnects) {
  RecordingServer server(socket("s.sock"),
                         wire::encodeRecord(wire::kRecordLine, "a line") + wire::encodeFinal(0, 0));
  const ToolRun run = this->run({"-c", socket("s.sock"), "--help"}, {"", "0<&-"});
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_EQ(run.out, "a line\n");
}

TEST_F(ClientLimitsTest, EveryDigitMakesAPidTarget) {
  // No such processes: pids above the largest the kernel hands out.
  for (const std::string pid : {"1234567890", "2000000009", "1999999999"}) {
    SCOPED_TRACE(pid);
    const ToolRun run = this->run({"-c", pid, "--help"});
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.err, "camdebug: no process " + pid + "\n");
  }
}

// camdebug -S until `signal`: its exit status, stderr, and whether its
// socket was gone afterwards.
struct Served {
  int exitStatus = -1;
  std::string err;
  bool socketRemoved = false;
};

Served serveUntil(const std::string& directory, int signal) {
  Served served;
  const std::string errPath = directory + "/serve.err";
  const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (err < 0) return served;
  orbcam::testing::live::Server server(directory, {}, err);
  ::close(err);
  if (server.pid() <= 0) return served;
  const std::string socketPath = server.socket();
  served.exitStatus = server.stop(signal);
  served.err = orbcam::testing::readWholeFile(errPath);
  struct stat info {};
  served.socketRemoved = !socketPath.empty() && ::lstat(socketPath.c_str(), &info) != 0;
  return served;
}

TEST_F(ClientLimitsTest, AServerStopsCleanlyOnEachStopSignal) {
  for (const int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    const Served served = serveUntil(mDirectory.path(), signal);
    EXPECT_EQ(served.exitStatus, 0) << served.err;
    EXPECT_THAT(served.err, HasSubstr("camdebug: stopped on signal " + std::to_string(signal)));
    EXPECT_TRUE(served.socketRemoved);
  }
}

// SIGINT and SIGTERM alone are a server's stop: any other signal ends it as
// it ends any program, without the stop's message.
TEST_F(ClientLimitsTest, AnyOtherSignalEndsAServerAsItEndsAnyProgram) {
  for (const int signal : {SIGHUP, SIGUSR1, SIGUSR2, SIGALRM}) {
    SCOPED_TRACE(signal);
    const Served served = serveUntil(mDirectory.path(), signal);
    EXPECT_EQ(served.exitStatus, 128 + signal) << served.err;
    EXPECT_THAT(served.err, Not(HasSubstr("stopped on signal")));
  }
}

TEST_F(ClientLimitsTest, AnUnsafeDirectoryIsNeitherListedNorServedIn) {
  // Writable by others: someone else's sockets could be in it.
  const std::string unsafe = mDirectory.path() + "/unsafe";
  ASSERT_EQ(::mkdir(unsafe.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(unsafe.c_str(), 0777), 0);
  const std::string reason = "refusing " + unsafe + ": writable by others (mode 0777)";
  const ToolRun listed = camdebugWords(unsafe, {"-P"});
  EXPECT_EQ(listed.exitStatus, 1);
  EXPECT_EQ(listed.out, "");
  EXPECT_EQ(listed.err, "camdebug: " + reason + "\n");
  const ToolRun served = camdebugWords(unsafe, {"-S"});
  EXPECT_EQ(served.exitStatus, 1);
  EXPECT_EQ(served.out, "");
  EXPECT_THAT(served.err, HasSubstr("camdebug: cannot start the debug endpoint: " + reason + "\n"));
}

// A user trusts an endpoint of root as one of its own, by socket path.
TEST_F(ClientLimitsTest, AUserIsServedByAnEndpointOfRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to serve as root and ask as another uid";
  const orbcam::testing::ReachableCamdebug camdebug;
  if (camdebug.program().empty()) {
    GTEST_SKIP() << "no copy of camdebug that uid 65534 can run: " << camdebug.error();
  }
  ASSERT_EQ(::chmod(mDirectory.path().c_str(), 0711), 0);
  const std::string directory = mDirectory.path() + "/root";
  ASSERT_EQ(::mkdir(directory.c_str(), 0755), 0);
  const std::string path = directory + "/s.sock";
  RecordingServer server(path,
                         wire::encodeRecord(wire::kRecordLine, "a line") + wire::encodeFinal(0, 0));
  ASSERT_EQ(::chmod(path.c_str(), 0777), 0);
  const ToolRun run = orbcam::testing::live::runLine(
      mDirectory.path(), "setpriv --reuid=65534 --regid=65534 --clear-groups env LD_LIBRARY_PATH=" +
                             orbcam::testing::live::shellQuoted(camdebug.directory()) + " " +
                             orbcam::testing::emulatorPrefix() +
                             orbcam::testing::live::shellQuoted(camdebug.program()) + " -c " +
                             orbcam::testing::live::shellQuoted(path) + " --help");
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_EQ(run.out, "a line\n");
  EXPECT_EQ(server.seen().requests.size(), 2u);
}

TEST_F(ClientLimitsTest, RootIsServedByTheEndpointOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run a server of another uid";
  const orbcam::testing::ReachableCamdebug camdebug;
  if (camdebug.program().empty()) {
    GTEST_SKIP() << "no copy of camdebug that uid 65534 can run: " << camdebug.error();
  }
  constexpr uid_t kOther = 65534;
  // The server's own directory.
  const std::string directory = mDirectory.path() + "/other";
  ASSERT_EQ(::mkdir(directory.c_str(), 0700), 0);
  ASSERT_EQ(::chown(directory.c_str(), kOther, kOther), 0);
  ASSERT_EQ(::chmod(mDirectory.path().c_str(), 0711), 0);
  std::vector<std::string> words = orbcam::testing::emulatorWords();
  words.insert(words.end(), {camdebug.program(), "-S"});
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  std::vector<std::string> environment = orbcam::testing::reachableEnvironment(camdebug, environ);
  environment.push_back("ORBCAM_DEBUG_DIR=" + directory);
  environment.emplace_back("ORBCAM_PROPERTIES=");
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  const pid_t server = ::fork();
  if (server == 0) {
    // Only async-signal-safe calls before the exec.
    ::dup2(out[1], STDOUT_FILENO);
    if (::setgid(kOther) != 0 || ::setuid(kOther) != 0) ::_exit(100);
    ::execvpe(argv[0], argv.data(), envp.data());
    ::_exit(101);
  }
  ::close(out[1]);
  std::string socketPath;
  char c = 0;
  pollfd entry{out[0], POLLIN, 0};
  while (::poll(&entry, 1, 30000) > 0 && ::read(out[0], &c, 1) == 1 && c != '\n') socketPath += c;
  ::close(out[0]);
  if (socketPath.empty()) {
    // The host would not let uid 65534 start it (its environment, its
    // mounts): nothing of the client to check then.
    ::kill(server, SIGTERM);
    int status = 0;
    ::waitpid(server, &status, 0);
    GTEST_SKIP() << "the server of uid 65534 did not start (wait status " << status << ")";
  }
  // By pid: root finds the socket where the server's environment puts it,
  // and trusts the server of that process's user.
  const ToolRun run = this->run({"-c", std::to_string(server), "--help"});
  ::kill(server, SIGTERM);
  int status = 0;
  ::waitpid(server, &status, 0);
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("--module"));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
