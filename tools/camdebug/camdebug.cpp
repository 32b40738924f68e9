// Copyright (c) 2026 The orbcam-debug Authors.
//
// camdebug: runs one debug command, or one guard timeout, on the host, the
// way the camera HAL server does, and prints what the debuggees print.

#include <dlfcn.h>
#include <fcntl.h>
#include <host/Host.h>
#include <orbcam/debug/DebugCatalogue.h>
#include <orbcam/debug/IDebuggeeManager.h>
#include <signal.h>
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

#include "Client.h"
#include "DemoModules.h"
#include "Diagnostics.h"
#include "ExitStatus.h"
#include "Server.h"
#include "StdoutPrinter.h"
#include "platform/base/Descriptors.h"

namespace {

constexpr const char* kUsage =
    "usage: camdebug [-l LIB.so]... [-v LEVEL] [-m MODE] [-w MS] [-p FILE] [--] [DEBUG "
    "OPTIONS...]\n"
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
    "is passed to the debug command untouched.\n"
    "\n"
    "Debugging a running process (its debug endpoint):\n"
    "  -c PID|SOCKET|all send the debug command to that process (all: to every\n"
    "                    live process -P lists, each reply under a header line)\n"
    "                    and print its reply as it arrives (-w: its wait for late\n"
    "                    output, at most 60000)\n"
    "  -L                list the attached debuggees (with -c: of that process)\n"
    "  -P                list the processes with an endpoint, in pid order;\n"
    "                    remove stale sockets\n"
    "  --json            with -L or -P: one JSON object per line\n"
    "  -S                serve: attach the modules, start an endpoint, print its\n"
    "                    socket path, serve until SIGINT or SIGTERM\n"
    "  --version         the library's version\n"
    "\n"
    "A flag that has no effect in the mode chosen is a usage error.\n"
    "\n"
    "Exit status: 0 the reply completed (or stdout's reader went away); 1 cannot\n"
    "reach the process, socket or file, or refused; 2 usage; 3 the reply ended\n"
    "without its final record, did not end within its bound, or output was\n"
    "dropped. With -c all: the highest of them.\n";

// What camdebug does, chosen by the parser from the flags.
enum class Mode {
  kHelp,           // -h
  kVersion,        // --version
  kCommand,        // run one debug command here
  kTimeout,        // -t: report a guard timeout here
  kLocalListing,   // -L: list this process's attachments
  kServe,          // -S
  kListEndpoints,  // -P
  kRemoteCommand,  // -c: run the command in another process
  kRemoteListing,  // -c -L: list another process's attachments
};

struct Settings {
  Mode mode = Mode::kCommand;
  std::vector<std::string> libraries;
  uint32_t timeoutModuleId = 0;  // kTimeout
  std::string timeoutTag;        // kTimeout
  std::optional<uint32_t> detailsLevel;
  std::optional<uint32_t> ulogMode;
  std::chrono::milliseconds wait{3000};
  std::optional<std::string> properties;
  std::vector<std::string> options;
  std::string target;  // kRemoteCommand, kRemoteListing
  bool json = false;   // --json: kLocalListing, kRemoteListing, kListEndpoints
};

[[noreturn]] void usageError(const std::string& reason) {
  std::fprintf(stderr, "camdebug: %s (camdebug -h for usage)\n", reason.c_str());
  std::exit(camdebug::kExitUsage);
}

// A whole 32-bit unsigned number: decimal (a leading zero is no octal), or
// hex after 0x; digits only, no sign and no blank.
std::optional<uint32_t> parseNumber(const std::string& text) {
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const std::string digits = hex ? text.substr(2) : text;
  if (digits.empty()) return std::nullopt;
  for (const char c : digits) {
    const bool digit = c >= '0' && c <= '9';
    const bool hexLetter = (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!digit && !(hex && hexLetter)) return std::nullopt;
  }
  errno = 0;
  const unsigned long long value = std::strtoull(digits.c_str(), nullptr, hex ? 16 : 10);
  if (errno != 0 || value > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(value);
}

// A flag without effect in `mode` is a usage error, and so are debug
// options where no command runs. `flags` are those given, in order.
void checkFlags(Mode mode, const std::vector<std::string>& flags,
                const std::vector<std::string>& options) {
  std::string name;
  std::set<std::string> takes;
  bool takesOptions = false;
  switch (mode) {
    case Mode::kHelp: return;
    case Mode::kVersion:
      name = "--version";
      takes = {"--version"};
      break;
    case Mode::kServe:
      name = "-S";
      takes = {"-S", "-l", "-p", "-v", "-m"};
      break;
    case Mode::kListEndpoints:
      name = "-P";
      takes = {"-P", "--json"};
      break;
    case Mode::kRemoteListing:
      name = "-c with -L";
      takes = {"-c", "-L", "--json"};
      break;
    case Mode::kRemoteCommand:
      name = "-c";
      takes = {"-c", "-w"};
      takesOptions = true;
      break;
    case Mode::kLocalListing:
      name = "-L";
      takes = {"-L", "-l", "-p", "--json"};
      break;
    case Mode::kTimeout:
      name = "-t";
      takes = {"-t", "-l", "-p", "-v", "-m", "-w"};
      break;
    case Mode::kCommand:
      takes = {"-l", "-p", "-v", "-m", "-w"};
      takesOptions = true;
      break;
  }
  for (const std::string& flag : flags) {
    if (takes.count(flag) != 0) continue;
    if (name.empty()) usageError(flag + " goes with -L or -P");
    std::string reason = name;
    reason += " takes no ";
    reason += flag;
    usageError(reason);
  }
  if (!takesOptions && !options.empty()) {
    std::string reason = name;
    reason += " takes no debug options (\"";
    reason += options[0];
    reason += "\")";
    usageError(reason);
  }
}

Settings parseArguments(int argc, char** argv) {
  Settings settings;
  bool help = false;
  bool version = false;
  std::vector<std::string> flags;
  std::optional<std::string> connect;
  bool timeout = false;
  bool listing = false;
  bool listEndpoints = false;
  bool serve = false;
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
    // Two flags of camdebug's own start like debug options.
    if (arg == "--json" || (arg == "--version" && i == 1)) {
      flags.push_back(arg);
      (arg == "--json" ? settings.json : version) = true;
      continue;
    }
    if (arg.size() < 2 || arg[0] != '-' || arg[1] == '-') break;  // the debug options
    flags.push_back(arg);
    if (arg == "-h") {
      help = true;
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
      timeout = true;
      settings.timeoutModuleId = *id;
      settings.timeoutTag = status.substr(colon + 1);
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
      if (arg == "-m") settings.ulogMode = number;
      if (arg == "-w") settings.wait = std::chrono::milliseconds(*number);
    } else if (arg == "-p") {
      settings.properties = value("-p");
    } else if (arg == "-c") {
      connect = value("-c");
    } else if (arg == "-L" || arg == "-P" || arg == "-S") {
      (arg == "-L" ? listing : arg == "-P" ? listEndpoints : serve) = true;
    } else {
      usageError("unknown flag " + arg);
    }
  }
  settings.options.assign(argv + i, argv + argc);
  if (connect) settings.target = *connect;
  if (help) {
    settings.mode = Mode::kHelp;
  } else if (version) {
    settings.mode = Mode::kVersion;
  } else if (serve) {
    settings.mode = Mode::kServe;
  } else if (listEndpoints) {
    settings.mode = Mode::kListEndpoints;
  } else if (connect) {
    settings.mode = listing ? Mode::kRemoteListing : Mode::kRemoteCommand;
  } else if (listing) {
    settings.mode = Mode::kLocalListing;
  } else if (timeout) {
    settings.mode = Mode::kTimeout;
  }
  checkFlags(settings.mode, flags, settings.options);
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
  const orbcam::base::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return std::strerror(errno);
  struct stat status {};
  std::string problem;
  if (::fstat(fd.get(), &status) != 0) {
    problem = std::strerror(errno);
  } else if (!S_ISREG(status.st_mode)) {
    problem = "not a regular file";
  }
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
    std::exit(camdebug::kExitFailed);
  }
  ::setenv("ORBCAM_PROPERTIES", file.c_str(), 1);
  restart(argc, argv);
  std::fprintf(stderr, "camdebug: cannot restart itself: %s\n", std::strerror(errno));
  std::exit(camdebug::kExitFailed);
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
void noteModulesThatDidNotRun(const std::vector<std::string>& options,
                              const std::set<std::string>& ran, bool librariesLoaded) {
  const std::vector<std::string> requested = camdebug::moduleGroupNames(options);
  bool allRan = true;
  for (const std::string& name : requested) allRan = allRan && ran.count(name) != 0;
  if (allRan) return;
  const std::vector<std::string> catalogue = VIVez::catalogueModuleNames();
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

// Reports a guard timeout of `moduleId` with `tag`, as a guard that timed
// out does, and waits up to `wait` for the debuggees it ran.
int reportTimeout(uint32_t moduleId, const std::string& tag, std::chrono::milliseconds wait) {
  const std::string note = camdebug::noteOnTimeoutDump(moduleId);
  if (!note.empty()) std::fprintf(stderr, "%s\n", note.c_str());
  const VIVez::Utils::ULog::ULogGuard::Status status{moduleId, tag.c_str(), "camdebug", 0};
  VIVez::Utils::ULog::ULogGuard::reportTimeout(status);
  if (!camdebug::DemoModules::waitUntilIdle(wait)) {
    std::fprintf(stderr, "camdebug: debuggees still running after %lld ms\n",
                 static_cast<long long>(wait.count()));
  }
  return camdebug::kExitOk;
}

// Runs one debug command here and prints its output.
int runCommand(VIVez::IDebuggeeManager* manager, const Settings& settings) {
  auto printer = std::make_shared<camdebug::StdoutPrinter>();
  const std::weak_ptr<VIVez::IPrinter> watch = printer;
  manager->debug(printer, settings.options);
  noteModulesThatDidNotRun(settings.options, printer->headerNames(), !settings.libraries.empty());
  printer.reset();
  if (!waitForWorkers(watch, settings.wait)) {
    std::fprintf(stderr, "camdebug: debuggees still running after %lld ms\n",
                 static_cast<long long>(settings.wait.count()));
  }
  return camdebug::finishStdout();
}

}  // namespace

int main(int argc, char** argv) {
  // A reader that goes away (| head -1) ends the output quietly, in every
  // mode: writes see EPIPE instead of the signal.
  ::signal(SIGPIPE, SIG_IGN);
  camdebug::checkStdout();
  const Settings settings = parseArguments(argc, argv);
  // The modes that run nothing here.
  switch (settings.mode) {
    case Mode::kHelp: camdebug::writeStdout(kUsage); return camdebug::finishStdout();
    case Mode::kVersion:
      camdebug::writeStdout("camdebug (orbcam-debug) " ORBCAM_DEBUG_VERSION "\n");
      return camdebug::finishStdout();
    case Mode::kListEndpoints: return withStdoutStatus(camdebug::listEndpoints(settings.json));
    case Mode::kRemoteCommand:
    case Mode::kRemoteListing:
      return withStdoutStatus(camdebug::runRemote(settings.target,
                                                  settings.mode == Mode::kRemoteListing,
                                                  settings.options, settings.wait, settings.json));
    case Mode::kCommand:
    case Mode::kTimeout:
    case Mode::kLocalListing:
    case Mode::kServe: break;
  }

  if (settings.properties) reexecWithProperties(*settings.properties, argc, argv);
  using VIVez::Utils::ULog::ULogger;
  if (settings.ulogMode) ULogger::sMode = *settings.ulogMode;
  if (settings.detailsLevel) {
    ULogger::sDetailsLevel = *settings.detailsLevel;
    if (ULogger::sNormalDetailsMask == 0) ULogger::sNormalDetailsMask = 0xFFFFFFFF;
  }

  // A server takes its stop signals with sigwait: they are blocked before a
  // module library can start a thread that would inherit no mask.
  if (settings.mode == Mode::kServe) camdebug::blockStopSignals();
  VIVez::IDebuggeeManager* manager = VIVez::IDebuggeeManager::get();
  std::unique_ptr<camdebug::DemoModules> demo;
  if (settings.libraries.empty()) demo = std::make_unique<camdebug::DemoModules>(manager);
  for (const std::string& library : settings.libraries) {
    if (!loadModuleLibrary(library)) return camdebug::kExitFailed;
  }

  switch (settings.mode) {
    case Mode::kServe: return withStdoutStatus(camdebug::serve(!settings.libraries.empty()));
    case Mode::kLocalListing: return withStdoutStatus(camdebug::listLocal(settings.json));
    case Mode::kTimeout:
      return reportTimeout(settings.timeoutModuleId, settings.timeoutTag, settings.wait);
    default: return runCommand(manager, settings);
  }
}
