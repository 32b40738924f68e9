// Copyright (c) 2026 The orbcam-debug Authors.

#include "Diagnostics.h"

#include <ulog/ULog.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <memory>
#include <utility>

#include "utils/debug/CommandForm.h"

namespace camdebug {

namespace {

std::string lowered(const std::string& text) {
  std::string lower = text;
  // tolower is defined only for EOF and values an unsigned char can hold; without the inner cast,
  // a byte above 0x7f could arrive as a negative number.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

// The part after the last "::".
std::string lastComponent(const std::string& name) {
  // "VIVez::v3::IZslProcessor" gives "IZslProcessor". A name that ends in "::" gives an empty
  // string, which closestNames() has to rule out before comparing.
  const size_t colons = name.rfind("::");
  return colons == std::string::npos ? name : name.substr(colons + 2);
}

// The Levenshtein distance: insertions, deletions and substitutions.
size_t editDistance(const std::string& a, const std::string& b) {
  // One row of the distance table is enough. Before pass i, row[j] is the distance from the first
  // i - 1 characters of `a` to the first j of `b`; at the start that is j insertions.
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    // `diagonal` keeps the previous row's value for j - 1, which the loop has already overwritten,
    // and `above` saves row[j] for the next column. For "ab" and "b" the row goes from {0, 1} to
    // {1, 1} to {2, 1}, so the distance is 1.
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

std::string hex(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof(text), "0x%08x", value);
  return text;
}

}  // namespace

std::vector<std::string> moduleGroupNames(const std::vector<std::string>& options) {
  // The forms that run every debuggee, or nothing, take no module groups.
  if (VIVez::commandForm(options) != VIVez::CommandForm::kSteps) return {};
  std::vector<std::string> names;
  for (const VIVez::CommandStep& step : VIVez::commandSteps(options)) {
    // step.name is an index into `options`, so the steps make sense only with the vector they were
    // read from. Help steps are left out, so notesOnModules() does not report them as modules that
    // failed to run.
    if (!step.help) names.push_back(options[step.name]);
  }
  return names;
}

std::vector<std::string> closestNames(const std::string& name,
                                      const std::vector<std::string>& catalogue) {
  const std::string wanted = lowered(name);
  const std::string wantedLast = lastComponent(wanted);
  // A typo costs a few edits; a long name may carry a few more.
  const size_t limit = std::max<size_t>(2, wanted.size() / 5);
  // The limit is 2 edits for names of up to 14 characters and grows by one for every five: a name
  // of 24 characters may differ by 4.
  std::vector<std::pair<size_t, std::string>> close;
  for (const std::string& candidate : catalogue) {
    const std::string lower = lowered(candidate);
    size_t distance = editDistance(wanted, lower);
    // The name without its namespaces, or with other ones.
    if (!wantedLast.empty() && lastComponent(lower) == wantedLast)
      distance = std::min<size_t>(distance, 1);
    // "IZslProcessor" is 11 edits from "VIVez::v3::IZslProcessor", far over its limit of 2, and
    // gets in only because the equal last component lowers the distance to 1. A name that differs
    // in case alone has distance 0 and ranks first.
    if (distance <= limit) close.emplace_back(distance, candidate);
  }
  // Pairs sort by distance and then by name, so ties come out in a fixed order whatever the order
  // of the catalogue, and the cut to three below keeps the best.
  std::sort(close.begin(), close.end());
  std::vector<std::string> names;
  for (const auto& entry : close) {
    if (names.size() == 3) break;
    names.push_back(entry.second);
  }
  return names;
}

std::vector<std::string> notesOnModules(const std::vector<std::string>& requested,
                                        const std::set<std::string>& ran,
                                        const std::vector<std::string>& catalogue,
                                        bool librariesLoaded) {
  std::vector<std::string> notes;
  std::set<std::string> noted;
  for (const std::string& name : requested) {
    // The insert fails for a name already noted, so a module requested twice gets one note.
    // Matching here and in the catalogue is exact: a catalogued name typed in the wrong case takes
    // the "did you mean" path.
    if (ran.count(name) != 0 || !noted.insert(name).second) continue;
    if (std::find(catalogue.begin(), catalogue.end(), name) != catalogue.end()) {
      notes.push_back("camdebug: nothing is attached as " + name +
                      (librariesLoaded ? "; no loaded library attached it"
                                       : "; without -l only the demonstration modules and the "
                                         "built-in module debug are attached"));
      continue;
    }
    std::string note = "camdebug: no module is catalogued as \"" + name + "\"";
    const std::vector<std::string> close = closestNames(name, catalogue);
    for (size_t i = 0; i < close.size(); ++i) {
      // Joins the names as "A", "A or B" or "A, B or C". Testing i == 0 first keeps a single
      // suggestion, which is also the last one, from starting with " or ".
      note += i == 0 ? "; did you mean " : (i + 1 == close.size() ? " or " : ", ");
      note += close[i];
    }
    note += close.empty() ? " (camdebug --help lists the catalogue)"
                          : "? (camdebug --help lists the catalogue)";
    notes.push_back(std::move(note));
  }
  return notes;
}

std::string noteOnLibrary(const std::string& library, long attached) {
  // The count is a signed difference, so a library that detached more than it attached gives a
  // negative number and gets the note too.
  if (attached > 0) return "";
  return "camdebug: " + library +
         " attached no debuggee that stayed attached when it was loaded (a module attaches "
         "from its static initialisation and keeps the cookie; a refused attach is in the "
         "error log)";
}

std::string noteOnTimeoutDump(uint32_t moduleId) {
  using VIVez::Utils::ULog::ULogger;
  // The dump prints into a printer of level 5 (DETAILS_DEBUG_MORE) under the
  // guard's module id; its gate is that of every ULog record of level 3 or more.
  constexpr uint32_t kDumpLevel = VIVez::Utils::ULog::DETAILS_DEBUG_MORE;
  // The level, the mask and the sinks are tested in turn and only the first obstacle is reported,
  // so once it is removed another note may follow.
  if (ULogger::sDetailsLevel < kDumpLevel) {
    return "camdebug: the timeout dump is filtered out at details level " +
           std::to_string(ULogger::sDetailsLevel) + ": it prints at level 5 (-v 5 shows it)";
  }
  const uint32_t mask = ULogger::sNormalDetailsMask;
  const uint32_t kept = mask & moduleId;
  // Both conditions must hold for the kept bits. Module id 0x00201000 under mask 0x00200fff keeps
  // 0x00200000, which is large enough but has no bit within 0x000ff000, so the dump is filtered
  // out.
  if (kept < 0x100000u || (kept & 0xFF000u) == 0) {
    return "camdebug: the timeout dump is filtered out at details mask " + hex(mask) +
           ": of module id " + hex(moduleId) + " the mask keeps " + hex(kept) +
           ", and a record of level 3 or more passes only if that is at least 0x00100000 and "
           "has a bit within 0x000ff000";
  }
  const bool androidLog = (ULogger::sMode & VIVez::Utils::ULog::kModeAndroidLog) != 0;
  // A ULog mode bit counts only while a logger exists in sULogger, whereas the Android log needs
  // just its bit. Either sink is enough for an empty result.
  const bool ulog =
      (ULogger::sMode & VIVez::Utils::ULog::kModeULog) != 0 && ULogger::sULogger != nullptr;
  if (!androidLog && !ulog) {
    return "camdebug: the timeout dump reaches no sink: ULog mode " + hex(ULogger::sMode) +
           " has neither the Android log bit 0x1 nor a ULog bit of 0xa";
  }
  return "";
}

}  // namespace camdebug
