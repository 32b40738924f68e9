// Copyright (c) 2026 The orbcam-debug Authors.
//
// The debug endpoint, served in this process and reached by raw clients over
// its socket: requests and replies, bad requests, the limits on work, the
// directory and the socket file, stopping, and a stress of many clients.

#include <android/log.h>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <host/Host.h>
#include <orbcam/debug/DebugEndpoint.h>
#include <orbcam/debug/DebugWire.h>
#include <orbcam/debug/EndpointSocket.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "ReachableCamdebug.h"
#include "SyscallRefusal.h"
#include "TempDirectory.h"
#include "TestSupport.h"
#include "platform/base/Descriptors.h"

extern char** environ;

namespace {

namespace wire = orbcam::debug::wire;
using orbcam::debug::DebugEndpoint;
using orbcam::testing::FakeDebuggee;
using orbcam::testing::Gate;
using orbcam::testing::RecordingPrinter;
using orbcam::testing::ScopedLogCapture;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using Clock = std::chrono::steady_clock;

// Generous waits: the machine may be loaded, CI may emulate it.
constexpr auto kPatience = std::chrono::seconds(30);

constexpr const char* kModule = "VIVez::IIonDeviceProvider";

// The reply as a client sees it.
struct Reply {
  std::vector<std::string> lines;
  std::vector<std::string> notes;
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
        case wire::kRecordNote: reply.notes.emplace_back(record.payload); break;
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

  // The lines of the Android log so far that contain `text`.
  int logged(const std::string& text) const {
    int count = 0;
    for (const std::string& line : mLog.androidTexts()) {
      if (line.find(text) != std::string::npos) ++count;
    }
    return count;
  }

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
  EXPECT_TRUE(hung.closed) << "the connection ends with the reply, while the debuggee runs on";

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

// Reads a whole reply, taking at most 64 KiB at a time and pausing `pause`
// after each: a client that keeps reading, more slowly than the server
// writes.
Reply readSteadily(int fd, std::chrono::microseconds pause, size_t* linesRead) {
  Reply reply;
  size_t lines = 0;
  std::string bytes;
  std::vector<char> chunk(64 * 1024);
  size_t start = 0;
  while (!reply.finalFlags && !reply.error) {
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(kPatience.count() * 1000)) <= 0) break;
    const ssize_t got = ::recv(fd, chunk.data(), chunk.size(), 0);
    if (got <= 0) break;
    bytes.append(chunk.data(), static_cast<size_t>(got));
    while (true) {
      wire::Record record;
      const wire::DecodeResult decoded = wire::decodeRecord(
          reinterpret_cast<const uint8_t*>(bytes.data()) + start, bytes.size() - start, &record);
      if (decoded.status != wire::DecodeStatus::kComplete) break;
      start += decoded.consumed;
      const auto* payload = reinterpret_cast<const uint8_t*>(record.payload.data());
      // Counted, not kept: the reader must stay quick under the sanitizers.
      if (record.type == wire::kRecordLine) ++lines;
      if (record.type == wire::kRecordDebuggee) reply.debuggees.emplace_back();
      if (record.type == wire::kRecordFinal) {
        reply.finalFlags = payload[0];
        reply.dropped = wire::getU64(payload + 1);
      }
      if (record.type == wire::kRecordError) reply.error = std::string(record.payload);
    }
    bytes.erase(0, start);
    start = 0;
    std::this_thread::sleep_for(pause);
  }
  *linesRead = lines;
  return reply;
}

TEST_F(EndpointTest, AClientThatKeepsReadingGetsEveryLineOfALargeReply) {
  // 30 MB, far more than a socket holds, to a client that reads it in
  // pieces with pauses: the server waits for it again and again, far longer
  // than its stall budget in all, and must drop nothing.
  constexpr int kLines = 300000;
  attach(std::make_shared<FakeDebuggee>(kModule, [](VIVez::IPrinter* printer, const auto&) {
    const std::string line(100, 'l');
    for (int i = 0; i < kLines; ++i) printer->printLine(line.c_str());
  }));
  const int fd = connectTo(path());
  ASSERT_GE(fd, 0);
  sendBytes(fd, commandFrame({"--module", kModule}));
  size_t lines = 0;
  const Reply reply = readSteadily(fd, std::chrono::milliseconds(1), &lines);
  ::close(fd);
  ASSERT_TRUE(reply.finalFlags);
  EXPECT_EQ(*reply.finalFlags, 0) << "dropped " << reply.dropped;
  EXPECT_EQ(lines, size_t{kLines} + 4) << "the banner, the header and the trailer";

  // A listing far longer than a socket holds, too.
  constexpr int kAttachments = 20000;
  const auto idle = std::make_shared<FakeDebuggee>(kModule);
  for (int i = 0; i < kAttachments; ++i) {
    mCookies.push_back(VIVez::IDebuggeeManager::get()->attach(idle, 0));
  }
  const size_t rows = VIVez::listAttachedDebuggees().size();
  const int listing = connectTo(path());
  ASSERT_GE(listing, 0);
  sendBytes(listing, listingFrame());
  const Reply listed = readSteadily(listing, std::chrono::microseconds(200), &lines);
  ::close(listing);
  ASSERT_TRUE(listed.finalFlags);
  EXPECT_EQ(*listed.finalFlags, 0);
  EXPECT_EQ(listed.debuggees.size(), rows);
}

TEST_F(EndpointTest, ALinePrintedAloneReachesTheClientWithinTheFlushDelay) {
  // The debuggee prints one line and then holds the printer: nothing ends
  // the reply that would send the line with it. The flusher sends it within
  // a few milliseconds; asserted with a wide margin.
  const auto gate = std::make_shared<Gate>();
  auto printed = std::make_shared<std::atomic<Clock::rep>>(0);
  attach(std::make_shared<FakeDebuggee>(
      kModule, [gate, printed](VIVez::IPrinter* printer, const auto& options) {
        if (options.empty()) return;
        // Long after the banner: the flusher has gone to sleep meanwhile.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        printed->store(Clock::now().time_since_epoch().count());
        printer->printLine("alone");
        gate->wait();
      }));
  const int fd = connectTo(path());
  ASSERT_GE(fd, 0);
  sendBytes(fd, commandFrame({"--module", kModule, "--alone"}, 20000));
  std::string bytes;
  char chunk[4096];
  std::optional<Clock::time_point> arrived;
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (!arrived && Clock::now() < deadline) {
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, 100) <= 0) continue;
    const ssize_t got = ::recv(fd, chunk, sizeof(chunk), 0);
    if (got <= 0) break;
    bytes.append(chunk, static_cast<size_t>(got));
    if (bytes.find("alone") != std::string::npos) arrived = Clock::now();
  }
  gate->open();
  ASSERT_TRUE(arrived) << "the line was held back";
  const auto latency = *arrived - Clock::time_point(Clock::duration(printed->load()));
  EXPECT_LT(latency, std::chrono::milliseconds(400)) << "the bound is a few milliseconds";
  const Reply rest = readReply(fd);
  ::close(fd);
  EXPECT_TRUE(rest.finalFlags);
}

