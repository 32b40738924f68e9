#!/usr/bin/env bash
# camdebug's manual page and its reference say what camdebug -h says: the
# page renders with `man -l` without a warning, and the flag table and the
# exit-status table of docs/camdebug.md (the page's source) hold exactly the
# flags and the exit statuses of camdebug -h, all of them on the page.
#
#   tests/man_page_test.sh PAGE REFERENCE CAMDEBUG
# ORBCAM_EMULATOR, when set, is the command that runs CAMDEBUG.
set -euo pipefail
page=$1
reference=$2
camdebug=$3
work=$(mktemp -d /tmp/orbcam-man.XXXXXX)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL $*"
  failures=$((failures + 1))
}

# The page, as a reader sees it.
MANWIDTH=100 man --warnings -l "$page" > "$work/page.txt" 2> "$work/warnings.txt" \
  || fail "man -l $page failed"
[[ -s $work/warnings.txt ]] && fail "man -l $page warns: $(cat "$work/warnings.txt")"
for section in NAME SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS" MESSAGES ENVIRONMENT FILES \
  EXAMPLES "SEE ALSO"; do
  grep -qx "$section" "$work/page.txt" || fail "the page has no section $section"
done
grep -qE '^ +camdebug +- ' "$work/page.txt" || fail "the page's NAME line is not 'camdebug - ...'"

# camdebug -h: its flags (the lines "  -X ..." or "  --long ...") and its
# exit statuses (the
# paragraph "Exit status: 0 ...; 1 ...").
# shellcheck disable=SC2086
${ORBCAM_EMULATOR:-} "$camdebug" -h > "$work/usage.txt"
sed -n 's/^  \(-[A-Za-z]\|--[a-z][a-z-]*\)[ ,].*/\1/p' "$work/usage.txt" | sort -u > "$work/usage-flags"
sed -n '/^Exit status:/,/^$/p' "$work/usage.txt" | tr '\n' ' ' \
  | grep -o '\(:\|;\) [0-9]\+ ' | tr -dc '0-9\n ' | tr -s ' ' '\n' | sed '/^$/d' \
  | sort -u > "$work/usage-statuses"
[[ -s $work/usage-flags && -s $work/usage-statuses ]] || fail "camdebug -h names no flag or status"

# The reference: the rows of its tables under "## OPTIONS" and "## EXIT STATUS".
table_rows() {
  sed -n "/^## $1\$/,/^## /p" "$reference" | grep '^| '
}
table_rows OPTIONS | sed -n 's/^| `\(-[A-Za-z]\|--[a-z][a-z-]*\)[ `].*/\1/p' | sort -u \
  > "$work/doc-flags"
table_rows "EXIT STATUS" | sed -n 's/^| \([0-9]\+\) |.*/\1/p' | sort -u > "$work/doc-statuses"
diff -u "$work/usage-flags" "$work/doc-flags" > "$work/flags.diff" \
  || fail "the flags of camdebug -h (-) and docs/camdebug.md (+) differ: $(cat "$work/flags.diff")"
diff -u "$work/usage-statuses" "$work/doc-statuses" > "$work/statuses.diff" \
  || fail "the exit statuses of camdebug -h (-) and docs/camdebug.md (+) differ:" \
    "$(cat "$work/statuses.diff")"

# Every flag and every status on the rendered page, in its section.
sed -n '/^OPTIONS$/,/^[A-Z][A-Z ]*$/p' "$work/page.txt" > "$work/page-options"
while read -r flag; do
  grep -qe "${flag}\b" "$work/page-options" || fail "the page's OPTIONS have no $flag"
done < "$work/usage-flags"
sed -n '/^EXIT STATUS$/,/^MESSAGES$/p' "$work/page.txt" > "$work/page-statuses"
while read -r status; do
  grep -qE "(^|[^0-9])${status}([^0-9]|$)" "$work/page-statuses" \
    || fail "the page's EXIT STATUS has no $status"
done < "$work/usage-statuses"

if ((failures > 0)); then
  echo "$failures manual page checks failed"
  exit 1
fi
echo "the manual page renders and documents $(wc -l < "$work/usage-flags") flags and" \
  "$(wc -l < "$work/usage-statuses") exit statuses, as camdebug -h does"
