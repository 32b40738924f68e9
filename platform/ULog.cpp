// Copyright (c) 2026 The orbcam-debug Authors.
//
// Host stand-in for the ULog service: the switches, a logger that writes
// records to stderr, and the registry of guard finalizers.

#include <host/Host.h>
#include <ulog/ULog.h>
#include <unistd.h>
#include <utils/Properties.h>

#include "StderrWriter.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

namespace VIVez {
namespace Utils {
namespace ULog {

namespace {

// The host logger: one line per record on stderr.
class StderrLogger final : public ULogger {
 public:
  constexpr StderrLogger() = default;
  const char* name() const override { return "stderr"; }
  void write(uint32_t moduleId, const char* tag, DetailsType level, const char* text,
             size_t length) override {
    char head[64];
    const int headLength =
        std::snprintf(head, sizeof(head), "U/%08x L%u ", moduleId, static_cast<unsigned>(level));
    std::string line(head, headLength > 0 ? static_cast<size_t>(headLength) : 0);
    line += tag != nullptr ? tag : "";
    line += ": ";
    line.append(text != nullptr ? text : "", text != nullptr ? length : 0);
    line += '\n';
    orbcam::host::writeRecordToStderr(line);
  }
};

StderrLogger gStderrLogger;

struct FinalizerRegistry {
  std::mutex mutex;
  std::vector<std::shared_ptr<ULogGuard::IFinalizer>> finalizers;  // guarded by mutex
};

// Never destroyed: a finalizer may belong to a library that is already gone
// when the process exits, so its destructor must not run then.
FinalizerRegistry& finalizerRegistry() {
  static FinalizerRegistry* registry = new FinalizerRegistry;
  return *registry;
}

uint32_t readSwitch(const char* key, uint32_t fallback) {
  char value[Properties::kPropertyValueMax] = {};
  Properties::property_get(key, value, nullptr);
  if (value[0] == '\0') return fallback;
  char* end = nullptr;
  const unsigned long parsed = std::strtoul(value, &end, 0);
  if (end == value || *end != '\0') {
    std::fprintf(stderr, "ulog: %s=%s is not a number; using %u\n", key, value, fallback);
    return fallback;
  }
  return static_cast<uint32_t>(parsed);
}

}  // namespace

// Defaults: errors and warnings, to the Android log.
uint32_t ULogger::sMode = kModeAndroidLog;
uint32_t ULogger::sDetailsLevel = DETAILS_WARNING;
uint32_t ULogger::sNormalDetailsMask = 0;
ULogger* ULogger::sULogger = &gStderrLogger;

ULogger::~ULogger() = default;
void ULogger::flush() {}
const char* ULogger::name() const {
  return "ulogger";
}
void ULogger::write(uint32_t, const char*, DetailsType, const char*, size_t) {}

ULogGuard::IFinalizer::~IFinalizer() = default;

void ULogGuard::registerFinalizer(std::shared_ptr<IFinalizer> finalizer) {
  if (!finalizer) return;
  FinalizerRegistry& registry = finalizerRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  registry.finalizers.push_back(std::move(finalizer));
}

void ULogGuard::reportTimeout(const Status& status) {
  std::vector<std::shared_ptr<IFinalizer>> finalizers;
  {
    FinalizerRegistry& registry = finalizerRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    finalizers = registry.finalizers;
  }
  for (const auto& finalizer : finalizers) finalizer->onTimeout(status);
}

size_t ULogGuard::finalizerCount() {
  FinalizerRegistry& registry = finalizerRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  return registry.finalizers.size();
}

}  // namespace ULog
}  // namespace Utils
}  // namespace VIVez

namespace orbcam {
namespace host {

void applyULogSwitchProperties() {
  using VIVez::Utils::ULog::readSwitch;
  using VIVez::Utils::ULog::ULogger;
  ULogger::sMode = readSwitch("persist.vendor.camera.ulog.mode", ULogger::sMode);
  ULogger::sDetailsLevel =
      readSwitch("persist.vendor.camera.ulog.detailslevel", ULogger::sDetailsLevel);
  ULogger::sNormalDetailsMask =
      readSwitch("persist.vendor.camera.ulog.normaldetailsmask", ULogger::sNormalDetailsMask);
}

}  // namespace host
}  // namespace orbcam

namespace {
// The switches start from the property file, when the library is loaded.
[[maybe_unused]] const bool gSwitchesApplied = (orbcam::host::applyULogSwitchProperties(), true);
}  // namespace
