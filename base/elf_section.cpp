// Sections of ELF files (see elf_section.h). Every offset read from the file is checked against
// the file's size before it is used.
#include "base/elf_section.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace plib {

namespace {

// A file opened for reading, closed with the object.
class CReadOnlyFile {
public:
    // m_Size stays 0 when the open or fstat fails or the path is not a regular file, so every Read
    // of one byte or more then fails its bounds check.
    explicit CReadOnlyFile(const std::string& path) : m_Fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
        struct stat st {};
        if (m_Fd >= 0 && ::fstat(m_Fd, &st) == 0 && S_ISREG(st.st_mode)) m_Size = static_cast<std::uint64_t>(st.st_size);
    }
    ~CReadOnlyFile() {
        if (m_Fd >= 0) ::close(m_Fd);
    }
    CReadOnlyFile(const CReadOnlyFile&) = delete;
    CReadOnlyFile& operator=(const CReadOnlyFile&) = delete;

    std::uint64_t Size() const { return m_Size; }

    // Exactly `length` bytes at `offset`, all within the file; false otherwise.
    bool Read(std::uint64_t offset, void* buffer, std::size_t length) const {
        // The check subtracts rather than adds, so offset plus length cannot overflow: with size
        // 100, offset 90 and length 20 it fails because 20 > 10.
        if (m_Fd < 0 || offset > m_Size || length > m_Size - offset) return false;
        auto* out = static_cast<char*>(buffer);
        while (length > 0) {
            const ssize_t n = ::pread(m_Fd, out, length, static_cast<off_t>(offset));
            // EINTR is retried. A zero return, such as a file that shrank after fstat, fails
            // instead of looping forever.
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            out += n;
            offset += static_cast<std::uint64_t>(n);
            length -= static_cast<std::size_t>(n);
        }
        return true;
    }

private:
    int m_Fd;
    std::uint64_t m_Size = 0;
};

// Reads unsigned fields of either byte order.
struct FieldReader {
    bool bigEndian;
    std::uint64_t operator()(const unsigned char* p, std::size_t width) const {
        std::uint64_t v = 0;
        // Byte i of the result comes from p[i] for little-endian and from p[width-1-i] for
        // big-endian: bytes 12 34 give 0x3412 and 0x1234 respectively.
        for (std::size_t i = 0; i < width; ++i) v |= std::uint64_t(p[bigEndian ? width - 1 - i : i]) << (8 * i);
        return v;
    }
};

struct SectionPlace {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
};

