// Copyright (c) 2026 The orbcam-debug Authors.
//
// The endpoint's descriptor writer, built from its source: its own copy of
// each kind of descriptor, the stall budget measured as time, the writes
// that never wait, and a writer that is closed or moved.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "FdWriter.h"
#include "SyscallRefusal.h"
#include "TestSupport.h"

namespace {

using orbcam::debug::FdWriter;
using orbcam::testing::ScopedLogCapture;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A generous bound for a promised time: a sanitizer on a loaded machine
// stretches every wait, never shortens one.
constexpr auto kMargin = std::chrono::seconds(10);
// What a timer may fire early by.
constexpr auto kEarly = milliseconds(20);

// A pipe, a socket pair, a raw terminal (whose writing end, the slave, the
// caller may have made non-blocking), or a pipe that the writer cannot open
// anew and so shares the caller's blocking description of.
enum class Channel { kPipe, kSocket, kTerminal, kNonBlockingTerminal, kPipeNotOpenedAnew };

const char* channelName(Channel channel) {
  switch (channel) {
    case Channel::kPipe: return "Pipe";
    case Channel::kSocket: return "Socket";
    case Channel::kTerminal: return "Terminal";
    case Channel::kNonBlockingTerminal: return "NonBlockingTerminal";
    case Channel::kPipeNotOpenedAnew: return "PipeNotOpenedAnew";
  }
  return "?";
}

// A writer of `fd` as `channel` has it: for kPipeNotOpenedAnew made where
// no file can be opened.
FdWriter writerFor(Channel channel, int fd, milliseconds budget) {
  if (channel != Channel::kPipeNotOpenedAnew) return FdWriter::duplicate(fd, budget);
  std::optional<FdWriter> writer;
  orbcam::testing::runRefusing(SYS_openat, EACCES,
                               [&] { writer.emplace(FdWriter::duplicate(fd, budget)); });
  if (!writer) writer.emplace(FdWriter::duplicate(-1, budget));
  return std::move(*writer);
}

// A reading end and a writing end of `channel`.
class Ends {
 public:
  explicit Ends(Channel channel) {
    int fds[2] = {-1, -1};
    if (channel == Channel::kPipe || channel == Channel::kPipeNotOpenedAnew) {
      EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    } else if (channel == Channel::kSocket) {
      EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    } else {
      fds[0] = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
      EXPECT_GE(fds[0], 0);
      EXPECT_EQ(::grantpt(fds[0]), 0);
      EXPECT_EQ(::unlockpt(fds[0]), 0);
      fds[1] = ::open(::ptsname(fds[0]), O_RDWR | O_NOCTTY | O_CLOEXEC |
                                             (channel == Channel::kTerminal ? 0 : O_NONBLOCK));
      termios mode{};
      if (fds[1] >= 0 && ::tcgetattr(fds[1], &mode) == 0) {
        ::cfmakeraw(&mode);
        ::tcsetattr(fds[1], TCSANOW, &mode);
      }
    }
    mRead = fds[0];
    mWrite = fds[1];
  }
  ~Ends() {
    closeRead();
    closeWrite();
  }
  Ends(const Ends&) = delete;
  Ends& operator=(const Ends&) = delete;

  int read() const { return mRead; }
  int write() const { return mWrite; }
  void closeRead() {
    if (mRead >= 0) ::close(mRead);
    mRead = -1;
  }
  void closeWrite() {
    if (mWrite >= 0) ::close(mWrite);
    mWrite = -1;
  }

  // Everything written so far: what is readable until nothing more comes
  // for a while (a terminal passes its output on a little later).
  std::string drain() const {
    std::string all;
    char buffer[65536];
    while (true) {
      pollfd entry{mRead, POLLIN, 0};
      if (::poll(&entry, 1, 50) <= 0 || (entry.revents & POLLIN) == 0) return all;
      const ssize_t n = ::read(mRead, buffer, sizeof(buffer));
      if (n <= 0) return all;
      all.append(buffer, static_cast<size_t>(n));
    }
  }

 private:
  int mRead = -1;
  int mWrite = -1;
};

// Fills the reader's room through `writer` without waiting, until it stays
// full (a terminal makes room again once it has passed output on); returns
// the bytes that went.
size_t fill(FdWriter& writer) {
  const std::string block(64 * 1024, 'f');
  size_t total = 0;
  size_t round = 0;
  do {
    round = 0;
    for (size_t written = block.size(); written == block.size();) {
      EXPECT_TRUE(writer.writeAvailable(block.data(), block.size(), &written));
      round += written;
    }
    total += round;
    std::this_thread::sleep_for(milliseconds(20));
  } while (round > 0);
  return total;
}

// Reads `fd` on a thread of its own: first waits `pause`, then reads up to
// `chunk` bytes at a time, waiting `every` after each read, until stopped
// or the writers are gone.
class Reader {
 public:
  Reader(int fd, milliseconds pause, size_t chunk, milliseconds every)
      : mThread([=, this] {
          if (!sleepUnlessStopped(pause)) return;
          std::string buffer(chunk, '\0');
          while (!mStop.load()) {
            pollfd entry{fd, POLLIN, 0};
            if (::poll(&entry, 1, 10) == 0) continue;
            const ssize_t n = ::read(fd, buffer.data(), buffer.size());
            if (n <= 0) return;
            mRead.fetch_add(static_cast<size_t>(n));
            if (!sleepUnlessStopped(every)) return;
          }
        }) {}
  ~Reader() {
    mStop.store(true);
    mThread.join();
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  size_t bytesRead() const { return mRead.load(); }

 private:
  bool sleepUnlessStopped(milliseconds time) {
    const auto until = Clock::now() + time;
    while (!mStop.load() && Clock::now() < until) {
      std::this_thread::sleep_for(std::min<Clock::duration>(until - Clock::now(), milliseconds(5)));
    }
    return !mStop.load();
  }

  std::atomic<bool> mStop{false};
  std::atomic<size_t> mRead{0};
  std::thread mThread;
};

class FdWriterTest : public ::testing::TestWithParam<Channel> {
 protected:
  void SetUp() override {
    if (GetParam() == Channel::kPipeNotOpenedAnew &&
        !orbcam::testing::runRefusing(SYS_openat, EACCES, [] {})) {
      GTEST_SKIP() << "no seccomp filter can be installed here";
    }
  }
  FdWriter writer(int fd, milliseconds budget) { return writerFor(GetParam(), fd, budget); }

