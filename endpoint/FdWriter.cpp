// Copyright (c) 2026 The orbcam-debug Authors.

#include "FdWriter.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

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

// SIGPIPE blocked for the calling thread while it lives; one raised in the
// meantime by this thread's write is taken off again. The process-wide
// disposition stays as it is.
class ScopedNoSigpipe {
 public:
  ScopedNoSigpipe() {
    sigemptyset(&mPipe);
    sigaddset(&mPipe, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    ::sigpending(&pending);
    mWasPending = sigismember(&pending, SIGPIPE) == 1;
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
  bool mWasPending = false;
  bool mRaised = false;
};

}  // namespace

FdWriter FdWriter::duplicate(int fd, std::chrono::milliseconds stallBudget, const char* owner) {
  struct stat status {};
  const int flags = fd >= 0 ? ::fcntl(fd, F_GETFL) : -1;
  if (flags < 0 || ::fstat(fd, &status) != 0) {
    FdWriter writer(-1, Kind::kBlocking, stallBudget, owner);
    writer.startDropping("not an open descriptor");
    return writer;
  }
  if ((flags & O_ACCMODE) == O_RDONLY) {
    FdWriter writer(-1, Kind::kBlocking, stallBudget, owner);
    writer.startDropping("descriptor not open for writing");
    return writer;
  }
  if (S_ISFIFO(status.st_mode)) {
    // A description of our own, so that O_NONBLOCK changes nothing for the
    // caller's descriptor, which shares the original description.
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    base::UniqueFd own(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat ownStatus {};
    if (own.valid() && ::fstat(own.get(), &ownStatus) == 0 && ownStatus.st_ino == status.st_ino &&
        ownStatus.st_dev == status.st_dev) {
      return FdWriter(own.release(), Kind::kNonBlocking, stallBudget, owner);
    }
  }
  const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (own < 0) {
    FdWriter writer(-1, Kind::kBlocking, stallBudget, owner);
    writer.startDropping(errorText(errno).c_str());
    return writer;
  }
  Kind kind = Kind::kBlocking;
  if (S_ISSOCK(status.st_mode)) {
    kind = Kind::kSocket;
  } else if ((flags & O_NONBLOCK) != 0) {
    kind = Kind::kNonBlocking;
  }
  return FdWriter(own, kind, stallBudget, owner);
}

FdWriter::FdWriter(int ownedFd, std::chrono::milliseconds stallBudget, const char* owner)
    : FdWriter(ownedFd, Kind::kSocket, stallBudget, owner) {}

FdWriter::FdWriter(int ownedFd, Kind kind, std::chrono::milliseconds stallBudget, const char* owner)
    : mFd(ownedFd), mKind(kind), mBudgetLeft(stallBudget), mOwner(owner) {}

FdWriter::FdWriter(FdWriter&& other) noexcept
    : mFd(std::move(other.mFd)),
      mKind(other.mKind),
      mBudgetLeft(other.mBudgetLeft),
      mDropping(other.mDropping),
      mOwner(std::move(other.mOwner)) {}

FdWriter::~FdWriter() {
  close();
}

void FdWriter::close() {
  mFd.reset();
}

void FdWriter::startDropping(const char* why) {
  if (mDropping) return;
  mDropping = true;
  try {
    logWarning(mOwner.c_str(), "%s; dropping further output", why);
  } catch (...) {
  }
}

ssize_t FdWriter::writeSome(const char* data, size_t size) {
  if (mKind == Kind::kSocket) return ::send(mFd.get(), data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
  ScopedNoSigpipe noSigpipe;
  const ssize_t written = ::write(
      mFd.get(), data, mKind == Kind::kBlocking && size > kBlockingChunk ? kBlockingChunk : size);
  if (written < 0 && errno == EPIPE) noSigpipe.raised();
  return written;
}

bool FdWriter::waitWritable(bool mayWait) {
  while (true) {
    const auto start = std::chrono::steady_clock::now();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(mBudgetLeft);
    pollfd entry{mFd.get(), POLLOUT, 0};
    const int timeout = mayWait ? static_cast<int>(left.count()) : 0;
    const int ready = ::poll(&entry, 1, timeout);
    // A signal handler that ran during the wait may have taken longer than
    // the budget had left: spent, not owed (a negative timeout waits forever).
    mBudgetLeft -= std::chrono::steady_clock::now() - start;
    if (mBudgetLeft.count() < 0) mBudgetLeft = std::chrono::nanoseconds(0);
    if (ready > 0) {
      if ((entry.revents & POLLOUT) != 0) return true;
      startDropping("the reader is gone");
      return false;
    }
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      startDropping(mayWait && left.count() > 0 ? "the reader stopped reading"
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
      pollfd entry{mFd.get(), POLLOUT, 0};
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
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (mKind == Kind::kBlocking || waitWritable(mayWait)) continue;
      return false;
    }
    startDropping(written == 0 ? "nothing written" : errorText(errno).c_str());
    return false;
  }
  return true;
}

}  // namespace orbcam::debug
