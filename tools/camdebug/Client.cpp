// Copyright (c) 2026 The orbcam-debug Authors.

#include "Client.h"

#include <dirent.h>
#include <orbcam/debug/DebugWire.h>
#include <orbcam/debug/EndpointSocket.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ExitStatus.h"
#include "Spool.h"
#include "StdoutPrinter.h"
#include "platform/base/Descriptors.h"
#include "platform/base/StringFormat.h"
#include "utils/debug/AttachTime.h"

namespace camdebug {

namespace wire = orbcam::debug::wire;
namespace sockets = orbcam::debug::endpoint;
using orbcam::base::format;
using orbcam::base::UniqueFd;
using VIVez::kDebuggeeWait;

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

long long count(milliseconds duration) {
  return static_cast<long long>(duration.count());
}

// runRemote() uses this to tell a pid from a socket path. The empty string, a sign or a space
// makes it false, so "4711" is looked up as a process while "-5" and "./4711" are taken as paths.
bool allDigits(const std::string& value) {
  if (value.empty()) return false;
  for (const char c : value) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Where the messages of one reply go: stderr at once, or, for one reply of
// many, kept to be printed after its output.
class Messages {
 public:
  // The string is borrowed: it must outlive this object. runAll() passes the string of a Job,
  // which lives until its workers are joined.
  explicit Messages(std::string* kept = nullptr) : mKept(kept) {}
  void say(const std::string& line) {
    if (mKept != nullptr) {
      *mKept += line;
      *mKept += '\n';
    } else {
      std::fprintf(stderr, "%s\n", line.c_str());
    }
  }
  // Hands back the status it was given, so that a caller can report and return in one statement.
  int fail(int status, const std::string& line) {
    say("camdebug: " + line);
    return status;
  }

 private:
  std::string* mKept;
};

// A socket to ask, and who must serve it.
struct Endpoint {
  std::string path;
  // Left empty when the socket was named by its path; wrongPeer() then checks the socket's
  // directory instead of the pid.
  std::optional<pid_t> pid;    // -c PID: the process that must answer
  // Set by endpointOfPid() only when that user differs from this one; it widens the set of uids
  // that wrongPeer() accepts.
  std::optional<uid_t> owner;  // root asking by pid: that process's user
};

// ---------------------------------------------------------------------------
// Finding the socket of a pid

// The effective uid of process `pid`, from its status.
std::optional<uid_t> processOwner(pid_t pid) {
  // A process that is gone leaves the stream unopened, so the loop does not run and the result is
  // empty, like that of a status without a usable Uid line.
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.compare(0, 4, "Uid:") != 0) continue;
    std::istringstream fields(line.substr(4));
    unsigned long real{};
    unsigned long effective{};
    // The line lists the real uid first and the effective one second: "Uid: 1000 0 0 0" gives 0.
    if (fields >> real >> effective) return static_cast<uid_t>(effective);
  }
  return std::nullopt;
}

// The variables of process `pid`'s environment, when it can be read.
std::optional<std::vector<std::string>> processEnvironment(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ");
  if (!in) return std::nullopt;
  std::vector<std::string> variables;
  // Entries end in NUL, not in a newline, so a value that contains newlines stays in one piece.
  // The kernel shows the environment the process was started with; a later setenv() in it is not
  // seen here.
  for (std::string entry; std::getline(in, entry, '\0');) variables.push_back(entry);
  if (in.bad()) return std::nullopt;
  return variables;
}

std::string variable(const std::vector<std::string>& environment, const std::string& name) {
  for (const std::string& entry : environment) {
    // The '=' must follow the name directly, so that looking for XDG_RUNTIME_DIR does not stop at
    // XDG_RUNTIME_DIR_OLD=x. A variable that is unset and one that is set to nothing both give "",
    // which chosenPlace() treats alike.
    if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
        entry[name.size()] == '=') {
      return entry.substr(name.size() + 1);
    }
  }
  return "";
}

struct Place {
  std::string directory;
  // Goes only into the message that lists the directories searched without success.
  std::string chosenBy;
};

// The directory a server chooses with these variables, and what chose it
// (`whose`: "" for this process, "its " for another).
Place chosenPlace(const std::string& own, const std::string& runtime, uid_t uid,
                  const std::string& whose) {
  // The first value that is not empty wins. With own empty, runtime "/run/user/1000" gives
  // /run/user/1000/orbcam-debug; with both empty, uid 1000 gives /tmp/orbcam-debug-1000.
  if (!own.empty()) return {own, whose + "ORBCAM_DEBUG_DIR"};
  if (!runtime.empty()) return {runtime + "/orbcam-debug", whose + "XDG_RUNTIME_DIR"};
  return {"/tmp/orbcam-debug-" + std::to_string(uid),
          "the default: " + whose + "ORBCAM_DEBUG_DIR and XDG_RUNTIME_DIR are unset"};
}

