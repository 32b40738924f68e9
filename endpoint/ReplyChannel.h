// Copyright (c) 2026 The orbcam-debug Authors.
//
// Private to the endpoint library: the reply of one connection, written in
// large batches, and the flusher that sends what a batch holds when no more
// lines come.
//
// Records are collected in a batch and sent in one write once the batch
// holds kBatchSize bytes; a record that waits longer than kFlushDelay is
// sent by the flusher, so that a line printed alone still reaches a reading
// client within a few milliseconds. Every operation may be called from any
// number of threads at once; records are taken whole and in order, so lines
// of concurrent printers never interleave. Nothing is logged while a lock of
// the channel is held: a log call may block.

#ifndef ORBCAM_ENDPOINT_REPLYCHANNEL_H_
#define ORBCAM_ENDPOINT_REPLYCHANNEL_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "FdWriter.h"

namespace orbcam::debug {

class ReplyChannel;

// Sends the batches that have waited kFlushDelay, on a thread of its own;
// those due within kEarly after one that is due go with it.
// It never waits for a client: what a client cannot take at once is tried
// again kFlushDelay later. Thread-safe.
//
// While there is work, and for kLinger after it, the thread wakes every
// kFlushDelay by itself, so that scheduling a flush costs no wake-up; only
// the first flush after a quiet time wakes it.
class ReplyFlusher {
 public:
  // A record is sent at most this long after it was taken, to a client that
  // reads (plus the time the scheduler takes to run the flusher).
  static constexpr std::chrono::milliseconds kFlushDelay{2};
  static constexpr std::chrono::milliseconds kLinger{100};
  // A flush due this much later is done together with the one due now: a
  // record goes between kFlushDelay - kEarly and kFlushDelay after it was
  // taken.
  static constexpr std::chrono::milliseconds kEarly{1};

  ReplyFlusher() = default;
  ~ReplyFlusher();
  ReplyFlusher(const ReplyFlusher&) = delete;
  ReplyFlusher& operator=(const ReplyFlusher&) = delete;

  // Starts the thread; false when it cannot be started.
  bool start();
  // Ends the thread; batches scheduled later are left to their channel's
  // end. Does nothing the second time.
  void stop();

  // Flushes `channel` kFlushDelay from now, if it still lives then.
  void schedule(std::weak_ptr<ReplyChannel> channel);

 private:
  struct Due {
    std::chrono::steady_clock::time_point when;
    std::weak_ptr<ReplyChannel> channel;
  };
  void run();

  // Guards the members below. Never held while a channel is called.
  std::mutex mLock;
  std::condition_variable mChanged;
  std::deque<Due> mQueue;  // in the order of `when`: every delay is the same
  bool mAsleep = false;    // waiting without a time limit: a flush must wake it
  bool mStopping = false;
  std::thread mThread;
};

class ReplyChannel : public std::enable_shared_from_this<ReplyChannel> {
 public:
  // A batch is sent as soon as it holds this many bytes.
  static constexpr size_t kBatchSize = size_t{64} * 1024;

  // Takes `ownedFd`, a connected stream socket. `flusher` may be null: then
  // batches go out when full and at the end only.
  ReplyChannel(int ownedFd, std::shared_ptr<ReplyFlusher> flusher);

  ReplyChannel(const ReplyChannel&) = delete;
  ReplyChannel& operator=(const ReplyChannel&) = delete;

  // One line record, cut at the wire's line limit.
  void line(const char* text, size_t size);

  // One whole record; false once the channel is sealed. A record the reply
  // cannot deliver is counted with the dropped lines.
  bool record(const std::string& record);

  void printerReleased();

  // Waits until the printer is released or the channel sealed, at most
  // until `deadline`, and ends early when the client hangs up. Returns
  // whether the printer was released.
  bool waitReleased(std::chrono::steady_clock::time_point deadline);

  // Sends what is batched and the final record, and closes the connection:
  // in one write when the client has room for all of it. The final record
  // counts the lines that were dropped and those that came while it waited
  // for the client. Lines printed after it are counted, never written (and
  // logged when the printer is released).
  void seal(uint8_t flags, bool mayWait);

  // Ends the reply with an error record instead.
  void sealWithError(const std::string& reason);

  // Whether the reply is over: sealed, or its client gone.
  bool ended();

  // Sends what has waited in the batch; for the flusher.
  void timedFlush();

 private:
  enum class Send { kWait, kNoWait };

  // Takes a record of `head` and `body` into the batch, and sends the batch
  // when full. False once sealed.
  bool take(const char* head, size_t headSize, const char* body, size_t bodySize);
  void flush(Send how);
  // Moves the batch to mOut and sends mOut. REQUIRES: mWriteLock held.
  void takeBatchAndSendLocked(Send how);
  // Moves the batch to mOut. REQUIRES: mWriteLock and mLock held.
  void takeBatchLocked();
  // Sends mOut and the final record of `flags` in one write, when the
  // client has room for both now; true when the final record went (or
  // began to), and the reply has ended. Otherwise nothing of the final
  // record went, and mOut holds what is still to go. REQUIRES: mWriteLock
  // held, not mLock.
  bool sendWithFinalLocked(uint8_t flags, Send how);
  // Sends mOut; on the writer's giving up, counts what was not delivered.
  // REQUIRES: mWriteLock held.
  void sendOutLocked(Send how);
  // Empties mOut, all of which went or never will. REQUIRES: mWriteLock
  // held.
  void clearOutLocked();
  void scheduleFlush();
  // seal() under mWriteLock.
  void sealLocked(uint8_t flags, bool mayWait);
  void closeLocked();
  bool peerGoneLocked() const;

  const int mFd;  // for a poll of the peer while the reply is not sealed
  const std::shared_ptr<ReplyFlusher> mFlusher;

  // Serialises the writes, in the order their records were taken; taken
  // before mLock, never while mLock is held. Guards the members below.
  std::mutex mWriteLock;
  FdWriter mWriter;
  std::string mOut;     // taken records not yet written, from a record's start
  size_t mOutSent = 0;  // how much of mOut went
  std::string mTail;    // the unwritten rest of the record the reply was cut in

  // Guards the members below. Held for no more than a write that does not
  // wait: the end of a reply that goes at once.
  std::mutex mLock;
  std::condition_variable mChanged;
  std::string mBatch;         // whole records, not yet taken for writing
  bool mFlushQueued = false;  // the flusher will look at this channel
  bool mDropping = false;     // the writer gave up: lines are counted only
  bool mSealed = false;       // the final record is on its way: lines are late
  bool mEnded = false;        // the final record's count is fixed
  bool mReleased = false;
  uint64_t mDropped = 0;
  uint64_t mLate = 0;      // taken while the final record was being sent
  uint64_t mAfterEnd = 0;  // after the final record; logged at the release
};

}  // namespace orbcam::debug

#endif  // ORBCAM_ENDPOINT_REPLYCHANNEL_H_
