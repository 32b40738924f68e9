// Copyright (c) 2026 The orbcam-debug Authors.
//
// Private to the endpoint library: writes whole buffers to a descriptor of
// its own with a bounded wait, without SIGPIPE.

#ifndef ORBCAM_ENDPOINT_FDWRITER_H_
#define ORBCAM_ENDPOINT_FDWRITER_H_

#include <chrono>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <string>
#include <utility>

#include <sys/types.h>

#include "platform/base/Descriptors.h"

namespace orbcam::debug {

// Formats `format` with `args` by the printf rules and hands the text, cut
// to `maxSize` bytes, to `sink(text, size)`: formatted on the stack when it
// fits in kFormatBufferSize bytes, on the heap otherwise. A format error
// hands nothing.
inline constexpr size_t kFormatBufferSize = 1024;
template <typename Sink>
void formatLine(size_t maxSize, Sink&& sink, const char* format, va_list args) {
  char small[kFormatBufferSize];
  va_list again;
  va_copy(again, args);
  const int length = std::vsnprintf(small, sizeof(small), format, args);
  if (length < 0) {
    va_end(again);
    return;
  }
  if (static_cast<size_t>(length) < sizeof(small)) {
    va_end(again);
    sink(small, static_cast<size_t>(length));
    return;
  }
  const size_t kept = static_cast<size_t>(length) < maxSize ? static_cast<size_t>(length) : maxSize;
  std::string large(kept, '\0');
  std::vsnprintf(large.data(), kept + 1, format, again);
  va_end(again);
  sink(large.data(), kept);
}

// Not thread-safe: its owner serialises every call.
class FdWriter {
 public:
  // A wait for a reader that ends within this long is the flow of the
  // output, not a stall: it costs nothing of the stall budget.
  static constexpr std::chrono::milliseconds kFlowWait{100};

  // Makes a descriptor of its own for `fd`: a duplicate, or for a pipe or a
  // terminal a fresh non-blocking open of the same one, close-on-exec
  // either way.
  // `fd` stays the caller's. When that fails the writer starts dropping.
  static FdWriter duplicate(int fd, std::chrono::milliseconds stallBudget);
  // Takes `ownedFd`, a connected stream socket.
  FdWriter(int ownedFd, std::chrono::milliseconds stallBudget);
  ~FdWriter();

  FdWriter(FdWriter&& other) noexcept;
  FdWriter& operator=(FdWriter&&) = delete;
  FdWriter(const FdWriter&) = delete;
  FdWriter& operator=(const FdWriter&) = delete;

  // Writes all of `data`, waiting for a slow reader while the stall budget
  // lasts (not at all when !mayWait). Only waits longer than kFlowWait are
  // charged to the budget, and then whole. Returns false, and drops from then on,
  // when the budget is spent or a write fails; false at once once dropping.
  // `*written` (when not null) is how much of `data` went.
  bool write(const char* data, size_t size, bool mayWait = true, size_t* written = nullptr);

  // Writes what the reader has room for at once, also while dropping, and
  // never waits: for the end of a reply, after a reader that paused has
  // read again. Returns whether all of `data` went; drops nothing more.
  bool writeNow(const char* data, size_t size);

  // Writes what the reader has room for at once and never waits; a reader
  // without room is no failure. `*written` is how much of `data` went.
  // Returns false, and drops from then on, on a write error; false at once
  // once dropping.
  bool writeAvailable(const char* data, size_t size, size_t* written);

  // Closes the descriptor; every later write fails.
  void close();

  bool dropping() const { return mDropping; }
  // Why the writer started dropping, handed out once, empty otherwise: the
  // owner logs it (logDropNote) after its own lock, never under it.
  std::string takeDropNote() { return std::move(mDropNote); }
  // The descriptor, for a poll of the peer; -1 once closed.
  int fd() const { return mFd.get(); }

 private:
  // kSocket: send() without SIGPIPE and without waiting. kNonBlocking:
  // written at once, polled only when full. kFile: a regular file, which
  // never blocks. kBlocking: polled before each write (a device, or a pipe
  // or terminal that could not be opened anew).
  enum class Kind { kSocket, kNonBlocking, kFile, kBlocking };

  FdWriter(int ownedFd, Kind kind, bool pipe, std::chrono::milliseconds stallBudget);
  ssize_t writeSome(const char* data, size_t size);
  bool waitWritable(bool mayWait);
  void startDropping(const char* why);

  base::UniqueFd mFd;
  Kind mKind;
  bool mPipe;  // a pipe or FIFO: a write may raise SIGPIPE
  // Until the kernel refuses it: a pipe is written with pwritev2's no-signal
  // flag, otherwise SIGPIPE is blocked around each write.
  bool mWriteNoSignal = true;
  std::chrono::nanoseconds mBudgetLeft;
  bool mDropping = false;
  std::string mDropNote;
};

// Logs a note of FdWriter::takeDropNote() of `owner`'s writer; nothing when
// `note` is empty.
void logDropNote(const char* owner, const std::string& note);

}  // namespace orbcam::debug

#endif  // ORBCAM_ENDPOINT_FDWRITER_H_
