// Copyright (c) 2026 The orbcam-debug Authors.
//
// camdebug, run as a program: its output framing, its flags and its exits.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"

// Runs the camdebug program in child processes and compares its stdout, stderr and exit status
// with exact expectations. Most tests build a shell command line, run it through one of two
// helpers that capture the streams in temporary files, and get the result back as one record; the
// stop-signal test spawns the program directly because it needs its process id. Attach times are
// masked while the output is read, so expected listings can be put together from constant lines
// and header blocks. Parameterised suites cover the notes and error messages, one table row per
// command line. Tests share the temporary directory and the process environment, so file names
// carry the process id and changed variables are put back.
extern char** environ;

namespace {

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using Lines = std::vector<std::string>;

// Result of one run. The status stays -1 until a helper fills it in. shell() sets only the status
// and `err`, because there the command line decides where stdout goes.
struct ToolRun {
  int exitStatus = -1;
  std::string out;
  std::string err;
  Lines lines;  // stdout, with attach times replaced by "<time>"
};

// Runs the program through the shell with both streams sent to files, then reads and deletes the
// files. `arguments` is pasted into the command line as it is, so a caller has to quote paths
// itself, and shell syntax in it takes effect.
ToolRun camdebug(const std::string& arguments) {
  // Gives each call in this process its own file names; the process id only separates processes.
  static int counter = 0;
  // Named by process too: other runs of this test may share the directory.
  const std::string base = ::testing::TempDir() + "camdebug_test_" + std::to_string(::getpid()) +
                           "_" + std::to_string(++counter);
  // An assignment in front of a command holds for that command alone, so a value of
  // ORBCAM_PROPERTIES inherited from the caller's environment does not reach the run, and the
  // test's own environment stays as it was.
  const std::string command = "ORBCAM_PROPERTIES= " + orbcam::testing::emulatorPrefix() +
                              "'" CAMDEBUG_PATH "' " + arguments + " > '" + base + ".out' 2> '" +
                              base + ".err'";
  const int status = std::system(command.c_str());
  ToolRun run;
  // A death by signal is folded into the number a shell would report: SIGTERM, 15, gives 143. The
  // outcome is the same whether the shell reports the signal as its own exit status or is itself
  // the process that died.
  run.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.out = orbcam::testing::readWholeFile(base + ".out");
  run.err = orbcam::testing::readWholeFile(base + ".err");
  std::remove((base + ".out").c_str());
  std::remove((base + ".err").c_str());
  // Anchored to the line start and to the whole time stamp, so "## 01-02 03:04:05.678 (1)" becomes
  // "## <time> (1)", while a name line such as "## VIVez::ULog" is left alone. Static, so the
  // expression is compiled once.
  static const std::regex time(R"(^## \d\d-\d\d \d\d:\d\d:\d\d\.\d\d\d \()");
  std::istringstream out(run.out);
  // getline drops the newline, and a newline at the end of the output adds no extra element. Blank
  // lines inside the output are kept as empty strings, which frame() relies on.
  for (std::string line; std::getline(out, line);) {
    run.lines.push_back(std::regex_replace(line, time, "## <time> ("));
  }
  return run;
}

// Runs a shell command line that starts camdebug ("camdebug" in it is
// replaced by its path) and redirects its stdout itself; returns the exit
// status of the line and camdebug's stderr.
ToolRun shell(const std::string& line) {
  // Counts separately from camdebug(); the "shell_" in the file name keeps the two helpers' files
  // apart when their counters are equal.
  static int counter = 0;
  const std::string base = ::testing::TempDir() + "camdebug_test_shell_" +
                           std::to_string(::getpid()) + "_" + std::to_string(++counter);
  std::string command = line;
  // Finds the first "camdebug" in the line. A path standing before the program's name must not
  // contain that word, or the path would be replaced instead; a line without the word makes
  // replace() throw.
  const size_t at = command.find("camdebug");
  // The inserted text starts with an assignment, so it also fits after another assignment, after
  // "trap '' PIPE; " or after "env -u NAME", which takes assignments too. The stderr redirection
  // sits directly behind the program, so in a pipeline it captures camdebug's messages and not
  // those of the next command.
  command.replace(at, 8,
                  "ORBCAM_PROPERTIES= " + orbcam::testing::emulatorPrefix() +
                      "'" CAMDEBUG_PATH "' 2> '" + base + ".err'");
  const int status = std::system(command.c_str());
  ToolRun run;
  // For a pipeline this is the status of its last command, as the shell defines it.
  run.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.err = orbcam::testing::readWholeFile(base + ".err");
  std::remove((base + ".out").c_str());
  std::remove((base + ".err").c_str());
  return run;
}

// The lines of `text` that start with "camdebug:".
Lines camdebugLines(const std::string& text) {
  Lines lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // rfind with position 0 can match only at the start of the line, which makes it a prefix test;
    // "camdebug:" further inside a line does not count.
    if (line.rfind("camdebug:", 0) == 0) lines.push_back(line);
  }
  return lines;
}

