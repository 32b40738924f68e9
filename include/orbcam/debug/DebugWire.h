// Copyright (c) 2026 The orbcam-debug Authors.
//
// The wire format of the debug endpoint, shared by the endpoint, its client
// (camdebug -c), their tests, the benchmarks and the fuzzer: the encoders,
// the decoders of requests, records and their payloads, and ReplyReader,
// which takes a reply's bytes as they arrive and hands out whole records.
// Header-only; every function is pure and thread-safe; a ReplyReader is
// used by one thread at a time.
//
// A client connects to the endpoint's Unix stream socket, sends one request
// and reads one reply. All integers are little-endian.
//
//   request := "OCDQ" version:u8 kind:u8 reserved:u16 (0) length:u32 body[length]
//     version 1 or 2; a server sends note records only to a client of
//     version 2 or later, and a client of an older server that refuses
//     version 2 asks again with version 1
//     kind 1 (command): waitMs:u32 count:u32 { size:u32 bytes[size] } * count
//                       the words of a debug command, and how long the server
//                       waits for debuggees that overran after it returns
//     kind 2 (listing): an empty body
//
//   reply   := record*   record := type:u8 length:u32 payload[length]
//     'L' one line of output, without its line break
//     'D' one attached debuggee: priority:i32 seconds:i64 nanoseconds:u32 name
//     'F' the final record: flags:u8 droppedLines:u64; nothing follows it
//     'E' an error (refused, busy, bad request): the reason; nothing follows
//     'N' a note for the operator's stderr (version 2): a module that ran
//         nothing, with the closest catalogued names; one line of text
//
// A record of a type the client does not know is skipped whole (its length
// is known) and named on stderr: it comes from a newer server.
//
// A reply that ends before an 'F' or 'E' record is incomplete: the
// connection broke, or the server gave up on a client that did not read.

#ifndef ORBCAM_DEBUG_DEBUGWIRE_H_
#define ORBCAM_DEBUG_DEBUGWIRE_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orbcam::debug::wire {

inline constexpr char kRequestMagic[4] = {'O', 'C', 'D', 'Q'};
inline constexpr uint8_t kVersion = 2;
inline constexpr uint8_t kMinVersion = 1;
// The reason an older server gives for a request of a later version.
inline constexpr const char* kUnsupportedVersion = "unsupported request version";
inline constexpr size_t kRequestHeaderSize = 12;

// The limits of a request. A request that breaks any of them is refused
// with one error record, and nothing runs.
inline constexpr size_t kMaxRequestSize = size_t{64} * 1024;  // header included
inline constexpr uint32_t kMaxWords = 1024;
inline constexpr uint32_t kMaxLateOutputWaitMs = 60 * 1000;
inline constexpr int kRequestDeadlineMs = 2000;  // from connect to the last byte

// The limits of a reply record: a line is cut at kMaxLineSize bytes.
inline constexpr size_t kMaxLineSize = size_t{1024} * 1024;
inline constexpr size_t kRecordHeaderSize = 5;
inline constexpr size_t kMaxRecordPayload = kMaxLineSize + 64;

enum class RequestKind : uint8_t { kCommand = 1, kListing = 2 };

enum RecordType : uint8_t {
  kRecordLine = 'L',
  kRecordDebuggee = 'D',
  kRecordFinal = 'F',
  kRecordError = 'E',
  kRecordNote = 'N',
};

// Bits of the final record's flags; none set means the reply completed.
inline constexpr uint8_t kFinalStillRunning = 1;  // the wait ran out, debuggees still ran
inline constexpr uint8_t kFinalDropped = 2;       // droppedLines lines were not delivered
inline constexpr uint8_t kFinalStopped = 4;       // the endpoint stopped before the end
inline constexpr size_t kFinalPayloadSize = 9;
inline constexpr size_t kDebuggeeFixedSize = 16;

struct Request {
  uint8_t version = kVersion;
  RequestKind kind = RequestKind::kCommand;
  uint32_t waitMs = 0;
  std::vector<std::string> words;
};

enum class DecodeStatus {
  kIncomplete,  // a valid prefix: more bytes are needed
  kComplete,    // one whole request; `consumed` bytes of the input
  kInvalid,     // not a valid request; `error` says why
};

struct DecodeResult {
  DecodeStatus status = DecodeStatus::kIncomplete;
  size_t consumed = 0;
  std::string error;
};

