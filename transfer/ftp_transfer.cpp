// FTP data connections and file transfers: passive, active and automatic data connections, uploads
// and downloads in stream mode or MODE Z (zlib, or bzip2 where the server offers that engine),
// resume with the "XCRC" check, progress reports, line ends of text-mode ("TYPE A") transfers.
// Data connections are asked for with PASV or PORT, which carry IPv4 addresses only (RFC 959; the
// extended EPSV and EPRT of RFC 2428 are not spoken): a client whose control connection is IPv6
// lists folders (on the control connection) but refuses transfers before sending either command.
//
// Text mode: the data connection carries CR LF line ends and the local file holds LF (see
// ftp_line_ends.h); the conversion sits between the local file and the (de)compressor. Progress
// counts bytes of the local file, as in binary mode, so that a finished transfer reports the local
// size. Byte offsets of the two forms differ, so a text-mode transfer never resumes: it starts from
// the first byte (no "XCRC", no "REST" or "APPE"), and "UPLOAD_SIZE" is not announced because the
// size on the wire is not the local size.
//
// A transfer counts as complete (code 4) only when every byte went through and the server confirmed
// it; an upload besides only when the server's SIZE (and, after MODE Z or for a move, its XCRC)
// shows that it holds what was sent; a text-mode upload too, measured in TYPE I (ProFTPD refuses
// SIZE in TYPE A) against the two forms a server keeps text in: with LF line ends, or as sent (CR LF),
// both counted while the file is sent. An upload's progress counts what the server has acknowledged
// on the data connection, and its end only with the final reply. A download whose file the server gives a size ("SIZE") must reach that size: one that ends
// short of it is a lost connection (code 7), whatever the final reply says, so that the reconnecting
// wrapper repeats it from the partial file; a resume that brings more than that size leaves after the
// offset (a server that accepts "REST" and sends the file from its start anyway) fails, and the local
// file stays as it was: a resume's bytes are kept apart from it until they are its rest (SStagedRest),
// so that neither that failure nor a kill on the way leaves other bytes after the part. A download
// from the first byte takes what the server sends, more than the size included (a file that grows,
// a live log). Without a size, a resume is checked by "XCRC": the local part before, the whole file
// after (a server that ignored "REST" sent the file's start); one that no checksum proves is received
// again from the first byte, and with no checksum at all the file is received from the first byte at once. A local file
// already as long as the remote one is complete without a transfer when "XCRC" matches it; a server
// without "XCRC" is asked for the rest ("REST" at the end, then "RETR"), so that a file it refuses
// to send is its refusal, not complete.
// A transfer command that the server answers at once with a completion, without the preliminary
// "125" or "150", moved no data and fails. An upload whose source is not a readable file fails
// before anything is sent. A compressed stream that does not decode, a local file that cannot be
// read or written, a data connection that breaks or stalls, and an abort all end the transfer with a
// failure; the server's final reply is still read (when it comes) so that the control connection
// stays in step.
//
// A download touches the local file only when the first bytes for it arrive (a file the server sends
// empty: when the server confirms the transfer): until then the file is measured, never created or
// truncated, and a refusal, or a failure before any byte, leaves the folder as it was. The file it
// measures, checks, continues, empties and cuts back is the one it holds from its start (the caller's,
// LocalFileHolder, or the one it found at the name), never whatever stands at the name later. Whether a
// complete transfer is a proven copy (IsLastTransferProven) is kept apart from its result: a part
// resumed without a checksum, or a file taken as complete for its length alone, completes but proves
// nothing.
#include "transfer/ftp_client.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <optional>

#include "base/file_utils.h"
#include "platform/last_error.h"
#include "transfer/ftp_line_ends.h"

namespace Ftp {
namespace {

constexpr std::size_t kUploadReadBlock = 65536;
constexpr std::size_t kUploadSendPiece = 65536;
constexpr std::size_t kCrcReadBlock = 16384;
// A download's data connection reads up to 128 KiB at once. The kernel grows a connection's receive
// window by how much the reader takes per read; with 64 KiB reads it stayed smaller than curl's
// (whose reads are 100 KiB) and a loaded machine's download fell behind curl's (medians of 14-20 rounds:
// 64 KiB 0.94-1.02x curl, 128 KiB 1.11-1.12x, 256 KiB 1.0x, 1 MiB 0.84x).
constexpr std::size_t kDownloadReceiveSize = 131072;
constexpr std::uint64_t kUnknownTotal = ~std::uint64_t(0);
// While an upload awaits the server's final reply, how often it looks at what the server took in.
constexpr DWORD kReplyWaitStep = 250;
// A server's checksum of a file takes time: the reply to "XCRC" is awaited for the reply time-out and
// a second for every 32 MiB to read (ProFTPD reads about 256 MB a second here; this allows a server
// eight times slower), up to a day.
constexpr std::uint64_t kChecksumBytesPerSecond = 32 * 1024 * 1024;
constexpr std::uint64_t kLongestChecksumWait = 24 * 3600 * 1000;

std::string Native(const plib::TString& path) { return path.ToAnsi(); }

plib::TString FromUInt64(std::uint64_t value) { return plib::TString::FromUtf8(std::to_string(value)); }

plib::TString LastErrorText() { return plib::GetErrorText(static_cast<DWORD>(-1)); }

// A CRC-32 as servers write it: eight upper-case hexadecimal digits.
plib::TString CrcText(std::uint32_t crc)
{
    char text[9];
    std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(crc));
    return plib::TString::FromUtf8(text);
}

// Closes a data connection so that the peer sees an error (a reset) rather than the end of the data:
// an upload cut short must not look complete to the server.
void ResetConnection(plib::CIpSocket& socket)
{
    plib::SOCKET handle = socket.GetHandle();
    if (handle != plib::INVALID_SOCKET) {
        linger off{1, 0};
        ::setsockopt(handle, SOL_SOCKET, SO_LINGER, &off, sizeof off);
    }
    socket.Close();
}

// The length of an existing regular local file; false when there is none (or it cannot be opened).
// Opens for reading only, so that nothing is created.
bool ExistingFileLength(const plib::TString& path, std::uint64_t& length)
{
    // A link at the name is no file of the download's: nothing is continued through it.
    const int fd = ::open(Native(path).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat info {};
    const bool regular = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    ::close(fd);
    length = regular ? static_cast<std::uint64_t>(info.st_size) : 0;
    return regular;
}

// Removes from `text` each place where `phrase` stands as whole words (between blanks, quotes or the
// text's ends). A phrase of blanks and quotes alone stands for no word and removes nothing (a name of
// one blank: "/ "); the search always moves on past what it replaced.
void EraseWords(std::string& text, const std::string& phrase)
{
    auto bound = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '"'; };
    if (std::all_of(phrase.begin(), phrase.end(), bound)) return;
    for (std::size_t at = text.find(phrase); at != std::string::npos; at = text.find(phrase, at)) {
        const std::size_t after = at + phrase.size();
        if ((at == 0 || bound(text[at - 1])) && (after == text.size() || bound(text[after]))) {
            text.replace(at, phrase.size(), 1, ' ');
        }
        ++at;
    }
}

// The checksum that an "XCRC" reply carries: a word of one to eight hexadecimal digits (in either
// case, "0x" before them allowed) among the words of its lines after their reply codes, once what
// the client sent is left out: the remote path (whole, or its name), and the range's numbers (0 and
// `end`, the end asked for or the length of the whole file). ProFTPD writes the checksum alone on the
// last line after a progress line ("250-Computing CRC32 digest" / "250 1A2B3C4D"); other servers
// write it on the first line of several, beside the range ("250 0 20000000 87C9C13E"), or beside the
// name, which may itself be a word of hexadecimal digits ("250 5BB46D 1a2b3c4d"). A reply with none
// ("250 XCRC successful"), or with several that differ, holds no checksum: false. A line whose first
// two words are "0" and a decimal number, with more after them, gives the server's own range: the
// number goes to `rangeEnd` (all ones when no line gives one), and neither word is a checksum.
bool ReadReplyChecksum(const std::vector<plib::TString>& lines, const plib::TString& remotePath, std::uint64_t end,
                       std::uint32_t& crc, std::uint64_t& rangeEnd)
{
    rangeEnd = kUnknownTotal;
    const std::string path = remotePath.ToUtf8();
    const std::size_t slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    auto sentNumber = [&](const std::string& word) {
        if (word.find_first_not_of("0123456789") != std::string::npos) return false;
        const std::uint64_t value = std::strtoull(word.c_str(), nullptr, 10);
        return value == 0 || value == end;
    };
    std::vector<std::uint32_t> found;  // distinct values
    for (const plib::TString& line : lines) {
        std::string text = line.ToUtf8();
        const bool coded = text.size() >= 4 && std::all_of(text.begin(), text.begin() + 3, [](char c) {
            return std::isdigit(static_cast<unsigned char>(c)) != 0;
        }) && (text[3] == ' ' || text[3] == '-');
        if (coded) text.erase(0, 4);
        EraseWords(text, path);
        EraseWords(text, name);
        std::vector<std::string> words;
        for (std::size_t stop = 0;;) {
            const std::size_t start = text.find_first_not_of(" \t\r\n\"", stop);
            if (start == std::string::npos) break;
            stop = std::min(text.find_first_of(" \t\r\n\"", start), text.size());
            words.push_back(text.substr(start, stop - start));
        }
        std::size_t first = 0;
        if (words.size() > 2 && words[0] == "0" && !words[1].empty() &&
            words[1].find_first_not_of("0123456789") == std::string::npos) {
            rangeEnd = std::strtoull(words[1].c_str(), nullptr, 10);
            first = 2;
        }
        for (std::size_t at = first; at < words.size(); ++at) {
            std::string word = words[at];
            if (sentNumber(word)) continue;
            if (word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X')) word.erase(0, 2);
            if (word.empty() || word.size() > 8 || word.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
                continue;
            const auto value = static_cast<std::uint32_t>(std::strtoul(word.c_str(), nullptr, 16));
            if (std::find(found.begin(), found.end(), value) == found.end()) found.push_back(value);
        }
    }
    if (found.size() != 1) return false;
    crc = found.front();
    return true;
}

// Whether a text's lengths show by themselves what arrived against the server's `length`: as written
// (LF line ends) as long as it, unless the data ended in a CR whose LF may have been cut off; or as
// received (CR LF) shorter than it. Otherwise only a checksum of either form tells.
bool TextLengthTells(const CTextUploadForms& text, std::uint64_t length)
{
    return (text.LfLength() == length && !text.EndsInLoneCr()) || text.SentLength() < length;
}

// Releases the data socket slot (and closes the local file) when a transfer ends, however it ends.
struct CTransferScope {
    plib::CGuardedPtr<std::shared_ptr<plib::CIpSocket>>& slot;
    FILE*& file;
    ~CTransferScope()
    {
        if (file) std::fclose(file);
        file = nullptr;
        slot.Reset();
    }
};

// A downloaded file: written in whole received blocks, so stdio's own small buffer is switched off.
// With it, glibc cuts every 64 KiB block into a 4 KiB write and the rest (two system calls and a
// copy per block).
// The descriptor `fd` as such a FILE, which owns it; closed (errno kept) where that fails.
FILE* BlockWritesOn(int fd, const char* mode)
{
    FILE* file = ::fdopen(fd, mode);
    if (!file) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return nullptr;
    }
    std::setvbuf(file, nullptr, _IONBF, 0);
    return file;
}

// Opened as a file of the client's own (plib::OpenOwnFileForWriting): never through a link at its
// name, never anything but a regular file; emptied, or continued at its end when `append`.
FILE* OpenForBlockWrites(const plib::TString& path, bool append)
{
    const int fd = plib::OpenOwnFileForWriting(path, O_RDWR | O_CREAT | (append ? O_APPEND : O_TRUNC), 0666);
    return fd < 0 ? nullptr : BlockWritesOn(fd, append ? "ab" : "wb");
}

// A FILE for block writes on a duplicate of `fd` (the descriptor stays the caller's), at `position`,
// or at the file's end where `position` is all ones.
FILE* OpenDescriptorForBlockWrites(int fd, std::uint64_t position)
{
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) return nullptr;
    const off_t at = position == kUnknownTotal ? ::lseek(own, 0, SEEK_END)
                                               : ::lseek(own, static_cast<off_t>(position), SEEK_SET);
    if (at < 0) {
        const int error = errno;
        ::close(own);
        errno = error;
        return nullptr;
    }
    return BlockWritesOn(own, "wb");
}

// A file of no name in the folder of `path`, for bytes that are not to be seen at any name (and that
// a kill leaves nowhere); -1 where the file system makes none.
int OpenUnnamedFileBeside(const plib::TString& path)
{
    const std::string native = Native(path);
    const std::size_t slash = native.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : native.substr(0, slash);
    return ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
}

// CRC-32 of up to `count` bytes of `fd` from `start`, continuing `crc`; `taken` counts what was read.
uLong DescriptorCrc(int fd, std::uint64_t start, std::uint64_t count, uLong crc, std::uint64_t& taken)
{
    std::vector<unsigned char> block(kCrcReadBlock);
    for (std::uint64_t at = 0; at < count;) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), count - at));
        const ssize_t n = ::pread(fd, block.data(), want, static_cast<off_t>(start + at));
        if (n <= 0) break;
        crc = crc32(crc, block.data(), static_cast<uInt>(n));
        at += static_cast<std::uint64_t>(n);
        taken += static_cast<std::uint64_t>(n);
    }
    return crc;
}

