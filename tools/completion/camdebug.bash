# bash completion for camdebug.
#
# Completes camdebug's own flags; a file after -l and -p; after -c the pids of
# the live processes with a debug endpoint (camdebug -P) and socket files;
# the debug command's keywords; and after --module the catalogued module
# names (the rows of camdebug --help). It asks the camdebug on the command
# line, so a build tree's camdebug and an installed one complete alike.
#
# Installed as share/bash-completion/completions/camdebug, where
# bash-completion loads it on first use; or `source` it.

# The words of the command line up to the cursor, split at blanks only:
# module names hold colons, which bash's own word splitting cuts.
_camdebug_words() {
  local line=${COMP_LINE:0:COMP_POINT}
  read -ra _camdebug_line <<<"$line"
  [[ $line =~ [[:space:]]$ || ${#_camdebug_line[@]} -eq 0 ]] && _camdebug_line+=("")
}

# COMPREPLY from the candidates in $1 that start with $2, each cut at the last
# colon of $2 when bash treats colons as word breaks (it then replaces only
# the text after that colon).
_camdebug_reply() {
  local candidates=$1 cur=$2 candidate
  COMPREPLY=()
  while IFS= read -r candidate; do
    [[ -n $candidate && $candidate == "$cur"* ]] || continue
    if [[ $cur == *:* && $COMP_WORDBREAKS == *:* ]]; then
      candidate=${candidate#"${cur%"${cur##*:}"}"}
    fi
    COMPREPLY+=("$candidate")
  done <<<"$candidates"
}

_camdebug() {
  local _camdebug_line
  _camdebug_words
  local -a words=("${_camdebug_line[@]}")
  local cword=$((${#words[@]} - 1))
  local cur=${words[cword]} prev=""
  ((cword > 0)) && prev=${words[cword - 1]}
  local program=${words[0]}
  [[ $program == "~/"* ]] && program=$HOME/${program#"~/"}

  local keywords=$'--help\n--module\n--pname\n--qxr'
  # Where the cursor is: among camdebug's flags, or in the debug command,
  # which starts at the first word that is not a flag, or after --.
  local i in_command=false
  for ((i = 1; i < cword; i++)); do
    case ${words[i]} in
      -l | -t | -v | -m | -w | -p | -c) ((i++)) ;;
      -h | -L | -P | -S | --json | --version) ;;
      --) in_command=true; ((i++)); break ;;
      *) in_command=true; break ;;
    esac
  done
  # The command's first word: any keyword; later ones only start a new
  # --module group (the others stand only first).
  ((i < cword)) && keywords=--module

  if ! $in_command; then
    case $prev in
      -l | -p)
        compopt -o filenames 2>/dev/null
        mapfile -t COMPREPLY < <(compgen -f -- "$cur")
        return 0
        ;;
      -c)
        local pids
        pids=$("$program" -P 2>/dev/null | awk '{ print $1 }')$'\nall'
        _camdebug_reply "$pids" "$cur"
        if [[ -z $cur || $cur == */* || $cur == .* ]]; then
          compopt -o filenames 2>/dev/null
          mapfile -t -O "${#COMPREPLY[@]}" COMPREPLY < <(compgen -f -- "$cur")
        fi
        return 0
        ;;
      -t | -v | -m | -w) COMPREPLY=(); return 0 ;;
    esac
    _camdebug_reply $'-c\n-h\n-l\n-L\n-m\n-p\n-P\n-S\n-t\n-v\n-w\n--json\n--version\n--\n'"$keywords" "$cur"
    return 0
  fi

  if [[ $prev == --module ]]; then
    local modules
    modules=$("$program" --help 2>/dev/null \
      | sed -n 's/^[[:space:]]*--module \([^[:space:]<][^[:space:]]*\).*/\1/p')
    _camdebug_reply "$modules" "$cur"
    return 0
  fi
  _camdebug_reply "$keywords" "$cur"
}

complete -F _camdebug camdebug
