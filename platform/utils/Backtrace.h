// Copyright (c) 2026 The orbcam-debug Authors.
//
// Host stand-in for the camera stack's backtrace utility.

#ifndef ORBCAM_PLATFORM_UTILS_BACKTRACE_H_
#define ORBCAM_PLATFORM_UTILS_BACKTRACE_H_

#include <chrono>
#include <string>
#include <vector>

namespace VIVez {
namespace Utils {
namespace Backtrace {

// A backtrace returns within this time, whatever the number of threads and
// whatever they do; it fits inside the wait of a debug command for one
// debuggee, so that the backtrace is part of the reply.
inline constexpr std::chrono::milliseconds kTimeLimit{400};

// Appends the backtrace of every thread of the process to `lines`, one
// string per line: "Process PID: N threads", then for each thread a header
// `Thread TID "NAME"` (" (calling thread)" added for the caller's, or a
// reason why it has no frames) and its frames, innermost first:
//   #NN inlined (FUNCTION) [FILE:LINE]
//   #NN pc 0xOFFSET MODULE (FUNCTION+0xOFF) (BuildId: HEX) [FILE:LINE]
// one "inlined" line per call inlined at the frame's pc before the frame
// itself, each part after MODULE only where the module's files tell it; at
// most 256 frames, then a line saying how many more were left out. The
// other threads are captured with the signal SIGRTMAX - 4, all at once;
// docs/internals.md says how the process is left undisturbed. When memory
// runs out, the lines made until then are appended, then the line
// "(the backtrace ends here: out of memory)" (nothing, when there is no room
// even for that), and an error is logged. Returns false when `lines` is
// null, no frame could be read, or memory ran out. Never throws.
// Thread-safe; concurrent calls run one after the other.
bool unwindCurProcessBT_Vector(std::vector<std::string>* lines);

}  // namespace Backtrace
}  // namespace Utils
}  // namespace VIVez

#endif  // ORBCAM_PLATFORM_UTILS_BACKTRACE_H_
