// Copyright (c) 2026 The orbcam-debug Authors.
//
// The sessions of the debug endpoint: the reply channel, its printer,
// reading a request and serving it.

#include "Session.h"

#include <orbcam/debug/DebugWire.h>
#include <orbcam/debug/FdPrinter.h>
#include <orbcam/debug/IDebuggeeManager.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "FdWriter.h"
#include "platform/base/Descriptors.h"

namespace orbcam::debug {

namespace {

// How often a session looks for a client that went away.
constexpr std::chrono::milliseconds kPollSlice{100};

}  // namespace

// The reply of one connection. Written by the session's thread and by every
// thread that prints into the command's printer, which may outlive the
// session; every member below is guarded by mLock.
class Channel {
 public:
  explicit Channel(int fd) : mWriter(fd, FdPrinter::kStallBudget, "DebugEndpoint") {}

  void line(const char* text, size_t size) {
    if (size > wire::kMaxLineSize) size = wire::kMaxLineSize;
    std::lock_guard<std::mutex> lock(mLock);
    if (mSealed) return;
    if (mWriter.dropping()) {
      ++mDropped;
      return;
    }
    mRecord.assign(1, static_cast<char>(wire::kRecordLine));
    wire::putU32(&mRecord, static_cast<uint32_t>(size));
    mRecord.append(text, size);
    writeLocked(mRecord);
    if (mRecord.capacity() > size_t{64} * 1024) std::string().swap(mRecord);
  }

  // Writes `record` unless sealed; false when it was not written.
  bool record(const std::string& record) {
    std::lock_guard<std::mutex> lock(mLock);
    if (mSealed) return false;
    return writeLocked(record);
  }

  void printerReleased() {
    std::lock_guard<std::mutex> lock(mLock);
    mReleased = true;
    mChanged.notify_all();
  }

  // Waits until the printer is released or the channel sealed, at most
  // until `deadline`, and ends early when the client hangs up. Returns
  // whether the printer was released.
  bool waitReleased(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mLock);
    while (!mReleased && !mSealed) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return false;
      mChanged.wait_until(lock, std::min(deadline, now + kPollSlice));
      if (!mReleased && !mSealed && peerGoneLocked()) return false;
    }
    return mReleased;
  }

  // Writes the final record, with the count of dropped lines, and closes
  // the connection. Later lines are dropped.
  void seal(uint8_t flags, bool mayWait) {
    std::lock_guard<std::mutex> lock(mLock);
    if (mSealed) return;
    if (!mWriter.dropping()) {
      const std::string final = wire::encodeFinal(flags, 0);
      mWriter.write(final.data(), final.size(), mayWait);
    } else {
      // The reply gave up on a reader that paused; if it has read again
      // since, it gets the rest of the record that was cut, which makes
      // that line whole, and the count of the lines that were dropped.
      if (!mTail.empty() && mWriter.writeNow(mTail.data(), mTail.size())) {
        mTail.clear();
        --mDropped;
      }
      if (mTail.empty()) {
        if (mDropped > 0) flags |= wire::kFinalDropped;
        const std::string final = wire::encodeFinal(flags, mDropped);
        mWriter.writeNow(final.data(), final.size());
      }
    }
    closeLocked();
  }

  // Ends the reply with an error record instead.
  void sealWithError(const std::string& reason) {
    std::lock_guard<std::mutex> lock(mLock);
    if (mSealed) return;
    const std::string record = wire::encodeRecord(wire::kRecordError, reason);
    mWriter.write(record.data(), record.size());
    closeLocked();
  }

 private:
  // Writes one whole record; a record cut short when the reply starts
  // dropping keeps its rest in mTail. False when it was not written whole.
  bool writeLocked(const std::string& record) {
    size_t written = 0;
    if (mWriter.write(record.data(), record.size(), true, &written)) return true;
    ++mDropped;
    if (written > 0) mTail.assign(record, written, std::string::npos);
    return false;
  }

  void closeLocked() {
    mWriter.close();
    mSealed = true;
    mChanged.notify_all();
  }

  // Gone means closed: a client that only shut down its sending side
  // (POLLRDHUP alone) still reads the reply.
  bool peerGoneLocked() {
    if (mWriter.fd() < 0) return true;
    pollfd entry{mWriter.fd(), 0, 0};
    return ::poll(&entry, 1, 0) > 0 && (entry.revents & (POLLHUP | POLLERR)) != 0;
  }

  std::mutex mLock;
  std::condition_variable mChanged;
  FdWriter mWriter;
  std::string mRecord;
  std::string mTail;  // the unwritten rest of the record the reply was cut in
  bool mSealed = false;
  bool mReleased = false;
  uint64_t mDropped = 0;
};

namespace {

// The printer of one remote command: each line becomes a record of the
// reply. Releasing its last reference tells the session that no debuggee
// can print any more. Thread-safe, as Channel is.
class SessionPrinter final : public VIVez::IPrinter {
 public:
  explicit SessionPrinter(std::shared_ptr<Channel> channel) : mChannel(std::move(channel)) {}
  ~SessionPrinter() override { mChannel->printerReleased(); }

  SessionPrinter(const SessionPrinter&) = delete;
  SessionPrinter& operator=(const SessionPrinter&) = delete;

  void printLine(const char* text) override {
    if (text == nullptr) text = "";
    mChannel->line(text, std::strlen(text));
  }

