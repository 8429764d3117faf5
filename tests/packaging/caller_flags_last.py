#!/usr/bin/env python3
"""Checks that a build's compile and link lines carry the caller's flags after the project's.

Usage: caller_flags_last.py BUILD_DIR CPPFLAGS CXXFLAGS LDFLAGS

BUILD_DIR is a Ninja build of the program; the others are the flags the caller gave, however
(CXXFLAGS may have been -DCMAKE_CXX_FLAGS). On every line that compiles one of the program's
own sources, each of CPPFLAGS and CXXFLAGS must appear exactly once, after every optimization
and hardening flag of the project's own; on the line that links the program, each of CXXFLAGS
and LDFLAGS likewise.
"""
import re
import shlex
import subprocess
import sys

# The project's own optimization and hardening flags, as CMakeLists.txt adds them.
PROJECT_FLAG = re.compile(r"-O.*|-f(stack-protector|stack-clash-protection|cf-protection).*"
                          r"|-[UD]_FORTIFY_SOURCE.*|-Wl,-z,(relro|now)|-Wl,--as-needed")
OWN_SOURCE = re.compile(r"/(app|dialogue|key_wait|matrix)/[^/ ]+\.cpp$")


def misplaced(words, flags):
    """What is wrong with where the flags stand among the words of one command."""
    problems = []
    first_caller = len(words)
    for flag in flags:
        places = [i for i, word in enumerate(words) if word == flag]
        if len(places) != 1:
            problems.append(f"{flag} appears {len(places)} times")
        else:
            first_caller = min(first_caller, places[0])
    caller_places = {i for i, word in enumerate(words) if word in flags}
    for i, word in enumerate(words):
        if i > first_caller and i not in caller_places and PROJECT_FLAG.fullmatch(word):
            problems.append(f"the project's {word} comes after the caller's flags")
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
            flags = cppflags + cxxflags
        elif "-o" in words and words[words.index("-o") + 1] == "matmul":
            flags = cxxflags + ldflags
        else:
            continue
        checked += 1
        for problem in misplaced(words, flags):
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
