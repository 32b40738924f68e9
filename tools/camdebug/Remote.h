// Copyright (c) 2026 The orbcam-debug Authors.
//
// camdebug's live road: the client of a debug endpoint (-c, -L), the list
// of live endpoints (-P) and the server (-S).

#ifndef ORBCAM_TOOLS_CAMDEBUG_REMOTE_H_
#define ORBCAM_TOOLS_CAMDEBUG_REMOTE_H_

#include <orbcam/debug/IDebuggeeManager.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace camdebug {

// The exit statuses beside 0 (the reply completed), 1 (cannot reach the
// process, socket or file, or refused) and 2 (usage).
inline constexpr int kExitIncomplete = 3;  // no final record, or output dropped

// How long the client waits to be accepted.
inline constexpr std::chrono::milliseconds kConnectLimit{1000};
// The bounds of a reply: the manager gives each debuggee 500 ms before it
// prints its timeout line and goes on; the server then waits for late
// output as asked; the margin covers the rest. A reply must end within
// (debuggees x kDebuggeeWait + wait + kReplyMargin), and bring a whole
// record at least every (kDebuggeeWait + wait + kReplyMargin).
inline constexpr std::chrono::milliseconds kDebuggeeWait{500};
inline constexpr std::chrono::milliseconds kReplyMargin{5000};
// How many processes `-c all` asks at once.
inline constexpr int kAllAtOnce = 4;

// The usage lines of the live road, printed after the rest by -h.
extern const char* const kRemoteUsage;

// Sends a debug command with `words` (or, when `listing`, a listing
// request) to the endpoint of `target`, a pid, a socket path or "all", and
// prints the reply on stdout as it arrives. Returns the exit status.
int runRemote(const std::string& target, bool listing, const std::vector<std::string>& words,
              std::chrono::milliseconds wait, bool json);

// Prints the attachments of this process, as -c PID -L prints those of PID.
int listLocal(bool json);

// Lists the live processes with an endpoint in the default directory, in
// pid order, and removes the socket files of dead ones. Returns the exit
// status.
int listEndpoints(bool json);

// Blocks SIGINT and SIGTERM in the calling thread, so that every thread
// started after it inherits the mask and serve() alone takes them. Called
// before module libraries are loaded, since they may start threads.
void blockStopSignals();

// Starts an endpoint, prints its socket path on stdout, and serves until
// SIGINT or SIGTERM; its remote clients get the notes in-process camdebug
// prints (`librariesLoaded`: -l was given). REQUIRES: blockStopSignals()
// ran before any other thread started.
int serve(bool librariesLoaded);

// `text` from a server, fit for a terminal: each control character and DEL
// as \xNN.
std::string escapeText(std::string_view text);

// One line of a listing.
std::string listingLine(int32_t priority, int64_t seconds, int64_t nanoseconds,
                        const std::string& name);

}  // namespace camdebug

#endif  // ORBCAM_TOOLS_CAMDEBUG_REMOTE_H_
