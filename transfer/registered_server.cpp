// The saved-server record, its URL and its keys in both archives (see registered_server.h).
#include "transfer/registered_server.h"

#include <algorithm>

#include "transfer/stored_password.h"

namespace {

using plib::TString;

// One template serves reading and writing for both archive types, so the key order can never
// differ between the two directions.
template <class Archive>
void SerializeBookmarkKeys(Archive& archive, CServerBookmark& bookmark) {
    archive.Serialize(L"Name", bookmark.Name);
    archive.Serialize(L"LocalPath", bookmark.LocalPath);
    archive.Serialize(L"RemotePath", bookmark.RemotePath);
}

template <class Archive>
void SerializePasswordKeys(Archive& archive, TString& password) {
    // Writing only ever emits "EncPassword"; the clear-text "Password" key is never written back.
    if (archive.IsWriting()) {
        TString encoded = EncodePassword(password);
        archive.Serialize(L"EncPassword", encoded);
        return;
    }
    // The member is emptied first, so a record reused for reading never keeps an earlier password
    // when neither key is present.
    password = TString();
    archive.Serialize(L"Password", password);
    // A non-empty clear "Password" wins; "EncPassword" is read only when that key is absent or
    // empty.
    if (!password.IsEmpty()) return;
    TString encoded;
    archive.Serialize(L"EncPassword", encoded);
    password = DecodePassword(encoded);
}

template <class Archive>
void SerializeRecordKeys(Archive& archive, CRegisteredFtpServer& server) {
    archive.Serialize(L"Name", server.Name);
    archive.Serialize(L"Address", server.Address);
    archive.Serialize(L"Type", server.Type);
    archive.Serialize(L"UserName", server.UserName);
    // A password for this run only is written as the empty password, and the record's own member
    // is left as it was.
    if (archive.IsWriting() && server.PasswordForThisRunOnly) {
        TString none;
        SerializeServerPassword(archive, none);
    } else {
        SerializeServerPassword(archive, server.Password);
    }
    archive.Serialize(L"DefaultRemotePath", server.DefaultRemotePath);
    archive.Serialize(L"Description", server.Description);
    archive.Serialize(L"Timeout", server.Timeout);
    archive.Serialize(L"LocalPathToServer", server.LocalPathToServer);
    archive.Serialize(L"DataConnectionMode", server.DataConnectionMode);
    // Each bookmark goes through the SerializeServerBookmark overload that matches Archive, so
    // both archive types share the bookmark keys.
    archive.SerializeVector(L"Bookmark", server.BookmarkFolders,
                            [](Archive& a, CServerBookmark& bookmark) { SerializeServerBookmark(a, bookmark); });
}

}  // namespace

CRegisteredFtpServer::CRegisteredFtpServer() { SetDefaults(); }

// Only these four members are set; every other member, bookmarks included, keeps its value, so
// calling this on a filled record keeps them.
void CRegisteredFtpServer::SetDefaults() {
    Timeout = 10;
    DefaultRemotePath = L"/";
    Type = L"Plain FTP";
    DataConnectionMode = L"Auto";
}

const wchar_t* const AnonymousUserName = L"anonymous";
const wchar_t* const AnonymousPassword = L"corvane@";

TString ServerUrlScheme(const CRegisteredFtpServer& server) {
    if (server.IsLocal()) return L"file://";
    static const struct {
        const wchar_t* type;
        const wchar_t* scheme;
    } schemes[] = {
        {L"Plain FTP", L"ftp://"},
        {L"Explicit FTPS", L"ftpsx://"},
        {L"Implicit FTPS", L"ftpsi://"},
        {L"Secure FTP", L"sftp://"},
    };
    // Type is compared with each entry in turn; a Type matching none of the four gives the empty
    // scheme.
    for (const auto& s : schemes)
        if (server.Type == TString(s.type)) return s.scheme;
    return TString();
}

TString ServerTitle(const CRegisteredFtpServer& server) { return ServerUrlScheme(server) + server.Name; }

TString BuildServerUrl(const CRegisteredFtpServer& server) {
    // The local record's URL is the scheme alone; its Address is not used.
    if (server.IsLocal()) return ServerUrlScheme(server);
    const TString scheme = ServerUrlScheme(server);
    return scheme.IsEmpty() ? server.Address : scheme + server.Address + L"/";
}

bool HoldsSameSavedValues(const CRegisteredFtpServer& a, const CRegisteredFtpServer& b) {
    const auto sameBookmarks = [](const std::vector<CServerBookmark>& x, const std::vector<CServerBookmark>& y) {
        // The four-iterator form of std::equal makes lists of different lengths unequal, and the
        // order of the bookmarks counts.
        return std::equal(x.begin(), x.end(), y.begin(), y.end(), [](const CServerBookmark& m, const CServerBookmark& n) {
            return m.Name == n.Name && m.LocalPath == n.LocalPath && m.RemotePath == n.RemotePath;
        });
    };
    // PasswordForThisRunOnly, InitialLocalPath, SavedId and SavedRevision are left out, so two
    // records differing only in these hold the same saved values.
    return a.Name == b.Name && a.Address == b.Address && a.Type == b.Type && a.UserName == b.UserName &&
           a.Password == b.Password && a.DefaultRemotePath == b.DefaultRemotePath &&
           a.Description == b.Description && a.Timeout == b.Timeout && a.LocalPathToServer == b.LocalPathToServer &&
           a.DataConnectionMode == b.DataConnectionMode && sameBookmarks(a.BookmarkFolders, b.BookmarkFolders);
}

void SerializeServerBookmark(plib::CXmlArchive& archive, CServerBookmark& bookmark) {
    SerializeBookmarkKeys(archive, bookmark);
}
void SerializeServerBookmark(plib::CFastXmlArchive& archive, CServerBookmark& bookmark) {
    SerializeBookmarkKeys(archive, bookmark);
}

void SerializeServerPassword(plib::CXmlArchive& archive, TString& password) {
    SerializePasswordKeys(archive, password);
}
void SerializeServerPassword(plib::CFastXmlArchive& archive, TString& password) {
    SerializePasswordKeys(archive, password);
}

void SerializeServerRecord(plib::CXmlArchive& archive, CRegisteredFtpServer& server) {
    SerializeRecordKeys(archive, server);
}
void SerializeServerRecord(plib::CFastXmlArchive& archive, CRegisteredFtpServer& server) {
    SerializeRecordKeys(archive, server);
}

void SerializeServerRecords(plib::CXmlArchive& archive, const TString& elementName,
                            std::vector<CRegisteredFtpServer>& servers) {
    // The element name is passed through unchanged, and each element goes through the same record
    // function used for single records.
    archive.SerializeVector(elementName, servers,
                            [](plib::CXmlArchive& a, CRegisteredFtpServer& server) { SerializeServerRecord(a, server); });
}

void SerializeBookmarkFolders(plib::CXmlArchive& archive, const TString& elementName,
                              std::vector<CServerBookmark>& bookmarks) {
    archive.SerializeVector(elementName, bookmarks,
                            [](plib::CXmlArchive& a, CServerBookmark& bookmark) { SerializeServerBookmark(a, bookmark); });
}
