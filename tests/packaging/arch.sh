#!/usr/bin/env bash
# packaging/PKGBUILD built as Arch builds it, from the source tarball alone, with Debian's
# makepkg and Arch's flags (makepkg.conf here), its tests run in check(). makepkg refuses to run
# as root: run this as root, and it builds as the user named, in a directory of that user's.
#
# Usage: tests/packaging/arch.sh matmul-<version>.tar.gz USER
name=makepkg
. "$(dirname "$0")/common.sh"
user=$2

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
mkdir "$work/root"
bsdtar -xf "$package" -C "$work/root"
check_package "" "$(bsdtar -tf "$package")" "$work/root"
echo "makepkg: packaging/PKGBUILD builds $(basename "$package") from the tarball, its tests passing"
