// Copyright (c) 2026 The orbcam-debug Authors.
//
// The reply side of the wire module: the reader that turns a reply's bytes,
// however they arrive, into whole records, and the payload decoders.

#include <gtest/gtest.h>
#include <orbcam/debug/DebugWire.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

namespace wire = orbcam::debug::wire;

// Checks that reply records and requests survive encoding and decoding, and that malformed or
// oversized input is refused. The reader tests append encoded bytes in chosen pieces and compare
// what next() hands out with the records that went in. The payload tests call the decoders
// directly, on a record with its five header bytes cut off. The request tests decode frames from
// encodeRequest(), which also encodes requests that the decoder must refuse.
struct Seen {
  uint8_t type;
  std::string payload;
  bool operator==(const Seen& other) const {
    return type == other.type && payload == other.payload;
  }
};

// Feeds `bytes` to a reader in pieces of `piece` bytes and collects the
// records it hands out; stops at the first invalid one.
std::vector<Seen> readInPieces(const std::string& bytes, size_t piece, bool* invalid) {
  std::vector<Seen> seen;
  wire::ReplyReader reader;
  *invalid = false;
  for (size_t at = 0; at < bytes.size() && !*invalid; at += piece) {
    reader.append(bytes.data() + at, std::min(piece, bytes.size() - at));
    wire::Record record;
    wire::DecodeResult result;
    // One append can complete several records or none, so the reader is drained before the next
    // piece is added. The status that ends this loop is either incomplete, which asks for more
    // bytes, or invalid, which ends the outer loop too.
    while ((result = reader.next(&record)).status == wire::DecodeStatus::kComplete) {
      seen.push_back({record.type, std::string(record.payload)});
    }
    *invalid = result.status == wire::DecodeStatus::kInvalid;
  }
  return seen;
}

TEST(ReplyReaderTest, HandsOutEveryWholeRecordHoweverTheBytesArrive) {
  // 300 does not fit in one byte, so this record's length needs a second byte of the header's
  // length field.
  const std::string line(300, 'x');
  const std::string reply =
      wire::encodeRecord(wire::kRecordLine, "first") + wire::encodeRecord(wire::kRecordLine, "") +
      wire::encodeDebuggee(-3, 1700000000, 5, "cam::Module") +
      wire::encodeRecord(wire::kRecordLine, line) + wire::encodeFinal(wire::kFinalDropped, 7);
  const std::vector<Seen> expected = {
      {wire::kRecordLine, "first"},
      {wire::kRecordLine, ""},
      {wire::kRecordDebuggee, wire::encodeDebuggee(-3, 1700000000, 5, "cam::Module").substr(5)},
      {wire::kRecordLine, line},
      {wire::kRecordFinal, wire::encodeFinal(wire::kFinalDropped, 7).substr(5)},
  };
  // Pieces of 1 and 2 bytes split headers and payloads, 5 ends the first piece exactly after a
  // header, and reply.size() delivers all five records in one append.
  for (const size_t piece : {size_t{1}, size_t{2}, size_t{5}, size_t{64}, reply.size()}) {
    bool invalid = false;
    EXPECT_EQ(readInPieces(reply, piece, &invalid), expected) << "pieces of " << piece;
    EXPECT_FALSE(invalid);
  }
}

TEST(ReplyReaderTest, KeepsARecordNotYetCompleteAndStopsAtAnInvalidOne) {
  wire::ReplyReader reader;
  const std::string record = wire::encodeRecord(wire::kRecordLine, "abc");
  // The last byte is held back: next() must report the record as incomplete and leave all its
  // bytes pending, so that the one missing byte can finish it.
  reader.append(record.data(), record.size() - 1);
  wire::Record out;
  EXPECT_EQ(reader.next(&out).status, wire::DecodeStatus::kIncomplete);
  EXPECT_EQ(reader.pending(), record.size() - 1);
  reader.append(record.data() + record.size() - 1, 1);
  ASSERT_EQ(reader.next(&out).status, wire::DecodeStatus::kComplete);
  EXPECT_EQ(out.payload, "abc");
  EXPECT_EQ(reader.pending(), 0u);

  // A final record of the wrong size.
  const std::string bad(
      "F\x01\x00\x00\x00"
      "a",
      6);
  // The length of 1 matches the one payload byte, so the reader has nothing more to wait for: it
  // is the size that does not fit the type.
  reader.append(bad.data(), bad.size());
  const wire::DecodeResult result = reader.next(&out);
  EXPECT_EQ(result.status, wire::DecodeStatus::kInvalid);
  EXPECT_FALSE(result.error.empty());
}

