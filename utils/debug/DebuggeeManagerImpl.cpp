// Copyright (c) 2026 The orbcam-debug Authors.
//
// The library's one source unit: the registry of debuggees, the debug
// command, the configuration tables, the start-up with the built-in
// debuggee "debug", and the timeout dump.

#include "DebuggeeManagerImpl.h"

#include <orbcam/debug/DebugCatalogue.h>
#include <orbcam/debug/IDebuggeeManager.h>
#include <ulog/ULog.h>
#include <ulog/ULogPrinter.h>
#include <utils/Backtrace.h>
#include <utils/Properties.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <functional>
#include <future>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "AttachTime.h"
#include "CommandForm.h"
#include "DebugLog.h"
#include "DebuggeeHeader.h"

namespace VIVez {

// ---------------------------------------------------------------------------
// Logging

namespace debuglog {

void writeULogLine(Utils::ULog::DetailsType level, const char* format, ...) {
  if ((Utils::ULog::ULogger::sMode & Utils::ULog::kModeULog) == 0) return;
  char line[kULogLineSize] = {};
  va_list args;
  va_start(args, format);
  const int length = std::vsnprintf(line, kULogLineSize, format, args);
  va_end(args);
  if (length < 0) return;
  line[kULogLineSize - 1] = '\0';
  const size_t kept = static_cast<size_t>(length) < kULogLineSize - 1 ? static_cast<size_t>(length)
                                                                      : kULogLineSize - 1;
  Utils::ULog::ULogger* logger = Utils::ULog::ULogger::sULogger;
  if (logger != nullptr) logger->write(kLogModuleId, kLogTag, level, line, kept);
}

}  // namespace debuglog

// ---------------------------------------------------------------------------
// Configuration tables

namespace {

struct CatalogueRow {
  const char* name;
  const char* usage;
};

// The modules that may attach, with their usage texts. The map built from
// this table decides the order in which the help lists them.
constexpr CatalogueRow kCatalogue[] = {
    {"VIVez::IGenericContainerManager",
     "--module VIVez::IGenericContainerManager [options] \n\t\tPrint debug information of "
     "IGenericContainerManager.\n"},
    {"VIVez::IIonDeviceProvider",
     "--module VIVez::IIonDeviceProvider [options] \n\t\tPrint debug information of ion "
     "devices.\n"},
    {"VIVez::IIonImageBufferHeapAllocator",
     "--module VIVez::IIonImageBufferHeapAllocator [options] \n\t\tPrint debug information of "
     "ion image buffer heap allocator.\n"},
    {"VIVez::VIVezFeature::NSFeaturePipe::FeaturePipeDebugee",
     "--module VIVez::VIVezFeature::NSFeaturePipe::FeaturePipeDebugee\n\t\tPrint debug "
     "information of FeaturePipeDebugee (FeaturePipe Node Status).\n"},
    {"VIVez::VIVezFeature::NSFeaturePipe::NSCapture::CaptureFeaturePipe",
     "--module VIVez::VIVezFeature::NSFeaturePipe::NSCapture::CaptureFeaturePipe\n\t\tPrint "
     "debug information of CaptureFeaturePipe.\n"},
    {"VIVez::ULog", "--module VIVez::ULog [options] \n\t\tFlush the buffer in ULog.\n"},
    {"VIVez::v3::IAppStreamManager",
     "--module VIVez::v3::IAppStreamManager [options] \n\t\tPrint debug information of "
     "IAppStreamManager.\n"},
    {"VIVez::v3::IFrameBufferManager",
     "--module VIVez::v3::IFrameBufferManager\n\t\tPrint debug information of "
     "IFrameBufferManager.\n"},
    {"VIVez::v3::IPipelineContextManager",
     "--module VIVez::v3::IPipelineContextManager\n\t\tPrint debug information of "
     "IPipelineContextManager.\n"},
    {"VIVez::v3::IStreamInfoPluginManager",
     "--module VIVez::v3::IStreamInfoPluginManager [options] \n\t\tPrint debug information of "
     "IStreamInfoPluginManager.\n"},
    {"VIVez::v3::IZslProcessor",
     "--module VIVez::v3::IZslProcessor [options]\n\t\tPrint debug information of "
     "IZslProcessor.\n"},
    {"VIVez::v3::pipeline::PipelineBridge", "--module VIVez::v3::pipeline::PipelineBridge\n"},
    {"VIVez::v3::pipeline::model::IPipelineModelSession",
     "--module VIVez::v3::pipeline::model::IPipelineModelSession\n\t\tPrint debug information "
     "of IPipelineModelSession.\n"},
    {"android.hardware.camera.device@3.6::ICameraDevice",
     "--module android.hardware.camera.device@3.6::ICameraDevice \n\t\tPrint debug information "
     "of camera device HAL3.\n"},
    {"debug",
     "--module debug [--backtrace] \n\t\t--backtrace: dump the currnet backtrace of this "
     "process.\n"},
    {"ocam::IImageBufferHeapManager",
     "--module ocam::IImageBufferHeapManager [options] \n\t\tPrint debug information of image "
     "buffer heap.\n"},
};

constexpr const char* kBuiltInProcessNames[] = {
    "/vendor/bin/hw/pixhostd",
    "/system/bin/cameraserver",
    "com.orbanix.camera",
    "com.android.camera2",
};

constexpr const char* kHelpText =
    "\nDebug modules under pixhostd\n\ncommands:\n"
    "   --help                          Print help message\n"
    "   --module <module> [options]     Debug a specified module\n\n"
    "If no command is specified, all attached modules will be invoked.\nlist:";

constexpr const char* kBanner =
    "\n################################################################################";
constexpr const char* kTrailer = "---";
constexpr const char* kDefaultDebuggeeName = "debug";

// The debug process names: written once at library load, by the manager's
// constructor, and read-only afterwards. Never destroyed, as the manager:
// a late worker may read them while the process exits. Defined before the
// manager so that it is built before it.
std::set<std::string>& gDebugProcessNames = *new std::set<std::string>;

// Whether the process-wide manager may be used: false before its
// construction and again from its closing at exit, so that cookies released
// later by modules do not reach a closed registry. Constant initialized;
// never destroyed.
std::atomic<bool> gManagerAlive{false};

void initializeDebugProcessNames() {
  std::set<std::string> names(std::begin(kBuiltInProcessNames), std::end(kBuiltInProcessNames));
  char value[kProcessNamesValueSize] = {};
  Utils::Properties::property_get(kProcessNamesProperty, value, nullptr);
  value[kProcessNamesValueSize - 1] = '\0';
  splitDebugProcessNames(value, &names);

  std::string text;
  for (const std::string& name : names) {
    text += " \"";
    text += name;
    text += "\"";
  }
  ORBCAM_LOG_DEBUG("%s", "initializeDebugProcessNames", text.c_str());
  gDebugProcessNames = std::move(names);
}

}  // namespace

// The tables built on first use below are never destroyed: a late worker
// may attach, or print the help, while the process exits.
const std::map<std::string, std::string>& getDebuggableMap() {
  static const std::map<std::string, std::string>& sCatalogue = *[] {
    auto* catalogue = new std::map<std::string, std::string>;
    for (const CatalogueRow& row : kCatalogue) catalogue->emplace(row.name, row.usage);
    return catalogue;
  }();
  return sCatalogue;
}

std::vector<std::string> catalogueModuleNames() {
  std::vector<std::string> names;
  names.reserve(getDebuggableMap().size());
  for (const auto& row : getDebuggableMap()) names.push_back(row.first);
  return names;
}

bool isCatalogued(const std::string& name) {
  // The catalogue's keys by length first: most lengths occur once, so a
  // lookup costs a few integer compares and about one memcmp, where the
  // ordered map would compare strings sharing the "VIVez::" prefix.
  static const std::vector<std::string_view>& sKeys = *[] {
    auto* keys = new std::vector<std::string_view>;
    for (const auto& row : getDebuggableMap()) keys->emplace_back(row.first);
    return keys;
  }();
  for (const std::string_view key : sKeys) {
    if (key.size() == name.size() && std::memcmp(key.data(), name.data(), key.size()) == 0) {
      return true;
    }
  }
  return false;
}

const std::string& getDebugHelpText() {
  static const std::string& sHelpText = *new std::string(kHelpText);
  return sHelpText;
}

void splitDebugProcessNames(const char* value, std::set<std::string>* names) {
  if (value == nullptr || names == nullptr || *value == '\0') return;
  const char* position = value;
  while (true) {
    const char* blank = std::strchr(position, ' ');
    if (blank == nullptr) {
      names->emplace(position);
      return;
    }
    names->emplace(position, static_cast<size_t>(blank - position));
    position = blank + 1;
    if (*position == '\0') return;
  }
}

// ---------------------------------------------------------------------------
// The process-wide manager

namespace {

// The process-wide manager, built at library load. Never destroyed: a worker
// of an overrunning debuggee may still call it while the process exits, after
// static destruction has passed it. gManagerCloser closes it instead, at the
// point of static destruction where it would have been destroyed.
DebuggeeManagerImpl& gManager = *new DebuggeeManagerImpl;

struct ManagerCloser {
  ManagerCloser() = default;
  ManagerCloser(const ManagerCloser&) = delete;
  ManagerCloser& operator=(const ManagerCloser&) = delete;
  ~ManagerCloser() { gManager.close(); }
};
ManagerCloser gManagerCloser;

}  // namespace

DebuggeeManagerImpl::DebuggeeManagerImpl() {
  initializeDebugProcessNames();
  gManagerAlive.store(true, std::memory_order_release);
}

DebuggeeManagerImpl::~DebuggeeManagerImpl() {
  close();
}

void DebuggeeManagerImpl::close() {
  if (this == &gManager) gManagerAlive.store(false, std::memory_order_release);
  // Logged as the manager's destruction, which this stands for.
  try {
    ORBCAM_LOG_DEBUG("%p", "~DebuggeeManagerImpl", static_cast<void*>(this));
  } catch (...) {
  }
  mTimeoutDump.reset();
  // Workers of overrunning debuggees may still be running while the process
  // exits, and may attach, detach or take snapshots meanwhile: the lists are
  // emptied under the lock, and closed, so that every later use finds them
  // empty. The entries are freed after the lock.
  CookieList removed;
  {
    std::lock_guard<std::mutex> lock(mLock);
    mClosed = true;
    removed.splice(removed.end(), mCookieListM1);
    removed.splice(removed.end(), mCookieList0);
    removed.splice(removed.end(), mCookieList1);
    mGeneration.fetch_add(1, std::memory_order_release);
  }
}

// ---------------------------------------------------------------------------
// Registry

DebuggeeManagerImpl::Cookie::Cookie(int32_t priority, std::weak_ptr<IDebuggee> debuggee)
    : mAttachSeconds(0),
      mAttachNanoseconds(0),
      mPriority(priority),
      mDebuggee(std::move(debuggee)) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  mAttachSeconds = now.tv_sec;
  mAttachNanoseconds = now.tv_nsec;
}

