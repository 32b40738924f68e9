#!/usr/bin/env bash
# Checks the run paths (DT_RUNPATH and DT_RPATH) of every ELF executable and
# shared library under each DIR (or of the file DIR): no entry may make the loader search the
# current directory or a place that depends on it. An empty entry (as in
# "/a:" or "::") and a relative one (".", "lib") are refused; absolute
# entries and entries that start with $ORIGIN are accepted.
#
# With --installed, DIR is an installed prefix that must work wherever it is
# put: only $ORIGIN entries are accepted, and each must lead to a place
# inside DIR.
#
#   tools/check-runpath.sh build                     # the build tree
#   tools/check-runpath.sh --installed /tmp/prefix   # an installed prefix
set -euo pipefail

installed=0
if [[ ${1:-} == --installed ]]; then
  installed=1
  shift
fi
(($# > 0)) || { echo "usage: $0 [--installed] DIR..." >&2; exit 2; }

failures=0
checked=0
fail() {
  echo "$1: $2" >&2
  failures=$((failures + 1))
}

# Prints "$ORIGIN"-relative `entry` of `file` as a path, normalised.
resolve_origin() {
  local file=$1 entry=$2 origin
  origin=$(dirname "$(realpath "$file")")
  entry=${entry/#\$\{ORIGIN\}/$origin}
  entry=${entry/#\$ORIGIN/$origin}
  realpath -m "$entry"
}

check_file() {
  local file=$1 kind paths entry root
  paths=$(readelf -d "$file" 2>/dev/null | sed -n 's/.*(\(RUNPATH\|RPATH\)).*\[\(.*\)\]$/\1 \2/p')
  checked=$((checked + 1))
  [[ -n $paths ]] || return 0
  while read -r kind value; do
    # Split on ':' keeping empty fields, also a trailing one.
    local -a entries=()
    IFS=: read -r -a entries <<<"$value:"
    if [[ -z $value ]]; then entries=(""); fi
    for entry in "${entries[@]}"; do
      if [[ -z $entry ]]; then
        fail "$file" "$kind [$value] has an empty entry, which searches the current directory"
      elif [[ $entry == '$ORIGIN'* || $entry == '${ORIGIN}'* ]]; then
        if ((installed)); then
          root=$(realpath "$dir")
          case $(resolve_origin "$file" "$entry") in
            "$root" | "$root"/*) ;;
            *) fail "$file" "$kind entry $entry leads out of $dir" ;;
          esac
        fi
      elif [[ $entry == /* ]]; then
        if ((installed)); then
          fail "$file" "$kind entry $entry is absolute: an installed prefix must find its libraries from \$ORIGIN"
        fi
      else
        fail "$file" "$kind entry '$entry' is relative to the current directory"
      fi
    done
  done <<<"$paths"
}

for dir in "$@"; do
  [[ -e $dir ]] || { echo "$0: $dir does not exist" >&2; exit 2; }
  # Executables and shared libraries; object files and archives have no run path.
  while IFS= read -r -d '' file; do
    [[ $(head -c 4 "$file" | od -An -c | tr -d ' ') == '177ELF' ]] || continue
    check_file "$file"
  done < <(find "$dir" -type f \( -perm -u+x -o -name '*.so' -o -name '*.so.*' \) -print0)
done

if ((failures > 0)); then
  echo "$0: $failures run path entries that are not safe" >&2
  exit 1
fi
echo "run paths: $checked ELF files checked, none searches the current directory"
