// How the client program's heap serves its threads: a few shared arenas, not one more per thread.
//
// glibc gives a thread that allocates while the arenas it knows are busy an arena of its own, up
// to eight per core. A connection's worker reads a listing into its arena, the GUI thread frees
// it; the next connection's worker often gets yet another arena, and memory freed in the others
// is not reused for it: the process's peak grows with every large listing a new connection reads.
// With a small bound the workers share arenas and reuse what earlier ones freed. Small blocks
// still come from each thread's own cache first, so threads seldom wait for an arena's lock.
//
// Small blocks freed past that cache are merged with their neighbours as they are freed, not kept
// aside for later: kept aside, they were all merged at once by the next large request of any
// thread on that arena. After a worker read a long list or a window dropped a large tree, that one
// step held the GUI thread for hundreds of milliseconds in the middle of a paint.
#pragma once

// The bound the client program sets.
constexpr int kClientHeapArenas = 2;

// Lets the heap use at most `arenas` arenas (main arena included) from now on, and merge small
// blocks as they are freed; true when glibc took both settings. Call it first in main, before any
// thread starts: a thread that already has an arena keeps it.
bool LimitHeapArenas(int arenas = kClientHeapArenas);
