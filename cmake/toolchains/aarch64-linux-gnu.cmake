# A cross build for 64-bit Arm Linux with Debian's cross compiler
# (g++-aarch64-linux-gnu), against the arm64 packages of the multiarch
# system (dpkg --add-architecture arm64; libgtest-dev:arm64 ...). Programs
# and tests run under user-mode emulation (qemu-user):
#
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/aarch64-linux-gnu.cmake
#   ctest --test-dir build-arm64
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# The cross toolchain's own sysroot, then the system's arm64 packages (found
# through CMAKE_LIBRARY_ARCHITECTURE under /usr). Programs come from the host.
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config reads the arm64 .pc files only.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)

# ctest runs each test binary through the emulator; the tests run the
# programs they start through it as well (ORBCAM_EMULATOR, set by tests/).
# The programs run on the arm64 C library of the multiarch system, the one
# the arm64 packages are built against: `-L /`. The cross toolchain's
# /usr/aarch64-linux-gnu holds an older build of the same C library, whose
# dynamic loader beside the system's libc.so.6 hangs as soon as a thread
# starts.
find_program(ORBCAM_QEMU_AARCH64 qemu-aarch64 REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${ORBCAM_QEMU_AARCH64} -L /)
