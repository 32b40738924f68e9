// Copyright (c) 2026 The orbcam-debug Authors.
//
// camdebug's spool: output held for a slow stdout, in memory up to its
// limit and then in an unlinked file, written in order and in whole appends.

#include "Spool.h"

#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using camdebug::Spool;

// Numbered lines of `size` bytes with their line breaks, `count` of them
// from `first` on.
std::vector<std::string> numberedLines(int first, int count, size_t size) {
  std::vector<std::string> lines;
  for (int i = first; i < first + count; ++i) {
    std::string line = std::to_string(i) + " ";
    line.resize(std::max(size, line.size()), 'x');
    lines.push_back(line + "\n");
  }
  return lines;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string all;
  for (const std::string& line : lines) all += line;
  return all;
}

// Reads a pipe to its end on a thread of its own, pausing first.
class PipeReader {
 public:
  explicit PipeReader(std::chrono::milliseconds pause = std::chrono::milliseconds(0)) {
    EXPECT_EQ(::pipe2(mFds, O_CLOEXEC), 0);
    mThread = std::thread([this, pause] {
      std::this_thread::sleep_for(pause);
      char chunk[65536];
      for (ssize_t got; (got = ::read(mFds[0], chunk, sizeof(chunk))) > 0;) {
        mText.append(chunk, static_cast<size_t>(got));
      }
    });
  }
  ~PipeReader() { text(); }
  PipeReader(const PipeReader&) = delete;
  PipeReader& operator=(const PipeReader&) = delete;

  int fd() const { return mFds[1]; }
  // Closes the writing end and returns all that was read.
  const std::string& text() {
    if (mFds[1] >= 0) ::close(mFds[1]);
    mFds[1] = -1;
    if (mThread.joinable()) mThread.join();
    if (mFds[0] >= 0) ::close(mFds[0]);
    mFds[0] = -1;
    return mText;
  }

 private:
  int mFds[2] = {-1, -1};
  std::string mText;
  std::thread mThread;
};

TEST(SpoolTest, OutputBeyondTheMemoryLimitGoesToTheFileAndComesBackInOrder) {
  Spool spool(4096);
  const std::vector<std::string> first = numberedLines(0, 2000, 100);
  for (const std::string& line : first) ASSERT_TRUE(spool.append(line));
  EXPECT_LE(spool.heldInMemory(), 4096u);
  EXPECT_EQ(spool.heldBytes(), joined(first).size());
  EXPECT_GE(spool.mostSpilled(), joined(first).size() - 4096);
  PipeReader reader;
  std::thread consumer([&] { EXPECT_EQ(spool.drainTo(reader.fd()), 0); });
  // More while the file drains: after it, and after what is in memory.
  const std::vector<std::string> second = numberedLines(2000, 2000, 100);
  for (const std::string& line : second) ASSERT_TRUE(spool.append(line));
  spool.finish();
  consumer.join();
  EXPECT_EQ(reader.text(), joined(first) + joined(second));
  EXPECT_EQ(spool.heldBytes(), 0u);
  EXPECT_EQ(spool.fileSize(), 0u);
}

size_t openDescriptors() {
  size_t count = 0;
  if (DIR* fds = ::opendir("/proc/self/fd")) {
    while (::readdir(fds) != nullptr) ++count;
    ::closedir(fds);
  }
  return count;
}

TEST(SpoolTest, ItsFileIsClosedWithIt) {
  const size_t before = openDescriptors();
  {
    Spool spool(16);
    ASSERT_TRUE(spool.append("held in the file\n"));
    EXPECT_GT(spool.mostSpilled(), 0u);
    EXPECT_EQ(openDescriptors(), before + 1);
  }
  EXPECT_EQ(openDescriptors(), before);
}

TEST(SpoolTest, TheFileStartsOverOnceDrained) {
  Spool spool(1024);
  PipeReader reader;
  std::string expected;
  std::thread consumer([&] { EXPECT_EQ(spool.drainTo(reader.fd()), 0); });
  for (int round = 0; round < 20; ++round) {
    for (const std::string& line : numberedLines(round * 100, 100, 50)) {
      ASSERT_TRUE(spool.append(line));
      expected += line;
    }
    // Let the consumer take all of it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (spool.heldBytes() > 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(spool.heldBytes(), 0u);
  }
  spool.finish();
  consumer.join();
  EXPECT_EQ(reader.text(), expected);
  // Never more at once in the file than one round, and the file is empty
  // again.
  EXPECT_GT(spool.mostSpilled(), 0u);
  EXPECT_LE(spool.mostSpilled(), 100u * 51);
  EXPECT_EQ(spool.fileSize(), 0u);
}

