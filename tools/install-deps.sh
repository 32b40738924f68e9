#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests and the checks need,
# where they are missing. Does nothing when everything is there.
set -euo pipefail

packages=(cmake make g++ binutils pkg-config libgtest-dev libgmock-dev libbenchmark-dev
          clang clang-format clang-tidy libclang-rt-14-dev)

# The clang + libc++ build (`make libcxx`): LLVM's C++ library and GoogleTest's
# sources, built there against it.
packages+=(libc++-dev libc++abi-dev googletest)

# The aarch64 cross build (`make arm64`): the cross compiler, the user-mode
# emulator that runs its tests, and the arm64 libraries it links, from the
# arm64 architecture of the multiarch system (added below when missing).
packages+=(g++-aarch64-linux-gnu qemu-user)
foreign_packages=(libgtest-dev:arm64 libgmock-dev:arm64 libdw-dev:arm64 libbenchmark-dev:arm64)

sudo=()
[[ $(id -u) -eq 0 ]] || sudo=(sudo)

added_architecture=false
if ! dpkg --print-foreign-architectures | grep -qx arm64; then
  echo "adding the dpkg architecture arm64"
  "${sudo[@]}" dpkg --add-architecture arm64
  added_architecture=true
fi
packages+=("${foreign_packages[@]}")

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" \
    || missing+=("$package")
done
if ((${#missing[@]} == 0)) && ! $added_architecture; then
  exit 0
fi

"${sudo[@]}" apt-get update
if ((${#missing[@]} > 0)); then
  echo "installing: ${missing[*]}"
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y --no-install-recommends \
    "${missing[@]}"
fi
