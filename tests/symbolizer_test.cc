// Copyright (c) 2026 The orbcam-debug Authors.
//
// The frame lines of the symbolizer, one stack at a time, for modules that
// the tests copy, load and then delete or strip.

#include <dlfcn.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "Symbolizer.h"
#include "ThreadCapture.h"

// In SymbolizerLineFixture.cc, without line information.
extern "C" void symbolizerWithoutLines();
// In SymbolizerLineFixture.cc, on line 1 of the file its line directive names.
extern "C" void symbolizerOnTheFirstLine();

namespace {

using Clock = std::chrono::steady_clock;
using Lines = std::vector<std::string>;

constexpr auto kGenerousWait = std::chrono::seconds(20);

std::string tempPath(const std::string& name) {
  return ::testing::TempDir() + "symbolizer_test_" + std::to_string(::getpid()) + "_" + name;
}

// "#NN pc 0x<offset> " of frame `number` at `offset` in its module.
std::string head(int number, uintptr_t offset) {
  char text[64];
  std::snprintf(text, sizeof(text), "#%02d pc 0x%016zx ", number, static_cast<size_t>(offset));
  return text;
}

// A copy of a swap module (or a link to it), loaded from a file of the
// test's own; the file is removed at the end (or by the test), and the
// module unloaded.
class LoadedCopy {
 public:
  enum class As { kCopy, kLink };