// Where the server of process `pid`, of user `owner`, puts its socket:
// where this process would look, where its own environment says, and for
// another user that user's usual places.
std::vector<Place> placesOf(pid_t pid, uid_t owner) {
  std::vector<Place> places;
  // The first place with a given directory is kept along with its reason, so a directory that both
  // environments choose is searched and reported once.
  const auto add = [&places](Place place) {
    for (const Place& known : places) {
      if (known.directory == place.directory) return;
    }
    places.push_back(std::move(place));
  };
  // The variables of this process say nothing about where another user's server went, so they
  // count only when both have the same effective uid.
  if (owner == ::geteuid()) {
    const char* own = std::getenv("ORBCAM_DEBUG_DIR");     // NOLINT(concurrency-mt-unsafe)
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");  // NOLINT(concurrency-mt-unsafe)
    add(chosenPlace(own != nullptr ? own : "", runtime != nullptr ? runtime : "", owner, ""));
  }
  if (const auto environment = processEnvironment(pid)) {
    add(chosenPlace(variable(*environment, "ORBCAM_DEBUG_DIR"),
                    variable(*environment, "XDG_RUNTIME_DIR"), owner, "its "));
  }
  // These stand in for an environment that may not have been readable. If it was, add() drops
  // whichever of the two it already produced.
  if (owner != ::geteuid()) {
    const std::string uid = std::to_string(owner);
    add({"/run/user/" + uid + "/orbcam-debug", "the runtime directory of uid " + uid});
    add({"/tmp/orbcam-debug-" + uid, "the default of uid " + uid});
  }
  return places;
}

// The endpoint of process `target`, or the exit status when there is none.
std::optional<Endpoint> endpointOfPid(const std::string& target, Messages& messages, int* status) {
  // strtoll() stops at the largest long long on overflow, so a target of thirty digits fails the
  // INT32_MAX test below and ends as "no process". The narrowed pid is used only after that test
  // has passed.
  const long long value = std::strtoll(target.c_str(), nullptr, 10);
  const auto pid = static_cast<pid_t>(value);
  const std::optional<uint64_t> started =
      value > 0 && value <= INT32_MAX ? sockets::processStartTime(pid) : std::nullopt;
  const std::optional<uid_t> owner = started ? processOwner(pid) : std::nullopt;
  if (!started || !owner) {
    *status = messages.fail(kExitFailed, "no process " + target);
    return std::nullopt;
  }
  // The name carries the start time as well as the pid, so a socket left behind by an earlier
  // process with the same pid is not found here.
  const std::string name = sockets::socketName(pid, *started);
  std::string searched;
  for (const Place& place : placesOf(pid, *owner)) {
    const std::string path = place.directory + "/" + name;
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
      // Builds one phrase over the loop: " in A (why), nor in B (why)". It stays empty if no place
      // was tried.
      searched += searched.empty() ? " in " : ", nor in ";
      searched += place.directory + " (" + place.chosenBy + ")";
      continue;
    }
    std::string reason;
    // The directory must pass for the owner of the process, not for the caller. A failure ends the
    // search instead of moving on to the next place, because a socket of the right name does exist
    // here and the user should hear about it.
    if (!sockets::checkDirectoryOf(place.directory, *owner, &reason)) {
      *status = messages.fail(kExitFailed, format("process %s has a socket %s that cannot be "
                                                  "trusted: %s",
                                                  target.c_str(), path.c_str(), reason.c_str()));
      return std::nullopt;
    }
    Endpoint endpoint{path, pid, std::nullopt};
    if (*owner != ::geteuid()) endpoint.owner = owner;
    return endpoint;
  }
  *status = messages.fail(kExitFailed, "No debug endpoint of process " + target + searched +
                                           "; if it serves in another directory, name its socket: "
                                           "camdebug -c SOCKET");
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Connecting, and checking who answers

