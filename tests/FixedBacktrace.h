// Copyright (c) 2026 The orbcam-debug Authors.
//
// The backtrace utility, replaced in the binaries that link FixedBacktrace.cc,
// so that the built-in module "debug" prints a known text.

#ifndef ORBCAM_TESTS_FIXEDBACKTRACE_H_
#define ORBCAM_TESTS_FIXEDBACKTRACE_H_

#include <string>
#include <vector>

namespace orbcam::testing {

// The lines that every backtrace delivers.
const std::vector<std::string>& fixedBacktrace();

// How often the backtrace utility was called so far.
int fixedBacktraceCalls();

}  // namespace orbcam::testing

#endif  // ORBCAM_TESTS_FIXEDBACKTRACE_H_
