// Copyright (c) 2026 The orbcam-debug Authors.
//
// camdebug's client of a debug endpoint (-c, -L), the listing of this
// process's attachments (-L) and of the live endpoints (-P).
//
// The client reads a reply as fast as the server writes it, whatever its
// stdout does: what stdout has not taken yet is held (Spool.h), in memory
// up to Spool::kDefaultMemoryLimit (8 MiB), beyond it in an unlinked
// temporary file. Its resident memory stays within that, a record being
// read and one being written (each at most wire::kMaxRecordPayload), above
// the program's own.

#ifndef ORBCAM_TOOLS_CAMDEBUG_CLIENT_H_
#define ORBCAM_TOOLS_CAMDEBUG_CLIENT_H_

#include <orbcam/debug/IDebuggeeManager.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace camdebug {

// How long the client waits to be accepted.
inline constexpr std::chrono::milliseconds kConnectLimit{1000};
// The bounds of a reply: the manager gives each debuggee kDebuggeeWait
// before it prints its timeout line and goes on; the server then waits for
// late output as asked; the margin covers the rest. A command's reply must
// end within (debuggees x kDebuggeeWait + wait + kReplyMargin), the
// debuggees counted by a listing asked for first, and bring a whole record
// at least every (kDebuggeeWait + wait + kReplyMargin). A listing's reply
// must end within kReplyMargin.
inline constexpr std::chrono::milliseconds kReplyMargin{5000};
// How many processes `-c all` asks at once.
inline constexpr int kAllAtOnce = 4;

// Sends a debug command with `words` (or, when `listing`, a listing
// request) to the endpoint of `target`, a pid, a socket path or "all", and
// prints the reply on stdout as it arrives (`json`: a listing as JSON).
// Returns the exit status (ExitStatus.h).
int runRemote(const std::string& target, bool listing, const std::vector<std::string>& words,
              std::chrono::milliseconds wait, bool json);

// Prints the attachments of this process, as -c PID -L prints those of PID.
int listLocal(bool json);

// Lists the live processes with an endpoint in the default directory, in
// pid order, and removes the socket files of dead ones, each named on
// stderr. Returns the exit status.
int listEndpoints(bool json);

// One line of a listing.
std::string listingLine(int32_t priority, int64_t seconds, int64_t nanoseconds,
                        const std::string& name);

// `text` from a server, fit for a terminal: each control character and DEL
// as \xNN.
std::string escapeText(std::string_view text);

}  // namespace camdebug

#endif  // ORBCAM_TOOLS_CAMDEBUG_CLIENT_H_
