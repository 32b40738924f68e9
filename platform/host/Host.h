// Copyright (c) 2026 The orbcam-debug Authors.
//
// Controls of the host stand-ins that exist only on the host: log capture
// and re-reading the property file. Meant for tests and host tools.

#ifndef ORBCAM_PLATFORM_HOST_HOST_H_
#define ORBCAM_PLATFORM_HOST_HOST_H_

#include <functional>
#include <string>

namespace orbcam {
namespace host {

// Receives one Android log line: its priority, tag and formatted text.
using AndroidLogHook =
    std::function<void(int priority, const std::string& tag, const std::string& text)>;

// Sends every Android log line to `hook` instead of stderr; an empty hook
// restores stderr. The hook is called on the logging thread, possibly on
// several threads at once, and with no lock of the stand-in held.
void setAndroidLogHook(AndroidLogHook hook);

// Reads the property file named by ORBCAM_PROPERTIES again (none: no
// properties). Later property_get calls see the new content.
void reloadProperties();

// Applies the ULog switch properties (docs/internals.md) to the ULogger
// switches, as is done when the platform library is loaded.
void applyULogSwitchProperties();

}  // namespace host
}  // namespace orbcam

#endif  // ORBCAM_PLATFORM_HOST_HOST_H_
