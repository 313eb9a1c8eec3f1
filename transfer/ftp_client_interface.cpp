// The client interface's shared behaviour: result reports, handler and logger holders, file queries.
#include "transfer/ftp_client_interface.h"

#include "base/working_entry.h"

#include <algorithm>
#include <cwctype>
#include <sstream>

namespace Ftp {

IClient::~IClient()
{
    m_Handler.Reset();
}

ErrorCode IClient::ExecuteCommand(const plib::TString&)
{
    return ComposedResult(L"Not implemented", kError);
}

ErrorCode IClient::GetCurrentDirectory(plib::TString& path)
{
    path = L"/";
    return ErrorCode(plib::TString(), kComplete);
}

std::weak_ptr<IClientHandler> IClient::GetHandler() const { return m_Handler.Get(); }

void IClient::SetHandler(const std::weak_ptr<IClientHandler>& handler) { m_Handler.Set(handler); }

std::shared_ptr<plib::CLogger> IClient::GetLoggerPtr()
{
    // Made outside every lock (a logger's constructor writes its first line); of two made at the
    // same first moment, the slot keeps one and the other goes when this call returns.
    std::shared_ptr<plib::CLogger> logger = m_Logger.Get();
    if (logger) return logger;
    return m_Logger.SetIfEmpty(std::make_shared<plib::CLogger>(plib::TString()));
}

plib::CLogger* IClient::GetLogger() { return GetLoggerPtr().get(); }

void IClient::Log(int level, const plib::TString& text) { GetLoggerPtr()->Write(level, text); }

void IClient::LogResult(const ErrorCode& result)
{
    std::wostringstream line;
    line << L"Returning Ftp::ErrorCode=";
    AppendErrorCodeText(line, result);
    Log(plib::LogDebug, line.str());
    // A call called off (a stop, or its caller's decision to take another way) is no error.
    if (!IsErrorCodeSuccess(result) && !result.text.IsEmpty())
        Log(result.code == kCancelled ? plib::LogLogic : plib::LogError, result.text);
}

plib::TString IClient::RemoteParentPath(const plib::TString& path)
{
    if (path.Length() <= 1) return plib::TString();
    plib::TString shortened = path.Substr(0, static_cast<std::size_t>(path.Length() - 1));
    int slash = shortened.ReverseFindChar(L'/');
    if (slash < 0) return plib::TString();
    return shortened.Substr(0, static_cast<std::size_t>(slash + 1));
}

namespace {

bool EqualNoCase(const std::wstring& a, const std::wstring& b)
{
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::towlower(static_cast<wint_t>(a[i])) != std::towlower(static_cast<wint_t>(b[i]))) return false;
    return true;
}

}  // namespace

ErrorCode IClient::GetFileInfo(const plib::TString& path, WIN32_FIND_DATAW& entry, std::vector<WIN32_FIND_DATAW>& workList)
{
    entry = WIN32_FIND_DATAW{};
    plib::TString parent = RemoteParentPath(path);
    std::wstring name = path.Substr(static_cast<std::size_t>(parent.Length())).ToStdWString();
    while (!name.empty() && name.back() == L'/') name.pop_back();

    ErrorCode listed = ListFiles(parent, workList);
    if (listed.code != kComplete) return listed;

    // Only an entry of exactly the name is that file: one whose name differs in letter case is
    // another file on a server that keeps case.
    for (const auto& candidate : workList) {
        if (candidate.cFileName == name) {
            entry = candidate;
            return listed;
        }
    }
    return ErrorCode(plib::TString(), kFileNotFound);
}

