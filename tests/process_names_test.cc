// Copyright (c) 2026 The orbcam-debug Authors.
//
// The debug process names: the splitting of the property value, and the
// names and log line of a process that loads the library with a property
// file (this binary, run again as a child).

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <DebuggeeManagerImpl.h>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "ChildProcess.h"

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using Names = std::set<std::string>;

// Being a set, this iterates in byte order whatever the order written here, and both the child's
// printed names and its log line are compared in that order.
const Names kBuiltIn = {"/system/bin/cameraserver", "/vendor/bin/hw/pixhostd",
                        "com.android.camera2", "com.orbanix.camera"};

// Works on a copy, so kBuiltIn stays as it is. An extra name that is already built in adds
// nothing, because a set keeps one of each.
Names withBuiltIn(std::initializer_list<std::string> extra) {
  Names names = kBuiltIn;
  names.insert(extra.begin(), extra.end());
  return names;
}

struct SplitCase {
  const char* label;
  std::string value;
  Names expected;  // added names only
};

class SplitTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitTest, SplitsAtBlanksAloneAndTrimsNothing) {
  // Starts empty, so the expected sets hold just what the split itself inserts.
  Names names;
  VIVez::splitDebugProcessNames(GetParam().value.c_str(), &names);
  EXPECT_EQ(names, GetParam().expected);
}

// Each blank ends a name, even an empty one, while an empty rest after the last blank is dropped.
// So "a " gives only "a", "a  " gives "a" and an empty name, and " " gives one empty name but ""
// gives none.
INSTANTIATE_TEST_SUITE_P(
    Values, SplitTest,
    ::testing::Values(
        SplitCase{"Empty", "", {}}, SplitCase{"One", "a", {"a"}},
        SplitCase{"Two", "a b", {"a", "b"}}, SplitCase{"LeadingBlank", " a", {"", "a"}},
        SplitCase{"TwoBlanks", "a  b", {"a", "", "b"}}, SplitCase{"TrailingBlank", "a ", {"a"}},
        SplitCase{"TwoTrailingBlanks", "a  ", {"a", ""}}, SplitCase{"OnlyBlank", " ", {""}},
        SplitCase{"TabAndLineBreakAreNameBytes", "a\tb c\nd", {"a\tb", "c\nd"}},
        SplitCase{"Repeated", "x x x", {"x"}},
        SplitCase{
            "HighBytesAreNameBytes", "cam\xc3\xa9ra \xff\xa0x", {"cam\xc3\xa9ra", "\xff\xa0x"}}),
    [](const ::testing::TestParamInfo<SplitCase>& info) { return info.param.label; });

TEST(ProcessNamesTest, CopiesAreEqualAndIndependent) {
  auto* manager = VIVez::IDebuggeeManager::get();
  Names first = manager->getDebugProcessNames();
  // Changes the caller's set only; the next call must not see the added name.
  first.insert("changed");
  EXPECT_EQ(manager->getDebugProcessNames().count("changed"), 0u);
  EXPECT_EQ(manager->getDebugProcessNames(), manager->getDebugProcessNames());
}

// A child process of this binary, loaded with a property file.
struct ChildResult {
  std::vector<std::string> names;  // escaped, in set order
  std::string stderrText;
};

