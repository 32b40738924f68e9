// Copyright (c) 2026 The orbcam-debug Authors.
//
// The debug endpoint and the fd printer at their limits: each limit of a
// request at the limit and one past it, the longest line, every promised
// time measured (the request deadline, the wait for late output, the stall
// budget, stop), and handled signals while a reply waits for its reader.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <orbcam/debug/DebugEndpoint.h>
#include <orbcam/debug/DebugWire.h>
#include <orbcam/debug/EndpointSocket.h>
#include <orbcam/debug/FdPrinter.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <dirent.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "LeftBehind.h"
#include "SyscallRefusal.h"
#include "TempDirectory.h"
#include "TestSupport.h"
#include "WireClient.h"

namespace {

// A pause of a reader that is charged to the stall budget: longer than the
// wait a reader that makes room is given for free (100 ms), shorter than
// the budget.
constexpr std::chrono::milliseconds kChargedPause{220};

namespace wire = orbcam::debug::wire;
using orbcam::debug::DebugEndpoint;
using orbcam::debug::FdPrinter;
using orbcam::testing::commandRequest;
using orbcam::testing::connectToSocket;
using orbcam::testing::decodeWholeReply;
using orbcam::testing::entriesOf;
using orbcam::testing::FakeDebuggee;
using orbcam::testing::Gate;
using orbcam::testing::openDescriptors;
using orbcam::testing::readAvailable;
using orbcam::testing::readToEnd;
using orbcam::testing::readWireReply;
using orbcam::testing::requestFrame;
using orbcam::testing::ScopedLogCapture;
using orbcam::testing::sendAllBytes;
using orbcam::testing::TempDirectory;
using orbcam::testing::WireReply;
using orbcam::testing::wordsOfFrameSize;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Generous bounds: the machine may be loaded, run sanitizers or emulate.
constexpr milliseconds kPatience{30000};
constexpr milliseconds kSlack{5000};

constexpr const char* kModule = "VIVez::IIonDeviceProvider";

milliseconds since(Clock::time_point start) {
  return std::chrono::duration_cast<milliseconds>(Clock::now() - start);
}

// The CPU time of this process so far.
std::chrono::microseconds processCpuTime() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return std::chrono::seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         std::chrono::microseconds(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

// Lowers the descriptor limit to the lowest free number, so that no
// descriptor can be made until `*saved`, the limit it was, is put back.
// False where it could not be lowered so.
bool limitToTheOpenDescriptors(rlimit* saved) {
  if (::getrlimit(RLIMIT_NOFILE, saved) != 0) return false;
  const int lowest = ::dup(0);
  if (lowest < 0) return false;
  ::close(lowest);
  if (lowest < 3) return false;  // a standard descriptor is closed
  rlimit tight = *saved;
  tight.rlim_cur = static_cast<rlim_t>(lowest);
  return ::setrlimit(RLIMIT_NOFILE, &tight) == 0;
}

// The options each run of a debuggee was given.
class OptionLog {
 public:
  void add(const std::vector<std::string>& options) {
    std::lock_guard<std::mutex> lock(mMutex);
    mRuns.push_back(options);
  }
  std::vector<std::vector<std::string>> runs() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mRuns;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mMutex);
    mRuns.clear();
  }

 private:
  std::mutex mMutex;
  std::vector<std::vector<std::string>> mRuns;
};

// Sends one thread every thread of this process but itself a handled
// signal, again and again, while it lives. The handler does nothing, and is
// installed without SA_RESTART, so that each one interrupts whatever waits.
class SignalStorm {
 public:
  explicit SignalStorm(int signal) : mSignal(signal) {
    struct sigaction action {};
    action.sa_handler = [](int) { sHandled.fetch_add(1, std::memory_order_relaxed); };
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    ::sigaction(mSignal, &action, &mSaved);
    mThread = std::thread([this] {
      const pid_t self = static_cast<pid_t>(::syscall(SYS_gettid));
      while (!mStop.load()) {
        for (const pid_t tid : threads()) {
          if (tid != self) ::syscall(SYS_tgkill, ::getpid(), tid, mSignal);
        }
        std::this_thread::sleep_for(milliseconds(1));
      }
    });
  }
  ~SignalStorm() {
    mStop = true;
    mThread.join();
    // Signals still on their way are taken by the handler, then it goes.
    std::this_thread::sleep_for(milliseconds(20));
    ::sigaction(mSignal, &mSaved, nullptr);
  }
  SignalStorm(const SignalStorm&) = delete;
  SignalStorm& operator=(const SignalStorm&) = delete;

  static long handled() { return sHandled.load(); }

 private:
  static std::vector<pid_t> threads() {
    std::vector<pid_t> tids;
    DIR* dir = ::opendir("/proc/self/task");
    if (dir == nullptr) return tids;
    while (const dirent* entry = ::readdir(dir)) {  // NOLINT(concurrency-mt-unsafe)
      if (entry->d_name[0] != '.') tids.push_back(static_cast<pid_t>(std::atoi(entry->d_name)));
    }
    ::closedir(dir);
    return tids;
  }

  static inline std::atomic<long> sHandled{0};
  const int mSignal;
  struct sigaction mSaved {};
  std::atomic<bool> mStop{false};
  std::thread mThread;
};

// One handled signal to each thread of this process but the caller, whose
// handler takes longer than a stall budget: a wait that it interrupts
// returns long after it was to end. SIGURG, which is ignored by default, so
// that nothing comes of one that arrives after the handler went.
class SlowSignal {
 public:
  static constexpr milliseconds kHandlerTime{400};

  SlowSignal() {
    struct sigaction action {};
    action.sa_handler = [](int) {
      const timespec pause{0, kHandlerTime.count() * 1000000L};
      ::nanosleep(&pause, nullptr);
    };
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGURG, &action, &mSaved);
    const pid_t self = static_cast<pid_t>(::syscall(SYS_gettid));
    DIR* dir = ::opendir("/proc/self/task");
    if (dir == nullptr) return;
    while (const dirent* entry = ::readdir(dir)) {  // NOLINT(concurrency-mt-unsafe)
      const auto tid = static_cast<pid_t>(std::atoi(entry->d_name));
      if (tid > 0 && tid != self) ::syscall(SYS_tgkill, ::getpid(), tid, SIGURG);
    }
    ::closedir(dir);
  }
  ~SlowSignal() {
    std::this_thread::sleep_for(kHandlerTime + milliseconds(100));
    ::sigaction(SIGURG, &mSaved, nullptr);
  }
  SlowSignal(const SlowSignal&) = delete;
  SlowSignal& operator=(const SlowSignal&) = delete;

 private:
  struct sigaction mSaved {};
};

class EndpointLimitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(mDirectory.path().empty());
    std::string error;
    mEndpoint = DebugEndpoint::start({mDirectory.path()}, &error);
    ASSERT_TRUE(mEndpoint) << error;
  }

  void attach(FakeDebuggee::Body body) {
    auto debuggee = std::make_shared<FakeDebuggee>(kModule, std::move(body));
    mDebuggees.push_back(debuggee);
    mCookies.push_back(VIVez::IDebuggeeManager::get()->attach(debuggee, 0));
    EXPECT_TRUE(mCookies.back());
  }

  // Connects and sends `frame`; -1 when it cannot connect.
  int send(const std::string& frame) {
    const int fd = connectToSocket(mEndpoint->socketPath());
    EXPECT_GE(fd, 0) << "cannot connect to " << mEndpoint->socketPath();
    if (fd >= 0) sendAllBytes(fd, frame);
    return fd;
  }

  WireReply roundTrip(const std::string& frame) {
    const int fd = send(frame);
    if (fd < 0) return {};
    WireReply reply = readWireReply(fd, kPatience);
    ::close(fd);
    return reply;
  }

  // Made before the endpoint's threads start, which read the switches.
  ScopedLogCapture mLog{1, 2, 0};
  TempDirectory mDirectory;
  std::unique_ptr<DebugEndpoint> mEndpoint;
  std::vector<std::shared_ptr<VIVez::IDebuggee>> mDebuggees;
  std::vector<std::shared_ptr<VIVez::IDebuggeeCookie>> mCookies;
};

// ---------------------------------------------------------------------------
// The request's limits, at the limit and one past it

struct Boundary {
  const char* name;
  std::string frame;
  // Served: the sub-options the debuggee must see. Refused: the error.
  std::vector<std::string> options;
  const char* error;
};