DebuggeeManagerImpl::Cookie::~Cookie() {
  // A cookie that never reached a list has nothing to detach; this also
  // keeps a cookie dropped inside the start-up away from the start-up guard.
  if (!mPosition.has_value() || !gManagerAlive.load(std::memory_order_acquire)) return;
  try {
    startedInstance().detach(this);
  } catch (...) {
    // The start-up may throw anything; a destructor lets nothing out, not
    // even from the warning itself.
    try {
      ORBCAM_LOG_WARNING("detach in Cookie::~Cookie() throws exception", "~Cookie");
    } catch (...) {
    }
  }
}

DebuggeeManagerImpl::CookieList* DebuggeeManagerImpl::getCookieListLocked(int32_t priority) {
  switch (priority) {
    case 1: return &mCookieList1;
    case 0: return &mCookieList0;
    case -1: return &mCookieListM1;
    default:
      ORBCAM_LOG_ERROR("priority %d out of range", "getCookieListLocked", priority);
      return nullptr;
  }
}

std::shared_ptr<IDebuggeeCookie> DebuggeeManagerImpl::attach(std::shared_ptr<IDebuggee> debuggee,
                                                             int32_t priority) {
  if (!debuggee) {
    ORBCAM_LOG_ERROR("bad debuggee: null", "attach");
    return nullptr;
  }
  std::string name = debuggee->debuggeeName();
  if (!isCatalogued(name)) {
    ORBCAM_LOG_ERROR("bad debuggee: \"%s\" not defined", "attach", name.c_str());
    return nullptr;
  }
  if (priority < -1 || priority > 1) {
    ORBCAM_LOG_ERROR("debuggee \"%s\": priority %d out of range", "attach", name.c_str(), priority);
    return nullptr;
  }

  auto cookie = std::make_shared<Cookie>(priority, debuggee);
  // The entry is built outside the lock and spliced in under it.
  CookieList entry;
  entry.emplace_back(CookieEntry{std::move(name), cookie});
  {
    std::lock_guard<std::mutex> lock(mLock);
    if (mClosed) return nullptr;
    CookieList* list = getCookieListLocked(priority);
    if (list == nullptr) return nullptr;
    list->splice(list->end(), entry);
    cookie->mPosition = std::prev(list->end());
    mGeneration.fetch_add(1, std::memory_order_release);
  }
  return cookie;
}

