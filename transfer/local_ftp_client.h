// The local file system as one more client, so that the panes treat it like a server.
//
// Paths are POSIX paths; the top of the tree is "/". The client needs no connection and keeps no
// state between calls. It does not transfer files: Upload and Download answer code -1 at once.
#pragma once

#include "transfer/ftp_client_interface.h"

namespace Ftp {

class CLocalFtpClient : public IClient
{
public:
    CLocalFtpClient() = default;
    ~CLocalFtpClient() override;

    // Code 0; OnConnect.
    ErrorCode Connect(const plib::CInetAddress& server, const plib::TString& userName, const plib::TString& password) override;
    // A folder's entries (hidden ones included, "." and ".." never); a path whose last part is no
    // folder is taken as a file name or wildcard pattern in its parent folder, and a path naming one
    // file gives that file with its full path as the name. Code 0; 1 "Path not found" with no entries
    // when the folder does not exist or the name (without wildcards) names nothing in it; 3 "Access
    // denied" with no entries when the folder may not be read or searched (the system's reason goes
    // to the log); a pattern that matches nothing is code 0 with no entries.
    // Reports OnListFiles twice: code 6 first, then the result with the folder listed (the path
    // itself for a folder, a file or a name not found; the parent folder for a pattern).
    ErrorCode ListFiles(const plib::TString& folderPath, std::vector<WIN32_FIND_DATAW>& entries) override;
    // Code -1 with zero byte counts; OnTransfer.
    ErrorCode Upload(const plib::TString& localPath, const plib::TString& remotePath, std::uint64_t startOffset) override;
    ErrorCode Download(const plib::TString& localPath, const plib::TString& remotePath) override;
    // Code 0, or 3 "Access denied" for any failure; each reports to its callback.
    ErrorCode CreateDirectory(const plib::TString& path) override;
    ErrorCode RemoveDirectory(const plib::TString& path) override;
    ErrorCode DeleteFile(const plib::TString& path) override;
    // Never replaces an existing target: a taken name gives code 3 and both entries stay.
    ErrorCode Rename(const plib::TString& oldPath, const plib::TString& newPath) override;
    // One rename(2), which replaces a file of the new name only when it works.
    ErrorCode RenameReplacing(const plib::TString& oldPath, const plib::TString& newPath) override;
    // Code -1, no log line, no callback.
    ErrorCode SetTransferType(bool textMode) override;
    // Code -1 and the path unchanged, no log line, no callback.
    ErrorCode GetCurrentDirectory(plib::TString& path) override;
};

}  // namespace Ftp
