# A thin layer over CMake, so that a newcomer needs only `make run` and `make test`, and a source
# user `make` and `make install`, with GNU's names for the places it installs to.

# Set here, not taken from the environment (where a CI's BUILD_DIR may point anywhere), since
# `make clean` deletes it; `make BUILD_DIR=dir ...` on the command line still chooses another.
# One word: make's own functions split a path at its blanks, and a path split so could make a
# command remove something else.
BUILD_DIR = build
ifneq ($(words $(BUILD_DIR)),1)
$(error BUILD_DIR must be a path without blanks, not "$(BUILD_DIR)")
endif
# How many jobs at once: as many as make was told (`make -jN`, as dpkg-buildpackage's
# parallel=N has dh run it), else one per processor.
MAKE_JOBS = $(patsubst -j%,%,$(filter -j%,$(MAKEFLAGS)))
JOBS ?= $(or $(MAKE_JOBS),$(shell nproc 2>/dev/null || echo 2))
# The builds' own -j only when this make has no job server: under `make -jN` they share its job
# slots instead (their recipe lines start with +, so that they are handed the slots). V=1 or
# VERBOSE=1 shows every command, as a distribution's build log is read.
BUILD_OPTIONS = $(if $(findstring jobserver,$(MAKEFLAGS)),,-j $(JOBS)) \
  $(if $(filter-out 0,$(V) $(VERBOSE)),--verbose)

# Where `make install` puts the program, and under which `make uninstall` takes it away again,
# in GNU's names (PREFIX is the same as prefix); DESTDIR, if given, is put in front of them, as
# packagers stage an install, and a relative one is taken from the directory make works in.
# Set here, so that only make's command line changes them.
PREFIX = /usr/local
prefix = $(PREFIX)
exec_prefix = $(prefix)
bindir = $(exec_prefix)/bin
datarootdir = $(prefix)/share
datadir = $(datarootdir)
mandir = $(datarootdir)/man
docdir = $(datarootdir)/doc/matmul

.PHONY: all build program run test check bench sanitize fuzz lint zig-toolchain macos test-musl \
  windows test-windows \
  test-cross test-desktop install install-strip uninstall committed-tree package dist release \
  clean distclean

# Under make -j, no two recipes may build in one directory at once, and none may run while
# `make clean` deletes it: of the goals that build into $(BUILD_DIR), `program` waits for
# `build` when that is made too, every other goes through one of them, `install` and
# `uninstall` wait for them all, and each build rule waits for `clean` when it is among the
# goals.
AFTER_CLEAN = $(filter clean distclean,$(MAKECMDGOALS))
GOALS_THAT_BUILD_ALL = build test check
GOALS_THAT_BUILD = all program bench test-desktop $(GOALS_THAT_BUILD_ALL)

# The install directories, in GNU's names, each quoted, so that a blank in a path does no harm;
# scripts/install-dirs says how CMake takes them.
INSTALL_DIRS = "$(prefix)" "$(bindir)" "$(datarootdir)" "$(datadir)" "$(mandir)" "$(docdir)"
CONFIGURE = scripts/configure $(BUILD_DIR) $(INSTALL_DIRS)

all: program

# Marks the time the build was last brought up to date with its sources, all of them, the
# manual page's and the AppStream component's too: what `make install` compares them with.
BUILT = $(BUILD_DIR)/.up-to-date

build: | $(AFTER_CLEAN)
	$(CONFIGURE) -DMATMUL_TESTS_IF_FOUND=OFF
	+cmake --build $(BUILD_DIR) $(BUILD_OPTIONS)
	touch $(BUILT)