void DebuggeeManagerImpl::detach(std::shared_ptr<IDebuggeeCookie> cookie) {
  if (!cookie) {
    ORBCAM_LOG_ERROR("bad cookie: null", "detach");
    return;
  }
  auto* own = dynamic_cast<Cookie*>(cookie.get());
  if (own == nullptr) {
    ORBCAM_LOG_ERROR("bad cookie: not made by attach", "detach");
    return;
  }
  detach(own);
}

void DebuggeeManagerImpl::detach(Cookie* cookie) {
  if (cookie == nullptr) return;
  // The entry is unlinked under the lock and freed after it.
  CookieList removed;
  std::lock_guard<std::mutex> lock(mLock);
  if (mClosed) return;
  CookieList* list = getCookieListLocked(cookie->mPriority);
  if (list == nullptr) return;
  if (!cookie->mPosition.has_value() || *cookie->mPosition == list->end()) return;
  removed.splice(removed.end(), *list, *cookie->mPosition);
  cookie->mPosition = list->end();
  mGeneration.fetch_add(1, std::memory_order_release);
}

DebuggeeManagerImpl::CookieList DebuggeeManagerImpl::getCookieList() {
  uint64_t generation = 0;
  return getCookieList(&generation);
}

DebuggeeManagerImpl::CookieList DebuggeeManagerImpl::getCookieList(uint64_t* generation) {
  CookieList snapshot;
  std::lock_guard<std::mutex> lock(mLock);
  *generation = mGeneration.load(std::memory_order_relaxed);
  if (mClosed) return snapshot;
  for (const CookieList* list : {&mCookieList1, &mCookieList0, &mCookieListM1}) {
    for (const CookieEntry& entry : *list) snapshot.push_back(entry);
  }
  return snapshot;
}

