// Copyright (c) 2026 The orbcam-debug Authors.
//
// camdebug: runs one debug command, or one guard timeout, on the host, the
// way the camera HAL server does, and prints what the debuggees print.

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <host/Host.h>
#include <orbcam/debug/IDebuggeeManager.h>
#include <sys/stat.h>
#include <ulog/ULog.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "DemoModules.h"
#include "Diagnostics.h"
#include "Remote.h"
#include "StdoutPrinter.h"

namespace {

constexpr const char* kUsage =
    "usage: camdebug [-l LIB.so]... [-v LEVEL] [-m MODE] [-w MS] [-p FILE] [--] [DEBUG OPTIONS...]\n"
    "       camdebug [-l LIB.so]... [-v LEVEL] [-m MODE] [-w MS] [-p FILE] -t MODULE_ID:TAG\n"
    "       camdebug -c PID|SOCKET|all [-w MS] [--] [DEBUG OPTIONS...]\n"
    "       camdebug -c PID|SOCKET|all -L [--json]\n"
    "       camdebug [-l LIB.so]... [-p FILE] -L [--json]\n"
    "       camdebug -P [--json]\n"
    "       camdebug [-l LIB.so]... [-v LEVEL] [-m MODE] [-p FILE] -S\n"
    "       camdebug --version | -h\n"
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
  // The live road (Remote.h).
  std::optional<std::string> connect;
  bool listing = false;
  bool listEndpoints = false;
  bool serve = false;
  bool json = false;
  bool version = false;
  // The flags given, in order, for the check of what the mode takes.
  std::vector<std::string> flags;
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

// A flag without effect in the chosen mode is a usage error, and so are
// debug options where no command runs.
void checkMode(const Settings& settings) {
  if (settings.help) return;
  std::string mode;
  std::set<std::string> takes;
  bool takesOptions = false;
  if (settings.version) {
    mode = "--version";
    takes = {"--version"};
  } else if (settings.serve) {
    mode = "-S";
    takes = {"-S", "-l", "-p", "-v", "-m"};
  } else if (settings.listEndpoints) {
    mode = "-P";
    takes = {"-P", "--json"};
  } else if (settings.connect && settings.listing) {
    mode = "-c with -L";
    takes = {"-c", "-L", "--json"};
  } else if (settings.connect) {
    mode = "-c";
    takes = {"-c", "-w"};
    takesOptions = true;
  } else if (settings.listing) {
    mode = "-L";
    takes = {"-L", "-l", "-p", "--json"};
  } else if (settings.timeout) {
    mode = "-t";
    takes = {"-t", "-l", "-p", "-v", "-m", "-w"};
  } else {
    takes = {"-l", "-p", "-v", "-m", "-w"};
    takesOptions = true;
  }
  for (const std::string& flag : settings.flags) {
    if (takes.count(flag) != 0) continue;
    if (mode.empty()) usageError(flag + " goes with -L or -P");
    usageError(mode + " takes no " + flag);
  }
  if (!takesOptions && !settings.options.empty()) {
    usageError(mode + " takes no debug options (\"" + settings.options[0] + "\")");
  }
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
    if (arg == "--json" || (arg == "--version" && i == 1)) {
      settings.flags.push_back(arg);
      (arg == "--json" ? settings.json : settings.version) = true;
      continue;
    }
    if (arg.size() < 2 || arg[0] != '-' || arg[1] == '-') break;  // the debug options
    settings.flags.push_back(arg);
    if (arg == "-h") {
      settings.help = true;
    } else if (arg == "-l") {
      settings.libraries.push_back(value("-l"));
      if (settings.libraries.back().empty()) usageError("-l needs a library, not \"\"");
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
    } else if (arg == "-c") {
      settings.connect = value("-c");
    } else if (arg == "-L" || arg == "-P" || arg == "-S") {
      (arg == "-L"   ? settings.listing
       : arg == "-P" ? settings.listEndpoints
                     : settings.serve) = true;
    } else {
      usageError("unknown flag " + arg);
    }
  }
  settings.options.assign(argv + i, argv + argc);
  checkMode(settings);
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

// Why `file` cannot serve as the property file, or empty if it can: it must
// be a regular file that can be read. Opened without blocking, so that a FIFO
// or a device is refused rather than waited on.
std::string propertyFileProblem(const std::string& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::strerror(errno);
  struct stat status {};
  std::string problem;
  if (::fstat(fd, &status) != 0) {
    problem = std::strerror(errno);
  } else if (!S_ISREG(status.st_mode)) {
    problem = "not a regular file";
  }
  ::close(fd);
  return problem;
}

// The library reads its properties when it is loaded, before main: run this
// program again with ORBCAM_PROPERTIES set, unless it already is.
void reexecWithProperties(const std::string& file, int argc, char** argv) {
  const char* current = std::getenv("ORBCAM_PROPERTIES");  // NOLINT(concurrency-mt-unsafe)
  if (current != nullptr && file == current) return;
  const std::string problem = propertyFileProblem(file);
  if (!problem.empty()) {
    std::fprintf(stderr, "camdebug: cannot read %s: %s\n", file.c_str(), problem.c_str());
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

// Loads a module library, whose static initialisation attaches its
// debuggees, and notes on stderr when it attached none. Never closed: the
// module's statics hold its cookies until exit.
bool loadModuleLibrary(const std::string& library) {
  // Loading a library again runs nothing of it; that attaches nothing new.
  const bool loadedBefore = ::dlopen(library.c_str(), RTLD_NOW | RTLD_NOLOAD) != nullptr;
  ::dlerror();  // a library not loaded yet is no error
  const auto before = static_cast<long>(VIVez::listAttachedDebuggees().size());
  const bool loaded = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL) != nullptr;
  const long attached = static_cast<long>(VIVez::listAttachedDebuggees().size()) - before;
  if (!loaded) {
    std::fprintf(stderr, "camdebug: cannot load %s: %s\n", library.c_str(), ::dlerror());
    return false;
  }
  const std::string note = loadedBefore ? "" : camdebug::noteOnLibrary(library, attached);
  if (!note.empty()) std::fprintf(stderr, "%s\n", note.c_str());
  return true;
}

// Notes on stderr each module that the `--module` groups of `options` name
// but that ran no debuggee.
void noteModulesThatDidNotRun(VIVez::IDebuggeeManager* manager,
                              const std::vector<std::string>& options,
                              const std::set<std::string>& ran, bool librariesLoaded) {
  const std::vector<std::string> requested = camdebug::moduleGroupNames(options);
  bool allRan = true;
  for (const std::string& name : requested) allRan = allRan && ran.count(name) != 0;
  if (allRan) return;
  const std::vector<std::string> catalogue = camdebug::catalogueNames(manager);
  for (const std::string& note :
       camdebug::notesOnModules(requested, ran, catalogue, librariesLoaded)) {
    std::fprintf(stderr, "%s\n", note.c_str());
  }
}

// `status`, or the failure of an earlier write to stdout when `status` is 0.
int withStdoutStatus(int status) {
  const int stdoutStatus = camdebug::finishStdout();
  return status != 0 ? status : stdoutStatus;
}

}  // namespace

int main(int argc, char** argv) {
  // A reader that goes away (| head -1) ends the output quietly, in every
  // mode: writes see EPIPE instead of the signal.
  ::signal(SIGPIPE, SIG_IGN);
  camdebug::checkStdout();
  const Settings settings = parseArguments(argc, argv);
  if (settings.help) {
    camdebug::writeStdout(kUsage);
    camdebug::writeStdout(camdebug::kRemoteUsage);
    return camdebug::finishStdout();
  }
  if (settings.version) {
    camdebug::writeStdout("camdebug (orbcam-debug) " ORBCAM_DEBUG_VERSION "\n");
    return camdebug::finishStdout();
  }
  if (settings.listEndpoints) return withStdoutStatus(camdebug::listEndpoints(settings.json));
  if (settings.connect) {
    return withStdoutStatus(camdebug::runRemote(*settings.connect, settings.listing,
                                                settings.options, settings.wait, settings.json));
  }
  if (settings.properties) reexecWithProperties(*settings.properties, argc, argv);

  using VIVez::Utils::ULog::ULogger;
  if (settings.mode) ULogger::sMode = *settings.mode;
  if (settings.detailsLevel) {
    ULogger::sDetailsLevel = *settings.detailsLevel;
    if (ULogger::sNormalDetailsMask == 0) ULogger::sNormalDetailsMask = 0xFFFFFFFF;
  }

  // A server takes its stop signals with sigwait: they are blocked before a
  // module library can start a thread that would inherit no mask.
  if (settings.serve) camdebug::blockStopSignals();
  VIVez::IDebuggeeManager* manager = VIVez::IDebuggeeManager::get();

  std::unique_ptr<camdebug::DemoModules> demo;
  if (settings.libraries.empty()) {
    demo = std::make_unique<camdebug::DemoModules>(manager);
  }
  for (const std::string& library : settings.libraries) {
    if (!loadModuleLibrary(library)) return 1;
  }

  if (settings.serve) return withStdoutStatus(camdebug::serve(!settings.libraries.empty()));
  if (settings.listing) return withStdoutStatus(camdebug::listLocal(settings.json));

  if (settings.timeout) {
    const std::string note = camdebug::noteOnTimeoutDump(settings.timeout->first);
    if (!note.empty()) std::fprintf(stderr, "%s\n", note.c_str());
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
  manager->debug(printer, settings.options);
  noteModulesThatDidNotRun(manager, settings.options, printer->headerNames(),
                           !settings.libraries.empty());
  printer.reset();
  if (!waitForWorkers(watch, settings.wait)) {
    std::fprintf(stderr, "camdebug: debuggees still running after %lld ms\n",
                 static_cast<long long>(settings.wait.count()));
  }
  return camdebug::finishStdout();
}