std::string directoryOf(const std::string& path) {
  // "a.sock" gives ".", "/a.sock" gives "/" and "/run/x/a.sock" gives "/run/x". The root needs its
  // own case, since cutting at the slash would leave an empty string.
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Why `path` is no socket to connect to, or empty when it is one.
std::string notASocket(const std::string& path) {
  struct stat info {};
  // lstat() does not follow links, so a symbolic link is reported as one even when it leads to a
  // socket.
  if (::lstat(path.c_str(), &info) != 0) return std::strerror(errno);
  if (S_ISSOCK(info.st_mode)) return "";
  const char* what = S_ISREG(info.st_mode)    ? "a regular file"
                     : S_ISDIR(info.st_mode)  ? "a directory"
                     : S_ISFIFO(info.st_mode) ? "a FIFO"
                     : S_ISLNK(info.st_mode)  ? "a symbolic link"
                                              : "a device";
  return std::string("not a socket (") + what + ")";
}

// A connected socket, or an invalid one with the reason.
UniqueFd connectTo(const std::string& path, std::string* reason) {
  *reason = notASocket(path);
  // A path of the wrong kind ends here, with a message that says what it is; connect() would give
  // only a general error for it.
  if (!reason->empty()) return UniqueFd();
  // A full backlog answers EAGAIN at once: tried again until the limit.
  int error = 0;
  UniqueFd fd = orbcam::base::connectUnix(path, kConnectLimit, &error);
  if (fd.valid()) return fd;
  *reason = error == ENAMETOOLONG ? "socket path too long"
            : error == EAGAIN ? format("not accepted within %lld s", count(kConnectLimit) / 1000)
            : error == ECONNREFUSED ? "stale: its process is gone; `camdebug -P` removes it"
                                    : std::strerror(error);
  return fd;
}

// Why the server on `fd` is not the one `endpoint` asks for, or empty.
std::string wrongPeer(int fd, const Endpoint& endpoint) {
  ucred peer{};
  socklen_t size = sizeof(peer);
  // The kernel supplies these credentials, not the server, so they do not depend on anything the
  // other side sends.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || size != sizeof(peer)) {
    return "no peer credentials";
  }
  const uid_t self = ::geteuid();
  // A pid that was asked for has to match exactly, even when the uid would be acceptable.
  if (endpoint.pid && peer.pid != *endpoint.pid) {
    return format("it is served by pid %d, not by process %d", static_cast<int>(peer.pid),
                  static_cast<int>(*endpoint.pid));
  }
  // Three uids pass: this user's, root's and, if set, the owner's. For a caller with uid 1000 and
  // no owner set, a server of uid 0 passes and one of uid 1001 is refused.
  if (peer.uid != self && peer.uid != 0 && (!endpoint.owner || peer.uid != *endpoint.owner)) {
    return endpoint.owner
               ? format("it is served by uid %u, not by uid %u (its process's) or root",
                        static_cast<unsigned>(peer.uid), static_cast<unsigned>(*endpoint.owner))
               : format("it is served by uid %u, not by uid %u or root",
                        static_cast<unsigned>(peer.uid), static_cast<unsigned>(self));
  }
  // With a pid the directory has been checked already, by endpointOfPid() or by liveProcesses().
  if (!endpoint.pid) {
    // Only its directory tells that a socket given by path is the one its
    // server made.
    std::string reason;
    if (!sockets::checkDirectoryOf(directoryOf(endpoint.path), peer.uid, &reason)) {
      return "its directory cannot be trusted: " + reason;
    }
  }
  return "";
}

bool sendAll(int fd, const std::string& data, Clock::time_point deadline) {
  size_t sent = 0;
  while (sent < data.size()) {
    // send() may take only part of the data, so the loop goes on from what was sent. MSG_NOSIGNAL
    // turns a closed connection into an error return; without it SIGPIPE could end camdebug before
    // the server's refusal is read.
    const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      // The deadline matters only when the socket takes no more data. The cast rounds down, so
      // less than a millisecond left counts as none and the send gives up.
      const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
      pollfd entry{fd, POLLOUT, {}};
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
  wire::ReplyReader reader;
  uint8_t chunk[4096];
  // One record of the largest size is enough, as only the first is looked at. Nothing here waits:
  // MSG_DONTWAIT takes what has already arrived, and an empty queue, a closed connection or an
  // error ends the loop.
  while (reader.pending() < wire::kRecordHeaderSize + wire::kMaxRecordPayload) {
    const ssize_t got = ::recv(fd, chunk, sizeof(chunk), MSG_DONTWAIT);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    reader.append(chunk, static_cast<size_t>(got));
  }
  wire::Record record;
  const wire::DecodeResult decoded = reader.next(&record);
  // An incomplete record or one of another type is not a refusal; runOnce() then reports a plain
  // send failure.
  if (decoded.status != wire::DecodeStatus::kComplete || record.type != wire::kRecordError) {
    return std::nullopt;
  }
  return std::string(record.payload);
}

// ---------------------------------------------------------------------------
// Output

void appendJsonString(std::string* out, std::string_view value) {
  *out += '"';
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      *out += '\\';
      *out += c;
    } else if (byte < 0x20 || byte == 0x7f) {
      *out += format("\\u%04x", byte);
    } else {
      *out += c;
    }
  }
  *out += '"';
}

// Gives one object without a newline, which the callers add. The name must come in raw: text that
// went through escapeText() would have its backslashes escaped a second time.
std::string listingJson(int32_t priority, int64_t seconds, int64_t nanoseconds,
                        std::string_view name) {
  std::string line = format("{\"priority\":%d,\"seconds\":%lld,\"nanoseconds\":%lld,\"name\":",
                            static_cast<int>(priority), static_cast<long long>(seconds),
                            static_cast<long long>(nanoseconds));
  appendJsonString(&line, name);
  return line + "}";
}

// ---------------------------------------------------------------------------
// One exchange: a request and its reply

struct Bounds {
  milliseconds overall;
  // Measured from the last whole record, so a reply that stalls is given up before the overall
  // bound is reached.
  milliseconds betweenRecords;
  std::string why;  // how the overall bound was computed
};