# The program, its manual page and the rest of what `make install` installs, with no test, so
# that it is quick and needs no GoogleTest (without it, the configure leaves the tests out
# instead of failing, as `build` has it fail).
program: | $(AFTER_CLEAN) $(if $(filter $(GOALS_THAT_BUILD_ALL),$(MAKECMDGOALS)),build)
	$(QUIET_START)
	$(QUIETLY)$(CONFIGURE) -DMATMUL_TESTS_IF_FOUND=ON
	+$(QUIETLY)cmake --build $(BUILD_DIR) $(BUILD_OPTIONS) --target matmul
	$(QUIET)touch $(BUILT)

# `make run` is a newcomer's first sight of the program, so its build says one line, keeps its
# whole output in $(BUILD_LOG), and shows that only if it fails; V=1 shows everything as it goes.
BUILD_LOG = $(BUILD_DIR)/build.log
QUIET = $(if $(filter run,$(MAKECMDGOALS)),$(if $(filter-out 0,$(V) $(VERBOSE)),,@))
QUIETLY = $(if $(QUIET),@scripts/quietly $(BUILD_LOG) )
QUIET_START = $(if $(QUIET),@mkdir -p $(BUILD_DIR) && : > $(BUILD_LOG) && \
  echo "Building matmul in $(BUILD_DIR)/ (its output in $(BUILD_LOG)) ...")

# Attached to the caller's terminal, as a person runs it, and after every other goal, so that
# it has the terminal to itself: under make -j only one recipe at a time gets standard input.
run: program | $(filter-out run,$(MAKECMDGOALS))
	$(QUIET)./$(BUILD_DIR)/matmul

# --no-tests=error: a build with no tests at all is a failure here, however it came to have none.
# Then why each skipped test was skipped, which ctest's summary does not say.
test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure --no-tests=error -j $(JOBS); status=$$?; \
	  scripts/skipped-tests $(BUILD_DIR); exit $$status

check: test

# As GNU's conventions have it: `make`, then `make install` as root, which builds nothing where
# the program is built already, and builds only the program where nothing is. It installs what
# was built, under the prefix given now; the other directories are those the build was made
# for, which scripts/install-build checks, with the build's age against its sources; it says
# in a line what it does, and CMake names each file.
BUILD_FOR_INSTALL = $(if $(AFTER_CLEAN)$(if $(wildcard $(BUILT)),,none),program)
INSTALL_BUILD = scripts/install-build $@ $(BUILD_DIR) "$(prefix)" "$(DESTDIR)" "$(bindir)" \
  "$(datarootdir)" "$(datadir)" "$(mandir)" "$(docdir)"
# The goals given before $(1) on the command line, so that goals that undo each other
# (`make uninstall install`) run in the order given, under make -j too.
goals_before = $(if $(2),$(if $(filter $(1),$(firstword $(2))),,$(firstword $(2)) \
  $(call goals_before,$(1),$(wordlist 2,$(words $(2)),$(2)))))
install: | $(filter uninstall,$(call goals_before,install,$(MAKECMDGOALS)))
install-strip: | $(filter uninstall,$(call goals_before,install-strip,$(MAKECMDGOALS)))
uninstall: | $(filter install install-strip,$(call goals_before,uninstall,$(MAKECMDGOALS)))
install install-strip uninstall: $(BUILD_FOR_INSTALL) | $(filter $(GOALS_THAT_BUILD),$(MAKECMDGOALS))
	@$(INSTALL_BUILD)

# The cost of a run, for the default build and for the static release binary (x86_64, musl),
# each against an empty C program built the same way and run in the same environment; the
# second is skipped, saying why, where there is no Zig's toolchain.
bench: program zig-toolchain
	scripts/bench $(BUILD_DIR)/matmul dynamic 5000 35
	+zig=$$(scripts/install-zig build-zig) || { echo "bench: no Zig's toolchain, so the static release binary is not measured"; exit 0; }; \
	cmake -S . -B build-static-musl -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DMATMUL_STATIC=ON \
	  -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/linux-x86_64-musl.cmake -DMATMUL_ZIG="$$zig" && \
	cmake --build build-static-musl $(BUILD_OPTIONS) && \
	CC="cmake/zig/zig-run $$zig cc -target x86_64-linux-musl" scripts/bench build-static-musl/matmul static 6000

