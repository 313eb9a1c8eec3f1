// The saved-server record and its bookmarks.
//
// CRegisteredFtpServer describes one saved server (or, with an empty Name, the local file system,
// or an unsaved server typed into quick connect). It is a plain value: every holder keeps its own
// copy, copies are member by member (bookmarks included), and a copy may cross threads freely.
//
// Each record has one serialization function per archive type that names its keys in a fixed
// order and serves both directions; a reader starts from the record's defaults, so keys missing
// from a file keep them. The password is never written in clear text: it is stored under
// "EncPassword" in the encoded form of stored_password.h.
#pragma once

#include "base/fast_xml_archive.h"
#include "base/tstring.h"
#include "base/xml_archive.h"

#include <vector>

// A named pair of folders of a saved server.
struct CServerBookmark {
    plib::TString Name;        // the bookmark's caption
    plib::TString LocalPath;   // a local folder
    plib::TString RemotePath;  // a remote folder

    bool operator==(const CServerBookmark&) const = default;
};

// A saved server's identity for this run of the program (see server_list.h); 0: none.
using RegisteredServerId = unsigned long long;

struct CRegisteredFtpServer {
    plib::TString Name;                 // the server's name; empty means the local file system
    plib::TString Address;              // host name or address, optional ":port"; IPv6 in brackets
    plib::TString Type;                 // "Plain FTP", "Explicit FTPS", "Implicit FTPS", "Secure FTP"
    plib::TString UserName;
    plib::TString Password;             // clear text in memory only
    plib::TString DefaultRemotePath;    // remote folder shown after connecting
    plib::TString InitialLocalPath;     // local folder a new pane opens first; never saved
    plib::TString Description;
    int Timeout = 10;                   // reply time-out in seconds
    plib::TString LocalPathToServer;    // the folder of the server manager's tree holding the record
    plib::TString DataConnectionMode;   // "Passive", "Active"; anything else is automatic
    std::vector<CServerBookmark> BookmarkFolders;
    // The saved record this copy was read from (LoadRegisteredServers), so that a holder acts on
    // that record and never on another of its Name; 0 for a record that is not saved. Never saved
    // or read from a file.
    RegisteredServerId SavedId = 0;
    // Which state of that saved record this copy holds, as far as other processes are concerned:
    // it changes when the list shows the record changed by another process (another window of the
    // user on the same list); the process's own changes keep it. 0 for a record that is not saved.
    // Never saved or read from a file.
    RegisteredServerId SavedRevision = 0;
    // The password was typed where the user did not ask to keep it (the log-in question with
    // "Remember password" clear, or not yet accepted by the server): it is used in this run only.
    // Every file that a record is written to (the server list, the layout, the transfer list) gets
    // it without a password. Never saved or read from a file.
    bool PasswordForThisRunOnly = false;

    // Every text empty, no bookmarks, then SetDefaults.
    CRegisteredFtpServer();

    // Timeout 10, DefaultRemotePath "/", Type "Plain FTP", DataConnectionMode "Auto".
    void SetDefaults();

    // True when Name is empty: the record stands for the local file system.
    bool IsLocal() const { return Name.IsEmpty(); }

    // Every member equal (the saved record's identity too).
    bool operator==(const CRegisteredFtpServer&) const = default;
};

// True when the two records hold the same saved values: every member that the server list file
// keeps (Name, Address, Type, UserName, Password, DefaultRemotePath, Description, Timeout,
// LocalPathToServer, DataConnectionMode and the bookmarks), compared exactly. InitialLocalPath,
// SavedId and SavedRevision do not count.
bool HoldsSameSavedValues(const CRegisteredFtpServer& a, const CRegisteredFtpServer& b);

// The user name of a server record that names none, and the password stored for it: the
// e-mail-style identification that anonymous FTP asks for (not a secret).
extern const wchar_t* const AnonymousUserName;
extern const wchar_t* const AnonymousPassword;

// "file://" for the local record; otherwise by Type: "ftp://", "ftpsx://", "ftpsi://" or "sftp://";
// empty for any other Type.
plib::TString ServerUrlScheme(const CRegisteredFtpServer& server);

// How the client names a connection to the user: ServerUrlScheme followed by Name
// ("ftpsx://alice@127.0.0.1:21"), so that connections of one name over different protocols (an FTP
// and an FTPS pane that quick connect named alike) read apart. Pane tabs, the Log window's tree and
// the Upload submenu use it.
plib::TString ServerTitle(const CRegisteredFtpServer& server);

// ServerUrlScheme followed by Address and "/"; for a Type without a scheme the Address alone. Never
// holds the user name or the password.
plib::TString BuildServerUrl(const CRegisteredFtpServer& server);

// The keys "Name", "LocalPath", "RemotePath".
void SerializeServerBookmark(plib::CXmlArchive& archive, CServerBookmark& bookmark);
void SerializeServerBookmark(plib::CFastXmlArchive& archive, CServerBookmark& bookmark);

// Writing: the encoded password under "EncPassword" (no "Password" key is ever written).
// Reading: the member becomes empty; a "Password" key in clear text is taken when present and
// not empty, else "EncPassword" is decoded (absent or empty decodes to the empty password).
void SerializeServerPassword(plib::CXmlArchive& archive, plib::TString& password);
void SerializeServerPassword(plib::CFastXmlArchive& archive, plib::TString& password);

// "Name", "Address", "Type", "UserName", the password, "DefaultRemotePath", "Description",
// "Timeout", "LocalPathToServer", "DataConnectionMode", then one "Bookmark" element per bookmark.
// InitialLocalPath is neither written nor read.
void SerializeServerRecord(plib::CXmlArchive& archive, CRegisteredFtpServer& server);
void SerializeServerRecord(plib::CFastXmlArchive& archive, CRegisteredFtpServer& server);

// Lists of records or bookmarks as repeated elements of `elementName` (a selection pattern such as
// "./*" when reading). Reading clears the list and reads each element into a default record.
void SerializeServerRecords(plib::CXmlArchive& archive, const plib::TString& elementName,
                            std::vector<CRegisteredFtpServer>& servers);
void SerializeBookmarkFolders(plib::CXmlArchive& archive, const plib::TString& elementName,
                              std::vector<CServerBookmark>& bookmarks);

// The records' functions under the name the streaming archive looks for, so that holders can use
// CFastXmlArchive::SerializeObject and SerializeVector without naming them.
inline void Serialize(plib::CFastXmlArchive& archive, CRegisteredFtpServer& server) {
    SerializeServerRecord(archive, server);
}
inline void Serialize(plib::CFastXmlArchive& archive, CServerBookmark& bookmark) {
    SerializeServerBookmark(archive, bookmark);
}
