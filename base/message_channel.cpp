// The message channel between our programs: framing, the listener thread and the sender.
#include "base/message_channel.h"

#include "base/logger.h"
#include "base/path_utils.h"
#include "base/process.h"
#include "base/runtime_folder.h"
#include "platform/last_error.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <string>

namespace plib {

namespace {

using Clock = std::chrono::steady_clock;

// Bounds the listener's read of one whole request frame (header and payload share it) and,
// separately, each reply it sends, so one silent peer holds the single listener thread for at most
// about five seconds per step.
constexpr DWORD kMessageReadTime = 5000;   // ms a listener gives a sender to deliver its frame
// Each connect attempt gets at most this long as its socket send time-out; Connect repeats
// attempts until the caller's deadline passes.
constexpr DWORD kConnectStep = 100;        // ms per connection attempt while the backlog is full
const char kSocketSuffix[] = ".sock";

// One row per request verb: its wire text and how many NUL-separated fields follow it.
// ParseMessage accepts exactly FieldCount fields, or FieldCount or more when MoreFields is set.
struct CVerbName {
    ChannelVerb Verb;
    const char* Text;
    std::size_t FieldCount;
    bool MoreFields;   // further fields may follow the FieldCount ones
};
// OPEN needs one field or more, DROP exactly two, and ACTIVATE, CLOSE and PING none.
// GetChannelVerbText reads this table from verb to text and ParseMessage from text to verb.
const CVerbName kVerbs[] = {
    {ChannelVerb::Open, "OPEN", 1, true},     {ChannelVerb::Drop, "DROP", 2, false}, {ChannelVerb::Activate, "ACTIVATE", 0, false},
    {ChannelVerb::Close, "CLOSE", 0, false},  {ChannelVerb::Ping, "PING", 0, false},
};

struct CReplyName {
    ChannelReply Reply;
    const char* Text;
};
// A reply frame carries only this text. SendChannelMessageTo maps an answer back by exact
// comparison, so any other text, including an empty one, leaves the reply None.
const CReplyName kReplies[] = {
    {ChannelReply::Ok, "OK"},
    {ChannelReply::Busy, "BUSY"},
    {ChannelReply::Stayed, "STAYED"},
    {ChannelReply::Refused, "REFUSED"},
};

// Levels as in base/logger.h: the channel logs 2 for a refused or broken peer and 4 for its own
// failures.
void Log(int level, const TString& text)
{
    GetApplicationLogger()->Write(level, TString(L"Message channel: ") + text);
}

TString Number(long long value)
{
    return TString::FromInt64(value);
}

// A point in time that never comes for INFINITE.
struct CDeadline {
    // Infinite is taken from the INFINITE value itself; End is computed anyway but never read in
    // that case.
    explicit CDeadline(DWORD milliseconds)
        : Infinite(milliseconds == INFINITE), End(Clock::now() + std::chrono::milliseconds(milliseconds))
    {
    }
    // What poll(2) should wait: -1 for no limit, else the milliseconds left (0 once passed).
    int PollTime() const
    {
        if (Infinite) return -1;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(End - Clock::now()).count();
        // For example, 1500 ms left gives 1500 and a passed deadline gives 0, so poll only checks
        // readiness; the clamp keeps a long remainder within int.
        return static_cast<int>(std::clamp<long long>(left, 0, 0x7FFFFFFF));
    }
    bool Passed() const { return !Infinite && Clock::now() >= End; }