// The documented limits: 64 KiB a request, header included; 1024 words;
// 60000 ms of wait for late output; wire version 1.
std::vector<Boundary> boundaries() {
  const std::vector<std::string> largest = wordsOfFrameSize({"--module", kModule, ""}, 65536);
  std::vector<std::string> larger = largest;
  larger.back() += 'x';
  std::vector<std::string> most = {"--module", kModule};
  for (int i = 2; i < 1024; ++i) most.push_back(std::to_string(i));
  std::vector<std::string> tooMany = most;
  tooMany.emplace_back("1024");
  const std::string help = orbcam::testing::commandBody(0, 2, {"--module", kModule});
  const auto helpSize = static_cast<uint32_t>(help.size());
  const auto rest = [](const std::vector<std::string>& words) {
    return std::vector<std::string>(words.begin() + 2, words.end());
  };
  return {
      {"LargestRequest", commandRequest(largest), rest(largest), nullptr},
      {"OneByteLarger", commandRequest(larger), {}, "request larger than 64 KiB"},
      {"MostWords", commandRequest(most), rest(most), nullptr},
      {"OneWordMore", commandRequest(tooMany), {}, "more than 1024 words"},
      {"LongestWait", commandRequest({"--module", kModule, "w"}, 60000), {"w"}, nullptr},
      {"OneMillisecondLonger",
       commandRequest({"--module", kModule}, 60001),
       {},
       "wait for late output above 60 s"},
      {"Version1", requestFrame(1, 1, 0, helpSize, help), {}, nullptr},
      {"Version0", requestFrame(0, 1, 0, helpSize, help), {}, "unsupported request version"},
      {"Version2", requestFrame(2, 1, 0, helpSize, help), {}, nullptr},
      {"Version3", requestFrame(3, 1, 0, helpSize, help), {}, "unsupported request version"},
      {"Version255", requestFrame(255, 1, 0, helpSize, help), {}, "unsupported request version"},
  };
}

TEST_F(EndpointLimitsTest, EachLimitServesTheRequestAtItAndRefusesTheOnePastIt) {
  OptionLog log;
  attach([&log](VIVez::IPrinter* printer, const std::vector<std::string>& options) {
    log.add(options);
    printer->printFormatLine("%zu options", options.size());
  });
  for (const Boundary& boundary : boundaries()) {
    SCOPED_TRACE(boundary.name);
    log.clear();
    const WireReply reply = roundTrip(boundary.frame);
    if (boundary.error == nullptr) {
      ASSERT_TRUE(reply.finalFlags) << (reply.error ? *reply.error : "no final record");
      EXPECT_EQ(*reply.finalFlags, 0);
      const auto runs = log.runs();
      ASSERT_EQ(runs.size(), 1u);
      EXPECT_EQ(runs[0], boundary.options);
      EXPECT_THAT(reply.lines,
                  ::testing::Contains(std::to_string(boundary.options.size()) + " options"));
    } else {
      ASSERT_TRUE(reply.error);
      EXPECT_EQ(*reply.error, std::string("bad request: ") + boundary.error);
      EXPECT_TRUE(reply.closed);
      EXPECT_TRUE(log.runs().empty());
    }
  }
}

TEST_F(EndpointLimitsTest, TheMostModuleGroupsAreServedAndOneMoreIsRefused) {
  std::atomic<int> runs{0};
  attach([&runs](VIVez::IPrinter*, const std::vector<std::string>&) { ++runs; });
  std::vector<std::string> words;
  for (size_t i = 0; i < DebugEndpoint::kMaxModuleGroups; ++i) {
    words.insert(words.end(), {"--module", kModule});
  }
  const WireReply served = roundTrip(commandRequest(words));
  ASSERT_TRUE(served.finalFlags) << served.error.value_or("no final record");
  EXPECT_EQ(*served.finalFlags, 0);
  EXPECT_EQ(runs.load(), static_cast<int>(DebugEndpoint::kMaxModuleGroups));
  runs = 0;
  words.insert(words.end(), {"--module", kModule});
  const WireReply refused = roundTrip(commandRequest(words));
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(*refused.error, "bad request: more than " +
                                std::to_string(DebugEndpoint::kMaxModuleGroups) +
                                " --module groups");
  EXPECT_TRUE(refused.closed);
  EXPECT_EQ(runs.load(), 0);
}

TEST_F(EndpointLimitsTest, TheLargestRequestIsServedWhenItArrivesByteByByteInPieces) {
  OptionLog log;
  attach([&log](VIVez::IPrinter*, const std::vector<std::string>& options) { log.add(options); });
  const std::vector<std::string> words = wordsOfFrameSize({"--module", kModule, ""}, 65536);
  const std::string frame = commandRequest(words);
  const int fd = connectToSocket(mEndpoint->socketPath());
  ASSERT_GE(fd, 0);
  // The header a byte at a time, each read by itself (as from a client
  // typed by hand), then the rest in uneven pieces.
  for (size_t i = 0; i < wire::kRequestHeaderSize; ++i) {
    sendAllBytes(fd, frame.substr(i, 1));
    std::this_thread::sleep_for(milliseconds(20));
  }
  for (size_t at = wire::kRequestHeaderSize; at < frame.size(); at += 5000) {
    sendAllBytes(fd, frame.substr(at, 5000));
  }
  const WireReply reply = readWireReply(fd, kPatience);
  ::close(fd);
  ASSERT_TRUE(reply.finalFlags) << (reply.error ? *reply.error : "no final record");
  ASSERT_EQ(log.runs().size(), 1u);
  EXPECT_EQ(log.runs()[0].back().size(), words.back().size());
}

TEST_F(EndpointLimitsTest, ALineOfTheLongestSizeArrivesWholeAndALongerOneIsCutToIt) {
  constexpr size_t kLongest = size_t{1024} * 1024;  // the documented 1 MiB
  const std::string longest(kLongest, 'a');
  const std::string longer = std::string(kLongest, 'b') + "c";
  attach([&](VIVez::IPrinter* printer, const auto&) {
    printer->printLine(longest.c_str());
    printer->printLine(longer.c_str());
    printer->printFormatLine("%s", longest.c_str());
    printer->printFormatLine("%s", longer.c_str());
    printer->printFormatLine("%s", std::string(2000, 'd').c_str());  // beyond the stack buffer
  });
  const WireReply reply = roundTrip(commandRequest({"--module", kModule}));
  ASSERT_TRUE(reply.finalFlags);
  EXPECT_EQ(*reply.finalFlags, 0);
  std::vector<std::string> own;
  for (const std::string& line : reply.lines) {
    if (line.size() >= 2000) own.push_back(line);
  }
  ASSERT_EQ(own.size(), 5u);
  EXPECT_TRUE(own[0] == longest) << own[0].size();
  EXPECT_TRUE(own[1] == std::string(kLongest, 'b')) << own[1].size();
  EXPECT_TRUE(own[2] == longest) << own[2].size();
  EXPECT_TRUE(own[3] == std::string(kLongest, 'b')) << own[3].size();
  EXPECT_TRUE(own[4] == std::string(2000, 'd')) << own[4].size();
}

// ---------------------------------------------------------------------------
// Promised times

TEST_F(EndpointLimitsTest, ARequestIsWaitedForTwoSecondsFromTheConnectAndNoLonger) {
  attach([](VIVez::IPrinter* printer, const auto&) { printer->printLine("ran"); });
  const std::string frame = commandRequest({"--module", kModule});
  {
    SCOPED_TRACE("slow but within the deadline");
    const int fd = connectToSocket(mEndpoint->socketPath());
    ASSERT_GE(fd, 0);
    for (size_t at = 0; at < frame.size(); at += 8) {
      sendAllBytes(fd, frame.substr(at, 8));
      std::this_thread::sleep_for(milliseconds(1000) / ((frame.size() + 7) / 8));
    }
    const WireReply reply = readWireReply(fd, kPatience);
    ::close(fd);
    ASSERT_TRUE(reply.finalFlags) << (reply.error ? *reply.error : "no final record");
    EXPECT_THAT(reply.lines, ::testing::Contains(std::string("ran")));
  }
  for (const size_t sent : {size_t{0}, size_t{5}, frame.size() - 1}) {
    SCOPED_TRACE(sent);
    const auto start = Clock::now();
    const int fd = connectToSocket(mEndpoint->socketPath());
    ASSERT_GE(fd, 0);
    sendAllBytes(fd, frame.substr(0, sent));
    const WireReply reply = readWireReply(fd, kPatience);
    ::close(fd);
    ASSERT_TRUE(reply.error);
    EXPECT_EQ(*reply.error, "bad request: not complete within 2 s");
    const auto waited = std::chrono::duration_cast<milliseconds>(reply.endedAt - start);
    EXPECT_GE(waited, milliseconds(2000) - milliseconds(20));
    EXPECT_LT(waited, milliseconds(2000) + kSlack);
  }
}

TEST_F(EndpointLimitsTest, AHungDebuggeesReplyEndsAfterItsTimeoutPlusTheWaitAsked) {
  const auto gate = std::make_shared<Gate>();
  attach([gate](VIVez::IPrinter*, const auto&) { gate->wait(); });
  // Each debuggee is waited for 500 ms, then the command waits as asked.
  for (const uint32_t waitMs : {0u, 1200u}) {
    SCOPED_TRACE(waitMs);
    const auto start = Clock::now();
    const WireReply reply = roundTrip(commandRequest({"--module", kModule}, waitMs));
    ASSERT_TRUE(reply.finalFlags);
    EXPECT_EQ(*reply.finalFlags, wire::kFinalStillRunning);
    const auto waited = std::chrono::duration_cast<milliseconds>(reply.endedAt - start);
    EXPECT_GE(waited, milliseconds(500 + waitMs) - milliseconds(20));
    EXPECT_LT(waited, milliseconds(500 + waitMs) + kSlack);
  }
  gate->open();
}

