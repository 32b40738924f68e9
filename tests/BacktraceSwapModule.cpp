// Copyright (c) 2026 The orbcam-debug Authors.
//
// A module library for the backtrace tests, built several times, with
// build ids of their own or none (SWAP_MODULE_NAME names the function of
// each): it starts no thread and holds nothing, so it can be unloaded and
// the other loaded in its place. Its one function calls back and keeps its
// frame meanwhile.

#define SWAP_MODULE_STRING2(name) #name
#define SWAP_MODULE_STRING(name) SWAP_MODULE_STRING2(name)

#if defined(SWAP_MODULE_SHORT_ID)
// A build id shorter than the linker writes well (its note of such an id is
// not padded, and readers refuse it): the bytes SWAP_MODULE_SHORT_ID, in a
// note written by hand.
#define SWAP_MODULE_BYTES(...) #__VA_ARGS__
#define SWAP_MODULE_BYTES_OF(bytes) SWAP_MODULE_BYTES(bytes)
__asm__(
    ".pushsection .note.swap-module-id, \"a\", %note\n"
    ".balign 4\n"
    ".long 4\n"      // name size
    ".long 2f - 1f\n"  // descriptor size
    ".long 3\n"      // NT_GNU_BUILD_ID
    ".asciz \"GNU\"\n"
    "1: .byte " SWAP_MODULE_BYTES_OF(SWAP_MODULE_SHORT_ID) "\n"
    "2: .balign 4\n"
    ".popsection\n");
#endif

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
