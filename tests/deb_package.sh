#!/bin/sh
# The Debian package as a user installs it: made with scripts/package, installed with
# dpkg -i, used from a new Octave session started outside the build tree (no addpath,
# no pkg load) and from the installed command, then removed with dpkg -r, whatever
# failed on the way, leaving the system as it was.
#   deb_package.sh SOURCE_DIR MAKE_SAMPLE
# Needs root; exits 77 (skipped) without.
set -eu
source=$1 make_sample=$2

if [ "$(id -u)" -ne 0 ]; then
    echo "skipped: installing a Debian package needs root"
    exit 77
fi
if dpkg-query -W -f='${Status}' imagegraft 2>/dev/null | grep -q 'install ok installed'; then
    echo "skipped: a Debian package imagegraft is installed already, and is left alone"
    exit 77
fi

work=$(mktemp -d)
installed=no
cleanup() {
    [ "$installed" = no ] || dpkg -r imagegraft >/dev/null || echo "dpkg -r imagegraft failed"
    rm -rf "$work"
}
trap cleanup EXIT

"$source/scripts/package" deb "$work" >/dev/null
deb=$(ls "$work"/imagegraft_*_amd64.deb)
installed=yes
dpkg -i "$deb" >/dev/null
mkdir "$work/sample"
"$make_sample" "$work/sample" >/dev/null
cp "$work/sample/boot.img" "$work/before.img"

cd "$work/sample"
octave-cli --no-history --no-init-file --no-window-system --eval "
  [ok, msg] = imagegraft ('boot.img', 'sample');
  if (! ok) error ('the installed module did not graft: %s', msg); endif
  where = which ('imagegraft');
  if (isempty (strfind (where, '$(octave-config --oct-site-dir)')))
    error ('imagegraft comes from %s, not from the package', where);
  endif
  if (isempty (strfind (evalc ('help imagegraft_sections'), 'boot image')))
    error ('help imagegraft_sections shows no help');
  endif
  s = imagegraft_sections ('boot.img');
  printf ('octave: grafted; imagegraft_sections lists %d sections\n', numel (s));
" >"$work/octave.out" 2>"$work/octave.err" || { cat "$work/octave.out" "$work/octave.err"; exit 1; }
cat "$work/octave.out"
if [ -s "$work/octave.err" ]; then
    echo "the installed module printed on standard error:"
    cat "$work/octave.err"
    exit 1
fi
cmp -s "$work/before.img" boot.img && { echo "the image was not grafted"; exit 1; }

/usr/bin/imagegraft check boot.img sample.dlm
/usr/bin/imagegraft list boot.img >/dev/null
[ -f /usr/share/man/man1/imagegraft.1 ] || { echo "no man page installed"; exit 1; }

installed=no
dpkg -r imagegraft >/dev/null
for file in /usr/bin/imagegraft /usr/share/man/man1/imagegraft.1 \
    "$(octave-config --oct-site-dir)/imagegraft.mex" "$(octave-config --oct-site-dir)/imagegraft.m"; do
    [ ! -e "$file" ] || { echo "dpkg -r left $file"; exit 1; }
done
echo "the package installed, grafted in a new Octave session and from the command, and was removed"