  ScopedLogCapture mLog{1, 2, 0};
};

INSTANTIATE_TEST_SUITE_P(Channels, FdWriterTest,
                         ::testing::Values(Channel::kPipe, Channel::kSocket, Channel::kTerminal,
                                           Channel::kNonBlockingTerminal,
                                           Channel::kPipeNotOpenedAnew),
                         [](const auto& info) { return std::string(channelName(info.param)); });

TEST_P(FdWriterTest, WritesThroughItsOwnCloseOnExecDescriptorAndLeavesTheCallersFlags) {
  Ends ends(GetParam());
  ASSERT_GE(ends.write(), 0);
  const int callerFlags = ::fcntl(ends.write(), F_GETFL);
  FdWriter writer = this->writer(ends.write(), milliseconds(250));
  ASSERT_FALSE(writer.dropping());
  EXPECT_GT(writer.fd(), STDERR_FILENO);
  EXPECT_NE(writer.fd(), ends.write());
  EXPECT_NE(::fcntl(writer.fd(), F_GETFD) & FD_CLOEXEC, 0);
  // A pipe and a terminal are opened anew, non-blocking; anything else, and
  // a pipe that cannot be opened anew, shares the caller's description.
  const bool ownDescription =
      GetParam() != Channel::kSocket && GetParam() != Channel::kPipeNotOpenedAnew;
  EXPECT_EQ((::fcntl(writer.fd(), F_GETFL) & O_NONBLOCK) != 0,
            ownDescription || GetParam() == Channel::kNonBlockingTerminal);
  ends.closeWrite();

  size_t written = 0;
  EXPECT_TRUE(writer.write("one\n", 4, true, &written));
  EXPECT_EQ(written, 4u);
  EXPECT_EQ(ends.drain(), "one\n");
  Ends again(GetParam());
  const int flagsBefore = ::fcntl(again.write(), F_GETFL);
  {
    FdWriter other = this->writer(again.write(), milliseconds(250));
    fill(other);
  }
  EXPECT_EQ(::fcntl(again.write(), F_GETFL), flagsBefore) << "the caller's file flags";
  EXPECT_EQ(callerFlags & O_NONBLOCK, GetParam() == Channel::kNonBlockingTerminal ? O_NONBLOCK : 0);
}

TEST_P(FdWriterTest, AReaderThatStopsCostsTheWholeBudgetOnceThenNothingIsWritten) {
  Ends ends(GetParam());
  constexpr milliseconds kBudget(400);
  FdWriter writer = this->writer(ends.write(), kBudget);
  fill(writer);
  const std::string more(4096, 'm');
  const auto start = Clock::now();
  size_t written = 0;
  EXPECT_FALSE(writer.write(more.data(), more.size(), true, &written));
  const auto spent = Clock::now() - start;
  EXPECT_GE(spent, kBudget - kEarly);
  EXPECT_LT(spent, kBudget + kMargin);
  EXPECT_EQ(written, 0u);
  EXPECT_TRUE(writer.dropping());
  EXPECT_THAT(writer.takeDropNote(), HasSubstr("stopped reading"));
  EXPECT_EQ(writer.takeDropNote(), "") << "the note is handed out once";

  // Dropping from then on, with room again: nothing goes.
  ends.drain();
  EXPECT_FALSE(writer.write(more.data(), more.size(), true, &written));
  EXPECT_EQ(written, 0u);
  EXPECT_FALSE(writer.writeAvailable(more.data(), more.size(), &written));
  EXPECT_EQ(written, 0u);
  EXPECT_EQ(ends.drain(), "");
}

TEST_P(FdWriterTest, AReaderThatKeepsReadingIsNeverChargedHoweverLongItTakes) {
  Ends ends(GetParam());
  // No budget at all: only waits that the reader ends within the flow wait
  // are allowed, and a steady reader ends each of them.
  FdWriter writer = this->writer(ends.write(), milliseconds(0));
  fill(writer);
  const std::string lot(1024 * 1024, 'l');
  {
    Reader reader(ends.read(), milliseconds(0), 64 * 1024, milliseconds(1));
    EXPECT_TRUE(writer.write(lot.data(), lot.size()));
    EXPECT_FALSE(writer.dropping()) << writer.takeDropNote();
  }
  // Without a budget, a reader that then stops was only too slow.
  fill(writer);
  EXPECT_FALSE(writer.write(lot.data(), lot.size()));
  EXPECT_THAT(writer.takeDropNote(), HasSubstr("too slow"));
}

TEST_P(FdWriterTest, ShortWaitsOfASteadyReaderLeaveTheWholeBudgetForAStall) {
  Ends ends(GetParam());
  // Many waits of about 20 ms each, far more than the budget in all, none
  // of them charged: a stall afterwards still costs the whole budget.
  constexpr milliseconds kBudget(300);
  FdWriter writer = this->writer(ends.write(), kBudget);
  fill(writer);
  const std::string lot(2 * 1024 * 1024, 'q');
  {
    Reader reader(ends.read(), milliseconds(0), 128 * 1024, milliseconds(20));
    const auto start = Clock::now();
    EXPECT_TRUE(writer.write(lot.data(), lot.size()));
    EXPECT_GT(Clock::now() - start, kBudget) << "the waits were short, not few";
  }
  fill(writer);
  const auto start = Clock::now();
  EXPECT_FALSE(writer.write(lot.data(), lot.size()));
  EXPECT_GE(Clock::now() - start, kBudget - kEarly);
}

TEST_P(FdWriterTest, AWaitLongerThanTheFlowIsChargedWhole) {
  Ends ends(GetParam());
  // The reader pauses 800 ms before it reads, and not again for far longer
  // than the test: the pause is charged whole, 800 of the 1000 ms, so the
  // next wait ends at the 200 ms left. A pause not charged would leave the
  // whole budget for it.
  constexpr milliseconds kBudget(1000);
  constexpr milliseconds kPause(800);
  // Far above a timer's lateness and the short free waits of a terminal
  // that passes room on in steps; far below what a pause not charged adds.
  constexpr milliseconds kLate(400);
  FdWriter writer = this->writer(ends.write(), kBudget);
  const size_t room = fill(writer);
  const std::string lot(4 * room, 'w');
  const auto start = Clock::now();
  {
    Reader reader(ends.read(), kPause, room, std::chrono::hours(1));
    size_t written = 0;
    EXPECT_FALSE(writer.write(lot.data(), lot.size(), true, &written));
    const auto spent = Clock::now() - start;
    EXPECT_GT(written, 0u) << "what the reader made room for went";
    EXPECT_LT(written, lot.size());
    EXPECT_GE(spent, kBudget - kEarly);
    EXPECT_LT(spent, kBudget + kLate);
    EXPECT_GT(reader.bytesRead(), 0u);
  }
}

void ignoreSignal(int) {}

TEST_P(FdWriterTest, AHandledSignalDuringAWaitIsNoStall) {
  Ends ends(GetParam());
  struct sigaction handler {};
  handler.sa_handler = ignoreSignal;  // no SA_RESTART: each one interrupts the wait
  sigemptyset(&handler.sa_mask);
  struct sigaction saved {};
  ASSERT_EQ(::sigaction(SIGUSR2, &handler, &saved), 0);
  FdWriter writer = this->writer(ends.write(), milliseconds(2000));
  const size_t room = fill(writer);
  const std::string lot(2 * room, 's');
  std::atomic<bool> done{false};
  const pthread_t self = ::pthread_self();
  std::thread signaller([&] {
    while (!done.load()) {
      ::pthread_kill(self, SIGUSR2);
      std::this_thread::sleep_for(milliseconds(2));
    }
  });
  {
    Reader reader(ends.read(), milliseconds(300), 64 * 1024, milliseconds(0));
    EXPECT_TRUE(writer.write(lot.data(), lot.size()));
    EXPECT_FALSE(writer.dropping()) << writer.takeDropNote();
  }
  done.store(true);
  signaller.join();
  ASSERT_EQ(::sigaction(SIGUSR2, &saved, nullptr), 0);
}

TEST_P(FdWriterTest, HandledSignalsDuringAStallNeitherEndNorLengthenIt) {
  Ends ends(GetParam());
  struct sigaction handler {};
  handler.sa_handler = ignoreSignal;
  sigemptyset(&handler.sa_mask);
  struct sigaction saved {};
  ASSERT_EQ(::sigaction(SIGUSR2, &handler, &saved), 0);
  constexpr milliseconds kBudget(300);
  FdWriter writer = this->writer(ends.write(), kBudget);
  fill(writer);
  std::atomic<bool> done{false};
  const pthread_t self = ::pthread_self();
  std::thread signaller([&] {
    while (!done.load()) {
      ::pthread_kill(self, SIGUSR2);
      std::this_thread::sleep_for(milliseconds(2));
    }
  });
  const auto start = Clock::now();
  EXPECT_FALSE(writer.write("x\n", 2));
  const auto spent = Clock::now() - start;
  done.store(true);
  signaller.join();
  ASSERT_EQ(::sigaction(SIGUSR2, &saved, nullptr), 0);
  EXPECT_GE(spent, kBudget - kEarly);
  EXPECT_LT(spent, kBudget + kMargin);
  EXPECT_THAT(writer.takeDropNote(), HasSubstr("stopped reading"));
}

TEST_P(FdWriterTest, WritesThatMustNotWaitTakeWhatFitsAndReturnAtOnce) {
  Ends ends(GetParam());
  FdWriter writer = this->writer(ends.write(), milliseconds(5000));
  const size_t room = fill(writer);
  ASSERT_GT(room, 0u);
  const std::string more(8192, 'n');
  size_t written = 1;
  // A reader without room is no failure for writeAvailable.
  EXPECT_TRUE(writer.writeAvailable(more.data(), more.size(), &written));
  EXPECT_EQ(written, 0u);
  EXPECT_FALSE(writer.dropping());
  // The reader makes some room: what fits goes, the rest does not.
  const std::string readBack = ends.drain();
  EXPECT_EQ(readBack.size(), room);
  EXPECT_TRUE(writer.writeAvailable(more.data(), more.size(), &written));
  EXPECT_EQ(written, more.size());
  // A write that may not wait, into a reader without room: false at once,
  // and the writer drops from then on.
  fill(writer);
  const auto start = Clock::now();
  EXPECT_FALSE(writer.write(more.data(), more.size(), false, &written));
  EXPECT_LT(Clock::now() - start, FdWriter::kFlowWait);
  EXPECT_TRUE(writer.dropping());
  EXPECT_THAT(writer.takeDropNote(), HasSubstr("too slow"));
  // writeNow still writes while dropping, what fits and never waits.
  EXPECT_FALSE(writer.writeNow(more.data(), more.size()));
  ends.drain();
  EXPECT_TRUE(writer.writeNow("end\n", 4));
  EXPECT_EQ(ends.drain(), "end\n");
}

TEST_P(FdWriterTest, WritesThatNeverWaitSendEachByteOnceAndInOrder) {
  Ends ends(GetParam());
  FdWriter writer = this->writer(ends.write(), milliseconds(250));
  // Several of the pieces a blocking descriptor is written in, and a part
  // of one; no piece of it is a copy of another.
  std::string block(3 * PIPE_BUF + 123, '\0');
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>('a' + i % 26);
  // Into an empty channel: what went is the start of the block, all of it
  // when writeNow says so.
  const bool whole = writer.writeNow(block.data(), block.size());
  std::string got = ends.drain();
  EXPECT_EQ(got.size() == block.size(), whole);
  EXPECT_TRUE(got == block.substr(0, got.size())) << "bytes out of order or written twice";
  size_t written = 0;
  EXPECT_TRUE(writer.writeAvailable(block.data(), block.size(), &written));
  EXPECT_LE(written, block.size());
  got = ends.drain();
  EXPECT_EQ(got.size(), written);
  EXPECT_TRUE(got == block.substr(0, got.size())) << "bytes out of order or written twice";
  EXPECT_FALSE(writer.dropping()) << writer.takeDropNote();
}

TEST_P(FdWriterTest, ASingleByteIsAWholeWrite) {
  Ends ends(GetParam());
  FdWriter writer = this->writer(ends.write(), milliseconds(250));
  size_t written = 0;
  EXPECT_TRUE(writer.write("a", 1, true, &written));
  EXPECT_EQ(written, 1u);
  EXPECT_TRUE(writer.writeAvailable("b", 1, &written));
  EXPECT_EQ(written, 1u);
  EXPECT_TRUE(writer.writeNow("c", 1));
  EXPECT_FALSE(writer.dropping());
  EXPECT_EQ(ends.drain(), "abc");
}

TEST_P(FdWriterTest, AGoneReaderDropsEverythingAfterWithoutAWait) {
  Ends ends(GetParam());
  // What the system says of a write to a gone reader: a pipe or socket has
  // a broken pipe, a terminal an I/O error.
  const bool terminal =
      GetParam() == Channel::kTerminal || GetParam() == Channel::kNonBlockingTerminal;
  const std::string reason = std::strerror(terminal ? EIO : EPIPE);
  FdWriter writer = this->writer(ends.write(), milliseconds(5000));
  FdWriter other = this->writer(ends.write(), milliseconds(5000));
  ends.closeRead();
  EXPECT_FALSE(writer.write("lost\n", 5));
  EXPECT_TRUE(writer.dropping());
  EXPECT_THAT(writer.takeDropNote(), HasSubstr(reason));
  EXPECT_FALSE(writer.write("lost\n", 5));
  EXPECT_FALSE(writer.writeNow("lost\n", 5));
  size_t written = 1;
  EXPECT_FALSE(other.writeAvailable("lost\n", 5, &written));
  EXPECT_EQ(written, 0u);
  EXPECT_THAT(other.takeDropNote(), HasSubstr(reason));
}

TEST_P(FdWriterTest, AReaderThatLeavesAFullChannelIsGoneAtOnceNotAStall) {
  Ends ends(GetParam());
  // A pipe that is polled before each write is seen gone by the poll; the
  // others by the write that fails.
  const bool terminal =
      GetParam() == Channel::kTerminal || GetParam() == Channel::kNonBlockingTerminal;
  const std::string reason = GetParam() == Channel::kPipeNotOpenedAnew
                                 ? "the reader is gone"
                                 : std::strerror(terminal ? EIO : EPIPE);
  FdWriter writer = this->writer(ends.write(), milliseconds(5000));
  fill(writer);
  ends.closeRead();
  const auto start = Clock::now();
  size_t written = 1;
  EXPECT_FALSE(writer.writeAvailable("lost\n", 5, &written));
  EXPECT_EQ(written, 0u);
  EXPECT_TRUE(writer.dropping());
  EXPECT_THAT(writer.takeDropNote(), HasSubstr(reason));
  FdWriter waiting = this->writer(ends.write(), milliseconds(5000));
  EXPECT_FALSE(waiting.write("lost\n", 5));
  EXPECT_TRUE(waiting.dropping());
  EXPECT_THAT(waiting.takeDropNote(), HasSubstr(reason));
  EXPECT_LT(Clock::now() - start, milliseconds(2500)) << "half the budget";
}

// The system call that writes to `channel`: a pipe is written with
// pwritev2, a socket with send().
long writeCallOf(Channel channel) {
  switch (channel) {
    case Channel::kPipe:
    case Channel::kPipeNotOpenedAnew: return SYS_pwritev2;
    case Channel::kSocket: return SYS_sendto;
    case Channel::kTerminal:
    case Channel::kNonBlockingTerminal: return SYS_write;
  }
  return -1;
}

// A write that takes nothing, and reports no error, is no progress: it is
// not tried again and again, and the writer drops from then on.
TEST_P(FdWriterTest, AWriteThatTakesNothingEndsTheWriting) {
  Ends ends(GetParam());
  FdWriter writer = this->writer(ends.write(), milliseconds(5000));
  FdWriter other = this->writer(ends.write(), milliseconds(5000));
  // The write call returns 0 on this thread without being made; nothing is
  // reported from it, as its own output would go nowhere.
  bool now = true;
  bool droppingAfterNow = true;
  bool available = true;
  size_t availableWritten = 1;
  std::string availableNote;
  bool waited = true;
  size_t waitedWritten = 1;
  std::string waitedNote;
  const bool ran = orbcam::testing::runRefusing(writeCallOf(GetParam()), 0, [&] {
    now = writer.writeNow("x\n", 2);
    droppingAfterNow = writer.dropping();
    available = writer.writeAvailable("x\n", 2, &availableWritten);
    availableNote = writer.takeDropNote();
    waited = other.write("x\n", 2, true, &waitedWritten);
    waitedNote = other.takeDropNote();
  });
  if (!ran) GTEST_SKIP() << "no seccomp filter can be installed here";
  EXPECT_FALSE(now);
  EXPECT_FALSE(droppingAfterNow) << "writeNow drops nothing more";
  EXPECT_FALSE(available);
  EXPECT_EQ(availableWritten, 0u);
  EXPECT_TRUE(writer.dropping());
  EXPECT_THAT(availableNote, HasSubstr("nothing written"));
  EXPECT_FALSE(waited);
  EXPECT_EQ(waitedWritten, 0u);
  EXPECT_TRUE(other.dropping());
  EXPECT_THAT(waitedNote, HasSubstr("nothing written"));
  EXPECT_EQ(ends.drain(), "");
}

TEST_P(FdWriterTest, AClosedWriterWritesNothing) {
  Ends ends(GetParam());
  FdWriter writer = this->writer(ends.write(), milliseconds(250));
  writer.close();
  EXPECT_EQ(writer.fd(), -1);
  EXPECT_FALSE(writer.writeNow("x\n", 2));
  EXPECT_FALSE(writer.dropping()) << "writeNow drops nothing more";
  size_t written = 1;
  EXPECT_FALSE(writer.writeAvailable("x\n", 2, &written));
  EXPECT_EQ(written, 0u);
  EXPECT_TRUE(writer.dropping());
  EXPECT_THAT(writer.takeDropNote(), HasSubstr("closed"));
  FdWriter other = this->writer(ends.write(), milliseconds(250));
  other.close();
  EXPECT_FALSE(other.write("x\n", 2));
  EXPECT_THAT(other.takeDropNote(), HasSubstr("closed"));
  EXPECT_EQ(ends.drain(), "");
}

TEST_P(FdWriterTest, AMovedWriterKeepsTheDescriptorAndWhatItKnows) {
  Ends ends(GetParam());
  FdWriter first = this->writer(ends.write(), milliseconds(300));
  const int fd = first.fd();
  FdWriter moved(std::move(first));
  EXPECT_EQ(moved.fd(), fd);
  EXPECT_EQ(first.fd(), -1);  // NOLINT(bugprone-use-after-move): moved from is empty
  // What it has of the budget moves too: a stopped reader still costs it.
  fill(moved);
  const auto start = Clock::now();
  EXPECT_FALSE(moved.write("x\n", 2));
  EXPECT_GE(Clock::now() - start, milliseconds(300) - kEarly);
  FdWriter again(std::move(moved));
  EXPECT_TRUE(again.dropping());
  EXPECT_THAT(again.takeDropNote(), HasSubstr("stopped reading"));
}

// A descriptor the writer cannot write: it drops everything, at once.
TEST(FdWriterDescriptorTest, ADescriptorItCannotWriteMakesAWriterThatDropsEverything) {
  int ends[2] = {-1, -1};
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  const int closed = ::dup(ends[0]);
  ::close(closed);
  struct Case {
    int fd;
    const char* note;
  };
  for (const Case& c : {Case{-1, "not an open descriptor"}, Case{closed, "not an open descriptor"},
                        Case{ends[0], "not open for writing"}}) {
    FdWriter writer = FdWriter::duplicate(c.fd, milliseconds(250));
    EXPECT_TRUE(writer.dropping()) << c.fd;
    EXPECT_EQ(writer.fd(), -1) << c.fd;
    EXPECT_THAT(writer.takeDropNote(), HasSubstr(c.note)) << c.fd;
    size_t written = 1;
    EXPECT_FALSE(writer.write("x\n", 2, true, &written));
    EXPECT_EQ(written, 0u);
  }
  ::close(ends[0]);
  ::close(ends[1]);
}

// A wait that fails for another reason than a signal drops, with that
// reason, and every later write fails.
TEST(FdWriterDescriptorTest, AFailedWaitDropsWithItsReason) {
#ifdef SYS_poll
  constexpr long kPoll = SYS_poll;
#else
  constexpr long kPoll = SYS_ppoll;
#endif
  int ends[2] = {-1, -1};
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  FdWriter writer = FdWriter::duplicate(ends[1], milliseconds(250));
  fill(writer);
  const bool ran = orbcam::testing::runRefusing(kPoll, ENOMEM, [&] {
    EXPECT_FALSE(writer.write("x\n", 2));
    EXPECT_TRUE(writer.dropping());
    EXPECT_THAT(writer.takeDropNote(), HasSubstr(std::strerror(ENOMEM)));
  });
  ::close(ends[0]);
  ::close(ends[1]);
  if (!ran) GTEST_SKIP() << "no seccomp filter can be installed here";
}

// No descriptor left to duplicate into: a writer that drops, with the
// reason, and has no descriptor.
TEST(FdWriterDescriptorTest, NoDescriptorLeftMakesAWriterThatDropsEverything) {
  int ends[2] = {-1, -1};
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // Not one descriptor above the standard three may be had.
  rlimit tight = saved;
  tight.rlim_cur = 3;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  FdWriter writer = FdWriter::duplicate(ends[1], milliseconds(250));
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_TRUE(writer.dropping());
  EXPECT_EQ(writer.fd(), -1);
  EXPECT_NE(writer.takeDropNote(), "");
  EXPECT_FALSE(writer.write("x\n", 2));
  ::close(ends[0]);
  ::close(ends[1]);
}

// The one descriptor left above the standard three is the writer's.
TEST(FdWriterDescriptorTest, TheLastDescriptorLeftIsEnough) {
  int ends[2] = {-1, -1};
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  int lowestFree = 3;
  while (::fcntl(lowestFree, F_GETFD) != -1) ++lowestFree;
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(lowestFree + 1);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  FdWriter writer = FdWriter::duplicate(ends[1], milliseconds(250));
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_FALSE(writer.dropping()) << writer.takeDropNote();
  EXPECT_EQ(writer.fd(), lowestFree);
  EXPECT_TRUE(writer.write("x\n", 2));
  ::close(ends[0]);
  ::close(ends[1]);
}

// Descriptor 0 is a descriptor like any other.
TEST(FdWriterDescriptorTest, StandardInputOpenForWritingIsWritten) {
  int ends[2] = {-1, -1};
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  const int savedInput = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
  ASSERT_EQ(::dup2(ends[1], STDIN_FILENO), STDIN_FILENO);
  {
    FdWriter writer = FdWriter::duplicate(STDIN_FILENO, milliseconds(250));
    EXPECT_FALSE(writer.dropping()) << writer.takeDropNote();
    EXPECT_TRUE(writer.write("in\n", 3));
  }
  if (savedInput >= 0) {
    ::dup2(savedInput, STDIN_FILENO);
    ::close(savedInput);
  } else {
    ::close(STDIN_FILENO);
  }
  ::close(ends[1]);
  char got[4] = {};
  EXPECT_EQ(::read(ends[0], got, sizeof(got)), 3);
  EXPECT_STREQ(got, "in\n");
  ::close(ends[0]);
}

// A pipe shared with the caller, blocking, is written only in pieces that
// a pipe which polls writable takes whole: with one page of room, that page
// goes and then the writer waits no more than its budget.
TEST(FdWriterDescriptorTest, ABlockingPipeIsWrittenInPiecesThatNeverBlock) {
  if (!orbcam::testing::runRefusing(SYS_openat, EACCES, [] {})) {
    GTEST_SKIP() << "no seccomp filter can be installed here";
  }
  ScopedLogCapture log(1, 2, 0);
  Ends ends(Channel::kPipeNotOpenedAnew);
  constexpr milliseconds kBudget(300);
  FdWriter writer = writerFor(Channel::kPipeNotOpenedAnew, ends.write(), kBudget);
  EXPECT_EQ(::fcntl(writer.fd(), F_GETFL) & O_NONBLOCK, 0);
  fill(writer);
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  std::string buffer(page, '\0');
  ASSERT_EQ(::read(ends.read(), buffer.data(), page), static_cast<ssize_t>(page));
  const std::string lot(page + 4 * PIPE_BUF, 'b');
  size_t written = 0;
  const auto start = Clock::now();
  EXPECT_FALSE(writer.write(lot.data(), lot.size(), true, &written));
  EXPECT_EQ(written, page);
  EXPECT_GE(Clock::now() - start, kBudget - kEarly);
  EXPECT_LT(Clock::now() - start, kBudget + kMargin);
}

// The master side of a terminal is the caller's to write: a fresh open of
// it would make another terminal, which nobody reads. Whatever the writer
// writes arrives at the terminal's own other side.
TEST(FdWriterDescriptorTest, ATerminalsMasterSideIsWrittenToThatTerminal) {
  ScopedLogCapture log(1, 2, 0);
  Ends ends(Channel::kTerminal);  // read(): the master; write(): the terminal
  ASSERT_GE(ends.write(), 0);
  const int callerFlags = ::fcntl(ends.read(), F_GETFL);
  {
    FdWriter writer = FdWriter::duplicate(ends.read(), milliseconds(300));
    ASSERT_FALSE(writer.dropping()) << writer.takeDropNote();
    EXPECT_TRUE(writer.write("typed\n", 6));
  }
  std::string got;
  const auto until = Clock::now() + kMargin;
  char buffer[64];
  while (got.size() < 6 && Clock::now() < until) {
    pollfd entry{ends.write(), POLLIN, 0};
    if (::poll(&entry, 1, 100) <= 0) continue;
    const ssize_t n = ::read(ends.write(), buffer, sizeof(buffer));
    if (n <= 0) break;
    got.append(buffer, static_cast<size_t>(n));
  }
  EXPECT_EQ(got, "typed\n");
  EXPECT_EQ(::fcntl(ends.read(), F_GETFL), callerFlags) << "the caller's file flags";
}

// A device other than a terminal is not opened anew, as an open of one can
// do more than a write: it is written through the caller's own
// description, and a write it refuses ends the writing with its reason.
TEST(FdWriterDescriptorTest, ADeviceIsWrittenThroughTheCallersDescription) {
  ScopedLogCapture log(1, 2, 0);
  struct Case {
    const char* path;
    int error;  // of every write; 0 where each is taken whole
  };
  for (const Case& c : {Case{"/dev/null", 0}, Case{"/dev/full", ENOSPC}}) {
    SCOPED_TRACE(c.path);
    const int fd = ::open(c.path, O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    FdWriter writer = FdWriter::duplicate(fd, milliseconds(250));
    ASSERT_FALSE(writer.dropping()) << writer.takeDropNote();
    // One description: a flag set through the caller's descriptor is the
    // writer's too.
    ASSERT_EQ(::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_APPEND), 0);
    EXPECT_NE(::fcntl(writer.fd(), F_GETFL) & O_APPEND, 0);
    const std::string lot(256 * 1024, 'd');
    size_t written = 0;
    EXPECT_EQ(writer.write(lot.data(), lot.size(), true, &written), c.error == 0);
    EXPECT_EQ(written, c.error == 0 ? lot.size() : 0u);
    EXPECT_EQ(writer.dropping(), c.error != 0);
    if (c.error != 0) {
      EXPECT_THAT(writer.takeDropNote(), HasSubstr(std::strerror(c.error)));
    }
    ::close(fd);
  }
}

// The write calls this thread has made so far, as the kernel counts them;
// -1 where it does not.
long long writeCallsOfThisThread() {
  std::ifstream io("/proc/thread-self/io");
  std::string key;
  long long value = 0;
  while (io >> key >> value) {
    if (key == "syscw:") return value;
  }
  return -1;
}

// A write that a descriptor has room for goes in one call where the
// descriptor never blocks; only a blocking one shared with the caller is
// written in pieces, each of which it takes without blocking once it polls
// writable.
TEST(FdWriterDescriptorTest, ADescriptorThatNeverBlocksTakesAWriteInOneCall) {
  if (writeCallsOfThisThread() < 0) GTEST_SKIP() << "no count of write calls here";
  const std::string lot(15 * PIPE_BUF, 'o');  // within a pipe's room, after a byte
  const auto callsOf = [&](FdWriter& writer) {
    // A first write learns whether the kernel has the write without
    // SIGPIPE, at the cost of one refused call where it has not.
    EXPECT_TRUE(writer.write("w", 1));
    const long long before = writeCallsOfThisThread();
    EXPECT_TRUE(writer.write(lot.data(), lot.size()));
    return writeCallsOfThisThread() - before;
  };
  {
    char path[] = "/tmp/fd_writer_test.XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    std::remove(path);
    FdWriter writer = FdWriter::duplicate(fd, milliseconds(250));
    EXPECT_EQ(callsOf(writer), 1) << "a regular file";
    ::close(fd);
  }
  struct Case {
    const char* name;
    Channel channel;
    int flags;  // of the caller's description
    long long calls;
  };
  for (const Case& c :
       {Case{"a pipe opened anew", Channel::kPipe, 0, 1},
        Case{"a non-blocking pipe not opened anew", Channel::kPipeNotOpenedAnew, O_NONBLOCK, 1},
        Case{"a blocking pipe not opened anew", Channel::kPipeNotOpenedAnew, 0,
             static_cast<long long>(lot.size() / PIPE_BUF)}}) {
    SCOPED_TRACE(c.name);
    if (c.channel == Channel::kPipeNotOpenedAnew &&
        !orbcam::testing::runRefusing(SYS_openat, EACCES, [] {})) {
      continue;  // no seccomp filter can be installed here
    }
    int ends[2] = {-1, -1};
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC | c.flags), 0);
    FdWriter writer = writerFor(c.channel, ends[1], milliseconds(250));
    EXPECT_EQ(callsOf(writer), c.calls);
    ::close(ends[0]);
    ::close(ends[1]);
  }
}

