// Copyright (c) 2026 The orbcam-debug Authors.
//
// camdebug's server (-S): an endpoint in this process, served until a stop
// signal.

#ifndef ORBCAM_TOOLS_CAMDEBUG_SERVER_H_
#define ORBCAM_TOOLS_CAMDEBUG_SERVER_H_

namespace camdebug {

// Blocks SIGINT and SIGTERM in the calling thread, so that every thread
// started after it inherits the mask and serve() alone takes them. Called
// before module libraries are loaded, since they may start threads.
void blockStopSignals();

// Starts an endpoint, prints its socket path on stdout, and serves until
// SIGINT or SIGTERM; its remote clients get the notes in-process camdebug
// prints (`librariesLoaded`: -l was given). Returns the exit status
// (ExitStatus.h). REQUIRES: blockStopSignals() ran before any other thread
// started.
int serve(bool librariesLoaded);

}  // namespace camdebug

#endif  // ORBCAM_TOOLS_CAMDEBUG_SERVER_H_
