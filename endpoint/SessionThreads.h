// Copyright (c) 2026 The orbcam-debug Authors.
//
// Private to the endpoint library: the threads that accept and serve
// sessions, kept for the next session once one ends, so that a request
// pays neither for a thread's start and end nor for waking a second thread.
//
// One thread at a time holds the accepting role: it waits for the next
// connection and checks it (`Accept`), hands the role on and serves the
// connection itself. The role handed on is free until a thread takes it:
// an idle kept thread (or a new one) is woken for it, and a thread whose
// session ends meanwhile takes it first, so that under load the next
// connection does not wait for a thread to wake. A thread whose session
// has ended takes the role when it is free, else waits idle.
//
// Thread-safe. The threads are detached: a session that runs on while the
// endpoint stops (a command in a hung debuggee's wait) keeps its thread and
// the state the threads share, and ends on its own.

#ifndef ORBCAM_ENDPOINT_SESSIONTHREADS_H_
#define ORBCAM_ENDPOINT_SESSIONTHREADS_H_

#include <chrono>
#include <functional>
#include <memory>

namespace orbcam::debug {

class SessionThreads {
 public:
  // A kept thread that gets no session for this long ends.
  static constexpr std::chrono::seconds kIdleLifetime{30};

  // Run by the thread that holds the accepting role, by one thread at a
  // time: waits for the next connection, and returns the session that
  // serves it, or an empty function once the endpoint stops. Before it
  // returns a session it calls `handOn`, which passes the role on and
  // returns true, or returns false when no thread can take it (none idle,
  // none can be started, and none took it meanwhile): the role stays with
  // the caller, which answers that
  // connection itself and waits for the next. After `handOn` returned true
  // it touches nothing that the role guards. Must let nothing escape.
  using Accept = std::function<std::function<void()>(const std::function<bool()>& handOn)>;

  // `idleLifetime`: how long a kept thread waits for a session before it
  // ends.
  explicit SessionThreads(std::chrono::milliseconds idleLifetime = kIdleLifetime);
  ~SessionThreads();  // stop()
  SessionThreads(const SessionThreads&) = delete;
  SessionThreads& operator=(const SessionThreads&) = delete;

  // Starts the first thread, which takes the accepting role. Throws
  // std::system_error when it cannot be started. Called once.
  void start(Accept accept);

  // No thread takes the accepting role any more; the idle threads end, and
  // every other after its session. Returns once the role is given up:
  // `accept` runs no more. REQUIRES: the caller made a running `accept`
  // return (the endpoint is marked stopping and its wait woken).
  void stop();

  struct Shared;

 private:
  std::shared_ptr<Shared> mShared;
};

}  // namespace orbcam::debug

#endif  // ORBCAM_ENDPOINT_SESSIONTHREADS_H_