// The place of the named section's bytes in an ELF file; none when the file is not ELF, has no
// such section, or its headers do not fit in the file.
std::optional<SectionPlace> FindElfSection(const CReadOnlyFile& file, const char* wanted) {
    unsigned char ident[64] = {};
    if (!file.Read(0, ident, 52)) return std::nullopt;  // the smaller (32-bit) header
    if (std::memcmp(ident, "\x7f" "ELF", 4) != 0) return std::nullopt;
    // As in the ELF standard, ident[4] is the class (1 for 32-bit, 2 for 64-bit) and ident[5] the
    // data encoding (1 little-endian, 2 big-endian).
    const bool wide = ident[4] == 2;
    if (ident[4] != 1 && ident[4] != 2) return std::nullopt;
    if (ident[5] != 1 && ident[5] != 2) return std::nullopt;
    const FieldReader field{ident[5] == 2};
    if (wide && !file.Read(0, ident, 64)) return std::nullopt;

    const std::uint64_t shoff = wide ? field(ident + 0x28, 8) : field(ident + 0x20, 4);
    const std::uint64_t shentsize = field(ident + (wide ? 0x3A : 0x2E), 2);
    std::uint64_t shnum = field(ident + (wide ? 0x3C : 0x30), 2);
    std::uint64_t shstrndx = field(ident + (wide ? 0x3E : 0x32), 2);
    const std::size_t headerSize = wide ? 64 : 40;
    // An entry size smaller than a section header would make entries overlap; the check also keeps
    // the division in readHeader away from zero.
    if (shoff == 0 || shentsize < headerSize) return std::nullopt;

    auto readHeader = [&](std::uint64_t index, std::vector<unsigned char>& header) {
        header.assign(headerSize, 0);
        // The index is bounded by division before it is multiplied, so the product cannot
        // overflow. Example: with size 1000, shoff 800 and entry size 64, indices up to 3 pass
        // (200/64), and Read then rejects index 3 because only 8 bytes remain. An shoff past the
        // end clamps to 0 entries.
        if (index > (file.Size() - std::min(file.Size(), shoff)) / shentsize) return false;
        return file.Read(shoff + index * shentsize, header.data(), headerSize);
    };
    struct Section {
        std::uint32_t name, type;
        std::uint64_t offset, size, link;
    };
    auto decode = [&](const std::vector<unsigned char>& h) {
        Section s{};
        s.name = static_cast<std::uint32_t>(field(h.data(), 4));
        s.type = static_cast<std::uint32_t>(field(h.data() + 4, 4));
        s.offset = wide ? field(h.data() + 24, 8) : field(h.data() + 16, 4);
        s.size = wide ? field(h.data() + 32, 8) : field(h.data() + 20, 4);
        s.link = field(h.data() + (wide ? 40 : 24), 4);
        return s;
    };

    std::vector<unsigned char> header;
    // Extended numbering: with many sections the counts live in section 0.
    if (shnum == 0 || shstrndx == 0xFFFF) {
        if (!readHeader(0, header)) return std::nullopt;
        const Section zero = decode(header);
        if (shnum == 0) shnum = zero.size;
        if (shstrndx == 0xFFFF) shstrndx = zero.link;
    }
    // The cap bounds how many headers the loop below reads.
    if (shstrndx >= shnum || shnum > 1000000) return std::nullopt;

    if (!readHeader(shstrndx, header)) return std::nullopt;
    const Section names = decode(header);
    constexpr std::uint32_t kNoBits = 8;
    // A NOBITS table has no bytes in the file. The 16 MiB cap bounds the allocation.
    if (names.type == kNoBits || names.size > (16u << 20)) return std::nullopt;
    // The extra zero byte makes strcmp stop inside the buffer even when the table lacks a final
    // terminator.
    std::vector<char> table(static_cast<std::size_t>(names.size) + 1, '\0');
    if (!file.Read(names.offset, table.data(), static_cast<std::size_t>(names.size))) return std::nullopt;

    // Index 0 is the null section, so the scan starts at 1, and the first matching name wins.
    for (std::uint64_t i = 1; i < shnum; ++i) {
        if (!readHeader(i, header)) return std::nullopt;
        const Section s = decode(header);
        if (s.name >= names.size || std::strcmp(table.data() + s.name, wanted) != 0) continue;
        // A matching NOBITS section yields size 0, which ReadElfSection reports as Size 0.
        if (s.type == kNoBits) return SectionPlace{};
        return SectionPlace{s.offset, s.size};
    }
    return std::nullopt;
}

}  // namespace

ElfSectionBytes ReadElfSection(const TString& path, const char* name, std::size_t maxSize) {
    ElfSectionBytes result;
    const CReadOnlyFile file(path.ToUtf8());
    const std::optional<SectionPlace> place = FindElfSection(file, name);
    if (!place || place->size == 0) return result;
    result.Size = place->size;
    // Size is set but Bytes stays empty and Complete false, so a caller can tell a section that is
    // too large from one that is absent.
    if (place->size > maxSize) return result;
    result.Bytes.resize(static_cast<std::size_t>(place->size));
    result.Complete = file.Read(place->offset, result.Bytes.data(), result.Bytes.size());
    // Clearing keeps Bytes empty whenever Complete is false.
    if (!result.Complete) result.Bytes.clear();
    return result;
}

}  // namespace plib
