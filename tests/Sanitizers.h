// Copyright (c) 2026 The orbcam-debug Authors.
//
// Whether this test binary was built under a sanitizer, as GCC and clang
// each tell it: for the tests whose measure a sanitizer changes (the heap
// and resident memory it keeps in quarantine and shadows, the time and the
// threads it takes) and that skip or widen there.

#ifndef ORBCAM_TESTS_SANITIZERS_H_
#define ORBCAM_TESTS_SANITIZERS_H_

#if defined(__SANITIZE_THREAD__)
#define ORBCAM_TESTS_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ORBCAM_TESTS_UNDER_TSAN 1
#endif
#endif

#if defined(__SANITIZE_ADDRESS__)
#define ORBCAM_TESTS_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ORBCAM_TESTS_UNDER_ASAN 1
#endif
#endif

namespace orbcam::testing {

#if defined(ORBCAM_TESTS_UNDER_TSAN)
inline constexpr bool kUnderThreadSanitizer = true;
#else
inline constexpr bool kUnderThreadSanitizer = false;
#endif

#if defined(ORBCAM_TESTS_UNDER_ASAN)
inline constexpr bool kUnderAddressSanitizer = true;
#else
inline constexpr bool kUnderAddressSanitizer = false;
#endif

inline constexpr bool kUnderSanitizer = kUnderThreadSanitizer || kUnderAddressSanitizer;

}  // namespace orbcam::testing

#endif  // ORBCAM_TESTS_SANITIZERS_H_
