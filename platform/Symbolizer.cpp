// Copyright (c) 2026 The orbcam-debug Authors.

#include "Symbolizer.h"

#include <cxxabi.h>
#include <dwarf.h>
#include <elfutils/libdwfl.h>
#include <fcntl.h>
#include <link.h>
#include <malloc.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <unordered_map>

namespace orbcam::platform {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kDefaultDebugDirectory = "/usr/lib/debug/.build-id";
constexpr const char* kReaperName = "backtrace-idle";
constexpr const char* kReplacedMark = " (unloaded or replaced since the capture)";

// Read by findDebuginfo(), which libdwfl calls while the symbolizer's mutex
// is held; written under that mutex.
std::string gDebugDirectory = kDefaultDebugDirectory;

// Appends `byte` to `text` as two lower-case hex digits.
void appendHex(std::string* text, unsigned char byte) {
  constexpr const char* kDigits = "0123456789abcdef";
  *text += kDigits[byte >> 4];
  *text += kDigits[byte & 0xf];
}

// Appends " (BuildId: <hex>)" for the `length` bytes at `bits`.
void appendBuildId(std::string* line, const unsigned char* bits, size_t length) {
  *line += " (BuildId: ";
  for (size_t i = 0; i < length; ++i) appendHex(line, bits[i]);
  *line += ')';
}

// The build id that the loaded image of `object` carries, as a frame line
// ends with it; empty without one.
std::string recordedBuildId(const LoadedObject& object) {
  std::string text;
  if (!object.buildId.empty()) {
    appendBuildId(&text, reinterpret_cast<const unsigned char*>(object.buildId.data()),
                  object.buildId.size());
  }
  return text;
}

// Separate debug files, from the local build-id directory only. The
// standard search would fall back on the debuginfod client, which loads a
// network stack into the process in the middle of a backtrace (and fetches
// from servers when DEBUGINFOD_URLS is set).
int findDebuginfo(Dwfl_Module* module, void** /*userdata*/, const char* /*moduleName*/,
                  Dwarf_Addr /*base*/, const char* /*fileName*/, const char* /*debuglinkFile*/,
                  GElf_Word /*debuglinkCrc*/, char** /*debuginfoFileName*/) {
  const unsigned char* bits = nullptr;
  GElf_Addr vaddr{};
  const int length = dwfl_module_build_id(module, &bits, &vaddr);
  if (length < 2) return -1;
  // Called by libdwfl, whose code is not to be unwound through: without
  // memory for the path, there is no debug file.
  try {
    std::string path = gDebugDirectory + "/";
    for (int i = 0; i < length; ++i) {
      appendHex(&path, bits[i]);
      if (i == 0) path += '/';
    }
    path += ".debug";
    return ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } catch (const std::bad_alloc&) {
    return -1;
  }
}

char* gDebuginfoPath = nullptr;

const Dwfl_Callbacks kCallbacks = {
    dwfl_linux_proc_find_elf,
    findDebuginfo,
    nullptr,
    &gDebuginfoPath,
};

// The compilation unit of `module` that covers `lookup`, with its bias in
// `bias`: through .debug_aranges where there is one, and else by the units'
// own address ranges (clang writes no .debug_aranges unless asked to, and
// libdw then finds no unit by address). Null where no unit covers it.
Dwarf_Die* unitCovering(Dwfl_Module* module, Dwarf_Addr lookup, Dwarf_Addr* bias) {
  if (Dwarf_Die* unit = dwfl_module_addrdie(module, lookup, bias)) return unit;
  for (Dwarf_Die* unit = dwfl_module_nextcu(module, nullptr, bias); unit != nullptr;
       unit = dwfl_module_nextcu(module, unit, bias)) {
    if (dwarf_haspc(unit, lookup - *bias) > 0) return unit;
  }
  return nullptr;
}

std::string demangle(const char* name) {
  int status = -1;
  // Freed also when the copy runs out of memory.
  const std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
  return status == 0 && demangled != nullptr ? demangled.get() : name;
}

std::string baseName(std::string path) {
  constexpr const char kDeleted[] = " (deleted)";
  const size_t suffix = sizeof(kDeleted) - 1;
  if (path.size() > suffix && path.compare(path.size() - suffix, suffix, kDeleted) == 0) {
    path.resize(path.size() - suffix);
  }
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string offsetLine(uintptr_t offset, const std::string& module) {
  char text[40];
  std::snprintf(text, sizeof(text), "pc 0x%016" PRIxPTR " ", offset);
  return text + module;
}

// The function of a subprogram or inlined call, as its linkage name says
// (demangled), else its plain name.
std::string functionOf(Dwarf_Die* die) {
  Dwarf_Attribute attribute;
  const char* linkage = dwarf_formstring(dwarf_attr_integrate(die, DW_AT_linkage_name, &attribute));
  if (linkage == nullptr) {
    linkage = dwarf_formstring(dwarf_attr_integrate(die, DW_AT_MIPS_linkage_name, &attribute));
  }
  if (linkage != nullptr) return demangle(linkage);
  const char* name = dwarf_formstring(dwarf_attr_integrate(die, DW_AT_name, &attribute));
  return name != nullptr ? name : "??";
}

struct SourceLine {
  std::string file;
  int line = 0;
};

std::string sourceText(const SourceLine& source) {
  if (source.file.empty() || source.line <= 0) return "";
  return " [" + source.file + ":" + std::to_string(source.line) + "]";
}

struct InlinedCall {
  std::string function;
  SourceLine call;  // where the function it is inlined into calls it
};

// The calls inlined at `address` (an address of the unit), innermost first.
std::vector<InlinedCall> inlinedCalls(Dwarf_Die* unit, Dwarf_Addr address) {
  std::vector<InlinedCall> calls;
  // The innermost scope at the address is found by address; its physical
  // parents then (by address, libdw would go on with the scopes of the
  // abstract function of an inlined call, not the function it is in).
  Dwarf_Die* byAddress = nullptr;
  const int found = dwarf_getscopes(unit, address, &byAddress);
  Dwarf_Die* scopes = nullptr;
  int count = 0;
  for (int i = 0; i < found; ++i) {
    const int tag = dwarf_tag(&byAddress[i]);
    if (tag == DW_TAG_inlined_subroutine) {
      count = dwarf_getscopes_die(&byAddress[i], &scopes);
      break;
    }
    if (tag == DW_TAG_subprogram) break;
  }
  std::free(byAddress);
  Dwarf_Files* files = nullptr;
  size_t fileCount{};
  const bool haveFiles = dwarf_getsrcfiles(unit, &files, &fileCount) == 0;
  for (int i = 0; i < count; ++i) {
    const int tag = dwarf_tag(&scopes[i]);
    if (tag == DW_TAG_subprogram) break;
    if (tag != DW_TAG_inlined_subroutine) continue;
    InlinedCall call;
    call.function = functionOf(&scopes[i]);
    Dwarf_Attribute attribute;
    Dwarf_Word value{};
    if (haveFiles &&
        dwarf_formudata(dwarf_attr(&scopes[i], DW_AT_call_file, &attribute), &value) == 0 &&
        value < fileCount) {
      const char* file = dwarf_filesrc(files, value, nullptr, nullptr);
      if (file != nullptr) call.call.file = file;
    }
    if (dwarf_formudata(dwarf_attr(&scopes[i], DW_AT_call_line, &attribute), &value) == 0) {
      call.call.line = static_cast<int>(value);
    }
    calls.push_back(std::move(call));
  }
  std::free(scopes);
  return calls;
}

// The process's modules, as libdwfl knows them. Never destroyed: a thread
// may take a backtrace while the process exits.
class Symbolizer {
 public:
  static Symbolizer& instance() {
    static auto* const sInstance = new Symbolizer();
    return *sInstance;
  }

  size_t appendLines(const ThreadStack& stack, const LoadedObjects& objects,
                     Clock::time_point deadline, std::vector<std::string>* lines) {
    const std::lock_guard<std::mutex> lock(mMutex);
    bool reported = false;
    const LoaderCounters counters = loaderCounters();
    if (mDwfl == nullptr || !(counters == mCounters)) {
      reportLocked();
      mCounters = counters;
      reported = true;
    }
    // The objects loaded now, read once, when a frame's module differs
    // from the one captured.
    std::optional<LoadedObjects> current;
    size_t bare = 0;
    for (size_t i = 0; i < stack.pcs.size(); ++i) {
      const uintptr_t pc = stack.pcs[i];
      const bool exact = i < stack.exact.size() && stack.exact[i];
      char number[16];
      std::snprintf(number, sizeof(number), "#%02d ", static_cast<int>(i));
      // A return address belongs to the call before it.
      const uintptr_t lookup = exact || pc == 0 ? pc : pc - 1;
      const LoadedObject* object = objects.find(lookup);
      if (object == nullptr) {
        lines->push_back(number + offsetLine(pc, "<unknown>"));
        continue;
      }
      if (object->changedDuringCapture) {
        lines->push_back(number + offsetLine(pc - object->start, object->path) + kReplacedMark);
        continue;
      }
      const uint64_t key = (static_cast<uint64_t>(pc) << 1) | (exact ? 1 : 0);
      auto cached = mCache.find(key);
      // An entry without a module is an object that libdwfl does not know.
      if (cached == mCache.end() ||
          (cached->second.module != nullptr && !matchesLocked(*object, cached->second.module))) {
        if (Clock::now() >= deadline) {
          lines->push_back(number +
                           offsetLine(pc - object->start, mappedNameLocked(*object, lookup)));
          ++bare;
          continue;
        }
        Dwfl_Module* module = moduleAtLocked(lookup);
        if (!matchesLocked(*object, module) && !reported) {
          reportLocked();
          reported = true;
          module = moduleAtLocked(lookup);
        }
        if (!matchesLocked(*object, module)) {
          if (!current) current = loadedObjects();
          const LoadedObject* now = current->find(lookup);
          const bool stayed = now != nullptr && now->start == object->start &&
                              now->path == object->path && now->buildId == object->buildId;
          if (!stayed) {
            lines->push_back(number + offsetLine(pc - object->start, object->path) + kReplacedMark);
            continue;
          }
          // Still there, but unknown to libdwfl: bare, as an object whose
          // file cannot be read, and kept so that the next backtraces do not
          // read the module list again for it.
          module = nullptr;
        }
        if (mCache.size() >= kCachedFrames) mCache.clear();
        ++mDescribed;
        std::vector<std::string> described =
            module != nullptr
                ? describeLocked(pc, lookup, module, *object)
                : std::vector<std::string>{offsetLine(pc - object->start, object->path) +
                                           recordedBuildId(*object)};
        cached = mCache.insert_or_assign(key, Entry{module, std::move(described)}).first;
      }
      for (const std::string& line : cached->second.lines) lines->push_back(number + line);
    }
    return bare;
  }

  // The thread that gives the state back is started here, before the
  // capture, so that the backtrace lists it as it lists every other.
  void begin() {
    const std::lock_guard<std::mutex> lock(mIdleMutex);
    ++mUsers;
    if (mReaperRunning && mReaperPid == ::getpid()) return;
    if (mReaperPid != 0 && mReaperPid != ::getpid()) {
      // A forked child: the waits of the parent's threads are recorded in
      // the condition variables, and no thread here will ever leave them; a
      // notification would wait for those waiters for ever.
      new (&mIdleChanged) std::condition_variable();
      new (&mJobChanged) std::condition_variable();
      mJob = nullptr;
    }
    try {
      std::thread([this] { reap(); }).detach();
      mReaperRunning = true;
      mReaperPid = ::getpid();
    } catch (...) {
      // No thread now: the state stays until a later backtrace starts one.
    }
  }

  void end() {
    const std::lock_guard<std::mutex> lock(mIdleMutex);
    --mUsers;
    mLastUse = Clock::now();
    mIdleChanged.notify_all();
  }

  // Runs `work` on the state's own thread, whose heap and stack go with it
  // when the state is given back; on this thread where there is none.
  void run(const std::function<void()>& work) {
    std::unique_lock<std::mutex> lock(mIdleMutex);
    if (!mReaperRunning || mReaperPid != ::getpid()) {
      lock.unlock();
      work();
      return;
    }
    Job job{&work};
    mJobChanged.wait(lock, [this] { return mJob == nullptr; });
    mJob = &job;
    mIdleChanged.notify_all();
    mJobChanged.wait(lock, [&job] { return job.done; });
    mJob = nullptr;
    mJobChanged.notify_all();
    lock.unlock();
    if (job.failure) std::rethrow_exception(job.failure);
  }

  SymbolizerStats stats() {
    const std::lock_guard<std::mutex> lock(mMutex);
    SymbolizerStats stats;
    stats.reports = mReports;
    stats.described = mDescribed;
    stats.releases = mReleases;
    stats.holdsState = mDwfl != nullptr;
    return stats;
  }

  void setIdle(std::chrono::milliseconds idle) {
    const std::lock_guard<std::mutex> lock(mIdleMutex);
    mIdle = idle.count() > 0 ? idle : std::chrono::milliseconds(kIdleRelease);
    mIdleChanged.notify_all();
  }

  void setDebugDirectory(const std::string& directory) {
    const std::lock_guard<std::mutex> lock(mMutex);
    gDebugDirectory = directory.empty() ? kDefaultDebugDirectory : directory;
    releaseLocked();
  }

 private:
  // Work handed to the state's thread.
  struct Job {
    const std::function<void()>* work;
    bool started = false;
    bool done = false;
    std::exception_ptr failure{};
  };

  struct Entry {
    Dwfl_Module* module;
    std::vector<std::string> lines;  // each after "#NN "
  };

  Symbolizer() = default;

  // Waits until no backtrace has been taken for the idle time, then gives
  // the state back. One such thread at a time, while state may be held.
  void reap() {
    pthread_setname_np(pthread_self(), kReaperName);
    std::unique_lock<std::mutex> lock(mIdleMutex);
    for (;;) {
      if (mJob != nullptr && !mJob->started) {
        Job* job = mJob;
        job->started = true;
        lock.unlock();
        try {
          (*job->work)();
        } catch (...) {
          job->failure = std::current_exception();
        }
        lock.lock();
        job->done = true;
        mJobChanged.notify_all();
        continue;
      }
      const Clock::time_point due = mLastUse + mIdle;
      if (mUsers == 0 && Clock::now() >= due) break;
      if (mUsers > 0) {
        mIdleChanged.wait(lock);
      } else {
        mIdleChanged.wait_until(lock, due);
      }
    }
    // Under mIdleMutex, so that no backtrace starts meanwhile.
    {
      const std::lock_guard<std::mutex> stateLock(mMutex);
      releaseLocked();
    }
    releaseCaptureStorage();
    // The freed heap goes back to the system, not only to the allocator.
    ::malloc_trim(0);
    {
      const std::lock_guard<std::mutex> stateLock(mMutex);
      ++mReleases;
    }
    mReaperRunning = false;
  }

  // REQUIRES: mMutex held.
  void releaseLocked() {
    if (mDwfl == nullptr) return;
    dwfl_end(mDwfl);
    mDwfl = nullptr;
    std::unordered_map<uint64_t, Entry>().swap(mCache);
  }

  // REQUIRES: mMutex held.
  Dwfl_Module* moduleAtLocked(uintptr_t address) {
    return mDwfl != nullptr ? dwfl_addrmodule(mDwfl, address) : nullptr;
  }

  // REQUIRES: mMutex held.
  // The name of `object` as the mappings give it, " (deleted)" and all,
  // where libdwfl holds a module of its file at its start; else the
  // loader's. Reads no file.
  std::string mappedNameLocked(const LoadedObject& object, uintptr_t address) {
    Dwfl_Module* module = moduleAtLocked(address);
    if (module == nullptr) return object.path;
    Dwarf_Addr start{};
    const char* name =
        dwfl_module_info(module, nullptr, &start, nullptr, nullptr, nullptr, nullptr, nullptr);
    if (name == nullptr || start != object.start || baseName(name) != baseName(object.path)) {
      return object.path;
    }
    return name;
  }

  // REQUIRES: mMutex held.
  void reportLocked() {
    mCache.clear();
    ++mReports;
    if (mDwfl == nullptr) mDwfl = dwfl_begin(&kCallbacks);
    if (mDwfl == nullptr) return;
    // Modules still mapped are kept, with what was read of them; the others
    // are dropped by dwfl_report_end().
    dwfl_report_begin(mDwfl);
    dwfl_linux_proc_report(mDwfl, ::getpid());
    dwfl_report_end(mDwfl, nullptr, nullptr);
  }

  // REQUIRES: mMutex held.
  // Whether `module` is the object captured: the same build id where both
  // have one, else the same start and file name.
  static bool matchesLocked(const LoadedObject& object, Dwfl_Module* module) {
    if (module == nullptr) return false;
    Dwarf_Addr start{};
    const char* name =
        dwfl_module_info(module, nullptr, &start, nullptr, nullptr, nullptr, nullptr, nullptr);
    Dwarf_Addr bias{};
    dwfl_module_getelf(module, &bias);  // the build id is read with the file
    const unsigned char* bits = nullptr;
    GElf_Addr vaddr{};
    const int length = dwfl_module_build_id(module, &bits, &vaddr);
    if (length > 0 && !object.buildId.empty()) {
      return static_cast<size_t>(length) == object.buildId.size() &&
             std::memcmp(bits, object.buildId.data(), object.buildId.size()) == 0;
    }
    if (start != object.start || name == nullptr) return false;
    return name[0] == '[' || baseName(name) == baseName(object.path);
  }

  // REQUIRES: mMutex held.
  // The frame's lines after their number: one per inlined call, then the
  // physical frame. `object` is what the capture recorded of the module.
  static std::vector<std::string> describeLocked(uintptr_t pc, uintptr_t lookup,
                                                 Dwfl_Module* module, const LoadedObject& object) {
    Dwarf_Addr low{};
    const char* path =
        dwfl_module_info(module, nullptr, &low, nullptr, nullptr, nullptr, nullptr, nullptr);
    std::string line = offsetLine(static_cast<uintptr_t>(pc - low), path != nullptr ? path : "");

    char text[64];
    GElf_Off offset{};
    GElf_Sym symbol{};
    const char* name =
        dwfl_module_addrinfo(module, lookup, &offset, &symbol, nullptr, nullptr, nullptr);
    if (name != nullptr && name[0] != '\0') {
      std::snprintf(text, sizeof(text), "+0x%" PRIx64 ")",
                    static_cast<uint64_t>(offset + (pc - lookup)));
      line += " (";
      line += demangle(name);
      line += text;
    }
    const unsigned char* bits = nullptr;
    GElf_Addr vaddr{};
    const int length = dwfl_module_build_id(module, &bits, &vaddr);
    if (length > 0) {
      appendBuildId(&line, bits, static_cast<size_t>(length));
    } else {
      // Its file is gone or cannot be read: the id of the image in memory,
      // by which the file can still be found.
      line += recordedBuildId(object);
    }
    // Only where a compilation unit covers the address: elsewhere (start-up
    // code, stripped objects) the nearest line of another unit would show.
    Dwarf_Addr bias{};
    Dwarf_Die* unit = unitCovering(module, lookup, &bias);
    Dwarf_Line* source = unit != nullptr ? dwarf_getsrc_die(unit, lookup - bias) : nullptr;
    int lineNumber{};
    Dwarf_Addr lineAddress{};
    const char* file = nullptr;
    if (source != nullptr && dwarf_lineno(source, &lineNumber) == 0 &&
        dwarf_lineaddr(source, &lineAddress) == 0) {
      lineAddress += bias;
      file = dwarf_linesrc(source, nullptr, nullptr);
    }
    // A line that starts before the function does not describe it (code
    // without line information after code with it).
    const bool lineInFunction = name == nullptr || lineAddress >= lookup - offset;
    SourceLine innermost;
    if (file != nullptr && lineNumber > 0 && lineInFunction) innermost = {file, lineNumber};

    std::vector<std::string> lines;
    const std::vector<InlinedCall> calls =
        unit != nullptr ? inlinedCalls(unit, lookup - bias) : std::vector<InlinedCall>();
    // Each inlined function with the line reached in it: the pc's own for
    // the innermost, the call of the one inside it for the others.
    const SourceLine* reached = &innermost;
    for (const InlinedCall& call : calls) {
      lines.push_back("inlined (" + call.function + ")" + sourceText(*reached));
      reached = &call.call;
    }
    lines.push_back(line + sourceText(*reached));
    return lines;
  }

  std::mutex mMutex;
  // State below is guarded by mMutex.
  Dwfl* mDwfl = nullptr;
  LoaderCounters mCounters;
  std::unordered_map<uint64_t, Entry> mCache;  // (pc << 1 | exact) -> lines
  uint64_t mReports = 0;
  uint64_t mDescribed = 0;
  uint64_t mReleases = 0;

  // Lock order: mIdleMutex before mMutex.
  std::mutex mIdleMutex;
  // State below is guarded by mIdleMutex.
  std::condition_variable mIdleChanged;
  int mUsers = 0;
  Clock::time_point mLastUse;
  std::chrono::milliseconds mIdle{kIdleRelease};
  bool mReaperRunning = false;
  pid_t mReaperPid = 0;
  Job* mJob = nullptr;  // the one job handed over, until its caller takes it back
  std::condition_variable mJobChanged;
};

}  // namespace

size_t appendFrameLines(const ThreadStack& stack, const LoadedObjects& objects,
                        std::chrono::steady_clock::time_point deadline,
                        std::vector<std::string>* lines) {
  return Symbolizer::instance().appendLines(stack, objects, deadline, lines);
}

void runOnSymbolizerThread(const std::function<void()>& work) {
  Symbolizer::instance().run(work);
}

ScopedSymbolizerUse::ScopedSymbolizerUse() {
  Symbolizer::instance().begin();
}

ScopedSymbolizerUse::~ScopedSymbolizerUse() {
  Symbolizer::instance().end();
}

SymbolizerStats symbolizerStats() {
  return Symbolizer::instance().stats();
}

void setIdleReleaseForTesting(std::chrono::milliseconds idle) {
  Symbolizer::instance().setIdle(idle);
}

void setDebugDirectoryForTesting(const std::string& directory) {
  Symbolizer::instance().setDebugDirectory(directory);
}

}  // namespace orbcam::platform
