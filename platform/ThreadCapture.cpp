// Copyright (c) 2026 The orbcam-debug Authors.
//
// The capture protocol. A request is a queued signal whose value names a
// slot and a ticket. The capturer arms the slot with the ticket, sends the
// signal and waits on the slot's doorbell; the handler claims the slot by
// moving it from armed to writing (a request whose capture gave up finds
// the slot changed and does nothing), unwinds into it, marks it done and
// rings. Everything the handler touches is reserved in advance and is
// async-signal-safe: atomics, _Unwind_Backtrace (whose object lookup is
// lock-free with this C library) and a few system calls.

#include "ThreadCapture.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <signal.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>
#include <unwind.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

namespace orbcam::platform {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kSlots = 4;
// Room for the handler's own frames and the signal trampoline, which are
// dropped afterwards.
constexpr int kSlotFrames = kMaxFrames + 8;
// A request's value: kRequestMagic in the top 16 bits, then the ticket,
// then the slot index in the low 3 bits.
constexpr uint64_t kRequestMagic = 0xB7AC;
constexpr uint64_t kTicketMask = (uint64_t{1} << 45) - 1;
// How long a capture waits for the handlers of the one before to return.
constexpr std::chrono::milliseconds kAnsweringWait{100};
// A thread that blocks the signal is looked at again this often, this many
// times, before it is listed as blocking it: it may be returning from a
// handler, or still being started.
constexpr std::chrono::milliseconds kBlockedRecheck{1};
constexpr int kBlockedRechecks = 3;
// A late handler that has claimed its slot is given this long to finish.
constexpr std::chrono::milliseconds kWritingGrace{50};
// How often a wait looks whether its thread still exists.
constexpr std::chrono::milliseconds kExistenceCheck{10};

// A slot's word: (ticket << 2) | phase.
enum Phase : uint64_t { kFree = 0, kArmed = 1, kWriting = 2, kDone = 3 };

struct Slot {
  std::atomic<uint64_t> word{0};
  std::atomic<uint32_t> doorbell{0};
  // Written by the handler between writing and done, read by the capturer
  // after done.
  int count = 0;
  uintptr_t pcs[kSlotFrames] = {};
  uint64_t exactMask = 0;
  uintptr_t contextPc = 0;
};
static_assert(std::atomic<uint64_t>::is_always_lock_free, "the handler needs lock-free atomics");
static_assert(std::atomic<uint32_t>::is_always_lock_free, "the handler needs lock-free atomics");
static_assert(sizeof(void*) == 8, "a request's value needs 64 bits");

Slot gSlots[kSlots];
std::atomic<uint64_t> gNextTicket{1};
// Handlers answering a request right now. One that has answered is still
// returning for a moment, with the signal blocked, so the next capture
// could take that thread for one that blocks it.
std::atomic<int> gAnswering{0};

// Serialises captures; guards gPrevious.
std::mutex gCaptureMutex;
// The action in place before ours. Written, under gCaptureMutex, only while
// ours is not installed; read by the handler when it passes a signal on.
struct sigaction gPrevious {};

uint64_t phaseOf(uint64_t word) {
  return word & 3;
}

struct UnwindState {
  uintptr_t* pcs;
  int capacity;
  int count;
  uint64_t exactMask;
};

_Unwind_Reason_Code collectFrame(_Unwind_Context* context, void* arg) {
  auto* state = static_cast<UnwindState*>(arg);
  if (state->count >= state->capacity) return _URC_END_OF_STACK;
  int beforeInstruction = 0;
  const uintptr_t pc = _Unwind_GetIPInfo(context, &beforeInstruction);
  if (pc == 0) return _URC_END_OF_STACK;
  if (beforeInstruction != 0 && state->count < 64) state->exactMask |= uint64_t{1} << state->count;
  state->pcs[state->count++] = pc;
  return _URC_NO_REASON;
}

uintptr_t contextPc(const void* context) {
  if (context == nullptr) return 0;
  const auto* uc = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
  return static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return static_cast<uintptr_t>(uc->uc_mcontext.pc);
#else
  static_cast<void>(uc);
  return 0;
#endif
}

void futexWait(std::atomic<uint32_t>* word, uint32_t expected, std::chrono::nanoseconds timeout) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout);
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(seconds.count());
  ts.tv_nsec = static_cast<long>((timeout - seconds).count());
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_PRIVATE, expected, &ts,
            nullptr, 0);
}