// A blocking descriptor is written only once a poll finds room: a reader
// found gone by the poll ends the writing with no write tried after it,
// which a device that does not fail it at once could block in.
TEST(FdWriterDescriptorTest, ABlockingPipeWhoseReaderIsGoneIsNotWrittenAgain) {
  if (writeCallsOfThisThread() < 0) GTEST_SKIP() << "no count of write calls here";
  if (!orbcam::testing::runRefusing(SYS_openat, EACCES, [] {})) {
    GTEST_SKIP() << "no seccomp filter can be installed here";
  }
  for (const bool mayWait : {true, false}) {
    SCOPED_TRACE(mayWait ? "a write that may wait" : "a write that may not");
    Ends ends(Channel::kPipeNotOpenedAnew);
    FdWriter writer = writerFor(Channel::kPipeNotOpenedAnew, ends.write(), milliseconds(5000));
    fill(writer);  // full, so that the poll finds no room either
    ends.closeRead();
    const long long before = writeCallsOfThisThread();
    EXPECT_FALSE(writer.write("lost\n", 5, mayWait));
    EXPECT_EQ(writeCallsOfThisThread() - before, 0) << "written after the poll found it gone";
    EXPECT_THAT(writer.takeDropNote(), HasSubstr("the reader is gone"));
  }
}

