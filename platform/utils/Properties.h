// Copyright (c) 2026 The orbcam-debug Authors.
//
// Host stand-in for the camera stack's system property utility.
//
// The host property store is a file of `key=value` lines named by the
// environment variable ORBCAM_PROPERTIES, read on first use. Blank lines and
// lines starting with '#' are ignored; a line without '=' or with an empty key
// is skipped with a warning on stderr. The value is everything after the
// first '=', taken verbatim (blanks included) up to the end of the line.
// Only a regular file is read: anything else (a directory, a FIFO, a device)
// is refused with a warning on stderr, without blocking, and yields no
// properties, as a missing file does.

#ifndef ORBCAM_PLATFORM_UTILS_PROPERTIES_H_
#define ORBCAM_PLATFORM_UTILS_PROPERTIES_H_

namespace VIVez {
namespace Utils {
namespace Properties {

// The size of a property value buffer, terminator included.
inline constexpr int kPropertyValueMax = 92;

// Copies the value of `key` into `value`, which must hold kPropertyValueMax
// bytes: cut to kPropertyValueMax - 1 bytes and NUL-terminated. An unset key
// yields `defaultValue` (cut the same way), or the empty string for a null
// default. Returns the length of the value copied. Thread-safe.
int property_get(const char* key, char* value, const char* defaultValue);

}  // namespace Properties
}  // namespace Utils
}  // namespace VIVez

#endif  // ORBCAM_PLATFORM_UTILS_PROPERTIES_H_
