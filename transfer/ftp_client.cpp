// FTP control connection, login, features, listing and one-command operations.
#include "transfer/ftp_client.h"

#include <algorithm>
#include <cwctype>

#include "base/path_utils.h"
#include "platform/last_error.h"
#include "transfer/ftp_listing.h"

namespace Ftp {
namespace {

const wchar_t kLostReply[] = L"426 Connection lost";
const wchar_t kNoReplyText[] = L"Could not receive the server reply, closing connection";

// The features each server address announced, for the life of the process.
struct CFeaturesCache {
    struct Less {
        bool operator()(const plib::CInetAddress& a, const plib::CInetAddress& b) const
        {
            if (a.GetHost() < b.GetHost()) return true;
            if (b.GetHost() < a.GetHost()) return false;
            return a.GetPort() < b.GetPort();
        }
    };
    plib::CDualMutex lock;
    std::map<plib::CInetAddress, FeatureSet, Less> entries;
};

CFeaturesCache& FeaturesCache()
{
    static CFeaturesCache cache;
    return cache;
}

ErrorCode SilenceResultFor(int seconds)
{
    return ComposedResult(L"The server did not answer within the reply time-out (%d s); to give it longer, raise "
                          L"\"Timeout (seconds)\" in the server's properties",
                          kConnectionLost, seconds);
}

// The line without its trailing CR and LF, for the log.
plib::TString WithoutLineEnd(const plib::TString& line) { return line.TrimRight(L"\r\n"); }

bool StartsWithReplyCode(const plib::TString& line, int low, int high)
{
    if (line.Length() < 3) return false;
    for (int i = 0; i < 3; ++i)
        if (line[i] < L'0' || line[i] > L'9') return false;
    int code = line.ToInt(-1);
    return code >= low && code <= high;
}

// "xyz-": the opening line of a multi-line reply.
bool IsMultiLineOpening(const plib::TString& line)
{
    return StartsWithReplyCode(line, 100, 999) && line.Length() > 3 && line[3] == L'-';
}

// Whether `reply` can answer `command`. A command whose positive answers have known codes is
// answered by a refusal (4xx, 5xx) or by one of them; any other positive reply (a 227 to "PORT", a
// 213 to "PASV", a 200 to "FEAT", a 250 or 226 to "STAT") is another command's answer, and the
// replies are out of step. Other commands take any reply.
bool AnswersCommand(const plib::TString& command, const plib::TString& reply)
{
    static const std::map<std::wstring, std::vector<int>> answers = {
        {L"PASV", {227}}, {L"PORT", {200}}, {L"REST", {350}}, {L"SIZE", {213}}, {L"FEAT", {211}},
        {L"STAT", {211, 212, 213}}};
    if (!StartsWithReplyCode(reply, 100, 399)) return true;
    const int blank = command.Find(L" ");
    const plib::TString word = blank >= 0 ? command.Substr(0, static_cast<std::size_t>(blank)) : command;
    const auto found = answers.find(word.ToUpper().ToStdWString());
    if (found == answers.end()) return true;
    const std::vector<int>& codes = found->second;
    return std::find(codes.begin(), codes.end(), reply.ToInt(0)) != codes.end();
}

// "xyz " or a bare "xyz": the last line of the reply whose code is `code`.
bool IsClosingLine(const plib::TString& line, const plib::TString& code)
{
    if (line.Length() < 3 || line.Substr(0, 3) != code) return false;
    return line.Length() == 3 || line[3] == L' ' || line[3] == L'\r' || line[3] == L'\n';
}

}  // namespace

bool TStringNoCaseLess::operator()(const plib::TString& a, const plib::TString& b) const
{
    return a.ToLower() < b.ToLower();
}

CFtpClient::CFtpClient() : m_Control(std::make_shared<plib::CIpSocket>()) {}

CFtpClient::~CFtpClient()
{
    StopBeforeDestruction(60000);
}

void CFtpClient::ClearFeaturesCache()
{
    CFeaturesCache& cache = FeaturesCache();
    plib::CWriteLocalLock lock(cache.lock);
    cache.entries.clear();
}

bool CFtpClient::HasFeature(const plib::TString& name) const { return m_Features.count(name) != 0; }

plib::TString CFtpClient::DecodeServerText(const std::vector<char>& bytes, bool* heldNul) const
{
    const auto nul = std::find(bytes.begin(), bytes.end(), '\0');
    if (heldNul) *heldNul = nul != bytes.end();
    const std::size_t length = static_cast<std::size_t>(nul - bytes.begin());
    plib::TString text = HasFeature(L"UTF8") ? plib::TString::FromUtf8(bytes.data(), length)
                                             : plib::TString(std::string(bytes.data(), length));
    if (nul == bytes.end()) return text;
    // The text ends at the NUL, its line does not: the line end stays, so that the next line is
    // read as a line of its own.
    const std::size_t size = bytes.size();
    if (size >= 2 && bytes[size - 2] == '\r' && bytes[size - 1] == '\n') text += L"\r\n";
    else if (bytes[size - 1] == '\n') text += L"\n";
    return text;
}

std::string CFtpClient::EncodeClientText(const plib::TString& text) const
{
    return HasFeature(L"UTF8") ? text.ToUtf8() : text.ToAnsi();
}

std::string EscapeTelnetCommandBytes(const std::string& line)
{
    std::string escaped;
    escaped.reserve(line.size());
    for (const char byte : line) {
        escaped += byte;
        if (static_cast<unsigned char>(byte) == 0xFF) escaped += byte;
    }
    return escaped;
}

ErrorCode CFtpClient::ReplyToErrorCode(const plib::TString& reply)
{
    int code = reply.ToInt(-1);
    int blank = reply.Find(L" ");
    int dash = reply.Find(L"-");
    int separator = -1;
    if (blank >= 0 && (dash < 0 || blank < dash)) separator = blank;
    else separator = dash;
    plib::TString message;
    if (separator >= 0) message = reply.Substr(static_cast<std::size_t>(separator)).Trim().TrimLeft(L"-");
    if (code == 426 || reply.IsEmpty()) return ErrorCode(message, kConnectionLost);
    if (reply[0] == L'2' || reply[0] == L'3') return ErrorCode(message, kComplete);
    return ErrorCode(message, kError);
}

bool CFtpClient::ReadReplyLine(DWORD timeoutMs, plib::TString& line, bool* heldNul)
{
    std::vector<char> record;
    if (!plib::ReadRecord(*m_Control, m_Splitter, timeoutMs, record)) return false;
    line = DecodeServerText(record, heldNul);
    Log(plib::LogLogic, plib::TString(L"Server> ") + WithoutLineEnd(line));
    return true;
}

bool CFtpClient::ReadRestOfReply(const plib::TString& first)
{
    return ReadRestOfReply(first, static_cast<DWORD>(GetReplyTimeout()));
}

bool CFtpClient::ReadRestOfReply(const plib::TString& first, DWORD timeoutMs)
{
    m_LastReplyLines.assign(1, first);
    if (!IsMultiLineOpening(first)) return true;
    plib::TString code = first.Substr(0, 3);
    plib::TString line;
    while (ReadReplyLine(timeoutMs, line)) {
        m_LastReplyLines.push_back(line);
        if (IsClosingLine(line, code)) return true;
    }
    return false;
}

plib::TString CFtpClient::ReplyValueLine() const
{
    return m_LastReplyLines.empty() ? plib::TString() : m_LastReplyLines.back();
}

bool CFtpClient::CanBeSent(const plib::TString& text)
{
    for (int i = 0; i < text.Length(); ++i)
        if (text[i] == L'\r' || text[i] == L'\n' || text[i] == L'\0')
            return false;
    return true;
}

ErrorCode CFtpClient::ResultOf(const plib::TString& reply) const
{
    if (!m_OwnReplyLine.IsEmpty() && reply == m_OwnReplyLine) return m_OwnReply;
    return ReplyToErrorCode(reply);
}

plib::TString CFtpClient::OwnReply(int replyCode, const ErrorCode& composed)
{
    m_OwnReply = composed;
    m_OwnReplyLine = plib::TString::FromInt64(replyCode) + L" " + composed.text;
    return m_OwnReplyLine;
}

void CFtpClient::LogSentLine(const plib::TString& line)
{
    plib::TString shown = WithoutLineEnd(line);
    int blank = shown.Find(L" ");
    plib::TString firstWord = blank >= 0 ? shown.Substr(0, static_cast<std::size_t>(blank)) : shown;
    if (firstWord.ToLower() == plib::TString(L"pass")) shown = firstWord + L" *******";
    Log(plib::LogLogic, plib::TString(L"Client> ") + shown);
}

plib::TString CFtpClient::SendCommand(plib::TString command, const plib::TString& argument)
{
    return SendCommandWaiting(std::move(command), argument, static_cast<DWORD>(GetReplyTimeout()));
}

plib::TString CFtpClient::SendCommandWaiting(plib::TString command, const plib::TString& argument, DWORD replyWait)
{
    std::vector<plib::TString> parts = command.Split(L"|");
    if (parts.empty()) parts.push_back(plib::TString());
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        plib::TString reply = SendCommand(parts[i]);
        if (!IsErrorCodeSuccess(ResultOf(reply))) return reply;
    }
    command = parts.back();
    m_LastCommand = command;
    m_OwnReplyLine = plib::TString();

