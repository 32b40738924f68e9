// Copyright (c) 2026 The orbcam-debug Authors.
//
// A unit linked before the swap module's own, so that the module's
// function is in its second unit: a unit found by its address ranges is
// the one that covers the address, not the first.

namespace {

volatile int gLeadSideEffect = 0;

}  // namespace

extern "C" __attribute__((visibility("default"))) void backtraceSwapModuleLead() {
  gLeadSideEffect = gLeadSideEffect + 1;
}