// Holds references to the endpoint and the messages and a plain pointer to the spool, so these
// must outlive it. The request is its own copy, because run() may lower the version in it.
struct Exchange {
  Exchange(const Endpoint& to, wire::Request asked, Bounds limits, Messages& said,
           Spool* output = nullptr, bool asJson = false)
      : endpoint(to),
        request(std::move(asked)),
        bounds(std::move(limits)),
        messages(said),
        out(output),
        json(asJson) {}

  const Endpoint& endpoint;
  wire::Request request;
  Bounds bounds;
  Messages& messages;
  Spool* out;  // the lines and the listing; null: only counted
  bool json;
  size_t debuggees = 0;  // the debuggee records seen

  // Runs the exchange; asks once more in the oldest version when the
  // server is older than this client.
  int run();

 private:
  int runOnce();
  int readReply(int fd);
  int handle(const wire::Record& record, std::string* batch, bool* ended);
  uint32_t unknownRecords = 0;
  // Set by handle() when the server rejects the request's version, and read by run(), which then
  // asks again.
  bool olderServer = false;
};

int Exchange::run() {
  const int status = runOnce();
  // There is one retry at most: handle() sets the flag only while the version is above
  // kMinVersion, and the second attempt uses exactly that version. Each attempt opens its own
  // connection and checks the peer again.
  if (!olderServer) return status;
  request.version = wire::kMinVersion;
  olderServer = false;
  return runOnce();
}

int Exchange::runOnce() {
  const std::string& path = endpoint.path;
  std::string reason;
  const UniqueFd connection = connectTo(path, &reason);
  if (!connection.valid()) {
    return messages.fail(kExitFailed, "cannot connect to " + path + ": " + reason);
  }
  const int fd = connection.get();
  // The peer is checked before the first byte goes out, so the words of a command never reach a
  // process that was not asked for.
  reason = wrongPeer(fd, endpoint);
  if (!reason.empty()) return messages.fail(kExitFailed, "refusing " + path + ": " + reason);
  const std::string frame = wire::encodeRequest(request);
  if (!sendAll(fd, frame, Clock::now() + milliseconds(wire::kRequestDeadlineMs))) {
    // A server that refuses early may close the connection while the request is still being
    // written. The send then fails, but the reason can already be waiting to be read.
    if (const std::optional<std::string> refusal = earlyRefusal(fd)) {
      return messages.fail(kExitFailed, path + " refused: " + escapeText(*refusal));
    }
    return messages.fail(kExitFailed, "cannot send the request to " + path);
  }
  return readReply(fd);
}

// Output is added to batch for the caller to pass on, while messages are said at once. The
// returned status counts as the result of the exchange only once *ended is set.
int Exchange::handle(const wire::Record& record, std::string* batch, bool* ended) {
  const std::string_view payload = record.payload;
  const std::string& path = endpoint.path;
  switch (record.type) {
    case wire::kRecordLine:
      batch->append(payload.data(), payload.size());
      *batch += '\n';
      return kExitOk;
    case wire::kRecordDebuggee: {
      // Counted before the test of out, since the counting run in ask() has no spool and wants
      // only this number.
      ++debuggees;
      if (out == nullptr) return kExitOk;
      wire::Debuggee row;
      wire::decodeDebuggee(payload, &row);
      *batch += json
                    ? listingJson(row.priority, row.seconds, row.nanoseconds, row.name)
                    : listingLine(row.priority, row.seconds, row.nanoseconds, escapeText(row.name));
      *batch += '\n';
      return kExitOk;
    }
    case wire::kRecordNote: messages.say(escapeText(payload)); return kExitOk;
    case wire::kRecordError:
      *ended = true;
      // Nothing is said here, because run() is about to repeat the request in the oldest version.
      // If that version is refused too, the message below is printed.
      if (request.version > wire::kMinVersion &&
          payload == std::string("bad request: ") + wire::kUnsupportedVersion) {
        olderServer = true;
        return kExitFailed;
      }
      return messages.fail(kExitFailed, path + " refused: " + escapeText(payload));
    case wire::kRecordFinal: {
      *ended = true;
      wire::Final final;
      wire::decodeFinal(payload, &final);
      int status = kExitOk;
      // Debuggees that are still running are only mentioned; the status stays kExitOk. A stopped
      // endpoint or dropped lines mean missing output and give kExitIncomplete, and if both flags
      // are set both messages appear.
      if ((final.flags & wire::kFinalStillRunning) != 0) {
        messages.say(format("camdebug: debuggees still running after %u ms", request.waitMs));
      }
      if ((final.flags & wire::kFinalStopped) != 0) {
        status = messages.fail(kExitIncomplete, "the endpoint stopped before the command ended");
      }
      if ((final.flags & wire::kFinalDropped) != 0) {
        status = messages.fail(kExitIncomplete,
                               format("the endpoint dropped %llu lines of output",
                                      static_cast<unsigned long long>(final.droppedLines)));
      }
      return status;
    }
    default:
      // From a newer server: skipped whole, and named once.
      if (unknownRecords++ == 0) {
        messages.say(
            format("camdebug: %s sent a record of type 0x%02x, which this camdebug (wire "
                   "version %u) does not know; it was skipped (a newer camdebug shows it)",
                   path.c_str(), static_cast<unsigned>(record.type),
                   static_cast<unsigned>(wire::kVersion)));
      }
      return kExitOk;
  }
}