    bool Infinite;
    Clock::time_point End;
};

// Waits until `fd` is ready for `events`, or `wakeFd` (when given) is readable, or the deadline
// passes. True only when `fd` is ready (an error or hang-up counts as ready: the next call
// reports it).
bool WaitReady(int fd, short events, const CDeadline& deadline, int wakeFd = -1)
{
    // The loop exists only for EINTR: an interrupted poll is restarted, and PollTime recomputes
    // the time left so the deadline still holds.
    for (;;) {
        pollfd fds[2] = {{fd, events, 0}, {wakeFd, POLLIN, 0}};
        const int got = ::poll(fds, wakeFd >= 0 ? 2 : 1, deadline.PollTime());
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        // The wake descriptor wins: even when fd is ready too, false is returned so the caller
        // gives up at once.
        if (wakeFd >= 0 && fds[1].revents) return false;
        return fds[0].revents != 0;
    }
}

// Reads exactly size bytes or fails; one deadline covers all the pieces rather than restarting for
// each recv.
bool ReadAll(int fd, char* data, std::size_t size, const CDeadline& deadline, int wakeFd = -1)
{
    std::size_t done = 0;
    while (done < size) {
        if (!WaitReady(fd, POLLIN, deadline, wakeFd)) return false;
        // MSG_DONTWAIT keeps recv from blocking after poll; EAGAIN returns to waiting under the
        // same deadline.
        const ssize_t got = ::recv(fd, data + done, size - done, MSG_DONTWAIT);
        // Zero means the peer closed before size bytes arrived.
        if (got == 0) return false;
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return false;
        }
        done += static_cast<std::size_t>(got);
    }
    return true;
}

bool WriteAll(int fd, const std::string& bytes, const CDeadline& deadline)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        if (!WaitReady(fd, POLLOUT, deadline)) return false;
        // MSG_NOSIGNAL makes a send to a closed peer fail with an error instead of raising
        // SIGPIPE.
        const ssize_t sent = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return false;
        }
        done += static_cast<std::size_t>(sent);
    }
    return true;
}

// A frame is a 4-byte big-endian length and the payload: "CLOSE" becomes 00 00 00 05 then the five
// letters. The size is cut to 32 bits; SendChannelMessageTo refuses payloads above
// kMaxChannelFrame before framing them.
std::string Frame(const std::string& payload)
{
    const auto size = static_cast<std::uint32_t>(payload.size());
    std::string frame{static_cast<char>(size >> 24), static_cast<char>(size >> 16), static_cast<char>(size >> 8),
                      static_cast<char>(size)};
    return frame + payload;
}

std::uint32_t FrameSize(const char* header)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(header);
    // The inverse of Frame: header bytes 00 00 01 02 give 258.
    return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) | bytes[3];
}

// Reads one frame of at most kMaxChannelFrame bytes. `tooLong` tells an over-long frame from a
// broken connection; its size is then in `size`.
bool ReadFrame(int fd, std::string& payload, const CDeadline& deadline, int wakeFd, bool& tooLong, std::uint32_t& size)
{
    // Reset first so a caller never acts on a true left from an earlier call.
    tooLong = false;
    char header[4];
    if (!ReadAll(fd, header, sizeof header, deadline, wakeFd)) return false;
    size = FrameSize(header);
    // Checked before allocating, so a peer's header cannot make the reader reserve more than
    // kMaxChannelFrame; the over-long bytes are left unread.
    if (size > kMaxChannelFrame) {
        tooLong = true;
        return false;
    }
    payload.assign(size, '\0');
    return ReadAll(fd, payload.data(), size, deadline, wakeFd);
}

bool ParseMessage(const std::string& payload, CChannelMessage& message)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    // Splits on every NUL, so n NULs give n+1 parts and an empty payload gives one empty part;
    // parts.front() therefore always exists. "DROP\0a\0b" gives three parts and is accepted;
    // "DROP\0a" is refused; a trailing NUL adds an empty field that counts.
    for (;;) {
        const std::size_t end = payload.find('\0', start);
        parts.push_back(payload.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    for (const CVerbName& verb : kVerbs) {
        if (parts.front() != verb.Text) continue;
        if (parts.size() - 1 < verb.FieldCount || (parts.size() - 1 > verb.FieldCount && !verb.MoreFields)) return false;
        message.Verb = verb.Verb;
        // Cleared so a reused message keeps no fields from an earlier parse.
        message.Fields.clear();
        for (std::size_t i = 1; i < parts.size(); ++i)
            message.Fields.push_back(TString(parts[i]));
        return true;
    }
    return false;
}

// A printable short form of what a peer sent, for the log.
TString Describe(const std::string& payload)
{
    // Shows the first 40 bytes with control and non-ASCII bytes, the NUL separators included, as
    // '.': "OPEN\0x" is logged as "OPEN.x".
    std::string text = payload.substr(0, 40);
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) c = '.';
    return TString(text);
}

