#!/usr/bin/env bash
# `make docs-check`: every command that the README and docs/ show runs as
# shown. From the top of the tree, with the build in build/, each document's
# fenced blocks of language `sh` run in order in one shell (set -e), with
# HOME and ORBCAM_DEBUG_DIR in a temporary directory:
#   ```sh             runs
#   ```sh terminal-1  runs in the background, the first terminal of a
#                     two-terminal road, until the document's last block ends
#   ```sh arm64       runs where `make arm64` has built build-arm64 (always
#                     under CI)
# Other blocks (output, C++, CMake) are not run. Also: every relative link
# leads to a file (and to a heading of it, for a #fragment), and the
# README's quick reference names the flags and exit statuses of
# docs/camdebug.md.
set -euo pipefail
cd "$(dirname "$0")/.."
work=$(mktemp -d /tmp/orbcam-docs.XXXXXX)
trap '[[ -n ${KEEP:-} ]] || rm -rf "$work"' EXIT
docs=(README.md docs/*.md)
failures=0
fail() {
  echo "FAIL $*"
  failures=$((failures + 1))
}

# The anchors of a Markdown file's headings, as GitHub makes them.
anchors() {
  awk '/^```/ { fenced = !fenced; next } !fenced && /^#+ / { sub(/^#+ /, ""); print }' "$1" \
    | tr 'A-Z' 'a-z' | sed 's/[^a-z0-9 _-]//g; s/ /-/g'
}

for doc in "${docs[@]}"; do
  dir=$(dirname "$doc")
  while read -r link; do
    target=${link%%#*}
    fragment=
    [[ $link == *"#"* ]] && fragment=${link#*#}
    file=$doc
    [[ -n $target ]] && file=$dir/$target
    if [[ ! -e $file ]]; then
      fail "$doc links to $link: no $file"
    elif [[ -n $fragment && $file == *.md ]] && ! anchors "$file" | grep -qxF "$fragment"; then
      fail "$doc links to $link: $file has no heading #$fragment"
    fi
  done < <(awk '/^```/ { fenced = !fenced; next } !fenced' "$doc" \
    | grep -o '\](\([^)]*\))' | sed 's/^](//; s/)$//' | grep -v '^[a-z]*:' || true)
done

# The README's quick reference and the complete one name the same flags.
table_flags() {
  sed -n "/^$2\$/,/^## /p" "$1" | sed -n 's/^| `\(-[A-Za-z]\|--[a-z][a-z-]*\)[ `].*/\1/p' \
    | sort -u
}
diff <(table_flags README.md "## camdebug, in short") <(table_flags docs/camdebug.md "## OPTIONS") \
  > "$work/flags.diff" || fail "the flags of README.md (-) and docs/camdebug.md (+) differ:" \
  "$(cat "$work/flags.diff")"

table_statuses() {
  sed -n "/^$2\$/,/^## /p" "$1" | sed -n 's/^| \([0-9]\+\) |.*/\1/p' | sort -u
}
diff <(table_statuses README.md "## camdebug, in short") \
  <(table_statuses docs/camdebug.md "## EXIT STATUS") > "$work/statuses.diff" \
  || fail "the exit statuses of README.md (-) and docs/camdebug.md (+) differ:" \
    "$(cat "$work/statuses.diff")"

# Each document's blocks as one script.
mkdir -p "$work/home" "$work/sockets"
for doc in "${docs[@]}"; do
  script=$work/$(basename "$doc" .md).sh
  awk -v doc="$doc" -v work="$work" -v ci="${CI:-}" '
    BEGIN {
      print "set -euo pipefail"
      print "set -m"  # each background block in a process group of its own
      print "background=()"
      print "stop_background() { for pid in \"${background[@]}\"; do kill -TERM -- \"-$pid\" 2>/dev/null || true; wait \"$pid\" 2>/dev/null || true; done; }"
      print "trap stop_background EXIT"
    }
    /^```$/ && fenced { fenced = 0; next }
    fenced { next }
    /^```/ && !block {
      if ($0 ~ /^```sh( |$)/) { block = 1; kind = $2; start = NR; count++; text = "" }
      else fenced = 1
      next
    }
    /^```$/ && block {
      block = 0
      printf "echo \"==> %s:%d\"\n", doc, start
      if (kind == "terminal-1") {
        file = work "/" count "-terminal-1.sh"
        printf "%s", text > file
        close(file)
        printf "bash %s > %s.out 2> %s.err &\nbackground+=($!)\n", file, file, file
        printf "for _ in $(seq 100); do [[ -s %s.out ]] && break; sleep 0.1; done\n", file
        printf "[[ -s %s.out ]] || { echo \"%s:%d printed nothing\"; cat %s.err; exit 1; }\n", \
          file, doc, start, file
      } else if (kind == "arm64") {
        printf "if [[ -d build-arm64 || -n \"%s\" ]]; then\n%selse\necho \"skipped: no build-arm64\"\nfi\n", ci, text
      } else {
        printf "%s", text
      }
      next
    }
    block { text = text $0 "\n" }
  ' "$doc" > "$script"
  grep -q '^echo "==> ' "$script" || continue
  if env HOME="$work/home" ORBCAM_DEBUG_DIR="$work/sockets" ORBCAM_PROPERTIES= \
    bash "$script" > "$work/log" 2>&1 < /dev/null; then
    echo "ok   $doc: $(grep -c '^echo "==> ' "$script") blocks ran"
  else
    tail -n 40 "$work/log"
    fail "$doc: a block failed (its output above, after the last ==>)"
  fi
done

if ((failures > 0)); then
  echo "$failures docs checks failed"
  exit 1
fi
echo "every command of the docs ran; every link leads somewhere"
