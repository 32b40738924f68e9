// Copyright (c) 2026 The orbcam-debug Authors.

#include "FrameBufferDebuggee.h"

namespace framebuffer {

void FrameBufferDebuggee::debug(VIVez::IPrinter* printer, const std::vector<std::string>& options) {
  if (printer == nullptr) return;  // a null printer prints nothing
  const std::string* only = nullptr;
  for (size_t i = 0; i < options.size(); ++i) {
    if (options[i] != "--pool" || i + 1 == options.size()) {
      printer->printLine(kUsage);  // an unknown sub-option, or --pool without its name
      return;
    }
    only = &options[++i];
  }
  for (const Pool& pool : mManager->pools()) {
    if (only != nullptr && *only != pool.name) continue;
    // The format is a literal of ours; names go in as arguments.
    printer->printFormatLine("pool %s: %d of %d buffers in use", pool.name.c_str(), pool.inUse,
                             pool.total);
  }
}

}  // namespace framebuffer