TEST_F(EndpointTest, LinesOfConcurrentWorkersArriveWholeAndInTheirOrder) {
  // Eight debuggees of one module, each on its worker, all printing at once
  // (the first ones overrun their wait while the later ones start): lines
  // of many lengths, so that batches end inside records.
  constexpr int kWorkers = 8;
  constexpr int kLinesEach = 4000;
  const auto start = std::make_shared<Gate>();
  for (int w = 0; w < kWorkers; ++w) {
    attach(std::make_shared<FakeDebuggee>(
        kModule, [w, start](VIVez::IPrinter* printer, const auto& options) {
          if (options.empty()) return;
          start->wait();
          for (int i = 0; i < kLinesEach; ++i) {
            const std::string pad(static_cast<size_t>((i * 7919 + w) % 3000), 'a' + w);
            printer->printFormatLine("w%d %d %s", w, i, pad.c_str());
          }
        }));
  }
  std::thread opener([start] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    start->open();
  });
  const Reply reply = roundTrip(path(), commandFrame({"--module", kModule, "--print"}, 30000));
  opener.join();
  ASSERT_TRUE(reply.finalFlags);
  EXPECT_EQ(*reply.finalFlags, 0);
  std::vector<int> next(kWorkers, 0);
  for (const std::string& line : reply.lines) {
    int w = -1;
    int i = -1;
    char pad[4] = {};
    if (std::sscanf(line.c_str(), "w%d %d %3s", &w, &i, pad) < 2) continue;
    ASSERT_TRUE(w >= 0 && w < kWorkers) << line.substr(0, 40);
    EXPECT_EQ(i, next[w]) << "worker " << w;
    next[w] = i + 1;
    const size_t size = static_cast<size_t>((i * 7919 + w) % 3000);
    EXPECT_EQ(line, "w" + std::to_string(w) + " " + std::to_string(i) + " " +
                        std::string(size, static_cast<char>('a' + w)));
  }
  for (int w = 0; w < kWorkers; ++w) EXPECT_EQ(next[w], kLinesEach) << "worker " << w;
}

// The threads of this process named `name`, by id.
std::set<std::string> threadsNamed(const std::string& name) {
  std::set<std::string> ids;
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return ids;
  while (const dirent* entry = ::readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string text;
    std::getline(comm, text);
    if (text == name) ids.insert(entry->d_name);
  }
  ::closedir(tasks);
  return ids;
}

// The session threads that run now and are not among `before`: those of
// this test's endpoint, where `before` was taken as it started.
std::set<std::string> sessionThreadsBut(const std::set<std::string>& before) {
  std::set<std::string> ours;
  for (const std::string& id : threadsNamed("ocd-session")) {
    if (before.count(id) == 0) ours.insert(id);
  }
  return ours;
}

// Those of `threads` that still run once all have ended or 10 s have passed.
std::set<std::string> sessionThreadsLeftOf(const std::set<std::string>& threads) {
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  std::set<std::string> left = threads;
  while (!left.empty() && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::set<std::string> now;
    for (const std::string& id : threadsNamed("ocd-session")) {
      if (threads.count(id) != 0) now.insert(id);
    }
    left = now;
  }
  return left;
}

TEST_F(EndpointTest, ClientsOneAfterTheOtherAreServedByKeptThreads) {
  // Session threads of the endpoints of earlier tests may still be ending.
  const std::set<std::string> before = threadsNamed("ocd-session");
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    const Reply reply = roundTrip(path(), commandFrame({"--help"}));
    ASSERT_TRUE(reply.finalFlags);
    const std::set<std::string> ours = sessionThreadsBut(before);
    EXPECT_FALSE(ours.empty()) << "no thread kept after session " << i;
    seen.insert(ours.begin(), ours.end());
  }
  // A client may come before the thread that served the one before it is
  // idle again; then a second thread is started, never more than the
  // sessions served at once.
  EXPECT_LE(seen.size(), static_cast<size_t>(DebugEndpoint::kMaxSessions))
      << "a thread for each session";

  // Stopped, the endpoint keeps none of them.
  mEndpoint->stop();
  EXPECT_TRUE(sessionThreadsLeftOf(seen).empty()) << "kept session threads outlive the endpoint";
}

// Serving, whether clients come one after the other or at once, and
// stopping are no news: nothing is logged.
TEST_F(EndpointTest, StopEndsTheIdleKeptThreadsAsWellAsTheOneThatWaitsForConnections) {
  const std::set<std::string> before = threadsNamed("ocd-session");
  // A command held by its debuggee while others are served: once it ends,
  // its thread is idle, since another waits for connections by then.
  const auto gate = std::make_shared<Gate>();
  attach(std::make_shared<FakeDebuggee>(kModule, [gate](VIVez::IPrinter* printer, const auto&) {
    gate->wait();
    printer->printLine("held");
  }));
  const int held = connectTo(path());
  ASSERT_GE(held, 0);
  sendBytes(held, commandFrame({"--module", kModule}, 30000));
  ASSERT_TRUE(gate->waitForWaiters(1));
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(roundTrip(path(), commandFrame({"--help"})).finalFlags);
  }
  gate->open();
  const Reply reply = readReply(held);
  ::close(held);
  ASSERT_TRUE(reply.finalFlags);
  const std::set<std::string> ours = sessionThreadsBut(before);
  ASSERT_GE(ours.size(), 2u);
  mEndpoint->stop();
  // Well before an idle thread would end by itself.
  const std::set<std::string> left = sessionThreadsLeftOf(ours);
  EXPECT_TRUE(left.empty()) << left.size() << " session threads outlive the endpoint's stop";
}

TEST_F(EndpointTest, RequestsServedOneAfterTheOtherAndAtOnceLogNothing) {
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(roundTrip(path(), commandFrame({"--help"})).finalFlags);
  }
  std::vector<std::thread> clients;
  for (int i = 0; i < 3; ++i) {
    clients.emplace_back([this] { EXPECT_TRUE(roundTrip(path(), listingFrame()).finalFlags); });
  }
  for (std::thread& client : clients) client.join();
  mEndpoint->stop();
  EXPECT_THAT(mLog.androidTexts(), IsEmpty());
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
    EXPECT_TRUE(reply.closed) << "one error record, then the connection closes";
  }
  EXPECT_EQ(runs.load(), 0);
  const Reply good = roundTrip(path(), commandFrame({"--module", kModule}));
  EXPECT_TRUE(good.finalFlags);
  EXPECT_EQ(runs.load(), 1);
}

TEST_F(EndpointTest, TheFifthConcurrentCommandIsBusyWhileAHelpAndAListingAreAnswered) {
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
  const Reply busy = roundTrip(path(), commandFrame({"--module", kModule}));
  ASSERT_TRUE(busy.error);
  EXPECT_THAT(*busy.error, HasSubstr("busy"));
  // They run nothing and take no place.
  const Reply help = roundTrip(path(), commandFrame({"--help"}));
  ASSERT_TRUE(help.finalFlags) << help.error.value_or("");
  EXPECT_EQ(*help.finalFlags, 0);
  EXPECT_FALSE(help.lines.empty());
  const Reply listing = roundTrip(path(), listingFrame());
  ASSERT_TRUE(listing.finalFlags) << listing.error.value_or("");
  EXPECT_FALSE(listing.debuggees.empty());
  gate->open();
  for (const int fd : held) {
    const Reply reply = readReply(fd);
    ::close(fd);
    ASSERT_TRUE(reply.finalFlags);
    EXPECT_EQ(*reply.finalFlags, 0);
    EXPECT_THAT(reply.lines, ::testing::Contains(std::string("released")));
  }
}

