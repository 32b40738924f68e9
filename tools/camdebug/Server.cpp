// Copyright (c) 2026 The orbcam-debug Authors.

#include "Server.h"

#include <orbcam/debug/DebugCatalogue.h>
#include <orbcam/debug/DebugEndpoint.h>
#include <orbcam/debug/IDebuggeeManager.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Diagnostics.h"
#include "ExitStatus.h"
#include "StdoutPrinter.h"

namespace camdebug {

using orbcam::debug::DebugEndpoint;

namespace {

// Runs a debug endpoint inside this process until SIGINT or SIGTERM. serve blocks both signals
// first, so that threads started later inherit the mask, then starts the endpoint with a callback
// that explains modules which ran nothing, prints the socket path and waits in sigwait. The same
// signal set serves for blocking and for waiting, and the two must stay equal.
sigset_t stopSignalSet() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  return signals;
}

}  // namespace

void blockStopSignals() {
  const sigset_t stopSignals = stopSignalSet();
  ::pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
}

int serve(bool librariesLoaded) {
  blockStopSignals();  // in case the caller did not; sigwait needs them blocked
  const sigset_t stopSignals = stopSignalSet();

  DebugEndpoint::Options options;
  // The notes in-process camdebug prints on a module that ran nothing: a
  // module runs when a debuggee of its name is attached.
  options.notes = [librariesLoaded](const std::vector<std::string>& words) {
    std::set<std::string> attached;
    for (const VIVez::AttachedDebuggee& row : VIVez::listAttachedDebuggees()) {
      attached.insert(row.name);
    }
    return notesOnModules(moduleGroupNames(words), attached, VIVez::catalogueModuleNames(),
                          librariesLoaded);
  };
  std::string error;
  std::unique_ptr<DebugEndpoint> endpoint = DebugEndpoint::start(options, &error);
  if (!endpoint) {
    std::fprintf(stderr, "camdebug: cannot start the debug endpoint: %s\n", error.c_str());
    return kExitFailed;
  }
  writeStdout(endpoint->socketPath() + "\n");
  std::fprintf(stderr, "camdebug: pid %d serving on %s until SIGINT or SIGTERM\n",
               static_cast<int>(::getpid()), endpoint->socketPath().c_str());
  int signal{};
  while (::sigwait(&stopSignals, &signal) != 0) {
  }
  endpoint->stop();
  std::fprintf(stderr, "camdebug: stopped on signal %d\n", signal);
  return kExitOk;
}

}  // namespace camdebug