# The whole test suite on a build with AddressSanitizer and UndefinedBehaviorSanitizer. A report
# aborts the process, so it cannot be mistaken for the program's own exit status 1.
sanitize: | $(AFTER_CLEAN)
	cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=Debug -DMATMUL_SANITIZE=ON
	+cmake --build build-sanitize $(BUILD_OPTIONS)
	ASAN_OPTIONS=abort_on_error=1:detect_leaks=1:strict_string_checks=1 \
	UBSAN_OPTIONS=abort_on_error=1:print_stacktrace=1 \
	  ctest --test-dir build-sanitize --output-on-failure -j $(JOBS)

# libFuzzer on the whole dialogue, built with clang, AddressSanitizer and UBSan. New inputs it
# finds go to build-fuzz/corpus; the seeds in fuzz/corpus are only read.
FUZZ_SECONDS ?= 60
fuzz: | $(AFTER_CLEAN)
	cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DMATMUL_FUZZ=ON -DBUILD_TESTING=OFF
	+cmake --build build-fuzz $(BUILD_OPTIONS) --target dialogue_fuzz
	mkdir -p build-fuzz/corpus
	ASAN_OPTIONS=abort_on_error=1 UBSAN_OPTIONS=abort_on_error=1:print_stacktrace=1 \
	  build-fuzz/fuzz/dialogue_fuzz -max_total_time=$(FUZZ_SECONDS) -max_len=8192 \
	  -print_final_stats=1 -artifact_prefix=build-fuzz/ build-fuzz/corpus fuzz/corpus

# Static checks, each with zero findings on the project's own code: a -Werror build with g++, one
# of the program alone in strict POSIX.1-2008 (GNU extensions off, as on macOS and the BSDs), one
# with clang (strict POSIX too, and the fuzz target), clang-tidy over clang's compilation
# database, groff over the manual page, and cppcheck. The Windows key wait and the console test
# driver are built with -Werror and checked by clang-tidy over the MinGW build's compilation
# database, where MinGW is installed. The macOS program is compiled and linked for both of its
# processors (`make macos`). Every C++ file must be as clang-format makes it (.clang-format).
# What each tool is told to leave alone is listed, with the reason, in .clang-tidy,
# tests/.clang-tidy and .cppcheck-suppressions.
SOURCES = $(shell find app dialogue key_wait matrix tests fuzz -name '*.cpp' | sort)
HEADERS = $(shell find app dialogue key_wait matrix tests fuzz -name '*.hpp' | sort)
WINDOWS_SOURCES = key_wait/key_wait_windows.cpp tests/windows/console_driver.cpp
# clang does not find MinGW's C++ headers in Debian's layout (a version directory named
# 12-win32), so clang-tidy is given the ones MinGW's g++ searches.
MINGW_CXX_INCLUDES = $(shell echo | x86_64-w64-mingw32-g++ -x c++ -E -v - 2>&1 | \
  sed -n '/search starts here:/,/End of search list/s/^ \(.*c++.*\)/--extra-arg=-isystem\1/p')
