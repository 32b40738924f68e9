// Copyright (c) 2026 The orbcam-debug Authors.
//
// The frame lines of the symbolizer, one stack at a time, for modules that
// the tests copy, load and then delete or strip.

#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "Symbolizer.h"
#include "ThreadCapture.h"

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

// A copy of a swap module, loaded from a file of the test's own; the
// file is removed at the end (or by the test), and the module unloaded.
class LoadedCopy {
 public:
  LoadedCopy(const char* source, const std::string& name) : mPath(tempPath(name)) {
    std::filesystem::copy_file(source, mPath, std::filesystem::copy_options::overwrite_existing);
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
  bool lookedUp;  // in time, or reached once the time was spent
};

void PrintTo(const DeletedCase& deleted, std::ostream* out) {
  *out << deleted.name;
}

class SymbolizerDeletedFileTest : public ::testing::TestWithParam<DeletedCase> {};

// A module whose file was deleted after it was loaded: its frame names it
// as the mappings do, with " (deleted)" after its path, whether it was
// looked up (and found bare, its file gone) or reached once the time was
// spent and not looked up.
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
            head(0, copy.pc() - object->start) + copy.path() + " (deleted)");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SymbolizerDeletedFileTest,
    ::testing::Values(DeletedCase{"WithIdLookedUp", SWAP_MODULE_FIRST_PATH, true},
                      DeletedCase{"WithIdNotLookedUp", SWAP_MODULE_FIRST_PATH, false},
                      DeletedCase{"WithoutIdLookedUp", SWAP_MODULE_PLAIN_PATH, true},
                      DeletedCase{"WithoutIdNotLookedUp", SWAP_MODULE_PLAIN_PATH, false}),
    [](const ::testing::TestParamInfo<DeletedCase>& info) { return std::string(info.param.name); });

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

}  // namespace
