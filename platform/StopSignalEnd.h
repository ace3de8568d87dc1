// How a program ends by a stop signal: Ctrl-C, SIGTERM (a farm stopping a job), SIGHUP
// (a closed terminal or a dropped remote session) or SIGQUIT.
//
// Left to its default, such a signal ends the program between any two of its writes,
// and the temporary of the file it was writing (as large as the file, hidden by its
// leading dot) stays beside the cache for good. Here the program still ends by the
// signal, so that the shell or the farm sees which one, but it first removes the
// temporaries its writers have open; the files already in place stay. A signal that
// came ends the program by that signal even when its work finished meanwhile: the exit
// takes a signal still pending and waits for one being taken, so a farm never reads
// success for a job it stopped.
//
// Test hook: KVR_TEST_STOP_SIGNAL_DELAY_MS=N in the environment holds the thread that
// takes the signals for N ms after a signal arrives, as a busy machine may, so that a
// test can have the work finish first.
#pragma once

#include <signal.h>

#include "platform/Export.h"

/// The stop signals whose action is not "ignore" now. An ignored one (a background job
/// of a script, `trap '' INT`, `nohup`) stays ignored: the user did not mean it for this
/// program, and a blocked one would wait as pending.
KVR_API sigset_t StopSignalSet();

/// Removes the temporaries the writers have open (RemoveOpenTemporaries) and ends the
/// process by `signal`, as its default action does. From the thread that takes the
/// signals, with `signal` blocked in every other thread.
[[noreturn]] KVR_API void EndByStopSignal(int signal);

/// Takes the stop signals (StopSignalSet) on a thread of its own, which ends the program
/// by the first one (EndByStopSignal), and has the program's exit (return from main,
/// exit()) end it so too when one came before it. The first call of a program's main that stops at
/// no signal of its own, before any other thread starts: the threads started later
/// inherit the block. False when the system refuses; the signals then keep their default.
KVR_API bool EndAtStopSignals();
