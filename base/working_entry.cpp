// The working entries of copies (see working_entry.h).
#include "base/working_entry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace plib {

namespace {

// Together with kAttemptRoom this makes "-100" the longest text ever appended to a name.
constexpr int kFreeNameAttempts = 100;
// The most MakeUnderFreeName puts after a name: "-100".
constexpr std::size_t kAttemptRoom = 4;

// FNV-1a, 32 bits: a mark of the whole name that was cut, not a security measure.
std::uint32_t NameChecksum(const std::string& name)
{
    // FNV-1a offset basis; each byte is XORed in and the hash multiplied by the FNV prime,
    // wrapping modulo 2^32 through unsigned arithmetic.
    std::uint32_t hash = 2166136261u;
    for (const unsigned char byte : name) {
        hash ^= byte;
        hash *= 16777619u;
    }
    return hash;
}

// The `attempt`th name MakeUnderFreeName tries (from 1).
std::string NameOfAttempt(const std::string& path, const char* suffix, int attempt)
{
    // The first attempt is the bare name and later ones get "-2", "-3" and so on, so "-1" is never
    // produced.
    return NameWithSuffix(path, suffix) + (attempt == 1 ? std::string() : "-" + std::to_string(attempt));
}

} // namespace

std::string NameWithSuffix(const std::string& path, const char* suffix)
{
    // Only the last part of the path counts against NAME_MAX; the folder parts are kept whole.
    const std::size_t slash = path.rfind('/');
    const std::size_t start = slash == std::string::npos ? 0 : slash + 1;
    const std::size_t nameLength = path.size() - start;
    const std::size_t suffixLength = std::strlen(suffix);
    // For example, a 200-byte name plus the 13-byte marker plus 4 bytes of room is 217, which is
    // within 255, so the path just gets the suffix.
    if (nameLength + suffixLength + kAttemptRoom <= NAME_MAX)
        return path + suffix;
    char mark[16];
    // The mark is "~" followed by eight hex digits (9 bytes), computed over the whole last part,
    // so two long names that differ only after the cut get different marks.
    std::snprintf(mark, sizeof mark, "~%08x", static_cast<unsigned>(NameChecksum(path.substr(start))));
    const std::size_t markLength = std::strlen(mark);
    // With NAME_MAX 255, a 13-byte suffix, 4 bytes of room and a 9-byte mark, 229 bytes of the
    // name are kept; the guard gives 0 instead of wrapping around when the suffix alone is too
    // long.
    std::size_t keep = NAME_MAX > suffixLength + kAttemptRoom + markLength
                           ? NAME_MAX - suffixLength - kAttemptRoom - markLength
                           : 0;
    keep = std::min(keep, nameLength);
    // Cut before a UTF-8 continuation byte's character, never inside it.
    while (keep > 0 && keep < nameLength && (static_cast<unsigned char>(path[start + keep]) & 0xC0) == 0x80)
        --keep;
    return path.substr(0, start + keep) + mark + suffix;
}

std::string MakeUnderFreeName(const std::string& path, const char* suffix,
                              const std::function<int(const std::string&)>& make, int& error)
{
    // EEXIST moves on to the next name, and any other errno stops at once with an empty result;
    // after 100 taken names `error` is still EEXIST.
    for (int attempt = 1; attempt <= kFreeNameAttempts; ++attempt) {
        const std::string name = NameOfAttempt(path, suffix, attempt);
        error = make(name);
        if (error == 0)
            return name;
        if (error != EEXIST)
            return std::string();
    }
    return std::string();
}

int CreateWorkingFile(const std::string& path, std::string& working, int& error)
{
    int fd = -1;
    // The lambda stores each open's descriptor in fd, so fd holds the result of the last name
    // tried.
    working = MakeUnderFreeName(
        path, kWorkingEntryMarker,
        [&fd](const std::string& name) {
            fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            return fd < 0 ? errno : 0;
        },
        error);
    if (working.empty()) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    return fd;
}

bool IsWorkingFileNameOf(const TString& working, const TString& path)
{
    // The expected name is built with NameWithSuffix, so a long path is compared in the same
    // cut-and-checksum form that creation used.
    const std::string name = working.ToAnsi();
    const std::string base = NameWithSuffix(path.ToAnsi(), kWorkingEntryMarker);
    if (path.IsEmpty() || name.compare(0, base.size(), base) != 0)
        return false;
    const std::string rest = name.substr(base.size());
    // Only the bare name or "-" plus digits not starting with 0 is accepted: "-2" and "-17" match,
    // while "-02", "-" and "-2a" do not.
    return rest.empty() || (rest.size() > 1 && rest[0] == '-' && rest[1] != '0' &&
                            rest.find_first_not_of("0123456789", 1) == std::string::npos);
}

std::optional<EntryIdentity> LookAtEntry(const std::string& path)
{
    struct statx info {};
    if (statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &info) != 0)
        return std::nullopt;
    EntryIdentity entry;
    entry.Folder = S_ISDIR(info.stx_mode);
    entry.File = FileIdentity{static_cast<dev_t>(makedev(info.stx_dev_major, info.stx_dev_minor)),
                              static_cast<ino_t>(info.stx_ino)};
    // Born stays 0 when the file system does not report a birth time; for example, tv_sec 1 and
    // tv_nsec 5 give 1000000005.
    if (info.stx_mask & STATX_BTIME)
        entry.Born = static_cast<std::uint64_t>(info.stx_btime.tv_sec) * 1000000000ull + info.stx_btime.tv_nsec;
    return entry;
}

bool IsSameEntry(const EntryIdentity& recorded, const std::optional<EntryIdentity>& found)
{
    // An absent entry never matches; the kind, device and inode must all be equal, and the birth
    // times are compared only when both are nonzero.
    return found && recorded.Folder == found->Folder && recorded.File.Device == found->File.Device &&
           recorded.File.Inode == found->File.Inode &&
           (recorded.Born == 0 || found->Born == 0 || recorded.Born == found->Born);
}

} // namespace plib
