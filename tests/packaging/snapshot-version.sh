#!/usr/bin/env bash
# The version a tree gets, in a scratch clone of the repository: the release's own commit (the
# one that writes the newest changelog entry) is plain x.y.z; a commit after it is a snapshot,
# x.y.z+gitYYYYMMDD.hash from its own date (in UTC) and hash, in the source tarball's name, its
# top directory, the changelog it carries, and the manual page and AppStream release built from
# it, the same as built from the clone; and dpkg, rpm and pacman sort it after the release and
# before the next. The tarball is made with git, tar and gzip alone, and the same bytes twice.
#
# Usage: tests/packaging/snapshot-version.sh   (from the project's root, a clone)
set -euo pipefail
# A time zone where the snapshot's commit falls on another day than in UTC.
export TZ=Pacific/Kiritimati
repository=$(pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "snapshot version: $*" >&2; exit 1; }
git clone -q "$repository" "$work/clone"
cd "$work/clone"
commit() { git -c user.name=Test -c user.email=test@example.org commit -q "$@"; }

# make dist with nothing on PATH but what it needs: no CMake, no compiler.
mkdir "$work/bin"
for tool in sh make git tar gzip sed awk sha256sum date mktemp rm mkdir chmod mv cat head dirname; do
    ln -s "$(command -v "$tool")" "$work/bin/$tool"
