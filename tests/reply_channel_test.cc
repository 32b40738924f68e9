// Copyright (c) 2026 The orbcam-debug Authors.
//
// The endpoint's reply channel on a socket pair, built from its source: the
// end of a reply, and the lines that come while it ends.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <host/Host.h>
#include <malloc.h>
#include <orbcam/debug/DebugWire.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ReplyChannel.h"
#include "TestSupport.h"
#include "WireClient.h"

namespace {

namespace wire = orbcam::debug::wire;
using orbcam::debug::ReplyChannel;
using orbcam::debug::ReplyFlusher;
using orbcam::testing::decodeWholeReply;
using orbcam::testing::fillSocket;
using orbcam::testing::Gate;
using orbcam::testing::kFillerRecordSize;
using orbcam::testing::readToEnd;
using orbcam::testing::ScopedLogCapture;
using orbcam::testing::WireReply;
using ::testing::HasSubstr;

constexpr std::chrono::milliseconds kPatience{30000};

class ReplyChannelTest : public ::testing::Test {
 protected:
  void SetUp() override { connect(); }
  void TearDown() override {
    if (mClient >= 0) ::close(mClient);
  }

  // A fresh pair of ends, for a test of several replies; the last channel
  // owns (and closed) the server's end.
  void connect() {
    if (mClient >= 0) ::close(mClient);
    int ends[2] = {-1, -1};
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    mClient = ends[0];
    mServer = ends[1];
  }

  // Reads to the end of the connection, which the reply's end closes (while
  // the channel still lives).
  std::string readAll() const {
    std::string bytes = readToEnd(mClient, kPatience);
    char probe = 0;
    EXPECT_EQ(::recv(mClient, &probe, 1, MSG_DONTWAIT), 0) << "the reply ended, its connection not";
    return bytes;
  }

