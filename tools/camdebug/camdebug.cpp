// Copyright (c) 2026 The orbcam-debug Authors.
//
// camdebug: runs one debug command, or one guard timeout, on the host, the
// way the camera HAL server does, and prints what the debuggees print.

#include <dlfcn.h>
#include <host/Host.h>
#include <orbcam/debug/IDebuggeeManager.h>
#include <ulog/ULog.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "DemoModules.h"
#include "StdoutPrinter.h"

namespace {

constexpr const char* kUsage =
    "usage: camdebug [-l LIB.so]... [-t MODULE_ID:TAG] [-v LEVEL] [-m MODE] [-w MS] [-p FILE]\n"
    "                [--] [DEBUG OPTIONS...]\n"
    "\n"
    "Runs one debug command with DEBUG OPTIONS (none: every attached module) and\n"
    "prints its output on stdout; log lines go to stderr.\n"
    "\n"
    "  -l LIB.so         load a module library (repeatable); without -l the\n"
    "                    demonstration modules are attached\n"
    "  -t MODULE_ID:TAG  report a ULog guard timeout instead (the timeout dump);\n"
    "                    MODULE_ID is decimal or 0x hex\n"
    "  -v LEVEL          the ULog details level (5 shows debug lines and the dump);\n"
    "                    also opens the details mask if it is 0\n"
    "  -m MODE           the ULog mode bits (1 Android log, 2 or 8 ULog)\n"
    "  -w MS             wait up to MS for debuggees that overran (default 3000)\n"
    "  -p FILE           read properties from FILE (sets ORBCAM_PROPERTIES)\n"
    "  -h                this help; `camdebug --help` is the library's help\n"
    "\n"
    "The first argument that is not one of these flags, or everything after --,\n"
    "is passed to the debug command untouched.\n";

struct Settings {
  std::vector<std::string> libraries;
  std::optional<std::pair<uint32_t, std::string>> timeout;
  std::optional<uint32_t> detailsLevel;
  std::optional<uint32_t> mode;
  std::chrono::milliseconds wait{3000};
  std::optional<std::string> properties;
  bool help = false;
  std::vector<std::string> options;
};

[[noreturn]] void usageError(const std::string& reason) {
  std::fprintf(stderr, "camdebug: %s (camdebug -h for usage)\n", reason.c_str());
  std::exit(2);
}

// A whole 32-bit unsigned number, decimal or 0x hex.
std::optional<uint32_t> parseNumber(const std::string& text) {
  if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ') return std::nullopt;
  errno = 0;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text.c_str(), &end, 0);
  if (errno != 0 || end == text.c_str() || *end != '\0' || value > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(value);
}

Settings parseArguments(int argc, char** argv) {
  Settings settings;
  int i = 1;
  const auto value = [&](const char* flag) -> std::string {
    if (i + 1 >= argc) usageError(std::string(flag) + " needs a value");
    return argv[++i];
  };
  for (; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--") {
      ++i;
      break;
    }
    if (arg.size() < 2 || arg[0] != '-' || arg[1] == '-') break;  // the debug options
    if (arg == "-h") {
      settings.help = true;
    } else if (arg == "-l") {
      settings.libraries.push_back(value("-l"));
    } else if (arg == "-t") {
      const std::string status = value("-t");
      const size_t colon = status.find(':');
      const auto id = parseNumber(status.substr(0, colon));
      if (colon == std::string::npos || !id || colon + 1 == status.size()) {
        usageError("-t needs MODULE_ID:TAG, not \"" + status + "\"");
      }
      settings.timeout.emplace(*id, status.substr(colon + 1));
    } else if (arg == "-v" || arg == "-m" || arg == "-w") {
      const std::string text = value(arg.c_str());
      const auto number = parseNumber(text);
      if (!number) {
        std::string reason = arg;
        reason += " needs a number, not \"";
        reason += text;
        reason += "\"";
        usageError(reason);
      }
      if (arg == "-v") settings.detailsLevel = number;
      if (arg == "-m") settings.mode = number;
      if (arg == "-w") settings.wait = std::chrono::milliseconds(*number);
    } else if (arg == "-p") {
      settings.properties = value("-p");
    } else {
      usageError("unknown flag " + arg);
    }
  }
  settings.options.assign(argv + i, argv + argc);
  return settings;
}

