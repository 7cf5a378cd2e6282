#!/bin/sh
# The Debian packages as a user installs them: made with scripts/package, installed
# with dpkg -i, used from a new Octave session started outside the build tree (pkg
# list shows the Octave package, pkg load loads it) and from the installed command,
# then each removed with dpkg -r on its own, whatever failed on the way, leaving the
# system as it was.
#   deb_package.sh SOURCE_DIR MAKE_SAMPLE
# Needs root; exits 77 (skipped) without.
set -eu
source=$1 make_sample=$2

if [ "$(id -u)" -ne 0 ]; then
    echo "skipped: installing a Debian package needs root"
    exit 77
fi
for package in octave-imagegraft imagegraft; do
    if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
        echo "skipped: the Debian package $package is installed already, and is left alone"
        exit 77
    fi
done

work=$(mktemp -d)
installed=
cleanup() {
    [ -z "$installed" ] || dpkg -r $installed >/dev/null || echo "dpkg -r $installed failed"
    rm -rf "$work"
}
trap cleanup EXIT

# Built with the job count DEB_BUILD_OPTIONS gives, as debhelper takes it.
DEB_BUILD_OPTIONS=parallel=2 "$source/scripts/package" deb "$work" >/dev/null
grep -q -- '^cmake --build .* -j2$' "$work/deb.log" ||
    { echo "the command was not built with the 2 jobs of DEB_BUILD_OPTIONS=parallel=2"; exit 1; }
jobs=$(IMAGEGRAFT_JOBS=2 make -s -f "$source/packaging/octave/Makefile" -f - shown <<'END'
shown: ; @echo $(filter -j%,$(MAKEFLAGS))
END
)
[ "$jobs" = "-j2" ] || { echo "the Octave package's Makefile takes $jobs, not the -j2 it is given"; exit 1; }

# The command's package: the command, linked against the shared C++ runtime that it
# depends on, its man page and its bash completion.
dpkg-deb -c "$work"/imagegraft_[0-9]*.deb | awk '{ print $6 }' | grep -v '/$' | sort >"$work/command.files"
cat >"$work/command.expected" <<'END'
./usr/bin/imagegraft
./usr/share/bash-completion/completions/imagegraft
./usr/share/doc/imagegraft/changelog.gz
./usr/share/doc/imagegraft/copyright
./usr/share/man/man1/imagegraft.1.gz
END
diff -u "$work/command.expected" "$work/command.files" || { echo "the command's package holds otherwise"; exit 1; }
dpkg-deb -x "$work"/imagegraft_[0-9]*.deb "$work/command"
for library in libstdc++.so.6 libgcc_s.so.1; do
    readelf -d "$work/command/usr/bin/imagegraft" | grep -qF "Shared library: [$library]" ||
        { echo "/usr/bin/imagegraft is not linked against $library"; exit 1; }
done
dpkg-deb -f "$work"/imagegraft_[0-9]*.deb Depends | grep -q 'libstdc++6' ||
    { echo "the command's package does not depend on libstdc++6"; exit 1; }
# The Octave package: each help file in the folder of its module, under /usr/lib, where
# Octave finds the module first and reads the help beside it; none under /usr/share.
dpkg-deb -c "$work"/octave-imagegraft_[0-9]*.deb | awk '{ print $6 }' >"$work/octave.files"
for name in imagegraft imagegraft_sections imagegraft_check imagegraft_extract imagegraft_atomic; do
    module=$(grep "^\./usr/lib/[^/]*/octave/packages/imagegraft-[^/]*/[^/]*/$name\.mex\$" "$work/octave.files") ||
        { echo "the Octave package has no $name.mex under /usr/lib/TRIPLET/octave/packages"; exit 1; }
    grep -qxF "${module%.mex}.m" "$work/octave.files" || { echo "$name.m is not beside $module"; exit 1; }
    [ "$(grep -c "/$name\.m\$" "$work/octave.files")" -eq 1 ] || { echo "$name.m is in another folder too"; exit 1; }
done
# The source package and the debug symbols come beside the two packages, and lintian
# finds nothing to warn of in any of them.
for made in imagegraft_*.dsc imagegraft_*.tar.xz imagegraft-dbgsym_*.deb octave-imagegraft-dbgsym_*.deb; do
    ls "$work"/$made >/dev/null 2>&1 || { echo "scripts/package deb made no $made"; exit 1; }
