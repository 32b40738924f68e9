// Copyright (c) 2026 The orbcam-debug Authors.
//
// What the module libraries that camdebug loads attach.
//
// camdebug defines the manager's entry point, IDebuggeeManager::get(), and
// exports it, so that every caller in the process (camdebug, the loaded
// modules, the library itself) binds to it. It returns a manager that
// forwards each call to the library's own manager, unchanged, and notes the
// attachments made while a watch is open.

#ifndef ORBCAM_TOOLS_CAMDEBUG_ATTACHWATCH_H_
#define ORBCAM_TOOLS_CAMDEBUG_ATTACHWATCH_H_

#include <cstddef>

namespace camdebug {

// What was attached between beginAttachWatch() and endAttachWatch().
struct AttachCount {
  size_t attempts = 0;  // attach() calls
  size_t refused = 0;   // of them, answered with an empty cookie
  size_t alive = 0;     // of the others, still attached at the end
};

// Opens a watch: attachments from now on are counted. Not nested.
void beginAttachWatch();

// Closes the watch and returns what was attached while it was open.
AttachCount endAttachWatch();

}  // namespace camdebug

#endif  // ORBCAM_TOOLS_CAMDEBUG_ATTACHWATCH_H_