// What of an upload has reached the server, in bytes of the local file: the data connection's bytes
// that the server's side has acknowledged. What the send buffer still holds (the kernel grows it to
// several MB, a whole compressed file) has left the file but not reached the server.
class CUploadArrival
{
public:
    explicit CUploadArrival(std::uint64_t start) : m_Arrived(start) {}
    // A piece was handed to the data connection: it has carried `wireTotal` bytes so far, which stand
    // for the file up to `localDone`.
    void Sent(std::uint64_t wireTotal, std::uint64_t localDone)
    {
        m_Marks.emplace_back(wireTotal, localDone);
        m_WireTotal = wireTotal;
    }
    // The file's bytes whose data the server has acknowledged; as sent where the system cannot tell.
    std::uint64_t Arrived(plib::CIpSocket& data)
    {
        int unacknowledged = 0;
        const plib::SOCKET handle = data.GetHandle();
        if (handle == plib::INVALID_SOCKET || ::ioctl(handle, SIOCOUTQ, &unacknowledged) != 0 || unacknowledged < 0)
            unacknowledged = 0;
        m_Acknowledged = m_WireTotal - std::min<std::uint64_t>(m_WireTotal, static_cast<std::uint64_t>(unacknowledged));
        while (!m_Marks.empty() && m_Marks.front().first <= m_Acknowledged) {
            m_Arrived = m_Marks.front().second;
            m_Marks.pop_front();
        }
        return m_Arrived;
    }
    // The data connection's bytes acknowledged at the last look.
    std::uint64_t Acknowledged() const { return m_Acknowledged; }

private:
    std::deque<std::pair<std::uint64_t, std::uint64_t>> m_Marks;  // (wire total, local bytes), oldest first
    std::uint64_t m_WireTotal = 0;
    std::uint64_t m_Acknowledged = 0;
    std::uint64_t m_Arrived;
};

}  // namespace

std::uint32_t ComputeLocalFileCrc(const plib::TString& localPath, std::uint64_t count)
{
    FILE* file = std::fopen(Native(localPath).c_str(), "rb");
    if (!file) return 0;
    uLong crc = crc32(0L, Z_NULL, 0);
    std::vector<unsigned char> block(kCrcReadBlock);
    std::uint64_t taken = 0;
    while (taken < count) {
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), count - taken));
        std::size_t n = std::fread(block.data(), 1, want, file);
        if (n == 0) break;
        crc = crc32(crc, block.data(), static_cast<uInt>(n));
        taken += n;
    }
    std::fclose(file);
    return static_cast<std::uint32_t>(crc);
}

ErrorCode CheckUploadSource(const plib::TString& localPath)
{
    const int fd = ::open(Native(localPath).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    int error = fd < 0 ? errno : 0;
    if (fd >= 0) {
        struct stat info {};
        if (::fstat(fd, &info) != 0) error = errno;
        else if (!S_ISREG(info.st_mode)) error = S_ISDIR(info.st_mode) ? EISDIR : EINVAL;
        ::close(fd);
    }
    if (error == 0) return ErrorCode();
    return LocalReadFailure(error);
}

std::shared_ptr<plib::ICompressor> CreateCompressor(int mode)
{
    switch (mode) {
    case CFtpClient::CompressionZlib: return std::make_shared<plib::CZlibCompressor>();
    case CFtpClient::CompressionBzip2: return std::make_shared<plib::CBzip2Compressor>();
    default: return std::make_shared<plib::CNoCompressor>();
    }
}

ErrorCode CFtpClient::SetCompressionMode(int mode)
{
    plib::TString reply;
    switch (mode) {
    case CompressionNone: reply = SendCommand(L"MODE", L"S"); break;
    case CompressionZlib: reply = SendCommand(L"MODE", L"Z"); break;
    case CompressionBzip2: {
        reply = SendCommand(L"MODE", L"Z");
        ErrorCode zlib = ResultOf(reply);
        if (zlib.code != kComplete) return zlib;
        m_CompressionMode = CompressionZlib;
        reply = SendCommand(L"OPTS", L"MODE Z ENGINE BZIP2");
        break;
    }
    default: break;
    }
    ErrorCode result = ResultOf(reply);
    if (result.code == kComplete) m_CompressionMode = mode;
    return result;
}

plib::TString CFtpClient::ReadTransferReply(bool* answered, const std::function<bool()>& taking)
{
    plib::TString first;
    if (answered) *answered = false;
    if (m_SessionLost) return LostSessionReply();
    const DWORD timeout = static_cast<DWORD>(GetReplyTimeout());
    bool got = false;
    SetLastError(0);
    if (!taking) {
        got = ReadReplyLine(timeout, first);
    } else {
        // The time-out runs while the server takes in nothing.
        const DWORD step = std::max<DWORD>(1, std::min(kReplyWaitStep, timeout));
        DWORD silent = 0;
        for (;;) {
            SetLastError(0);
            got = ReadReplyLine(step, first);
            if (got || GetLastError() != ETIMEDOUT) break;
            silent = taking() ? 0 : silent + step;
            if (silent >= timeout) break;
        }
    }
    if (!got || !ReadRestOfReply(first)) {
        Log(plib::LogError, L"Could not receive the server reply, closing connection");
        DropSession(NoReplyLoss(timeout));
        return LostSessionReply();
    }
    if (answered) *answered = true;
    return m_LastReplyLines.back();
}

bool CFtpClient::IsTransferOpened(plib::TString& reply, std::initializer_list<int> opening)
{
    const int code = reply.ToInt(0);
    for (int accepted : opening)
        if (code == accepted) return true;
    // A transfer command answered at once with a completion ("226 Transfer complete") moved no data:
    // without its preliminary reply nothing was sent or stored, whatever the words say.
    if (IsErrorCodeSuccess(ResultOf(reply))) {
        reply = OwnReply(550, ComposedResult(L"The server answered \"%s\" without opening the transfer: no data went through",
                                             kError, reply.TrimRight(L"\r\n")));
    }
    return false;
}

bool CFtpClient::EstablishDataConnection(plib::TString& reply, const plib::TString& command, const plib::TString& argument,
                                         plib::CIpSocket& data)
{
    const bool opened = OpenDataConnection(reply, command, argument, data);
    // The reason of a failure is never a success: a positive reply that opened nothing answered
    // another command, and the replies are out of step.
    if (!opened && !m_SessionLost && !reply.IsEmpty() && IsErrorCodeSuccess(ResultOf(reply)))
        DropOutOfStep(m_LastCommand, reply);
    if (!opened && m_SessionLost) reply = LostSessionReply();
    return opened;
}

bool CFtpClient::OpenDataConnection(plib::TString& reply, const plib::TString& command, const plib::TString& argument,
                                    plib::CIpSocket& data)
{
    if (m_SessionLost) {
        reply = LostSessionReply();
        return false;
    }
    // PASV and PORT carry IPv4 addresses only, and this client speaks neither EPSV nor EPRT: over an
    // IPv6 control connection no data connection can be asked for, so no such command is sent.
    if (m_Control->GetAddressFamily() == AF_INET6) {
        reply = OwnReply(500, ComposedResult(L"FTP data connections need IPv4 here: the server %s was reached over IPv6",
                                             kError, m_ServerAddress.ToString()));
        return false;
    }
    switch (m_DataConnectionMode.load()) {
    case DataPassive: return OpenPassiveDataConnection(reply, command, argument, data);
    case DataActive: return OpenActiveDataConnection(reply, command, argument, data);
    case DataAuto: {
        bool connected = false;
        if (OpenPassive(reply, command, argument, data, connected)) {
            m_DataConnectionMode = DataPassive;
            return true;
        }
        // The data connection stood and the server refused the command itself: trying the other
        // way would only repeat the refusal. A dropped session has no other way either.
        if (connected || m_SessionLost) return false;
        Log(plib::LogLogic, L"Passive data connection failed, trying an active one");
        data.Close();
        if (OpenActiveDataConnection(reply, command, argument, data)) {
            m_DataConnectionMode = DataActive;
            return true;
        }
        return false;
    }
    default:
        Log(plib::LogError, L"Ftp::CFtpClient::EstablishDataConnection Unknown data connection mode");
        reply = OwnReply(500, ComposedResult(L"Unknown data connection mode", kError));
        return false;
    }
}

bool CFtpClient::OpenPassiveDataConnection(plib::TString& reply, const plib::TString& command, const plib::TString& argument,
                                           plib::CIpSocket& data)
{
    bool connected = false;
    return OpenPassive(reply, command, argument, data, connected);
}

bool CFtpClient::OpenPassive(plib::TString& reply, const plib::TString& command, const plib::TString& argument,
                             plib::CIpSocket& data, bool& connected)
{
    connected = false;
    reply = SendCommand(L"PASV");
    if (reply.ToInt(0) != 227) return false;

    const plib::TString value = ReplyValueLine();
    int open = value.Find(L"(");
    plib::TString numbers = open >= 0 ? value.Substr(static_cast<std::size_t>(open + 1)) : value;
    std::vector<plib::TString> fields = numbers.Split(L",");
    int port = fields.size() == 6 ? fields[4].ToInt(0) * 256 + fields[5].ToInt(0) : 0;
    if (fields.size() != 6 || port <= 0 || port > 65535) {
        reply = OwnReply(550, ComposedResult(L"Unexpected PASV command output", kError));
        return false;
    }
    // The four address numbers are not used: the data connection goes to the server the control
    // connection is connected to, whatever the reply names.
    plib::CInetAddress address(m_ServerAddress.GetHost(), port);
    data.SetConnectTimeout(static_cast<DWORD>(std::max(GetReplyTimeout(), 1000)));
    if (!data.Connect(address)) {
        reply = OwnReply(426, ComposedResult(L"Could not connect to %s, %s", kConnectionLost, address.ToString(), LastErrorText()));
        return false;
    }
    connected = true;
    reply = SendCommand(command, argument);
    return IsTransferOpened(reply, {125, 150});
}

bool CFtpClient::OpenActiveDataConnection(plib::TString& reply, const plib::TString& command, const plib::TString& argument,
                                          plib::CIpSocket& data)
{
    reply = plib::TString();
    // Listen on the address the control connection uses, never on every interface.
    plib::CInetAddress local = m_Control->GetLocalAddress();
    bool listening = false;
    int port = 0;
    for (int attempt = 0; attempt < 4 && !listening; ++attempt) {
        port = std::max(local.GetPort(), 8192) + std::rand() % 1000;
        if (port > 65535) port = 8192 + std::rand() % 1000;
        listening = data.Listen(plib::CInetAddress(local.GetHost(), port), 0);
    }
    if (!listening) return false;

    plib::TString host = local.GetHost();
    host.ReplaceAll(L".", L",");
    plib::TString argumentOfPort = host + L"," + plib::TString::FromInt64(port / 256) + L"," + plib::TString::FromInt64(port % 256);
    reply = SendCommand(L"PORT", argumentOfPort);
    if (reply.ToInt(0) != 200) return false;
    reply = SendCommand(command, argument);
    // RFC 959 allows 125 ("Data connection already open") in either mode.
    if (!IsTransferOpened(reply, {125, 150, 200})) return false;

    // Only the server the control connection talks to may connect; anyone else is turned away and
    // the wait goes on.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(GetReplyTimeout());
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left < 0 || !data.WaitForReady(plib::CInetSocket::kReadable, static_cast<DWORD>(left)) || data.IsStopRequested()) {
            reply = OwnReply(426, ComposedResult(L"Could not receive connection. %s", kConnectionLost, DrainInput(0)));
            return false;
        }
        plib::CIpSocket accepted = data.Accept();
        if (accepted.GetHandle() == plib::INVALID_SOCKET) continue;
        plib::TString from = accepted.GetPeerAddress().GetHost();
        if (from != m_ServerAddress.GetHost()) {
            Log(plib::LogWarning, plib::TString(L"Refused a data connection from ") + from + L", expected " +
                                      m_ServerAddress.GetHost());
            ResetConnection(accepted);
            continue;
        }
        // The accepted descriptor moves into `data` itself rather than `data` taking the accepted
        // socket over: AbortOperation stops `data` from another thread, and a stop it requested
        // before this point still holds for the transfer.
        data.Attach(accepted.ReleaseHandle());
        if (data.IsStopRequested()) {
            reply = OwnReply(426, ComposedResult(L"Transfer aborted", kConnectionLost));
            return false;
        }
        return true;
    }
}

