#!/usr/bin/env bash
# The source tarball built as a distribution builds it, with plain CMake and Ninja: the
# distribution's flags from the environment (Debian's, from dpkg-buildflags), /usr as the
# prefix, the install staged in DESTDIR; then what such a packager relies on:
# - the whole suite passes, the program needing no C++ runtime library among it;
# - the caller's flags come after the project's, once each, from the environment and from -D;
# - CMake's install manifest lists the installed paths without DESTDIR;
# - the licence lies where Fedora and Arch keep licences;
# - the AppStream id is the caller's, in the file's name and its <id>;
# - without GoogleTest the configure fails, saying what to install, unless the tests are off.
#
# Usage: tests/packaging/plain-cmake.sh matmul-<version>.tar.gz
name="plain CMake"
. "$(dirname "$0")/common.sh"
tar -xzf "$tarball" -C "$work"
source=$work/matmul-$version

eval "$(dpkg-buildflags --export=sh)"
cmake -S "$source" -B "$work/build" -G Ninja -DCMAKE_INSTALL_PREFIX=/usr \
    -DMATMUL_APPSTREAM_ID=org.example.Distribution.matmul > "$work/configure.log"
cmake --build "$work/build" > "$work/build.log" || { cat "$work/build.log"; exit 1; }
ctest --test-dir "$work/build" --output-on-failure -j "$(nproc)" > "$work/ctest.log" ||
    { cat "$work/ctest.log"; exit 1; }
grep -q 'runtime_libraries .*Passed' "$work/ctest.log" || fail "runtime_libraries did not pass"
"$here/caller-flags-last.py" "$work/build" "$CPPFLAGS" "$CXXFLAGS" "$LDFLAGS"

# Flags given on the command line that undo the project's optimization and hardening.
cxxflags='-O1 -D_FORTIFY_SOURCE=1 -fcf-protection=none -fno-stack-clash-protection -fno-stack-protector'
ldflags='-Wl,-z,lazy -Wl,-z,norelro'
env -u CPPFLAGS -u CXXFLAGS -u LDFLAGS cmake -S "$source" -B "$work/flags" -G Ninja \
    -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" > /dev/null
"$here/caller-flags-last.py" "$work/flags" "" "$cxxflags" "$ldflags"

DESTDIR="$work/stage" cmake --install "$work/build" > /dev/null
manifest=$work/build/install_manifest.txt
[[ $(grep -c "" "$manifest") -ge 6 ]] || fail "the manifest lists too little: $(cat "$manifest")"
! grep -F "$work" "$manifest" || fail "the manifest names DESTDIR"
while IFS= read -r file; do
    [[ $file == /usr/* && -f $work/stage$file ]] || fail "the manifest lists $file, which is not installed"
done < "$manifest"
[[ -f $work/stage/usr/share/licenses/matmul/LICENSE ]] || fail "no licence in share/licenses/matmul"
[[ ! -e $work/stage/usr/share/doc/matmul/LICENSE ]] || fail "the licence is installed as documentation"
metainfo=$work/stage/usr/share/metainfo/org.example.Distribution.matmul.metainfo.xml
grep -q '<id>org.example.Distribution.matmul</id>' "$metainfo" || fail "the AppStream id is not the one given"
appstreamcli validate --pedantic --no-net "$metainfo" > /dev/null

# With no GoogleTest to be found.
if cmake -S "$source" -B "$work/no-gtest" -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON > "$work/no-gtest.log" 2>&1; then
    fail "a configure with tests and no GoogleTest passed"
fi
for words in libgtest-dev gtest-devel 'Arch: gtest' -DBUILD_TESTING=OFF; do
    tr -s ' \n' '  ' < "$work/no-gtest.log" | grep -qF -- "$words" || fail "the error does not say $words: $(cat "$work/no-gtest.log")"
done
cmake --no-warn-unused-cli -S "$source" -B "$work/no-tests" -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON \
    -DBUILD_TESTING=OFF > /dev/null
cmake --build "$work/no-tests" > /dev/null
echo "plain CMake from the source tarball: flags, manifest, licence, AppStream id and GoogleTest as a packager needs them"
