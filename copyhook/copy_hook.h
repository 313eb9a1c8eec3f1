// libCorvaneCopyHook.so: the shell's copy hook for the client's drag to a folder of the desktop.
//
// When the user drops the client's placeholder folder (its path holds the marker
// "Corvane-DropToExplorer-Temp") onto a folder, the file manager (or the client itself, which calls
// the library when its drag ends on a folder) asks CorvaneCopyCallback before it copies, moves or
// renames the folder. The library refuses the operation and hands the two paths to the running
// client over the message channel (DROP), and the client then downloads the dragged remote items
// into the drop place. Every other folder operation is let through untouched.
//
// The library keeps no state, no log and no threads of its own. It exports only the C entry points
// below; the base library it links stays hidden, so that a process holding its own copy (the
// client) never mixes the two. Load it with dlopen and look the entry points up with dlsym.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define COPYHOOK_EXPORT __attribute__((visibility("default")))

// Operations, by the shell's numbers.
enum {
    COPYHOOK_FO_MOVE = 1,
    COPYHOOK_FO_COPY = 2,
    COPYHOOK_FO_DELETE = 3,
    COPYHOOK_FO_RENAME = 4,
};

// Results: the shell goes on with its operation (yes) or skips this folder (no).
enum {
    COPYHOOK_IDYES = 6,
    COPYHOOK_IDNO = 7,
};

// Decides on one folder operation. `source` and `destination` are the file system's bytes (NUL
// ended; `destination` may be null for a delete). Returns COPYHOOK_IDYES without looking for the
// client for a delete and for any source without the marker (case-sensitive). Otherwise it looks
// for the client (the calling process first when it is the client and listens on the channel,
// else the first other "CorvaneClient" found), sends it DROP with the two paths, waits up to 5 s
// for its answer and returns COPYHOOK_IDNO. `errorText` (up to `errorTextSize` bytes, always NUL
// ended; may be null) receives "Error: Could not find Corvane Client process" when no client
// runs, "Error: Could not find Corvane Client main window" when it did not answer, "Error: The
// folder paths are too long to hand over to Corvane Client" when the two paths do not fit one
// message (nothing is sent), "Error: Corvane Client refused the drop (its log says why)" when the
// client refused it, and the empty text when the client took the drop: the caller shows a
// non-empty text to the user. Blocks the calling thread for at
// most the 5 s answer time (plus the look-up). Thread-safe.
COPYHOOK_EXPORT unsigned CorvaneCopyCallback(unsigned operation, const char* source, const char* destination, char* errorText,
                                             size_t errorTextSize);
typedef unsigned (*CorvaneCopyCallbackFunction)(unsigned, const char*, const char*, char*, size_t);

// Writes (or removes) the hook's registration in the registry store of the client's data folder,
// whatever program loads the library. 0 on success, 0x80004005 (as a 32-bit signed value) when
// the store could not be written.
COPYHOOK_EXPORT int DllRegisterServer(void);
COPYHOOK_EXPORT int DllUnregisterServer(void);
typedef int (*CorvaneRegistrationFunction)(void);

#ifdef __cplusplus
}
#endif