done
if command -v lintian >/dev/null; then
    lintian --pedantic --tag-display-limit 0 "$work"/imagegraft_*.changes >"$work/lintian.out" 2>&1 || true
    if grep -E '^(E|W): ' "$work/lintian.out"; then echo "lintian warns of the packages"; exit 1; fi
    echo "lintian --pedantic: no error or warning"
fi
installed="octave-imagegraft imagegraft"
dpkg -i "$work"/octave-imagegraft_[0-9]*.deb "$work"/imagegraft_[0-9]*.deb >/dev/null
# The packages' own autopkgtest, on the installed packages.
mkdir "$work/autopkgtest"
AUTOPKGTEST_TMP="$work/autopkgtest" "$source/packaging/debian/tests/graft" >"$work/autopkgtest.log" 2>&1 ||
    { cat "$work/autopkgtest.log"; echo "the autopkgtest failed"; exit 1; }
echo "autopkgtest: $(tail -n 1 "$work/autopkgtest.log")"
mkdir "$work/sample"
"$make_sample" "$work/sample" >/dev/null
cp "$work/sample/boot.img" "$work/before.img"

cd "$work/sample"
octave-cli --no-history --no-init-file --no-window-system --eval "
  [~, system_packages] = pkg ('list');
  if (! any (cellfun (@(p) strcmp (p.name, 'imagegraft'), system_packages)))
    error ('pkg list does not show imagegraft');
  endif
  pkg load imagegraft
  [ok, msg] = imagegraft ('boot.img', 'sample');
  if (! ok) error ('the installed module did not graft: %s', msg); endif
  where = which ('imagegraft');
  if (isempty (strfind (where, '/octave/packages/imagegraft-')) || isempty (regexp (where, '/imagegraft\.mex$')))
    error ('imagegraft comes from %s, not from the module of the package', where);
  endif
  if (isempty (regexp (evalc ('help imagegraft'), '^ -- .*imagegraft \(', 'lineanchors')))
    error ('help imagegraft shows no help');
  endif
  for name = {'imagegraft_sections', 'imagegraft_check', 'imagegraft_extract', 'imagegraft_atomic'}
    if (isempty (regexp (evalc (['help ' name{1}]), ['^ -- .*' name{1} ' \('], 'lineanchors')))
      error ('help %s shows no help', name{1});
    endif
  endfor
  s = imagegraft_sections ('boot.img');
  printf ('octave: pkg load imagegraft; grafted; imagegraft_sections lists %d sections\n', numel (s));
" >"$work/octave.out" 2>"$work/octave.err" || { cat "$work/octave.out" "$work/octave.err"; exit 1; }
cat "$work/octave.out"
if [ -s "$work/octave.err" ]; then
    echo "the installed module printed on standard error:"
    cat "$work/octave.err"
    exit 1
fi
cmp -s "$work/before.img" boot.img && { echo "the image was not grafted"; exit 1; }

/usr/bin/imagegraft check boot.img sample.dlm
# bash-completion loads the installed completion when imagegraft is first completed.
if [ -f /usr/share/bash-completion/bash_completion ]; then
    bash -c '. /usr/share/bash-completion/bash_completion && _completion_loader imagegraft; complete -p imagegraft' |
        grep -q -- '-F _imagegraft' || { echo "bash-completion does not load the installed completion"; exit 1; }
fi
/usr/bin/imagegraft list boot.img >/dev/null
[ -f /usr/share/man/man1/imagegraft.1.gz ] || { echo "no man page installed"; exit 1; }

# Each package goes on its own, and takes everything of its own with it.
dpkg -r imagegraft >/dev/null
installed="octave-imagegraft"
for file in /usr/bin/imagegraft /usr/share/man/man1/imagegraft.1.gz; do
    [ ! -e "$file" ] || { echo "dpkg -r imagegraft left $file"; exit 1; }
done
octave-cli --no-history --no-init-file --eval "pkg load imagegraft; imagegraft_sections ('boot.img');" ||
    { echo "the Octave package stopped working when the command was removed"; exit 1; }
dpkg -r octave-imagegraft >/dev/null
installed=
for dir in /usr/share/octave/packages/imagegraft-* /usr/lib/*/octave/packages/imagegraft-*; do
    [ ! -e "$dir" ] || { echo "dpkg -r octave-imagegraft left $dir"; exit 1; }
done
octave-cli --no-history --no-init-file --eval "
  [~, system_packages] = pkg ('list');
  if (any (cellfun (@(p) strcmp (p.name, 'imagegraft'), system_packages)))
    error ('pkg list still shows imagegraft');
  endif"
echo "both packages installed, grafted in a new Octave session after pkg load and from the command, and were removed one by one"