TEST_F(EndpointLimitsTest, StopEndsEveryOpenReplyAtOnceAndReturnsWithinItsGrace) {
  const auto gate = std::make_shared<Gate>();
  attach([gate](VIVez::IPrinter* printer, const auto&) {
    gate->wait();
    printer->printLine("after stop");
  });
  // All places but one hold a command that hangs; the last holds a client
  // that has sent half its request.
  std::vector<int> commands;
  for (int i = 0; i + 1 < DebugEndpoint::kMaxSessions; ++i) {
    commands.push_back(send(commandRequest({"--module", kModule}, 30000)));
    ASSERT_GE(commands.back(), 0);
  }
  ASSERT_TRUE(gate->waitForWaiters(DebugEndpoint::kMaxSessions - 1));
  const std::string half = commandRequest({"--help"});
  const int reading = send(half.substr(0, half.size() / 2));
  ASSERT_GE(reading, 0);
  std::this_thread::sleep_for(milliseconds(100));  // its session is reading

  const auto start = Clock::now();
  mEndpoint->stop();
  const milliseconds stopped = since(start);
  EXPECT_LT(stopped, DebugEndpoint::kStopGrace + kSlack);
  // Each open reply has its end by the time stop() returns.
  for (const int fd : commands) {
    pollfd entry{fd, POLLIN, 0};
    EXPECT_EQ(::poll(&entry, 1, 0), 1) << "nothing to read when stop() returned";
  }
  for (const int fd : commands) {
    const WireReply reply = readWireReply(fd, kPatience);
    ::close(fd);
    ASSERT_TRUE(reply.finalFlags);
    EXPECT_EQ(*reply.finalFlags & wire::kFinalStopped, wire::kFinalStopped);
    EXPECT_TRUE(reply.closed);
    EXPECT_THAT(reply.lines, ::testing::Not(::testing::Contains(std::string("after stop"))));
  }
  const WireReply refused = readWireReply(reading, kPatience);
  ::close(reading);
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(*refused.error, "the endpoint is stopping");
  EXPECT_LT(refused.endedAt - start, stopped + kSlack);
  mEndpoint.reset();
  gate->open();
  std::this_thread::sleep_for(milliseconds(100));
}

TEST_F(EndpointLimitsTest, StopDoesNotWaitForClientsThatDoNotRead) {
  // Every place holds a command whose client reads nothing: its socket is
  // full, a little more waits in the reply, and its debuggee hangs. Stop
  // ends each reply at once, without the wait a reader is given.
  const size_t capacity = orbcam::testing::socketCapacity();
  ASSERT_GT(capacity, 0u);
  const size_t lines = (capacity + 20 * 1024) / 1000;
  const auto gate = std::make_shared<Gate>();
  attach([gate, lines](VIVez::IPrinter* printer, const std::vector<std::string>& options) {
    if (options.empty()) return;
    const std::string line(1000 - wire::kRecordHeaderSize, 'f');
    for (size_t i = 0; i < lines; ++i) {
      printer->printLine(line.c_str());
      // Less than a batch at a time, which the flusher sends without
      // waiting.
      if (i % 16 == 15) std::this_thread::sleep_for(milliseconds(5));
    }
    gate->wait();
  });
  std::vector<int> clients;
  for (int i = 0; i < DebugEndpoint::kMaxSessions; ++i) {
    clients.push_back(send(commandRequest({"--module", kModule, "--fill"}, 30000)));
    ASSERT_GE(clients.back(), 0);
  }
  ASSERT_TRUE(gate->waitForWaiters(DebugEndpoint::kMaxSessions));
  std::this_thread::sleep_for(milliseconds(50));  // the flusher has tried
  const auto start = Clock::now();
  mEndpoint->stop();
  const milliseconds stopped = since(start);
  // About half a second, with a margin; each wait for a reader would add
  // the stall budget.
  EXPECT_LT(stopped, DebugEndpoint::kStopGrace + milliseconds(500));
  for (const int fd : clients) ::close(fd);
  mEndpoint.reset();
  gate->open();
  std::this_thread::sleep_for(milliseconds(100));
}

// A debuggee that prints far more than a socket buffer holds, and notes
// how long it took.
struct Flood {
  Flood() = default;
  ~Flood() {
    if (gate) gate->open();
  }
  Flood(const Flood&) = delete;
  Flood& operator=(const Flood&) = delete;

  static constexpr int kLines = 3000;
  std::atomic<bool> done{false};
  std::atomic<long long> tookMs{-1};
  // When set, waited at after the lines: the reply ends only once it opens.
  std::shared_ptr<Gate> gate;
  FakeDebuggee::Body body() {
    return [this, gate = gate](VIVez::IPrinter* printer, const std::vector<std::string>& options) {
      if (options.empty()) return;
      const auto start = Clock::now();
      const std::string line(1000, 'f');
      const int lines = std::atoi(options[0].c_str());
      for (int i = 0; i < lines; ++i) printer->printLine(line.c_str());
      tookMs = since(start).count();
      done = true;
      if (gate) gate->wait();
    };
  }
  bool waitDone() const {
    const auto deadline = Clock::now() + kPatience;
    while (!done && Clock::now() < deadline) std::this_thread::sleep_for(milliseconds(5));
    return done;
  }
};

// Reads everything until the reply ends; counts the flood's lines.
struct Drained {
  size_t floodLines = 0;
  WireReply reply;
};

Drained drain(int fd) {
  Drained drained;
  drained.reply = readWireReply(fd, kPatience);
  for (const std::string& line : drained.reply.lines) {
    if (line == std::string(1000, 'f')) ++drained.floodLines;
  }
  return drained;
}

TEST_F(EndpointLimitsTest, AReaderThatNeverReadsCostsTheCommandTheStallBudgetAndNoMore) {
  Flood flood;
  attach(flood.body());
  const int fd = send(commandRequest({"--module", kModule, "20000"}));
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(flood.waitDone());
  ::close(fd);
  EXPECT_GE(flood.tookMs.load(), FdPrinter::kStallBudget.count() - 20);
  EXPECT_LT(flood.tookMs.load(), FdPrinter::kStallBudget.count() + kSlack.count());
  EXPECT_THAT(mLog.androidTexts(),
              ::testing::Contains("[DebugEndpoint] the reader stopped reading; dropping further "
                                  "output"));
}

TEST_F(EndpointLimitsTest, ASignalThatOutlastsTheBudgetEndsTheReplysWait) {
  Flood flood;
  attach(flood.body());
  const int fd = send(commandRequest({"--module", kModule, "20000"}));
  ASSERT_GE(fd, 0);
  std::this_thread::sleep_for(FdPrinter::kStallBudget / 5);  // its reply waits by now
  {
    // Interrupted, the reply's wait returns after the budget is spent.
    const SlowSignal signal;
    const auto deadline =
        Clock::now() + SlowSignal::kHandlerTime + FdPrinter::kStallBudget + kSlack;
    while (!flood.done && Clock::now() < deadline) std::this_thread::sleep_for(milliseconds(5));
  }
  EXPECT_TRUE(flood.done) << "the reply kept waiting after its budget, interrupted";
  ::close(fd);  // lets a reply that still waits go
  ASSERT_TRUE(flood.waitDone());
  EXPECT_GE(flood.tookMs.load(), FdPrinter::kStallBudget.count() - 20);
}

TEST_F(EndpointLimitsTest, AReaderThatPausesShorterThanTheStallBudgetLosesNothing) {
  Flood flood;
  attach(flood.body());
  const int fd = send(commandRequest({"--module", kModule, std::to_string(Flood::kLines)}, 30000));
  ASSERT_GE(fd, 0);
  std::this_thread::sleep_for(FdPrinter::kStallBudget / 3);
  const Drained drained = drain(fd);
  ::close(fd);
  ASSERT_TRUE(drained.reply.finalFlags);
  EXPECT_EQ(*drained.reply.finalFlags, 0);
  EXPECT_EQ(drained.reply.dropped, 0u);
  EXPECT_EQ(drained.floodLines, static_cast<size_t>(Flood::kLines));
}

// What has arrived at `fd` so far, without waiting, up to `most` bytes.
std::string readAvailableUpTo(int fd, size_t most) {
  std::string bytes;
  char chunk[65536];
  for (ssize_t n;
       bytes.size() < most &&
       (n = ::recv(fd, chunk, std::min(sizeof(chunk), most - bytes.size()), MSG_DONTWAIT)) > 0;) {
    bytes.append(chunk, static_cast<size_t>(n));
  }
  return bytes;
}

TEST_F(EndpointLimitsTest, TheStallBudgetIsSpentInAllOverTheReplyNotPerPause) {
  Flood flood;
  flood.gate = std::make_shared<Gate>();
  attach(flood.body());
  const int fd = send(commandRequest({"--module", kModule, "20000"}, 30000));
  ASSERT_GE(fd, 0);
  // Pauses each shorter than the budget, but longer than the wait a reader
  // that makes room is given for free (100 ms), together more than twice
  // the budget; between them the reader takes what has arrived, and the
  // reply goes on. A socket's worth at a time: where reading is slow (a
  // sanitizer's build), the printer would fill the socket as fast as it is
  // read, and a reader that reads until it is empty would take the whole
  // reply in one go, with no pause after it.
  const size_t room = std::max(orbcam::testing::socketCapacity(), size_t{65536});
  std::string bytes;
  for (int i = 0; i < 6; ++i) {
    std::this_thread::sleep_for(kChargedPause);
    bytes += readAvailableUpTo(fd, room);
  }
  // Then the reader reads on without a pause: the budget was spent over the
  // pauses, so the reply is dropping by now and the command ends. (Were the
  // budget each pause's own, nothing would be dropped and the reply would
  // go on at the reader's pace to its end.)
  const auto deadline = Clock::now() + kPatience;
  while (!flood.done && Clock::now() < deadline) {
    bytes += readAvailable(fd);
    std::this_thread::sleep_for(milliseconds(1));
  }
  ASSERT_TRUE(flood.done);
  bytes += readAvailable(fd);
  flood.gate->open();
  bytes += readToEnd(fd, kPatience);
  ::close(fd);
  ASSERT_TRUE(flood.waitDone());
  const WireReply reply = decodeWholeReply(bytes);
  ASSERT_FALSE(reply.invalid) << *reply.invalid;
  ASSERT_TRUE(reply.finalFlags) << "the reply broke off";
  EXPECT_EQ(*reply.finalFlags, wire::kFinalDropped);
  EXPECT_GT(reply.dropped, 0u);
}

