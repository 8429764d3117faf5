#!/usr/bin/env bash
# End-to-end checks of the Windows build, run under Wine:
#   e2e.sh CASE PATH-TO-matmul.exe PATH-TO-console_driver.exe, or
#   e2e.sh driver PATH-TO-matmul.exe PATH-TO-console_driver.exe DRIVER-CASE
#
# Over pipes the output is compared byte for byte (with CR LF line ends, as a Windows console
# program writes them). Wine draws its console with escape sequences, so the console cases read
# the screen through tmux instead, and check what a person would see.
set -euo pipefail

case_name=$1
exe=$2
driver=$3
wine=${WINE:-/usr/lib/wine/wine64}
export WINEDEBUG=-all

fail() { echo "FAIL: $*" >&2; exit 1; }

counting_numbers="1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18"
prompts() {  # the first N prompts, CR LF line ends
    local n=$1 i=0 name
    for name in m1[0][0] m1[0][1] m1[0][2] m1[1][0] m1[1][1] m1[1][2] \
                m2[0][0] m2[0][1] m2[0][2] m2[0][3] m2[1][0] m2[1][1] m2[1][2] m2[1][3] \
                m2[2][0] m2[2][1] m2[2][2] m2[2][3]; do
        ((i++ < n)) || break
        printf '\r\nEnter %s: ' "$name"
    done
}

work=$(mktemp -d)
# The tmux server's socket in the work directory, so that nothing of a run is left behind.
socket="$work/tmux"
cleanup() {
    tmux -S "$socket" kill-server 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

# Runs the program over pipes in a session with no controlling terminal, so it has no console
# and its closing wait ends at once. Leaves stdout, stderr and the status in $work.
run_over_pipes() {
    local status=0
    printf '%s' "$1" | timeout 60 setsid -w "$wine" "$exe" > "$work/out" 2> "$work/err" || status=$?
    echo "$status" > "$work/status"
}

expect_file() {  # file, expected content
    printf '%s' "$2" > "$work/expected"
    cmp -s "$work/expected" "$1" || {
        echo "--- expected"; od -c "$work/expected" | tail -5
        echo "--- got"; od -c "$1" | tail -5
        fail "$(basename "$1") differs"
    }
}

# The console cases: the program runs in a tmux pane, as at a terminal window, started by the
# driver, which says in its log when the closing wait has begun and ends with its status.
start_console() {
    tmux -S "$socket" new-session -d -x 120 -y 60 \
        "'$wine' '$driver' watch '$exe' '$work/log'; echo EXIT=\$?; sleep 600"
}
screen() { tmux -S "$socket" capture-pane -p -S -100; }
wait_for_screen() {  # text; Wine's first start in a new prefix may take a while
    local deadline=$((SECONDS + 60))
    until screen | grep -qF -- "$1"; do
        ((SECONDS < deadline)) || { screen; fail "never showed: $1"; }
        sleep 0.2
    done
}
keys() { tmux -S "$socket" send-keys "$@"; }
wait_for_wait() {  # keys pressed before the closing wait has begun are dropped by it
    local deadline=$((SECONDS + 60))
    until grep -q "^waiting" "$work/log" 2>/dev/null; do
        ((SECONDS < deadline)) || { screen; cat "$work/log" 2>/dev/null; fail "the wait never began"; }
        sleep 0.1
    done
}

# Answers all prompts in one line, then ends the wait with the given tmux key, and checks the
# status the program exits with.
console_run() {  # typed line, key at the wait, expected exit status, text expected before the wait
    start_console
    wait_for_screen "Enter m1[0][0]:"  # capture-pane drops trailing blanks
    keys -l "$1"
    keys Enter
    wait_for_screen "$4"
    wait_for_wait
    screen | grep -q '^EXIT=' && fail "ended before a key was pressed"
    keys "$2"
    wait_for_screen "EXIT="
    screen | grep -qx "EXIT=$3" || { screen; fail "exit status is not $3"; }
}

# The driver's cases. The driver needs a console to share with the program: Wine makes one when
# it runs inside a pseudo-terminal whose input stays open, here script's, fed from a FIFO that
# this shell holds open. The driver reports through its log file and exit status.
run_driver() {  # driver, case
    mkfifo "$work/keyboard"
    script -qec "'$wine' '$1' '$2' '$exe' '$work/log'" /dev/null \
        < "$work/keyboard" > "$work/screen" 2>&1 &
    local pid=$! status=0
    exec 4> "$work/keyboard"
    wait "$pid" || status=$?
    exec 4>&-
    cat "$work/log" 2>/dev/null || echo "(no log)"
    ((status == 0)) || fail "$2 (driver status $status)"
}

case $case_name in
driver)
    run_driver "$driver" "$4"
    case_name=$4
    ;;
counting_over_pipes)
    run_over_pipes "$counting_numbers"$'\n'
    expect_file "$work/out" "$(prompts 18)"$'\r\n\r\n\r\n Produc of mat1 & mat2 is : \r\n\r\n   74   80   86   92\r\n\r\n  173  188  203  218\r\n\r\n'
    expect_file "$work/err" ""
    expect_file "$work/status" $'0\n'
    ;;
unreadable_over_pipes)
    run_over_pipes $'1 2 3 x 5 6\n'
    expect_file "$work/out" "$(prompts 4)"
    expect_file "$work/err" $'matmul: m1[1][0]: not an integer\r\n'
    expect_file "$work/status" $'1\n'
    ;;
letter_ends_wait)
    console_run "$counting_numbers" x 0 "  173  188  203  218"
    ;;
cursor_key_ends_wait)
    console_run "$counting_numbers" Up 0 "  173  188  203  218"
    ;;
unreadable_at_console_still_waits)
    console_run "1 2 3 x" x 1 "matmul: m1[1][0]: not an integer"
    screen | grep -q "Produc" && fail "printed a table after unreadable input"
    # On a line of its own, not after the prompt that the numbers read ahead left the cursor at.
    screen | grep -qx "matmul: m1\[1\]\[0\]: not an integer" || { screen; fail "the message shares a line"; }
    ;;
*)
    fail "no such case: $case_name"
    ;;
esac
echo "ok: $case_name"