TEST(SpoolTest, APausedReaderGetsEverythingInWholeAppends) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
  if (::geteuid() == 0) {
    const int size = 4 * 1024 * 1024;
    ::setsockopt(pair[0], SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof(size));
    ::setsockopt(pair[1], SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size));
  } else {
    GTEST_SKIP() << "needs SO_SNDBUFFORCE for messages of a whole chunk";
  }
  Spool spool(64 * 1024);
  const std::vector<std::string> lines = numberedLines(0, 5000, 300);
  std::string longLine(Spool::kChunkSize + 100, 'y');
  longLine += '\n';
  for (size_t i = 0; i < lines.size(); ++i) {
    ASSERT_TRUE(spool.append(lines[i]));
    if (i == 2500) {
      ASSERT_TRUE(spool.append(longLine));
    }
  }
  spool.finish();
  // Held while nothing drains; then written as the reader reads.
  std::thread consumer([&] {
    EXPECT_EQ(spool.drainTo(pair[0]), 0);
    ::close(pair[0]);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the reader pauses
  std::string all;
  std::vector<char> message(8 * 1024 * 1024);
  size_t writes = 0;
  for (ssize_t got; (got = ::recv(pair[1], message.data(), message.size(), 0)) > 0;) {
    ++writes;
    const std::string piece(message.data(), static_cast<size_t>(got));
    EXPECT_EQ(piece.back(), '\n');
    if (piece != longLine) {
      EXPECT_LE(piece.size(), Spool::kChunkSize);
    }
    all += piece;
  }
  consumer.join();
  ::close(pair[1]);
  std::string expected;
  for (size_t i = 0; i < lines.size(); ++i) {
    expected += lines[i];
    if (i == 2500) expected += longLine;
  }
  EXPECT_EQ(all, expected);
  EXPECT_LT(writes, lines.size() / 50);
}

// stdout may be shared with a process that made it non-blocking.
TEST(SpoolTest, ANonBlockingDescriptorIsWaitedOnNotGivenUp) {
  PipeReader reader(std::chrono::milliseconds(300));
  ASSERT_EQ(::fcntl(reader.fd(), F_SETFL, O_NONBLOCK), 0);
  Spool spool;
  const std::vector<std::string> lines = numberedLines(0, 4000, 100);
  for (const std::string& line : lines) ASSERT_TRUE(spool.append(line));
  spool.finish();
  EXPECT_EQ(spool.drainTo(reader.fd()), 0);
  EXPECT_EQ(reader.text(), joined(lines));
}

TEST(SpoolTest, AWriteErrorStopsTheProducer) {
  ::signal(SIGPIPE, SIG_IGN);
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::close(fds[0]);
  Spool spool;
  ASSERT_TRUE(spool.append("a line\n"));
  EXPECT_EQ(spool.drainTo(fds[1]), EPIPE);
  EXPECT_FALSE(spool.append("another\n"));
  ::close(fds[1]);
}

TEST(SpoolTest, AnAbandonedSpoolWritesNothingMore) {
  Spool spool(16);
  ASSERT_TRUE(spool.append("held in the file, never written\n"));
  spool.abandon(EPIPE);
  EXPECT_FALSE(spool.append("more\n"));
  PipeReader reader;
  EXPECT_EQ(spool.drainTo(reader.fd()), EPIPE);
  EXPECT_EQ(reader.text(), "");
}

// Without a place for a file, the producer waits for the consumer: slower,
// nothing lost.
TEST(SpoolTest, WithoutATemporaryFileTheProducerWaitsAndNothingIsLost) {
  const char* saved = std::getenv("TMPDIR");  // NOLINT(concurrency-mt-unsafe)
  const std::string before = saved != nullptr ? saved : "";
  ::setenv("TMPDIR", "/nonexistent/camdebug", 1);
  Spool spool(1024);
  PipeReader reader(std::chrono::milliseconds(100));
  std::thread consumer([&] { EXPECT_EQ(spool.drainTo(reader.fd()), 0); });
  const std::vector<std::string> lines = numberedLines(0, 3000, 60);
  for (const std::string& line : lines) {
    ASSERT_TRUE(spool.append(line));
    EXPECT_LE(spool.heldInMemory(), 1024u);
  }
  spool.finish();
  consumer.join();
  if (saved != nullptr) {
    ::setenv("TMPDIR", before.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  EXPECT_EQ(reader.text(), joined(lines));
  EXPECT_EQ(spool.mostSpilled(), 0u);
}

// A temporary file that cannot grow (a full disk, here a file size limit):
// one message, then the producer waits for the consumer, and nothing is
// lost, also of what reached the file before.
TEST(SpoolDeathTest, AFileThatCannotGrowIsGivenUpOnceAndNothingIsLost) {
  const char* emulator = std::getenv("ORBCAM_EMULATOR");  // NOLINT(concurrency-mt-unsafe)
  if (emulator != nullptr && *emulator != '\0') {
    GTEST_SKIP() << "a threadsafe death test re-executes the test binary, which the kernel "
                    "cannot run without the emulator";
  }
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto run = [] {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{10000, 10000};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    Spool spool(1024);
    PipeReader reader(std::chrono::milliseconds(100));
    const std::vector<std::string> lines = numberedLines(0, 2000, 30);
    std::thread consumer([&] { spool.drainTo(reader.fd()); });
    for (const std::string& line : lines) {
      if (!spool.append(line)) std::_Exit(2);
    }
    spool.finish();
    consumer.join();
    std::_Exit(reader.text() == joined(lines) && spool.mostSpilled() > 0 ? 0 : 3);
  };
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(0),
              "^camdebug: cannot write the temporary file for the output stdout has not taken "
              "yet \\([^)]*\\): reading the reply at stdout's pace\n$");
}

}  // namespace
