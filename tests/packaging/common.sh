# Sourced by the checks that build the source tarball: the tarball, its version, a scratch
# directory removed at exit, and what every package built from it must hold. The caller sets `name`, its word in messages.
set -euo pipefail
tarball=$(realpath "$1")
here=$(realpath "$(dirname "$0")")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "$name: $*" >&2; exit 1; }
# matmul-<version>.tar.gz
version=$(basename "$tarball" .tar.gz)
version=${version#matmul-}

# Each installed file in the list of the package's files ($2, paths as the package lists them,
# each line starting with $1), and the program in the unpacked root ($3) multiplying.
check_package() {
    local prefix=$1 files=$2 root=$3 file
    for file in usr/bin/matmul usr/share/man/man1/matmul.1.gz usr/share/doc/matmul/README.md \
        usr/share/licenses/matmul/LICENSE usr/share/applications/matmul.desktop \
        usr/share/metainfo/org.example.matmul.metainfo.xml; do
        grep -qx "$prefix$file" <<< "$files" || fail "$file is not in the package: $files"
    done
    echo "1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18" | "$root/usr/bin/matmul" |
        grep -q '  173  188  203  218' || fail "the packaged program does not multiply"
}
