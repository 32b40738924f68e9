# clang with LLVM's C++ standard library (libc++ and libc++abi), as the
# device builds the library. Debian: clang, libc++-dev, libc++abi-dev.
#
#   cmake -S . -B build-libcxx -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/clang-libcxx.cmake
#
# Every C++ library linked in must be built against libc++ too: the packaged
# GoogleTest and Google Benchmark are built against libstdc++ (`make libcxx`
# builds GoogleTest from Debian's source package, /usr/src/googletest).
# A CMAKE_CXX_FLAGS given on the command line replaces the flags below: keep
# -stdlib=libc++ in it.
set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
# libc++'s own checks (bounds of operator[], front() of an empty container
# and the like) are on: a failed one aborts with a message.
set(CMAKE_CXX_FLAGS_INIT "-stdlib=libc++ -D_LIBCPP_ENABLE_ASSERTIONS=1")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-stdlib=libc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-stdlib=libc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-stdlib=libc++")
