#!/bin/sh
# scripts/install-deps for a user who is neither root nor has sudo: it names the
# missing packages and the command that installs them as root, the very one it would
# run itself, and fails; with nothing missing it does nothing and succeeds.
#   install_deps.sh SOURCE_DIR
set -eu
source=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The user nobody runs a copy, which it can reach wherever the tree lies.
chmod 755 "$work"
cp "$source/scripts/install-deps" "$work/install-deps"
# A PATH with no sudo on it, only what the script needs.
mkdir "$work/bin"
for tool in bash env dpkg-query grep id; do ln -s "$(command -v "$tool")" "$work/bin/$tool"; done
as_user() {
    if [ "$(id -u)" -eq 0 ]; then
        setpriv --reuid=65534 --regid=65534 --clear-groups env PATH="$work/bin" "$@"
    else
        env PATH="$work/bin" "$@"
    fi
}
status=0
as_user "$work/install-deps" bash imagegraft-no-such-package 2>"$work/err" || status=$?
[ "$status" -eq 1 ] || { echo "install-deps exited $status, not 1"; cat "$work/err"; exit 1; }
cat >"$work/expected" <<'END'
imagegraft: these Debian packages are missing: imagegraft-no-such-package
imagegraft: install them as root with: apt-get update && apt-get install --no-install-recommends imagegraft-no-such-package
END
diff -u "$work/expected" "$work/err" || { echo "install-deps said otherwise"; exit 1; }
as_user "$work/install-deps" bash 2>"$work/err" || { echo "install-deps failed with nothing missing"; exit 1; }
[ ! -s "$work/err" ] || { cat "$work/err"; echo "install-deps said something with nothing missing"; exit 1; }
echo "install-deps names the missing packages and the command for root"
