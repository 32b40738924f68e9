#!/usr/bin/env bash
# Installs the build in BUILD_DIR (default build) into a temporary prefix,
# builds the example module out of tree against it, once through the CMake
# package and once through pkg-config, and has the installed camdebug load
# each result.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
prefix=$(mktemp -d /tmp/orbcam-install.XXXXXX)
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build" --prefix "$prefix" > /dev/null
for lib in liborbcam_debug liborbcam_platform; do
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
