// Copyright (c) 2026 The orbcam-debug Authors.
//
// A module library for the backtrace tests, built twice with build ids of
// their own (SWAP_MODULE_NAME names the function of each): it starts no
// thread and holds nothing, so it can be unloaded and the other loaded in
// its place. Its one function calls back and keeps its frame meanwhile.

#define SWAP_MODULE_STRING2(name) #name
#define SWAP_MODULE_STRING(name) SWAP_MODULE_STRING2(name)

namespace {

volatile int gSideEffect = 0;

__attribute__((noinline)) void SWAP_MODULE_NAME(void (*callback)(void*), void* argument) {
  callback(argument);             // the line of the frame
  gSideEffect = gSideEffect + 1;  // no tail call: this frame stays
}

}  // namespace

// The name of the function that calls back, as the symbol table has it.
extern "C" __attribute__((visibility("default"))) const char* backtraceSwapModuleFunction() {
  return SWAP_MODULE_STRING(SWAP_MODULE_NAME);
}

extern "C" __attribute__((visibility("default"))) void backtraceSwapModuleCall(
    void (*callback)(void*), void* argument) {
  SWAP_MODULE_NAME(callback, argument);
  gSideEffect = gSideEffect + 1;
}
