// Copyright (c) 2026 The orbcam-debug Authors.
//
// Where a debug endpoint's socket is, for the endpoint and for its clients
// (camdebug -c PID, camdebug -P): the directory, the file name of a
// process's socket and the limit of a socket path.
//
//   const std::string directory = orbcam::debug::endpoint::defaultDirectory();
//   std::optional<uint64_t> started = orbcam::debug::endpoint::processStartTime(pid);
//   if (started) path = directory + "/" + orbcam::debug::endpoint::socketName(pid, *started);
//
// The directory is $ORBCAM_DEBUG_DIR, else $XDG_RUNTIME_DIR/orbcam-debug,
// else /tmp/orbcam-debug-<uid>; the name is <pid>-<start time>.sock, the
// start time in clock ticks after boot, so that a reused pid is told apart.
//
// Thread safety: every function may be called from any thread; only
// defaultDirectory() reads the environment, which no thread may change
// meanwhile.

#ifndef ORBCAM_DEBUG_ENDPOINTSOCKET_H_
#define ORBCAM_DEBUG_ENDPOINTSOCKET_H_

#include <orbcam/debug/EndpointExport.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace orbcam::debug::endpoint {

// The default directory of the sockets, from the environment.
ORBCAM_ENDPOINT_EXPORT std::string defaultDirectory();

// Whether `directory` is one an endpoint may use: a directory, not a
// symbolic link, owned by the effective uid and not writable by group or
// others, under no directory that group or others can write without the
// sticky bit. Made with mode 0700, whatever the umask, when it is missing
// and `create` is set. `*error` (when not null) says why not.
ORBCAM_ENDPOINT_EXPORT bool checkDirectory(const std::string& directory, bool create,
                                           std::string* error);

// The same checks of an existing directory for an endpoint of `owner`, as a
// client applies them to the directory of the socket it is given.
ORBCAM_ENDPOINT_EXPORT bool checkDirectoryOf(const std::string& directory, uid_t owner,
                                             std::string* error);

// The start time of process `pid` in clock ticks after boot, from
// /proc/<pid>/task/<pid>/stat; nothing when there is no such process.
ORBCAM_ENDPOINT_EXPORT std::optional<uint64_t> processStartTime(pid_t pid);

// The socket file name of the process `pid` started at `startTime`.
ORBCAM_ENDPOINT_EXPORT std::string socketName(pid_t pid, uint64_t startTime);

// The longest socket path the system accepts.
ORBCAM_ENDPOINT_EXPORT size_t maxSocketPath();

}  // namespace orbcam::debug::endpoint

#endif  // ORBCAM_DEBUG_ENDPOINTSOCKET_H_
