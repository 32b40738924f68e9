// Copyright (c) 2026 The orbcam-debug Authors.
//
// Host stand-in for the camera stack's backtrace utility.

#ifndef ORBCAM_PLATFORM_UTILS_BACKTRACE_H_
#define ORBCAM_PLATFORM_UTILS_BACKTRACE_H_

#include <string>
#include <vector>

namespace VIVez {
namespace Utils {
namespace Backtrace {

// Appends the frames of the calling thread's backtrace to `lines`, one
// string per frame, innermost first: "#NN pc 0xADDRESS MODULE (SYMBOL+0xOFF)",
// the symbol demangled where it is known. Returns false when `lines` is null
// or no frame could be read. Thread-safe.
bool unwindCurProcessBT_Vector(std::vector<std::string>* lines);

}  // namespace Backtrace
}  // namespace Utils
}  // namespace VIVez

#endif  // ORBCAM_PLATFORM_UTILS_BACKTRACE_H_
