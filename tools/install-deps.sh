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
# install-check.
group_build=(cmake make g++ binutils pkg-config libgtest-dev libgmock-dev libbenchmark-dev
             libdw-dev)

# lint: make lint (on top of build, whose compile database clang-tidy reads).
group_lint=(clang-format clang-tidy)

# fuzz: make fuzz (on top of build): clang with libFuzzer and the sanitizer
# runtimes.
group_fuzz=(clang libclang-rt-14-dev)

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

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" \
    || missing+=("$package")
done
((${#missing[@]} == 0)) && exit 0

echo "installing: ${missing[*]}"
sudo=()
[[ $(id -u) -eq 0 ]] || sudo=(sudo)
"${sudo[@]}" apt-get update
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get -o DPkg::Lock::Timeout=600 install -y \
  --no-install-recommends "${missing[@]}"