// The CPU time of this process so far.
std::chrono::microseconds processCpuTime() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return std::chrono::seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         std::chrono::microseconds(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

// How often the threads named `name` went to sleep so far, in all.
long sleepsOfThreads(const std::string& name) {
  long sleeps = 0;
  for (const std::string& id : threadsNamed(name)) {
    std::ifstream status("/proc/self/task/" + id + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) sleeps += std::atol(line.c_str() + 24);
    }
  }
  return sleeps;
}

TEST_F(EndpointTest, AReplyThatWaitsForAHungDebuggeeCostsNoCpu) {
  // The session waits for the printer, the flusher has nothing to send:
  // both sleep, the flusher without waking. Measured over a second, with a
  // wide margin.
  const auto gate = std::make_shared<Gate>();
  attach(std::make_shared<FakeDebuggee>(kModule, [gate](VIVez::IPrinter*, const auto& options) {
    if (!options.empty()) gate->wait();
  }));
  const int fd = connectTo(path());
  ASSERT_GE(fd, 0);
  sendBytes(fd, commandFrame({"--module", kModule, "--hang"}, 30000));
  ASSERT_TRUE(gate->waitForWaiters(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(700));  // past the 500 ms wait
  ASSERT_EQ(threadsNamed("ocd-flusher").size(), 1u) << "the flusher, found by its name";
  const long flusherSleeps = sleepsOfThreads("ocd-flusher");
  const auto cpuBefore = processCpuTime();
  const auto wallBefore = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const auto cpu = processCpuTime() - cpuBefore;
  const auto wall = Clock::now() - wallBefore;
  EXPECT_LT(sleepsOfThreads("ocd-flusher") - flusherSleeps, 50) << "the idle flusher wakes";
  gate->open();
  const Reply reply = readReply(fd);
  ::close(fd);
  EXPECT_TRUE(reply.finalFlags);
  EXPECT_LT(cpu, wall / 2) << "a thread of the endpoint spins";
}

TEST_F(EndpointTest, ConnectionsStillSendingTheirRequestsCostNoCpu) {
  // Each session waits for the rest of its request in poll, not in a loop
  // of reads. Measured over a second of the 2 s they are given, with a wide
  // margin.
  std::vector<int> sending;
  for (int i = 0; i < DebugEndpoint::kMaxSessions; ++i) {
    sending.push_back(connectTo(path()));
    ASSERT_GE(sending.back(), 0);
    sendBytes(sending.back(), commandFrame({"--module", kModule}).substr(0, 5));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // each session is reading
  const auto cpuBefore = processCpuTime();
  const auto wallBefore = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const auto cpu = processCpuTime() - cpuBefore;
  const auto wall = Clock::now() - wallBefore;
  for (const int fd : sending) {
    const Reply reply = readReply(fd);
    ::close(fd);
    ASSERT_TRUE(reply.error);
    EXPECT_EQ(*reply.error, "bad request: not complete within 2 s");
  }
  EXPECT_LT(cpu, wall / 2) << "a session waiting for its request spins";
}

TEST_F(EndpointTest, ClientsThatHangUpDuringTheWaitFreeTheirPlaces) {
  // Every place held by a command that waits 30 s for a hung debuggee; the
  // clients hang up. Their sessions end soon after, and the next client is
  // served, not told busy.
  const auto gate = std::make_shared<Gate>();
  attach(std::make_shared<FakeDebuggee>(kModule, [gate](VIVez::IPrinter*, const auto& options) {
    if (!options.empty()) gate->wait();
  }));
  std::vector<int> held;
  for (int i = 0; i < DebugEndpoint::kMaxSessions; ++i) {
    held.push_back(connectTo(path()));
    ASSERT_GE(held.back(), 0);
    sendBytes(held.back(), commandFrame({"--module", kModule, "--hang"}, 30000));
  }
  ASSERT_TRUE(gate->waitForWaiters(DebugEndpoint::kMaxSessions));
  for (const int fd : held) ::close(fd);
  std::optional<Reply> served;
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (!served && Clock::now() < deadline) {
    const Reply reply = roundTrip(path(), commandFrame({"--help"}));
    if (reply.finalFlags) served = reply;
    if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  gate->open();
  EXPECT_TRUE(served) << "the places stayed held by clients that had gone";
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
  // Ended by stop(), not by the command's 30 s wait.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
  ::close(fd);
  ASSERT_TRUE(reply.finalFlags);
  EXPECT_NE(*reply.finalFlags & wire::kFinalStopped, 0);
  mEndpoint.reset();
  gate->open();  // the debuggee goes on, into a sealed reply of a gone endpoint
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

TEST_F(EndpointTest, ARemovedSocketFileIsMadeAgain) {
  // The file alone, then the whole directory, as cleaners of /tmp do.
  for (const std::string& removal : {path(), mDirectory.path()}) {
    SCOPED_TRACE(removal);
    std::error_code error;
    std::filesystem::remove_all(removal, error);
    ASSERT_FALSE(error) << error.message();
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
  std::error_code error;
  std::filesystem::remove_all(mDirectory.path(), error);
  ASSERT_FALSE(error) << error.message();
  ASSERT_EQ(::mkdir(real.c_str(), 0700), 0);
  ASSERT_EQ(::symlink(real.c_str(), mDirectory.path().c_str()), 0);
  const auto refusals = [this] { return logged("cannot make the socket"); };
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
  std::filesystem::remove_all(mDirectory.path(), error);
  ASSERT_FALSE(error) << error.message();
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
    GTEST_SKIP() << "no copy of camdebug that another uid can run: " << camdebug.error();
  }
  // Let the other user reach the socket, so that the credentials check is
  // what refuses it.
  ASSERT_EQ(::chmod(mDirectory.path().c_str(), 0711), 0);
  ASSERT_EQ(::chmod(path().c_str(), 0666), 0);
  // The first user after root, and nobody.
  for (const uid_t other : {uid_t{1}, uid_t{65534}}) {
    SCOPED_TRACE("uid " + std::to_string(other));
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
      if (::setgid(other) != 0 || ::setuid(other) != 0) ::_exit(100);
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
    ASSERT_NE(WEXITSTATUS(status), 100) << "cannot become uid " << other;
    ASSERT_NE(WEXITSTATUS(status), 101) << "uid " << other << " cannot run " << camdebug.program();
    EXPECT_EQ(WEXITSTATUS(status), 1) << err;
    EXPECT_THAT(err, HasSubstr("permission denied"));
    EXPECT_GE(logged(" uid " + std::to_string(other)), 1);
  }
}

// ---------------------------------------------------------------------------
// The directory and the socket file

// An endpoint started in `directory` while the umask is `mask`, which is put
// back once it started.
std::unique_ptr<DebugEndpoint> startUnderUmask(const std::string& directory, mode_t mask,
                                               std::string* error) {
  const mode_t saved = ::umask(mask);
  auto endpoint = DebugEndpoint::start({directory}, error);
  ::umask(saved);
  return endpoint;
}

// The type and permission bits of `path` itself, not of what a link names;
// 0 where there is nothing.
mode_t modeOf(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 ? info.st_mode : 0;
}

TEST(EndpointPlaceTest, AMissingDirectoryIsMadeOwnerOnlyAndTheSocketIsOwnerOnly) {
  TempDirectory parent;
  const std::string directory = parent.path() + "/made";
  std::string error;
  // The socket's mode must not depend on the umask.
  auto endpoint = startUnderUmask(directory, 0, &error);
  ASSERT_TRUE(endpoint) << error;
  EXPECT_EQ(modeOf(directory) & 07777, 0700u);
  EXPECT_TRUE(S_ISSOCK(modeOf(endpoint->socketPath())));
  EXPECT_EQ(modeOf(endpoint->socketPath()) & 07777, 0600u);
  EXPECT_EQ(endpoint->socketPath(), directory + "/" + ownSocketName());
  const std::string socket = endpoint->socketPath();
  endpoint.reset();
  EXPECT_EQ(modeOf(socket), 0u);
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
     "writable by others (mode 0777)", false},
    {"GroupWritable",
     [](const std::string&, const std::string& path) {
       ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
       ASSERT_EQ(::chmod(path.c_str(), 0770), 0);
     },
     "writable by others (mode 0770)", false},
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

TEST(EndpointNotesTest, TheNotesForACommandFollowItsReplyForAClientThatKnowsThem) {
  TempDirectory directory;
  DebugEndpoint::Options options;
  options.directory = directory.path();
  options.notes = [](const std::vector<std::string>& words) {
    return std::vector<std::string>{"a note on " + words.back(), "another"};
  };
  std::string error;
  auto endpoint = DebugEndpoint::start(options, &error);
  ASSERT_TRUE(endpoint) << error;
  auto debuggee = std::make_shared<FakeDebuggee>(
      kModule, [](VIVez::IPrinter* printer, const auto&) { printer->printLine("ran"); });
  auto cookie = VIVez::IDebuggeeManager::get()->attach(debuggee, 0);
  ASSERT_TRUE(cookie);
  const Reply reply = roundTrip(endpoint->socketPath(), commandFrame({"--module", kModule}));
  ASSERT_TRUE(reply.finalFlags) << reply.error.value_or("");
  EXPECT_THAT(reply.lines, ::testing::Contains(std::string("ran")));
  EXPECT_THAT(reply.notes, ElementsAreArray(std::vector<std::string>{
                               "a note on " + std::string(kModule), "another"}));
  // A client of the first version knows no note record, and gets none.
  wire::Request older;
  older.version = 1;
  older.waitMs = 3000;
  older.words = {"--module", kModule};
  const Reply plain = roundTrip(endpoint->socketPath(), wire::encodeRequest(older));
  ASSERT_TRUE(plain.finalFlags) << plain.error.value_or("");
  EXPECT_THAT(plain.lines, ::testing::Contains(std::string("ran")));
  EXPECT_THAT(plain.notes, IsEmpty());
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

// ---------------------------------------------------------------------------
// Clients that leave, and clients that hold places

// A debuggee that takes a while and counts its runs; shared with its
// workers, which may outlive the test's frame.
struct Slow {
  std::shared_ptr<std::atomic<int>> runs = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<FakeDebuggee> debuggee =
      std::make_shared<FakeDebuggee>(kModule, [runs = runs](VIVez::IPrinter* printer, const auto&) {
        ++*runs;
        printer->printLine("slow: begun");
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
      });
};

std::vector<std::string> groups(size_t count) {
  std::vector<std::string> words;
  for (size_t i = 0; i < count; ++i) words.insert(words.end(), {"--module", kModule});
  return words;
}

TEST_F(EndpointTest, NoFurtherGroupOfARequestStartsOnceItsClientLeavesOrTheEndpointStops) {
  for (const bool stop : {false, true}) {
    SCOPED_TRACE(stop ? "the endpoint stops" : "the client hangs up");
    Slow slow;
    attach(slow.debuggee);
    const int fd = connectTo(path());
    ASSERT_GE(fd, 0);
    sendBytes(fd, commandFrame(groups(10)));
    // The first group has begun once its banner arrives.
    uint8_t first[1];
    pollfd entry{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&entry, 1, static_cast<int>(kPatience.count() * 1000)), 1);
    ASSERT_EQ(::recv(fd, first, sizeof(first), 0), 1);
    if (stop) {
      mEndpoint->stop();
    } else {
      ::close(fd);
    }
    // Ten groups take three seconds; the one running ends, no other begins.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_LE(slow.runs->load(), 2);
    if (stop) ::close(fd);
    mCookies.clear();
    mDebuggees.clear();
  }
}

TEST_F(EndpointTest, StopWaitsForAWorkerThatLetsGoOfTheReplyWithinTheGrace) {
  // A debuggee that overran its command's wait ends just after stop()
  // began: stop() returns only once it has let go of the reply, so that a
  // process exiting after stop() finds nothing of the session in use.
  const auto gate = std::make_shared<Gate>();
  const auto finished = std::make_shared<std::atomic<bool>>(false);
  attach(std::make_shared<FakeDebuggee>(kModule,
                                        [gate, finished](VIVez::IPrinter* printer, const auto&) {
                                          gate->wait();
                                          printer->printLine("late");
                                          *finished = true;
                                        }));
  const int fd = connectTo(path());
  ASSERT_GE(fd, 0);
  sendBytes(fd, commandFrame({"--module", kModule}, 30000));
  // The command has returned once its trailer arrives; its worker waits.
  std::string received;
  char buffer[4096];
  pollfd entry{fd, POLLIN, 0};
  while (received.find("---") == std::string::npos &&
         ::poll(&entry, 1, static_cast<int>(kPatience.count() * 1000)) == 1) {
    const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0) break;
    received.append(buffer, static_cast<size_t>(n));
  }
  ASSERT_NE(received.find("---"), std::string::npos);
  std::thread opener([gate] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    gate->open();
  });
  mEndpoint->stop();
  EXPECT_TRUE(finished->load()) << "stop() returned while a worker still held the reply";
  opener.join();
  ::close(fd);
}

TEST_F(EndpointTest, ARequestSentAByteAtATimeIsServed) {
  const int fd = connectTo(path());
  ASSERT_GE(fd, 0);
  for (const char byte : commandFrame({"--help"})) {
    sendBytes(fd, std::string(1, byte));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const Reply reply = readReply(fd);
  ::close(fd);
  ASSERT_TRUE(reply.finalFlags) << reply.error.value_or("");
  EXPECT_EQ(*reply.finalFlags, 0);
}

TEST_F(EndpointTest, AConnectionStillSendingAtStopIsToldSo) {
  const int fd = connectTo(path());
  ASSERT_GE(fd, 0);
  sendBytes(fd, commandFrame({"--help"}).substr(0, 5));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // accepted
  mEndpoint->stop();
  const Reply reply = readReply(fd);
  ::close(fd);
  ASSERT_TRUE(reply.error);
  EXPECT_EQ(*reply.error, "the endpoint is stopping");
  EXPECT_TRUE(reply.closed) << "one error record, then the connection closes";
}

TEST(EndpointStopTest, StopClosesEveryDescriptorTheEndpointOpened) {
  const auto open = [] {
    int count = 0;
    for (int fd = 0; fd < 4096; ++fd) count += ::fcntl(fd, F_GETFD) >= 0 ? 1 : 0;
    return count;
  };
  TempDirectory directory;
  const int before = open();
  std::string error;
  auto endpoint = DebugEndpoint::start({directory.path()}, &error);
  ASSERT_TRUE(endpoint) << error;
  EXPECT_TRUE(roundTrip(endpoint->socketPath(), commandFrame({"--help"})).finalFlags);
  endpoint->stop();
  EXPECT_EQ(open(), before) << "stop() left descriptors open";
}

TEST_F(EndpointTest, ARequestOfMoreModuleGroupsThanTheBoundIsRefusedAndRunsNothing) {
  Slow slow;
  attach(slow.debuggee);
  const Reply refused =
      roundTrip(path(), commandFrame(groups(DebugEndpoint::kMaxModuleGroups + 1)));
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(*refused.error, "bad request: more than " +
                                std::to_string(DebugEndpoint::kMaxModuleGroups) +
                                " --module groups");
  EXPECT_EQ(slow.runs->load(), 0);
  const Reply served = roundTrip(path(), commandFrame(groups(2)));
  ASSERT_TRUE(served.finalFlags);
  EXPECT_EQ(*served.finalFlags, 0);
  EXPECT_EQ(slow.runs->load(), 2);
}

TEST_F(EndpointTest, ConnectionsStillSendingTakeNoPlaceAndHaveABoundOfTheirOwn) {
  std::vector<int> silent;
  for (int i = 0; i < DebugEndpoint::kMaxSessions; ++i) {
    silent.push_back(connectTo(path()));
    ASSERT_GE(silent.back(), 0);
    sendBytes(silent.back(), commandFrame({"--module", kModule}).substr(0, 5));  // never whole
  }
  const Reply served = roundTrip(path(), commandFrame({"--module", kModule}));
  ASSERT_TRUE(served.finalFlags) << served.error.value_or("");
  EXPECT_EQ(*served.finalFlags, 0);

  while (silent.size() < static_cast<size_t>(DebugEndpoint::kMaxReceiving)) {
    silent.push_back(connectTo(path()));
    ASSERT_GE(silent.back(), 0);
  }
  const Reply busy = roundTrip(path(), commandFrame({"--module", kModule}));
  ASSERT_TRUE(busy.error);
  EXPECT_EQ(*busy.error, "busy: " + std::to_string(DebugEndpoint::kMaxReceiving) +
                             " connections are sending their requests");
  EXPECT_TRUE(busy.closed) << "the busy answer is all it gets";
  // Each is given up on after the deadline, and frees its room.
  for (const int fd : silent) {
    const Reply late = readReply(fd);
    ::close(fd);
    ASSERT_TRUE(late.error);
    EXPECT_THAT(*late.error, HasSubstr("not complete within 2 s"));
  }
  EXPECT_TRUE(roundTrip(path(), commandFrame({"--module", kModule})).finalFlags);
}

// ---------------------------------------------------------------------------
// Logging inside the host

TEST_F(EndpointTest, ALogCallThatBlocksHoldsNoReplyAndStopStillReturns) {
  // The host's log blocks (stderr a full pipe, before the stand-in wrote
  // without waiting) on the warning of a reply that starts dropping.
  const auto blocked = std::make_shared<Gate>();
  orbcam::host::setAndroidLogHook([blocked](int, const std::string&, const std::string& text) {
    if (text.find("dropping further output") != std::string::npos) blocked->wait();
  });
  Flood flood;
  attach(flood.debuggee);
  const int lazy = connectTo(path());
  ASSERT_GE(lazy, 0);
  sendBytes(lazy, commandFrame({"--module", kModule, "--flood"}));
  ASSERT_TRUE(blocked->waitForWaiters(1));
  // Meanwhile others are served, and stop returns.
  const Reply listing = roundTrip(path(), listingFrame());
  EXPECT_TRUE(listing.finalFlags);
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    mEndpoint->stop();
    stopped = true;
  });
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (!stopped && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(stopped.load()) << "stop waited for a log call";
  blocked->open();
  stopper.join();
  ::close(lazy);
  EXPECT_TRUE(flood.waitDone());
}

// In a child that became the user nobody, async-signal-safe calls only:
// `count` clients connect to `address` one after the other, and each reads
// until its connection is closed. The child ends with 101 where one cannot
// connect.
void connectOneAfterTheOther(const sockaddr_un& address, int count) {
  for (int i = 0; i < count; ++i) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
      ::_exit(101);
    }
    char buffer[256];
    while (::recv(fd, buffer, sizeof(buffer), 0) > 0) {
    }
    ::close(fd);
  }
}