// Keeps each name on one output line, so that runChild can split the output at line breaks. The
// angle brackets make an empty name visible as "<>" and show blanks at either end.
std::string escape(const std::string& name) {
  std::string out = "<";
  for (const char c : name) {
    if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out + ">";
}

// A file that cannot be opened yields an empty string, not an error.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

// Runs this binary again with the given property file and collects what it prints. The process id
// in the file names keeps parallel test processes apart, but calls within one process share the
// same three files and must not overlap.
ChildResult runChild(const std::string& properties) {
  const std::string dir = ::testing::TempDir();
  const std::string base = dir + "process_names_" + std::to_string(::getpid());
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the child starts.
  std::ofstream(base + ".properties") << properties;
  char self[4096] = {};
  // readlink adds no terminator; the zeroed buffer and the one byte held back supply it.
  const ssize_t length = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
  EXPECT_GT(length, 0);
  const std::string command =
      "ORBCAM_PROPERTIES='" + base + ".properties' " + orbcam::testing::emulatorPrefix() + "'" +
      self + "' --print-debug-process-names > '" + base + ".out' 2> '" + base + ".err'";
  // An EXPECT, because ASSERT cannot be used in a function that returns a value. After a failure
  // the files are still read and removed.
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  ChildResult result;
  std::istringstream out(readFile(base + ".out"));
  for (std::string line; std::getline(out, line);) result.names.push_back(line);
  result.stderrText = readFile(base + ".err");
  for (const char* suffix : {".properties", ".out", ".err"}) std::remove((base + suffix).c_str());
  return result;
}

// Puts expected names into the form the child prints, keeping set order.
std::vector<std::string> escaped(const Names& names) {
  std::vector<std::string> out;
  for (const std::string& name : names) out.push_back(escape(name));
  return out;
}

// Shows the library's debug lines on the Android log (stderr).
const std::string kDebugSwitches =
    "persist.vendor.camera.ulog.mode=1\n"
    "persist.vendor.camera.ulog.detailslevel=5\n"
    "persist.vendor.camera.ulog.normaldetailsmask=0x40007000\n";

TEST(ProcessNamesAtLoadTest, WithoutThePropertyOnlyTheBuiltInNamesAreListedAndLogged) {
  const ChildResult child = runChild(kDebugSwitches);
  EXPECT_THAT(child.names, ElementsAreArray(escaped(kBuiltIn)));
  // The line break at the end of the searched text proves that no further name follows the four.
  EXPECT_THAT(child.stderrText,
              ::testing::HasSubstr(
                  "): [initializeDebugProcessNames]  \"/system/bin/cameraserver\" "
                  "\"/vendor/bin/hw/pixhostd\" \"com.android.camera2\" \"com.orbanix.camera\"\n"));
}

struct LoadCase {
  const char* label;
  std::string value;
  Names expected;
};

class ProcessNamesPropertyTest : public ::testing::TestWithParam<LoadCase> {};

TEST_P(ProcessNamesPropertyTest, AddsTheNamesOfThePropertyToTheBuiltInOnes) {
  const ChildResult child = runChild(
      kDebugSwitches + "persist.vendor.camera.debug.processnames=" + GetParam().value + "\n");
  EXPECT_THAT(child.names, ElementsAreArray(escaped(GetParam().expected)));
  // The log line lists every name, built-in ones included.
  std::string listed;
  // Names appear here unescaped, so a tab is expected as a real tab and an empty name as a bare
  // pair of quotes.
  for (const std::string& name : GetParam().expected) listed += " \"" + name + "\"";
  EXPECT_THAT(child.stderrText,
              ::testing::HasSubstr("[initializeDebugProcessNames] " + listed + "\n"));
}

// In the cut case, 85 letters and one blank take 86 of the 91 bytes, which leaves room for "abcde"
// out of "abcdefgh".
INSTANTIATE_TEST_SUITE_P(
    Values, ProcessNamesPropertyTest,
    ::testing::Values(LoadCase{"Empty", "", kBuiltIn},
                      LoadCase{"TwoNames", "/vendor/bin/test com.example.cam",
                               withBuiltIn({"/vendor/bin/test", "com.example.cam"})},
                      LoadCase{"RepeatsABuiltInName", "com.orbanix.camera", kBuiltIn},
                      LoadCase{"LeadingAndDoubleBlank", " a  b ", withBuiltIn({"", "a", "b"})},
                      LoadCase{"TabIsPartOfAName", "a\tb c", withBuiltIn({"a\tb", "c"})},
                      LoadCase{"ValueCutAt91Bytes", std::string(85, 'x') + " abcdefgh",
                               withBuiltIn({std::string(85, 'x'), "abcde"})}),
    [](const ::testing::TestParamInfo<LoadCase>& info) { return info.param.label; });

}  // namespace

int main(int argc, char** argv) {
  // Handled before GoogleTest starts, so the child runs no tests and its standard output holds
  // only the names that runChild reads.
  if (argc == 2 && std::string(argv[1]) == "--print-debug-process-names") {
    for (const std::string& name : VIVez::IDebuggeeManager::get()->getDebugProcessNames()) {
      std::printf("%s\n", escape(name).c_str());
    }
    return 0;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
