// Copyright (c) 2026 The orbcam-debug Authors.
//
// The host stand-ins of the platform.

#include <android/Printer.h>
#include <android/log.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <host/Host.h>
#include <stdlib.h>
#include <ulog/ULog.h>
#include <unistd.h>
#include <utils/Backtrace.h>
#include <utils/Properties.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "SyscallRefusal.h"
#include "TestSupport.h"

// Exported from the test binary, so that the backtrace can name it.
__attribute__((noinline)) std::vector<std::string> backtraceHere() {
  std::vector<std::string> lines;
  EXPECT_TRUE(VIVez::Utils::Backtrace::unwindCurProcessBT_Vector(&lines));
  return lines;
}

namespace {

using orbcam::testing::ScopedLogCapture;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using VIVez::Utils::Properties::kPropertyValueMax;
using VIVez::Utils::Properties::property_get;

// Points ORBCAM_PROPERTIES at a file of the given content for its lifetime.
class ScopedPropertyFile {
 public:
  explicit ScopedPropertyFile(const std::string& content)
      : mPath(::testing::TempDir() + "orbcam_platform_test_" + std::to_string(::getpid()) +
              ".properties") {
    std::ofstream(mPath) << content;
    const char* old = std::getenv("ORBCAM_PROPERTIES");
    if (old != nullptr) mSaved = old;
    ::setenv("ORBCAM_PROPERTIES", mPath.c_str(), 1);
    orbcam::host::reloadProperties();
  }
  ~ScopedPropertyFile() {
    if (mSaved.empty()) {
      ::unsetenv("ORBCAM_PROPERTIES");
    } else {
      ::setenv("ORBCAM_PROPERTIES", mSaved.c_str(), 1);
    }
    orbcam::host::reloadProperties();
    std::remove(mPath.c_str());
  }

 private:
  std::string mPath;
  std::string mSaved;
};

std::string get(const char* key, const char* fallback = nullptr) {
  char value[kPropertyValueMax];
  std::memset(value, 'z', sizeof(value));
  const int length = property_get(key, value, fallback);
  EXPECT_EQ(length, static_cast<int>(std::strlen(value)));
  return value;
}

TEST(PropertiesTest, ReadsValuesVerbatimAndSkipsMalformedLines) {
  ::testing::internal::CaptureStderr();
  ScopedPropertyFile file(
      "# comment\n"
      "\n"
      "a.b=one two\n"
      "spaces=  lead and trail  \n"
      "no equals sign\n"
      "=no key\n"
      "empty=\n"
      "eq=x=y\n");
  const std::string warnings = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(get("a.b"), "one two");
  EXPECT_EQ(get("spaces"), "  lead and trail  ");
  EXPECT_EQ(get("eq"), "x=y");
  EXPECT_EQ(get("empty", "fallback"), "");
  EXPECT_EQ(get("no equals sign"), "");
  EXPECT_THAT(warnings, HasSubstr(":5: malformed line skipped"));
  EXPECT_THAT(warnings, HasSubstr(":6: malformed line skipped"));
}

TEST(PropertiesTest, UnsetKeyYieldsDefaultOrEmptyString) {
  ScopedPropertyFile file("x=1\n");
  EXPECT_EQ(get("unset", "dflt"), "dflt");
  EXPECT_EQ(get("unset", nullptr), "");
  EXPECT_EQ(get(nullptr, nullptr), "");
}

TEST(PropertiesTest, LongValuesAreCutTo91Bytes) {
  const std::string longValue(200, 'v');
  ScopedPropertyFile file("long=" + longValue + "\n");
  EXPECT_EQ(get("long"), longValue.substr(0, 91));
  EXPECT_EQ(get("unset", longValue.c_str()), longValue.substr(0, 91));
}

TEST(PropertiesTest, NoFileMeansNoProperties) {
  ::unsetenv("ORBCAM_PROPERTIES");
  orbcam::host::reloadProperties();
  EXPECT_EQ(get("a.b", "d"), "d");
}

// A file that is not a regular one, and a missing one: no properties, a
// warning naming the file, and no wait (a FIFO without a writer would block
// a plain open).
struct UnreadableFileCase {
  const char* label;
  std::string (*make)();  // creates the file, returns its path
  const char* warning;
};

class PropertiesUnreadableFileTest : public ::testing::TestWithParam<UnreadableFileCase> {};

TEST_P(PropertiesUnreadableFileTest, YieldsNoPropertiesWithAWarning) {
  const std::string path = GetParam().make();
  ::setenv("ORBCAM_PROPERTIES", path.c_str(), 1);
  ::testing::internal::CaptureStderr();
  orbcam::host::reloadProperties();
  const std::string warnings = ::testing::internal::GetCapturedStderr();
  ::unsetenv("ORBCAM_PROPERTIES");
  EXPECT_EQ(get("a.b", "d"), "d");
  EXPECT_EQ(warnings, "properties: " + path + GetParam().warning + "\n");
  orbcam::host::reloadProperties();
  if (path.size() > 5 && path.compare(path.size() - 5, 5, ".fifo") == 0) ::unlink(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Files, PropertiesUnreadableFileTest,
    ::testing::Values(UnreadableFileCase{"Directory", [] { return ::testing::TempDir(); },
                                         ": not a regular file; no properties read"},
                      UnreadableFileCase{"Fifo",
                                         [] {
                                           const std::string path =
                                               ::testing::TempDir() + "orbcam_platform_test_" +
                                               std::to_string(::getpid()) + ".fifo";
                                           ::unlink(path.c_str());
                                           EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
                                           return path;
                                         },
                                         ": not a regular file; no properties read"},
                      UnreadableFileCase{"Device", [] { return std::string("/dev/null"); },
                                         ": not a regular file; no properties read"},
                      UnreadableFileCase{
                          "Missing", [] { return std::string("/nonexistent/orbcam.properties"); },
                          ": cannot open: No such file or directory"}),
    [](const ::testing::TestParamInfo<UnreadableFileCase>& info) { return info.param.label; });

TEST(AndroidLogTest, HookReceivesFormattedLines) {
  ScopedLogCapture log(1, 0, 0);
  EXPECT_EQ(__android_log_print(ANDROID_LOG_INFO, "tag", "n=%d %s", 4, "x"), 5);
  ASSERT_EQ(log.android().size(), 1u);
  EXPECT_EQ(log.android()[0].androidPriority, ANDROID_LOG_INFO);
  EXPECT_EQ(log.android()[0].tag, "tag");
  EXPECT_EQ(log.android()[0].text, "n=4 x");
}

TEST(AndroidLogTest, WritesBriefFormToStderrWithoutHook) {
  ::testing::internal::CaptureStderr();
  __android_log_print(ANDROID_LOG_WARN, "orbcam-debug", "hello %s", "world");
  const std::string line = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(line, ::testing::StartsWith("W/orbcam-debug("));
  EXPECT_THAT(line, ::testing::EndsWith("): hello world\n"));
}

// Each line of a record carries the head, as the platform's log reader shows
// it; a final line break ends the last line.
TEST(AndroidLogTest, WritesTheHeadOnEveryLineOfARecord) {
  const std::string head = "E/tag(" + std::to_string(::getpid()) + "): ";
  const std::pair<const char*, std::string> cases[] = {
      {"one", head + "one\n"},
      {"", head + "\n"},
      {"first\nsecond", head + "first\n" + head + "second\n"},
      {"ends\n", head + "ends\n"},
      {"a\n\nb\n\n", head + "a\n" + head + "\n" + head + "b\n" + head + "\n"},
      {"\nlead", head + "\n" + head + "lead\n"},
  };
  for (const auto& [text, expected] : cases) {
    ::testing::internal::CaptureStderr();
    __android_log_print(ANDROID_LOG_ERROR, "tag", "%s", text);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), expected) << '"' << text << '"';
  }
}