    if (!CanBeSent(command) || !CanBeSent(argument)) {
        const ErrorCode refused =
            ComposedResult(L"Refused to send a command that holds a line break or a NUL character", kError);
        Log(plib::LogError, refused.text);
        m_LastReplyLines.assign(1, OwnReply(500, refused));
        return m_LastReplyLines.front();
    }

    // A dropped session sends nothing more: what is left of the operation fails as after a lost
    // connection, and the next connection carries it.
    if (m_SessionLost) {
        m_LastReplyLines.assign(1, LostSessionReply());
        return m_LastReplyLines.front();
    }

    DrainInput(0);
    std::string line = EncodeClientText(command);
    if (!argument.IsEmpty()) line += " " + EncodeClientText(argument);
    line += "\r\n";
    const std::string sent = EscapeTelnetCommandBytes(line);
    m_Control->Send(sent.data(), sent.size());
    LogSentLine(plib::TString(line));

    plib::TString first;
    SetLastError(0);
    if (!ReadReplyLine(replyWait, first) || !ReadRestOfReply(first, replyWait)) {
        Log(plib::LogError, kNoReplyText);
        DropSession(NoReplyLoss(replyWait));
        m_LastReplyLines.assign(1, LostSessionReply());
        return m_LastReplyLines.front();
    }
    if (!AnswersCommand(command, first)) {
        DropOutOfStep(command, first);
        m_LastReplyLines.assign(1, LostSessionReply());
        return m_LastReplyLines.front();
    }
    return first;
}

