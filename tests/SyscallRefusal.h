// Copyright (c) 2026 The orbcam-debug Authors.
//
// A thread on which one system call fails: the kernel's answer of an older
// or a stricter system, for code that must work on it too.
// Or one on which the test answers a system call in the kernel's place.

#ifndef ORBCAM_TESTS_SYSCALLREFUSAL_H_
#define ORBCAM_TESTS_SYSCALLREFUSAL_H_

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <ucontext.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

namespace orbcam::testing {

// Runs `body` on a thread of its own under seccomp filter `filter`; the
// filter ends with the thread. Returns false, running nothing, where no such
// filter can be installed (an emulator that keeps seccomp to itself).
inline bool runFiltered(std::vector<sock_filter> filter, const std::function<void()>& body) {
  bool installed = false;
  std::thread thread([&] {
    sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
      return;
    }
    installed = true;
    body();
  });
  thread.join();
  return installed;
}

// The parts of the filters below: the system call's number loaded, the low
// 32 bits of its argument `argument` loaded, the call made, and the call
// failing with `error` without being made.
namespace syscall_filter {

inline sock_filter loadNumber() {
  return BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr));
}
inline sock_filter loadLowBitsOfArgument(unsigned argument) {
  constexpr bool kLittleEndian = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;
  return BPF_STMT(BPF_LD | BPF_W | BPF_ABS,
                  static_cast<uint32_t>(offsetof(seccomp_data, args) + argument * sizeof(uint64_t) +
                                        (kLittleEndian ? 0 : 4)));
}
inline sock_filter allow() {
  return BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
}
inline sock_filter refuse(int error) {
  return BPF_STMT(BPF_RET | BPF_K,
                  SECCOMP_RET_ERRNO | (static_cast<unsigned>(error) & SECCOMP_RET_DATA));
}

}  // namespace syscall_filter

// Runs `body` on a thread of its own on which system call `number` fails
// with `error` without being made, as runFiltered() does.
inline bool runRefusing(long number, int error, const std::function<void()>& body) {
  return runFiltered(
      {
          syscall_filter::loadNumber(),
          BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(number), 0, 1),
          syscall_filter::refuse(error),
          syscall_filter::allow(),
      },
      body);
}

// As runRefusing(), for the calls of `number` whose argument `argument`
// has any bit of `flags` (in its low 32 bits) set; the others are made.
inline bool runRefusingWithFlags(long number, unsigned argument, uint32_t flags, int error,
                                 const std::function<void()>& body) {
  return runFiltered(
      {
          syscall_filter::loadNumber(),
          BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(number), 0, 3),
          syscall_filter::loadLowBitsOfArgument(argument),
          BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, flags, 0, 1),
          syscall_filter::refuse(error),
          syscall_filter::allow(),
      },
      body);
}

// As runRefusing(), for the calls of `number` whose argument `argument`
// has no bit of `flags` (in its low 32 bits) set; the others are made.
inline bool runRefusingWithoutFlags(long number, unsigned argument, uint32_t flags, int error,
                                    const std::function<void()>& body) {
  return runFiltered(
      {
          syscall_filter::loadNumber(),
          BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(number), 0, 3),
          syscall_filter::loadLowBitsOfArgument(argument),
          BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, flags, 1, 0),
          syscall_filter::refuse(error),
          syscall_filter::allow(),
      },
      body);
}

// As runRefusing(), for the calls of `number` whose first argument is `fd`
// (in its low 32 bits): each raises SIGSYS instead of being made, and the
// caller's handler of SIGSYS gives its result (TrappedCall). The others are
// made.
inline bool runTrapping(long number, int fd, const std::function<void()>& body) {
  bool installed = false;
  std::thread thread([&] {
    constexpr bool kLittleEndian = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;
    const auto low = static_cast<uint32_t>(offsetof(seccomp_data, args) + (kLittleEndian ? 0 : 4));
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(number), 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, low),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(fd), 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
      return;
    }
    installed = true;
    body();
  });
  thread.join();
  return installed;
}

// A call trapped by runTrapping(), from the context its SIGSYS handler is
// given: its arguments, and the result it returns in place of the kernel's.
class TrappedCall {
 public:
#if defined(__x86_64__) || defined(__aarch64__)
  static constexpr bool kSupported = true;
#else
  static constexpr bool kSupported = false;
#endif

  explicit TrappedCall(void* context) : mContext(static_cast<ucontext_t*>(context)) {}

  uint64_t argument(int index) const {
#if defined(__x86_64__)
    constexpr int kRegisters[] = {REG_RDI, REG_RSI, REG_RDX, REG_R10, REG_R8, REG_R9};
    return static_cast<uint64_t>(mContext->uc_mcontext.gregs[kRegisters[index]]);
#elif defined(__aarch64__)
    return mContext->uc_mcontext.regs[index];
#else
    static_cast<void>(index);
    return 0;
#endif
  }

  // `result` as the call returns it: a count, or minus an errno value.
  void returns(int64_t result) {
#if defined(__x86_64__)
    mContext->uc_mcontext.gregs[REG_RAX] = result;
#elif defined(__aarch64__)
    mContext->uc_mcontext.regs[0] = static_cast<uint64_t>(result);
#else
    static_cast<void>(result);
#endif
  }

 private:
  ucontext_t* mContext;
};

}  // namespace orbcam::testing

#endif  // ORBCAM_TESTS_SYSCALLREFUSAL_H_