int Exchange::readReply(int fd) {
  const std::string& path = endpoint.path;
  const auto started = Clock::now();
  const auto deadline = started + bounds.overall;
  auto lastRecord = started;
  wire::ReplyReader reader;
  std::vector<uint8_t> chunk(size_t{64} * 1024);
  std::string batch;
  while (true) {
    // Every whole record that has arrived, its output held at once.
    bool ended = false;
    int status = kExitOk;
    wire::Record record;
    wire::DecodeResult decoded;
    // One recv() may bring many records or only part of one. This takes the whole ones and leaves
    // a partial one in the reader until more bytes arrive.
    while (!ended && (decoded = reader.next(&record)).status == wire::DecodeStatus::kComplete) {
      // Only a whole record restarts the bound between records, so a server that sends single
      // bytes without completing one does not extend its time.
      lastRecord = Clock::now();
      status = handle(record, &batch, &ended);
    }
    if (!ended && decoded.status == wire::DecodeStatus::kInvalid) {
      return messages.fail(kExitIncomplete,
                           "not a debug reply from " + path + " (" + decoded.error + ")");
    }
    // stdout's reader went away: the rest of the reply is of no use.
    if (!batch.empty() && out != nullptr && !out->append(batch)) {
      return kExitOk;
    }
    batch.clear();
    // Tested after the batch was passed on, so that lines which arrived together with the final
    // record are not lost.
    if (ended) return status;

    const auto now = Clock::now();
    if (now >= deadline) {
      return messages.fail(kExitIncomplete,
                           format("the reply from %s did not end within %lld ms, its bound (%s)",
                                  path.c_str(), count(bounds.overall), bounds.why.c_str()));
    }
    if (now - lastRecord >= bounds.betweenRecords) {
      return messages.fail(
          kExitIncomplete,
          format("%s sent no whole record for %lld ms (the bound between records: a debuggee's "
                 "%lld ms, the wait for late output of %u ms and a margin of %lld ms); the reply "
                 "is incomplete",
                 path.c_str(), count(bounds.betweenRecords), count(kDebuggeeWait), request.waitMs,
                 count(kReplyMargin)));
    }
    // Both bounds lie ahead at this point, so the time left is positive. If 5 s remain overall and
    // 2 s until the next record is due, the poll lasts 2 s at most.
    const auto left = std::min(deadline, lastRecord + bounds.betweenRecords) - now;
    pollfd entry{fd, POLLIN, {}};
    // Rounded up: 0.4 ms becomes 1 ms. Rounded down it would be 0, and the loop would spin without
    // waiting until the bound had passed.
    const int ready =
        ::poll(&entry, 1, static_cast<int>(std::chrono::ceil<milliseconds>(left).count()));
    // The top of the loop sorts the cases out: it finds no new record, then compares the time with
    // both bounds.
    if (ready <= 0) continue;  // EINTR, or a bound ran out
    const ssize_t got = ::recv(fd, chunk.data(), chunk.size(), MSG_DONTWAIT);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // A proper reply ends with a final or an error record, so a connection that closes earlier
    // means the output is incomplete, even if lines were received.
    if (got <= 0) {
      return messages.fail(kExitIncomplete,
                           std::string("the reply ended without its final record (") +
                               (got == 0 ? "connection closed" : std::strerror(errno)) + ")");
    }
    reader.append(chunk.data(), static_cast<size_t>(got));
  }
}

// Asks `endpoint` one request with these words (a listing when `listing`)
// and prints the reply into `out`. Returns the exit status, 0 once `out`
// stopped taking output (stdout's reader went away).
int ask(const Endpoint& endpoint, bool listing, const std::vector<std::string>& words,
        milliseconds wait, bool json, Spool* out, Messages& messages) {
  const Bounds listingBounds{kReplyMargin, kReplyMargin,
                             format("a margin of %lld ms for a listing", count(kReplyMargin))};
  wire::Request request;
  request.kind = wire::RequestKind::kListing;
  // A listing runs no debuggee, so the margin alone bounds it as a whole and between its records.
  if (listing) return Exchange(endpoint, request, listingBounds, messages, out, json).run();
  // The bound of the command grows with the debuggees it may run: count
  // them first.
  Exchange counting(endpoint, request, listingBounds, messages);
  // This first exchange is a listing without a spool, so nothing of it is printed except messages.
  // If it fails, the command is not sent.
  const int status = counting.run();
  if (status != 0) return status;
  const size_t debuggees = counting.debuggees;
  request.kind = wire::RequestKind::kCommand;
  request.words = words;
  // runRemote() has already rejected waits above kMaxLateOutputWaitMs, so the value fits the wire
  // field.
  request.waitMs = static_cast<uint32_t>(wait.count());
  Bounds bounds;
  // For three debuggees this is three times kDebuggeeWait, plus the wait for late output, plus the
  // margin. Between two records only one debuggee's share is allowed.
  bounds.overall =
      milliseconds(static_cast<long long>(debuggees) * kDebuggeeWait.count()) + wait + kReplyMargin;
  bounds.betweenRecords = kDebuggeeWait + wait + kReplyMargin;
  bounds.why = format(
      "%zu debuggees at %lld ms each, the wait for late output of %lld ms and a margin of %lld ms",
      debuggees, count(kDebuggeeWait), count(wait), count(kReplyMargin));
  return Exchange(endpoint, request, bounds, messages, out, json).run();
}