// stderr as a host may leave it: a 4 KiB pipe that nobody reads, or one
// whose reader has closed. Each case runs in a child process, whose stderr
// it replaces; the child reports through its exit status, and a child that
// blocks in a log call is killed after a generous wait.
class StderrPipeTest : public ::testing::Test {
 protected:
  enum Failure {
    kNothingCounted = 10,
    kNoteMissing,
    kLaterRecordMissing,
    kSetupFailed,
    kMaskChanged,
    kSignalTaken,
    kSignalLeft,
    kDescriptorLeft,
    kWaited,
    kNoOwnDescription,
    kOtherDescription,
    kDescriptionChanged,
  };

  enum class Kind { kPipe, kSocket };

  // Runs `body(readEnd)` in a child with stderr the write end of a pipe of
  // one page (or of a stream socket with a small send buffer); returns its
  // exit status, 128 + the signal that killed it, or -1 when it did not end
  // within the wait.
  static int inChild(int (*body)(int readEnd), Kind kind = Kind::kPipe) {
    const pid_t child = ::fork();
    if (child == 0) {
      int ends[2];
      if (kind == Kind::kPipe) {
        if (::pipe(ends) != 0 || ::fcntl(ends[1], F_SETPIPE_SZ, 4096) < 0) ::_exit(kSetupFailed);
      } else {
        const int small = 4096;
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0 ||
            ::setsockopt(ends[1], SOL_SOCKET, SO_SNDBUF, &small, sizeof(small)) != 0) {
          ::_exit(kSetupFailed);
        }
        ::shutdown(ends[0], SHUT_WR);
      }
      if (::dup2(ends[1], STDERR_FILENO) < 0) ::_exit(kSetupFailed);
      ::close(ends[1]);
      ::_exit(body(ends[0]));
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int status = 0;
    while (::waitpid(child, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  static void logMany() {
    const std::string text(100, 'x');
    for (int i = 0; i < 2000; ++i)
      __android_log_print(ANDROID_LOG_ERROR, "tag", "%s", text.c_str());
  }

  static size_t openDescriptors() {
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/self/fd")) {
      ++count;
    }
    return count;
  }

  static std::string drain(int readEnd) {
    std::string text;
    char buffer[4096];
    pollfd entry{readEnd, POLLIN, 0};
    while (::poll(&entry, 1, 0) > 0 && (entry.revents & POLLIN) != 0) {
      const ssize_t n = ::read(readEnd, buffer, sizeof(buffer));
      if (n <= 0) break;
      text.append(buffer, static_cast<size_t>(n));
    }
    return text;
  }

  static std::string linkOf(int fd) {
    char target[4096];
    const ssize_t length =
        ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof(target));
    return length > 0 ? std::string(target, static_cast<size_t>(length)) : std::string();
  }

  // The descriptors, but stderr and `except`, open for writing to what
  // stderr is now: the writer's own descriptions of it.
  static std::vector<int> othersWritingStderr(int except) {
    std::vector<int> open;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      open.push_back(std::atoi(entry.path().filename().c_str()));
    }
    const std::string target = linkOf(STDERR_FILENO);
    std::vector<int> found;
    for (const int fd : open) {
      const int flags = ::fcntl(fd, F_GETFL);
      if (fd != STDERR_FILENO && fd != except && flags >= 0 && (flags & O_ACCMODE) != O_RDONLY &&
          linkOf(fd) == target) {
        found.push_back(fd);
      }
    }
    return found;
  }

  // 0 when the writer writes stderr through one description of its own, at
  // 3 or above, close-on-exec and non-blocking, while the host's description
  // stays blocking.
  static int writesThroughItsOwnDescription(int except) {
    const std::vector<int> own = othersWritingStderr(except);
    if (own.size() != 1 || own[0] < 3 || (::fcntl(own[0], F_GETFD) & FD_CLOEXEC) == 0 ||
        (::fcntl(own[0], F_GETFL) & O_NONBLOCK) == 0) {
      return kNoOwnDescription;
    }
    return (::fcntl(STDERR_FILENO, F_GETFL) & O_NONBLOCK) == 0 ? 0 : int{kDescriptionChanged};
  }

  static bool endsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
  }

  // What `fd` gives until `tail` has come (never, when empty), or `quietMs`
  // passed without a byte.
  static std::string readFor(int fd, int quietMs, const std::string& tail = {}) {
    std::string text;
    char buffer[4096];
    pollfd entry{fd, POLLIN, 0};
    while (tail.empty() || !endsWith(text, tail)) {
      const int ready = ::poll(&entry, 1, quietMs);
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) break;
      const ssize_t n = ::read(fd, buffer, sizeof(buffer));
      if (n <= 0) break;
      text.append(buffer, static_cast<size_t>(n));
    }
    return text;
  }
};

TEST_F(StderrPipeTest, APipeNobodyReadsDropsAndCountsAndSaysSoOnceReadAgain) {
  EXPECT_EQ(inChild([](int readEnd) {
              logMany();
              const uint64_t dropped = orbcam::host::droppedLogRecords();
              if (dropped == 0) return int{kNothingCounted};
              std::string text = drain(readEnd);
              // A record longer than the pipe holds goes in part, and is cut.
              const std::string longer(10000, 'y');
              __android_log_print(ANDROID_LOG_ERROR, "tag", "%s", longer.c_str());
              text += drain(readEnd);
              __android_log_print(ANDROID_LOG_ERROR, "tag", "after");
              text += drain(readEnd);
              __android_log_print(ANDROID_LOG_ERROR, "tag", "again");
              text += drain(readEnd);
              // Said once for the records dropped while full, once for the
              // long one, and not again.
              const std::string note = " log records dropped: stderr did not take them";
              const std::string first = "): " + std::to_string(dropped) + note + "\n";
              const std::string second = "): 1" + note + "\n";
              if (text.find(first) == std::string::npos || text.find(second) == std::string::npos) {
                return int{kNoteMissing};
              }
              size_t notes = 0;
              for (size_t at = text.find(note); at != std::string::npos;
                   at = text.find(note, at + 1)) {
                ++notes;
              }
              if (notes != 2) return int{kNoteMissing};
              if (text.find("): after\n") == std::string::npos) return int{kLaterRecordMissing};
              if (text.find("): again\n") == std::string::npos) return int{kLaterRecordMissing};
              // Whole lines only: each line has one head, at its start.
              size_t start = 0;
              while (start < text.size()) {
                const size_t end = text.find('\n', start);
                const std::string line = text.substr(start, end - start);
                if ((line.compare(0, 2, "E/") != 0 && line.compare(0, 2, "W/") != 0) ||
                    line.find("E/tag(", 1) != std::string::npos ||
                    line.find("W/log(", 1) != std::string::npos) {
                  return int{kLaterRecordMissing};
                }
                if (end == std::string::npos) break;
                start = end + 1;
              }
              return 0;
            }),
            0);
}

