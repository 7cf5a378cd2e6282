#!/bin/sh
# Runs a test that installs into the system in a mount namespace of its own, over a
# throwaway overlay of every tree an install writes to (/usr, /etc, /var, /opt, the
# home folder and /tmp): whatever it installs vanishes with the namespace, however the
# test ends, killed included, and the system itself is never changed.
#   isolated.sh COMMAND [ARGUMENT...]
# Without root, where no such namespace can be made, the command runs as it is: it then
# installs nothing (the tests skip their installs).
set -eu
if [ "$(id -u)" -ne 0 ]; then exec "$@"; fi
if [ -z "${IMAGEGRAFT_ISOLATED:-}" ]; then
    # Where no private mount namespace can be made (a chroot whose root is no mount
    # point), the test does not run: run without one, it would change the system.
    if ! unshare --mount --propagation private true 2>/dev/null; then
        echo "skipped: no private mount namespace can be made here, so nothing is installed"
        exit 77
    fi
    IMAGEGRAFT_ISOLATED=1 exec unshare --mount --propagation private "$0" "$@"
fi
# The overlays' upper layers live in memory, on /mnt of this namespace only.
mount -t tmpfs imagegraft-layers /mnt
for tree in /usr /etc /var /opt "${HOME:-/root}" /tmp; do
    [ -d "$tree" ] || continue
    layer=/mnt/$(printf '%s' "$tree" | tr / _)
    [ ! -e "$layer.up" ] || continue  # the home folder may be one of the others
    mkdir "$layer.up" "$layer.work"
    mount -t overlay imagegraft-overlay -o "lowerdir=$tree,upperdir=$layer.up,workdir=$layer.work" "$tree"
done
exec "$@"
