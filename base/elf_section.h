// Reading one named section of an ELF file (a program, a library or a data-only object), the way
// our binaries and language modules carry data that is read and never run: the version marker
// (base/version_info.h) and a language module's strings.
#pragma once

#include "base/tstring.h"

#include <cstdint>
#include <vector>

namespace plib {

struct ElfSectionBytes {
    // The section's size in the file; 0 when the file is missing, is not ELF (32 or 64 bits, either
    // byte order), has no section of that name, or the section holds no bytes in the file.
    std::uint64_t Size = 0;
    // True when Bytes holds all Size bytes; false when Size exceeds the limit or the read failed,
    // and then Bytes is empty.
    bool Complete = false;
    std::vector<unsigned char> Bytes;
};

// The bytes of the section `name` of the ELF file at `path`, read only when the section is at
// most `maxSize` bytes long. Every offset and size in the file's headers is checked against the
// file's size first, so a truncated or hostile file gives Size 0 or an incomplete read, never a
// read beyond it. Blocks for the few reads it needs; never throws (except the allocator).
ElfSectionBytes ReadElfSection(const TString& path, const char* name, std::size_t maxSize);

} // namespace plib