TEST_F(StderrPipeTest, ALongRecordGoesWholeToAReaderThatReadsMeanwhile) {
  EXPECT_EQ(inChild([](int readEnd) {
              // Longer than the pipe holds: the rest waits a little for room.
              std::string text;
              std::thread reader([&] {
                char buffer[4096];
                pollfd entry{readEnd, POLLIN, 0};
                while (text.size() < 10000 && ::poll(&entry, 1, 5000) > 0) {
                  const ssize_t n = ::read(readEnd, buffer, sizeof(buffer));
                  if (n <= 0) break;
                  text.append(buffer, static_cast<size_t>(n));
                }
              });
              const std::string longer(10000, 'y');
              __android_log_print(ANDROID_LOG_ERROR, "tag", "%s", longer.c_str());
              reader.join();
              const std::string expected = "): " + longer + "\n";
              if (text.size() < expected.size() ||
                  text.compare(text.size() - expected.size(), expected.size(), expected) != 0) {
                return int{kLaterRecordMissing};
              }
              return orbcam::host::droppedLogRecords() == 0 ? 0 : int{kNothingCounted};
            }),
            0);
}

// A record that went in part waits its budget of 20 ms for room for its
// rest, and no more: to a pipe that nobody reads, the log call that cuts
// it returns no sooner than that, and well within a second.
TEST_F(StderrPipeTest, ARecordThatWentInPartWaitsItsBudgetForTheRest) {
  EXPECT_EQ(inChild([](int readEnd) {
              static_cast<void>(readEnd);
              const std::string longer(10000, 'y');
              const auto start = std::chrono::steady_clock::now();
              __android_log_print(ANDROID_LOG_ERROR, "tag", "%s", longer.c_str());
              const auto took = std::chrono::steady_clock::now() - start;
              if (orbcam::host::droppedLogRecords() != 1) return int{kNothingCounted};
              if (took < std::chrono::milliseconds(20)) return int{kLaterRecordMissing};
              return took < std::chrono::seconds(1) ? 0 : int{kWaited};
            }),
            0);
}

TEST_F(StderrPipeTest, AStderrReplacedByAnotherPipeIsWrittenThere) {
  EXPECT_EQ(inChild([](int readEnd) {
              __android_log_print(ANDROID_LOG_ERROR, "tag", "first");
              if (drain(readEnd).find("): first\n") == std::string::npos) {
                return int{kLaterRecordMissing};
              }
              int other[2];
              if (::pipe(other) != 0 || ::dup2(other[1], STDERR_FILENO) < 0) {
                return int{kSetupFailed};
              }
              ::close(other[1]);
              __android_log_print(ANDROID_LOG_ERROR, "tag", "second");
              if (drain(other[0]).find("): second\n") == std::string::npos) {
                return int{kLaterRecordMissing};
              }
              if (!drain(readEnd).empty()) return int{kLaterRecordMissing};
              // Replaced again and again: the description of the one before
              // is closed each time.
              const size_t open = openDescriptors();
              for (int i = 0; i < 10; ++i) {
                int next[2];
                if (::pipe(next) != 0 || ::dup2(next[1], STDERR_FILENO) < 0) {
                  return int{kSetupFailed};
                }
                ::close(next[1]);
                __android_log_print(ANDROID_LOG_ERROR, "tag", "next");
                const bool written = drain(next[0]).find("): next\n") != std::string::npos;
                ::close(next[0]);
                if (!written) return int{kLaterRecordMissing};
              }
              return openDescriptors() == open ? 0 : int{kDescriptorLeft};
            }),
            0);
}

TEST_F(StderrPipeTest, AClosedStderrDropsAndCountsUntilOneIsThereAgain) {
  EXPECT_EQ(inChild([](int readEnd) {
              int other[2];
              if (::pipe(other) != 0) return int{kSetupFailed};
              ::close(STDERR_FILENO);
              __android_log_print(ANDROID_LOG_ERROR, "tag", "lost");
              if (orbcam::host::droppedLogRecords() != 1) return int{kNothingCounted};
              if (::dup2(other[1], STDERR_FILENO) < 0) return int{kSetupFailed};
              ::close(other[1]);
              __android_log_print(ANDROID_LOG_ERROR, "tag", "back");
              const std::string pid = std::to_string(::getpid());
              const std::string expected =
                  "W/log(" + pid + "): 1 log records dropped: stderr did not take them\nE/tag(" +
                  pid + "): back\n";
              static_cast<void>(readEnd);
              return drain(other[0]) == expected ? 0 : int{kLaterRecordMissing};
            }),
            0);
}

TEST_F(StderrPipeTest, APipeWhoseReaderClosedNeverRaisesSigpipe) {
  // Closed before the first record, and after records went through it.
  EXPECT_EQ(inChild([](int readEnd) {
              ::close(readEnd);
              logMany();
              return orbcam::host::droppedLogRecords() == 2000 ? 0 : int{kNothingCounted};
            }),
            0);
  EXPECT_EQ(inChild([](int readEnd) {
              __android_log_print(ANDROID_LOG_ERROR, "tag", "before");
              if (drain(readEnd).find("before") == std::string::npos) {
                return int{kLaterRecordMissing};
              }
              ::close(readEnd);
              logMany();
              return orbcam::host::droppedLogRecords() == 2000 ? 0 : int{kNothingCounted};
            }),
            0);
}

// Whether SIGPIPE is blocked for this thread, and pending for it.
bool sigpipeBlocked() {
  sigset_t mask;
  ::pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  return sigismember(&mask, SIGPIPE) == 1;
}

bool sigpipePending() {
  sigset_t pending;
  ::sigpending(&pending);
  return sigismember(&pending, SIGPIPE) == 1;
}

// The writer blocks SIGPIPE around its write and takes off again only the
// one its own write raised: the thread's mask, and a SIGPIPE that was
// already pending, are as they were.
TEST_F(StderrPipeTest, AReaderThatClosedLeavesTheThreadsMaskAndPendingSignalsAsTheyWere) {
  EXPECT_EQ(inChild([](int readEnd) {
              ::close(readEnd);
              __android_log_print(ANDROID_LOG_ERROR, "tag", "lost");
              if (sigpipeBlocked()) return int{kMaskChanged};
              if (sigpipePending()) return int{kSignalLeft};

              sigset_t pipeOnly;
              sigemptyset(&pipeOnly);
              sigaddset(&pipeOnly, SIGPIPE);
              ::pthread_sigmask(SIG_BLOCK, &pipeOnly, nullptr);
              // Blocked, with none pending: the one the write raised is taken off.
              __android_log_print(ANDROID_LOG_ERROR, "tag", "lost again");
              if (!sigpipeBlocked()) return int{kMaskChanged};
              if (sigpipePending()) return int{kSignalLeft};
              // Blocked, with one of the thread's own pending: it stays.
              ::raise(SIGPIPE);
              __android_log_print(ANDROID_LOG_ERROR, "tag", "and again");
              if (!sigpipeBlocked()) return int{kMaskChanged};
              if (!sigpipePending()) return int{kSignalTaken};
              const timespec noWait{};
              if (::sigtimedwait(&pipeOnly, nullptr, &noWait) != SIGPIPE) return int{kSignalTaken};
              return orbcam::host::droppedLogRecords() == 3 ? 0 : int{kNothingCounted};
            }),
            0);
}

