// Copyright (c) 2026 The orbcam-debug Authors.
//
// camdebug's client of a debug endpoint (-c, -L), the listing of this
// process's attachments (-L) and of the live endpoints (-P).

#ifndef ORBCAM_TOOLS_CAMDEBUG_CLIENT_H_
#define ORBCAM_TOOLS_CAMDEBUG_CLIENT_H_

#include <orbcam/debug/IDebuggeeManager.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace camdebug {

// How long the client waits to be accepted, and for the server's next
// bytes beyond the wait for late output it asked for.
inline constexpr std::chrono::milliseconds kConnectLimit{1000};
inline constexpr std::chrono::milliseconds kIdleLimit{5000};

// Sends a debug command with `words` (or, when `listing`, a listing
// request) to the endpoint of `target`, a pid or a socket path, and prints
// the reply on stdout as it arrives. Returns the exit status (ExitStatus.h).
int runRemote(const std::string& target, bool listing, const std::vector<std::string>& words,
              std::chrono::milliseconds wait);

// Prints the attachments of this process, as -c PID -L prints those of PID.
int listLocal();

// Lists the live processes with an endpoint in the default directory and
// removes the socket files of dead ones. Returns the exit status.
int listEndpoints();

// One line of a listing.
std::string listingLine(int32_t priority, int64_t seconds, int64_t nanoseconds,
                        const std::string& name);

}  // namespace camdebug

#endif  // ORBCAM_TOOLS_CAMDEBUG_CLIENT_H_
