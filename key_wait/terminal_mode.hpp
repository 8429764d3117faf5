// POSIX systems: the arithmetic of terminal modes behind the closing key wait's borrow of the
// terminal, apart from any terminal, so that it can be tested as data, with rows for what each
// terminal driver does. Which settings single-key mode changes, which ones the driver owns,
// whether a mode read back holds what was asked, and which mode to give back when the terminal
// was changed by someone else meanwhile.
#pragma once

#include <termios.h>

namespace matmul {

// The settings single-key mode changes, and nothing else: those flags, VMIN and VTIME. ISIG is
// not among them: Ctrl+C, Ctrl+\ and Ctrl+Z mean at the wait what they mean at any prompt.
inline constexpr tcflag_t single_key_lflags = ECHO       // the key is not shown
                                              | ICANON   // a key is read as typed, with no Enter
                                              | IEXTEN;  // Ctrl+V and Ctrl+O are keys as well
inline constexpr tcflag_t single_key_iflags = IXON;  // Ctrl+S and Ctrl+Q are keys, not flow control

// `found` switched into single-key mode.
termios single_key_mode(termios found) noexcept;

// Whether two modes agree in every setting (each flag, each control character, both speeds),
// but the local flags the terminal driver sets and clears by itself, which are nobody's mode.
bool same_settings(const termios& a, const termios& b) noexcept;

// Whether the mode a terminal reports after being `asked` for single-key mode holds it: every
// setting single-key mode changes as asked. A driver may take other settings its own way (a
// Linux pseudo-terminal keeps CS8 and CREAD; FreeBSD reports an input speed of 0 as the output
// speed), and tcsetattr succeeds if any part of the change was made, so a setting it refused
// (a locked one) shows only here.
bool holds_single_key_mode(const termios& asked, const termios& reported) noexcept;

// The mode to give back, or to keep as the one found, when the terminal holds `now` after the
// wait `set` single-key mode over the mode `found`. A mode with line editing, echo and the
// signal keys all on is a whole mode that a shell or a person put back, and is taken as it is.
// Otherwise the terminal is still partly in single-key mode, and it goes setting by setting:
// where it still holds what the wait set, the found setting goes back; where it holds
// something else, someone changed it, and it is theirs. Every other setting, the driver's bits
// among them, is taken as the terminal has it: the found one, or someone else's change.
termios mode_to_give_back(const termios& found, const termios& set, const termios& now) noexcept;

}  // namespace matmul