  ScopedLogCapture mLog{1, 2, 0};
  int mClient = -1;
  int mServer = -1;  // the channel's
};

TEST_F(ReplyChannelTest, LinesThatComeWhileTheFinalRecordWaitsAreCountedInIt) {
  // One late line, and several; the records that come then are refused and
  // counted the same.
  const std::string afterEnd =
      "[DebugEndpoint] 2 lines were printed after the reply had ended; they were not sent";
  size_t replies = 0;
  for (const int late : {1, 5}) {
    SCOPED_TRACE(std::to_string(late) + " late");
    connect();
    ++replies;
    auto channel = std::make_shared<ReplyChannel>(mServer, nullptr);
    // A socket the client has not read: the end of the reply must wait.
    const size_t filled = fillSocket(mServer);
    ASSERT_GT(filled, 0u);
    channel->line("before", 6);
    std::thread sealer([&] { channel->seal(wire::kFinalStillRunning, true); });
    // Returns once the channel is sealed; its final record still waits.
    EXPECT_FALSE(channel->waitReleased(std::chrono::steady_clock::now() + kPatience));
    for (int i = 1; i < late; ++i) channel->line("late", 4);
    EXPECT_FALSE(channel->record(wire::encodeDebuggee(0, 1, 2, "VIVez::ULog")))
        << "a record taken while the reply ends";
    // The final record's first try finds no room before the client reads:
    // it is sent after "before", with the count as it is then.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const WireReply reply = decodeWholeReply(readAll());
    sealer.join();
    channel->line("after the end", 13);
    EXPECT_FALSE(channel->record(wire::encodeDebuggee(0, 1, 2, "VIVez::ULog")))
        << "a record taken after the reply ended";

    ASSERT_FALSE(reply.invalid) << *reply.invalid;
    ASSERT_TRUE(reply.finalFlags);
    EXPECT_EQ(*reply.finalFlags, wire::kFinalStillRunning | wire::kFinalDropped);
    EXPECT_EQ(reply.dropped, static_cast<uint64_t>(late))
        << "the lines that came while the final record waited";
    ASSERT_EQ(reply.lines.size(), filled + 1);
    EXPECT_EQ(reply.lines.back(), "before");

    // Lines after the final record cannot be in it: logged when the printer
    // goes.
    channel->printerReleased();
    const std::vector<std::string> texts = mLog.androidTexts();
    EXPECT_EQ(static_cast<size_t>(std::count(texts.begin(), texts.end(), afterEnd)), replies);
  }
}

TEST_F(ReplyChannelTest, AFinalRecordWithNothingBeforeItWaitsForTheClient) {
  // Everything went before; the socket is full when the reply ends, and
  // the client reads after a pause within the stall budget.
  auto channel = std::make_shared<ReplyChannel>(mServer, nullptr);
  const size_t filled = fillSocket(mServer);
  std::thread sealer([&] { channel->seal(0, true); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const WireReply reply = decodeWholeReply(readAll());
  sealer.join();
  ASSERT_FALSE(reply.invalid) << *reply.invalid;
  ASSERT_TRUE(reply.finalFlags) << "the final record did not wait for the client";
  EXPECT_EQ(*reply.finalFlags, 0);
  EXPECT_EQ(reply.lines.size(), filled);
}

TEST_F(ReplyChannelTest, AReplyThatGivesUpOnAStoppedClientCountsEveryRecordItDidNotDeliver) {
  auto channel = std::make_shared<ReplyChannel>(mServer, nullptr);
  const size_t filled = fillSocket(mServer);
  // A full batch of lines of many sizes: its printer waits for the client,
  // which takes nothing, until the stall budget is spent. Meanwhile another
  // printer adds lines to the next batch.
  uint64_t sent = 0;
  std::thread second([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    channel->line("meanwhile", 9);
    channel->line("meanwhile", 9);
    channel->line("", 0);  // a record of its header alone, last
  });
  // The batch ends with a record of its header alone that fills it exactly.
  const size_t beforeLast = ReplyChannel::kBatchSize - wire::kRecordHeaderSize;
  size_t batched = 0;
  for (int i = 0; batched + 2 * (wire::kRecordHeaderSize + 1000) < beforeLast; ++i) {
    const std::string line(static_cast<size_t>(100 + (i * 37) % 900), 'a');
    channel->line(line.data(), line.size());
    batched += wire::kRecordHeaderSize + line.size();
    ++sent;
  }
  const std::string filling(beforeLast - batched - wire::kRecordHeaderSize, 'z');
  channel->line(filling.data(), filling.size());
  channel->line("", 0);  // full: its printer waits
  sent += 2;
  second.join();
  sent += 3;
  // Dropping now, and said so at once, not at the end: lines and records
  // are counted at once.
  EXPECT_THAT(mLog.androidTexts(),
              ::testing::ElementsAre(
                  "[DebugEndpoint] the reader stopped reading; dropping further output"));
  channel->line("dropped", 7);
  EXPECT_TRUE(channel->record(wire::encodeDebuggee(0, 1, 2, "VIVez::ULog")));
  sent += 2;
  // The client reads again before the reply ends: first what the socket
  // held, then the rest.
  std::string bytes(filled * kFillerRecordSize, '\0');
  for (size_t got = 0; got < bytes.size();) {
    const ssize_t n = ::recv(mClient, bytes.data() + got, bytes.size() - got, 0);
    ASSERT_GT(n, 0);
    got += static_cast<size_t>(n);
  }
  channel->seal(0, true);
  const WireReply reply = decodeWholeReply(bytes + readAll());
  EXPECT_EQ(reply.lines.size(), filled) << "only what was in the socket before";
  ASSERT_FALSE(reply.invalid) << *reply.invalid;
  ASSERT_TRUE(reply.finalFlags);
  EXPECT_EQ(*reply.finalFlags, wire::kFinalDropped);
  EXPECT_EQ(reply.dropped, sent);
}

TEST_F(ReplyChannelTest, TheFlusherTriesAgainWhileAPrinterHoldsTheChannel) {
  // A printer waits in the write of a full batch for a client that does not
  // read yet; a line printed meanwhile is due while that write holds the
  // channel. The flusher must come back for it once the client reads.
  auto flusher = std::make_shared<ReplyFlusher>();
  ASSERT_TRUE(flusher->start());
  auto channel = std::make_shared<ReplyChannel>(mServer, flusher);
  fillSocket(mServer);
  std::thread printer([&] {
    const std::string line(1000, 'p');
    for (size_t batched = 0; batched < ReplyChannel::kBatchSize;
         batched += line.size() + wire::kRecordHeaderSize) {
      channel->line(line.data(), line.size());
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  channel->line("lone", 4);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // its flushes find the channel held
  std::string bytes;
  char chunk[65536];
  const std::string lone = wire::encodeRecord(wire::kRecordLine, "lone");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (bytes.find(lone) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd entry{mClient, POLLIN, 0};
    if (::poll(&entry, 1, 100) <= 0) continue;
    const ssize_t got = ::recv(mClient, chunk, sizeof(chunk), 0);
    if (got <= 0) break;
    bytes.append(chunk, static_cast<size_t>(got));
  }
  printer.join();
  EXPECT_NE(bytes.find(lone), std::string::npos) << "the line waited for the end";
  channel->seal(0, false);
  flusher->stop();
}

TEST_F(ReplyChannelTest, TheFlusherTriesAgainWhenTheClientHadNoRoom) {
  // The socket is full when the line is due; nothing more is printed. Once
  // the client reads, the flusher's next try sends it.
  auto flusher = std::make_shared<ReplyFlusher>();
  ASSERT_TRUE(flusher->start());
  auto channel = std::make_shared<ReplyChannel>(mServer, flusher);
  fillSocket(mServer);
  channel->line("lone", 4);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // tried, and found no room
  std::string bytes;
  char chunk[65536];
  const std::string lone = wire::encodeRecord(wire::kRecordLine, "lone");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (bytes.find(lone) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd entry{mClient, POLLIN, 0};
    if (::poll(&entry, 1, 100) <= 0) continue;
    const ssize_t got = ::recv(mClient, chunk, sizeof(chunk), 0);
    if (got <= 0) break;
    bytes.append(chunk, static_cast<size_t>(got));
  }
  EXPECT_NE(bytes.find(lone), std::string::npos) << "the line waited for the end";
  channel->seal(0, false);
  flusher->stop();
}

TEST_F(ReplyChannelTest, ABatchIsSentWhenFullAndAtTheEndWithoutAFlusher) {
  auto channel = std::make_shared<ReplyChannel>(mServer, nullptr);
  const std::string line(1000, 'x');
  const size_t record = wire::kRecordHeaderSize + line.size();
  // Short of a full batch by the smallest record (a line's header alone):
  // nothing sent yet.
  const size_t perBatch = ReplyChannel::kBatchSize / record;
  for (size_t i = 0; i < perBatch; ++i) channel->line(line.data(), line.size());
  const std::string rest(ReplyChannel::kBatchSize - perBatch * record - 2 * wire::kRecordHeaderSize,
                         'r');
  channel->line(rest.data(), rest.size());
  char probe[16];
  EXPECT_LT(::recv(mClient, probe, sizeof(probe), MSG_DONTWAIT | MSG_PEEK), 0)
      << "a batch short of full is held";
  // Exactly full.
  channel->line("", 0);
  pollfd entry{mClient, POLLIN, 0};
  EXPECT_EQ(::poll(&entry, 1, static_cast<int>(kPatience.count())), 1)
      << "a full batch is sent at once";
  channel->line("last", 4);
  channel->seal(0, true);
  const WireReply reply = decodeWholeReply(readAll());
  ASSERT_FALSE(reply.invalid) << *reply.invalid;
  ASSERT_TRUE(reply.finalFlags);
  EXPECT_EQ(*reply.finalFlags, 0);
  EXPECT_EQ(reply.dropped, 0u);
  ASSERT_EQ(reply.lines.size(), perBatch + 3);
  EXPECT_EQ(reply.lines[perBatch], rest);
  EXPECT_EQ(reply.lines.back(), "last");
}

TEST_F(ReplyChannelTest, ALineCutByAStalledClientArrivesWholeAndTheFinalRecordCountsTheRest) {
  // A line longer than the socket takes: the client stops reading inside
  // it, and the reply gives up; then no line more, or one, which is
  // dropped. The client reads everything before the end, and gets the rest
  // of the cut line and the count of what was dropped: none, or one.
  // What a socket like this one takes of a long write at once: the line is
  // half as long again, so that it is cut and its rest fits once the client
  // has read.
  const size_t capacity = orbcam::testing::socketCapacity();
  ASSERT_GT(capacity, 0u);
  ASSERT_LT(capacity + capacity / 2, wire::kMaxLineSize);
  const std::string cut(capacity + capacity / 2, 'c');
  for (const uint64_t dropped : {0u, 1u}) {
    SCOPED_TRACE(std::to_string(dropped) + " dropped");
    connect();
    auto channel = std::make_shared<ReplyChannel>(mServer, nullptr);
    channel->line(cut.data(), cut.size());  // returns once the stall budget is spent
    if (dropped > 0) channel->line("dropped", 7);
    std::string bytes = orbcam::testing::readAvailable(mClient);
    ASSERT_GT(bytes.size(), 0u);
    ASSERT_LT(bytes.size(), cut.size()) << "the socket took the whole line";
    channel->seal(0, true);
    const WireReply reply = decodeWholeReply(bytes + readAll());
    ASSERT_FALSE(reply.invalid) << *reply.invalid;
    ASSERT_TRUE(reply.finalFlags) << "the reply ended without its final record";
    EXPECT_EQ(*reply.finalFlags, dropped > 0 ? wire::kFinalDropped : 0);
    EXPECT_EQ(reply.dropped, dropped);
    ASSERT_EQ(reply.lines.size(), 1u);
    EXPECT_TRUE(reply.lines[0] == cut) << "the cut line did not arrive whole";
  }
}

// Fills the socket `fd` sends on, as fillSocket() does, and has the client
// `peer` read one filler record back: the socket then takes one piece of a
// long write at once and no more. Returns how many filler records are left
// in it; `*piece` gets the size of such a piece, measured on a pair of its
// own.
size_t fillLeavingOnePiece(int fd, int peer, size_t* piece) {
  *piece = 0;
  int ends[2] = {-1, -1};
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return 0;
  fillSocket(ends[1]);
  char filler[kFillerRecordSize];
  const std::string big(size_t{1} << 20, 'b');
  if (::recv(ends[0], filler, sizeof(filler), MSG_WAITALL) ==
      static_cast<ssize_t>(sizeof(filler))) {
    const ssize_t taken = ::send(ends[1], big.data(), big.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (taken > 0) *piece = static_cast<size_t>(taken);
  }
  ::close(ends[0]);
  ::close(ends[1]);
  const size_t filled = fillSocket(fd);
  if (filled == 0 ||
      ::recv(peer, filler, sizeof(filler), MSG_WAITALL) != static_cast<ssize_t>(sizeof(filler))) {
    return 0;
  }
  return filled - 1;
}

TEST_F(ReplyChannelTest, AFinalRecordCutByAClientWithLittleRoomArrivesWhole) {
  // The socket takes the reply's line and the first bytes of the final
  // record; the rest of the final record waits for the client to read.
  for (const size_t into : {size_t{1}, size_t{7}, wire::encodeFinal(0, 0).size() - 1}) {
    SCOPED_TRACE(std::to_string(into) + " bytes of the final record at once");
    connect();
    size_t piece = 0;
    const size_t filled = fillLeavingOnePiece(mServer, mClient, &piece);
    ASSERT_GT(filled, 0u);
    ASSERT_GT(piece, wire::kRecordHeaderSize + into);
    ASSERT_LT(piece, ReplyChannel::kBatchSize) << "the line would not wait for the end";
    auto channel = std::make_shared<ReplyChannel>(mServer, nullptr);
    const std::string line(piece - into - wire::kRecordHeaderSize, 'l');
    channel->line(line.data(), line.size());
    std::thread sealer([&] { channel->seal(wire::kFinalStillRunning, true); });
    // The client reads once the piece is there.
    const size_t atOnce = filled * kFillerRecordSize + piece;
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    int queued = 0;
    while (::ioctl(mClient, FIONREAD, &queued) == 0 && static_cast<size_t>(queued) < atOnce &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(static_cast<size_t>(queued), atOnce);
    const WireReply reply = decodeWholeReply(readAll());
    sealer.join();
    ASSERT_FALSE(reply.invalid) << *reply.invalid;
    ASSERT_TRUE(reply.finalFlags) << "the final record did not arrive whole";
    EXPECT_EQ(*reply.finalFlags, wire::kFinalStillRunning);
    EXPECT_EQ(reply.dropped, 0u);
    ASSERT_EQ(reply.lines.size(), filled + 1);
    EXPECT_TRUE(reply.lines.back() == line) << "the line did not arrive whole";
  }
}

TEST_F(ReplyChannelTest, ALineTheClientHadRoomForInPartArrivesWholeOnceItReads) {
  // The flusher sends what the socket takes of a line, and the rest once
  // the client has read; the end of the reply follows it.
  auto flusher = std::make_shared<ReplyFlusher>();
  ASSERT_TRUE(flusher->start());
  size_t piece = 0;
  const size_t filled = fillLeavingOnePiece(mServer, mClient, &piece);
  ASSERT_GT(filled, 0u);
  ASSERT_LT(piece + 1000, ReplyChannel::kBatchSize);
  auto channel = std::make_shared<ReplyChannel>(mServer, flusher);
  const std::string line(piece + 1000, 'p');
  channel->line(line.data(), line.size());
  // The client reads once the piece is there, and on until the line is.
  const size_t lineEnd = filled * kFillerRecordSize + wire::kRecordHeaderSize + line.size();
  std::string bytes;
  char chunk[65536];
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  int queued = 0;
  while (::ioctl(mClient, FIONREAD, &queued) == 0 &&
         static_cast<size_t>(queued) < filled * kFillerRecordSize + piece &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  while (bytes.size() < lineEnd && std::chrono::steady_clock::now() < deadline) {
    pollfd entry{mClient, POLLIN, 0};
    if (::poll(&entry, 1, 100) <= 0) continue;
    const ssize_t got = ::recv(mClient, chunk, sizeof(chunk), 0);
    if (got <= 0) break;
    bytes.append(chunk, static_cast<size_t>(got));
  }
  EXPECT_EQ(bytes.size(), lineEnd) << "the rest of the line did not follow, or more than it";
  channel->seal(0, true);
  flusher->stop();
  const WireReply reply = decodeWholeReply(bytes + readAll());
  ASSERT_FALSE(reply.invalid) << *reply.invalid;
  ASSERT_TRUE(reply.finalFlags);
  EXPECT_EQ(*reply.finalFlags, 0);
  ASSERT_EQ(reply.lines.size(), filled + 1);
  EXPECT_TRUE(reply.lines.back() == line) << "the line did not arrive whole";
}

TEST_F(ReplyChannelTest, AReplyThatGivesUpAtTheEndOfARecordCountsOnlyTheRecordsAfterIt) {
  // A full batch whose first record is exactly what the socket takes at
  // once: that record arrives, the client reads nothing more within the
  // stall budget, and only the second record is counted as dropped.
  size_t piece = 0;
  const size_t filled = fillLeavingOnePiece(mServer, mClient, &piece);
  ASSERT_GT(filled, 0u);
  ASSERT_GT(piece, wire::kRecordHeaderSize);
  ASSERT_LT(piece, ReplyChannel::kBatchSize);
  auto channel = std::make_shared<ReplyChannel>(mServer, nullptr);
  const std::string first(piece - wire::kRecordHeaderSize, '1');
  const std::string second(ReplyChannel::kBatchSize - piece, '2');
  channel->line(first.data(), first.size());
  channel->line(second.data(), second.size());  // full: waits, then gives up
  EXPECT_THAT(mLog.androidTexts(),
              ::testing::ElementsAre(
                  "[DebugEndpoint] the reader stopped reading; dropping further output"));
  const std::string bytes = orbcam::testing::readAvailable(mClient);
  channel->seal(0, true);
  const WireReply reply = decodeWholeReply(bytes + readAll());
  ASSERT_FALSE(reply.invalid) << *reply.invalid;
  ASSERT_TRUE(reply.finalFlags);
  EXPECT_EQ(*reply.finalFlags, wire::kFinalDropped);
  EXPECT_EQ(reply.dropped, 1u) << "the record that arrived was counted as dropped";
  ASSERT_EQ(reply.lines.size(), filled + 1);
  EXPECT_TRUE(reply.lines.back() == first);
}

TEST_F(ReplyChannelTest, AnErrorEndsTheReplyAfterItsLinesAndWhatComesLaterIsLogged) {
  auto channel = std::make_shared<ReplyChannel>(mServer, nullptr);
  channel->line("first", 5);
  channel->line("second", 6);
  channel->sealWithError("it failed");
  channel->line("later", 5);
  EXPECT_FALSE(channel->record(wire::encodeDebuggee(0, 1, 2, "VIVez::ULog")));
  const WireReply reply = decodeWholeReply(readAll());
  ASSERT_FALSE(reply.invalid) << *reply.invalid;
  EXPECT_EQ(reply.lines, (std::vector<std::string>{"first", "second"}));
  ASSERT_TRUE(reply.error);
  EXPECT_EQ(*reply.error, "it failed");
  EXPECT_FALSE(reply.finalFlags);
  // The end is the error: a second end changes nothing.
  channel->seal(0, true);
  channel->printerReleased();
  EXPECT_THAT(mLog.androidTexts(),
              ::testing::ElementsAre("[DebugEndpoint] 2 lines were printed after the reply had "
                                     "ended; they were not sent"));
}

TEST_F(ReplyChannelTest, TheFlusherSendsALoneLineWithoutWaitingForTheEnd) {
  auto flusher = std::make_shared<ReplyFlusher>();
  ASSERT_TRUE(flusher->start());
  auto channel = std::make_shared<ReplyChannel>(mServer, flusher);
  // Long enough for the flusher to have gone to sleep: the line wakes it.
  std::this_thread::sleep_for(ReplyFlusher::kLinger * 3);
  channel->line("alone", 5);
  pollfd entry{mClient, POLLIN, 0};
  ASSERT_EQ(::poll(&entry, 1, static_cast<int>(kPatience.count())), 1);
  char bytes[64];
  const ssize_t got = ::recv(mClient, bytes, sizeof(bytes), 0);
  EXPECT_EQ(std::string(bytes, got > 0 ? static_cast<size_t>(got) : 0),
            wire::encodeRecord(wire::kRecordLine, "alone"));
  channel->seal(0, true);
  flusher->stop();
}

TEST_F(ReplyChannelTest, OnlyLinesAfterTheEndAreLoggedWhenThePrinterGoes) {
  // None (the usual end: the printer goes first, or nothing comes after
  // the final record), one, and two.
  const struct {
    bool releasedFirst;
    int after;
    const char* logged;
  } cases[] = {
      {true, 0, nullptr},
      {false, 0, nullptr},
      {false, 1,
       "[DebugEndpoint] 1 lines were printed after the reply had ended; they were not sent"},
      {false, 2,
       "[DebugEndpoint] 2 lines were printed after the reply had ended; they were not sent"},
  };
  for (const auto& one : cases) {
    SCOPED_TRACE(std::to_string(one.after) + " after, released " +
                 (one.releasedFirst ? "first" : "last"));
    connect();
    const size_t before = mLog.androidTexts().size();
    auto channel = std::make_shared<ReplyChannel>(mServer, nullptr);
    channel->line("only", 4);
    if (one.releasedFirst) {
      channel->printerReleased();
      EXPECT_TRUE(channel->waitReleased(std::chrono::steady_clock::now() + kPatience));
    }
    channel->seal(0, true);
    for (int i = 0; i < one.after; ++i) channel->line("after", 5);
    if (!one.releasedFirst) channel->printerReleased();
    const WireReply reply = decodeWholeReply(readAll());
    ASSERT_FALSE(reply.invalid) << *reply.invalid;
    ASSERT_TRUE(reply.finalFlags);
    EXPECT_EQ(*reply.finalFlags, 0);
    EXPECT_EQ(reply.dropped, 0u);
    EXPECT_EQ(reply.lines, std::vector<std::string>{"only"});
    const std::vector<std::string> texts = mLog.androidTexts();
    const std::vector<std::string> logged(texts.begin() + static_cast<long>(before), texts.end());
    if (one.logged == nullptr) {
      EXPECT_THAT(logged, ::testing::IsEmpty());
    } else {
      EXPECT_THAT(logged, ::testing::ElementsAre(one.logged));
    }
  }
}

// The heap in use, as the main arena reports it.
[[maybe_unused]] size_t heapInUse() {
  const struct mallinfo2 info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
}

// Counts what arrives on `fd` until it closes, keeping none of it.
class DiscardingReader {
 public:
  explicit DiscardingReader(int fd)
      : mThread([this, fd] {
          char chunk[65536];
          pollfd entry{fd, POLLIN, 0};
          for (ssize_t n; ::poll(&entry, 1, static_cast<int>(kPatience.count())) > 0 &&
                          (n = ::recv(fd, chunk, sizeof(chunk), 0)) > 0;) {
            mBytes += static_cast<size_t>(n);
          }
        }) {}
  ~DiscardingReader() {
    if (mThread.joinable()) mThread.join();
  }
  DiscardingReader(const DiscardingReader&) = delete;
  DiscardingReader& operator=(const DiscardingReader&) = delete;

  size_t join() {
    mThread.join();
    return mBytes;
  }

 private:
  size_t mBytes = 0;
  std::thread mThread;
};

TEST_F(ReplyChannelTest, WhatWasSentIsNotKeptAndALongLineLeavesNoLargeBufferBehind) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator does not report to mallinfo2";
#else
  // Without a flusher every batch goes from this thread, so its buffers are
  // in this thread's arena, the main one, which mallinfo2 reports.
  auto channel = std::make_shared<ReplyChannel>(mServer, nullptr);
  DiscardingReader reader(mClient);
  const std::string line(1000, 'x');
  const size_t record = wire::kRecordHeaderSize + line.size();
  const std::string longLine(size_t{512} * 1024, 'l');
  channel->line(line.data(), line.size());
  const size_t before = heapInUse();
  // A line of many batches, then many batches of short lines: all of it
  // goes to a client that reads, and none of it may stay behind.
  channel->line(longLine.data(), longLine.size());
  constexpr size_t kLines = 4000;
  for (size_t i = 0; i < kLines; ++i) channel->line(line.data(), line.size());
  // Two buffers stay, the batch and the one being written, each of at most
  // twice a batch; the long line's took more than both.
  const size_t after = heapInUse();
  EXPECT_LT(after, before + 5 * ReplyChannel::kBatchSize)
      << "the reply kept what it had sent, or the long line's buffer";
  channel->seal(0, true);
  EXPECT_EQ(reader.join(), (kLines + 1) * record + wire::kRecordHeaderSize + longLine.size() +
                               wire::encodeFinal(0, 0).size());
#endif
}

TEST_F(ReplyChannelTest, ALongLineThatWaitedBehindUnsentOutputLeavesNoLargeBufferBehind) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator does not report to mallinfo2";
#else
  // The client has no room when a line is due, so the flusher leaves it
  // unsent; a long line then joins it, and the client reads again. Lines of
  // many batches, and of more than two but fewer than three: both past the
  // size of a buffer that is kept, whose allowance the first has besides.
  const struct {
    size_t line;
    size_t allowed;
  } cases[] = {{size_t{512} * 1024, 5 * ReplyChannel::kBatchSize},
               {5 * ReplyChannel::kBatchSize / 2, ReplyChannel::kBatchSize}};
  for (const auto& one : cases) {
    SCOPED_TRACE(std::to_string(one.line) + " bytes");
    connect();
    auto flusher = std::make_shared<ReplyFlusher>();
    ASSERT_TRUE(flusher->start());
    auto channel = std::make_shared<ReplyChannel>(mServer, flusher);
    const size_t filled = fillSocket(mServer);
    channel->line("waiting", 7);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));  // tried, and found no room
    const std::string longLine(one.line, 'l');
    const size_t before = heapInUse();
    std::optional<DiscardingReader> reader;
    std::thread starter([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      reader.emplace(mClient);
    });
    channel->line(longLine.data(), longLine.size());  // waits for the client
    starter.join();
    channel->line("short", 5);
    const size_t after = heapInUse();
    EXPECT_LT(after, before + one.allowed) << "the long line's buffer stayed";
    channel->seal(0, true);
    EXPECT_EQ(reader->join(), filled * orbcam::testing::kFillerRecordSize +
                                  3 * wire::kRecordHeaderSize + 7 + longLine.size() + 5 +
                                  wire::encodeFinal(0, 0).size());
    flusher->stop();
  }
#endif
}

TEST_F(ReplyChannelTest, ALongLineTakenWhileTheReplyGivesUpLeavesNoLargeBufferBehind) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator does not report to mallinfo2";
#else
  // A printer waits in the write of a full batch for a client that reads
  // nothing more; meanwhile a line of more than two batches but fewer than
  // three joins the next batch, from this thread (the main arena), and its
  // printer waits behind the first. The reply gives up with that line
  // batched: it is counted as dropped, and its buffer is not kept.
  size_t piece = 0;
  const size_t filled = fillLeavingOnePiece(mServer, mClient, &piece);
  ASSERT_GT(filled, 0u);
  ASSERT_LT(piece, ReplyChannel::kBatchSize);
  auto channel = std::make_shared<ReplyChannel>(mServer, nullptr);
  const std::string line(1000, 'x');
  const size_t record = wire::kRecordHeaderSize + line.size();
  const size_t perBatch = ReplyChannel::kBatchSize / record;
  for (size_t i = 0; i < perBatch; ++i) channel->line(line.data(), line.size());
  const std::string longLine(5 * ReplyChannel::kBatchSize / 2, 'l');
  std::thread waiter([&] { channel->line(line.data(), line.size()); });  // full: waits
  // Once the socket holds a piece of the batch, the batch is being written.
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  int queued = 0;
  while (::ioctl(mClient, FIONREAD, &queued) == 0 &&
         static_cast<size_t>(queued) <= filled * kFillerRecordSize &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_GT(static_cast<size_t>(queued), filled * kFillerRecordSize);
  const size_t before = heapInUse();
  channel->line(longLine.data(), longLine.size());  // waits for the give-up
  const size_t after = heapInUse();
  waiter.join();
  EXPECT_LT(after, before + ReplyChannel::kBatchSize) << "the long line's buffer stayed";
  const std::string bytes = orbcam::testing::readAvailable(mClient);
  channel->seal(0, true);
  const WireReply reply = decodeWholeReply(bytes + readAll());
  ASSERT_FALSE(reply.invalid) << *reply.invalid;
  ASSERT_TRUE(reply.finalFlags);
  EXPECT_EQ(*reply.finalFlags, wire::kFinalDropped);
  ASSERT_GE(reply.lines.size(), filled);
  EXPECT_EQ(reply.dropped, perBatch + 2 - (reply.lines.size() - filled))
      << "every record is delivered or counted";
  EXPECT_NE(reply.lines.back(), longLine);
#endif
}

// The id of this process's one thread named `name`, once there is one
// (a thread names itself when it starts); -1 when there is none within
// kPatience, or more than one.
pid_t threadNamed(const std::string& name) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (true) {
    pid_t found = -1;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      std::ifstream comm(task.path() / "comm");
      std::string text;
      if (!std::getline(comm, text) || text != name) continue;
      if (found != -1) return -1;
      found = static_cast<pid_t>(std::stol(task.path().filename().string()));
    }
    if (found != -1 || std::chrono::steady_clock::now() >= deadline) return found;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// What a thread of this process has used so far: its context switches (a
// wake-up each, for a thread that waits) and its CPU time, in clock ticks.
struct ThreadUse {
  long switches = 0;
  std::chrono::milliseconds cpu{0};
};

ThreadUse threadUse(pid_t thread) {
  const std::string task = "/proc/self/task/" + std::to_string(thread);
  ThreadUse use;
  std::ifstream status(task + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.find("ctxt_switches:") != std::string::npos) {
      use.switches += std::stol(line.substr(line.find(':') + 1));
    }
  }
  std::ifstream statFile(task + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(statFile)),
                         std::istreambuf_iterator<char>());
  // After the name in parentheses: the state, then ten fields, then the
  // user and the system time.
  std::istringstream fields(stat.substr(stat.rfind(')') + 1));
  std::vector<std::string> words{std::istream_iterator<std::string>(fields),
                                 std::istream_iterator<std::string>()};
  if (words.size() > 12) {
    const long ticks = std::stol(words[11]) + std::stol(words[12]);
    use.cpu = std::chrono::milliseconds(ticks * 1000 / ::sysconf(_SC_CLK_TCK));
  }
  return use;
}

// The CPU time of this process so far.
std::chrono::microseconds processCpuTime() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return std::chrono::seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         std::chrono::microseconds(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

TEST_F(ReplyChannelTest, LinesThatTrickleInCostTheFlusherLittleCpu) {
  // A line every 10 ms for a second: the flusher never goes to sleep, and
  // waits between them rather than spinning. Measured with a wide margin.
  auto flusher = std::make_shared<ReplyFlusher>();
  ASSERT_TRUE(flusher->start());
  auto channel = std::make_shared<ReplyChannel>(mServer, flusher);
  DiscardingReader reader(mClient);
  const pid_t flusherThread = threadNamed("ocd-flusher");
  ASSERT_GT(flusherThread, 0) << "no thread named ocd-flusher";
  const ThreadUse flusherBefore = threadUse(flusherThread);
  const auto cpuBefore = processCpuTime();
  const auto wallBefore = std::chrono::steady_clock::now();
  constexpr size_t kLines = 100;
  for (size_t i = 0; i < kLines; ++i) {
    channel->line("trickle", 7);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const auto cpu = processCpuTime() - cpuBefore;
  const auto wall = std::chrono::steady_clock::now() - wallBefore;
  const ThreadUse flusherAfter = threadUse(flusherThread);
  channel->seal(0, true);
  EXPECT_EQ(reader.join(), kLines * (wire::kRecordHeaderSize + 7) + wire::encodeFinal(0, 0).size());
  flusher->stop();
  EXPECT_LT(cpu, wall / 2) << "the flusher spins between lines";
  // Nor while a line waits to be due.
  EXPECT_LT(flusherAfter.cpu - flusherBefore.cpu, wall / 10)
      << "the flusher spins until a line is due";
}

TEST_F(ReplyChannelTest, EachEndToAClientThatStoppedReadingLogsWhyItDrops) {
  for (const bool error : {false, true}) {
    SCOPED_TRACE(error ? "an error" : "the final record");
    connect();
    const size_t before = mLog.androidTexts().size();
    auto channel = std::make_shared<ReplyChannel>(mServer, nullptr);
    fillSocket(mServer);
    channel->line("waits", 5);
    if (error) {
      channel->sealWithError("it failed");
    } else {
      channel->seal(0, true);
    }
    const std::vector<std::string> texts = mLog.androidTexts();
    EXPECT_THAT(std::vector<std::string>(texts.begin() + static_cast<long>(before), texts.end()),
                ::testing::ElementsAre(
                    "[DebugEndpoint] the reader stopped reading; dropping further output"));
  }
}

TEST_F(ReplyChannelTest, TheFlusherLogsAReaderThatIsGoneWithoutHoldingTheReply) {
  // The log call blocks (as on a host whose stderr nobody reads); the reply
  // still ends meanwhile.
  const auto blocked = std::make_shared<Gate>();
  orbcam::host::setAndroidLogHook([blocked](int, const std::string&, const std::string& text) {
    if (text.find("dropping further output") != std::string::npos) blocked->wait();
  });
  auto flusher = std::make_shared<ReplyFlusher>();
  ASSERT_TRUE(flusher->start());
  auto channel = std::make_shared<ReplyChannel>(mServer, flusher);
  ::close(mClient);
  mClient = -1;
  channel->line("nobody", 6);
  ASSERT_TRUE(blocked->waitForWaiters(1)) << "the flusher did not say that it drops";
  std::atomic<bool> sealed{false};
  std::thread sealer([&] {
    channel->seal(0, true);
    sealed = true;
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!sealed && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(sealed.load()) << "the reply waited for a log call";
  blocked->open();
  sealer.join();
  flusher->stop();
}

TEST_F(ReplyChannelTest, RecordsGoWholeAndInTheOrderTheyWereTaken) {
  // Lines of one byte and of none, and records of the listing and of notes,
  // among them.
  auto channel = std::make_shared<ReplyChannel>(mServer, nullptr);
  const std::string row = wire::encodeDebuggee(3, 4, 5, "VIVez::ULog");
  const std::string note = wire::encodeRecord(wire::kRecordNote, "a note");
  channel->line("first", 5);
  EXPECT_TRUE(channel->record(row));
  channel->line("x", 1);
  channel->line("", 0);
  EXPECT_TRUE(channel->record(note));
  channel->seal(0, true);
  EXPECT_EQ(readAll(), wire::encodeRecord(wire::kRecordLine, "first") + row +
                           wire::encodeRecord(wire::kRecordLine, "x") +
                           wire::encodeRecord(wire::kRecordLine, "") + note +
                           wire::encodeFinal(0, 0));
}

TEST_F(ReplyChannelTest, ALineLongerThanTheWireAllowsArrivesCutToTheLimit) {
  auto channel = std::make_shared<ReplyChannel>(mServer, nullptr);
  std::string bytes;
  std::thread reader([&] { bytes = readAll(); });
  const std::string longLine(wire::kMaxLineSize + 1000, 'L');
  channel->line(longLine.data(), longLine.size());
  channel->line("next", 4);
  channel->seal(0, true);
  reader.join();
  const WireReply reply = decodeWholeReply(bytes);
  ASSERT_FALSE(reply.invalid) << *reply.invalid;
  ASSERT_TRUE(reply.finalFlags);
  ASSERT_EQ(reply.lines.size(), 2u);
  EXPECT_TRUE(reply.lines[0] == longLine.substr(0, wire::kMaxLineSize)) << reply.lines[0].size();
  EXPECT_EQ(reply.lines[1], "next");
}

TEST_F(ReplyChannelTest, LinesToAClientThatStoppedReadingAreCountedWithoutBeingKept) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator does not report to mallinfo2";
#else
  auto channel = std::make_shared<ReplyChannel>(mServer, nullptr);
  const size_t filled = fillSocket(mServer);
  const std::string line(1000, 'd');
  const size_t record = wire::kRecordHeaderSize + line.size();
  // A full batch: its printer waits out the stall budget, and the reply
  // gives up.
  uint64_t sent = 0;
  for (size_t batched = 0; batched < ReplyChannel::kBatchSize; batched += record) {
    channel->line(line.data(), line.size());
    ++sent;
  }
  // Short of a batch, which would go (nowhere) at once.
  const size_t later = ReplyChannel::kBatchSize / record - 4;
  const size_t before = heapInUse();
  for (size_t i = 0; i < later; ++i) channel->line(line.data(), line.size());
  const size_t after = heapInUse();
  sent += later;
  EXPECT_LT(after, before + later * record / 4) << "the dropped lines were kept";
  // The client reads again; the end counts them all.
  std::string bytes(filled * kFillerRecordSize, '\0');
  for (size_t got = 0; got < bytes.size();) {
    const ssize_t n = ::recv(mClient, bytes.data() + got, bytes.size() - got, 0);
    ASSERT_GT(n, 0);
    got += static_cast<size_t>(n);
  }
  channel->seal(0, true);
  const WireReply reply = decodeWholeReply(bytes + readAll());
  ASSERT_FALSE(reply.invalid) << *reply.invalid;
  ASSERT_TRUE(reply.finalFlags);
  EXPECT_EQ(*reply.finalFlags, wire::kFinalDropped);
  EXPECT_EQ(reply.dropped, sent);
  EXPECT_EQ(reply.lines.size(), filled);
#endif
}

TEST_F(ReplyChannelTest, TheEndOfTheClientEndsTheWaitForThePrinterAndItsEndOfSendingDoesNot) {
  // A client that closed ends the reply (a command then stops) and the wait
  // for the printer; one that only shut down its sending side still reads
  // the reply, so the wait lasts to its deadline, asleep meanwhile.
  for (const bool closes : {true, false}) {
    SCOPED_TRACE(closes ? "closed" : "shut down for sending");
    connect();
    auto channel = std::make_shared<ReplyChannel>(mServer, nullptr);
    channel->line("only", 4);
    EXPECT_FALSE(channel->ended());
    if (closes) {
      ::close(mClient);
      mClient = -1;
    } else {
      ASSERT_EQ(::shutdown(mClient, SHUT_WR), 0);
    }
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + (closes ? kPatience : std::chrono::milliseconds(500));
    const auto cpuBefore = processCpuTime();
    EXPECT_FALSE(channel->waitReleased(deadline));
    const auto cpu = processCpuTime() - cpuBefore;
    const auto end = std::chrono::steady_clock::now();
    EXPECT_EQ(channel->ended(), closes);
    if (closes) {
      EXPECT_LT(end - start, kPatience / 2) << "the wait outlived the client";
    } else {
      EXPECT_GE(end, deadline) << "the wait ended early";
      EXPECT_LT(cpu, (end - start) / 2) << "the wait spins";
    }
    channel->seal(0, true);
    EXPECT_TRUE(channel->ended()) << "sealed";
    if (!closes) {
      const WireReply reply = decodeWholeReply(readAll());
      ASSERT_FALSE(reply.invalid) << *reply.invalid;
      EXPECT_EQ(reply.lines, std::vector<std::string>{"only"});
      ASSERT_TRUE(reply.finalFlags);
      EXPECT_EQ(*reply.finalFlags, 0);
    }
  }
}

// Waits for what arrives on `fd` next, and reads it; `*at` gets when it was
// there.
std::string nextArrival(int fd, std::chrono::steady_clock::time_point* at) {
  pollfd entry{fd, POLLIN, 0};
  if (::poll(&entry, 1, static_cast<int>(kPatience.count())) != 1) return {};
  *at = std::chrono::steady_clock::now();
  return orbcam::testing::readAvailable(fd);
}

TEST_F(ReplyChannelTest, TheFlusherHoldsALineForTheFlushDelaySoThatMoreCanJoinIt) {
  // Whether the line wakes the flusher or finds it lingering after work, it
  // goes no sooner than kFlushDelay - kEarly after it was taken.
  auto flusher = std::make_shared<ReplyFlusher>();
  ASSERT_TRUE(flusher->start());
  auto channel = std::make_shared<ReplyChannel>(mServer, flusher);
  for (const bool asleep : {true, false}) {
    SCOPED_TRACE(asleep ? "asleep" : "lingering");
    if (asleep) std::this_thread::sleep_for(ReplyFlusher::kLinger * 3);
    const auto taken = std::chrono::steady_clock::now();
    channel->line("held", 4);
    auto arrived = taken;
    EXPECT_EQ(nextArrival(mClient, &arrived), wire::encodeRecord(wire::kRecordLine, "held"));
    EXPECT_GE(arrived - taken, ReplyFlusher::kFlushDelay - ReplyFlusher::kEarly);
  }
  channel->seal(0, true);
  flusher->stop();
}

TEST_F(ReplyChannelTest, AnIdleFlusherSleepsUntilALineWakesItAndEndsFromThatSleep) {
  // After kLinger without work the flusher waits without a time limit: a
  // reply that stays open and quiet does not wake it, a line does, and its
  // end (without stop()) wakes it to end.
  auto flusher = std::make_shared<ReplyFlusher>();
  ASSERT_TRUE(flusher->start());
  auto channel = std::make_shared<ReplyChannel>(mServer, flusher);
  const pid_t thread = threadNamed("ocd-flusher");
  ASSERT_GT(thread, 0) << "no thread named ocd-flusher";
  auto arrived = std::chrono::steady_clock::now();
  channel->line("one", 3);
  EXPECT_EQ(nextArrival(mClient, &arrived), wire::encodeRecord(wire::kRecordLine, "one"));
  std::this_thread::sleep_for(ReplyFlusher::kLinger * 3);
  const ThreadUse before = threadUse(thread);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const ThreadUse after = threadUse(thread);
  // Lingering, it would wake 250 times.
  EXPECT_LT(after.switches - before.switches, 25) << "the idle flusher wakes";
  channel->line("two", 3);
  EXPECT_EQ(nextArrival(mClient, &arrived), wire::encodeRecord(wire::kRecordLine, "two"));
  std::this_thread::sleep_for(ReplyFlusher::kLinger * 3);
  channel->seal(0, true);
  channel.reset();
  flusher.reset();
}

TEST_F(ReplyChannelTest, EveryLineOfAPrinterThatRacesTheEndIsSentCountedOrLogged) {
  // A printer prints on while the reply ends: each of its lines arrives, is
  // counted in the final record, or is counted with the lines after the end
  // that its release logs. Many replies, so that lines fall in every part
  // of the end.
  constexpr uint64_t kLines = 400;
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    connect();
    const size_t logged = mLog.androidTexts().size();
    auto channel = std::make_shared<ReplyChannel>(mServer, nullptr);
    std::string bytes;
    std::thread reader([&] { bytes = readToEnd(mClient, kPatience); });
    std::atomic<uint64_t> printed{0};
    std::thread printer([&] {
      for (; printed < kLines; ++printed) channel->line("racing", 6);
      channel->printerReleased();
    });
    while (printed < kLines / 2) std::this_thread::yield();
    channel->seal(0, true);
    printer.join();
    reader.join();
    const WireReply reply = decodeWholeReply(bytes);
    ASSERT_FALSE(reply.invalid) << *reply.invalid;
    ASSERT_TRUE(reply.finalFlags);
    EXPECT_EQ(*reply.finalFlags, reply.dropped > 0 ? wire::kFinalDropped : 0);
    uint64_t afterEnd = 0;
    const std::vector<std::string> texts = mLog.androidTexts();
    for (size_t i = logged; i < texts.size(); ++i) {
      afterEnd += std::stoull(texts[i].substr(texts[i].find(']') + 2));
    }
    EXPECT_EQ(reply.lines.size() + reply.dropped + afterEnd, kLines);
    if (::testing::Test::HasFailure()) break;
  }
}

TEST_F(ReplyChannelTest, AReplyEndedWhileALineIsHalfSentEndsWithItsRestAndTheFinalRecord) {
  // The flusher sent what the socket took of a line and stops before the
  // rest; the client reads everything, and the end sends the rest of the
  // line and the final record.
  auto flusher = std::make_shared<ReplyFlusher>();
  ASSERT_TRUE(flusher->start());
  size_t piece = 0;
  const size_t filled = fillLeavingOnePiece(mServer, mClient, &piece);
  ASSERT_GT(filled, 0u);
  ASSERT_LT(piece + 1000, ReplyChannel::kBatchSize);
  auto channel = std::make_shared<ReplyChannel>(mServer, flusher);
  const std::string line(piece + 1000, 'h');
  channel->line(line.data(), line.size());
  const size_t atOnce = filled * kFillerRecordSize + piece;
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  int queued = 0;
  while (::ioctl(mClient, FIONREAD, &queued) == 0 && static_cast<size_t>(queued) < atOnce &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(static_cast<size_t>(queued), atOnce);
  flusher->stop();
  std::string bytes = orbcam::testing::readAvailable(mClient);
  ASSERT_EQ(bytes.size(), atOnce);
  channel->seal(0, true);
  const WireReply reply = decodeWholeReply(bytes + readAll());
  ASSERT_FALSE(reply.invalid) << *reply.invalid;
  ASSERT_TRUE(reply.finalFlags);
  EXPECT_EQ(*reply.finalFlags, 0);
  EXPECT_EQ(reply.dropped, 0u);
  ASSERT_EQ(reply.lines.size(), filled + 1);
  EXPECT_TRUE(reply.lines.back() == line) << "the line did not arrive whole";
}

}  // namespace
