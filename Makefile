# A thin layer over CMake. `make run` builds and runs the main job; `make test`
# builds and runs every test. The sanitizer builds live in directories of
# their own, so they never mix with the normal build.

BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_ARGS ?=
CMAKE_BUILD_TYPE ?= RelWithDebInfo

# The targets run make again (asan, tsan, ...) and CMake's own makefiles; no
# "Entering directory" lines from any of them.
MAKEFLAGS += --no-print-directory

# `make install PREFIX=DIR`: the libraries, headers, camdebug, its manual page
# and its bash completion under DIR.
PREFIX ?= /usr/local

export ASAN_OPTIONS ?= detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS ?= print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS ?= halt_on_error=1:second_deadlock_stack=1

.PHONY: deps build run test install install-check docs-check bench asan tsan libcxx arm64 fuzz lint format clean

# The Debian packages for building and testing; each other group of
# tools/install-deps.sh belongs to the targets that use it (deps-lint,
# deps-fuzz, ...).
deps:
	@tools/install-deps.sh

deps-%:
	@tools/install-deps.sh $*

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=$(CMAKE_BUILD_TYPE) $(CMAKE_ARGS)
	cmake --build $(BUILD) -j $(JOBS)

# The main job, the live road: a server in the background (camdebug -S), found
# with -P, its debuggees listed and one command run in it with -c, then
# stopped (tools/run-live.sh).
run: build
	@tools/run-live.sh $(BUILD)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

# Installs into a temporary prefix, checks its run paths, builds the example
# module and its test against it (through the CMake package and through
# pkg-config), runs them, and runs the installed camdebug from a moved prefix.
install-check: build
	tools/check-install.sh $(BUILD)

# Every command that the README and docs/ show, run as shown
# (tools/check-docs.sh); the arm64 ones need `make arm64` first.
docs-check: build
	tools/check-docs.sh

# Each benchmark beside its baseline, five repetitions (under a minute).
bench: build
	$(BUILD)/bench/orbcam_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
	$(BUILD)/bench/orbcam_endpoint_bench --benchmark_repetitions=5 \
	  --benchmark_report_aggregates_only=true

asan:
	$(MAKE) test BUILD=build-asan CMAKE_BUILD_TYPE=Debug \
	  CMAKE_ARGS="-DORBCAM_SANITIZE=address,undefined -DORBCAM_WERROR=ON"

tsan:
	$(MAKE) test BUILD=build-tsan CMAKE_BUILD_TYPE=Debug \
	  CMAKE_ARGS="-DORBCAM_SANITIZE=thread -DORBCAM_WERROR=ON"

# clang with libc++, as on the device: every target and test, -Werror. The
# packaged GoogleTest is built against libstdc++, so GoogleTest is built here
# from Debian's source package with the same toolchain; there is no libc++
# build of Google Benchmark, so the benchmarks are left out.
GTEST_SOURCE ?= /usr/src/googletest

libcxx: deps deps-libcxx
	cmake -S $(GTEST_SOURCE) -B build-libcxx/googletest -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/toolchains/clang-libcxx.cmake \
	  -DCMAKE_INSTALL_PREFIX=$(CURDIR)/build-libcxx/googletest/install
	cmake --build build-libcxx/googletest -j $(JOBS)
	cmake --install build-libcxx/googletest > /dev/null
	$(MAKE) test BUILD=build-libcxx/project \
	  CMAKE_ARGS="-DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/toolchains/clang-libcxx.cmake \
	    -DCMAKE_PREFIX_PATH=$(CURDIR)/build-libcxx/googletest/install \
	    -DORBCAM_BUILD_BENCHMARKS=OFF -DORBCAM_WERROR=ON"

# A cross build for aarch64 (the arm64 multiarch packages), -Werror, whose
# tests ctest runs under qemu-user.
arm64: deps deps-arm64
	$(MAKE) test BUILD=build-arm64 \
	  CMAKE_ARGS="-DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/toolchains/aarch64-linux-gnu.cmake \
	    -DORBCAM_WERROR=ON"

# Each libFuzzer target for FUZZ_SECONDS, under ASan and UBSan, from the
# seed corpus in fuzz/corpus (new inputs go to build-fuzz/corpus).
FUZZ_SECONDS ?= 60
FUZZERS := debug_command process_names debug_request

fuzz: deps deps-fuzz
	cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
	  -DORBCAM_BUILD_FUZZERS=ON -DORBCAM_BUILD_TESTS=OFF -DORBCAM_SANITIZE=address,undefined \
	  -DORBCAM_WERROR=ON
	cmake --build build-fuzz -j $(JOBS)
	for fuzzer in $(FUZZERS); do \
	  mkdir -p build-fuzz/corpus/$$fuzzer && \
	  build-fuzz/fuzz/$${fuzzer}_fuzzer -max_total_time=$(FUZZ_SECONDS) -max_len=4096 \
	    -timeout=30 -print_final_stats=1 build-fuzz/corpus/$$fuzzer fuzz/corpus/$$fuzzer \
	    || exit 1; \
	done

# clang-format over every C++ file, clang-tidy over the library and the
# stand-ins (it needs the compile database of `make build`).
SOURCES := $(shell git ls-files '*.h' '*.cpp' '*.cc' 2>/dev/null)
TIDY_SOURCES := $(shell git ls-files 'utils/*.cpp' 'ulog/*.cpp' 'platform/*.cpp' 'tools/*.cpp' \
  'endpoint/*.cpp' 2>/dev/null)

lint: deps-lint build
	clang-format --dry-run -Werror $(SOURCES)
	clang-tidy -p $(BUILD) --quiet --warnings-as-errors='*' $(TIDY_SOURCES)

format:
	clang-format -i $(SOURCES)

clean:
	rm -rf build build-asan build-tsan build-fuzz build-libcxx build-arm64
