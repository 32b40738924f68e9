// Copyright (c) 2026 The orbcam-debug Authors.
//
// Decodes its input into an option list (one option per line) and runs a
// debug command with it over a few debuggees. The command must return, and
// the last line that the calling thread printed must be the trailer.

#include <orbcam/debug/IDebuggeeManager.h>
#include <ulog/ULog.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr size_t kMaxInput = 4096;
constexpr size_t kMaxOptions = 64;

// Records the last line that each thread printed.
class LastLinePrinter : public VIVez::IPrinter {
 public:
  void printLine(const char* text) override { record(text); }
  void printFormatLine(const char* format, ...) override {
    char line[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    record(line);
  }
  std::string lastLineOf(std::thread::id thread) {
    std::lock_guard<std::mutex> lock(mMutex);
    return mLast[thread];
  }

 private:
  void record(const char* text) {
    std::lock_guard<std::mutex> lock(mMutex);
    mLast[std::this_thread::get_id()] = text;
  }
  std::mutex mMutex;
  std::map<std::thread::id, std::string> mLast;
};

class EchoDebuggee : public VIVez::IDebuggee {
 public:
  explicit EchoDebuggee(std::string name) : mName(std::move(name)) {}
  std::string debuggeeName() const override { return mName; }
  void debug(VIVez::IPrinter* printer, const std::vector<std::string>& options) override {
    if (printer == nullptr) return;
    for (const std::string& option : options) printer->printFormatLine("%s", option.c_str());
  }

 private:
  const std::string mName;
};

struct Registry {
  Registry() {
    VIVez::Utils::ULog::ULogger::sMode = 0;  // keep the log quiet
    auto* manager = VIVez::IDebuggeeManager::get();
    const std::pair<const char*, int32_t> modules[] = {
        {"VIVez::ULog", 1}, {"VIVez::v3::IZslProcessor", 0}, {"VIVez::ULog", -1}};
    for (const auto& [name, priority] : modules) {
      debuggees.push_back(std::make_shared<EchoDebuggee>(name));
      cookies.push_back(manager->attach(debuggees.back(), priority));
    }
  }
  std::vector<std::shared_ptr<VIVez::IDebuggee>> debuggees;
  std::vector<std::shared_ptr<VIVez::IDebuggeeCookie>> cookies;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Registry registry;
  if (size > kMaxInput) return -1;
  std::vector<std::string> options;
  std::string current;
  for (size_t i = 0; i < size && options.size() < kMaxOptions; ++i) {
    if (data[i] == '\n') {
      options.push_back(current);
      current.clear();
    } else {
      current += static_cast<char>(data[i]);
    }
  }
  if (!current.empty() && options.size() < kMaxOptions) options.push_back(current);

  auto printer = std::make_shared<LastLinePrinter>();
  VIVez::IDebuggeeManager::get()->debug(printer, options);
  if (printer->lastLineOf(std::this_thread::get_id()) != "---") {
    std::fprintf(stderr, "the command did not end with its trailer\n");
    std::abort();
  }
  return 0;
}
