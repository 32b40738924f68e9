// Copyright (c) 2026 The orbcam-debug Authors.
//
// The sessions of the debug endpoint: the reply channel, its printer,
// reading a request and serving it.

#include "Session.h"

#include <orbcam/debug/DebugEndpoint.h>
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

// How often a session reading its request looks whether it arrived.
constexpr std::chrono::milliseconds kPollSlice{100};

}  // namespace

namespace {

// The printer of one remote command: each line becomes a record of the
// reply. Releasing its last reference tells the session that no debuggee
// can print any more. Cancelled once the endpoint stops or the reply has
// ended (sealed, or its client gone), so that no further debuggee of the
// command starts. Thread-safe, as Channel is.
class SessionPrinter final : public VIVez::IPrinter, public VIVez::ICancellable {
 public:
  SessionPrinter(std::shared_ptr<Channel> channel, std::shared_ptr<SessionState> state)
      : mChannel(std::move(channel)), mState(std::move(state)) {
    std::lock_guard<std::mutex> lock(mState->lock);
    ++mState->printers;
  }
  ~SessionPrinter() override {
    mChannel->printerReleased();
    std::lock_guard<std::mutex> lock(mState->lock);
    --mState->printers;
    mState->idle.notify_all();
  }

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

  bool cancelled() const override { return mState->stopping.load() || mChannel->ended(); }

 private:
  const std::shared_ptr<Channel> mChannel;
  const std::shared_ptr<SessionState> mState;
};

}  // namespace

namespace {

// Reads one request within the deadline. Returns false after answering
// (or dropping) a connection that sent none.
bool readRequest(int fd, SessionState& core, std::chrono::steady_clock::time_point deadline,
                 wire::Request* request) {
  std::vector<uint8_t> buffer;
  uint8_t chunk[4096];
  // The request has mostly arrived by the time its session runs: read
  // first, wait only when there is nothing.
  bool wait = false;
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
    if (wait) {
      const auto slice = std::min<std::chrono::steady_clock::duration>(deadline - now, kPollSlice);
      pollfd entry{fd, POLLIN, 0};
      const int ready = ::poll(
          &entry, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(slice).count()));
      if (ready < 0 && errno != EINTR) return false;
      if (ready <= 0) continue;
    }
    const size_t room = wire::kMaxRequestSize + 1 - buffer.size();
    const ssize_t got = ::recv(fd, chunk, std::min(sizeof(chunk), room), MSG_DONTWAIT);
    wait = got < 0 && errno == EAGAIN;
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

// A command that only prints the help: it runs no debuggee and starts no
// worker, so it needs no place.
bool onlyHelp(const wire::Request& request) {
  return !request.words.empty() && request.words[0] == "--help";
}

size_t moduleGroups(const wire::Request& request) {
  return static_cast<size_t>(std::count(request.words.begin(), request.words.end(), "--module"));
}

void runCommand(const std::shared_ptr<SessionState>& core, const std::shared_ptr<Channel>& channel,
                const wire::Request& request) {
  try {
    auto printer = std::make_shared<SessionPrinter>(channel, core);
    VIVez::IDebuggeeManager::get()->debug(std::move(printer), request.words);
    // Notes only to a client that knows their record.
    if (core->notes && request.version >= 2) {
      for (const std::string& note : core->notes(request.words)) {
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
      released ? 0 : (core->stopping.load() ? wire::kFinalStopped : wire::kFinalStillRunning),
      true);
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
  const bool whole = readRequest(
      fd, *core, accepted + std::chrono::milliseconds(wire::kRequestDeadlineMs), &request);
  {
    std::lock_guard<std::mutex> lock(core->lock);
    --core->receiving;
  }
  if (!whole) return;
  const bool needsPlace = request.kind == wire::RequestKind::kCommand && !onlyHelp(request);
  if (needsPlace && moduleGroups(request) > DebugEndpoint::kMaxModuleGroups) {
    sendErrorNow(fd, "bad request: more than " + std::to_string(DebugEndpoint::kMaxModuleGroups) +
                         " --module groups");
    return;
  }
  auto channel = std::make_shared<Channel>(owned.get(), core->flusher);
  static_cast<void>(owned.release());
  bool stopping = false;
  bool busy = false;
  {
    std::lock_guard<std::mutex> lock(core->lock);
    stopping = core->stopping.load();
    busy = needsPlace && core->serving >= DebugEndpoint::kMaxSessions;
    if (!stopping && !busy) {
      if (needsPlace) ++core->serving;
      core->channels.insert(channel);
    }
  }
  // Answered after the lock: the error's write may wait for the client.
  if (stopping) {
    channel->sealWithError("the endpoint is stopping");
    return;
  }
  if (busy) {
    channel->sealWithError("busy: " + std::to_string(DebugEndpoint::kMaxSessions) +
                           " requests are being served");
    return;
  }
  if (request.kind == wire::RequestKind::kListing) {
    runListing(channel);
  } else {
    runCommand(core, channel, request);
  }
  std::lock_guard<std::mutex> lock(core->lock);
  core->channels.erase(channel);
  if (needsPlace) --core->serving;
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

void waitSessionsIdle(SessionState& state, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(state.lock);
  state.idle.wait_for(lock, limit, [&state] { return state.active == 0 && state.printers == 0; });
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