done
dist() { env -i PATH="$work/bin" HOME="$work" TZ="$TZ" make -s dist > /dev/null; }
unpack() { rm -rf "$work/unpacked"; mkdir "$work/unpacked"; tar -xzf "dist/matmul-$1.tar.gz" -C "$work/unpacked"; }
built_version() {  # the manual page's and the AppStream release's, as CMake makes them from $1
    cmake -S "$1" -B "$1/build" -DBUILD_TESTING=OFF > /dev/null
    sed -n 's/^\.TH MATMUL 1 "\([^"]*\)" "matmul \([^"]*\)".*/\2 \1/p' "$1/build/matmul.1"
    sed -n 's/.*<release version="\([^"]*\)" date="\([^"]*\)"\/>.*/\1 \2/p' "$1"/build/*.metainfo.xml
}

# The release: the version and its changelog entry in one commit.
sed -i 's/^project(matmul VERSION [0-9.]*/project(matmul VERSION 9.9.9/' CMakeLists.txt
{ printf 'matmul (9.9.9) unstable; urgency=medium\n\n  * A release.\n\n'
  printf ' -- Test <test@example.org>  Fri, 01 May 2026 10:00:00 +0000\n\n'
  git show HEAD:debian/changelog; } > "$work/changelog"
cat "$work/changelog" > debian/changelog
commit -a -m "Release 9.9.9"
dist
[[ -f dist/matmul-9.9.9.tar.gz ]] || fail "the release's tarball is not matmul-9.9.9.tar.gz: $(ls dist)"
unpack 9.9.9
[[ -d $work/unpacked/matmul-9.9.9 ]] || fail "the release's tarball has no matmul-9.9.9/"
cmp "$work/unpacked/matmul-9.9.9/debian/changelog" debian/changelog
[[ $(built_version "$work/unpacked/matmul-9.9.9") == $'9.9.9 2026-05-01\n9.9.9 2026-05-01' ]] ||
    fail "the release builds as $(built_version "$work/unpacked/matmul-9.9.9")"

# A snapshot: a commit after it, at 01:30 on the 6th where it was made, the 5th in UTC.
GIT_COMMITTER_DATE='2026-05-06T01:30:00+0300' commit --allow-empty -m "After the release"
snapshot=9.9.9+git20260505.$(git rev-parse --short=7 HEAD)
dist
[[ -f dist/matmul-$snapshot.tar.gz ]] || fail "the snapshot's tarball is not matmul-$snapshot.tar.gz: $(ls dist)"
cp "dist/matmul-$snapshot.tar.gz" "$work/first.tar.gz"
dist
cmp "$work/first.tar.gz" "dist/matmul-$snapshot.tar.gz" || fail "make dist made other bytes the second time"
unpack "$snapshot"
tree=$work/unpacked/matmul-$snapshot
[[ -d $tree ]] || fail "the snapshot's tarball has no matmul-$snapshot/"
[[ $(sed -n 1p "$tree/debian/changelog") == "matmul ($snapshot) unstable; urgency=medium" ]] ||
    fail "the tarball's changelog begins: $(sed -n 1p "$tree/debian/changelog")"
grep -qx " -- Test <test@example.org>  Tue, 05 May 2026 22:30:00 +0000" "$tree/debian/changelog" ||
    fail "the snapshot's entry is not dated by its commit: $(grep '^ -- ' "$tree/debian/changelog" | head -n 1)"
tail -n +7 "$tree/debian/changelog" | cmp - debian/changelog || fail "the release's entries are not kept below the snapshot's"
[[ $(built_version "$tree") == "$snapshot 2026-05-05"$'\n'"$snapshot 2026-05-05" ]] ||
    fail "the snapshot's tarball builds as $(built_version "$tree")"
[[ $(built_version "$work/clone") == "$(built_version "$tree")" ]] ||
    fail "the clone builds as $(built_version "$work/clone"), its tarball as $(built_version "$tree")"

# The packaging recipes, in the tarball and beside it, name the snapshot; the PKGBUILD beside
# it has the tarball's checksum, and the spec makes Fedora's form of the version.
for recipes in "$tree/packaging" dist; do
    grep -qx "pkgver=$snapshot" "$recipes/PKGBUILD" || fail "$recipes/PKGBUILD: $(grep '^pkgver=' "$recipes/PKGBUILD")"
    grep -qx "%global upstream_version $snapshot" "$recipes/matmul.spec" ||
        fail "$recipes/matmul.spec: $(grep 'upstream_version' "$recipes/matmul.spec" | head -n 1)"
done
grep -qx "sha256sums=('$(sha256sum "dist/matmul-$snapshot.tar.gz" | cut -d ' ' -f 1)')" dist/PKGBUILD ||
    fail "dist/PKGBUILD has not the tarball's checksum: $(grep '^sha256sums' dist/PKGBUILD)"
! grep -q '^sha256sums' "$tree/packaging/PKGBUILD" || fail "the tarball's PKGBUILD claims a checksum"
fedora_snapshot=$(rpm --specfile --queryformat '%{VERSION}\n' dist/matmul.spec | head -n 1)
[[ $fedora_snapshot == "9.9.9^20260505git${snapshot##*.}" ]] || fail "the spec's version is $fedora_snapshot"
[[ $(rpm --eval "%{lua: print(rpm.vercmp('9.9.9', '$fedora_snapshot') .. rpm.vercmp('$fedora_snapshot', '9.9.10'))}") == -1-1 ]] ||
    fail "rpm does not sort $fedora_snapshot between 9.9.9 and 9.9.10"

dpkg --compare-versions 9.9.9 lt "$snapshot" && dpkg --compare-versions "$snapshot" lt 9.9.10 ||
    fail "dpkg does not sort $snapshot between 9.9.9 and 9.9.10"
[[ $(rpm --eval "%{lua: print(rpm.vercmp('9.9.9', '$snapshot') .. rpm.vercmp('$snapshot', '9.9.10'))}") == -1-1 ]] ||
    fail "rpm does not sort $snapshot between 9.9.9 and 9.9.10"
[[ $(vercmp 9.9.9 "$snapshot") == -1 && $(vercmp "$snapshot" 9.9.10) == -1 ]] ||
    fail "pacman does not sort $snapshot between 9.9.9 and 9.9.10"
echo "snapshot version: 9.9.9 at the release's commit, $snapshot after it, sorted between releases"
