#!/usr/bin/env bash
# Installs the build in BUILD_DIR (default build) into a temporary prefix and
# uses it as a module developer does, with no LD_LIBRARY_PATH: builds the
# example module and its GoogleTest test (examples/) out of tree, once
# through the CMake package and once through pkg-config, runs each test and
# has the installed camdebug load each module. Then moves the prefix and runs
# the installed camdebug from its new place. Every run path of the prefix
# must lead into it (tools/check-runpath.sh --installed). Last, a small
# program built against the endpoint library, through orbcam::endpoint and
# through pkg-config orbcam-debug-endpoint, answers the installed camdebug -c.
# The manual page and the bash completion work from the prefix, and no
# header of the prefix takes the place of a platform header.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
work=$(mktemp -d /tmp/orbcam-install.XXXXXX)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
unset LD_LIBRARY_PATH

cmake --install "$build" --prefix "$prefix" > /dev/null
for lib in liborbcam_debug liborbcam_platform liborbcam_debug_endpoint; do
  soname=$(readelf -d "$prefix"/lib*/"$lib.so.1" | sed -n 's/.*SONAME.*\[\(.*\)\]/\1/p')
  [[ $soname == "$lib.so.1" ]] || { echo "$lib: SONAME is '$soname'"; exit 1; }
done
tools/check-runpath.sh --installed "$prefix"

# The manual page, found by man through MANPATH, and the bash completion,
# with the installed camdebug.
page=$(MANPATH="$prefix/share/man" man -w camdebug)
[[ $page == "$prefix/share/man/man1/camdebug.1" ]] || { echo "man -w camdebug found '$page'"; exit 1; }
MANPATH="$prefix/share/man" MANWIDTH=80 man camdebug 2>/dev/null | grep -q '^EXIT STATUS$' \
  || { echo "man camdebug shows no EXIT STATUS"; exit 1; }
bash tests/completion_test.sh "$prefix/share/bash-completion/completions/camdebug" \
  "$prefix/bin/camdebug" > "$work/completion.log" \
  || { cat "$work/completion.log"; echo "the installed completion failed"; exit 1; }
echo "man camdebug and the bash completion work from the prefix"

# Installed headers shadow nothing: a consumer's include path, from the CMake
# package and from pkg-config, reaches our headers only as <orbcam/...>, and
# no platform header name (<android/log.h>, <ulog/ULog.h>, ...) resolves to a
# stand-in. The probe compiles only if that holds.
[[ $(ls "$prefix/include") == orbcam ]] \
  || { echo "include/ of the prefix holds more than orbcam/:"; ls "$prefix/include"; exit 1; }