// pwritev2's flag for a write that raises no SIGPIPE, where the headers do
// not know it yet.
#ifdef RWF_NOSIGNAL
constexpr int kWriteNoSignal = RWF_NOSIGNAL;
#else
constexpr int kWriteNoSignal = 0x00000100;
#endif

// The write that raises no SIGPIPE is given up only where the kernel
// refuses it: a pipe that was full goes on with it, so its writes never
// come to pay for blocking SIGPIPE around each one. Plain writes fail on
// the writing thread, so a writer that gave it up would drop.
TEST(FdWriterDescriptorTest, APipeThatWasFullKeepsTheWriteWithoutSigpipe) {
  int ends[2] = {-1, -1};
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  char byte = 'k';
  iovec piece{&byte, 1};
  if (::pwritev2(ends[1], &piece, 1, -1, kWriteNoSignal) != 1) {
    ::close(ends[0]);
    ::close(ends[1]);
    GTEST_SKIP() << "the kernel has no write without SIGPIPE: " << std::strerror(errno);
  }
  ASSERT_EQ(::read(ends[0], &byte, 1), 1);
  FdWriter writer = FdWriter::duplicate(ends[1], milliseconds(5000));
  // Nothing is reported from the writing thread, whose output would fail.
  size_t room = 0;
  bool filled = true;
  bool wrote = false;
  std::string note;
  const bool ran = orbcam::testing::runRefusing(SYS_write, EIO, [&] {
    const std::string block(64 * 1024, 'f');
    for (size_t some = block.size(); filled && some > 0;) {
      filled = writer.writeAvailable(block.data(), block.size(), &some);
      room += some;
    }
    std::string buffer(room, '\0');
    for (size_t left = room; left > 0;) {
      const ssize_t n = ::read(ends[0], buffer.data(), left);
      if (n <= 0) break;
      left -= static_cast<size_t>(n);
    }
    wrote = writer.write("after\n", 6);
    note = writer.takeDropNote();
  });
  pollfd entry{ends[0], POLLIN, 0};
  char got[7] = {};
  const ssize_t n = ran && ::poll(&entry, 1, 0) == 1 ? ::read(ends[0], got, 6) : 0;
  ::close(ends[0]);
  ::close(ends[1]);
  if (!ran) GTEST_SKIP() << "no seccomp filter can be installed here";
  EXPECT_TRUE(filled) << note;
  EXPECT_GT(room, 0u);
  EXPECT_TRUE(wrote) << note;
  EXPECT_EQ(n, 6);
  EXPECT_STREQ(got, "after\n");
}

