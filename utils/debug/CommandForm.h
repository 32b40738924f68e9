// Copyright (c) 2026 The orbcam-debug Authors.
//
// The forms of a debug command's options, read in one place: by the debug
// command itself and by camdebug, which notes the modules a command named
// but did not run. Header-only; pure and thread-safe.
//
//   (none) | --qxr X            every attached debuggee
//   --pname P --qxr X           every attached debuggee, when P is one of the
//                               process's debug names
//   anything else               steps, in order: each "--module NAME" with
//                               its sub-options up to the next "--module",
//                               and "--help", which ends the command

#ifndef ORBCAM_UTILS_DEBUG_COMMANDFORM_H_
#define ORBCAM_UTILS_DEBUG_COMMANDFORM_H_

#include <cstddef>
#include <string>
#include <vector>

namespace VIVez {

enum class CommandForm { kEveryDebuggee, kEveryDebuggeeOfProcess, kSteps };

inline CommandForm commandForm(const std::vector<std::string>& options) {
  const size_t count = options.size();
  if (count == 0 || (count == 2 && options[0] == "--qxr")) return CommandForm::kEveryDebuggee;
  if (count == 4 && options[0] == "--pname" && options[2] == "--qxr") {
    return CommandForm::kEveryDebuggeeOfProcess;
  }
  return CommandForm::kSteps;
}

// One step of a kSteps command. For a module group, options[name] is the
// module's name and [begin, end) its sub-options.
struct CommandStep {
  bool help = false;
  size_t name = 0;
  size_t begin = 0;
  size_t end = 0;
};

// The steps of a kSteps command, in order; a help step is the last.
inline std::vector<CommandStep> commandSteps(const std::vector<std::string>& options) {
  std::vector<CommandStep> steps;
  const size_t count = options.size();
  size_t position = 0;
  while (position < count) {
    if (options[position] == "--help") {
      CommandStep help;
      help.help = true;
      steps.push_back(help);
      break;
    }
    if (options[position] == "--module" && position + 1 < count) {
      CommandStep group;
      group.name = position + 1;
      group.begin = position + 2;
      group.end = group.begin;
      while (group.end < count && options[group.end] != "--module") ++group.end;
      steps.push_back(group);
      position = group.end;
      continue;
    }
    ++position;
  }
  return steps;
}

}  // namespace VIVez

#endif  // ORBCAM_UTILS_DEBUG_COMMANDFORM_H_