// Round brackets matter: with braces this would be a list of two characters, 'P' (code 80) and
// '#'.
const std::string kBanner(80, '#');

// The four lines that head a module's output, in the masked form that camdebug() delivers. With -1
// the third line reads "## <time> (-1)". Since the header takes indices 0 to 3, the first line of
// the first module's own text is lines[4].
Lines frame(const std::string& name, int priority) {
  return {"", kBanner, "## <time> (" + std::to_string(priority) + ")", "## " + name};
}

// Joins the parts in order into one flat listing, so an expectation can mix header blocks, named
// constants and lines written in place.
Lines concat(std::initializer_list<Lines> parts) {
  Lines all;
  for (const Lines& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// Tests also pick single elements: 0 is the title, 1 the column heading, and stream N stands at
// index N + 2. Keep that layout when changing the table.
const Lines kStreams = {
    "configured streams:",
    "  id  kind     size        format        buffers",
    "   0  preview  1920x1080   YUV_420_888         8",
    "   1  video    3840x2160   YUV_420_888        10",
    "   2  capture  4032x3024   BLOB                4",
};
// What the ZSL module prints once its walk is finished. That happens after the command has timed
// out on it, so these lines follow the closing "---" or, if camdebug leaves first, are missing.
const Lines kZslLate = {
    "zsl: 3 frames in queue, oldest first",
    "  frame 100: timestamp 1000000 us, locked",
    "  frame 101: timestamp 1033333 us, ready",
    "  frame 102: timestamp 1066666 us, ready",
};

// The whole listing is compared in order. Modules appear by falling number in the header, 1, 0,
// -1, -1; "debug" prints a header and no text. The ZSL module gets its timeout line in place, the
// other modules still run, and its late lines come after "---".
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

TEST(CamdebugTest, ShortWaitGivesUpOnTheLateOneAndDropsItsLines) {
  // The module's walk outlasts the command's wait by some 300 ms; camdebug
  // waits 1 ms more, then leaves with a message and without its late lines.
  // (ThreadSanitizer lingers a second at exit unless told not to.)
  const char* tsan = std::getenv("TSAN_OPTIONS");  // NOLINT(concurrency-mt-unsafe)
  // Copied because the setenv below may invalidate the text that getenv returned. After that call
  // `tsan` serves only to tell a variable that was set from one that was not.
  const std::string saved = tsan != nullptr ? tsan : "";
  ::setenv("TSAN_OPTIONS", (saved + ":atexit_sleep_ms=0").c_str(), 1);  // NOLINT
  // Has to run between setting and restoring the variable, since the child inherits the
  // environment at this moment.
  const ToolRun run = camdebug("-w 1 --module VIVez::v3::IZslProcessor");
  if (tsan != nullptr) {
    ::setenv("TSAN_OPTIONS", saved.c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
  } else {
    ::unsetenv("TSAN_OPTIONS");  // NOLINT(concurrency-mt-unsafe)
  }
  // Giving up on a module is reported on stderr but does not count as a failure. The closing "---"
  // is still printed; only the late lines are lost.
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_THAT(run.lines,
              ElementsAreArray(concat({frame("VIVez::v3::IZslProcessor", 0),
                                       {"zsl: collecting the frame queue...",
                                        "debug() timeout...(VIVez::v3::IZslProcessor)", "---"}})));
  EXPECT_THAT(run.err, HasSubstr("camdebug: debuggees still running after 1 ms\n"));
}

// Options belong to the --module group they follow. The modules run in the order of the command
// line, so ULog (-1) comes before the stream manager (1), unlike in a run without a command.
// `--switches` stops ULog after its first line, and `--stream 1` keeps title, heading and the row
// of stream 1, which is kStreams[3].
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
  // Fatal on purpose: the iterator range below needs at least ten lines. Past those ten only the
  // closing "---" is checked, so the list of modules can grow without touching this test.
  ASSERT_GT(run.lines.size(), 10u);
  EXPECT_THAT(Lines(run.lines.begin(), run.lines.begin() + 10),
              ElementsAre("", "Debug modules under pixhostd", "",
                          "commands:", "   --help                          Print help message",
                          "   --module <module> [options]     Debug a specified module", "",
                          "If no command is specified, all attached modules will be invoked.",
                          "list:", "   --module VIVez::IGenericContainerManager [options] "));
  EXPECT_EQ(run.lines.back(), "---");
}

// The frames of `lines` from the thread header that `header` matches to
// the next header.
Lines threadFrames(const Lines& lines, const std::regex& header) {
  Lines frames;
  bool inside = false;
  for (const std::string& line : lines) {
    // Each thread header decides anew whether the following frames are wanted. Other lines that do
    // not start with '#' are skipped and do not end the section. If no header matches, the result
    // is empty.
    if (line.rfind("Thread ", 0) == 0) {
      inside = std::regex_search(line, header);
    } else if (inside && line.rfind("#", 0) == 0) {
      frames.push_back(line);
    }
  }
  return frames;
}

// Searches within a line, so a pattern that has to cover the whole line must bring its own ^ and
// $.
bool anyMatches(const Lines& lines, const std::string& pattern) {
  const std::regex regex(pattern);
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& line) { return std::regex_search(line, regex); });
}

