// Copyright (c) 2026 The orbcam-debug Authors.

#include "Symbolizer.h"

#include <cxxabi.h>
#include <elfutils/libdwfl.h>
#include <fcntl.h>
#include <link.h>
#include <unistd.h>

#include <cinttypes>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

namespace orbcam::platform {

namespace {

// Described frames kept for the next backtraces: finding a function scans
// its module's whole symbol table, and the same frames come back (threads
// wait where they always wait). Emptied when full and when the modules
// change.
constexpr size_t kCachedFrames = 8192;

// Separate debug files, from the local build-id directory only. The
// standard search would fall back on the debuginfod client, which loads a
// network stack into the process in the middle of a backtrace (and fetches
// from servers when DEBUGINFOD_URLS is set).
int findDebuginfo(Dwfl_Module* module, void** /*userdata*/, const char* /*moduleName*/,
                  Dwarf_Addr /*base*/, const char* /*fileName*/, const char* /*debuglinkFile*/,
                  GElf_Word /*debuglinkCrc*/, char** /*debuginfoFileName*/) {
  const unsigned char* bits = nullptr;
  GElf_Addr vaddr = 0;
  const int length = dwfl_module_build_id(module, &bits, &vaddr);
  if (length < 2) return -1;
  std::string path = "/usr/lib/debug/.build-id/";
  char hex[3];
  for (int i = 0; i < length; ++i) {
    std::snprintf(hex, sizeof(hex), "%02x", bits[i]);
    path += hex;
    if (i == 0) path += '/';
  }
  path += ".debug";
  return ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
}

char* gDebuginfoPath = nullptr;

const Dwfl_Callbacks kCallbacks = {
    dwfl_linux_proc_find_elf,
    findDebuginfo,
    nullptr,
    &gDebuginfoPath,
};

struct LoaderCounters {
  unsigned long long adds = 0;
  unsigned long long subs = 0;
  bool operator==(const LoaderCounters& other) const {
    return adds == other.adds && subs == other.subs;
  }
};

LoaderCounters loaderCounters() {
  LoaderCounters counters;
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, size_t size, void* data) {
        if (size >= offsetof(dl_phdr_info, dlpi_subs) + sizeof(info->dlpi_subs)) {
          auto* out = static_cast<LoaderCounters*>(data);
          out->adds = info->dlpi_adds;
          out->subs = info->dlpi_subs;
        }
        return 1;
      },
      &counters);
  return counters;
}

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
  char* demangled = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string result = status == 0 && demangled != nullptr ? demangled : name;
  std::free(demangled);
  return result;
}

// The process's modules, as libdwfl knows them. Never destroyed: a thread
// may take a backtrace while the process exits.
class Symbolizer {
 public:
  static Symbolizer& instance() {
    static auto* const sInstance = new Symbolizer();
    return *sInstance;
  }

  void appendLines(const std::vector<uintptr_t>& pcs, uint64_t exactFrames,
                   std::vector<std::string>* lines) {
    const std::lock_guard<std::mutex> lock(mMutex);
    bool reported = false;
    const LoaderCounters counters = loaderCounters();
    if (mDwfl == nullptr || !(counters == mCounters)) {
      reportLocked();
      mCounters = counters;
      reported = true;
    }
    for (size_t i = 0; i < pcs.size(); ++i) {
      const bool exact = i < 64 && (exactFrames & (uint64_t{1} << i)) != 0;
      char number[16];
      std::snprintf(number, sizeof(number), "#%02d ", static_cast<int>(i));
      const uint64_t key = (static_cast<uint64_t>(pcs[i]) << 1) | (exact ? 1 : 0);
      auto cached = mCache.find(key);
      if (cached == mCache.end()) {
        // A return address belongs to the call before it.
        const uintptr_t lookup = exact || pcs[i] == 0 ? pcs[i] : pcs[i] - 1;
        Dwfl_Module* module = mDwfl != nullptr ? dwfl_addrmodule(mDwfl, lookup) : nullptr;
        if (module == nullptr && !reported) {
          reportLocked();
          reported = true;
          module = mDwfl != nullptr ? dwfl_addrmodule(mDwfl, lookup) : nullptr;
        }
        if (mCache.size() >= kCachedFrames) mCache.clear();
        cached = mCache.emplace(key, describeLocked(pcs[i], lookup, module)).first;
      }
      lines->push_back(number + cached->second);
    }
  }

 private:
  Symbolizer() = default;

  // REQUIRES: mMutex held.
  void reportLocked() {
    mCache.clear();
    if (mDwfl == nullptr) mDwfl = dwfl_begin(&kCallbacks);
    if (mDwfl == nullptr) return;
    // Modules still mapped are kept, with what was read of them; the others
    // are dropped by dwfl_report_end().
    dwfl_report_begin(mDwfl);
    dwfl_linux_proc_report(mDwfl, ::getpid());
    dwfl_report_end(mDwfl, nullptr, nullptr);
  }

  // REQUIRES: mMutex held.
  // The frame's line after its number.
  static std::string describeLocked(uintptr_t pc, uintptr_t lookup, Dwfl_Module* module) {
    Dwarf_Addr low = 0;
    const char* path = module != nullptr ? dwfl_module_info(module, nullptr, &low, nullptr, nullptr,
                                                            nullptr, nullptr, nullptr)
                                         : nullptr;
    char text[96];
    std::snprintf(text, sizeof(text), "pc 0x%016" PRIxPTR " ", static_cast<uintptr_t>(pc - low));
    std::string line = text;
    line += path != nullptr ? path : "<unknown>";
    if (module == nullptr) return line;

    GElf_Off offset = 0;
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
    GElf_Addr vaddr = 0;
    const int length = dwfl_module_build_id(module, &bits, &vaddr);
    if (length > 0) {
      line += " (BuildId: ";
      for (int i = 0; i < length; ++i) {
        std::snprintf(text, sizeof(text), "%02x", bits[i]);
        line += text;
      }
      line += ')';
    }
    // Only where a compilation unit covers the address: elsewhere (start-up
    // code, stripped objects) the nearest line of another unit would show.
    Dwarf_Addr bias = 0;
    Dwarf_Die* unit = unitCovering(module, lookup, &bias);
    Dwarf_Line* source = unit != nullptr ? dwarf_getsrc_die(unit, lookup - bias) : nullptr;
    int lineNumber = 0;
    Dwarf_Addr lineAddress = 0;
    const char* file = nullptr;
    if (source != nullptr && dwarf_lineno(source, &lineNumber) == 0 &&
        dwarf_lineaddr(source, &lineAddress) == 0) {
      lineAddress += bias;
      file = dwarf_linesrc(source, nullptr, nullptr);
    }
    // A line that starts before the function does not describe it (code
    // without line information after code with it).
    const bool lineInFunction = name == nullptr || lineAddress >= lookup - offset;
    if (file != nullptr && lineNumber > 0 && lineInFunction) {
      line += " [";
      line += file;
      line += ':';
      line += std::to_string(lineNumber);
      line += ']';
    }
    return line;
  }

  std::mutex mMutex;
  // State below is guarded by mMutex.
  Dwfl* mDwfl = nullptr;
  LoaderCounters mCounters;
  std::unordered_map<uint64_t, std::string> mCache;  // (pc << 1 | exact) -> line after "#NN "
};

}  // namespace

void appendFrameLines(const std::vector<uintptr_t>& pcs, uint64_t exactFrames,
                      std::vector<std::string>* lines) {
  Symbolizer::instance().appendLines(pcs, exactFrames, lines);
}

}  // namespace orbcam::platform
