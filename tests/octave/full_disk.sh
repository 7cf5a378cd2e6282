#!/bin/sh
# In Octave, a graft whose write hits a full disk is seen as ok false with a message.
#   full_disk.sh OCTAVE_CLI MODULE_DIR MAKE_SAMPLE
# Needs root to mount a small tmpfs; exits 77 (skipped) without.
set -eu
octave=$1 module=$2 make_sample=$3

if [ "$(id -u)" -ne 0 ]; then
    echo "skipped: mounting a small tmpfs needs root"
    exit 77
fi
work=$(mktemp -d)
trap 'umount "$work/disk" 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir "$work/disk"
if ! mount -t tmpfs -o size=64k tmpfs "$work/disk"; then
    echo "skipped: cannot mount a tmpfs here"
    exit 77
fi
"$make_sample" --hole "$work/disk" >/dev/null
cp "$work/disk/sample.dlm" "$work/sample.dlm"
cp "$work/disk/boot.img" "$work/before.img"
dd if=/dev/zero of="$work/disk/fill" bs=4k 2>/dev/null || true

"$octave" --no-history --no-init-file --no-window-system --eval "
  warning ('off', 'Octave:shadowed-function');
  addpath ('$module');
  [ok, msg] = imagegraft ('$work/disk/boot.img', '$work/sample');
  printf ('ok = %d, msg = %s\n', ok, msg);
  exit (double (ok || isempty (strfind (msg, \"may be partly written\"))));
" || { echo "the failed write was not reported as a refusal"; exit 1; }
cmp "$work/before.img" "$work/disk/boot.img"
echo "1 passed, 0 failed"
