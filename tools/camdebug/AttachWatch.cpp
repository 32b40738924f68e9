// Copyright (c) 2026 The orbcam-debug Authors.

#include "AttachWatch.h"

#include <dlfcn.h>
#include <orbcam/debug/IDebuggeeManager.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace camdebug {

namespace {

// The mangled name of VIVez::IDebuggeeManager::get().
constexpr const char* kGetSymbol = "_ZN5VIVez16IDebuggeeManager3getEv";

using GetFunction = VIVez::IDebuggeeManager* (*)();

// Forwards every call to the library's manager; counts attachments while a
// watch is open. No lock is held while the library's manager is called.
class WatchingManager final : public VIVez::IDebuggeeManager {
 public:
  explicit WatchingManager(VIVez::IDebuggeeManager* library) : mLibrary(library) {}

  void init() override { mLibrary->init(); }

  std::shared_ptr<VIVez::IDebuggeeCookie> attach(std::shared_ptr<VIVez::IDebuggee> debuggee,
                                                 int32_t priority) override {
    std::shared_ptr<VIVez::IDebuggeeCookie> cookie =
        mLibrary->attach(std::move(debuggee), priority);
    std::lock_guard<std::mutex> lock(mMutex);
    if (mWatching) {
      ++mAttempts;
      if (cookie) {
        mCookies.push_back(cookie);
      } else {
        ++mRefused;
      }
    }
    return cookie;
  }

  void detach(std::shared_ptr<VIVez::IDebuggeeCookie> cookie) override {
    mLibrary->detach(std::move(cookie));
  }

  std::set<std::string> getDebugProcessNames() const override {
    return mLibrary->getDebugProcessNames();
  }

  void debug(std::shared_ptr<VIVez::IPrinter> printer,
             const std::vector<std::string>& options) override {
    mLibrary->debug(std::move(printer), options);
  }

  void begin() {
    std::lock_guard<std::mutex> lock(mMutex);
    mWatching = true;
    mAttempts = 0;
    mRefused = 0;
    mCookies.clear();
  }

  AttachCount end() {
    std::vector<std::weak_ptr<VIVez::IDebuggeeCookie>> cookies;
    AttachCount count;
    {
      std::lock_guard<std::mutex> lock(mMutex);
      mWatching = false;
      count.attempts = mAttempts;
      count.refused = mRefused;
      cookies.swap(mCookies);
    }
    // A cookie nobody keeps has detached its debuggee.
    for (const auto& cookie : cookies) {
      if (!cookie.expired()) ++count.alive;
    }
    return count;
  }

 private:
  VIVez::IDebuggeeManager* const mLibrary;
  std::mutex mMutex;
  bool mWatching = false;                                       // guarded by mMutex
  size_t mAttempts = 0;                                         // guarded by mMutex
  size_t mRefused = 0;                                          // guarded by mMutex
  std::vector<std::weak_ptr<VIVez::IDebuggeeCookie>> mCookies;  // guarded by mMutex
};

WatchingManager& watchingManager() {
  static WatchingManager* const sManager = [] {
    // The library's own definition (the library is loaded already: camdebug
    // is linked to it).
    void* library = ::dlopen(CAMDEBUG_DEBUG_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
    const auto libraryGet =
        library != nullptr ? reinterpret_cast<GetFunction>(::dlsym(library, kGetSymbol)) : nullptr;
    if (libraryGet == nullptr) {
      std::fprintf(stderr, "camdebug: cannot load the debug library: %s\n", ::dlerror());
      std::abort();
    }
    // Never destroyed: modules may reach the manager while the process exits.
    return new WatchingManager(libraryGet());
  }();
  return *sManager;
}

}  // namespace

void beginAttachWatch() {
  watchingManager().begin();
}

AttachCount endAttachWatch() {
  return watchingManager().end();
}

}  // namespace camdebug

// Binds in place of the library's definition, for every caller in the process.
VIVez::IDebuggeeManager* VIVez::IDebuggeeManager::get() {
  return &camdebug::watchingManager();
}