// A newer server's record: decoded whole, for the client to skip; the
// record after it is read as usual.
TEST(ReplyReaderTest, ARecordOfAnUnknownTypeDecodesWhole) {
  EXPECT_FALSE(wire::knownRecordType('Z'));
  for (const uint8_t type : {wire::kRecordLine, wire::kRecordDebuggee, wire::kRecordFinal,
                             wire::kRecordError, wire::kRecordNote}) {
    EXPECT_TRUE(wire::knownRecordType(type)) << type;
  }
  wire::ReplyReader reader;
  const std::string bytes = wire::encodeRecord(static_cast<wire::RecordType>('Z'), "new") +
                            wire::encodeRecord(wire::kRecordNote, "a note");
  reader.append(bytes.data(), bytes.size());
  wire::Record out;
  ASSERT_EQ(reader.next(&out).status, wire::DecodeStatus::kComplete);
  EXPECT_EQ(out.type, 'Z');
  EXPECT_EQ(out.payload, "new");
  // This works only if the unknown record was consumed by exactly its own length.
  ASSERT_EQ(reader.next(&out).status, wire::DecodeStatus::kComplete);
  EXPECT_EQ(out.type, wire::kRecordNote);
  EXPECT_EQ(out.payload, "a note");
}

// Each version from the first to this one is read; the request keeps it.
TEST(RequestDecoderTest, EveryVersionUpToThisOneIsRead) {
  for (uint8_t version = wire::kMinVersion; version <= wire::kVersion; ++version) {
    wire::Request request;
    request.version = version;
    request.words = {"--help"};
    const std::string frame = wire::encodeRequest(request);
    wire::Request decoded;
    const wire::DecodeResult result =
        wire::decodeRequest(reinterpret_cast<const uint8_t*>(frame.data()), frame.size(), &decoded);
    ASSERT_EQ(result.status, wire::DecodeStatus::kComplete) << result.error;
    EXPECT_EQ(decoded.version, version);
  }
}

TEST(PayloadDecoderTest, ADebuggeeRecordDecodesToWhatWasEncoded) {
  struct Case {
    int32_t priority;
    int64_t seconds;
    uint32_t nanoseconds;
    std::string name;
  };
  // The cases cover an empty name, negative numbers, the ends of the integer ranges, and a name of
  // 70000 bytes, longer than a 16-bit length could tell. Nanoseconds of UINT32_MAX are no real
  // fraction of a second, yet they must come back unchanged.
  for (const Case& c : {Case{0, 0, 0, ""}, Case{-1, -1, 999999999, "a b"},
                        Case{INT32_MAX, INT64_MAX, UINT32_MAX, "ns::Name"},
                        Case{INT32_MIN, INT64_MIN, 1, std::string(70000, 'n')}}) {
    const std::string record = wire::encodeDebuggee(c.priority, c.seconds, c.nanoseconds, c.name);
    wire::Debuggee row;
    ASSERT_TRUE(wire::decodeDebuggee(std::string_view(record).substr(5), &row));
    EXPECT_EQ(row.priority, c.priority);
    EXPECT_EQ(row.seconds, c.seconds);
    EXPECT_EQ(row.nanoseconds, c.nanoseconds);
    EXPECT_EQ(row.name, c.name);
  }
  wire::Debuggee row;
  // One byte less than the fixed fields take up must be refused.
  EXPECT_FALSE(wire::decodeDebuggee(std::string(wire::kDebuggeeFixedSize - 1, '\0'), &row));
}

TEST(PayloadDecoderTest, AFinalRecordDecodesToWhatWasEncoded) {
  // 0xFF sets all eight flag bits, which must come back unmasked.
  for (const auto& [flags, dropped] :
       std::vector<std::pair<uint8_t, uint64_t>>{{0, 0},
                                                 {wire::kFinalStillRunning, 0},
                                                 {wire::kFinalDropped | wire::kFinalStopped, 1},
                                                 {0xFF, UINT64_MAX}}) {
    const std::string record = wire::encodeFinal(flags, dropped);
    wire::Final final;
    ASSERT_TRUE(wire::decodeFinal(std::string_view(record).substr(5), &final));
    EXPECT_EQ(final.flags, flags);
    EXPECT_EQ(final.droppedLines, dropped);
  }
  wire::Final final;
  // The payload has one exact size, so a byte too few and a byte too many are both refused.
  EXPECT_FALSE(wire::decodeFinal(std::string(wire::kFinalPayloadSize - 1, '\0'), &final));
  EXPECT_FALSE(wire::decodeFinal(std::string(wire::kFinalPayloadSize + 1, '\0'), &final));
}

TEST(RequestDecoderTest, ALimitBrokenIsNamedWithTheLimit) {
  wire::Request request;
  request.waitMs = wire::kMaxLateOutputWaitMs + 1;
  std::string frame = wire::encodeRequest(request);
  wire::DecodeResult result =
      wire::decodeRequest(reinterpret_cast<const uint8_t*>(frame.data()), frame.size(), nullptr);
  EXPECT_EQ(result.error, "wait for late output above " +
                              std::to_string(wire::kMaxLateOutputWaitMs / 1000) + " s");
  // The wait goes back within its limit, so that the number of words is what the decoder refuses
  // next.
  request.waitMs = 0;
  request.words.assign(wire::kMaxWords + 1, "w");
  frame = wire::encodeRequest(request);
  result =
      wire::decodeRequest(reinterpret_cast<const uint8_t*>(frame.data()), frame.size(), nullptr);
  EXPECT_EQ(result.error, "more than " + std::to_string(wire::kMaxWords) + " words");
}

}  // namespace