TEST(CamdebugTest, BacktraceOfTheModuleDebugNamesEveryThreadsFrames) {
  const ToolRun run = camdebug("-l '" BACKTRACE_TEST_MODULE_PATH "' --module debug --backtrace");
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  // The checks below index lines[4], the first line after the four header lines, so a shorter
  // output has to stop the test here.
  ASSERT_GT(run.lines.size(), 5u);
  EXPECT_THAT(run.lines[4], ::testing::MatchesRegex("Process [0-9]+: [0-9]+ threads"));
  // Pieces shared by the frame patterns: a two-digit frame number and a 16-digit address, as in
  // "#00 pc 0x00000000004011d6 ", and a build id of at least 16 hex digits.
  const std::string frameHead = R"(^#[0-9]{2} pc 0x[0-9a-f]{16} )";
  const std::string buildId = R"( \(BuildId: [0-9a-f]{16,}\))";
  // The module's thread, parked in a function of internal linkage.
  const Lines module = threadFrames(run.lines, std::regex(R"(^Thread [0-9]+ "bt-module"$)"));
  EXPECT_TRUE(anyMatches(
      module, frameHead + BACKTRACE_TEST_MODULE_PATH +
                  R"( \(\(anonymous namespace\)::parkedInTestModule\(.*\)\+0x[0-9a-f]+\))" +
                  buildId + R"( \[.*BacktraceTestModule\.cpp:[0-9]+\]$)"))
      << run.out;
  // The worker that runs the module "debug", in the library's hidden functions.
  const Lines worker = threadFrames(run.lines, std::regex(R"(\(calling thread\)$)"));
  // Guards worker[0] below, which would be out of bounds if no thread were marked as the calling
  // one.
  ASSERT_FALSE(worker.empty()) << run.out;
  // Frame 00 itself must be the printing function, because this thread walks its own stack. The
  // source position is required when LINES_IN_LIBRARIES is set; otherwise the line must end right
  // after the build id.
  EXPECT_TRUE(std::regex_search(
      worker[0],
      std::regex(R"(^#00 pc 0x[0-9a-f]{16} /.*/liborbcam_debug\.so[.0-9]* )"
                 R"(\(VIVez::\(anonymous namespace\)::DefaultDebuggee::printBacktrace)"
                 R"(\(VIVez::IPrinter\*\)\+0x[0-9a-f]+\))" +
                 buildId + (LINES_IN_LIBRARIES ? R"( \[.*DebuggeeManagerImpl\.cpp:[0-9]+\])" : "") +
                 "$")))
      << worker[0];
  // The main thread, waiting for the worker, down in the executable: the
  // thread whose id is the process's (named after the program, which under
  // emulation is the emulator).
  const std::string pid = run.lines[4].substr(8, run.lines[4].find(':') - 8);
  // The id comes from a line such as "Process 1234: 7 threads": "Process " is 8 characters long
  // and the colon is at 12, so 4 characters from position 8 give "1234".
  const Lines main = threadFrames(run.lines, std::regex("^Thread " + pid + " \".*\"$"));
  EXPECT_TRUE(anyMatches(main, frameHead + R"(/.*/camdebug \(main\+0x[0-9a-f]+\))" + buildId +
                                   (LINES_IN_LIBRARIES ? R"( \[.*camdebug\.cpp:[0-9]+\])" : "") +
                                   "$"))
      << run.out;
  EXPECT_EQ(run.lines.back(), "---");
}

