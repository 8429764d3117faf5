#!/usr/bin/env bash
# The desktop entry, used as a person uses it: on an X display of its own (Xvfb), its Exec line
# starts in a real terminal emulator (xterm, as Terminal=true asks), the eighteen numbers are
# typed there as key events (xdotool), and keys are pressed at the closing wait.
#
#   run.sh PREFIX   (where `cmake --install` put the program and its desktop entry)
#
# Each case checks what the window shows (through xterm's log of its screen), that a modifier
# key alone does not end the wait, that the key of the case does (Ctrl+C as an interrupt, as at
# any prompt), with the exit status it should, and that the window then closes.
set -euo pipefail

prefix=$1
entry=$prefix/share/applications/matmul.desktop
fail() { echo "FAIL: $*" >&2; exit 1; }

desktop-file-validate "$entry" || fail "desktop-file-validate rejects $entry"
grep -qx 'Terminal=true' "$entry" || fail "the entry does not ask for a terminal"
exec_line=$(sed -n 's/^Exec=//p' "$entry")
[[ -n $exec_line ]] || fail "the entry has no Exec line"

work=$(mktemp -d)
xvfb_pid=""
cleanup() {
    [[ -z $xvfb_pid ]] || kill "$xvfb_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

# A display number nobody uses; Xvfb says which it took.
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3> "$work/display" 2> "$work/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 100); do [[ -s $work/display ]] && break; sleep 0.1; done
[[ -s $work/display ]] || { cat "$work/xvfb.log"; fail "Xvfb did not start"; }
export DISPLAY=":$(cat "$work/display")"
export PATH="$prefix/bin:$PATH"

until_true() {  # what it waits for, then the command; the patience is for a loaded machine
    local what=$1 deadline=$((SECONDS + 20))
    shift
    until "$@"; do
        ((SECONDS < deadline)) || fail "never: $what"
        sleep 0.1
    done
}
shows() { grep -qF -- "$1" "$work/screen.log" 2>/dev/null; }
# The program this case's terminal runs: the child of the shell that xterm started.
program_pid() {
    local shell
    shell=$(pgrep -P "$xterm_pid" | head -n 1) && [[ -n $shell ]] && pgrep -x -P "$shell" matmul
}
program_running() { program_pid > /dev/null; }
program_in_single_key_mode() {
    local pid tty
    pid=$(program_pid) && tty=$(ps -o tty= -p "$pid") && [[ -n $tty ]] &&
        stty -F "/dev/${tty// /}" -a | grep -qw -- -icanon
}
window_gone() { ! kill -0 "$xterm_pid" 2>/dev/null; }

run_case() {  # name, typed line, key at the wait, exit status, text shown before the wait
    local name=$1 typed=$2 key=$3 status=$4 shown=$5
    rm -f "$work/screen.log" "$work/status"
    # As a launcher does for Terminal=true: the terminal emulator runs the Exec line; the shell
    # around it only keeps the exit status, which no window shows. Ctrl+C signals that shell
    # too, which would die of it before it writes the status; its trap only lets it write the
    # status (a trap's action, not an ignored signal, so the program still gets SIGINT).
    xterm -l -lf "$work/screen.log" -e sh -c "trap : INT; $exec_line; echo \$? > '$work/status'" \
        2>> "$work/xterm.log" &
    xterm_pid=$!
    local window
    window=$(xdotool search --sync --pid "$xterm_pid" | head -n 1)
    xdotool windowfocus --sync "$window"
    until_true "the first prompt" shows "Enter m1[0][0]: "
    xdotool type --delay 5 "$typed"
    xdotool key Return
    until_true "$shown" shows "$shown"
    until_true "the closing wait" program_in_single_key_mode
    xdotool key shift
    xdotool key ctrl
    sleep 0.3
    program_running || fail "$name: a modifier key alone ended the wait"
    xdotool key "$key"
    until_true "the window closing" window_gone
    wait "$xterm_pid" || true
    [[ $(cat "$work/status" 2>/dev/null) == "$status" ]] ||
        fail "$name: exit status $(cat "$work/status" 2>/dev/null), not $status"
    echo "ok: $name"
}

numbers="1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18"
run_case letter_ends_the_wait "$numbers" x 0 "  173  188  203  218"
run_case ctrl_c_interrupts_there "$numbers" ctrl+c 130 "  173  188  203  218"
run_case message_stays_until_a_key "1 2 3 z" Return 1 "matmul: m1[1][0]: not an integer"