// Runs this program again with `argv`: through the command in
// ORBCAM_EMULATOR (blank-separated words, e.g. "qemu-aarch64 -L /") when it
// is set, for a cross-built camdebug under user-mode emulation, where the
// kernel cannot run the program by itself. Returns only on failure.
void restart(int argc, char** argv) {
  const char* emulator = std::getenv("ORBCAM_EMULATOR");  // NOLINT(concurrency-mt-unsafe)
  if (emulator == nullptr || *emulator == '\0') {
    ::execv("/proc/self/exe", argv);
    return;
  }
  char self[4096] = {};
  if (::readlink("/proc/self/exe", self, sizeof(self) - 1) <= 0) return;
  std::vector<std::string> words;
  std::istringstream in(emulator);
  for (std::string word; in >> word;) words.push_back(word);
  std::vector<char*> command;
  command.reserve(words.size() + 1 + static_cast<size_t>(argc));
  for (std::string& word : words) command.push_back(word.data());
  command.push_back(self);
  command.insert(command.end(), argv + 1, argv + argc);
  command.push_back(nullptr);
  ::execvp(command[0], command.data());
}

// The library reads its properties when it is loaded, before main: run this
// program again with ORBCAM_PROPERTIES set, unless it already is.
void reexecWithProperties(const std::string& file, int argc, char** argv) {
  const char* current = std::getenv("ORBCAM_PROPERTIES");  // NOLINT(concurrency-mt-unsafe)
  if (current != nullptr && file == current) return;
  if (::access(file.c_str(), R_OK) != 0) {
    std::fprintf(stderr, "camdebug: cannot read %s: %s\n", file.c_str(), std::strerror(errno));
    std::exit(1);
  }
  ::setenv("ORBCAM_PROPERTIES", file.c_str(), 1);
  restart(argc, argv);
  std::fprintf(stderr, "camdebug: cannot restart itself: %s\n", std::strerror(errno));
  std::exit(1);
}

// Waits up to `limit` for `printer` to be released by the last worker.
bool waitForWorkers(const std::weak_ptr<VIVez::IPrinter>& printer,
                    std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!printer.expired()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const Settings settings = parseArguments(argc, argv);
  if (settings.help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (settings.properties) reexecWithProperties(*settings.properties, argc, argv);

  using VIVez::Utils::ULog::ULogger;
  if (settings.mode) ULogger::sMode = *settings.mode;
  if (settings.detailsLevel) {
    ULogger::sDetailsLevel = *settings.detailsLevel;
    if (ULogger::sNormalDetailsMask == 0) ULogger::sNormalDetailsMask = 0xFFFFFFFF;
  }

  VIVez::IDebuggeeManager* manager = VIVez::IDebuggeeManager::get();

  std::unique_ptr<camdebug::DemoModules> demo;
  if (settings.libraries.empty()) {
    demo = std::make_unique<camdebug::DemoModules>(manager);
  }
  for (const std::string& library : settings.libraries) {
    // Never closed: the module's statics hold its cookies until exit.
    if (::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL) == nullptr) {
      std::fprintf(stderr, "camdebug: cannot load %s: %s\n", library.c_str(), ::dlerror());
      return 1;
    }
  }

  if (settings.timeout) {
    const VIVez::Utils::ULog::ULogGuard::Status status{
        settings.timeout->first, settings.timeout->second.c_str(), "camdebug", 0};
    VIVez::Utils::ULog::ULogGuard::reportTimeout(status);
    if (!camdebug::DemoModules::waitUntilIdle(settings.wait)) {
      std::fprintf(stderr, "camdebug: debuggees still running after %lld ms\n",
                   static_cast<long long>(settings.wait.count()));
    }
    return 0;
  }

  auto printer = std::make_shared<camdebug::StdoutPrinter>();
  const std::weak_ptr<VIVez::IPrinter> watch = printer;
  manager->debug(std::move(printer), settings.options);
  if (!waitForWorkers(watch, settings.wait)) {
    std::fprintf(stderr, "camdebug: debuggees still running after %lld ms\n",
                 static_cast<long long>(settings.wait.count()));
  }
  return 0;
}
