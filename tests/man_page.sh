#!/bin/sh
# The man page as man shows it: its OPTIONS section holds every option of the command's
# --help-all, each command's options under a heading of their own, and nothing that is
# no option's (the exit status and what a graft does are said in DESCRIPTION and EXIT
# STATUS), nor a parser's own words.
#   man_page.sh PAGE COMMAND
set -eu
page=$1 command=$2
command -v man >/dev/null || { echo "skipped: man is not installed (Debian package man-db)"; exit 77; }
[ -f "$page" ] || { echo "skipped: no man page was made (help2man is not installed)"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
MANWIDTH=80 man -l "$page" 2>/dev/null | col -b >"$work/page"
sed -n '/^OPTIONS$/,/^[A-Z][A-Z ]*$/p' "$work/page" | sed '$d' >"$work/options"
[ -s "$work/options" ] || { echo "the page has no OPTIONS section"; exit 1; }
failed=0
for option in $("$command" --help-all | sed -n 's/^  \{1,6\}\(-[a-zA-Z], \)\{0,1\}\(--[a-z-]*\).*/\2/p' | sort -u); do
    grep -q -- "^       \(-[a-zA-Z], \)\{0,1\}$option\b" "$work/options" ||
        { echo "OPTIONS lacks $option"; failed=1; }
done
for name in graft check verify recover list extract; do
    grep -q "^   Options of $name " "$work/options" || { echo "OPTIONS has no heading for $name"; failed=1; }
done
for said in "Exit  *status" "A  *graft  *overwrites" "REQUIRED" "Excludes" "TEXT" "Needs:"; do
    grep -q -- "$said" "$work/options" && { echo "OPTIONS says \"$said\":"; grep -- "$said" "$work/options"; failed=1; }
done
sed -n '/^DESCRIPTION$/,/^[A-Z][A-Z ]*$/p' "$work/page" | grep -q "^       Exit  *status: 0 when" ||
    { echo "DESCRIPTION does not say the exit status"; failed=1; }
[ "$failed" = 0 ] && echo "the man page's OPTIONS section holds every option, and only options"
exit "$failed"
