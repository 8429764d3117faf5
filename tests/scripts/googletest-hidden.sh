#!/bin/sh
# Runs a command where GoogleTest cannot be found, as on a machine that never had it: its
# headers' and libraries' directories and files hidden in a mount namespace of the command's
# own, so this runs as root.
#   sh tests/scripts/googletest-hidden.sh COMMAND [ARGUMENT...]
set -eu
exec unshare --mount sh -euc '
    for dir in $(find /usr/include /usr/lib /usr/local -maxdepth 3 -type d \( -name gtest -o -name GTest \) 2>/dev/null); do
        mount -t tmpfs none "$dir"
    done
    for file in $(find /usr/lib /usr/local/lib -maxdepth 2 -name "libgtest*" 2>/dev/null); do
        mount --bind /dev/null "$file"
    done
    exec "$@"
' sh "$@"
