// Drives matmul.exe on the console this program shares with it, as a person at that console
// would: it starts the program, waits until the program has switched the console out of line
// input (the closing wait has begun), writes input records with WriteConsoleInputW, which reach
// what no terminal can type (a modifier key alone, focus and mouse events), and checks whether
// the program still runs or has ended, with which status, the console's input mode afterwards,
// and what is left in the input buffer for the next program.
//
// Usage: console_driver CASE PATH-TO-matmul.exe LOG-FILE
// Exits with 0 when the case holds (the case "watch": with the program's exit status). What it
// found goes to LOG-FILE, since the console itself is drawn through escape sequences. A Unix path
// to the program is taken as Wine's drive Z:.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#ifndef ENABLE_VIRTUAL_TERMINAL_INPUT
#define ENABLE_VIRTUAL_TERMINAL_INPUT 0x0200
#endif

namespace {

// Long enough for Wine on a loaded machine; a case that needs it has already failed.
constexpr DWORD patience_ms = 20000;
// How long a program that must still be waiting is watched for not ending. It has already
// taken every record it was sent, so this only has to show that it did not end on them.
constexpr DWORD still_waiting_ms = 300;

std::FILE* log_file = nullptr;
bool any_failed = false;

void check(bool ok, const char* what) {
    (void)std::fprintf(log_file, "%s: %s\n", ok ? "ok" : "FAIL", what);
    (void)std::fflush(log_file);
    any_failed = any_failed || !ok;
}

SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};

HANDLE open_console(const wchar_t* name) {
    return CreateFileW(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       &inheritable, OPEN_EXISTING, 0, nullptr);
}

HANDLE console_input = INVALID_HANDLE_VALUE;
HANDLE console_output = INVALID_HANDLE_VALUE;

DWORD input_mode() {
    DWORD mode = 0;
    GetConsoleMode(console_input, &mode);
    return mode;
}

DWORD pending_events() {
    DWORD count = 0;
    GetNumberOfConsoleInputEvents(console_input, &count);
    return count;
}

using records = std::vector<INPUT_RECORD>;

INPUT_RECORD key(WORD virtual_key, wchar_t character, bool down, DWORD state) {
    INPUT_RECORD r{};
    r.EventType = KEY_EVENT;
    KEY_EVENT_RECORD& k = r.Event.KeyEvent;
    k.bKeyDown = down ? TRUE : FALSE;
    k.wRepeatCount = 1;
    k.wVirtualKeyCode = virtual_key;
    k.wVirtualScanCode = static_cast<WORD>(MapVirtualKeyW(virtual_key, MAPVK_VK_TO_VSC));
    k.uChar.UnicodeChar = character;
    k.dwControlKeyState = state;
    return r;
}

// A key pressed and let go.
records press(WORD virtual_key, wchar_t character = 0, DWORD state = 0) {
    return {key(virtual_key, character, true, state), key(virtual_key, character, false, state)};
}

// Text typed key by key, Enter for a line end.
records typed(const std::string& text) {
    records all;
    for (const char c : text) {
        const WORD virtual_key =
            c == '\r' ? VK_RETURN : static_cast<WORD>(VkKeyScanW(static_cast<wchar_t>(c)) & 0xff);
        const records one = press(virtual_key, static_cast<wchar_t>(c));
        all.insert(all.end(), one.begin(), one.end());
    }
    return all;
}