void CFtpClient::DropSession(const ErrorCode& loss)
{
    if (m_SessionLost) return;
    m_SessionLost = true;
    m_SessionLoss = loss;
    m_SessionLoss.code = kConnectionLost;
    m_Control->Close();
}

void CFtpClient::DropOutOfStep(const plib::TString& command, const plib::TString& reply)
{
    Log(plib::LogError, plib::TString(L"The reply \"") + WithoutLineEnd(reply) + L"\" cannot answer " + command +
                            L": the replies are out of step, closing connection");
    DropSession(ReplyToErrorCode(kLostReply));
}

plib::TString CFtpClient::LostSessionReply() { return OwnReply(426, m_SessionLoss); }

ErrorCode CFtpClient::NoReplyLoss(DWORD waitMs) const
{
    if (GetLastError() == ETIMEDOUT) return SilenceResultFor(static_cast<int>(waitMs / 1000));
    return ReplyToErrorCode(kLostReply);
}

plib::TString CFtpClient::DrainInput(DWORD timeoutMs)
{
    std::vector<plib::TString> lines;
    std::vector<char> record;
    while (m_Control->WaitForReady(plib::CInetSocket::kReadable, timeoutMs)) {
        record.clear();
        if (!plib::ReadRecord(*m_Control, m_Splitter, 0, record)) break;
        lines.push_back(DecodeServerText(record));
    }
    for (record.clear(); m_Splitter.TakeRecord(record); record.clear()) lines.push_back(DecodeServerText(record));
    plib::TString text;
    for (const auto& line : lines) {
        Log(plib::LogLogic, plib::TString(L"Server> ") + WithoutLineEnd(line));
        text += line;
    }
    return text;
}

