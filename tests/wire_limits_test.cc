// Copyright (c) 2026 The orbcam-debug Authors.
//
// The wire decoder at its limits: each limit at the limit and one past it,
// every version and kind other than the ones spoken, every prefix of a
// valid frame, and never a byte read beyond the size it is given.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <orbcam/debug/DebugWire.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "WireClient.h"

namespace {

namespace wire = orbcam::debug::wire;
using orbcam::testing::commandBody;
using orbcam::testing::commandRequest;
using orbcam::testing::requestFrame;
using orbcam::testing::wordsOfFrameSize;
using ::testing::HasSubstr;

// The kinds as plain bytes, for building frames by hand and for comparing with loop counters.
constexpr uint8_t kCommand = static_cast<uint8_t>(wire::RequestKind::kCommand);
constexpr uint8_t kListing = static_cast<uint8_t>(wire::RequestKind::kListing);

// Decodes the first `size` bytes of `frame` from a buffer in which every
// byte past them is spoiled: a decoder that reads beyond `size` sees bytes
// that no valid frame has.
wire::DecodeResult decodePrefix(const std::string& frame, size_t size, wire::Request* request) {
  // The copy dies on return. That is harmless for a request, whose words are strings of their own,
  // but not for a record, whose payload is a view; decodeRecordPrefix keeps its buffer for that
  // reason.
  std::vector<uint8_t> bytes(frame.begin(), frame.end());
  // The 16 extra bytes give a spoiled margin even when the whole frame is decoded. `size` must not
  // exceed the length of this buffer.
  bytes.resize(frame.size() + 16);
  // Starts at `size`, not at the end of the frame: for the first 5 bytes of a 12-byte frame, bytes
  // 5 to 27 become 0xFF. A decoder that peeked at the next field would then answer kInvalid where
  // kIncomplete is expected.
  for (size_t i = size; i < bytes.size(); ++i) bytes[i] = 0xFF;
  return wire::decodeRequest(bytes.data(), size, request);
}

// Without a request the decoder just reports its verdict, which is enough for tests that look at
// the status.
wire::DecodeResult decodeWhole(const std::string& frame, wire::Request* request = nullptr) {
  return decodePrefix(frame, frame.size(), request);
}

// Works like decodePrefix, but each call overwrites the buffer of the one before it, so a payload
// must be checked or copied before the next record is decoded.
wire::DecodeResult decodeRecordPrefix(const std::string& bytes, size_t size, wire::Record* record) {
  static std::vector<uint8_t> buffer;  // outlives the record's payload view
  buffer.assign(bytes.begin(), bytes.end());
  buffer.resize(bytes.size() + 16);
  for (size_t i = size; i < buffer.size(); ++i) buffer[i] = 0xFF;
  return wire::decodeRecord(buffer.data(), size, record);
}

// ---------------------------------------------------------------------------
// Requests

TEST(WireRequestLimitTest, TheLargestRequestIsCompleteAndOneByteMoreIsRefusedByItsHeader) {
  // The frame size is asserted below, so the test does not depend on the helper's arithmetic being
  // right.
  const std::vector<std::string> words =
      wordsOfFrameSize({"--module", "VIVez::ULog", ""}, wire::kMaxRequestSize);
  const std::string largest = commandRequest(words);
  ASSERT_EQ(largest.size(), wire::kMaxRequestSize);
  wire::Request request;
  const wire::DecodeResult served = decodeWhole(largest, &request);
  ASSERT_EQ(served.status, wire::DecodeStatus::kComplete) << served.error;
  EXPECT_EQ(served.consumed, wire::kMaxRequestSize);
  EXPECT_EQ(request.words, words);
  // Its header alone is a valid prefix.
  EXPECT_EQ(decodePrefix(largest, wire::kRequestHeaderSize, nullptr).status,
            wire::DecodeStatus::kIncomplete);

  std::vector<std::string> more = words;
  // Lengthening the last word adds exactly one byte to the frame and leaves the number of words as
  // it was.
  more.back() += 'x';
  const std::string beyond = commandRequest(more);
  ASSERT_EQ(beyond.size(), wire::kMaxRequestSize + 1);
  // The header carries the body's length, so 12 bytes are enough to refuse the request before any
  // of its body has been received.
  for (const size_t size : {wire::kRequestHeaderSize, beyond.size()}) {
    SCOPED_TRACE(size);
    const wire::DecodeResult refused = decodePrefix(beyond, size, nullptr);
    EXPECT_EQ(refused.status, wire::DecodeStatus::kInvalid);
    EXPECT_EQ(refused.error, "request larger than 64 KiB");
  }
}

TEST(WireRequestLimitTest, TheLargestWordCountIsCompleteAndOneMoreIsRefusedByItsCount) {
  // One-byte words take 5 bytes each on the wire, so 1024 of them make a frame of 12 + 8 + 5120 =
  // 5140 bytes, far below the size limit. The count is the one limit in play.
  const std::vector<std::string> most(wire::kMaxWords, "w");
  wire::Request request;
  const wire::DecodeResult served = decodeWhole(commandRequest(most), &request);
  ASSERT_EQ(served.status, wire::DecodeStatus::kComplete) << served.error;
  EXPECT_EQ(request.words, most);

  // The extra word brings the frame to 5145 bytes, still well within the size limit, so the
  // refusal must come from the count.
  const std::string beyond = commandRequest(std::vector<std::string>(wire::kMaxWords + 1, "w"));
  // Refused once the count has arrived, before any word.
  for (const size_t size : {wire::kRequestHeaderSize + 8, beyond.size()}) {
    SCOPED_TRACE(size);
    const wire::DecodeResult refused = decodePrefix(beyond, size, nullptr);
    EXPECT_EQ(refused.status, wire::DecodeStatus::kInvalid);
    EXPECT_EQ(refused.error, "more than 1024 words");
  }
}

TEST(WireRequestLimitTest, TheLongestLateOutputWaitIsCompleteAndOneMoreIsRefusedByTheWait) {
  wire::Request request;
  // The wait is the first field of the body and the word count the second, each of four bytes.
  const wire::DecodeResult served =
      decodeWhole(commandRequest({"--help"}, wire::kMaxLateOutputWaitMs), &request);
  ASSERT_EQ(served.status, wire::DecodeStatus::kComplete) << served.error;
  EXPECT_EQ(request.waitMs, wire::kMaxLateOutputWaitMs);

  const std::string beyond = commandRequest({"--help"}, wire::kMaxLateOutputWaitMs + 1);
  // The shorter size ends just after the wait and the word count, before the first word, so the
  // refusal cannot depend on the words.
  for (const size_t size : {wire::kRequestHeaderSize + 8, beyond.size()}) {
    SCOPED_TRACE(size);
    const wire::DecodeResult refused = decodePrefix(beyond, size, nullptr);
    EXPECT_EQ(refused.status, wire::DecodeStatus::kInvalid);
    EXPECT_EQ(refused.error, "wait for late output above 60 s");
  }
}

TEST(WireRequestLimitTest, EveryVersionButTheSpokenOnesIsRefusedFromItsFirstByte) {
  const std::string body = commandBody(0, 1, {"--help"});
  const auto length = static_cast<uint32_t>(body.size());
  // The same frame has to be accepted under each spoken version first. This shows that the
  // refusals below are caused by the version byte and by nothing else in the frame.
  for (int version = wire::kMinVersion; version <= wire::kVersion; ++version) {
    ASSERT_EQ(
        decodeWhole(requestFrame(static_cast<uint8_t>(version), kCommand, 0, length, body)).status,
        wire::DecodeStatus::kComplete);
  }
  // An int, because a uint8_t would wrap from 255 to 0 and the loop would not end.
  for (int version = 0; version <= 255; ++version) {
    if (version >= wire::kMinVersion && version <= wire::kVersion) continue;
    SCOPED_TRACE(version);
    const std::string frame =
        requestFrame(static_cast<uint8_t>(version), kCommand, 0, length, body);
    // Five bytes are the four of the magic and the version, so the refusal may not wait for the
    // rest of the header.
    for (const size_t size : {size_t{5}, frame.size()}) {
      const wire::DecodeResult refused = decodePrefix(frame, size, nullptr);
      // Asserted, so that a broken decoder stops at the first bad version instead of reporting
      // hundreds of them.
      ASSERT_EQ(refused.status, wire::DecodeStatus::kInvalid);
      ASSERT_EQ(refused.error, "unsupported request version");
    }
  }
}

TEST(WireRequestLimitTest, EveryKindButCommandAndListingIsRefusedFromItsFirstByte) {
  const std::string body = commandBody(0, 1, {"--help"});
  for (int kind = 0; kind <= 255; ++kind) {
    if (kind == kCommand || kind == kListing) continue;
    SCOPED_TRACE(kind);
    const std::string frame = requestFrame(wire::kVersion, static_cast<uint8_t>(kind), 0,
                                           static_cast<uint32_t>(body.size()), body);
    // Six bytes end with the kind: four of magic, one of version, one of kind.
    for (const size_t size : {size_t{6}, frame.size()}) {
      const wire::DecodeResult refused = decodePrefix(frame, size, nullptr);
      ASSERT_EQ(refused.status, wire::DecodeStatus::kInvalid);
      ASSERT_EQ(refused.error, "unknown request kind");
    }
  }
}

TEST(WireRequestLimitTest, EachReservedByteMustBeZero) {
  const std::string body = commandBody(0, 1, {"--help"});
  // One bit in one byte, one bit in the other, then both bytes full, so a decoder that checks just
  // one of the two bytes fails.
  for (const uint16_t reserved : {uint16_t{0x0001}, uint16_t{0x0100}, uint16_t{0xFFFF}}) {
    SCOPED_TRACE(reserved);
    const std::string frame =
        requestFrame(wire::kVersion, kCommand, reserved, static_cast<uint32_t>(body.size()), body);
    const size_t first = 8;  // both reserved bytes have arrived
    // With 0xFFFF the seventh byte is already wrong, yet the decoder has to wait: the two reserved
    // bytes are judged together, once both are there.
    EXPECT_EQ(decodePrefix(frame, first - 1, nullptr).status, wire::DecodeStatus::kIncomplete);
    for (const size_t size : {first, frame.size()}) {
      const wire::DecodeResult refused = decodePrefix(frame, size, nullptr);
      EXPECT_EQ(refused.status, wire::DecodeStatus::kInvalid);
      EXPECT_EQ(refused.error, "reserved bytes not zero");
    }
  }
}

// Frames whose body breaks the format, each refused with its reason once
// the bytes that break it have arrived.
struct MalformedBody {
  const char* name;
  // The length in its header matches the body that follows, so the frame is complete and a refusal
  // comes from its contents.
  std::string frame;
  const char* error;
};

std::vector<MalformedBody> malformedBodies() {
  // A good body of 18 bytes, from which several bad ones are cut: 4 of wait, 4 of count, 4 of word
  // size and the 6 characters of "--help".
  const std::string help = commandBody(0, 1, {"--help"});
  // The rows follow the order in which a body is read: wait and count, size of a word, its text,
  // then the end. Cutting the good body to 17 bytes leaves 5 for a word that claims 6; adding one
  // gives 19, a byte more than the words account for. Strings that contain a NUL are built with an
  // explicit length, since a plain literal would end at it.
  return {
      {"ListingWithABody", requestFrame(wire::kVersion, kListing, 0, 1, "x"),
       "listing request with a body"},
      {"EmptyCommand", requestFrame(wire::kVersion, kCommand, 0, 0, ""),
       "command request without its word count"},
      {"CommandOfSevenBytes", requestFrame(wire::kVersion, kCommand, 0, 7, help.substr(0, 7)),
       "command request without its word count"},
      {"CountBeyondTheLength", requestFrame(wire::kVersion, kCommand, 0, 8, commandBody(0, 1, {})),
       "words beyond the request's length"},
      {"SizeCutByTheLength",
       requestFrame(wire::kVersion, kCommand, 0, 11,
                    commandBody(0, 1, {}) + std::string("\x01\x00\x00", 3)),
       "words beyond the request's length"},
      {"WordOneByteBeyondTheLength",
       requestFrame(wire::kVersion, kCommand, 0, static_cast<uint32_t>(help.size() - 1),
                    help.substr(0, help.size() - 1)),
       "word beyond the request's length"},
      {"NulAtTheEndOfAWord",
       requestFrame(wire::kVersion, kCommand, 0, 15, commandBody(0, 1, {std::string("ab\0", 3)})),
       "NUL byte in a word"},
      {"OneByteAfterTheLastWord",
       requestFrame(wire::kVersion, kCommand, 0, static_cast<uint32_t>(help.size() + 1),
                    help + "x"),
       "bytes after the last word"},
  };
}

TEST(WireRequestLimitTest, AMalformedBodyIsRefusedWithItsReasonAndEveryShorterPrefixWaits) {
  for (const MalformedBody& bad : malformedBodies()) {
    SCOPED_TRACE(bad.name);
    const wire::DecodeResult refused = decodeWhole(bad.frame);
    EXPECT_EQ(refused.status, wire::DecodeStatus::kInvalid);
    EXPECT_EQ(refused.error, bad.error);
    // Walks back from the whole frame while the prefix one byte shorter is refused too. `first`
    // ends as the shortest length from which each longer prefix is refused.
    size_t first = bad.frame.size();
    while (first > 0 &&
           decodePrefix(bad.frame, first - 1, nullptr).status == wire::DecodeStatus::kInvalid) {
      --first;
    }
    // Below that point the answer must be kIncomplete without exception. An early refusal followed
    // by a wait would show up here, as would a prefix taken for a complete request.
    for (size_t size = 0; size < first; ++size) {
      ASSERT_EQ(decodePrefix(bad.frame, size, nullptr).status, wire::DecodeStatus::kIncomplete)
          << size;
    }
  }
}

TEST(WireRequestTest, EveryPrefixOfAValidRequestWaitsAndLeavesTheRequestAlone) {
  // Covers an empty word, a word with a space, a word whose size needs two bytes (300 is 0x012C),
  // a command without words, and a listing, which is a bare header.
  const std::vector<std::string> frames = {
      commandRequest({"--module", "VIVez::ULog", "", "a b", std::string(300, 'z')}, 1234),
      commandRequest({}, 0),
      requestFrame(wire::kVersion, kListing, 0, 0, ""),
  };
  for (const std::string& frame : frames) {
    for (size_t size = 0; size < frame.size(); ++size) {
      // A new request for each prefix, marked with values that the frames do not contain, so that
      // a partial write by one call cannot hide behind another.
      wire::Request untouched;
      untouched.waitMs = 77;
      untouched.words = {"kept"};
      const wire::DecodeResult partial = decodePrefix(frame, size, &untouched);
      ASSERT_EQ(partial.status, wire::DecodeStatus::kIncomplete) << size << " of " << frame.size();
      // Nothing may be consumed while waiting: a caller keeps its bytes and decodes them again
      // from the start when more have arrived.
      EXPECT_EQ(partial.consumed, 0u);
      EXPECT_EQ(untouched.waitMs, 77u);
      EXPECT_EQ(untouched.words, std::vector<std::string>{"kept"});
    }
    EXPECT_EQ(decodeWhole(frame).status, wire::DecodeStatus::kComplete);
  }
}

TEST(WireRequestTest, RequestsSurviveEncodingWithEveryByteButNulAndTheNextRequestIsLeft) {
  std::string everyByte;
  for (int c = 1; c <= 255; ++c) everyByte.push_back(static_cast<char>(c));
  struct Case {
    wire::RequestKind kind;
    uint32_t waitMs;
    std::vector<std::string> words;
  };
  const Case cases[] = {
      {wire::RequestKind::kCommand, 0, {}},
      {wire::RequestKind::kCommand, 60000, {"--help"}},
      {wire::RequestKind::kCommand, 0xFFFFFFFFu, {"", "", ""}},
      {wire::RequestKind::kCommand, 0x01020304u, {everyByte, "--module", everyByte}},
      {wire::RequestKind::kListing, 0, {}},
  };
  for (const Case& c : cases) {
    wire::Request in;
    in.kind = c.kind;
    in.waitMs = c.waitMs;
    in.words = c.words;
    const std::string frame = wire::encodeRequest(in);
    // Followed by another request: only the first is consumed.
    const std::string two = frame + commandRequest({"--next"});
    // The request handed to the decoder ends in the middle of this buffer, so its own length field
    // has to mark the end.
    std::vector<uint8_t> bytes(two.begin(), two.end());
    wire::Request out;
    const wire::DecodeResult decoded = wire::decodeRequest(bytes.data(), bytes.size(), &out);
    // encodeRequest writes any wait it is given and the limit is applied on decoding, so a case
    // above the limit ends with the refusal.
    if (c.waitMs > wire::kMaxLateOutputWaitMs) {
      EXPECT_EQ(decoded.status, wire::DecodeStatus::kInvalid);
      continue;
    }
    ASSERT_EQ(decoded.status, wire::DecodeStatus::kComplete) << decoded.error;
    EXPECT_EQ(decoded.consumed, frame.size());
    EXPECT_EQ(out.kind, c.kind);
    // A listing has no body to carry a wait, so it decodes to 0.
    EXPECT_EQ(out.waitMs, c.kind == wire::RequestKind::kCommand ? c.waitMs : 0u);
    EXPECT_EQ(out.words, c.words);
  }
}

TEST(WireRequestTest, TheFrameIsTheDocumentedBytesLittleEndian) {
  wire::Request request;
  // Different values in the low three bytes make the byte order visible: they go out as 01 02 03
  // 00.
  request.waitMs = 0x00030201;
  request.words = {"ab", ""};
  // The length 0x12 is 18: 4 of wait, 4 of count, 4 + 2 for "ab" and 4 for the empty word.
  // Explicit lengths keep the zero bytes in the strings. The text "ab" must stay outside the
  // literal before it, because a hexadecimal escape takes in each hex digit that follows, and a
  // and b are such digits.
  const std::string expected = std::string("OCDQ\x02\x01\x00\x00", 8) +
                               std::string("\x12\x00\x00\x00", 4) +  // the body's length
                               std::string("\x01\x02\x03\x00", 4) +  // waitMs
                               std::string("\x02\x00\x00\x00", 4) +  // count
                               std::string("\x02\x00\x00\x00", 4) + "ab" +
                               std::string("\x00\x00\x00\x00", 4);
  EXPECT_EQ(wire::encodeRequest(request), expected);
  wire::Request listing;
  listing.kind = wire::RequestKind::kListing;
  EXPECT_EQ(wire::encodeRequest(listing), std::string("OCDQ\x02\x02\x00\x00\x00\x00\x00\x00", 12));

  // The last byte has its top bit set, so a getU64 that went through a signed char would spoil the
  // result by sign extension.
  const std::string bytes = "\x01\x02\x03\x04\x05\x06\x07\x88";
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  EXPECT_EQ(wire::getU32(data), 0x04030201u);
  EXPECT_EQ(wire::getU64(data), 0x8807060504030201ull);
  std::string out;
  // Appends to the string, low byte first, and so gives back the bytes that getU64 has just read.
  wire::putU64(&out, 0x8807060504030201ull);
  EXPECT_EQ(out, bytes);
}

// ---------------------------------------------------------------------------
// Reply records

TEST(WireRecordLimitTest, TheLargestPayloadIsCompleteAndOneByteMoreIsRefusedByItsHeader) {
  // These two types have a payload of free length, so the general limit is the one that applies to
  // them.
  for (const wire::RecordType type : {wire::kRecordLine, wire::kRecordError}) {
    SCOPED_TRACE(static_cast<char>(type));
    const std::string largest = wire::encodeRecord(type, std::string(wire::kMaxRecordPayload, 'p'));
    wire::Record record;
    const wire::DecodeResult served = decodeRecordPrefix(largest, largest.size(), &record);
    ASSERT_EQ(served.status, wire::DecodeStatus::kComplete) << served.error;
    EXPECT_EQ(served.consumed, wire::kRecordHeaderSize + wire::kMaxRecordPayload);
    EXPECT_EQ(record.type, type);
    EXPECT_EQ(record.payload.size(), wire::kMaxRecordPayload);
    // The header is good and one payload byte is missing, which is a reason to wait and not to
    // refuse.
    EXPECT_EQ(decodeRecordPrefix(largest, largest.size() - 1, nullptr).status,
              wire::DecodeStatus::kIncomplete);

    // encodeRecord does not enforce the limit, which is what lets the test build a record that the
    // decoder must refuse.
    const std::string beyond =
        wire::encodeRecord(type, std::string(wire::kMaxRecordPayload + 1, 'p'));
    // The header is one byte of type and four of length, so a client can give up before buffering
    // an oversized payload.
    for (const size_t size : {wire::kRecordHeaderSize, beyond.size()}) {
      const wire::DecodeResult refused = decodeRecordPrefix(beyond, size, nullptr);
      EXPECT_EQ(refused.status, wire::DecodeStatus::kInvalid);
      EXPECT_EQ(refused.error, "malformed record");
    }
  }
  // The longest line a server sends fits a record.
  EXPECT_GE(wire::kMaxRecordPayload, wire::kMaxLineSize);
}

TEST(WireRecordLimitTest, FixedSizeRecordsAreRefusedOneByteShortOrLong) {
  struct Case {
    wire::RecordType type;
    size_t size;
    bool valid;
  };
  // A final record has one exact size. The size of a debuggee record is a minimum, since a name of
  // any length follows its fixed fields. Line and error records may be empty.
  const Case cases[] = {
      {wire::kRecordFinal, wire::kFinalPayloadSize, true},
      {wire::kRecordFinal, wire::kFinalPayloadSize - 1, false},
      {wire::kRecordFinal, wire::kFinalPayloadSize + 1, false},
      {wire::kRecordFinal, 0, false},
      {wire::kRecordDebuggee, wire::kDebuggeeFixedSize, true},
      {wire::kRecordDebuggee, wire::kDebuggeeFixedSize + 100, true},
      {wire::kRecordDebuggee, wire::kDebuggeeFixedSize - 1, false},
      {wire::kRecordDebuggee, 0, false},
      {wire::kRecordLine, 0, true},
      {wire::kRecordError, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(1, static_cast<char>(c.type)) + " " + std::to_string(c.size));
    // The filler has no meaning as fields; decodeRecord judges a payload by its size, and the
    // fields are left to decodeFinal and decodeDebuggee.
    const std::string bytes = wire::encodeRecord(c.type, std::string(c.size, '\x01'));
    const wire::DecodeResult decoded = decodeRecordPrefix(bytes, bytes.size(), nullptr);
    EXPECT_EQ(decoded.status,
              c.valid ? wire::DecodeStatus::kComplete : wire::DecodeStatus::kInvalid);
    if (!c.valid) {
      EXPECT_EQ(decoded.error, "malformed record");
      // Known from the header alone.
      EXPECT_EQ(decodeRecordPrefix(bytes, wire::kRecordHeaderSize, nullptr).status,
                wire::DecodeStatus::kInvalid);
    }
  }
}

// A record of a type this version does not know decodes whole, for the
// client to skip and name; only the five are known.
TEST(WireRecordLimitTest, EveryTypeButTheFiveIsUnknownAndDecodesWhole) {
  for (int type = 0; type <= 255; ++type) {
    // Spelled as letters instead of the constants, so that a change to a constant's value fails
    // here.
    const bool known = type == 'L' || type == 'D' || type == 'F' || type == 'E' || type == 'N';
    EXPECT_EQ(wire::knownRecordType(static_cast<uint8_t>(type)), known) << type;
    // The record built below has no payload, which would be malformed for a final or a debuggee
    // record.
    if (known) continue;
    SCOPED_TRACE(type);
    std::string bytes(1, static_cast<char>(type));
    // A zero length after the type makes the header the whole record, hence the consumed size
    // expected below.
    wire::putU32(&bytes, 0);
    const wire::DecodeResult decoded = decodeRecordPrefix(bytes, bytes.size(), nullptr);
    ASSERT_EQ(decoded.status, wire::DecodeStatus::kComplete);
    ASSERT_EQ(decoded.consumed, wire::kRecordHeaderSize);
  }
}

TEST(WireRecordTest, EveryPrefixOfARecordWaitsAndTwoRecordsDecodeOneByOne) {
  const std::string line = wire::encodeRecord(wire::kRecordLine, "a line");
  // A final record of 14 bytes, against 11 for the line, so both a fixed and a free payload size
  // are cut at each position.
  const std::string final = wire::encodeFinal(wire::kFinalDropped, 7);
  for (const std::string& record : {line, final}) {
    for (size_t size = 0; size < record.size(); ++size) {
      ASSERT_EQ(decodeRecordPrefix(record, size, nullptr).status, wire::DecodeStatus::kIncomplete)
          << size;
    }
  }
  const std::string both = line + final;
  wire::Record record;
  const wire::DecodeResult first = decodeRecordPrefix(both, both.size(), &record);
  ASSERT_EQ(first.status, wire::DecodeStatus::kComplete);
  EXPECT_EQ(first.consumed, line.size());
  EXPECT_EQ(record.type, wire::kRecordLine);
  // Checked before the second decoding, which reuses the buffer that this view points into.
  EXPECT_EQ(record.payload, "a line");
  // Drops what the first record consumed, as a client does between records.
  const std::string rest = both.substr(first.consumed);
  const wire::DecodeResult second = decodeRecordPrefix(rest, rest.size(), &record);
  ASSERT_EQ(second.status, wire::DecodeStatus::kComplete);
  EXPECT_EQ(record.type, wire::kRecordFinal);
}

TEST(WireRecordTest, FinalAndDebuggeeRecordsAreTheDocumentedBytes) {
  // The flags 2 | 4 give the byte 06. The length 9 is one byte of flags and eight of the count,
  // which follows low byte first.
  EXPECT_EQ(wire::encodeFinal(wire::kFinalDropped | wire::kFinalStopped, 0x0102030405060708ull),
            std::string("F\x09\x00\x00\x00\x06\x08\x07\x06\x05\x04\x03\x02\x01", 14));
  // The length 0x1B is 27: 16 bytes of fixed fields and 11 characters of name. Priority -1 is four
  // FF bytes, the seconds put their low half first, and 999999999 is 0x3B9AC9FF. The 21 counts the
  // 5 header bytes and the fixed fields.
  EXPECT_EQ(wire::encodeDebuggee(-1, 0x0000000100000002ll, 999999999u, "VIVez::ULog"),
            std::string("D\x1B\x00\x00\x00"
                        "\xFF\xFF\xFF\xFF"
                        "\x02\x00\x00\x00\x01\x00\x00\x00"
                        "\xFF\xC9\x9A\x3B",
                        21) +
                "VIVez::ULog");
  EXPECT_EQ(wire::encodeRecord(wire::kRecordLine, ""), std::string("L\x00\x00\x00\x00", 5));
  EXPECT_EQ(wire::encodeRecord(wire::kRecordError, "busy"),
            std::string("E\x04\x00\x00\x00", 5) + "busy");
  // The flags of a final record are distinct bits.
  EXPECT_EQ(wire::kFinalStillRunning, 1);
  EXPECT_EQ(wire::kFinalDropped, 2);
  EXPECT_EQ(wire::kFinalStopped, 4);
}

TEST(WirePayloadLimitTest, PayloadDecodersTakeTheirFixedSizeAndRefuseOneByteLess) {
  wire::Debuggee row;
  // An empty name leaves exactly the fixed fields, and the negative values show that priority and
  // seconds keep their sign through encoding and decoding.
  const std::string empty = wire::encodeDebuggee(-1, -2, 999999999u, "");
  // A view into `empty`, which therefore has to stay alive while the payload is in use.
  const std::string_view emptyPayload = std::string_view(empty).substr(wire::kRecordHeaderSize);
  ASSERT_EQ(emptyPayload.size(), wire::kDebuggeeFixedSize);
  ASSERT_TRUE(wire::decodeDebuggee(emptyPayload, &row));
  EXPECT_EQ(row.priority, -1);
  EXPECT_EQ(row.seconds, -2);
  EXPECT_EQ(row.nanoseconds, 999999999u);
  EXPECT_EQ(row.name, "");
  // Removing the first byte leaves 15 of the 16 bytes; the refusal is for the size, whatever the
  // shifted fields would hold.
  EXPECT_FALSE(wire::decodeDebuggee(emptyPayload.substr(1), &row));
  const std::string named = wire::encodeDebuggee(1, 1, 0, "VIVez::ULog");
  ASSERT_TRUE(wire::decodeDebuggee(std::string_view(named).substr(wire::kRecordHeaderSize), &row));
  // The name has no length of its own: it is whatever the payload holds after the fixed fields.
  EXPECT_EQ(row.name, "VIVez::ULog");

  wire::Final final;
  const std::string record = wire::encodeFinal(wire::kFinalDropped, 0xFFFFFFFFFFFFFFFFull);
  const std::string_view payload = std::string_view(record).substr(wire::kRecordHeaderSize);
  ASSERT_TRUE(wire::decodeFinal(payload, &final));
  EXPECT_EQ(final.flags, wire::kFinalDropped);
  EXPECT_EQ(final.droppedLines, 0xFFFFFFFFFFFFFFFFull);
  EXPECT_FALSE(wire::decodeFinal(payload.substr(1), &final));
  // A final payload is refused when it is a byte too long as well, unlike a debuggee payload,
  // whose extra bytes are its name.
  EXPECT_FALSE(wire::decodeFinal(std::string(payload) + "x", &final));
}

TEST(WireReplyReaderTest, ARecordArrivingAByteAtATimeIsHandedOutWholeOnce) {
  // The second line is longer than 64 KiB, so even in pieces of 4096 bytes the reader has to
  // gather one record over many appends.
  const std::string reply = wire::encodeRecord(wire::kRecordLine, "first") +
                            wire::encodeRecord(wire::kRecordLine, std::string(70000, 'l')) +
                            wire::encodeDebuggee(0, 5, 6, "debug") + wire::encodeFinal(0, 3);
  // Single bytes and sevens split the headers themselves, 4096 splits the long payload, and the
  // last size delivers all four records in one append.
  for (const size_t piece : {size_t{1}, size_t{7}, size_t{4096}, reply.size()}) {
    SCOPED_TRACE(piece);
    wire::ReplyReader reader;
    std::vector<std::pair<uint8_t, std::string>> records;
    for (size_t at = 0; at < reply.size(); at += piece) {
      reader.append(reply.data() + at, std::min(piece, reply.size() - at));
      wire::Record record;
      wire::DecodeResult decoded;
      // One append can complete several records, so the reader is drained until it has no whole
      // one left.
      while ((decoded = reader.next(&record)).status == wire::DecodeStatus::kComplete) {
        // The payload is copied because it is a view, which is not relied on once the reader is
        // called again.
        records.emplace_back(record.type, std::string(record.payload));
      }
      // Running dry must mean waiting for more; a refusal in the middle of a good reply would also
      // have ended the loop.
      ASSERT_EQ(decoded.status, wire::DecodeStatus::kIncomplete);
    }
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[0].second, "first");
    EXPECT_EQ(records[1].second, std::string(70000, 'l'));
    EXPECT_EQ(records[2].first, wire::kRecordDebuggee);
    EXPECT_EQ(records[3].first, wire::kRecordFinal);
    EXPECT_EQ(reader.pending(), 0u);
  }
  // A record cut short stays pending; bytes that are no reply are refused.
  wire::ReplyReader cut;
  cut.append(reply.data(), 12);  // the first record of 10 bytes and 2 of the next
  wire::Record record;
  EXPECT_EQ(cut.next(&record).status, wire::DecodeStatus::kComplete);
  EXPECT_EQ(cut.next(&record).status, wire::DecodeStatus::kIncomplete);
  // The 10 bytes of the record handed out no longer count, which leaves the 2 that begin the next.
  EXPECT_EQ(cut.pending(), 2u);
  wire::ReplyReader bogus;
  // An unknown type such as H is no reason for refusal by itself. The four bytes after it, "TTP/",
  // read as a little-endian length of 0x2F505454, far above the payload limit.
  bogus.append("HTTP/1.0 200 OK\r\n", 17);
  EXPECT_EQ(bogus.next(&record).status, wire::DecodeStatus::kInvalid);
  // Refused bytes are not consumed, so all 17 are still pending.
  EXPECT_EQ(bogus.pending(), 17u);
}

}  // namespace