void futexWake(std::atomic<uint32_t>* word) {
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr,
            nullptr, 0);
}

bool isCaptureRequest(const siginfo_t* info) {
  if (info == nullptr || info->si_code != SI_QUEUE || info->si_pid != ::getpid()) return false;
  const auto value = reinterpret_cast<uintptr_t>(info->si_value.sival_ptr);
  return (static_cast<uint64_t>(value) >> 48) == kRequestMagic;
}

void answerRequest(const siginfo_t* info, const void* context) {
  const auto value = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(info->si_value.sival_ptr));
  const uint64_t index = value & 7;
  if (index >= kSlots) return;
  Slot& slot = gSlots[index];
  const uint64_t ticket = (value >> 3) & kTicketMask;
  uint64_t expected = (ticket << 2) | kArmed;
  if (!slot.word.compare_exchange_strong(expected, (ticket << 2) | kWriting,
                                         std::memory_order_acquire)) {
    return;  // a request of a capture that has given up on this thread
  }
  UnwindState state{slot.pcs, kSlotFrames, 0, 0};
  _Unwind_Backtrace(&collectFrame, &state);
  slot.count = state.count;
  slot.exactMask = state.exactMask;
  slot.contextPc = contextPc(context);
  slot.word.store((ticket << 2) | kDone, std::memory_order_release);
  slot.doorbell.fetch_add(1, std::memory_order_release);
  futexWake(&slot.doorbell);
}

// Passes a signal that is not ours to the action that was there before.
void forwardToPrevious(int signo, siginfo_t* info, void* context) {
  const struct sigaction& previous = gPrevious;
  if ((previous.sa_flags & SA_SIGINFO) != 0) {
    if (previous.sa_sigaction != nullptr) previous.sa_sigaction(signo, info, context);
    return;
  }
  if (previous.sa_handler == SIG_IGN) return;
  if (previous.sa_handler == SIG_DFL) {
    // The default action of a real-time signal ends the process: take it,
    // as it would have been taken without us. The signal is blocked while
    // this handler runs, so it arrives as soon as the handler returns.
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    ::sigaction(signo, &fallback, nullptr);
    ::syscall(SYS_tgkill, ::getpid(), ::gettid(), signo);
    return;
  }
  previous.sa_handler(signo);
}

void captureHandler(int signo, siginfo_t* info, void* context) {
  const int savedErrno = errno;
  if (isCaptureRequest(info)) {
    gAnswering.fetch_add(1, std::memory_order_relaxed);
    answerRequest(info, context);
    gAnswering.fetch_sub(1, std::memory_order_release);
  } else {
    forwardToPrevious(signo, info, context);
  }
  errno = savedErrno;
}

bool isOurs(const struct sigaction& action) {
  return (action.sa_flags & SA_SIGINFO) != 0 && action.sa_sigaction == &captureHandler;
}

// REQUIRES: gCaptureMutex held.
bool installLocked() {
  struct sigaction current {};
  if (::sigaction(backtraceSignal(), nullptr, &current) != 0) return false;
  if (isOurs(current)) return true;  // left installed by a capture with requests pending
  gPrevious = current;
  struct sigaction ours {};
  ours.sa_sigaction = &captureHandler;
  // On the thread's own stack: an alternate signal stack may be too small
  // for the unwinder. SA_RESTART spares the thread most EINTRs.
  ours.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&ours.sa_mask);
  return ::sigaction(backtraceSignal(), &ours, nullptr) == 0;
}

