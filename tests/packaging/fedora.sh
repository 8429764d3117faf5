#!/usr/bin/env bash
# The spec that make dist writes beside the source tarball, built as Fedora builds it, from the
# tarball alone, with Debian's rpmbuild and Fedora's macros (fedora.macros here), its tests run
# in %check; then rpmlint on the spec and the packages, which must find nothing but what
# rpmlint.toml explains, and the package's contents: its version as Fedora writes it (a
# snapshot's with ^), the licence marked as one, every installed file, the program multiplying.
#
# Usage: tests/packaging/fedora.sh dist/matmul-<version>.tar.gz   (dist/matmul.spec beside it)
name=rpm
. "$(dirname "$0")/common.sh"

mkdir -p "$work/SOURCES"
cp "$tarball" "$work/SOURCES/"
cp "$(dirname "$tarball")/matmul.spec" "$work/"
# 1.0.0, or a snapshot's 1.0.0+git20270102.8b23f2b as Fedora writes it: 1.0.0^20270102git8b23f2b.
fedora_version=$(sed 's/+git\([0-9]*\)\.\([0-9a-f]*\)$/^\1git\2/' <<< "$version")
# --nodeps: the BuildRequires are Fedora's packages, which Debian's rpm database does not list.
rpmbuild --nodeps --define "_topdir $work" --load "$here/fedora.macros" -ba "$work/matmul.spec" \
    < /dev/null > "$work/rpmbuild.log" 2>&1 || { cat "$work/rpmbuild.log"; exit 1; }
grep -q '100% tests passed' "$work/rpmbuild.log" || fail "%check ran no tests"
rpm=$(echo "$work"/RPMS/*/matmul-"$fedora_version"-1.*.rpm)
[[ -f $rpm ]] || fail "no package: $(ls -R "$work/RPMS")"
rpmlint --strict -c "$here/rpmlint.toml" "$work/matmul.spec" "$rpm" "$work"/SRPMS/*.rpm

[[ $(rpm -qp --queryformat '%{VERSION}' "$rpm") == "$fedora_version" ]] ||
    fail "the package's version is $(rpm -qp --queryformat '%{VERSION}' "$rpm"), not $fedora_version"
[[ $(rpm -qLp "$rpm") == /usr/share/licenses/matmul/LICENSE ]] || fail "the licence is not marked as one: $(rpm -qLp "$rpm")"
mkdir "$work/root"
rpm2cpio "$rpm" | (cd "$work/root" && cpio -idm --quiet)
check_package / "$(rpm -qlp "$rpm")" "$work/root"
echo "rpmbuild: the spec beside the tarball builds $(basename "$rpm") from the tarball, its tests passing, rpmlint clean"