  void printFormatLine(const char* format, ...) override __attribute__((format(printf, 2, 3))) {
    if (format == nullptr) return;
    va_list args;
    va_start(args, format);
    formatLine(
        wire::kMaxLineSize, [this](const char* text, size_t size) { mChannel->line(text, size); },
        format, args);
    va_end(args);
  }

 private:
  const std::shared_ptr<Channel> mChannel;
};

}  // namespace

namespace {

// Reads one request within the deadline. Returns false after answering
// (or dropping) a connection that sent none.
bool readRequest(int fd, SessionState& core, std::chrono::steady_clock::time_point deadline,
                 wire::Request* request) {
  std::vector<uint8_t> buffer;
  uint8_t chunk[4096];
  while (true) {
    if (core.stopping.load()) {
      sendErrorNow(fd, "the endpoint is stopping");
      return false;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      sendErrorNow(fd, "bad request: not complete within " +
                           std::to_string(wire::kRequestDeadlineMs / 1000) + " s");
      return false;
    }
    const auto slice = std::min<std::chrono::steady_clock::duration>(deadline - now, kPollSlice);
    pollfd entry{fd, POLLIN, 0};
    const int ready = ::poll(
        &entry, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(slice).count()));
    if (ready < 0 && errno != EINTR) return false;
    if (ready <= 0) continue;
    const size_t room = wire::kMaxRequestSize + 1 - buffer.size();
    const ssize_t got = ::recv(fd, chunk, std::min(sizeof(chunk), room), MSG_DONTWAIT);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) {
      if (!buffer.empty()) sendErrorNow(fd, "bad request: truncated");
      return false;
    }
    buffer.insert(buffer.end(), chunk, chunk + got);
    const wire::DecodeResult decoded = wire::decodeRequest(buffer.data(), buffer.size(), request);
    if (decoded.status == wire::DecodeStatus::kComplete) return true;
    if (decoded.status == wire::DecodeStatus::kInvalid) {
      sendErrorNow(fd, "bad request: " + decoded.error);
      return false;
    }
  }
}

void runCommand(SessionState& core, const std::shared_ptr<Channel>& channel,
                const wire::Request& request) {
  try {
    auto printer = std::make_shared<SessionPrinter>(channel);
    VIVez::IDebuggeeManager::get()->debug(std::move(printer), request.words);
    // Notes only to a client that knows their record.
    if (core.notes && request.version >= 2) {
      for (const std::string& note : core.notes(request.words)) {
        channel->record(wire::encodeRecord(wire::kRecordNote, note));
      }
    }
  } catch (const std::exception& e) {
    channel->sealWithError(std::string("the command failed: ") + e.what());
    return;
  }
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(request.waitMs);
  const bool released = channel->waitReleased(deadline);
  channel->seal(
      released ? 0 : (core.stopping.load() ? wire::kFinalStopped : wire::kFinalStillRunning), true);
}

void runListing(const std::shared_ptr<Channel>& channel) {
  try {
    for (const VIVez::AttachedDebuggee& row : VIVez::listAttachedDebuggees()) {
      if (!channel->record(wire::encodeDebuggee(row.priority, row.attachSeconds,
                                                static_cast<uint32_t>(row.attachNanoseconds),
                                                row.name))) {
        break;
      }
    }
  } catch (const std::exception& e) {
    channel->sealWithError(std::string("the listing failed: ") + e.what());
    return;
  }
  channel->seal(0, true);
}

// Serves the connection `fd` (the session's own) on the session's thread.
void serveSession(const std::shared_ptr<SessionState>& core, int fd,
                  std::chrono::steady_clock::time_point accepted) {
  // The connection is closed on every way out until the channel owns it.
  base::UniqueFd owned(fd);
  wire::Request request;
  if (!readRequest(fd, *core, accepted + std::chrono::milliseconds(wire::kRequestDeadlineMs),
                   &request)) {
    return;
  }
  auto channel = std::make_shared<Channel>(owned.get());
  static_cast<void>(owned.release());
  {
    std::lock_guard<std::mutex> lock(core->lock);
    if (core->stopping.load()) {
      channel->sealWithError("the endpoint is stopping");
      return;
    }
    core->channels.insert(channel);
  }
  if (request.kind == wire::RequestKind::kListing) {
    runListing(channel);
  } else {
    runCommand(*core, channel, request);
  }
  std::lock_guard<std::mutex> lock(core->lock);
  core->channels.erase(channel);
}

}  // namespace

void runSession(const std::shared_ptr<SessionState>& core, int fd,
                std::chrono::steady_clock::time_point accepted) {
  try {
    serveSession(core, fd, accepted);
  } catch (...) {
    // Memory ran out; the channel closed the connection on its way out.
  }
  std::lock_guard<std::mutex> lock(core->lock);
  --core->active;
  core->idle.notify_all();
}

std::set<std::shared_ptr<Channel>> stopSessions(SessionState& state) {
  std::lock_guard<std::mutex> lock(state.lock);
  state.stopping.store(true);
  return state.channels;
}

void sealStopped(const std::set<std::shared_ptr<Channel>>& channels) {
  for (const auto& channel : channels) channel->seal(wire::kFinalStopped, false);
}

void sendErrorNow(int fd, const std::string& reason) {
  const std::string record = wire::encodeRecord(wire::kRecordError, reason);
  ::send(fd, record.data(), record.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

}  // namespace orbcam::debug
