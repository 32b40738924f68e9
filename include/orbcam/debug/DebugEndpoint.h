// Copyright (c) 2026 The orbcam-debug Authors.
//
// The debug endpoint: makes a process debuggable from outside. A process
// starts one, and operators run debug commands in it from another process
// (camdebug -c PID ...), over a Unix stream socket:
//
//   std::string error;
//   std::unique_ptr<orbcam::debug::DebugEndpoint> endpoint =
//       orbcam::debug::DebugEndpoint::start(&error);
//   if (!endpoint) ALOGE("no debug endpoint: %s", error.c_str());
//   ...
//   endpoint.reset();  // or endpoint->stop()
//
// Where: the socket <pid>-<start time>.sock (the process's start time in
// clock ticks after boot, so that a reused pid is told apart) in
// $ORBCAM_DEBUG_DIR, else $XDG_RUNTIME_DIR/orbcam-debug, else
// /tmp/orbcam-debug-<uid> (orbcam/debug/EndpointSocket.h). The directory is
// made with mode 0700 when it is missing, whatever the umask; an existing
// one is refused when it is a symbolic link, belongs to another user or can
// be written by group or others, and so is any directory under a directory
// above it that group or others can write without the sticky bit (/tmp is
// sticky). The directory checked is held open, and the socket is bound in
// it, not in whatever its path names later. The socket is mode 0600 from the
// start. A leftover socket of the same name that refuses connections is
// removed at start; the endpoint removes its own at stop, and makes it again
// within about a second when the file at its path is no longer the one it
// bound (removed, replaced by another file, its directory moved or
// removed); each replacement is logged once, and while it cannot be made
// again the reason is logged once.
//
// Who: every connection's peer credentials are checked; only the same
// effective uid, or root, is served. Anyone else gets one error record; the
// refusals are logged with the peer's pid and uid, at most a few lines a
// second and then a line with the count of the others.
//
// What: one request per connection (orbcam/debug/DebugWire.h), a debug
// command or a listing of the attachments, answered by a framed reply. A
// connection has wire::kRequestDeadlineMs from its connect to send its
// request; at most kMaxReceiving connections may be sending at once, and
// one more is answered "busy". A command takes one of kMaxSessions places
// once its request is whole, and one more is answered "busy"; a listing,
// and a command that only asks for the help, run nothing and take no place.
// A command of more than kMaxModuleGroups --module groups is refused. Once
// the client of a command has gone, or the endpoint stops, no further
// debuggee of it starts. Each request is served on a session thread of its
// own, which is kept for a later one; the session threads also accept: one
// of them at a time waits for the next connection, and once it has
// accepted and checked one it hands that wait on to another and serves the
// connection itself. While it waits it runs no command and waits for no
// client.
//
// What a host must know: every descriptor the endpoint opens is 3 or above,
// also in a process started with stdin, stdout or stderr closed, and
// close-on-exec. It keeps one descriptor in reserve, to answer a client
// "busy" when the process is out of descriptors. It logs through the
// Android log (orbcam-debug tag), never while it holds a lock of a reply;
// on the host the log's stderr is written without waiting for its reader
// and without SIGPIPE, and what it cannot take is dropped and counted. It
// holds no signal disposition and changes none.
//
// Thread safety: socketPath() may be called from any thread. stop() and the
// destructor must not be called on two threads at once, nor from inside a
// debuggee.

#ifndef ORBCAM_DEBUG_DEBUGENDPOINT_H_
#define ORBCAM_DEBUG_DEBUGENDPOINT_H_

#include <orbcam/debug/EndpointExport.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace orbcam::debug {

struct SessionState;

class ORBCAM_ENDPOINT_EXPORT DebugEndpoint {
 public:
  // Commands served at once: the places. A connection takes one only once
  // its request is whole; a listing, and a command that only asks for the
  // help, take none.
  static constexpr int kMaxSessions = 4;
  // Connections still sending their request, each within
  // wire::kRequestDeadlineMs of its connect.
  static constexpr int kMaxReceiving = 16;
  // The --module groups of one command; more are refused.
  static constexpr size_t kMaxModuleGroups = 16;
  // How long stop() waits for the requests being served to end; a debuggee
  // that hangs is left running, with what it holds.
  static constexpr std::chrono::milliseconds kStopGrace{300};

  struct Options {
    // The socket's directory; empty: the default directory (see above).
    std::string directory;
    // The notes for the operator on a debug command with these words, each
    // one line, sent after the command returns as note records (to a
    // client that reads them); none when empty. Called on a session's
    // thread, for several sessions at once, with no lock of the endpoint
    // held; it may run debug commands of its own.
    std::function<std::vector<std::string>(const std::vector<std::string>& words)> notes = {};
  };

  // Starts an endpoint: checks or makes the directory, binds the socket and
  // starts the first session thread, which waits for connections. Returns
  // null, with the reason in `*error` (when not null) and in the error log,
  // when any of it fails.
  static std::unique_ptr<DebugEndpoint> start(std::string* error = nullptr);
  static std::unique_ptr<DebugEndpoint> start(const Options& options, std::string* error);

  // Stops serving and removes the socket file. Returns within about
  // kStopGrace plus a fraction of a second, even while a command runs or a
  // debuggee hangs: replies still open get their final record (stopped),
  // and no further debuggee of their commands starts. Waits up to
  // kStopGrace for the sessions to end and for the workers of their
  // commands to release what they print into, and joins the session
  // threads that ended: a process that exits right after stop() leaves
  // nothing of them running but the workers of debuggees that hang.
  // Does nothing the second time.
  void stop();
  ~DebugEndpoint();

  DebugEndpoint(const DebugEndpoint&) = delete;
  DebugEndpoint& operator=(const DebugEndpoint&) = delete;

  const std::string& socketPath() const { return mPath; }

 private:
  struct Listener;

  DebugEndpoint();
  std::function<void()> acceptNext(const std::function<bool()>& handOn);
  void refuseWithReserve();
  bool bindSocket(std::string* error);
  void keepSocket();

  std::shared_ptr<SessionState> mSessions;  // shared with the sessions
  std::unique_ptr<Listener> mListener;      // the accepting role's own
  std::string mPath;
  bool mStopped = false;
};

}  // namespace orbcam::debug

#endif  // ORBCAM_DEBUG_DEBUGENDPOINT_H_
