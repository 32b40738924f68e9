// Copyright (c) 2026 The orbcam-debug Authors.
//
// The debug endpoint, served in this process and reached by raw clients over
// its socket: requests and replies, bad requests, the limits on work, the
// directory and the socket file, stopping, and a stress of many clients.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <orbcam/debug/DebugEndpoint.h>
#include <orbcam/debug/DebugWire.h>
#include <orbcam/debug/EndpointSocket.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "ReachableCamdebug.h"
#include "TempDirectory.h"
#include "TestSupport.h"
#include "platform/base/Descriptors.h"

extern char** environ;

namespace {

namespace wire = orbcam::debug::wire;
using orbcam::debug::DebugEndpoint;
using orbcam::testing::FakeDebuggee;
using orbcam::testing::RecordingPrinter;
using orbcam::testing::ScopedLogCapture;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

// Generous waits: the machine may be loaded, CI may emulate it.
constexpr auto kPatience = std::chrono::seconds(30);

constexpr const char* kModule = "VIVez::IIonDeviceProvider";

// A gate that debuggees wait at until the test opens it.
class Gate {
 public:
  void wait() {
    std::unique_lock<std::mutex> lock(mMutex);
    ++mWaiting;
    mChanged.notify_all();
    mChanged.wait(lock, [this] { return mOpen; });
  }
  bool waitForWaiters(int count) {
    std::unique_lock<std::mutex> lock(mMutex);
    return mChanged.wait_for(lock, kPatience, [&] { return mWaiting >= count; });
  }
  void open() {
    std::lock_guard<std::mutex> lock(mMutex);
    mOpen = true;
    mChanged.notify_all();
  }

 private:
  std::mutex mMutex;
  std::condition_variable mChanged;
  int mWaiting = 0;
  bool mOpen = false;
};

// The reply as a client sees it.
struct Reply {
  std::vector<std::string> lines;
  std::vector<VIVez::AttachedDebuggee> debuggees;
  std::optional<uint8_t> finalFlags;
  uint64_t dropped = 0;
  std::optional<std::string> error;
  bool closed = false;  // the server closed the connection after the reply
};

int connectTo(const std::string& path) {
  int error = 0;
  return orbcam::base::connectUnix(path, std::chrono::milliseconds(0), &error, true).release();
}

void sendBytes(int fd, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

// Reads records until a final or error record, or until the connection
// closes or stays silent for kPatience.
Reply readReply(int fd) {
  Reply reply;
  wire::ReplyReader reader;
  uint8_t chunk[65536];
  while (true) {
    wire::Record record;
    const wire::DecodeResult decoded = reader.next(&record);
    if (decoded.status == wire::DecodeStatus::kInvalid) {
      ADD_FAILURE() << "bad record: " << decoded.error;
      return reply;
    }
    if (decoded.status == wire::DecodeStatus::kComplete) {
      switch (record.type) {
        case wire::kRecordLine: reply.lines.emplace_back(record.payload); break;
        case wire::kRecordDebuggee: {
          wire::Debuggee decodedRow;
          EXPECT_TRUE(wire::decodeDebuggee(record.payload, &decodedRow));
          VIVez::AttachedDebuggee row;
          row.priority = decodedRow.priority;
          row.attachSeconds = decodedRow.seconds;
          row.attachNanoseconds = decodedRow.nanoseconds;
          row.name = std::string(decodedRow.name);
          reply.debuggees.push_back(row);
          break;
        }
        case wire::kRecordFinal: {
          wire::Final final;
          EXPECT_TRUE(wire::decodeFinal(record.payload, &final));
          reply.finalFlags = final.flags;
          reply.dropped = final.droppedLines;
          break;
        }
        default: reply.error = std::string(record.payload); break;
      }
      if (reply.finalFlags || reply.error) {
        // Nothing follows: the server closes.
        pollfd entry{fd, POLLIN, 0};
        if (::poll(&entry, 1, 10000) > 0) {
          reply.closed = ::recv(fd, chunk, sizeof(chunk), 0) <= 0 && reader.pending() == 0;
        }
        return reply;
      }
      continue;
    }
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(kPatience.count() * 1000)) <= 0) return reply;
    const ssize_t got = ::recv(fd, chunk, sizeof(chunk), 0);
    if (got <= 0) return reply;
    reader.append(chunk, static_cast<size_t>(got));
  }
}

std::string commandFrame(const std::vector<std::string>& words, uint32_t waitMs = 3000) {
  wire::Request request;
  request.waitMs = waitMs;
  request.words = words;
  return wire::encodeRequest(request);
}

std::string listingFrame() {
  wire::Request request;
  request.kind = wire::RequestKind::kListing;
  return wire::encodeRequest(request);
}

