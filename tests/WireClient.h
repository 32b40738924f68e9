// Copyright (c) 2026 The orbcam-debug Authors.
//
// A raw client of the debug endpoint for the limit tests: connects, sends
// bytes as given (valid or not), and reads a reply record by record with the
// wire decoder, noting when each record arrived.

#ifndef ORBCAM_TESTS_WIRECLIENT_H_
#define ORBCAM_TESTS_WIRECLIENT_H_

#include <orbcam/debug/DebugWire.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace orbcam::testing {

namespace wire = ::orbcam::debug::wire;

// The reply as a client sees it.
struct WireReply {
  std::vector<std::string> lines;
  std::optional<uint8_t> finalFlags;
  uint64_t dropped = 0;
  std::optional<std::string> error;
  std::optional<std::string> invalid;  // why the bytes were no reply
  size_t rows = 0;                     // of a listing (decodeWholeReply)
  // When the final or error record had arrived whole.
  std::chrono::steady_clock::time_point endedAt{};
  bool closed = false;  // the connection closed right after the last record
};

inline int connectToSocket(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends all of `bytes`; false when the connection broke first.
inline bool sendAllBytes(int fd, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// Reads records until a final or error record, a broken connection, or
// `patience` of silence.
inline WireReply readWireReply(int fd, std::chrono::milliseconds patience) {
  WireReply reply;
  std::vector<uint8_t> buffer;
  std::vector<uint8_t> chunk(65536);
  size_t start = 0;
  while (true) {
    wire::Record record;
    const wire::DecodeResult decoded =
        wire::decodeRecord(buffer.data() + start, buffer.size() - start, &record);
    if (decoded.status == wire::DecodeStatus::kInvalid) {
      reply.invalid = decoded.error;
      return reply;
    }
    if (decoded.status == wire::DecodeStatus::kComplete) {
      start += decoded.consumed;
      const auto* bytes = reinterpret_cast<const uint8_t*>(record.payload.data());
      if (record.type == wire::kRecordLine) {
        reply.lines.emplace_back(record.payload);
        continue;
      }
      if (record.type == wire::kRecordFinal) {
        reply.finalFlags = bytes[0];
        reply.dropped = wire::getU64(bytes + 1);
      } else if (record.type == wire::kRecordError) {
        reply.error = std::string(record.payload);
      } else {
        continue;  // a listing row; these tests do not look at them
      }
      reply.endedAt = std::chrono::steady_clock::now();
      pollfd entry{fd, POLLIN, 0};
      if (::poll(&entry, 1, static_cast<int>(patience.count())) > 0) {
        // A server that closes without reading all that was sent resets
        // the connection: closed too.
        reply.closed = ::recv(fd, chunk.data(), chunk.size(), 0) <= 0 && start == buffer.size();
      }
      return reply;
    }
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(patience.count())) <= 0) return reply;
    const ssize_t got = ::recv(fd, chunk.data(), chunk.size(), 0);
    if (got <= 0) return reply;
    buffer.insert(buffer.end(), chunk.begin(), chunk.begin() + got);
  }
}

// What has arrived on `fd`, without waiting.
inline std::string readAvailable(int fd) {
  std::string bytes;
  char chunk[65536];
  for (ssize_t n; (n = ::recv(fd, chunk, sizeof(chunk), MSG_DONTWAIT)) > 0;) {
    bytes.append(chunk, static_cast<size_t>(n));
  }
  return bytes;
}

// Reads `fd` to the end of the connection, or until `patience` of silence.
inline std::string readToEnd(int fd, std::chrono::milliseconds patience) {
  std::string bytes;
  char chunk[65536];
  pollfd entry{fd, POLLIN, 0};
  for (ssize_t n; ::poll(&entry, 1, static_cast<int>(patience.count())) > 0 &&
                  (n = ::recv(fd, chunk, sizeof(chunk), 0)) > 0;) {
    bytes.append(chunk, static_cast<size_t>(n));
  }
  return bytes;
}

