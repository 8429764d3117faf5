#!/usr/bin/env bash
# packaging/matmul.spec built as Fedora builds it, from the source tarball alone, with Debian's
# rpmbuild and Fedora's macros (fedora.macros here), its tests run in %check; then rpmlint on the
# spec and the packages, which must find nothing but what rpmlint.toml explains, and the
# package's contents: the licence marked as one, the program needing no library of the build.
#
# Usage: tests/packaging/fedora.sh matmul-<version>.tar.gz
set -euo pipefail
tarball=$(realpath "$1")
here=$(realpath "$(dirname "$0")")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "rpm: $*" >&2; exit 1; }
version=$(basename "$tarball" .tar.gz)
version=${version#matmul-}

mkdir -p "$work/SOURCES"
cp "$tarball" "$work/SOURCES/"
# The spec as written for this tarball's version.
sed "s/^Version: .*/Version:        $version/" "$here/../../packaging/matmul.spec" > "$work/matmul.spec"
# --nodeps: the BuildRequires are Fedora's packages, which Debian's rpm database does not list.
rpmbuild --nodeps --define "_topdir $work" --load "$here/fedora.macros" -ba "$work/matmul.spec" \
    < /dev/null > "$work/rpmbuild.log" 2>&1 || { cat "$work/rpmbuild.log"; exit 1; }
grep -q '100% tests passed' "$work/rpmbuild.log" || fail "%check ran no tests"
rpm=$(echo "$work"/RPMS/*/matmul-"$version"-1.*.rpm)
[[ -f $rpm ]] || fail "no package: $(ls -R "$work/RPMS")"
rpmlint --strict -c "$here/rpmlint.toml" "$work/matmul.spec" "$rpm" "$work"/SRPMS/*.rpm

files=$(rpm -qlp "$rpm")
[[ $(rpm -qLp "$rpm") == /usr/share/licenses/matmul/LICENSE ]] || fail "the licence is not marked as one: $(rpm -qLp "$rpm")"
for file in /usr/bin/matmul /usr/share/man/man1/matmul.1.gz /usr/share/doc/matmul/README.md \
    /usr/share/applications/matmul.desktop /usr/share/metainfo/org.example.matmul.metainfo.xml; do
    grep -qx "$file" <<< "$files" || fail "$file is not in the package: $files"
done
rpm2cpio "$rpm" | (cd "$work" && mkdir root && cd root && cpio -idm --quiet)
echo "1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18" | "$work/root/usr/bin/matmul" | grep -q '  173  188  203  218' ||
    fail "the packaged program does not multiply"
echo "rpmbuild: packaging/matmul.spec builds $(basename "$rpm") from the tarball, its tests passing, rpmlint clean"