std::set<std::string> DebuggeeManagerImpl::getDebugProcessNames() const {
  return gDebugProcessNames;
}

}  // namespace VIVez

// ---------------------------------------------------------------------------
// The debug command

namespace VIVez {

namespace {

// What one worker needs. Moved into the worker's body and released there, on
// the worker thread, however the debuggee's debug() ends.
struct WorkerRefs {
  std::shared_ptr<IDebuggee> debuggee;
  std::shared_ptr<IPrinter> printer;
  std::shared_ptr<const std::vector<std::string>> options;
};

// Starts `task` on a detached thread. A thread that cannot be created is
// reported as std::system_error with the errno in the generic category and
// the same text under every standard library (libstdc++ reports the generic
// category, libc++ the system category and a text of its own).
void startWorker(std::packaged_task<void()> task) {
  try {
    std::thread(std::move(task)).detach();
  } catch (const std::system_error& error) {
    std::error_code code = error.code();
    if (code.category() == std::system_category()) {
      code = std::error_code(code.value(), std::generic_category());
    }
    throw std::system_error(code, "cannot start a worker thread");
  }
}

bool sameName(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

void DebuggeeManagerImpl::invokeDebuggees(const std::shared_ptr<IPrinter>& printer,
                                          CookieList& snapshot,
                                          const std::vector<std::string>& options,
                                          const std::string* moduleName,
                                          const ICancellable* cancel) {
  auto sharedOptions = std::make_shared<const std::vector<std::string>>(options);
  for (auto entry = snapshot.begin(); entry != snapshot.end();) {
    const auto next = std::next(entry);
    if (moduleName != nullptr && !sameName(entry->name, *moduleName)) {
      entry = next;
      continue;
    }
    if (cancel != nullptr && cancel->cancelled()) return;
    std::shared_ptr<Cookie> cookie = entry->cookie.lock();
    if (!cookie) {
      ORBCAM_LOG_WARNING("dead cookie: %s", "operator()", entry->name.c_str());
      snapshot.erase(entry);
      entry = next;
      continue;
    }
    std::shared_ptr<IDebuggee> debuggee = cookie->debuggee();
    if (!debuggee) {
      ORBCAM_LOG_WARNING("dead debuggee: %s", "operator()", entry->name.c_str());
      snapshot.erase(entry);
      entry = next;
      continue;  // `cookie` is released here, before the next entry
    }

    if (printer) {
      char timeText[kAttachTimeTextSize] = {};
      formatAttachTime(cookie->attachSeconds(), cookie->attachNanoseconds(), timeText);
      printer->printLine(kBanner);
      printer->printFormatLine(ORBCAM_DEBUGGEE_HEADER_FORMAT, timeText, cookie->priority(),
                               entry->name.c_str());
    }

    std::packaged_task<void()> task(
        [refs = WorkerRefs{debuggee, printer, sharedOptions}]() mutable {
          const WorkerRefs held = std::move(refs);
          held.debuggee->debug(held.printer.get(), *held.options);
        });
    std::future<void> done = task.get_future();
    startWorker(std::move(task));

    if (done.wait_for(kDebuggeeWait) == std::future_status::timeout && printer) {
      printer->printFormatLine("debug() timeout...(%s)", entry->name.c_str());
    }
    entry = next;
  }
}

void DebuggeeManagerImpl::debug(std::shared_ptr<IPrinter> printer,
                                const std::vector<std::string>& options) {
  ORBCAM_LOG_DEBUG("#options:%zu", "debug", options.size());
  const auto* cancel = dynamic_cast<const ICancellable*>(printer.get());
  switch (commandForm(options)) {
    case CommandForm::kEveryDebuggeeOfProcess:
      if (getDebugProcessNames().count(options[1]) == 0) break;
      [[fallthrough]];
    case CommandForm::kEveryDebuggee: {
      CookieList snapshot = getCookieList();
      invokeDebuggees(printer, snapshot, options, nullptr, cancel);
      break;
    }
    case CommandForm::kSteps: {
      // One snapshot serves the module groups as long as the registry stays
      // as it was when it was taken, and no group removed a dead entry from
      // it: it is then what a fresh snapshot would be, without a copy of the
      // registry under its lock for each group.
      CookieList snapshot;
      uint64_t taken = 0;
      bool fresh = false;
      for (const CommandStep& step : commandSteps(options)) {
        if (step.help) {
          const std::string& help = getDebugHelpText();
          if (printer) {
            printer->printLine(help.c_str());
            for (const auto& row : getDebuggableMap()) {
              printer->printFormatLine("   %s", row.second.c_str());
            }
          }
          break;
        }
        const std::vector<std::string> subOptions(
            options.begin() + static_cast<ptrdiff_t>(step.begin),
            options.begin() + static_cast<ptrdiff_t>(step.end));
        if (!fresh || generation() != taken) snapshot = getCookieList(&taken);
        const size_t entries = snapshot.size();
        invokeDebuggees(printer, snapshot, subOptions, &options[step.name], cancel);
        fresh = snapshot.size() == entries;
      }
      break;
    }
  }

  if (printer) printer->printLine(kTrailer);
}

// ---------------------------------------------------------------------------
// The timeout dump

void DebuggeeManagerImpl::init() {
  auto dump = std::make_shared<TimeoutDump>();
  std::shared_ptr<TimeoutDump> previous = std::exchange(mTimeoutDump, dump);
  Utils::ULog::ULogGuard::registerFinalizer(std::move(dump));
}

TimeoutDump::~TimeoutDump() = default;

void TimeoutDump::onTimeout(const Utils::ULog::ULogGuard::Status& status) {
  // A guard may still fire while the process exits, after the manager is gone.
  if (!gManagerAlive.load(std::memory_order_acquire)) return;
  DebuggeeManagerImpl& manager = DebuggeeManagerImpl::startedInstance();
  std::shared_ptr<IPrinter> printer = std::make_shared<Utils::ULog::ULogPrinter>(
      status.moduleId, status.tag, Utils::ULog::DETAILS_DEBUG_MORE, nullptr, false);
  const std::vector<std::string> noOptions;
  manager.debug(std::move(printer), noOptions);
}

// ---------------------------------------------------------------------------
// The built-in debuggee and the start-up

namespace {

// The module "debug": prints the backtrace of the process on "--backtrace",
// and for a dump-engine request that names a debug process.
//
// Thread-safe: debug() changes nothing and may run on several threads at
// once. The cookie is replaced only by initializeDefaultDebuggee().
class DefaultDebuggee final : public IDebuggee {
 public:
  using Command = std::function<void(IPrinter*)>;

  DefaultDebuggee() : mCommands{{"--backtrace", &printBacktrace}}, mName(kDefaultDebuggeeName) {}

  ~DefaultDebuggee() override {
    // The cookie goes first: releasing it detaches this debuggee.
    mCookie.reset();
  }

  std::string debuggeeName() const override { return mName; }

  void debug(IPrinter* printer, const std::vector<std::string>& options) override {
    if (printer == nullptr) return;
    std::string processName;
    std::string dumpType;
    bool ranCommand = false;
    for (size_t i = 0; i < options.size();) {
      if (options[i] == "--pname" && i + 1 < options.size()) {
        processName = options[i + 1];
        i += 2;
      } else if (options[i] == "--qxr" && i + 1 < options.size()) {
        dumpType = options[i + 1];
        i += 2;
      } else {
        const auto command = mCommands.find(options[i]);
        if (command != mCommands.end()) {
          command->second(printer);
          ranCommand = true;
        }
        ++i;
      }
    }
    if (ranCommand) return;

    for (const auto& command : mCommands) {
      if (command.first == "--backtrace") {
        if (dumpType != "QX_MANUAL" && dumpType != "QX_ANR") continue;
        if (IDebuggeeManager::get()->getDebugProcessNames().count(processName) == 0) continue;
      }
      command.second(printer);
    }
  }

  // Keeps `cookie` and releases the one kept before.
  void replaceCookie(std::shared_ptr<IDebuggeeCookie> cookie) { mCookie = std::move(cookie); }

 private:
  static void printBacktrace(IPrinter* printer) {
    std::vector<std::string> lines;
    Utils::Backtrace::unwindCurProcessBT_Vector(&lines);
    for (const std::string& line : lines) printer->printLine(line.c_str());
  }

  const std::unordered_map<std::string, Command> mCommands;
  const std::string mName;
  std::shared_ptr<IDebuggeeCookie> mCookie;
};

}  // namespace

DebuggeeManagerImpl& DebuggeeManagerImpl::startedInstance() {
  // A start-up that throws leaves the static uninitialized, so the next use
  // runs it again; one that returns, with either result, is final.
  static const bool sStartedUp = (initializeDefaultDebuggee(&gManager), true);
  static_cast<void>(sStartedUp);
  return gManager;
}

DebuggeeManagerImpl& DebuggeeManagerImpl::unstartedInstance() {
  return gManager;
}

IDebuggeeManager* IDebuggeeManager::get() {
  return &DebuggeeManagerImpl::startedInstance();
}

IPrinter::~IPrinter() = default;
ICancellable::~ICancellable() = default;

std::vector<AttachedDebuggee> listAttachedDebuggees() {
  // The snapshot is copied under the lock; the cookies are read after it.
  const DebuggeeManagerImpl::CookieList snapshot =
      DebuggeeManagerImpl::startedInstance().getCookieList();
  std::vector<AttachedDebuggee> attached;
  attached.reserve(snapshot.size());
  for (const DebuggeeManagerImpl::CookieEntry& entry : snapshot) {
    const std::shared_ptr<DebuggeeManagerImpl::Cookie> cookie = entry.cookie.lock();
    if (!cookie || !cookie->debuggee()) continue;
    AttachedDebuggee row;
    row.priority = cookie->priority();
    row.name = entry.name;
    row.attachSeconds = cookie->attachSeconds();
    row.attachNanoseconds = cookie->attachNanoseconds();
    attached.push_back(std::move(row));
  }
  return attached;
}

}  // namespace VIVez

bool initializeDefaultDebuggee(VIVez::IDebuggeeManager* manager) {
  if (manager == nullptr) return false;
  try {
    manager->init();
    static const std::shared_ptr<VIVez::DefaultDebuggee> sDefaultDebuggee =
        std::make_shared<VIVez::DefaultDebuggee>();
    if (!sDefaultDebuggee) return false;
    std::shared_ptr<VIVez::IDebuggeeCookie> cookie = manager->attach(sDefaultDebuggee, -1);
    sDefaultDebuggee->replaceCookie(std::move(cookie));
    return true;
  } catch (const std::exception&) {
    ORBCAM_LOG_WARNING("initializeDefaultDebuggee() throws exception", "initializeDefaultDebuggee");
    return false;
  }
}
