// Copyright (c) 2026 The orbcam-debug Authors.
//
// An example camera module library: a frame buffer manager that makes its
// buffer pools debuggable. Its debuggee is attached when the library is
// loaded and stays attached for as long as the library is.
//
//   camdebug -l ./libframe_buffer_module.so
//   camdebug -l ./libframe_buffer_module.so --module VIVez::v3::IFrameBufferManager --pool video

#include <orbcam/debug/IDebuggeeManager.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

struct Pool {
  std::string name;
  int total;
  int inUse;
};

class FrameBufferManager {
 public:
  // Called from debug commands on worker threads while the camera runs, so
  // the pools are read under the module's own lock, briefly.
  std::vector<Pool> pools() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mPools;
  }

 private:
  mutable std::mutex mMutex;
  std::vector<Pool> mPools = {{"preview", 8, 5}, {"video", 10, 7}, {"still", 4, 1}};
};

class FrameBufferDebuggee final : public VIVez::IDebuggee {
 public:
  explicit FrameBufferDebuggee(const FrameBufferManager* manager) : mManager(manager) {}

  std::string debuggeeName() const override { return "VIVez::v3::IFrameBufferManager"; }

  // Sub-options: "--pool NAME" prints that pool alone.
  void debug(VIVez::IPrinter* printer, const std::vector<std::string>& options) override {
    if (printer == nullptr) return;
    const std::string* only = nullptr;
    for (size_t i = 0; i + 1 < options.size(); ++i) {
      if (options[i] == "--pool") only = &options[i + 1];
    }
    for (const Pool& pool : mManager->pools()) {
      if (only != nullptr && *only != pool.name) continue;
      printer->printFormatLine("pool %s: %d of %d buffers in use", pool.name.c_str(), pool.inUse,
                               pool.total);
    }
  }

 private:
  const FrameBufferManager* mManager;
};

// The module's state, built at load and released at unload.
struct Module {
  Module()
      : debuggee(std::make_shared<FrameBufferDebuggee>(&manager)),
        cookie(VIVez::IDebuggeeManager::get()->attach(debuggee, 0)) {}

  FrameBufferManager manager;
  std::shared_ptr<FrameBufferDebuggee> debuggee;
  std::shared_ptr<VIVez::IDebuggeeCookie> cookie;  // keeps the debuggee attached
};

Module gModule;

}  // namespace