mkdir -p "$work/headers-src"
{
  echo '#include <orbcam/debug/IDebuggeeManager.h>'
  echo '#include <orbcam/debug/DebugEndpoint.h>'
  echo '#include <orbcam/debug/testing/DebuggeeTestKit.h>'
  echo '#include <orbcam/ulog/ULog.h>'
  # The installed stand-ins (the private helpers of platform/base are not
  # installed, and must not resolve either).
  for header in $(cd platform && find android utils host base -name '*.h' | sort) ulog/ULog.h; do
    [[ $header == base/* ]] \
      || echo "#include <orbcam/platform/${header}>" | sed 's|platform/ulog/|ulog/|'
    echo "#if __has_include(<${header}>)"
    echo "#error <${header}> resolves on the include path of a consumer"
    echo "#endif"
  done
  echo 'int main() { return 0; }'
} > "$work/headers-src/probe.cpp"
cat > "$work/headers-src/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(probe LANGUAGES CXX)
find_package(OrbcamDebug CONFIG REQUIRED)
add_executable(probe probe.cpp)
set_target_properties(probe PROPERTIES CXX_STANDARD 17)
target_link_libraries(probe PRIVATE orbcam::debug orbcam::endpoint orbcam::platform)
CMAKE
cmake -S "$work/headers-src" -B "$work/headers-cmake" -DCMAKE_PREFIX_PATH="$prefix" > /dev/null
cmake --build "$work/headers-cmake" > "$work/headers.log" 2>&1 \
  || { cat "$work/headers.log"; echo "find_package: a stand-in is on the include path"; exit 1; }
pc_cflags=$(PKG_CONFIG_PATH=$(dirname "$(find "$prefix" -name orbcam-debug.pc)") \
  pkg-config --cflags orbcam-debug orbcam-debug-endpoint orbcam-platform)
# shellcheck disable=SC2086
c++ -std=c++17 -fsyntax-only "$work/headers-src/probe.cpp" $pc_cflags \
  || { echo "pkg-config: a stand-in is on the include path"; exit 1; }
echo "headers: a consumer's include path holds only <orbcam/...>, through both"

expect="pool video: 7 of 10 buffers in use"
load() {
  local camdebug=$1 module=$2
  local out
  out=$("$camdebug" -l "$module" --module VIVez::v3::IFrameBufferManager --pool video)
  grep -qxF "$expect" <<<"$out" || { echo "camdebug -l $module printed:"; echo "$out"; exit 1; }
}
run_test() {
  local test=$1
  "$test" > "$work/test.log" 2>&1 || { cat "$work/test.log"; echo "$test failed"; exit 1; }
  grep -q '^\[  PASSED  \] [1-9]' "$work/test.log" || { cat "$work/test.log"; exit 1; }
}

# The linker keeps only the libraries a binary uses itself (--as-needed), so
# the installed libraries must find each other.
as_needed=-Wl,--as-needed

# Through find_package(OrbcamDebug CONFIG REQUIRED).
cmake -S examples -B "$work/example-cmake" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_EXE_LINKER_FLAGS=$as_needed -DCMAKE_MODULE_LINKER_FLAGS=$as_needed > /dev/null
cmake --build "$work/example-cmake" > /dev/null
run_test "$work/example-cmake/frame_buffer_debuggee_test"
load "$prefix/bin/camdebug" "$work/example-cmake/libframe_buffer_module.so"
echo "find_package: the example module and its test build; the test passes, the module loads"

# Through pkg-config, as docs/modules.md shows it.
export PKG_CONFIG_PATH
PKG_CONFIG_PATH=$(dirname "$(find "$prefix" -name orbcam-debug.pc)")
libdir=$(pkg-config --variable=libdir orbcam-debug)
# shellcheck disable=SC2046
c++ -std=c++17 -shared -fPIC $as_needed examples/FrameBufferModule.cpp \
  examples/FrameBufferDebuggee.cpp $(pkg-config --cflags --libs orbcam-debug) \
  -o "$work/libframe_buffer_module_pc.so"
# shellcheck disable=SC2046
c++ -std=c++17 $as_needed examples/FrameBufferDebuggeeTest.cc examples/FrameBufferDebuggee.cpp \
  $(pkg-config --cflags --libs orbcam-debug gtest_main) -Wl,-rpath,"$libdir" \
  -o "$work/frame_buffer_debuggee_test_pc"
run_test "$work/frame_buffer_debuggee_test_pc"
load "$prefix/bin/camdebug" "$work/libframe_buffer_module_pc.so"
echo "pkg-config: the example module and its test build; the test passes, the module loads"
tools/check-runpath.sh "$work/example-cmake" "$work/libframe_buffer_module_pc.so" \
  "$work/frame_buffer_debuggee_test_pc"

# The endpoint library: a program that serves until its client is done.
mkdir -p "$work/endpoint-src"
cat > "$work/endpoint-src/serve.cpp" <<'CPP'
#include <orbcam/debug/DebugEndpoint.h>
#include <orbcam/debug/FdPrinter.h>
#include <unistd.h>
#include <cstdio>
#include <memory>
int main() {
  std::string error;
  auto endpoint = orbcam::debug::DebugEndpoint::start(&error);
  if (!endpoint) { std::fprintf(stderr, "%s\n", error.c_str()); return 1; }
  std::printf("%s\n", endpoint->socketPath().c_str());
  std::fflush(stdout);
  orbcam::debug::FdPrinter(STDERR_FILENO).printLine("serving");
  ::sleep(30);
  return 0;
}
CPP
cat > "$work/endpoint-src/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(serve LANGUAGES CXX)
find_package(OrbcamDebug CONFIG REQUIRED)
add_executable(serve serve.cpp)
target_link_libraries(serve PRIVATE orbcam::endpoint)
CMAKE
export ORBCAM_DEBUG_DIR="$work/sockets"
serve() {
  local program=$1
  local out="$work/serve.out"
  rm -f "$out"
  "$program" > "$out" 2> /dev/null &
  local pid=$!
  for _ in $(seq 100); do [[ -s $out ]] && break; sleep 0.1; done
  local reply
  reply=$("$prefix/bin/camdebug" -c "$pid" --help) || { kill "$pid"; echo "$program: no reply"; exit 1; }
  kill "$pid"; wait "$pid" 2> /dev/null || true
  grep -qxF -- "---" <<<"$reply" || { echo "$program replied:"; echo "$reply"; exit 1; }
}
cmake -S "$work/endpoint-src" -B "$work/endpoint-cmake" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_EXE_LINKER_FLAGS=$as_needed > /dev/null
cmake --build "$work/endpoint-cmake" > /dev/null
serve "$work/endpoint-cmake/serve"
echo "find_package: a program with orbcam::endpoint builds and serves camdebug -c"

# shellcheck disable=SC2046
c++ -std=c++17 $as_needed "$work/endpoint-src/serve.cpp" \
  $(pkg-config --cflags --libs orbcam-debug-endpoint) -Wl,-rpath,"$libdir" -o "$work/serve_pc"
serve "$work/serve_pc"
echo "pkg-config: a program with orbcam-debug-endpoint builds and serves camdebug -c"
tools/check-runpath.sh "$work/endpoint-cmake/serve" "$work/serve_pc"

# The prefix works wherever it is put.
mv "$prefix" "$work/moved"
"$work/moved/bin/camdebug" --help > /dev/null
load "$work/moved/bin/camdebug" "$work/example-cmake/libframe_buffer_module.so"
echo "moved: the installed camdebug runs from its new place"
