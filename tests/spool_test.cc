// Copyright (c) 2026 The orbcam-debug Authors.
//
// camdebug's spool: output held for a slow stdout, in memory up to its
// limit and then in an unlinked file, written in order and in whole appends.

#include "Spool.h"

#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Sanitizers.h"
#include "SyscallRefusal.h"
#include "TempDirectory.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using camdebug::Spool;
using ::testing::StartsWith;
using namespace std::chrono_literals;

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

std::set<int> openFds() {
  std::set<int> fds;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (const dirent* entry = ::readdir(dir)) {
      const int fd = std::atoi(entry->d_name);
      if (entry->d_name[0] != '.' && fd != ::dirfd(dir)) fds.insert(fd);
    }
    ::closedir(dir);
  }
  return fds;
}

size_t openDescriptors() {
  return openFds().size();
}

// The descriptor opened since `before` (the spool's file), or -1.
int newFd(const std::set<int>& before) {
  for (const int fd : openFds()) {
    if (before.count(fd) == 0) return fd;
  }
  return -1;
}

std::string linkOf(int fd) {
  char target[PATH_MAX] = {};
  const ssize_t size =
      ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof(target) - 1);
  return size > 0 ? std::string(target, static_cast<size_t>(size)) : "";
}

// TMPDIR as given (unset for nullptr) while it lives.
class ScopedTmpdir {
 public:
  explicit ScopedTmpdir(const char* value) {
    const char* saved = std::getenv("TMPDIR");  // NOLINT(concurrency-mt-unsafe)
    if (saved != nullptr) mSaved = saved;
    mWasSet = saved != nullptr;
    if (value != nullptr) {
      ::setenv("TMPDIR", value, 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  ~ScopedTmpdir() {
    if (mWasSet) {
      ::setenv("TMPDIR", mSaved.c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  ScopedTmpdir(const ScopedTmpdir&) = delete;
  ScopedTmpdir& operator=(const ScopedTmpdir&) = delete;

 private:
  std::string mSaved;
  bool mWasSet = false;
};

TEST(SpoolLimitTest, TheMemoryLimitIsHeldInMemoryAndOneByteMoreGoesToTheFile) {
  Spool spool(100);
  ASSERT_TRUE(spool.append(std::string(59, 'a') + "\n"));
  ASSERT_TRUE(spool.append(std::string(39, 'b') + "\n"));
  EXPECT_EQ(spool.heldInMemory(), 100u);
  EXPECT_EQ(spool.mostSpilled(), 0u);
  EXPECT_EQ(spool.fileSize(), 0u);
  ASSERT_TRUE(spool.append("c"));
  EXPECT_EQ(spool.heldInMemory(), 100u);
  EXPECT_EQ(spool.mostSpilled(), 1u);
  EXPECT_EQ(spool.fileSize(), 1u);
  EXPECT_EQ(spool.heldBytes(), 101u);
  spool.finish();
  PipeReader reader;
  EXPECT_EQ(spool.drainTo(reader.fd()), 0);
  EXPECT_EQ(reader.text(), std::string(59, 'a') + "\n" + std::string(39, 'b') + "\nc");
  EXPECT_EQ(spool.heldBytes(), 0u);
}

// Appends share a write up to a whole chunk, and one that would make it
// longer starts the next; a single append longer than a chunk is a write of
// its own. Alike for what is held in memory and in the file.
TEST(SpoolLimitTest, AWriteTakesAppendsUpToAChunkExactly) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs SO_SNDBUFFORCE for messages of a whole chunk";
  const std::string kiB = std::string(1023, 'k') + "\n";
  const std::string longLine = std::string(Spool::kChunkSize, 'y') + "\n";
  for (const size_t memory : {Spool::kDefaultMemoryLimit, size_t{0}}) {
    SCOPED_TRACE(memory == 0 ? "in the file" : "in memory");
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
    const int size = 4 * 1024 * 1024;
    ASSERT_EQ(::setsockopt(pair[0], SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof(size)), 0);
    ASSERT_EQ(::setsockopt(pair[1], SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size)), 0);
    Spool spool(memory);
    for (size_t i = 0; i < Spool::kChunkSize / kiB.size(); ++i) ASSERT_TRUE(spool.append(kiB));
    ASSERT_TRUE(spool.append("tail\n"));
    ASSERT_TRUE(spool.append(longLine));
    ASSERT_TRUE(spool.append("end\n"));
    EXPECT_EQ(spool.mostSpilled(), memory == 0 ? spool.heldBytes() : 0u);
    spool.finish();
    EXPECT_EQ(spool.drainTo(pair[0]), 0);
    ::close(pair[0]);
    std::vector<size_t> writes;
    std::vector<char> message(size);
    for (ssize_t got; (got = ::recv(pair[1], message.data(), message.size(), 0)) > 0;) {
      writes.push_back(static_cast<size_t>(got));
    }
    ::close(pair[1]);
    EXPECT_EQ(writes, (std::vector<size_t>{Spool::kChunkSize, 5, longLine.size(), 4}));
  }
}

TEST(SpoolFileTest, TheFileIsMadeInTmpdirElseInTmp) {
  const orbcam::testing::TempDirectory directory;
  ASSERT_FALSE(directory.path().empty());
  struct Case {
    const char* tmpdir;
    std::string place;
  };
  for (const Case& c : {Case{directory.path().c_str(), directory.path() + "/"}, Case{"", "/tmp/"},
                        Case{nullptr, "/tmp/"}}) {
    SCOPED_TRACE(c.tmpdir == nullptr ? "unset" : c.tmpdir);
    const ScopedTmpdir tmpdir(c.tmpdir);
    const std::set<int> before = openFds();
    Spool spool(4);
    ASSERT_TRUE(spool.append("beyond the memory\n"));
    EXPECT_EQ(spool.mostSpilled(), 18u);
    const int fd = newFd(before);
    ASSERT_GE(fd, 0);
    EXPECT_THAT(linkOf(fd), StartsWith(c.place));
    // Unlinked at once: nothing is left behind by a client that is killed.
    EXPECT_THAT(linkOf(fd), ::testing::EndsWith(" (deleted)"));
    struct stat info {};
    ASSERT_EQ(::fstat(fd, &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u) << "the output is the user's alone";
  }
}

// Where unnamed files cannot be made (a file system without them, a kernel
// that does not know them, a policy that refuses them), a named file in the
// same directory is made instead, unlinked at once, so that nothing is left
// behind; also when it gets descriptor 0.
TEST(SpoolFileTest, WithoutUnnamedFilesANamedOneIsMadeAndUnlinkedAtOnce) {
  const orbcam::testing::TempDirectory directory;
  ASSERT_FALSE(directory.path().empty());
  const ScopedTmpdir tmpdir(directory.path().c_str());
  struct Case {
    int error;
    bool withoutStdin;
  };
  for (const Case& c : {Case{EOPNOTSUPP, false}, Case{EISDIR, false}, Case{EINVAL, false},
                        Case{EACCES, false}, Case{EPERM, false}, Case{EOPNOTSUPP, true}}) {
    SCOPED_TRACE(std::string(std::strerror(c.error)) +
                 (c.withoutStdin ? ", on descriptor 0" : ", with stdin open"));
    const int stdinCopy = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
    ASSERT_GE(stdinCopy, 0);
    struct Restore {
      int copy;
      ~Restore() {
        ::dup2(copy, STDIN_FILENO);
        ::close(copy);
      }
    } restore{stdinCopy};
    bool appended = false;
    int fd = -1;
    std::string link;
    std::vector<std::string> names;
    std::string written;
    ::testing::internal::CaptureStderr();
    if (c.withoutStdin) ::close(STDIN_FILENO);
    const bool refused = orbcam::testing::runRefusingWithFlags(
        SYS_openat, 2, O_TMPFILE & ~O_DIRECTORY, c.error, [&] {
          const std::set<int> before = openFds();
          Spool spool(4);
          appended = spool.append("beyond the memory\n");
          fd = newFd(before);
          link = linkOf(fd);
          if (DIR* dir = ::opendir(directory.path().c_str())) {
            while (const dirent* entry = ::readdir(dir)) {
              if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
            }
            ::closedir(dir);
          }
          spool.finish();
          PipeReader reader;
          spool.drainTo(reader.fd());
          written = reader.text();
        });
    const std::string err = ::testing::internal::GetCapturedStderr();
    if (!refused) GTEST_SKIP() << "no system call filter can be installed here";
    EXPECT_TRUE(appended);
    EXPECT_EQ(err, "");
    if (c.withoutStdin) {
      EXPECT_EQ(fd, STDIN_FILENO);
    }
    EXPECT_THAT(link, StartsWith(directory.path() + "/camdebug-"));
    EXPECT_THAT(link, ::testing::EndsWith(" (deleted)"));
    EXPECT_THAT(names, ::testing::IsEmpty()) << "the named file was left in the directory";
    EXPECT_EQ(written, "beyond the memory\n");
  }
}

// Started without stdin (from cron, from a service), the spool's file may
// be descriptor 0: used, sized and closed as any other.
TEST(SpoolFileTest, AFileOnDescriptorZeroIsUsedAndClosedAsAnyOther) {
  const int stdinCopy = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
  ASSERT_GE(stdinCopy, 0);
  struct Restore {
    int copy;
    ~Restore() {
      ::dup2(copy, STDIN_FILENO);
      ::close(copy);
    }
  } restore{stdinCopy};
  ::close(STDIN_FILENO);
  const std::vector<std::string> lines = numberedLines(0, 100, 30);
  std::string written;
  {
    Spool spool(16);
    for (const std::string& line : lines) ASSERT_TRUE(spool.append(line));
    EXPECT_THAT(linkOf(STDIN_FILENO), ::testing::EndsWith(" (deleted)")) << "not the file";
    EXPECT_EQ(spool.mostSpilled(), joined(lines).size());
    EXPECT_EQ(spool.fileSize(), joined(lines).size());
    spool.finish();
    PipeReader reader;
    EXPECT_EQ(spool.drainTo(reader.fd()), 0);
    written = reader.text();
  }
  EXPECT_LT(::fcntl(STDIN_FILENO, F_GETFD), 0) << "the file was not closed";
  EXPECT_EQ(written, joined(lines));
}

// Without a place for a file: one line on stderr; an append larger than
// the memory is still taken while nothing is held, and the producer then
// waits for the consumer.
TEST(SpoolFileTest, WithoutAFileTheReasonIsSaidOnceAndALongAppendIsTakenWhole) {
  const ScopedTmpdir none("/nonexistent/camdebug");
  ::testing::internal::CaptureStderr();
  Spool spool(16);
  const std::string longLine = std::string(99, 'l') + "\n";
  auto taken = std::async(std::launch::async, [&] { return spool.append(longLine); });
  const bool ready = taken.wait_for(10s) == std::future_status::ready;
  if (!ready) spool.abandon(EPIPE);
  EXPECT_TRUE(ready) << "an append into an empty spool waited for a consumer";
  EXPECT_TRUE(taken.get());
  EXPECT_EQ(spool.heldInMemory(), longLine.size());
  PipeReader reader(100ms);
  std::thread consumer([&] { EXPECT_EQ(spool.drainTo(reader.fd()), 0); });
  const std::vector<std::string> lines = numberedLines(0, 200, 40);
  for (const std::string& line : lines) ASSERT_TRUE(spool.append(line));
  spool.finish();
  consumer.join();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(reader.text(), longLine + joined(lines));
  EXPECT_EQ(err,
            "camdebug: cannot make a temporary file for the output stdout has not taken yet (No "
            "such file or directory): reading the reply at stdout's pace\n");
}

// The file cut short behind the spool's back, or failing to read (a failing
// disk, here a descriptor that cannot read): the consumer says so and stops,
// and the producer learns it.
TEST(SpoolFileTest, AFileThatCannotBeReadBackEndsTheSpool) {
  const std::pair<const char*, std::function<bool(int)>> cases[] = {
      {"cut short", [](int fd) { return ::ftruncate(fd, 4) == 0; }},
      {"unreadable",
       [](int fd) {
         const int writeOnly = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
         const bool swapped = writeOnly >= 0 && ::dup3(writeOnly, fd, O_CLOEXEC) == fd;
         ::close(writeOnly);
         return swapped;
       }},
  };
  for (const auto& [name, spoil] : cases) {
    SCOPED_TRACE(name);
    const std::set<int> before = openFds();
    Spool spool(10);
    ASSERT_TRUE(spool.append("in memory\n"));
    ASSERT_TRUE(spool.append("in the file\n"));
    const int fd = newFd(before);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(spoil(fd));
    ::testing::internal::CaptureStderr();
    PipeReader reader;
    auto result = std::async(std::launch::async, [&] { return spool.drainTo(reader.fd()); });
    const bool ended = result.wait_for(10s) == std::future_status::ready;
    if (!ended) spool.abandon(EIO);  // for the test to end
    EXPECT_TRUE(ended) << "the consumer did not give up";
    EXPECT_EQ(result.get(), EIO);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "camdebug: cannot read back the temporary file of held output\n");
    EXPECT_EQ(reader.text(), "in memory\n");
    EXPECT_FALSE(spool.append("more\n"));
  }
}

// Runs `body` in a child process of its own, which exits with what it
// returns (stderr to /dev/null); a child still running after `limit` is
// killed. Its exit status, or -1 when it did not exit by itself.
int statusOfChild(const std::function<int()>& body, std::chrono::seconds limit = 10s) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) ::dup2(null, STDERR_FILENO);
    std::_Exit(body());
  }
  if (pid < 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(10ms);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A write or a read that takes nothing (a device at its end, a file cut
// short) ends the spool's output or its file, and is not tried for ever:
// also when errno, which only a failed call sets, still says "interrupted"
// or "try again" from an earlier one.
TEST(SpoolFileTest, ACallThatTakesNothingIsNoCallToRepeat) {
  constexpr int kNoFilter = 77;
  struct Case {
    const char* name;
    std::function<int()> run;  // 0 when the spool did what it should
  };
  for (const int stale : {0, EINTR, EAGAIN}) {
    const Case cases[] = {
        {"stdout takes nothing",
         [stale] {
           Spool spool;
           if (!spool.append("a line\n")) return 1;
           spool.finish();
           PipeReader reader;
           // Only writes to this descriptor take nothing: one of 64 to 127,
           // whose bit 6 no standard descriptor has.
           const int out = ::fcntl(reader.fd(), F_DUPFD_CLOEXEC, 64);
           if (out < 64 || out > 127) return 1;
           int drained = -1;
           const bool filtered = orbcam::testing::runRefusingWithFlags(SYS_write, 0, 64, 0, [&] {
             errno = stale;
             drained = spool.drainTo(out);
           });
           ::close(out);
           if (!filtered) return kNoFilter;
           return drained == EIO && reader.text().empty() ? 0 : 2;
         }},
        {"the file takes nothing",
         [stale] {
           Spool spool(4);
           bool appended = false;
           ::testing::internal::CaptureStderr();
           const bool filtered = orbcam::testing::runRefusing(SYS_pwrite64, 0, [&] {
             errno = stale;
             appended = spool.append("beyond the memory\n");
           });
           const std::string err = ::testing::internal::GetCapturedStderr();
           if (!filtered) return kNoFilter;
           // Given up on, for a reason of its own: held in memory instead.
           if (!appended || spool.heldInMemory() != 18 || spool.mostSpilled() != 0) return 2;
           if (err.find("(Input/output error)") == std::string::npos) return 4;
           spool.finish();
           PipeReader reader;
           return spool.drainTo(reader.fd()) == 0 && reader.text() == "beyond the memory\n" ? 0 : 3;
         }},
        {"the file was cut short",
         [stale] {
           const std::set<int> before = openFds();
           Spool spool(10);
           if (!spool.append("in memory\n") || !spool.append("in the file\n")) return 1;
           const int fd = newFd(before);
           if (fd < 0 || ::ftruncate(fd, 0) != 0) return 1;
           spool.finish();
           PipeReader reader;
           errno = stale;
           return spool.drainTo(reader.fd()) == EIO && reader.text() == "in memory\n" ? 0 : 2;
         }},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", errno " + std::to_string(stale) + " before");
      const int status = statusOfChild(c.run);
      if (status == kNoFilter) GTEST_SKIP() << "no system call filter can be installed here";
      EXPECT_EQ(status, 0) << (status < 0 ? "it did not end" : "");
    }
  }
}

// A wait for room that fails (out of memory): the consumer stops with its
// error, and writes nothing more.
TEST(SpoolTest, AWaitForRoomThatFailsEndsTheSpool) {
#ifdef SYS_poll
  constexpr long kPoll = SYS_poll;
#else
  constexpr long kPoll = SYS_ppoll;
#endif
  const int status = statusOfChild([] {
    PipeReader reader(1s);  // far longer than the steps below take
    if (::fcntl(reader.fd(), F_SETPIPE_SZ, 4096) < 0) return 1;
    if (::fcntl(reader.fd(), F_SETFL, O_NONBLOCK) != 0) return 1;
    const std::string filler(4096, 'f');
    if (::write(reader.fd(), filler.data(), filler.size()) != 4096) return 1;  // full
    Spool spool;
    if (!spool.append("a line\n")) return 1;
    spool.finish();
    int drained = -1;
    if (!orbcam::testing::runRefusing(kPoll, ENOMEM,
                                      [&] { drained = spool.drainTo(reader.fd()); })) {
      return 77;
    }
    if (drained != ENOMEM || spool.append("more\n")) return 2;
    return reader.text() == filler ? 0 : 3;
  });
  if (status == 77) GTEST_SKIP() << "no system call filter can be installed here";
  EXPECT_EQ(status, 0) << (status < 0 ? "it did not end" : "");
}

// A file that can neither take more nor give back what it holds (a disk
// gone bad): a producer that waits for room learns it as the consumer
// stops, with pieces still in the file.
TEST(SpoolFileTest, AFileThatFailsBothWaysEndsAProducerWaitingForRoom) {
  const std::set<int> before = openFds();
  Spool spool(10);
  ASSERT_TRUE(spool.append("in memory\n"));
  ASSERT_TRUE(spool.append(std::string(Spool::kChunkSize - 1, 'f') + "\n"));
  ASSERT_TRUE(spool.append("a piece of its own in the file\n"));
  const int fd = newFd(before);
  ASSERT_GE(fd, 0);
  // Read-only and empty: a write fails, a read finds nothing.
  const int readOnly = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(readOnly, 0);
  ASSERT_EQ(::dup3(readOnly, fd, O_CLOEXEC), fd);
  ::close(readOnly);
  ::testing::internal::CaptureStderr();
  auto producer = std::async(std::launch::async, [&] { return spool.append("more\n"); });
  EXPECT_EQ(producer.wait_for(100ms), std::future_status::timeout) << "it did not wait";
  PipeReader reader;
  EXPECT_EQ(spool.drainTo(reader.fd()), EIO);
  const bool woke = producer.wait_for(10s) == std::future_status::ready;
  if (!woke) spool.abandon(EIO);  // for the test to end
  EXPECT_TRUE(woke) << "the producer still waits for room";
  EXPECT_FALSE(producer.get());
  EXPECT_THAT(
      ::testing::internal::GetCapturedStderr(),
      ::testing::EndsWith("camdebug: cannot read back the temporary file of held output\n"));
  EXPECT_EQ(reader.text(), "in memory\n");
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

// Output goes out as it is appended, from memory and from the file alike,
// not when the producer is done.
TEST(SpoolTest, WhatIsAppendedIsWrittenWithoutWaitingForTheEnd) {
  for (const size_t memory : {Spool::kDefaultMemoryLimit, size_t{0}}) {
    SCOPED_TRACE(memory == 0 ? "from the file" : "from memory");
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    Spool spool(memory);
    std::thread consumer([&] { EXPECT_EQ(spool.drainTo(fds[1]), 0); });
    for (const char* line : {"first\n", "second\n"}) {
      ASSERT_TRUE(spool.append(line));
      pollfd entry{fds[0], POLLIN, 0};
      ASSERT_EQ(::poll(&entry, 1, 10000), 1) << "not written before the end: " << line;
      char text[64] = {};
      EXPECT_EQ(::read(fds[0], text, sizeof(text)), static_cast<ssize_t>(std::strlen(line)));
      EXPECT_STREQ(text, line);
    }
    spool.finish();
    consumer.join();
    ::close(fds[0]);
    ::close(fds[1]);
  }
}

// What is held counts only what the consumer has not taken, when part of
// the file is out.
TEST(SpoolTest, WhatIsHeldCountsWhatTheConsumerHasNotTaken) {
  PipeReader reader(1s);  // far longer than the steps below take
  ASSERT_GE(::fcntl(reader.fd(), F_SETPIPE_SZ, 4096), 0);
  const std::string filler(4096, 'f');
  ASSERT_EQ(::write(reader.fd(), filler.data(), filler.size()), 4096);  // the pipe is full
  Spool spool(0);
  const std::string first = std::string(Spool::kChunkSize - 1, 'a') + "\n";
  const std::string second = std::string(99, 'b') + "\n";
  ASSERT_TRUE(spool.append(first));
  ASSERT_TRUE(spool.append(second));  // a piece of its own in the file
  EXPECT_EQ(spool.heldBytes(), first.size() + second.size());
  std::thread consumer([&] { EXPECT_EQ(spool.drainTo(reader.fd()), 0); });
  // The consumer took the first piece and waits for the pipe.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (spool.heldBytes() > second.size() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(spool.heldBytes(), second.size());
  spool.finish();
  consumer.join();
  EXPECT_EQ(reader.text(), filler + first + second);
}

// Drained while the reader lags: what comes next is written at the start
// of the file, not after the space the drained output took.
TEST(SpoolTest, AFileDrainedWhileItsWriteWaitsStartsOverAtItsBeginning) {
  PipeReader reader(1s);  // far longer than the steps below take
  ASSERT_GE(::fcntl(reader.fd(), F_SETPIPE_SZ, 4096), 0);
  const std::string filler(4096, 'f');
  ASSERT_EQ(::write(reader.fd(), filler.data(), filler.size()), 4096);  // the pipe is full
  Spool spool(0);
  const std::string first = std::string(99, 'a') + "\n";
  const std::string second = std::string(49, 'b') + "\n";
  std::thread consumer([&] { EXPECT_EQ(spool.drainTo(reader.fd()), 0); });
  ASSERT_TRUE(spool.append(first));
  // The consumer read it back, emptied the file, and waits for the pipe.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while ((spool.heldBytes() > 0 || spool.fileSize() > 0) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(spool.heldBytes(), 0u);
  ASSERT_EQ(spool.fileSize(), 0u);
  ASSERT_TRUE(spool.append(second));
  EXPECT_EQ(spool.fileSize(), second.size());
  spool.finish();
  consumer.join();
  EXPECT_EQ(reader.text(), filler + first + second);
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
  ASSERT_TRUE(spool.append("also held in the file\n"));
  spool.abandon(EPIPE);
  spool.abandon(EIO);  // the first reason stays
  EXPECT_EQ(spool.heldBytes(), 0u);
  EXPECT_EQ(spool.heldInMemory(), 0u);
  EXPECT_FALSE(spool.append("more\n"));
  PipeReader reader;
  EXPECT_EQ(spool.drainTo(reader.fd()), EPIPE);
  EXPECT_EQ(reader.text(), "");
}

using orbcam::testing::kUnderSanitizer;

// The heap in use, as the main arena (the test's own thread's) reports it.
size_t heapInUse() {
  const struct mallinfo2 info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
}

// What memory holds takes about its limit of the heap, a chunk taken whole
// and not grown append by append; an abandoned spool gives it back at once,
// not only when it goes.
TEST(SpoolMemoryTest, HeldOutputTakesItsLimitOfTheHeapAndAbandoningGivesItBack) {
  if (kUnderSanitizer) GTEST_SKIP() << "the sanitizer's allocator does not report to mallinfo2";
  constexpr size_t kLimit = size_t{4} * 1024 * 1024;
  const std::vector<std::string> lines = numberedLines(0, static_cast<int>(kLimit / 100), 99);
  const size_t before = heapInUse();
  Spool spool(kLimit);
  for (const std::string& line : lines) ASSERT_TRUE(spool.append(line));
  ASSERT_EQ(spool.heldInMemory(), kLimit / 100 * 100);
  EXPECT_LT(heapInUse(), before + kLimit + 2 * Spool::kChunkSize)
      << "the memory held took far more of the heap than its limit";
  spool.abandon(EPIPE);
  EXPECT_LT(heapInUse(), before + Spool::kChunkSize) << "the abandoned spool kept what it held";
}

// Ended from the other side (stdout's reader went away) while either side
// waits: both return at once, with the reason.
TEST(SpoolTest, AbandoningWakesAWaitingProducerAndAWaitingConsumer) {
  const ScopedTmpdir none("/nonexistent/camdebug");  // no file: the producer waits
  ::testing::internal::CaptureStderr();
  Spool full(16);
  ASSERT_TRUE(full.append("sixteen bytes..\n"));
  auto producer = std::async(std::launch::async, [&] { return full.append("more\n"); });
  EXPECT_EQ(producer.wait_for(100ms), std::future_status::timeout) << "it did not wait";
  full.abandon(EPIPE);
  const bool producerWoke = producer.wait_for(10s) == std::future_status::ready;
  if (!producerWoke) full.finish();  // wakes it, for the test to end
  EXPECT_TRUE(producerWoke);
  EXPECT_FALSE(producer.get());
  EXPECT_EQ(full.heldInMemory(), 0u) << "what memory held was kept";
  EXPECT_EQ(full.heldBytes(), 0u);
  ::testing::internal::GetCapturedStderr();

  Spool empty;
  PipeReader reader;
  auto consumer = std::async(std::launch::async, [&] { return empty.drainTo(reader.fd()); });
  EXPECT_EQ(consumer.wait_for(100ms), std::future_status::timeout) << "it did not wait";
  empty.abandon(EPIPE);
  const bool consumerWoke = consumer.wait_for(10s) == std::future_status::ready;
  if (!consumerWoke) empty.finish();
  EXPECT_TRUE(consumerWoke);
  EXPECT_EQ(consumer.get(), EPIPE);
  EXPECT_EQ(reader.text(), "");
}

// A producer that waits for room (no file to hold the output) learns at
// once that the consumer stopped on a write error: stdout's reader went
// away while the consumer waited for it to take a piece.
TEST(SpoolTest, AWriteErrorWakesAProducerWaitingForRoom) {
  ::signal(SIGPIPE, SIG_IGN);
  const ScopedTmpdir none("/nonexistent/camdebug");
  ::testing::internal::CaptureStderr();
  Spool spool(Spool::kChunkSize + 100);
  // Two pieces in memory, the memory full; the producer's next append does
  // not fit beside the second piece either.
  ASSERT_TRUE(spool.append(std::string(Spool::kChunkSize - 1, 'a') + "\n"));
  ASSERT_TRUE(spool.append(std::string(99, 'b') + "\n"));
  auto producer = std::async(std::launch::async,
                             [&] { return spool.append(std::string(Spool::kChunkSize + 1, 'm')); });
  EXPECT_EQ(producer.wait_for(100ms), std::future_status::timeout) << "it did not wait";
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  auto consumer = std::async(std::launch::async, [&] { return spool.drainTo(fds[1]); });
  // The first piece is more than the pipe holds: the consumer waits in its
  // write when the reader goes away.
  std::this_thread::sleep_for(100ms);
  ::close(fds[0]);
  const bool consumerEnded = consumer.wait_for(10s) == std::future_status::ready;
  const bool producerWoke = producer.wait_for(10s) == std::future_status::ready;
  if (!consumerEnded || !producerWoke) spool.abandon(EPIPE);  // for the test to end
  EXPECT_TRUE(consumerEnded);
  EXPECT_TRUE(producerWoke) << "the producer still waits for room";
  EXPECT_EQ(consumer.get(), EPIPE);
  EXPECT_FALSE(producer.get());
  ::close(fds[1]);
  ::testing::internal::GetCapturedStderr();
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

// A file that once failed to take a write (a full disk) is given up for
// good: what comes after it is held at stdout's pace, not tried in the
// file again, and the reason is said once.
TEST(SpoolFileTest, AFileThatFailedAWriteIsNotTriedAgain) {
  Spool spool(4);
  bool appended = false;
  ::testing::internal::CaptureStderr();
  const bool filtered = orbcam::testing::runRefusing(
      SYS_pwrite64, ENOSPC, [&] { appended = spool.append("beyond the memory\n"); });
  if (!filtered) {
    ::testing::internal::GetCapturedStderr();
    GTEST_SKIP() << "no system call filter can be installed here";
  }
  EXPECT_TRUE(appended);
  EXPECT_EQ(spool.mostSpilled(), 0u);
  // The disk has room again; the spool does not look.
  PipeReader reader;
  std::thread consumer([&] { EXPECT_EQ(spool.drainTo(reader.fd()), 0); });
  const std::vector<std::string> lines = numberedLines(0, 100, 30);
  for (const std::string& line : lines) ASSERT_TRUE(spool.append(line));
  spool.finish();
  consumer.join();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(spool.mostSpilled(), 0u) << "the file was tried again";
  EXPECT_EQ(reader.text(), "beyond the memory\n" + joined(lines));
  EXPECT_EQ(err,
            "camdebug: cannot write the temporary file for the output stdout has not taken yet "
            "(No space left on device): reading the reply at stdout's pace\n");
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
    // A pipe of one page: what the reader has not taken must be held, not
    // left in the pipe, however fast the consumer is.
    if (::fcntl(reader.fd(), F_SETPIPE_SZ, 4096) < 0) std::_Exit(4);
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
