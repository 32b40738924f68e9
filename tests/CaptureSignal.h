// Copyright (c) 2026 The orbcam-debug Authors.
//
// The capture signal as the process sees it around a backtrace: its action,
// the process's own handler of it, and a request still pending at a thread.

#ifndef ORBCAM_TESTS_CAPTURESIGNAL_H_
#define ORBCAM_TESTS_CAPTURESIGNAL_H_

#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "ThreadCapture.h"

namespace orbcam::testing {

// The signal's action, as far as a backtrace may touch it.
struct SavedAction {
  struct sigaction action {};
  SavedAction() { ::sigaction(orbcam::platform::backtraceSignal(), nullptr, &action); }
  bool sameAs(const SavedAction& other) const {
    const int flagMask = ~0x04000000;  // SA_RESTORER, which the C library adds
    return action.sa_sigaction == other.action.sa_sigaction &&
           (action.sa_flags & flagMask) == (other.action.sa_flags & flagMask);
  }
};

// The process's own use of the signal: counts what reaches it.
inline std::atomic<int> gOwnHandlerCalls{0};
inline void ownHandler(int, siginfo_t*, void*) {
  gOwnHandlerCalls.fetch_add(1);
}

// While it lives, ownHandler() is the signal's action; the action before it
// is put back at its end.
class ScopedOwnAction {
 public:
  ScopedOwnAction() {
    struct sigaction own {};
    own.sa_sigaction = &ownHandler;
    own.sa_flags = SA_SIGINFO;
    sigemptyset(&own.sa_mask);
    mInstalled = ::sigaction(orbcam::platform::backtraceSignal(), &own, nullptr) == 0;
  }
  ~ScopedOwnAction() {
    ::sigaction(orbcam::platform::backtraceSignal(), &mOriginal.action, nullptr);
  }
  ScopedOwnAction(const ScopedOwnAction&) = delete;
  ScopedOwnAction& operator=(const ScopedOwnAction&) = delete;

  bool installed() const { return mInstalled; }

 private:
  const SavedAction mOriginal;
  bool mInstalled = false;
};

// Whether a capture request is pending at thread `tid` of this process:
// sent, and not yet taken.
inline bool requestPendingAt(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("SigPnd:", 0) != 0) continue;
    const uint64_t pending = std::strtoull(line.c_str() + 7, nullptr, 16);
    return (pending & (uint64_t{1} << (orbcam::platform::backtraceSignal() - 1))) != 0;
  }
  return false;
}

}  // namespace orbcam::testing

#endif  // ORBCAM_TESTS_CAPTURESIGNAL_H_