// Decodes `bytes`, all that a reply sent, record by record: a reply whose
// bytes do not end on a record's end, or hold records after its final or
// error record, is `invalid`.
inline WireReply decodeWholeReply(const std::string& bytes) {
  WireReply reply;
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  for (size_t at = 0; at < bytes.size();) {
    if (reply.finalFlags || reply.error) {
      reply.invalid = "a record after the end, at byte " + std::to_string(at);
      break;
    }
    wire::Record record;
    const wire::DecodeResult decoded = wire::decodeRecord(data + at, bytes.size() - at, &record);
    if (decoded.status != wire::DecodeStatus::kComplete) {
      reply.invalid = "no whole record at byte " + std::to_string(at) +
                      (decoded.error.empty() ? "" : ": " + decoded.error);
      break;
    }
    at += decoded.consumed;
    const auto* payload = reinterpret_cast<const uint8_t*>(record.payload.data());
    if (record.type == wire::kRecordLine) {
      reply.lines.emplace_back(record.payload);
    } else if (record.type == wire::kRecordFinal) {
      reply.finalFlags = payload[0];
      reply.dropped = wire::getU64(payload + 1);
    } else if (record.type == wire::kRecordError) {
      reply.error = std::string(record.payload);
    } else if (record.type == wire::kRecordDebuggee) {
      ++reply.rows;
    }
  }
  return reply;
}

// How much of one long write a fresh stream socket pair of this host takes
// at once: what a reader that does not read leaves a writer; 0 on failure.
inline size_t socketCapacity() {
  int ends[2] = {-1, -1};
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return 0;
  const std::string big(size_t{4} * 1024 * 1024, 'b');
  const ssize_t taken = ::send(ends[1], big.data(), big.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  ::close(ends[0]);
  ::close(ends[1]);
  return taken > 0 ? static_cast<size_t>(taken) : 0;
}

// The size of each record fillSocket() sends: a line of 1000 bytes.
constexpr size_t kFillerRecordSize = wire::kRecordHeaderSize + 1000;

// Fills the socket `fd` sends on with line records until it takes no more,
// so that what is written next waits for the reader; returns how many went.
inline size_t fillSocket(int fd) {
  const std::string filler = wire::encodeRecord(wire::kRecordLine, std::string(1000, 'f'));
  size_t filled = 0;
  while (::send(fd, filler.data(), filler.size(), MSG_DONTWAIT | MSG_NOSIGNAL) ==
         static_cast<ssize_t>(filler.size())) {
    ++filled;
  }
  return filled;
}

// A request frame with the header fields as given, for requests that break
// the format.
inline std::string requestFrame(uint8_t version, uint8_t kind, uint16_t reserved, uint32_t length,
                                const std::string& body) {
  std::string frame(wire::kRequestMagic, sizeof(wire::kRequestMagic));
  frame.push_back(static_cast<char>(version));
  frame.push_back(static_cast<char>(kind));
  frame.push_back(static_cast<char>(reserved & 0xFF));
  frame.push_back(static_cast<char>(reserved >> 8));
  wire::putU32(&frame, length);
  return frame + body;
}

// The body of a command request: the wait, the word count as given, the
// words.
inline std::string commandBody(uint32_t waitMs, uint32_t count,
                               const std::vector<std::string>& words) {
  std::string body;
  wire::putU32(&body, waitMs);
  wire::putU32(&body, count);
  for (const std::string& word : words) {
    wire::putU32(&body, static_cast<uint32_t>(word.size()));
    body += word;
  }
  return body;
}

inline std::string commandRequest(const std::vector<std::string>& words, uint32_t waitMs = 3000) {
  wire::Request request;
  request.waitMs = waitMs;
  request.words = words;
  return wire::encodeRequest(request);
}

// `words` with its last word grown so that the command's frame is exactly
// `frameSize` bytes. REQUIRES: the frame with the word as given is no larger.
inline std::vector<std::string> wordsOfFrameSize(std::vector<std::string> words, size_t frameSize,
                                                 char fill = 'x') {
  const size_t size = commandRequest(words).size();
  words.back().append(frameSize - size, fill);
  return words;
}

}  // namespace orbcam::testing

#endif  // ORBCAM_TESTS_WIRECLIENT_H_