lint: macos | $(AFTER_CLEAN)
	cmake -S . -B build-werror -DCMAKE_BUILD_TYPE=Release -DMATMUL_WERROR=ON
	+cmake --build build-werror $(BUILD_OPTIONS)
	cmake -S . -B build-posix -DCMAKE_BUILD_TYPE=Release -DMATMUL_WERROR=ON \
	  -DMATMUL_STRICT_POSIX=ON -DBUILD_TESTING=OFF
	+cmake --build build-posix $(BUILD_OPTIONS)
	cmake -S . -B build-lint -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug \
	  -DMATMUL_WERROR=ON -DMATMUL_STRICT_POSIX=ON -DMATMUL_FUZZ=ON -DCMAKE_EXPORT_COMPILE_COMMANDS=ON
	+cmake --build build-lint $(BUILD_OPTIONS)
	printf '%s\n' $(filter-out $(WINDOWS_SOURCES),$(SOURCES)) | \
	  xargs -P $(JOBS) -n 1 clang-tidy -p build-lint --quiet
	+if command -v x86_64-w64-mingw32-g++ >/dev/null; then \
	  cmake -S . -B build-lint-windows -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/mingw-w64-x86_64.cmake \
	    -DCMAKE_BUILD_TYPE=Release -DMATMUL_WERROR=ON -DCMAKE_EXPORT_COMPILE_COMMANDS=ON && \
	  cmake --build build-lint-windows $(BUILD_OPTIONS) && \
	  clang-tidy -p build-lint-windows --quiet $(MINGW_CXX_INCLUDES) $(WINDOWS_SOURCES); \
	else echo "lint: no MinGW-w64, so the Windows key wait is left to cppcheck"; fi
	groff -man -ww -z build-werror/matmul.1
	if command -v appstreamcli >/dev/null; then \
	  appstreamcli validate --pedantic --no-net build-werror/org.example.matmul.metainfo.xml; \
	else echo "lint: no appstreamcli, so the AppStream component is not checked"; fi
	cppcheck --enable=warning,style,performance,portability --std=c++20 --quiet \
	  --library=googletest --library=posix --inline-suppr \
	  --suppressions-list=.cppcheck-suppressions --error-exitcode=1 -I . -I tests $(SOURCES)
	clang-format --dry-run -Werror $(SOURCES) $(HEADERS)

# Zig's toolchain from the npm registry (cmake/zig/package-lock.json pins it), for the macOS build
# and the musl suite, installed before either under make -j; where there is no npm (status 3),
# each says it is skipped.
zig-toolchain: | $(AFTER_CLEAN)
	scripts/install-zig build-zig > /dev/null || [ $$? -eq 3 ]

# The program for macOS, x86_64 and arm64, compiled and linked with Zig's toolchain, with the
# warnings as errors: never run, since nothing here can run it, and no release file.
macos: zig-toolchain | $(AFTER_CLEAN)
	+scripts/check-macos build-macos $(BUILD_OPTIONS)

# The whole suite for Linux with musl and LLVM's libc++, through Zig's toolchain, on the release
# binaries' two architectures: x86_64 run here, aarch64 under qemu-aarch64.
MUSL_TESTS = test-musl-x86_64 test-musl-aarch64
.PHONY: $(MUSL_TESTS)
test-musl: $(MUSL_TESTS)
$(MUSL_TESTS): test-musl-%: zig-toolchain | $(AFTER_CLEAN)
	+scripts/check-musl $* build-musl-$* $(JOBS) $(BUILD_OPTIONS)

# The Windows console program, cross-compiled with MinGW-w64 and linked statically.
windows: | $(AFTER_CLEAN)
	cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/mingw-w64-x86_64.cmake \
	  -DCMAKE_BUILD_TYPE=Release
	+cmake --build build-windows $(BUILD_OPTIONS)

test-windows: windows
	ctest --test-dir build-windows --output-on-failure -j $(JOBS)

# The whole test suite on other targets, each in its own build directory: four Linux
# architectures cross-compiled and run under emulation (32-bit, 64-bit, big-endian), and the
# build machine with clang and libc++. The toolchain files in cmake/toolchains/ say how each is
# run.
CROSS_TESTS = test-aarch64 test-armhf test-i686 test-s390x test-libcxx
toolchain_aarch64 = linux-aarch64
toolchain_armhf = linux-armhf
toolchain_i686 = linux-i686
toolchain_s390x = linux-s390x
toolchain_libcxx = linux-x86_64-libcxx
.PHONY: $(CROSS_TESTS)
$(CROSS_TESTS): test-%: | $(AFTER_CLEAN)
	cmake -S . -B build-$* -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/$(toolchain_$*).cmake \
	  -DCMAKE_BUILD_TYPE=Release
	+cmake --build build-$* $(BUILD_OPTIONS)
	ctest --test-dir build-$* --output-on-failure -j $(JOBS)