bool SendReply(int fd, ChannelReply reply)
{
    // Each reply gets a fresh deadline, however long reading the request took.
    return WriteAll(fd, Frame(GetChannelReplyText(reply)), CDeadline(kMessageReadTime));
}

bool MakeAddress(const TString& path, sockaddr_un& address)
{
    const std::string bytes = path.ToAnsi();
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    // The path needs room for the terminating NUL that the memset leaves in sun_path; failures set
    // errno-style codes as the last error, which Start's fail reports.
    if (bytes.empty() || bytes.size() >= sizeof address.sun_path) {
        SetLastError(bytes.empty() ? ENOENT : ENAMETOOLONG);
        return false;
    }
    std::memcpy(address.sun_path, bytes.c_str(), bytes.size());
    return true;
}

// The process id in a socket's name "<name>.<id>.sock"; 0 for any other name.
DWORD SocketProcessId(const TString& path)
{
    const TString name = GetFileNameFromPath(path);
    const TString suffix(kSocketSuffix);
    // For "app.1234.sock" the stem is "app.1234" and the digits "1234", giving 1234; "app.sock"
    // has no dot in its stem and gives 0.
    if (name.Length() <= suffix.Length() || !(name.Substr(static_cast<std::size_t>(name.Length() - suffix.Length())) == suffix))
        return 0;
    const TString stem = name.Substr(0, static_cast<std::size_t>(name.Length() - suffix.Length()));
    const int dot = stem.ReverseFindChar(L'.');
    const TString digits = stem.Substr(static_cast<std::size_t>(dot + 1));
    // More than 10 digits are refused before ToInt64, and ids outside 1..0x7FFFFFFF give 0, so the
    // result always fits a pid_t.
    if (dot < 0 || digits.IsEmpty() || digits.Length() > 10) return 0;
    for (int i = 0; i < digits.Length(); ++i)
        if (digits[i] < L'0' || digits[i] > L'9') return 0;
    const long long id = digits.ToInt64();
    return id > 0 && id <= 0x7FFFFFFF ? static_cast<DWORD>(id) : 0;
}

bool ProcessHasEnded(DWORD processId)
{
    // Signal 0 only probes the process: ESRCH means it is gone, while EPERM (alive, another user)
    // counts as running. Id 0 is never treated as ended, since kill(0) would address the process
    // group.
    return processId != 0 && ::kill(static_cast<pid_t>(processId), 0) != 0 && errno == ESRCH;
}

// Connects to the socket, retrying while its backlog is full. -1 on failure (last error set).
int Connect(const TString& path, const CDeadline& deadline)
{
    sockaddr_un address;
    if (!MakeAddress(path, address)) return -1;
    for (;;) {
        // A fresh socket each attempt, because the socket of a failed connect is closed.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            SetLastErrorFromErrno();
            return -1;
        }
        // A connect to a listener whose backlog is full waits up to the send time-out.
        const int step = deadline.Infinite ? static_cast<int>(kConnectStep)
                                           : std::min(static_cast<int>(kConnectStep), std::max(deadline.PollTime(), 1));
        // Converts the step to a timeval, 100 ms to {0, 100000}; the max with 1 keeps a nearly
        // passed deadline from giving a zero time-out, which SO_SNDTIMEO takes as no limit.
        timeval timeout{step / 1000, (step % 1000) * 1000};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return fd;
        const int error = errno;
        ::close(fd);
        // Only these transient errors are retried, and only until the deadline; anything else,
        // such as ECONNREFUSED, is returned at once as the last error.
        if ((error == EAGAIN || error == EINPROGRESS || error == EINTR) && !deadline.Passed()) continue;
        SetLastError(static_cast<DWORD>(error));
        return -1;
    }
}

bool PeerCredentials(int fd, ucred& credentials)
{
    socklen_t length = sizeof credentials;
    // SO_PEERCRED gives the kernel's uid and pid of the other end; listener and sender both use it
    // to deal only with their own effective user.
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0;
}

} // namespace

