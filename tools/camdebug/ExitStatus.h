// Copyright (c) 2026 The orbcam-debug Authors.
//
// camdebug's exit statuses, in one place (the usage text lists them).

#ifndef ORBCAM_TOOLS_CAMDEBUG_EXITSTATUS_H_
#define ORBCAM_TOOLS_CAMDEBUG_EXITSTATUS_H_

namespace camdebug {

inline constexpr int kExitOk = 0;          // the command or the reply completed
inline constexpr int kExitFailed = 1;      // cannot reach the process, socket or file, or refused
inline constexpr int kExitUsage = 2;       // a bad command line
inline constexpr int kExitIncomplete = 3;  // no final record, or output dropped

}  // namespace camdebug

#endif  // ORBCAM_TOOLS_CAMDEBUG_EXITSTATUS_H_
