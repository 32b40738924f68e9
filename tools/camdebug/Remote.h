// Copyright (c) 2026 The orbcam-debug Authors.
//
// camdebug's live road: the client of a debug endpoint (-c, -L), the list
// of live endpoints (-P) and the server (-S).

#ifndef ORBCAM_TOOLS_CAMDEBUG_REMOTE_H_
#define ORBCAM_TOOLS_CAMDEBUG_REMOTE_H_

#include <orbcam/debug/IDebuggeeManager.h>

#include <chrono>
#include <string>
#include <vector>

namespace camdebug {

// The exit statuses beside 0 (the reply completed), 1 (cannot reach the
// process, socket or file, or refused) and 2 (usage).
inline constexpr int kExitIncomplete = 3;  // no final record, or output dropped

// How long the client waits to be accepted, and for the server's next
// bytes beyond the wait for late output it asked for.
inline constexpr std::chrono::milliseconds kConnectLimit{1000};
inline constexpr std::chrono::milliseconds kIdleLimit{5000};

// The usage lines of the live road, printed after the rest by -h.
extern const char* const kRemoteUsage;

// Sends a debug command with `words` (or, when `listing`, a listing
// request) to the endpoint of `target`, a pid or a socket path, and prints
// the reply on stdout as it arrives. Returns the exit status.
int runRemote(const std::string& target, bool listing, const std::vector<std::string>& words,
              std::chrono::milliseconds wait);

// Prints the attachments of this process, as -c PID -L prints those of PID.
int listLocal();

// Lists the live processes with an endpoint in the default directory and
// removes the socket files of dead ones. Returns the exit status.
int listEndpoints();

// Blocks SIGINT and SIGTERM in the calling thread, so that every thread
// started after it inherits the mask and serve() alone takes them. Called
// before module libraries are loaded, since they may start threads.
void blockStopSignals();

// Starts an endpoint, prints its socket path on stdout, and serves until
// SIGINT or SIGTERM. REQUIRES: blockStopSignals() ran before any other
// thread started.
int serve();

// One line of a listing.
std::string listingLine(int32_t priority, int64_t seconds, int64_t nanoseconds,
                        const std::string& name);

}  // namespace camdebug

#endif  // ORBCAM_TOOLS_CAMDEBUG_REMOTE_H_
