#!/usr/bin/env bash
# The README's two commands on a machine without GoogleTest, in a scratch clone: `make run`
# builds the program saying one line, then the program runs, which multiplies; a build that
# fails shows its whole output; `make test` fails, saying what to install. GoogleTest is hidden
# (tests/scripts/googletest-hidden.sh), so this runs as root.
#
# Usage: tests/scripts/without-googletest.sh   (from the project's root, a clone)
set -euo pipefail
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
git clone -q . "$work/clone"
sh tests/scripts/googletest-hidden.sh bash -c '
    set -euo pipefail
    work=$1
    cd "$work/clone"
    numbers="1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18"
    echo "$numbers" | make run > "$work/run.log" 2>&1 || { cat "$work/run.log"; exit 1; }
    { echo "Building matmul in build/ (its output in build/build.log) ..."
      echo "$numbers" | build/matmul; } | cmp - "$work/run.log" ||
        { cat "$work/run.log"; echo "make run said more than its one line before the program"; exit 1; }
    echo "int broken = ;" >> app/main.cpp
    if echo "$numbers" | make run > "$work/broken.log" 2>&1; then echo "make run built a broken program"; exit 1; fi
    grep -q "main.cpp.*error" "$work/broken.log" ||
        { cat "$work/broken.log"; echo "make run did not show why its build failed"; exit 1; }
    git checkout -q app/main.cpp
    if make test > "$work/test.log" 2>&1; then echo "make test passed without GoogleTest"; exit 1; fi
    tr -s " \n" "  " < "$work/test.log" | grep -q "Debian and Ubuntu: libgtest-dev" ||
        { cat "$work/test.log"; echo "make test did not say what to install"; exit 1; }
' bash "$work"
echo "without GoogleTest: make run builds the program quietly and runs it, make test fails saying what to install"
