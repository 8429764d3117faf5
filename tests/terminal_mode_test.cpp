// The arithmetic of modes behind the closing wait's borrow of the terminal, as data: rows of
// modes as terminal drivers, shells and people leave them, and what the wait must make of each.
#include "key_wait/terminal_mode.hpp"

#include <string>
#include <vector>

#include <termios.h>

#include <gtest/gtest.h>

#include "support/pty_session.hpp"

namespace matmul {
namespace {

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
                         [](const testing::TestParamInfo<pair_case>& info) { return info.param.name; });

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
        // A Linux pseudo-terminal keeps its character size and receiver on, whatever it is told.
        {"linux_pty_keeps_cs8_and_cread",
         [](termios& t) { t.c_cflag = (t.c_cflag & ~tcflag_t{CSIZE}) | CS7; }, true},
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

INSTANTIATE_TEST_SUITE_P(rows, read_back_test, testing::ValuesIn(read_back_rows()),
                         [](const testing::TestParamInfo<pair_case>& info) { return info.param.name; });

struct give_back_case {
    std::string name;
    // What the terminal holds when the mode is given back: made from the mode found and the
    // single-key mode set over it.
    termios (*now)(const termios& found, const termios& set);
    // What must go back: made from the mode found and the one the terminal holds.
    termios (*expected)(const termios& found, const termios& now);
};

void PrintTo(const give_back_case& c, std::ostream* os) { *os << c.name; }

class give_back_test : public testing::TestWithParam<give_back_case> {};

TEST_P(give_back_test, is_the_mode_found_with_what_others_changed) {
    const termios found = line_mode();
    const termios set = single_key_mode(found);
    const termios now = GetParam().now(found, set);
    EXPECT_TRUE(same_mode(mode_to_give_back(found, set, now), GetParam().expected(found, now)));
}

termios as_found(const termios& found, const termios&) { return found; }
termios as_it_is(const termios&, const termios& now) { return now; }
termios found_with_erase(const termios& found, const termios&) {
    termios t = found;
    t.c_cc[VERASE] = '\x08';
    return t;
}

std::vector<give_back_case> give_back_rows() {
    std::vector<give_back_case> rows{
        give_back_case{"untouched", [](const termios&, const termios& set) { return set; }, as_found},
        // Typed blind at a shell that sets no mode of its own (dash), after a SIGSTOP: a setting
        // put back as found is the mode found again; one the wait never set is theirs.
        give_back_case{"stty_echo_typed_blind",
                       [](const termios&, const termios& set) {
                           termios t = set;
                           t.c_lflag |= ECHO;
                           return t;
                       },
                       as_found},
        give_back_case{"stty_icanon_isig_typed_blind",
                       [](const termios&, const termios& set) {
                           termios t = set;
                           t.c_lflag |= ICANON | ISIG;
                           return t;
                       },
                       as_found},
        give_back_case{"stty_erase_typed_blind",
                       [](const termios&, const termios& set) {
                           termios t = set;
                           t.c_cc[VERASE] = '\x08';
                           return t;
                       },
                       found_with_erase},
        give_back_case{"stty_min_typed_blind",
                       [](const termios&, const termios& set) {
                           termios t = set;
                           t.c_cc[VMIN] = 4;
                           return t;
                       },
                       [](const termios& found, const termios&) {
                           termios t = found;
                           t.c_cc[VMIN] = 4;
                           return t;
                       }},
        // A shell that puts a whole mode back when a job stops (bash, zsh): that mode goes back,
        // even where it turns off a setting single-key mode turns off too.
        give_back_case{"shell_put_back_the_mode_found",
                       [](const termios& found, const termios&) { return found; }, as_found},
        give_back_case{"shell_put_back_its_mode_with_erase",
                       [](const termios& found, const termios&) { return found_with_erase(found, found); },
                       as_it_is},
        give_back_case{"shell_put_back_its_mode_with_no_ixon",
                       [](const termios& found, const termios&) {
                           termios t = found;
                           t.c_iflag &= ~tcflag_t{IXON};
                           return t;
                       },
                       as_it_is},
        give_back_case{"shell_put_back_its_mode_with_no_iexten",
                       [](const termios& found, const termios&) {
                           termios t = found;
                           t.c_lflag &= ~tcflag_t{IEXTEN};
                           return t;
                       },
                       as_it_is},
    };
#ifdef FLUSHO
    // The driver's own bits are as the driver has them: Ctrl+O's FLUSHO, until the next input
    // clears it.
    rows.push_back({"driver_bit_set",
                    [](const termios&, const termios& set) {
                        termios t = set;
                        t.c_lflag |= FLUSHO;
                        return t;
                    },
                    [](const termios& found, const termios&) {
                        termios t = found;
                        t.c_lflag |= FLUSHO;
                        return t;
                    }});
#endif
    return rows;
}

INSTANTIATE_TEST_SUITE_P(rows, give_back_test, testing::ValuesIn(give_back_rows()),
                         [](const testing::TestParamInfo<give_back_case>& info) { return info.param.name; });

}  // namespace
}  // namespace matmul
