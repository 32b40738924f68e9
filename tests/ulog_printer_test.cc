// Copyright (c) 2026 The orbcam-debug Authors.
//
// The ULog printer: its gate, its two sinks, and what it allocates.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <ulog/ULogPrinter.h>
#include <unistd.h>
#include <atomic>
#include <cstdlib>
#include <cwchar>
#include <new>
#include <string>

#include "ChildProcess.h"
#include "TestSupport.h"

namespace {
// Per thread, so that an allocation made by another thread cannot disturb a measurement. It counts
// up from the start of the thread, which is why the allocation test compares two readings instead
// of expecting a value.
thread_local long tAllocations = 0;
}  // namespace

// Counts the allocations of the calling thread.
void* operator new(std::size_t size) {
  ++tAllocations;
  // malloc(0) may return null, which would be taken for exhausted memory here, so a request for no
  // bytes becomes a request for one.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// Memory from the operator new above comes from malloc, so both forms of delete must give it back
// with free.
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

namespace {

using orbcam::testing::ScopedLogCapture;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using VIVez::Utils::ULog::DetailsType;
using VIVez::Utils::ULog::ULogPrinter;

// Passes the module test under a full mask. Under the mask 0x0000FFFF it leaves 0x7001, which is
// below 0x100000, and the line is held back.
constexpr uint32_t kModule = 0x40007001;

struct GateCase {
  // Becomes the suffix of the test's name, so it must be unique in the table and hold nothing but
  // letters, digits and underscores.
  const char* label;
  // Kept as a raw number and cast to DetailsType in the test, so that a row can hold 0xFFFFFFFF,
  // which is -1 when read as signed.
  uint32_t level;
  uint32_t moduleId;
  uint32_t detailsLevel;
  uint32_t mask;
  // The expectation for both sinks at once: the gate is decided before a line is handed to either.
  bool prints;
};

// A page that faults on any access: an argument that must never be read.
class GuardedPage {
 public:
  GuardedPage()
      : mSize(static_cast<size_t>(::sysconf(_SC_PAGESIZE))),
        mAddress(::mmap(nullptr, mSize, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)) {}
  // A failed mapping leaves nothing to unmap.
  ~GuardedPage() {
    if (mAddress != MAP_FAILED) ::munmap(mAddress, mSize);
  }
  // A copy would unmap the same page a second time.
  GuardedPage(const GuardedPage&) = delete;
  GuardedPage& operator=(const GuardedPage&) = delete;

  bool valid() const { return mAddress != MAP_FAILED; }
  // The pointer may be passed around freely; reading even one character through it ends the
  // process with a signal.
  const char* text() const { return static_cast<const char*>(mAddress); }

 private:
  // Must stay declared before mAddress: members are initialised in the order of declaration, and
  // mmap takes this size.
  const size_t mSize;
  void* const mAddress;
};

class ULogPrinterGateTest : public ::testing::TestWithParam<GateCase> {};

TEST_P(ULogPrinterGateTest, PrintsOnlyWhatTheSwitchesLetThrough) {
  const GateCase& c = GetParam();
  // Both sinks are switched on, so a missing line can come from nothing but the level or the mask.
  ScopedLogCapture log(ScopedLogCapture::kAllModes, c.detailsLevel, c.mask);
  ULogPrinter printer(c.moduleId, "tag", static_cast<DetailsType>(c.level), nullptr, false);
  printer.printLine("line");
  printer.printFormatLine("format %d", 1);
  // One line from printLine and one from printFormatLine.
  const size_t expected = c.prints ? 2 : 0;
  EXPECT_EQ(log.android().size(), expected);
  EXPECT_EQ(log.ulog().size(), expected);
  // An open gate does read its text, so the guarded page is for the closed cases alone.
  if (c.prints) return;

  // A closed gate reads nothing of the line: neither the text of printLine
  // nor any argument of printFormatLine. Reading the guarded page would kill
  // the child process that this part runs in.
  // The child re-executes this binary, unless it runs under an emulator
  // (a cross build), which the re-executed binary would need: there it is a
  // plain fork, and this binary has no threads of its own then.
  GTEST_FLAG_SET(death_test_style,
                 orbcam::testing::emulatorPrefix().empty() ? "threadsafe" : "fast");
  // In the "threadsafe" style the child runs this test again from its start and maps a page of its
  // own; in the "fast" style it inherits this one through the fork.
  const GuardedPage page;
  ASSERT_TRUE(page.valid());
  // A read of the page would end the child by a signal, which is not an exit with code 0. _Exit
  // leaves without running destructors or exit handlers in the child.
  EXPECT_EXIT(
      {
        printer.printFormatLine("%s", page.text());
        printer.printLine(page.text());
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// A line needs a level no higher than the details level. Levels 3 and 5 must also pass the mask:
// module id AND mask has to reach 0x100000 and keep a bit of 0xFF000. So 0x00001000 fails the
// first test and 0x00100000 the second, while 0x40007001 passes both. Levels 1, 2, 0 and -1 print
// even with a mask of 0.
INSTANTIATE_TEST_SUITE_P(
    Switches, ULogPrinterGateTest,
    ::testing::Values(GateCase{"Level5BelowDetails", 5, kModule, 4, 0xFFFFFFFF, false},
                      GateCase{"Level5AtDetails", 5, kModule, 5, 0xFFFFFFFF, true},
                      GateCase{"Level5AboveDetails", 5, kModule, 6, 0xFFFFFFFF, true},
                      GateCase{"MaskBelow100000", 5, 0x00001000, 6, 0xFFFFFFFF, false},
                      GateCase{"MaskWithoutFF000", 5, 0x00100000, 6, 0xFFFFFFFF, false},
                      GateCase{"MaskClearsModule", 5, kModule, 6, 0x0000FFFF, false},
                      GateCase{"Level3IsMasked", 3, 0x00001000, 6, 0xFFFFFFFF, false},
                      GateCase{"Level2SkipsMask", 2, 0x00001000, 2, 0, true},
                      GateCase{"Level1SkipsMask", 1, 0x00100000, 1, 0, true},
                      GateCase{"Level2BelowDetails", 2, kModule, 1, 0xFFFFFFFF, false},
                      GateCase{"Level0AlwaysPasses", 0, 0, 0, 0, true},
                      GateCase{"NegativeLevelSkipsMask", 0xFFFFFFFF, 0, 0xFFFFFFFF, 0, true}),
    [](const ::testing::TestParamInfo<GateCase>& info) { return info.param.label; });

TEST(ULogPrinterTest, EachSinkFollowsItsModeBits) {
  // No sink, Android alone, each of the two ULog bits alone, and all three bits together.
  for (const uint32_t mode : {0u, 1u, 2u, 8u, 0xBu}) {
    ScopedLogCapture log(mode, 6, 0xFFFFFFFF);
    ULogPrinter printer(kModule, "tag", VIVez::Utils::ULog::DETAILS_DEBUG_MORE, nullptr, false);
    printer.printLine("x");
    EXPECT_EQ(log.android().size(), (mode & 1) != 0 ? 1u : 0u) << mode;
    // Either bit is enough and both together still give one record: mode 8 gives 8 & 0xA = 8, mode
    // 0xB gives 0xA, and mode 1 gives 0.
    EXPECT_EQ(log.ulog().size(), (mode & 0xA) != 0 ? 1u : 0u) << mode;
  }
}

TEST(ULogPrinterTest, LinesCarryModuleIdTagLevelAndAndroidPriority) {
  ScopedLogCapture log(ScopedLogCapture::kAllModes, 6, 0xFFFFFFFF);
  ULogPrinter printer(0x40001000, "cam", VIVez::Utils::ULog::DETAILS_WARNING, ">", false);
  printer.printFormatLine("%s=%d", "n", 3);
  // The size is asserted, not just expected, because the lines after it index the first record.
  ASSERT_EQ(log.ulog().size(), 1u);
  EXPECT_EQ(log.ulog()[0].moduleId, 0x40001000u);
  EXPECT_EQ(log.ulog()[0].tag, "cam");
  EXPECT_EQ(log.ulog()[0].level, 2u);
  EXPECT_EQ(log.ulog()[0].text, "n=3");
  // The length counts neither the prefix nor a terminating NUL.
  EXPECT_EQ(log.ulog()[0].length, 3u);
  ASSERT_EQ(log.android().size(), 1u);
  EXPECT_EQ(log.android()[0].androidPriority, 5);
  EXPECT_EQ(log.android()[0].tag, "cam");
  EXPECT_EQ(log.android()[0].text, ">n=3");  // the prefix is the Android sink's alone
}

TEST(ULogPrinterTest, AndroidPriorityOfEachLevel) {
  // The priorities are Android's own, from 6 for error down to 2 for verbose. Levels 4 and 5 share
  // debug (3), which is also what the levels outside 1 to 6 fall back to.
  const std::vector<std::pair<uint32_t, int>> table = {{1, 6}, {2, 5}, {3, 4}, {4, 3},
                                                       {5, 3}, {6, 2}, {0, 3}, {7, 3}};
  for (const auto& [level, priority] : table) {
    EXPECT_EQ(ULogPrinter::androidPriority(static_cast<DetailsType>(level)), priority) << level;
  }
}

TEST(ULogPrinterTest, FormattedLinesAreCutTo1023CharactersButPrintLineIsWhole) {
  ScopedLogCapture log(ScopedLogCapture::kAllModes, 6, 0xFFFFFFFF);
  ULogPrinter printer(kModule, "tag", VIVez::Utils::ULog::DETAILS_ERROR, nullptr, false);
  // Longer than the 1023 characters that a formatted line keeps, so one text shows both the cut
  // and the uncut path.
  const std::string text(2000, 'y');
  printer.printFormatLine("%s", text.c_str());
  printer.printLine(text.c_str());
  const auto ulog = log.ulog();
  ASSERT_EQ(ulog.size(), 2u);
  EXPECT_EQ(ulog[0].text, text.substr(0, 1023));
  EXPECT_EQ(ulog[0].length, 1023u);
  EXPECT_EQ(ulog[1].text, text);
  EXPECT_EQ(ulog[1].length, 2000u);
  EXPECT_THAT(log.androidTexts(), ElementsAre(text.substr(0, 1023), text));
}

TEST(ULogPrinterTest, FormattingFailureGivesAnEmptyLine) {
  ScopedLogCapture log(ScopedLogCapture::kAllModes, 6, 0xFFFFFFFF);
  ULogPrinter printer(kModule, "tag", VIVez::Utils::ULog::DETAILS_ERROR, nullptr, false);
  // Formatting fails only while the locale has no multibyte form for 0x20AC, as in glibc's default
  // "C" locale. A test that switched this process to a UTF-8 locale would change the outcome.
  const wchar_t unconvertible[] = {0x20AC, 0};
  printer.printFormatLine("%ls", unconvertible);
  // The failed line still reaches the sinks as an empty record; it is not dropped.
  ASSERT_EQ(log.ulog().size(), 1u);
  EXPECT_EQ(log.ulog()[0].text, "");
  EXPECT_EQ(log.ulog()[0].length, 0u);
  EXPECT_THAT(log.androidTexts(), ElementsAre(""));
}

TEST(ULogPrinterTest, LongTagIsCutFor63CharactersForULogAndKeptWholeForAndroid) {
  ScopedLogCapture log(ScopedLogCapture::kAllModes, 6, 0xFFFFFFFF);
  const std::string tag(70, 't');
  ULogPrinter printer(kModule, tag.c_str(), VIVez::Utils::ULog::DETAILS_ERROR, nullptr, false);
  printer.printLine("x");
  EXPECT_EQ(log.ulog()[0].tag, tag.substr(0, 63));
  EXPECT_EQ(log.android()[0].tag, tag);
}

TEST(ULogPrinterTest, KeepsItsTagsAfterTheCallersStringsAreGone) {
  ScopedLogCapture log(ScopedLogCapture::kAllModes, 6, 0xFFFFFFFF);
  auto tag = std::make_unique<std::string>(70, 'g');
  auto prefix = std::make_unique<std::string>("pre:");
  ULogPrinter printer(kModule, tag->c_str(), VIVez::Utils::ULog::DETAILS_ERROR, prefix->c_str(),
                      false);
  // Overwritten with text of the same length before being freed, so a printer that had kept the
  // pointers would show X characters instead of passing on memory that happens to be intact.
  tag->assign(70, 'X');
  prefix->assign("XXXX");
  tag.reset();
  prefix.reset();
  printer.printLine("x");
  EXPECT_EQ(log.android()[0].tag, std::string(70, 'g'));
  EXPECT_EQ(log.android()[0].text, "pre:x");
  EXPECT_EQ(log.ulog()[0].tag, std::string(63, 'g'));
}

TEST(ULogPrinterTest, ServesAsAnAndroidPrinterToo) {
  ScopedLogCapture log(ScopedLogCapture::kAllModes, 6, 0xFFFFFFFF);
  ULogPrinter printer(kModule, "tag", VIVez::Utils::ULog::DETAILS_ERROR, nullptr, false);
  // Both calls go through the base class, so they reach the sinks only if ULogPrinter overrides
  // what android::Printer declares.
  android::Printer& base = printer;
  base.printLine("a");
  base.printFormatLine("b%d", 2);
  EXPECT_THAT(log.ulogTexts(), ElementsAre("a", "b2"));
}

TEST(ULogPrinterTest, NullTagIsTheEmptyTag) {
  ScopedLogCapture log(ScopedLogCapture::kAllModes, 6, 0xFFFFFFFF);
  ULogPrinter printer(kModule, nullptr, VIVez::Utils::ULog::DETAILS_ERROR, nullptr, false);
  printer.printLine("a");
  EXPECT_EQ(log.ulog()[0].tag, "");
  EXPECT_EQ(log.android()[0].tag, "");
}

// A logger that records lengths without allocating.
class CountingLogger : public VIVez::Utils::ULog::ULogger {
 public:
  // Uses the length and ignores the text, so that any allocation counted during a call belongs to
  // the printer.
  void write(uint32_t, const char*, DetailsType, const char*, size_t length) override {
    records.fetch_add(1);
    bytes.fetch_add(length);
  }
  std::atomic<int> records{0};
  std::atomic<size_t> bytes{0};
};

TEST(ULogPrinterTest, FilteredAndULogLinesAllocateNothing) {
  using VIVez::Utils::ULog::ULogger;
  // Declared before the logger and therefore destroyed after it. The test overwrites the static
  // logger and switches while this object is alive.
  ScopedLogCapture restore(0, 0, 0);
  CountingLogger logger;
  ULogger::sULogger = &logger;
  ULogPrinter printer(kModule, "tag", VIVez::Utils::ULog::DETAILS_DEBUG_MORE, nullptr, false);
  // Built before the first reading of the counter, so its own allocation is not counted.
  const std::string text(3000, 'z');

  // Has both ULog bits and not the Android bit: the claim of no allocation is made for filtered
  // lines and for the ULog sink.
  ULogger::sMode = 0xA;
  ULogger::sDetailsLevel = 4;  // filtered out
  long before = tAllocations;
  printer.printFormatLine("%s %d", text.c_str(), 1);
  printer.printLine("filtered");
  EXPECT_EQ(tAllocations - before, 0);
  EXPECT_EQ(logger.records.load(), 0);

  ULogger::sDetailsLevel = 6;
  ULogger::sNormalDetailsMask = 0xFFFFFFFF;
  // Read afresh, because the checks above may have allocated.
  before = tAllocations;
  printer.printFormatLine("%s %d", text.c_str(), 1);
  EXPECT_EQ(tAllocations - before, 0);
  EXPECT_EQ(logger.records.load(), 1);
  // The formatted text would be 3000 + 2 = 3002 characters, so the cut to 1023 is made without
  // allocating as well.
  EXPECT_EQ(logger.bytes.load(), 1023u);
}

}  // namespace
