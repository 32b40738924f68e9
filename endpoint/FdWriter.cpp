// Copyright (c) 2026 The orbcam-debug Authors.

#include "FdWriter.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>

#include "EndpointLog.h"

namespace orbcam::debug {

namespace {

// A blocking descriptor is written in pieces no larger than this, after a
// poll: a pipe that polls writable takes that much without blocking.
constexpr size_t kBlockingChunk = PIPE_BUF;

// pwritev2's flag for a write that raises no SIGPIPE (Linux 6.18 on). An
// older kernel refuses the flag with EOPNOTSUPP, one before 4.6 or an
// emulator the call itself with ENOSYS, and a seccomp filter may refuse it
// with EPERM; each before writing anything.
#ifdef RWF_NOSIGNAL
constexpr int kWriteNoSignal = RWF_NOSIGNAL;
#else
constexpr int kWriteNoSignal = 0x00000100;
#endif

// Whether a failed write found no room. Linux has one number for both
// names, EAGAIN and EWOULDBLOCK.
static_assert(EAGAIN == EWOULDBLOCK);
bool wouldBlock(int error) {
  return error == EAGAIN;
}

// SIGPIPE blocked for the calling thread while it lives, when the thread
// did not block it already; one raised in the meantime by this thread's
// write is taken off again. The process-wide disposition stays as it is.
//
// For a kernel without kWriteNoSignal. A write to a pipe without a reader
// raises SIGPIPE at the write itself, so it is blocked around every write
// to a pipe: one call before, one after. What was pending before is looked
// at only where it can be: a signal that the thread does not block is
// never left pending.
class ScopedNoSigpipe {
 public:
  ScopedNoSigpipe() {
    sigemptyset(&mPipe);
    sigaddset(&mPipe, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &mPipe, &mSaved);
    mCallerBlocks = sigismember(&mSaved, SIGPIPE) == 1;
    if (mCallerBlocks) {
      sigset_t pending{};
      ::sigpending(&pending);
      mWasPending = sigismember(&pending, SIGPIPE) == 1;
    }
  }
  ~ScopedNoSigpipe() {
    if (mRaised && !mWasPending) {
      const timespec noWait{};
      ::sigtimedwait(&mPipe, nullptr, &noWait);
    }
    if (!mCallerBlocks) ::pthread_sigmask(SIG_SETMASK, &mSaved, nullptr);
  }
  ScopedNoSigpipe(const ScopedNoSigpipe&) = delete;
  ScopedNoSigpipe& operator=(const ScopedNoSigpipe&) = delete;

  void raised() { mRaised = true; }

 private:
  sigset_t mPipe{};
  sigset_t mSaved{};
  bool mCallerBlocks = false;
  bool mWasPending = false;
  bool mRaised = false;
};

}  // namespace

void logDropNote(const char* owner, const std::string& note) {
  if (note.empty()) return;
  logWarning(owner, "%s; dropping further output", note.c_str());
}

FdWriter FdWriter::duplicate(int fd, std::chrono::milliseconds stallBudget) {
  // A writer without a descriptor, dropping from the start.
  const auto failed = [stallBudget](const char* why) {
    FdWriter writer(-1, Kind::kBlocking, false, stallBudget);
    writer.startDropping(why);
    return writer;
  };
  struct stat status {};
  const int flags = fd >= 0 ? ::fcntl(fd, F_GETFL) : -1;
  if (flags < 0 || ::fstat(fd, &status) != 0) return failed("not an open descriptor");
  if ((flags & O_ACCMODE) == O_RDONLY) return failed("descriptor not open for writing");
  // A terminal that polls writable may have room for a single byte only, so
  // a blocking write to it can block for good: it is opened anew like a
  // pipe. Other devices are not, as opening one can do more than a write;
  // nor is a terminal's master side, whose fresh open makes another
  // terminal (only a master answers TIOCGPTN).
  unsigned int terminalNumber{};
  const bool terminal =
      S_ISCHR(status.st_mode) && ::isatty(fd) == 1 && ::ioctl(fd, TIOCGPTN, &terminalNumber) != 0;
  if (S_ISFIFO(status.st_mode) || terminal) {
    // A description of our own, so that O_NONBLOCK changes nothing for the
    // caller's descriptor, which shares the original description.
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    base::UniqueFd own(
        base::aboveStandard(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)));
    struct stat ownStatus {};
    if (own.valid() && ::fstat(own.get(), &ownStatus) == 0 && ownStatus.st_ino == status.st_ino &&
        ownStatus.st_dev == status.st_dev) {
      return FdWriter(own.release(), Kind::kNonBlocking, !terminal, stallBudget);
    }
  }
  const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (own < 0) return failed(errorText(errno).c_str());
  Kind kind = Kind::kBlocking;
  if (S_ISSOCK(status.st_mode)) {
    kind = Kind::kSocket;
  } else if (S_ISREG(status.st_mode)) {
    kind = Kind::kFile;
  } else if ((flags & O_NONBLOCK) != 0) {
    kind = Kind::kNonBlocking;
  }
  return FdWriter(own, kind, S_ISFIFO(status.st_mode), stallBudget);
}

FdWriter::FdWriter(int ownedFd, std::chrono::milliseconds stallBudget)
    : FdWriter(ownedFd, Kind::kSocket, false, stallBudget) {}

FdWriter::FdWriter(int ownedFd, Kind kind, bool pipe, std::chrono::milliseconds stallBudget)
    : mFd(ownedFd), mKind(kind), mPipe(pipe), mBudgetLeft(stallBudget) {}