// What a trapped write of the writer does: the result it returns (minus an
// errno value, or 0 for all of it), and a SIGPIPE raised for the thread
// meanwhile, as a handler that ran during the write might raise one.
struct TrappedWrite {
  const char* label;
  int64_t result;
  int errnoBefore;  // the caller's errno as the record is logged
  uint64_t dropped;
};
TrappedWrite trappedWrite{};

void raiseSigpipeAndAnswer(int, siginfo_t*, void* context) {
  const int saved = errno;
  ::syscall(SYS_tgkill, ::getpid(), ::gettid(), SIGPIPE);
  orbcam::testing::TrappedCall call(context);
  call.returns(trappedWrite.result != 0 ? trappedWrite.result
                                        : static_cast<int64_t>(call.argument(2)));
  errno = saved;
}

bool trappingAvailable() {
  return orbcam::testing::TrappedCall::kSupported &&
         orbcam::testing::runTrapping(SYS_write, -1, [] {});
}

// The writer takes off only a SIGPIPE its own write raised: one raised for
// the thread by anything else while the record was written is left pending,
// however the write ended, and whatever errno said before it.
TEST_F(StderrPipeTest, ASigpipeTheWriteDidNotRaiseIsLeftPending) {
  if (!trappingAvailable()) GTEST_SKIP() << "no seccomp filter can be installed here";
  const TrappedWrite cases[] = {
      {"taken whole", 0, 0, 0},
      {"taken whole, errno saying EPIPE before", 0, EPIPE, 0},
      {"no room", -EAGAIN, 0, 1},
  };
  for (const TrappedWrite& write : cases) {
    trappedWrite = write;
    EXPECT_EQ(inChild([](int readEnd) {
                ::close(readEnd);
                const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
                if (null < 0 || ::dup2(null, STDERR_FILENO) < 0) return int{kSetupFailed};
                ::close(null);
                struct sigaction trap {};
                trap.sa_sigaction = &raiseSigpipeAndAnswer;
                trap.sa_flags = SA_SIGINFO;
                sigemptyset(&trap.sa_mask);
                if (::sigaction(SIGSYS, &trap, nullptr) != 0) return int{kSetupFailed};
                // Found out what stderr is, so that the next record makes no
                // call that sets errno before its write.
                __android_log_print(ANDROID_LOG_ERROR, "tag", "first");
                int result = kSetupFailed;
                orbcam::testing::runTrapping(SYS_write, STDERR_FILENO, [&] {
                  sigset_t pipeOnly;
                  sigemptyset(&pipeOnly);
                  sigaddset(&pipeOnly, SIGPIPE);
                  ::pthread_sigmask(SIG_BLOCK, &pipeOnly, nullptr);
                  errno = trappedWrite.errnoBefore;
                  __android_log_print(ANDROID_LOG_ERROR, "tag", "record");
                  const bool left = sigpipePending();
                  const timespec noWait{};
                  ::sigtimedwait(&pipeOnly, nullptr, &noWait);
                  if (!left) {
                    result = kSignalTaken;
                  } else if (orbcam::host::droppedLogRecords() != trappedWrite.dropped) {
                    result = kNothingCounted;
                  } else {
                    result = 0;
                  }
                });
                return result;
              }),
              0)
        << write.label;
  }
}

// A stream socket that nobody reads, then one whose reader has gone: the
// records that find no room are dropped and counted, a later one says how
// many, and nothing waits or raises SIGPIPE.
TEST_F(StderrPipeTest, ASocketNobodyReadsDropsAndCountsAndNeverBlocksOrRaisesSigpipe) {
  EXPECT_EQ(inChild(
                [](int readEnd) {
                  logMany();
                  const uint64_t dropped = orbcam::host::droppedLogRecords();
                  if (dropped == 0) return int{kNothingCounted};
                  std::string text = drain(readEnd);
                  __android_log_print(ANDROID_LOG_ERROR, "tag", "after");
                  text += drain(readEnd);
                  const std::string pid = std::to_string(::getpid());
                  const std::string note = "W/log(" + pid + "): " + std::to_string(dropped) +
                                           " log records dropped: stderr did not take them\n";
                  const std::string tail = note + "E/tag(" + pid + "): after\n";
                  if (text.size() < tail.size() ||
                      text.compare(text.size() - tail.size(), tail.size(), tail) != 0) {
                    return int{kNoteMissing};
                  }
                  ::close(readEnd);
                  logMany();
                  return orbcam::host::droppedLogRecords() == dropped + 2000 ? 0
                                                                             : int{kNothingCounted};
                },
                Kind::kSocket),
            0);
}

