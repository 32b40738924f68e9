// Copyright (c) 2026 The orbcam-debug Authors.
//
// The library's logging rule: which lines pass the switches, and what each
// sink receives.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <DebugLog.h>
#include <cwchar>
#include <string>

#include "TestSupport.h"

namespace {

using orbcam::testing::ScopedLogCapture;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

// Logs one error, one warning and one debug line, and compares what reached the ULog and Android
// sinks. A ScopedLogCapture sets the mode, level and mask, so it has to exist before the logging
// call whose lines it collects. The gate tests vary level and mask with both sinks on; the sink
// tests then vary the mode or look at the content of the lines. The macros take the operation
// after the format, and it comes out in front: "[opE] error 1".
void logAllKinds() {
  ORBCAM_LOG_ERROR("error %d", "opE", 1);
  ORBCAM_LOG_WARNING("warning %d", "opW", 2);
  ORBCAM_LOG_DEBUG("debug %d", "opD", 5);
}

struct GateCase {
  // Becomes part of the test's name, so it must be unique and hold only letters, digits and
  // underscores.
  const char* label;
  uint32_t detailsLevel;
  uint32_t mask;
  std::vector<std::string> expected;  // ULog texts, in order
};

class LogGateTest : public ::testing::TestWithParam<GateCase> {};

TEST_P(LogGateTest, PassesOnlyTheKindsThatTheSwitchesAllow) {
  const GateCase& c = GetParam();
  ScopedLogCapture log(ScopedLogCapture::kAllModes, c.detailsLevel, c.mask);
  logAllKinds();
  EXPECT_EQ(log.ulogTexts(), c.expected);
  // Only the count is compared here, because an error's Android text also carries its source
  // position.
  EXPECT_EQ(log.android().size(), c.expected.size());
}

// A mask that lets debug lines pass: bit 30 together with at least one of bits 12 to 14.
constexpr uint32_t kDebugMask = (1u << 30) | 0x1000;
const std::vector<std::string> kAllThree = {"[opE] error 1", "[opW] warning 2", "[opD] debug 5"};
const std::vector<std::string> kNoDebug = {"[opE] error 1", "[opW] warning 2"};

// Debug needs level 5 or more, bit 30, and a bit of 0x7000. The rows at level 6 meet the level, so
// the mask alone decides: 0x8800 & 0x7000 is 0 and drops the line, while 0x2000 & 0x7000 is not
// and passes it. The last row would fail if the level were compared as signed, where 0xFFFFFFFF is
// -1.
INSTANTIATE_TEST_SUITE_P(
    Switches, LogGateTest,
    ::testing::Values(
        GateCase{"LevelZeroErrorsOnly", 0, 0xFFFFFFFF, {"[opE] error 1"}},
        GateCase{"LevelTwoAddsWarnings", 2, 0xFFFFFFFF, {"[opE] error 1", "[opW] warning 2"}},
        GateCase{"LevelFourNoDebug", 4, 0xFFFFFFFF, {"[opE] error 1", "[opW] warning 2"}},
        GateCase{"LevelFiveWithMask",
                 5,
                 kDebugMask,
                 {"[opE] error 1", "[opW] warning 2", "[opD] debug 5"}},
        GateCase{"Bit30AndBit12", 5, (1u << 30) | 0x1000, kAllThree},
        GateCase{"Bit30AndBit13", 5, (1u << 30) | 0x2000, kAllThree},
        GateCase{"Bit30AndBit14", 5, (1u << 30) | 0x4000, kAllThree},
        GateCase{"Bit30And7000", 5, (1u << 30) | 0x7000, kAllThree},
        GateCase{"Bit30AndBit11", 6, (1u << 30) | 0x0800, kNoDebug},
        GateCase{"Bit30AndBit15", 6, (1u << 30) | 0x8000, kNoDebug},
        GateCase{"Bit30AndNeighboursOf7000", 6, (1u << 30) | 0x8800, kNoDebug},
        GateCase{"MaskWithoutBit30", 6, 0x7000, kNoDebug},
        GateCase{"Bit29And7000", 6, (1u << 29) | 0x7000, kNoDebug},
        GateCase{"Bit31And7000", 6, (1u << 31) | 0x7000, kNoDebug},
        GateCase{"AllButBit30", 6, ~(1u << 30), kNoDebug},
        GateCase{"AllBut7000", 6, ~0x7000u, kNoDebug},
        GateCase{"MaskWithout7000", 6, 1u << 30, kNoDebug},
        GateCase{"LevelIsUnsigned",
                 0xFFFFFFFF,
                 kDebugMask,
                 {"[opE] error 1", "[opW] warning 2", "[opD] debug 5"}}),
    [](const ::testing::TestParamInfo<GateCase>& info) { return info.param.label; });

TEST(LogSinkTest, EachSinkFollowsItsModeBits) {
  // Bit 0 turns on the Android log, and either bit of 0xA turns on ULog. Mode 8 thus gives 0
  // Android and 3 ULog lines, 0xB gives 3 and 3, and 4 gives none.
  for (const uint32_t mode : {0u, 1u, 2u, 8u, 0xAu, 0xBu, 0x4u}) {
    ScopedLogCapture log(mode, 6, kDebugMask);
    logAllKinds();
    EXPECT_EQ(log.android().size(), (mode & 1) != 0 ? 3u : 0u) << "mode " << mode;
    EXPECT_EQ(log.ulog().size(), (mode & 0xA) != 0 ? 3u : 0u) << "mode " << mode;
  }
}

TEST(LogSinkTest, LinesCarryTagModuleIdAndPriorities) {
  ScopedLogCapture log(ScopedLogCapture::kAllModes, 6, kDebugMask);
  logAllKinds();
  const auto android = log.android();
  ASSERT_EQ(android.size(), 3u);
  // These are Android's error, warning and debug priorities, which fall as the lines get less
  // severe; the ULog levels below rise instead.
  EXPECT_EQ(android[0].androidPriority, 6);
  EXPECT_EQ(android[1].androidPriority, 5);
  EXPECT_EQ(android[2].androidPriority, 3);
  // Only errors name the operation and the source position on the Android log.
  EXPECT_THAT(android[0].text,
              MatchesRegex(R"(\[opE\] error 1 \(opE\)\{#[0-9]+:.*logging_test\.cc\})"));
  EXPECT_EQ(android[1].text, "[opW] warning 2");
  EXPECT_EQ(android[2].text, "[opD] debug 5");
  for (const auto& line : android) EXPECT_EQ(line.tag, "orbcam-debug");

  const auto ulog = log.ulog();
  ASSERT_EQ(ulog.size(), 3u);
  EXPECT_EQ(ulog[0].level, 1u);
  EXPECT_EQ(ulog[1].level, 2u);
  EXPECT_EQ(ulog[2].level, 5u);
  for (const auto& line : ulog) {
    EXPECT_EQ(line.moduleId, 0x40007001u);
    EXPECT_EQ(line.tag, "orbcam-debug");
    // The length excludes any terminating null.
    EXPECT_EQ(line.length, line.text.size());
  }
}

TEST(LogSinkTest, ULogLineIsCutTo1023CharactersAndAndroidLineIsWhole) {
  ScopedLogCapture log(ScopedLogCapture::kAllModes, 2, 0);
  const std::string longText(2000, 'x');
  ORBCAM_LOG_WARNING("%s", "op", longText.c_str());
  ASSERT_EQ(log.ulog().size(), 1u);
  EXPECT_EQ(log.ulog()[0].length, 1023u);
  // The limit counts the prefix: of the 2005 characters, "[op] " takes 5 and 1018 of the x's
  // remain.
  EXPECT_EQ(log.ulog()[0].text, ("[op] " + longText).substr(0, 1023));
  ASSERT_EQ(log.android().size(), 1u);
  EXPECT_EQ(log.android()[0].text, "[op] " + longText);
}

TEST(LogSinkTest, FormattingFailureWritesNothingToULog) {
  // Level 2 lets warnings through, so an empty ULog comes from the failed conversion and not from
  // the gate.
  ScopedLogCapture log(0xA, 2, 0);
  // Not representable in the C locale, so the conversion fails.
  const wchar_t unconvertible[] = {0x20AC, 0};
  ORBCAM_LOG_WARNING("%ls", "op", unconvertible);
  EXPECT_THAT(log.ulog(), IsEmpty());
}

}  // namespace
