// Copyright (c) 2026 The orbcam-debug Authors.
//
// Turns program counters of this process into frame lines, with elfutils'
// libdwfl: the module, the function from the full symbol table, the build
// id and the source line. Private to the platform library.
//
// One state serves every backtrace of the process, behind a mutex. The
// modules are reported once, and again only when the dynamic loader has
// loaded or unloaded an object since (or an address lies outside every
// module known), so modules loaded later are found and unloaded ones are
// dropped; each module's tables are read once, on first use.

#ifndef ORBCAM_PLATFORM_SYMBOLIZER_H_
#define ORBCAM_PLATFORM_SYMBOLIZER_H_

#include <cstdint>
#include <string>
#include <vector>

namespace orbcam::platform {

// Appends one line per pc to `lines`, numbered from #00:
//   #NN pc 0x<offset in module> <module> (<function>+0x<off>) (BuildId: <hex>) [<file>:<line>]
// Each part after the module only where the files tell it; a pc outside
// every module gives "<unknown>" for the module. pcs[i] is a return address
// unless bit i of exactFrames is set. Thread-safe.
void appendFrameLines(const std::vector<uintptr_t>& pcs, uint64_t exactFrames,
                      std::vector<std::string>* lines);

}  // namespace orbcam::platform

#endif  // ORBCAM_PLATFORM_SYMBOLIZER_H_
