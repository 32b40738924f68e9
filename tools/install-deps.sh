#!/usr/bin/env bash
# Installs the Debian packages of the named groups, where they are missing;
# does nothing when everything is there.
#
#   tools/install-deps.sh              # the group build
#   tools/install-deps.sh lint fuzz    # the groups lint and fuzz
#
# A group is an array named group_<name> below, one per set of make targets.
# To add a group, add an array and call the script with its name from the
# targets that need it.
set -euo pipefail

# build: building and testing: make build, run, test, asan, tsan, bench,
# install, install-check, docs-check. go-md2man builds camdebug's manual page
# from docs/camdebug.md; man-db reads it in the tests.
group_build=(cmake make g++ binutils pkg-config libgtest-dev libgmock-dev libbenchmark-dev
             libdw-dev go-md2man man-db)

# lint: make lint (on top of build, whose compile database clang-tidy reads).
group_lint=(clang-format clang-tidy)

# fuzz: make fuzz (on top of build): clang with libFuzzer and the sanitizer
# runtimes.
group_fuzz=(clang libclang-rt-14-dev)

# libcxx: make libcxx: LLVM's C++ library, and GoogleTest's sources, built
# there against it.
group_libcxx=(clang libc++-dev libc++abi-dev googletest)

# arm64: make arm64: the cross compiler, the user-mode emulator that runs its
# tests, and the arm64 libraries it links, from the arm64 architecture of the
# multiarch system (added when missing).
group_arm64=(g++-aarch64-linux-gnu qemu-user
             libgtest-dev:arm64 libgmock-dev:arm64 libdw-dev:arm64 libbenchmark-dev:arm64)

groups=("$@")
((${#groups[@]} > 0)) || groups=(build)

packages=()
for group in "${groups[@]}"; do
  if [[ ! $group =~ ^[a-z0-9_]+$ ]] || ! declare -p "group_$group" &>/dev/null; then
    known=$(compgen -A variable group_ | sed 's/^group_//' | tr '\n' ' ')
    echo "install-deps: no group '$group' (groups: ${known% })" >&2
    exit 2
  fi
  declare -n members="group_$group"
  packages+=("${members[@]}")
  unset -n members
done

sudo=()
[[ $(id -u) -eq 0 ]] || sudo=(sudo)

# A package named NAME:ARCH needs the dpkg architecture ARCH.
added_architecture=false
for package in "${packages[@]}"; do
  [[ $package == *:* ]] || continue
  architecture=${package##*:}
  if [[ $architecture != "$(dpkg --print-architecture)" ]] \
    && ! dpkg --print-foreign-architectures | grep -qx "$architecture"; then
    echo "adding the dpkg architecture $architecture"
    "${sudo[@]}" dpkg --add-architecture "$architecture"
    added_architecture=true
  fi
done

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" \
    || missing+=("$package")
done
if ((${#missing[@]} == 0)) && ! $added_architecture; then
  exit 0
fi

"${sudo[@]}" apt-get update
((${#missing[@]} > 0)) || exit 0
echo "installing: ${missing[*]}"
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get -o DPkg::Lock::Timeout=600 install -y \
  --no-install-recommends "${missing[@]}"
