// Copyright (c) 2026 The orbcam-debug Authors.

#include "Remote.h"

#include <dirent.h>
#include <orbcam/debug/DebugEndpoint.h>
#include <orbcam/debug/DebugWire.h>
#include <orbcam/debug/EndpointSocket.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "StdoutPrinter.h"
#include "utils/base/Descriptors.h"

namespace camdebug {

namespace wire = orbcam::debug::wire;
using orbcam::debug::DebugEndpoint;
namespace endpoint = orbcam::debug::endpoint;
using orbcam::base::UniqueFd;

// Drives camdebug's live options from both ends of the endpoint socket. The client, runRemote,
// checks its limits, turns the target into a socket path, connects, sends one encoded request,
// then decodes records from a growing buffer and prints them as they arrive, until a final or
// error record decides the exit status. listEndpoints walks the endpoint directory, prints the
// sockets whose process still runs and unlinks those that nobody answers on. serve blocks the stop
// signals before it starts an endpoint, then sits in sigwait. Replies and listings go to stdout
// through writeStdout, diagnostics to stderr.
const char* const kRemoteUsage =
    "\n"
    "Debugging a running process (its debug endpoint):\n"
    "  -c PID|SOCKET     send the debug command to that process and print its\n"
    "                    reply as it arrives (-w: its wait for late output,\n"
    "                    at most 60000)\n"
    "  -L                list the attached debuggees (with -c: of that process)\n"
    "  -P                list the processes with an endpoint; remove stale sockets\n"
    "  -S                serve: attach the modules, start an endpoint, print its\n"
    "                    socket path, serve until SIGINT or SIGTERM\n"
    "\n"
    "Exit status: 0 the reply completed; 1 cannot reach the process, socket or\n"
    "file, or refused; 2 usage; 3 the reply ended without its final record, or\n"
    "output was dropped.\n";

namespace {

using Clock = std::chrono::steady_clock;

// Returns the exit status 1 along with printing, so that a caller can report and leave in one
// return statement; resolveTarget stores the value in *status instead.
int unreachable(const std::string& message) {
  std::fprintf(stderr, "camdebug: %s\n", message.c_str());
  return 1;
}

// Decides between a pid and a path in resolveTarget. Empty text is not a number, or it would be
// read as pid 0; a sign is not accepted either, so "-5" counts as a path.
bool allDigits(const std::string& text) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The socket path of `target`, or the exit status when there is none.
std::optional<std::string> resolveTarget(const std::string& target, int* status) {
  // Text that is not all digits is taken as a path with no check here; connecting to it tells
  // whether it is one. A socket file with an all-digit name has to be given as "./123".
  if (!allDigits(target)) return target;
  // strtoll clamps on overflow, so a number too long even for 64 bits still lands above INT32_MAX.
  // The narrowed pid below is used only after the range test: 99999999999 is above 2147483647 and
  // ends as "no process", not as some other pid.
  const long long value = std::strtoll(target.c_str(), nullptr, 10);
  const auto pid = static_cast<pid_t>(value);
  const std::optional<uint64_t> started =
      value > 0 && value <= INT32_MAX ? endpoint::processStartTime(pid) : std::nullopt;
  if (!started) {
    *status = unreachable("no process " + target);
    return std::nullopt;
  }
  const std::string directory = endpoint::defaultDirectory();
  std::string reason;
  if (!endpoint::checkDirectory(directory, false, &reason)) {
    *status = unreachable("process " + target + " has no debug endpoint: " + reason);
    return std::nullopt;
  }
  // The start time is part of the name, so a reused pid does not lead to its predecessor's socket:
  // if 1234 now runs with start time 200, a leftover file made for start time 100 is not looked
  // up.
  const std::string path = directory + "/" + endpoint::socketName(pid, *started);
  struct stat info {};
  // Only tells a process without an endpoint from one that has a socket file. Whether anyone
  // accepts on it is left to connectTo.
  if (::lstat(path.c_str(), &info) != 0) {
    *status = unreachable("process " + target + " has no debug endpoint (no " + path + ")");
    return std::nullopt;
  }
  return path;
}

UniqueFd connectTo(const std::string& path, std::string* reason) {
  // A full backlog answers EAGAIN at once: tried again until the limit.
  int error = 0;
  UniqueFd fd = orbcam::base::connectUnix(path, kConnectLimit, &error);
  if (fd.valid()) return fd;
  // EAGAIN gets its own wording because here it means the whole limit passed with the backlog
  // full: 1000 ms is printed as "1 s".
  if (error == ENAMETOOLONG) {
    *reason = "socket path too long";
  } else if (error == EAGAIN) {
    *reason = "not accepted within " + std::to_string(kConnectLimit.count() / 1000) + " s";
  } else {
    *reason = std::strerror(error);
  }
  return fd;
}

// Sends the whole of `data` or returns false. The deadline is a point in time, not a span per
// call, so several partial sends share one budget instead of each starting it anew.
bool sendAll(int fd, const std::string& data, Clock::time_point deadline) {
  size_t sent = 0;
  while (sent < data.size()) {
    // MSG_NOSIGNAL turns a peer that has closed into an EPIPE result; without it SIGPIPE would end
    // camdebug before it could look for the server's refusal.
    const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      pollfd entry{fd, POLLOUT, 0};
      // The time left is tested before poll because a negative timeout would make poll wait
      // without limit.
      if (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) <= 0) {
        return false;
      }
      continue;
    }
    return false;
  }
  return true;
}

