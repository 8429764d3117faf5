#!/bin/sh
# The transcripts the documents show, run: each line `$ echo ... | matmul ...` in a block, with
# the lines under it to the block's end (``` in Markdown, .fi in the manual page), must be what
# that command prints with the program built here as `matmul`.
# Each runs in a scratch directory, where what it writes goes.
#   sh transcripts.sh path/to/matmul document...
set -eu
program=$(realpath "$1")
shift
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
for document in "$@"; do
    awk -v dir="$work" '
        /^\$ echo .*\| *matmul/ { n++; file = dir "/" n; print substr($0, 3) > (file ".command"); next }
        file != "" && (/^```/ || /^\.fi/) { close(file ".command"); close(file ".expected"); file = ""; next }
        file != "" { print > (file ".expected") }
    ' "$document"
    found=0
    for command in "$work"/*.command; do
        [ -e "$command" ] || continue
        found=1
        expected=${command%.command}.expected
        touch "$expected"
        # The document's `matmul` is the program built here.
        sed 's/| *matmul/| "$program"/' "$command" > "$command.sh"
        if ! (cd "$work" && program=$program sh "$command.sh" 2>&1) | cmp -s - "$expected"; then
            echo "$document: \`$(cat "$command")\` prints otherwise:" >&2
            (cd "$work" && program=$program sh "$command.sh" 2>&1) | diff "$expected" - >&2 || true
            status=1
        fi
        rm -f "$command" "$command.sh" "$expected"
    done
    [ "$found" = 1 ] || { echo "$document: no transcript found" >&2; status=1; }
done
exit $status