# All five; `make -j5 test-cross` runs them side by side.
test-cross: $(CROSS_TESTS)

# The desktop entry as a person uses it: installed with the program, its Exec line started in
# xterm on an X display of its own, and typed at with xdotool (Debian's xvfb, xterm, xdotool,
# desktop-file-utils).
DESKTOP_PREFIX = $(abspath $(BUILD_DIR))/desktop-prefix
test-desktop: program
	rm -rf $(DESKTOP_PREFIX)
	cmake --install $(BUILD_DIR) --prefix "$(DESKTOP_PREFIX)" > /dev/null
	tests/desktop/run.sh $(DESKTOP_PREFIX)

# Release files are versioned and dated by the changelog's newest entry (the date unless
# SOURCE_DATE_EPOCH is set), not by the clock, so that any copy of the sources, a git clone or
# the source tarball, builds the same bytes. In a clone, a commit that is not the release's own
# is a snapshot, whose entry scripts/snapshot-entry writes above debian/changelog's (the source
# tarball carries it); an unpacked tarball has no .git of its own, whatever repository it sits
# in, and its debian/changelog has the entry already.
# The newest entry's version and date are read once, at the start: exported, a deferred
# SOURCE_DATE_EPOCH would run git again for every command of every recipe.
CHANGELOG = { sh scripts/snapshot-entry && cat debian/changelog; }
NEWEST_ENTRY := $(shell $(CHANGELOG) | sed -n -e '1s/^matmul (\([^ ]*\)) .*/\1/p' \
  -e '/^ -- /{s/^ -- .*>  //p;q;}')
VERSION := $(firstword $(NEWEST_ENTRY))
ifeq ($(origin SOURCE_DATE_EPOCH),undefined)
SOURCE_DATE_EPOCH := $(shell date -u -d "$(wordlist 2,$(words $(NEWEST_ENTRY)),$(NEWEST_ENTRY))" +%s)
endif
export SOURCE_DATE_EPOCH
# Whether these sources are a clone of the project's repository, rather than an unpacked
# tarball (which has no .git of its own, and may sit inside someone else's repository).
IN_OWN_REPOSITORY = $(wildcard .git)

# The Debian package, dist/matmul_<version>_<arch>.deb, put there only once lintian (where it is
# installed) finds nothing at all to say about it, not even a pedantic note.
package: | $(AFTER_CLEAN) $(if $(filter release,$(MAKECMDGOALS)),committed-tree)
	cmake -S . -B build-package -DCMAKE_BUILD_TYPE=Release -DMATMUL_REPRODUCIBLE=ON \
	  -DBUILD_TESTING=OFF -DMATMUL_DEBIAN_PACKAGE=ON -DCMAKE_INSTALL_PREFIX=/usr
	+cmake --build build-package $(BUILD_OPTIONS)
	rm -rf build-package/package
	# CPack makes the package's top directory itself, with the caller's umask.
	cd build-package && umask 022 && cpack
	if command -v lintian >/dev/null; then \
	  lintian --pedantic -I -E --fail-on error,warning,info,pedantic,experimental \
	    build-package/package/matmul_$(VERSION)_*.deb; \
	else echo "package: no lintian here, so the package is not checked"; fi
	mkdir -p dist
	install -m 0644 build-package/package/matmul_$(VERSION)_*.deb dist/

