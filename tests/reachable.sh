#!/bin/bash
# Runs a command, as root, where every user may reach FOLDER by its own path: each
# folder on the way to it, and FOLDER itself, that others may not pass through (a home
# folder of mode 0700, a folder from mktemp -d) is covered, in a mount namespace of the
# command's own, by a folder in memory that others may pass through and that holds
# what it held, each entry bound to it as it is. Paths built into the tests stay
# true, nothing is copied, and no mode on disk changes: the namespace and what it
# covers vanish with the command, however it ends.
#   reachable.sh FOLDER COMMAND [ARGUMENT...]
# With every folder on the way open already, the command runs as it is. Where one is
# closed and no mount namespace can be made, it says so and exits 125.
set -euo pipefail
folder=$(realpath -e "$1")
shift

# The folders from / down to FOLDER that others may not pass through.
closed=() path=
IFS=/ read -r -a parts <<<"${folder#/}"
for part in "${parts[@]}"; do
    path=$path/$part
    [ -n "$(find "$path" -maxdepth 0 -perm -o=x)" ] || closed+=("$path")
done
[ "${#closed[@]}" -gt 0 ] || exec "$@"

if [ -z "${IMAGEGRAFT_REACHABLE:-}" ]; then
    if ! unshare --mount --propagation private true 2>/dev/null; then
        echo "reachable.sh: ${closed[0]} is closed to others, and no private mount namespace can be made here" >&2
        exit 125
    fi
    IMAGEGRAFT_REACHABLE=1 exec unshare --mount --propagation private "$0" "$folder" "$@"
fi
unset IMAGEGRAFT_REACHABLE

# Opens a closed folder: what it holds is read through a descriptor taken before a
# folder in memory (mode 0755) covers it, and each entry is bound back in its place.
# Covered from the top down, a closed folder below one opened is reached by its bind.
open_folder() {
    local covered=$1 name
    exec 3<"$covered"
    mount -t tmpfs -o mode=0755 imagegraft-reachable "$covered"
    while IFS= read -r -d '' name; do
        local entry=/proc/self/fd/3/$name
        if [ -L "$entry" ]; then
            ln -s "$(readlink "$entry")" "$covered/$name"
        elif [ -d "$entry" ]; then
            mkdir "$covered/$name" && mount --no-canonicalize --bind "$entry" "$covered/$name"
        else
            : >"$covered/$name" && mount --no-canonicalize --bind "$entry" "$covered/$name"
        fi
    done < <(find /proc/self/fd/3/ -mindepth 1 -maxdepth 1 -printf '%f\0')
    exec 3<&-
}
for path in "${closed[@]}"; do open_folder "$path"; done
# The folder this runs in is found again by its path, through what now covers it, so
# that relative paths are open to others too.
cd "$PWD"
exec "$@"
