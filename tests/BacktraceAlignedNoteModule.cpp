// Copyright (c) 2026 The orbcam-debug Authors.
//
// A module library for the backtrace tests whose build id is in a note
// aligned on 8 bytes (the linker gives it no id of its own), after another
// note whose name is padded: a reader finds each field at the offsets of
// that alignment, and the id's bytes are a1 a2 ... a8.

#include <cstdint>

namespace {

struct OtherNote {
  uint32_t nameSize;
  uint32_t descriptionSize;
  uint32_t type;
  char name[12];  // 7 bytes, padded to the next multiple of 8 of the note
  unsigned char description[8];
};

struct IdNote {
  uint32_t nameSize;
  uint32_t descriptionSize;
  uint32_t type;
  char name[4];
  unsigned char description[8];
};

struct Notes {
  OtherNote other;
  IdNote id;
};

static_assert(sizeof(OtherNote) == 32 && sizeof(IdNote) == 24, "the notes are padded to 8 bytes");

alignas(8) __attribute__((section(".note.orbcam"), used)) const Notes kNotes = {
    {7, 4, 1, "orbcam", {0xee, 0xee, 0xee, 0xee, 0, 0, 0, 0}},
    {4, 8, 3, "GNU", {0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8}},  // NT_GNU_BUILD_ID
};

}  // namespace

extern "C" __attribute__((visibility("default"))) int alignedNoteModuleFunction() {
  return static_cast<int>(kNotes.id.description[0]);
}
