// Copyright (c) 2026 The orbcam-debug Authors.
//
// camdebug, run as a program: its output framing, its flags and its exits.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "ChildProcess.h"

namespace {

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using Lines = std::vector<std::string>;

struct ToolRun {
  int exitStatus = -1;
  std::string out;
  std::string err;
  Lines lines;  // stdout, with attach times replaced by "<time>"
};

ToolRun camdebug(const std::string& arguments) {
  static int counter = 0;
  const std::string base = ::testing::TempDir() + "camdebug_test_" + std::to_string(++counter);
  const std::string command = "ORBCAM_PROPERTIES= " + orbcam::testing::emulatorPrefix() +
                              "'" CAMDEBUG_PATH "' " + arguments + " > '" + base + ".out' 2> '" +
                              base + ".err'";
  const int status = std::system(command.c_str());
  ToolRun run;
  run.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.out = orbcam::testing::readWholeFile(base + ".out");
  run.err = orbcam::testing::readWholeFile(base + ".err");
  static const std::regex time(R"(^## \d\d-\d\d \d\d:\d\d:\d\d\.\d\d\d \()");
  std::istringstream out(run.out);
  for (std::string line; std::getline(out, line);) {
    run.lines.push_back(std::regex_replace(line, time, "## <time> ("));
  }
  return run;
}

const std::string kBanner(80, '#');

Lines frame(const std::string& name, int priority) {
  return {"", kBanner, "## <time> (" + std::to_string(priority) + ")", "## " + name};
}

Lines concat(std::initializer_list<Lines> parts) {
  Lines all;
  for (const Lines& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

const Lines kStreams = {
    "configured streams:",
    "  id  kind     size        format        buffers",
    "   0  preview  1920x1080   YUV_420_888         8",
    "   1  video    3840x2160   YUV_420_888        10",
    "   2  capture  4032x3024   BLOB                4",
};
const Lines kZslLate = {
    "zsl: 3 frames in queue, oldest first",
    "  frame 100: timestamp 1000000 us, locked",
    "  frame 101: timestamp 1033333 us, ready",
    "  frame 102: timestamp 1066666 us, ready",
};

TEST(CamdebugTest, DefaultScenarioRunsEveryModuleAndWaitsForTheLateOne) {
  const ToolRun run = camdebug("");
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  const Lines expected = concat(
      {frame("VIVez::v3::IAppStreamManager", 1),
       kStreams,
       frame("VIVez::v3::IZslProcessor", 0),
       {"zsl: collecting the frame queue...", "debug() timeout...(VIVez::v3::IZslProcessor)"},
       frame("debug", -1),
       frame("VIVez::ULog", -1),
       {"ulog: mode 0x1, details level 2, normal details mask 0x00000000", "ulog: buffer flushed",
        "---"},
       kZslLate});
  EXPECT_THAT(run.lines, ElementsAreArray(expected));
}

TEST(CamdebugTest, ModuleWithSubOptions) {
  const ToolRun run =
      camdebug("--module VIVez::ULog --switches --module VIVez::v3::IAppStreamManager --stream 1");
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_THAT(
      run.lines,
      ElementsAreArray(concat({frame("VIVez::ULog", -1),
                               {"ulog: mode 0x1, details level 2, normal details mask 0x00000000"},
                               frame("VIVez::v3::IAppStreamManager", 1),
                               {kStreams[0], kStreams[1], kStreams[3], "---"}})));
}

TEST(CamdebugTest, HelpIsTheLibrarysHelp) {
  const ToolRun run = camdebug("--help");
  EXPECT_EQ(run.exitStatus, 0);
  ASSERT_GT(run.lines.size(), 10u);
  EXPECT_THAT(Lines(run.lines.begin(), run.lines.begin() + 10),
              ElementsAre("", "Debug modules under pixhostd", "",
                          "commands:", "   --help                          Print help message",
                          "   --module <module> [options]     Debug a specified module", "",
                          "If no command is specified, all attached modules will be invoked.",
                          "list:", "   --module VIVez::IGenericContainerManager [options] "));
  EXPECT_EQ(run.lines.back(), "---");
}

TEST(CamdebugTest, LoadsAModuleLibraryInsteadOfTheDemonstrationModules) {
  const ToolRun run = camdebug("-l '" EXAMPLE_MODULE_PATH "'");
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_THAT(run.lines, ElementsAreArray(concat({frame("VIVez::v3::IFrameBufferManager", 0),
                                                  {"pool preview: 5 of 8 buffers in use",
                                                   "pool video: 7 of 10 buffers in use",
                                                   "pool still: 1 of 4 buffers in use"},
                                                  frame("debug", -1),
                                                  {"---"}})));
  const ToolRun one =
      camdebug("-l '" EXAMPLE_MODULE_PATH "' --module VIVez::v3::IFrameBufferManager --pool still");
  EXPECT_THAT(one.lines, ElementsAreArray(concat({frame("VIVez::v3::IFrameBufferManager", 0),
                                                  {"pool still: 1 of 4 buffers in use", "---"}})));
}

TEST(CamdebugTest, GuardTimeoutDumpsIntoTheLogAtLevelFive) {
  const ToolRun run = camdebug("-t 0x00101000:cam-guard -v 5");
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_THAT(run.out, IsEmpty());
  // The dump goes to the Android log (stderr) under the guard's tag.
  EXPECT_THAT(run.err,
              AllOf(HasSubstr("D/cam-guard("), HasSubstr("## VIVez::v3::IAppStreamManager"),
                    HasSubstr("debug() timeout...(VIVez::v3::IZslProcessor)"),
                    HasSubstr("): ---\n"), HasSubstr("zsl: 3 frames in queue")));
  // Below level 5 the dump reaches no sink.
  const ToolRun quiet = camdebug("-t 1052672:cam-guard");
  EXPECT_EQ(quiet.exitStatus, 0);
  EXPECT_THAT(quiet.err, ::testing::Not(HasSubstr("cam-guard")));
}

TEST(CamdebugTest, PropertiesFileIsReadByTheLibraryAtLoad) {
  const std::string file = ::testing::TempDir() + "camdebug_test.properties";
  std::ofstream(file) << "persist.vendor.camera.debug.processnames=com.example.cam\n";
  const ToolRun run = camdebug("-p '" + file + "' --pname com.example.cam --qxr QX_MANUAL");
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("## VIVez::ULog"));
  const ToolRun other = camdebug("-p '" + file + "' --pname com.other --qxr QX_MANUAL");
  EXPECT_THAT(other.lines, ElementsAre("---"));
}

TEST(CamdebugTest, ArgumentsAfterDoubleDashGoToTheDebugCommand) {
  const ToolRun run = camdebug("-- -v 5");
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_THAT(run.lines, ElementsAre("---"));
}

struct BadInputCase {
  const char* label;
  const char* arguments;
  int exitStatus;
  const char* message;
};

class CamdebugBadInputTest : public ::testing::TestWithParam<BadInputCase> {};

TEST_P(CamdebugBadInputTest, ExitsWithAMessage) {
  const ToolRun run = camdebug(GetParam().arguments);
  EXPECT_EQ(run.exitStatus, GetParam().exitStatus);
  EXPECT_THAT(run.err, StartsWith(std::string("camdebug: ") + GetParam().message));
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  EXPECT_THAT(run.out, IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, CamdebugBadInputTest,
    ::testing::Values(BadInputCase{"MissingLibrary", "-l /nonexistent/libnothing.so", 1,
                                   "cannot load /nonexistent/libnothing.so: "},
                      BadInputCase{"UnknownFlag", "-x", 2, "unknown flag -x"},
                      BadInputCase{"StatusWithoutColon", "-t 12", 2, "-t needs MODULE_ID:TAG"},
                      BadInputCase{"StatusWithBadId", "-t 0xZZ:tag", 2, "-t needs MODULE_ID:TAG"},
                      BadInputCase{"StatusWithoutTag", "-t 12:", 2, "-t needs MODULE_ID:TAG"},
                      BadInputCase{"LevelNotANumber", "-v high", 2, "-v needs a number"},
                      BadInputCase{"NegativeWait", "-w -5", 2, "-w needs a number"},
                      BadInputCase{"ModeTooLarge", "-m 0x100000000", 2, "-m needs a number"},
                      BadInputCase{"FlagWithoutValue", "-w", 2, "-w needs a value"},
                      BadInputCase{"MissingPropertiesFile", "-p /nonexistent/file", 1,
                                   "cannot read /nonexistent/file"}),
    [](const ::testing::TestParamInfo<BadInputCase>& info) { return info.param.label; });

TEST(CamdebugTest, OwnUsage) {
  const ToolRun run = camdebug("-h");
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_THAT(run.out, StartsWith("usage: camdebug "));
}

}  // namespace