std::uint64_t CFtpClient::RemoteFileSize(const plib::TString& remotePath)
{
    if (!HasFeature(L"SIZE")) return kUnknownTotal;
    plib::TString reply = SendCommand(L"SIZE", remotePath);
    if (reply.ToInt(0) != 213) return kUnknownTotal;
    // The number as the server wrote it after its code: with a sign ("213 -100000", whose message
    // would lose the "-"), a fraction or any other character it is no size.
    const std::string digits = ReplyValueLine().Substr(4).Trim().ToUtf8();
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return kUnknownTotal;
    return std::strtoull(digits.c_str(), nullptr, 10);
}

FILETIME CFtpClient::RemoteFileTime(const plib::TString& remotePath)
{
    if (!HasFeature(L"MDTM")) return FILETIME{};
    plib::TString reply = SendCommand(L"MDTM", remotePath);
    if (reply.ToInt(0) != 213) return FILETIME{};
    const std::string text = ResultOf(ReplyValueLine()).text.Trim().ToUtf8();
    if (text.size() < 14 || text.find_first_not_of("0123456789") < 14) return FILETIME{};
    const auto number = [&](std::size_t at, std::size_t digits) {
        return static_cast<WORD>(std::strtoul(text.substr(at, digits).c_str(), nullptr, 10));
    };
    SYSTEMTIME utc;
    utc.wYear = number(0, 4);
    utc.wMonth = number(4, 2);
    utc.wDay = number(6, 2);
    utc.wHour = number(8, 2);
    utc.wMinute = number(10, 2);
    utc.wSecond = number(12, 2);
    // Fractions of a second: their first three digits.
    if (text.size() > 15 && text[14] == '.') {
        std::string fraction = text.substr(15, 3);
        if (fraction.find_first_not_of("0123456789") != std::string::npos) return FILETIME{};
        fraction.resize(3, '0');
        utc.wMilliseconds = static_cast<WORD>(std::strtoul(fraction.c_str(), nullptr, 10));
    }
    FILETIME time;
    if (!SystemTimeToFileTime(&utc, &time)) return FILETIME{};
    return time;
}

ErrorCode CFtpClient::GetFileState(const plib::TString& path, WIN32_FIND_DATAW& entry)
{
    entry = WIN32_FIND_DATAW{};
    std::uint64_t size = kUnknownTotal;
    if (HasFeature(L"SIZE")) MeasureInBinaryType([&] { size = RemoteFileSize(path); });
    const FILETIME time = RemoteFileTime(path);
    if (time == FILETIME{}) {
        // Without MDTM's time the listing's goes with SIZE's size, so that a file replaced by one of
        // the same size is still told apart by its time (to the minute, where the listing shows it).
        const ErrorCode listed = IClient::GetFileState(path, entry);
        if (IsErrorCodeSuccess(listed) && size != kUnknownTotal) SetFindDataSize(entry, size);
        return listed;
    }
    if (size == kUnknownTotal) {
        // The listing gives the size; the time stays the server's own.
        const ErrorCode listed = IClient::GetFileState(path, entry);
        if (!IsErrorCodeSuccess(listed)) return listed;
    } else {
        SetFindDataSize(entry, size);
    }
    entry.ftLastWriteTime = time;
    return ErrorCode();
}

bool CFtpClient::RemoteFileCrc(const plib::TString& remotePath, std::uint64_t end, std::uint32_t& crc, std::uint64_t length,
                               std::uint64_t* rangeEnd)
{
    if (rangeEnd) *rangeEnd = kUnknownTotal;
    // The quoted form (with a range: "path" 0 end) is what servers accept; the unquoted one (with the
    // end alone) is kept for servers that refuse the first.
    const bool whole = end == kUnknownTotal;
    const std::uint64_t read = whole ? length : end;
    const DWORD wait = static_cast<DWORD>(
        std::min<std::uint64_t>(static_cast<std::uint64_t>(GetReplyTimeout()) + read / kChecksumBytesPerSecond * 1000,
                                kLongestChecksumWait));
    plib::TString reply;
    if (remotePath.Find(L"\"") < 0) {
        reply = SendCommandWaiting(L"XCRC", L"\"" + remotePath + L"\"" + (whole ? plib::TString() : L" 0 " + FromUInt64(end)),
                                   wait);
    }
    if (reply.IsEmpty() || reply.ToInt(0) == 501)
        reply = SendCommandWaiting(L"XCRC", whole ? remotePath : remotePath + L" " + FromUInt64(end), wait);
    if (!IsErrorCodeSuccess(ResultOf(reply))) return false;
    std::uint64_t range = kUnknownTotal;
    const bool found = ReadReplyChecksum(m_LastReplyLines, remotePath, read, crc, range);
    if (rangeEnd) *rangeEnd = range;
    if (found) return true;
    Log(plib::LogLogic, L"The server's XCRC reply holds no single checksum");
    return false;
}

CFtpClient::EResumeCheck CFtpClient::CompareResumeCrc(const plib::TString& localPath, const plib::TString& remotePath,
                                                      std::uint64_t offset)
{
    if (offset == 0) return EResumeCheck::Matched;

    std::uint32_t remote = 0;
    if (!RemoteFileCrc(remotePath, offset, remote)) {
        Log(plib::LogLogic, L"The server computed no checksum: the transfer goes on without a check and proves no copy");
        return EResumeCheck::Unchecked;
    }
    std::uint32_t local = LocalFileCrc(localPath, offset);
    if (remote != local) {
        Log(plib::LogLogic, L"File CRC does not match, restarting transfer");
        return EResumeCheck::Differs;
    }
    Log(plib::LogLogic, plib::TString(L"File CRC ") + FromUInt64(local) + L" matches local file, resuming transfer");
    return EResumeCheck::Matched;
}

CFtpClient::EResumeCheck CFtpClient::CompareServerFile(const plib::TString& localPath, const plib::TString& remotePath,
                                                       std::uint64_t localSize, std::uint64_t serverSize)
{
    if (serverSize > localSize) {
        Log(plib::LogLogic, L"The server's file is longer than the local file: it is not its start");
        return EResumeCheck::Differs;
    }
    return CompareResumeCrc(localPath, remotePath, serverSize);
}

