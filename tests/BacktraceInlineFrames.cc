// Copyright (c) 2026 The orbcam-debug Authors.

#include "BacktraceInlineFrames.h"

namespace orbcam::testing {

namespace {

volatile int gSideEffect = 0;

// The call is in a block of its own, with a variable of its own, inside
// the inlined function.
__attribute__((always_inline)) inline void innerInlined(void (*park)(void*), void* argument) {
  {
    volatile int kept = 1;
    park(argument);
    gSideEffect = gSideEffect + kept;
  }
  gSideEffect = gSideEffect + 1;
}
constexpr int kInnerCall = __LINE__ - 5;

}  // namespace

// Of external linkage, unlike the inner one: the debug information names it
// by its linkage name, the inner one by its plain name alone.
__attribute__((always_inline)) inline void middleInlined(void (*park)(void*), void* argument) {
  innerInlined(park, argument);
  gSideEffect = gSideEffect + 1;
}
constexpr int kMiddleCall = __LINE__ - 3;

constexpr int kOuterCall = __LINE__ + 3;

__attribute__((noinline)) void outerWithInlinedCalls(void (*park)(void*), void* argument) {
  middleInlined(park, argument);
  gSideEffect = gSideEffect + 1;
}

const int kInnerLine = kInnerCall;
const int kMiddleLine = kMiddleCall;
const int kOuterLine = kOuterCall;

}  // namespace orbcam::testing