ErrorCode CFtpClient::ReadMultiLineReply(plib::TString& text, bool& begun, const plib::TString& command,
                                         plib::TString* closingLine)
{
    text = plib::TString();
    begun = false;
    plib::TString line;
    for (;;) {
        // The time-out runs from the last bytes received: a long reply that keeps coming is read whole.
        SetLastError(0);
        bool heldNul = false;
        if (!ReadReplyLine(static_cast<DWORD>(GetReplyTimeout()), line, &heldNul)) {
            const bool silent = GetLastError() == ETIMEDOUT;
            Log(plib::LogError, kNoReplyText);
            const ErrorCode stopped = silent ? SilenceResult() : ErrorCode(plib::TString(), kConnectionLost);
            DropSession(stopped);
            return stopped;
        }
        begun = true;
        if (!line.IsEmpty() && StartsWithReplyCode(line, 100, 999) && line.Length() > 3) {
            if (line[3] == L' ' || line[3] == L'\r' || line[3] == L'\n') {
                if (command.IsEmpty() || AnswersCommand(command, line)) {
                    if (closingLine) *closingLine = WithoutLineEnd(line);
                    return ResultOf(line);
                }
                // Another command's reply (a second answer to "CWD", a "226"): the body read so
                // far is not the listing, and the replies are out of step.
                text = plib::TString();
                DropOutOfStep(command, line);
                return m_SessionLoss;
            }
            if (line[3] == L'-') continue;
        }
        // What the line names cannot be named back: no command and no local path holds a NUL.
        if (heldNul) {
            Log(plib::LogLogic, L"Left out a line of the reply that holds a NUL character");
            continue;
        }
        text += line.TrimLeft();
    }
}

ErrorCode CFtpClient::SilenceResult() const { return SilenceResultFor(GetReplyTimeout() / 1000); }

int SilenceTimeoutSeconds(const ErrorCode& result)
{
    if (result.pattern != SilenceResultFor(0).pattern || result.arguments.size() != 1 || !IsComposedText(result))
        return -1;
    return result.arguments.front().ToInt(-1);
}

bool CFtpClient::IsListingUnanswered(const plib::TString& folderPath) const
{
    std::lock_guard<std::mutex> lock(m_UnansweredLock);
    return m_ListingUnanswered && m_UnansweredFolder == folderPath;
}

bool CFtpClient::ReadGreeting()
{
    plib::TString greeting;
    SetLastError(0);
    if (!ReadReplyLine(static_cast<DWORD>(GetReplyTimeout()), greeting) || !ReadRestOfReply(greeting)) {
        // A greeting that comes late would be read as the answer to "USER".
        Log(plib::LogError, kNoReplyText);
        DropSession(NoReplyLoss(static_cast<DWORD>(GetReplyTimeout())));
        return false;
    }
    return true;
}

void CFtpClient::ReadPendingReplies()
{
    if (!ReadGreeting()) return;
    DrainInput(static_cast<DWORD>(std::max(GetReplyTimeout() / 20, 500)));
}