Reply roundTrip(const std::string& path, const std::string& frame) {
  const int fd = connectTo(path);
  if (fd < 0) {
    ADD_FAILURE() << "cannot connect to " << path;
    return {};
  }
  sendBytes(fd, frame);
  Reply reply = readReply(fd);
  ::close(fd);
  return reply;
}

using orbcam::testing::TempDirectory;

std::string ownSocketName() {
  return orbcam::debug::endpoint::socketName(
      ::getpid(), *orbcam::debug::endpoint::processStartTime(::getpid()));
}

class EndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(mDirectory.path().empty()) << mDirectory.error();
    std::string error;
    mEndpoint = DebugEndpoint::start({mDirectory.path()}, &error);
    ASSERT_TRUE(mEndpoint) << error;
  }

  std::shared_ptr<VIVez::IDebuggeeCookie> attach(std::shared_ptr<VIVez::IDebuggee> debuggee) {
    mDebuggees.push_back(debuggee);
    auto cookie = VIVez::IDebuggeeManager::get()->attach(std::move(debuggee), 0);
    EXPECT_TRUE(cookie);
    mCookies.push_back(cookie);
    return cookie;
  }

  const std::string& path() const { return mEndpoint->socketPath(); }
  void pauseThenRead(const std::shared_ptr<Gate>& gate);

  // Made before the endpoint's threads start, which read the switches.
  ScopedLogCapture mLog{1, 2, 0};
  TempDirectory mDirectory;
  std::unique_ptr<DebugEndpoint> mEndpoint;
  std::vector<std::shared_ptr<VIVez::IDebuggee>> mDebuggees;
  std::vector<std::shared_ptr<VIVez::IDebuggeeCookie>> mCookies;
};

TEST_F(EndpointTest, ACommandRepliesLineForLineWhatItPrintsInProcess) {
  attach(std::make_shared<FakeDebuggee>(kModule, [](VIVez::IPrinter* printer, const auto& options) {
    printer->printLine("state: ready");
    for (const auto& option : options) printer->printFormatLine("option <%s>", option.c_str());
    printer->printLine("");
    printer->printLine("  tab\tand \"quotes\" %d");
  }));
  for (const std::vector<std::string>& words : std::vector<std::vector<std::string>>{
           {"--help"}, {"--module", kModule, "--a", "b c", ""}, {}, {"--unknown"}}) {
    auto local = std::make_shared<RecordingPrinter>();
    VIVez::IDebuggeeManager::get()->debug(local, words);
    const Reply reply = roundTrip(path(), commandFrame(words));
    EXPECT_THAT(reply.lines, ElementsAreArray(local->lines()));
    ASSERT_TRUE(reply.finalFlags);
    EXPECT_EQ(*reply.finalFlags, 0) << "completed";
    EXPECT_TRUE(reply.closed);
  }
}

TEST_F(EndpointTest, AListingRepliesTheAttachmentsInRunOrderAndRunsNothing) {
  std::atomic<int> runs{0};
  const auto counting = [&runs](VIVez::IPrinter*, const auto&) { ++runs; };
  attach(std::make_shared<FakeDebuggee>(kModule, counting));
  auto second = std::make_shared<FakeDebuggee>("VIVez::ULog", counting);
  mDebuggees.push_back(second);
  mCookies.push_back(VIVez::IDebuggeeManager::get()->attach(second, 1));

  const std::vector<VIVez::AttachedDebuggee> local = VIVez::listAttachedDebuggees();
  const Reply reply = roundTrip(path(), listingFrame());
  ASSERT_EQ(reply.debuggees.size(), local.size());
  for (size_t i = 0; i < local.size(); ++i) {
    EXPECT_EQ(reply.debuggees[i].priority, local[i].priority);
    EXPECT_EQ(reply.debuggees[i].name, local[i].name);
    EXPECT_EQ(reply.debuggees[i].attachSeconds, local[i].attachSeconds);
    EXPECT_EQ(reply.debuggees[i].attachNanoseconds, local[i].attachNanoseconds);
  }
  ASSERT_GE(reply.debuggees.size(), 2u);
  EXPECT_EQ(reply.debuggees.front().name, "VIVez::ULog") << "priority 1 first";
  ASSERT_TRUE(reply.finalFlags);
  EXPECT_EQ(*reply.finalFlags, 0);
  EXPECT_EQ(runs.load(), 0);
}