// With -l the demonstration modules are absent: only the library's module and the built-in "debug"
// show up. The second run passes a sub-option to the loaded module, which then prints one pool
// instead of three.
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
  // The argument is a module id and a log tag joined by a colon. Nothing may reach stdout in this
  // mode; the dump, including the late ZSL lines, is looked for on stderr.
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
  // 1052672 is 0x00101000 in decimal, so the id is the same as above and the missing `-v 5` is
  // what silences the dump. It also shows that ids are read in both notations.
  EXPECT_EQ(quiet.exitStatus, 0);
  EXPECT_THAT(quiet.err, ::testing::Not(HasSubstr("cam-guard")));
}

// Every line of a dump record carries the guard's tag, so that a search for
// it finds each header whole.
TEST(CamdebugTest, GuardTimeoutDumpCarriesTheTagOnEveryLine) {
  const ToolRun run = camdebug("-t 0x00101000:my-guard -v 5");
  EXPECT_EQ(run.exitStatus, 0);
  int moduleHeaders = 0;
  std::istringstream err(run.err);
  for (std::string line; std::getline(err, line);) {
    // Picks out header lines by "## " with its blank, which a banner row of '#' does not contain.
    // Both the time line and the name line of a header are therefore checked for the tag.
    if (line.find("## ") == std::string::npos) continue;
    EXPECT_THAT(line, StartsWith("D/my-guard("));
    if (line.find("## VIVez") != std::string::npos) ++moduleHeaders;
  }
  // The stream manager, the ZSL processor and ULog. The header of "debug" has no "VIVez" and is
  // not counted.
  EXPECT_EQ(moduleHeaders, 3) << run.err;
  EXPECT_THAT(camdebugLines(run.err), IsEmpty());
}

// One command line and the complete note it must cause. The label becomes part of the test's name,
// so it has to be unique in its table and made of letters and digits.
struct FilteredDumpCase {
  const char* label;
  const char* arguments;
  const char* note;
};

class CamdebugFilteredDumpTest : public ::testing::TestWithParam<FilteredDumpCase> {};

// A dump that the ULog switches filter out prints nothing; camdebug says why.
TEST_P(CamdebugFilteredDumpTest, SaysWhyTheDumpIsFilteredOut) {
  const std::string properties =
      ::testing::TempDir() + "camdebug_test_mask_" + std::to_string(::getpid()) + ".properties";
  // The temporary stream is closed at the end of this statement, so the file is complete on disk
  // before camdebug starts.
  std::ofstream(properties) << "persist.vendor.camera.ulog.normaldetailsmask=0x40007000\n";
  std::string arguments = GetParam().arguments;
  // "PROPERTIES", 10 characters, is a placeholder for the file's path, which contains the process
  // id and so cannot be written into the table. Cases without it ignore the file.
  const size_t at = arguments.find("PROPERTIES");
  if (at != std::string::npos) arguments.replace(at, 10, properties);
  const ToolRun run = camdebug(arguments);
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_THAT(run.err, ::testing::Not(HasSubstr("cam-guard")));
  EXPECT_THAT(camdebugLines(run.err), ElementsAre(GetParam().note));
  std::remove(properties.c_str());
}

