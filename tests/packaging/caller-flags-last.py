#!/usr/bin/env python3
"""Checks that a build's compile and link lines carry the caller's flags after the project's.

Usage: caller-flags-last.py BUILD_DIR CPPFLAGS CXXFLAGS LDFLAGS

BUILD_DIR is a Ninja build of the program; the others are the flags the caller gave, however
(CXXFLAGS may have been -DCMAKE_CXX_FLAGS). On every line that compiles one of the program's
own sources, CPPFLAGS and CXXFLAGS must each appear exactly once, as given, after every
optimization and hardening flag of the project's own; on the line that links the program,
CXXFLAGS and LDFLAGS likewise.
"""
import re
import shlex
import subprocess
import sys

# The project's own optimization and hardening flags, as CMakeLists.txt adds them.
PROJECT_FLAG = re.compile(r"-O.*|-f(stack-protector|stack-clash-protection|cf-protection).*"
                          r"|-[UD]_FORTIFY_SOURCE.*|-Wl,-z,(relro|now)|-Wl,--as-needed")
OWN_SOURCE = re.compile(r"/(app|dialogue|key_wait|matrix)/[^/ ]+\.cpp$")


def places_of(words, group):
    """Where the group of flags stands in the words as one run, at each place it does."""
    return [i for i in range(len(words) - len(group) + 1) if words[i:i + len(group)] == group]


def misplaced(words, groups):
    """What is wrong with where the caller's groups of flags stand among one command's words.

    The groups (CPPFLAGS and CXXFLAGS, say) must stand there once, together, as the caller gave
    them, with no flag of the project's optimization or hardening after them, and no group may
    stand anywhere else too. A group made only of such flags may: distributions' flags repeat
    the project's hardening (Debian's LDFLAGS are -Wl,-z,relro alone), and the project's own
    copy comes first."""
    block = [word for group in groups for word in group]
    places = places_of(words, block)
    if len(places) != 1:
        return [f"the caller's {' '.join(block)} appears {len(places)} times as given"]
    start, end = places[0], places[0] + len(block)
    problems = [f"the project's {word} comes after the caller's flags"
                for word in words[end:] if PROJECT_FLAG.fullmatch(word)]
    elsewhere = words[:start] + [None] + words[end:]
    for group in groups:
        if group and not all(PROJECT_FLAG.fullmatch(word) for word in group) and places_of(elsewhere, group):
            problems.append(f"the caller's {' '.join(group)} appears a second time")
    return problems


def main():
    build_dir = sys.argv[1]
    cppflags, cxxflags, ldflags = (shlex.split(flags) for flags in sys.argv[2:5])
    commands = subprocess.run(["ninja", "-C", build_dir, "-t", "commands", "matmul"], check=True,
                              capture_output=True, text=True).stdout.splitlines()
    checked = failures = 0
    for command in commands:
        words = shlex.split(command)
        if "-c" in words and OWN_SOURCE.search(words[-1]):
            groups = [cppflags, cxxflags]
        elif "-o" in words and words[words.index("-o") + 1] == "matmul":
            groups = [cxxflags, ldflags]
        else:
            continue
        checked += 1
        for problem in misplaced(words, groups):
            print(f"{problem}: {command}")
            failures += 1
    if checked < 2:
        print(f"only {checked} commands found to check in {build_dir}")
        return 1
    if failures:
        return 1
    print(f"{build_dir}: the caller's flags last and once in all {checked} commands")
    return 0


if __name__ == "__main__":
    sys.exit(main())
