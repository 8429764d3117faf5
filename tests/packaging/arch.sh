#!/usr/bin/env bash
# packaging/PKGBUILD built as Arch builds it, from the source tarball alone, with Debian's
# makepkg and Arch's flags (makepkg.conf here), its tests run in check(). makepkg refuses to run
# as root: run this as root, and it builds as the user named, in a directory of that user's.
#
# Usage: tests/packaging/arch.sh matmul-<version>.tar.gz USER
set -euo pipefail
tarball=$(realpath "$1")
user=$2
here=$(realpath "$(dirname "$0")")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "makepkg: $*" >&2; exit 1; }
version=$(basename "$tarball" .tar.gz)
version=${version#matmul-}

cp "$tarball" "$here/makepkg.conf" "$work/"
# The PKGBUILD as written for this tarball's version, with its checksum.
sed -e "s/^pkgver=.*/pkgver=$version/" \
    -e "s/^sha256sums=.*/sha256sums=('$(sha256sum "$tarball" | cut -d ' ' -f 1)')/" \
    "$here/../../packaging/PKGBUILD" > "$work/PKGBUILD"
chown -R "$user" "$work"
# --nodeps: the dependencies are Arch's packages, which are not installed here for pacman.
(cd "$work" && runuser -u "$user" -- makepkg --config "$work/makepkg.conf" --nodeps --noconfirm \
    < /dev/null > "$work/makepkg.log" 2>&1) || { cat "$work/makepkg.log"; exit 1; }
grep -q '100% tests passed' "$work/makepkg.log" || fail "check() ran no tests"
package=$work/matmul-$version-1-x86_64.pkg.tar.zst
[[ -f $package ]] || fail "no package: $(ls "$work")"
files=$(bsdtar -tf "$package")
for file in usr/bin/matmul usr/share/man/man1/matmul.1.gz usr/share/doc/matmul/README.md \
    usr/share/licenses/matmul/LICENSE usr/share/applications/matmul.desktop \
    usr/share/metainfo/org.example.matmul.metainfo.xml; do
    grep -qx "$file" <<< "$files" || fail "$file is not in the package: $files"
done
mkdir "$work/root"
bsdtar -xf "$package" -C "$work/root"
echo "1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18" | "$work/root/usr/bin/matmul" | grep -q '  173  188  203  218' ||
    fail "the packaged program does not multiply"
echo "makepkg: packaging/PKGBUILD builds $(basename "$package") from the tarball, its tests passing"
