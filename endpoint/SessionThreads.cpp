// Copyright (c) 2026 The orbcam-debug Authors.

#include "SessionThreads.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>
#include <utility>
#include <vector>

namespace orbcam::debug {

namespace {

// An idle thread's own wait, so that handing it the role wakes it alone
// and it takes no shared lock on its way out of the wait.
struct Waiter {
  enum class Word { kNone, kRole, kEnd };
  // Guards `word`.
  std::mutex lock;
  std::condition_variable told;
  Word word = Word::kNone;

  void tell(Word what) {
    {
      std::lock_guard<std::mutex> guard(lock);
      word = what;
    }
    told.notify_one();
  }
};

}  // namespace

struct SessionThreads::Shared {
  explicit Shared(std::chrono::milliseconds lifetime) : idleLifetime(lifetime) {}

  const std::chrono::milliseconds idleLifetime;
  // Set by start(), before any thread runs; called only by the holder of
  // the accepting role.
  Accept accept;
  std::atomic<bool> stopping{false};  // set under `lock`
  // Guards the members below.
  std::mutex lock;
  std::condition_variable released;  // the role was given up
  // A thread holds the role, or it is free and a thread is on its way to
  // take it.
  bool accepting = false;
  // Handed on and not taken yet: the first thread that looks takes it, be
  // it one woken or started for it or one whose session has just ended.
  bool roleFree = false;
  // The threads woken or started to take the role that have not looked
  // yet. While one is on its way, handing the role on wakes no other.
  int lookers = 0;
  // The idle threads, the one idle longest first; the role goes to the
  // last, so that the others reach their idle lifetime and end.
  std::vector<std::shared_ptr<Waiter>> idle;
};

namespace {

using Shared = SessionThreads::Shared;

void runThread(const std::shared_ptr<Shared>& shared, const std::shared_ptr<Waiter>& self);

// Gives the role up, for good: the endpoint stops.
void release(Shared& shared) {
  std::lock_guard<std::mutex> lock(shared.lock);
  shared.accepting = false;
  shared.released.notify_all();
}

// Passes the accepting role on: it is free from now on, and the first
// thread that looks takes it: one whose session ends, or one woken (else
// started) to take it, unless such a one is on its way already. Returns
// false, the role kept, when no thread can take it.
bool handOn(const std::shared_ptr<Shared>& shared) {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard<std::mutex> lock(shared->lock);
    if (shared->stopping.load()) {
      // Nobody takes it any more: the role ends here.
      shared->accepting = false;
      shared->released.notify_all();
      return true;
    }
    shared->roleFree = true;
    if (shared->lookers > 0) return true;
    ++shared->lookers;
    if (!shared->idle.empty()) {
      next = std::move(shared->idle.back());
      shared->idle.pop_back();
    }
  }
  if (next) {
    next->tell(Waiter::Word::kRole);
    return true;
  }
  try {
    std::thread(runThread, shared, std::make_shared<Waiter>()).detach();
    return true;
  } catch (...) {
  }
  std::lock_guard<std::mutex> lock(shared->lock);
  --shared->lookers;
  // A thread whose session ended may have taken it meanwhile.
  const bool kept = shared->roleFree;
  shared->roleFree = false;
  return !kept;
}

// Takes the role if it is free; when the endpoint stops, gives it up at
// once instead. Whether the caller holds it now. REQUIRES: shared.lock held.
bool takeFreeRoleLocked(Shared& shared) {
  if (!shared.roleFree) return false;
  shared.roleFree = false;
  if (shared.stopping.load()) {
    shared.accepting = false;
    shared.released.notify_all();
    return false;
  }
  return true;
}

// Takes the role when it is free, else waits idle until it is handed on
// and takes it then (true), or until the thread is to end (false).
// `sent`: the thread was started to take it, and counts as a looker.
bool waitForRole(Shared& shared, const std::shared_ptr<Waiter>& self, bool sent) {
  while (true) {
    try {
      std::lock_guard<std::mutex> lock(shared.lock);
      if (sent) --shared.lookers;
      sent = false;
      if (takeFreeRoleLocked(shared)) return true;
      if (shared.stopping.load()) return false;
      shared.idle.push_back(self);
    } catch (const std::bad_alloc&) {
      return false;  // not kept
    }
    std::unique_lock<std::mutex> lock(self->lock);
    if (!self->told.wait_for(lock, shared.idleLifetime,
                             [&self] { return self->word != Waiter::Word::kNone; })) {
      lock.unlock();
      {
        std::lock_guard<std::mutex> guard(shared.lock);
        const auto at = std::find(shared.idle.begin(), shared.idle.end(), self);
        if (at != shared.idle.end()) {
          shared.idle.erase(at);
          return false;
        }
      }
      // Taken from the idle ones just now: the word is on its way.
      lock.lock();
      self->told.wait(lock, [&self] { return self->word != Waiter::Word::kNone; });
    }
    const bool role = self->word == Waiter::Word::kRole;
    self->word = Waiter::Word::kNone;
    if (!role) return false;
    // Woken for the role, as a looker: another thread may have taken it
    // first, and this one is idle again.
    sent = true;
  }
}

// A kept thread: it looks for the role when it starts, and after each
// session.
void runThread(const std::shared_ptr<Shared>& shared, const std::shared_ptr<Waiter>& self) {
  ::pthread_setname_np(::pthread_self(), "ocd-session");
  const std::function<bool()> passOn = [&shared] { return handOn(shared); };
  for (bool sent = true; waitForRole(*shared, self, sent); sent = false) {
    if (shared->stopping.load()) {
      release(*shared);
      return;
    }
    std::function<void()> session = shared->accept(passOn);
    if (!session) {
      release(*shared);
      return;
    }
    session();
    session = nullptr;  // what it holds is released before the wait
  }
}

}  // namespace

SessionThreads::SessionThreads(std::chrono::milliseconds idleLifetime)
    : mShared(std::make_shared<Shared>(idleLifetime)) {}

SessionThreads::~SessionThreads() {
  stop();
}

void SessionThreads::start(Accept accept) {
  mShared->accept = std::move(accept);
  {
    std::lock_guard<std::mutex> lock(mShared->lock);
    mShared->accepting = true;
    mShared->roleFree = true;
    mShared->lookers = 1;
  }
  try {
    std::thread(runThread, mShared, std::make_shared<Waiter>()).detach();
  } catch (...) {
    std::lock_guard<std::mutex> lock(mShared->lock);
    mShared->accepting = false;
    mShared->roleFree = false;
    mShared->lookers = 0;
    throw;
  }
}

void SessionThreads::stop() {
  std::vector<std::shared_ptr<Waiter>> idle;
  {
    std::lock_guard<std::mutex> lock(mShared->lock);
    mShared->stopping.store(true);
    idle.swap(mShared->idle);
  }
  for (const auto& waiter : idle) waiter->tell(Waiter::Word::kEnd);
  std::unique_lock<std::mutex> lock(mShared->lock);
  mShared->released.wait(lock, [this] { return !mShared->accepting; });
}

}  // namespace orbcam::debug