  LoadedCopy(const char* source, const std::string& name, As as = As::kCopy)
      : mPath(tempPath(name)) {
    if (as == As::kLink) {
      std::error_code ignored;
      std::filesystem::remove(mPath, ignored);
      std::filesystem::create_symlink(source, mPath);
    } else {
      std::filesystem::copy_file(source, mPath, std::filesystem::copy_options::overwrite_existing);
    }
    mModule = ::dlopen(mPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (mModule != nullptr) mCall = ::dlsym(mModule, "backtraceSwapModuleCall");
  }
  ~LoadedCopy() {
    if (mModule != nullptr) ::dlclose(mModule);
    std::error_code ignored;
    std::filesystem::remove(mPath, ignored);
  }
  LoadedCopy(const LoadedCopy&) = delete;
  LoadedCopy& operator=(const LoadedCopy&) = delete;

  bool loaded() const { return mCall != nullptr; }
  const std::string& path() const { return mPath; }
  // An address inside the module's exported function.
  uintptr_t pc() const { return reinterpret_cast<uintptr_t>(mCall) + 1; }

 private:
  std::string mPath;
  void* mModule = nullptr;
  void* mCall = nullptr;
};

// The one frame at `pc`, interrupted there, looked up before `deadline`.
std::string frameLine(uintptr_t pc, const orbcam::platform::LoadedObjects& objects,
                      Clock::time_point deadline) {
  orbcam::platform::ThreadStack stack;
  stack.pcs = {pc};
  stack.exact = {true};
  Lines lines;
  orbcam::platform::appendFrameLines(stack, objects, deadline, &lines);
  return lines.size() == 1 ? lines[0] : ::testing::PrintToString(lines);
}

struct DeletedCase {
  const char* name;
  const char* source;
  bool lookedUp;       // in time, or reached once the time was spent
  const char* suffix;  // after the deleted mark
};

void PrintTo(const DeletedCase& deleted, std::ostream* out) {
  *out << deleted.name;
}

class SymbolizerDeletedFileTest : public ::testing::TestWithParam<DeletedCase> {};

// A module whose file was deleted after it was loaded: its frame names it
// as the mappings do, with " (deleted)" after its path, whether it was
// looked up (its file gone) or reached once the time was spent and not
// looked up. One looked up carries the build id of its image in memory, by
// which the file can still be found.
TEST_P(SymbolizerDeletedFileTest, TheFrameNamesTheModuleAsMappedWithItsDeletedMark) {
  const LoadedCopy copy(GetParam().source, "deleted.so");
  ASSERT_TRUE(copy.loaded()) << ::dlerror();
  std::filesystem::remove(copy.path());
  const orbcam::platform::LoadedObjects objects = orbcam::platform::loadedObjects();
  const orbcam::platform::LoadedObject* object = objects.find(copy.pc());
  ASSERT_NE(object, nullptr);
  const Clock::time_point deadline =
      GetParam().lookedUp ? Clock::now() + kGenerousWait : Clock::now() - kGenerousWait;
  EXPECT_EQ(frameLine(copy.pc(), objects, deadline),
            head(0, copy.pc() - object->start) + copy.path() + " (deleted)" + GetParam().suffix);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SymbolizerDeletedFileTest,
    ::testing::Values(DeletedCase{"WithIdLookedUp", SWAP_MODULE_FIRST_PATH, true,
                                  " (BuildId: " SWAP_MODULE_FIRST_ID ")"},
                      DeletedCase{"WithIdNotLookedUp", SWAP_MODULE_FIRST_PATH, false, ""},
                      DeletedCase{"WithoutIdLookedUp", SWAP_MODULE_PLAIN_PATH, true, ""},
                      DeletedCase{"WithoutIdNotLookedUp", SWAP_MODULE_PLAIN_PATH, false, ""}),
    [](const ::testing::TestParamInfo<DeletedCase>& info) { return std::string(info.param.name); });

// A module loaded from a memory file, which the mappings name otherwise than
// the loader does and whose file cannot be opened again: its frame is bare,
// named as the loader names it, and carries the build id of its image.
TEST(SymbolizerDeletedFileTest, AModuleLoadedFromAMemoryFileCarriesItsBuildId) {
  const int memory = ::memfd_create("symbolizer-module", MFD_CLOEXEC);
  ASSERT_GE(memory, 0);
  {
    const int source = ::open(SWAP_MODULE_FIRST_PATH, O_RDONLY | O_CLOEXEC);
    ASSERT_GE(source, 0);
    char buffer[65536];
    for (ssize_t n; (n = ::read(source, buffer, sizeof(buffer))) > 0;) {
      ASSERT_EQ(::write(memory, buffer, static_cast<size_t>(n)), n);
    }
    ::close(source);
  }
  const std::string path = "/proc/self/fd/" + std::to_string(memory);
  void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << ::dlerror();
  void* call = ::dlsym(module, "backtraceSwapModuleCall");
  ASSERT_NE(call, nullptr);
  const uintptr_t pc = reinterpret_cast<uintptr_t>(call) + 1;
  const orbcam::platform::LoadedObjects objects = orbcam::platform::loadedObjects();
  const orbcam::platform::LoadedObject* object = objects.find(pc);
  ASSERT_NE(object, nullptr);
  EXPECT_EQ(frameLine(pc, objects, Clock::now() + kGenerousWait),
            head(0, pc - object->start) + object->path + " (BuildId: " SWAP_MODULE_FIRST_ID ")");
  ::dlclose(module);
  ::close(memory);
}

// A module whose file is still there: the frame not looked up names it by
// its path alone, as the one looked up does.
TEST(SymbolizerDeletedFileTest, AFrameOfAModuleStillOnDiskHasNoDeletedMark) {
  const LoadedCopy copy(SWAP_MODULE_PLAIN_PATH, "kept.so");
  ASSERT_TRUE(copy.loaded()) << ::dlerror();
  const orbcam::platform::LoadedObjects objects = orbcam::platform::loadedObjects();
  const orbcam::platform::LoadedObject* object = objects.find(copy.pc());
  ASSERT_NE(object, nullptr);
  EXPECT_EQ(frameLine(copy.pc(), objects, Clock::now() - kGenerousWait),
            head(0, copy.pc() - object->start) + copy.path());
  EXPECT_THAT(frameLine(copy.pc(), objects, Clock::now() + kGenerousWait),
              ::testing::StartsWith(head(0, copy.pc() - object->start) + copy.path() +
                                    " (backtraceSwapModuleCall+0x1)"));
}

// A frame reached once the time is spent takes the name the mappings give
// only from the module found at the object's own start with the object's
// own file name; a recorded object that another module stands for now
// keeps the name it was recorded under.
struct LateCase {
  const char* name;
  void (*change)(orbcam::platform::LoadedObject* object);  // of the object as loaded
  bool mapped;                                             // named as mapped, or as recorded
};

void PrintTo(const LateCase& late, std::ostream* out) {
  *out << late.name;
}

class SymbolizerLateFrameTest : public ::testing::TestWithParam<LateCase> {};

TEST_P(SymbolizerLateFrameTest, IsNamedAsMappedOnlyAfterTheModuleOfTheObjectRecorded) {
  const LoadedCopy copy(SWAP_MODULE_PLAIN_PATH, "late.so");
  ASSERT_TRUE(copy.loaded()) << ::dlerror();
  std::filesystem::remove(copy.path());
  const orbcam::platform::LoadedObjects now = orbcam::platform::loadedObjects();
  ASSERT_NE(now.find(copy.pc()), nullptr);
  orbcam::platform::LoadedObjects recorded;
  recorded.objects.push_back(*now.find(copy.pc()));
  GetParam().change(&recorded.objects.back());
  const orbcam::platform::LoadedObject& object = recorded.objects.back();
  ASSERT_EQ(recorded.find(copy.pc()), &object);
  EXPECT_EQ(frameLine(copy.pc(), recorded, Clock::now() - kGenerousWait),
            head(0, copy.pc() - object.start) +
                (GetParam().mapped ? copy.path() + " (deleted)" : object.path));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SymbolizerLateFrameTest,
    ::testing::Values(
        LateCase{"AsLoaded", [](orbcam::platform::LoadedObject*) {}, true},
        LateCase{"TheSameFileNameElsewhere",
                 [](orbcam::platform::LoadedObject* object) {
                   object->path =
                       "/elsewhere/" + std::filesystem::path(object->path).filename().string();
                 },
                 true},
        LateCase{"AnotherFileName",
                 [](orbcam::platform::LoadedObject* object) { object->path += "-other"; }, false},
        LateCase{"AnotherFileNameOfTheSameLength",
                 [](orbcam::platform::LoadedObject* object) {
                   char& first = object->path[object->path.rfind('/') + 1];
                   first = first == 'x' ? 'y' : 'x';
                 },
                 false},
        LateCase{"AnotherStart",
                 [](orbcam::platform::LoadedObject* object) {
                   object->start -= static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
                 },
                 false}),
    [](const ::testing::TestParamInfo<LateCase>& info) { return std::string(info.param.name); });

// An object recorded where libdwfl knows no module, and where nothing is
// loaded now: not named after anything found there.
TEST(SymbolizerRecordedObjectTest, AnObjectWhereNoModuleIsKnownIsMarkedAsGone) {
  const auto page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  void* memory = ::mmap(nullptr, 2 * page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(memory, MAP_FAILED);
  orbcam::platform::LoadedObjects recorded;
  orbcam::platform::LoadedObject object;
  object.path = "/gone/unknown.so";
  object.start = reinterpret_cast<uintptr_t>(memory);
  object.end = object.start + 2 * page;
  recorded.objects.push_back(object);
  EXPECT_EQ(frameLine(object.start + 0x10, recorded, Clock::now() + kGenerousWait),
            head(0, 0x10) + "/gone/unknown.so (unloaded or replaced since the capture)");
  ::munmap(memory, 2 * page);
}

// An object mapped since the module list was read, and not by the loader,
// whose counts then stay as they were: its frame is in no module known, so
// the list is read again, once, and the frame is named after the module
// found there now, as the same file loaded is.
TEST(SymbolizerRecordedObjectTest, AnObjectMappedSinceTheListWasReadIsNamedOnceItIsReadAgain) {
  if (!orbcam::testing::emulatorWords().empty()) {
    GTEST_SKIP() << "under user-mode emulation a mapping of the whole file is not described "
                    "as the module the loader mapped";
  }
  const LoadedCopy copy(SWAP_MODULE_FIRST_PATH, "mapped-since.so");
  ASSERT_TRUE(copy.loaded()) << ::dlerror();
  const orbcam::platform::LoadedObjects objects = orbcam::platform::loadedObjects();
  const orbcam::platform::LoadedObject* loaded = objects.find(copy.pc());
  ASSERT_NE(loaded, nullptr);
  const std::string asLoaded = frameLine(copy.pc(), objects, Clock::now() + kGenerousWait);
  ASSERT_THAT(asLoaded, ::testing::HasSubstr(" (backtraceSwapModuleCall+0x1)"));

  // The whole file, and room past its end for segments placed further on
  // than their offset in it (nothing is run there).
  const int fd = ::open(copy.path().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const size_t size = static_cast<size_t>(::lseek(fd, 0, SEEK_END)) + (size_t{1} << 20);
  void* memory = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  ASSERT_NE(memory, MAP_FAILED);
  orbcam::platform::LoadedObject mapped = *loaded;
  mapped.start = reinterpret_cast<uintptr_t>(memory);
  mapped.end = mapped.start + size;
  orbcam::platform::LoadedObjects recorded;
  recorded.objects.push_back(mapped);
  const orbcam::platform::SymbolizerStats before = orbcam::platform::symbolizerStats();
  EXPECT_EQ(
      frameLine(mapped.start + (copy.pc() - loaded->start), recorded, Clock::now() + kGenerousWait),
      asLoaded);
  EXPECT_EQ(orbcam::platform::symbolizerStats().reports, before.reports + 1);
  ::munmap(memory, size);
}

// A build id of one byte is an id as any other: the frame carries it, and
// an object recorded with another id of one byte, at the same start and
// under the same file name, is not this module.
TEST(SymbolizerRecordedObjectTest, AOneByteBuildIdIsShownAndDecidesAsAnyOther) {
  const LoadedCopy copy(SWAP_MODULE_TINY_PATH, "one-byte-id.so");
  ASSERT_TRUE(copy.loaded()) << ::dlerror();
  const orbcam::platform::LoadedObjects objects = orbcam::platform::loadedObjects();
  const orbcam::platform::LoadedObject* object = objects.find(copy.pc());
  ASSERT_NE(object, nullptr);
  ASSERT_EQ(object->buildId, "\x5a");
  EXPECT_THAT(frameLine(copy.pc(), objects, Clock::now() + kGenerousWait),
              ::testing::HasSubstr(" (backtraceSwapModuleCall+0x1) (BuildId: 5a) ["));
  orbcam::platform::LoadedObjects recorded;
  recorded.objects.push_back(*object);
  recorded.objects.back().buildId = "\x5b";
  EXPECT_EQ(frameLine(copy.pc(), recorded, Clock::now() + kGenerousWait),
            head(0, copy.pc() - object->start) + copy.path() +
                " (unloaded or replaced since the capture)");
}

// The vdso recorded without the build id it has, as a loader that reads
// none records it: libdwfl names its module in brackets, the loader by its
// soname, and at the same start it is still the vdso, and named as such.
TEST(SymbolizerRecordedObjectTest, TheVdsoRecordedWithoutItsIdIsKnownByItsStart) {
  const auto vdso = static_cast<uintptr_t>(::getauxval(AT_SYSINFO_EHDR));
  if (vdso == 0) GTEST_SKIP() << "no vdso in this process";
  const orbcam::platform::LoadedObjects objects = orbcam::platform::loadedObjects();
  const orbcam::platform::LoadedObject* object = objects.find(vdso);
  ASSERT_NE(object, nullptr);
  const uintptr_t pc = object->start + (object->end - object->start) / 2;
  const std::string named = frameLine(pc, objects, Clock::now() + kGenerousWait);
  ASSERT_THAT(named, ::testing::HasSubstr("vdso"));
  orbcam::platform::LoadedObjects recorded;
  recorded.objects.push_back(*object);
  recorded.objects.back().buildId.clear();
  EXPECT_EQ(frameLine(pc, recorded, Clock::now() + kGenerousWait), named);
}

// A module without a build id loaded through a link of another name: the
// loader names it by the link, the mappings by the file, so the module
// found is not known to be it; it is still the object recorded, not one
// replaced since, and its frame is bare under the loader's name. Kept so:
// the same frame again reads neither the module list nor the files.
TEST(SymbolizerRecordedObjectTest, AModuleKnownOnlyUnderAnotherNameIsBareAndNotMarkedAsGone) {
  const LoadedCopy link(SWAP_MODULE_PLAIN_PATH, "another-name.so", LoadedCopy::As::kLink);
  ASSERT_TRUE(link.loaded()) << ::dlerror();
  const orbcam::platform::LoadedObjects objects = orbcam::platform::loadedObjects();
  const orbcam::platform::LoadedObject* object = objects.find(link.pc());
  ASSERT_NE(object, nullptr);
  ASSERT_EQ(object->path, link.path());
  const std::string expected = head(0, link.pc() - object->start) + link.path();
  // Read once for the object loaded since the last frames, and not again
  // for the frame whose module it does not find.
  const orbcam::platform::SymbolizerStats before = orbcam::platform::symbolizerStats();
  EXPECT_EQ(frameLine(link.pc(), objects, Clock::now() + kGenerousWait), expected);
  const orbcam::platform::SymbolizerStats first = orbcam::platform::symbolizerStats();
  EXPECT_EQ(first.reports, before.reports + 1);
  EXPECT_EQ(frameLine(link.pc(), objects, Clock::now() + kGenerousWait), expected);
  const orbcam::platform::SymbolizerStats again = orbcam::platform::symbolizerStats();
  EXPECT_EQ(again.reports, first.reports);
  EXPECT_EQ(again.described, first.described);
  // Two new frames of it in one stack: the list is read again once for
  // the first, which is not found, and not for the second.
  orbcam::platform::ThreadStack stack;
  stack.pcs = {link.pc() + 1, link.pc() + 2};
  stack.exact = {true, true};
  Lines lines;
  orbcam::platform::appendFrameLines(stack, objects, Clock::now() + kGenerousWait, &lines);
  EXPECT_EQ(lines, (Lines{head(0, link.pc() + 1 - object->start) + link.path(),
                          head(1, link.pc() + 2 - object->start) + link.path()}));
  EXPECT_EQ(orbcam::platform::symbolizerStats().reports, again.reports + 1);
}

// A module whose debug information has no table of addresses (as clang
// writes it unless asked to): its unit is found by the units' own ranges
// (the second unit, not the first), and the frame has its source line.
TEST(SymbolizerFrameTest, AModuleWithoutAnAddressTableHasItsSourceLines) {
  const std::string stripped = tempPath("no-aranges.so");
  ASSERT_EQ(std::system(("'" OBJCOPY_PATH
                         "' --remove-section=.debug_aranges '" SWAP_MODULE_FIRST_PATH "' '" +
                         stripped + "'")
                            .c_str()),
            0);
  {
    const LoadedCopy copy(stripped.c_str(), "no-aranges-loaded.so");
    ASSERT_TRUE(copy.loaded()) << ::dlerror();
    EXPECT_THAT(
        frameLine(copy.pc(), orbcam::platform::loadedObjects(), Clock::now() + kGenerousWait),
        ::testing::ContainsRegex(
            R"(\(backtraceSwapModuleCall\+0x1\) \(BuildId: )" SWAP_MODULE_FIRST_ID
            R"(\) \[/.*BacktraceSwapModule\.cpp:[0-9]+\]$)"));
  }
  std::filesystem::remove(stripped);
}

// A module whose build id is two bytes, the fewest that a build-id
// directory names a file by: stripped, it has no source line, and with the
// directory set it has the lines of <directory>/ab/cd.debug.
TEST(SymbolizerFrameTest, AModuleWithATwoByteBuildIdHasTheLinesOfItsDebugFile) {
  const std::string directory = tempPath("short-id");
  const std::string stripped = tempPath("short-id-stripped.so");
  std::filesystem::create_directories(directory + "/ab");
  ASSERT_EQ(std::system(("'" OBJCOPY_PATH "' --only-keep-debug '" SWAP_MODULE_SHORT_PATH "' '" +
                         directory + "/ab/cd.debug'")
                            .c_str()),
            0);
  ASSERT_EQ(std::system(
                ("'" OBJCOPY_PATH "' --strip-debug '" SWAP_MODULE_SHORT_PATH "' '" + stripped + "'")
                    .c_str()),
            0);
  {
    const LoadedCopy copy(stripped.c_str(), "short-id-loaded.so");
    ASSERT_TRUE(copy.loaded()) << ::dlerror();
    const std::string function = R"(\(backtraceSwapModuleCall\+0x1\) \(BuildId: abcd\))";
    EXPECT_THAT(
        frameLine(copy.pc(), orbcam::platform::loadedObjects(), Clock::now() + kGenerousWait),
        ::testing::ContainsRegex(function + "$"));
    orbcam::platform::setDebugDirectoryForTesting(directory);
    EXPECT_THAT(
        frameLine(copy.pc(), orbcam::platform::loadedObjects(), Clock::now() + kGenerousWait),
        ::testing::ContainsRegex(function + R"( \[/.*BacktraceSwapModule\.cpp:[0-9]+\]$)"));
    orbcam::platform::setDebugDirectoryForTesting("");
  }
  std::filesystem::remove(stripped);
  std::filesystem::remove_all(directory);
}

volatile int gSideEffect = 0;

__attribute__((noinline)) void firstLookedUp() {
  gSideEffect = gSideEffect + 1;
}
__attribute__((noinline)) void secondLookedUp() {
  gSideEffect = gSideEffect + 2;
}
__attribute__((noinline)) void thirdLookedUp() {
  gSideEffect = gSideEffect + 3;
}
__attribute__((noinline)) void unmarkedLookedUp() {
  gSideEffect = gSideEffect + 4;
}

uintptr_t addressOf(void (*function)()) {
  return reinterpret_cast<uintptr_t>(function);
}

// A pc at a function's first instruction: the line there starts at the
// function itself, and is the frame's.
TEST(SymbolizerFrameTest, AFrameAtAFunctionsFirstInstructionHasItsSourceLine) {
  const orbcam::platform::LoadedObjects objects = orbcam::platform::loadedObjects();
  EXPECT_THAT(frameLine(addressOf(&thirdLookedUp), objects, Clock::now() + kGenerousWait),
              ::testing::ContainsRegex(R"(thirdLookedUp\(\)\+0x0\) \(BuildId: [0-9a-f]{16,}\) )"
                                       R"(\[/.*symbolizer_test\.cc:[0-9]+\]$)"));
}

// A function without line information after one with it, in the same unit:
// the line found before it is the other function's, and not the frame's.
TEST(SymbolizerFrameTest, AFunctionWithoutLinesHasNoneOfTheFunctionBefore) {
  const orbcam::platform::LoadedObjects objects = orbcam::platform::loadedObjects();
  EXPECT_THAT(
      frameLine(reinterpret_cast<uintptr_t>(&symbolizerWithoutLines) + 2, objects,
                Clock::now() + kGenerousWait),
      ::testing::ContainsRegex(R"( \(symbolizerWithoutLines\+0x2\) \(BuildId: [0-9a-f]{16,}\)$)"));
}

// A function on the first line of its file: line 1 is a line as any other.
TEST(SymbolizerFrameTest, AFrameOnTheFirstLineOfItsFileHasLineOne) {
  EXPECT_THAT(
      frameLine(reinterpret_cast<uintptr_t>(&symbolizerOnTheFirstLine),
                orbcam::platform::loadedObjects(), Clock::now() + kGenerousWait),
      ::testing::ContainsRegex(R"( \(symbolizerOnTheFirstLine\+0x0\) \(BuildId: [0-9a-f]{16,}\) )"
                               R"(\[.*symbolizer_first_line\.cc:1\]$)"));
}

// A stack whose exact marks were not all recorded: a frame without one is
// a return address, looked up at the call before it, as one marked so is.
TEST(SymbolizerFrameTest, AFrameWithoutAnExactMarkIsAReturnAddress) {
  const orbcam::platform::LoadedObjects objects = orbcam::platform::loadedObjects();
  const uintptr_t pc = addressOf(&unmarkedLookedUp) + 1;
  orbcam::platform::ThreadStack marked;
  marked.pcs = {pc, pc};
  marked.exact = {true, false};
  Lines expected;
  orbcam::platform::appendFrameLines(marked, objects, Clock::now() + kGenerousWait, &expected);
  for (const std::vector<bool>& exact : {std::vector<bool>{true}, std::vector<bool>{}}) {
    orbcam::platform::ThreadStack stack;
    stack.pcs = {pc, pc};
    stack.exact = exact;
    Lines lines;
    orbcam::platform::appendFrameLines(stack, objects, Clock::now() + kGenerousWait, &lines);
    if (exact.empty()) {
      EXPECT_EQ(lines.at(0), "#00" + expected.at(1).substr(3)) << ::testing::PrintToString(lines);
      EXPECT_EQ(lines.at(1), expected.at(1));
    } else {
      EXPECT_EQ(lines, expected);
    }
  }
}

// The module list is read once: frames not described before are looked up
// in the modules known, without reading it again, until the loader loads
// or unloads an object; the next backtrace then reads it, even when its
// frames were all described before.
TEST(SymbolizerStateTest, TheModuleListIsReadAgainOnlyOnceTheLoaderChangedIt) {
  frameLine(addressOf(&firstLookedUp) + 1, orbcam::platform::loadedObjects(),
            Clock::now() + kGenerousWait);
  const orbcam::platform::LoadedObjects objects = orbcam::platform::loadedObjects();
  const orbcam::platform::SymbolizerStats warmed = orbcam::platform::symbolizerStats();
  EXPECT_THAT(frameLine(addressOf(&secondLookedUp) + 1, objects, Clock::now() + kGenerousWait),
              ::testing::HasSubstr("secondLookedUp()+0x1)"));
  EXPECT_THAT(frameLine(addressOf(&thirdLookedUp) + 1, objects, Clock::now() + kGenerousWait),
              ::testing::HasSubstr("thirdLookedUp()+0x1)"));
  const orbcam::platform::SymbolizerStats described = orbcam::platform::symbolizerStats();
  EXPECT_EQ(described.reports, warmed.reports);
  EXPECT_EQ(described.described, warmed.described + 2);

  const LoadedCopy copy(SWAP_MODULE_PLAIN_PATH, "loaded-since.so");
  ASSERT_TRUE(copy.loaded()) << ::dlerror();
  EXPECT_THAT(frameLine(addressOf(&secondLookedUp) + 1, orbcam::platform::loadedObjects(),
                        Clock::now() + kGenerousWait),
              ::testing::HasSubstr("secondLookedUp()+0x1)"));
  const orbcam::platform::SymbolizerStats loaded = orbcam::platform::symbolizerStats();
  EXPECT_EQ(loaded.reports, described.reports + 1);
}

// Waits up to the generous wait for the state to have been given back.
bool givenBack() {
  const auto end = Clock::now() + kGenerousWait;
  while (orbcam::platform::symbolizerStats().holdsState && Clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return !orbcam::platform::symbolizerStats().holdsState;
}

// The state is given back once no backtrace has been taken for the idle
// time, never while one runs, however long it runs; the idle time set back
// to the default keeps it again for a burst. (The releases are counted from
// inside a backtrace: its start waits for a state's thread still giving the
// state back, of this test or of an earlier one, to be done.)
TEST(SymbolizerStateTest, TheStateIsNeverGivenBackWhileABacktraceRuns) {
  const uintptr_t pc = addressOf(&firstLookedUp) + 1;
  orbcam::platform::setIdleReleaseForTesting(std::chrono::milliseconds(20));
  {
    const orbcam::platform::ScopedSymbolizerUse use;
    frameLine(pc, orbcam::platform::loadedObjects(), Clock::now() + kGenerousWait);
  }
  ASSERT_TRUE(givenBack());
  {
    const orbcam::platform::ScopedSymbolizerUse use;
    const uint64_t releases = orbcam::platform::symbolizerStats().releases;
    frameLine(pc, orbcam::platform::loadedObjects(), Clock::now() + kGenerousWait);
    // Fifteen idle times and more inside the one backtrace.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const orbcam::platform::SymbolizerStats running = orbcam::platform::symbolizerStats();
    EXPECT_TRUE(running.holdsState);
    EXPECT_EQ(running.releases, releases);
  }
  EXPECT_TRUE(givenBack());

  orbcam::platform::setIdleReleaseForTesting(std::chrono::milliseconds(0));
  uint64_t releases = 0;
  {
    const orbcam::platform::ScopedSymbolizerUse use;
    releases = orbcam::platform::symbolizerStats().releases;
    frameLine(pc, orbcam::platform::loadedObjects(), Clock::now() + kGenerousWait);
  }
  // Far less than the default idle time.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const orbcam::platform::SymbolizerStats kept = orbcam::platform::symbolizerStats();
  EXPECT_TRUE(kept.holdsState);
  EXPECT_EQ(kept.releases, releases);
}

// A process that has looked nothing up has read nothing and holds nothing;
// its first frame reads the module list once and looks up one frame, and
// the state given back counts one release.
TEST(SymbolizerStateChild, CountsFromNothing) {
  ORBCAM_CHILD_ONLY("counts");
  const orbcam::platform::SymbolizerStats none = orbcam::platform::symbolizerStats();
  EXPECT_EQ(none.reports, 0u);
  EXPECT_EQ(none.described, 0u);
  EXPECT_EQ(none.releases, 0u);
  EXPECT_FALSE(none.holdsState);
  orbcam::platform::setIdleReleaseForTesting(std::chrono::milliseconds(20));
  {
    const orbcam::platform::ScopedSymbolizerUse use;
    frameLine(addressOf(&firstLookedUp) + 1, orbcam::platform::loadedObjects(),
              Clock::now() + kGenerousWait);
    const orbcam::platform::SymbolizerStats one = orbcam::platform::symbolizerStats();
    EXPECT_EQ(one.reports, 1u);
    EXPECT_EQ(one.described, 1u);
    EXPECT_EQ(one.releases, 0u);
    EXPECT_TRUE(one.holdsState);
  }
  ASSERT_TRUE(givenBack());
  // Counted just after the state is dropped: wait for the count too.
  const auto end = Clock::now() + kGenerousWait;
  while (orbcam::platform::symbolizerStats().releases == 0 && Clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(orbcam::platform::symbolizerStats().releases, 1u);
}

TEST(SymbolizerStateTest, CountsFromNothing) {
  EXPECT_CHILD_PASSES("SymbolizerStateChild.CountsFromNothing", "counts", "");
}

// The frames described are kept up to kCachedFrames: that many are all
// found again without a lookup; one more empties the store first, so a
// frame kept before is looked up again.
TEST(SymbolizerStateTest, TheFramesKeptAreEmptiedWhenOneMoreThanTheMostIsDescribed) {
  const orbcam::platform::LoadedObjects objects = orbcam::platform::loadedObjects();
  const orbcam::platform::LoadedObject* own = objects.find(addressOf(&firstLookedUp));
  ASSERT_NE(own, nullptr);
  ASSERT_GT(own->end - own->start, orbcam::platform::kCachedFrames);
  // From the object's start: its headers, which no function or unit covers.
  auto stackOf = [&](size_t from, size_t count) {
    orbcam::platform::ThreadStack stack;
    for (size_t i = from; i < from + count; ++i) {
      stack.pcs.push_back(own->start + i);
      stack.exact.push_back(true);
    }
    return stack;
  };
  Lines lines;
  orbcam::platform::setDebugDirectoryForTesting("");  // drops the frames kept
  const orbcam::platform::ThreadStack most = stackOf(0, orbcam::platform::kCachedFrames);
  orbcam::platform::appendFrameLines(most, objects, Clock::now() + kGenerousWait, &lines);
  const orbcam::platform::SymbolizerStats full = orbcam::platform::symbolizerStats();
  // (Where a small program's headers end before kCachedFrames bytes, a frame
  // in its code may have lines of its inlined calls too.)
  const Lines described = lines;
  ASSERT_GE(described.size(), orbcam::platform::kCachedFrames);
  lines.clear();
  orbcam::platform::appendFrameLines(most, objects, Clock::now() + kGenerousWait, &lines);
  EXPECT_EQ(orbcam::platform::symbolizerStats().described, full.described);
  EXPECT_EQ(lines, described);

  orbcam::platform::ThreadStack more = stackOf(orbcam::platform::kCachedFrames, 1);
  more.pcs.push_back(own->start);
  more.exact.push_back(true);
  orbcam::platform::appendFrameLines(more, objects, Clock::now() + kGenerousWait, &lines);
  EXPECT_EQ(orbcam::platform::symbolizerStats().described, full.described + 2);
}

std::string threadName() {
  char name[16] = {};
  ::pthread_getname_np(::pthread_self(), name, sizeof(name));
  return name;
}

// Work handed over by many threads at once: each runs, one at a time, on
// the state's thread, and every caller gets back.
TEST(SymbolizerStateTest, WorkFromManyThreadsAtOnceAllRunsOnTheStatesThread) {
  constexpr int kThreads = 4;
  constexpr int kWorks = 200;
  const orbcam::platform::ScopedSymbolizerUse use;
  std::atomic<int> finished{0};
  std::atomic<int> elsewhere{0};
  std::atomic<int> running{0};
  std::atomic<int> overlapping{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < kWorks; ++j) {
        orbcam::platform::runOnSymbolizerThread([&] {
          if (running.fetch_add(1) != 0) overlapping.fetch_add(1);
          if (threadName() != "backtrace-idle") elsewhere.fetch_add(1);
          running.fetch_sub(1);
        });
      }
      finished.fetch_add(1);
    });
  }
  const auto end = Clock::now() + kGenerousWait;
  while (finished.load() < kThreads && Clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (finished.load() < kThreads) {
    // Callers left waiting for ever; the process ends with them.
    for (std::thread& thread : threads) thread.detach();
    FAIL() << finished.load() << " of " << kThreads << " callers got back";
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(elsewhere.load(), 0);
  EXPECT_EQ(overlapping.load(), 0);
}

}  // namespace
