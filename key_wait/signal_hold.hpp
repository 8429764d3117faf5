// POSIX systems: the signals around the closing key wait, which changes the terminal only in its
// ordinary flow, between two looks at what has come. The ending signals, SIGCONT and the notices
// are caught by handlers that only note them, and come in only where the wait listens. The stop
// signals are held off and never caught: once the mode is back the system makes the stop, or
// discards it for a later SIGCONT, as for any process (a stop caught and raised again would be
// a new signal, discarding a SIGCONT that came just before it). Only the notices, the wait's own
// channels, are let in whatever the parent blocked; every other signal it blocked stays blocked,
// and one ignored stays ignored.
#pragma once

#include <csignal>

#include "system_notices.hpp"

namespace matmul {

// Catches the ending signals, SIGCONT and the notices, keeping each action found, and holds them
// off, with the stop signals: the mask of the ordinary flow, from here on. False, with nothing
// changed, if a signal to catch has a number beyond the actions kept, or the system refuses to
// show or change an action, so that the terminal is never borrowed without a way to give it back.
bool hold_signals() noexcept;

// How many signal numbers the actions kept cover: every system's real-time signals, FreeBSD's
// too, which reach 126 though its NSIG counts only the first 32.
inline constexpr int kept_signal_numbers = 129;

// The mask in which the caught signals come in, the notices whatever the parent blocked, and
// the stops stay held off, for pselect.
const sigset_t& listening_mask() noexcept;
// Lets in whatever caught signal is pending, to be noted, and holds them off again.
void let_pending_signals_in() noexcept;

// What the handlers have noted. A signal that would end the process stays noted, to be raised
// by release_signals(); each other note is taken, read and cleared in one call, which no signal
// can come between in the ordinary flow, where the caught ones are held off.
bool ending_signal_noted() noexcept;
bool take_continue_note() noexcept;
bool take_input_note() noexcept;  // input at the terminal, whoever reads it
// Whether an ending signal or a continue is noted, or a stop is pending (stop_pending()): what
// the wait deals with before it goes on. Nothing is taken. The parent's notice is not noted: it
// only interrupts the wait for input, after which the wait compares its parent.
bool signal_to_deal_with() noexcept;

// Whether a continue can be heard: not if the parent blocked SIGCONT.
bool continues_can_be_heard() noexcept;

// Whether a stop signal is pending that would stop the process once let in.
bool stop_pending() noexcept;

// A descriptor below FD_SETSIZE that is readable while such a stop is pending, without taking
// it, for the wait for input to watch, so that Ctrl+Z acts at once (Linux's signalfd); -1 where
// the system has none, and the wait's looks find the stop instead.
int stop_notice_fd() noexcept;

// Lets a pending stop act, with the process's own mask in force while it is stopped; the terminal
// must have been given back first. A signal sent to the stopped job (a shell's `kill %1`) is
// noted once it is continued, as any process takes it then. Returns once the process has been
// continued, or at once if a SIGCONT discarded the stop meanwhile, where the system discards it
// (an orphaned process group), or if an ending signal came with the stop: that one is noted
// instead, and ends the wait.
void let_stops_act() noexcept;

// Puts the actions and the process's own mask back, after raising the noted ending signal, if
// any, so that it then ends the process as it would have without the wait; a pending stop then
// stops it.
void release_signals() noexcept;

}  // namespace matmul
