// Copyright (c) 2026 The orbcam-debug Authors.
//
// The fd printer: whole lines to its own copy of the descriptor, no SIGPIPE,
// and a bounded wait for a reader that does not read.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <orbcam/debug/FdPrinter.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "SyscallRefusal.h"
#include "TestSupport.h"

// The bytes held through the global operator new, over malloc and free,
// and the allocations of each thread.
std::atomic<long long> gHeldBytes{0};
thread_local long long tAllocations = 0;

void* operator new(std::size_t size) {
  void* memory = std::malloc(size == 0 ? 1 : size);
  if (memory == nullptr) throw std::bad_alloc();
  gHeldBytes += static_cast<long long>(::malloc_usable_size(memory));
  ++tAllocations;
  return memory;
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  void* memory = std::malloc(size == 0 ? 1 : size);
  if (memory != nullptr) {
    gHeldBytes += static_cast<long long>(::malloc_usable_size(memory));
    ++tAllocations;
  }
  return memory;
}
void operator delete(void* memory) noexcept {
  if (memory == nullptr) return;
  gHeldBytes -= static_cast<long long>(::malloc_usable_size(memory));
  std::free(memory);
}
void operator delete(void* memory, const std::nothrow_t&) noexcept {
  operator delete(memory);
}
void operator delete(void* memory, std::size_t) noexcept {
  operator delete(memory);
}

namespace {

using orbcam::debug::FdPrinter;
using orbcam::testing::ScopedLogCapture;
using ::testing::HasSubstr;

// A generous bound for "returns in bounded time": the printer's own bound
// is FdPrinter::kStallBudget, far below it.
constexpr auto kBounded = std::chrono::seconds(20);

enum class Channel { kPipe, kSocket };

// Both ends of a pipe or a socket pair; the test writes to `write`.
struct Ends {
  int read = -1;
  int write = -1;
  explicit Ends(Channel channel) {
    int fds[2] = {-1, -1};
    if (channel == Channel::kPipe) {
      EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    } else {
      EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    }
    read = fds[0];
    write = fds[1];
  }
  ~Ends() {
    closeRead();
    closeWrite();
  }
  Ends(const Ends&) = delete;
  Ends& operator=(const Ends&) = delete;
  void closeRead() {
    if (read >= 0) ::close(read);
    read = -1;
  }
  void closeWrite() {
    if (write >= 0) ::close(write);
    write = -1;
  }
  // The next `size` bytes, or fewer where the writers are gone first.
  std::string readExactly(size_t size) const {
    std::string some(size, '\0');
    size_t got = 0;
    while (got < size) {
      const ssize_t n = ::read(read, some.data() + got, size - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    some.resize(got);
    return some;
  }
  // Everything until every writer is gone.
  std::string readAll() const {
    std::string all;
    char buffer[65536];
    while (true) {
      const ssize_t n = ::read(read, buffer, sizeof(buffer));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return all;
      all.append(buffer, static_cast<size_t>(n));
    }
  }
};

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  EXPECT_EQ(start, text.size()) << "text after the last line break";
  return lines;
}

// The kernel a pipe is written on: the current one, or one older than the
// write flag that raises no SIGPIPE, where the printer blocks the signal
// around each write instead.
enum class Kernel { kCurrent, kWithoutNoSignalWrite };

// Runs `body` on a thread of its own on which pwritev2 fails with `error`:
// EOPNOTSUPP as on a kernel that does not know the no-signal flag, ENOSYS as
// on one without the call or under an emulator, EPERM as under a seccomp
// filter; false where that cannot be had.
bool runOnOlderKernel(const std::function<void()>& body, int error = EOPNOTSUPP) {
  return orbcam::testing::runRefusing(SYS_pwritev2, error, [&] {
    char byte = 0;
    iovec piece{&byte, 1};
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    // With a flag, the C library passes on the kernel's ENOSYS as EOPNOTSUPP.
    EXPECT_EQ(::pwritev2(null, &piece, 1, -1, RWF_HIPRI), -1);
    EXPECT_TRUE(errno == error || errno == EOPNOTSUPP) << "the filter refuses pwritev2";
    ::close(null);
    body();
  });
}

// Runs `body` on this thread, or on one as on an older kernel; false where
// that cannot be had.
bool runOn(Kernel kernel, const std::function<void()>& body) {
  if (kernel == Kernel::kWithoutNoSignalWrite) return runOnOlderKernel(body);
  body();
  return true;
}

const char* kernelName(Kernel kernel) {
  return kernel == Kernel::kCurrent ? "CurrentKernel" : "KernelWithoutNoSignalWrite";
}

class FdPrinterTest : public ::testing::TestWithParam<Channel> {};

INSTANTIATE_TEST_SUITE_P(PipeAndSocket, FdPrinterTest,
                         ::testing::Values(Channel::kPipe, Channel::kSocket), [](const auto& info) {
                           return info.param == Channel::kPipe ? "Pipe" : "Socket";
                         });

TEST_P(FdPrinterTest, WritesWholeLinesToItsOwnCopyAndClosesItAtTheLastRelease) {
  Ends ends(GetParam());
  auto printer = std::make_shared<FdPrinter>(ends.write);
  ends.closeWrite();  // the caller's descriptor; the printer keeps its own
  // The freed number goes to another file, which must see nothing.
  Ends other(GetParam());
  printer->printLine("first");
  printer->printFormatLine("%s %d", "second", 2);
  printer->printLine("");
  printer.reset();
  EXPECT_EQ(ends.readAll(), "first\nsecond 2\n\n");
  other.closeWrite();
  EXPECT_EQ(other.readAll(), "");
}

TEST_P(FdPrinterTest, LinesOfConcurrentThreadsNeverInterleave) {
  Ends ends(GetParam());
  auto printer = std::make_shared<FdPrinter>(ends.write);
  ends.closeWrite();
  std::string all;
  std::thread reader([&] { all = ends.readAll(); });
  constexpr int kThreads = 8;
  constexpr int kLines = 100;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t, &printer] {
      // Longer than a pipe's atomic write, so that only the printer's own
      // serialisation keeps the lines whole.
      const std::string body(6000 + t, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) {
        if (i % 2 == 0) {
          printer->printLine(body.c_str());
        } else {
          printer->printFormatLine("%s", body.c_str());
        }
      }
    });
  }
  for (auto& writer : writers) writer.join();
  EXPECT_EQ(printer->droppedLines(), 0u);
  printer.reset();
  reader.join();
  const std::vector<std::string> lines = splitLines(all);
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  for (const std::string& line : lines) {
    ASSERT_FALSE(line.empty());
    const int t = line[0] - 'a';
    ASSERT_EQ(line, std::string(6000 + t, line[0]));
  }
}

