// Copyright (c) 2026 The orbcam-debug Authors.
//
// Turns captured program counters of this process into frame lines, with
// elfutils' libdwfl: the module, the function from the full symbol table,
// the build id, the source line, and the calls inlined at the pc. Private to
// the platform library.
//
// One state serves every backtrace of the process, behind a mutex. The
// modules are reported once, and again only when the dynamic loader has
// loaded or unloaded an object since (or an address lies outside every
// module known), so modules loaded later are found and unloaded ones are
// dropped; each module's tables are read once, on first use. A frame is
// named only after the object that was mapped at its address when it was
// captured: when the module found now is another one, the frame is marked.
//
// The state is kept for a burst of backtraces and given back once none has
// been taken for kIdleRelease: a process asked for a backtrace once a day
// does not keep the tables resident in between.

#ifndef ORBCAM_PLATFORM_SYMBOLIZER_H_
#define ORBCAM_PLATFORM_SYMBOLIZER_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ThreadCapture.h"

namespace orbcam::platform {

inline constexpr std::chrono::seconds kIdleRelease{30};

// Described frames kept for the next backtraces: finding a function scans
// its module's whole symbol table, and the same frames come back (threads
// wait where they always wait). Emptied when full, before one more is kept,
// and when the modules change.
inline constexpr size_t kCachedFrames = 8192;

// Appends the lines of `stack`'s frames to `lines`, numbered from #00:
//   #NN inlined (<function>) [<file>:<line>]
//   #NN pc 0x<offset in module> <module> (<function>+0x<off>) (BuildId: <hex>) [<file>:<line>]
// A physical frame is preceded by one "inlined" line per call inlined at
// its pc, innermost first, each with the line in that function; the
// physical frame's line is then the one of the outermost inlined call. Each
// part after the module only where the files tell it; a pc that was outside
// every object when captured gives "<unknown>" for the module, and one whose
// object has been unloaded or replaced since
//   #NN pc 0x<offset> <module as captured> (unloaded or replaced since the capture)
// Frames reached after `deadline` are not looked up: they keep the bare
// form "#NN pc 0x<offset> <module>". Returns how many frames that were.
// Thread-safe.
size_t appendFrameLines(const ThreadStack& stack, const LoadedObjects& objects,
                        std::chrono::steady_clock::time_point deadline,
                        std::vector<std::string>* lines);

// Runs `work` on the thread that holds the state, and returns once it is
// done (passing on what it throws): what the lookups allocate lives in that
// thread's heap and stack, which go back to the system with it, not in the
// caller's, where the rest of the process would keep it. Runs `work` on the
// calling thread when there is no such thread. Call within a
// ScopedSymbolizerUse. Thread-safe; one work at a time.
void runOnSymbolizerThread(const std::function<void()>& work);

// Marks the start and end of a backtrace: the state is given back
// kIdleRelease after the last end, never while a backtrace runs.
// Thread-safe.
class ScopedSymbolizerUse {
 public:
  ScopedSymbolizerUse();
  ~ScopedSymbolizerUse();
  ScopedSymbolizerUse(const ScopedSymbolizerUse&) = delete;
  ScopedSymbolizerUse& operator=(const ScopedSymbolizerUse&) = delete;
};

// What the state has done so far, for tests.
struct SymbolizerStats {
  uint64_t reports = 0;    // times the module list was read
  uint64_t described = 0;  // frames looked up in the modules' files (not cached)
  uint64_t releases = 0;   // times the state was given back
  bool holdsState = false;
};
SymbolizerStats symbolizerStats();

// For tests: the idle time after which the state is given back (0 restores
// kIdleRelease), and the directory searched for separate debug files by
// build id ("" restores /usr/lib/debug/.build-id). Each drops the state.
void setIdleReleaseForTesting(std::chrono::milliseconds idle);
void setDebugDirectoryForTesting(const std::string& directory);

// The time a whole backtrace may take: VIVez::Utils::Backtrace::kTimeLimit,
// unless a test set another (0 restores it), so that tests of what the
// frames are named still see every name on a machine too busy for the
// limit. Thread-safe.
std::chrono::milliseconds backtraceTimeLimit();
void setBacktraceTimeLimitForTesting(std::chrono::milliseconds limit);

}  // namespace orbcam::platform

#endif  // ORBCAM_PLATFORM_SYMBOLIZER_H_