records operator+(records a, const records& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

void send(const records& events) {
    DWORD written = 0;
    check(WriteConsoleInputW(console_input, events.data(), static_cast<DWORD>(events.size()),
                             &written) != 0,
          "input records written");
}

std::wstring windows_path(const std::string& path) {
    std::wstring wide(path.begin(), path.end());
    if (!wide.empty() && wide[0] == L'/') {
        wide = L"Z:" + wide;
    }
    std::replace(wide.begin(), wide.end(), L'/', L'\\');
    return wide;
}

const std::string counting_numbers = "1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18";

enum class input_from { console, file, pipe };
enum class output_to { console, pipe };

struct program {
    PROCESS_INFORMATION process{};
    HANDLE output = nullptr;  // the read end of its standard output, when that is a pipe
};

HANDLE file_with(const std::string& content) {
    wchar_t directory[MAX_PATH];
    wchar_t name[MAX_PATH];
    GetTempPathW(MAX_PATH, directory);
    GetTempFileNameW(directory, L"mm", 0, name);
    const HANDLE file =
        CreateFileW(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, &inheritable,
                    CREATE_ALWAYS, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    DWORD written = 0;
    WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &written, nullptr);
    SetFilePointer(file, 0, nullptr, FILE_BEGIN);
    return file;
}

program start(const std::string& path, input_from in, output_to out) {
    program p;
    HANDLE input = console_input;
    if (in == input_from::file) {
        input = file_with(counting_numbers + "\r\n");
    } else if (in == input_from::pipe) {
        HANDLE write_end = nullptr;
        CreatePipe(&input, &write_end, &inheritable, 0);
        SetHandleInformation(write_end, HANDLE_FLAG_INHERIT, 0);
        const std::string line = counting_numbers + "\r\n";
        DWORD written = 0;
        WriteFile(write_end, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
        CloseHandle(write_end);
    }
    HANDLE output = console_output;
    if (out == output_to::pipe) {
        CreatePipe(&p.output, &output, &inheritable, 1 << 16);  // holds all it writes
        SetHandleInformation(p.output, HANDLE_FLAG_INHERIT, 0);
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input;
    startup.hStdOutput = output;
    startup.hStdError = console_output;
    std::wstring command = L"\"" + windows_path(path) + L"\"";
    // No new console: the program shares this one, as it would a shell's.
    check(CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                         &startup, &p.process) != 0,
          "program started");
    if (input != console_input) {
        CloseHandle(input);
    }
    if (output != console_output) {
        CloseHandle(output);
    }
    return p;
}

bool has_ended(const program& p, DWORD within_ms) {
    return WaitForSingleObject(p.process.hProcess, within_ms) == WAIT_OBJECT_0;
}

// The closing wait has begun once the program has taken line input off the console.
bool wait_for_single_key_mode(const program& p) {
    for (DWORD waited = 0; waited < patience_ms; waited += 10) {
        if ((input_mode() & ENABLE_LINE_INPUT) == 0) {
            return true;
        }
        if (has_ended(p, 10)) {
            return false;
        }
    }
    return false;
}

// Waits until the program has read every record sent so far.
bool wait_until_read() {
    for (DWORD waited = 0; waited < patience_ms; waited += 5) {
        if (pending_events() == 0) {
            return true;
        }
        Sleep(5);
    }
    return false;
}

void check_still_waiting(const program& p, const char* after) {
    (void)std::fprintf(log_file, "after %s:\n", after);
    check(wait_until_read(), "  the program took every record");
    check(!has_ended(p, still_waiting_ms), "  the program still waits");
}

// Waits for the program to end, and checks what it must have left behind.
void check_ends(const program& p, DWORD expected_status, DWORD mode_before) {
    check(has_ended(p, patience_ms), "the program ended");
    DWORD status = 0;
    GetExitCodeProcess(p.process.hProcess, &status);
    (void)std::fprintf(log_file, "exit status %lu, expected %lu\n", status, expected_status);
    check(status == expected_status, "exit status");
    (void)std::fprintf(log_file, "input mode %#lx, before %#lx\n", input_mode(), mode_before);
    check(input_mode() == mode_before, "console input mode restored");
    (void)std::fprintf(log_file, "records left %lu\n", pending_events());
    check(pending_events() == 0, "no input records left for the next program");
}

// Starts the program with the eighteen numbers on standard input from a file, and waits for
// its closing wait.
program start_at_wait(const std::string& path, input_from in = input_from::file) {
    const program p = start(path, in, output_to::console);
    check(wait_for_single_key_mode(p), "the closing wait began");
    return p;
}

BOOL WINAPI ignore_control_event(DWORD /*event*/) { return TRUE; }

// The control events this driver has been sent, counted by the handler that ignores them.
volatile LONG control_events_seen = 0;
BOOL WINAPI count_control_event(DWORD /*event*/) {
    InterlockedIncrement(&control_events_seen);
    return TRUE;
}

// The console runs each process's handler on a thread of its own, in no set order: the program
// may have ended of the event before this driver's handler has run.
bool control_event_seen() {
    for (DWORD waited = 0; waited < patience_ms; waited += 10) {
        if (control_events_seen > 0) {
            return true;
        }
        Sleep(10);
    }
    return control_events_seen > 0;
}

int run_case(const std::string& name, const std::string& path) {
    const DWORD mode = input_mode();
    (void)std::fprintf(log_file, "case %s, input mode %#lx\n", name.c_str(), mode);
    if (name == "modifier_keys_alone_do_not_end_the_wait") {
        const program p = start_at_wait(path);
        const struct {
            const char* name;
            WORD virtual_key;
            DWORD state;
        } modifiers[] = {
            {"Shift", VK_SHIFT, SHIFT_PRESSED},
            {"Ctrl", VK_CONTROL, LEFT_CTRL_PRESSED},
            {"right Ctrl", VK_CONTROL, RIGHT_CTRL_PRESSED | ENHANCED_KEY},
            {"Alt", VK_MENU, LEFT_ALT_PRESSED},
            {"AltGr", VK_MENU, RIGHT_ALT_PRESSED | LEFT_CTRL_PRESSED | ENHANCED_KEY},
            {"Caps Lock", VK_CAPITAL, CAPSLOCK_ON},
            {"Num Lock", VK_NUMLOCK, NUMLOCK_ON | ENHANCED_KEY},
            {"Scroll Lock", VK_SCROLL, SCROLLLOCK_ON},
            {"left Windows key", VK_LWIN, ENHANCED_KEY},
            {"right Windows key", VK_RWIN, ENHANCED_KEY},
        };
        for (const auto& m : modifiers) {
            send(press(m.virtual_key, 0, m.state));
            check_still_waiting(p, m.name);
        }
        // Shift held with a letter types a character: that ends it.
        send({key(VK_SHIFT, 0, true, SHIFT_PRESSED), key('X', L'X', true, SHIFT_PRESSED),
              key('X', L'X', false, SHIFT_PRESSED), key(VK_SHIFT, 0, false, 0)});
        check_ends(p, 0, mode);
    } else if (name == "other_events_do_not_end_the_wait") {
        const program p = start_at_wait(path);
        send({key('X', L'x', false, 0)});
        check_still_waiting(p, "a key-up alone");
        INPUT_RECORD focus{};
        focus.EventType = FOCUS_EVENT;
        focus.Event.FocusEvent.bSetFocus = TRUE;
        INPUT_RECORD size{};
        size.EventType = WINDOW_BUFFER_SIZE_EVENT;
        size.Event.WindowBufferSizeEvent.dwSize = {100, 40};
        INPUT_RECORD menu{};
        menu.EventType = MENU_EVENT;
        menu.Event.MenuEvent.dwCommandId = 1;
        INPUT_RECORD mouse{};
        mouse.EventType = MOUSE_EVENT;
        mouse.Event.MouseEvent.dwMousePosition = {3, 4};
        mouse.Event.MouseEvent.dwButtonState = FROM_LEFT_1ST_BUTTON_PRESSED;
        for (const auto& [event, what] :
             {std::pair{focus, "a focus event"}, std::pair{size, "a buffer-size event"},
              std::pair{menu, "a menu event"}, std::pair{mouse, "a mouse event"}}) {
            send({event});
            check_still_waiting(p, what);
        }
        send(press('X', L'x'));
        check_ends(p, 0, mode);
    } else if (name == "ctrl_c_interrupts_the_wait") {
        // As at a prompt: the console sends every process on it a control event (this driver
        // counts it and stays), and the program ends of it with the mode put back. Its status
        // is Windows's STATUS_CONTROL_C_EXIT; Wine's default handler exits with 0.
        SetConsoleCtrlHandler(count_control_event, TRUE);
        const program p = start_at_wait(path, input_from::pipe);
        send(press('C', 3, LEFT_CTRL_PRESSED));
        check(has_ended(p, patience_ms), "the program ended");
        check(control_event_seen(), "Ctrl+C came as a control event, not as a key");
        DWORD status = 0;
        GetExitCodeProcess(p.process.hProcess, &status);
        (void)std::fprintf(log_file, "exit status %#lx\n", status);
        check(status == STATUS_CONTROL_C_EXIT || status == 0, "exit status");
        (void)std::fprintf(log_file, "input mode %#lx, before %#lx\n", input_mode(), mode);
        check(input_mode() == mode, "console input mode restored");
    } else if (name == "cursor_key_without_a_character_ends_the_wait") {
        const program p = start_at_wait(path);
        send(press(VK_UP, 0, ENHANCED_KEY));
        check_ends(p, 0, mode);
    } else if (name == "unreadable_input_at_the_console_still_waits") {
        const program p = start(path, input_from::console, output_to::console);
        send(typed("1 2 3 x\r"));
        check(wait_for_single_key_mode(p), "the closing wait began after the message");
        check_still_waiting(p, "the message");
        send(press('Q', L'q'));
        check_ends(p, 1, mode);
    } else if (name == "numbers_left_on_the_line_do_not_end_the_wait") {
        const program p = start(path, input_from::console, output_to::console);
        send(typed(counting_numbers + " 19 20\r"));
        check(wait_for_single_key_mode(p), "the closing wait began after the table");
        check_still_waiting(p, "the table");
        send(press('Q', L'q'));
        check_ends(p, 0, mode);
    } else if (name == "vt_cursor_key_in_one_write" || name == "vt_cursor_key_split") {
        // With VT input on, a cursor key comes as ESC [ A, a key record each.
        SetConsoleMode(console_input, mode | ENABLE_VIRTUAL_TERMINAL_INPUT);
        const DWORD vt_mode = input_mode();
        const program p = start_at_wait(path);
        const records escape = press(VK_ESCAPE, 0x1b);
        const records rest = press(VK_OEM_4, L'[') + press('A', L'A');
        if (name == "vt_cursor_key_in_one_write") {
            send(escape + rest);
        } else {
            // The rest follows once the program has taken the ESC, so the key is really
            // split between reads; then at once, well within the gap it allows.
            send(escape);
            check(wait_until_read(), "the program took the ESC");
            send(rest);
        }
        check_ends(p, 0, vt_mode);
        SetConsoleMode(console_input, mode);
    } else if (name == "paste_is_one_input") {
        // A terminal hands a paste over in pieces; each follows once the program has taken
        // the one before, as fast as it can, as a paste does.
        const program p = start_at_wait(path);
        for (int piece = 0; piece < 4; ++piece) {
            std::string lines;
            for (int i = 0; i < 5; ++i) {
                lines += "echo pasted " + std::to_string(piece * 5 + i) + "\r";
            }
            send(typed(lines));
            check(wait_until_read(), "the program took the piece");
        }
        check_ends(p, 0, mode);
    } else if (name == "control_event_restores_the_mode") {
        // Sent to every process on the console: this one stays, the program ends of it. Its
        // status is not checked: Wine reports 0, Windows STATUS_CONTROL_C_EXIT.
        SetConsoleCtrlHandler(ignore_control_event, TRUE);
        const program p = start_at_wait(path);
        check(GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0) != 0, "control event generated");
        check(has_ended(p, patience_ms), "the program ended of the control event");
        (void)std::fprintf(log_file, "input mode %#lx, before %#lx\n", input_mode(), mode);
        check(input_mode() == mode, "console input mode restored");
    } else if (name == "a_setting_changed_during_the_wait_is_kept" ||
               name == "a_setting_changed_during_the_wait_is_kept_at_a_control_event") {
        // This driver, a second program on the console, changes a setting the wait does not
        // touch while the wait holds the console: the mode given back has that change, however
        // the wait ends.
        const program p = start_at_wait(path);
        const DWORD changed = mode ^ ENABLE_WINDOW_INPUT;
        SetConsoleMode(console_input, input_mode() ^ ENABLE_WINDOW_INPUT);
        check((input_mode() & ENABLE_WINDOW_INPUT) == (changed & ENABLE_WINDOW_INPUT),
              "the console took the change");
        if (name == "a_setting_changed_during_the_wait_is_kept") {
            send(press('X', L'x'));
            check_ends(p, 0, changed);
        } else {
            SetConsoleCtrlHandler(ignore_control_event, TRUE);
            check(GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0) != 0, "control event generated");
            check(has_ended(p, patience_ms), "the program ended of the control event");
            (void)std::fprintf(log_file, "input mode %#lx, expected %#lx\n", input_mode(), changed);
            check(input_mode() == changed, "console input mode given back with the change");
        }
        SetConsoleMode(console_input, mode);
    } else if (name == "stdout_a_pipe_ends_without_a_key") {
        const program p = start(path, input_from::file, output_to::pipe);
        check(has_ended(p, patience_ms), "the program ended without a key");
        check_ends(p, 0, mode);
        std::string shown(1 << 16, '\0');
        DWORD got = 0;
        ReadFile(p.output, shown.data(), static_cast<DWORD>(shown.size()), &got, nullptr);
        shown.resize(got);
        check(shown.find("  173  188  203  218\r\n") != std::string::npos,
              "the table came through the pipe");
    } else if (name == "watch") {
        // For keys that come through the terminal the console is drawn in (tmux) rather than
        // from here: the program reads the console as typed there; the log says when its
        // closing wait has begun, and this program ends with its exit status.
        const program p = start(path, input_from::console, output_to::console);
        check(wait_for_single_key_mode(p), "the closing wait began");
        (void)std::fprintf(log_file, "waiting\n");
        (void)std::fflush(log_file);
        check(has_ended(p, INFINITE), "the program ended");
        DWORD status = 0;
        GetExitCodeProcess(p.process.hProcess, &status);
        return any_failed ? 100 : static_cast<int>(status);
    } else {
        check(false, "a case of this name");
    }
    return any_failed ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        (void)std::fprintf(stderr, "usage: console_driver CASE PATH-TO-matmul.exe LOG-FILE\n");
        return 2;
    }
    log_file = _wfopen(windows_path(argv[3]).c_str(), L"w");
    if (log_file == nullptr) {
        return 2;
    }
    console_input = open_console(L"CONIN$");
    console_output = open_console(L"CONOUT$");
    check(console_input != INVALID_HANDLE_VALUE && console_output != INVALID_HANDLE_VALUE,
          "this program has a console");
    if (any_failed) {
        return 1;
    }
    const int status = run_case(argv[1], argv[2]);
    (void)std::fprintf(log_file, "%s\n", status == 0 ? "PASS" : "FAILED");
    (void)std::fclose(log_file);
    return status;
}