// ---------------------------------------------------------------------------
// Signals

TEST_F(EndpointLimitsTest, HandledSignalsWhileARequestArrivesInPiecesLoseNothing) {
  // Each signal interrupts the session's wait for the rest of its request;
  // the wait goes on.
  OptionLog log;
  attach([&log](VIVez::IPrinter*, const std::vector<std::string>& options) { log.add(options); });
  const std::string frame = commandRequest({"--module", kModule, "pieces"});
  SignalStorm storm(SIGRTMAX - 4);
  const long before = SignalStorm::handled();
  const int fd = connectToSocket(mEndpoint->socketPath());
  ASSERT_GE(fd, 0);
  for (size_t at = 0; at < frame.size(); at += 8) {
    sendAllBytes(fd, frame.substr(at, 8));
    std::this_thread::sleep_for(milliseconds(30));
  }
  const WireReply reply = readWireReply(fd, kPatience);
  ::close(fd);
  EXPECT_GT(SignalStorm::handled(), before);
  ASSERT_TRUE(reply.finalFlags) << reply.error.value_or("no final record");
  EXPECT_EQ(*reply.finalFlags, 0);
  ASSERT_EQ(log.runs().size(), 1u);
  EXPECT_EQ(log.runs()[0], std::vector<std::string>{"pieces"});
}

TEST_F(EndpointLimitsTest, HandledSignalsWhileAReplyWaitsForItsReaderDropNothing) {
  Flood flood;
  attach(flood.body());
  const int fd = send(commandRequest({"--module", kModule, std::to_string(Flood::kLines)}, 30000));
  ASSERT_GE(fd, 0);
  const long before = SignalStorm::handled();
  {
    // The capture signal of the process backtrace is one such signal.
    SignalStorm storm(SIGRTMAX - 4);
    std::this_thread::sleep_for(FdPrinter::kStallBudget / 3);
  }
  EXPECT_GT(SignalStorm::handled(), before);
  const Drained drained = drain(fd);
  ::close(fd);
  ASSERT_TRUE(drained.reply.finalFlags);
  EXPECT_EQ(*drained.reply.finalFlags, 0) << drained.reply.dropped << " lines dropped";
  EXPECT_EQ(drained.floodLines, static_cast<size_t>(Flood::kLines));
}

// The fd printer, on each kind of descriptor it writes differently: a
// socket, a pipe (reopened non-blocking) and a terminal (blocking, polled
// before each write).
enum class Kind { kSocket, kPipe, kTerminal };

struct PrinterEnds {
  int read = -1;
  int write = -1;
  explicit PrinterEnds(Kind kind) {
    int fds[2] = {-1, -1};
    if (kind == Kind::kSocket && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
      read = fds[0];
      write = fds[1];
    } else if (kind == Kind::kPipe && ::pipe2(fds, O_CLOEXEC) == 0) {
      read = fds[0];
      write = fds[1];
    } else if (kind == Kind::kTerminal) {
      read = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
      if (read < 0 || ::grantpt(read) != 0 || ::unlockpt(read) != 0) return;
      char name[128] = {};
      if (::ptsname_r(read, name, sizeof(name)) != 0) return;
      write = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
      termios raw{};
      if (write < 0 || ::tcgetattr(write, &raw) != 0) return;
      ::cfmakeraw(&raw);
      ::tcsetattr(write, TCSANOW, &raw);
    }
  }
  ~PrinterEnds() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
  }
  PrinterEnds(const PrinterEnds&) = delete;
  PrinterEnds& operator=(const PrinterEnds&) = delete;

  // The lines that arrive until `lines` of them have, or none has for a
  // while.
  std::vector<std::string> readLines(size_t lines) const {
    std::vector<std::string> out;
    std::string pending;
    char buffer[65536];
    pollfd entry{read, POLLIN, 0};
    while (out.size() < lines && ::poll(&entry, 1, 2000) > 0) {
      const ssize_t n = ::read(read, buffer, sizeof(buffer));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      pending.append(buffer, static_cast<size_t>(n));
      for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
        out.push_back(pending.substr(0, end));
        pending.erase(0, end + 1);
      }
    }
    return out;
  }
};

class FdPrinterLimitsTest : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    if (mEnds.write < 0) GTEST_SKIP() << "no such descriptor here";
  }

  // Prints `lines` lines of 1000 bytes on a thread of its own.
  std::thread printLines(FdPrinter* printer, int lines, std::atomic<long long>* tookMs) {
    return std::thread([printer, lines, tookMs] {
      const auto start = Clock::now();
      const std::string line(1000, 'p');
      for (int i = 0; i < lines; ++i) printer->printLine(line.c_str());
      *tookMs = since(start).count();
    });
  }

  ScopedLogCapture mLog{1, 2, 0};
  PrinterEnds mEnds{GetParam()};
};

INSTANTIATE_TEST_SUITE_P(EveryKind, FdPrinterLimitsTest,
                         ::testing::Values(Kind::kSocket, Kind::kPipe, Kind::kTerminal),
                         [](const auto& info) {
                           return info.param == Kind::kSocket ? "Socket"
                                  : info.param == Kind::kPipe ? "Pipe"
                                                              : "Terminal";
                         });

TEST_P(FdPrinterLimitsTest, AReaderThatNeverReadsCostsTheStallBudgetAndNoMore) {
  FdPrinter printer(mEnds.write);
  std::atomic<long long> tookMs{-1};
  printLines(&printer, 5000, &tookMs).join();
  EXPECT_GE(tookMs.load(), FdPrinter::kStallBudget.count() - 20);
  EXPECT_LT(tookMs.load(), FdPrinter::kStallBudget.count() + kSlack.count());
  EXPECT_GT(printer.droppedLines(), 0u);
  // A terminal moves what it was given on by itself, a little at a time:
  // the budget may run out between two small writes.
  const std::string stopped = "[FdPrinter] the reader stopped reading; dropping further output";
  const std::string slow = "[FdPrinter] the reader is too slow; dropping further output";
  EXPECT_THAT(
      mLog.androidTexts(),
      ::testing::ElementsAre(GetParam() == Kind::kTerminal ? ::testing::AnyOf(stopped, slow)
                                                           : ::testing::AnyOf(stopped, stopped)));
}

// Waits up to `bound` for `done`; when it is not set by then, lets a writer
// that still waits go (the reader's end closes) before it returns false.
bool doneWithin(const std::atomic<bool>& done, milliseconds bound, PrinterEnds* ends) {
  const auto deadline = Clock::now() + bound;
  while (!done && Clock::now() < deadline) std::this_thread::sleep_for(milliseconds(5));
  if (done) return true;
  ::close(ends->read);
  ends->read = -1;
  return false;
}

TEST_P(FdPrinterLimitsTest, ASignalThatOutlastsTheBudgetEndsTheWait) {
  FdPrinter printer(mEnds.write);
  std::atomic<bool> done{false};
  const auto start = Clock::now();
  std::thread writer([&] {
    const std::string line(1000, 'p');
    for (int i = 0; i < 5000; ++i) printer.printLine(line.c_str());
    done = true;
  });
  std::this_thread::sleep_for(FdPrinter::kStallBudget / 5);  // it waits by now
  {
    // Interrupted, its wait returns after the budget is spent.
    const SlowSignal signal;
    EXPECT_TRUE(
        doneWithin(done, SlowSignal::kHandlerTime + FdPrinter::kStallBudget + kSlack, &mEnds))
        << "the printer kept waiting after its budget, interrupted";
  }
  writer.join();
  EXPECT_GE(since(start), FdPrinter::kStallBudget - milliseconds(20));
  EXPECT_GT(printer.droppedLines(), 0u);
}

TEST_P(FdPrinterLimitsTest, HandledSignalsWhileItWaitsForAPausedReaderDropNothing) {
  constexpr int kLines = 2000;
  FdPrinter printer(mEnds.write);
  std::atomic<long long> tookMs{-1};
  std::thread writer = printLines(&printer, kLines, &tookMs);
  const long before = SignalStorm::handled();
  {
    SignalStorm storm(SIGRTMAX - 4);
    std::this_thread::sleep_for(FdPrinter::kStallBudget / 3);
  }
  EXPECT_GT(SignalStorm::handled(), before);
  const std::vector<std::string> lines = mEnds.readLines(kLines);
  writer.join();
  EXPECT_EQ(printer.droppedLines(), 0u);
  EXPECT_EQ(lines.size(), static_cast<size_t>(kLines));
}

