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
            return;
        }
    }
}

}  // namespace

void wait_for_key() noexcept {
    // CONIN$ is the console's own input, whatever standard input has been redirected to.
    const HANDLE console = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                       OPEN_EXISTING, 0, nullptr);
    if (console == INVALID_HANDLE_VALUE) {
        return;  // no console: nobody to wait for
    }
    DWORD saved_mode = 0;
    if (GetConsoleMode(console, &saved_mode) != 0) {
        const DWORD single_key_mode =
            saved_mode & ~static_cast<DWORD>(ENABLE_LINE_INPUT       // a key is read as typed
                                             | ENABLE_ECHO_INPUT     // the key is not shown
                                             | ENABLE_PROCESSED_INPUT);  // Ctrl+C is a key
        if (SetConsoleMode(console, single_key_mode) != 0) {
            // Keys pressed before the table was out do not count, and what the wait's own key
            // leaves behind (its key-up event) is not left for the next program.
            FlushConsoleInputBuffer(console);
            consume_one_key(console);
            FlushConsoleInputBuffer(console);
            SetConsoleMode(console, saved_mode);
        }
    }
    CloseHandle(console);
}

}  // namespace matmul
