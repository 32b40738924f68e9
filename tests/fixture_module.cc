// Copyright (c) 2026 The orbcam-debug Authors.
//
// Module libraries that camdebug loads in its tests, built once per way of
// attaching nothing that stays attached:
//   FIXTURE_ATTACHES_NOTHING  no attach at all
//   FIXTURE_REFUSED           attaches under a name outside the catalogue
//   FIXTURE_DROPS_COOKIE      attaches and releases the cookie at once

#include <orbcam/debug/IDebuggeeManager.h>

#include <memory>
#include <string>
#include <vector>

namespace {

class FixtureDebuggee final : public VIVez::IDebuggee {
 public:
  explicit FixtureDebuggee(std::string name) : mName(std::move(name)) {}
  std::string debuggeeName() const override { return mName; }
  void debug(VIVez::IPrinter* printer, const std::vector<std::string>&) override {
    if (printer != nullptr) printer->printLine("fixture");
  }

 private:
  const std::string mName;
};

struct Module {
  Module() {
#if defined(FIXTURE_REFUSED)
    debuggee = std::make_shared<FixtureDebuggee>("VIVez::NotInTheCatalogue");
    cookie = VIVez::IDebuggeeManager::get()->attach(debuggee, 0);
#elif defined(FIXTURE_DROPS_COOKIE)
    debuggee = std::make_shared<FixtureDebuggee>("VIVez::v3::IZslProcessor");
    VIVez::IDebuggeeManager::get()->attach(debuggee, 0);  // the cookie is dropped here
#endif
  }

  std::shared_ptr<FixtureDebuggee> debuggee;
  std::shared_ptr<VIVez::IDebuggeeCookie> cookie;
};

Module gModule;

}  // namespace
