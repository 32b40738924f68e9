// Copyright (c) 2026 The orbcam-debug Authors.
//
// stderr as an asynchronous log: the host's stderr may be a pipe or a
// terminal that nobody reads, or a pipe whose reader has gone, and a log
// call must neither wedge nor kill the process that makes it.

#include "StderrWriter.h"

#include <fcntl.h>
#include <host/Host.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <mutex>
#include <string>

#include "platform/base/Descriptors.h"

namespace orbcam {
namespace host {

namespace {

// How long a record that went in part may wait for room for its rest; a
// record that finds no room at all never waits.
constexpr std::chrono::milliseconds kRestBudget{20};

// A write that would block fails with EAGAIN, by its one name on Linux.
static_assert(EAGAIN == EWOULDBLOCK, "EWOULDBLOCK is EAGAIN on the systems built for");

// Whether a SIGPIPE is pending for the calling thread or its process.
bool sigpipePending() {
  sigset_t pending{};
  return ::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
}

// SIGPIPE blocked for the calling thread while it lives; one raised in the
// meantime by this thread's write is taken off again. The process-wide
// disposition stays as it is.
class ScopedNoSigpipe {
 public:
  ScopedNoSigpipe() : mWasPending(sigpipePending()) {
    sigemptyset(&mPipe);
    sigaddset(&mPipe, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &mPipe, &mSaved);
  }
  ~ScopedNoSigpipe() {
    if (mRaised && !mWasPending) {
      const timespec noWait{};
      ::sigtimedwait(&mPipe, nullptr, &noWait);
    }
    ::pthread_sigmask(SIG_SETMASK, &mSaved, nullptr);
  }
  ScopedNoSigpipe(const ScopedNoSigpipe&) = delete;
  ScopedNoSigpipe& operator=(const ScopedNoSigpipe&) = delete;

  void raised() { mRaised = true; }

 private:
  sigset_t mPipe{};
  sigset_t mSaved{};
  const bool mWasPending;
  bool mRaised = false;
};

// The writer's state: constant initialized and never destroyed, since
// threads may log while the process exits. Guarded by gLock.
std::mutex gLock;
struct Target {
  // What stderr is: none yet, as no file has type 0.
  dev_t device{};
  ino_t inode{};
  mode_t type{};
  // A pipe or a terminal: its reader may never read, and a blocking write
  // to it would wait for good.
  bool pipeOrTerminal = false;
  // For a pipe or a terminal, a non-blocking description of our own: the
  // host's stderr shares its description with others, whose blocking mode
  // stays theirs.
  int ownFd = -1;
  // Without /proc there is no description of our own, nor for a
  // terminal's master side, whose fresh open would make another terminal:
  // the host's is written after a poll, a pipe's atomic size at a time.
  bool shared = false;
};
Target gTarget;
uint64_t gUnreported = 0;  // dropped since the last record that went
bool gCut = false;         // the last record went in part: its line is open
std::atomic<uint64_t> gDropped{0};

// The descriptor to write to, after a look at what stderr is now; -1 when
// there is nothing to write to. REQUIRES: gLock held.
int currentTargetLocked() {
  struct stat status {};
  if (::fstat(STDERR_FILENO, &status) != 0) return -1;
  const mode_t type = status.st_mode & S_IFMT;
  if (status.st_dev != gTarget.device || status.st_ino != gTarget.inode || type != gTarget.type) {
    if (gTarget.ownFd >= 0) ::close(gTarget.ownFd);
    gTarget = Target{status.st_dev, status.st_ino, type};
    const bool terminal = type == S_IFCHR && ::isatty(STDERR_FILENO) == 1;
    gTarget.pipeOrTerminal = type == S_IFIFO || terminal;
    // Only a terminal's master side answers TIOCGPTN.
    unsigned int terminalNumber{};
    gTarget.shared = terminal && ::ioctl(STDERR_FILENO, TIOCGPTN, &terminalNumber) == 0;
  }
  if (!gTarget.pipeOrTerminal || gTarget.shared) return STDERR_FILENO;
  if (gTarget.ownFd < 0) {
    // Fails with ENXIO while the pipe has no reader; tried again next time.
    // At 3 or above: a process started without stdin or stdout must not
    // find its log pipe there.
    gTarget.ownFd = base::aboveStandard(
        ::open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (gTarget.ownFd < 0 && errno != ENXIO) {
      gTarget.shared = true;
      return STDERR_FILENO;
    }
  }
  return gTarget.ownFd;
}

// One non-blocking write; -1 with errno set when nothing went.
ssize_t writeSome(int fd, const char* data, size_t size) {
  if (gTarget.type == S_IFSOCK) return ::send(fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
  if (gTarget.shared) {
    // Its events say whether there is room: they stay empty where the poll
    // finds none, and where it fails.
    pollfd entry{fd, POLLOUT, {}};
    ::poll(&entry, 1, 0);
    if ((entry.revents & POLLOUT) == 0) {
      errno = EAGAIN;
      return -1;
    }
    size = std::min<size_t>(size, PIPE_BUF);
  }
  ScopedNoSigpipe noSigpipe;
  const ssize_t written = ::write(fd, data, size);
  if (written < 0 && errno == EPIPE) noSigpipe.raised();
  return written;
}

// Writes `data` whole when it all goes at once; what went in part gets
// kRestBudget for its rest. Returns how much went. REQUIRES: gLock held.
size_t writeLocked(int fd, const std::string& data) {
  size_t done = 0;
  const auto deadline = std::chrono::steady_clock::now() + kRestBudget;
  while (done < data.size()) {
    const ssize_t written = writeSome(fd, data.data() + done, data.size() - done);
    if (written > 0) {
      done += static_cast<size_t>(written);
      continue;
    }
    if (written < 0 && errno == EINTR) continue;
    if (done == 0 || written == 0 || errno != EAGAIN) break;
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd entry{fd, POLLOUT, {}};
    const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
    // A handled signal (a backtrace's, say) ends the wait early, not the budget.
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
  }
  return done;
}

}  // namespace

void writeRecordToStderr(const std::string& record) {
  std::lock_guard<std::mutex> lock(gLock);
  const int fd = currentTargetLocked();
  std::string text;
  if (gCut) text += '\n';
  if (gUnreported > 0) {
    text += "W/log(" + std::to_string(::getpid()) + "): " + std::to_string(gUnreported) +
            " log records dropped: stderr did not take them\n";
  }
  const size_t head = text.size();
  text += record;
  const size_t done = fd >= 0 ? writeLocked(fd, text) : 0;
  if (done == text.size()) {
    gCut = false;
    gUnreported = 0;
    return;
  }
  // Dropped; a record cut inside leaves its line open for the next one.
  if (done > 0) gCut = text[done - 1] != '\n';
  if (done >= head) {
    gUnreported = 0;
  }
  ++gUnreported;
  gDropped.fetch_add(1, std::memory_order_relaxed);
}

uint64_t droppedLogRecords() {
  return gDropped.load(std::memory_order_relaxed);
}

}  // namespace host
}  // namespace orbcam
