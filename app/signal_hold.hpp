// POSIX systems: the signals around the closing key wait, which must change the terminal only in
// its ordinary flow, between two looks at what has come.
//
// One rule for all of them, with one exception for SIGTTOU (begin_refusing). The signals that would end the process, and SIGCONT, are caught by
// handlers that only note them; every stop signal that would stop the process (SIGTSTP,
// SIGTTIN, SIGTTOU) is held off and left pending, never caught: once the mode is back, the
// system itself makes the stop, or discards it when a SIGCONT came after it, so that the later
// of the two wins, as for any process. (Caught and raised again, a stop would be a new signal,
// which discards a SIGCONT that came just before it.) Both kinds are held off in the ordinary
// flow; the caught ones come in only where the wait listens, so that none can slip in between
// a look at the notes and the call that follows it. The process's own mask is never loosened:
// a signal its parent blocked stays blocked, SIGCONT too, and one it was started with ignored
// stays ignored.
#pragma once

#include <csignal>

namespace matmul {

// What the handlers have noted and the wait has not yet dealt with: the latest signal that would
// end the process, and whether it has been continued. The wait clears `noted_continue` when it
// reads the mode, which is then the one after every continue so far.
extern volatile std::sig_atomic_t noted_ending_signal;
extern volatile std::sig_atomic_t noted_continue;

// Catches the ending signals and SIGCONT, keeping each action found, and holds them off, with
// the stop signals: the mask of the ordinary flow, from here on.
void hold_signals() noexcept;

// The mask in which the caught signals come in and the stops stay held off: for pselect, and set
// by listen() around a change of the terminal that a continue must not miss; hold_off() sets
// the ordinary flow's mask again.
const sigset_t& listening_mask() noexcept;
void listen() noexcept;
void hold_off() noexcept;

// Around a change of the terminal that must not be made from the background (dropping its input,
// writing over a mode someone else set): as listen(), but SIGTTOU is caught, by a handler that
// notes it, instead of held off, so that from the background the system refuses the change (the
// call fails with EINTR, and the system sends SIGTTOU to the process group, as for any process
// that tries) instead of making it on a terminal that is the foreground's by now. The caller
// looks first whether it has the foreground, so that a refusal comes only when the foreground
// was taken in the instant between. end_refusing() sets the ordinary flow's mask again; unless
// the change was `refused`, a SIGTTOU caught meanwhile came from outside, and is raised again,
// to be held off and act as any stop does. (A parent that blocked or ignored SIGTTOU keeps it
// so: then the system makes the change from anywhere, as for any process.)
void begin_refusing() noexcept;
void end_refusing(bool refused) noexcept;

// Whether a stop signal is pending that would stop the process once let in.
bool stop_pending() noexcept;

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
