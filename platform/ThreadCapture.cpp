// Copyright (c) 2026 The orbcam-debug Authors.
//
// The capture protocol. A request is a queued signal whose value names a
// slot and a ticket. The capturer arms one slot per thread with a ticket,
// sends every thread its signal and then waits for them all on one
// doorbell; a handler claims its slot by moving it from armed to writing (a
// request whose capture gave up finds the slot changed and does nothing),
// unwinds into the slot's frames, marks it done and rings. Everything the
// handler touches is reserved in advance and is async-signal-safe: atomics,
// _Unwind_Backtrace (whose object lookup is lock-free with this C library)
// and a few system calls. The frames live in a mapping that is given back
// when no slot is in use, so an idle process does not keep it resident.

#include "ThreadCapture.h"

#include "platform/base/Descriptors.h"

#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <limits.h>
#include <link.h>
#include <linux/futex.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>
#include <unwind.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

namespace orbcam::platform {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kSlots = kMaxThreads;
// Room for the handler's own frames and the signal trampoline, which are
// dropped afterwards.
constexpr int kSlotFrames = kMaxFrames + 8;
constexpr int kExactWords = (kSlotFrames + 63) / 64;
// A request's value: kRequestMagic in the top 16 bits, then the ticket,
// then the slot index in the low kIndexBits bits.
constexpr uint64_t kRequestMagic = 0xB7AC;
constexpr int kIndexBits = 11;
constexpr uint64_t kIndexMask = (uint64_t{1} << kIndexBits) - 1;
constexpr uint64_t kTicketMask = (uint64_t{1} << (48 - kIndexBits)) - 1;
static_assert(kSlots <= kIndexMask, "a slot index fits in a request");
// How long a capture waits for the handlers of the one before to return.
constexpr std::chrono::milliseconds kAnsweringWait{20};
// Threads that block the signal are looked at again this often, this many
// times, before they are listed as blocking it: they may be returning from
// a handler, or still being started.
constexpr std::chrono::milliseconds kBlockedRecheck{1};
constexpr int kBlockedRechecks = 3;
// A late handler that has claimed its slot is given this long to finish.
constexpr std::chrono::milliseconds kWritingGrace{50};
// How often the wait looks whether the threads still exist.
constexpr std::chrono::milliseconds kExistenceCheck{10};
static_assert(kExistenceCheck < std::chrono::seconds(1), "a wait of the capture is below a second");

// A slot's word: (ticket << 2) | phase.
enum Phase : uint64_t { kFree = 0, kArmed = 1, kWriting = 2, kDone = 3 };

// Written by the handler between writing and done, read by the capturer
// after done.
struct SlotFrames {
  int count;
  int total;  // frames seen, kept or not
  uintptr_t contextPc;
  uint64_t exact[kExactWords];
  uintptr_t pcs[kSlotFrames];
};

static_assert(std::atomic<uint64_t>::is_always_lock_free, "the handler needs lock-free atomics");
static_assert(std::atomic<uint32_t>::is_always_lock_free, "the handler needs lock-free atomics");
static_assert(sizeof(void*) == 8, "a request's value needs 64 bits");

std::atomic<uint64_t> gSlotWords[kSlots];
// The slots' frames, kSlots of them; reserved while any slot is in use.
std::atomic<SlotFrames*> gStorage{nullptr};
// Rung by every handler that has answered; only its changes count.
std::atomic<uint32_t> gDoorbell{};
std::atomic<uint64_t> gNextTicket{1};
// Handlers answering a request right now. One that has answered is still
// returning for a moment, with the signal blocked, so the next capture
// could take that thread for one that blocks it.
std::atomic<int> gAnswering{0};

// Serialises captures; guards gPrevious and the reservation of gStorage.
std::mutex gCaptureMutex;
// The action in place before ours. Written, under gCaptureMutex, only while
// ours is not installed; read by the handler when it passes a signal on.
struct sigaction gPrevious {};

uint64_t phaseOf(uint64_t word) {
  return word & 3;
}

constexpr size_t kStorageSize = kSlots * sizeof(SlotFrames);

struct UnwindState {
  uintptr_t* pcs;
  uint64_t* exact;
  int capacity;
  int count;
  int total;
};

_Unwind_Reason_Code collectFrame(_Unwind_Context* context, void* arg) {
  auto* state = static_cast<UnwindState*>(arg);
  if (state->total >= kCountedFrames + (kSlotFrames - kMaxFrames)) return _URC_END_OF_STACK;
  int beforeInstruction = 0;
  const uintptr_t pc = _Unwind_GetIPInfo(context, &beforeInstruction);
  if (pc == 0) return _URC_END_OF_STACK;
  if (state->count < state->capacity) {
    if (beforeInstruction != 0) {
      state->exact[state->count / 64] |= uint64_t{1} << (state->count % 64);
    }
    state->pcs[state->count++] = pc;
  }
  ++state->total;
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

// `timeout` is less than a second: the capture waits at most
// kExistenceCheck at a time.
void futexWait(std::atomic<uint32_t>* word, uint32_t expected, std::chrono::nanoseconds timeout) {
  timespec ts{};
  ts.tv_nsec = static_cast<long>(timeout.count());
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
  const uint64_t index = value & kIndexMask;
  if (index >= kSlots) return;
  std::atomic<uint64_t>& word = gSlotWords[index];
  const uint64_t ticket = (value >> kIndexBits) & kTicketMask;
  uint64_t expected = (ticket << 2) | kArmed;
  if (!word.compare_exchange_strong(expected, (ticket << 2) | kWriting,
                                    std::memory_order_acquire)) {
    return;  // a request of a capture that has given up on this thread
  }
  // Reserved: a slot is armed only while the storage is.
  SlotFrames& frames = gStorage.load(std::memory_order_acquire)[index];
  for (uint64_t& bits : frames.exact) bits = 0;
  UnwindState state{frames.pcs, frames.exact, kSlotFrames, 0, 0};
  _Unwind_Backtrace(&collectFrame, &state);
  frames.count = state.count;
  frames.total = state.total;
  frames.contextPc = contextPc(context);
  word.store((ticket << 2) | kDone, std::memory_order_release);
  gDoorbell.fetch_add(1, std::memory_order_release);
  futexWake(&gDoorbell);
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

// REQUIRES: gCaptureMutex held. Sets *found when it was installed already.
bool installLocked(bool* found) {
  struct sigaction current {};
  if (::sigaction(backtraceSignal(), nullptr, &current) != 0) return false;
  if (isOurs(current)) {  // left installed by a capture with requests pending
    *found = true;
    return true;
  }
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
  uint64_t pending{};  // thread-directed pending signals
  uint64_t blocked{};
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

// Reads the status file of thread `tid` into `text`, terminated; false
// when it cannot be read. Allocates nothing.
bool readStatusText(pid_t tid, char (&text)[4096]) {
  const orbcam::base::UniqueFd fd(::open(TaskPath(tid, "/status").text, O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return false;
  const ssize_t length = ::read(fd.get(), text, sizeof(text) - 1);
  if (length <= 0) return false;
  text[length] = '\0';
  return true;
}

TaskStatus readTaskStatus(pid_t tid) {
  TaskStatus status;
  char text[4096];
  if (!readStatusText(tid, text)) return status;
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

// Allocates nothing: it is called while slots are armed.
bool requestPending(pid_t tid) {
  char text[4096];
  return readStatusText(tid, text) && (hexField(text, "\nSigPnd:\t") & signalBit()) != 0;
}

std::vector<pid_t> listThreads() {
  std::vector<pid_t> tids;
  const orbcam::base::UniqueDir dir(::opendir("/proc/self/task"));
  if (!dir.valid()) return tids;
  // The stream is this call's own.
  while (const dirent* entry = ::readdir(dir.get())) {  // NOLINT(concurrency-mt-unsafe)
    char* end = nullptr;
    const long tid = std::strtol(entry->d_name, &end, 10);
    if (end != entry->d_name && *end == '\0' && tid > 0) tids.push_back(static_cast<pid_t>(tid));
  }
  std::sort(tids.begin(), tids.end());
  return tids;
}

bool exactAt(const uint64_t* exact, int i) {
  return (exact[i / 64] & (uint64_t{1} << (i % 64))) != 0;
}

// Keeps the frames from `first` on, at most kMaxFrames, and counts the
// ones below them. `total` frames were seen, `count` of them stored.
void keepFrames(const uintptr_t* pcs, const uint64_t* exact, int count, int total, int first,
                ThreadStack* stack) {
  const int last = std::min(count, first + kMaxFrames);
  for (int i = first; i < last; ++i) {
    stack->pcs.push_back(pcs[i]);
    stack->exact.push_back(exactAt(exact, i));
  }
  stack->framesLeftOut = static_cast<size_t>(std::max(total - std::max(last, first), 0));
  stack->framesLeftOutAtLeast = total >= kCountedFrames + (kSlotFrames - kMaxFrames);
}

// `stack`'s outcome stays kCaptured.
void captureSelf(uintptr_t callerReturn, ThreadStack* stack) {
  uintptr_t pcs[kSlotFrames];
  uint64_t exact[kExactWords] = {};
  UnwindState state{pcs, exact, kSlotFrames, 0, 0};
  _Unwind_Backtrace(&collectFrame, &state);
  int first = 0;
  for (int i = 0; i < state.count; ++i) {
    if (pcs[i] == callerReturn) {
      first = i;
      break;
    }
  }
  keepFrames(pcs, exact, state.count, state.total, first, stack);
}

// The GNU build id in the notes at [notes, notes + size), or "".
std::string buildIdIn(const char* notes, size_t size, size_t align) {
  const auto aligned = [align](size_t n) { return (n + align - 1) & ~(align - 1); };
  size_t at = 0;
  while (at + sizeof(ElfW(Nhdr)) <= size) {
    ElfW(Nhdr) header;
    std::memcpy(&header, notes + at, sizeof(header));
    // The description and the next note begin at the notes' alignment: the
    // name's padding takes the header into account where that is 8.
    const size_t name = at + sizeof(header);
    const size_t desc = aligned(name + header.n_namesz);
    const size_t next = aligned(desc + header.n_descsz);
    if (desc > size || desc + header.n_descsz > size || next <= at) break;
    if (header.n_type == NT_GNU_BUILD_ID && header.n_namesz == 4 &&
        std::memcmp(notes + name, "GNU", 4) == 0) {
      return std::string(notes + desc, header.n_descsz);
    }
    at = next;
  }
  return "";
}

std::string programPath() {
  char path[PATH_MAX];
  const ssize_t length = ::readlink("/proc/self/exe", path, sizeof(path) - 1);
  return length > 0 ? std::string(path, static_cast<size_t>(length)) : "";
}

bool sameObject(const LoadedObject& a, const LoadedObject& b) {
  return a.start == b.start && a.end == b.end && a.path == b.path && a.buildId == b.buildId;
}

// REQUIRES: gCaptureMutex held.
SlotFrames* reserveStorageLocked() {
  SlotFrames* storage = gStorage.load(std::memory_order_relaxed);
  if (storage != nullptr) return storage;
  void* mapped = ::mmap(nullptr, kStorageSize, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (mapped == MAP_FAILED) return nullptr;
  storage = static_cast<SlotFrames*>(mapped);
  gStorage.store(storage, std::memory_order_release);
  return storage;
}

// REQUIRES: gCaptureMutex held. A slot that is done (a late answer to a
// capture that gave up) is taken back here.
bool slotsIdleLocked() {
  for (std::atomic<uint64_t>& word : gSlotWords) {
    const uint64_t phase = phaseOf(word.load(std::memory_order_acquire));
    if (phase == kArmed || phase == kWriting) return false;
  }
  return true;
}

// A free slot from `*next` on, or kSlots when late handlers hold them all.
size_t claimSlot(size_t* next) {
  for (; *next < kSlots; ++*next) {
    const uint64_t phase = phaseOf(gSlotWords[*next].load(std::memory_order_acquire));
    // A slot that is done holds a late answer to a capture that gave up:
    // taken back, since the caller arms it at once.
    if (phase == kFree || phase == kDone) return (*next)++;
  }
  return kSlots;
}

// The first frame of an answer that belongs to the interrupted thread: the
// one at the pc of the interrupted context (none when the context gave no
// pc: no frame's pc is 0, the unwind stops there); else the frame that the
// signal interrupted; else all but the handler's own (a sanitizer that
// defers signals runs the handler from its runtime).
int firstOfThread(const SlotFrames& frames) {
  for (int i = 0; i < frames.count; ++i) {
    if (frames.pcs[i] == frames.contextPc) return i;
  }
  for (int i = 0; i < frames.count; ++i) {
    if (exactAt(frames.exact, i)) return i;
  }
  return std::min(1, frames.count);
}

// The frames of an answer, for `stack`, whose outcome stays kCaptured.
void takeAnswer(const SlotFrames& frames, ThreadStack* stack) {
  const int first = firstOfThread(frames);
  uint64_t exact[kExactWords];
  std::memcpy(exact, frames.exact, sizeof(exact));
  if (first < frames.count && frames.pcs[first] == frames.contextPc) {
    exact[first / 64] |= uint64_t{1} << (first % 64);
  }
  keepFrames(frames.pcs, exact, frames.count, frames.total, first, stack);
}

// One request sent, and what became of it.
struct Request {
  enum class Phase { kWaiting, kClaimed, kFinished };
  ThreadStack* stack;
  size_t slot;
  uint64_t ticket;
  Clock::time_point deadline;  // for the answer; then for the claimed handler to finish
  Phase phase = Phase::kWaiting;
  bool answered = false;  // finished with the frames in its slot, which is left done
};

// Arms a slot for `stack`'s thread and sends it the request; sets the
// outcome when nothing was sent.
void sendRequest(ThreadStack* stack, size_t* nextSlot, Clock::time_point deadline,
                 std::vector<Request>* requests) {
  using Outcome = ThreadStack::Outcome;
  const size_t slot = claimSlot(nextSlot);
  if (slot == kSlots) {
    stack->outcome = Outcome::kStorageBusy;
    return;
  }
  const uint64_t ticket = gNextTicket.fetch_add(1, std::memory_order_relaxed) & kTicketMask;
  gSlotWords[slot].store((ticket << 2) | kArmed, std::memory_order_release);

  siginfo_t info{};
  info.si_signo = backtraceSignal();
  info.si_code = SI_QUEUE;
  info.si_pid = ::getpid();
  info.si_uid = ::getuid();
  // NOLINTNEXTLINE(performance-no-int-to-ptr): a value the kernel hands back as it is
  info.si_value.sival_ptr = reinterpret_cast<void*>(
      static_cast<uintptr_t>((kRequestMagic << 48) | (ticket << kIndexBits) | slot));
  if (::syscall(SYS_rt_tgsigqueueinfo, ::getpid(), stack->tid, backtraceSignal(), &info) != 0) {
    stack->outcome = errno == ESRCH ? Outcome::kExited : Outcome::kSendFailed;
    gSlotWords[slot].store(kFree, std::memory_order_relaxed);
    return;
  }
  requests->push_back(Request{stack, slot, ticket, std::min(deadline, Clock::now() + kThreadWait)});
}

// Gives up on a request whose slot is still armed; false when its handler
// has claimed the slot meanwhile.
bool withdraw(const Request& request) {
  uint64_t expected = (request.ticket << 2) | kArmed;
  return gSlotWords[request.slot].compare_exchange_strong(expected, kFree,
                                                          std::memory_order_acq_rel);
}

// Waits for the answers to `requests` until each one's deadline. Sets
// *outstanding when a request stays pending at a thread. Allocates
// nothing, so that no failure leaves a slot armed: the slot of an answer is
// left done, for takeAnswers().
void collectAnswers(std::vector<Request>* requests, Clock::time_point captureDeadline,
                    bool* outstanding) {
  using Outcome = ThreadStack::Outcome;
  size_t unfinished = requests->size();
  Clock::time_point nextExistenceCheck = Clock::now() + kExistenceCheck;
  while (unfinished > 0) {
    const uint32_t bell = gDoorbell.load(std::memory_order_acquire);
    const Clock::time_point now = Clock::now();
    const bool checkExistence = now >= nextExistenceCheck;
    if (checkExistence) nextExistenceCheck = now + kExistenceCheck;
    Clock::time_point wake = nextExistenceCheck;
    for (Request& request : *requests) {
      if (request.phase == Request::Phase::kFinished) continue;
      const uint64_t word = gSlotWords[request.slot].load(std::memory_order_acquire);
      if (phaseOf(word) == kDone) {
        request.answered = true;
        request.phase = Request::Phase::kFinished;
        --unfinished;
        continue;
      }
      const pid_t tid = request.stack->tid;
      if (request.phase == Request::Phase::kWaiting) {
        const bool gone = checkExistence && phaseOf(word) == kArmed && !taskExists(tid);
        if (gone || now >= request.deadline) {
          if (withdraw(request)) {
            // A late handler finds the slot changed and does nothing.
            if (gone || !taskExists(tid)) {
              request.stack->outcome = Outcome::kExited;
            } else {
              request.stack->outcome = Outcome::kNoAnswer;
              if (requestPending(tid)) *outstanding = true;
            }
            request.phase = Request::Phase::kFinished;
            --unfinished;
            continue;
          }
          // Claimed by its handler, which is writing now.
          request.phase = Request::Phase::kClaimed;
          request.deadline = std::max(now, std::min(now + kWritingGrace, captureDeadline));
        }
      } else if (now >= request.deadline) {
        // Left to the handler; claimSlot() takes the slot back once it is done.
        request.stack->outcome = Outcome::kNoAnswer;
        request.phase = Request::Phase::kFinished;
        --unfinished;
        continue;
      }
      wake = std::min(wake, request.deadline);
    }
    if (unfinished == 0) break;
    const Clock::time_point after = Clock::now();
    if (wake > after) futexWait(&gDoorbell, bell, wake - after);
  }
}

// Copies the frames of the answers out of their slots, and frees them. A
// failure leaves the rest done, which the next capture takes back.
void takeAnswers(const std::vector<Request>& requests, const SlotFrames* storage) {
  for (const Request& request : requests) {
    if (!request.answered) continue;
    takeAnswer(storage[request.slot], request.stack);
    gSlotWords[request.slot].store(kFree, std::memory_order_release);
  }
}

// Installs the handler for one capture and takes it away afterwards, unless
// a request is still pending somewhere. A capture that ends before it has
// settled (memory ran out) has sent nothing, but may not have looked at a
// request left pending by an earlier one: a handler found installed stays.
class ScopedHandler {
 public:
  ScopedHandler() : mInstalled(installLocked(&mFoundInstalled)) {}
  ~ScopedHandler() {
    const bool keep = mSettled ? mOutstanding : mFoundInstalled;
    if (mInstalled && !keep) uninstallLocked();
  }
  ScopedHandler(const ScopedHandler&) = delete;
  ScopedHandler& operator=(const ScopedHandler&) = delete;

  bool installed() const { return mInstalled; }
  void settle(bool outstanding) {
    mSettled = true;
    mOutstanding = outstanding;
  }

 private:
  bool mFoundInstalled = false;
  const bool mInstalled;
  bool mSettled = false;
  bool mOutstanding = false;
};

// Sets the outcome of a thread from its status, or leaves it kCaptured when
// the thread is to be asked. Returns whether it blocks the signal.
bool classify(const TaskStatus& status, ThreadStack* stack, bool* outstanding) {
  using Outcome = ThreadStack::Outcome;
  stack->name = status.name;
  stack->state = status.state;
  if (!status.exists || status.state == 'Z' || status.state == 'X') {
    stack->outcome = Outcome::kExited;
  } else if ((status.blocked & signalBit()) != 0) {
    stack->outcome = Outcome::kBlocksSignal;
    return true;
  } else if ((status.pending & signalBit()) != 0) {
    stack->outcome = Outcome::kStillPending;
    *outstanding = true;
  } else {
    stack->outcome = Outcome::kCaptured;
  }
  return false;
}

}  // namespace

int backtraceSignal() {
  return SIGRTMAX - 4;
}

const LoadedObject* LoadedObjects::find(uintptr_t address) const {
  const LoadedObject* changed = nullptr;
  for (const LoadedObject& object : objects) {
    if (address < object.start || address >= object.end) continue;
    if (!object.changedDuringCapture) return &object;
    changed = &object;
  }
  return changed;
}

LoadedObjects loadedObjects() {
  struct Collector {
    LoadedObjects result;
    bool first = true;
    // Memory ran out: thrown once the loader's own code has returned, which
    // is not to be unwound through (an unwinder other than the C library's
    // own cannot take its cleanup frames).
    bool outOfMemory = false;
    size_t pageSize = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  } collector;
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, size_t /*size*/, void* data) {
        auto* out = static_cast<Collector*>(data);
        const bool program = out->first;
        out->first = false;
        try {
          LoadedObject object;
          object.start = UINTPTR_MAX;
          for (int i = 0; i < info->dlpi_phnum; ++i) {
            const ElfW(Phdr)& header = info->dlpi_phdr[i];
            const uintptr_t at = info->dlpi_addr + header.p_vaddr;
            if (header.p_type == PT_LOAD) {
              object.start = std::min(object.start, at & ~(out->pageSize - 1));
              object.end = std::max(object.end, at + header.p_memsz);
            } else if (header.p_type == PT_NOTE && object.buildId.empty()) {
              // NOLINTNEXTLINE(performance-no-int-to-ptr): the loader's mapping of the notes
              object.buildId = buildIdIn(reinterpret_cast<const char*>(at), header.p_memsz,
                                         header.p_align == 8 ? 8 : 4);
            }
          }
          if (object.start >= object.end) return 0;
          object.path = info->dlpi_name != nullptr ? info->dlpi_name : "";
          if (object.path.empty() && program) object.path = programPath();
          out->result.objects.push_back(std::move(object));
        } catch (const std::bad_alloc&) {
          out->outOfMemory = true;
          return 1;
        }
        return 0;
      },
      &collector);
  if (collector.outOfMemory) throw std::bad_alloc();
  std::sort(collector.result.objects.begin(), collector.result.objects.end(),
            [](const LoadedObject& a, const LoadedObject& b) { return a.start < b.start; });
  return std::move(collector.result);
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
  result.threads.resize(tids.size());

  const std::lock_guard<std::mutex> lock(gCaptureMutex);
  ScopedHandler handler;
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline = start + kCaptureBudget;
  const Clock::time_point answeringEnd = start + kAnsweringWait;
  while (gAnswering.load(std::memory_order_acquire) > 0 && Clock::now() < answeringEnd) {
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  const LoaderCounters countersBefore = loaderCounters();
  result.objects = loadedObjects();

  bool outstanding = false;
  std::vector<ThreadStack*> blocking;
  for (size_t i = 0; i < tids.size(); ++i) {
    ThreadStack& stack = result.threads[i];
    if (tids[i] == self) {
      const TaskStatus status = readTaskStatus(self);
      stack = own;
      stack.name = status.name;
      stack.state = status.state;
      continue;
    }
    stack.tid = tids[i];
    if (classify(readTaskStatus(stack.tid), &stack, &outstanding)) blocking.push_back(&stack);
  }
  // All together: a thread that blocks the signal for a moment is asked
  // after all, and a thousand that block it cost three looks, not three
  // thousand.
  for (int round = 0; round < kBlockedRechecks && !blocking.empty(); ++round) {
    std::this_thread::sleep_for(kBlockedRecheck);
    std::vector<ThreadStack*> still;
    for (ThreadStack* stack : blocking) {
      if (classify(readTaskStatus(stack->tid), stack, &outstanding)) still.push_back(stack);
    }
    blocking.swap(still);
  }
  for (ThreadStack* stack : blocking) {
    if ((readTaskStatus(stack->tid).pending & signalBit()) != 0) outstanding = true;
  }

  SlotFrames* storage = handler.installed() ? reserveStorageLocked() : nullptr;
  std::vector<Request> requests;
  requests.reserve(result.threads.size());
  size_t nextSlot = 0;
  for (ThreadStack& stack : result.threads) {
    if (stack.calling || stack.outcome != Outcome::kCaptured) continue;
    if (!handler.installed()) {
      stack.outcome = Outcome::kSendFailed;
    } else if (storage == nullptr) {
      stack.outcome = Outcome::kStorageBusy;
    } else if (Clock::now() >= deadline) {
      stack.outcome = Outcome::kOutOfTime;
    } else {
      sendRequest(&stack, &nextSlot, deadline, &requests);
    }
  }
  collectAnswers(&requests, deadline, &outstanding);
  handler.settle(outstanding);
  takeAnswers(requests, storage);

  if (!(loaderCounters() == countersBefore)) {
    // Loaded or unloaded meanwhile: what is in both lists stayed, the rest
    // is doubtful.
    LoadedObjects after = loadedObjects();
    for (LoadedObject& object : result.objects.objects) {
      object.changedDuringCapture =
          std::none_of(after.objects.begin(), after.objects.end(),
                       [&object](const LoadedObject& other) { return sameObject(object, other); });
    }
    for (LoadedObject& object : after.objects) {
      const bool kept =
          std::any_of(result.objects.objects.begin(), result.objects.objects.end(),
                      [&object](const LoadedObject& other) { return sameObject(object, other); });
      if (kept) continue;
      object.changedDuringCapture = true;
      result.objects.objects.push_back(std::move(object));
    }
    std::sort(result.objects.objects.begin(), result.objects.objects.end(),
              [](const LoadedObject& a, const LoadedObject& b) { return a.start < b.start; });
  }
  return result;
}

void releaseCaptureStorage() {
  const std::lock_guard<std::mutex> lock(gCaptureMutex);
  SlotFrames* storage = gStorage.load(std::memory_order_relaxed);
  if (storage == nullptr || !slotsIdleLocked()) return;
  gStorage.store(nullptr, std::memory_order_release);
  ::munmap(storage, kStorageSize);
}

bool captureStorageReserved() {
  const std::lock_guard<std::mutex> lock(gCaptureMutex);
  return gStorage.load(std::memory_order_relaxed) != nullptr;
}

LoaderCounters loaderCounters() {
  LoaderCounters counters;
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, size_t size, void* data) {
        if (size >= offsetof(dl_phdr_info, dlpi_subs) + sizeof(info->dlpi_subs)) {
          auto* out = static_cast<LoaderCounters*>(data);
          out->adds = info->dlpi_adds;
          out->subs = info->dlpi_subs;
        }
        return 1;
      },
      &counters);
  return counters;
}

}  // namespace orbcam::platform
