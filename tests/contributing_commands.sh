#!/bin/sh
# The commands of CONTRIBUTING.md that build and test, each run as written from the top
# of a copy of the tree: the build, the quick subset, one test by its name and one
# program with a filter. The commands are CONTRIBUTING.md's own lines: a line that
# changes there fails here until it is changed here too. (./scripts/test runs
# scripts/check-format and scripts/fuzz itself.)
#   contributing_commands.sh SOURCE_DIR
set -eu
source=$1
guide=$source/CONTRIBUTING.md
build_command='cmake -S . -B build/test -DIMAGEGRAFT_WERROR=ON && cmake --build build/test -j4'
quick_command='ctest --test-dir build/test -L quick -j4'
one_command="ctest --test-dir build/test -R '^Command[.]GraftWritesTheModelAndSaysWhereAndWhatStaysFree\$' --output-on-failure"
filter_command="build/test/tests/cli_test --gtest_filter='Command.List*'"
for command in "$build_command" "$quick_command" "$one_command" "$filter_command"; do
    grep -qxF "    $command" "$guide" || { echo "CONTRIBUTING.md no longer shows: $command"; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/tree"
tar -C "$source" --exclude=./build --exclude=./.git -cf - . | tar -C "$work/tree" -xf -
cd "$work/tree"
# run COMMAND TEXT...: runs the command and fails unless it succeeds and prints each text.
run() {
    command=$1
    shift
    echo "\$ $command"
    sh -c "$command" >"$work/log" 2>&1 || { tail -n 40 "$work/log"; echo "it failed"; exit 1; }
    for text in "$@"; do
        grep -qF "$text" "$work/log" || { tail -n 40 "$work/log"; echo "it did not print: $text"; exit 1; }
    done
}
run "$build_command" "Built target cli_test"
run "$quick_command" "100% tests passed, 0 tests failed out of"
quick=$(sed -n 's/^100% tests passed, 0 tests failed out of \([0-9]*\)$/\1/p' "$work/log")
run "$one_command" "100% tests passed, 0 tests failed out of 1"
run "$filter_command" "[  PASSED  ]"
filtered=$(sed -n 's/^\[  PASSED  \] \([0-9]*\) tests\{0,1\}.*/\1/p' "$work/log")
[ "$filtered" -gt 1 ] || { cat "$work/log"; echo "the filter ran $filtered tests"; exit 1; }
echo "the build, the quick subset ($quick tests), one test and a filter of $filtered ran as CONTRIBUTING.md shows"
