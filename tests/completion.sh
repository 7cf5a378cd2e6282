#!/bin/sh
# The bash completion, sourced in bash and asked for the completions of command lines
# as bash asks (COMP_WORDS, COMP_CWORD, then the function complete -p names), for the
# imagegraft built here: commands, options of each command and file names.
#   completion.sh COMPLETION_FILE COMMAND
set -eu
completion=$1 command=$2
command -v bash >/dev/null || { echo "skipped: bash is not installed"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bin" "$work/tree/images" "$work/tree/models"
ln -s "$command" "$work/bin/imagegraft"
: >"$work/tree/boot.img"
: >"$work/tree/net.dlm"
# Names a completion must give as they are: with a space, and with a "*" that matches others.
mkdir -p "$work/tree/odd"
: >"$work/tree/odd/my model.dlm"
: >"$work/tree/odd/a*b"
: >"$work/tree/odd/ab"

# Each case: the line as typed (the cursor at its end) | the completions, sorted.
cat >"$work/cases" <<'END'
imagegraft |check extract graft help list recover verify
imagegraft gr|graft
imagegraft -|--help --help-all --json --quiet --version --wait -V -h -q
imagegraft -q --wait 2 l|list
imagegraft --wait 0 -q e|extract
imagegraft help |check extract graft list recover verify
imagegraft help ex|extract
imagegraft help list |
imagegraft graft -|--atomic --fill --force --help --help-all --json --output --progress --quiet --section --sync --wait -h -o -q
imagegraft graft --ou|--output
imagegraft graft --output |boot.img images/ models/ net.dlm odd/
imagegraft graft -o new.img b|boot.img
imagegraft check --|--atomic --fill --help --help-all --json --quiet --section --wait
imagegraft list --|--help --help-all --hex --json --quiet --wait
imagegraft extract --|--force --help --help-all --json --length --progress --quiet --section --wait
imagegraft recover --|--discard --help --help-all --json --quiet --wait
imagegraft verify --|--fill --help --help-all --json --quiet --section --wait
imagegraft verify --fill boot.img n|net.dlm
imagegraft verify --section |
imagegraft recover --d|--discard
imagegraft recover --discard b|boot.img
imagegraft -q recover --wait 1 --discard --|--discard --help --help-all --json --quiet --wait
imagegraft recover --discard |boot.img images/ models/ net.dlm odd/
imagegraft graft b|boot.img
imagegraft graft boot.img n|net.dlm
imagegraft -q extract boot.img |boot.img images/ models/ net.dlm odd/
imagegraft list i|images/
imagegraft extract --section |
imagegraft graft --section |
imagegraft check --section = |
imagegraft graft --wait |
imagegraft frob -|
imagegraft list odd/|odd/a*b odd/ab odd/my model.dlm
imagegraft graft boot.img odd/m|odd/my model.dlm
imagegraft --wait = 5 |check extract graft help list recover verify
imagegraft extract --section = |
imagegraft extract --length = |
imagegraft list -- --|
imagegraft -- --|
imagegraft -- l|list
imagegraft extract boot.img -- |boot.img images/ models/ net.dlm odd/
imagegraft list --wait -- --|--help --help-all --hex --json --quiet --wait
END
# (After --, every word is an argument: no option is offered, unless the -- is a value.)
# (Bash gives "--wait=5" as the three words "--wait" "=" "5".)

cd "$work/tree"
PATH="$work/bin:$PATH" bash -c '
  source "$1"
  complete -p imagegraft | grep -q -- "-F _imagegraft" || { echo "complete -p names no function for imagegraft"; exit 1; }
  function=_imagegraft
  failed=0
  while IFS="|" read -r line expected; do
    read -ra COMP_WORDS <<<"$line"
    case $line in *" ") COMP_WORDS+=("") ;; esac
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMP_LINE=$line COMP_POINT=${#line}
    COMPREPLY=()
    "$function" imagegraft "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    shown=()
    for word in "${COMPREPLY[@]}"; do
      [ -d "$word" ] && word=$word/  # as readline shows a folder, with -o filenames
      shown+=("$word")
    done
    got=$(printf "%s\n" "${shown[@]}" | LC_ALL=C sort | tr "\n" " " | sed "s/ *$//")
    if [ "$got" != "$expected" ]; then
      echo "completing \"$line\": got \"$got\", expected \"$expected\""
      failed=1
    fi
  done <"$2"
  exit $failed
' bash "$completion" "$work/cases"
echo "bash completes $(wc -l <"$work/cases") command lines as expected"
