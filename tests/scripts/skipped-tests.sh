#!/bin/sh
# scripts/skipped-tests on a ctest log made for it: each skipped test once, with its reason,
# whether GoogleTest wrote it (over several lines, or none) or the test wrote "Skipped: ";
# nothing for tests that ran, even where their output has the word.
#   sh skipped-tests.sh path/to/scripts/skipped-tests
set -eu
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/Testing/Temporary"
cat > "$work/Testing/Temporary/LastTest.log" <<'LOG'
1/4 Testing: suite.passes
1/4 Test: suite.passes
Output:
----------------------------------------------------------
[ RUN      ] suite.passes
Skipped: this line is only output
[       OK ] suite.passes (0 ms)
<end of output>
2/4 Testing: suite.needs_a_terminal
2/4 Test: suite.needs_a_terminal
Output:
----------------------------------------------------------
[ RUN      ] suite.needs_a_terminal
tests/a_test.cpp:12: Skipped
no terminal here:
it needs one

[  SKIPPED ] suite.needs_a_terminal (1 ms)
[  SKIPPED ] 1 test, listed below:
[  SKIPPED ] suite.needs_a_terminal
<end of output>
Test Pass Reason:
Skip regular expression found in output. Regex=[\[  SKIPPED \]]
3/4 Testing: suite.says_nothing
3/4 Test: suite.says_nothing
Output:
----------------------------------------------------------
tests/a_test.cpp:20: Skipped

[  SKIPPED ] suite.says_nothing (0 ms)
<end of output>
Test Pass Reason:
Skip regular expression found in output. Regex=[\[  SKIPPED \]]
4/4 Testing: runtime_libraries
4/4 Test: runtime_libraries
Output:
----------------------------------------------------------
Skipped: the caller asked for it
<end of output>
Test Pass Reason:
Skip regular expression found in output. Regex=[Skipped: ]
LOG
sh "$1" "$work" > "$work/report"
cat > "$work/expected" <<'EXPECTED'
Skipped, and why:
  suite.needs_a_terminal: no terminal here: it needs one
  suite.says_nothing: (no reason given)
  runtime_libraries: the caller asked for it
EXPECTED
diff "$work/expected" "$work/report"
# A run that skipped nothing prints nothing.
printf '1/1 Testing: suite.passes\n[       OK ] suite.passes\n' > "$work/Testing/Temporary/LastTest.log"
[ -z "$(sh "$1" "$work")" ]
