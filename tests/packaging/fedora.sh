#!/usr/bin/env bash
# packaging/matmul.spec built as Fedora builds it, from the source tarball alone, with Debian's
# rpmbuild and Fedora's macros (fedora.macros here), its tests run in %check; then rpmlint on the
# spec and the packages, which must find nothing but what rpmlint.toml explains, and the
# package's contents: the licence marked as one, every installed file, the program multiplying.
#
# Usage: tests/packaging/fedora.sh matmul-<version>.tar.gz
name=rpm
. "$(dirname "$0")/common.sh"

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

[[ $(rpm -qLp "$rpm") == /usr/share/licenses/matmul/LICENSE ]] || fail "the licence is not marked as one: $(rpm -qLp "$rpm")"
mkdir "$work/root"
rpm2cpio "$rpm" | (cd "$work/root" && cpio -idm --quiet)
check_package / "$(rpm -qlp "$rpm")" "$work/root"
echo "rpmbuild: packaging/matmul.spec builds $(basename "$rpm") from the tarball, its tests passing, rpmlint clean"