const char* GetChannelVerbText(ChannelVerb verb)
{
    for (const CVerbName& name : kVerbs)
        if (name.Verb == verb) return name.Text;
    // An unknown verb gives an empty text; its payload then matches no row of kVerbs and a
    // listener refuses it.
    return "";
}

const char* GetChannelReplyText(ChannelReply reply)
{
    for (const CReplyName& name : kReplies)
        if (name.Reply == reply) return name.Text;
    return "";
}

// Builds "<executable file name>.<id>.sock" in the runtime folder, the form SocketProcessId parses
// back. A zero id or an empty name means this process's own; no runtime folder gives an empty
// path.
TString GetChannelSocketPath(DWORD processId, const TString& executableFileName)
{
    const TString folder = GetRuntimeFolder();
    if (folder.IsEmpty()) return TString();
    const DWORD id = processId ? processId : static_cast<DWORD>(::getpid());
    const TString name = executableFileName.IsEmpty() ? GetFileNameFromPath(GetProcessExecutablePath(::getpid()))
                                                      : executableFileName;
    return folder + name + TString(L".") + Number(id) + TString(kSocketSuffix);
}

// ---- The listener -------------------------------------------------------------------------------

CChannelListener::CChannelListener() = default;

CChannelListener::~CChannelListener()
{
    // Stops the thread before the members go, since Run and Serve use m_Handler and m_Socket.
    Stop();
}

// Start is refused while a socket is open. A withdrawn run may still be ending, so it is waited
// for first and the state checked again afterwards.
bool CChannelListener::Start(Handler handler, const TString& socketPath)
{
    {
        std::lock_guard<std::mutex> guard(m_Lock);
        if (m_Socket >= 0) return false;
    }
    // The lock must be free here: an ending Run takes m_Lock to close its socket.
    CThread::Stop(60000);   // the end of a run that was withdrawn
    std::lock_guard<std::mutex> guard(m_Lock);
    if (m_Socket >= 0) return false;
    const TString path = socketPath.IsEmpty() ? GetChannelSocketPath() : socketPath;
    sockaddr_un address;
    // Logs at level 4, closes a half-made socket, and resets m_Socket to -1 so a later Start may
    // try again; the saved error is set again so callers see the failed step's error whatever
    // logging did to it.
    auto fail = [&](const wchar_t* what) {
        const DWORD error = GetLastError();
        Log(4, TString(L"cannot listen on ") + (path.IsEmpty() ? TString(L"the runtime folder") : path) + TString(L": ")
                   + TString(what) + TString(L" ") + GetErrorText(error));
        if (m_Socket >= 0) ::close(m_Socket);
        m_Socket = -1;
        SetLastError(error);
        return false;
    };
    if (!MakeAddress(path, address)) return fail(L"no usable socket path");
    m_Socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_Socket < 0) {
        SetLastErrorFromErrno();
        return fail(L"socket");
    }
    // A file under our own process id's name was left by an ended process of that id.
    ::unlink(address.sun_path);
    if (::bind(m_Socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        SetLastErrorFromErrno();
        return fail(L"bind");
    }
    // With 16 pending connections further senders get EAGAIN, which Connect retries within its
    // deadline.
    if (::listen(m_Socket, 16) != 0) {
        SetLastErrorFromErrno();
        ::unlink(address.sun_path);
        return fail(L"listen");
    }
    // Set before the thread starts, since Run and Serve read them.
    m_Handler = std::move(handler);
    m_SocketPath = path;
    if (!CThread::Start()) {
        ::unlink(address.sun_path);
        m_SocketPath = TString();
        return fail(L"no listener thread");
    }
    return true;
}

// Removes the socket file so no new sender finds it, and asks the thread to stop without waiting;
// Run's poll wakes on the stop event.
void CChannelListener::Withdraw()
{
    std::lock_guard<std::mutex> guard(m_Lock);
    if (!m_SocketPath.IsEmpty()) ::unlink(m_SocketPath.ToAnsi().c_str());
    CThread::RequestStop(0);
}

