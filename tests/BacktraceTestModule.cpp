// Copyright (c) 2026 The orbcam-debug Authors.
//
// A module library for the backtrace tests: loading it starts a thread
// named "bt-module" and returns once that thread is parked in a function
// of internal linkage, which only the library's full symbol table names.

#include <pthread.h>

#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

namespace {

__attribute__((noinline)) void parkedInTestModule(
    const std::shared_ptr<std::promise<void>>& parked) {
  // Never destroyed: the process exits with this thread still waiting, and
  // destroying a condition variable waits for its waiters.
  static auto* const mutex = new std::mutex;
  static auto* const never = new std::condition_variable;
  std::unique_lock<std::mutex> lock(*mutex);
  parked->set_value();
  for (;;) never->wait(lock);
}

struct Parker {
  Parker() {
    auto parked = std::make_shared<std::promise<void>>();
    std::future<void> isParked = parked->get_future();
    std::thread([parked] {
      pthread_setname_np(pthread_self(), "bt-module");
      parkedInTestModule(parked);
    }).detach();
    isParked.wait();
  }
};

const Parker gParker;

}  // namespace
