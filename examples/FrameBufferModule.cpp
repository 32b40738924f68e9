// Copyright (c) 2026 The orbcam-debug Authors.
//
// The example module library: builds the frame buffer manager when it is
// loaded and attaches its debuggee, which stays attached for as long as the
// library is loaded.
//
//   camdebug -l ./libframe_buffer_module.so
//   camdebug -l ./libframe_buffer_module.so --module VIVez::v3::IFrameBufferManager --pool video

#include <memory>

#include "FrameBufferDebuggee.h"

namespace {

// The module's state, built at load and released at unload. The cookie is
// kept beside the debuggee: releasing it would detach the debuggee.
struct Module {
  Module()
      : manager({{"preview", 8, 5}, {"video", 10, 7}, {"still", 4, 1}}),
        debuggee(std::make_shared<framebuffer::FrameBufferDebuggee>(&manager)),
        cookie(VIVez::IDebuggeeManager::get()->attach(debuggee, 0)) {}

  framebuffer::FrameBufferManager manager;
  std::shared_ptr<framebuffer::FrameBufferDebuggee> debuggee;
  std::shared_ptr<VIVez::IDebuggeeCookie> cookie;  // empty if the attach was refused
};

Module gModule;

}  // namespace