// Out of descriptors, the writer has no non-blocking description of its
// own and writes the host's, blocking, one: after a poll, and a pipe's
// atomic size at a time, so that a pipe nobody reads still never blocks it.
TEST_F(StderrPipeTest, WithoutADescriptorOfItsOwnAPipeNobodyReadsStillNeverBlocks) {
  EXPECT_EQ(inChild([](int readEnd) {
              // Takes the target that the parent left, with its descriptor, away
              // first, then leaves no descriptor free.
              const int pipeEnd = ::dup(STDERR_FILENO);
              const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
              if (pipeEnd < 0 || null < 0 || ::dup2(null, STDERR_FILENO) < 0) {
                return int{kSetupFailed};
              }
              __android_log_print(ANDROID_LOG_ERROR, "tag", "to nowhere");
              const rlimit few{256, 256};
              if (::setrlimit(RLIMIT_NOFILE, &few) != 0) return int{kSetupFailed};
              std::vector<int> taken;
              for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) {
                taken.push_back(fd);
              }
              if (::dup2(pipeEnd, STDERR_FILENO) < 0) return int{kSetupFailed};
              __android_log_print(ANDROID_LOG_ERROR, "tag", "first");
              if (drain(readEnd).find("): first\n") == std::string::npos) {
                return int{kLaterRecordMissing};
              }

              // A record that finds no room does not wait for it: a
              // millisecond's wait each would take 2 s.
              const auto start = std::chrono::steady_clock::now();
              logMany();
              if (std::chrono::steady_clock::now() - start > std::chrono::seconds(1)) {
                return int{kWaited};
              }
              const uint64_t dropped = orbcam::host::droppedLogRecords();
              if (dropped == 0) return int{kNothingCounted};
              std::string text = drain(readEnd);
              // Longer than the pipe holds: a part goes, the rest is dropped.
              const std::string longer(10000, 'y');
              __android_log_print(ANDROID_LOG_ERROR, "tag", "%s", longer.c_str());
              if (orbcam::host::droppedLogRecords() != dropped + 1) return int{kNothingCounted};
              text += drain(readEnd);
              __android_log_print(ANDROID_LOG_ERROR, "tag", "after");
              text += drain(readEnd);
              const std::string pid = std::to_string(::getpid());
              const std::string note = " log records dropped: stderr did not take them\n";
              if (text.find("W/log(" + pid + "): " + std::to_string(dropped) + note) ==
                  std::string::npos) {
                return int{kNoteMissing};
              }
              const std::string tail =
                  "\nW/log(" + pid + "): 1" + note + "E/tag(" + pid + "): after\n";
              if (text.size() < tail.size() ||
                  text.compare(text.size() - tail.size(), tail.size(), tail) != 0) {
                return int{kLaterRecordMissing};
              }
              // To a reader that reads meanwhile, the long record goes whole,
              // a pipe's atomic size at a time. (The descriptors are given back
              // first, for the runtime of a sanitizer that starts the reader;
              // the writer keeps to the shared description for this target.)
              for (const int fd : taken) ::close(fd);
              std::string read;
              std::thread reader([&] {
                char buffer[4096];
                pollfd entry{readEnd, POLLIN, 0};
                while (read.size() < longer.size() && ::poll(&entry, 1, 5000) > 0) {
                  const ssize_t n = ::read(readEnd, buffer, sizeof(buffer));
                  if (n <= 0) break;
                  read.append(buffer, static_cast<size_t>(n));
                }
              });
              __android_log_print(ANDROID_LOG_ERROR, "tag", "%s", longer.c_str());
              reader.join();
              if (read != "E/tag(" + pid + "): " + longer + "\n") return int{kLaterRecordMissing};
              return orbcam::host::droppedLogRecords() == dropped + 1 ? 0 : int{kNothingCounted};
            }),
            0);
}

// A record whose note went but nothing of the record itself ends exactly at
// a line's end: the next record starts a line of its own, and its note
// counts the one record dropped. (A pipe of one page takes, of a write
// longer than a page, the remainder beyond whole pages when it fits in the
// page's room: here exactly the note.)
TEST_F(StderrPipeTest, ARecordCutRightAfterItsNoteLeavesNoLineOpen) {
  EXPECT_EQ(inChild([](int readEnd) {
              const std::string pid = std::to_string(::getpid());
              const std::string head = "E/tag(" + pid + "): ";
              const std::string note =
                  "W/log(" + pid + "): 1 log records dropped: stderr did not take them\n";
              // Fills the pipe but for the note's length.
              const std::string filler(4096 - note.size() - head.size() - 1, 'f');
              __android_log_print(ANDROID_LOG_ERROR, "tag", "%s", filler.c_str());
              // Finds no room at all.
              const std::string dropped(200, 'd');
              __android_log_print(ANDROID_LOG_ERROR, "tag", "%s", dropped.c_str());
              if (orbcam::host::droppedLogRecords() != 1) return int{kNothingCounted};
              // Its note goes, nothing of it.
              const std::string page(4096 - head.size() - 1, 'p');
              __android_log_print(ANDROID_LOG_ERROR, "tag", "%s", page.c_str());
              if (orbcam::host::droppedLogRecords() != 2) return int{kNothingCounted};
              std::string text = drain(readEnd);
              __android_log_print(ANDROID_LOG_ERROR, "tag", "after");
              text += drain(readEnd);
              const std::string expected = head + filler + "\n" + note + note + head + "after\n";
              return text == expected ? 0 : int{kLaterRecordMissing};
            }),
            0);
}

// stderr moved by dup2, between records, among a regular file, a device,
// a socket and a pipe: each record goes to what stderr is at its time, to
// a file at the host's offset, and the writer closes no descriptor of the
// process, nor leaves one of its own behind.
TEST_F(StderrPipeTest, EachRecordGoesToWhatStderrIsAtItsTime) {
  EXPECT_EQ(
      inChild([](int readEnd) {
        ::close(readEnd);
        const std::string head = "E/tag(" + std::to_string(::getpid()) + "): ";
        const std::string path =
            ::testing::TempDir() + "orbcam_stderr_" + std::to_string(::getpid()) + ".log";
        const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const int back = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ::unlink(path.c_str());
        // Standard input and output held, so that one closed by mistake shows.
        const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        if (file < 0 || back < 0 || null < 0 || ::dup2(null, STDIN_FILENO) < 0 ||
            ::dup2(null, STDOUT_FILENO) < 0 || ::dup2(file, STDERR_FILENO) < 0) {
          return int{kSetupFailed};
        }
        const auto log = [](const char* text) {
          __android_log_print(ANDROID_LOG_ERROR, "tag", "%s", text);
        };
        if (::write(STDERR_FILENO, "host\n", 5) != 5) return int{kSetupFailed};
        log("to the file");
        if (::write(STDERR_FILENO, "host again\n", 11) != 11) return int{kSetupFailed};
        const size_t open = openDescriptors();

        if (::dup2(null, STDERR_FILENO) < 0) return int{kSetupFailed};
        log("to nothing");
        // A device other than a terminal is not opened anew: an open of one
        // can do more than a write.
        if (openDescriptors() != open) return int{kOtherDescription};

        int sockets[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0 ||
            ::dup2(sockets[1], STDERR_FILENO) < 0) {
          return int{kSetupFailed};
        }
        ::close(sockets[1]);
        log("to the socket");
        if (drain(sockets[0]) != head + "to the socket\n") return int{kLaterRecordMissing};

        int pipeEnds[2];
        if (::pipe2(pipeEnds, O_CLOEXEC) != 0 || ::dup2(pipeEnds[1], STDERR_FILENO) < 0) {
          return int{kSetupFailed};
        }
        ::close(pipeEnds[1]);
        log("to the pipe");
        if (drain(pipeEnds[0]) != head + "to the pipe\n") return int{kLaterRecordMissing};
        if (const int own = writesThroughItsOwnDescription(pipeEnds[0]); own != 0) return own;

        if (::dup2(file, STDERR_FILENO) < 0) return int{kSetupFailed};
        log("to the file again");
        ::close(sockets[0]);
        ::close(pipeEnds[0]);
        if (openDescriptors() != open || linkOf(STDIN_FILENO) != "/dev/null" ||
            linkOf(STDOUT_FILENO) != "/dev/null") {
          return int{kDescriptorLeft};
        }
        std::string text(4096, '\0');
        const ssize_t length = ::pread(back, text.data(), text.size(), 0);
        text.resize(length > 0 ? static_cast<size_t>(length) : 0);
        if (text != "host\n" + head + "to the file\nhost again\n" + head + "to the file again\n") {
          return int{kLaterRecordMissing};
        }
        return orbcam::host::droppedLogRecords() == 0 ? 0 : int{kNothingCounted};
      }),
      0);
}