void CChannelListener::Stop()
{
    Withdraw();
    // Unlike Withdraw, waits up to 60 s for Run to end.
    CThread::Stop(60000);
}

TString CChannelListener::GetSocketPath() const
{
    std::lock_guard<std::mutex> guard(m_Lock);
    return m_SocketPath;
}

DWORD CChannelListener::Run()
{
    const CEvent stop = GetStopEvent();
    int listening;
    {
        std::lock_guard<std::mutex> guard(m_Lock);
        // Read once under the lock; Start set it before starting the thread.
        listening = m_Socket;
    }
    while (!IsStopRequested()) {
        // False here means stop requested or a poll failure; the loop condition decides which.
        if (!WaitReady(listening, POLLIN, CDeadline(INFINITE), stop.GetFd())) continue;
        const int connection = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) continue;
        // Connections are served one at a time on this thread; the next sender waits in the
        // backlog meanwhile.
        Serve(connection);
        ::close(connection);
    }
    // Senders still waiting in the backlog learn at once that no answer comes.
    std::lock_guard<std::mutex> guard(m_Lock);
    ::unlink(m_SocketPath.ToAnsi().c_str());
    ::close(m_Socket);
    // Back to -1 so Start can listen again.
    m_Socket = -1;
    m_SocketPath = TString();
    return 0;
}

void CChannelListener::Serve(int connection)
{
    ucred peer{};
    // Steps run as credentials, frame, parse, handler, reply; only a peer with our effective user
    // id has its message read.
    if (!PeerCredentials(connection, peer) || peer.uid != ::geteuid()) {
        Log(2, TString(L"refused a connection of user ") + Number(peer.uid) + TString(L" (process ")
                   + Number(peer.pid) + TString(L")"));
        SendReply(connection, ChannelReply::Refused);
        return;
    }
    const TString from = TString(L" from process ") + Number(peer.pid);
    std::string payload;
    bool tooLong = false;
    std::uint32_t size = 0;
    const CEvent stop = GetStopEvent();
    // The stop event ends a slow read at once when the listener is stopped.
    if (!ReadFrame(connection, payload, CDeadline(kMessageReadTime), stop.GetFd(), tooLong, size)) {
        if (tooLong) {
            Log(2, TString(L"refused a message of ") + Number(size) + TString(L" bytes") + from);
            SendReply(connection, ChannelReply::Refused);
        } else {
            Log(2, TString(L"no complete message") + from);
        }
        return;
    }
    CChannelMessage message;
    if (!ParseMessage(payload, message)) {
        Log(2, TString(L"refused an unknown message \"") + Describe(payload) + TString(L"\"") + from);
        SendReply(connection, ChannelReply::Refused);
        return;
    }
    // The sender's id comes from the kernel credentials, not from anything in the payload.
    message.SenderProcessId = static_cast<DWORD>(peer.pid);
    ChannelReply reply = ChannelReply::Refused;
    // A throwing handler is logged at level 4 and the reply stays REFUSED, so it does not end the
    // listener thread.
    try {
        reply = m_Handler ? m_Handler(message) : ChannelReply::Refused;
    } catch (const std::exception& error) {
        Log(4, TString(L"the handler of ") + TString(GetChannelVerbText(message.Verb)) + TString(L" failed: ")
                   + TString(error.what()));
    } catch (...) {
        Log(4, TString(L"the handler of ") + TString(GetChannelVerbText(message.Verb)) + TString(L" failed"));
    }
    // None has no row in kReplies and would go out as an empty frame, so it becomes REFUSED.
    if (reply == ChannelReply::None) reply = ChannelReply::Refused;
    SendReply(connection, reply);
}

// ---- Endpoints and the sender -------------------------------------------------------------------

