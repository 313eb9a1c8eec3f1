// The working entries of copies that replace or make an entry: written beside it under a name of
// the client's own, then put in its place whole (the local copy, a download that replaces a file).
#pragma once

#include "base/tstring.h"

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace plib {

// What a copy that replaces (or makes) an entry puts after the entry's name for the working entry it
// writes first ("report.pdf.corvane-part", then "report.pdf.corvane-part-2" ...): no name a user
// gives a file of their own.
inline constexpr char kWorkingEntryMarker[] = ".corvane-part";

// The name `path` + `suffix`, on which MakeUnderFreeName puts "-N": where the last part of that
// name, with room for "-100", would be longer than a name may be (NAME_MAX bytes), the entry's own
// name in it is cut (at a character's start) and marked with a checksum of the whole name
// ("<first bytes>~1a2b3c4d.corvane-part"), so that the suffix, the client's mark, stays at its end
// and two long names that begin alike get names of their own. `path` is in the system's bytes.
std::string NameWithSuffix(const std::string& path, const char* suffix);

// Makes an entry beside `path` under the first free one of the names NameWithSuffix(path, suffix),
// then with "-2", "-3" ... appended: `make` tries one name and answers 0, or its errno (EEXIST:
// that name is taken). The name made; empty with `error` set (EEXIST when the first hundred were
// all taken).
std::string MakeUnderFreeName(const std::string& path, const char* suffix,
                              const std::function<int(const std::string&)>& make, int& error);

// Creates the working file of a copy whose result goes to `path`: a new empty file beside it under
// the first free name of `path` + kWorkingEntryMarker (MakeUnderFreeName), created exclusively and
// never through a link (O_EXCL, O_NOFOLLOW), mode 0600. Returns its descriptor, open for reading and
// writing, and its name in `working`; -1 with `error` set on failure (EEXIST when no name was free).
int CreateWorkingFile(const std::string& path, std::string& working, int& error);

// Whether `working` is a name that CreateWorkingFile gives for `path`: NameWithSuffix(path,
// kWorkingEntryMarker), with or without "-N" after it.
bool IsWorkingFileNameOf(const TString& working, const TString& path);

// A file as the client knows one it made: its device and inode.
struct FileIdentity {
    dev_t Device = 0;
    ino_t Inode = 0;
};

// A file or folder that the user was asked about (to be replaced by a copy), as the system shows it:
// its kind, device and inode, and the time it was made (nanoseconds since 1970; 0 where the file
// system keeps none), which tells a new entry that got a freed inode number from the one asked about.
struct EntryIdentity {
    bool Folder = false;
    FileIdentity File;
    std::uint64_t Born = 0;
};
// The entry at `path` (a link at the name not followed, the link itself); none when there is none.
std::optional<EntryIdentity> LookAtEntry(const std::string& path);
// Whether `found` is the entry `recorded` (a time of making known on one side only is not compared).
bool IsSameEntry(const EntryIdentity& recorded, const std::optional<EntryIdentity>& found);

} // namespace plib
