// Copyright (c) 2026 The orbcam-debug Authors.
//
// The example module's debuggee, tested with the module test kit.

#include <gtest/gtest.h>
#include <orbcam/debug/testing/DebuggeeTestKit.h>

#include <memory>
#include <string>
#include <vector>

#include "FrameBufferDebuggee.h"

namespace {

using orbcam::debug::testing::RecordingPrinter;
using orbcam::debug::testing::runDebuggee;
using Lines = std::vector<std::string>;

// Runs the debuggee through the test kit over a manager with two known pools, then compares the
// recorded lines with the exact text expected. Googletest builds a new fixture for each test, so
// no recorded output carries over. The manager is declared before the debuggee, which keeps a
// plain pointer to it: members are destroyed in reverse order.
class FrameBufferDebuggeeTest : public ::testing::Test {
 protected:
  // The fields are name, total, in use, while the output puts the use first: {"preview", 8, 5}
  // prints as "5 of 8".
  framebuffer::FrameBufferManager mManager{{{"preview", 8, 5}, {"video", 10, 7}}};
  std::shared_ptr<framebuffer::FrameBufferDebuggee> mDebuggee =
      std::make_shared<framebuffer::FrameBufferDebuggee>(&mManager);
  std::shared_ptr<RecordingPrinter> mPrinter = std::make_shared<RecordingPrinter>();
};

TEST_F(FrameBufferDebuggeeTest, PrintsEveryPool) {
  const auto run = runDebuggee(mDebuggee, mPrinter, {});
  EXPECT_FALSE(run.overran);
  EXPECT_FALSE(run.exception);
  EXPECT_EQ(mPrinter->lines(),
            (Lines{"pool preview: 5 of 8 buffers in use", "pool video: 7 of 10 buffers in use"}));
}

TEST_F(FrameBufferDebuggeeTest, PrintsOnePool) {
  const auto run = runDebuggee(mDebuggee, mPrinter, {"--pool", "video"});
  EXPECT_FALSE(run.overran);
  EXPECT_FALSE(run.exception);
  EXPECT_EQ(mPrinter->lines(), Lines{"pool video: 7 of 10 buffers in use"});
}

// A sub-option the debuggee does not take, or --pool without its name, gets
// the usage line alone instead of every pool.
TEST_F(FrameBufferDebuggeeTest, AnswersABadSubOptionWithItsUsage) {
  // Options are parsed in full before a pool is printed, so a valid start prints nothing either:
  // in {"--pool", "video", "--pool"} the first pair is accepted, then index 2 is the last option
  // and has no name after it.
  const std::vector<std::vector<std::string>> cases = {{"--pool"},
                                                       {"--help"},
                                                       {"--pools", "video"},
                                                       {"video"},
                                                       {"--pool", "video", "--pool"},
                                                       {"--pool", "video", "--verbose"}};
  for (const auto& options : cases) {
    // A printer for each case, so that the exact comparison sees the lines of that case alone.
    auto printer = std::make_shared<RecordingPrinter>();
    const auto run = runDebuggee(mDebuggee, printer, options);
    EXPECT_FALSE(run.overran);
    EXPECT_EQ(printer->lines(), Lines{framebuffer::kUsage}) << ::testing::PrintToString(options);
  }
}

TEST_F(FrameBufferDebuggeeTest, TheLastPoolNamedWins) {
  // Each --pool overwrites the name kept before it: "video" at index 1, then "preview" at index 3.
  const auto run = runDebuggee(mDebuggee, mPrinter, {"--pool", "video", "--pool", "preview"});
  EXPECT_FALSE(run.overran);
  EXPECT_EQ(mPrinter->lines(), Lines{"pool preview: 5 of 8 buffers in use"});
}

TEST_F(FrameBufferDebuggeeTest, PrintsNothingIntoANullPrinter) {
  const auto run = runDebuggee(mDebuggee, nullptr, {});
  EXPECT_FALSE(run.overran);
  EXPECT_FALSE(run.exception);
}

// attach() takes only catalogued names; a module under another name would
// never be debuggable.
TEST_F(FrameBufferDebuggeeTest, AttachesUnderACataloguedName) {
  EXPECT_TRUE(orbcam::debug::testing::isCatalogued(mDebuggee->debuggeeName()));
}

}  // namespace
