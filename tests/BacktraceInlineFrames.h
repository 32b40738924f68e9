// Copyright (c) 2026 The orbcam-debug Authors.
//
// A call chain whose two inner functions are inlined into the outer one,
// built with optimisation whatever the build type: the backtrace of a thread
// parked at its end shows the inlined calls.

#ifndef ORBCAM_TESTS_BACKTRACEINLINEFRAMES_H_
#define ORBCAM_TESTS_BACKTRACEINLINEFRAMES_H_

namespace orbcam::testing {

// Calls `park(argument)` from the innermost of three functions, the two
// inner ones inlined into this one.
void outerWithInlinedCalls(void (*park)(void*), void* argument);

// The lines of the calls: of park() in the innermost function, of the
// innermost in the middle one, of the middle one in the outer one.
extern const int kInnerLine;
extern const int kMiddleLine;
extern const int kOuterLine;

}  // namespace orbcam::testing

#endif  // ORBCAM_TESTS_BACKTRACEINLINEFRAMES_H_