TEST_P(FdPrinterLimitsTest, TheStallBudgetIsSpentInAllOverItsLifetime) {
  FdPrinter printer(mEnds.write);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    const std::string line(1000, 'p');
    while (!stop && printer.droppedLines() == 0) printer.printLine(line.c_str());
  });
  // Pauses each shorter than the budget, but longer than the wait a reader
  // that makes room is given for free (100 ms), together more than twice
  // the budget; between them the reader takes all that has arrived, and the
  // printer goes on.
  const int flags = ::fcntl(mEnds.read, F_GETFL);
  ASSERT_EQ(::fcntl(mEnds.read, F_SETFL, flags | O_NONBLOCK), 0);
  char chunk[65536];
  for (int i = 0; i < 6 && printer.droppedLines() == 0; ++i) {
    std::this_thread::sleep_for(kChargedPause);
    ssize_t total = 0;
    for (ssize_t n; (n = ::read(mEnds.read, chunk, sizeof(chunk))) > 0;) total += n;
    ASSERT_GT(total, 0) << "pause " << i;
  }
  EXPECT_GT(printer.droppedLines(), 0u) << "paused twice the budget in all";
  stop = true;
  pollfd entry{mEnds.read, POLLIN, 0};
  while (::poll(&entry, 1, 100) > 0 && ::read(mEnds.read, chunk, sizeof(chunk)) > 0) {
  }
  writer.join();
}

// ---------------------------------------------------------------------------
// The fd printer's own descriptor

class FdPrinterDescriptorTest : public ::testing::Test {
 protected:
  ScopedLogCapture mLog{1, 2, 0};
};

TEST_F(FdPrinterDescriptorTest, EachDescriptorItCannotUseIsLoggedWithItsReason) {
  PrinterEnds pipe(Kind::kPipe);
  const struct {
    int fd;
    const char* reason;
  } cases[] = {
      {-1, "not an open descriptor"},
      {12345, "not an open descriptor"},
      {pipe.read, "descriptor not open for writing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fd);
    const size_t before = mLog.androidTexts().size();
    FdPrinter printer(c.fd);
    printer.printLine("nowhere");
    EXPECT_EQ(printer.droppedLines(), 1u);
    const std::vector<std::string> texts = mLog.androidTexts();
    ASSERT_EQ(texts.size(), before + 1);
    EXPECT_EQ(texts.back(), std::string("[FdPrinter] ") + c.reason + "; dropping further output");
  }
}

TEST_F(FdPrinterDescriptorTest, WithoutADescriptorToSpareItDropsAndSaysWhy) {
  PrinterEnds pipe(Kind::kPipe);
  rlimit saved{};
  ASSERT_TRUE(limitToTheOpenDescriptors(&saved));
  uint64_t dropped = 0;
  {
    FdPrinter printer(pipe.write);
    printer.printLine("nowhere");
    dropped = printer.droppedLines();
  }
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_EQ(dropped, 1u);
  EXPECT_EQ(mLog.androidTexts(),
            std::vector<std::string>{"[FdPrinter] " + std::string(std::strerror(EMFILE)) +
                                     "; dropping further output"});
}

TEST_F(FdPrinterDescriptorTest, ItsOwnCopyIsNeverAStandardDescriptor) {
  // A process without stdin: the printer's copy of a pipe does not take
  // number 0, where a later open of the process's stdin would find it.
  PrinterEnds pipe(Kind::kPipe);
  const int savedStdin = ::fcntl(0, F_DUPFD_CLOEXEC, 3);
  ASSERT_GE(savedStdin, 0);
  ::close(0);
  auto printer = std::make_unique<FdPrinter>(pipe.write);
  struct stat zero {};
  const bool copyIsZero = ::fstat(0, &zero) == 0 && S_ISFIFO(zero.st_mode);
  ::close(pipe.write);
  pipe.write = -1;
  printer->printLine("through zero");
  const uint64_t dropped = printer->droppedLines();
  printer.reset();  // closes its copy: the reader sees the end
  std::string all;
  char buffer[256];
  pollfd entry{pipe.read, POLLIN, 0};
  ssize_t n = 0;
  while (::poll(&entry, 1, 2000) > 0 && (n = ::read(pipe.read, buffer, sizeof(buffer))) > 0) {
    all.append(buffer, static_cast<size_t>(n));
  }
  const bool ended = n == 0;
  ::dup2(savedStdin, 0);
  ::close(savedStdin);
  EXPECT_FALSE(copyIsZero) << "the printer's copy took descriptor 0";
  EXPECT_EQ(dropped, 0u);
  EXPECT_EQ(all, "through zero\n");
  EXPECT_TRUE(ended) << "the printer left descriptor 0 open";
}

TEST_F(FdPrinterDescriptorTest, ACallerThatMakesItsPipeBlockingLaterStillCostsOnlyTheBudget) {
  PrinterEnds pipe(Kind::kPipe);
  ASSERT_EQ(::fcntl(pipe.write, F_SETFL, ::fcntl(pipe.write, F_GETFL) | O_NONBLOCK), 0);
  FdPrinter printer(pipe.write);
  // The caller's own business: its descriptor is blocking again.
  ASSERT_EQ(::fcntl(pipe.write, F_SETFL, ::fcntl(pipe.write, F_GETFL) & ~O_NONBLOCK), 0);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    const std::string line(1000, 'p');
    for (int i = 0; i < 5000; ++i) printer.printLine(line.c_str());
    done = true;
  });
  EXPECT_TRUE(doneWithin(done, FdPrinter::kStallBudget + kSlack, &pipe))
      << "the printer blocked in a write";
  writer.join();
  EXPECT_GT(printer.droppedLines(), 0u);
}

// ---------------------------------------------------------------------------
// The endpoint's descriptors, place and promptness

TEST(EndpointResourceTest, AnEndpointThatStoppedHoldsNoDescriptorAndNoneIsLeftBySocketsMadeAgain) {
  ScopedLogCapture log(1, 2, 0);
  TempDirectory directory;
  const size_t before = openDescriptors();
  for (int round = 0; round < 3; ++round) {
    std::string error;
    auto endpoint = DebugEndpoint::start({directory.path()}, &error);
    ASSERT_TRUE(endpoint) << error;
    const size_t serving = openDescriptors();
    // Removed from under it, and made again, twice.
    for (int removal = 0; removal < 2; ++removal) {
      ASSERT_EQ(::unlink(endpoint->socketPath().c_str()), 0);
      const auto deadline = Clock::now() + kPatience;
      struct stat info {};
      while (::lstat(endpoint->socketPath().c_str(), &info) != 0 && Clock::now() < deadline) {
        std::this_thread::sleep_for(milliseconds(20));
      }
      ASSERT_EQ(::lstat(endpoint->socketPath().c_str(), &info), 0);
    }
    const int fd = connectToSocket(endpoint->socketPath());
    ASSERT_GE(fd, 0);
    sendAllBytes(fd, commandRequest({"--help"}));
    EXPECT_TRUE(readWireReply(fd, kPatience).finalFlags);
    ::close(fd);
    EXPECT_EQ(openDescriptors(), serving) << "the socket made again left the old one open";
    endpoint->stop();
    EXPECT_EQ(openDescriptors(), before) << "stop() left a descriptor open";
  }
  EXPECT_EQ(openDescriptors(), before);
  // Each time it was made again, once.
  size_t remade = 0;
  for (const std::string& text : log.androidTexts()) {
    if (text.rfind("[DebugEndpoint] made the socket " + directory.path() + "/", 0) == 0 &&
        text.find(" again: ") != std::string::npos) {
      ++remade;
    }
  }
  EXPECT_EQ(remade, 6u);
}

TEST(EndpointPlaceLimitTest, TheLongestSocketPathIsUsedAndOneByteMoreIsRefused) {
  ScopedLogCapture log(1, 2, 0);
  TempDirectory parent;
  const std::string name =
      "/" + orbcam::debug::endpoint::socketName(
                ::getpid(), *orbcam::debug::endpoint::processStartTime(::getpid()));
  // parent + "/" + padding + name is exactly the longest path a socket takes.
  const size_t fixed = parent.path().size() + 1 + name.size();
  ASSERT_LT(fixed, orbcam::debug::endpoint::maxSocketPath());
  const std::string longest =
      parent.path() + "/" + std::string(orbcam::debug::endpoint::maxSocketPath() - fixed, 'd');
  const std::string longer = longest + "e";
  ASSERT_EQ(::mkdir(longest.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(longer.c_str(), 0700), 0);
  std::string error;
  auto endpoint = DebugEndpoint::start({longest}, &error);
  ASSERT_TRUE(endpoint) << error;
  EXPECT_EQ(endpoint->socketPath().size(), orbcam::debug::endpoint::maxSocketPath());
  const int fd = connectToSocket(endpoint->socketPath());
  ASSERT_GE(fd, 0);
  sendAllBytes(fd, commandRequest({"--help"}));
  EXPECT_TRUE(readWireReply(fd, kPatience).finalFlags);
  ::close(fd);
  endpoint.reset();
  EXPECT_FALSE(DebugEndpoint::start({longer}, &error));
  EXPECT_EQ(error,
            "socket path too long (" +
                std::to_string(orbcam::debug::endpoint::maxSocketPath() + 1) + " bytes, at most " +
                std::to_string(orbcam::debug::endpoint::maxSocketPath()) + "): " + longer + name);
}

TEST_F(EndpointLimitsTest, StopWithNothingServedReturnsAtOnce) {
  // Just after a request: a session thread waits for the next one.
  EXPECT_TRUE(roundTrip(commandRequest({"--help"})).finalFlags);
  const auto start = Clock::now();
  mEndpoint->stop();
  EXPECT_LT(since(start), DebugEndpoint::kStopGrace) << "stop waited for the thread that accepts";
}

// The descriptor limit at which only `free` more descriptors can be opened.
rlim_t limitLeaving(int free) {
  int fd = 0;
  for (; free > 0; ++fd) {
    if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF) --free;
  }
  return static_cast<rlim_t>(fd);
}