FdWriter::FdWriter(FdWriter&& other) noexcept
    : mFd(std::move(other.mFd)),
      mKind(other.mKind),
      mPipe(other.mPipe),
      mWriteNoSignal(other.mWriteNoSignal),
      mBudgetLeft(other.mBudgetLeft),
      mDropping(other.mDropping),
      mDropNote(std::move(other.mDropNote)) {}

FdWriter::~FdWriter() = default;  // mFd closes the descriptor

void FdWriter::close() {
  mFd.reset();
}

void FdWriter::startDropping(const char* why) {
  if (mDropping) return;
  mDropping = true;
  try {
    mDropNote = why;
  } catch (...) {
  }
}

ssize_t FdWriter::writeSome(const char* data, size_t size) {
  if (mKind == Kind::kSocket) return ::send(mFd.get(), data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
  const size_t chunk = mKind == Kind::kBlocking ? std::min(size, kBlockingChunk) : size;
  if (!mPipe) return ::write(mFd.get(), data, chunk);
  if (mWriteNoSignal) {
    // One system call, and the caller's signal state is never touched.
    iovec piece{const_cast<char*>(data), chunk};
    const ssize_t written = ::pwritev2(mFd.get(), &piece, 1, -1, kWriteNoSignal);
    if (written >= 0 || (errno != EOPNOTSUPP && errno != ENOSYS && errno != EPERM)) {
      return written;
    }
    mWriteNoSignal = false;
  }
  ScopedNoSigpipe noSigpipe;
  const ssize_t written = ::write(mFd.get(), data, chunk);
  if (written < 0 && errno == EPIPE) noSigpipe.raised();
  return written;
}

bool FdWriter::waitWritable(bool mayWait) {
  using std::chrono::nanoseconds;
  const auto start = std::chrono::steady_clock::now();
  const bool budgetLeft = mBudgetLeft > nanoseconds::zero();
  // A reader that makes room within kFlowWait is reading: such a wait is
  // the flow of the reply and costs nothing of the budget. A longer one is
  // charged whole, so a reader that stops costs at most the budget in all.
  // (A wait that times out ends the writing, whatever it cost.)
  const nanoseconds limit =
      mayWait ? std::max<nanoseconds>(mBudgetLeft, kFlowWait) : nanoseconds::zero();
  while (true) {
    const nanoseconds left = limit - (std::chrono::steady_clock::now() - start);
    // What is left in whole milliseconds, rounded up: 0 once none is.
    const int timeout = static_cast<int>(
        std::chrono::ceil<std::chrono::milliseconds>(std::max(left, nanoseconds::zero())).count());
    pollfd entry{mFd.get(), POLLOUT, {}};
    const int ready = ::poll(&entry, 1, timeout);
    if (ready < 0 && errno == EINTR) continue;
    const nanoseconds waited = std::chrono::steady_clock::now() - start;
    if (waited > kFlowWait) {
      mBudgetLeft = std::max(mBudgetLeft - waited, nanoseconds::zero());
    }
    if (ready > 0) {
      if ((entry.revents & POLLOUT) != 0) return true;
      startDropping("the reader is gone");
      return false;
    }
    if (ready == 0) {
      startDropping(mayWait && budgetLeft ? "the reader stopped reading"
                                          : "the reader is too slow");
      return false;
    }
    startDropping(errorText(errno).c_str());
    return false;
  }
}

bool FdWriter::writeNow(const char* data, size_t size) {
  if (!mFd.valid()) return false;
  while (size > 0) {
    if (mKind == Kind::kBlocking) {
      pollfd entry{mFd.get(), POLLOUT, {}};
      if (::poll(&entry, 1, 0) <= 0 || (entry.revents & POLLOUT) == 0) return false;
    }
    const ssize_t written = writeSome(data, size);
    if (written > 0) {
      data += written;
      size -= static_cast<size_t>(written);
      continue;
    }
    if (written < 0 && errno == EINTR) continue;
    return false;
  }
  return true;
}

bool FdWriter::writeAvailable(const char* data, size_t size, size_t* written) {
  *written = 0;
  if (mDropping) return false;
  if (!mFd.valid()) {
    startDropping("descriptor closed");
    return false;
  }
  while (*written < size) {
    if (mKind == Kind::kBlocking) {
      pollfd entry{mFd.get(), POLLOUT, {}};
      if (::poll(&entry, 1, 0) <= 0) return true;
      if ((entry.revents & POLLOUT) == 0) {
        startDropping("the reader is gone");
        return false;
      }
    }
    const ssize_t some = writeSome(data + *written, size - *written);
    if (some > 0) {
      *written += static_cast<size_t>(some);
      continue;
    }
    if (some == 0) {
      startDropping("nothing written");
      return false;
    }
    if (errno == EINTR) continue;
    if (wouldBlock(errno)) return true;
    startDropping(errorText(errno).c_str());
    return false;
  }
  return true;
}

bool FdWriter::write(const char* data, size_t size, bool mayWait, size_t* sent) {
  if (sent != nullptr) *sent = 0;
  if (mDropping) return false;
  if (!mFd.valid()) {
    startDropping("descriptor closed");
    return false;
  }
  while (size > 0) {
    if (mKind == Kind::kBlocking && !waitWritable(mayWait)) return false;
    const ssize_t written = writeSome(data, size);
    if (written > 0) {
      data += written;
      size -= static_cast<size_t>(written);
      if (sent != nullptr) *sent += static_cast<size_t>(written);
      continue;
    }
    if (written == 0) {
      startDropping("nothing written");
      return false;
    }
    if (errno == EINTR) continue;
    if (wouldBlock(errno)) {
      if (mKind == Kind::kBlocking || waitWritable(mayWait)) continue;
      return false;
    }
    startDropping(errorText(errno).c_str());
    return false;
  }
  return true;
}

}  // namespace orbcam::debug
