// SFTP wire format, protocol versions 3 and 4 (draft-ietf-secsh-filexfer-02 and -04): packet
// types, the ATTRS block of each version, status codes and texts, NAME entries and the long
// name this client builds itself for version 4.
#pragma once

#include "sftp/sftp_codec.h"

#include <cstdint>
#include <utility>
#include <vector>

namespace SFTP {

enum PacketType : uint8_t {
    SSH_FXP_INIT = 1,
    SSH_FXP_VERSION = 2,
    SSH_FXP_OPEN = 3,
    SSH_FXP_CLOSE = 4,
    SSH_FXP_READ = 5,
    SSH_FXP_WRITE = 6,
    SSH_FXP_LSTAT = 7,
    SSH_FXP_FSTAT = 8,
    SSH_FXP_SETSTAT = 9,
    SSH_FXP_FSETSTAT = 10,
    SSH_FXP_OPENDIR = 11,
    SSH_FXP_READDIR = 12,
    SSH_FXP_REMOVE = 13,
    SSH_FXP_MKDIR = 14,
    SSH_FXP_RMDIR = 15,
    SSH_FXP_REALPATH = 16,
    SSH_FXP_STAT = 17,
    SSH_FXP_RENAME = 18,
    SSH_FXP_READLINK = 19,
    SSH_FXP_SYMLINK = 20,
    SSH_FXP_STATUS = 101,
    SSH_FXP_HANDLE = 102,
    SSH_FXP_DATA = 103,
    SSH_FXP_NAME = 104,
    SSH_FXP_ATTRS = 105,
    SSH_FXP_EXTENDED = 200,
    SSH_FXP_EXTENDED_REPLY = 201,
};

enum StatusCode : uint32_t {
    SSH_FX_OK = 0,
    SSH_FX_EOF = 1,
    SSH_FX_NO_SUCH_FILE = 2,
    SSH_FX_PERMISSION_DENIED = 3,
    SSH_FX_FAILURE = 4,
    SSH_FX_BAD_MESSAGE = 5,
    SSH_FX_NO_CONNECTION = 6,
    SSH_FX_CONNECTION_LOST = 7,
    SSH_FX_OP_UNSUPPORTED = 8,
    SSH_FX_INVALID_HANDLE = 9,
    SSH_FX_NO_SUCH_PATH = 10,
    SSH_FX_FILE_ALREADY_EXISTS = 11,
    SSH_FX_WRITE_PROTECT = 12,
    SSH_FX_TIMEOUT = 0xB17F15F,   // our own: a synchronous call's reply did not come in time
};

// Open flags of SSH_FXP_OPEN.
enum OpenFlags : uint32_t {
    SSH_FXF_READ = 0x01,
    SSH_FXF_WRITE = 0x02,
    SSH_FXF_APPEND = 0x04,
    SSH_FXF_CREAT = 0x08,
    SSH_FXF_TRUNC = 0x10,
    SSH_FXF_EXCL = 0x20,
    SSH_FXF_TEXT = 0x40,
};

// ATTRS flag bits (version 3 meaning of 0x2, version 4 meaning of the others).
enum AttrFlags : uint32_t {
    SSH_FILEXFER_ATTR_SIZE = 0x1,
    SSH_FILEXFER_ATTR_UIDGID = 0x2,
    SSH_FILEXFER_ATTR_PERMISSIONS = 0x4,
    SSH_FILEXFER_ATTR_ACCESSTIME = 0x8,
    SSH_FILEXFER_ATTR_CREATETIME = 0x10,
    SSH_FILEXFER_ATTR_MODIFYTIME = 0x20,
    SSH_FILEXFER_ATTR_ACL = 0x40,
    SSH_FILEXFER_ATTR_OWNERGROUP = 0x80,
    SSH_FILEXFER_ATTR_SUBSECOND_TIMES = 0x100,
    SSH_FILEXFER_ATTR_EXTENDED = 0x80000000,
};

enum FileType : uint8_t {
    SSH_FILEXFER_TYPE_REGULAR = 1,
    SSH_FILEXFER_TYPE_DIRECTORY = 2,
    SSH_FILEXFER_TYPE_SYMLINK = 3,
    SSH_FILEXFER_TYPE_SPECIAL = 4,
    SSH_FILEXFER_TYPE_UNKNOWN = 5,
};

struct AclEntry {
    uint32_t aceType = 0;
    uint32_t aceFlags = 0;
    uint32_t aceMask = 0;
    ByteString who;
};

// One ATTRS block. A field is meaningful only while its presence flag is set.
struct FileAttributes {
    explicit FileAttributes(uint8_t fileType = SSH_FILEXFER_TYPE_UNKNOWN) : type(fileType) {}

