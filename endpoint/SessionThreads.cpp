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
  bool accepting = false;            // a thread holds the role, or is started to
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

// Passes the accepting role on: to an idle thread, else to a new one.
// Returns false, the role kept, when none can be started.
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
    return false;
  }
}

// After a session: waits idle until the role is handed to this thread
// (true) or the thread is to end (false).
bool waitForRole(Shared& shared, const std::shared_ptr<Waiter>& self) {
  try {
    std::lock_guard<std::mutex> lock(shared.lock);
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
  return role;
}

// A kept thread; it holds the accepting role when it starts.
void runThread(const std::shared_ptr<Shared>& shared, const std::shared_ptr<Waiter>& self) {
  ::pthread_setname_np(::pthread_self(), "ocd-session");
  const std::function<bool()> passOn = [&shared] { return handOn(shared); };
  while (true) {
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
    if (!waitForRole(*shared, self)) return;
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
  }
  try {
    std::thread(runThread, mShared, std::make_shared<Waiter>()).detach();
  } catch (...) {
    std::lock_guard<std::mutex> lock(mShared->lock);
    mShared->accepting = false;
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
