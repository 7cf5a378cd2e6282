#!/bin/sh
# The README's commands that build, demonstrate and install, each run as written from
# the top of a copy of the tree, and each install undone afterwards, however the test
# ends; and the sessions of the README and the man page compared with what they print.
# The commands are the README's own lines: a line that changes there fails here until it
# is changed here too.
#   readme_commands.sh SOURCE_DIR
# The installs need root; without it only the demo and the module compiler run.
set -eu
source=$1
readme=$source/README.md
version=$(sed -n 's/^project(imagegraft VERSION \([0-9.]*\).*/\1/p' "$source/CMakeLists.txt")

# The packages the two commands install, in one list: those of scripts/test, then those
# of scripts/demo it lacks.
packages_of() {
    sed -e ':a' -e '/\\$/N; s/\\\n//; ta' "$1" |
        sed -n 's/^ *scripts\/install-deps \(.*\)$/\1/p' | head -n 1 | sed 's/ *|| exit 1$//; s/  */ /g'
}
packages=
for package in $(packages_of "$source/scripts/test") $(packages_of "$source/scripts/demo"); do
    case " $packages " in *" $package "*) ;; *) packages="${packages:+$packages }$package" ;; esac
done
deps_command="apt-get update && apt-get install -y --no-install-recommends $packages"
demo_command='./scripts/demo'
octave_command="./scripts/package octave && octave-cli --no-history --eval 'pkg install build/imagegraft-$version.tar.gz'"
deb_command="./scripts/package deb && apt install ./build/octave-imagegraft_${version}_amd64.deb ./build/imagegraft_${version}_amd64.deb"
cmake_command='cmake -S . -B build/install -DIMAGEGRAFT_TESTS=OFF -DIMAGEGRAFT_BENCH=OFF && cmake --build build/install -j "$(nproc)" && cmake --install build/install'
mkoctfile_command='CXXFLAGS="-std=c++20 -O2" mkoctfile --mex -I. gateway/gateway.cpp gateway/module.cpp image/*.cpp image/journal/*.cpp -o imagegraft'
for command in "$deps_command" "$demo_command" "$octave_command" "$deb_command" "$cmake_command" "$mkoctfile_command"; do
    grep -qF "    $command" "$readme" || { echo "the README no longer shows: $command"; exit 1; }
done

