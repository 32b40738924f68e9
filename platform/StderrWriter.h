// Copyright (c) 2026 The orbcam-debug Authors.
//
// Private to the stand-ins: writes whole records to stderr, as the device's
// log takes them: asynchronously for the caller.

#ifndef ORBCAM_PLATFORM_STDERRWRITER_H_
#define ORBCAM_PLATFORM_STDERRWRITER_H_

#include <string>

namespace orbcam {
namespace host {

// Writes all of `record` (one or more whole lines) to stderr, in one piece
// so that records of concurrent threads do not mix. Never waits for a
// reader that does not read, and never raises SIGPIPE: a record that finds
// no room, or no reader, is dropped and counted (droppedLogRecords() in
// host/Host.h); the next record that goes says how many were dropped.
// Thread-safe; takes a lock of its own only around the non-blocking write.
void writeRecordToStderr(const std::string& record);

}  // namespace host
}  // namespace orbcam

#endif  // ORBCAM_PLATFORM_STDERRWRITER_H_
