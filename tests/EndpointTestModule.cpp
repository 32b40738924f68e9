// Copyright (c) 2026 The orbcam-debug Authors.
//
// A module library for the endpoint's process tests (camdebug -S -l): one
// debuggee, VIVez::IIonDeviceProvider, that prints "ion: idle", or with
// "--hang" never returns, or with "--late MS" prints "ion: late" after MS,
// or with "--lines COUNT SIZE" prints COUNT numbered lines of SIZE bytes.

#include <orbcam/debug/IDebuggeeManager.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

class TestDebuggee final : public VIVez::IDebuggee {
 public:
  std::string debuggeeName() const override { return "VIVez::IIonDeviceProvider"; }
  void debug(VIVez::IPrinter* printer, const std::vector<std::string>& options) override {
    if (printer == nullptr) return;
    for (size_t i = 0; i < options.size(); ++i) {
      if (options[i] == "--hang") {
        printer->printLine("ion: hanging");
        while (true) std::this_thread::sleep_for(std::chrono::seconds(1));
      }
      if (options[i] == "--lines" && i + 2 < options.size()) {
        const int lines = std::atoi(options[i + 1].c_str());
        const auto size = static_cast<size_t>(std::atoi(options[i + 2].c_str()));
        for (int line = 0; line < lines; ++line) {
          std::string text = std::to_string(line) + " ";
          text.resize(std::max(size, text.size()), 'x');
          printer->printLine(text.c_str());
        }
        return;
      }
      if (options[i] == "--late" && i + 1 < options.size()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(options[i + 1].c_str())));
        printer->printLine("ion: late");
        return;
      }
    }
    printer->printLine("ion: idle");
  }
};

struct Attachment {
  std::shared_ptr<VIVez::IDebuggee> debuggee = std::make_shared<TestDebuggee>();
  std::shared_ptr<VIVez::IDebuggeeCookie> cookie =
      VIVez::IDebuggeeManager::get()->attach(debuggee, 0);
};

const Attachment gAttachment;

}  // namespace
