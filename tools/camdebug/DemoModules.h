// Copyright (c) 2026 The orbcam-debug Authors.
//
// Stand-ins for a few camera modules, for trying debug commands on the host.

#ifndef ORBCAM_TOOLS_CAMDEBUG_DEMOMODULES_H_
#define ORBCAM_TOOLS_CAMDEBUG_DEMOMODULES_H_

#include <orbcam/debug/IDebuggeeManager.h>

#include <chrono>
#include <memory>
#include <vector>

namespace camdebug {

// The demonstration modules, attached to `manager` while this object lives:
//   VIVez::v3::IAppStreamManager  priority  1  [--stream ID] [--buffers]
//   VIVez::v3::IZslProcessor      priority  0  [--history N] [--fast]; ~800 ms
//   VIVez::ULog                   priority -1  [--switches] [--flush]
class DemoModules {
 public:
  explicit DemoModules(VIVez::IDebuggeeManager* manager);
  ~DemoModules();

  DemoModules(const DemoModules&) = delete;
  DemoModules& operator=(const DemoModules&) = delete;

  // Waits at most `limit` until no demo debuggee is inside debug(); returns
  // whether none is.
  static bool waitUntilIdle(std::chrono::milliseconds limit);

 private:
  std::vector<std::shared_ptr<VIVez::IDebuggee>> mDebuggees;
  std::vector<std::shared_ptr<VIVez::IDebuggeeCookie>> mCookies;
};

}  // namespace camdebug

#endif  // ORBCAM_TOOLS_CAMDEBUG_DEMOMODULES_H_
