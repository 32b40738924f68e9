// Copyright (c) 2026 The orbcam-debug Authors.
//
// Private to the endpoint library: its log lines, under the debug library's
// tag with the operation name in brackets first, as the debug library
// writes them: errors always, warnings while ULogger::sDetailsLevel >= 2, to
// the Android log while bit 0 of ULogger::sMode is set. Thread-safe.

#ifndef ORBCAM_ENDPOINT_ENDPOINTLOG_H_
#define ORBCAM_ENDPOINT_ENDPOINTLOG_H_

#include <string>

namespace orbcam::debug {

void logError(const char* operation, const char* format, ...) __attribute__((format(printf, 2, 3)));
void logWarning(const char* operation, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// The text of errno value `error`; thread-safe, unlike strerror.
std::string errorText(int error);

}  // namespace orbcam::debug

#endif  // ORBCAM_ENDPOINT_ENDPOINTLOG_H_
