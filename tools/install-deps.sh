#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests and the checks need,
# where they are missing. Does nothing when everything is there.
set -euo pipefail

packages=(cmake make g++ binutils pkg-config libgtest-dev libgmock-dev libbenchmark-dev
          libdw-dev clang clang-format clang-tidy libclang-rt-14-dev)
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
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