ErrorCode CFtpClient::Login(const plib::TString& userName, const plib::TString& password)
{
    // A refused login (530, or any refusal of an empty password) is "Access denied", so that the
    // caller can ask for other credentials.
    // A server that wants an account as well (332) has not logged the user in: this client sends no
    // ACCT, so the login fails and says why, and the credentials count as not accepted.
    auto mapLogin = [this](const plib::TString& reply) {
        ErrorCode result = ResultOf(reply);
        const int code = reply.ToInt(0);
        if (code == 530) result.code = kAccessDenied;
        if (code == 332)
            result = ComposedResult(L"The server wants an account (ACCT) for this log-in, which the client does not send: %s",
                                    kError, WithoutLineEnd(reply));
        return result;
    };
    const plib::TString userReply = SendCommand(L"USER", userName);
    ErrorCode user = mapLogin(userReply);
    // 230: logged in on the user name alone; the password is not sent.
    if (!IsErrorCodeSuccess(user) || userReply.ToInt(0) == 230) return user;
    const plib::TString passReply = SendCommand(L"PASS", password);
    ErrorCode pass = mapLogin(passReply);
    // Servers refuse a bare "PASS" in their own words: 530, or as a malformed command (500 "'PASS':
    // syntax error", 501). Whatever the code, no password was given: the log-in is refused, and
    // the caller may ask for one.
    if (password.IsEmpty() && StartsWithReplyCode(passReply, 500, 599)) pass.code = kAccessDenied;
    // Only 230 (or 202: a password is superfluous there) is a login; any other positive reply to
    // PASS leaves the user logged out.
    const int passCode = passReply.ToInt(0);
    if (IsErrorCodeSuccess(pass) && passCode != 230 && passCode != 202)
        pass = ComposedResult(L"The server did not confirm the log-in: %s", kError, WithoutLineEnd(passReply));
    return pass;
}

ErrorCode CFtpClient::QueryFeatures()
{
    CFeaturesCache& cache = FeaturesCache();
    {
        plib::CReadLocalLock lock(cache.lock);
        auto found = cache.entries.find(m_ServerAddress);
        if (found != cache.entries.end()) {
            m_Features = found->second;
            return ErrorCode(plib::TString(), kComplete);
        }
    }
    m_Features.clear();
    // Features asked on a session out of step would be another command's answer, not "none".
    if (m_SessionLost) return m_SessionLoss;
    m_Control->Send(std::string("FEAT\r\n"));
    Log(plib::LogLogic, L"Client> FEAT");
    plib::TString line;
    for (;;) {
        SetLastError(0);
        if (!ReadReplyLine(static_cast<DWORD>(GetReplyTimeout()), line)) {
            Log(plib::LogError, kNoReplyText);
            DropSession(NoReplyLoss(static_cast<DWORD>(GetReplyTimeout())));
            m_Features.clear();
            return m_SessionLoss;
        }
        int blank = line.Find(L" ");
        int dash = line.Find(L"-");
        bool ends = line.Length() > 0 && line[0] >= L'0' && line[0] <= L'9' && (dash < 0 || (blank >= 0 && blank < dash));
        if (ends) break;
        if (line.Length() > 0 && line[0] == L' ') m_Features.insert(line.Trim());
    }
    if (!AnswersCommand(L"FEAT", line)) {
        DropOutOfStep(L"FEAT", line);
        m_Features.clear();
        return m_SessionLoss;
    }
    {
        plib::CWriteLocalLock lock(cache.lock);
        cache.entries[m_ServerAddress] = m_Features;
    }
    return ResultOf(line);
}

ErrorCode CFtpClient::OpenSession(const std::shared_ptr<plib::CIpSocket>& socket, const plib::TString& userName,
                                  const plib::TString& password)
{
    if (socket != m_Control) SetControl(socket);
    m_ServerAddress = m_Control->GetPeerAddress();
    ReadPendingReplies();
    ErrorCode login = Login(userName, password);
    if (!IsErrorCodeSuccess(login)) {
        // A session that is not logged in is no session: the next operation connects (and logs in)
        // afresh, where a refusal reaches the handler again, instead of running its commands on it.
        DropSession(login);
        return login;
    }
    DrainInput(static_cast<DWORD>(std::max(GetReplyTimeout() / 40, 500)));
    m_TextMode = false;
    SetTransferType(false);
    QueryFeatures();
    // A login whose replies did not come in time is no session: the features it would leave are
    // not the server's.
    if (m_SessionLost) return m_SessionLoss;
    return ErrorCode(plib::TString(), kComplete);
}