TEST_P(FdPrinterTest, FormatLinesAreWholeAt64KiBAndCutOnlyAboveTheLineLimit) {
  Ends ends(GetParam());
  auto printer = std::make_shared<FdPrinter>(ends.write);
  ends.closeWrite();
  std::string all;
  std::thread reader([&] { all = ends.readAll(); });
  const std::string exact(64 * 1024, 'x');
  const std::string beyond(FdPrinter::kMaxLineSize + 10, 'y');
  printer->printFormatLine("%s", exact.c_str());
  printer->printFormatLine("<%s>", exact.c_str());
  printer->printFormatLine("%s", beyond.c_str());
  printer->printLine(beyond.c_str());
  printer.reset();
  reader.join();
  const std::vector<std::string> lines = splitLines(all);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], exact);
  EXPECT_EQ(lines[1], "<" + exact + ">");
  EXPECT_EQ(lines[2], std::string(FdPrinter::kMaxLineSize, 'y'));
  EXPECT_EQ(lines[3], std::string(FdPrinter::kMaxLineSize, 'y'));
}

TEST_P(FdPrinterTest, AGoneReaderRaisesNoSigpipeAndChangesNoSignalState) {
  ScopedLogCapture log(1, 2, 0);
  struct sigaction before {};
  ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &before), 0);
  ASSERT_EQ(before.sa_handler, SIG_DFL) << "SIGPIPE would kill this test, as it should";
  sigset_t maskBefore;
  ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, nullptr, &maskBefore), 0);

  Ends ends(GetParam());
  auto printer = std::make_shared<FdPrinter>(ends.write);
  ends.closeRead();
  for (int i = 0; i < 5; ++i) printer->printLine("into nothing");
  EXPECT_EQ(printer->droppedLines(), 5u);

  struct sigaction after {};
  ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &after), 0);
  EXPECT_EQ(after.sa_handler, SIG_DFL);
  sigset_t maskAfter;
  ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, nullptr, &maskAfter), 0);
  EXPECT_EQ(sigismember(&maskAfter, SIGPIPE), sigismember(&maskBefore, SIGPIPE));
  sigset_t pending;
  ASSERT_EQ(::sigpending(&pending), 0);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);

  const std::vector<std::string> warnings = log.androidTexts();
  ASSERT_EQ(warnings.size(), 1u) << "one warning, however many lines are dropped";
  EXPECT_THAT(warnings[0], HasSubstr("[FdPrinter]"));
  EXPECT_THAT(warnings[0], HasSubstr("dropping further output"));
}

