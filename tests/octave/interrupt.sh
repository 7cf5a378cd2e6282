#!/bin/sh
# In Octave, Ctrl-C (SIGINT) stops a graft, an atomic graft, a check, a verify, an
# extract and a listing that wait for the image's lock within a moment, not after the 5 s wait:
# nothing is written or left behind, the module says so, and the call ends in Octave's
# own interrupt, with none of its outputs assigned, as the statement would be shown.
#   interrupt.sh OCTAVE_CLI MODULE_DIR MAKE_SAMPLE
set -eu
octave=$1 module=$2 make_sample=$3

work=$(mktemp -d)
holder=
trap '[ -z "$holder" ] || kill "$holder" 2>/dev/null; rm -rf "$work"' EXIT
"$make_sample" "$work" >/dev/null
cp "$work/boot.img" "$work/before.img"
# The holder becomes the sleep itself, so that the trap ends it, and its output goes
# nowhere, so that the test ends when the script does.
(flock -x 9 && exec sleep 60) 9<"$work/boot.img" >/dev/null 2>&1 &
holder=$!
sleep 0.2

for call in "imagegraft ('$work/boot.img', '$work/sample')" \
    "[ok, msg, id] = imagegraft ('$work/boot.img', '$work/sample')" \
    "[ok, msg, id] = imagegraft_check ('$work/boot.img', '$work/sample')" \
    "[ok, msg, id] = imagegraft_check ('$work/boot.img', '$work/sample', 'verify')" \
    "[ok, msg, id] = imagegraft_atomic ('$work/boot.img', '$work/sample')" \
    "[ok, msg, id] = imagegraft_extract ('$work/boot.img', '$work/out.dlm')" \
    "[s, info] = imagegraft_sections ('$work/boot.img')"; do
    start=$(date +%s%N)
    "$octave" --no-history --no-init-file --no-window-system --eval "
      warning ('off', 'Octave:shadowed-function');
      addpath ('$module');
      unwind_protect
        $call
        disp ('the call went on past the interrupt');
      unwind_protect_cleanup
        printf ('variables after the call: [%s]\\n', strjoin (who ()', ' '));
      end_unwind_protect
    " >"$work/log" 2>&1 &
    octave_pid=$!
    sleep 1
    kill -INT "$octave_pid"
    wait "$octave_pid" || true
    elapsed=$(( ($(date +%s%N) - start) / 1000000 ))
    cat "$work/log"
    if [ "$elapsed" -ge 3500 ]; then
        echo "$call: an interrupt after 1 s ended it only after $elapsed ms"; exit 1
    fi
    grep -q "stopped on request; nothing was written" "$work/log" ||
        { echo "$call: the module did not say it stopped"; exit 1; }
    if grep -q "went on past the interrupt" "$work/log"; then
        echo "$call: Octave did not handle its interrupt"; exit 1
    fi
    grep -qx 'variables after the call: \[\]' "$work/log" ||
        { echo "$call: outputs were assigned despite the interrupt"; exit 1; }
    cmp "$work/before.img" "$work/boot.img"
    [ ! -e "$work/out.dlm" ] || { echo "$call left out.dlm behind"; exit 1; }
    echo "   $call: stopped $((elapsed - 1000)) ms after the interrupt"
done
echo "7 passed, 0 failed"
