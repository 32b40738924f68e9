// Copyright (c) 2026 The orbcam-debug Authors.

#include "ReplyChannel.h"

#include <orbcam/debug/DebugWire.h>
#include <orbcam/debug/FdPrinter.h>
#include <poll.h>
#include <pthread.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include "EndpointLog.h"

namespace orbcam::debug {

namespace {

// How often a session waiting for its printer looks for a client that went
// away.
constexpr std::chrono::milliseconds kPollSlice{100};

constexpr const char* kLogOwner = "DebugEndpoint";

// The number of records in `bytes`, whole records from its start.
uint64_t recordsIn(const std::string& bytes) {
  uint64_t count = 0;
  for (size_t at = 0; at + wire::kRecordHeaderSize <= bytes.size(); ++count) {
    at += wire::kRecordHeaderSize +
          wire::getU32(reinterpret_cast<const uint8_t*>(bytes.data()) + at + 1);
  }
  return count;
}

// The number of records of `bytes` (whole records from its start) that end
// after `sent`; `*cut` gets the unsent rest of the record that `sent` falls
// inside, if any.
uint64_t recordsNotDelivered(const std::string& bytes, size_t sent, std::string* cut) {
  uint64_t count = 0;
  for (size_t at = 0; at + wire::kRecordHeaderSize <= bytes.size();) {
    const size_t end = at + wire::kRecordHeaderSize +
                       wire::getU32(reinterpret_cast<const uint8_t*>(bytes.data()) + at + 1);
    if (end > sent) {
      ++count;
      if (at < sent) cut->assign(bytes, sent, end - sent);
    }
    at = end;
  }
  return count;
}

// Empties `buffer`, and gives its memory back when a long line grew it past
// `kept`: a buffer of the usual size is kept for the next batch.
void clearKeeping(std::string* buffer, size_t kept) {
  if (buffer->capacity() > kept) {
    std::string().swap(*buffer);
  } else {
    buffer->clear();
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// The flusher

ReplyFlusher::~ReplyFlusher() {
  stop();
}

bool ReplyFlusher::start() {
  try {
    mThread = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void ReplyFlusher::stop() {
  {
    std::lock_guard<std::mutex> lock(mLock);
    mStopping = true;
    mQueue.clear();
    mChanged.notify_all();
  }
  if (mThread.joinable()) mThread.join();
}

void ReplyFlusher::schedule(std::weak_ptr<ReplyChannel> channel) {
  const auto when = std::chrono::steady_clock::now() + kFlushDelay;
  std::lock_guard<std::mutex> lock(mLock);
  if (mStopping) return;
  if (mAsleep) {
    mAsleep = false;
    mChanged.notify_one();
  }
  mQueue.push_back(Due{when, std::move(channel)});
}

void ReplyFlusher::run() {
  ::pthread_setname_np(::pthread_self(), "ocd-flusher");
  std::unique_lock<std::mutex> lock(mLock);
  auto lastWork = std::chrono::steady_clock::now();
  auto dueUntil = std::chrono::steady_clock::time_point::min();
  while (!mStopping) {
    const auto now = std::chrono::steady_clock::now();
    if (mQueue.empty()) {
      if (now - lastWork < kLinger) {
        mChanged.wait_for(lock, kFlushDelay);
      } else {
        // Woken by stop(), or by schedule() with the flush it queued: that
        // flush is the work that starts the next linger.
        mAsleep = true;
        mChanged.wait(lock, [this] { return !mAsleep || mStopping; });
      }
      continue;
    }
    lastWork = now;
    // Once one is due, those due within kEarly after it go with it: the
    // replies of a busy endpoint cost the flusher a wake-up each kEarly,
    // not one each.
    const auto when = mQueue.front().when;
    if (when > dueUntil) {
      if (now < when) {
        mChanged.wait_until(lock, when);
        continue;
      }
      dueUntil = now + kEarly;
    }
    std::weak_ptr<ReplyChannel> due = std::move(mQueue.front().channel);
    mQueue.pop_front();
    lock.unlock();
    if (std::shared_ptr<ReplyChannel> channel = due.lock()) {
      try {
        channel->timedFlush();
      } catch (...) {
        // Memory ran out; the channel's end sends what is left.
      }
    }
    lock.lock();
  }
}

// ---------------------------------------------------------------------------
// The channel

ReplyChannel::ReplyChannel(int ownedFd, std::shared_ptr<ReplyFlusher> flusher)
    : mFd(ownedFd), mFlusher(std::move(flusher)), mWriter(ownedFd, FdPrinter::kStallBudget) {}

void ReplyChannel::line(const char* text, size_t size) {
  size = std::min(size, wire::kMaxLineSize);
  const char head[wire::kRecordHeaderSize] = {
      static_cast<char>(wire::kRecordLine), static_cast<char>(size & 0xFF),
      static_cast<char>((size >> 8) & 0xFF), static_cast<char>((size >> 16) & 0xFF),
      static_cast<char>((size >> 24) & 0xFF)};
  take(head, sizeof(head), text, size);
}

bool ReplyChannel::record(const std::string& record) {
  return take(record.data(), record.size(), nullptr, 0);
}

bool ReplyChannel::take(const char* head, size_t headSize, const char* body, size_t bodySize) {
  std::unique_lock<std::mutex> lock(mLock);
  if (mEnded) {
    ++mAfterEnd;
    return false;
  }
  if (mSealed) {
    ++mLate;
    return false;
  }
  if (mDropping) {
    ++mDropped;
    return true;
  }
  mBatch.append(head, headSize);
  if (bodySize > 0) mBatch.append(body, bodySize);
  const bool full = mBatch.size() >= kBatchSize;
  const bool schedule = !full && !mFlushQueued && mFlusher != nullptr;
  if (schedule) mFlushQueued = true;
  lock.unlock();
  if (full) {
    flush(Send::kWait);
  } else if (schedule) {
    mFlusher->schedule(weak_from_this());
  }
  return true;
}

void ReplyChannel::scheduleFlush() {
  {
    std::lock_guard<std::mutex> lock(mLock);
    if (mSealed || mFlushQueued || mFlusher == nullptr) return;
    mFlushQueued = true;
  }
  mFlusher->schedule(weak_from_this());
}

void ReplyChannel::timedFlush() {
  {
    std::lock_guard<std::mutex> lock(mLock);
    mFlushQueued = false;
    if (mSealed) return;
  }
  // The flusher serves every channel and never waits for one: a writer
  // that holds the channel now sends what it took, and the rest is looked
  // at again.
  std::unique_lock<std::mutex> write(mWriteLock, std::try_to_lock);
  if (!write.owns_lock()) {
    scheduleFlush();
    return;
  }
  // While the client has not taken what was sent last, the batch stays
  // where it is: it grows to kBatchSize, and then its printer waits, as the
  // stall budget allows. So a client that stops reading holds no more than
  // a batch and what was sent before.
  if (mOutSent < mOut.size()) {
    sendOutLocked(Send::kNoWait);
  } else {
    takeBatchAndSendLocked(Send::kNoWait);
  }
  // What the client had no room for is tried again. Lines taken meanwhile
  // have scheduled a flush of their own.
  const bool left = mOutSent < mOut.size();
  const std::string note = mWriter.takeDropNote();
  write.unlock();
  logDropNote(kLogOwner, note);
  if (left) scheduleFlush();
}

void ReplyChannel::flush(Send how) {
  std::string note;
  {
    std::lock_guard<std::mutex> write(mWriteLock);
    takeBatchAndSendLocked(how);
    note = mWriter.takeDropNote();
  }
  logDropNote(kLogOwner, note);
}

void ReplyChannel::takeBatchAndSendLocked(Send how) {
  {
    std::lock_guard<std::mutex> lock(mLock);
    takeBatchLocked();
  }
  sendOutLocked(how);
}

void ReplyChannel::takeBatchLocked() {
  // mOut is empty once all of it went (sendOutLocked).
  if (mOut.empty()) {
    mOut.swap(mBatch);
  } else {
    mOut += mBatch;
    clearKeeping(&mBatch, 2 * kBatchSize);
  }
}

bool ReplyChannel::sendWithFinalLocked(uint8_t flags, Send how) {
  // The final record goes in the same write as the rest of the reply when
  // the client has room for all of it now: so a short reply costs one
  // write. That write does not wait, and is made under mLock, so that a
  // line either comes before it and is counted in the final record, or
  // after it, once the reply has ended.
  const size_t records = mOut.size();
  size_t written{};  // set by every write
  {
    std::lock_guard<std::mutex> lock(mLock);
    const uint64_t count = mDropped + mLate;
    if (count > 0) flags |= wire::kFinalDropped;
    mOut += wire::encodeFinal(flags, count);
    mWriter.writeAvailable(mOut.data() + mOutSent, mOut.size() - mOutSent, &written);
    mOutSent += written;
    if (mOutSent <= records) {
      // The final record has not begun: it waits for the rest of the
      // reply, and counts the lines that come meanwhile.
      mOut.resize(records);
      return false;
    }
    mEnded = true;
  }
  if (mOutSent < mOut.size()) {
    // Cut inside the final record: the rest of it follows.
    const char* rest = mOut.data() + mOutSent;
    const size_t size = mOut.size() - mOutSent;
    if (how == Send::kWait) {
      mWriter.write(rest, size, true);
    } else {
      mWriter.writeAvailable(rest, size, &written);
    }
  }
  clearOutLocked();
  return true;
}

void ReplyChannel::sendOutLocked(Send how) {
  // A writer that gives up writes nothing more; one with nothing to write
  // writes nothing.
  size_t written{};  // set by every write
  const char* data = mOut.data() + mOutSent;
  const size_t size = mOut.size() - mOutSent;
  if (how == Send::kWait) {
    mWriter.write(data, size, true, &written);
  } else {
    mWriter.writeAvailable(data, size, &written);
  }
  mOutSent += written;
  if (mWriter.dropping()) {
    std::lock_guard<std::mutex> lock(mLock);
    mDropping = true;
    mDropped += recordsNotDelivered(mOut, mOutSent, &mTail);
    // Records taken meanwhile will not be sent either.
    mDropped += recordsIn(mBatch);
    clearKeeping(&mBatch, 2 * kBatchSize);
  } else if (mOutSent < mOut.size()) {
    return;  // the client takes the rest later
  }
  // Everything went, or never will.
  clearOutLocked();
}

void ReplyChannel::clearOutLocked() {
  clearKeeping(&mOut, 2 * kBatchSize);
  mOutSent = 0;
}

void ReplyChannel::printerReleased() {
  const uint64_t afterEnd = [this] {
    std::lock_guard<std::mutex> lock(mLock);
    mReleased = true;
    mChanged.notify_all();
    return mAfterEnd;
  }();
  if (afterEnd > 0) {
    logWarning(kLogOwner, "%llu lines were printed after the reply had ended; they were not sent",
               static_cast<unsigned long long>(afterEnd));
  }
}

bool ReplyChannel::waitReleased(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mLock);
  while (!mReleased && !mSealed) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    mChanged.wait_until(lock, std::min(deadline, now + kPollSlice));
    if (!mReleased && !mSealed && peerGoneLocked()) return false;
  }
  return mReleased;
}

void ReplyChannel::seal(uint8_t flags, bool mayWait) {
  std::string note;
  {
    std::lock_guard<std::mutex> write(mWriteLock);
    sealLocked(flags, mayWait);
    note = mWriter.takeDropNote();
  }
  logDropNote(kLogOwner, note);
}

bool ReplyChannel::ended() {
  std::lock_guard<std::mutex> lock(mLock);
  // While not sealed, the descriptor is open.
  return mSealed || peerGoneLocked();
}

void ReplyChannel::sealLocked(uint8_t flags, bool mayWait) {
  {
    std::lock_guard<std::mutex> lock(mLock);
    if (mSealed) return;
    mSealed = true;
    mChanged.notify_all();
    takeBatchLocked();
  }
  const Send how = mayWait ? Send::kWait : Send::kNoWait;
  if (!mWriter.dropping() && sendWithFinalLocked(flags, how)) {
    closeLocked();
    return;
  }
  sendOutLocked(how);
  const bool delivered = mOutSent == mOut.size() && !mWriter.dropping();
  uint64_t count = [this] {
    std::lock_guard<std::mutex> lock(mLock);
    mEnded = true;
    return mDropped + mLate;
  }();
  if (delivered) {
    if (count > 0) flags |= wire::kFinalDropped;
    const std::string final = wire::encodeFinal(flags, count);
    if (how == Send::kWait) {
      mWriter.write(final.data(), final.size(), true);
    } else {
      size_t written{};
      mWriter.writeAvailable(final.data(), final.size(), &written);
    }
  } else if (mWriter.dropping()) {
    // The reply gave up on a reader that paused; if it has read again
    // since, it gets the rest of the record that was cut, which makes that
    // line whole, and the count of the lines that were not delivered.
    if (!mTail.empty() && mWriter.writeNow(mTail.data(), mTail.size())) {
      mTail.clear();
      --count;
    }
    if (mTail.empty()) {
      if (count > 0) flags |= wire::kFinalDropped;
      const std::string final = wire::encodeFinal(flags, count);
      mWriter.writeNow(final.data(), final.size());
    }
  }
  // Otherwise a reply the client could not take at once ends without its
  // final record.
  closeLocked();
}

void ReplyChannel::sealWithError(const std::string& reason) {
  std::string note;
  {
    std::lock_guard<std::mutex> write(mWriteLock);
    {
      std::lock_guard<std::mutex> lock(mLock);
      if (mSealed) return;
      mSealed = true;
      mEnded = true;
      mChanged.notify_all();
    }
    takeBatchAndSendLocked(Send::kWait);
    const std::string record = wire::encodeRecord(wire::kRecordError, reason);
    mWriter.write(record.data(), record.size());
    closeLocked();
    note = mWriter.takeDropNote();
  }
  logDropNote(kLogOwner, note);
}

void ReplyChannel::closeLocked() {
  mWriter.close();
}

bool ReplyChannel::peerGoneLocked() const {
  // Gone means closed: a client that only shut down its sending side
  // (POLLRDHUP alone) still reads the reply. While the channel is not
  // sealed its descriptor is open.
  pollfd entry{mFd, 0, 0};
  return ::poll(&entry, 1, 0) > 0 && (entry.revents & (POLLHUP | POLLERR)) != 0;
}

}  // namespace orbcam::debug