ErrorCode CFtpClient::CompareServerPart(const plib::TString& localPath, const plib::TString& remotePath, bool text,
                                        bool& notStart)
{
    notStart = false;
    if (text) return ErrorCode(plib::TString(), kComplete);
    WIN32_FIND_DATAW entry{};
    std::vector<WIN32_FIND_DATAW> work;
    const ErrorCode found = LookUpEntry(remotePath, entry, work);
    if (m_SessionLost) return m_SessionLoss;
    if (found.code == kFileNotFound || found.code == kPathNotFound) return ErrorCode(plib::TString(), kComplete);
    if (!IsErrorCodeSuccess(found)) return found;
    if (IsDirectoryEntry(entry)) return ErrorCode(plib::TString(), kComplete);
    const EResumeCheck check =
        CompareServerFile(localPath, remotePath, plib::GetFileSizeByPath(localPath), GetFindDataSize(entry));
    if (m_SessionLost) return m_SessionLoss;
    notStart = check == EResumeCheck::Differs;
    return ErrorCode(plib::TString(), kComplete);
}

ErrorCode CFtpClient::SendFileData(const unsigned char* bytes, std::size_t length, plib::CIpSocket& data,
                                   const std::function<void(std::size_t)>& afterPiece)
{
    std::size_t sent = 0;
    while (sent < length) {
        std::size_t piece = std::min(kUploadSendPiece, length - sent);
        if (!data.Send(bytes + sent, piece)) return ErrorCode(LastErrorText(), kConnectionLost);
        sent += piece;
        afterPiece(sent);
    }
    return ErrorCode(plib::TString(), kComplete);
}

ErrorCode CFtpClient::Upload(const plib::TString& localPath, const plib::TString& remotePath, std::uint64_t startOffset)
{
    const std::uint64_t size = plib::GetFileSizeByPath(localPath);
    std::uint64_t offset = startOffset;
    std::uint64_t done = 0;
    // Every end of the upload; the proof record learns of it first, so that a handler's question in
    // the final report gets the answer of this transfer.
    auto report = [&](const ErrorCode& result) {
        ErrorCode outcome = CancelledIfAborted(result);
        m_CopyProof.EndCall(outcome.code == kTransferComplete);
        // The row says why the copy proves nothing: a store whose reply did not come may still be
        // carried out after this copy (a late store of nothing over it).
        if (outcome.code == kTransferComplete && m_CopyProof.IsStoreUnanswered(localPath, remotePath))
            outcome = ComposedResult(L"Sent, but not proven: the server did not answer an earlier store of the file in "
                                     L"time, and that session may still write over the copy",
                                     kTransferComplete);
        outcome = SayWhyUnproven(outcome);
        return Report(outcome, [&](IClientHandler& h, const ErrorCode& r) {
            h.OnTransfer(r, true, localPath, remotePath, done, size);
        });
    };
    ReportUploadProgress(localPath, remotePath, 0, size);
    m_CopyProof.StartCall();
    m_Transferred = STransferredFile();
    // A source that cannot be read fails before anything reaches the server: a "STOR" whose data
    // never follows would leave the server's file empty.
    const ErrorCode readable = CheckUploadSource(localPath);
    if (!IsErrorCodeSuccess(readable)) return report(readable);

    const bool text = m_TextMode;
    if (text && offset != 0) {
        Log(plib::LogLogic, L"Text mode transfer: no resume, the file is sent from its start");
        offset = 0;
    }
    bool checked = false;  // a checksum matched the remote part the upload continues
    if (offset == kUnknownTotal) {
        WIN32_FIND_DATAW entry{};
        std::vector<WIN32_FIND_DATAW> work;
        offset = 0;
        if (GetFileInfo(remotePath, entry, work).code == kComplete) {
            offset = GetFindDataSize(entry);
            const EResumeCheck check = CompareServerFile(localPath, remotePath, size, offset);
            if (m_SessionLost) return report(m_SessionLoss);
            if (check == EResumeCheck::Differs) {
                // A server file that is not this file's start is another file: it goes only where
                // the caller lets it (a folder of the name is the server's to refuse).
                if (!IsDirectoryEntry(entry))
                    if (const std::optional<ErrorCode> kept = KeepServerFileNotStart(remotePath)) return report(*kept);
                offset = 0;
            }
            checked = check == EResumeCheck::Matched;
        }
    }
    if (m_SessionLost) return report(m_SessionLoss);
    if (offset > size) offset = 0;
    ReportUploadProgress(localPath, remotePath, offset, size);

    // A store whose opening or final reply did not come may still be carried out by the session
    // left behind, after the copy sent again on a new connection (a late store of nothing over it):
    // no later sending of this file proves its copy.
    auto send = [&](std::uint64_t from, bool fromChecked, bool& refused, CTextUploadForms& counted) {
        const ErrorCode sent = SendUpload(localPath, remotePath, size, from, fromChecked, done, refused, counted);
        if (m_SessionLost && (m_LastCommand == L"STOR" || m_LastCommand == L"APPE")) {
            // A transfer stopped here (a pause, a removal, the close) is no late reply of the server's.
            if (m_Control->IsStopRequested())
                Log(plib::LogLogic, plib::TString(L"The upload was stopped before the server's final reply to ") +
                                        m_LastCommand + L": the session is closed, and what the server stored of it "
                                        L"is not proven");
            else
                Log(plib::LogLogic, plib::TString(L"The server did not answer ") + m_LastCommand +
                                        L" in time: the session left behind may still act on it, so no copy sent again "
                                        L"is proven and a move keeps its source");
            m_CopyProof.StoreUnanswered(localPath, remotePath);
        }
        return sent;
    };
    const bool compressed = m_CompressionMode != CompressionNone;
    bool storedWrong = false;
    CTextUploadForms forms;
    ErrorCode result = send(offset, checked, storedWrong, forms);
    if (result.code == kTransferComplete) {
        result = CheckStoredUpload(localPath, remotePath, size, text ? &forms : nullptr, compressed || GetChecksumUploads(),
                                   storedWrong);
    }
    if (compressed && storedWrong && !m_Control->IsStopRequested()) {
        // Some servers' MODE Z store a compressed upload short or wrong, or abort it, for some
        // contents only (ProFTPD 1.3.8's mod_deflate does); the same bytes go through in stream mode.
        Log(plib::LogLogic, plib::TString(L"The server did not store the compressed upload as sent (") + result.text +
                                L"): sending it again from its start in stream mode (MODE S)");
        const ErrorCode plain = SetCompressionMode(CompressionNone);
        if (plain.code == kComplete) {
            done = 0;
            ReportUploadProgress(localPath, remotePath, 0, size);
            forms = CTextUploadForms();
            result = send(0, false, storedWrong, forms);
            if (result.code == kTransferComplete)
                result = CheckStoredUpload(localPath, remotePath, size, m_TextMode ? &forms : nullptr, true, storedWrong);
        }
    }
    // The server gives the stored file a time of its own (the upload's moment, mostly).
    if (result.code == kTransferComplete) m_Transferred.time = RemoteFileTime(remotePath);
    return report(result);
}

ErrorCode CFtpClient::SayWhyUnproven(const ErrorCode& outcome)
{
    const ErrorCode said = m_CopyProof.ExplainUnproven(outcome);
    if (said.text != outcome.text) Log(plib::LogLogic, said.text);
    return said;
}

void CFtpClient::ReportUploadProgress(const plib::TString& localPath, const plib::TString& remotePath, std::uint64_t done,
                                      std::uint64_t size)
{
    Announce([&](IClientHandler& h, const ErrorCode& r) { h.OnTransfer(r, true, localPath, remotePath, done, size); });
}

ErrorCode CFtpClient::SendUpload(const plib::TString& localPath, const plib::TString& remotePath, std::uint64_t size,
                                 std::uint64_t offset, bool checked, std::uint64_t& done, bool& refused,
                                 CTextUploadForms& forms)
{
    refused = false;
    const bool text = m_TextMode;
    FILE* file = std::fopen(Native(localPath).c_str(), "rb");
    if (!file) return LocalReadFailure(errno);
    auto data = std::make_shared<plib::CIpSocket>();
    m_DataSocket.Set(data);
    CTransferScope scope{m_DataSocket, file};

    if (!text && HasFeature(L"UPLOAD_SIZE")) SendCommand(L"UPLOAD_SIZE", FromUInt64(size));

    plib::TString reason;
    bool established = false;
    if (offset != 0) {
        established = EstablishDataConnection(reason, L"APPE", remotePath, *data);
        if (established && fseeko(file, static_cast<off_t>(offset), SEEK_SET) != 0) {
            const ErrorCode failed = LocalReadFailure(errno);
            ResetConnection(*data);
            ReadTransferReply();
            return failed;
        }
    }
    if (!established) {
        offset = 0;
        data->Close();
        established = EstablishDataConnection(reason, L"STOR", remotePath, *data);
    }
    if (!established) return ResultOf(reason);
    m_CopyProof.BeginWriting(true, localPath, remotePath, offset, checked);

    const bool compressed = m_CompressionMode != CompressionNone;
    // A compressed upload that breaks off may be the server's refusal of the data: its final reply
    // tells (a reply that refuses means the connection is there and the server meant it).
    auto sendFailed = [&](const ErrorCode& failed) {
        ResetConnection(*data);
        if (!compressed) return failed;
        bool answered = false;
        const plib::TString reply = ReadTransferReply(&answered);
        const ErrorCode word = ResultOf(reply);
        refused = answered && !IsErrorCodeSuccess(word);
        return refused ? word : failed;
    };

    std::shared_ptr<plib::ICompressor> compressor = CreateCompressor(m_CompressionMode);
    data->SetSendBufferSize(GetSendBufferSize());
    done = offset;
    std::uint64_t pending = 0;  // bytes of the file that the compressor holds, not yet sent

    // Progress counts what has reached the server; the file's last block counts only with the
    // server's final reply, so that 100 % means the server confirmed the file.
    CUploadArrival arrival(offset);
    const std::uint64_t beforeReply = size - std::min<std::uint64_t>(size, kUploadReadBlock);
    auto reportArrived = [&] {
        const std::uint64_t arrived = std::min(arrival.Arrived(*data), beforeReply);
        ReportUploadProgress(localPath, remotePath, std::max(arrived, offset), size);
    };
    // Sends a block that stands for the file's next `localLength` bytes.
    std::uint64_t wire = 0;
    auto sendBlock = [&](const unsigned char* bytes, std::size_t length, std::uint64_t localLength) {
        const std::uint64_t wireBefore = wire;
        const std::uint64_t localBefore = done;
        return SendFileData(bytes, length, *data, [&](std::size_t sent) {
            wire = wireBefore + sent;
            arrival.Sent(wire, localBefore + localLength * sent / length);
            reportArrived();
        });
    };
    // In stream mode the blocks are sent as read; the pass-through compressor would only copy them.
    const bool passThrough = !compressed;
    CLineEndConverter lineEnds(CLineEndConverter::ToWire);
    std::vector<unsigned char> block(kUploadReadBlock);
    std::vector<unsigned char> converted;
    std::vector<unsigned char> output;
    for (;;) {
        std::size_t n = std::fread(block.data(), 1, block.size(), file);
        if (n == 0) break;
        const unsigned char* bytes = block.data();
        std::size_t length = n;
        if (text) {
            converted.clear();
            lineEnds.Convert(bytes, length, converted);
            forms.Count(converted.data(), converted.size());
            bytes = converted.data();
            length = converted.size();
        }
        if (!passThrough) {
            compressor->Process(bytes, length);
            output = compressor->TakeOutput();
            bytes = output.data();
            length = output.size();
        }
        ErrorCode sent = sendBlock(bytes, length, pending + n);
        if (!IsErrorCodeSuccess(sent)) return sendFailed(sent);
        if (length == 0) {
            pending += n;
        } else {
            done += pending + n;
            pending = 0;
        }
        m_CopyProof.Advance(done);
        reportArrived();
    }
    if (std::ferror(file)) {
        // A shortened upload must not end as complete: the server sees a reset, not the end.
        ErrorCode failed = LocalReadFailure(errno);
        ResetConnection(*data);
        ReadTransferReply();
        return failed;
    }

    if (text) {
        // A CR that ended the file waited for the LF that might have followed it.
        converted.clear();
        lineEnds.Finish(converted);
        forms.Count(converted.data(), converted.size());
        forms.Finish();
        compressor->Process(converted);
    }
    std::vector<unsigned char> tail = compressor->Finish();
    ErrorCode sent = sendBlock(tail.data(), tail.size(), pending);
    if (!IsErrorCodeSuccess(sent)) {
        const ErrorCode failed = sendFailed(sent);
        return refused ? failed : ErrorCode(sent.text, kError);
    }
    done += pending;
    std::fclose(file);
    file = nullptr;

    // The end of the data tells the server that the file is complete. The connection stays open
    // for the count of what the server takes in while its final reply is awaited (a server that
    // inflates slowly may take minutes over what the send buffer held).
    if (data->GetHandle() != plib::INVALID_SOCKET) ::shutdown(data->GetHandle(), SHUT_WR);
    bool answered = false;
    const plib::TString reply = ReadTransferReply(&answered, [&] {
        const std::uint64_t before = arrival.Acknowledged();
        reportArrived();
        return arrival.Acknowledged() != before;
    });
    data->Close();
    ErrorCode result = ResultOf(reply);
    if (result.code == kComplete) return ErrorCode(plib::TString(), kTransferComplete);
    refused = answered;
    return result;
}