namespace {

// Sets a client's handler aside while it lives, so that the steps of a composed operation reach no
// one. Not for the wrapper, whose handler stands for its owner's: the wrapper runs these operations
// on its inner client. A handler that another thread put in meanwhile (an abort's) is kept.
class CQuietHandler
{
public:
    explicit CQuietHandler(IClient& client) : m_Client(client), m_Saved(client.GetHandler())
    {
        client.SetHandler(std::weak_ptr<IClientHandler>());
    }
    ~CQuietHandler()
    {
        if (!m_Client.GetHandler().lock()) m_Client.SetHandler(m_Saved);
    }
    CQuietHandler(const CQuietHandler&) = delete;
    CQuietHandler& operator=(const CQuietHandler&) = delete;

private:
    IClient& m_Client;
    const std::weak_ptr<IClientHandler> m_Saved;
};

bool IsMissing(const ErrorCode& result) { return result.code == kFileNotFound || result.code == kPathNotFound; }

// A failure as an argument of a sentence: its own words, else the fixed text of its code.
ErrorCode Reason(const ErrorCode& failure)
{
    return failure.text.IsEmpty() ? ErrorCode(failure.GetText(false), failure.code) : failure;
}

// A name beside `name` that none of `entries` has (compared without regard to case); empty when
// the first hundred are all taken. A name too long to take the suffix is cut as a working name is.
plib::TString FreeAsideName(const plib::TString& name, const std::vector<WIN32_FIND_DATAW>& entries)
{
    const plib::TString base = plib::TString::FromUtf8(plib::NameWithSuffix(name.ToUtf8(), ".replaced"));
    for (int attempt = 1; attempt <= 100; ++attempt) {
        const plib::TString candidate =
            base + (attempt == 1 ? plib::TString() : plib::TString(L"-" + std::to_wstring(attempt)));
        const bool taken = std::any_of(entries.begin(), entries.end(), [&](const WIN32_FIND_DATAW& entry) {
            return EqualNoCase(entry.cFileName, candidate.ToStdWString());
        });
        if (!taken) return candidate;
    }
    return plib::TString();
}

}  // namespace

ErrorCode IClient::LookUpEntry(const plib::TString& path, WIN32_FIND_DATAW& entry, std::vector<WIN32_FIND_DATAW>& workList)
{
    CQuietHandler quiet(*this);
    return GetFileInfo(path, entry, workList);
}

ErrorCode IClient::RenameReplacing(const plib::TString& oldPath, const plib::TString& newPath)
{
    Announce([&](IClientHandler& h, const ErrorCode& r) { h.OnRename(r, oldPath, newPath); });
    ErrorCode result;
    {
        CQuietHandler quiet(*this);
        result = RenameAsideFirst(oldPath, newPath);
    }
    return Report(result, [&](IClientHandler& h, const ErrorCode& r) { h.OnRename(r, oldPath, newPath); });
}

ErrorCode IClient::RenameAsideFirst(const plib::TString& oldPath, const plib::TString& newPath)
{
    WIN32_FIND_DATAW target;
    std::vector<WIN32_FIND_DATAW> entries;
    const ErrorCode found = GetFileInfo(newPath, target, entries);
    const plib::TString folder = RemoteParentPath(newPath);
    const plib::TString newName = newPath.Substr(static_cast<std::size_t>(folder.Length()));
    // Only an entry of exactly that name is replaced (GetFileInfo finds no other): one whose name
    // differs in letter case is another file on a server that keeps case, or the renamed file itself
    // on one that does not.
    if (IsMissing(found) || (IsErrorCodeSuccess(found) && (target.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)))
        return Rename(oldPath, newPath);
    if (!IsErrorCodeSuccess(found)) return found;

    const plib::TString name = FreeAsideName(newName, entries);
    if (name.IsEmpty()) return ComposedResult(L"There is no free name to keep %s aside while it is replaced", kError, newPath);
    const plib::TString aside = folder + name;
    const ErrorCode movedAside = Rename(newPath, aside);
    if (!IsErrorCodeSuccess(movedAside))
        return ComposedResult(L"Could not move %s aside: %s", movedAside.code, newPath, Reason(movedAside));

    const ErrorCode renamed = Rename(oldPath, newPath);
    if (IsErrorCodeSuccess(renamed)) {
        const ErrorCode deleted = DeleteFile(aside);
        if (!IsErrorCodeSuccess(deleted))
            Log(plib::LogError, L"The replaced file is kept as " + aside + L": " + deleted.GetText(true));
        return renamed;
    }
    // Code -1 whatever went wrong: the wrapper hides a lost connection to reconnect, and this result
    // must reach the user.
    if (IsErrorCodeSuccess(Rename(aside, newPath)))
        return ComposedResult(L"%s (the file %s is kept as it was)", kError, Reason(renamed), newPath);
    return ComposedResult(L"%s (the file %s is kept as %s)", kError, Reason(renamed), newPath, aside);
}

ErrorCode IClient::GetFileState(const plib::TString& path, WIN32_FIND_DATAW& entry)
{
    std::vector<WIN32_FIND_DATAW> workList;
    return LookUpEntry(path, entry, workList);
}