// Drains `spool` to stdout; a failed write ends the spool and is kept for
// the exit status.
void drainToStdout(Spool& spool) {
  // Once stdout has failed, there is no use in waiting for more of the reply: the spool is
  // abandoned, so that the thread filling it learns that its output is no longer wanted.
  if (stdoutFailed()) {
    spool.abandon(EBADF);
    noteStdoutError(EBADF);
    return;
  }
  const int error = spool.drainTo(STDOUT_FILENO);
  if (error != 0) noteStdoutError(error);
}

// ---------------------------------------------------------------------------
// The live processes

struct LiveProcess {
  pid_t pid = 0;
  uint64_t started = 0;
  std::string program;
  std::string path;
};

// The wall-clock time, local, of a start time in clock ticks after boot.
std::string startTimeText(uint64_t ticks) {
  std::ifstream in("/proc/stat");
  long long boot = 0;
  for (std::string line; std::getline(in, line);) {
    // btime is the moment of boot in seconds since the epoch; the ticks are added to it as whole
    // seconds. At 100 ticks per second, 12345 ticks are 123 s after boot and the rest is dropped.
    if (line.compare(0, 6, "btime ") == 0) boot = std::atoll(line.c_str() + 6);
  }
  const long perSecond = ::sysconf(_SC_CLK_TCK);
  const auto time = static_cast<std::time_t>(
      boot +
      static_cast<long long>(ticks / static_cast<uint64_t>(perSecond > 0 ? perSecond : 100)));
  std::tm local{};
  ::localtime_r(&time, &local);
  char value[32] = {};
  std::strftime(value, sizeof(value), "%Y-%m-%d %H:%M:%S", &local);
  return value;
}

// The live processes with an endpoint in `directory`, in pid order; the
// socket files of dead ones are removed, each named on stderr.
std::vector<LiveProcess> liveProcesses(const std::string& directory, int* status) {
  std::vector<LiveProcess> live;
  struct stat info {};
  // A directory that does not exist means that no server has run yet, not a failure: the list is
  // empty and *status is left alone.
  if (::lstat(directory.c_str(), &info) != 0 && errno == ENOENT) return live;
  std::string reason;
  if (!sockets::checkDirectory(directory, false, &reason)) {
    std::fprintf(stderr, "camdebug: %s\n", reason.c_str());
    *status = kExitFailed;
    return live;
  }
  // Accepts names of the form PID-START.sock only. Other files in the directory are neither listed
  // nor removed.
  static const std::regex kName(R"(^([0-9]{1,10})-([0-9]{1,20})\.sock$)");
  std::vector<std::pair<unsigned long long, std::string>> names;
  {
    const orbcam::base::UniqueDir dir(::opendir(directory.c_str()));
    if (!dir.valid()) {
      std::fprintf(stderr, "camdebug: cannot read %s: %s\n", directory.c_str(),
                   std::strerror(errno));
      *status = kExitFailed;
      return live;
    }
    while (const dirent* entry = ::readdir(dir.get())) {  // NOLINT(concurrency-mt-unsafe)
      std::string name = entry->d_name;
      std::smatch match;
      if (!std::regex_match(name, match, kName)) continue;
      // match refers to the characters of name. The number is computed before the call moves name
      // away, as arguments are evaluated first.
      names.emplace_back(std::strtoull(match[1].str().c_str(), nullptr, 10), std::move(name));
    }
  }
  // Sorted by number and not by text, which would put pid 100 before pid 99.
  std::sort(names.begin(), names.end());
  for (const auto& [number, name] : names) {
    std::string path = directory;
    path += '/';
    path += name;
    const auto pid = static_cast<pid_t>(number);
    const uint64_t started = std::strtoull(name.c_str() + name.find('-') + 1, nullptr, 10);
    const std::optional<uint64_t> current =
        number <= INT32_MAX ? sockets::processStartTime(pid) : std::nullopt;
    // The pid alone is not enough, as the kernel reuses pids. If 4711-500.sock exists and process
    // 4711 now has start time 900, the socket belonged to an earlier process.
    if (current && *current == started) {
      std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
      std::string program;
      std::getline(in, program, '\0');
      // The command line can be empty, for example for a zombie; the short name in comm is shown
      // instead.
      if (program.empty()) {
        std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
        std::getline(comm, program);
      }
      live.push_back({pid, started, program, path});
      continue;
    }
    // Only a socket may be removed: a regular file or a link that happens to have such a name
    // stays. An entry that vanished in the meantime is skipped.
    if (::lstat(path.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode)) continue;
    if (orbcam::base::socketIsLive(path)) {
      // Served by a process this one cannot see (another pid namespace).
      std::fprintf(stderr, "camdebug: kept %s: no process %d here, but it accepts connections\n",
                   path.c_str(), static_cast<int>(pid));
      continue;
    }
    if (::unlink(path.c_str()) == 0) {
      std::fprintf(stderr, "camdebug: removed the stale socket %s (process %d is gone)\n",
                   path.c_str(), static_cast<int>(pid));
    }
  }
  return live;
}

