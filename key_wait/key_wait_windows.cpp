// The closing key wait on Windows: a console window closes when its program ends, so this is
// the wait that keeps the table on screen.
#include <windows.h>

#include "key_wait.hpp"

namespace matmul {
namespace {

// Keys that only change what other keys mean, or toggle a lock: pressed alone they type
// nothing, so they do not end the wait.
bool is_modifier_or_lock(WORD virtual_key) noexcept {
    switch (virtual_key) {
    case VK_SHIFT:
    case VK_LSHIFT:
    case VK_RSHIFT:
    case VK_CONTROL:
    case VK_LCONTROL:
    case VK_RCONTROL:
    case VK_MENU:
    case VK_LMENU:
    case VK_RMENU:
    case VK_LWIN:
    case VK_RWIN:
    case VK_CAPITAL:
    case VK_NUMLOCK:
    case VK_SCROLL:
        return true;
    default:
        return false;
    }
}

// A key going down ends the wait if it types a character or is a special key (a cursor or
// function key, which types none). Key-up events and other console events do not.
bool ends_wait(const INPUT_RECORD& event) noexcept {
    if (event.EventType != KEY_EVENT || event.Event.KeyEvent.bKeyDown == 0) {
        return false;
    }
    return event.Event.KeyEvent.uChar.UnicodeChar != 0 ||
           !is_modifier_or_lock(event.Event.KeyEvent.wVirtualKeyCode);
}

void consume_one_key(HANDLE console) noexcept {
    INPUT_RECORD event{};
    DWORD count = 0;
    while (ReadConsoleInputW(console, &event, 1, &count) != 0 && count == 1) {
        if (ends_wait(event)) {
            break;
        }
    }
    // Every record within the gap of the one before belongs to the same input, for as long as
    // max_input_ms: the rest of a cursor key sent as an escape sequence (with
    // ENABLE_VIRTUAL_TERMINAL_INPUT, which some terminals set), the rest of a paste, and
    // usually the key's own key-up.
    const ULONGLONG start = GetTickCount64();
    while (GetTickCount64() - start < static_cast<ULONGLONG>(max_input_ms) &&
           WaitForSingleObject(console, static_cast<DWORD>(input_gap_ms)) == WAIT_OBJECT_0 &&
           ReadConsoleInputW(console, &event, 1, &count) != 0 && count == 1) {
    }
}

// The settings single-key mode turns off; ENABLE_PROCESSED_INPUT stays as found, so that Ctrl+C
// interrupts, as at the prompts.
constexpr DWORD single_key_settings = ENABLE_LINE_INPUT     // a key is read as typed
                                      | ENABLE_ECHO_INPUT;  // the key is not shown

// The console and its mode before the wait, for the control handler, which runs on a thread
// of its own. Set before the handler is installed, and not changed while it is.
HANDLE wait_console = INVALID_HANDLE_VALUE;
DWORD mode_found = 0;

// Puts back the two settings the wait turned off, over the mode the console has by now: what
// another program on the console changed meanwhile (quick-edit, insert mode, virtual-terminal
// input) is theirs, and so is either of the two if someone turned it on again.
void give_back_mode() noexcept {
    DWORD now = 0;
    if (GetConsoleMode(wait_console, &now) != 0) {
        SetConsoleMode(wait_console, now | (mode_found & single_key_settings));
    }
}

// Ctrl+C and Ctrl+Break, as at any prompt, or a control event sent to the console end the
// process during the wait, while the console goes on serving whoever shares it (the shell that
// started the program), so its mode is put back first; FALSE lets the process end as it would
// have without this handler (Ctrl+C with STATUS_CONTROL_C_EXIT, which stops a batch file's
// loop). The window closing comes here too, and then the console goes with it, so putting its
// mode back changes nothing. Nothing runs when the process is terminated outright.
BOOL WINAPI restore_mode_on_control_event(DWORD /*event*/) {
    give_back_mode();
    return FALSE;
}

}  // namespace

void wait_for_key() noexcept {
    // The table went to a file or a pipe, not to this console: nothing to keep on screen.
    DWORD output_mode = 0;
    if (GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &output_mode) == 0) {
        return;
    }
    // CONIN$ is the console's own input, whatever standard input has been redirected to.
    const HANDLE console =
        CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
    if (console == INVALID_HANDLE_VALUE) {
        return;  // no console: nobody to wait for
    }
    if (GetConsoleMode(console, &mode_found) != 0) {
        wait_console = console;
        const DWORD single_key_mode = mode_found & ~single_key_settings;
        const bool handler_installed =
            SetConsoleCtrlHandler(restore_mode_on_control_event, TRUE) != 0;
        // Keys pressed before the table was out do not count. Dropped before the mode changes,
        // so that once line input is off, every key from then on is one the wait reads.
        FlushConsoleInputBuffer(console);
        if (SetConsoleMode(console, single_key_mode) != 0) {
            consume_one_key(console);
            // Whatever is left is dropped; a key-up that comes later still (a key held down
            // longer than the gap) is left for the next reader, which, reading lines, ignores it.
            FlushConsoleInputBuffer(console);
            give_back_mode();
        }
        if (handler_installed) {
            SetConsoleCtrlHandler(restore_mode_on_control_event, FALSE);
        }
    }
    CloseHandle(console);
}

}  // namespace matmul
