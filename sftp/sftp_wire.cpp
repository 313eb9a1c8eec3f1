// SFTP wire format: ATTRS of versions 3 and 4, NAME entries, generated long names, status texts.
#include "sftp/sftp_wire.h"

#include <cryptopp/queue.h>

#include <clocale>
#include <cstdio>
#include <ctime>
#include <locale.h>
#include <sstream>

namespace SFTP {

// Saturates a signed second count into the unsigned 32-bit time field of version 3: a negative
// value gives 0 and one of 2^32 or more gives 0xFFFFFFFF, so 5000000000 is written as 4294967295
// instead of wrapping to a small number.
uint32_t ClampTimeToUint32(int64_t seconds) {
    if (seconds < 0)
        return 0;
    if (seconds >= 0x100000000LL)
        return 0xFFFFFFFFu;
    return static_cast<uint32_t>(seconds);
}

// The version-3 reader passes the zero-extended 32-bit wire value, so on that path only the upper
// bound can fail: 0x80000000 (2147483648) is rejected while 0x7FFFFFFF passes.
bool IsVersion3Time(int64_t seconds) {
    return seconds >= 0 && seconds <= 0x7FFFFFFFLL;
}

// An explicit type wins; otherwise the type is taken from the POSIX file-format bits (mask 0xF000)
// of the permissions, and with no permissions it stays unknown.
uint8_t TypeFromPermissions(const FileAttributes& attrs) {
    if (attrs.type != SSH_FILEXFER_TYPE_UNKNOWN)
        return attrs.type;
    if (!attrs.hasPermissions)
        return SSH_FILEXFER_TYPE_UNKNOWN;
    // Example: permissions 0x81A4 (octal 100644) masked with 0xF000 give 0x8000, so the result is
    // regular; FIFO, character device, block device and socket all collapse into special.
    switch (attrs.permissions & 0xF000) {
    case 0x8000: return SSH_FILEXFER_TYPE_REGULAR;
    case 0x4000: return SSH_FILEXFER_TYPE_DIRECTORY;
    case 0xA000: return SSH_FILEXFER_TYPE_SYMLINK;
    case 0x1000:
    case 0x2000:
    case 0x6000:
    case 0xC000: return SSH_FILEXFER_TYPE_SPECIAL;
    default: return SSH_FILEXFER_TYPE_UNKNOWN;
    }
}

// Falls back to the first character of an "ls -l" style long name only when the attributes carry
// no type; an empty long name or an unfamiliar first character gives unknown.
uint8_t TypeFromLongName(const NameEntry& entry) {
    if (entry.attrs.type != SSH_FILEXFER_TYPE_UNKNOWN)
        return entry.attrs.type;
    if (entry.longName.empty())
        return SSH_FILEXFER_TYPE_UNKNOWN;
    switch (entry.longName[0]) {
    case '-': return SSH_FILEXFER_TYPE_REGULAR;
    case 'd': return SSH_FILEXFER_TYPE_DIRECTORY;
    case 'l': return SSH_FILEXFER_TYPE_SYMLINK;
    case 'b':
    case 'c':
    case 'p':
    case 's': return SSH_FILEXFER_TYPE_SPECIAL;
    default: return SSH_FILEXFER_TYPE_UNKNOWN;
    }
}

// Replaces the list: a uint32 count, then per entry three uint32 fields and a string, in that
// order; a count of 0 leaves the list empty.
void ReadAcl(std::vector<AclEntry>& acl, CryptoPP::BufferedTransformation& in) {
    acl.clear();
    uint32_t count = GetSshUint32(in);
    for (uint32_t i = 0; i < count; ++i) {
        AclEntry e;
        e.aceType = GetSshUint32(in);
        e.aceFlags = GetSshUint32(in);
        e.aceMask = GetSshUint32(in);
        e.who = GetSshString(in);
        acl.push_back(std::move(e));
    }
}

// Writes the exact layout ReadAcl expects, the count being the vector size cast to 32 bits.
void WriteAcl(const std::vector<AclEntry>& acl, CryptoPP::BufferedTransformation& out) {
    PutSshUint32(out, static_cast<uint32_t>(acl.size()));
    for (const AclEntry& e : acl) {
        PutSshUint32(out, e.aceType);
        PutSshUint32(out, e.aceFlags);
        PutSshUint32(out, e.aceMask);
        PutSshString(out, e.who);
    }
}

// Replaces any earlier extensions with count-prefixed pairs of name and data strings, kept in wire
// order.
static void ReadExtensions(CryptoPP::BufferedTransformation& in, FileAttributes& attrs) {
    attrs.extensions.clear();
    uint32_t count = GetSshUint32(in);
    for (uint32_t i = 0; i < count; ++i) {
        ByteString name = GetSshString(in);
        ByteString data = GetSshString(in);
        attrs.extensions.emplace_back(std::move(name), std::move(data));
    }
}

// Writes the count even when the list is empty; whether the block is written at all is decided by
// the caller through hasExtensions.
static void WriteExtensions(CryptoPP::BufferedTransformation& out, const FileAttributes& attrs) {
    PutSshUint32(out, static_cast<uint32_t>(attrs.extensions.size()));
    for (const auto& ext : attrs.extensions) {
        PutSshString(out, ext.first);
        PutSshString(out, ext.second);
    }
}

// Reads the flags word, then only the fields whose bits are set, in the fixed order of the chosen
// version; version below 4 uses the version-3 layout and returns early.
void ReadFileAttributes(CryptoPP::BufferedTransformation& in, FileAttributes& attrs, uint32_t version) {
    uint32_t flags = GetSshUint32(in);
    // These presence flags are set by only one of the two branches, so they are cleared first; a
    // FileAttributes reused from an earlier read would otherwise keep stale flags.
    attrs.hasOwnerGroup = false;
    attrs.hasCreateTime = false;
    attrs.hasSubseconds = false;
    attrs.hasAcl = false;
    attrs.hasTimeBeyondVersion3 = false;
    if (version < 4) {
        attrs.hasSize = (flags & SSH_FILEXFER_ATTR_SIZE) != 0;
        attrs.hasUidGid = (flags & SSH_FILEXFER_ATTR_UIDGID) != 0;
        attrs.hasPermissions = (flags & SSH_FILEXFER_ATTR_PERMISSIONS) != 0;
        // Version 3 has one bit (0x8) for the pair of access and modify times, so both flags
        // follow it and the wire carries two uint32 values.
        attrs.hasAccessTime = attrs.hasModifyTime = (flags & SSH_FILEXFER_ATTR_ACCESSTIME) != 0;
        attrs.hasExtensions = (flags & SSH_FILEXFER_ATTR_EXTENDED) != 0;
        if (attrs.hasSize)
            attrs.size = GetSshUint64(in);
        if (attrs.hasUidGid) {
            attrs.uid = GetSshUint32(in);
            attrs.gid = GetSshUint32(in);
        }
        if (attrs.hasPermissions)
            attrs.permissions = GetSshUint32(in);
        if (attrs.hasAccessTime) {
            // Each uint32 is zero-extended into the int64 field, so the values read here lie in 0
            // to 4294967295.
            attrs.accessTime = GetSshUint32(in);
            attrs.modifyTime = GetSshUint32(in);
            // Never read as a time after 2038 what may be one before 1970 (1965 would read as 2101).
            for (auto time : {std::make_pair(&attrs.hasAccessTime, &attrs.accessTime),
                              std::make_pair(&attrs.hasModifyTime, &attrs.modifyTime)}) {
                // Example: a modify time of 0xFFFFFFFF reads as 4294967295, fails the check, and
                // is dropped with its flag cleared and hasTimeBeyondVersion3 set, while a valid
                // access time beside it is kept.
                if (!IsVersion3Time(*time.second)) {
                    *time.first = false;
                    *time.second = 0;
                    attrs.hasTimeBeyondVersion3 = true;
                }
            }
        }
        if (attrs.hasExtensions)
            ReadExtensions(in, attrs);
        // Version 3 has no type byte; the type is reset before the derivation because
        // TypeFromPermissions returns any type that is not unknown, which would keep one left from
        // an earlier read.
        attrs.type = SSH_FILEXFER_TYPE_UNKNOWN;
        attrs.type = TypeFromPermissions(attrs);
        return;
    }

    // Version 4 replaces numeric uid and gid with owner and group strings, and its type byte comes
    // straight after the flags, before every optional field.
    attrs.hasUidGid = false;
    attrs.type = GetSshByte(in);
    attrs.hasSize = (flags & SSH_FILEXFER_ATTR_SIZE) != 0;
    attrs.hasOwnerGroup = (flags & SSH_FILEXFER_ATTR_OWNERGROUP) != 0;
    attrs.hasPermissions = (flags & SSH_FILEXFER_ATTR_PERMISSIONS) != 0;
    attrs.hasSubseconds = (flags & SSH_FILEXFER_ATTR_SUBSECOND_TIMES) != 0;
    attrs.hasAccessTime = (flags & SSH_FILEXFER_ATTR_ACCESSTIME) != 0;
    attrs.hasCreateTime = (flags & SSH_FILEXFER_ATTR_CREATETIME) != 0;
    attrs.hasModifyTime = (flags & SSH_FILEXFER_ATTR_MODIFYTIME) != 0;
    attrs.hasAcl = (flags & SSH_FILEXFER_ATTR_ACL) != 0;
    attrs.hasExtensions = (flags & SSH_FILEXFER_ATTR_EXTENDED) != 0;
    if (attrs.hasSize)
        attrs.size = GetSshUint64(in);
    if (attrs.hasOwnerGroup) {
        attrs.owner = GetSshString(in);
        attrs.group = GetSshString(in);
    }
    if (attrs.hasPermissions)
        attrs.permissions = GetSshUint32(in);
    if (attrs.hasAccessTime) {
        // The 64-bit wire value is reinterpreted as signed, so a value with its top bit set
        // becomes a negative time, that is, one before 1970.
        attrs.accessTime = static_cast<int64_t>(GetSshUint64(in));
        // Nanoseconds follow each present time only while the subsecond flag is set, so one flag
        // governs all three times.
        if (attrs.hasSubseconds)
            attrs.accessNanoseconds = GetSshUint32(in);
    }
    if (attrs.hasCreateTime) {
        attrs.createTime = static_cast<int64_t>(GetSshUint64(in));
        if (attrs.hasSubseconds)
            attrs.createNanoseconds = GetSshUint32(in);
    }
    if (attrs.hasModifyTime) {
        attrs.modifyTime = static_cast<int64_t>(GetSshUint64(in));
        if (attrs.hasSubseconds)
            attrs.modifyNanoseconds = GetSshUint32(in);
    }
    if (attrs.hasAcl) {
        // The ACL comes as one string; it is parsed from its own bytes, leftovers ignored.
        ByteString aclBytes = GetSshString(in);
        // Parsing from a separate queue limits ReadAcl to the ACL string's bytes, so the extension
        // fields after it are read from where the string ended, whatever the ACL count claims.
        CryptoPP::ByteQueue aclQueue;
        aclQueue.Put(reinterpret_cast<const byte*>(aclBytes.data()), aclBytes.size());
        ReadAcl(attrs.acl, aclQueue);
    }
    if (attrs.hasExtensions)
        ReadExtensions(in, attrs);
}

// Mirrors ReadFileAttributes: flags are rebuilt from the presence flags, then fields follow in the
// same order, so a write and a read with the same version round-trip.
void WriteFileAttributes(CryptoPP::BufferedTransformation& out, const FileAttributes& attrs, uint32_t version) {
    if (version < 4) {
        // Version 3 can only send both times together, so a lone access or modify time is left out
        // of the packet.
        bool times = attrs.hasAccessTime && attrs.hasModifyTime;
        uint32_t flags = 0;
        if (attrs.hasSize) flags |= SSH_FILEXFER_ATTR_SIZE;
        if (attrs.hasUidGid) flags |= SSH_FILEXFER_ATTR_UIDGID;
        if (attrs.hasPermissions) flags |= SSH_FILEXFER_ATTR_PERMISSIONS;
        if (times) flags |= SSH_FILEXFER_ATTR_ACCESSTIME;
        if (attrs.hasExtensions) flags |= SSH_FILEXFER_ATTR_EXTENDED;
        PutSshUint32(out, flags);
        if (attrs.hasSize)
            PutSshUint64(out, attrs.size);
        if (attrs.hasUidGid) {
            PutSshUint32(out, attrs.uid);
            PutSshUint32(out, attrs.gid);
        }
        if (attrs.hasPermissions)
            PutSshUint32(out, attrs.permissions);
        if (times) {
            // Times outside the 32-bit range are clamped rather than wrapped, so -1 is sent as 0.
            PutSshUint32(out, ClampTimeToUint32(attrs.accessTime));
            PutSshUint32(out, ClampTimeToUint32(attrs.modifyTime));
        }
        if (attrs.hasExtensions)
            WriteExtensions(out, attrs);
        return;
    }

    uint32_t flags = 0;
    if (attrs.hasSize) flags |= SSH_FILEXFER_ATTR_SIZE;
    if (attrs.hasOwnerGroup) flags |= SSH_FILEXFER_ATTR_OWNERGROUP;
    if (attrs.hasPermissions) flags |= SSH_FILEXFER_ATTR_PERMISSIONS;
    if (attrs.hasSubseconds) flags |= SSH_FILEXFER_ATTR_SUBSECOND_TIMES;
    if (attrs.hasAccessTime) flags |= SSH_FILEXFER_ATTR_ACCESSTIME;
    if (attrs.hasCreateTime) flags |= SSH_FILEXFER_ATTR_CREATETIME;
    if (attrs.hasModifyTime) flags |= SSH_FILEXFER_ATTR_MODIFYTIME;
    if (attrs.hasAcl) flags |= SSH_FILEXFER_ATTR_ACL;
    if (attrs.hasExtensions) flags |= SSH_FILEXFER_ATTR_EXTENDED;
    PutSshUint32(out, flags);
    // The type byte is always written, even when it is unknown, because the version-4 layout has
    // no flag for it.
    out.Put(static_cast<byte>(attrs.type));
    if (attrs.hasSize)
        PutSshUint64(out, attrs.size);
    if (attrs.hasOwnerGroup) {
        PutSshString(out, attrs.owner);
        PutSshString(out, attrs.group);
    }
    if (attrs.hasPermissions)
        PutSshUint32(out, attrs.permissions);
    if (attrs.hasAccessTime) {
        // A negative time goes out as its two's-complement 64-bit value, which the reader's signed
        // cast turns back into the same number.
        PutSshUint64(out, static_cast<uint64_t>(attrs.accessTime));
        if (attrs.hasSubseconds)
            PutSshUint32(out, attrs.accessNanoseconds);
    }
    if (attrs.hasCreateTime) {
        PutSshUint64(out, static_cast<uint64_t>(attrs.createTime));
        if (attrs.hasSubseconds)
            PutSshUint32(out, attrs.createNanoseconds);
    }
    if (attrs.hasModifyTime) {
        PutSshUint64(out, static_cast<uint64_t>(attrs.modifyTime));
        if (attrs.hasSubseconds)
            PutSshUint32(out, attrs.modifyNanoseconds);
    }
    if (attrs.hasAcl) {
        CryptoPP::ByteQueue aclQueue;
        WriteAcl(attrs.acl, aclQueue);
        // The ACL is first serialized into a scratch queue so that its byte count, from
        // MaxRetrievable, can prefix it as an SSH string.
        ByteString aclBytes(static_cast<size_t>(aclQueue.MaxRetrievable()), '\0');
        aclQueue.Get(reinterpret_cast<byte*>(aclBytes.data()), aclBytes.size());
        PutSshString(out, aclBytes);
    }
    if (attrs.hasExtensions)
        WriteExtensions(out, attrs);
}

// Version 3 sends file name, long name and attributes; version 4 sends no long name, so one is
// built and marked as generated for callers to tell apart.
void ReadNameEntry(CryptoPP::BufferedTransformation& in, NameEntry& entry, uint32_t version) {
    entry.fileName = GetSshString(in);
    if (version < 4)
        entry.longName = GetSshString(in);
    ReadFileAttributes(in, entry.attrs, version);
    if (version >= 4) {
        // Runs after ReadFileAttributes because the built line needs the parsed permissions,
        // owner, size and modify time.
        entry.longName = FormatLongName(entry.fileName, entry.attrs);
        entry.longNameGenerated = true;
    }
}

// Pads on the left to the width and returns longer text whole: "42" with width 8 becomes six
// spaces then "42".
static std::string RightAligned(const std::string& text, size_t width) {
    return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}

// The 12-character date of a long name, or twelve spaces when it cannot be made.
static std::string LongNameDate(const FileAttributes& attrs) {
    const std::string blank(12, ' ');
    if (!attrs.hasModifyTime)
        return blank;
    // The round trip through time_t fails when time_t cannot hold the 64-bit value, and such a
    // date is shown as blanks instead of a wrong one.
    time_t when = static_cast<time_t>(attrs.modifyTime);
    if (static_cast<int64_t>(when) != attrs.modifyTime)
        return blank;
    tm local{}, now{};
    time_t nowTime = time(nullptr);
    // As in "ls -l", a date in the current local year shows hour and minute, and any other shows
    // the year.
    if (!localtime_r(&when, &local) || !localtime_r(&nowTime, &now))
        return blank;
    // Created once and kept, so month names come out in the C locale whatever the process locale
    // is; if creating it failed, strftime uses the current locale.
    static locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    char text[21];
    const char* format = local.tm_year == now.tm_year ? "%b %d %H:%M" : "%b %d  %Y";
    size_t n = cLocale ? strftime_l(text, sizeof text, format, &local, cLocale) : strftime(text, sizeof text, format, &local);
    // strftime returns 0 when the text does not fit the 21-byte buffer, and then the date is
    // blank.
    if (n == 0)
        return blank;
    std::string date(text, n);
    // %d pads the day with a zero, and index 4 is the day's first digit after "Mmm ", so "Jan 05
    // 10:30" becomes "Jan  5 10:30".
    if (date.size() > 4 && date[4] == '0')
        date[4] = ' ';
    return date;
}

// Builds an "ls -l" style line: type character, nine permission characters, a link count, owner
// and group, size, date and file name, each separated by spaces.
ByteString FormatLongName(const ByteString& fileName, const FileAttributes& attrs) {
    std::string line;
    // Only directory and symlink get their own letter; special and unknown types both show as '-'.
    line += attrs.type == SSH_FILEXFER_TYPE_DIRECTORY ? 'd' : attrs.type == SSH_FILEXFER_TYPE_SYMLINK ? 'l' : '-';
    if (attrs.hasPermissions) {
        uint32_t p = attrs.permissions;
        // With the setuid, setgid or sticky bit set, the execute slot shows s or t when execute is
        // also set and S or T when it is not; 0x9ED (octal 4755) gives "rwsr-xr-x".
        auto exec = [](bool special, bool x, char both, char alone) { return special ? (x ? both : alone) : (x ? 'x' : '-'); };
        line += (p & 0x100) ? 'r' : '-';
        line += (p & 0x80) ? 'w' : '-';
        line += exec(p & 0x800, p & 0x40, 's', 'S');
        line += (p & 0x20) ? 'r' : '-';
        line += (p & 0x10) ? 'w' : '-';
        line += exec(p & 0x400, p & 0x8, 's', 'S');
        line += (p & 0x4) ? 'r' : '-';
        line += (p & 0x2) ? 'w' : '-';
        line += exec(p & 0x200, p & 0x1, 't', 'T');
    } else {
        line += "---------";
    }
    // ATTRS carries no link count, so a fixed 1 fills that column.
    line += "   1 ";
    // Owner and group names (version 4) are preferred, then numeric uid and gid (version 3), then
    // a fixed placeholder.
    if (attrs.hasOwnerGroup)
        line += RightAligned(attrs.owner, 8) + " " + RightAligned(attrs.group, 8);
    else if (attrs.hasUidGid)
        line += RightAligned(std::to_string(attrs.uid), 8) + " " + RightAligned(std::to_string(attrs.gid), 8);
    else
        line += "no-user  no-group";
    line += " ";
    // The size column stays 8 wide even when the size is absent, so the date and name columns stay
    // aligned.
    line += attrs.hasSize ? RightAligned(std::to_string(attrs.size), 8) : std::string(8, ' ');
    line += " ";
    line += LongNameDate(attrs);
    line += " ";
    line += fileName;
    return line;
}

// Known codes get fixed English texts; any other code is shown in lowercase hex, so 31 gives
// "Unrecognized SFTP status code 0x1f.".
std::string SftpStatusText(uint32_t code) {
    switch (code) {
    case SSH_FX_OK: return "Operation completed successfully.";
    case SSH_FX_EOF: return "End of file reached.";
    case SSH_FX_NO_SUCH_FILE: return "No such file.";
    case SSH_FX_PERMISSION_DENIED: return "Permission denied.";
    case SSH_FX_FAILURE: return "Operation failed.";
    case SSH_FX_BAD_MESSAGE: return "Bad message received.";
    case SSH_FX_NO_CONNECTION: return "No connection.";
    case SSH_FX_CONNECTION_LOST: return "Connection lost.";
    case SSH_FX_OP_UNSUPPORTED: return "Operation not supported.";
    case SSH_FX_INVALID_HANDLE: return "Invalid handle.";
    case SSH_FX_NO_SUCH_PATH: return "No such path.";
    case SSH_FX_FILE_ALREADY_EXISTS: return "File already exists.";
    case SSH_FX_WRITE_PROTECT: return "Write protected.";
    case SSH_FX_TIMEOUT: return "Operation timed out.";
    default: {
        std::ostringstream text;
        text << "Unrecognized SFTP status code 0x" << std::hex << code << ".";
        return text.str();
    }
    }
}

ucs2string SftpStatusTextW(uint32_t code) { return AsciiToUcs2(SftpStatusText(code)); }

// Always CRLF, whatever the local platform.
ByteString LocalNewline() { return "\r\n"; }

// Only an empty name and the exact names "." and ".." are rejected; any other name is accepted as
// the server sent it.
bool IsListedEntryName(const ucs2string& name) { return !name.empty() && name != u"." && name != u".."; }

} // namespace SFTP