// How `child` ended: its exit status, or -1 where it did not exit.
int exitStatusOf(pid_t child) {
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST_F(EndpointTest, RefusalsOfAnotherUserAreLoggedAtABoundedRate) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run a client of another uid";
  ASSERT_EQ(::chmod(mDirectory.path().c_str(), 0711), 0);
  ASSERT_EQ(::chmod(path().c_str(), 0666), 0);
  constexpr int kClients = 200;
  const sockaddr_un address = orbcam::base::socketAddress(path());
  const pid_t child = ::fork();
  if (child == 0) {
    // Only async-signal-safe calls.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(100);
    connectOneAfterTheOther(address, kClients);
    ::_exit(0);
  }
  ASSERT_EQ(exitStatusOf(child), 0);
  // Every refusal is accounted for: logged one by one, or counted in a
  // line once the second is over.
  const auto accounted = [this](int* lines) {
    int total = 0;
    *lines = 0;
    for (const std::string& text : mLog.androidTexts()) {
      unsigned long long more = 0;
      if (text.find("refused a connection from") != std::string::npos) {
        ++total;
        ++*lines;
      } else if (const size_t at = text.find("refused ");
                 at != std::string::npos &&
                 std::sscanf(text.c_str() + at, "refused %llu more connections of other users",
                             &more) == 1) {
        total += static_cast<int>(more);
        ++*lines;
      }
    }
    return total;
  };
  int lines = 0;
  const auto deadline = Clock::now() + kPatience;
  while (accounted(&lines) < kClients && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(accounted(&lines), kClients);
  // Nothing is counted twice at the next look; a burst logs a few lines one
  // by one, in one or two seconds, and the rest in a count.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(accounted(&lines), kClients);
  const int single = logged("refused a connection from");
  EXPECT_GE(single, 5);
  EXPECT_LE(single, 10);
  EXPECT_LE(lines, 12);
}

TEST_F(EndpointTest, RefusalsAreLoggedOneByOneAgainInTheNextSecond) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run a client of another uid";
  ASSERT_EQ(::chmod(mDirectory.path().c_str(), 0711), 0);
  ASSERT_EQ(::chmod(path().c_str(), 0666), 0);
  // Two bursts of refused clients, each one more than a second's lines, the
  // second well after the first one's second is over.
  constexpr int kBurst = 6;
  const sockaddr_un address = orbcam::base::socketAddress(path());
  const pid_t child = ::fork();
  if (child == 0) {
    // Only async-signal-safe calls.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(100);
    connectOneAfterTheOther(address, kBurst);
    const timespec pause{1, 300 * 1000 * 1000};
    ::nanosleep(&pause, nullptr);
    connectOneAfterTheOther(address, kBurst);
    ::_exit(0);
  }
  ASSERT_EQ(exitStatusOf(child), 0);
  // Each burst's second ends with the count of the one not logged.
  const auto deadline = Clock::now() + kPatience;
  while (logged("refused 1 more connections of other users") < 2 && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(logged("refused a connection from"), 2 * (kBurst - 1));
  EXPECT_EQ(logged("refused 1 more connections of other users"), 2);
}

TEST_F(EndpointTest, EachLookAtTheSocketStartsTheNextSecondOfRefusals) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run a client of another uid";
  ASSERT_EQ(::chmod(mDirectory.path().c_str(), 0711), 0);
  // The endpoint looks at its socket file once a second, and ends the
  // second of refusals at the same look: a file removed is made again at
  // it, which shows the test when a second begins. A burst of refused
  // clients just after each of three looks in a row is logged one by one
  // each time, one more than a second's lines, and the one over counted.
  constexpr int kBurst = 6;
  constexpr int kBursts = 3;
  int command[2];
  int done[2];
  ASSERT_EQ(::pipe2(command, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(done, O_CLOEXEC), 0);
  const sockaddr_un address = orbcam::base::socketAddress(path());
  const pid_t child = ::fork();
  if (child == 0) {
    // Only async-signal-safe calls.
    ::close(command[1]);
    ::close(done[0]);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(100);
    char go = 0;
    while (::read(command[0], &go, 1) == 1) {
      connectOneAfterTheOther(address, kBurst);
      if (::write(done[1], &go, 1) != 1) ::_exit(102);
    }
    ::_exit(0);
  }
  ::close(command[0]);
  ::close(done[1]);
  // The child ends once its command pipe closes, also when the test fails.
  struct Child {
    ~Child() {
      ::close(command);
      ::close(done);
      ::waitpid(pid, nullptr, 0);
    }
    pid_t pid;
    int command;
    int done;
  } running{child, command[1], done[0]};
  const auto deadline = Clock::now() + kPatience;
  for (int burst = 0; burst < kBursts; ++burst) {
    SCOPED_TRACE("burst " + std::to_string(burst));
    ASSERT_EQ(::unlink(path().c_str()), 0);
    struct stat info {};
    while (::lstat(path().c_str(), &info) != 0 && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(::chmod(path().c_str(), 0666), 0);
    const char go = 'b';
    ASSERT_EQ(::write(running.command, &go, 1), 1);
    char back = 0;
    ASSERT_EQ(::read(running.done, &back, 1), 1) << "the child could not connect";
  }
  while (logged("refused 1 more connections of other users") < kBursts && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(logged("refused a connection from"), kBursts * (kBurst - 1));
  EXPECT_EQ(logged("refused 1 more connections of other users"), kBursts);
}

// ---------------------------------------------------------------------------
// Descriptors of the host

// The open descriptors of this process below 3.
std::vector<int> standardDescriptorsOpen() {
  std::vector<int> open;
  for (int fd = 0; fd < 3; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0) open.push_back(fd);
  }
  return open;
}

double cpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Runs in a process started with stdin, stdout and stderr closed; reports
// through its exit status.
TEST(EndpointHostChild, WithoutStandardDescriptors) {
  ORBCAM_CHILD_ONLY("nostd");
  ASSERT_TRUE(standardDescriptorsOpen().empty());
  TempDirectory directory;
  std::string error;
  auto endpoint = DebugEndpoint::start({directory.path()}, &error);
  ASSERT_TRUE(endpoint) << error;
  EXPECT_TRUE(standardDescriptorsOpen().empty()) << "the endpoint took 0, 1 or 2";

  const auto gate = std::make_shared<Gate>();
  auto debuggee =
      std::make_shared<FakeDebuggee>(kModule, [gate](VIVez::IPrinter* printer, const auto&) {
        gate->wait();
        printer->printLine("served");
      });
  auto cookie = VIVez::IDebuggeeManager::get()->attach(debuggee, 0);
  // The connection the endpoint accepts must not take 0, 1 or 2: the
  // host's log lines would land in its reply.
  const int client = connectTo(endpoint->socketPath());
  ASSERT_GE(client, 3);
  sendBytes(client, commandFrame({"--module", kModule}));
  ASSERT_TRUE(gate->waitForWaiters(1));
  EXPECT_TRUE(standardDescriptorsOpen().empty()) << "a connection took 0, 1 or 2";
  __android_log_print(ANDROID_LOG_ERROR, "host", "a log line of the host");
  gate->open();
  const Reply reply = readReply(client);
  ::close(client);
  ASSERT_TRUE(reply.finalFlags);
  EXPECT_EQ(*reply.finalFlags, 0);
  EXPECT_THAT(reply.lines, ::testing::Contains(std::string("served")));

  // Idle after log lines of the host: the thread that accepts sleeps.
  __android_log_print(ANDROID_LOG_ERROR, "host", "another log line of the host");
  const double before = cpuSeconds();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_LT(cpuSeconds() - before, 0.5) << "a thread spins while idle";
  endpoint.reset();
}

TEST(EndpointHostTest, AProcessStartedWithoutStandardDescriptorsIsServedAndNothingSpins) {
  std::vector<std::string> words = orbcam::testing::emulatorWords();
  char self[4096] = {};
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof(self) - 1), 0);
  words.insert(words.end(), {self, "--gtest_filter=EndpointHostChild.WithoutStandardDescriptors"});
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    // Only async-signal-safe calls before the exec.
    ::setenv(orbcam::testing::kChildVariable, "nostd", 1);
    ::close(0);
    ::close(1);
    ::close(2);
    ::execvp(argv[0], argv.data());
    ::_exit(101);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's test failed";
}