// The caller's own SIGPIPE state around lines into a pipe without a reader:
// what it blocks stays blocked, a SIGPIPE it had pending stays pending, and
// the printer's own are taken back.
struct CallerSignalState {
  const char* name;
  bool blocks;
  bool pendingBefore;
};

class FdPrinterSignalTest : public ::testing::TestWithParam<std::tuple<CallerSignalState, Kernel>> {
};

INSTANTIATE_TEST_SUITE_P(
    Callers, FdPrinterSignalTest,
    ::testing::Combine(::testing::Values(CallerSignalState{"Unblocked", false, false},
                                         CallerSignalState{"Blocked", true, false},
                                         CallerSignalState{"BlockedWithOnePending", true, true}),
                       ::testing::Values(Kernel::kCurrent, Kernel::kWithoutNoSignalWrite)),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) + "On" + kernelName(std::get<1>(info.param));
    });

TEST_P(FdPrinterSignalTest, ThePrintersOwnSigpipeIsTakenBackAndTheCallersKept) {
  ScopedLogCapture log(1, 2, 0);
  const CallerSignalState caller = std::get<0>(GetParam());
  const bool ran = runOn(std::get<1>(GetParam()), [&] {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    sigset_t saved;
    ASSERT_EQ(::pthread_sigmask(caller.blocks ? SIG_BLOCK : SIG_UNBLOCK, &pipe, &saved), 0);
    if (caller.pendingBefore) {
      ASSERT_EQ(::pthread_kill(::pthread_self(), SIGPIPE), 0);
    }

    Ends ends(Channel::kPipe);
    {
      FdPrinter printer(ends.write);
      printer.printLine("read");
      EXPECT_EQ(ends.readExactly(5), "read\n");
      ends.closeRead();
      for (int i = 0; i < 3; ++i) printer.printLine("into nothing");
      EXPECT_EQ(printer.droppedLines(), 3u);
    }

    sigset_t mask;
    ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, nullptr, &mask), 0);
    EXPECT_EQ(sigismember(&mask, SIGPIPE) == 1, caller.blocks);
    sigset_t pending;
    ASSERT_EQ(::sigpending(&pending), 0);
    EXPECT_EQ(sigismember(&pending, SIGPIPE) == 1, caller.pendingBefore);
    if (sigismember(&pending, SIGPIPE) == 1) {
      const timespec noWait{};
      ::sigtimedwait(&pipe, nullptr, &noWait);
    }
    ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, &saved, nullptr), 0);
  });
  if (!ran) GTEST_SKIP() << "no seccomp filter can be installed here";
}

TEST(FdPrinterOlderKernelTest, EveryLineArrivesWholeAndTheSignalMaskIsAsItWas) {
  // Lines within one pipe write, above a pipe's atomic write, and above a
  // pipe's capacity, so that the printer also waits for room.
  const std::vector<size_t> sizes = {0, 1, 100, PIPE_BUF, PIPE_BUF + 1, 64 * 1024, 200 * 1024};
  std::string expected;
  for (size_t i = 0; i < sizes.size(); ++i) {
    expected += std::string(sizes[i], static_cast<char>('a' + i)) + "\n";
  }
  for (const int error : {EOPNOTSUPP, ENOSYS, EPERM}) {
    SCOPED_TRACE(::strerror(error));
    const bool ran = runOnOlderKernel(
        [&] {
          sigset_t maskBefore;
          ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, nullptr, &maskBefore), 0);
          Ends ends(Channel::kPipe);
          auto printer = std::make_shared<FdPrinter>(ends.write);
          ends.closeWrite();
          std::string all;
          std::thread reader([&] { all = ends.readAll(); });
          for (size_t i = 0; i < sizes.size(); ++i) {
            const std::string line(sizes[i], static_cast<char>('a' + i));
            if (i % 2 == 0) {
              printer->printLine(line.c_str());
            } else {
              printer->printFormatLine("%s", line.c_str());
            }
          }
          EXPECT_EQ(printer->droppedLines(), 0u);
          printer.reset();
          reader.join();
          EXPECT_EQ(all.size(), expected.size());
          EXPECT_TRUE(all == expected) << "the lines differ from what was printed";
          sigset_t maskAfter;
          ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, nullptr, &maskAfter), 0);
          for (int signal = 1; signal < NSIG; ++signal) {
            EXPECT_EQ(sigismember(&maskAfter, signal), sigismember(&maskBefore, signal)) << signal;
          }
        },
        error);
    if (!ran) GTEST_SKIP() << "no seccomp filter can be installed here";
  }
}