TEST_F(EndpointTest, LateOutputOfAnOverrunningDebuggeeArrivesBeforeTheFinalRecord) {
  attach(std::make_shared<FakeDebuggee>(kModule, [](VIVez::IPrinter* printer, const auto&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    printer->printLine("late line");
  }));
  // Also for a client that shuts down its sending side once the request is
  // sent: it still reads, so it is not gone.
  for (const bool halfClosed : {false, true}) {
    SCOPED_TRACE(halfClosed ? "half-closed client" : "client");
    const int fd = connectTo(path());
    ASSERT_GE(fd, 0);
    sendBytes(fd, commandFrame({"--module", kModule}, 20000));
    if (halfClosed) ::shutdown(fd, SHUT_WR);
    const Reply reply = readReply(fd);
    ::close(fd);
    ASSERT_FALSE(reply.lines.empty());
    EXPECT_EQ(reply.lines.back(), "late line");
    EXPECT_THAT(reply.lines, ::testing::Contains(std::string("---")));
    ASSERT_TRUE(reply.finalFlags);
    EXPECT_EQ(*reply.finalFlags, 0);
  }
}

TEST_F(EndpointTest, AHungDebuggeeEndsTheReplyAfterTheWaitAndTheServerStaysUsable) {
  // Shared with the debuggee, which may outlive the test's frame.
  const auto gate = std::make_shared<Gate>();
  attach(std::make_shared<FakeDebuggee>(kModule,
                                        [gate](VIVez::IPrinter* printer, const auto& options) {
                                          if (options.empty()) return;
                                          gate->wait();
                                          printer->printLine("after the seal");
                                        }));
  const Reply hung = roundTrip(path(), commandFrame({"--module", kModule, "--hang"}, 200));
  ASSERT_TRUE(hung.finalFlags);
  EXPECT_EQ(*hung.finalFlags, wire::kFinalStillRunning);
  EXPECT_EQ(hung.lines.back(), "---");

  const Reply next = roundTrip(path(), commandFrame({"--module", kModule}));
  ASSERT_TRUE(next.finalFlags);
  EXPECT_EQ(*next.finalFlags, 0);
  gate->open();  // its late line goes nowhere: the first session is sealed
}

