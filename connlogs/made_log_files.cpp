/*
 * Keeps a list of the log files the client's writers created, so that clean-up can tell them from
 * look-alike files of the user. RecordMadeLogFile appends one encoded record under the list's lock
 * with a single write. ChangeMadeLogFiles takes the same lock, parses every whole record, lets the
 * caller edit them and rewrites the list atomically. IsMadeLogFile checks a record against what
 * stands at its path now, by device, inode and birth time, read by statx without following links.
 */
#include "connlogs/made_log_files.h"

#include "base/data_folder.h"
#include "base/file_utils.h"
#include "base/persisted_collection.h"
#include "base/xml_document.h"
#include "platform/last_error.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace {

plib::TString GetMadeLogFilesPath()
{
    return CombinePath(GetDataFolder(), plib::TString(kMadeLogFilesName));
}

std::string EncodeRecord(const CMadeLogFile& record)
{
    // Three decimal numbers, each followed by a blank, then the path and a zero byte. For example,
    // device 2049, inode 77 and an unknown birth give "2049 77 0 " + path + NUL, the shape
    // ReadRecords splits.
    return std::to_string(record.Device) + ' ' + std::to_string(record.Inode) + ' ' + std::to_string(record.Made) + ' '
           + record.Path.ToAnsi() + std::string(1, '\0');
}

// What stands at the path, not followed: false when nothing can be looked at.
bool LookAt(const plib::TString& path, struct statx& info)
{
    return ::statx(AT_FDCWD, path.ToAnsi().c_str(), AT_SYMLINK_NOFOLLOW,
                   STATX_TYPE | STATX_INO | STATX_BTIME, &info) == 0;
}

std::uint64_t BirthOf(const struct statx& info)
{
    // Without a birth time the value is 0, so on such a file system a record matches on device and
    // inode alone. For example, 3 s and 5 ns give 3000000005.
    if ((info.stx_mask & STATX_BTIME) == 0)
        return 0;
    return static_cast<std::uint64_t>(info.stx_btime.tv_sec) * 1000000000u + info.stx_btime.tv_nsec;
}

std::uint64_t DeviceOf(const struct statx& info)
{
    return makedev(info.stx_dev_major, info.stx_dev_minor);
}

// False when the list is there but cannot be read; a missing list holds no records.
bool ReadRecords(const plib::TString& path, std::vector<CMadeLogFile>& records)
{
    records.clear();
    plib::SharedFile file = plib::OpenRegularFile(path);
    // A missing list reads as empty and succeeds; any other open failure makes the caller give up.
    if (!*file)
        return errno == ENOENT;
    std::string bytes;
    char chunk[4096];
    std::size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, *file)) > 0)
        bytes.append(chunk, got);
    for (std::size_t start = 0; start < bytes.size();) {
        std::size_t end = bytes.find('\0', start);
        if (end == std::string::npos)
            break;   // a record cut short by a crash during its append
        const std::string line = bytes.substr(start, end - start);
        start = end + 1;
        std::uint64_t numbers[3] = {};
        std::size_t at = 0;
        bool sound = true;
        for (std::uint64_t& number : numbers) {
            const std::size_t blank = line.find(' ', at);
            const std::string digits = blank == std::string::npos ? std::string() : line.substr(at, blank - at);
            // At most 19 digits, so stoull cannot overflow 64 bits. A record with an empty,
            // overlong or non-digit field is skipped, not the whole list.
            if (digits.empty() || digits.size() > 19 || digits.find_first_not_of("0123456789") != std::string::npos) {
                sound = false;
                break;
            }
            number = std::stoull(digits);
            at = blank + 1;
        }
        // A record with nothing after its third blank has no path and is dropped too.
        if (!sound || at >= line.size())
            continue;
        CMadeLogFile record;
        record.Device = numbers[0];
        record.Inode = numbers[1];
        record.Made = numbers[2];
        record.Path = plib::TString::FromUtf8(line.substr(at));
        records.push_back(std::move(record));
    }
    return true;
}

} // namespace

bool IsMadeLogFile(const CMadeLogFile& record)
{
    struct statx info {};
    return LookAt(record.Path, info) && S_ISREG(info.stx_mode) && DeviceOf(info) == record.Device
           && info.stx_ino == record.Inode && BirthOf(info) == record.Made;
}

bool RecordMadeLogFile(const plib::CLogFileWriter& writer)
{
    CMadeLogFile record;
    if (!writer.HoldsFileItMade(record.Device, record.Inode))
        return true;
    record.Path = writer.GetPath();
    struct statx info {};
    // The birth time is taken only when the path still shows the writer's own device and inode;
    // otherwise Made stays 0.
    if (LookAt(record.Path, info) && DeviceOf(info) == record.Device && info.stx_ino == record.Inode)
        record.Made = BirthOf(info);
    const plib::TString path = GetMadeLogFilesPath();
    // Held across the append so that it never interleaves with a rewrite by ChangeMadeLogFiles.
    plib::persisted_detail::CFileLock lock(path);
    const int fd = OpenOwnFileForWriting(path, O_WRONLY | O_APPEND | O_CREAT, 0600);
    if (fd < 0)
        return false;
    const std::string bytes = EncodeRecord(record);
    const bool written = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    ::close(fd);
    return written;
}

bool ChangeMadeLogFiles(const std::function<bool(std::vector<CMadeLogFile>& records)>& change)
{
    const plib::TString path = GetMadeLogFilesPath();
    // No log made yet: nothing to change, and nothing is made for it (not even the lock file).
    struct stat info {};
    if (::lstat(path.ToAnsi().c_str(), &info) != 0 && errno == ENOENT)
        return true;
    plib::persisted_detail::CFileLock lock(path);
    std::vector<CMadeLogFile> records;
    if (!ReadRecords(path, records))
        return false;
    // A change that returns false leaves the list as it was and still counts as success.
    if (!change(records))
        return true;
    std::string bytes;
    for (const CMadeLogFile& record : records)
        bytes += EncodeRecord(record);
    return plib::WriteFileAtomically(path, bytes.data(), bytes.size(), 0600, plib::EFileModeRule::Exact);
}
