// PostCommandTellingCut: how a window posts a command to its connection when its handler does not
// repeat the command by itself (a pane's Rename and New folder, the custom command).
//
// The reconnecting wrapper hides a lost connection from the handler while it may still reconnect,
// and a reconnection that works ends the cut call with its loss, which only the caller reads: the
// handler hears of the reconnection alone. A command posted with PostCall would so be dropped without
// a word. Here the caller is a function on the connection's worker that reads the result: a command
// that a working reconnection cut is run once more on the new session where `runAgain` says that is
// safe (it looks at the server, on the worker), and otherwise its loss goes to `cut`.
#pragma once

#include "transfer/ftp_client_interface.h"

#include <functional>

// Posts `command` to `connection`'s worker. `runAgain` (may be empty: never) and `cut` run on that
// worker, right after the command; `cut` gets the loss (code 7 and its text) of a command that a
// reconnection cut and that was not run again, or that was cut again. A connection that is not a
// reconnecting wrapper reports every result to its handler, and `cut` is never called. Any thread;
// never blocks.
void PostCommandTellingCut(Ftp::IClient& connection, std::function<Ftp::ErrorCode(Ftp::IClient&)> command,
                           std::function<bool(Ftp::IClient&)> runAgain,
                           std::function<void(const Ftp::ErrorCode& loss)> cut);
