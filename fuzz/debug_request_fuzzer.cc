// Copyright (c) 2026 The orbcam-debug Authors.
//
// Feeds arbitrary bytes to the endpoint's request decoder, as a client that
// sends anything would, and checks what it answers: a complete request
// encodes back to exactly the bytes it came from and keeps to every limit,
// each shorter prefix of it is incomplete, and nothing reads past the end.
// The reply-record decoder gets the same bytes.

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

  wire::Record record;
  const wire::DecodeResult reply = wire::decodeRecord(bytes.data(), bytes.size(), &record);
  if (reply.status == wire::DecodeStatus::kComplete) {
    check(reply.consumed == wire::kRecordHeaderSize + record.payload.size());
    check(reply.consumed <= size);
  }
  return 0;
}