ErrorCode CFtpClient::Connect(const plib::CInetAddress& server, const plib::TString& userName, const plib::TString& password)
{
    m_ServerAddress = server;
    Announce([&](IClientHandler& h, const ErrorCode& r) { h.OnConnect(r, server, userName, password); });
    Log(plib::LogLogic, plib::TString(L"Connecting to ") + server.ToString());

    // A new connection starts clean: no bytes of the old one, plain data connections, a new session.
    m_Splitter = plib::CByteDataSplitter('\n');
    m_SessionLost = false;
    m_SessionLoss = ErrorCode();
    m_CompressionMode = CompressionNone;
    m_Control->ClearStopRequest();
    m_Control->SetConnectTimeout(static_cast<DWORD>(std::max(GetReplyTimeout(), 1000)));

    ErrorCode result;
    if (!m_Control->Connect(server)) {
        DWORD error = GetLastError();
        if (error >= kResolverErrorBase) {
            // The resolver's own words, after the name the user gave.
            const std::string words = GetSystemErrorMessage(error);
            result = ComposedResult(L"Cannot resolve %s: %s", kError, server.GetHost(),
                                    words.empty() ? plib::GetErrorText(error) : plib::TString::FromUtf8(words));
        } else {
            const bool final = error == ECONNREFUSED && !GetRefusedConnectIsLoss();
            result = ErrorCode(plib::GetErrorText(static_cast<int>(error)), final ? kError : kConnectionLost);
        }
    } else {
        result = OpenSession(m_Control, userName, password);
    }
    return Report(result, [&](IClientHandler& h, const ErrorCode& r) { h.OnConnect(r, server, userName, password); });
}

void CFtpClient::SetControl(std::shared_ptr<plib::CIpSocket> socket)
{
    std::lock_guard<std::mutex> lock(m_ControlLock);
    // A stop requested on the old connection holds for the new one (the TLS socket taking the
    // connection over); a new connection clears it in Connect.
    const bool stopped = m_Control && m_Control->IsStopRequested();
    m_Control.swap(socket);
    if (stopped && m_Control) m_Control->RequestStop();
    // The old socket goes after the lock is released.
}

void CFtpClient::AbortOperation()
{
    std::shared_ptr<plib::CIpSocket> control;
    {
        std::lock_guard<std::mutex> lock(m_ControlLock);
        control = m_Control;
    }
    control->RequestStop();
    if (auto data = m_DataSocket.Get()) data->RequestStop();
}

ErrorCode CFtpClient::CancelledIfAborted(const ErrorCode& result) const
{
    if (IsErrorCodeSuccess(result) || !m_Control->IsStopRequested()) return result;
    return ErrorCode(plib::TString(), kCancelled);
}

std::vector<WIN32_FIND_DATAW> CFtpClient::ParseListing(const std::vector<plib::TString>& lines)
{
    return ParseListingLines(lines);
}

std::vector<plib::TString> CFtpClient::ListingLines(const plib::TString& body)
{
    // A listing whose lines end with CR LF holds a bare LF only inside a name ("nl-a" LF "b.txt"): the
    // line goes on after it, so that the entry keeps its whole name and no part of it passes for a
    // file of its own. A server that ends its lines with LF alone has no such names to offer.
    if (body.Find(L"\r\n") < 0) return body.Split(L"\n");
    std::vector<plib::TString> lines = body.Split(L"\r\n");
    for (plib::TString& line : lines) line += L"\r\n";  // the end the parser takes off; a CR before it is the name's
    return lines;
}

