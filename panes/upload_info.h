// The upload-info block: how panes hand entries to each other, through the clipboard, in a drag
// and in the placeholder folder of a drag to the file manager. Byte layout, fixed because other
// builds of the client read it:
//
//   identifier   n UTF-16LE characters of a signed decimal number, then one 0 character
//   records      N records of 592 bytes, little-endian, one per entry:
//                  attributes (4), creation time (8), last access time (8), last write time (8),
//                  size high (4), size low (4), reserved 0 (4), reserved 1 (4),
//                  name (260 UTF-16 units, 0-terminated), alternate name (14 UTF-16 units)
//
// The identifier names the pane the entries come from (0: the local file system); each record's
// name is the entry's full path. A path needs its 0 in the field: at most 259 UTF-16 units. A
// longer path (the file system's limit is far above it) leaves its record's name empty and goes
// whole into one more record after the last, marked as no entry can be:
//
//   long paths   a record whose attributes are 0xFFFFFFFF and whose name is "corvane-long-paths",
//                its size (high and low) the byte count of what follows it: for each long path the
//                index of its record (4), its length in UTF-16 units (4), then those units
//
// An entry's alternate name (no file system here gives one) that does not fit goes empty.
//
// Pure functions over bytes, any thread; no Qt.
#pragma once

#include "base/tstring.h"
#include "platform/win_types.h"

#include <cstddef>
#include <cstdint>
#include <vector>

constexpr std::size_t kUploadInfoRecordSize = 592;
constexpr std::size_t kUploadInfoNameUnits = 260;
constexpr std::size_t kUploadInfoAlternateNameUnits = 14;

// A new pane identifier: random, above 0 and below 2^62, so that a block from another process or
// from a closed pane matches no open pane. Any thread.
std::int64_t MakePaneId();

// Appends the identifier as decimal UTF-16LE text with its 0 character.
void AppendUploadInfoIdentifier(std::int64_t id, std::vector<char>& block);

// Whether the entry's name (and alternate name) fit a record's fields with their 0 character.
bool FitsUploadInfoRecord(const WIN32_FIND_DATAW& entry);

// The record that no entry can be, which carries the long paths (see above).
constexpr DWORD kUploadInfoLongPathsAttributes = 0xFFFFFFFF;
inline constexpr wchar_t kUploadInfoLongPathsName[] = L"corvane-long-paths";

// Appends one 592-byte record of `entry`. False, with nothing appended, when a name does not fit.
// The block grows geometrically, so appending N records costs linear time.
bool AppendUploadInfoRecord(const WIN32_FIND_DATAW& entry, std::vector<char>& block);

// The whole block: the identifier, then one record per entry, then the long paths where there are
// any, with room for the records reserved at once. Every path goes whole, whatever its length.
void MakeUploadInfoBlock(std::int64_t id, const std::vector<WIN32_FIND_DATAW>& entries, std::vector<char>& block);

// Reads the identifier of a block of `size` bytes as ReadUploadInfoBlock does (0 for a block without
// a 0 character), and where its records start (`size` when there are none). False (`id` 0) when the
// identifier text is not a number.
bool ReadUploadInfoIdentifier(const char* data, std::size_t size, std::int64_t& id, std::size_t* recordsAt = nullptr);

// Reads a block of `size` bytes. The identifier text up to the first 0 character is read as a
// signed decimal number (empty: 0); then one record per whole 592 bytes, a shorter rest ignored,
// up to the record of the long paths, whose paths go into their records. A block without a 0
// character is malformed and reads as no entries with identifier 0. False (nothing read) when the
// identifier text is not a number, or the long paths do not read whole (one that runs past the
// block, names no record before it or a record that has a name of its own).
bool ReadUploadInfoBlock(const char* data, std::size_t size, std::vector<WIN32_FIND_DATAW>& entries,
                         std::int64_t& id);