// Fills every descriptor but one, for a client, which asks for a help;
// returns the reply. Nothing else is done at the limit, not even a check
// of the test's (a sanitizer may need a descriptor for it).
Reply askAtTheLimit(const std::string& socket) {
  std::vector<int> taken;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
  const bool atLimit = errno == EMFILE && !taken.empty();
  if (atLimit) {
    ::close(taken.back());
    taken.pop_back();
  }
  Reply reply;
  const int client = connectTo(socket);
  if (client >= 0) {
    sendBytes(client, commandFrame({"--help"}));
    pollfd entry{client, POLLIN, 0};
    // Without an answer in time, none.
    if (::poll(&entry, 1, 10000) == 1) reply = readReply(client);
    ::close(client);
  }
  for (const int fd : taken) ::close(fd);
  EXPECT_TRUE(atLimit);
  EXPECT_GE(client, 0);
  return reply;
}

TEST(EndpointHostChild, AtTheDescriptorLimit) {
  ORBCAM_CHILD_ONLY("fdlimit");
  TempDirectory directory;
  std::string error;
  auto endpoint = DebugEndpoint::start({directory.path()}, &error);
  ASSERT_TRUE(endpoint) << error;
  // A limit a little above what is open, as `ulimit -n` sets it.
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  int highest = 0;
  for (int fd = 0; fd < 4096; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0) highest = fd;
  }
  limit.rlim_cur = static_cast<rlim_t>(highest + 8);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);

  // A descriptor the endpoint holds for a moment (its look at the socket's
  // directory once a second) may come free after the table was filled: the
  // client is then served, and the table is filled again.
  const auto askUntilBusy = [&endpoint] {
    Reply reply;
    for (int attempt = 0; attempt < 3 && !reply.error; ++attempt) {
      reply = askAtTheLimit(endpoint->socketPath());
    }
    return reply;
  };
  const Reply busy = askUntilBusy();
  ASSERT_TRUE(busy.error) << "no answer at the descriptor limit";
  EXPECT_THAT(*busy.error, HasSubstr("busy"));
  // Served once descriptors are free; and busy again at the limit, so the
  // reserve was taken back.
  EXPECT_TRUE(roundTrip(endpoint->socketPath(), commandFrame({"--help"})).finalFlags);
  const Reply again = askUntilBusy();
  ASSERT_TRUE(again.error) << "no answer at the descriptor limit";
  EXPECT_THAT(*again.error, HasSubstr("busy"));
}