ErrorCode CFtpClient::ListFiles(const plib::TString& folderPath, std::vector<WIN32_FIND_DATAW>& entries)
{
    entries.clear();
    Announce([&](IClientHandler& h, const ErrorCode& r) { h.OnListFiles(r, folderPath, entries); });
    auto report = [&](const ErrorCode& result) {
        return Report(result, [&](IClientHandler& h, const ErrorCode& r) { h.OnListFiles(r, folderPath, entries); });
    };

    // Known before the report, so that whoever hears of the failure can tell an unanswered listing.
    auto setUnanswered = [&](bool unanswered) {
        std::lock_guard<std::mutex> lock(m_UnansweredLock);
        m_ListingUnanswered = unanswered;
        m_UnansweredFolder = unanswered ? folderPath : plib::TString();
    };
    setUnanswered(false);

    ErrorCode changed = ResultOf(SendCommand(L"CWD", folderPath));
    if (!IsErrorCodeSuccess(changed)) return report(changed);

    // What the server sent after the folder change (a second reply to it) is not the listing.
    DrainInput(0);
    m_Control->Send(std::string("STAT -a\r\n"));
    Log(plib::LogLogic, L"Client> STAT -a");
    plib::TString body;
    bool begun = false;
    plib::TString closing;
    ErrorCode status = ReadMultiLineReply(body, begun, L"STAT -a", &closing);
    // The folder exists (the server let the client in): a permanent refusal of "STAT -a" is the
    // server's way of listing, whatever its words ("550 No such file or directory"). The client
    // lists with nothing else.
    if (!IsErrorCodeSuccess(status) && status.code == kError && closing.Length() > 0 && closing[0] == L'5') {
        const ErrorCode refused = ComposedResult(L"The server does not list this folder with STAT -a, the only way "
                                                 L"this client lists folders (it answered: %s)",
                                                 kError, plib::EscapeControlCharacters(closing));
        Log(plib::LogError, plib::TString(L"Could not list ") + folderPath + L": " + refused.GetText(true));
        return report(refused);
    }
    if (!IsErrorCodeSuccess(status)) {
        // Silence carries its reason; a connection that closed carries no text and is a loss like any other.
        const bool silent = status.code == kConnectionLost && !status.text.IsEmpty();
        if (silent && !begun) setUnanswered(true);
        Log(plib::LogError, plib::TString(L"Could not list ") + folderPath + L": " + status.GetText(true));
        return report(status);
    }
    entries = ParseListing(ListingLines(body));
    if (const WIN32_FIND_DATAW* repeated = FindRepeatedName(entries)) {
        const ErrorCode failed = ComposedResult(L"The listing of %s names %s more than once", kError, folderPath,
                                                plib::TString(repeated->cFileName));
        entries.clear();
        Log(plib::LogError, plib::TString(L"Could not list ") + folderPath + L": " + failed.GetText(true));
        return report(failed);
    }
    Log(plib::LogLogic, plib::TString(L"Listed ") + folderPath + L": " +
                            plib::TString::FromInt64(static_cast<std::int64_t>(entries.size())) + L" entries");
    return report(status);
}

ErrorCode CFtpClient::CreateDirectory(const plib::TString& path)
{
    Announce([&](IClientHandler& h, const ErrorCode& r) { h.OnCreateDirectory(r, path); });
    ErrorCode result = ResultOf(SendCommand(L"MKD", path));
    return Report(result, [&](IClientHandler& h, const ErrorCode& r) { h.OnCreateDirectory(r, path); });
}

ErrorCode CFtpClient::RemoveDirectory(const plib::TString& path)
{
    Announce([&](IClientHandler& h, const ErrorCode& r) { h.OnRemoveDirectory(r, path); });
    ErrorCode result = ResultOf(SendCommand(L"RMD", path));
    return Report(result, [&](IClientHandler& h, const ErrorCode& r) { h.OnRemoveDirectory(r, path); });
}

ErrorCode CFtpClient::DeleteFile(const plib::TString& path)
{
    Announce([&](IClientHandler& h, const ErrorCode& r) { h.OnDeleteFile(r, path); });
    ErrorCode result = ResultOf(SendCommand(L"DELE", path));
    return Report(result, [&](IClientHandler& h, const ErrorCode& r) { h.OnDeleteFile(r, path); });
}

