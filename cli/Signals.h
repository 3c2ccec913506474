// Signals in tarvex-cli. One handler for SIGINT, SIGTERM, SIGHUP and SIGQUIT
// in every command: it removes the temporary file of a save under way, then
// ends a one-file command at once (status 130, "tarvex-cli: interrupted"),
// or lets compress stop its pass and report what is done. Once every output
// is written there is nothing to undo and the run ends as it would have.
#pragma once

// Installs the handler, and ignores SIGPIPE: a reader that goes away (| head)
// shows as a write error, reported, instead of a silent end. They stay to the
// end of the program, so that an interrupt that comes as it ends, with every
// output written, changes nothing. Forgets any signal caught before.
void HandleSignals();

// The stop signal caught so far, 0 when none.
int CaughtSignal();

// From now on a signal does not end the program: the pass polls
// CaughtSignal and stops itself (compress).
void LetPassStopItself();

// Every output is written: a signal from now on changes nothing.
void MarkOutputsWritten();