// A pipe is opened anew through /proc/self/fd; where another file is found
// there (a /proc that is not this process's), that file is never written:
// the writer shares the caller's description instead. Run in a child of
// its own, which puts a plain file at that path in a mount namespace of
// its own.
TEST(FdWriterChild, AnotherFileAtTheDescriptorsPathIsNeverWritten) {
  ORBCAM_CHILD_ONLY("AnotherFileAtThePath");
  int ends[2] = {-1, -1};
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  const std::string uidMap = "0 " + std::to_string(::getuid()) + " 1";
  const std::string gidMap = "0 " + std::to_string(::getgid()) + " 1";
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
    GTEST_SKIP() << "no namespace of its own here: " << std::strerror(errno);
  }
  std::ofstream("/proc/self/setgroups") << "deny";
  std::ofstream("/proc/self/uid_map") << uidMap;
  std::ofstream("/proc/self/gid_map") << gidMap;
  if (::mount("none", "/proc", "tmpfs", 0, nullptr) != 0) {
    GTEST_SKIP() << "no tmpfs over /proc here: " << std::strerror(errno);
  }
  // The process's own /proc again at the end, for what looks at it on exit
  // (a leak checker).
  struct Unmount {
    ~Unmount() { ::umount2("/proc", MNT_DETACH); }
  } unmount;
  ASSERT_EQ(::mkdir("/proc/self", 0700), 0);
  ASSERT_EQ(::mkdir("/proc/self/fd", 0700), 0);
  const std::string path = "/proc/self/fd/" + std::to_string(ends[1]);
  const int other = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  ASSERT_GE(other, 0) << std::strerror(errno);
  {
    FdWriter writer = FdWriter::duplicate(ends[1], milliseconds(250));
    EXPECT_TRUE(writer.write("pipe\n", 5));
  }
  struct stat status {};
  ASSERT_EQ(::fstat(other, &status), 0);
  EXPECT_EQ(status.st_size, 0) << "the other file was written";
  pollfd entry{ends[0], POLLIN, 0};
  char got[6] = {};
  ASSERT_EQ(::poll(&entry, 1, 5000), 1) << "nothing reached the pipe";
  EXPECT_EQ(::read(ends[0], got, 5), 5);
  EXPECT_STREQ(got, "pipe\n");
  ::close(other);
}

