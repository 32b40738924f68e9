// Copyright (c) 2026 The orbcam-debug Authors.
//
// The header the debug command prints before each debuggee's output, and
// its one reader: camdebug learns from it which debuggees a command ran.
// Header-only; pure and thread-safe.
//
//   ## <attach time> (<priority>)
//   ## <name>
//
// one formatted line, with the line break inside it.

#ifndef ORBCAM_UTILS_DEBUG_DEBUGGEEHEADER_H_
#define ORBCAM_UTILS_DEBUG_DEBUGGEEHEADER_H_

#include <optional>
#include <string>

// The printf format of the header: attach time, priority, name. A macro, so
// that the printer's format check still sees a literal.
#define ORBCAM_DEBUGGEE_HEADER_FORMAT "## %s (%d)\n## %s"

namespace VIVez {

// The debuggee's name when `line` is a whole debuggee header, else nothing.
inline std::optional<std::string> parseDebuggeeHeader(const std::string& line) {
  if (line.compare(0, 3, "## ") != 0) return std::nullopt;
  const size_t lineBreak = line.find('\n');
  if (lineBreak == std::string::npos || lineBreak == 0 || line[lineBreak - 1] != ')' ||
      line.compare(lineBreak + 1, 3, "## ") != 0 ||
      line.find('\n', lineBreak + 1) != std::string::npos) {
    return std::nullopt;
  }
  return line.substr(lineBreak + 4);
}

}  // namespace VIVez

#endif  // ORBCAM_UTILS_DEBUG_DEBUGGEEHEADER_H_