TEST(EndpointStartLimitsTest, AStartThatRunsOutOfDescriptorsAfterTheBindLeavesNoSocket) {
  TempDirectory directory;
  ASSERT_FALSE(directory.path().empty());
  // The undefined-behaviour sanitizer checks the type of an object it has
  // not met before through a pipe it makes on the spot: the start time's
  // stream is met here, where descriptors are at hand.
  ASSERT_TRUE(orbcam::debug::endpoint::processStartTime(::getpid()));
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // Room for the directory and the socket, and for one end of the wake
  // pipe, or for the whole pipe but not the spare descriptor; each failure
  // names what it could not make.
  const struct {
    int free;
    const char* error;
  } cases[] = {{3, "cannot make a pipe: "}, {4, "cannot keep a spare descriptor: "}};
  for (const auto& one : cases) {
    SCOPED_TRACE(std::to_string(one.free) + " descriptors free");
    rlimit tight = saved;
    tight.rlim_cur = limitLeaving(one.free);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    std::string error;
    auto endpoint = DebugEndpoint::start({directory.path()}, &error);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_FALSE(endpoint);
    EXPECT_THAT(error, ::testing::StartsWith(one.error));
    EXPECT_THAT(error, ::testing::HasSubstr(std::strerror(EMFILE)));
    EXPECT_THAT(entriesOf(directory.path()), ::testing::Optional(::testing::IsEmpty()))
        << "the socket of a failed start was left";
  }
}

// An endpoint started in a directory of its own on a thread on which the
// system call `number` fails with `errnoValue`: its threads start there,
// and keep the filter. `before` runs on that thread first. Nothing runs
// where no such filter can be installed (filtered is false then).
struct RefusingEndpoint {
  RefusingEndpoint(long number, int errnoValue, const std::function<void()>& before = {}) {
    filtered = orbcam::testing::runRefusing(number, errnoValue, [&] {
      if (before) before();
      endpoint = DebugEndpoint::start({directory.path()}, &error);
    });
  }

  TempDirectory directory;
  ScopedLogCapture log{1, 2, 0};
  std::unique_ptr<DebugEndpoint> endpoint;
  std::string error;
  bool filtered = false;
};

TEST(EndpointStartLimitsTest, AStartThatCannotReadTheProcesssStartTimeFailsWithTheReason) {
  // Read once before, for the undefined-behaviour sanitizer's check of the
  // stream's type, which reads a pipe of its own.
  ASSERT_TRUE(orbcam::debug::endpoint::processStartTime(::getpid()));
  // The read fails, as on a /proc that cannot be read.
  std::optional<uint64_t> started;
  const RefusingEndpoint refusing(
      SYS_read, EIO, [&] { started = orbcam::debug::endpoint::processStartTime(::getpid()); });
  ASSERT_FALSE(refusing.directory.path().empty());
  if (!refusing.filtered) GTEST_SKIP() << "no system call filter here";
  EXPECT_FALSE(started);
  EXPECT_FALSE(refusing.endpoint);
  EXPECT_EQ(refusing.error, "cannot read this process's start time from /proc");
  ASSERT_EQ(refusing.log.androidTexts().size(), 1u);
  EXPECT_THAT(refusing.log.androidTexts()[0], ::testing::HasSubstr(refusing.error));
}

TEST(EndpointAcceptLimitsTest, AConnectionThatCannotBeAcceptedForWantOfMemoryWaitsWithoutSpinning) {
  // Every accept of the endpoint fails as it does when the kernel is out
  // of memory: the connection waits in the queue, and the thread that
  // accepts tries again now and then instead of spinning on it.
  RefusingEndpoint refusing(SYS_accept4, ENOMEM);
  ASSERT_FALSE(refusing.directory.path().empty());
  if (!refusing.filtered) GTEST_SKIP() << "no system call filter here";
  ASSERT_TRUE(refusing.endpoint) << refusing.error;
  const int fd = connectToSocket(refusing.endpoint->socketPath());
  ASSERT_GE(fd, 0);
  sendAllBytes(fd, commandRequest({"--help"}));
  const auto before = processCpuTime();
  std::this_thread::sleep_for(milliseconds(1000));
  const auto spent = processCpuTime() - before;
  pollfd entry{fd, POLLIN, 0};
  EXPECT_EQ(::poll(&entry, 1, 0), 0) << "answered without being accepted";
  EXPECT_LT(spent, milliseconds(500)) << "the thread that accepts spun";
  refusing.endpoint->stop();
  ::close(fd);
}

TEST(EndpointAcceptLimitsTest, AConnectionWhosePeerCannotBeKnownIsClosedUnservedAndLogged) {
  // The peer's credentials cannot be read, as under a policy that forbids
  // it: the connection is refused as one of an unknown user would be.
  const RefusingEndpoint refusing(SYS_getsockopt, EPERM);
  ASSERT_FALSE(refusing.directory.path().empty());
  if (!refusing.filtered) GTEST_SKIP() << "no system call filter here";
  ASSERT_TRUE(refusing.endpoint) << refusing.error;
  for (int client = 0; client < 2; ++client) {
    SCOPED_TRACE("client " + std::to_string(client));
    const int fd = connectToSocket(refusing.endpoint->socketPath());
    ASSERT_GE(fd, 0);
    sendAllBytes(fd, commandRequest({"--help"}));
    const WireReply reply = readWireReply(fd, kPatience);
    ::close(fd);
    EXPECT_FALSE(reply.finalFlags) << "served";
    EXPECT_FALSE(reply.error);
    EXPECT_TRUE(reply.lines.empty());
  }
  std::vector<std::string> refusals;
  for (const std::string& text : refusing.log.androidTexts()) {
    if (text.find("refused a connection: no peer credentials") != std::string::npos) {
      refusals.push_back(text);
    }
  }
  EXPECT_EQ(refusals.size(), 2u);
}

TEST(EndpointAcceptLimitsTest, AtTheLimitWithNothingToGiveUpAConnectionWaitsWithoutSpinning) {
  // Every descriptor below the limit is in use, and the endpoint's spare
  // is above it, so that giving the spare up frees none the connection
  // could take: the connection cannot even be answered busy. It waits,
  // while the thread that accepts tries again now and then, and is served
  // once descriptors are free.
  TempDirectory directory;
  ASSERT_FALSE(directory.path().empty());
  ScopedLogCapture log(1, 2, 0);
  std::vector<int> held;
  for (int i = 0; i < 8; ++i) {
    held.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_GE(held.back(), 0);
  }
  std::string error;
  auto endpoint = DebugEndpoint::start({directory.path()}, &error);
  ASSERT_TRUE(endpoint) << error;
  for (const int fd : held) ::close(fd);
  // A request served first: what the undefined-behaviour sanitizer checks
  // through a pipe of its own is met while descriptors are at hand.
  {
    const int first = connectToSocket(endpoint->socketPath());
    ASSERT_GE(first, 0);
    sendAllBytes(first, commandRequest({"--help"}));
    EXPECT_TRUE(readWireReply(first, kPatience).finalFlags);
    ::close(first);
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, endpoint->socketPath().c_str(), sizeof(address.sun_path) - 1);
  rlimit saved{};
  // Nothing that needs a descriptor until the limit is back.
  ASSERT_TRUE(limitToTheOpenDescriptors(&saved));
  const int connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  const auto before = processCpuTime();
  std::this_thread::sleep_for(milliseconds(1000));
  const auto spent = processCpuTime() - before;
  pollfd entry{fd, POLLIN, 0};
  const int answered = ::poll(&entry, 1, 0);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_EQ(connected, 0);
  EXPECT_EQ(answered, 0) << "answered at the limit";
  EXPECT_LT(spent, milliseconds(500)) << "the thread that accepts spun";
  sendAllBytes(fd, commandRequest({"--help"}));
  const WireReply reply = readWireReply(fd, kPatience);
  ::close(fd);
  EXPECT_TRUE(reply.finalFlags) << reply.error.value_or("no reply");
}

TEST_F(EndpointLimitsTest, WithoutADescriptorToSpareAConnectionIsAnsweredBusyWithoutSpinning) {
  attach([](VIVez::IPrinter* printer, const auto&) { printer->printLine("served"); });
  // The limit is the lowest free descriptor. One that the endpoint held for
  // a moment as it was found (a connection still being closed, its look at
  // the socket's directory) may come free below it: the connection is then
  // taken as any other, and the case is tried again.
  WireReply refused;
  for (int attempt = 0; attempt < 3; ++attempt) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    rlimit saved{};
    ASSERT_TRUE(limitToTheOpenDescriptors(&saved));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, mEndpoint->socketPath().c_str(), sizeof(address.sun_path) - 1);
    const int connected =
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    const auto before = processCpuTime();
    std::this_thread::sleep_for(milliseconds(600));
    const auto spent = processCpuTime() - before;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_EQ(connected, 0);
    EXPECT_LT(spent, milliseconds(300)) << "the thread that accepts spun";
    // The endpoint's spare descriptor answered it at once.
    refused = readWireReply(fd, kPatience);
    ::close(fd);
    if (!refused.error || *refused.error != "bad request: not complete within 2 s") break;
  }
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(*refused.error, "busy: the process is out of descriptors");
  // Descriptors again: the next connection is served.
  EXPECT_THAT(roundTrip(commandRequest({"--module", kModule})).lines,
              ::testing::Contains(std::string("served")));
}

