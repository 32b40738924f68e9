#!/usr/bin/env bash
# The bash completion of camdebug, called as bash calls it: COMP_LINE and
# COMP_POINT set for a command line, then _camdebug, then COMPREPLY read.
#
#   tests/completion_test.sh COMPLETION_FILE CAMDEBUG
set -uo pipefail
completion=$1
camdebug=$2
# shellcheck source=../tools/completion/camdebug.bash
source "$completion"

work=$(mktemp -d /tmp/orbcam-completion.XXXXXX)
server=
cleanup() {
  if [[ -n $server ]]; then kill -TERM "$server" 2>/dev/null; wait "$server" 2>/dev/null; fi
  rm -rf "$work"
}
trap cleanup EXIT
export ORBCAM_DEBUG_DIR=$work/sockets ORBCAM_PROPERTIES=

failures=0
# complete LINE: COMPREPLY for LINE with the cursor at its end, one a line,
# sorted.
complete_line() {
  COMP_LINE=$1
  COMP_POINT=${#COMP_LINE}
  read -ra COMP_WORDS <<<"$COMP_LINE"
  COMP_CWORD=${#COMP_WORDS[@]}
  COMPREPLY=()
  _camdebug 2>/dev/null
  ((${#COMPREPLY[@]} == 0)) || printf '%s\n' "${COMPREPLY[@]}" | sort
}
# expect NAME LINE WANTED...: the completion of LINE is exactly WANTED.
expect() {
  local name=$1 line=$2
  shift 2
  local got want
  got=$(complete_line "$line")
  want=$( (($# == 0)) || printf '%s\n' "$@" | sort)
  if [[ $got != "$want" ]]; then
    echo "FAIL $name: completing '$line'"
    echo "  want: $(tr '\n' ' ' <<<"$want")"
    echo "  got:  $(tr '\n' ' ' <<<"$got")"
    failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
}
# expect_has NAME LINE WANTED...: the completion of LINE holds each WANTED.
expect_has() {
  local name=$1 line=$2
  shift 2
  local got word ok=true
  got=$(complete_line "$line")
  for word in "$@"; do grep -qxF -- "$word" <<<"$got" || ok=false; done
  if $ok; then
    echo "ok   $name"
  else
    echo "FAIL $name: completing '$line' gave: $(tr '\n' ' ' <<<"$got")"
    failures=$((failures + 1))
  fi
}

c=$camdebug
# The flags it offers are those of camdebug -h, with -- and the keywords
# that may start a debug command.
mapfile -t usage_flags < <("$camdebug" -h | sed -n 's/^  \(-[A-Za-z]\|--[a-z][a-z-]*\)[ ,].*/\1/p')
expect flags-of-camdebug-h "$c " "${usage_flags[@]}" -- --help --module --pname --qxr
expect flags-after-dash-capital "$c -" -c -h -l -L -m -p -P -S -t -v -w -- --help --json --module --pname --qxr --version
expect one-flag "$c -S" -S
expect keywords "$c --m" --module
expect keywords-after-flags "$c -w 100 --h" --help
expect no-value-completion "$c -w " 
expect_has every-demonstration-module "$c --module " VIVez::v3::IAppStreamManager \
  VIVez::v3::IZslProcessor VIVez::ULog VIVez::v3::IFrameBufferManager debug
expect no-placeholder "$c --module <"
# With colons as word breaks (bash's default), bash replaces only the text
# after the last colon: the candidates are cut there.
COMP_WORDBREAKS=$' \t\n"\'><=;|&(:'
expect module-prefix-with-colons "$c --module VIVez::v3::IZ" IZslProcessor
COMP_WORDBREAKS=$' \t\n"\'><=;|&('
expect module-prefix-whole "$c --module VIVez::v3::IZ" VIVez::v3::IZslProcessor
expect module-after-group "$c --module debug --backtrace --module VIVez::U" VIVez::ULog
expect module-after-dashdash "$c -v 5 -- --module VIVez::U" VIVez::ULog
expect module-only-after-module "$c --help VIVez::U"
expect later-words-start-groups "$c --module debug -" --module
expect later-words-after-dashdash "$c -- --module debug --backtrace -" --module
expect first-word-after-dashdash "$c -- --" --help --module --pname --qxr

touch "$work/libsample.so"
expect library-file "$c -l $work/libsa" "$work/libsample.so"
expect property-file "$c -p $work/libsa" "$work/libsample.so"

# -c: the pids of live servers, from camdebug -P.
"$camdebug" -S > "$work/server.out" 2>/dev/null &
server=$!
for _ in $(seq 100); do [[ -s $work/server.out ]] && break; sleep 0.1; done
[[ -s $work/server.out ]] || { echo "FAIL camdebug -S did not start"; exit 1; }
expect live-pid "$c -c ${server:0:1}" "$server"
expect_has live-pid-or-socket "$c -c " "$server" all
expect socket-file "$c -c $work/sockets/" "$(head -n 1 "$work/server.out")"
expect modules-of-a-remote-command "$c -c $server --module VIVez::v3::IZ" VIVez::v3::IZslProcessor

if ((failures > 0)); then
  echo "$failures completion cases failed"
  exit 1
fi
echo "every completion case passed"