ErrorCode CFtpClient::CheckStoredUpload(const plib::TString& localPath, const plib::TString& remotePath, std::uint64_t size,
                                        const CTextUploadForms* text, bool withChecksum, bool& storedWrong)
{
    storedWrong = false;
    // The forms the server may hold: the file as it is, or a text-mode upload with LF line ends or
    // as sent.
    const std::vector<CStoredForm> forms = FileForms(text, localPath, size);

    std::uint64_t held = kUnknownTotal;
    std::uint32_t remoteCrc = 0;
    bool checksumMatched = false, checksumMissing = false;
    EStoredMeasure measure = EStoredMeasure::Fits;
    MeasureInBinaryType([&] {
        measure = MeasureStoredUpload(remotePath, forms, withChecksum, held, remoteCrc, checksumMatched, checksumMissing);
    });
    // A size that did not come measured nothing: the copy is measured on the next connection.
    if (m_SessionLost && held == kUnknownTotal && HasFeature(L"SIZE")) return m_SessionLoss;

    if (measure == EStoredMeasure::LengthDiffers) {
        storedWrong = true;
        if (!text) return ComposedResult(L"The server holds %d bytes of the %d sent", kError, held, size);
        return ComposedResult(L"The server holds %d bytes of the text file, which has %d bytes with LF line ends and %d as "
                              L"sent (CR LF)",
                              kError, held, text->LfLength(), text->SentLength());
    }
    if (measure == EStoredMeasure::ChecksumDiffers) {
        storedWrong = true;
        if (!text) {
            return ComposedResult(L"The server holds other bytes than were sent (its CRC-32 %s, the file's %s)", kError,
                                  CrcText(remoteCrc), CrcText(forms.front().crc()));
        }
        return ComposedResult(L"The server holds other bytes than were sent (its CRC-32 %s, the text file's %s with LF "
                              L"line ends and %s as sent)",
                              kError, CrcText(remoteCrc), CrcText(text->LfCrc()), CrcText(text->SentCrc()));
    }
    // After MODE Z the length proves nothing: a server may store other bytes of the same length (ProFTPD's
    // mod_deflate does, for some contents). Nor does it where the checksum that was asked for (after
    // MODE Z, or for a move) did not come.
    const bool lengthMatched = held != kUnknownTotal;
    const bool compressed = m_CompressionMode != CompressionNone;
    if (!checksumMatched) {
        if (checksumMissing)
            Log(plib::LogLogic, L"The server gave no checksum of the file (XCRC): its length alone does not prove the copy");
        else if (lengthMatched && compressed)
            Log(plib::LogLogic, L"After MODE Z the file's length proves nothing, and the server offers no checksum (XCRC): "
                                L"the copy is not proven");
        else if (!lengthMatched)
            Log(plib::LogLogic, L"The server gave neither the size nor the checksum of the file: the copy is not proven");
    }
    m_CopyProof.Measured(lengthMatched && !compressed && !checksumMissing, checksumMatched);
    return ErrorCode(plib::TString(), kTransferComplete);
}

std::vector<CFtpClient::CStoredForm> CFtpClient::FileForms(const CTextUploadForms* text, const plib::TString& localPath,
                                                          std::uint64_t length) const
{
    if (text) {
        return {{text->LfLength(), [text] { return text->LfCrc(); }},
                {text->SentLength(), [text] { return text->SentCrc(); }}};
    }
    // The local file's checksum is read only when the server's is there to compare, and once.
    auto crc = std::make_shared<std::optional<std::uint32_t>>();
    return {{length, [this, crc, localPath, length] {
                 if (!*crc) *crc = LocalFileCrc(localPath, length);
                 return **crc;
             }}};
}

CFtpClient::EStoredMeasure CFtpClient::MeasureStoredUpload(const plib::TString& remotePath,
                                                           const std::vector<CStoredForm>& forms, bool withChecksum,
                                                           std::uint64_t& held, std::uint32_t& remoteCrc,
                                                           bool& checksumMatched, bool& checksumMissing)
{
    checksumMatched = false;
    checksumMissing = false;
    held = RemoteFileSize(remotePath);
    // The forms the server's length allows (all of them when it gave none).
    std::vector<const CStoredForm*> fitting;
    for (const CStoredForm& form : forms)
        if (held == kUnknownTotal || held == form.length) fitting.push_back(&form);
    if (fitting.empty()) return EStoredMeasure::LengthDiffers;
    // An empty file has no checksum (ProFTPD refuses one); its size says all.
    const bool empty = std::all_of(fitting.begin(), fitting.end(), [](const CStoredForm* form) { return form->length == 0; });
    if (!withChecksum || empty || !HasFeature(L"XCRC")) return EStoredMeasure::Fits;
    return CompareWholeFileCrc(remotePath, fitting, remoteCrc, checksumMatched, checksumMissing);
}

CFtpClient::EStoredMeasure CFtpClient::CompareWholeFileCrc(const plib::TString& remotePath,
                                                           const std::vector<const CStoredForm*>& forms,
                                                           std::uint32_t& remoteCrc, bool& checksumMatched,
                                                           bool& checksumMissing, std::uint64_t* rangeEnd)
{
    checksumMatched = false;
    checksumMissing = false;
    std::uint64_t longest = 0;
    for (const CStoredForm* form : forms) longest = std::max(longest, form->length);
    if (!RemoteFileCrc(remotePath, kUnknownTotal, remoteCrc, longest, rangeEnd)) {
        checksumMissing = true;
        return EStoredMeasure::Fits;
    }
    for (const CStoredForm* form : forms) {
        if (form->crc() == remoteCrc) {
            checksumMatched = true;
            return EStoredMeasure::Fits;
        }
    }
    return EStoredMeasure::ChecksumDiffers;
}

void CFtpClient::MeasureInBinaryType(const std::function<void()>& measure)
{
    // ProFTPD refuses SIZE in TYPE A (and a server may count its own line ends there): a text file is
    // measured in TYPE I, and TYPE A comes back for what follows.
    const bool binaryForMeasure = m_TextMode && IsErrorCodeSuccess(ResultOf(SendCommand(L"TYPE", L"I")));
    measure();
    // A dropped session sets no type: the next one starts in TYPE I, and the job sets its own.
    if (binaryForMeasure && !m_SessionLost && !IsErrorCodeSuccess(ResultOf(SendCommand(L"TYPE", L"A")))) {
        m_TextMode = false;
        Log(plib::LogError, L"The server refused TYPE A after the transfer was measured: the transfers that follow are binary");
    }
}