TEST_P(FdPrinterTest, AStalledReaderCostsABoundedWaitThenLinesAreDropped) {
  ScopedLogCapture log(1, 2, 0);
  Ends ends(GetParam());
  auto printer = std::make_shared<FdPrinter>(ends.write);
  const std::string line(1000, 'z');
  const auto start = std::chrono::steady_clock::now();
  constexpr int kLines = 5000;  // far more than any pipe or socket buffer holds
  for (int i = 0; i < kLines; ++i) printer->printLine(line.c_str());
  const auto spent = std::chrono::steady_clock::now() - start;
  EXPECT_LT(spent, kBounded);
  EXPECT_GT(printer->droppedLines(), 0u);
  EXPECT_LT(printer->droppedLines(), static_cast<uint64_t>(kLines));
  EXPECT_EQ(log.androidTexts().size(), 1u);
  // The caller's descriptor is as it was: still blocking.
  EXPECT_EQ(::fcntl(ends.write, F_GETFL) & O_NONBLOCK, 0);
}

// A terminal, which may poll writable with room for one byte: the printer
// writes it through a non-blocking description of its own, and the
// caller's stays blocking. Raw, so that the line breaks arrive as they were
// written.
struct Terminal {
  int master = -1;
  int slave = -1;
  Terminal() {
    master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return;
    slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios mode{};
    if (slave >= 0 && ::tcgetattr(slave, &mode) == 0) {
      ::cfmakeraw(&mode);
      ::tcsetattr(slave, TCSANOW, &mode);
    }
  }
  ~Terminal() {
    if (slave >= 0) ::close(slave);
    if (master >= 0) ::close(master);
  }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;
};

TEST(FdPrinterTerminalTest, AReadTerminalGetsEveryLineAndAStoppedOneCostsABoundedWait) {
  ScopedLogCapture log(1, 2, 0);
  const std::string line(500, 't');
  constexpr int kLines = 2000;  // far more than a terminal buffers
  {
    Terminal terminal;
    ASSERT_GE(terminal.slave, 0);
    std::string read;
    std::thread reader([&] {
      char buffer[4096];
      while (read.size() < kLines * (line.size() + 1)) {
        pollfd entry{terminal.master, POLLIN, 0};
        if (::poll(&entry, 1, 10000) <= 0) return;
        const ssize_t n = ::read(terminal.master, buffer, sizeof(buffer));
        if (n <= 0) return;
        read.append(buffer, static_cast<size_t>(n));
      }
    });
    FdPrinter printer(terminal.slave);
    for (int i = 0; i < kLines; ++i) printer.printLine(line.c_str());
    reader.join();
    EXPECT_EQ(printer.droppedLines(), 0u);
    EXPECT_EQ(read.size(), kLines * (line.size() + 1));
  }
  {
    Terminal terminal;
    ASSERT_GE(terminal.slave, 0);
    FdPrinter printer(terminal.slave);
    // Lines longer than a pipe's atomic write, the pieces a blocking
    // descriptor would be written in.
    const std::string longLine(3 * PIPE_BUF, 'T');
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kLines; ++i) printer.printLine((i % 2 == 0 ? line : longLine).c_str());
    EXPECT_LT(std::chrono::steady_clock::now() - start, kBounded);
    EXPECT_GT(printer.droppedLines(), 0u);
    EXPECT_LT(printer.droppedLines(), static_cast<uint64_t>(kLines));
    EXPECT_EQ(::fcntl(terminal.slave, F_GETFL) & O_NONBLOCK, 0);
  }
}

