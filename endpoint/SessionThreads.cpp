// Copyright (c) 2026 The orbcam-debug Authors.

#include "SessionThreads.h"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace orbcam::debug {

struct SessionThreads::Shared {
  // Guards the members below.
  std::mutex lock;
  std::condition_variable work;
  std::deque<std::function<void()>> queue;  // handed to idle threads, not yet taken
  int idle = 0;                             // threads waiting for a session
  int started = 0;
  bool stopping = false;
};

namespace {

void serve(const std::shared_ptr<SessionThreads::Shared>& shared, std::function<void()> session) {
  ::pthread_setname_np(::pthread_self(), "ocd-session");
  while (true) {
    session();
    session = nullptr;  // what it holds is released before the wait
    std::unique_lock<std::mutex> lock(shared->lock);
    ++shared->idle;
    // A session handed over is served even while stopping: it answers its
    // client and ends.
    const bool handed = shared->work.wait_for(lock, SessionThreads::kIdleLifetime, [&] {
      return !shared->queue.empty() || shared->stopping;
    });
    --shared->idle;
    if (!handed || shared->queue.empty()) return;
    session = std::move(shared->queue.front());
    shared->queue.pop_front();
  }
}

}  // namespace

SessionThreads::SessionThreads() : mShared(std::make_shared<Shared>()) {}

SessionThreads::~SessionThreads() {
  stop();
}

void SessionThreads::run(std::function<void()> session) {
  {
    std::lock_guard<std::mutex> lock(mShared->lock);
    if (mShared->idle > static_cast<int>(mShared->queue.size())) {
      mShared->queue.push_back(std::move(session));
      mShared->work.notify_one();
      return;
    }
    ++mShared->started;
  }
  try {
    std::thread(serve, mShared, std::move(session)).detach();
  } catch (...) {
    std::lock_guard<std::mutex> lock(mShared->lock);
    --mShared->started;
    throw;
  }
}

void SessionThreads::stop() {
  std::lock_guard<std::mutex> lock(mShared->lock);
  mShared->stopping = true;
  mShared->work.notify_all();
}

int SessionThreads::threadsStarted() const {
  std::lock_guard<std::mutex> lock(mShared->lock);
  return mShared->started;
}

}  // namespace orbcam::debug
