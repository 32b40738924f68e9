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
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "ExitStatus.h"
#include "StdoutPrinter.h"
#include "platform/base/Descriptors.h"
#include "utils/debug/AttachTime.h"

namespace camdebug {

namespace wire = orbcam::debug::wire;
namespace endpoint = orbcam::debug::endpoint;
using orbcam::base::UniqueFd;

namespace {

using Clock = std::chrono::steady_clock;

int unreachable(const std::string& message) {
  std::fprintf(stderr, "camdebug: %s\n", message.c_str());
  return kExitFailed;
}

bool allDigits(const std::string& text) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The socket path of `target`, or the exit status when there is none.
std::optional<std::string> resolveTarget(const std::string& target, int* status) {
  if (!allDigits(target)) return target;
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
  const std::string path = directory + "/" + endpoint::socketName(pid, *started);
  struct stat info {};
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
  if (error == ENAMETOOLONG) {
    *reason = "socket path too long";
  } else if (error == EAGAIN) {
    *reason = "not accepted within " + std::to_string(kConnectLimit.count() / 1000) + " s";
  } else {
    *reason = std::strerror(error);
  }
  return fd;
}

bool sendAll(int fd, const std::string& data, Clock::time_point deadline) {
  size_t sent = 0;
  while (sent < data.size()) {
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
  while (reader.pending() < wire::kRecordHeaderSize + wire::kMaxRecordPayload) {
    const ssize_t got = ::recv(fd, chunk, sizeof(chunk), MSG_DONTWAIT);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    reader.append(chunk, static_cast<size_t>(got));
  }
  wire::Record record;
  const wire::DecodeResult decoded = reader.next(&record);
  if (decoded.status != wire::DecodeStatus::kComplete || record.type != wire::kRecordError) {
    return std::nullopt;
  }
  return std::string(record.payload);
}

// Prints one record of the reply from `path`, a command's that waited
// `wait` for late output. Returns the exit status once the reply has
// ended, nothing while it goes on.
std::optional<int> printRecord(const wire::Record& record, const std::string& path,
                               std::chrono::milliseconds wait) {
  const std::string_view payload = record.payload;
  switch (record.type) {
    case wire::kRecordLine: {
      std::string line(payload);
      line += '\n';
      writeStdout(line);
      return std::nullopt;
    }
    case wire::kRecordDebuggee: {
      wire::Debuggee row;
      wire::decodeDebuggee(payload, &row);
      writeStdout(listingLine(row.priority, row.seconds, row.nanoseconds, std::string(row.name)) +
                  "\n");
      return std::nullopt;
    }
    case wire::kRecordError:
      std::fprintf(stderr, "camdebug: %s refused: %.*s\n", path.c_str(),
                   static_cast<int>(payload.size()), payload.data());
      return kExitFailed;
    default: break;
  }
  wire::Final final;
  wire::decodeFinal(payload, &final);
  int status = kExitOk;
  if ((final.flags & wire::kFinalStillRunning) != 0) {
    std::fprintf(stderr, "camdebug: debuggees still running after %lld ms\n",
                 static_cast<long long>(wait.count()));
  }
  if ((final.flags & wire::kFinalStopped) != 0) {
    std::fprintf(stderr, "camdebug: the endpoint stopped before the command ended\n");
    status = kExitIncomplete;
  }
  if ((final.flags & wire::kFinalDropped) != 0) {
    std::fprintf(stderr, "camdebug: the endpoint dropped %llu lines of output\n",
                 static_cast<unsigned long long>(final.droppedLines));
    status = kExitIncomplete;
  }
  return status;
}

}  // namespace

std::string listingLine(int32_t priority, int64_t seconds, int64_t nanoseconds,
                        const std::string& name) {
  char time[VIVez::kAttachTimeTextSize] = {};
  VIVez::formatAttachTime(seconds, nanoseconds, time);
  char line[64] = {};
  std::snprintf(line, sizeof(line), "%2d  %s  ", static_cast<int>(priority), time);
  return line + name;
}

int runRemote(const std::string& target, bool listing, const std::vector<std::string>& words,
              std::chrono::milliseconds wait) {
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
  request.kind = listing ? wire::RequestKind::kListing : wire::RequestKind::kCommand;
  request.waitMs = listing ? 0 : static_cast<uint32_t>(wait.count());
  if (!listing) request.words = words;
  const std::string frame = wire::encodeRequest(request);
  if (frame.size() > wire::kMaxRequestSize) {
    std::fprintf(stderr, "camdebug: the debug options exceed %zu bytes\n", wire::kMaxRequestSize);
    return kExitUsage;
  }

  int status = 0;
  const std::optional<std::string> path = resolveTarget(target, &status);
  if (!path) return status;
  std::string reason;
  const UniqueFd connection = connectTo(*path, &reason);
  if (!connection.valid()) return unreachable("cannot connect to " + *path + ": " + reason);
  const int fd = connection.get();
  if (!sendAll(fd, frame, Clock::now() + std::chrono::milliseconds(wire::kRequestDeadlineMs))) {
    if (const std::optional<std::string> reason = earlyRefusal(fd)) {
      return unreachable(*path + " refused: " + *reason);
    }
    return unreachable("cannot send the request to " + *path);
  }

  // Silence longer than this means the server is gone or stuck: each
  // debuggee is given the library's wait, after which the server prints its
  // timeout line; at the end it waits `wait` for late output.
  const auto idleLimit = wait + kIdleLimit;
  wire::ReplyReader reader;
  uint8_t chunk[64 * 1024];
  while (true) {
    wire::Record record;
    wire::DecodeResult decoded;
    while ((decoded = reader.next(&record)).status == wire::DecodeStatus::kComplete) {
      if (const std::optional<int> status = printRecord(record, *path, wait)) return *status;
    }
    if (decoded.status == wire::DecodeStatus::kInvalid) {
      std::fprintf(stderr, "camdebug: not a debug reply from %s (%s)\n", path->c_str(),
                   decoded.error.c_str());
      return kExitIncomplete;
    }
    pollfd entry{fd, POLLIN, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(idleLimit.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      std::fprintf(stderr, "camdebug: %s sent nothing for %lld ms; the reply is incomplete\n",
                   path->c_str(), static_cast<long long>(idleLimit.count()));
      return kExitIncomplete;
    }
    const ssize_t got = ::recv(fd, chunk, sizeof(chunk), MSG_DONTWAIT);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) {
      std::fprintf(stderr, "camdebug: the reply ended without its final record (%s)\n",
                   got == 0 ? "connection closed" : std::strerror(errno));
      return kExitIncomplete;
    }
    reader.append(chunk, static_cast<size_t>(got));
  }
}

int listLocal() {
  for (const VIVez::AttachedDebuggee& row : VIVez::listAttachedDebuggees()) {
    writeStdout(listingLine(row.priority, row.attachSeconds, row.attachNanoseconds, row.name) +
                "\n");
  }
  return kExitOk;
}

int listEndpoints() {
  const std::string directory = endpoint::defaultDirectory();
  struct stat info {};
  if (::lstat(directory.c_str(), &info) != 0 && errno == ENOENT) return kExitOk;
  std::string reason;
  if (!endpoint::checkDirectory(directory, false, &reason)) return unreachable(reason);
  std::vector<std::string> names;
  {
    const orbcam::base::UniqueDir dir(::opendir(directory.c_str()));
    if (!dir.valid()) {
      return unreachable("cannot read " + directory + ": " + std::strerror(errno));
    }
    while (const dirent* entry = ::readdir(dir.get())) names.emplace_back(entry->d_name);  // NOLINT
  }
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
    if (current && *current == started) {
      std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
      std::string process;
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
  return kExitOk;
}

}  // namespace camdebug