// The buffer a line is put together in grows with a long line; it is given
// back after a line far longer than most, so that a printer that lives on
// holds no more for having printed one.
TEST(FdPrinterMemoryTest, TheBufferOfAVeryLongLineIsGivenBackAfterIt) {
  Ends ends(Channel::kPipe);
  std::atomic<size_t> bytesRead{0};
  // Reads into a buffer of its own, allocating nothing meanwhile.
  std::thread reader([&] {
    static char buffer[65536];
    while (true) {
      const ssize_t n = ::read(ends.read, buffer, sizeof(buffer));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      bytesRead += static_cast<size_t>(n);
    }
  });
  const std::string longLine(FdPrinter::kMaxLineSize, 'l');
  {
    FdPrinter printer(ends.write);
    ends.closeWrite();
    printer.printLine("short");
    const long long before = gHeldBytes.load();
    printer.printLine(longLine.c_str());
    printer.printFormatLine("%s", longLine.c_str());
    const long long held = gHeldBytes.load() - before;
    EXPECT_LT(held, static_cast<long long>(FdPrinter::kMaxLineSize / 8))
        << "held after two lines of " << longLine.size() << " bytes";
    EXPECT_EQ(printer.droppedLines(), 0u);
  }
  reader.join();
  EXPECT_EQ(bytesRead.load(), 2 * (longLine.size() + 1) + 6);
}

// The buffer is kept for the next line while it holds no more than 64 KiB:
// no line leaves more behind, and a line of up to half of that (whose
// buffer the string grows to 64 KiB at most) costs no allocation once one
// as long was printed.
TEST(FdPrinterMemoryTest, ABufferOfUpTo64KiBIsKeptForTheNextLineAndNoLargerOne) {
  constexpr long long kKept = 64 * 1024;
  constexpr long long kRounding = 64;  // what the allocator adds to a block
  for (const size_t size : {size_t{1}, size_t{1000}, size_t{32 * 1024}, size_t{33000},
                            size_t{64 * 1024}, FdPrinter::kMaxLineSize}) {
    SCOPED_TRACE(std::to_string(size) + " bytes");
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(null, 0);
    FdPrinter printer(null);
    ::close(null);
    const std::string line(size, 'k');
    const long long before = gHeldBytes.load();
    printer.printLine(line.c_str());
    EXPECT_LE(gHeldBytes.load() - before, kKept + kRounding);
    if (size <= 32 * 1024) {
      const long long allocations = tAllocations;
      printer.printLine(line.c_str());
      printer.printLine("short");
      printer.printLine(line.c_str());
      EXPECT_EQ(tAllocations, allocations) << "the buffer was not kept";
    }
    EXPECT_EQ(printer.droppedLines(), 0u);
  }
}

TEST(FdPrinterFailureTest, ADescriptorItCannotWriteMakesAPrinterThatDropsEverything) {
  ScopedLogCapture log(1, 2, 0);
  Ends ends(Channel::kPipe);
  for (const int fd : {-1, 12345, ends.read}) {
    FdPrinter printer(fd);
    printer.printLine("nowhere");
    printer.printFormatLine("%d", fd);
    EXPECT_EQ(printer.droppedLines(), 2u) << fd;
  }
  EXPECT_EQ(log.androidTexts().size(), 3u);
  ends.closeWrite();
  EXPECT_EQ(ends.readAll(), "") << "a read end is never written through";
}

TEST(FdPrinterCommandTest, ACommandIntoAStalledReaderReturnsAndItsLinesAreCounted) {
  ScopedLogCapture log(1, 2, 0);
  auto flood = std::make_shared<orbcam::testing::FakeDebuggee>(
      "VIVez::IIonDeviceProvider", [](VIVez::IPrinter* printer, const auto&) {
        const std::string line(1000, 'f');
        for (int i = 0; i < 3000; ++i) printer->printLine(line.c_str());
      });
  auto cookie = VIVez::IDebuggeeManager::get()->attach(flood, 0);
  ASSERT_TRUE(cookie);
  Ends ends(Channel::kPipe);
  auto printer = std::make_shared<FdPrinter>(ends.write);
  const auto start = std::chrono::steady_clock::now();
  VIVez::IDebuggeeManager::get()->debug(printer, {"--module", "VIVez::IIonDeviceProvider"});
  // The worker lets go of the printer once the debuggee is through.
  while (printer.use_count() > 1 && std::chrono::steady_clock::now() - start < kBounded) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(printer.use_count(), 1) << "the debuggee is still held by a stalled printer";
  EXPECT_GT(printer->droppedLines(), 0u);
}

}  // namespace