// The first three rows fail the mask test in different ways. Id 5 stays 5, below 0x00100000. Id
// 0x00100000 is large enough but has no bit within 0x000ff000. Id 0x00101000 would pass under a
// full mask, but 0x40007000 leaves 0x00001000, which is too small. The last two rows use that same
// id with nothing masked away: one stays at the default level 2, the other has mode 0 and so no
// output bit.
INSTANTIATE_TEST_SUITE_P(
    Switches, CamdebugFilteredDumpTest,
    ::testing::Values(
        FilteredDumpCase{"IdBelowTheModuleBits", "-t 5:cam-guard -v 5",
                         "camdebug: the timeout dump is filtered out at details mask 0xffffffff: "
                         "of module id 0x00000005 the mask keeps 0x00000005, and a record of "
                         "level 3 or more passes only if that is at least 0x00100000 and has a "
                         "bit within 0x000ff000"},
        FilteredDumpCase{"IdWithoutASubsystemBit", "-t 0x00100000:cam-guard -v 5",
                         "camdebug: the timeout dump is filtered out at details mask 0xffffffff: "
                         "of module id 0x00100000 the mask keeps 0x00100000, and a record of "
                         "level 3 or more passes only if that is at least 0x00100000 and has a "
                         "bit within 0x000ff000"},
        FilteredDumpCase{"MaskFromTheProperties", "-p PROPERTIES -t 0x00101000:cam-guard -v 5",
                         "camdebug: the timeout dump is filtered out at details mask 0x40007000: "
                         "of module id 0x00101000 the mask keeps 0x00001000, and a record of "
                         "level 3 or more passes only if that is at least 0x00100000 and has a "
                         "bit within 0x000ff000"},
        FilteredDumpCase{"LevelBelowFive", "-t 0x00101000:cam-guard",
                         "camdebug: the timeout dump is filtered out at details level 2: it "
                         "prints at level 5 (-v 5 shows it)"},
        FilteredDumpCase{"NoSink", "-t 0x00101000:cam-guard -v 5 -m 0",
                         "camdebug: the timeout dump reaches no sink: ULog mode 0x00000000 has "
                         "neither the Android log bit 0x1 nor a ULog bit of 0xa"}),
    [](const ::testing::TestParamInfo<FilteredDumpCase>& info) { return info.param.label; });

// As above, with one addition: a null note means that no line starting with "camdebug:" may
// appear.
struct ModuleNoteCase {
  const char* label;
  const char* arguments;
  const char* note;  // null: none
};

class CamdebugModuleNoteTest : public ::testing::TestWithParam<ModuleNoteCase> {};

// A --module group that ran nothing gets one line on stderr; the command
// itself runs as the library decides.
TEST_P(CamdebugModuleNoteTest, NotesEachModuleThatRanNothing) {
  const ToolRun run = camdebug(GetParam().arguments);
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_THAT(run.lines, ::testing::Contains("---"));
  // A null pointer cannot be compared as a string, so it selects a different check.
  if (GetParam().note == nullptr) {
    EXPECT_THAT(camdebugLines(run.err), IsEmpty());
  } else {
    EXPECT_THAT(camdebugLines(run.err), ElementsAre(GetParam().note));
  }
}

// The first four rows are names missing from the catalogue, with a suggestion if one is close
// enough; the next two are catalogued names with nothing attached, where the wording depends on
// -l. In OnlyTheGroupThatRanNothing the same wrong name is given twice and still yields one line.
// The null rows expect silence, even for a wrong name if `--help` comes before it.
INSTANTIATE_TEST_SUITE_P(
    Commands, CamdebugModuleNoteTest,
    ::testing::Values(
        ModuleNoteCase{"Typo", "--module VIVez::ULOG",
                       "camdebug: no module is catalogued as \"VIVez::ULOG\"; did you mean "
                       "VIVez::ULog? (camdebug --help lists the catalogue)"},
        ModuleNoteCase{"WithoutNamespaces", "--module IZslProcessor --fast",
                       "camdebug: no module is catalogued as \"IZslProcessor\"; did you mean "
                       "VIVez::v3::IZslProcessor? (camdebug --help lists the catalogue)"},
        ModuleNoteCase{"MissingLetter", "--module VIVez::v3::IAppStreamManger",
                       "camdebug: no module is catalogued as \"VIVez::v3::IAppStreamManger\"; did "
                       "you mean VIVez::v3::IAppStreamManager? (camdebug --help lists the "
                       "catalogue)"},
        ModuleNoteCase{"FarFromEveryName", "--module Nothing::Like::It",
                       "camdebug: no module is catalogued as \"Nothing::Like::It\" (camdebug "
                       "--help lists the catalogue)"},
        ModuleNoteCase{"CataloguedButNotAttached", "--module VIVez::v3::IFrameBufferManager",
                       "camdebug: nothing is attached as VIVez::v3::IFrameBufferManager; without "
                       "-l only the demonstration modules and the built-in module debug are "
                       "attached"},
        ModuleNoteCase{"NotAttachedByTheLoadedLibrary",
                       "-l '" EXAMPLE_MODULE_PATH "' --module VIVez::ULog",
                       "camdebug: nothing is attached as VIVez::ULog; no loaded library "
                       "attached it"},
        ModuleNoteCase{"OnlyTheGroupThatRanNothing",
                       "--module VIVez::ULog --switches --module VIVez::ULOG --module VIVez::ULOG",
                       "camdebug: no module is catalogued as \"VIVez::ULOG\"; did you mean "
                       "VIVez::ULog? (camdebug --help lists the catalogue)"},
        ModuleNoteCase{"ModuleThatRan", "--module VIVez::ULog --switches", nullptr},
        ModuleNoteCase{"BuiltInModule", "--module debug", nullptr},
        ModuleNoteCase{"HelpBeforeTheGroup", "--help --module VIVez::ULOG", nullptr},
        ModuleNoteCase{"ModuleWithoutName", "-- --module", nullptr},
        ModuleNoteCase{"DumpEngineRequest", "--qxr --module", nullptr}),
    [](const ::testing::TestParamInfo<ModuleNoteCase>& info) { return info.param.label; });

