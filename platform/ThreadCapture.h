// Copyright (c) 2026 The orbcam-debug Authors.
//
// Captures the program counters of every thread of this process, in-process:
// each other thread is sent the capture signal and records its own stack in
// its handler, into storage reserved beforehand; the calling thread unwinds
// itself. Private to the platform library.
//
// The signal is backtraceSignal() (SIGRTMAX - 4). Its handler is installed for
// a capture and the previous action is put back afterwards; it stays
// installed only while a request sent to a thread that did not answer is
// still pending there (so that its late arrival cannot run the default
// action, which would end the process), and is removed by a later capture.
// While installed, it hands every signal that is not one of its own requests
// to the previous action. Captures are serialised; each thread is waited for
// at most kThreadWait and the whole capture at most kCaptureBudget.

#ifndef ORBCAM_PLATFORM_THREADCAPTURE_H_
#define ORBCAM_PLATFORM_THREADCAPTURE_H_

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace orbcam::platform {

inline constexpr int kMaxFrames = 64;
inline constexpr std::chrono::milliseconds kThreadWait{250};
inline constexpr std::chrono::milliseconds kCaptureBudget{2000};
// At most this many threads are captured; the others are counted.
inline constexpr size_t kMaxThreads = 1024;

// The signal number used for captures.
int backtraceSignal();

struct ThreadStack {
  enum class Outcome {
    kCaptured,      // pcs holds the frames
    kBlocksSignal,  // the thread blocks the capture signal
    kNoAnswer,      // sent, but no answer within kThreadWait
    kStillPending,  // a request of an earlier capture is still pending there
    kExited,        // the thread ended before it could answer
    kOutOfTime,     // not asked: the capture budget was spent
    kStorageBusy,   // not asked: late answers of earlier captures still hold the storage
    kSendFailed,    // the signal could not be sent
  };

  pid_t tid = 0;
  std::string name;
  char state = '?';  // as in /proc: R, S, D, T, ...
  bool calling = false;
  Outcome outcome = Outcome::kCaptured;
  // Innermost first, at most kMaxFrames. Each is a return address, except
  // where bit i of exactFrames is set: pcs[i] is then the instruction at
  // which the thread was interrupted.
  std::vector<uintptr_t> pcs;
  uint64_t exactFrames = 0;
};

struct ProcessStacks {
  std::vector<ThreadStack> threads;  // in thread id order
  size_t threadsNotListed = 0;       // beyond kMaxThreads
};

// Captures every thread. The calling thread's frames start at the frame
// whose return address is `callerReturn` (its caller's frame), when found.
// Thread-safe; concurrent calls run one after the other. Never throws except
// std::bad_alloc.
ProcessStacks captureProcessStacks(uintptr_t callerReturn);

}  // namespace orbcam::platform

#endif  // ORBCAM_PLATFORM_THREADCAPTURE_H_
