// Copyright (c) 2026 The orbcam-debug Authors.
//
// A function without line information between two with it, in one unit:
// the unit's address table covers it, and the last line before it belongs
// to the function before. Kept in this order (no reordering of top-level
// statements with GCC).

namespace orbcam::testing {

volatile int gLineFixtureSideEffect = 0;

__attribute__((noinline)) void lineFixtureBefore() {
  gLineFixtureSideEffect = gLineFixtureSideEffect + 1;
}

}  // namespace orbcam::testing

asm(".text\n"
    ".globl symbolizerWithoutLines\n"
    ".type symbolizerWithoutLines, %function\n"
    "symbolizerWithoutLines:\n"
    "  nop\n"
    "  nop\n"
    "  nop\n"
    "  nop\n"
    "  ret\n"
    ".size symbolizerWithoutLines, .-symbolizerWithoutLines\n");

namespace orbcam::testing {

__attribute__((noinline)) void lineFixtureAfter() {
  gLineFixtureSideEffect = gLineFixtureSideEffect + 2;
}

}  // namespace orbcam::testing

// A function on the first line of its file, as the line directive says.
// clang-format off
#line 1 "symbolizer_first_line.cc"
extern "C" __attribute__((noinline)) void symbolizerOnTheFirstLine() { orbcam::testing::gLineFixtureSideEffect = 3; }
// clang-format on
