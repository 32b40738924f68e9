// Copyright (c) 2026 The orbcam-debug Authors.
//
// Private to the endpoint library: the sessions, each serving one request
// of one connection on a thread of its own, and what they share with the
// endpoint that started them, which they may outlive.

#ifndef ORBCAM_ENDPOINT_SESSION_H_
#define ORBCAM_ENDPOINT_SESSION_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ReplyChannel.h"
#include "SessionThreads.h"

namespace orbcam::debug {

// The reply of one connection.
using Channel = ReplyChannel;

// What the endpoint shares with its sessions.
struct SessionState {
  std::atomic<bool> stopping{false};
  // The state below is guarded by lock.
  std::mutex lock;
  std::condition_variable idle;
  int active = 0;     // sessions started, not ended
  int receiving = 0;  // of them, those still reading their request
  int serving = 0;    // commands holding one of the places
  int printers = 0;   // session printers not yet released by the last worker
  std::set<std::shared_ptr<Channel>> channels;  // replies being written
  // Sends what the replies batched, on a thread of its own; the endpoint
  // starts it, and stops it once the replies open at its stop are sealed.
  const std::shared_ptr<ReplyFlusher> flusher = std::make_shared<ReplyFlusher>();
  // The threads that serve sessions, kept for the next session.
  SessionThreads threads;
  // Set before the accepting thread starts, read only after
  // (DebugEndpoint::Options::notes).
  std::function<std::vector<std::string>(const std::vector<std::string>&)> notes;
};

// Serves the connection `fd`, which it owns from now on, accepted at
// `accepted`, on the calling thread: reads its request, then serves a
// listing or a help at once, and a command once it has one of the
// DebugEndpoint::kMaxSessions places. Then counts the session as ended.
// REQUIRES: the session was counted in state->active and state->receiving.
void runSession(const std::shared_ptr<SessionState>& state, int fd,
                std::chrono::steady_clock::time_point accepted);

// Marks the sessions as stopping and returns the replies open now; no
// session opens one afterwards.
std::set<std::shared_ptr<Channel>> stopSessions(SessionState& state);

// Waits up to `limit` until no session runs and no worker holds a session's
// printer.
void waitSessionsIdle(SessionState& state, std::chrono::milliseconds limit);

// Ends each of `channels` with the final record (stopped), without waiting
// for its reader.
void sealStopped(const std::set<std::shared_ptr<Channel>>& channels);

// Sends one error record without waiting: the socket is fresh, the record
// small.
void sendErrorNow(int fd, const std::string& reason);

}  // namespace orbcam::debug

#endif  // ORBCAM_ENDPOINT_SESSION_H_
