// Copyright (c) 2026 The orbcam-debug Authors.
//
// What camdebug tells on stderr when a command shows less than was asked
// for: a module name outside the catalogue, a module nothing attached, a
// library that attached nothing, a timeout dump that the ULog switches
// filter out. None of it changes what the command does.

#ifndef ORBCAM_TOOLS_CAMDEBUG_DIAGNOSTICS_H_
#define ORBCAM_TOOLS_CAMDEBUG_DIAGNOSTICS_H_

#include <orbcam/debug/IDebuggeeManager.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace camdebug {

// The module names of the `--module` groups of a debug command, in order,
// read by the library's rules (see docs/camdebug.md); empty for the other forms.
std::vector<std::string> moduleGroupNames(const std::vector<std::string>& options);

// The catalogued names closest to `name` (a typo, a different case, a name
// without its namespaces), best first; empty if none is close.
std::vector<std::string> closestNames(const std::string& name,
                                      const std::vector<std::string>& catalogue);

// One line for each requested module name that ran no debuggee: outside the
// catalogue (with the closest names), or catalogued but not attached.
// `ran` holds the names of the debuggees that the command ran.
std::vector<std::string> notesOnModules(const std::vector<std::string>& requested,
                                        const std::set<std::string>& ran,
                                        const std::vector<std::string>& catalogue,
                                        bool librariesLoaded);

// The note for a library whose load left `attached` more debuggees attached
// than before it (none, or fewer when it detached others), or empty when it
// added at least one.
std::string noteOnLibrary(const std::string& library, long attached);

// Why the timeout dump of a guard of `moduleId` reaches no sink under the
// current ULog switches, as a whole line; empty when it does reach one.
std::string noteOnTimeoutDump(uint32_t moduleId);

}  // namespace camdebug

#endif  // ORBCAM_TOOLS_CAMDEBUG_DIAGNOSTICS_H_
