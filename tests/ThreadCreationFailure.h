// Copyright (c) 2026 The orbcam-debug Authors.
//
// Thread creation that fails on a chosen call: this header replaces
// pthread_create for the whole test binary, so include it in one source
// file of a binary only. Unarmed, every call goes to the real one (the
// sanitizer's own under ASan and TSan, which keeps its bookkeeping right).
//
//   orbcam::testing::gThreadCreationsBeforeFailure = 1;  // the second fails
//   ... the code under test ...
//   orbcam::testing::gThreadCreationsBeforeFailure = -1;
//
// The call that fails returns EAGAIN, as at the process's thread limit;
// the count is shared by every thread of the binary.
//
// A thread can also be made to start late: while gBeforeThreadStart is
// set, each thread created runs it first, on its own, before its start
// routine (e.g. a wait at a gate that the test opens).

#ifndef ORBCAM_TESTS_THREADCREATIONFAILURE_H_
#define ORBCAM_TESTS_THREADCREATIONFAILURE_H_

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <new>

namespace orbcam::testing {

// Calls to let through before one fails; negative: none fails.
inline std::atomic<int> gThreadCreationsBeforeFailure{-1};

// Run by each new thread before its start routine; null: none.
inline std::atomic<void (*)()> gBeforeThreadStart{nullptr};

// The start routine of a thread that runs gBeforeThreadStart first.
struct LateStart {
  void (*before)();
  void* (*start)(void*);
  void* arg;

  static void* run(void* self) {
    const LateStart late = *static_cast<LateStart*>(self);
    delete static_cast<LateStart*>(self);
    late.before();
    return late.start(late.arg);
  }
};

}  // namespace orbcam::testing

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
extern "C" int __interceptor_pthread_create(pthread_t*, const pthread_attr_t*, void* (*)(void*),
                                            void*);
#endif

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                              void* arg) {
  std::atomic<int>& left = orbcam::testing::gThreadCreationsBeforeFailure;
  int now = left.load();
  while (now >= 0 && !left.compare_exchange_weak(now, now - 1)) {
  }
  if (now == 0) return EAGAIN;
  orbcam::testing::LateStart* late = nullptr;
  if (void (*before)() = orbcam::testing::gBeforeThreadStart.load()) {
    late = new (std::nothrow) orbcam::testing::LateStart{before, start, arg};
    if (late == nullptr) return EAGAIN;
    start = &orbcam::testing::LateStart::run;
    arg = late;
  }
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  const int result = __interceptor_pthread_create(thread, attr, start, arg);
#else
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const auto real = reinterpret_cast<Create>(::dlsym(RTLD_NEXT, "pthread_create"));
  const int result = real(thread, attr, start, arg);
#endif
  if (result != 0) delete late;
  return result;
}

#endif  // ORBCAM_TESTS_THREADCREATIONFAILURE_H_
