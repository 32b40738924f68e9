// Copyright (c) 2026 The orbcam-debug Authors.
//
// Feeds arbitrary property values to the splitting of the debug process
// names and compares the result with a plain statement of the rule.

#include <DebuggeeManagerImpl.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

namespace {

// The rule: the value is cut in pieces at every blank; every piece is a
// name, except a last piece that is empty (the value ends with a blank); an
// empty value has no names.
std::set<std::string> expectedNames(const std::string& value) {
  std::set<std::string> names;
  if (value.empty()) return names;
  std::string piece;
  for (const char c : value) {
    if (c == ' ') {
      names.insert(piece);
      piece.clear();
    } else {
      piece += c;
    }
  }
  if (value.back() != ' ') names.insert(piece);
  return names;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // As the property arrives: at most 91 bytes, NUL-terminated.
  char value[VIVez::kProcessNamesValueSize] = {};
  std::memcpy(value, data, size < sizeof(value) - 1 ? size : sizeof(value) - 1);
  std::set<std::string> names;
  VIVez::splitDebugProcessNames(value, &names);
  if (names != expectedNames(value)) {
    std::fprintf(stderr, "splitting \"%s\" gave other names than the rule\n", value);
    std::abort();
  }
  return 0;
}