TEST_F(EndpointLimitsTest, APausedReaderThatReadsALittleAgainGetsTheEndOfItsReply) {
  // The reply gave up on the reader and dropped; the reader then takes a
  // part of what waits for it, not all: room enough for the end.
  Flood flood;
  flood.gate = std::make_shared<Gate>();
  attach(flood.body());
  const int fd = send(commandRequest({"--module", kModule, "20000"}, 30000));
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(flood.waitDone());
  std::string bytes;
  char chunk[4096];
  while (bytes.size() < 64 * 1024) {
    const ssize_t n = ::recv(fd, chunk, sizeof(chunk), MSG_DONTWAIT);
    ASSERT_GT(n, 0);
    bytes.append(chunk, static_cast<size_t>(n));
  }
  flood.gate->open();
  std::this_thread::sleep_for(milliseconds(300));  // the reply ends meanwhile
  bytes += readToEnd(fd, kPatience);
  ::close(fd);
  const WireReply reply = decodeWholeReply(bytes);
  ASSERT_FALSE(reply.invalid) << *reply.invalid;
  ASSERT_TRUE(reply.finalFlags) << "no final record after " << reply.lines.size() << " lines";
  EXPECT_EQ(*reply.finalFlags, wire::kFinalDropped);
}

TEST(FdPrinterMemoryTest, ALongLineLeavesNoLargeBufferBehind) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator does not report to mallinfo2";
#else
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(null, 0);
  FdPrinter printer(null);
  ::close(null);
  printer.printLine("warm");
  const std::string longLine(size_t{1024} * 1024, 'l');
  const auto inUse = [] {
    const struct mallinfo2 info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
  };
  const size_t before = inUse();
  printer.printLine(longLine.c_str());
  printer.printFormatLine("%s", longLine.c_str());
  printer.printLine("short");
  const size_t after = inUse();
  EXPECT_LT(after, before + 64 * 1024) << "the printer kept the long line's buffer";
  EXPECT_EQ(printer.droppedLines(), 0u);
#endif
}

TEST_F(EndpointLimitsTest, AListingLargerThanTheSocketTakesReachesAClientThatReadsLate) {
  // More rows than the socket holds, by less than a batch: the last batch
  // and the final record wait for the client, which reads after a pause
  // shorter than the stall budget.
  const size_t capacity = orbcam::testing::socketCapacity();
  ASSERT_GT(capacity, 0u);
  const size_t row = wire::encodeDebuggee(0, 0, 0, kModule).size();
  const size_t rows = (capacity + 32 * 1024) / row;
  for (size_t i = 0; i < rows; ++i) {
    auto debuggee = std::make_shared<FakeDebuggee>(kModule, [](VIVez::IPrinter*, const auto&) {});
    mDebuggees.push_back(debuggee);
    mCookies.push_back(VIVez::IDebuggeeManager::get()->attach(debuggee, 0));
    ASSERT_TRUE(mCookies.back());
  }
  wire::Request listing;
  listing.kind = wire::RequestKind::kListing;
  const int fd = send(wire::encodeRequest(listing));
  ASSERT_GE(fd, 0);
  std::this_thread::sleep_for(milliseconds(50));  // well within the wait a reader is given
  const WireReply reply = decodeWholeReply(readToEnd(fd, kPatience));
  ::close(fd);
  ASSERT_FALSE(reply.invalid) << *reply.invalid;
  ASSERT_TRUE(reply.finalFlags) << "the listing ended without its final record";
  EXPECT_EQ(*reply.finalFlags, 0);
  EXPECT_GE(reply.rows, rows);
}

TEST_F(EndpointLimitsTest, RepliesThatEndedKeepNoMemory) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator does not report to mallinfo2";
#else
  // Each reply holds up to two batches of buffer while it is open; once it
  // has ended, nothing of it may stay behind, however many were served.
  const std::string line(1000, 'm');
  attach([&line](VIVez::IPrinter* printer, const std::vector<std::string>&) {
    for (int i = 0; i < 200; ++i) printer->printLine(line.c_str());
  });
  const auto inUse = [] {
    const struct mallinfo2 info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
  };
  const auto serve = [this] {
    const WireReply reply = roundTrip(commandRequest({"--module", kModule}));
    EXPECT_TRUE(reply.finalFlags) << reply.error.value_or("no final record");
    EXPECT_GE(reply.lines.size(), 200u);
  };
  for (int i = 0; i < DebugEndpoint::kMaxSessions; ++i) serve();  // the kept threads are warm
  const size_t before = inUse();
  constexpr int kReplies = 60;
  for (int i = 0; i < kReplies; ++i) serve();
  const size_t after = inUse();
  EXPECT_LT(after, before + size_t{4} * 1024 * 1024)
      << (after - before) / kReplies << " bytes a reply stayed behind";
#endif
}

TEST_F(EndpointLimitsTest, AClientThatHangsUpWhileACommandHangsGivesItsPlaceBackAtOnce) {
  const auto gate = std::make_shared<Gate>();
  attach([gate](VIVez::IPrinter* printer, const std::vector<std::string>& options) {
    if (!options.empty()) gate->wait();
    printer->printLine("served");
  });
  // Every place held by a command that hangs, with a long wait for it.
  std::vector<int> held;
  for (int i = 0; i < DebugEndpoint::kMaxSessions; ++i) {
    held.push_back(send(commandRequest({"--module", kModule, "--hang"}, 60000)));
    ASSERT_GE(held.back(), 0);
  }
  ASSERT_TRUE(gate->waitForWaiters(DebugEndpoint::kMaxSessions));
  for (const int fd : held) ::close(fd);
  // The sessions notice within a fraction of a second; then as many
  // commands as there are places are served again.
  const auto deadline = Clock::now() + kSlack;
  int served = 0;
  while (served < DebugEndpoint::kMaxSessions && Clock::now() < deadline) {
    const WireReply reply = roundTrip(commandRequest({"--module", kModule}));
    if (reply.finalFlags) {
      ++served;
    } else {
      std::this_thread::sleep_for(milliseconds(50));
    }
  }
  EXPECT_EQ(served, DebugEndpoint::kMaxSessions) << "places still held by clients that hung up";
  gate->open();
}

TEST_F(EndpointLimitsTest, ALineCutByAPauseArrivesWholeAndTheFinalRecordCountsWhatWasDropped) {
  // One line longer than the socket takes: the pause cuts it; the reader
  // reads again before the reply ends, and gets the rest of it.
  const auto gate = std::make_shared<Gate>();
  const std::string line(300000, 'c');
  attach([gate, &line](VIVez::IPrinter* printer, const std::vector<std::string>& options) {
    if (options.empty()) return;
    printer->printLine(line.c_str());
    gate->wait();
  });
  const int fd = send(commandRequest({"--module", kModule, "--cut"}, 30000));
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(gate->waitForWaiters(1));
  std::string bytes = readAvailable(fd);
  gate->open();
  bytes += readToEnd(fd, kPatience);
  ::close(fd);
  const WireReply reply = decodeWholeReply(bytes);
  ASSERT_FALSE(reply.invalid) << *reply.invalid;
  ASSERT_TRUE(reply.finalFlags) << "no final record";
  ASSERT_FALSE(reply.lines.empty());
  EXPECT_TRUE(reply.lines.back() == line) << "the cut line did not arrive whole";
  // What came after it (the trailer, perhaps a timeout line) was dropped,
  // and the final record says so.
  EXPECT_GE(reply.dropped, 1u);
  EXPECT_EQ(*reply.finalFlags, wire::kFinalDropped);
}

// ---------------------------------------------------------------------------
// The socket's place: the start time in its name, and each refusal's text