ErrorCode IClient::CompareServerPart(const plib::TString& localPath, const plib::TString& remotePath, bool text,
                                     bool& notStart)
{
    notStart = false;
    return ErrorCode(plib::TString(), kComplete);
}

ErrorCode IClient::KeptServerFile(const plib::TString& remotePath)
{
    return ComposedResult(L"Cannot resume: the server's file %s does not begin with this file's bytes, and it is kept",
                          kError, remotePath);
}

std::optional<ErrorCode> IClient::KeepServerFileNotStart(const plib::TString& remotePath)
{
    if (!GetUploadKeepsOtherFile()) {
        Log(plib::LogLogic, L"The server's file " + remotePath + L" is not the start of this file: it is stored from "
                            L"the first byte");
        return std::nullopt;
    }
    const ErrorCode kept = KeptServerFile(remotePath);
    Log(plib::LogLogic, kept.text);
    return kept;
}

ErrorCode IClient::CreateDirectoryPath(const plib::TString& path)
{
    if (path.Length() <= 1) return ErrorCode(plib::TString(), kComplete);

    WIN32_FIND_DATAW entry;
    std::vector<WIN32_FIND_DATAW> workList;
    if (IsErrorCodeSuccess(GetFileInfo(path, entry, workList))) return ErrorCode(plib::TString(), kComplete);

    plib::TString parent = RemoteParentPath(path);
    if (!parent.IsEmpty() && parent != plib::TString(L"/")) {
        ErrorCode parentResult = CreateDirectoryPath(parent);
        if (parentResult.code != kComplete) return parentResult;
    }
    const ErrorCode created = CreateDirectory(path);
    if (IsErrorCodeSuccess(created)) return created;
    const ErrorCode found = GetFileInfo(path, entry, workList);
    if (found.code != kFileNotFound) return found;
    // A server that does not keep case refuses to make a folder whose name another folder has in
    // another case: that folder is the one asked for there. (A server that keeps case made it.)
    const plib::TString name = path.TrimRight(L"/").Substr(static_cast<std::size_t>(RemoteParentPath(path).Length()));
    const bool otherCase = std::any_of(workList.begin(), workList.end(), [&](const WIN32_FIND_DATAW& other) {
        return (other.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && EqualNoCase(other.cFileName, name.ToStdWString());
    });
    if (otherCase) {
        Log(plib::LogLogic, L"The server refused to make " + path + L" and holds a folder of that name in another letter "
                                                                  L"case: it takes the name as that folder's");
        return ErrorCode(plib::TString(), kComplete);
    }
    return found;
}

void IClient::ReportRefusal(IClientHandler& handler, const ErrorCode& result, ConnectMethod,
                            const plib::CInetAddress& address, const plib::TString& userName, const plib::TString& password)
{
    handler.OnConnect(result, address, userName, password);
}

void IClient::ReportRefusal(IClientHandler& handler, const ErrorCode& result, ListMethod, const plib::TString& path,
                            const std::vector<WIN32_FIND_DATAW>&)
{
    handler.OnListFiles(result, path, std::vector<WIN32_FIND_DATAW>());
}

void IClient::ReportRefusal(IClientHandler& handler, const ErrorCode& result, UploadMethod, const plib::TString& localPath,
                            const plib::TString& remotePath, std::uint64_t)
{
    handler.OnTransfer(result, true, localPath, remotePath, 0, 0);
}

void IClient::ReportRefusal(IClientHandler& handler, const ErrorCode& result, TwoPathMethod method,
                            const plib::TString& first, const plib::TString& second)
{
    if (method == &IClient::Download)
        handler.OnTransfer(result, false, first, second, 0, 0);
    else if (method == &IClient::Rename || method == &IClient::RenameReplacing)
        handler.OnRename(result, first, second);
}

void IClient::ReportRefusal(IClientHandler& handler, const ErrorCode& result, PathMethod method, const plib::TString& path)
{
    if (method == &IClient::CreateDirectory || method == &IClient::CreateDirectoryPath)
        handler.OnCreateDirectory(result, path);
    else if (method == &IClient::RemoveDirectory)
        handler.OnRemoveDirectory(result, path);
    else if (method == &IClient::DeleteFile)
        handler.OnDeleteFile(result, path);
    else if (method == &IClient::ExecuteCommand)
        handler.OnCommand(result, path);
}

}  // namespace Ftp
