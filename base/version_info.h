// File version information: a four-number version read from a binary we built, parsed from a
// dotted text, written as text and compared.
//
// Every program and library the project builds carries a version marker (see
// cmake/CorvaneVersion.cmake): an ELF section ".corvane_version" that holds a signature and the
// project version as four 32-bit little-endian numbers. Load finds that section in the file; a
// file without one (a text file, a binary built elsewhere) has no version and reads as 0.0.0.0.
#pragma once

#include "base/tstring.h"

#include <cstdint>

namespace plib {

class CVersionInfo {
public:
    // All four 0 means "not known": every failed load or parse gives it.
    std::int32_t Major = 0;
    std::int32_t Minor = 0;
    std::int32_t Build = 0;
    std::int32_t Revision = 0;

    CVersionInfo() = default;
    CVersionInfo(std::int32_t major, std::int32_t minor, std::int32_t build, std::int32_t revision)
        : Major(major), Minor(minor), Build(build), Revision(revision) {}

    // The version marker of the file at path. A path that does not exist gives 0.0.0.0 silently;
    // a file without a readable marker gives 0.0.0.0 and a soft assertion in the application log.
    // Blocks for the few reads it needs; never throws.
    static CVersionInfo Load(const TString& path);

    // The first four parts of a dotted text ("1.10.0.3"); a part that is not a number reads 0,
    // parts after the fourth are ignored. Fewer than four parts give 0.0.0.0 and a soft assertion.
    static CVersionInfo FromString(const TString& text);

    // "Major.Minor.Build.Revision" as signed decimals, or "Unknown" for 0.0.0.0.
    TString ToString() const;

    // Less than 0, 0 or greater than 0 as first is older than, equal to or newer than second,
    // part by part from Major to Revision. Never overflows: only the sign is returned (-1, 0, 1).
    static int Compare(const CVersionInfo& first, const CVersionInfo& second);

    bool IsKnown() const { return Major != 0 || Minor != 0 || Build != 0 || Revision != 0; }

    friend bool operator==(const CVersionInfo& a, const CVersionInfo& b) { return Compare(a, b) == 0; }
};

// The layout of the version marker section, shared with the generated marker source.
namespace version_marker {
inline constexpr char kSectionName[] = ".corvane_version";
inline constexpr unsigned char kSignature[8] = {'C', 'V', 'N', 'V', 'E', 'R', 'S', '1'};
// Signature, then Major, Minor, Build, Revision as 32-bit little-endian numbers.
inline constexpr std::size_t kSize = 8 + 4 * 4;
}  // namespace version_marker

}  // namespace plib