// Field `index` (1-based, as proc(5) counts) of /proc/<pid>/stat.
std::string statField(pid_t pid, int index) {
  // The main thread's stat, as the kernel has it (an emulator makes up the
  // process's own /proc/<pid>/stat).
  const std::string id = std::to_string(pid);
  std::ifstream in("/proc/" + id + "/task/" + id + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return "";
  std::vector<std::string> fields = {"pid", "comm"};
  std::istringstream rest(text.substr(close + 1));
  for (std::string field; rest >> field;) fields.push_back(field);
  return index <= static_cast<int>(fields.size()) ? fields[index - 1] : "";
}

TEST(EndpointPlaceTextTest, TheStartTimeInTheNameIsTheKernelsStartTimeOfTheProcess) {
  // Field 22, starttime; also for a process whose name holds blanks and
  // parentheses.
  const std::optional<uint64_t> own = orbcam::debug::endpoint::processStartTime(::getpid());
  ASSERT_TRUE(own);
  EXPECT_EQ(std::to_string(*own), statField(::getpid(), 22));
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::prctl(PR_SET_NAME, "a (b) c", 0, 0, 0);
    ::write(ready[1], "x", 1);
    ::pause();
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  const std::optional<uint64_t> theirs = orbcam::debug::endpoint::processStartTime(child);
  const std::string expected = statField(child, 22);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  ASSERT_TRUE(theirs);
  EXPECT_EQ(std::to_string(*theirs), expected);
  EXPECT_GE(*theirs, *own);
  EXPECT_FALSE(orbcam::debug::endpoint::processStartTime(child)) << "a process that is gone";
}

TEST(EndpointPlaceTextTest, EachUnusableDirectoryIsRefusedWithItsExactReason) {
  ScopedLogCapture log(1, 2, 0);
  TempDirectory parent;
  ASSERT_FALSE(parent.path().empty());
  const std::string file = parent.path() + "/file";
  ASSERT_TRUE(std::ofstream(file).good());
  struct Case {
    std::string directory;
    mode_t mode;  // of a directory made for the case; 0: none made
    std::string error;
  };
  const std::string p = parent.path();
  const Case cases[] = {
      {p + "/world", 0777, "refusing " + p + "/world: writable by others (mode 0777)"},
      {p + "/group", 0770, "refusing " + p + "/group: writable by others (mode 0770)"},
      {p + "/sticky", 01777, "refusing " + p + "/sticky: writable by others (mode 1777)"},
      {file + "/below", 0,
       "cannot make " + file + "/below: " + std::string(std::strerror(ENOTDIR))},
      {p + "/missing/below", 0,
       "cannot make " + p + "/missing/below: " + std::string(std::strerror(ENOENT))},
      {file, 0, "refusing " + file + ": not a directory"},
      {p + "/link", 0, "refusing " + p + "/link: it is a symbolic link"},
  };
  ASSERT_EQ(::mkdir((p + "/target").c_str(), 0700), 0);
  ASSERT_EQ(::symlink((p + "/target").c_str(), (p + "/link").c_str()), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.directory);
    if (c.mode != 0) {
      ASSERT_EQ(::mkdir(c.directory.c_str(), 0700), 0);
      ASSERT_EQ(::chmod(c.directory.c_str(), c.mode), 0);
    }
    std::string error;
    EXPECT_FALSE(DebugEndpoint::start({c.directory}, &error));
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(log.androidTexts().back(), "[DebugEndpoint] " + c.error);
  }
}

TEST(EndpointPlaceTextTest, ADirectoryWhoseStatusCannotBeReadIsRefusedWithTheReason) {
  // Only the status of an open descriptor fails (a file system that cannot
  // give it), not that of a path.
  ScopedLogCapture log(1, 2, 0);
  TempDirectory parent;
  ASSERT_FALSE(parent.path().empty());
  const std::string directory = parent.path() + "/sockets";
  ASSERT_EQ(::mkdir(directory.c_str(), 0700), 0);
  std::string error;
  std::string clientError;
  bool refused = false;
  bool checked = true;
  std::unique_ptr<DebugEndpoint> endpoint;
  const bool ran =
      orbcam::testing::runRefusingWithFlags(SYS_newfstatat, 3, AT_EMPTY_PATH, EIO, [&] {
        struct stat info {};
        refused = ::fstat(STDIN_FILENO, &info) != 0 && ::lstat(directory.c_str(), &info) == 0;
        if (!refused) return;
        endpoint = DebugEndpoint::start({directory}, &error);
        checked = orbcam::debug::endpoint::checkDirectoryOf(directory, ::geteuid(), &clientError);
      });
  if (!ran || !refused) GTEST_SKIP() << "no filter of the status of a descriptor here";
  const std::string reason = "cannot use " + directory + ": " + std::strerror(EIO);
  EXPECT_FALSE(endpoint);
  EXPECT_EQ(error, reason);
  EXPECT_FALSE(checked);
  EXPECT_EQ(clientError, reason);
}

// Runs as root in a mount namespace of its own, chrooted into the
// directory that its parent names in ORBCAM_TEST_ROOT.
TEST(EndpointPlaceChild, UnderARootThatOthersCanWrite) {
  ORBCAM_CHILD_ONLY("openroot");
  const char* root = std::getenv("ORBCAM_TEST_ROOT");  // NOLINT(concurrency-mt-unsafe)
  ASSERT_NE(root, nullptr);
  const std::string proc = std::string(root) + "/proc";
  ASSERT_EQ(::mkdir(proc.c_str(), 0555), 0);
  if (::unshare(CLONE_NEWNS) != 0 ||
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("/proc", proc.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0 ||
      ::chroot(root) != 0 || ::chdir("/") != 0) {
    GTEST_SKIP() << "cannot chroot into a mount namespace of its own: " << std::strerror(errno);
  }
  ASSERT_EQ(::chmod("/", 0777), 0);
  ASSERT_EQ(::mkdir("/sockets", 0700), 0);
  std::string error;
  EXPECT_FALSE(orbcam::debug::endpoint::checkDirectory("/sockets", false, &error));
  EXPECT_EQ(error,
            "refusing /sockets: / above it is writable by others and not sticky (mode 0777)");
}

TEST(EndpointPlaceTextTest, ARootThatOthersCanWriteIsNamedInTheRefusal) {
  // As in a container whose root others may write: the directory above
  // the one refused is named by its path, "/".
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to chroot";
  TempDirectory root;
  ASSERT_FALSE(root.path().empty());
  ::setenv("ORBCAM_TEST_ROOT", root.path().c_str(), 1);
  const orbcam::testing::ChildOutcome outcome = orbcam::testing::runChildTest(
      "EndpointPlaceChild.UnderARootThatOthersCanWrite", "openroot", "");
  ::unsetenv("ORBCAM_TEST_ROOT");
  if (outcome.out.find("[  SKIPPED ] 1 test") != std::string::npos) {
    GTEST_SKIP() << outcome.out;
  }
  EXPECT_EQ(outcome.exitStatus, 0) << outcome.out << outcome.err;
  EXPECT_NE(outcome.out.find("[  PASSED  ] 1 test."), std::string::npos) << outcome.out;
}

TEST(EndpointPlaceTextTest, AClientsCheckOfADirectoryMakesNothingAndNamesTheOwner) {
  // The checks a client applies to the directory of a socket it is given:
  // for the server's uid, never making the directory.
  TempDirectory parent;
  ASSERT_FALSE(parent.path().empty());
  const std::string missing = parent.path() + "/missing";
  std::string error;
  EXPECT_FALSE(orbcam::debug::endpoint::checkDirectoryOf(missing, ::geteuid(), &error));
  EXPECT_EQ(error, "cannot use " + missing + ": " + std::string(std::strerror(ENOENT)));
  struct stat status {};
  EXPECT_NE(::lstat(missing.c_str(), &status), 0) << "a client's check made the directory";

  EXPECT_TRUE(orbcam::debug::endpoint::checkDirectoryOf(parent.path(), ::geteuid(), &error))
      << error;
  const uid_t other = ::geteuid() + 1;
  EXPECT_FALSE(orbcam::debug::endpoint::checkDirectoryOf(parent.path(), other, &error));
  EXPECT_EQ(error, "refusing " + parent.path() + ": owned by uid " + std::to_string(::geteuid()) +
                       ", not by uid " + std::to_string(other));
}

TEST_F(FdPrinterDescriptorTest, ItWritesToDescriptorZeroWhenThatIsTheOneItIsGiven) {
  // A server started with its connection as stdin, as inetd starts one.
  PrinterEnds pipe(Kind::kPipe);
  const int savedStdin = ::fcntl(0, F_DUPFD_CLOEXEC, 3);
  ASSERT_GE(savedStdin, 0);
  ASSERT_EQ(::dup2(pipe.write, 0), 0);
  uint64_t dropped = 0;
  {
    FdPrinter printer(0);
    printer.printLine("given zero");
    dropped = printer.droppedLines();
  }
  ::dup2(savedStdin, 0);
  ::close(savedStdin);
  EXPECT_EQ(dropped, 0u);
  EXPECT_EQ(pipe.readLines(1), std::vector<std::string>{"given zero"});
}

TEST_F(FdPrinterDescriptorTest, ASigpipeTheCallerHadPendingStaysPending) {
  // The caller blocks SIGPIPE and has one pending; the printer's own write
  // into a gone reader takes away only the one it raised.
  sigset_t pipeSet;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  sigset_t savedMask;
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &pipeSet, &savedMask), 0);
  ASSERT_EQ(::pthread_kill(::pthread_self(), SIGPIPE), 0);
  PrinterEnds pipe(Kind::kPipe);
  {
    FdPrinter printer(pipe.write);
    ::close(pipe.read);
    pipe.read = -1;
    printer.printLine("into nothing");
    EXPECT_EQ(printer.droppedLines(), 1u);
  }
  sigset_t pending;
  sigemptyset(&pending);
  ASSERT_EQ(::sigpending(&pending), 0);
  const bool stillPending = sigismember(&pending, SIGPIPE) == 1;
  const timespec noWait{};
  while (::sigtimedwait(&pipeSet, nullptr, &noWait) == SIGPIPE) {
  }
  ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, &savedMask, nullptr), 0);
  EXPECT_TRUE(stillPending) << "the caller's pending SIGPIPE was taken";
}

}  // namespace
