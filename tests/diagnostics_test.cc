// Copyright (c) 2026 The orbcam-debug Authors.
//
// camdebug's notes on module names: the closest catalogued names to a name
// that is not catalogued, and how a note lists them.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "Diagnostics.h"

namespace {

using camdebug::closestNames;
using camdebug::notesOnModules;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Ten letters: up to 2 edits are close.
constexpr const char* kTen = "abcdefghij";

TEST(ClosestNamesTest, UpToTheEditsALengthAllowsAndNoMore) {
  struct Case {
    const char* candidate;
    bool close;
  };
  const Case cases[] = {
      {"abcdefghXY", true},      // two letters replaced
      {"abcdefgXYZ", false},     // three
      {"abcdefghijkl", true},    // two letters more
      {"abcdefghijklm", false},  // three
      {"abcdefgh", true},        // two letters fewer
      {"abcdefg", false},        // three
      {"bacdefghij", true},      // two neighbours swapped: two edits
      {"Xbcdefghij", true},      // the first letter
      {"abcdefghiX", true},      // the last letter
      {"abXdefghXjX", false},    // two replaced and one more: three
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.candidate);
    const std::vector<std::string> names = closestNames(kTen, {test.candidate});
    if (test.close) {
      EXPECT_THAT(names, ElementsAre(test.candidate));
    } else {
      EXPECT_THAT(names, IsEmpty());
    }
  }
}

TEST(ClosestNamesTest, ALongerNameIsAllowedAFifthOfItsLengthInEdits) {
  // Fifteen letters: three edits are close, four are not.
  const std::string wanted = "abcdefghijklmno";
  EXPECT_THAT(closestNames(wanted, {"abcdefghijklXYZ"}), ElementsAre("abcdefghijklXYZ"));
  EXPECT_THAT(closestNames(wanted, {"abcdefghijkWXYZ"}), IsEmpty());
  EXPECT_THAT(closestNames(wanted, {"abcdefghijklmnoXYZ"}), ElementsAre("abcdefghijklmnoXYZ"));
  EXPECT_THAT(closestNames(wanted, {"abcdefghijkl"}), ElementsAre("abcdefghijkl"));
  EXPECT_THAT(closestNames(wanted, {"abcdefghijk"}), IsEmpty());
}

TEST(ClosestNamesTest, CaseAndNamespacesCostLittleAndTheBestComeFirst) {
  const std::vector<std::string> catalogue = {"VIVez::Other",  "VIVez::Camera3", "Camera2",
                                              "VIVez::CAMERA", "camera",         "Vendor::Camera"};
  // The same name in another case costs nothing; one letter more, or the
  // name under other namespaces or none, one edit; the best first (then by
  // name), at most three.
  EXPECT_THAT(closestNames("VIVez::camera", catalogue),
              ElementsAre("VIVez::CAMERA", "VIVez::Camera3", "Vendor::Camera"));
  EXPECT_THAT(closestNames("VIVez::camera", {"camera", "Camera2"}), ElementsAre("camera"));
  EXPECT_THAT(closestNames("ZZZZZZ", catalogue), IsEmpty());
}

TEST(NotesOnModulesTest, TheClosestNamesAreListedAsAChoice) {
  struct Case {
    std::vector<std::string> catalogue;
    std::string note;
  };
  const std::string head = "camdebug: no module is catalogued as \"abcdefghij\"";
  const std::string tail = " (camdebug --help lists the catalogue)";
  const Case cases[] = {
      {{"zzz"}, head + tail},
      {{"abcdefghiX"}, head + "; did you mean abcdefghiX?" + tail},
      {{"abcdefghiX", "abcdefghXY"}, head + "; did you mean abcdefghiX or abcdefghXY?" + tail},
      {{"abcdefghXY", "abcdefghiX", "abcdefghij1", "abcdefghij12"},
       head + "; did you mean abcdefghiX, abcdefghij1 or abcdefghXY?" + tail},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.note);
    EXPECT_THAT(notesOnModules({kTen}, {}, test.catalogue, false), ElementsAre(test.note));
  }
}

TEST(NotesOnModulesTest, ANameThatRanOrWasNotedBeforeHasNoNote) {
  const std::vector<std::string> catalogue = {"Catalogued"};
  EXPECT_THAT(notesOnModules({"Catalogued", "Catalogued"}, {"Catalogued"}, catalogue, true),
              IsEmpty());
  EXPECT_THAT(notesOnModules({"Catalogued", "Catalogued"}, {}, catalogue, true),
              ElementsAre("camdebug: nothing is attached as Catalogued; no loaded library "
                          "attached it"));
}

}  // namespace