// The reason of a server that refused before the request was sent (busy,
// another user): its error record is the first thing it sent.
std::optional<std::string> earlyRefusal(int fd) {
  // Takes only what has already arrived and does not wait for more. The loop stops adding once
  // there is room for one record of the largest size, since only the first record matters;
  // anything but a complete error record yields nullopt.
  std::vector<uint8_t> buffer;
  uint8_t chunk[4096];
  while (buffer.size() < wire::kRecordHeaderSize + wire::kMaxRecordPayload) {
    const ssize_t got = ::recv(fd, chunk, sizeof(chunk), MSG_DONTWAIT);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    buffer.insert(buffer.end(), chunk, chunk + got);
  }
  wire::Record record;
  const wire::DecodeResult decoded = wire::decodeRecord(buffer.data(), buffer.size(), &record);
  if (decoded.status != wire::DecodeStatus::kComplete || record.type != wire::kRecordError) {
    return std::nullopt;
  }
  return std::string(record.payload);
}

void writeOut(const char* data, size_t size) {
  writeStdout(std::string(data, size));
}

}  // namespace

// Formats one row for both listLocal and the debuggee records of runRemote, so the two listings
// look alike. The time is local, cut to milliseconds: 45678901 ns divided by 1000000 is 45,
// printed as ".045".
std::string listingLine(int32_t priority, int64_t seconds, int64_t nanoseconds,
                        const std::string& name) {
  std::tm local{};
  const auto time = static_cast<std::time_t>(seconds);
  ::localtime_r(&time, &local);
  char text[32] = {};
  std::strftime(text, sizeof(text), "%m-%d %H:%M:%S", &local);
  // Holds only the fixed columns: at most 11 characters of priority, 14 of date and time, the
  // milliseconds and the spacing. The name is appended outside it and so may have any length.
  char line[64] = {};
  std::snprintf(line, sizeof(line), "%2d  %s.%03lld  ", static_cast<int>(priority), text,
                static_cast<long long>(nanoseconds / 1000000));
  return line + name;
}