struct LibraryNoteCase {
  const char* label;
  const char* library;
  const char* note;  // after "camdebug: <library> "
};

// Shared by all rows below: camdebug words the note the same way whatever the reason that nothing
// stayed attached.
constexpr const char* kNothingAttached =
    "attached no debuggee that stayed attached when it was loaded (a module attaches from its "
    "static initialisation and keeps the cookie; a refused attach is in the error log)";

class CamdebugLibraryNoteTest : public ::testing::TestWithParam<LibraryNoteCase> {};

// A module library whose load leaves nothing attached gets a note; the
// command runs all the same.
TEST_P(CamdebugLibraryNoteTest, NotesALibraryThatAttachedNothing) {
  // The explicit std::string makes the + signs join text; two plain character pointers could not
  // be added.
  const ToolRun run = camdebug(std::string("-l '") + GetParam().library + "'");
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  // With -l there are no demonstration modules, and this library adds none, so the built-in
  // "debug" is all that is left to run.
  EXPECT_THAT(run.lines, ElementsAreArray(concat({frame("debug", -1), {"---"}})));
  EXPECT_THAT(camdebugLines(run.err),
              ElementsAre(std::string("camdebug: ") + GetParam().library + " " + GetParam().note));
}

INSTANTIATE_TEST_SUITE_P(
    Libraries, CamdebugLibraryNoteTest,
    ::testing::Values(LibraryNoteCase{"NoAttach", FIXTURE_ATTACHES_NOTHING_PATH, kNothingAttached},
                      LibraryNoteCase{"Refused", FIXTURE_REFUSED_PATH, kNothingAttached},
                      LibraryNoteCase{"CookieDropped", FIXTURE_DROPS_COOKIE_PATH,
                                      kNothingAttached}),
    [](const ::testing::TestParamInfo<LibraryNoteCase>& info) { return info.param.label; });

// The same library is named twice, and the second mention must not be taken for a library that
// attached nothing. All of stderr has to be empty here, not just camdebug's own lines.
TEST(CamdebugTest, LibraryThatAttachesGetsNoNote) {
  const ToolRun run = camdebug("-l '" EXAMPLE_MODULE_PATH "' -l '" EXAMPLE_MODULE_PATH "'");
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_THAT(run.err, IsEmpty());
}

// As standard tools do: a write error on stdout is one message and a
// non-zero exit; a reader that goes away is no error worth a message.
TEST(CamdebugTest, StdoutWriteErrorExitsWithOneMessage) {
  // /dev/full fails each write for lack of space. `>&-` starts the program with stdout closed, and
  // `1<&0` makes stdout a copy of a descriptor opened for reading; writing fails with the same
  // error in both. The `-h` row covers camdebug's own usage text.
  const std::pair<const char*, const char*> cases[] = {
      {"camdebug > /dev/full", "No space left on device"},
      {"camdebug --module VIVez::ULog > /dev/full", "No space left on device"},
      {"camdebug -h > /dev/full", "No space left on device"},
      {"camdebug >&-", "Bad file descriptor"},
      {"camdebug < /dev/null 1<&0", "Bad file descriptor"},
  };
  for (const auto& [line, reason] : cases) {
    const ToolRun run = shell(line);
    EXPECT_EQ(run.exitStatus, 1) << line;
    // Compared as a whole, so a second message, for instance one per failed write, would not pass.
    EXPECT_EQ(run.err, std::string("camdebug: cannot write to stdout: ") + reason + "\n") << line;
  }
}