TEST(EndpointHostTest, AtTheDescriptorLimitANewClientIsAnsweredBusy) {
  // The undefined-behaviour sanitizer checks an object's dynamic type that
  // it has not met before by probing the memory through a pipe it makes on
  // the spot. At the descriptor limit no pipe can be made, and the check
  // reports the object as not of its type. Its runtime reads its options
  // only at its first report, at the limit too, so no suppression reaches
  // it. The other builds run this test.
  if (::dlsym(RTLD_DEFAULT, "__ubsan_handle_dynamic_type_cache_miss") != nullptr) {
    GTEST_SKIP() << "the undefined-behaviour sanitizer's type check needs descriptors of its own";
  }
  EXPECT_CHILD_PASSES("EndpointHostChild.AtTheDescriptorLimit", "fdlimit", "");
}

// ---------------------------------------------------------------------------
// Files and modes whatever the host

TEST(EndpointPlaceTest, WhatIsMadeIsOwnerOnlyWhateverTheUmask) {
  for (const mode_t mask : {mode_t{0}, mode_t{022}, mode_t{0277}, mode_t{0777}}) {
    SCOPED_TRACE("umask " + std::to_string(mask));
    TempDirectory parent;
    const std::string directory = parent.path() + "/made";
    std::string error;
    auto endpoint = startUnderUmask(directory, mask, &error);
    ASSERT_TRUE(endpoint) << error;
    EXPECT_EQ(modeOf(directory) & 07777, 0700u);
    EXPECT_EQ(modeOf(endpoint->socketPath()) & 07777, 0600u);
    EXPECT_TRUE(roundTrip(endpoint->socketPath(), commandFrame({"--help"})).finalFlags);
  }
}