# The source tarball, dist/matmul-<version>.tar.gz, as GNU's `make dist` makes one, with git,
# tar and gzip alone, and beside it the recipes Arch's and Fedora's packagers take for it
# (scripts/dist). Only from a clone of the project's repository, since it is the committed tree;
# a change not yet committed would be missing from it, so it refuses those, as `make release`
# does for every file built beside it.
committed-tree:
	@if [ -n "$(IN_OWN_REPOSITORY)" ] && [ -n "$$(git status --porcelain --untracked-files=no)" ]; then \
	  echo "make $(filter dist release,$(MAKECMDGOALS)): these changes are not committed, and the source tarball would lack them:" >&2; \
	  git status --short --untracked-files=no >&2; \
	  echo "commit them, or stash them (git stash), first" >&2; exit 1; fi

dist: committed-tree
	@[ -n "$(IN_OWN_REPOSITORY)" ] || { echo "make dist: not a clone of the project's repository, so there is no committed tree to make a source tarball of" >&2; exit 1; }
	scripts/dist $(VERSION)

# The whole set of release files in dist/: the source tarball (from a clone), static binaries
# for Linux x86_64 and aarch64 (static-pie with musl, built with Zig's toolchain, needing no
# library at all), the static Windows program, the notice of the libraries those contain, the
# Debian package, and their SHA256SUMS, signed where SIGNING_KEY names an OpenPGP key that gpg
# has (a detached, ASCII-armoured signature, SHA256SUMS.asc). From an unpacked tarball,
# everything but the tarball.
SIGNING_KEY =
release: committed-tree package zig-toolchain $(if $(IN_OWN_REPOSITORY),dist)
	+@zig=$$(scripts/install-zig build-zig) || { echo "release: the Linux binaries are built with Zig's toolchain, which comes from the npm registry: install npm (apt-get install npm)" >&2; exit 1; }; \
	command -v llvm-strip > /dev/null || { echo "release: the Linux binaries are stripped with LLVM's strip: install it (apt-get install llvm)" >&2; exit 1; }; \
	set -x; \
	MATMUL_ZIG=$$zig scripts/release-binary linux-x86_64 cmake/toolchains/linux-x86_64-musl.cmake "" $(VERSION) $(BUILD_OPTIONS) && \
	MATMUL_ZIG=$$zig scripts/release-binary linux-aarch64 cmake/toolchains/linux-aarch64-musl.cmake "" $(VERSION) $(BUILD_OPTIONS)
	+scripts/release-binary windows-x86_64 cmake/toolchains/mingw-w64-x86_64.cmake .exe $(VERSION) $(BUILD_OPTIONS)
	scripts/third-party-notices $(VERSION) "$$(scripts/install-zig build-zig)" > dist/matmul-$(VERSION)-third-party-notices.txt
	chmod 0644 dist/matmul-$(VERSION)-third-party-notices.txt
	$(if $(IN_OWN_REPOSITORY),,@echo "release: not a clone of the project's repository, so no source tarball")
	cd dist && sha256sum matmul-$(VERSION)* matmul_$(VERSION)_*.deb $(if $(IN_OWN_REPOSITORY),PKGBUILD matmul.spec) > SHA256SUMS && chmod 0644 SHA256SUMS
	rm -f dist/SHA256SUMS.asc
	$(if $(SIGNING_KEY),gpg --batch --yes --local-user "$(SIGNING_KEY)" --armor --detach-sign \
	  --output dist/SHA256SUMS.asc dist/SHA256SUMS && chmod 0644 dist/SHA256SUMS.asc)
	cat dist/SHA256SUMS

# Every build directory and the release files, but what fuzzing found (build-fuzz/corpus),
# which took machine time to find and is kept, as fuzzing projects keep theirs, until
# `make distclean`. Nothing is configured outside the build directories, so that is all
# distclean adds.
clean:
	rm -rf "$(BUILD_DIR)" $(filter-out build-fuzz,$(wildcard build-*)) dist
	if [ -d build-fuzz ]; then \
	  find build-fuzz -mindepth 1 -maxdepth 1 ! -name corpus -exec rm -rf {} +; fi

distclean: clean
	rm -rf build-fuzz
