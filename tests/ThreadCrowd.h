// Copyright (c) 2026 The orbcam-debug Authors.
//
// A crowd of threads for the backtrace's tests and benchmarks: `count`
// threads parked on one condition variable until the crowd is destroyed,
// the first `blocking` of them blocking the capture signal. The constructor
// returns once every thread is parked (its id known, its mask set); the
// destructor releases and joins them all.

#ifndef ORBCAM_TESTS_THREADCROWD_H_
#define ORBCAM_TESTS_THREADCROWD_H_

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "ThreadCapture.h"

namespace orbcam::testing {

class ThreadCrowd {
 public:
  ThreadCrowd(int count, int blocking) : mTids(static_cast<size_t>(count)) {
    mThreads.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
      mThreads.emplace_back([this, i, blocking] {
        if (i < blocking) {
          sigset_t set;
          sigemptyset(&set);
          sigaddset(&set, orbcam::platform::backtraceSignal());
          pthread_sigmask(SIG_BLOCK, &set, nullptr);
        }
        std::unique_lock<std::mutex> lock(mMutex);
        mTids[static_cast<size_t>(i)] = ::gettid();
        ++mParked;
        mChanged.notify_all();
        mChanged.wait(lock, [this] { return mReleased; });
      });
    }
    std::unique_lock<std::mutex> lock(mMutex);
    mChanged.wait(lock, [this, count] { return mParked == count; });
  }
  ~ThreadCrowd() {
    {
      const std::lock_guard<std::mutex> lock(mMutex);
      mReleased = true;
      mChanged.notify_all();
    }
    for (std::thread& thread : mThreads) thread.join();
  }
  ThreadCrowd(const ThreadCrowd&) = delete;
  ThreadCrowd& operator=(const ThreadCrowd&) = delete;

  pid_t tid(int i) const {
    const std::lock_guard<std::mutex> lock(mMutex);
    return mTids[static_cast<size_t>(i)];
  }

  // The ids of the threads from `first` on.
  std::vector<pid_t> tids(int first) const {
    const std::lock_guard<std::mutex> lock(mMutex);
    return {mTids.begin() + first, mTids.end()};
  }

 private:
  mutable std::mutex mMutex;
  std::condition_variable mChanged;
  int mParked = 0;           // guarded by mMutex
  bool mReleased = false;    // guarded by mMutex
  std::vector<pid_t> mTids;  // guarded by mMutex
  std::vector<std::thread> mThreads;
};

}  // namespace orbcam::testing

#endif  // ORBCAM_TESTS_THREADCROWD_H_