ErrorCode CFtpClient::Rename(const plib::TString& oldPath, const plib::TString& newPath)
{
    Announce([&](IClientHandler& h, const ErrorCode& r) { h.OnRename(r, oldPath, newPath); });
    plib::TString reply = SendCommand(L"RNFR", oldPath);
    ErrorCode result;
    if (reply.ToInt(0) == 350) {
        result = ResultOf(SendCommand(L"RNTO", newPath));
    } else {
        result = ResultOf(reply);
        // Only 350 lets the rename go on; any other positive reply means nothing was renamed.
        if (IsErrorCodeSuccess(result)) result = ComposedResult(L"Unexpected reply to RNFR: %s", kError, reply.Trim());
    }
    return Report(result, [&](IClientHandler& h, const ErrorCode& r) { h.OnRename(r, oldPath, newPath); });
}

ErrorCode CFtpClient::SetTransferType(bool textMode)
{
    ErrorCode result = ResultOf(SendCommand(L"TYPE", textMode ? L"A" : L"I"));
    if (IsErrorCodeSuccess(result)) m_TextMode = textMode;
    return result;
}

ErrorCode CFtpClient::GetCurrentDirectory(plib::TString& path)
{
    path = L"/";
    plib::TString reply = SendCommand(L"PWD");
    ErrorCode result = ResultOf(reply);
    if (!IsErrorCodeSuccess(result)) return result;
    // The folder is on the reply's last line ("257 "/home/u" is the current directory"), where a
    // multi-line reply puts it too; a server that gave it on the opening line is read there.
    for (const plib::TString& line : {ReplyValueLine(), reply}) {
        int open = line.Find(L"\"");
        int close = open >= 0 ? line.Find(L"\"", static_cast<std::size_t>(open + 1)) : -1;
        if (open >= 0 && close > open) {
            path = line.Substr(static_cast<std::size_t>(open + 1), static_cast<std::size_t>(close - open - 1));
            return result;
        }
    }
    Log(plib::LogWarning, plib::TString(L"Could not parse the current path from ") + WithoutLineEnd(reply));
    return result;
}

ErrorCode CFtpClient::ExecuteCommand(const plib::TString& command)
{
    auto progress = [&](const plib::TString& text) {
        Announce([&](IClientHandler& h, const ErrorCode&) { h.OnCommand(ErrorCode(text, kInProgress), command); });
    };
    progress(plib::TString());

    plib::TString first = SendCommand(command);
    auto lineEnded = [](const plib::TString& line) { return line.TrimRight(L"\r\n") + L"\r\n"; };
    plib::TString collected = lineEnded(first.TrimLeft());
    progress(collected);
    const std::vector<plib::TString> lines = m_LastReplyLines;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        collected += lineEnded(lines[i].TrimLeft());
        progress(collected);
    }

    // A preliminary (1xx) reply is followed by the final one; collect until it comes.
    auto isFinal = [](const plib::TString& line) {
        return StartsWithReplyCode(line, 200, 999) && !(line.Length() > 3 && line[3] == L'-');
    };
    plib::TString current = lines.empty() ? first : lines.back();
    plib::TString line;
    for (;;) {
        if (isFinal(current) || current.IsEmpty()) break;
        SetLastError(0);
        if (!ReadReplyLine(static_cast<DWORD>(GetReplyTimeout()), line)) {
            // The final reply did not come: it must not answer the next command.
            Log(plib::LogError, kNoReplyText);
            DropSession(NoReplyLoss(static_cast<DWORD>(GetReplyTimeout())));
            break;
        }
        current = line;
        collected += lineEnded(line.TrimLeft());
        progress(collected);
    }

    ErrorCode result = ResultOf(plib::TString::FromInt64(first.ToInt(0)) + L" " + collected);
    if (m_SessionLost) result = m_SessionLoss;
    return Report(result, [&](IClientHandler& h, const ErrorCode& r) { h.OnCommand(r, command); });
}

}  // namespace Ftp