// REQUIRES: gCaptureMutex held.
void uninstallLocked() {
  struct sigaction current {};
  if (::sigaction(backtraceSignal(), nullptr, &current) != 0) return;
  // Someone installed an action of their own meanwhile: it stays.
  if (!isOurs(current)) return;
  ::sigaction(backtraceSignal(), &gPrevious, nullptr);
}

struct TaskStatus {
  bool exists = false;
  std::string name;
  char state = '?';
  uint64_t pending = 0;  // thread-directed pending signals
  uint64_t blocked = 0;
};

// Allocates nothing: it is also called while a slot is armed.
struct TaskPath {
  TaskPath(pid_t tid, const char* file) {
    std::snprintf(text, sizeof(text), "/proc/self/task/%d%s", static_cast<int>(tid), file);
  }
  char text[64];
};

bool taskExists(pid_t tid) {
  return ::access(TaskPath(tid, "").text, F_OK) == 0;
}

uint64_t hexField(const char* text, const char* key) {
  const char* at = std::strstr(text, key);
  return at == nullptr ? 0 : std::strtoull(at + std::strlen(key), nullptr, 16);
}

TaskStatus readTaskStatus(pid_t tid) {
  TaskStatus status;
  const int fd = ::open(TaskPath(tid, "/status").text, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return status;
  char text[4096];
  const ssize_t length = ::read(fd, text, sizeof(text) - 1);
  ::close(fd);
  if (length <= 0) return status;
  text[length] = '\0';
  status.exists = true;
  if (const char* name = std::strstr(text, "Name:\t"); name != nullptr) {
    name += 6;
    status.name.assign(name, std::strcspn(name, "\n"));
  }
  if (const char* state = std::strstr(text, "\nState:\t"); state != nullptr)
    status.state = state[8];
  status.pending = hexField(text, "\nSigPnd:\t");
  status.blocked = hexField(text, "\nSigBlk:\t");
  return status;
}

uint64_t signalBit() {
  return uint64_t{1} << (backtraceSignal() - 1);
}

bool requestPending(pid_t tid) {
  const TaskStatus status = readTaskStatus(tid);
  return status.exists && (status.pending & signalBit()) != 0;
}

std::vector<pid_t> listThreads() {
  std::vector<pid_t> tids;
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return tids;
  // The stream is this call's own.
  while (const dirent* entry = ::readdir(dir)) {  // NOLINT(concurrency-mt-unsafe)
    char* end = nullptr;
    const long tid = std::strtol(entry->d_name, &end, 10);
    if (end != entry->d_name && *end == '\0' && tid > 0) tids.push_back(static_cast<pid_t>(tid));
  }
  ::closedir(dir);
  std::sort(tids.begin(), tids.end());
  return tids;
}

// Keeps the frames from `first` on, at most kMaxFrames.
void keepFrames(const uintptr_t* pcs, int count, int first, uint64_t exactMask,
                ThreadStack* stack) {
  const int last = std::min(count, first + kMaxFrames);
  for (int i = first; i < last; ++i) stack->pcs.push_back(pcs[i]);
  stack->exactFrames = first < 64 ? exactMask >> first : 0;
}

void captureSelf(uintptr_t callerReturn, ThreadStack* stack) {
  uintptr_t pcs[kMaxFrames + 16];
  UnwindState state{pcs, kMaxFrames + 16, 0, 0};
  _Unwind_Backtrace(&collectFrame, &state);
  int first = 0;
  for (int i = 0; i < state.count; ++i) {
    if (pcs[i] == callerReturn) {
      first = i;
      break;
    }
  }
  keepFrames(pcs, state.count, first, state.exactMask, stack);
  stack->outcome = ThreadStack::Outcome::kCaptured;
}

// A free slot, or null when late handlers hold them all.
Slot* claimSlot() {
  for (Slot& slot : gSlots) {
    const uint64_t word = slot.word.load(std::memory_order_acquire);
    if (phaseOf(word) == kFree) return &slot;
    if (phaseOf(word) == kDone) {  // a late answer to a capture that gave up
      slot.word.store(kFree, std::memory_order_relaxed);
      return &slot;
    }
  }
  return nullptr;
}

void takeAnswer(Slot* slot, ThreadStack* stack) {
  int first = -1;
  if (slot->contextPc != 0) {
    for (int i = 0; i < slot->count; ++i) {
      if (slot->pcs[i] == slot->contextPc) {
        first = i;
        break;
      }
    }
  }
  // Else the frame that the signal interrupted; else all but the handler's
  // own (a sanitizer that defers signals runs the handler from its runtime).
  for (int i = 0; first < 0 && i < slot->count && i < 64; ++i) {
    if ((slot->exactMask & (uint64_t{1} << i)) != 0) first = i;
  }
  if (first < 0) first = std::min(1, slot->count);
  uint64_t exactMask = slot->exactMask;
  if (slot->contextPc != 0 && first < slot->count && slot->pcs[first] == slot->contextPc &&
      first < 64) {
    exactMask |= uint64_t{1} << first;
  }
  keepFrames(slot->pcs, slot->count, first, exactMask, stack);
  stack->outcome = ThreadStack::Outcome::kCaptured;
  slot->word.store(kFree, std::memory_order_release);
}

// Asks thread `tid` for its frames and waits for them, at most until
// `deadline`. Sets *outstanding when the request stays pending there.
void askThread(pid_t tid, Clock::time_point deadline, ThreadStack* stack, bool* outstanding) {
  using Outcome = ThreadStack::Outcome;
  Slot* slot = claimSlot();
  if (slot == nullptr) {
    stack->outcome = Outcome::kStorageBusy;
    return;
  }
  const auto index = static_cast<uint64_t>(slot - gSlots);
  const uint64_t ticket = gNextTicket.fetch_add(1, std::memory_order_relaxed) & kTicketMask;
  uint32_t bell = slot->doorbell.load(std::memory_order_acquire);
  slot->word.store((ticket << 2) | kArmed, std::memory_order_release);

  siginfo_t info{};
  info.si_signo = backtraceSignal();
  info.si_code = SI_QUEUE;
  info.si_pid = ::getpid();
  info.si_uid = ::getuid();
  // NOLINTNEXTLINE(performance-no-int-to-ptr): a value the kernel hands back as it is
  info.si_value.sival_ptr = reinterpret_cast<void*>(
      static_cast<uintptr_t>((kRequestMagic << 48) | (ticket << 3) | index));
  if (::syscall(SYS_rt_tgsigqueueinfo, ::getpid(), tid, backtraceSignal(), &info) != 0) {
    stack->outcome = errno == ESRCH ? Outcome::kExited : Outcome::kSendFailed;
    slot->word.store(kFree, std::memory_order_relaxed);
    return;
  }

  const Clock::time_point threadDeadline = std::min(deadline, Clock::now() + kThreadWait);
  bool exited = false;
  for (;;) {
    if (phaseOf(slot->word.load(std::memory_order_acquire)) == kDone) {
      takeAnswer(slot, stack);
      return;
    }
    const Clock::time_point now = Clock::now();
    if (now >= threadDeadline) break;
    futexWait(&slot->doorbell, bell,
              std::min<Clock::duration>(threadDeadline - now, kExistenceCheck));
    bell = slot->doorbell.load(std::memory_order_acquire);
    if (phaseOf(slot->word.load(std::memory_order_acquire)) == kArmed && !taskExists(tid)) {
      exited = true;
      break;
    }
  }

  uint64_t expected = (ticket << 2) | kArmed;
  if (slot->word.compare_exchange_strong(expected, kFree, std::memory_order_acq_rel)) {
    // Given up: a late handler finds the slot changed and does nothing.
    if (exited || !taskExists(tid)) {
      stack->outcome = Outcome::kExited;
    } else {
      stack->outcome = Outcome::kNoAnswer;
      if (requestPending(tid)) *outstanding = true;
    }
    return;
  }
  // The handler has claimed the slot: it is writing, or done already.
  const Clock::time_point graceEnd = Clock::now() + kWritingGrace;
  while (phaseOf(slot->word.load(std::memory_order_acquire)) != kDone) {
    const Clock::time_point now = Clock::now();
    if (now >= graceEnd) {
      // Left to the handler; claimSlot() frees it once it is done.
      stack->outcome = Outcome::kNoAnswer;
      return;
    }
    futexWait(&slot->doorbell, bell, graceEnd - now);
    bell = slot->doorbell.load(std::memory_order_acquire);
  }
  takeAnswer(slot, stack);
}

// Installs the handler for one capture and takes it away afterwards, unless
// a request is still pending somewhere.
class ScopedHandler {
 public:
  ScopedHandler() : mInstalled(installLocked()) {}
  ~ScopedHandler() {
    if (mInstalled && !mOutstanding) uninstallLocked();
  }
  ScopedHandler(const ScopedHandler&) = delete;
  ScopedHandler& operator=(const ScopedHandler&) = delete;

  bool installed() const { return mInstalled; }
  void keepInstalled() { mOutstanding = true; }

 private:
  const bool mInstalled;
  bool mOutstanding = false;
};

}  // namespace