TEST(FdWriterDescriptorTest, AnotherFileAtTheDescriptorsPathIsNeverWritten) {
  const orbcam::testing::ChildOutcome outcome = orbcam::testing::runChildTest(
      "FdWriterChild.AnotherFileAtTheDescriptorsPathIsNeverWritten", "AnotherFileAtThePath", "");
  if (outcome.out.find("[  SKIPPED ] 1 test") != std::string::npos) {
    GTEST_SKIP() << outcome.out;
  }
  EXPECT_EQ(outcome.exitStatus, 0) << outcome.out << outcome.err;
  EXPECT_NE(outcome.out.find("[  PASSED  ] 1 test."), std::string::npos)
      << outcome.out << outcome.err;
}

// A regular file never blocks: every byte goes, however much.
TEST(FdWriterDescriptorTest, ARegularFileTakesEverything) {
  char path[] = "/tmp/fd_writer_test.XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  std::remove(path);
  const std::string lot(3 * 1024 * 1024, 'r');
  {
    FdWriter writer = FdWriter::duplicate(fd, milliseconds(0));
    size_t written = 0;
    EXPECT_TRUE(writer.write(lot.data(), lot.size(), false, &written));
    EXPECT_EQ(written, lot.size());
    EXPECT_TRUE(writer.writeAvailable(lot.data(), 10, &written));
    EXPECT_EQ(written, 10u);
    EXPECT_TRUE(writer.writeNow(lot.data(), 10));
  }
  struct stat status {};
  ASSERT_EQ(::fstat(fd, &status), 0);
  EXPECT_EQ(static_cast<size_t>(status.st_size), lot.size() + 20);
  ::close(fd);
}