// Where a pipe cannot be opened anew (without /proc, say), the writer
// writes the host's description, and keeps to it while stderr is that
// pipe: it tries no open again for each record. The next pipe is opened
// anew.
TEST_F(StderrPipeTest, APipeThatCannotBeOpenedAnewIsWrittenThroughTheHostsDescription) {
  if (!orbcam::testing::runRefusing(SYS_openat, ENOENT, [] {})) {
    GTEST_SKIP() << "no seccomp filter can be installed here";
  }
  EXPECT_EQ(inChild([](int readEnd) {
              const std::string head = "E/tag(" + std::to_string(::getpid()) + "): ";
              if (!orbcam::testing::runRefusing(SYS_openat, ENOENT, [] {
                    __android_log_print(ANDROID_LOG_ERROR, "tag", "refused");
                  })) {
                return int{kSetupFailed};
              }
              if (drain(readEnd) != head + "refused\n") return int{kLaterRecordMissing};
              if (!othersWritingStderr(readEnd).empty()) return int{kOtherDescription};
              __android_log_print(ANDROID_LOG_ERROR, "tag", "kept");
              if (drain(readEnd) != head + "kept\n") return int{kLaterRecordMissing};
              if (!othersWritingStderr(readEnd).empty()) return int{kOtherDescription};

              int next[2];
              if (::pipe2(next, O_CLOEXEC) != 0 || ::dup2(next[1], STDERR_FILENO) < 0) {
                return int{kSetupFailed};
              }
              ::close(next[1]);
              __android_log_print(ANDROID_LOG_ERROR, "tag", "next");
              if (drain(next[0]) != head + "next\n") return int{kLaterRecordMissing};
              if (const int own = writesThroughItsOwnDescription(next[0]); own != 0) return own;
              return orbcam::host::droppedLogRecords() == 0 ? 0 : int{kNothingCounted};
            }),
            0);
}

// Through the host's description, a record that goes whole returns at
// once, though it leaves the pipe without room: only a record that went in
// part waits for room. (Twenty milliseconds' wait each would take 4 s.)
TEST_F(StderrPipeTest, ThroughTheHostsDescriptionARecordThatFillsThePipeDoesNotWait) {
  if (!orbcam::testing::runRefusing(SYS_openat, ENOENT, [] {})) {
    GTEST_SKIP() << "no seccomp filter can be installed here";
  }
  EXPECT_EQ(inChild([](int readEnd) {
              const std::string head = "E/tag(" + std::to_string(::getpid()) + "): ";
              if (!orbcam::testing::runRefusing(SYS_openat, ENOENT, [] {
                    __android_log_print(ANDROID_LOG_ERROR, "tag", "refused");
                  })) {
                return int{kSetupFailed};
              }
              if (drain(readEnd) != head + "refused\n") return int{kLaterRecordMissing};
              // A pipe of one page has no room for the poll once a record
              // is in it.
              const std::string filler(100, 'f');
              const auto start = std::chrono::steady_clock::now();
              for (int i = 0; i < 200; ++i) {
                __android_log_print(ANDROID_LOG_ERROR, "tag", "%s", filler.c_str());
                if (drain(readEnd) != head + filler + "\n") return int{kLaterRecordMissing};
              }
              if (std::chrono::steady_clock::now() - start > std::chrono::seconds(2)) {
                return int{kWaited};
              }
              return orbcam::host::droppedLogRecords() == 0 ? 0 : int{kNothingCounted};
            }),
            0);
}

// A named pipe whose reader has gone cannot be opened anew: its records
// are dropped and counted until a reader opens it again. Then the writer
// opens it anew, and the next record goes, after the note of the one
// dropped.
TEST_F(StderrPipeTest, ANamedPipeWhoseReaderComesBackIsOpenedAnewThen) {
  EXPECT_EQ(inChild([](int readEnd) {
              ::close(readEnd);
              const std::string pid = std::to_string(::getpid());
              const std::string path = ::testing::TempDir() + "orbcam_stderr_" + pid + ".fifo";
              ::unlink(path.c_str());
              if (::mkfifo(path.c_str(), 0600) != 0) return int{kSetupFailed};
              int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
              const int writer = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
              if (reader < 0 || writer < 0 || ::dup2(writer, STDERR_FILENO) < 0) {
                ::unlink(path.c_str());
                return int{kSetupFailed};
              }
              ::close(writer);
              ::close(reader);
              __android_log_print(ANDROID_LOG_ERROR, "tag", "lost");
              reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
              ::unlink(path.c_str());
              if (reader < 0) return int{kSetupFailed};
              if (orbcam::host::droppedLogRecords() != 1) return int{kNothingCounted};
              if (sigpipePending()) return int{kSignalLeft};
              __android_log_print(ANDROID_LOG_ERROR, "tag", "back");
              const std::string expected = "W/log(" + pid +
                                           "): 1 log records dropped: stderr did not take them\n" +
                                           "E/tag(" + pid + "): back\n";
              if (drain(reader) != expected) return int{kNoteMissing};
              return writesThroughItsOwnDescription(reader);
            }),
            0);
}

// A pseudo-terminal's two ends, the terminal raw: what is written to one
// is read from the other unchanged.
struct Terminal {
  int master = -1;
  int terminal = -1;

  static bool available() {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0) return false;
    ::close(master);
    return true;
  }

  bool open() {
    master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return false;
    const char* name = ::ptsname(master);
    terminal = name != nullptr ? ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
    termios raw{};
    if (terminal < 0 || ::tcgetattr(terminal, &raw) != 0) return false;
    ::cfmakeraw(&raw);
    return ::tcsetattr(terminal, TCSANOW, &raw) == 0;
  }
};

// A terminal whose master side nobody reads waits for good on a blocking
// write, as a pipe nobody reads does: the writer writes it through a
// non-blocking description of its own, drops and counts the records that
// find no room, and says how many once the terminal is read again.
TEST_F(StderrPipeTest, ATerminalNobodyReadsDropsAndCountsAndNeverBlocks) {
  if (!Terminal::available()) GTEST_SKIP() << "no pseudo-terminal here";
  EXPECT_EQ(inChild([](int readEnd) {
              ::close(readEnd);
              Terminal ends;
              if (!ends.open() || ::dup2(ends.terminal, STDERR_FILENO) < 0) {
                return int{kSetupFailed};
              }
              ::close(ends.terminal);
              logMany();
              const uint64_t dropped = orbcam::host::droppedLogRecords();
              if (dropped == 0) return int{kNothingCounted};
              if (const int own = writesThroughItsOwnDescription(-1); own != 0) return own;
              // Read until the terminal has given all it held. The terminal
              // hands what it holds to its reader in the background, so on a
              // busy machine a record may find no room yet after a quiet
              // second: it is counted with the others, and said with them
              // once one goes.
              const std::string pid = std::to_string(::getpid());
              for (int attempt = 0; attempt < 5; ++attempt) {
                readFor(ends.master, 1000);
                const uint64_t before = orbcam::host::droppedLogRecords();
                __android_log_print(ANDROID_LOG_ERROR, "tag", "after");
                if (orbcam::host::droppedLogRecords() != before) continue;
                const std::string tail = "W/log(" + pid + "): " + std::to_string(before) +
                                         " log records dropped: stderr did not take them\nE/tag(" +
                                         pid + "): after\n";
                const std::string text = readFor(ends.master, 5000, tail);
                return endsWith(text, tail) ? 0 : int{kNoteMissing};
              }
              return int{kNoteMissing};
            }),
            0);
}

