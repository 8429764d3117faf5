#!/usr/bin/env bash
# The PKGBUILD that make dist writes beside the source tarball, built as Arch builds it, from the
# tarball alone, with Debian's makepkg and Arch's flags (makepkg.conf here), its tests run in
# check(); its checksum is the tarball's, and its depends name every library the program needs
# built so. Then with --nocheck on a machine without GoogleTest (a check dependency, which
# makepkg then does not install). makepkg refuses to run as root: run this as root, and it
# builds as the user named, in a directory of that user's.
#
# Usage: tests/packaging/arch.sh dist/matmul-<version>.tar.gz USER   (dist/PKGBUILD beside it)
name=makepkg
. "$(dirname "$0")/common.sh"
user=$2

cp "$tarball" "$here/makepkg.conf" "$(dirname "$tarball")/PKGBUILD" "$work/"
grep -qx "pkgver=$version" "$work/PKGBUILD" || fail "the PKGBUILD beside $tarball is not for its version"
chown -R "$user" "$work"
# --nodeps: the dependencies are Arch's packages, which are not installed here for pacman.
makepkg_as_user() {
    (cd "$work" && runuser -u "$user" -- makepkg --config "$work/makepkg.conf" --nodeps --noconfirm \
        "$@" < /dev/null > "$work/makepkg.log" 2>&1) || { cat "$work/makepkg.log"; exit 1; }
}
makepkg_as_user
grep -A 1 "Validating source files with sha256sums" "$work/makepkg.log" | grep -q "tar.gz ... Passed" ||
    fail "makepkg did not check the tarball's checksum: $(grep -A 2 'Validating source' "$work/makepkg.log")"
grep -q '100% tests passed' "$work/makepkg.log" || fail "check() ran no tests"
package=$work/matmul-$version-1-x86_64.pkg.tar.zst
[[ -f $package ]] || fail "no package: $(ls "$work")"
mkdir "$work/root"
bsdtar -xf "$package" -C "$work/root"
check_package "" "$(bsdtar -tf "$package")" "$work/root"

# Arch's packages of the libraries a program may need; every one it needs is in depends.
depends=$(bsdtar -xOf "$package" .PKGINFO | sed -n 's/^depend = //p')
for library in $(readelf -d "$work/root/usr/bin/matmul" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
    case $library in
    libc.so.* | libm.so.*) owner=glibc ;;
    libstdc++.so.* | libgcc_s.so.*) owner=gcc-libs ;;
    *) fail "the program needs $library, which this check knows no Arch package of" ;;
    esac
    grep -qx "$owner" <<< "$depends" || fail "the program needs $library, but depends lacks $owner: $depends"
done

# --nocheck, with GoogleTest nowhere.
rm -rf "$work/src" "$work/pkg" "$package"
sh "$here/../scripts/googletest-hidden.sh" bash -c "$(declare -f makepkg_as_user fail); $(declare -p work user name); makepkg_as_user --nocheck"
[[ -f $package ]] || fail "makepkg --nocheck without GoogleTest made no package: $(cat "$work/makepkg.log")"
echo "makepkg: the PKGBUILD beside the tarball builds $(basename "$package") from it, its checksum checked, its tests passing, its depends complete, and with --nocheck without GoogleTest"
