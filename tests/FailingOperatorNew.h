// Copyright (c) 2026 The orbcam-debug Authors.
//
// Allocations that fail when the test says so: this header replaces every
// form of the global operator new and delete (plain, array, aligned and
// nothrow) for the whole test binary, over malloc and free, so include it in
// one source file of a binary only. That file defines the hook below, which
// each allocation asks first:
//
//   bool orbcam::testing::allocationShouldFail() {
//     return tAllocationsBeforeFailure >= 0 && tAllocationsBeforeFailure-- == 0;
//   }
//
// An allocation that is to fail returns null from the nothrow forms and
// throws std::bad_alloc from the others. The hook runs on any thread, also
// before main and after it, and must not allocate through operator new.
//
// The binary compiles with -Wno-mismatched-new-delete: GCC takes the free()
// of memory from this operator new for a mismatch.

#ifndef ORBCAM_TESTS_FAILINGOPERATORNEW_H_
#define ORBCAM_TESTS_FAILINGOPERATORNEW_H_

#include <cstddef>
#include <cstdlib>
#include <new>

namespace orbcam::testing {

// Whether the allocation about to be made fails. Defined by the test binary.
bool allocationShouldFail();

namespace failing_new {

inline void* allocate(std::size_t size) {
  if (allocationShouldFail()) return nullptr;
  return std::malloc(size == 0 ? 1 : size);
}

inline void* allocateAligned(std::size_t size, std::align_val_t alignment) {
  if (allocationShouldFail()) return nullptr;
  const auto align = static_cast<std::size_t>(alignment);
  return std::aligned_alloc(align, (size + align - 1) / align * align);
}

inline void* orThrow(void* p) {
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace failing_new
}  // namespace orbcam::testing

void* operator new(std::size_t size) {
  using namespace orbcam::testing::failing_new;
  return orThrow(allocate(size));
}
void* operator new[](std::size_t size) {
  using namespace orbcam::testing::failing_new;
  return orThrow(allocate(size));
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return orbcam::testing::failing_new::allocate(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return orbcam::testing::failing_new::allocate(size);
}
void* operator new(std::size_t size, std::align_val_t a) {
  using namespace orbcam::testing::failing_new;
  return orThrow(allocateAligned(size, a));
}
void* operator new[](std::size_t size, std::align_val_t a) {
  using namespace orbcam::testing::failing_new;
  return orThrow(allocateAligned(size, a));
}
void* operator new(std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return orbcam::testing::failing_new::allocateAligned(size, a);
}
void* operator new[](std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return orbcam::testing::failing_new::allocateAligned(size, a);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  std::free(p);
}

#endif  // ORBCAM_TESTS_FAILINGOPERATORNEW_H_