// Runs `body` on a thread on which no file's mode can be changed by its
// name, as under a policy that forbids it; false where that cannot be set.
bool runWithoutModeChanges(const std::function<void()>& body) {
#ifdef SYS_chmod
  bool ran = false;
  const bool installed = orbcam::testing::runRefusing(
      SYS_chmod, EPERM, [&] { ran = orbcam::testing::runRefusing(SYS_fchmodat, EPERM, body); });
  return installed && ran;
#else
  return orbcam::testing::runRefusing(SYS_fchmodat, EPERM, body);
#endif
}

TEST(EndpointPlaceTest, TheSocketIsOwnerOnlyAsItIsBoundAndTheDirectoryAsItIsMade) {
  // No mode set later is needed for it: where it cannot be set, the socket
  // is still served owner-only, and a directory made is left owner-only
  // when its start fails for it.
  for (const mode_t mask : {mode_t{0}, mode_t{022}}) {
    SCOPED_TRACE("umask " + std::to_string(mask));
    ScopedLogCapture log(1, 2, 0);
    TempDirectory parent;
    const std::string existing = parent.path() + "/sockets";
    const std::string missing = parent.path() + "/made";
    ASSERT_EQ(::mkdir(existing.c_str(), 0700), 0);
    std::unique_ptr<DebugEndpoint> endpoint;
    std::unique_ptr<DebugEndpoint> made;
    std::string error;
    std::string madeError;
    const mode_t saved = ::umask(mask);
    const bool ran = runWithoutModeChanges([&] {
      endpoint = DebugEndpoint::start({existing}, &error);
      made = DebugEndpoint::start({missing}, &madeError);
    });
    ::umask(saved);
    if (!ran) GTEST_SKIP() << "no system call filter here";
    ASSERT_TRUE(endpoint) << error;
    struct stat info {};
    ASSERT_EQ(::lstat(endpoint->socketPath().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_TRUE(roundTrip(endpoint->socketPath(), commandFrame({"--help"})).finalFlags);
    EXPECT_FALSE(made);
    EXPECT_EQ(madeError, "cannot make " + missing + " owner-only: " + std::strerror(EPERM));
    ASSERT_EQ(::lstat(missing.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
  }
}

TEST(EndpointPlaceTest, AnExistingDirectoryIsUsedWithTheModeItHas) {
  // Others may be let in to reach the socket (its own mode keeps them out),
  // or to read the directory; the endpoint changes neither.
  for (const mode_t mode : {mode_t{0700}, mode_t{0711}, mode_t{0750}, mode_t{0755}}) {
    SCOPED_TRACE("mode " + std::to_string(mode));
    TempDirectory parent;
    const std::string directory = parent.path() + "/sockets";
    ASSERT_EQ(::mkdir(directory.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(directory.c_str(), mode), 0);
    std::string error;
    auto endpoint = DebugEndpoint::start({directory}, &error);
    ASSERT_TRUE(endpoint) << error;
    EXPECT_TRUE(roundTrip(endpoint->socketPath(), commandFrame({"--help"})).finalFlags);
    struct stat info {};
    ASSERT_EQ(::lstat(directory.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, mode);
    EXPECT_TRUE(orbcam::debug::endpoint::checkDirectory(directory, false, &error)) << error;
    ASSERT_EQ(::lstat(directory.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, mode);
  }
}

TEST(EndpointPlaceTest, ADirectoryUnderOneThatOthersCanWriteIsRefusedUnlessSticky) {
  // The one that others can write is the parent, or one further up.
  const struct {
    mode_t mode;
    bool sticky;
    int levelsUp;
  } cases[] = {{0777, false, 1}, {0770, false, 1}, {01777, true, 1}, {0777, false, 2}};
  for (const auto& one : cases) {
    SCOPED_TRACE("mode " + std::to_string(one.mode) + ", " + std::to_string(one.levelsUp) + " up");
    ScopedLogCapture log(1, 2, 0);
    TempDirectory top;
    const std::string shared = top.path() + "/shared";
    ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(shared.c_str(), one.mode), 0);
    std::string parent = shared;
    if (one.levelsUp == 2) {
      parent += "/own";
      ASSERT_EQ(::mkdir(parent.c_str(), 0755), 0);
    }
    const std::string directory = parent + "/sockets";
    ASSERT_EQ(::mkdir(directory.c_str(), 0700), 0);
    std::string error;
    auto endpoint = DebugEndpoint::start({directory}, &error);
    if (one.sticky) {
      EXPECT_TRUE(endpoint) << error;
      continue;
    }
    EXPECT_FALSE(endpoint);
    char mode[8];
    std::snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(one.mode));
    EXPECT_EQ(error, "refusing " + directory + ": " + shared +
                         " above it is writable by others and not sticky (mode " + mode + ")");
    EXPECT_FALSE(orbcam::debug::endpoint::checkDirectory(directory, false, &error));
  }
}

TEST(EndpointPlaceTest, TheSocketIsBoundInTheDirectoryThatWasCheckedEvenWhileItIsSwapped) {
  // A directory whose name flips between the real one and a symbolic link
  // to another, as a user who can write the parent could do: a socket is
  // made in the real one or not at all, never through the link.
  TempDirectory parent;
  const std::string real = parent.path() + "/d";
  const std::string away = parent.path() + "/away";
  const std::string link = parent.path() + "/link";
  const std::string other = parent.path() + "/other";
  ASSERT_EQ(::mkdir(real.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(other.c_str(), 0700), 0);
  ASSERT_EQ(::symlink(other.c_str(), link.c_str()), 0);
  ScopedLogCapture quiet(0, 0, 0);
  std::atomic<bool> done{false};
  std::thread flipper([&] {
    while (!done) {
      ::rename(real.c_str(), away.c_str());
      ::rename(link.c_str(), real.c_str());
      ::rename(real.c_str(), link.c_str());
      ::rename(away.c_str(), real.c_str());
    }
  });
  int bound = 0;
  bool leaked = false;
  for (int i = 0; i < 300 && !leaked; ++i) {
    std::string error;
    auto endpoint = DebugEndpoint::start({real}, &error);
    if (endpoint) ++bound;
    struct stat info {};
    leaked = ::lstat((other + "/" + ownSocketName()).c_str(), &info) == 0;
  }
  done = true;
  flipper.join();
  EXPECT_FALSE(leaked) << "a socket was made through the link";
  EXPECT_GT(bound, 0);
}

TEST_F(EndpointTest, ASocketFileThatIsNotTheOneBoundIsMadeAgainAndEachReplacementLoggedOnce) {
  const struct {
    const char* name;
    std::function<void(const std::string& socket, const std::string& directory)> replace;
  } replacements[] = {
      {"a FIFO",
       [](const std::string& socket, const std::string&) {
         ASSERT_EQ(::unlink(socket.c_str()), 0);
         ASSERT_EQ(::mkfifo(socket.c_str(), 0600), 0);
       }},
      {"a regular file",
       [](const std::string& socket, const std::string&) {
         ASSERT_EQ(::unlink(socket.c_str()), 0);
         const int fd = ::open(socket.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
         ASSERT_GE(fd, 0);
         ::close(fd);
       }},
      {"another socket",
       [](const std::string& socket, const std::string&) {
         ASSERT_EQ(::unlink(socket.c_str()), 0);
         const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         std::strncpy(address.sun_path, socket.c_str(), sizeof(address.sun_path) - 1);
         ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
         ::close(fd);
       }},
      {"its directory moved away",
       [](const std::string&, const std::string& directory) {
         ASSERT_EQ(::rename(directory.c_str(), (directory + "-moved").c_str()), 0);
       }},
      {"its directory replaced by another",
       [](const std::string&, const std::string& directory) {
         ASSERT_EQ(::rename(directory.c_str(), (directory + "-replaced").c_str()), 0);
         ASSERT_EQ(::mkdir(directory.c_str(), 0700), 0);
       }},
  };
  const auto madeAgain = [this] { return logged("made the socket " + path() + " again"); };
  int expected = 0;
  for (const auto& replacement : replacements) {
    SCOPED_TRACE(replacement.name);
    struct stat before {};
    ASSERT_EQ(::lstat(path().c_str(), &before), 0);
    replacement.replace(path(), mDirectory.path());
    ++expected;
    const auto deadline = Clock::now() + kPatience;
    struct stat now {};
    while (!(::lstat(path().c_str(), &now) == 0 && S_ISSOCK(now.st_mode) &&
             now.st_ino != before.st_ino && madeAgain() == expected) &&
           Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const auto logText = [this] {
      std::string text;
      for (const std::string& line : mLog.androidTexts()) text += line + "\n";
      return text;
    };
    ASSERT_TRUE(S_ISSOCK(now.st_mode)) << logText();
    EXPECT_EQ(now.st_mode & 07777, 0600u);
    EXPECT_EQ(madeAgain(), expected) << logText();
    const Reply reply = roundTrip(path(), commandFrame({"--help"}));
    EXPECT_TRUE(reply.finalFlags) << logText();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // two more looks
  EXPECT_EQ(madeAgain(), expected) << "each replacement logged once";
  for (const std::string& text : mLog.androidTexts()) {
    EXPECT_EQ(text.find("cannot make the socket"), std::string::npos) << text;
  }
  // Removed in place: a process that forks while its threads run can hang
  // in the child under user-mode emulation.
  std::error_code ignored;
  std::filesystem::remove_all(mDirectory.path() + "-moved", ignored);
  std::filesystem::remove_all(mDirectory.path() + "-replaced", ignored);
}

TEST_F(EndpointTest, AFileInTheSocketsPlaceThatCannotBeRemovedIsReportedWithWhy) {
  // A directory of the socket's name, which unlinking does not remove.
  ASSERT_EQ(::unlink(path().c_str()), 0);
  ASSERT_EQ(::mkdir(path().c_str(), 0700), 0);
  const auto failures = [this] {
    std::vector<std::string> found;
    for (const std::string& text : mLog.androidTexts()) {
      if (text.find("cannot make the socket") != std::string::npos) found.push_back(text);
    }
    return found;
  };
  const auto deadline = Clock::now() + kPatience;
  while (failures().empty() && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(failures().size(), 1u);
  EXPECT_THAT(failures()[0],
              HasSubstr("(it was replaced by another file): cannot remove " + path() + ": "));
  // Gone, the socket is made again.
  ASSERT_EQ(::rmdir(path().c_str()), 0);
  struct stat info {};
  while (!(::lstat(path().c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) &&
         Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(roundTrip(path(), commandFrame({"--help"})).finalFlags);
}

TEST_F(EndpointTest, StopLeavesTheLiveSocketOfAnotherThatTookThePlaceOfItsOwn) {
  // Another server's socket, bound at the path after the endpoint's was
  // removed: the endpoint does not take it over, and stop() leaves it.
  ASSERT_EQ(::unlink(path().c_str()), 0);
  const orbcam::base::UniqueFd other(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(other.valid());
  const sockaddr_un address = orbcam::base::socketAddress(path());
  ASSERT_EQ(::bind(other.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(other.get(), 4), 0);
  const auto refused = [this] {
    for (const std::string& text : mLog.androidTexts()) {
      if (text.find("another endpoint serves on it") != std::string::npos) return true;
    }
    return false;
  };
  const auto deadline = Clock::now() + kPatience;
  while (!refused() && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(refused());
  struct stat before {};
  ASSERT_EQ(::lstat(path().c_str(), &before), 0);
  mEndpoint->stop();
  struct stat after {};
  ASSERT_EQ(::lstat(path().c_str(), &after), 0) << "stop() removed another's socket";
  EXPECT_EQ(after.st_ino, before.st_ino);
  ASSERT_EQ(::unlink(path().c_str()), 0);
}

TEST_F(EndpointTest, StopTheSecondTimeDoesNothing) {
  // A debuggee that hangs holds its reply past the first stop(), which
  // waited its grace for it; the second, and the destructor, do not wait
  // again.
  const auto gate = std::make_shared<Gate>();
  attach(std::make_shared<FakeDebuggee>(kModule, [gate](VIVez::IPrinter* printer, const auto&) {
    gate->wait();
    printer->printLine("late");
  }));
  const int fd = connectTo(path());
  ASSERT_GE(fd, 0);
  sendBytes(fd, commandFrame({"--module", kModule}, 30000));
  ASSERT_TRUE(gate->waitForWaiters(1));
  mEndpoint->stop();
  const auto again = Clock::now();
  mEndpoint->stop();
  const auto second = Clock::now() - again;
  mEndpoint.reset();
  const auto destroyed = Clock::now() - again;
  gate->open();
  EXPECT_LT(second, DebugEndpoint::kStopGrace) << "the second stop() waited for the debuggee";
  EXPECT_LT(destroyed, DebugEndpoint::kStopGrace) << "the destructor waited for the debuggee";
  const Reply reply = readReply(fd);
  ::close(fd);
  ASSERT_TRUE(reply.finalFlags);
  EXPECT_NE(*reply.finalFlags & wire::kFinalStopped, 0);
}

}  // namespace
