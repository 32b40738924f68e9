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

// Appends the backtrace of every thread of the process to `lines`, one
// string per line: "Process PID: N threads", then for each thread a header
// `Thread TID "NAME"` (" (calling thread)" added for the caller's, or a
// reason why it has no frames) and its frames, innermost first:
//   #NN pc 0xOFFSET MODULE (FUNCTION+0xOFF) (BuildId: HEX) [FILE:LINE]
// each part after MODULE only where the module's files tell it. The other
// threads are captured with the signal SIGRTMAX - 4, waited for a bounded
// time each; docs/internals.md says how the process is left undisturbed. Returns
// false when `lines` is null or no frame could be read. Thread-safe;
// concurrent calls run one after the other.
bool unwindCurProcessBT_Vector(std::vector<std::string>* lines);

}  // namespace Backtrace
}  // namespace Utils
}  // namespace VIVez

#endif  // ORBCAM_PLATFORM_UTILS_BACKTRACE_H_
