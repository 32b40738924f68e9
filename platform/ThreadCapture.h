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
// to the previous action. Captures are serialised.
//
// Every thread is asked at once and waited for together: a thread that
// does not answer costs kThreadWait once, not once per thread, and threads
// that block the signal are looked at again together. The whole capture
// takes at most kCaptureBudget. The loaded objects are recorded with the
// stacks, so that a frame can be checked against what was mapped at its
// address when it was captured.

#ifndef ORBCAM_PLATFORM_THREADCAPTURE_H_
#define ORBCAM_PLATFORM_THREADCAPTURE_H_

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace orbcam::platform {

// Frames kept per thread, innermost first.
inline constexpr int kMaxFrames = 256;
// Frames beyond kMaxFrames are counted, down to this depth.
inline constexpr int kCountedFrames = 8192;
inline constexpr std::chrono::milliseconds kThreadWait{250};
inline constexpr std::chrono::milliseconds kCaptureBudget{300};
// At most this many threads are captured; the others are counted.
inline constexpr size_t kMaxThreads = 1024;

// The signal number used for captures.
int backtraceSignal();

// An object the dynamic loader had mapped, as the loader and the object's
// own build id note in memory describe it.
struct LoadedObject {
  std::string path;     // as the loader names it; the program's own path for the program
  uintptr_t start = 0;  // lowest address of its loadable segments, page-aligned
  uintptr_t end = 0;    // one past the highest
  std::string buildId;  // the note's bytes; empty without a note
  // The object was loaded or unloaded while the threads were being
  // captured: a pc inside it may belong to another object.
  bool changedDuringCapture = false;
};

struct LoadedObjects {
  std::vector<LoadedObject> objects;  // by start address
  // The object whose range holds `address`, or null.
  const LoadedObject* find(uintptr_t address) const;
};

// The objects loaded now. Thread-safe; not async-signal-safe.
LoadedObjects loadedObjects();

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
  // where exact[i] is set: pcs[i] is then the instruction at which the
  // thread was interrupted. Same size as pcs.
  std::vector<uintptr_t> pcs;
  std::vector<bool> exact;
  // Frames below the last one kept; when framesLeftOutAtLeast, the stack
  // went on beyond kCountedFrames and this is a lower bound.
  size_t framesLeftOut = 0;
  bool framesLeftOutAtLeast = false;
};

struct ProcessStacks {
  std::vector<ThreadStack> threads;  // in thread id order
  size_t threadsNotListed = 0;       // beyond kMaxThreads
  LoadedObjects objects;             // as loaded while the stacks were captured
};

// Captures every thread. The calling thread's frames start at the frame
// whose return address is `callerReturn` (its caller's frame), when found.
// Thread-safe; concurrent calls run one after the other. Never throws except
// std::bad_alloc, and never once a thread was asked until every request is
// settled: a capture that throws leaves no slot armed, and the handler
// installed where a request may still be pending.
ProcessStacks captureProcessStacks(uintptr_t callerReturn);

// Gives back the frame storage of the captures, unless late answers still
// use it; the next capture reserves it again. Thread-safe.
void releaseCaptureStorage();

// Whether the frame storage is reserved now (for tests).
bool captureStorageReserved();

// The dynamic loader's counts of objects added and removed so far: equal
// counts at two times mean the loaded objects did not change in between.
// Thread-safe.
struct LoaderCounters {
  unsigned long long adds = 0;
  unsigned long long subs = 0;
  bool operator==(const LoaderCounters& other) const {
    return adds == other.adds && subs == other.subs;
  }
};
LoaderCounters loaderCounters();

}  // namespace orbcam::platform

#endif  // ORBCAM_PLATFORM_THREADCAPTURE_H_