TEST(CamdebugTest, ClosedPipeStaysQuiet) {
  // The late lines of the ZSL demo arrive after the reader has gone; the
  // second line ignores SIGPIPE, so that camdebug sees EPIPE instead.
  for (const char* line :
       {"camdebug | head -1 > /dev/null", "trap '' PIPE; camdebug | head -1 > /dev/null"}) {
    // head leaves after one line, and its status is the one returned for the pipeline. A signal
    // ignored by the shell stays ignored in the programs it starts, which is how the trap in the
    // second line reaches camdebug.
    const ToolRun run = shell(line);
    EXPECT_EQ(run.exitStatus, 0) << line;
    EXPECT_THAT(run.err, IsEmpty()) << line;
  }
}

TEST(CamdebugTest, PropertiesFileThatIsNoRegularFileIsRefusedAtOnce) {
  const std::string fifo =
      ::testing::TempDir() + "camdebug_test_" + std::to_string(::getpid()) + ".fifo";
  ::unlink(fifo.c_str());
  // mkfifo fails if the name exists, hence the unlink before it. Opening a FIFO for reading
  // normally blocks until a writer appears, and there is none here, so a program that opened the
  // file before looking at its type would hang.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Three kinds of path that exist but are not regular files: a FIFO, a directory and a device.
  for (const std::string& file : {fifo, std::string("/"), std::string("/dev/null")}) {
    const ToolRun run = camdebug("-p '" + file + "'");
    EXPECT_EQ(run.exitStatus, 1) << file;
    EXPECT_EQ(run.err, "camdebug: cannot read " + file + ": not a regular file\n");
    EXPECT_THAT(run.out, IsEmpty());
  }
  ::unlink(fifo.c_str());
}

TEST(CamdebugTest, PropertiesFileIsReadByTheLibraryAtLoad) {
  const std::string file =
      ::testing::TempDir() + "camdebug_test_" + std::to_string(::getpid()) + ".properties";
  std::ofstream(file) << "persist.vendor.camera.debug.processnames=com.example.cam\n";
  // The file lists com.example.cam as a process name. With the same name in --pname the request is
  // carried out; with com.other, below, only the closing "---" is printed. The pair shows that the
  // file's content was used.
  const ToolRun run = camdebug("-p '" + file + "' --pname com.example.cam --qxr QX_MANUAL");
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("## VIVez::ULog"));
  const ToolRun other = camdebug("-p '" + file + "' --pname com.other --qxr QX_MANUAL");
  EXPECT_THAT(other.lines, ElementsAre("---"));
  std::remove(file.c_str());
}

// Only -S takes SIGINT and SIGTERM as its stop: in every other mode they end
// camdebug as they end any program, also while it waits for a late module.
TEST(CamdebugTest, AStopSignalEndsACommandAtOnce) {
  for (const int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    std::vector<std::string> words = orbcam::testing::emulatorWords();
    // The long wait keeps camdebug from giving up on the late module by itself before the signal
    // arrives.
    words.insert(words.end(),
                 {CAMDEBUG_PATH, "-w", "20000", "--module", "VIVez::v3::IZslProcessor"});
    std::vector<char*> argv;
    // These pointers lead into `words`, which must not change from here on: growing it could move
    // the strings. The closing null marks the end of the list for posix_spawnp.
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    // Started without a shell in between, so `pid` is the process that gets the signal and waitpid
    // returns its own wait status.
    ASSERT_EQ(::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    // Gives the program time to start and get to its waiting before the signal is sent.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto sent = std::chrono::steady_clock::now();
    ::kill(pid, signal);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(10));
    // Death by the signal itself is required. A handler that caught it and called exit would leave
    // a normal exit status and fail here.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << "wait status " << status;
  }
}

