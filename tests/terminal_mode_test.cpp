// The arithmetic of modes behind the closing wait's borrow of the terminal, as data: rows of
// modes as terminal drivers, shells and people leave them, and what the wait must make of each.
#include "key_wait/terminal_mode.hpp"

#include <string>
#include <vector>

#include <termios.h>

#include <gtest/gtest.h>

#include "support/pty_session.hpp"
#include "support/row_name.hpp"

namespace matmul {
namespace {

using testing_support::row_name;
using testing_support::same_mode;

// A terminal in line mode as a shell leaves it, with VMIN and VTIME other than single-key
// mode's, so that a row can tell whether they come back.
termios line_mode() {
    termios t{};
    t.c_iflag = BRKINT | ICRNL | IXON;
    t.c_oflag = OPOST | ONLCR;
    t.c_cflag = CS8 | CREAD | HUPCL;
    t.c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | IEXTEN;
    t.c_cc[VINTR] = '\x03';
    t.c_cc[VERASE] = '\x7f';
    t.c_cc[VEOF] = '\x04';
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 5;
    cfsetispeed(&t, B38400);
    cfsetospeed(&t, B38400);
    return t;
}

TEST(single_key_mode, changes_only_its_own_settings) {
    const termios found = line_mode();
    const termios set = single_key_mode(found);
    EXPECT_EQ(set.c_lflag, ISIG | ECHOE | ECHOK);
    EXPECT_EQ(set.c_iflag, tcflag_t{BRKINT | ICRNL});
    EXPECT_EQ(set.c_cc[VMIN], 1);
    EXPECT_EQ(set.c_cc[VTIME], 0);
    termios rest = set;
    rest.c_lflag = found.c_lflag;
    rest.c_iflag = found.c_iflag;
    rest.c_cc[VMIN] = found.c_cc[VMIN];
    rest.c_cc[VTIME] = found.c_cc[VTIME];
    EXPECT_TRUE(same_mode(rest, found));
}

struct pair_case {
    std::string name;
    void (*change)(termios&);  // made to the second of two otherwise equal modes
    bool expected;
};

void PrintTo(const pair_case& c, std::ostream* os) { *os << c.name; }

class same_settings_test : public testing::TestWithParam<pair_case> {};

// Every setting counts, but the bits the driver sets and clears by itself.
TEST_P(same_settings_test, compares_every_setting_but_the_drivers_bits) {
    const termios a = single_key_mode(line_mode());
    termios b = a;
    GetParam().change(b);
    EXPECT_EQ(same_settings(a, b), GetParam().expected);
    EXPECT_EQ(same_settings(b, a), GetParam().expected);
}

// The bits only the systems that have them.
std::vector<pair_case> same_settings_rows() {
    std::vector<pair_case> rows{
        {"identical", [](termios&) {}, true},
        {"echoe", [](termios& t) { t.c_lflag ^= ECHOE; }, false},
        {"echo", [](termios& t) { t.c_lflag ^= ECHO; }, false},
        {"isig", [](termios& t) { t.c_lflag ^= ISIG; }, false},
        {"icrnl", [](termios& t) { t.c_iflag ^= ICRNL; }, false},
        {"opost", [](termios& t) { t.c_oflag ^= OPOST; }, false},
        {"hupcl", [](termios& t) { t.c_cflag ^= HUPCL; }, false},
        {"erase", [](termios& t) { t.c_cc[VERASE] = '\x08'; }, false},
        {"vmin", [](termios& t) { t.c_cc[VMIN] = 2; }, false},
        {"input_speed", [](termios& t) { cfsetispeed(&t, B9600); }, false},
        {"output_speed", [](termios& t) { cfsetospeed(&t, B9600); }, false},
    };
#ifdef PENDIN
    // The BSDs' and macOS's line discipline, with input to retype after ICANON came on.
    rows.push_back({"pendin", [](termios& t) { t.c_lflag |= PENDIN; }, true});
#endif
#ifdef FLUSHO
    rows.push_back({"flusho", [](termios& t) { t.c_lflag |= FLUSHO; }, true});
#endif
#ifdef EXTPROC
    rows.push_back({"extproc", [](termios& t) { t.c_lflag |= EXTPROC; }, true});
#endif
    return rows;
}

INSTANTIATE_TEST_SUITE_P(rows, same_settings_test, testing::ValuesIn(same_settings_rows()),
                         row_name{});

class read_back_test : public testing::TestWithParam<pair_case> {};

// What the terminal reports after being asked for single-key mode: it holds that mode if every
// setting single-key mode changes is as asked, whatever the driver made of the rest.
TEST_P(read_back_test, holds_single_key_mode_if_its_settings_are_as_asked) {
    const termios asked = single_key_mode(line_mode());
    termios reported = asked;
    GetParam().change(reported);
    EXPECT_EQ(holds_single_key_mode(asked, reported), GetParam().expected);
}

std::vector<pair_case> read_back_rows() {
    std::vector<pair_case> rows{
        {"as_asked", [](termios&) {}, true},
        // A Linux pseudo-terminal keeps its character size (CS8) and its receiver on (CREAD),
        // whatever it is told: either read back otherwise is none of single-key mode's.
        {"character_size_read_back_otherwise",
         [](termios& t) { t.c_cflag = (t.c_cflag & ~tcflag_t{CSIZE}) | CS7; }, true},
        {"receiver_read_back_otherwise", [](termios& t) { t.c_cflag ^= tcflag_t{CREAD}; }, true},
        // FreeBSD reports an input speed asked as 0 (the output speed) as the output speed.
        {"input_speed_read_back_otherwise", [](termios& t) { cfsetispeed(&t, B9600); }, true},
        {"erase_taken_otherwise", [](termios& t) { t.c_cc[VERASE] = '\x08'; }, true},
        // Linux locks a setting with TIOCSLCKTRMIOS: tcsetattr still succeeds.
        {"icanon_locked_on", [](termios& t) { t.c_lflag |= ICANON; }, false},
        {"echo_kept_on", [](termios& t) { t.c_lflag |= ECHO; }, false},
        // The signal keys stay as the terminal has them: not single-key mode's to set.
        {"isig_as_the_terminal_has_it", [](termios& t) { t.c_lflag &= ~tcflag_t{ISIG}; }, true},
        {"iexten_kept_on", [](termios& t) { t.c_lflag |= IEXTEN; }, false},
        {"ixon_kept_on", [](termios& t) { t.c_iflag |= IXON; }, false},
        {"vmin_refused", [](termios& t) { t.c_cc[VMIN] = 0; }, false},
        {"vtime_refused", [](termios& t) { t.c_cc[VTIME] = 5; }, false},
    };
#ifdef PENDIN
    rows.push_back({"pendin_set_by_the_driver", [](termios& t) { t.c_lflag |= PENDIN; }, true});
#endif
    return rows;
}

INSTANTIATE_TEST_SUITE_P(rows, read_back_test, testing::ValuesIn(read_back_rows()), row_name{});

// A change someone makes to a mode: local flags turned on or off, input flags turned off, and
// one control character set.
struct change {
    tcflag_t lflags_on = 0;
    tcflag_t lflags_off = 0;
    tcflag_t iflags_off = 0;
    int control = -1;  // the index in c_cc, or none
    cc_t value = 0;
};

termios changed(termios t, const change& c) {
    t.c_lflag = (t.c_lflag | c.lflags_on) & ~c.lflags_off;
    t.c_iflag &= ~c.iflags_off;
    if (c.control >= 0) {
        t.c_cc[c.control] = c.value;
    }
    return t;
}

struct give_back_case {
    std::string name;
    // What the terminal holds when the mode is given back: the change made over single-key
    // mode (typed blind), or over the mode found (a shell put its own back).
    enum { over_single_key_mode, over_the_mode_found } made;
    change c;
    // What must go back: the mode found, the mode found with the change, or what the terminal
    // holds.
    enum { found, found_changed, as_it_is } expected;
};

void PrintTo(const give_back_case& c, std::ostream* os) { *os << c.name; }

class give_back_test : public testing::TestWithParam<give_back_case> {};

TEST_P(give_back_test, is_the_mode_found_with_what_others_changed) {
    const give_back_case& p = GetParam();
    const termios found = line_mode();
    const termios set = single_key_mode(found);
    const termios now = changed(p.made == give_back_case::over_single_key_mode ? set : found, p.c);
    const termios expected = p.expected == give_back_case::found           ? found
                             : p.expected == give_back_case::found_changed ? changed(found, p.c)
                                                                           : now;
    EXPECT_TRUE(same_mode(mode_to_give_back(found, set, now), expected));
}

constexpr change erase_ctrl_h{.control = VERASE, .value = '\x08'};

std::vector<give_back_case> give_back_rows() {
    using row = give_back_case;
    std::vector<give_back_case> rows{
        row{"untouched", row::over_single_key_mode, {}, row::found},
        // Typed blind at a shell that sets no mode of its own (dash), after a SIGSTOP: a setting
        // put back as found is the mode found again; one the wait never set is theirs.
        row{"stty_echo_typed_blind", row::over_single_key_mode, {.lflags_on = ECHO}, row::found},
        row{"stty_icanon_isig_typed_blind",
            row::over_single_key_mode,
            {.lflags_on = ICANON | ISIG},
            row::found},
        row{"stty_erase_typed_blind", row::over_single_key_mode, erase_ctrl_h, row::found_changed},
        row{"stty_min_typed_blind",
            row::over_single_key_mode,
            {.control = VMIN, .value = 4},
            row::found_changed},
        // A shell that puts a whole mode back when a job stops (bash, zsh): that mode goes back,
        // even where it turns off a setting single-key mode turns off too.
        row{"shell_put_back_the_mode_found", row::over_the_mode_found, {}, row::found},
        row{"shell_put_back_its_mode_with_erase", row::over_the_mode_found, erase_ctrl_h,
            row::as_it_is},
        row{"shell_put_back_its_mode_with_no_ixon",
            row::over_the_mode_found,
            {.iflags_off = IXON},
            row::as_it_is},
        row{"shell_put_back_its_mode_with_no_iexten",
            row::over_the_mode_found,
            {.lflags_off = IEXTEN},
            row::as_it_is},
    };
#ifdef FLUSHO
    // The driver's own bits are as the driver has them: Ctrl+O's FLUSHO, until the next input
    // clears it.
    rows.push_back(row{
        "driver_bit_set", row::over_single_key_mode, {.lflags_on = FLUSHO}, row::found_changed});
#endif
    return rows;
}

INSTANTIATE_TEST_SUITE_P(rows, give_back_test, testing::ValuesIn(give_back_rows()), row_name{});

}  // namespace
}  // namespace matmul
