// Writes to a peer that has gone: a failed call with EPIPE, never the end of the process.
//
// A write(2) or send(2) without MSG_NOSIGNAL on a socket or pipe whose reader has gone raises
// SIGPIPE, and its default action ends the process. Every program of ours makes that write fail with
// EPIPE instead: IgnoreBrokenPipeSignal is the first call in each main. Library code must not rely on
// it (a test process keeps the default action, so a test dies where a program without the call would):
// sockets send with MSG_NOSIGNAL, and a write to a pipe goes through WriteWithoutBrokenPipeSignal.
#pragma once

#include <cstddef>
#include <sys/types.h>

// Sets SIGPIPE to be ignored for the whole process. Call it first in main, before any thread starts.
// Children started afterwards get the default action back (process.cpp, file_utils.cpp reset it).
void IgnoreBrokenPipeSignal();

// write(2) of `length` bytes to `fd` that never raises SIGPIPE, whatever the process's disposition:
// a reader that has gone makes it return -1 with errno EPIPE. Returns what write(2) returns; errno as
// write(2) left it. Blocks as write(2) does on `fd`. Safe to call from any thread.
ssize_t WriteWithoutBrokenPipeSignal(int fd, const void* data, std::size_t length);
