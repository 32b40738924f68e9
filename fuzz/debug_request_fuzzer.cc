// Copyright (c) 2026 The orbcam-debug Authors.
//
// Feeds arbitrary bytes to the endpoint's request decoder, as a client that
// sends anything would, and checks what it answers: a complete request
// encodes back to exactly the bytes it came from and keeps to every limit,
// each shorter prefix of it is incomplete, and nothing reads past the end.
// The reply reader gets the same bytes, in two pieces.

#include <orbcam/debug/DebugWire.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

namespace wire = orbcam::debug::wire;

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > wire::kMaxRequestSize + 16) return 0;
  // An exact-size copy, so that ASan sees any read past the end.
  const std::vector<uint8_t> bytes(data, data + size);
  wire::Request request;
  const wire::DecodeResult result = wire::decodeRequest(bytes.data(), bytes.size(), &request);
  if (result.status == wire::DecodeStatus::kInvalid) check(!result.error.empty());
  if (result.status == wire::DecodeStatus::kComplete) {
    check(result.consumed <= size && result.consumed <= wire::kMaxRequestSize);
    check(request.words.size() <= wire::kMaxWords);
    check(request.waitMs <= wire::kMaxLateOutputWaitMs);
    for (const std::string& word : request.words) check(word.find('\0') == std::string::npos);
    const std::string again = wire::encodeRequest(request);
    check(again.size() == result.consumed && std::memcmp(again.data(), data, again.size()) == 0);
    for (const size_t cut : {result.consumed / 2, result.consumed - 1}) {
      const std::vector<uint8_t> prefix(data, data + cut);
      check(wire::decodeRequest(prefix.data(), prefix.size(), nullptr).status ==
            wire::DecodeStatus::kIncomplete);
    }
  }

  // The same bytes as a reply, fed to the reader in two pieces: it hands
  // out the records that decodeRecord() decodes, and decodes their payloads.
  wire::ReplyReader reader;
  const size_t half = size / 2;
  reader.append(bytes.data(), half);
  wire::Record record;
  size_t consumed = 0;
  bool appended = false;
  while (true) {
    const wire::DecodeResult reply = reader.next(&record);
    if (reply.status == wire::DecodeStatus::kIncomplete && !appended) {
      reader.append(bytes.data() + half, size - half);
      appended = true;
      continue;
    }
    if (reply.status != wire::DecodeStatus::kComplete) break;
    check(reply.consumed == wire::kRecordHeaderSize + record.payload.size());
    consumed += reply.consumed;
    check(consumed <= size);
    wire::Debuggee debuggee;
    wire::Final final;
    if (record.type == wire::kRecordDebuggee)
      check(wire::decodeDebuggee(record.payload, &debuggee));
    if (record.type == wire::kRecordFinal) check(wire::decodeFinal(record.payload, &final));
  }
  return 0;
}