int runRemote(const std::string& target, bool listing, const std::vector<std::string>& words,
              std::chrono::milliseconds wait) {
  // The limits are tested before the target is looked at, so a usage error gives 2 without a
  // connection, whether or not the process exists.
  if (wait.count() > wire::kMaxLateOutputWaitMs) {
    std::fprintf(stderr, "camdebug: -w with -c is at most %u ms (camdebug -h for usage)\n",
                 wire::kMaxLateOutputWaitMs);
    return 2;
  }
  if (words.size() > wire::kMaxWords) {
    std::fprintf(stderr, "camdebug: at most %u debug options with -c\n", wire::kMaxWords);
    return 2;
  }
  wire::Request request;
  request.kind = listing ? wire::RequestKind::kListing : wire::RequestKind::kCommand;
  // A listing runs no command, so it asks the server for no late-output wait and carries no words,
  // even if the caller passed some.
  request.waitMs = listing ? 0 : static_cast<uint32_t>(wait.count());
  if (!listing) request.words = words;
  const std::string frame = wire::encodeRequest(request);
  // The word count alone does not bound the request, as a few long words can exceed it, so the
  // encoded size is tested as well.
  if (frame.size() > wire::kMaxRequestSize) {
    std::fprintf(stderr, "camdebug: the debug options exceed %zu bytes\n", wire::kMaxRequestSize);
    return 2;
  }

  int status = 0;
  const std::optional<std::string> path = resolveTarget(target, &status);
  if (!path) return status;
  std::string reason;
  const UniqueFd connection = connectTo(*path, &reason);
  if (!connection.valid()) return unreachable("cannot connect to " + *path + ": " + reason);
  const int fd = connection.get();
  if (!sendAll(fd, frame, Clock::now() + std::chrono::milliseconds(wire::kRequestDeadlineMs))) {
    // A server that refuses may close while the request is still going out, which shows up here as
    // a failed send. Its reason may already be in the receive buffer and says more than the send
    // error would.
    if (const std::optional<std::string> reason = earlyRefusal(fd)) {
      return unreachable(*path + " refused: " + *reason);
    }
    return unreachable("cannot send the request to " + *path);
  }

  // Silence longer than this means the server is gone or stuck: each
  // debuggee is given 500 ms, after which the server prints its timeout
  // line; at the end it waits `wait` for late output.
  const auto idleLimit = wait + kIdleLimit;
  std::vector<uint8_t> buffer;
  // Offset of the first byte not yet decoded. Records are stepped over by moving it, and the
  // buffer is shifted once per round rather than once per record.
  size_t start = 0;
  uint8_t chunk[64 * 1024];
  while (true) {
    // Every whole record that has arrived.
    while (true) {
      wire::Record record;
      const wire::DecodeResult decoded =
          wire::decodeRecord(buffer.data() + start, buffer.size() - start, &record);
      // The rest of this record has yet to arrive: leave the decoding loop and read more. With 100
      // bytes buffered and two records of 40, start goes to 40, then 80; the last 20 bytes stay
      // and move to the front.
      if (decoded.status == wire::DecodeStatus::kIncomplete) break;
      // After an invalid record there is no telling where the next one begins, so the reply is
      // given up. Lines printed before this point stay printed.
      if (decoded.status == wire::DecodeStatus::kInvalid) {
        std::fprintf(stderr, "camdebug: not a debug reply from %s (%s)\n", path->c_str(),
                     decoded.error.c_str());
        return kExitIncomplete;
      }
      start += decoded.consumed;
      const std::string_view payload = record.payload;
      if (record.type == wire::kRecordLine) {
        writeOut(payload.data(), payload.size());
        writeOut("\n", 1);
      } else if (record.type == wire::kRecordDebuggee) {
        // The fixed fields are read by offset: priority in bytes 0 to 3, seconds in 4 to 11,
        // nanoseconds in 12 to 15. The name is whatever follows the fixed size. A change of layout
        // has to be made here and in the encoder together.
        const auto* bytes = reinterpret_cast<const uint8_t*>(payload.data());
        const std::string line =
            listingLine(static_cast<int32_t>(wire::getU32(bytes)),
                        static_cast<int64_t>(wire::getU64(bytes + 4)), wire::getU32(bytes + 12),
                        std::string(payload.substr(wire::kDebuggeeFixedSize)));
        writeOut(line.data(), line.size());
        writeOut("\n", 1);
      } else if (record.type == wire::kRecordError) {
        // The payload is a view with a length and no promised terminator, hence the %.*s. A
        // refusal ends the reply at once with status 1, and no final record is awaited.
        std::fprintf(stderr, "camdebug: %s refused: %.*s\n", path->c_str(),
                     static_cast<int>(payload.size()), payload.data());
        return 1;
      } else {
        // Whatever the branches above did not match is read as the final record: flags in byte 0,
        // then the eight-byte count of dropped lines from byte 1. It is the one way to reach
        // status 0.
        const auto flags = static_cast<uint8_t>(payload[0]);
        const uint64_t dropped = wire::getU64(reinterpret_cast<const uint8_t*>(payload.data()) + 1);
        int exitStatus = 0;
        // A warning only: a debuggee still running leaves the status as it is, whereas a stopped
        // endpoint or dropped lines below mean lost output and give kExitIncomplete. Several flags
        // may be set, so each is tested on its own.
        if ((flags & wire::kFinalStillRunning) != 0) {
          std::fprintf(stderr, "camdebug: debuggees still running after %lld ms\n",
                       static_cast<long long>(wait.count()));
        }
        if ((flags & wire::kFinalStopped) != 0) {
          std::fprintf(stderr, "camdebug: the endpoint stopped before the command ended\n");
          exitStatus = kExitIncomplete;
        }
        if ((flags & wire::kFinalDropped) != 0) {
          std::fprintf(stderr, "camdebug: the endpoint dropped %llu lines of output\n",
                       static_cast<unsigned long long>(dropped));
          exitStatus = kExitIncomplete;
        }
        return exitStatus;
      }
    }
    // Only the record not yet complete is kept.
    if (start > 0) {
      buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(start));
      start = 0;
    }

    pollfd entry{fd, POLLIN, 0};
    // Each round starts the full limit again, so it bounds the gap between arrivals and not the
    // length of the reply; a long reply that keeps coming is never cut off here.
    const int ready = ::poll(&entry, 1, static_cast<int>(idleLimit.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      std::fprintf(stderr, "camdebug: %s sent nothing for %lld ms; the reply is incomplete\n",
                   path->c_str(), static_cast<long long>(idleLimit.count()));
      return kExitIncomplete;
    }
    // MSG_DONTWAIT keeps the idle limit in force: if poll reported data that is not there after
    // all, EAGAIN leads back to poll instead of blocking in recv.
    const ssize_t got = ::recv(fd, chunk, sizeof(chunk), MSG_DONTWAIT);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // A complete reply returns from the final record above, so a close seen here always comes too
    // early, even if every line so far was whole.
    if (got <= 0) {
      std::fprintf(stderr, "camdebug: the reply ended without its final record (%s)\n",
                   got == 0 ? "connection closed" : std::strerror(errno));
      return kExitIncomplete;
    }
    buffer.insert(buffer.end(), chunk, chunk + got);
  }
}

