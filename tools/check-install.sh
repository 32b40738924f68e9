#!/usr/bin/env bash
# Installs the build in BUILD_DIR (default build) into a temporary prefix,
# builds the example module out of tree against it, once through the CMake
# package and once through pkg-config, and has the installed camdebug load
# each result; then builds a small program against the endpoint library,
# through orbcam::endpoint and through pkg-config orbcam-debug-endpoint, and
# runs a command through its endpoint with the installed camdebug.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
prefix=$(mktemp -d /tmp/orbcam-install.XXXXXX)
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build" --prefix "$prefix" > /dev/null
for lib in liborbcam_debug liborbcam_platform liborbcam_debug_endpoint; do
  soname=$(readelf -d "$prefix"/lib*/"$lib.so.1" | sed -n 's/.*SONAME.*\[\(.*\)\]/\1/p')
  [[ $soname == "$lib.so.1" ]] || { echo "$lib: SONAME is '$soname'"; exit 1; }
done

expect="pool video: 7 of 10 buffers in use"
run() {
  local module=$1
  local out
  out=$("$prefix/bin/camdebug" -l "$module" --module VIVez::v3::IFrameBufferManager --pool video)
  grep -qxF "$expect" <<<"$out" || { echo "camdebug -l $module printed:"; echo "$out"; exit 1; }
}

# Through find_package(OrbcamDebug CONFIG REQUIRED).
cmake -S examples -B "$prefix/example-cmake" -DCMAKE_PREFIX_PATH="$prefix" > /dev/null
cmake --build "$prefix/example-cmake" > /dev/null
run "$prefix/example-cmake/libframe_buffer_module.so"
echo "find_package: the example module builds and loads"

# Through pkg-config.
pcdir=$(dirname "$(find "$prefix" -name orbcam-debug.pc)")
flags=$(PKG_CONFIG_PATH=$pcdir pkg-config --cflags --libs orbcam-debug)
# shellcheck disable=SC2086
c++ -std=c++17 -shared -fPIC examples/FrameBufferModule.cpp $flags \
  -o "$prefix/libframe_buffer_module_pc.so"
run "$prefix/libframe_buffer_module_pc.so"
echo "pkg-config: the example module builds and loads"

# The endpoint library: a program that serves until its client is done.
mkdir -p "$prefix/endpoint-src"
cat > "$prefix/endpoint-src/serve.cpp" <<'CPP'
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
cat > "$prefix/endpoint-src/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(serve LANGUAGES CXX)
find_package(OrbcamDebug CONFIG REQUIRED)
add_executable(serve serve.cpp)
target_link_libraries(serve PRIVATE orbcam::endpoint)
CMAKE
export ORBCAM_DEBUG_DIR="$prefix/sockets"
serve() {
  local program=$1
  local out="$prefix/serve.out"
  rm -f "$out"
  LD_LIBRARY_PATH="$(dirname "$(find "$prefix" -name liborbcam_debug_endpoint.so.1)")" \
    "$program" > "$out" 2> /dev/null &
  local pid=$!
  for _ in $(seq 100); do [[ -s $out ]] && break; sleep 0.1; done
  local reply
  reply=$("$prefix/bin/camdebug" -c "$pid" --help) || { kill "$pid"; echo "$program: no reply"; exit 1; }
  kill "$pid"; wait "$pid" 2> /dev/null || true
  grep -qxF -- "---" <<<"$reply" || { echo "$program replied:"; echo "$reply"; exit 1; }
}
cmake -S "$prefix/endpoint-src" -B "$prefix/endpoint-cmake" -DCMAKE_PREFIX_PATH="$prefix" > /dev/null
cmake --build "$prefix/endpoint-cmake" > /dev/null
serve "$prefix/endpoint-cmake/serve"
echo "find_package: a program with orbcam::endpoint builds and serves camdebug -c"

flags=$(PKG_CONFIG_PATH=$pcdir pkg-config --cflags --libs orbcam-debug-endpoint)
# shellcheck disable=SC2086
c++ -std=c++17 "$prefix/endpoint-src/serve.cpp" $flags -o "$prefix/serve_pc"
serve "$prefix/serve_pc"
echo "pkg-config: a program with orbcam-debug-endpoint builds and serves camdebug -c"