// One reply of `-c all`, asked on a worker, printed in turn.
struct Job {
  // Each job gets an equal share of the usual memory limit, as up to kAllAtOnce spools can hold
  // output at the same time.
  explicit Job(LiveProcess target)
      : process(std::move(target)), spool(Spool::kDefaultMemoryLimit / kAllAtOnce) {}
  LiveProcess process;
  Spool spool;
  std::string messages;
  int status = kExitOk;
};

int runAll(bool listing, const std::vector<std::string>& words, milliseconds wait, bool json) {
  const std::string directory = sockets::defaultDirectory();
  int status = kExitOk;
  const std::vector<LiveProcess> live = liveProcesses(directory, &status);
  // Set only when the directory was rejected or could not be read; liveProcesses() has already
  // said why.
  if (status != 0) return status;
  if (live.empty()) {
    std::fprintf(stderr, "camdebug: no live process in %s\n", directory.c_str());
    return kExitFailed;
  }
  std::vector<std::unique_ptr<Job>> jobs;
  jobs.reserve(live.size());
  for (const LiveProcess& process : live) jobs.push_back(std::make_unique<Job>(process));
  // A worker starts a reply only while fewer than kAllAtOnce are waiting
  // to be printed, so that what is held stays within one spool's memory in
  // all. The state below is guarded by lock.
  std::mutex lock;
  std::condition_variable changed;
  size_t next = 0;
  size_t printed = 0;
  bool stop = false;
  const auto worker = [&] {
    while (true) {
      size_t i{};
      {
        std::unique_lock<std::mutex> guard(lock);
        // With nothing printed, jobs 0 to kAllAtOnce - 1 may start; the next one has to wait until
        // the first reply is printed. stop lifts the limit, so that the workers can run through
        // the remaining jobs quickly.
        changed.wait(guard, [&] { return stop || next < printed + kAllAtOnce; });
        // This is how a worker ends. printed grows by one for each job, even after stdout has
        // failed, so the wait above always opens in the end and no worker is left behind for the
        // join.
        if (next >= jobs.size()) return;
        i = next++;
      }
      Job& job = *jobs[i];
      bool stopped{};
      {
        const std::lock_guard<std::mutex> guard(lock);
        stopped = stop;
      }
      if (!stopped) {
        Messages messages(&job.messages);
        // No other owner is accepted here: the default directory is this user's own, so its
        // servers must run as this user or as root.
        const Endpoint endpoint{job.process.path, job.process.pid, std::nullopt};
        job.status = ask(endpoint, listing, words, wait, json, &job.spool, messages);
      }
      // Also called for a job that was skipped. It comes after ask(), because the main thread
      // reads the job's messages and status without the lock as soon as it has drained the spool.
      job.spool.finish();
    }
  };
  std::vector<std::thread> workers;
  const size_t threads = std::min<size_t>(kAllAtOnce, jobs.size());
  for (size_t i = 0; i < threads; ++i) workers.emplace_back(worker);
  int worst = 0;
  for (const auto& job : jobs) {
    // The heading goes out before the reply is complete, and the output follows as it arrives.
    // Jobs are printed in pid order, whichever finishes first.
    if (!stdoutFailed()) {
      writeStdout(format("== pid %d  %s  started %s ==\n", static_cast<int>(job->process.pid),
                         escapeText(job->process.program).c_str(),
                         startTimeText(job->process.started).c_str()));
    }
    drainToStdout(job->spool);
    const bool failed = stdoutFailed();
    {
      const std::lock_guard<std::mutex> guard(lock);
      // Changed under the lock that the waiting workers test it with, so that none of them can
      // miss the notification that follows.
      ++printed;
      stop = stop || failed;
    }
    changed.notify_all();
    if (failed) {
      // Its reader went away: the others end as soon as they can.
      for (const auto& other : jobs) other->spool.abandon(EPIPE);
      // The loop still visits the remaining jobs, which keeps printed moving. Their messages and
      // statuses are left out, since a reader that went away is not an error.
      continue;
    }
    std::fputs(job->messages.c_str(), stderr);
    worst = std::max(worst, job->status);
  }
  // The workers use the locals of this function by reference, so they must have ended before it
  // returns.
  for (std::thread& thread : workers) thread.join();
  return worst;
}

}  // namespace

