// Copyright (c) 2026 The orbcam-debug Authors.

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <utils/Backtrace.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace VIVez {
namespace Utils {
namespace Backtrace {

namespace {

constexpr int kMaxFrames = 64;

std::string describeFrame(int number, void* address) {
  const auto pc = reinterpret_cast<uintptr_t>(address);
  Dl_info info{};
  const bool known = ::dladdr(address, &info) != 0;
  const uintptr_t base = known ? reinterpret_cast<uintptr_t>(info.dli_fbase) : 0;
  char head[96];
  std::snprintf(head, sizeof(head), "#%02d pc 0x%016" PRIxPTR " ", number, pc - base);
  std::string frame = head;
  frame += known && info.dli_fname != nullptr ? info.dli_fname : "<unknown>";
  if (known && info.dli_sname != nullptr) {
    int status = -1;
    char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
    char offset[32];
    std::snprintf(offset, sizeof(offset), "+0x%" PRIxPTR ")",
                  pc - reinterpret_cast<uintptr_t>(info.dli_saddr));
    frame += " (";
    frame += status == 0 && demangled != nullptr ? demangled : info.dli_sname;
    frame += offset;
    std::free(demangled);
  }
  return frame;
}

}  // namespace

bool unwindCurProcessBT_Vector(std::vector<std::string>* lines) {
  if (lines == nullptr) return false;
  void* frames[kMaxFrames];
  const int count = ::backtrace(frames, kMaxFrames);
  // The first frames are this function, and under a sanitizer its
  // interceptor of backtrace() before it: the caller's frames follow ours.
  int first = 1;
  for (int i = 0; i < count && i < 4; ++i) {
    Dl_info info{};
    if (::dladdr(frames[i], &info) != 0 && info.dli_sname != nullptr &&
        std::strstr(info.dli_sname, "unwindCurProcessBT_Vector") != nullptr) {
      first = i + 1;
      break;
    }
  }
  for (int i = first; i < count; ++i) lines->push_back(describeFrame(i - first, frames[i]));
  return count > first;
}

}  // namespace Backtrace
}  // namespace Utils
}  // namespace VIVez