std::vector<CChannelEndpoint> ListChannelEndpoints()
{
    // Keeps only directory entries named as sockets whose type is socket (links not followed) and
    // whose process still runs; an unreadable folder gives an empty list with the last error set.
    std::vector<CChannelEndpoint> endpoints;
    const TString folder = GetRuntimeFolder();
    if (folder.IsEmpty()) return endpoints;
    DIR* directory = ::opendir(folder.ToAnsi().c_str());
    if (!directory) {
        SetLastErrorFromErrno();
        return endpoints;
    }
    while (const dirent* entry = ::readdir(directory)) {
        const TString path = folder + TString(entry->d_name);
        const DWORD id = SocketProcessId(path);
        if (id == 0) continue;
        struct stat info {};
        if (::fstatat(::dirfd(directory), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISSOCK(info.st_mode))
            continue;
        // Socket files of ended processes are deleted as they are found.
        if (ProcessHasEnded(id)) {
            ::unlinkat(::dirfd(directory), entry->d_name, 0);
            continue;
        }
        endpoints.push_back(CChannelEndpoint{id, path});
    }
    ::closedir(directory);
    std::sort(endpoints.begin(), endpoints.end(),
              [](const CChannelEndpoint& a, const CChannelEndpoint& b) { return a.ProcessId < b.ProcessId; });
    return endpoints;
}

ChannelReply SendChannelMessage(DWORD processId, const CChannelMessage& message, DWORD milliseconds)
{
    for (const CChannelEndpoint& endpoint : ListChannelEndpoints())
        if (endpoint.ProcessId == processId) return SendChannelMessageTo(endpoint.SocketPath, message, milliseconds);
    SetLastError(ENOENT);
    return ChannelReply::None;
}

std::size_t GetChannelMessageSize(const CChannelMessage& message)
{
    // The same byte count as the payload SendChannelMessageTo builds, without the 4-byte header:
    // DROP with "a" and "bc" gives 4 + 2 + 3 = 9.
    std::size_t size = std::strlen(GetChannelVerbText(message.Verb));
    for (const TString& field : message.Fields)
        size += 1 + field.ToAnsi().size();
    return size;
}

ChannelReply SendChannelMessageTo(const TString& socketPath, const CChannelMessage& message, DWORD milliseconds)
{
    std::string payload = GetChannelVerbText(message.Verb);
    for (const TString& field : message.Fields)
        payload += std::string(1, '\0') + field.ToAnsi();
    // Checked before connecting; the result is REFUSED with EMSGSIZE, not None.
    if (payload.size() > kMaxChannelFrame) {
        Log(2, TString(L"a ") + TString(GetChannelVerbText(message.Verb)) + TString(L" message of ")
                   + Number(static_cast<long long>(payload.size())) + TString(L" bytes is too long to send"));
        SetLastError(EMSGSIZE);
        return ChannelReply::Refused;
    }

    // One deadline covers connecting, sending and reading the reply.
    const CDeadline deadline(milliseconds);
    const int fd = Connect(socketPath, deadline);
    if (fd < 0) {
        // Nobody listens there: a socket left by an ended process goes.
        if (GetLastError() == ECONNREFUSED && ProcessHasEnded(SocketProcessId(socketPath)))
            ::unlink(socketPath.ToAnsi().c_str());
        return ChannelReply::None;
    }
    ucred peer{};
    // The sender checks the listener's user before sending anything.
    if (!PeerCredentials(fd, peer) || peer.uid != ::geteuid()) {
        Log(2, TString(L"did not send to ") + socketPath + TString(L": it belongs to user ") + Number(peer.uid));
        ::close(fd);
        SetLastError(EACCES);
        return ChannelReply::Refused;
    }

    ChannelReply reply = ChannelReply::None;
    std::string answer;
    bool tooLong = false;
    std::uint32_t size = 0;
    // No wake descriptor here; an over-long, missing or unknown answer leaves the reply None.
    if (WriteAll(fd, Frame(payload), deadline) && ReadFrame(fd, answer, deadline, -1, tooLong, size)) {
        for (const CReplyName& name : kReplies)
            if (answer == name.Text) reply = name.Reply;
    }
    ::close(fd);
    // Every None after connecting is reported as ETIMEDOUT, whichever step failed.
    if (reply == ChannelReply::None) SetLastError(ETIMEDOUT);
    return reply;
}

} // namespace plib
