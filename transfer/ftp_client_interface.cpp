// The client interface's shared behaviour: result reports, handler and logger holders, file queries.
#include "transfer/ftp_client_interface.h"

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
    // Created at most once: the holder's own lock is not enough for check-then-create, so the
    // creation is serialised by the process-wide critical section, as lazily made objects are.
    std::shared_ptr<plib::CLogger> logger = m_Logger.Get();
    if (logger) return logger;
    plib::CScopedLock lock(plib::GetGlobalCriticalSection());
    logger = m_Logger.Get();
    if (!logger) {
        logger = std::make_shared<plib::CLogger>(plib::TString());
        m_Logger.Set(logger);
    }
    return logger;
}

plib::CLogger* IClient::GetLogger() { return GetLoggerPtr().get(); }

void IClient::Log(int level, const plib::TString& text) { GetLoggerPtr()->Write(level, text); }

void IClient::LogResult(const ErrorCode& result)
{
    std::wostringstream line;
    line << L"Returning Ftp::ErrorCode=";
    AppendErrorCodeText(line, result);
    Log(plib::LogDebug, line.str());
    if (!IsErrorCodeSuccess(result) && !result.text.IsEmpty()) Log(plib::LogError, result.text);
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

    const WIN32_FIND_DATAW* caseless = nullptr;
    for (const auto& candidate : workList) {
        if (candidate.cFileName == name) {
            entry = candidate;
            return listed;
        }
        if (!caseless && EqualNoCase(candidate.cFileName, name)) caseless = &candidate;
    }
    if (caseless) {
        entry = *caseless;
        return listed;
    }
    return ErrorCode(plib::TString(), kFileNotFound);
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
    ErrorCode created = CreateDirectory(path);
    if (!IsErrorCodeSuccess(created)) created = GetFileInfo(path, entry, workList);
    return created;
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
    else if (method == &IClient::Rename)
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
