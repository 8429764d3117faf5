#include "terminal_mode.hpp"

#include <cstddef>
#include <iterator>

namespace matmul {
namespace {

// Local flags that the terminal driver sets and clears by itself, not as part of anyone's mode:
// OpenBSD, NetBSD and macOS set PENDIN on every change of mode that turns ICANON on, input or
// not, and clear it at the next read or select (FreeBSD defines PENDIN but never sets it); FLUSHO
// is set by Ctrl+O and cleared by the next input; and EXTPROC belongs to a pseudo-terminal's master
// side. Each is named where the system defines it.
constexpr tcflag_t driver_owned_lflags = 0
#ifdef PENDIN
                                         | PENDIN
#endif
#ifdef FLUSHO
                                         | FLUSHO
#endif
#ifdef EXTPROC
                                         | EXTPROC
#endif
    ;

// The signal keys, echo and line editing: a mode with all three on is nobody's single-key mode.
constexpr tcflag_t whole_mode_lflags = ICANON | ECHO | ISIG;

constexpr std::size_t vmin = VMIN;
constexpr std::size_t vtime = VTIME;

}  // namespace

termios single_key_mode(termios found) noexcept {
    found.c_lflag &= ~single_key_lflags;
    found.c_iflag &= ~single_key_iflags;
    // A blocking read waits for one byte, however long it takes, as a shell's read expects of
    // the mode left behind if the process dies without giving it back.
    found.c_cc[vmin] = 1;
    found.c_cc[vtime] = 0;
    return found;
}

bool same_settings(const termios& a, const termios& b) noexcept {
    for (std::size_t i = 0; i < std::size(a.c_cc); ++i) {
        if (a.c_cc[i] != b.c_cc[i]) {
            return false;
        }
    }
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           ((a.c_lflag ^ b.c_lflag) & ~driver_owned_lflags) == 0 &&
           cfgetispeed(&a) == cfgetispeed(&b) && cfgetospeed(&a) == cfgetospeed(&b);
}

bool holds_single_key_mode(const termios& asked, const termios& reported) noexcept {
    return ((asked.c_lflag ^ reported.c_lflag) & single_key_lflags) == 0 &&
           ((asked.c_iflag ^ reported.c_iflag) & single_key_iflags) == 0 &&
           asked.c_cc[vmin] == reported.c_cc[vmin] && asked.c_cc[vtime] == reported.c_cc[vtime];
}

termios mode_to_give_back(const termios& found, const termios& set, const termios& now) noexcept {
    if ((now.c_lflag & whole_mode_lflags) == whole_mode_lflags) {
        return now;
    }
    const auto back = [](tcflag_t f, tcflag_t s, tcflag_t n, tcflag_t ours) {
        const tcflag_t still_set = ~(s ^ n) & ours;
        return static_cast<tcflag_t>((n & ~still_set) | (f & still_set));
    };
    termios m = now;
    m.c_lflag = back(found.c_lflag, set.c_lflag, now.c_lflag, single_key_lflags);
    m.c_iflag = back(found.c_iflag, set.c_iflag, now.c_iflag, single_key_iflags);
    for (const std::size_t i : {vmin, vtime}) {
        if (now.c_cc[i] == set.c_cc[i]) {
            m.c_cc[i] = found.c_cc[i];
        }
    }
    return m;
}

}  // namespace matmul