ErrorCode CFtpClient::Download(const plib::TString& localPath, const plib::TString& remotePath)
{
    std::uint64_t done = 0;
    // Every end of the download, the proof record first (as for the upload).
    auto report = [&](const ErrorCode& result) {
        ErrorCode outcome = CancelledIfAborted(result);
        m_CopyProof.EndCall(outcome.code == kTransferComplete);
        outcome = SayWhyUnproven(outcome);
        return Report(outcome, [&](IClientHandler& h, const ErrorCode& r) {
            h.OnTransfer(r, false, localPath, remotePath, done, kUnknownTotal);
        });
    };
    Announce([&](IClientHandler& h, const ErrorCode& r) { h.OnTransfer(r, false, localPath, remotePath, 0, kUnknownTotal); });

    m_CopyProof.StartCall();
    std::uint64_t offset = 0;
    bool checked = false;  // a checksum matched the local part the download continues
    const bool text = m_TextMode;
    // The size the local file must reach, by the server's word; unknown in text mode, where the local
    // form of the file has another length.
    // A size that did not come in time dropped the session: what follows then fails at its first
    // command with that loss (SendCommand answers a dropped session at once), before any local change.
    const std::uint64_t expected = text ? kUnknownTotal : RemoteFileSize(remotePath);
    // The file the download fetches, as the server has it now (a listing may be older, or show a
    // link itself): a text's size is asked after its transfer, in TYPE I.
    m_Transferred = STransferredFile();
    if (expected != kUnknownTotal) m_Transferred.size = expected;
    m_Transferred.time = RemoteFileTime(remotePath);
    // The local file is held from here on: what is measured, checked, continued and cut back is that
    // file, never another one put at its name meanwhile. Released when the call ends.
    struct CHeldLocalScope {
        CFtpClient& client;
        ~CHeldLocalScope()
        {
            client.m_StagedRest.Drop();
            client.m_HeldLocal.Release();
        }
    } heldScope{*this};
    bool existed = false;
    if (const LocalFileHolder hold = GetLocalFileHolder()) {
        // The caller's file, as it checked it; where it holds none there is nothing to continue (a
        // file put at the name since is not the download's: the first bytes find it there).
        int fd = -1;
        const ErrorCode taken = hold(localPath, false, fd);
        if (!IsErrorCodeSuccess(taken)) return report(taken);
        if (fd >= 0) m_HeldLocal.Hold(localPath, fd);
    } else {
        // A link at the name is no file of the download's: nothing is continued through it.
        const int fd = ::open(Native(localPath).c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        struct stat info {};
        if (fd >= 0 && ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) m_HeldLocal.Hold(localPath, fd);
        else if (fd >= 0) ::close(fd);
        // A file it may not write: measured by its name, and its opening fails with the system's reason.
        if (fd < 0) existed = ExistingFileLength(localPath, offset);
    }
    if (m_HeldLocal.fd >= 0) {
        struct stat info {};
        existed = ::fstat(m_HeldLocal.fd, &info) == 0 && S_ISREG(info.st_mode);
        offset = existed ? static_cast<std::uint64_t>(info.st_size) : 0;
    }
    if (existed && offset != 0) {
        if (text) {
            Log(plib::LogLogic, L"Text mode transfer: no resume, the file is received from its start");
            offset = 0;
        } else if (!GetResumeDownloads()) {
            Log(plib::LogLogic, L"The local file is replaced: the transfer starts from the first byte");
            offset = 0;
        } else if (expected != kUnknownTotal && offset > expected) {
            Log(plib::LogLogic, L"Local file is longer than the remote file, restarting transfer");
            offset = 0;
        } else if (offset == expected) {
            // The local file is as long as the remote one: with matching checksums it already is the
            // whole file, and nothing is transferred. A server that cannot compute them is asked for
            // the rest below, which it sends empty, or refuses with its reason.
            const EResumeCheck check = CompareResumeCrc(localPath, remotePath, offset);
            if (m_SessionLost) return report(m_SessionLoss);
            if (check == EResumeCheck::Matched) {
                Log(plib::LogLogic, L"Local file is as long as the remote file, nothing to transfer");
                done = offset;
                m_CopyProof.BeginWriting(false, localPath, remotePath, offset, true);
                return report(ErrorCode(plib::TString(), kTransferComplete));
            }
            if (check == EResumeCheck::Differs) offset = 0;
        } else {
            const EResumeCheck check = CompareResumeCrc(localPath, remotePath, offset);
            if (m_SessionLost) return report(m_SessionLoss);
            if (check == EResumeCheck::Differs) offset = 0;
            checked = check == EResumeCheck::Matched;
            if (check == EResumeCheck::Unchecked && expected == kUnknownTotal) {
                // Neither a size nor a checksum would show a server that accepts "REST" and sends the
                // file from its start anyway: its bytes would be appended to the local part unnoticed.
                Log(plib::LogLogic, L"The server gives neither the file's size nor a checksum: a resume could not be "
                                    L"checked, the file is received from its first byte");
                offset = 0;
            }
        }
    }
    CTextUploadForms forms;  // of a text: the data as received (CR LF) and as written (LF)
    ErrorCode result = ReceiveDownload(localPath, remotePath, offset, expected, checked, done, forms);
    bool proven = false;        // the resumed file's checksum proved it whole
    bool fetchedAgain = false;  // the file was received again from its first byte
    if (result.code == kTransferComplete && offset != 0 && expected == kUnknownTotal) {
        // Without the server's size the count cannot show that the server ignored "REST" and sent the
        // file from its start: the resumed file is whole only when the server's checksum of the whole
        // file matches it. Otherwise it goes back to its part and is received again from its first
        // byte.
        std::uint32_t remote = 0;
        const bool measured = RemoteFileCrc(remotePath, kUnknownTotal, remote, done);
        const std::uint32_t local = measured ? LocalFileCrc(localPath, kUnknownTotal) : 0;
        if (measured && remote == local) {
            Log(plib::LogLogic, plib::TString(L"The server's CRC-32 of the whole file ") + CrcText(remote) +
                                    L" matches the resumed local file");
            // Only now is the rest written after the part.
            const ErrorCode committed = CommitStagedRest();
            if (!IsErrorCodeSuccess(committed)) return report(committed);
            m_CopyProof.Measured(false, true);
            proven = true;
        } else if (m_SessionLost) {
            // The checksum did not come in time: the resume is proven on the next connection, from the
            // part it continued.
            Log(plib::LogLogic, L"The server's checksum of the whole file did not come: the resumed local file goes back "
                                L"to its part for the next connection");
            RestoreLocalPart(localPath, offset);
            done = offset;
            result = m_SessionLoss;
        } else {
            Log(plib::LogLogic, measured ? plib::TString(L"The resumed local file differs from the server's (its CRC-32 ") +
                                               CrcText(remote) + L", the local file's " + CrcText(local) +
                                               L"): the file is received again from its first byte"
                                         : plib::TString(L"The server gave no checksum of the whole file: the resumed "
                                                         L"local file is not proven, the file is received again from "
                                                         L"its first byte"));
            RestoreLocalPart(localPath, offset);
            done = 0;
            forms = CTextUploadForms();
            fetchedAgain = true;
            result = ReceiveDownload(localPath, remotePath, 0, expected, false, done, forms);
        }
    }
    if (result.code == kTransferComplete && !proven) {
        bool fetchAgain = false;
        bool undecided = false;  // a text's line ends leave its length unproven
        result = CheckReceivedDownload(localPath, remotePath, expected, done, text ? &forms : nullptr, fetchAgain, undecided);
        if (fetchAgain && !fetchedAgain && !m_Control->IsStopRequested()) {
            // A server may end a transfer early with 226 once and send the whole file the next time;
            // some MODE Z servers get some contents wrong that go through in stream mode.
            const bool compressed = m_CompressionMode != CompressionNone;
            Log(plib::LogLogic, plib::TString(L"The download is not the server's file (") + result.text +
                                    (compressed ? L"): receiving it again from its first byte in stream mode (MODE S)"
                                                : L"): receiving it again from its first byte"));
            if (!compressed || SetCompressionMode(CompressionNone).code == kComplete) {
                const CTextUploadForms first = forms;
                done = 0;
                forms = CTextUploadForms();
                result = ReceiveDownload(localPath, remotePath, 0, expected, false, done, forms);
                if (result.code == kTransferComplete) {
                    result = CheckReceivedDownload(localPath, remotePath, expected, done, text ? &forms : nullptr,
                                                   fetchAgain, undecided);
                }
                // A text that nothing but its line ends leaves unproven: the same bytes twice are taken
                // as they are, unproven (a move keeps its source); other bytes show a file that changes
                // or a transfer that was cut.
                if (result.code != kTransferComplete && undecided && forms.SameBytes(first)) {
                    Log(plib::LogLogic, L"The text file came with the same bytes again: its line ends leave its length "
                                        L"unproven, the copy is complete but not proven");
                    m_CopyProof.Measured(false, false);
                    result = ComposedResult(L"Received, but not proven: the text file came with the same bytes twice, "
                                            L"and its line ends leave its length unproven",
                                            kTransferComplete);
                } else if (result.code != kTransferComplete && undecided) {
                    result = ComposedResult(L"The text file arrived with other bytes when it was fetched again (%d bytes "
                                            L"as written, with LF line ends), and its line ends leave its length unproven",
                                            kError, forms.LfLength());
                }
            }
        }
    }
    return report(result);
}

ErrorCode CFtpClient::CheckReceivedDownload(const plib::TString& localPath, const plib::TString& remotePath,
                                            std::uint64_t expected, std::uint64_t done, const CTextUploadForms* text,
                                            bool& fetchAgain, bool& undecided)
{
    fetchAgain = false;
    undecided = false;
    // The forms of what arrived: a text as written (LF) and as received (CR LF), a binary file as it is.
    const std::vector<CStoredForm> forms = FileForms(text, localPath, done);
    std::vector<const CStoredForm*> all;
    for (const CStoredForm& form : forms) all.push_back(&form);
    // As received: the longest form (a text's LF form drops the CR of each CR LF); as written: the
    // local file.
    const std::uint64_t received = forms.back().length;
    const std::uint64_t written = forms.front().length;

    // The server's size: a binary file's was asked before the transfer (a resume needs it); a text's
    // is asked now, in TYPE I. Where it gives none, or a text's lengths cannot tell, its checksum of
    // the whole file.
    std::uint64_t held = expected;
    std::uint64_t range = kUnknownTotal;  // the file's length by the checksum reply's range
    std::uint32_t remoteCrc = 0;
    bool checksumMatched = false, checksumMissing = false;
    EStoredMeasure measure = EStoredMeasure::Fits;
    const bool xcrc = HasFeature(L"XCRC");
    if (text ? HasFeature(L"SIZE") || xcrc : held == kUnknownTotal && xcrc) {
        MeasureInBinaryType([&] {
            if (text) held = RemoteFileSize(remotePath);
            const bool lengthTells = held != kUnknownTotal && (!text || TextLengthTells(*text, held));
            if (!lengthTells && xcrc)
                measure = CompareWholeFileCrc(remotePath, all, remoteCrc, checksumMatched, checksumMissing, &range);
        });
    }
    // A text's size that did not come measured nothing: the download is measured on the next connection.
    if (text && m_SessionLost && held == kUnknownTotal && HasFeature(L"SIZE")) return m_SessionLoss;
    if (held != kUnknownTotal) m_Transferred.size = held;
    if (checksumMatched) {
        Log(plib::LogLogic, plib::TString(L"The server's CRC-32 of the whole file ") + CrcText(remoteCrc) +
                                L" matches the received file");
        m_CopyProof.Measured(false, true);
        return ErrorCode(plib::TString(), kTransferComplete);
    }
    // Without the server's size, the length its checksum reply gave, else the size its listing
    // showed (taken before the transfer).
    const bool bySize = held != kUnknownTotal;
    const bool byRange = !bySize && range != kUnknownTotal;
    const std::uint64_t listed = GetListedDownloadSize();
    const std::uint64_t length = bySize ? held : byRange ? range : listed;
    auto otherBytes = [&] {
        fetchAgain = true;
        return ComposedResult(L"The server holds other bytes than were received (its CRC-32 %s, the received %s)", kError,
                              CrcText(remoteCrc), CrcText(forms.back().crc()));
    };
    if (length == kUnknownTotal) {
        Log(plib::LogLogic, measure == EStoredMeasure::ChecksumDiffers
                                ? plib::TString(L"The server's CRC-32 of the whole file ") + CrcText(remoteCrc) +
                                      L" differs from the received file's " + CrcText(forms.back().crc())
                                : plib::TString(L"The server gave neither the size nor the checksum of the file, and no "
                                                L"listed size is known: the copy is not proven"));
        if (measure == EStoredMeasure::ChecksumDiffers) {
            // A text whose server keeps mixed line ends has a checksum of neither form; one that the
            // server's file goes on past is a short copy.
            undecided = text && !ServerTextGoesOnPast(localPath, remotePath, *text, kUnknownTotal);
            if (m_SessionLost) return m_SessionLoss;
            return otherBytes();
        }
        m_CopyProof.Measured(false, false);
        return ComposedResult(L"Received, but not proven: the server gave neither the file's size nor its checksum, and "
                              L"no listed size is known",
                              kTransferComplete);
    }
    const plib::TString measuredBy = bySize    ? L"its size (SIZE)"
                                     : byRange ? L"the length its checksum reply gave"
                                               : L"the size its listing showed";
    if (received < length) {
        Log(plib::LogLogic, plib::TString(L"The server sent ") + FromUInt64(received) + L" bytes of the file" +
                                (text ? L" (" + FromUInt64(written) + L" as written, with LF line ends)" : L"") +
                                L", which has " + FromUInt64(length) + L" by " + measuredBy);
        fetchAgain = true;
        if (!text) return ComposedResult(L"The server sent %d of the %d bytes of the file", kError, received, length);
        return ComposedResult(L"The server sent %d of the %d bytes of the text file (as written, with LF line ends; %d as "
                              L"received, with CR LF)",
                              kError, written, length, received);
    }
    if (text) {
        const ErrorCode checked = CheckReceivedText(*text, length, bySize || byRange, measure, checksumMissing, fetchAgain,
                                                    undecided, otherBytes);
        if (!undecided || !xcrc) return checked;
        // A copy cut short by fewer bytes than its line ends, or cut between a CR and its LF: the
        // server's file begins with it and goes on.
        const bool cut = ServerTextGoesOnPast(localPath, remotePath, *text, length);
        if (m_SessionLost) return m_SessionLoss;
        if (!cut) return checked;
        undecided = false;
        return ComposedResult(L"The server sent %d of the %d bytes of the text file (as written, with LF line ends; %d as "
                              L"received, with CR LF)",
                              kError, written, length, received);
    }
    const bool fits = received == length;
    if (fits && measure == EStoredMeasure::ChecksumDiffers) return otherBytes();
    if (!fits) {
        // A file that grew while it was sent (a live log), or one written over meanwhile: what came is
        // taken, but it is not the server's file now.
        Log(plib::LogLogic, plib::TString(L"The server sent ") + FromUInt64(received) + L" bytes of the file, which has " +
                                FromUInt64(length) + L" by " + measuredBy +
                                L": it changed while it was sent (a file that grows), the copy is not proven");
        m_CopyProof.Measured(false, false);
        return ComposedResult(L"Received, but not proven: the server sent %d bytes of the file, which has %d now: it "
                              L"changed while it was sent",
                              kTransferComplete, received, length);
    }
    if (checksumMissing)
        Log(plib::LogLogic, L"The server gave no checksum of the file (XCRC): its listed size proves the copy");
    m_CopyProof.Measured(true, false);
    return ErrorCode(plib::TString(), kTransferComplete);
}

ErrorCode CFtpClient::CheckReceivedText(const CTextUploadForms& text, std::uint64_t length, bool measuredAfter,
                                        EStoredMeasure measure, bool checksumMissing, bool& fetchAgain, bool& undecided,
                                        const std::function<ErrorCode()>& otherBytes)
{
    const std::uint64_t written = text.LfLength(), received = text.SentLength();
    // Between its two forms a whole file of mixed line ends has a checksum of neither; anywhere else a
    // checksum that differs shows other bytes.
    const bool mixedPossible = written < length && length < received;
    if (measure == EStoredMeasure::ChecksumDiffers && !mixedPossible) return otherBytes();
    if (written == length && !text.EndsInLoneCr()) {
        if (checksumMissing)
            Log(plib::LogLogic, L"The server gave no checksum of the file (XCRC): the length of the written text proves the copy");
        m_CopyProof.Measured(true, false);
        return ErrorCode(plib::TString(), kTransferComplete);
    }
    if (written > length && !measuredAfter) {
        // Longer than the size its listing showed before the transfer: a file that grew while it was
        // sent (a live log) is taken, but it is not the server's file now.
        Log(plib::LogLogic, plib::TString(L"The text file was written with ") + FromUInt64(written) +
                                L" bytes, and its listing showed " + FromUInt64(length) +
                                L": it changed while it was sent (a file that grows), the copy is not proven");
        m_CopyProof.Measured(false, false);
        return ComposedResult(L"Received, but not proven: the text file was written with %d bytes, and its listing "
                              L"showed %d: it changed while it was sent",
                              kTransferComplete, written, length);
    }
    // The written form shorter and the received one longer (mixed line ends, or a transfer cut short
    // by fewer bytes than its line ends), the received form as long after its line ends were changed
    // (kept CR LF, or cut by as many bytes as its line ends), a last CR whose LF may have been cut off,
    // or more written than the server holds now (cut while it was sent): no checksum settled it.
    Log(plib::LogLogic, plib::TString(L"The text file was written with ") + FromUInt64(written) +
                            L" bytes (LF line ends) and received with " + FromUInt64(received) +
                            L" (CR LF); the server's file has " + FromUInt64(length) +
                            L": its line ends leave its length unproven");
    fetchAgain = true;
    undecided = true;
    return ComposedResult(L"The text file's line ends leave its length unproven: %d bytes as written, with LF line ends, "
                          L"and %d as received, with CR LF, against the server's %d",
                          kError, written, received, length);
}

bool CFtpClient::ServerTextGoesOnPast(const plib::TString& localPath, const plib::TString& remotePath,
                                      const CTextUploadForms& text, std::uint64_t length)
{
    const std::uint64_t written = text.LfLength() - (text.EndsInLoneCr() ? 1 : 0);
    const std::uint64_t received = text.SentLength();
    const CStoredForm forms[] = {
        {written, [&] { return written == text.LfLength() ? text.LfCrc() : LocalFileCrc(localPath, written); }},
        {received, [&] { return text.SentCrc(); }},
    };
    bool goesOn = false;
    MeasureInBinaryType([&] {
        for (const CStoredForm& form : forms) {
            if (goesOn || m_SessionLost || form.length == 0 || (length != kUnknownTotal && form.length >= length)) continue;
            std::uint32_t remote = 0;
            if (!RemoteFileCrc(remotePath, form.length, remote) || remote != form.crc()) continue;
            Log(plib::LogLogic, plib::TString(L"The server's CRC-32 of its file's first ") + FromUInt64(form.length) +
                                    L" bytes " + CrcText(remote) + L" matches the text as " +
                                    (&form == &forms[0] ? L"written (LF line ends)" : L"received (CR LF)") +
                                    L": the server's file goes on past what arrived, the copy is short");
            goesOn = true;
        }
    });
    return goesOn;
}

void CFtpClient::SHeldLocalFile::Hold(const plib::TString& at, int descriptor)
{
    if (descriptor != fd) Release();
    path = at;
    fd = descriptor;
}

void CFtpClient::SHeldLocalFile::Release()
{
    if (fd >= 0) ::close(fd);
    fd = -1;
    path = plib::TString();
}

void CFtpClient::SStagedRest::Drop()
{
    if (fd >= 0) ::close(fd);
    fd = -1;
    offset = 0;
}

void CFtpClient::RestoreLocalPart(const plib::TString& localPath, std::uint64_t length)
{
    // A staged rest never reached the part: it goes, and the part is as it was.
    m_StagedRest.Drop();
    int fd = -1;
    if (m_HeldLocal.fd >= 0 && m_HeldLocal.path == localPath) {
        fd = m_HeldLocal.fd;
    } else {
        Log(plib::LogError, plib::TString(L"Could not restore the local file ") + localPath +
                                L": the download holds no file at that name");
        return;
    }
    if (::ftruncate(fd, static_cast<off_t>(length)) != 0) {
        Log(plib::LogError, plib::TString(L"Could not restore the local file ") + localPath + L": " +
                                plib::GetErrorText(static_cast<DWORD>(errno)));
    }
}

std::uint32_t CFtpClient::LocalFileCrc(const plib::TString& localPath, std::uint64_t count) const
{
    if (m_HeldLocal.fd < 0 || m_HeldLocal.path != localPath) return ComputeLocalFileCrc(localPath, count);
    std::uint64_t taken = 0;
    if (m_StagedRest.fd < 0)
        return static_cast<std::uint32_t>(DescriptorCrc(m_HeldLocal.fd, 0, count, crc32(0L, Z_NULL, 0), taken));
    // The part, then the rest staged for it: the file as it will be once the rest is written.
    uLong crc = DescriptorCrc(m_HeldLocal.fd, 0, std::min(count, m_StagedRest.offset), crc32(0L, Z_NULL, 0), taken);
    if (taken == m_StagedRest.offset && count > taken)
        crc = DescriptorCrc(m_StagedRest.fd, 0, count - taken, crc, taken);
    return static_cast<std::uint32_t>(crc);
}

ErrorCode CFtpClient::CommitStagedRest()
{
    if (m_StagedRest.fd < 0) return ErrorCode();
    struct stat info {};
    int error = ::fstat(m_StagedRest.fd, &info) == 0 ? 0 : errno;
    const auto length = static_cast<std::uint64_t>(info.st_size);
    std::uint64_t copied = 0;
    std::vector<char> block;
    while (error == 0 && copied < length) {
        loff_t from = static_cast<loff_t>(copied);
        loff_t to = static_cast<loff_t>(m_StagedRest.offset + copied);
        ssize_t n = ::copy_file_range(m_StagedRest.fd, &from, m_HeldLocal.fd, &to, length - copied, 0);
        if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
            // Where the kernel cannot copy between the two, through a buffer.
            block.resize(kDownloadReceiveSize);
            n = ::pread(m_StagedRest.fd, block.data(), std::min<std::uint64_t>(block.size(), length - copied),
                        static_cast<off_t>(copied));
            if (n > 0 && ::pwrite(m_HeldLocal.fd, block.data(), static_cast<std::size_t>(n),
                                  static_cast<off_t>(m_StagedRest.offset + copied)) != n)
                n = -1;
        }
        if (n <= 0) error = n < 0 ? errno : EIO;
        else copied += static_cast<std::uint64_t>(n);
    }
    const std::uint64_t offset = m_StagedRest.offset;
    m_StagedRest.Drop();
    if (error == 0) return ErrorCode();
    // The bytes written are the rest of the file; the part still goes back to what it was.
    RestoreLocalPart(m_HeldLocal.path, offset);
    return LocalWriteFailure(error);
}