inline void putU32(std::string* out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

inline void putU64(std::string* out, uint64_t value) {
  for (int i = 0; i < 8; ++i) out->push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

inline uint32_t getU32(const uint8_t* data) {
  return static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8 |
         static_cast<uint32_t>(data[2]) << 16 | static_cast<uint32_t>(data[3]) << 24;
}

inline uint64_t getU64(const uint8_t* data) {
  return static_cast<uint64_t>(getU32(data)) | static_cast<uint64_t>(getU32(data + 4)) << 32;
}

// The request frame of `request`. The caller keeps to the limits; a request
// beyond them is encoded anyway and refused by the server.
inline std::string encodeRequest(const Request& request) {
  std::string body;
  if (request.kind == RequestKind::kCommand) {
    putU32(&body, request.waitMs);
    putU32(&body, static_cast<uint32_t>(request.words.size()));
    for (const std::string& word : request.words) {
      putU32(&body, static_cast<uint32_t>(word.size()));
      body += word;
    }
  }
  std::string frame(kRequestMagic, sizeof(kRequestMagic));
  frame.push_back(static_cast<char>(request.version));
  frame.push_back(static_cast<char>(request.kind));
  frame.push_back('\0');
  frame.push_back('\0');
  putU32(&frame, static_cast<uint32_t>(body.size()));
  return frame + body;
}

// Decodes one request from the first `size` bytes of `data` into `request`
// (filled only on kComplete). Checks every limit above, on a prefix as soon
// as the prefix breaks it; never reads past `size`.
inline DecodeResult decodeRequest(const uint8_t* data, size_t size, Request* request) {
  DecodeResult result;
  const auto invalid = [&result](std::string why) {
    result.status = DecodeStatus::kInvalid;
    result.error = std::move(why);
    return result;
  };
  if (size == 0) return result;
  const size_t magicBytes = size < sizeof(kRequestMagic) ? size : sizeof(kRequestMagic);
  if (std::memcmp(data, kRequestMagic, magicBytes) != 0) return invalid("not a debug request");
  if (size > 4 && (data[4] < kMinVersion || data[4] > kVersion)) {
    return invalid(kUnsupportedVersion);
  }
  if (size > 5 && data[5] != static_cast<uint8_t>(RequestKind::kCommand) &&
      data[5] != static_cast<uint8_t>(RequestKind::kListing)) {
    return invalid("unknown request kind");
  }
  if (size > 7 && (data[6] != 0 || data[7] != 0)) return invalid("reserved bytes not zero");
  if (size < kRequestHeaderSize) return result;
  const uint32_t length = getU32(data + 8);
  if (length > kMaxRequestSize - kRequestHeaderSize) {
    return invalid("request larger than " + std::to_string(kMaxRequestSize / 1024) + " KiB");
  }
  const auto kind = static_cast<RequestKind>(data[5]);
  if (kind == RequestKind::kListing && length != 0) return invalid("listing request with a body");

  // The body, as far as it has arrived.
  const uint8_t* body = data + kRequestHeaderSize;
  const size_t available = size - kRequestHeaderSize < length ? size - kRequestHeaderSize : length;
  Request decoded;
  decoded.version = data[4];
  decoded.kind = kind;
  if (kind == RequestKind::kCommand) {
    if (length < 8) {
      if (available == length) return invalid("command request without its word count");
      return result;
    }
    if (available < 8) return result;
    decoded.waitMs = getU32(body);
    if (decoded.waitMs > kMaxLateOutputWaitMs) {
      return invalid("wait for late output above " + std::to_string(kMaxLateOutputWaitMs / 1000) +
                     " s");
    }
    const uint32_t count = getU32(body + 4);
    if (count > kMaxWords) return invalid("more than " + std::to_string(kMaxWords) + " words");
    size_t position = 8;
    decoded.words.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
      if (length - position < 4) {
        if (available == length) return invalid("words beyond the request's length");
        return result;
      }
      if (available - position < 4) return result;
      const uint32_t wordSize = getU32(body + position);
      position += 4;
      if (wordSize > length - position) return invalid("word beyond the request's length");
      if (wordSize > available - position) return result;
      const auto* word = reinterpret_cast<const char*>(body + position);
      if (std::memchr(word, '\0', wordSize) != nullptr) return invalid("NUL byte in a word");
      decoded.words.emplace_back(word, wordSize);
      position += wordSize;
    }
    if (position != length) return invalid("bytes after the last word");
  }
  if (available < length) return result;
  result.status = DecodeStatus::kComplete;
  result.consumed = kRequestHeaderSize + length;
  if (request != nullptr) *request = std::move(decoded);
  return result;
}

// One reply record: type, payload length and payload.
inline std::string encodeRecord(RecordType type, std::string_view payload) {
  std::string record(1, static_cast<char>(type));
  putU32(&record, static_cast<uint32_t>(payload.size()));
  record.append(payload.data(), payload.size());
  return record;
}

inline std::string encodeFinal(uint8_t flags, uint64_t droppedLines) {
  std::string payload(1, static_cast<char>(flags));
  putU64(&payload, droppedLines);
  return encodeRecord(kRecordFinal, payload);
}

inline std::string encodeDebuggee(int32_t priority, int64_t seconds, uint32_t nanoseconds,
                                  std::string_view name) {
  std::string payload;
  putU32(&payload, static_cast<uint32_t>(priority));
  putU64(&payload, static_cast<uint64_t>(seconds));
  putU32(&payload, nanoseconds);
  payload.append(name.data(), name.size());
  return encodeRecord(kRecordDebuggee, payload);
}

struct Record {
  uint8_t type = 0;
  std::string_view payload;  // points into the decoded bytes
};

// Whether this version of the wire knows records of `type`.
inline bool knownRecordType(uint8_t type) {
  return type == kRecordLine || type == kRecordDebuggee || type == kRecordFinal ||
         type == kRecordError || type == kRecordNote;
}

// Decodes one reply record from the first `size` bytes of `data`:
// kIncomplete until it has all arrived, kInvalid for a payload above
// kMaxRecordPayload or a malformed fixed-size record. A record of a type
// this version does not know (knownRecordType) decodes whole, for the
// caller to skip.
inline DecodeResult decodeRecord(const uint8_t* data, size_t size, Record* record) {
  DecodeResult result;
  if (size < kRecordHeaderSize) return result;
  const uint8_t type = data[0];
  const uint32_t length = getU32(data + 1);
  if (length > kMaxRecordPayload || (type == kRecordFinal && length != kFinalPayloadSize) ||
      (type == kRecordDebuggee && length < kDebuggeeFixedSize)) {
    result.status = DecodeStatus::kInvalid;
    result.error = "malformed record";
    return result;
  }
  if (size - kRecordHeaderSize < length) return result;
  result.status = DecodeStatus::kComplete;
  result.consumed = kRecordHeaderSize + length;
  if (record != nullptr) {
    record->type = type;
    record->payload =
        std::string_view(reinterpret_cast<const char*>(data) + kRecordHeaderSize, length);
  }
  return result;
}

// The payload of a debuggee record ('D').
struct Debuggee {
  int32_t priority = 0;
  int64_t seconds = 0;  // the attach time, since the epoch
  uint32_t nanoseconds = 0;
  std::string_view name;  // points into the payload
};

// Decodes the payload of a debuggee record; false when it is shorter than
// kDebuggeeFixedSize (which decodeRecord() never hands out).
inline bool decodeDebuggee(std::string_view payload, Debuggee* debuggee) {
  if (payload.size() < kDebuggeeFixedSize) return false;
  const auto* bytes = reinterpret_cast<const uint8_t*>(payload.data());
  debuggee->priority = static_cast<int32_t>(getU32(bytes));
  debuggee->seconds = static_cast<int64_t>(getU64(bytes + 4));
  debuggee->nanoseconds = getU32(bytes + 12);
  debuggee->name = payload.substr(kDebuggeeFixedSize);
  return true;
}

// The payload of the final record ('F').
struct Final {
  uint8_t flags = 0;  // kFinal* bits
  uint64_t droppedLines = 0;
};

// Decodes the payload of a final record; false when it is not
// kFinalPayloadSize bytes (which decodeRecord() never hands out).
inline bool decodeFinal(std::string_view payload, Final* final) {
  if (payload.size() != kFinalPayloadSize) return false;
  const auto* bytes = reinterpret_cast<const uint8_t*>(payload.data());
  final->flags = bytes[0];
  final->droppedLines = getU64(bytes + 1);
  return true;
}

// The reader of one reply: bytes in as they arrive, whole records out.
//
//   wire::ReplyReader reader;
//   reader.append(chunk, got);
//   wire::Record record;
//   while (reader.next(&record).status == wire::DecodeStatus::kComplete) use(record);
//
// A record's payload points into the reader and stays valid until the next
// append(). After kInvalid the reply cannot be read further.
class ReplyReader {
 public:
  void append(const void* data, size_t size) {
    // Only the record not yet complete is kept.
    if (mStart > 0) {
      mBuffer.erase(mBuffer.begin(), mBuffer.begin() + static_cast<std::ptrdiff_t>(mStart));
      mStart = 0;
    }
    const auto* bytes = static_cast<const uint8_t*>(data);
    mBuffer.insert(mBuffer.end(), bytes, bytes + size);
  }

  // The next whole record, as decodeRecord() decodes it: kIncomplete until
  // it has all arrived.
  DecodeResult next(Record* record) {
    DecodeResult result = decodeRecord(mBuffer.data() + mStart, mBuffer.size() - mStart, record);
    if (result.status == DecodeStatus::kComplete) mStart += result.consumed;
    return result;
  }

  // Bytes received and not yet handed out in a record.
  size_t pending() const { return mBuffer.size() - mStart; }

 private:
  std::vector<uint8_t> mBuffer;
  size_t mStart = 0;
};

}  // namespace orbcam::debug::wire

#endif  // ORBCAM_DEBUG_DEBUGWIRE_H_