int backtraceSignal() {
  return SIGRTMAX - 4;
}

ProcessStacks captureProcessStacks(uintptr_t callerReturn) {
  using Outcome = ThreadStack::Outcome;
  const pid_t self = ::gettid();
  ProcessStacks result;

  // The calling thread first, before anything below adds frames to it.
  ThreadStack own;
  own.tid = self;
  own.calling = true;
  captureSelf(callerReturn, &own);

  std::vector<pid_t> tids = listThreads();
  if (std::find(tids.begin(), tids.end(), self) == tids.end()) {
    tids.insert(std::upper_bound(tids.begin(), tids.end(), self), self);
  }
  if (tids.size() > kMaxThreads) {
    result.threadsNotListed = tids.size() - kMaxThreads;
    const bool selfKept =
        std::find(tids.begin(), tids.begin() + kMaxThreads, self) != tids.begin() + kMaxThreads;
    tids.resize(kMaxThreads);
    if (!selfKept) tids.back() = self;
  }
  result.threads.reserve(tids.size());

  const std::lock_guard<std::mutex> lock(gCaptureMutex);
  ScopedHandler handler;
  const Clock::time_point deadline = Clock::now() + kCaptureBudget;
  const Clock::time_point answeringEnd = Clock::now() + kAnsweringWait;
  while (gAnswering.load(std::memory_order_acquire) > 0 && Clock::now() < answeringEnd) {
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  bool outstanding = false;
  for (const pid_t tid : tids) {
    if (tid == self) {
      const TaskStatus status = readTaskStatus(tid);
      own.name = status.name;
      own.state = status.state;
      result.threads.push_back(own);
      continue;
    }
    ThreadStack stack;
    stack.tid = tid;
    TaskStatus status = readTaskStatus(tid);
    for (int i = 0; i < kBlockedRechecks && status.exists && (status.blocked & signalBit()) != 0;
         ++i) {
      std::this_thread::sleep_for(kBlockedRecheck);
      status = readTaskStatus(tid);
    }
    stack.name = status.name;
    stack.state = status.state;
    if (!status.exists || status.state == 'Z' || status.state == 'X') {
      stack.outcome = Outcome::kExited;
    } else if (!handler.installed()) {
      stack.outcome = Outcome::kSendFailed;
    } else if ((status.blocked & signalBit()) != 0) {
      stack.outcome = Outcome::kBlocksSignal;
      if ((status.pending & signalBit()) != 0) outstanding = true;
    } else if ((status.pending & signalBit()) != 0) {
      stack.outcome = Outcome::kStillPending;
      outstanding = true;
    } else if (Clock::now() >= deadline) {
      stack.outcome = Outcome::kOutOfTime;
    } else {
      askThread(tid, deadline, &stack, &outstanding);
    }
    result.threads.push_back(std::move(stack));
  }
  if (outstanding) handler.keepInstalled();
  return result;
}

}  // namespace orbcam::platform