int listLocal() {
  for (const VIVez::AttachedDebuggee& row : VIVez::listAttachedDebuggees()) {
    writeStdout(listingLine(row.priority, row.attachSeconds, row.attachNanoseconds, row.name) +
                "\n");
  }
  return 0;
}

int listEndpoints() {
  const std::string directory = endpoint::defaultDirectory();
  struct stat info {};
  // No directory means no endpoints to list, which is a success with empty output. Other lstat
  // errors fall through to checkDirectory, which supplies the reason.
  if (::lstat(directory.c_str(), &info) != 0 && errno == ENOENT) return 0;
  std::string reason;
  if (!endpoint::checkDirectory(directory, false, &reason)) return unreachable(reason);
  // The names are collected first and the directory is closed at the end of the block, so the
  // unlink calls below do not change a directory that is still being read.
  std::vector<std::string> names;
  {
    const orbcam::base::UniqueDir dir(::opendir(directory.c_str()));
    if (!dir.valid()) {
      return unreachable("cannot read " + directory + ": " + std::strerror(errno));
    }
    while (const dirent* entry = ::readdir(dir.get())) names.emplace_back(entry->d_name);  // NOLINT
  }
  // Matches PID-STARTTIME.sock. Ten digits hold the largest 32-bit pid, twenty the largest 64-bit
  // start time. Names that do not match, "." and ".." among them, are neither printed nor removed.
  static const std::regex kName(R"(^([0-9]{1,10})-([0-9]{1,20})\.sock$)");
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    std::smatch match;
    if (!std::regex_match(name, match, kName)) continue;
    std::string path = directory;
    path += '/';
    path += name;
    const auto pid = static_cast<pid_t>(std::strtoll(match[1].str().c_str(), nullptr, 10));
    const uint64_t started = std::strtoull(match[2].str().c_str(), nullptr, 10);
    const std::optional<uint64_t> current = endpoint::processStartTime(pid);
    // The pid alone is not enough: for 1234-100.sock, a process 1234 with start time 200 is a
    // later one that got the same pid, and the file goes on to the checks for removal.
    if (current && *current == started) {
      std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
      std::string process;
      // The arguments in cmdline are separated by NUL, so this reads only the first. It is empty
      // for kernel threads and zombies, for which comm still gives a name.
      std::getline(in, process, '\0');
      if (process.empty()) {
        std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
        std::getline(comm, process);
      }
      std::string line = std::to_string(pid);
      line += "  ";
      line += process;
      line += "  ";
      line += path;
      line += '\n';
      writeStdout(line);
      continue;
    }
    // Looked at again just before removal: the file may have gone since the directory was read,
    // and only a socket may be unlinked. lstat does not follow a symbolic link, so a link is left
    // alone too.
    if (::lstat(path.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode)) continue;
    if (orbcam::base::socketIsLive(path)) {
      // Served by a process this one cannot see (another pid namespace).
      std::fprintf(stderr, "camdebug: kept %s: no process %d here, but it accepts connections\n",
                   path.c_str(), static_cast<int>(pid));
      continue;
    }
    // Reported only when the unlink succeeded; a failure, such as another camdebug having removed
    // it first, is passed over and does not affect the exit status.
    if (::unlink(path.c_str()) == 0) {
      std::fprintf(stderr, "camdebug: removed the stale socket %s (process %d is gone)\n",
                   path.c_str(), static_cast<int>(pid));
    }
  }
  return 0;
}

