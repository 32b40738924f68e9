// Copyright (c) 2026 The orbcam-debug Authors.

#include "Spool.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace camdebug {

namespace {

// An unlinked file in $TMPDIR (else /tmp), or -1 with errno set.
int openTemporaryFile() {
  const char* variable = std::getenv("TMPDIR");  // NOLINT(concurrency-mt-unsafe)
  const std::string directory = variable != nullptr && *variable != '\0' ? variable : "/tmp";
  const int fd = ::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  // No unnamed file (a file system or a kernel without them, a policy that
  // refuses them): a named one, unlinked at once. Where that fails too, its
  // errno tells why.
  std::string name = directory + "/camdebug-XXXXXX";
  const int named = ::mkostemp(name.data(), O_CLOEXEC);
  if (named >= 0) ::unlink(name.c_str());
  return named;
}

bool writeAll(int fd, const char* data, size_t size, int* error) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      // A descriptor left non-blocking by whoever shares it: wait for room.
      pollfd entry{fd, POLLOUT, {}};
      if (::poll(&entry, 1, -1) < 0 && errno != EINTR) {
        *error = errno;
        return false;
      }
      continue;
    }
    if (n <= 0) {
      *error = n < 0 ? errno : EIO;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Reads exactly `size` bytes or fails; an early end of file is a failure too, because the spool
// asks only for bytes it has written.
bool readAt(int fd, uint64_t offset, char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::pread(fd, data, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return true;
}

}  // namespace

Spool::Spool(size_t memoryLimit) : mMemoryLimit(memoryLimit) {}

Spool::~Spool() {
  // The file has no name any more, so closing its descriptor frees the disk space.
  if (mFile >= 0) ::close(mFile);
}

bool Spool::append(std::string_view bytes) {
  if (bytes.empty()) return true;
  std::unique_lock<std::mutex> lock(mLock);
  while (true) {
    // Tested on every round, so a producer asleep below also learns that the consumer has given
    // up.
    if (mError != 0) return false;
    // With the 8388608-byte default and 8388600 held, an append of 20 no longer fits and spills.
    // While the file has unread pieces even a tiny append must follow them, or it would overtake
    // older output.
    if (mFileChunks.empty() && mMemory + bytes.size() <= mMemoryLimit) break;
    if (!mFileFailed && spillLocked(bytes)) return true;
    // No file: wait until the consumer makes room, or takes everything.
    if (mMemory == 0 && mFileChunks.empty()) break;
    // Releases the lock while asleep, so drainTo can take pieces out. An append larger than the
    // whole limit goes in once nothing is held, instead of waiting forever.
    mChanged.wait(lock);
  }
  // Small appends share a string up to 262144 bytes, to save writes: with 262000 in the last one,
  // 200 more start a new string. An append is never split, so one above that size gets a string of
  // its own.
  if (mChunks.empty() || mChunks.back().size() + bytes.size() > kChunkSize) {
    mChunks.emplace_back();
    mChunks.back().reserve(std::max(kChunkSize, bytes.size()));
  }
  mChunks.back().append(bytes.data(), bytes.size());
  mMemory += bytes.size();
  mChanged.notify_all();
  return true;
}

// Called with mLock held. Once a failure sets mFileFailed, append does not come here again, so the
// message appears once; pieces spilled earlier can still be read back.
bool Spool::spillLocked(std::string_view bytes) {
  if (mFile < 0) {
    mFile = openTemporaryFile();
    if (mFile < 0) {
      mFileFailed = true;
      std::fprintf(stderr,
                   "camdebug: cannot make a temporary file for the output stdout has not taken "
                   "yet (%s): reading the reply at stdout's pace\n",
                   std::strerror(errno));
      return false;
    }
  }
  size_t done = 0;
  while (done < bytes.size()) {
    // pwrite and pread take their own offsets and share no file position, which lets drainTo read
    // an older piece without the lock while this writes a newer one.
    const ssize_t n = ::pwrite(mFile, bytes.data() + done, bytes.size() - done,
                               static_cast<off_t>(mFileEnd + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The part written is overwritten by the next spill.
      mFileFailed = true;
      std::fprintf(stderr,
                   "camdebug: cannot write the temporary file for the output stdout has not "
                   "taken yet (%s): reading the reply at stdout's pace\n",
                   std::strerror(n < 0 ? errno : EIO));
      return false;
    }
    done += static_cast<size_t>(n);
  }
  // Moved only after the whole append is in the file, so drainTo never sees part of one. Pieces
  // lie end to end, so their sizes are enough to find them.
  mFileEnd += bytes.size();
  if (mFileChunks.empty() || mFileChunks.back() + bytes.size() > kChunkSize) {
    mFileChunks.push_back(static_cast<uint32_t>(bytes.size()));
  } else {
    mFileChunks.back() += static_cast<uint32_t>(bytes.size());
  }
  mMostSpilled = std::max(mMostSpilled, mFileEnd - mFileStart);
  mChanged.notify_all();
  return true;
}

void Spool::finish() {
  std::lock_guard<std::mutex> lock(mLock);
  mFinished = true;
  mChanged.notify_all();
}

int Spool::drainTo(int fd) {
  std::string piece;
  while (true) {
    uint64_t offset{};    // of the piece in the file
    size_t fromFile = 0;  // its size; 0: the piece is from memory
    {
      std::unique_lock<std::mutex> lock(mLock);
      mChanged.wait(lock, [this] {
        return !mChunks.empty() || !mFileChunks.empty() || mFinished || mError != 0;
      });
      if (mError != 0) return mError;
      if (!mChunks.empty()) {
        piece.swap(mChunks.front());
        mChunks.pop_front();
        mMemory -= piece.size();
      } else if (!mFileChunks.empty()) {
        // Taken out now: a later append starts a piece of its own.
        offset = mFileStart;
        fromFile = mFileChunks.front();
        mFileChunks.pop_front();
        mFileStart += fromFile;
      } else {
        return 0;  // finished, and everything written
      }
      mChanged.notify_all();
    }
    if (fromFile > 0) {
      piece.resize(fromFile);
      bool read = readAt(mFile, offset, piece.data(), fromFile);
      std::lock_guard<std::mutex> lock(mLock);
      if (mFileChunks.empty()) {
        // Drained: the file starts over, so that it never grows past what
        // is held at once.
        read = ::ftruncate(mFile, 0) == 0 && read;
        mFileStart = mFileEnd = 0;
      }
      if (!read) {
        mError = EIO;
        mChanged.notify_all();
        std::fprintf(stderr, "camdebug: cannot read back the temporary file of held output\n");
        return EIO;
      }
    }
    int error{};  // set by writeAll() when it fails
    if (!writeAll(fd, piece.data(), piece.size(), &error)) {
      std::lock_guard<std::mutex> lock(mLock);
      mError = error;
      mChanged.notify_all();
      return error;
    }
    // A piece larger than a chunk (one long line) is not kept. What it
    // holds is replaced whole by the next piece.
    if (piece.capacity() > kChunkSize) std::string().swap(piece);
  }
}

void Spool::abandon(int error) {
  std::lock_guard<std::mutex> lock(mLock);
  // The first error wins. A piece that drainTo has already taken out may still be written.
  if (mError == 0) mError = error;
  mChunks.clear();
  mMemory = 0;
  mFileChunks.clear();
  mFileStart = mFileEnd;  // what the file holds is not held any more either
  mChanged.notify_all();
}

uint64_t Spool::heldBytes() const {
  std::lock_guard<std::mutex> lock(mLock);
  // A piece taken out by drainTo no longer counts, even while its write is under way.
  return mMemory + (mFileEnd - mFileStart);
}

size_t Spool::heldInMemory() const {
  std::lock_guard<std::mutex> lock(mLock);
  return mMemory;
}

uint64_t Spool::fileSize() const {
  std::lock_guard<std::mutex> lock(mLock);
  struct stat status {};
  if (mFile < 0 || ::fstat(mFile, &status) != 0) return 0;
  return static_cast<uint64_t>(status.st_size);
}

uint64_t Spool::mostSpilled() const {
  std::lock_guard<std::mutex> lock(mLock);
  return mMostSpilled;
}

}  // namespace camdebug