// A terminal's master side as stderr: opened anew it would be another
// terminal, so the writer writes the host's description, and the record
// reaches the terminal.
TEST_F(StderrPipeTest, ATerminalsMasterSideIsWrittenThroughTheHostsDescription) {
  if (!Terminal::available()) GTEST_SKIP() << "no pseudo-terminal here";
  EXPECT_EQ(inChild([](int readEnd) {
              ::close(readEnd);
              Terminal ends;
              if (!ends.open() || ::dup2(ends.master, STDERR_FILENO) < 0) {
                return int{kSetupFailed};
              }
              ::close(ends.master);
              __android_log_print(ANDROID_LOG_ERROR, "tag", "to the terminal");
              const std::string expected =
                  "E/tag(" + std::to_string(::getpid()) + "): to the terminal\n";
              if (readFor(ends.terminal, 5000, expected) != expected) {
                return int{kLaterRecordMissing};
              }
              return othersWritingStderr(ends.terminal).empty() ? 0 : int{kOtherDescription};
            }),
            0);
}

// Where a record is cut, at any byte of it.
size_t cutAt = 0;

// A record cut after any byte leaves its line open: the next record first
// ends that line, then says how many were dropped. (A pipe of one page
// takes, of a write longer than a page, the remainder beyond whole pages
// when it fits in the page's room: of a record of two pages and `cutAt`
// bytes, exactly `cutAt` bytes go.)
TEST_F(StderrPipeTest, ARecordCutAfterAnyByteLeavesItsLineOpenForTheNext) {
  for (const size_t cut : {size_t{1}, size_t{100}}) {
    cutAt = cut;
    EXPECT_EQ(inChild([](int readEnd) {
                const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
                const std::string pid = std::to_string(::getpid());
                const std::string head = "E/tag(" + pid + "): ";
                // Leaves 200 bytes of the page free.
                const std::string filler(page - 200 - head.size() - 1, 'f');
                __android_log_print(ANDROID_LOG_ERROR, "tag", "%s", filler.c_str());
                const std::string longer(2 * page + cutAt - head.size() - 1, 'y');
                __android_log_print(ANDROID_LOG_ERROR, "tag", "%s", longer.c_str());
                if (orbcam::host::droppedLogRecords() != 1) return int{kNothingCounted};
                std::string text = drain(readEnd);
                __android_log_print(ANDROID_LOG_ERROR, "tag", "after");
                text += drain(readEnd);
                const std::string expected =
                    head + filler + "\n" + (head + longer).substr(0, cutAt) + "\nW/log(" + pid +
                    "): 1 log records dropped: stderr did not take them\n" + head + "after\n";
                return text == expected ? 0 : int{kLaterRecordMissing};
              }),
              0)
        << "cut after " << cut << " bytes";
  }
}

void noteSignal(int) {}

// A handled signal that interrupts the wait for room ends the wait, not the
// record: the rest still goes within the budget.
TEST_F(StderrPipeTest, ALongRecordGoesWholeWhileHandledSignalsInterruptItsWait) {
  EXPECT_EQ(inChild([](int readEnd) {
              struct sigaction handled {};
              handled.sa_handler = &noteSignal;
              handled.sa_flags = SA_RESTART;
              sigemptyset(&handled.sa_mask);
              if (::sigaction(SIGUSR1, &handled, nullptr) != 0) return int{kSetupFailed};
              const pthread_t writer = ::pthread_self();
              std::atomic<bool> stop{false};
              // At most some seconds of signals, however the write goes.
              std::thread signaller([&] {
                for (int i = 0; i < 20000 && !stop.load(); ++i) {
                  ::pthread_kill(writer, SIGUSR1);
                  std::this_thread::sleep_for(std::chrono::microseconds(100));
                }
              });
              // A reader that takes a moment before each read: the writer
              // waits for room each time.
              std::string text;
              std::thread reader([&] {
                char buffer[4096];
                pollfd entry{readEnd, POLLIN, 0};
                while (text.size() < 10000 && ::poll(&entry, 1, 5000) > 0) {
                  std::this_thread::sleep_for(std::chrono::milliseconds(1));
                  const ssize_t n = ::read(readEnd, buffer, sizeof(buffer));
                  if (n <= 0) break;
                  text.append(buffer, static_cast<size_t>(n));
                }
              });
              const std::string longer(10000, 'y');
              __android_log_print(ANDROID_LOG_ERROR, "tag", "%s", longer.c_str());
              stop.store(true);
              signaller.join();
              reader.join();
              const std::string expected = "): " + longer + "\n";
              if (text.size() < expected.size() ||
                  text.compare(text.size() - expected.size(), expected.size(), expected) != 0) {
                return int{kLaterRecordMissing};
              }
              return orbcam::host::droppedLogRecords() == 0 ? 0 : int{kNothingCounted};
            }),
            0);
}

// The backtrace's capture signal is a handled signal too: backtraces taken
// while a long record waits for room leave it whole.
TEST_F(StderrPipeTest, ALongRecordGoesWholeWhileBacktracesAreTaken) {
  EXPECT_EQ(inChild([](int readEnd) {
              std::atomic<bool> warmed{false};
              std::atomic<bool> stop{false};
              // At most a hundred backtraces, however the write goes.
              std::thread taker([&] {
                std::vector<std::string> lines;
                for (int i = 0; i < 100 && !stop.load(); ++i) {
                  lines.clear();
                  VIVez::Utils::Backtrace::unwindCurProcessBT_Vector(&lines);
                  warmed.store(true);
                }
              });
              while (!warmed.load()) std::this_thread::yield();
              std::string text;
              // The reader is signalled by each capture too: its poll and
              // read are tried again when interrupted.
              std::thread reader([&] {
                char buffer[4096];
                pollfd entry{readEnd, POLLIN, 0};
                while (text.size() < 10000) {
                  const int ready = ::poll(&entry, 1, 5000);
                  if (ready < 0 && errno == EINTR) continue;
                  if (ready <= 0) break;
                  std::this_thread::sleep_for(std::chrono::milliseconds(2));
                  const ssize_t n = ::read(readEnd, buffer, sizeof(buffer));
                  if (n < 0 && errno == EINTR) continue;
                  if (n <= 0) break;
                  text.append(buffer, static_cast<size_t>(n));
                }
              });
              const std::string longer(10000, 'y');
              __android_log_print(ANDROID_LOG_ERROR, "tag", "%s", longer.c_str());
              stop.store(true);
              taker.join();
              reader.join();
              const std::string expected = "): " + longer + "\n";
              if (text.size() < expected.size() ||
                  text.compare(text.size() - expected.size(), expected.size(), expected) != 0) {
                return int{kLaterRecordMissing};
              }
              return orbcam::host::droppedLogRecords() == 0 ? 0 : int{kNothingCounted};
            }),
            0);
}