    uint8_t type;
    bool hasSize = false;
    uint64_t size = 0;
    bool hasUidGid = false;
    uint32_t uid = 0;
    uint32_t gid = 0;
    bool hasOwnerGroup = false;
    ByteString owner;
    ByteString group;
    bool hasPermissions = false;
    uint32_t permissions = 0;
    bool hasSubseconds = false;
    bool hasAccessTime = false;
    int64_t accessTime = 0;
    uint32_t accessNanoseconds = 0;
    bool hasCreateTime = false;
    int64_t createTime = 0;
    uint32_t createNanoseconds = 0;
    bool hasModifyTime = false;
    int64_t modifyTime = 0;
    uint32_t modifyNanoseconds = 0;
    // A version-3 time that came but is left out (its presence flag cleared): one with its top bit set,
    // which is the low 32 bits of a time before 1970 as well as a time after 2038 (see
    // IsVersion3Time).
    bool hasTimeBeyondVersion3 = false;
    bool hasAcl = false;
    std::vector<AclEntry> acl;
    bool hasExtensions = false;
    std::vector<std::pair<ByteString, ByteString>> extensions;
};

// One entry of an SSH_FXP_NAME reply as parsed: names still in the wire encoding.
struct NameEntry {
    ByteString fileName;
    ByteString longName;
    FileAttributes attrs;
    bool longNameGenerated = false;
};

// The same entry as delivered to callers.
struct NameEntryW {
    ucs2string fileName;
    ucs2string longName;
    FileAttributes attrs;
};

// The result of a request: status code, message and language tag.
struct SftpStatus {
    SftpStatus() = default;
    SftpStatus(uint32_t c, ucs2string m, ascstring l) : code(c), message(std::move(m)), language(std::move(l)) {}
    uint32_t code = SSH_FX_OK;
    ucs2string message;
    ascstring language;
};

void ReadFileAttributes(CryptoPP::BufferedTransformation& in, FileAttributes& attrs, uint32_t version);
void WriteFileAttributes(CryptoPP::BufferedTransformation& out, const FileAttributes& attrs, uint32_t version);
void ReadAcl(std::vector<AclEntry>& acl, CryptoPP::BufferedTransformation& in);
void WriteAcl(const std::vector<AclEntry>& acl, CryptoPP::BufferedTransformation& out);
void ReadNameEntry(CryptoPP::BufferedTransformation& in, NameEntry& entry, uint32_t version);

// The "ls -l" style line built for version-4 entries (which carry no long name).
ByteString FormatLongName(const ByteString& fileName, const FileAttributes& attrs);

uint8_t TypeFromPermissions(const FileAttributes& attrs);
uint8_t TypeFromLongName(const NameEntry& entry);
uint32_t ClampTimeToUint32(int64_t seconds);
// Whether version 3 carries `seconds` both ways: from 1970 up to 2038 (0 to 0x7FFFFFFF). Its 32-bit
// times are unsigned, and servers send the low 32 bits of theirs: above that range a value may as
// well be a time before 1970, so a time outside it is neither sent nor read.
bool IsVersion3Time(int64_t seconds);

std::string SftpStatusText(uint32_t code);
ucs2string SftpStatusTextW(uint32_t code);
ByteString LocalNewline();

// True when a directory entry's name names an entry of the folder: not empty, not "." (the folder
// itself) or ".." (its parent). A name that holds '/' or NUL is one, as the server gave it: whoever
// would make it part of a path refuses it and names it.
bool IsListedEntryName(const ucs2string& name);

} // namespace SFTP
