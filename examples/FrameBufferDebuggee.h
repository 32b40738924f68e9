// Copyright (c) 2026 The orbcam-debug Authors.
//
// An example camera module, a frame buffer manager, and the debuggee that
// makes its buffer pools debuggable. The module library
// (FrameBufferModule.cpp) attaches the debuggee when it is loaded; the test
// (FrameBufferDebuggeeTest.cc) builds one of its own and runs it with the
// test kit.

#ifndef ORBCAM_EXAMPLES_FRAMEBUFFERDEBUGGEE_H_
#define ORBCAM_EXAMPLES_FRAMEBUFFERDEBUGGEE_H_

#include <orbcam/debug/IDebuggeeManager.h>

#include <mutex>
#include <string>
#include <vector>

namespace framebuffer {

// The module name the debuggee attaches under: a row of the catalogue.
inline constexpr const char* kModuleName = "VIVez::v3::IFrameBufferManager";

struct Pool {
  std::string name;
  int total;
  int inUse;
};

// The module's state. Read by debug commands on worker threads while the
// camera runs, so the pools are read under the module's own lock, briefly.
class FrameBufferManager {
 public:
  explicit FrameBufferManager(std::vector<Pool> pools) : mPools(std::move(pools)) {}

  std::vector<Pool> pools() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mPools;
  }

 private:
  mutable std::mutex mMutex;
  std::vector<Pool> mPools;  // guarded by mMutex
};

// The sub-options the debuggee takes, as its usage line names them. Printed
// in place of the pools when a sub-option is unknown (also --help) or
// --pool has no name after it.
inline constexpr const char* kUsage =
    "usage: --module VIVez::v3::IFrameBufferManager [--pool NAME]";

// Prints one line per pool; the sub-option "--pool NAME" prints that pool
// alone. Thread-safe, as every debuggee must be.
class FrameBufferDebuggee final : public VIVez::IDebuggee {
 public:
  // `manager` must outlive the debuggee.
  explicit FrameBufferDebuggee(const FrameBufferManager* manager) : mManager(manager) {}

  std::string debuggeeName() const override { return kModuleName; }
  void debug(VIVez::IPrinter* printer, const std::vector<std::string>& options) override;

 private:
  const FrameBufferManager* const mManager;
};

}  // namespace framebuffer

#endif  // ORBCAM_EXAMPLES_FRAMEBUFFERDEBUGGEE_H_
