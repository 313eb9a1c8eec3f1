// File version information (see version_info.h). The version marker is one section of the ELF
// file (base/elf_section.h).
#include "base/version_info.h"

#include "base/elf_section.h"
#include "base/logger.h"

#include <cstring>
#include <string>

#include <sys/stat.h>

namespace plib {

namespace {

// Source name under which each soft assertion that Load logs is reported, so all three failure
// cases appear under one function in the log.
const char kLoadFunction[] = "plib::CVersionInfo::Load";

// Builds the value byte by byte, least significant first, so the host's byte order does not
// matter: bytes 01 00 00 00 give 1, and FF FF FF FF gives -1 after the cast to signed.
std::int32_t LittleEndian32(const unsigned char* p) {
    return static_cast<std::int32_t>(std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
                                     std::uint32_t(p[3]) << 24);
}

}  // namespace

CVersionInfo CVersionInfo::Load(const TString& path) {
    const std::string name = path.ToUtf8();
    struct stat st {};
    if (name.empty() || ::stat(name.c_str(), &st) != 0) return {};

    // The marker section stands where a Windows version resource stood: its
    // absence is "size != 0", an unreadable one the failed read, a wrong one the failed query.
    const ElfSectionBytes section = ReadElfSection(path, version_marker::kSectionName, 4096);
    const std::uint64_t size = section.Size;
    if (size == 0) {
        LogSoftAssertion(kLoadFunction, "size != 0");
        return {};
    }
    // A section that was found but not read whole is treated as having no version.
    if (!section.Complete) {
        LogSoftAssertion(kLoadFunction, "::GetFileVersionInfo(FileName.c_str(), handle, size, &Buff[0])");
        return {};
    }
    const unsigned char* buffer = section.Bytes.data();
    // The size check comes before the signature compare and the number reads, so reading bytes 0
    // to 23 (an 8-byte signature plus four 4-byte numbers) needs at least kSize bytes.
    if (size < version_marker::kSize ||
        std::memcmp(buffer, version_marker::kSignature, sizeof(version_marker::kSignature)) != 0) {
        LogSoftAssertion(kLoadFunction,
                            "VerQueryValue(&Buff[0], _T(\"\\\\\"), reinterpret_cast<LPVOID*>(&FileInfo), &versionLen)");
        return {};
    }
    // Major starts at byte 8, Minor at 12, Build at 16 and Revision at 20.
    const unsigned char* numbers = buffer + sizeof(version_marker::kSignature);
    return CVersionInfo(LittleEndian32(numbers), LittleEndian32(numbers + 4), LittleEndian32(numbers + 8),
                        LittleEndian32(numbers + 12));
}

CVersionInfo CVersionInfo::FromString(const TString& text) {
    // Split drops a trailing empty part, so "1.2.3." gives three parts and fails, while "1..2.3"
    // gives four parts with an empty one that reads 0.
    const std::vector<TString> parts = text.Split(L".");
    if (parts.size() < 4) {
        LogSoftAssertion("plib::CVersionInfo::FromString",
                            "Parsed.size() >=4&& \"Version string should have at least 4 parts\"");
        return {};
    }
    return CVersionInfo(parts[0].ToInt(0), parts[1].ToInt(0), parts[2].ToInt(0), parts[3].ToInt(0));
}

TString CVersionInfo::ToString() const {
    if (!IsKnown()) return L"Unknown";
    return TString::FromInt64(Major) + L"." + TString::FromInt64(Minor) + L"." + TString::FromInt64(Build) + L"." +
           TString::FromInt64(Revision);
}

int CVersionInfo::Compare(const CVersionInfo& first, const CVersionInfo& second) {
    const std::int32_t a[] = {first.Major, first.Minor, first.Build, first.Revision};
    const std::int32_t b[] = {second.Major, second.Minor, second.Build, second.Revision};
    for (int i = 0; i < 4; ++i) {
        if (a[i] < b[i]) return -1;
        if (a[i] > b[i]) return 1;
    }
    return 0;
}

}  // namespace plib