// A cross-built camdebug runs itself again for -p through the command in
// ORBCAM_EMULATOR: here a script that notes its arguments and runs them.
TEST(CamdebugTest, PropertiesFileRestartsThroughTheEmulatorCommand) {
  // shell() replaces the first "camdebug" in its line, and this path comes before the program's
  // name there.
  const std::string base =
      ::testing::TempDir() + "restart_test_" + std::to_string(::getpid());  // no "camdebug" in it
  const std::string script = base + ".sh";
  const std::string noted = base + ".args";
  const std::string file = base + ".properties";
  const std::string out = base + ".out";
  // The script appends its arguments as one line and then becomes the command they name. Because
  // it appends, a second restart would leave a second line and break the comparison below.
  std::ofstream(script) << "#!/bin/sh\necho \"$*\" >> '" << noted << "'\nexec \"$@\"\n";
  ASSERT_EQ(::chmod(script.c_str(), 0700), 0);
  std::ofstream(file) << "persist.vendor.camera.debug.processnames=com.example.cam\n";
  // Blank-separated words, the emulator of a cross build after the script.
  const std::string emulator = script + "  " + orbcam::testing::emulatorPrefix();
  // The assignment stands in front of the program's name, so shell()'s own text follows it and
  // both variables reach camdebug.
  const ToolRun run = shell("ORBCAM_EMULATOR='" + emulator + "' camdebug -p '" + file +
                            "' --pname com.example.cam --qxr QX_MANUAL > '" + out + "'");
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_THAT(orbcam::testing::readWholeFile(out), HasSubstr("## VIVez::ULog"));
  // The restarted command must carry the complete argument list, -p included. The quotes around
  // the path are gone because the shell removed them before the first start.
  EXPECT_EQ(orbcam::testing::readWholeFile(noted),
            orbcam::testing::emulatorPrefix() + CAMDEBUG_PATH " -p " + file +
                " --pname com.example.cam --qxr QX_MANUAL\n");
  // Without one (unset, or empty), camdebug runs itself again directly; a
  // cross build cannot run it that way.
  if (orbcam::testing::emulatorPrefix().empty()) {
    // Each run redirects to `out` afresh, which truncates it, so text left by the run before
    // cannot satisfy the check.
    for (const char* none : {"env -u ORBCAM_EMULATOR ", "ORBCAM_EMULATOR= "}) {
      SCOPED_TRACE(none);
      const ToolRun direct = shell(std::string(none) + "camdebug -p '" + file +
                                   "' --pname com.example.cam --qxr QX_MANUAL > '" + out + "'");
      EXPECT_EQ(direct.exitStatus, 0) << direct.err;
      EXPECT_THAT(orbcam::testing::readWholeFile(out), HasSubstr("## VIVez::ULog"));
    }
  }
  // A command that cannot be run: camdebug says so, and nothing runs.
  const ToolRun missing = shell("ORBCAM_EMULATOR=/nonexistent/emulator camdebug -p '" + file +
                                "' --pname com.example.cam --qxr QX_MANUAL > '" + out + "'");
  EXPECT_EQ(missing.exitStatus, 1);
  EXPECT_EQ(missing.err, "camdebug: cannot restart itself: No such file or directory\n");
  // The shell emptied the file when it opened it for this run, so it shows that nothing was
  // printed after the failed restart.
  EXPECT_THAT(orbcam::testing::readWholeFile(out), IsEmpty());
  for (const std::string& path : {script, noted, file, out}) std::remove(path.c_str());
}

// Behind "--" the words are no longer read as camdebug's flags, so `-v 5` does not set the level
// here but is handed on as the command, for which no module prints anything.
TEST(CamdebugTest, ArgumentsAfterDoubleDashGoToTheDebugCommand) {
  const ToolRun run = camdebug("-- -v 5");
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_THAT(run.lines, ElementsAre("---"));
}

// The status tells two kinds of failure apart: 2 for a command line that is wrong in itself, 1 for
// a file or library that could not be used. `message` is only the beginning of the text after
// "camdebug: ".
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
  // Exactly one line, so no usage text or second message may follow. Stdout must stay empty as
  // well, which means that no debug command has run.
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  EXPECT_THAT(run.out, IsEmpty());
}

// The bad values sit at the edges of what is accepted: an id with no hex digits after 0x, an empty
// tag, a negative wait, and 0x100000000, which is one more than 32 bits can hold. For the missing
// library the text after the path is left open.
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
                                   "cannot read /nonexistent/file: No such file or directory"}),
    [](const ::testing::TestParamInfo<BadInputCase>& info) { return info.param.label; });

// `-h` is camdebug's own usage, while `--help` is passed on and prints the library's help.
TEST(CamdebugTest, OwnUsage) {
  const ToolRun run = camdebug("-h");
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_THAT(run.out, StartsWith("usage: camdebug "));
}

}  // namespace
