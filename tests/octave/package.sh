#!/bin/sh
# The Octave package as a user installs it: made with scripts/package, installed with
# pkg install into a scratch prefix, loaded, used for a graft, found by lookfor, checked
# with pkg test and uninstalled, leaving Octave's own package lists as they were.
#   package.sh OCTAVE_CLI SOURCE_DIR MAKE_SAMPLE
set -eu
octave=$1 source=$2 make_sample=$3

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$source/scripts/package" octave "$work" >/dev/null
tarball=$(ls "$work"/imagegraft-*.tar.gz)
mkdir "$work/sample"
"$make_sample" "$work/sample" >/dev/null
cp "$work/sample/boot.img" "$work/before.img"

cd "$work"
"$octave" --no-history --no-init-file --no-window-system --eval "
  pkg prefix '$work/packages' '$work/packages';
  pkg local_list '$work/packages.list';
  pkg install -local '$tarball';
  pkg load imagegraft;
  [ok, msg] = imagegraft ('$work/sample/boot.img', '$work/sample/sample');
  if (! ok) error ('the installed package did not graft: %s', msg); endif
  s = imagegraft_sections ('$work/sample/boot.img');
  if (! s(3).isModelSection) error ('imagegraft_sections from the package is wrong'); endif
  if (isempty (strfind (evalc ('help imagegraft'), 'boot image')))
    error ('help imagegraft shows no help from the package');
  endif
  names = {'imagegraft', 'imagegraft_atomic', 'imagegraft_check', 'imagegraft_extract', 'imagegraft_sections'};
  for word = {'imagegraft', 'graft'}
    missing = setdiff (names, lookfor (word{1}));
    if (! isempty (missing))
      error ('lookfor %s in the package does not find %s', word{1}, strjoin (missing, ', '));
    endif
  endfor
  pkg test imagegraft;
  pkg unload imagegraft;
  pkg uninstall -local imagegraft;
  if (! isempty (pkg ('list'))) error ('the package is still listed after pkg uninstall'); endif
" >"$work/octave.log" 2>&1 || { cat "$work/octave.log"; exit 1; }
cat "$work/octave.log"

# pkg test ends with its summary; every test must have passed.
grep -Eq '^ *PASS +[1-9][0-9]*$' "$work/octave.log" || { echo "pkg test ran no test"; exit 1; }
if grep -Eq '^ *FAIL +[1-9][0-9]*$' "$work/octave.log"; then
    echo "pkg test reports failures (log: fntests.log in the scratch folder)"
    cat "$work/fntests.log"
    exit 1
fi
cmp -s "$work/before.img" "$work/sample/boot.img" && { echo "the image was not grafted"; exit 1; }
[ ! -d "$work/packages/imagegraft-"* ] || { echo "pkg uninstall left the package folder"; exit 1; }
echo "the package installed, grafted, passed pkg test and uninstalled"
