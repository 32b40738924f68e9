// Copyright (c) 2026 The orbcam-debug Authors.
//
// Private to the endpoint library: the threads that serve sessions, kept
// for the next session once one ends, so that a request does not pay for a
// thread's start and end.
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

  SessionThreads();
  ~SessionThreads();  // stop()
  SessionThreads(const SessionThreads&) = delete;
  SessionThreads& operator=(const SessionThreads&) = delete;

  // Runs `session` on a kept thread that is idle, or on a new one. Throws
  // std::system_error when no thread is idle and none can be started;
  // `session` has not run then. `session` must let nothing escape.
  void run(std::function<void()> session);

  // The idle threads end, and every thread ends after its session; run()
  // must not be called any more.
  void stop();

  // The threads started so far, for tests.
  int threadsStarted() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> mShared;
};

}  // namespace orbcam::debug

#endif  // ORBCAM_ENDPOINT_SESSIONTHREADS_H_
