#!/usr/bin/env bash
# The debug library exports its two entry points, the listing of attachments,
# the catalogue's module names and the type information of the five public interfaces, and nothing else.
set -euo pipefail
lib=$1
expected=$(cat <<'LIST'
VIVez::IDebuggeeManager::get()
initializeDefaultDebuggee(VIVez::IDebuggeeManager*)
VIVez::listAttachedDebuggees()
VIVez::catalogueModuleNames()
typeinfo for VIVez::ICancellable
vtable for VIVez::ICancellable
VIVez::ICancellable::~ICancellable()
typeinfo for VIVez::IDebuggee
typeinfo for VIVez::IDebuggeeCookie
typeinfo for VIVez::IDebuggeeManager
typeinfo for VIVez::IPrinter
vtable for VIVez::IPrinter
VIVez::IPrinter::~IPrinter()
typeinfo name for VIVez::ICancellable
typeinfo name for VIVez::IDebuggee
typeinfo name for VIVez::IDebuggeeCookie
typeinfo name for VIVez::IDebuggeeManager
typeinfo name for VIVez::IPrinter
LIST
)
actual=$(nm -D -C --defined-only "$lib" | awk '$2 != "A" { $1 = ""; $2 = ""; sub(/^  /, ""); print }' \
  | sed 's/@@.*$//; s/\[abi:cxx11\]//' | LC_ALL=C sort -u)
expected=$(LC_ALL=C sort -u <<<"$expected")
if [[ "$actual" != "$expected" ]]; then
  echo "exported symbols of $lib differ:"
  diff <(echo "$expected") <(echo "$actual") || true
  exit 1
fi
echo "exported symbols of $lib: as expected"