namespace {

// One source for the set that is blocked and the set that sigwait takes. Were they to differ, a
// signal could kill the process by its default action or stay pending unnoticed.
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

int serve() {
  blockStopSignals();  // in case the caller did not; sigwait needs them blocked
  const sigset_t stopSignals = stopSignalSet();

  std::string error;
  // Started after the signals are blocked, so that threads created from here on inherit the mask
  // and a stop signal stays pending for sigwait.
  std::unique_ptr<DebugEndpoint> endpoint = DebugEndpoint::start(&error);
  if (!endpoint) return unreachable("cannot start the debug endpoint: " + error);
  // The path stands alone on its stdout line, for a script to read; the sentence for people goes
  // to stderr.
  writeStdout(endpoint->socketPath() + "\n");
  std::fprintf(stderr, "camdebug: pid %d serving on %s until SIGINT or SIGTERM\n",
               static_cast<int>(::getpid()), endpoint->socketPath().c_str());
  int signal = 0;
  // sigwait returns an error number rather than setting errno; `signal` is valid only after a 0,
  // so anything else waits again.
  while (::sigwait(&stopSignals, &signal) != 0) {
  }
  endpoint->stop();
  std::fprintf(stderr, "camdebug: stopped on signal %d\n", signal);
  return 0;
}

}  // namespace camdebug