// A terminal that polls writable may have room for one byte only: the
// writer's own description of it never blocks, and the caller's stays as
// it was, so a stopped reader costs only the budget, whatever is written.
TEST(FdWriterDescriptorTest, ATerminalIsWrittenThroughADescriptionOfItsOwnThatNeverBlocks) {
  ScopedLogCapture log(1, 2, 0);
  Ends ends(Channel::kTerminal);
  ASSERT_GE(ends.write(), 0);
  constexpr milliseconds kBudget(300);
  FdWriter writer = FdWriter::duplicate(ends.write(), kBudget);
  EXPECT_NE(::fcntl(writer.fd(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_EQ(::fcntl(ends.write(), F_GETFL) & O_NONBLOCK, 0) << "the caller's description";
  const std::string lot(256 * 1024, 't');
  size_t written = 0;
  EXPECT_TRUE(writer.writeAvailable(lot.data(), lot.size(), &written));
  EXPECT_GT(written, 0u);
  EXPECT_LT(written, lot.size());
  EXPECT_FALSE(writer.writeNow(lot.data(), lot.size()));
  const auto start = Clock::now();
  EXPECT_FALSE(writer.write(lot.data(), lot.size()));
  EXPECT_GE(Clock::now() - start, kBudget - kEarly);
  EXPECT_LT(Clock::now() - start, kBudget + kMargin);
  EXPECT_TRUE(writer.dropping());
}

TEST(FdWriterLogTest, ADropNoteIsOneWarningOfItsOwnerAndNoNoteIsNone) {
  ScopedLogCapture log(1, 2, 0);
  orbcam::debug::logDropNote("Owner", "");
  EXPECT_TRUE(log.androidTexts().empty());
  orbcam::debug::logDropNote("Owner", "the reader is gone");
  const std::vector<std::string> texts = log.androidTexts();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_THAT(texts[0], HasSubstr("[Owner]"));
  EXPECT_THAT(texts[0], HasSubstr("the reader is gone; dropping further output"));
}

}  // namespace