work=$(mktemp -d)
octave_installed=no deb_installed=no cmake_installed=no
cleanup() {
    cd /
    [ "$octave_installed" = no ] ||
        octave-cli --no-history --no-init-file --eval 'pkg uninstall imagegraft' >/dev/null 2>&1 ||
        echo "pkg uninstall imagegraft failed"
    [ "$deb_installed" = no ] || dpkg -r octave-imagegraft imagegraft >/dev/null ||
        echo "dpkg -r octave-imagegraft imagegraft failed"
    if [ "$cmake_installed" = yes ]; then
        xargs rm -f <"$work/tree/build/install/install_manifest.txt"
        rmdir /usr/local/lib/imagegraft 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT
mkdir "$work/tree"
tar -C "$source" --exclude=./build --exclude=./.git -cf - . | tar -C "$work/tree" -xf -
cd "$work/tree"

# A new Octave session, started outside the tree, grafts with the function it finds.
graft_in_new_session() {
    mkdir -p "$work/sample" && build/demo/testing/make_sample "$work/sample" >/dev/null
    (cd "$work" && octave-cli --no-history --no-init-file --no-window-system --eval "
      $1
      [ok, msg] = imagegraft ('sample/boot.img', 'sample/sample');
      if (! ok) error ('no graft: %s', msg); endif
      printf ('   a new Octave session grafts with %s\n', which ('imagegraft'));
    ")
}

echo "\$ $demo_command"
sh -c "$demo_command" >"$work/demo.log" 2>&1 || { cat "$work/demo.log"; exit 1; }
for line in '>> addpath ("..")' "msg = model file 'large.dlm' is 1200 bytes" \
    'warning: imagegraft: model file' 'boot-copy.img holds the image' \
    'grafted sample.dlm into boot.img: 600 bytes at offset 4120' '"modelSection": 2'; do
    grep -qF "$line" "$work/demo.log" || { cat "$work/demo.log"; echo "the demo did not show: $line"; exit 1; }
done
echo "   the demo ran and showed the graft, the refusals, the listing and the command line"

# The shell sessions of the README and of the man page are what the demo's command line
# printed, line for line: the README's its first lines, the man page's (its EXAMPLES,
# with roff's \- read as -) all of it after the line that sets PATH.
awk '/^\$ export PATH=/ { on = 1 } on && /^$/ { exit } on' "$work/demo.log" >"$work/shell.demo"
awk '/^    \$ export PATH=/ { on = 1 } on && !/^    / { exit } on { print substr($0, 5) }' "$readme" >"$work/shell.readme"
[ -s "$work/shell.readme" ] || { echo "the README shows no shell session"; exit 1; }
head -n "$(wc -l <"$work/shell.readme")" "$work/shell.demo" | diff -u "$work/shell.readme" - ||
    { echo "the README's shell session is not what the demo printed"; exit 1; }
echo "   the README's shell session is what the demo printed"
awk '/^\[EXAMPLES\]/ { on = 1 } on && /^\.nf/ { inside = 1; next } inside && /^\.fi/ { exit }
     inside { print substr($0, 3) }' "$source/man/imagegraft.h2m" | sed 's/\\-/-/g' >"$work/shell.man"
tail -n +2 "$work/shell.demo" | diff -u "$work/shell.man" - ||
    { echo "the man page's session is not what the demo printed"; exit 1; }
echo "   the man page's session is what the demo printed"

# The README's session in Octave, run as written in the demo's sample folder, prints
# what the README shows. Warnings carry no backtrace, as at Octave's prompt.
awk '/^## A first session in Octave/ { on = 1; next } on && /^##/ { exit }
     on && /^    / { print substr($0, 5) }' "$readme" >"$work/session.readme"
grep -q '^>> ' "$work/session.readme" || { echo "the README shows no session in Octave"; exit 1; }
{ echo 'warning ("off", "backtrace");'; sed -n 's/^>> //p' "$work/session.readme"; } >"$work/session.m"
grep -v '^>> ' "$work/session.readme" | grep -v '^\$ ' >"$work/session.expected"
(cd build/demo/sample && octave-cli --no-history --no-init-file --no-window-system "$work/session.m") \
    >"$work/session.out" 2>&1 || { cat "$work/session.out"; echo "the README's session failed"; exit 1; }
diff -u "$work/session.expected" "$work/session.out" ||
    { echo "the README's session in Octave printed otherwise"; exit 1; }
echo "   the README's session in Octave printed what it shows"

echo "\$ $mkoctfile_command"
sh -c "$mkoctfile_command" >"$work/mkoctfile.log" 2>&1 || { cat "$work/mkoctfile.log"; exit 1; }
graft_in_new_session "addpath ('$work/tree');"
rm -f imagegraft.mex ./*.o

# The demo and the module compiler ran; without the installs the test is not whole.
if [ "$(id -u)" -ne 0 ]; then
    echo "skipped: the install commands need root (the demo and the module compiler ran)"
    exit 77
fi
if dpkg-query -W -f='${Status}' imagegraft 2>/dev/null | grep -q 'install ok installed' ||
    dpkg-query -W -f='${Status}' octave-imagegraft 2>/dev/null | grep -q 'install ok installed' ||
    [ -e /usr/local/bin/imagegraft ]; then
    echo "skipped: imagegraft is installed here already, so the install commands did not run"
    exit 77
fi

echo "\$ $deps_command"
sh -c "$deps_command" >"$work/deps.log" 2>&1 || { cat "$work/deps.log"; exit 1; }
echo "   every package the two commands need is installed"

echo "\$ $octave_command"
octave_installed=yes
sh -c "$octave_command" >"$work/octave.log" 2>&1 || { cat "$work/octave.log"; exit 1; }
graft_in_new_session "pkg load imagegraft;"
octave-cli --no-history --no-init-file --eval 'pkg uninstall imagegraft' >/dev/null
octave_installed=no

echo "\$ $deb_command"
deb_installed=yes
sh -c "$deb_command" >"$work/deb.log" 2>&1 || { cat "$work/deb.log"; exit 1; }
graft_in_new_session "pkg load imagegraft;"
[ -x /usr/bin/imagegraft ] || { echo "the Debian package has no command"; exit 1; }
dpkg -r octave-imagegraft imagegraft >/dev/null
deb_installed=no

echo "\$ $cmake_command"
cmake_installed=yes
sh -c "$cmake_command" >"$work/cmake.log" 2>&1 || { cat "$work/cmake.log"; exit 1; }
/usr/local/bin/imagegraft --version
[ -f /usr/local/share/man/man1/imagegraft.1 ] || { echo "no man page installed"; exit 1; }
[ -f /usr/local/share/bash-completion/completions/imagegraft ] || { echo "no bash completion installed"; exit 1; }
graft_in_new_session "addpath ('/usr/local/lib/imagegraft');"
# Installing again puts a new file in place: a session holding the old one keeps it.
before=$(stat -c %i /usr/local/lib/imagegraft/imagegraft.mex)
cmake --install build/install >/dev/null
[ "$(stat -c %i /usr/local/lib/imagegraft/imagegraft.mex)" != "$before" ] ||
    { echo "cmake --install wrote over the installed module in place"; exit 1; }
ls -A /usr/local/lib/imagegraft | grep -q '\.new$' && { echo "the install left a .new file"; exit 1; }
echo "every command ran as the README shows it, and every install was undone"