// Keeps text from another process on one line and free of terminal control sequences: a newline
// becomes \x0a and an escape byte \x1b. Bytes from 0x80 up pass unchanged, so UTF-8 stays
// readable. A backslash is not doubled, so the result is for reading and not for decoding.
std::string escapeText(std::string_view value) {
  std::string escaped;
  escaped.reserve(value.size());
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      escaped += format("\\x%02x", byte);
    } else {
      escaped += c;
    }
  }
  return escaped;
}

// Expects a name that has already been through escapeText(). The priority takes at least two
// columns, so that 5 and 10 line up.
std::string listingLine(int32_t priority, int64_t seconds, int64_t nanoseconds,
                        const std::string& name) {
  char time[VIVez::kAttachTimeTextSize] = {};
  VIVez::formatAttachTime(seconds, nanoseconds, time);
  return format("%2d  %s  ", static_cast<int>(priority), time) + name;
}

int runRemote(const std::string& target, bool listing, const std::vector<std::string>& words,
              milliseconds wait, bool json) {
  // The limits of the wire format are tested before anything is looked up or connected, so that
  // breaking one is a usage error and is reported once, even for "all".
  if (wait.count() > wire::kMaxLateOutputWaitMs) {
    std::fprintf(stderr, "camdebug: -w with -c is at most %u ms (camdebug -h for usage)\n",
                 wire::kMaxLateOutputWaitMs);
    return kExitUsage;
  }
  if (words.size() > wire::kMaxWords) {
    std::fprintf(stderr, "camdebug: at most %u debug options with -c\n", wire::kMaxWords);
    return kExitUsage;
  }
  wire::Request request;
  request.words = words;
  // A trial encoding, used only for its size; ask() builds the request that is sent.
  if (wire::encodeRequest(request).size() > wire::kMaxRequestSize) {
    std::fprintf(stderr, "camdebug: the debug options exceed %zu bytes\n", wire::kMaxRequestSize);
    return kExitUsage;
  }
  if (target == "all") return runAll(listing, words, wait, json);

  Messages messages;
  int status = kExitOk;
  std::optional<Endpoint> endpoint;
  if (allDigits(target)) {
    endpoint = endpointOfPid(target, messages, &status);
  } else {
    endpoint = Endpoint{target, std::nullopt, std::nullopt};
  }
  if (!endpoint) return status;
  // The reply is read as fast as it comes, whatever stdout does.
  Spool spool;
  // Started before ask(), so that output is printed while the reply is still coming in. A slow
  // reader of stdout then does not hold up the socket and use up the time bounds of the reply.
  std::thread writer([&spool] { drainToStdout(spool); });
  status = ask(*endpoint, listing, words, wait, json, &spool, messages);
  // finish() has to come before join(): it tells the writer that no more output follows, and
  // without it the writer would keep waiting for some.
  spool.finish();
  writer.join();
  // A reader that went away ends the reply quietly.
  return stdoutFailed() ? kExitOk : status;
}

int listLocal(bool json) {
  // Asks the library in this process directly, without a socket, but prints rows in the same two
  // formats as a remote listing.
  for (const VIVez::AttachedDebuggee& row : VIVez::listAttachedDebuggees()) {
    writeStdout((json
                     ? listingJson(row.priority, row.attachSeconds, row.attachNanoseconds, row.name)
                     : listingLine(row.priority, row.attachSeconds, row.attachNanoseconds,
                                   escapeText(row.name))) +
                "\n");
  }
  return kExitOk;
}

int listEndpoints(bool json) {
  const std::string directory = sockets::defaultDirectory();
  int status = kExitOk;
  const std::vector<LiveProcess> live = liveProcesses(directory, &status);
  if (status != 0) return status;
  // An empty list is a valid answer here and the status stays kExitOk, while runAll() fails on it
  // because it has nobody to ask. The note goes to stderr, so stdout stays empty for scripts.
  if (live.empty()) std::fprintf(stderr, "camdebug: no live process in %s\n", directory.c_str());
  for (const LiveProcess& process : live) {
    std::string line;
    if (json) {
      // Each process becomes a JSON object on its own line, not an element of one array, so the
      // output can be read line by line.
      line = format("{\"pid\":%d,\"program\":", static_cast<int>(process.pid));
      appendJsonString(&line, process.program);
      line += ",\"socket\":";
      appendJsonString(&line, process.path);
      line += ",\"started\":";
      appendJsonString(&line, startTimeText(process.started));
      line += "}";
    } else {
      line = std::to_string(process.pid) + "  " + escapeText(process.program) + "  " +
             escapeText(process.path);
    }
    writeStdout(line + "\n");
  }
  return kExitOk;
}

}  // namespace camdebug
