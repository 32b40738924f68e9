// Copyright (c) 2026 The orbcam-debug Authors.
//
// The module catalogue of the debug command: the module names that
// `--module NAME` accepts and `--help` lists, for tools that check a
// command's names before or after running it (camdebug's notes).
//
// Thread safety: the catalogue is built once and read-only afterwards, so
// catalogueModuleNames() may be called from any number of threads.

#ifndef ORBCAM_DEBUG_DEBUGCATALOGUE_H_
#define ORBCAM_DEBUG_DEBUGCATALOGUE_H_

#include <orbcam/debug/IDebuggeeManager.h>

#include <string>
#include <vector>

namespace VIVez {

// The catalogued module names, in ascending byte order.
ORBCAM_DEBUG_EXPORT std::vector<std::string> catalogueModuleNames();

}  // namespace VIVez

#endif  // ORBCAM_DEBUG_DEBUGCATALOGUE_H_