// A debuggee that prints far more than a socket buffer holds, and says when
// it is through.
struct Flood {
  std::atomic<bool> done{false};
  std::shared_ptr<FakeDebuggee> debuggee = std::make_shared<FakeDebuggee>(
      kModule, [this](VIVez::IPrinter* printer, const auto& options) {
        if (!options.empty()) {
          const std::string line(1000, 'f');
          for (int i = 0; i < 20000; ++i) printer->printLine(line.c_str());
        }
        done = true;
      });
  bool waitDone() const {
    const auto deadline = Clock::now() + kPatience;
    while (!done && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return done;
  }
};

TEST_F(EndpointTest, AClientThatNeverReadsHoldsNothingAndTheNextOneIsServed) {
  Flood flood;
  attach(flood.debuggee);
  const int lazy = connectTo(path());
  ASSERT_GE(lazy, 0);
  sendBytes(lazy, commandFrame({"--module", kModule, "--flood"}));
  EXPECT_TRUE(flood.waitDone()) << "the command was held by a client that does not read";
  flood.done = false;
  const Reply next = roundTrip(path(), commandFrame({"--module", kModule}));
  ASSERT_TRUE(next.finalFlags);
  EXPECT_EQ(*next.finalFlags, 0);
  ::close(lazy);
}

TEST_F(EndpointTest, AClientThatPausesReadingGetsTheCountOfTheLinesDropped) {
  // The flood fills the socket while the client does not read; the server
  // gives up waiting and drops the rest. The client then reads again before
  // the command ends: its reply ends with a final record that counts them.
  // Short lines, and lines longer than a socket takes at once, which the
  // pause cuts inside a record.
  for (const size_t size : {size_t{1000}, size_t{300000}}) {
    SCOPED_TRACE(size);
    const auto gate = std::make_shared<Gate>();
    attach(std::make_shared<FakeDebuggee>(
        kModule, [gate, size](VIVez::IPrinter* printer, const auto& options) {
          if (options.empty()) return;
          const auto start = Clock::now();
          const std::string line(size, 'f');
          for (size_t i = 0; i < size_t{20000000} / size; ++i) printer->printLine(line.c_str());
          gate->wait();
          // Overruns the command's 500 ms every time, however fast the
          // machine: each run prints its timeout line, remote or not.
          std::this_thread::sleep_until(start + std::chrono::milliseconds(700));
        }));
    pauseThenRead(gate);
    mCookies.clear();
  }
}

// Reads nothing until the debuggee waits at `gate`, then reads all and lets
// it end. The reply must account for every line.
void EndpointTest::pauseThenRead(const std::shared_ptr<Gate>& gate) {
  const std::vector<std::string> words = {"--module", kModule, "--flood"};
  const int fd = connectTo(path());
  ASSERT_GE(fd, 0);
  sendBytes(fd, commandFrame(words, 30000));
  ASSERT_TRUE(gate->waitForWaiters(1));
  std::string bytes;
  char chunk[65536];
  ssize_t got = 0;
  while ((got = ::recv(fd, chunk, sizeof(chunk), MSG_DONTWAIT)) > 0) bytes.append(chunk, got);
  gate->open();
  pollfd entry{fd, POLLIN, 0};
  while (::poll(&entry, 1, static_cast<int>(kPatience.count() * 1000)) > 0 &&
         (got = ::recv(fd, chunk, sizeof(chunk), 0)) > 0) {
    bytes.append(chunk, got);
  }
  ::close(fd);

  size_t lines = 0;
  std::optional<wire::Final> final;
  wire::ReplyReader reader;
  reader.append(bytes.data(), bytes.size());
  while (reader.pending() > 0) {
    wire::Record record;
    const wire::DecodeResult decoded = reader.next(&record);
    ASSERT_EQ(decoded.status, wire::DecodeStatus::kComplete)
        << "at byte " << bytes.size() - reader.pending();
    if (record.type == wire::kRecordLine) ++lines;
    if (record.type == wire::kRecordFinal) {
      final.emplace();
      ASSERT_TRUE(wire::decodeFinal(record.payload, &*final));
    }
  }
  ASSERT_TRUE(final) << "no final record after " << lines << " lines";
  EXPECT_EQ(final->flags, wire::kFinalDropped);
  const uint64_t dropped = final->droppedLines;
  EXPECT_GT(dropped, 0u);
  // The same command in-process, counted once its debuggee is through (the
  // worker lets go of the printer then), however long that takes.
  auto local = std::make_shared<RecordingPrinter>();
  VIVez::IDebuggeeManager::get()->debug(local, words);
  const auto deadline = Clock::now() + kPatience;
  while (local.use_count() > 1 && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(local.use_count(), 1) << "the in-process run did not end";
  EXPECT_EQ(lines + dropped, local->lines().size()) << "every line delivered or counted";
}

TEST_F(EndpointTest, AClientThatHangsUpMidReplyLeavesTheServerServing) {
  Flood flood;
  attach(flood.debuggee);
  const int rude = connectTo(path());
  ASSERT_GE(rude, 0);
  sendBytes(rude, commandFrame({"--module", kModule, "--flood"}));
  char some[4096];
  EXPECT_GT(::recv(rude, some, sizeof(some), 0), 0);
  ::close(rude);
  EXPECT_TRUE(flood.waitDone());
  const Reply next = roundTrip(path(), commandFrame({"--help"}));
  ASSERT_TRUE(next.finalFlags);
  EXPECT_EQ(*next.finalFlags, 0);
  EXPECT_FALSE(next.lines.empty());
}

// Bad requests: one error record each, and nothing runs.
struct BadRequest {
  const char* name;
  std::string bytes;
  bool closeAfter;    // the client closes its sending side after the bytes
  const char* error;  // part of the error record
};

std::string withHeader(uint8_t version, uint8_t kind, uint16_t reserved, uint32_t length,
                       const std::string& body) {
  std::string frame("OCDQ");
  frame.push_back(static_cast<char>(version));
  frame.push_back(static_cast<char>(kind));
  frame.push_back(static_cast<char>(reserved & 0xFF));
  frame.push_back(static_cast<char>(reserved >> 8));
  wire::putU32(&frame, length);
  return frame + body;
}

std::string body(uint32_t waitMs, uint32_t count, const std::vector<std::string>& words) {
  std::string text;
  wire::putU32(&text, waitMs);
  wire::putU32(&text, count);
  for (const auto& word : words) {
    wire::putU32(&text, static_cast<uint32_t>(word.size()));
    text += word;
  }
  return text;
}

std::vector<BadRequest> badRequests() {
  const std::string help = body(0, 1, {"--help"});
  std::vector<std::string> many(wire::kMaxWords + 1, "w");
  std::string large = body(0, 1, {std::string(wire::kMaxRequestSize, 'x')});
  return {
      {"NotARequest", "GET / HTTP/1.0\r\n\r\n", false, "not a debug request"},
      {"VersionAfterThisOne",
       withHeader(wire::kVersion + 1, 1, 0, static_cast<uint32_t>(help.size()), help), false,
       "version"},
      {"VersionZero", withHeader(0, 1, 0, static_cast<uint32_t>(help.size()), help), false,
       "version"},
      {"UnknownKind", withHeader(1, 7, 0, static_cast<uint32_t>(help.size()), help), false, "kind"},
      {"ReservedBytes", withHeader(1, 1, 1, static_cast<uint32_t>(help.size()), help), false,
       "reserved"},
      {"OversizedLength", withHeader(1, 1, 0, 1u << 20, ""), false, "64 KiB"},
      {"OversizedWord", withHeader(1, 1, 0, static_cast<uint32_t>(large.size()), large), false,
       "64 KiB"},
      {"TooManyWords",
       withHeader(1, 1, 0, static_cast<uint32_t>(body(0, wire::kMaxWords + 1, many).size()),
                  body(0, wire::kMaxWords + 1, many)),
       false, "1024 words"},
      {"WordBeyondLength", withHeader(1, 1, 0, 12, body(0, 1, {}) + std::string("\x09\0\0\0", 4)),
       false, "beyond"},
      {"BytesAfterTheWords",
       withHeader(1, 1, 0, static_cast<uint32_t>(help.size() + 2), help + "xx"), false,
       "after the last word"},
      {"NulInAWord",
       withHeader(1, 1, 0, static_cast<uint32_t>(body(0, 1, {std::string("a\0b", 3)}).size()),
                  body(0, 1, {std::string("a\0b", 3)})),
       false, "NUL"},
      {"WaitAboveTheLimit",
       withHeader(1, 1, 0,
                  static_cast<uint32_t>(body(wire::kMaxLateOutputWaitMs + 1, 0, {}).size()),
                  body(wire::kMaxLateOutputWaitMs + 1, 0, {})),
       false, "60 s"},
      {"ListingWithABody", withHeader(1, 2, 0, 4, "abcd"), false, "listing"},
      {"TruncatedHeader", "OCDQ\x01", true, "truncated"},
      {"TruncatedBody", withHeader(1, 1, 0, static_cast<uint32_t>(help.size()), help.substr(0, 9)),
       true, "truncated"},
      {"SilentClient", "", false, "within 2 s"},
      {"HalfARequestThenSilence",
       withHeader(1, 1, 0, static_cast<uint32_t>(help.size()), help.substr(0, 5)), false,
       "within 2 s"},
  };
}

TEST_F(EndpointTest, EachBadRequestGetsOneErrorAndRunsNothing) {
  std::atomic<int> runs{0};
  attach(
      std::make_shared<FakeDebuggee>(kModule, [&runs](VIVez::IPrinter*, const auto&) { ++runs; }));
  for (const BadRequest& bad : badRequests()) {
    SCOPED_TRACE(bad.name);
    const int fd = connectTo(path());
    ASSERT_GE(fd, 0);
    sendBytes(fd, bad.bytes);
    if (bad.closeAfter) ::shutdown(fd, SHUT_WR);
    const Reply reply = readReply(fd);
    ::close(fd);
    ASSERT_TRUE(reply.error);
    EXPECT_THAT(*reply.error, HasSubstr(bad.error));
    EXPECT_THAT(*reply.error, HasSubstr("bad request"));
    EXPECT_TRUE(reply.lines.empty());
    EXPECT_FALSE(reply.finalFlags);
  }
  EXPECT_EQ(runs.load(), 0);
  const Reply good = roundTrip(path(), commandFrame({"--module", kModule}));
  EXPECT_TRUE(good.finalFlags);
  EXPECT_EQ(runs.load(), 1);
}

TEST_F(EndpointTest, TheFifthConcurrentRequestIsAnsweredBusyAtOnce) {
  // Shared with the debuggee, which may outlive the test's frame.
  const auto gate = std::make_shared<Gate>();
  attach(std::make_shared<FakeDebuggee>(kModule, [gate](VIVez::IPrinter* printer, const auto&) {
    gate->wait();
    printer->printLine("released");
  }));
  std::vector<int> held;
  for (int i = 0; i < DebugEndpoint::kMaxSessions; ++i) {
    held.push_back(connectTo(path()));
    ASSERT_GE(held.back(), 0);
    sendBytes(held.back(), commandFrame({"--module", kModule}, 30000));
  }
  ASSERT_TRUE(gate->waitForWaiters(DebugEndpoint::kMaxSessions));
  const Reply busy = roundTrip(path(), commandFrame({"--help"}));
  ASSERT_TRUE(busy.error);
  EXPECT_THAT(*busy.error, HasSubstr("busy"));
  gate->open();
  for (const int fd : held) {
    const Reply reply = readReply(fd);
    ::close(fd);
    ASSERT_TRUE(reply.finalFlags);
    EXPECT_EQ(*reply.finalFlags, 0);
    EXPECT_THAT(reply.lines, ::testing::Contains(std::string("released")));
  }
}

TEST_F(EndpointTest, StopReturnsPromptlyWhileACommandRunsAndEndsItsReply) {
  // Shared with the debuggee, which may outlive the test's frame.
  const auto gate = std::make_shared<Gate>();
  attach(std::make_shared<FakeDebuggee>(kModule, [gate](VIVez::IPrinter* printer, const auto&) {
    gate->wait();
    printer->printLine("after stop");
  }));
  const int fd = connectTo(path());
  ASSERT_GE(fd, 0);
  sendBytes(fd, commandFrame({"--module", kModule}, 30000));
  ASSERT_TRUE(gate->waitForWaiters(1));
  const std::string socket = path();
  const auto start = Clock::now();
  mEndpoint->stop();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
  struct stat info {};
  EXPECT_NE(::lstat(socket.c_str(), &info), 0) << "the socket file is removed";
  const Reply reply = readReply(fd);
  ::close(fd);
  ASSERT_TRUE(reply.finalFlags);
  EXPECT_NE(*reply.finalFlags & wire::kFinalStopped, 0);
  mEndpoint.reset();
  gate->open();  // the debuggee goes on, into a sealed reply of a gone endpoint
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

TEST_F(EndpointTest, ARemovedSocketFileIsMadeAgain) {
  // The file alone, then the whole directory, as cleaners of /tmp do.
  for (const std::string& removal :
       {"rm -f '" + path() + "'", "rm -rf '" + mDirectory.path() + "'"}) {
    SCOPED_TRACE(removal);
    ASSERT_EQ(std::system(removal.c_str()), 0);
    const auto deadline = Clock::now() + kPatience;
    struct stat info {};
    while (::lstat(path().c_str(), &info) != 0 && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(::lstat(path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::lstat(mDirectory.path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    const Reply reply = roundTrip(path(), commandFrame({"--help"}));
    EXPECT_TRUE(reply.finalFlags);
  }
}

TEST_F(EndpointTest, ADirectoryThatCannotBeUsedAgainIsReportedOnce) {
  // Removed, and in its place a symbolic link (as another user may make in
  // /tmp): refused at each look, once a second, but logged once.
  const std::string real = mDirectory.path() + "-real";
  ASSERT_EQ(std::system(("rm -rf '" + mDirectory.path() + "'").c_str()), 0);
  ASSERT_EQ(::mkdir(real.c_str(), 0700), 0);
  ASSERT_EQ(::symlink(real.c_str(), mDirectory.path().c_str()), 0);
  const auto refusals = [this] {
    int count = 0;
    for (const std::string& text : mLog.androidTexts()) {
      if (text.find("cannot make the removed socket again") != std::string::npos) ++count;
    }
    return count;
  };
  const auto deadline = Clock::now() + kPatience;
  while (refusals() == 0 && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(refusals(), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // two more looks
  EXPECT_EQ(refusals(), 1);
  struct stat info {};
  EXPECT_NE(::lstat((real + "/" + ownSocketName()).c_str(), &info), 0) << "not made through it";

  // Usable again: made again, and a later failure is reported again.
  ASSERT_EQ(::unlink(mDirectory.path().c_str()), 0);
  while (::lstat(path().c_str(), &info) != 0 && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(::lstat(path().c_str(), &info), 0);
  EXPECT_TRUE(roundTrip(path(), commandFrame({"--help"})).finalFlags);
  ASSERT_EQ(std::system(("rm -rf '" + mDirectory.path() + "'").c_str()), 0);
  ASSERT_EQ(::symlink(real.c_str(), mDirectory.path().c_str()), 0);
  while (refusals() < 2 && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(refusals(), 2);
  ASSERT_EQ(::unlink(mDirectory.path().c_str()), 0);
  ASSERT_EQ(::rmdir(real.c_str()), 0);
}

TEST_F(EndpointTest, AnotherUserIsRefusedAndTheRefusalLogged) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run a client of another uid";
  const orbcam::testing::ReachableCamdebug camdebug;
  if (camdebug.program().empty()) {
    GTEST_SKIP() << "no copy of camdebug that uid 65534 can run: " << camdebug.error();
  }
  // Let the other user reach the socket, so that the credentials check is
  // what refuses it.
  ASSERT_EQ(::chmod(mDirectory.path().c_str(), 0711), 0);
  ASSERT_EQ(::chmod(path().c_str(), 0666), 0);
  constexpr uid_t kOther = 65534;
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  std::vector<std::string> words = orbcam::testing::emulatorWords();
  words.insert(words.end(), {camdebug.program(), "-c", path(), "--help"});
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  // The copy finds its libraries beside it before its run path.
  std::vector<std::string> environment = orbcam::testing::reachableEnvironment(camdebug, environ);
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    // Only async-signal-safe calls before the exec.
    ::dup2(out[1], STDERR_FILENO);
    if (::setgid(kOther) != 0 || ::setuid(kOther) != 0) ::_exit(100);
    ::execvpe(argv[0], argv.data(), envp.data());
    ::_exit(101);
  }
  ::close(out[1]);
  std::string err;
  char buffer[4096];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof(buffer))) > 0;) err.append(buffer, n);
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_NE(WEXITSTATUS(status), 101) << "uid 65534 cannot run " << camdebug.program();
  EXPECT_EQ(WEXITSTATUS(status), 1) << err;
  EXPECT_THAT(err, HasSubstr("permission denied"));
  bool logged = false;
  for (const std::string& line : mLog.androidTexts()) {
    logged = logged || line.find("uid 65534") != std::string::npos;
  }
  EXPECT_TRUE(logged);
}

// ---------------------------------------------------------------------------
// The directory and the socket file

TEST(EndpointPlaceTest, AMissingDirectoryIsMadeOwnerOnlyAndTheSocketIsOwnerOnly) {
  TempDirectory parent;
  const std::string directory = parent.path() + "/made";
  const mode_t saved = ::umask(0);  // the socket's mode must not depend on it
  std::string error;
  auto endpoint = DebugEndpoint::start({directory}, &error);
  ::umask(saved);
  ASSERT_TRUE(endpoint) << error;
  struct stat info {};
  ASSERT_EQ(::lstat(directory.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  ASSERT_EQ(::lstat(endpoint->socketPath().c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(endpoint->socketPath(), directory + "/" + ownSocketName());
  const std::string socket = endpoint->socketPath();
  endpoint.reset();
  EXPECT_NE(::lstat(socket.c_str(), &info), 0);
}

TEST(EndpointPlaceTest, TheDirectoryComesFromTheEnvironment) {
  const char* saved = std::getenv("ORBCAM_DEBUG_DIR");    // NOLINT(concurrency-mt-unsafe)
  const char* savedXdg = std::getenv("XDG_RUNTIME_DIR");  // NOLINT(concurrency-mt-unsafe)
  const std::string own = saved ? saved : "";
  const std::string xdg = savedXdg ? savedXdg : "";
  ::setenv("ORBCAM_DEBUG_DIR", "/some/dir", 1);
  EXPECT_EQ(orbcam::debug::endpoint::defaultDirectory(), "/some/dir");
  ::unsetenv("ORBCAM_DEBUG_DIR");
  ::setenv("XDG_RUNTIME_DIR", "/run/user/7", 1);
  EXPECT_EQ(orbcam::debug::endpoint::defaultDirectory(), "/run/user/7/orbcam-debug");
  ::unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(orbcam::debug::endpoint::defaultDirectory(),
            "/tmp/orbcam-debug-" + std::to_string(::getuid()));
  if (saved) ::setenv("ORBCAM_DEBUG_DIR", own.c_str(), 1);
  if (savedXdg) ::setenv("XDG_RUNTIME_DIR", xdg.c_str(), 1);
}

struct UnsafeDirectory {
  const char* name;
  // Makes the directory at `path` (inside `parent`) unsafe.
  void (*make)(const std::string& parent, const std::string& path);
  const char* error;
  bool needsRoot;
};

const UnsafeDirectory kUnsafeDirectories[] = {
    {"Symlink",
     [](const std::string& parent, const std::string& path) {
       ASSERT_EQ(::mkdir((parent + "/real").c_str(), 0700), 0);
       ASSERT_EQ(::symlink((parent + "/real").c_str(), path.c_str()), 0);
     },
     "symbolic link", false},
    {"WorldWritable",
     [](const std::string&, const std::string& path) {
       ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
       ASSERT_EQ(::chmod(path.c_str(), 0777), 0);
     },
     "writable by others", false},
    {"GroupWritable",
     [](const std::string&, const std::string& path) {
       ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
       ASSERT_EQ(::chmod(path.c_str(), 0770), 0);
     },
     "writable by others", false},
    {"ForeignOwned",
     [](const std::string&, const std::string& path) {
       ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
       ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
     },
     "owned by uid 65534", true},
    {"NotADirectory",
     [](const std::string&, const std::string& path) {
       const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
       ASSERT_GE(fd, 0);
       ::close(fd);
     },
     "not a directory", false},
};

TEST(EndpointPlaceTest, AnUnsafeDirectoryIsRefusedWithAClearError) {
  for (const UnsafeDirectory& unsafe : kUnsafeDirectories) {
    SCOPED_TRACE(unsafe.name);
    if (unsafe.needsRoot && ::geteuid() != 0) continue;
    ScopedLogCapture log(1, 2, 0);
    TempDirectory parent;
    const std::string path = parent.path() + "/sockets";
    unsafe.make(parent.path(), path);
    std::string error;
    EXPECT_FALSE(DebugEndpoint::start({path}, &error));
    EXPECT_THAT(error, HasSubstr(unsafe.error));
    EXPECT_THAT(error, HasSubstr(path));
    ASSERT_EQ(log.androidTexts().size(), 1u);
    EXPECT_THAT(log.androidTexts()[0], HasSubstr(unsafe.error));
    struct stat info {};
    EXPECT_NE(::lstat((path + "/" + ownSocketName()).c_str(), &info), 0) << "no socket made";
  }
}

TEST(EndpointPlaceTest, APathTooLongForASocketAddressIsAClearError) {
  TempDirectory parent;
  const std::string path = parent.path() + "/" + std::string(100, 'd');
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  std::string error;
  EXPECT_FALSE(DebugEndpoint::start({path}, &error));
  EXPECT_THAT(error, HasSubstr("socket path too long"));
  EXPECT_THAT(error,
              HasSubstr("at most " + std::to_string(orbcam::debug::endpoint::maxSocketPath())));
}

TEST(EndpointPlaceTest, AStaleSocketFileIsRemovedAndALiveOneKept) {
  TempDirectory directory;
  const std::string path = directory.path() + "/" + ownSocketName();
  {
    // A socket file whose socket is gone: what a killed process leaves.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address = orbcam::base::socketAddress(path);
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    ::close(fd);
  }
  std::string error;
  auto endpoint = DebugEndpoint::start({directory.path()}, &error);
  ASSERT_TRUE(endpoint) << error;
  EXPECT_TRUE(roundTrip(path, commandFrame({"--help"})).finalFlags);

  auto second = DebugEndpoint::start({directory.path()}, &error);
  EXPECT_FALSE(second);
  EXPECT_THAT(error, HasSubstr("another endpoint"));
  EXPECT_TRUE(roundTrip(path, commandFrame({"--help"})).finalFlags) << "the live one still serves";
}

TEST(EndpointPlaceTest, AFileOfTheSocketsNameThatIsNoSocketIsLeftAlone) {
  TempDirectory directory;
  const std::string path = directory.path() + "/" + ownSocketName();
  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ::close(fd);
  std::string error;
  EXPECT_FALSE(DebugEndpoint::start({directory.path()}, &error));
  EXPECT_THAT(error, HasSubstr("not a socket"));
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0);
}

// ---------------------------------------------------------------------------
// Many clients at once

TEST(EndpointStressTest, ManyConcurrentClientsGetWholeRepliesOrBusy) {
  const char* seconds = std::getenv("ORBCAM_STRESS_SECONDS");  // NOLINT(concurrency-mt-unsafe)
  const auto duration = std::chrono::milliseconds(seconds ? std::atoi(seconds) * 1000 : 2000);
  TempDirectory directory;
  std::string error;
  auto endpoint = DebugEndpoint::start({directory.path()}, &error);
  ASSERT_TRUE(endpoint) << error;
  auto debuggee =
      std::make_shared<FakeDebuggee>(kModule, [](VIVez::IPrinter* printer, const auto& options) {
        for (const auto& option : options) printer->printLine(option.c_str());
      });

  std::atomic<bool> stop{false};
  std::atomic<int> completed{0};
  std::atomic<int> busy{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  // Attachments come and go while the clients run.
  threads.emplace_back([&] {
    while (!stop) {
      auto cookie = VIVez::IDebuggeeManager::get()->attach(debuggee, 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  for (int t = 0; t < 12; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; !stop; ++i) {
        const int kind = (t + i) % 4;
        std::string frame;
        if (kind == 0) frame = commandFrame({"--help"});
        if (kind == 1) frame = listingFrame();
        if (kind == 2) frame = commandFrame({"--module", kModule, "--x", std::to_string(i)});
        if (kind == 3) frame = "bogus";
        const int fd = connectTo(endpoint->socketPath());
        if (fd < 0) {
          ++failures;
          continue;
        }
        sendBytes(fd, frame);
        if (i % 7 == 0) {
          ::close(fd);  // gone before the reply
          continue;
        }
        const Reply reply = readReply(fd);
        ::close(fd);
        if (reply.error && reply.error->find("busy") != std::string::npos) {
          ++busy;
        } else if (kind == 3 ? reply.error.has_value() : reply.finalFlags == uint8_t{0}) {
          ++completed;
        } else {
          ++failures;
        }
      }
    });
  }
  std::this_thread::sleep_for(duration);
  stop = true;
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(completed.load(), 0);
  endpoint.reset();
}

}  // namespace