// How a trapped write goes: the first `part` bytes, then the call that
// `interrupted` numbers fails with EINTR, then the rest, through `relay`.
struct InterruptedWrite {
  const char* label;
  int interrupted;  // 1 for the first call
  size_t part;      // of the first call, when it is not the interrupted one
};
InterruptedWrite interruptedWrite{};
int relay = -1;
int trappedCalls = 0;

void interruptOnceAndRelay(int, siginfo_t*, void* context) {
  const int saved = errno;
  orbcam::testing::TrappedCall call(context);
  ++trappedCalls;
  if (trappedCalls == interruptedWrite.interrupted) {
    call.returns(-EINTR);
  } else {
    size_t size = static_cast<size_t>(call.argument(2));
    if (trappedCalls == 1) size = std::min(size, interruptedWrite.part);
    const long written = ::syscall(SYS_write, relay, call.argument(1), size);
    call.returns(written >= 0 ? written : -errno);
  }
  errno = saved;
}

// A write to a blocking stderr that a handled signal interrupts is made
// again, before any of the record went and after a part did: the record
// goes whole.
TEST_F(StderrPipeTest, AnInterruptedWriteIsMadeAgain) {
  if (!trappingAvailable()) GTEST_SKIP() << "no seccomp filter can be installed here";
  const InterruptedWrite cases[] = {
      {"before anything went", 1, 0},
      {"after a part went", 2, 10},
  };
  for (const InterruptedWrite& write : cases) {
    interruptedWrite = write;
    EXPECT_EQ(inChild([](int readEnd) {
                ::close(readEnd);
                const std::string path =
                    ::testing::TempDir() + "orbcam_stderr_" + std::to_string(::getpid()) + ".log";
                const int file =
                    ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
                const int back = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
                ::unlink(path.c_str());
                relay = ::dup(file);
                if (file < 0 || back < 0 || relay < 0 || ::dup2(file, STDERR_FILENO) < 0) {
                  return int{kSetupFailed};
                }
                ::close(file);
                struct sigaction trap {};
                trap.sa_sigaction = &interruptOnceAndRelay;
                trap.sa_flags = SA_SIGINFO;
                sigemptyset(&trap.sa_mask);
                if (::sigaction(SIGSYS, &trap, nullptr) != 0) return int{kSetupFailed};
                const std::string record(100, 'r');
                orbcam::testing::runTrapping(SYS_write, STDERR_FILENO, [&] {
                  __android_log_print(ANDROID_LOG_ERROR, "tag", "%s", record.c_str());
                });
                if (orbcam::host::droppedLogRecords() != 0) return int{kNothingCounted};
                std::string text(4096, '\0');
                const ssize_t length = ::pread(back, text.data(), text.size(), 0);
                text.resize(length > 0 ? static_cast<size_t>(length) : 0);
                const std::string expected =
                    "E/tag(" + std::to_string(::getpid()) + "): " + record + "\n";
                return text == expected ? 0 : int{kLaterRecordMissing};
              }),
              0)
        << write.label;
  }
}

TEST(AndroidLogTest, HookReceivesAMultiLineTextUnchanged) {
  ScopedLogCapture log(1, 0, 0);
  __android_log_print(ANDROID_LOG_DEBUG, "tag", "## %s\n## %s\n", "time", "name");
  ASSERT_EQ(log.android().size(), 1u);
  EXPECT_EQ(log.android()[0].text, "## time\n## name\n");
}

TEST(LogPrinterTest, WritesPrefixedLinesAndCanIgnoreBlankOnes) {
  ScopedLogCapture log(1, 0, 0);
  android::LogPrinter plain("t1", ANDROID_LOG_DEBUG, nullptr, false);
  android::LogPrinter prefixed("t2", ANDROID_LOG_ERROR, ">> ", true);
  plain.printLine("a");
  plain.printLine("   ");
  prefixed.printLine("b");
  prefixed.printLine("   ");
  prefixed.printFormatLine("c%d", 3);
  const auto lines = log.android();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].text, "a");
  EXPECT_EQ(lines[1].text, "   ");
  EXPECT_EQ(lines[2].text, ">> b");
  EXPECT_EQ(lines[2].androidPriority, ANDROID_LOG_ERROR);
  EXPECT_EQ(lines[2].tag, "t2");
  EXPECT_EQ(lines[3].text, ">> c3");
}

class CountingFinalizer : public VIVez::Utils::ULog::ULogGuard::IFinalizer {
 public:
  void onTimeout(const VIVez::Utils::ULog::ULogGuard::Status& status) override {
    seen.push_back(std::to_string(status.moduleId) + ":" + status.tag);
  }
  std::vector<std::string> seen;
};

TEST(ULogGuardTest, ReportsTimeoutsToEveryRegisteredFinalizer) {
  using VIVez::Utils::ULog::ULogGuard;
  const size_t before = ULogGuard::finalizerCount();
  auto first = std::make_shared<CountingFinalizer>();
  auto second = std::make_shared<CountingFinalizer>();
  ULogGuard::registerFinalizer(first);
  ULogGuard::registerFinalizer(second);
  ULogGuard::registerFinalizer(nullptr);
  EXPECT_EQ(ULogGuard::finalizerCount(), before + 2);
  ULogGuard::reportTimeout({7, "guard", nullptr, 0});
  EXPECT_THAT(first->seen, ElementsAre("7:guard"));
  EXPECT_THAT(second->seen, ElementsAre("7:guard"));
}

TEST(ULogGuardTest, DefaultLoggerWritesRecordsToStderr) {
  ::testing::internal::CaptureStderr();
  VIVez::Utils::ULog::ULogger::sULogger->write(
      0x40007001, "tag", VIVez::Utils::ULog::DETAILS_WARNING, "text and more", 4);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "U/40007001 L2 tag: text\n");
}

// The calling thread's section: its header, then one numbered line per
// frame, innermost first (backtrace_test has the rest of the backtrace).
TEST(BacktraceTest, DeliversOneNumberedLinePerFrameInnermostFirst) {
  const std::vector<std::string> lines = backtraceHere();
  const std::string header = "Thread " + std::to_string(::gettid()) + " ";
  const auto own = std::find_if(lines.begin(), lines.end(), [&](const std::string& line) {
    return line.rfind(header, 0) == 0;
  });
  ASSERT_NE(own, lines.end()) << ::testing::PrintToString(lines);
  EXPECT_THAT(*own, ::testing::EndsWith("(calling thread)"));
  ASSERT_GE(lines.end() - own, 4);
  EXPECT_THAT(
      own[1],
      MatchesRegex(R"(#00 pc 0x[0-9a-f]{16} .*platform_test.*backtraceHere.*\+0x[0-9a-f]+\).*)"));
  EXPECT_THAT(own[2], ::testing::StartsWith("#01 pc 0x"));
  EXPECT_FALSE(VIVez::Utils::Backtrace::unwindCurProcessBT_Vector(nullptr));
}

}  // namespace