void CFtpClient::KeepOrDropStagedRest()
{
    if (m_StagedRest.fd < 0) return;
    struct stat info {};
    const std::uint64_t staged = ::fstat(m_StagedRest.fd, &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
    const std::size_t compared =
        static_cast<std::size_t>(std::min<std::uint64_t>({staged, m_StagedRest.offset, kDownloadReceiveSize}));
    std::vector<char> rest(compared), part(compared);
    const bool same = compared != 0 &&
                      ::pread(m_StagedRest.fd, rest.data(), compared, 0) == static_cast<ssize_t>(compared) &&
                      ::pread(m_HeldLocal.fd, part.data(), compared, 0) == static_cast<ssize_t>(compared) &&
                      rest == part;
    if (staged == 0 || same) {
        if (same)
            Log(plib::LogLogic, L"The bytes that came begin as the local file does (a server that sent the file from "
                                L"its start again): they are not kept");
        m_StagedRest.Drop();
        return;
    }
    const ErrorCode kept = CommitStagedRest();
    if (!IsErrorCodeSuccess(kept))
        Log(plib::LogError, plib::TString(L"Could not keep the bytes that came: ") + kept.text);
}

ErrorCode CFtpClient::ReceiveDownload(const plib::TString& localPath, const plib::TString& remotePath, std::uint64_t offset,
                                      std::uint64_t expected, bool checked, std::uint64_t& done, CTextUploadForms& forms)
{
    const bool text = m_TextMode;
    FILE* file = nullptr;
    auto data = std::make_shared<plib::CIpSocket>();
    m_DataSocket.Set(data);
    CTransferScope scope{m_DataSocket, file};

    // The path goes as the argument, never into the command text, so that a "|" in it stays a name.
    plib::TString command = offset != 0 ? plib::TString(L"REST ") + FromUInt64(offset) + L"|RETR" : plib::TString(L"RETR");
    plib::TString reason;
    if (!EstablishDataConnection(reason, command, remotePath, *data)) {
        if (offset != 0 && offset == expected && m_LastCommand.Find(L"REST ") == 0 && !m_SessionLost) {
            // A server that will not restart at the very end of a file has nothing more to send.
            Log(plib::LogLogic, L"The server refused to restart at the end of the file: the local file is as long as "
                                L"the remote file, nothing to transfer");
            done = offset;
            m_CopyProof.BeginWriting(false, localPath, remotePath, offset, false);
            return ErrorCode(plib::TString(), kTransferComplete);
        }
        return ResultOf(reason);
    }
    m_CopyProof.BeginWriting(false, localPath, remotePath, offset, checked);

    // The local file is created or truncated (or continued) only when there are bytes to write;
    // unbuffered (see OpenForBlockWrites). Its caller makes room for a file it creates first.
    auto openLocalFile = [&](ErrorCode& why) {
        if (offset == 0) {
            if (const LocalTargetPreparer prepare = GetLocalTargetPreparer()) {
                const ErrorCode prepared = prepare(localPath);
                if (!IsErrorCodeSuccess(prepared)) {
                    why = prepared;
                    return false;
                }
            }
        }
        if (offset == 0) {
            if (const LocalFileHolder hold = GetLocalFileHolder()) {
                // The caller's file for the first byte: the one it made or allowed to be emptied.
                int fd = -1;
                const ErrorCode taken = hold(localPath, true, fd);
                if (!IsErrorCodeSuccess(taken)) {
                    why = taken;
                    return false;
                }
                if (fd >= 0) m_HeldLocal.Hold(localPath, fd);
            }
        }
        const bool held = m_HeldLocal.fd >= 0 && m_HeldLocal.path == localPath;
        if (held && offset == 0) {
            // The very file held is emptied, not whatever stands at its name now.
            file = ::ftruncate(m_HeldLocal.fd, 0) == 0 ? OpenDescriptorForBlockWrites(m_HeldLocal.fd, 0) : nullptr;
        } else if (held) {
            // A resume's bytes go to a file of no name until they are known to be the rest of this
            // file (CommitStagedRest): a server that sent the file's start again, or a kill on the way,
            // leaves the part as it was. Where the file system makes none, after the part itself.
            const int staged = OpenUnnamedFileBeside(localPath);
            if (staged >= 0) {
                m_StagedRest.fd = staged;
                m_StagedRest.offset = offset;
                file = OpenDescriptorForBlockWrites(staged, 0);
            } else {
                file = OpenDescriptorForBlockWrites(m_HeldLocal.fd, kUnknownTotal);
            }
        } else {
            file = OpenForBlockWrites(localPath, offset != 0);
            // The file opened is the one the download holds from here on.
            const int fd = file ? ::fcntl(::fileno(file), F_DUPFD_CLOEXEC, 0) : -1;
            if (fd >= 0) m_HeldLocal.Hold(localPath, fd);
        }
        if (file) return true;
        why = LocalWriteFailure(errno);
        Log(plib::LogError, plib::TString(L"Could not open local file ") + localPath);
        return false;
    };

    // In stream mode the received bytes go to the file as they are; the pass-through decompressor
    // would only copy every block once more.
    const bool passThrough = m_CompressionMode == CompressionNone;
    plib::CAutoDecompressor decompressor(passThrough);
    CLineEndConverter lineEnds(CLineEndConverter::FromWire);
    std::vector<unsigned char> converted;
    done = offset;
    std::uint64_t written = 0;
    ErrorCode failure;
    bool failed = false;
    bool cutStream = false;  // the data connection ended before the compressed stream did
    bool overrun = false;    // more bytes came than the server's size leaves after the offset
    const DWORD stallLimit = static_cast<DWORD>(GetReplyTimeout()) * 6;
    data->SetReceiveSize(kDownloadReceiveSize);
    std::vector<char> received;  // one vector for every receive: see CSocket::Receive
    std::vector<unsigned char> output;
    for (;;) {
        SetLastError(0);
        const bool got = data->Receive(received, stallLimit);
        if (!got && GetLastError() == ETIMEDOUT) {
            failure = ComposedResult(L"The data connection stalled: no data within %d seconds", kConnectionLost,
                                     stallLimit / 1000);
            failed = true;
            break;
        }
        if (!got && GetLastError() != 0) {
            failure = ComposedResult(L"The data connection failed: %s", kConnectionLost, LastErrorText());
            failed = true;
            break;
        }
        const void* bytes = received.data();
        std::size_t length = received.size();
        if (!passThrough) {
            if (got) {
                decompressor.Process(received.data(), received.size());
                output = decompressor.TakeOutput();
            } else {
                output = decompressor.Finish();
            }
            if (decompressor.GetState() == plib::CompressorState::Failed) {
                failure = ComposedResult(L"The compressed data from the server is corrupt or incomplete", kError);
                failed = true;
                cutStream = !got;
            }
            bytes = output.data();
            length = output.size();
        }
        if (text) {
            forms.Count(static_cast<const unsigned char*>(bytes), length);
            if (!got) forms.Finish();
            converted.clear();
            lineEnds.Convert(static_cast<const unsigned char*>(bytes), length, converted);
            if (!got) lineEnds.Finish(converted);
            bytes = converted.data();
            length = converted.size();
        }
        if (length != 0 && offset != 0 && expected != kUnknownTotal && written + length > expected - offset) {
            // A server that accepted "REST" and sent the file from its start anyway: the bytes are not
            // the rest of this file, and none of them may stay. (From the first byte a file that grows
            // while it is sent, a live log, is taken as the server sends it.)
            failure = ComposedResult(L"The server sent more than the %d bytes after byte %d of the file: "
                                     L"it did not resume there",
                                     kError, expected - offset, offset);
            overrun = true;
            failed = true;
            break;
        }
        if (length != 0) {
            if (!file && !openLocalFile(failure)) {
                failed = true;
                break;
            }
            if (std::fwrite(bytes, 1, length, file) != length) {
                failure = LocalWriteFailure(errno);
                failed = true;
                break;
            }
            written += length;
            done = offset + written;
            m_CopyProof.Advance(done);
            Announce([&](IClientHandler& h, const ErrorCode& r) {
                h.OnTransfer(r, false, localPath, remotePath, done, kUnknownTotal);
            });
        }
        if (failed || (!got && length == 0)) break;
    }

    if (file && std::fclose(file) != 0 && !failed) {
        failure = LocalWriteFailure(errno);
        failed = true;
    }
    file = nullptr;
    if (overrun && written != 0) {
        // Back to the file's length before the transfer (a staged rest never reached it: it goes).
        RestoreLocalPart(localPath, offset);
        written = 0;
        done = offset;
    }
    if (failed) {
        // What came before the failure stays only where it can be the rest of the file.
        KeepOrDropStagedRest();
        ResetConnection(*data);
        // The control connection is only usable again after the server's word on the transfer; a
        // lost connection stays lost.
        if (failure.code != kConnectionLost) {
            const ErrorCode word = ResultOf(ReadTransferReply());
            // A compressed stream cut short with the control connection gone is a lost connection
            // (the server's session ended), not bad data: the wrapper reconnects and the repeat resumes.
            if (cutStream && word.code == kConnectionLost) failure.code = kConnectionLost;
        }
        return failure;
    }
    data->Close();

    plib::TString reply = ReadTransferReply();
    Log(plib::LogLogic, plib::TString(L"Transfer completion message is ") + reply.TrimRight(L"\r\n"));
    ErrorCode result = ResultOf(reply);
    if (result.code == kComplete && expected != kUnknownTotal && done < expected) {
        // The server called the transfer complete short of the file's size: the data connection was
        // cut. A lost connection, so that the repeat continues the partial file.
        result = ComposedResult(L"The server ended the transfer after %d of %d bytes", kConnectionLost, done, expected);
        KeepOrDropStagedRest();
    } else if (result.code != kComplete) {
        KeepOrDropStagedRest();
    } else if (expected != kUnknownTotal) {
        // Every byte the server's size leaves after the offset, and not one more: the rest of the file.
        const ErrorCode committed = CommitStagedRest();
        if (!IsErrorCodeSuccess(committed)) return committed;
    }
    // Without the server's size the rest stays staged until its checksum proves it (Download).
    if (result.code == kComplete) {
        result = ErrorCode(plib::TString(), kTransferComplete);
        // A file the server sent empty is created (or emptied) now that the server confirmed it.
        if (written == 0 && offset == 0) {
            if (!openLocalFile(result)) return result;
            const bool closed = std::fclose(file) == 0;
            file = nullptr;
            if (!closed) return LocalWriteFailure(errno);
        }
    }
    return result;
}

}  // namespace Ftp
