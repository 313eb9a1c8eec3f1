// The FTP client: control connection, login, server features, folder listing and one-command
// operations (RFC 959, with FEAT from RFC 2389 and UTF-8 names from RFC 2640). The data connections
// and file transfers are in ftp_transfer.cpp; FTP over TLS derives from this class (ftps_client.h).
//
// Everything runs on the client's worker thread; the control connection is a blocking socket read
// line by line. Replies are read whole: a multi-line reply ("xyz-" ... "xyz ") is consumed to its
// last line before the next command is sent, and every line is logged as "Server> ".
#pragma once

#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "base/compressor.h"
#include "base/socket.h"
#include "transfer/copy_proof.h"
#include "transfer/ftp_client_interface.h"
#include "transfer/ftp_line_ends.h"

namespace Ftp {

// Case-insensitive ordering of whole texts (feature names).
struct TStringNoCaseLess {
    bool operator()(const plib::TString& a, const plib::TString& b) const;
};

using FeatureSet = std::set<plib::TString, TStringNoCaseLess>;

class CFtpClient : public IClient
{
public:
    // MODE Z state of the data connections: 0 plain (MODE S), otherwise the engine in use.
    enum ECompressionMode { CompressionNone = 0, CompressionZlib = 1, CompressionBzip2 = 2 };
    // How data connections are opened.
    enum EDataConnectionMode { DataPassive = 0, DataActive = 1, DataAuto = 2 };

    CFtpClient();
    ~CFtpClient() override;

    // Connects and logs in; the result of a refused login is code 3 "Access denied" with the server's
    // words. A host that does not resolve or a refused connection gives code -1; any other connect
    // failure code 7. Reports OnConnect (code 6 first).
    ErrorCode Connect(const plib::CInetAddress& server, const plib::TString& userName, const plib::TString& password) override;
    // "CWD" into the folder, then "STAT -a" on the control connection. The folder stays current.
    // A status reply that has not begun within the reply time-out is code 7 with SilenceResult's text, and
    // the folder counts as unanswered (IsListingUnanswered) from before the report on. A reply whose
    // code cannot answer the listing (another command's, such as a second reply to "CWD") is out of
    // step: the session is dropped and the result is code 7, never an empty folder.
    ErrorCode ListFiles(const plib::TString& folderPath, std::vector<WIN32_FIND_DATAW>& entries) override;
    // Complete (code 4) only when the server holds what was sent: after its final reply the server's
    // "SIZE" must be the local length, and after a compressed upload (or with SetChecksumUploads) its
    // "XCRC" of the whole file the local CRC-32, each where the server offers it; a text-mode upload
    // is measured in TYPE I against the file with LF line ends and as sent (CR LF). A compressed
    // upload that the server refuses or stores wrong is sent once more from its start in stream mode.
    ErrorCode Upload(const plib::TString& localPath, const plib::TString& remotePath, std::uint64_t startOffset) override;
    // Complete (code 4) only when what arrived is the server's file: the server's "SIZE", else its
    // "XCRC" of the whole file, else the size its listing showed (SetListedDownloadSize) must show it
    // (see CheckReceivedDownload); a text-mode download is measured in TYPE I against the data as
    // received (CR LF) and as written (LF). A download that falls short of it is received once more
    // from its first byte (in stream mode after MODE Z) before it fails.
    ErrorCode Download(const plib::TString& localPath, const plib::TString& remotePath) override;
    // Proven: the file went whole from its first byte, or from the end of a part whose "XCRC"
    // matched, or an "XCRC" of the whole file matched a target already as long as the source; and
    // besides only when the server's SIZE or its XCRC of the whole file showed the copy (a download
    // without either: the size its listing showed). After a MODE Z upload, or where the XCRC asked
    // for did not come, only the XCRC shows an upload.
    bool IsLastTransferProven() const override { return m_CopyProof.IsLastCallProven(); }
    void VouchForDownloadedPart(const plib::TString& localPath, const plib::TString& remotePath,
                                const SDownloadedPart& part) override
    {
        m_CopyProof.VouchForDownloadedPart(localPath, remotePath, part);
    }
    SDownloadedPart GetDownloadedPart(const plib::TString& localPath, const plib::TString& remotePath) const override
    {
        return m_CopyProof.GetDownloadedPart(localPath, remotePath);
    }
    STransferredFile GetTransferredFile() const override { return m_Transferred; }
    ErrorCode CreateDirectory(const plib::TString& path) override;   // "MKD"
    ErrorCode RemoveDirectory(const plib::TString& path) override;   // "RMD"
    ErrorCode DeleteFile(const plib::TString& path) override;        // "DELE"
    // "RNFR", and "RNTO" only after a 350 reply; any other reply to "RNFR" is a failure.
    ErrorCode Rename(const plib::TString& oldPath, const plib::TString& newPath) override;
    // "SIZE" (in TYPE I) and "MDTM" where the server lists them; what they do not give (the size, or
    // the time where MDTM gives none) comes from the entry in the listing of the file's folder
    // (which also tells a file that is not there).
    ErrorCode GetFileState(const plib::TString& path, WIN32_FIND_DATAW& entry) override;
    // The file's entry in its folder's listing, then the upload's resume check (CompareServerFile);
    // nothing in text mode, which never resumes.
    ErrorCode CompareServerPart(const plib::TString& localPath, const plib::TString& remotePath, bool text,
                                bool& notStart) override;
    // "TYPE A" or "TYPE I". The transfers that follow an accepted "TYPE A" convert line ends (see
    // ftp_line_ends.h) and start from the first byte; a refused command leaves the type as it was.
    ErrorCode SetTransferType(bool textMode) override;
    // Sends the text as typed; the result's text is the whole reply. Progress through OnCommand.
    ErrorCode ExecuteCommand(const plib::TString& command) override;
    // "PWD"; "/" when the reply holds no quoted path (code 0, a warning in the log).
    ErrorCode GetCurrentDirectory(plib::TString& path) override;
    // MODE S (CompressionNone), MODE Z (CompressionZlib), or MODE Z then "OPTS MODE Z ENGINE BZIP2"
    // (CompressionBzip2). The mode changes only as far as the server accepts it: a refused bzip2
    // engine leaves zlib, and the refusal is the result. Any other value sends nothing (code 7).
    virtual ErrorCode SetCompressionMode(int mode);
    // Shuts the control (and data) connection down so that a blocked read or write returns at once.
    void AbortOperation() override;

    // "USER" then "PASS" (none after a 230 to "USER"). Only a 230 (or 202 to "PASS") is a login: 530, and
    // any 5xx refusal of an empty password, is "Access denied" (with the server's text), 332 (an
    // account wanted) and any other reply a failure with the server's text.
    virtual ErrorCode Login(const plib::TString& userName, const plib::TString& password);
    // Reads the greeting (ReadGreeting), then drains for max(reply time-out / 20, 500) ms.
    virtual void ReadPendingReplies();

    // Sends one command (or several joined by "|": each must succeed before the next is sent) and
    // returns the first line of the (last) reply, CR LF included; the rest of a multi-line reply is
    // read too and kept in LastReplyLines(). No reply within the reply time-out, a reply cut off, or
    // a reply whose code cannot answer the command (227 to "PORT", 213 to "PASV"): the session is
    // dropped (DropSession) and the line stands for its loss, code 7 ("426 ..."); on a dropped
    // session nothing is sent and every command gets that line at once. A command or argument
    // holding CR, LF or NUL is not sent: "500 " + a refusal text (code -1).
    plib::TString SendCommand(plib::TString command, const plib::TString& argument = plib::TString());
    // SendCommand with its own wait for the reply, in milliseconds, for each of its lines (a command
    // the server takes long over, as a checksum of a large file).
    plib::TString SendCommandWaiting(plib::TString command, const plib::TString& argument, DWORD replyWait);
    // Every line of the last reply that SendCommand read, in order.
    const std::vector<plib::TString>& LastReplyLines() const { return m_LastReplyLines; }
    // The line of the last reply that carries its value (a passive address, a size, a time, a folder):
    // its last line. A one-line reply's only line; a multi-line one ("227-listen socket created", then
    // "227 (127,0,0,1,4,1)") gives the value on its closing line.
    plib::TString ReplyValueLine() const;
    // 426 or an empty reply: code 7; first character "2" or "3": code 0; otherwise -1. The text is the
    // reply after its code and separator.
    static ErrorCode ReplyToErrorCode(const plib::TString& reply);
    // ReplyToErrorCode of `reply`, except for the reply line this client made up itself since its
    // last command (OwnReply: a refused command, a data connection that could not be made), whose
    // result keeps the composed sentence's pattern and arguments. Worker thread.
    ErrorCode ResultOf(const plib::TString& reply) const;
    // Records `composed` as the answer to the current command and gives the reply line that stands
    // for it: `replyCode`, a blank and the composed text. Worker thread.
    plib::TString OwnReply(int replyCode, const ErrorCode& composed);
    // Reads and logs whatever the server sends within the time-out; returns it.
    plib::TString DrainInput(DWORD timeoutMs);
    // Reads a multi-line reply whose body the caller wants: the body lines (leading blanks removed,
    // line ends kept) go to `text`, except a line that holds a NUL, which is left out whole; the result
    // maps the closing line. Code 7 when the reply stops:
    // the connection closed (empty text), or the server stayed silent for the reply time-out (the
    // text says so; bytes arriving restart the time-out, so a long reply that keeps coming is read).
    // `begun` tells whether any line of the reply came before it ended or stopped. With `command`, a
    // closing line that cannot answer it (a "250" or "226" to "STAT") drops the session as out of
    // step: code 7, and no text.
    ErrorCode ReadMultiLineReply(plib::TString& text, bool& begun, const plib::TString& command = plib::TString(),
                                 plib::TString* closingLine = nullptr);
    // Code 7, "The server did not answer within the reply time-out (N s); ..." for this client's
    // time-out, with the setting that gives the server longer.
    ErrorCode SilenceResult() const;
    // Whether the last listing of `folderPath` found the server silent: "STAT -a" was sent and no
    // line of its reply came within the reply time-out. A server that builds its whole status reply
    // before the first line (ProFTPD, for a very large folder) goes on building it after the client
    // has given up, so asking again costs it that work once more. A later listing of the folder that
    // gets an answer (or fails otherwise) ends it. Any thread.
    bool IsListingUnanswered(const plib::TString& folderPath) const override;
    bool HasFeature(const plib::TString& name) const;
    // The lines of a listing's text as the server meant them (see ListFiles).
    static std::vector<plib::TString> ListingLines(const plib::TString& body);
    // The text of bytes the server sent, in UTF-8 when it announced "UTF8", else in the ANSI code page
    // (the same lossless codec). A NUL ends the text, but not its line: the rest of the line goes and
    // the line's own end (CR LF or LF) stays. `heldNul` (optional) tells whether the bytes held one.
    plib::TString DecodeServerText(const std::vector<char>& bytes, bool* heldNul = nullptr) const;
    std::string EncodeClientText(const plib::TString& text) const;
    // Greeting, login, "TYPE I" and the features, on a connected control socket.
    ErrorCode OpenSession(const std::shared_ptr<plib::CIpSocket>& socket, const plib::TString& userName,
                          const plib::TString& password);
    // The features from the process-wide cache, or from "FEAT" (once per server address).
    ErrorCode QueryFeatures();
    // One entry per accepted listing line.
    static std::vector<WIN32_FIND_DATAW> ParseListing(const std::vector<plib::TString>& lines);

    int GetCompressionMode() const { return m_CompressionMode; }
    // Whether the server accepted "TYPE A" last (a new session starts with "TYPE I").
    bool IsTextMode() const { return m_TextMode; }

    // Opens the data connection by the data connection mode and sends the transfer command (several
    // joined by "|" as SendCommand allows). False with `reply` holding the reason as a server reply,
    // never a positive one: a positive reply that opened nothing shows the replies out of step, and
    // the session is dropped (the reason is then its loss, code 7, as on any dropped session);
    // always false, before any command is sent, over an IPv6 control connection (PASV and PORT carry
    // IPv4 addresses only).
    bool EstablishDataConnection(plib::TString& reply, const plib::TString& command, const plib::TString& argument,
                                 plib::CIpSocket& data);
    // EstablishDataConnection's ways by the data connection mode, before its check of the reason.
    bool OpenDataConnection(plib::TString& reply, const plib::TString& command, const plib::TString& argument,
                            plib::CIpSocket& data);
    // "PASV", a connection to the control connection's server host, then the command (125 or 150).
    bool OpenPassiveDataConnection(plib::TString& reply, const plib::TString& command, const plib::TString& argument,
                                   plib::CIpSocket& data);
    // Listens on the control connection's local address, "PORT", the command (125, 150 or 200), then accepts
    // the server's connection; connections from any other address than the server's are refused.
    bool OpenActiveDataConnection(plib::TString& reply, const plib::TString& command, const plib::TString& argument,
                                  plib::CIpSocket& data);
    // Whether a transfer may go on at `offset`: "XCRC" of the remote file's first `offset` bytes
    // against the local file's. An offset of 0 counts as matched (there is nothing to compare);
    // Unchecked, when the server cannot compute the checksum, is logged: a transfer that goes on from
    // there proves no copy.
    enum class EResumeCheck { Matched, Differs, Unchecked };
    EResumeCheck CompareResumeCrc(const plib::TString& localPath, const plib::TString& remotePath, std::uint64_t offset);
    // An upload's resume check of the server's file of `serverSize` bytes against the local file of
    // `localSize`: a server file longer than the local one differs; else CompareResumeCrc of its length.
    EResumeCheck CompareServerFile(const plib::TString& localPath, const plib::TString& remotePath, std::uint64_t localSize,
                                   std::uint64_t serverSize);
    // The remote file's size by "SIZE" (when the server lists the feature); all ones when the server
    // gives none. A download that ends short of it is a cut transfer, not a complete one.
    std::uint64_t RemoteFileSize(const plib::TString& remotePath);
    // The remote file's modification time by "MDTM" (when the server lists the feature: RFC 3659's
    // YYYYMMDDHHMMSS[.sss], in UTC); zero when the server gives none.
    FILETIME RemoteFileTime(const plib::TString& remotePath);
    // Sends one block of upload data in pieces of up to 64 KiB; `afterPiece` hears after each piece
    // how much of the block went so far. A piece that cannot be sent ends it with code 7 (not
    // reported: the upload reports its end).
    ErrorCode SendFileData(const unsigned char* bytes, std::size_t length, plib::CIpSocket& data,
                           const std::function<void(std::size_t)>& afterPiece);

    void SetDataConnectionMode(int mode) { m_DataConnectionMode = mode; }
    int GetDataConnectionMode() const { return m_DataConnectionMode; }
    const FeatureSet& GetFeatures() const { return m_Features; }
    const plib::CInetAddress& GetServerAddress() const { return m_ServerAddress; }

    // Forgets every cached feature set (tests).
    static void ClearFeaturesCache();

protected:
    // The final reply of a transfer (read whole), or "426 Connection lost"; `answered` tells whether
    // the server sent one. With `taking`, asked every 250 ms while the reply has not begun, the
    // reply time-out counts only while it answers false (the server takes in no data).
    plib::TString ReadTransferReply(bool* answered = nullptr, const std::function<bool()>& taking = {});
    // One sending of an upload from `offset` ("APPE"; "STOR" from the start when the offset is 0 or
    // "APPE" is refused) up to the server's final reply: code 4 when the server confirmed it, else
    // the failure, not reported. `done` follows the local bytes sent. `refused`: the server itself
    // refused the data it was sent (a final reply that is not positive, also one right after a
    // compressed upload's data connection broke), as against a failure of ours or of the network.
    // In text mode `forms` counts what was sent in the forms the server may keep.
    ErrorCode SendUpload(const plib::TString& localPath, const plib::TString& remotePath, std::uint64_t size,
                         std::uint64_t offset, bool checked, std::uint64_t& done, bool& refused, CTextUploadForms& forms);
    // One receiving of a download from `offset` ("REST" there, then "RETR"; "RETR" alone from the first
    // byte) up to the server's final reply: code 4 when the server confirmed it, else the failure, not
    // reported. `expected` is the server's size of the file (all ones when unknown); a resume that
    // brings more than it leaves after the offset fails and the local file goes back to its part.
    // `checked`: a checksum matched the local part. `done` follows the local file's length. In text
    // mode `forms` counts the data as received (CR LF) and as written (LF).
    ErrorCode ReceiveDownload(const plib::TString& localPath, const plib::TString& remotePath, std::uint64_t offset,
                              std::uint64_t expected, bool checked, std::uint64_t& done, CTextUploadForms& forms);
    enum class EStoredMeasure { Fits, LengthDiffers, ChecksumDiffers };
    // After a confirmed download of `done` bytes: whether it is the server's file. Measured by the
    // server's size (`expected`, asked before a binary transfer; a text's is asked now, in TYPE I),
    // else its "XCRC" of the whole file where it offers one (against the CRC-32 of either form of a
    // text; a reply's range "0 N" gives the file's length N), else the size its listing showed
    // (GetListedDownloadSize). Fewer bytes than that size, or other bytes of its length, fail (code
    // -1, naming what arrived; a text what was written) with `fetchAgain` set; more (a file that grew
    // while it was sent) or no measure at all complete unproven; otherwise code 4, and the proof
    // record learns what was measured. A text goes by CheckReceivedText; `undecided`: its line ends
    // leave its length unproven (a failure with `fetchAgain`). Where the server offers "XCRC", an
    // undecided text is first asked whether the server's file goes on past it
    // (ServerTextGoesOnPast): then it is a short copy, a failure with `fetchAgain` that is not
    // undecided.
    ErrorCode CheckReceivedDownload(const plib::TString& localPath, const plib::TString& remotePath,
                                    std::uint64_t expected, std::uint64_t done, const CTextUploadForms* text,
                                    bool& fetchAgain, bool& undecided);
    // A text download of `text` against the server's `length` (`measuredAfter`: its SIZE or the
    // checksum reply's range, asked after the transfer; else the size its listing showed before), no
    // shorter as received. Its length as written (LF line ends) proves it, unless the data ended in a
    // lone CR; with the listed size, a longer one is a file that grew (complete, unproven). Any other
    // lengths cannot tell: a checksum that matched either form already proved it; one that differs
    // where a whole file's could not (`otherBytes`) fails with `fetchAgain`; otherwise `undecided`.
    ErrorCode CheckReceivedText(const CTextUploadForms& text, std::uint64_t length, bool measuredAfter,
                                EStoredMeasure measure, bool checksumMissing, bool& fetchAgain, bool& undecided,
                                const std::function<ErrorCode()>& otherBytes);
    // Whether the server's file begins with the text that arrived (`text`, written to `localPath`)
    // and goes on past it, by its "XCRC" of that range: the written form (LF line ends, without a
    // last lone CR, which may be the first half of a cut CR LF) on a server that keeps LF, the
    // received form (CR LF) on one that keeps CR LF. Only the forms shorter than the server's
    // `length` (all ones: unknown) are asked. A whole text with mixed line ends never begins with
    // either: at its first CR LF the written form has its LF, and the received form is longer than
    // the file. Asked in TYPE I. False where the server gives no checksum.
    bool ServerTextGoesOnPast(const plib::TString& localPath, const plib::TString& remotePath,
                              const CTextUploadForms& text, std::uint64_t length);
    // Cuts a downloaded local file back to `length`, its part from before the transfer: the file the
    // download holds (m_HeldLocal), never another one at its name.
    void RestoreLocalPart(const plib::TString& localPath, std::uint64_t length);
    // CRC-32 of the first `count` bytes of the local file the download holds for `localPath`, else of
    // the file at that name (ComputeLocalFileCrc).
    std::uint32_t LocalFileCrc(const plib::TString& localPath, std::uint64_t count) const;
    // The download's descriptor of its local file: the caller's (LocalFileHolder), or one the client
    // opened itself on a file it found at the name. -1 when none is held yet. Closed when the
    // Download call ends (CHeldLocalScope in ftp_transfer.cpp).
    struct SHeldLocalFile {
        plib::TString path;
        int fd = -1;
        void Hold(const plib::TString& at, int descriptor);
        void Release();
    };
    // The bytes of a resume, until they are known to be the rest of the file: kept in a file of no
    // name beside the part (so that a kill leaves nothing of them and the part as it was), and only
    // then written after the part, on its held descriptor.
    struct SStagedRest {
        int fd = -1;
        std::uint64_t offset = 0;  // where they go in the part
        void Drop();
    };
    // Writes the staged rest into the held part at its offset; a failure is the local file's, and the
    // part goes back to its length before the transfer. Nothing staged: success.
    ErrorCode CommitStagedRest();
    // The staged rest of a resume that did not end proven (a lost connection): it is written after
    // the part unless its bytes begin as the part does (a server that ignored "REST" and sent the
    // file's start), which are dropped.
    void KeepOrDropStagedRest();
    // After a confirmed upload: whether the server holds what was sent. "SIZE" must give the local
    // length (where the server offers SIZE); with `withChecksum`, "XCRC" of the whole file must give
    // the local CRC-32 (where it offers XCRC). A text-mode upload (`text`, what it sent) is measured
    // in TYPE I against both forms a server may keep: with LF line ends and as sent (CR LF); TYPE A
    // is set again afterwards. A difference is code -1 naming what the server holds, with
    // `storedWrong` set; otherwise code 4, and the proof record learns what was measured.
    ErrorCode CheckStoredUpload(const plib::TString& localPath, const plib::TString& remotePath, std::uint64_t size,
                                const CTextUploadForms* text, bool withChecksum, bool& storedWrong);
    // One form in which the server may hold an upload: its length and its CRC-32 (asked for only
    // when the server's checksum is there to compare).
    struct CStoredForm {
        std::uint64_t length;
        std::function<std::uint32_t()> crc;
    };
    // The forms in which a transfer's file may be held: a text's (`text`, as counted on the data
    // connection) with LF line ends, then as it went (CR LF); otherwise the local file's `length`
    // bytes as they are, whose CRC-32 is read from `localPath` (the file a download holds there) when
    // first asked for.
    std::vector<CStoredForm> FileForms(const CTextUploadForms* text, const plib::TString& localPath,
                                       std::uint64_t length) const;
    // The server's "SIZE" (`held`, all ones when it gives none) against the forms' lengths, then,
    // with `withChecksum` and where the server offers it, its "XCRC" of the whole file (`remoteCrc`)
    // against the checksums of the forms whose length fits; `checksumMatched` when one matched,
    // `checksumMissing` when it was asked for and did not come (refused, none in the reply, or no
    // reply in time). Fits also when the server gave neither.
    EStoredMeasure MeasureStoredUpload(const plib::TString& remotePath, const std::vector<CStoredForm>& forms,
                                       bool withChecksum, std::uint64_t& held, std::uint32_t& remoteCrc,
                                       bool& checksumMatched, bool& checksumMissing);
    // The server's "XCRC" of the whole file (`remoteCrc`) against the forms' checksums: Fits with
    // `checksumMatched` when one matched, or with `checksumMissing` when none came; otherwise
    // ChecksumDiffers.
    // `rangeEnd` (optional) hears the length of the file that the server's reply gives as its range
    // (all ones when it gives none).
    EStoredMeasure CompareWholeFileCrc(const plib::TString& remotePath, const std::vector<const CStoredForm*>& forms,
                                       std::uint32_t& remoteCrc, bool& checksumMatched, bool& checksumMissing,
                                       std::uint64_t* rangeEnd = nullptr);
    // Runs `measure` (SIZE, XCRC) in TYPE I while the transfers are in text mode, and sets TYPE A
    // again after it: ProFTPD refuses SIZE in TYPE A, and a server may count its own line ends there.
    void MeasureInBinaryType(const std::function<void()>& measure);
    // The server's CRC-32 ("XCRC") of the remote file's first `end` bytes, or of the whole file when
    // `end` is all ones (`length`: how long the file is thought to be); false when it computes none, its
    // reply holds no checksum (a reply without a word of hexadecimal digits proves nothing, it is never
    // read as 0; the path and the range's numbers that a server repeats are not taken for one, and a
    // reply that leaves several possible checksums holds none), or the reply does not come in time
    // (the session is dropped then). The wait grows with the bytes to read: the reply
    // time-out and a second for every 32 MiB (ProFTPD reads about 256 MB a second). A reply that
    // begins with the server's own range ("250 0 300000 1A2B3C4D") gives its end in `rangeEnd`
    // (optional; all ones when the reply gives none): the length of the file the server measured.
    bool RemoteFileCrc(const plib::TString& remotePath, std::uint64_t end, std::uint32_t& crc, std::uint64_t length = 0,
                       std::uint64_t* rangeEnd = nullptr);
    // A progress report of an upload (code 6), when a handler is installed.
    void ReportUploadProgress(const plib::TString& localPath, const plib::TString& remotePath, std::uint64_t done,
                              std::uint64_t size);
    // Whether `reply` to a transfer command is one of the `opening` codes. A positive reply of any other
    // kind (a 2xx or 3xx) proves that no transfer took place: `reply` then becomes a failure that quotes
    // the server's line (OwnReply), so that it never maps to success.
    bool IsTransferOpened(plib::TString& reply, std::initializer_list<int> opening);
    // The passive way; `connected` tells whether the data connection stood before the command was sent.
    bool OpenPassive(plib::TString& reply, const plib::TString& command, const plib::TString& argument,
                     plib::CIpSocket& data, bool& connected);
    // The server's greeting, read whole within the reply time-out; false when it did not come,
    // and the session is dropped (a greeting that came late would answer the next command).
    bool ReadGreeting();
    // One reply line within the time-out, decoded (DecodeServerText) and logged as "Server> ". False
    // when none came.
    bool ReadReplyLine(DWORD timeoutMs, plib::TString& line, bool* heldNul = nullptr);
    // After the first line of a reply: reads the rest of a multi-line reply into m_LastReplyLines.
    // False when the reply stopped before its last line.
    bool ReadRestOfReply(const plib::TString& first);
    // The same, waiting up to `timeoutMs` for each line.
    bool ReadRestOfReply(const plib::TString& first, DWORD timeoutMs);
    // Ends this session for real: the control connection is closed, so that a reply the server sends
    // late is never read as the answer to a later command, and `loss` (code 7) is kept as the
    // session's end. From then on SendCommand sends nothing and answers LostSessionReply at once,
    // so what is left of an operation fails as after a lost connection and the reconnecting wrapper
    // goes on over a new one; the next Connect starts a new session. The first loss is kept.
    void DropSession(const ErrorCode& loss);
    // DropSession for a reply that cannot answer `command`, with a log line that says so.
    void DropOutOfStep(const plib::TString& command, const plib::TString& reply);
    // The reply line that stands for the dropped session's loss (OwnReply of it, "426 ...").
    plib::TString LostSessionReply();
    // The loss of a reply that did not come: the server's silence for `waitMs` (SilenceResult's
    // sentence with that wait) when the wait ran out, else the closed connection ("Connection lost").
    // Reads the thread's last error, which the caller cleared before the wait.
    ErrorCode NoReplyLoss(DWORD waitMs) const;
    // Logs "Client> " and the line, with the argument of PASS masked.
    void LogSentLine(const plib::TString& line);
    // False for a command or argument holding CR, LF or NUL, which is never sent.
    static bool CanBeSent(const plib::TString& text);

    // The result of a transfer that AbortOperation stopped is 5 "Cancelled", not the failure the stop
    // caused (a broken connection); any other result is returned as it is. Worker thread.
    ErrorCode CancelledIfAborted(const ErrorCode& result) const;
    // The last transfer call's `outcome` with the reason why its copy is not proven, where it is
    // complete and unproven (CCopyProof::ExplainUnproven); the reason goes to the log too.
    ErrorCode SayWhyUnproven(const ErrorCode& outcome);

    // Replaces the control connection (worker thread only). AbortOperation, on another thread, reads
    // it under the same lock, so it always stops a whole socket: the old one or the new one.
    void SetControl(std::shared_ptr<plib::CIpSocket> socket);

    // Read freely on the worker thread, written there only through SetControl.
    std::shared_ptr<plib::CIpSocket> m_Control;
    mutable std::mutex m_ControlLock;
    FeatureSet m_Features;
    int m_CompressionMode = CompressionNone;
    bool m_TextMode = false;
    plib::CByteDataSplitter m_Splitter{'\n'};
    std::atomic<int> m_DataConnectionMode{DataAuto};
    plib::CInetAddress m_ServerAddress;
    std::vector<plib::TString> m_LastReplyLines;
    // The command text (without the argument, as "REST 1000") whose reply SendCommand returned last:
    // of several joined by "|", the one refused, or the last.
    plib::TString m_LastCommand;
    // The session was dropped (DropSession), with this loss; cleared by Connect.
    bool m_SessionLost = false;
    ErrorCode m_SessionLoss;
    // The reply line this client made up for the current command, and its composed result (OwnReply).
    plib::TString m_OwnReplyLine;
    ErrorCode m_OwnReply;
    // The data connection of a running transfer, so that AbortOperation can shut it down.
    plib::CGuardedPtr<std::shared_ptr<plib::CIpSocket>> m_DataSocket;
    CCopyProof m_CopyProof;
    // The current Download's local file and its staged rest (see SHeldLocalFile, SStagedRest).
    SHeldLocalFile m_HeldLocal;
    SStagedRest m_StagedRest;
    // The server's size and time of the file the last Download fetched, the time of the file the last
    // Upload stored (GetTransferredFile).
    STransferredFile m_Transferred;
    // The folder whose listing the server left unanswered (IsListingUnanswered); written on the
    // worker thread.
    mutable std::mutex m_UnansweredLock;
    bool m_ListingUnanswered = false;
    plib::TString m_UnansweredFolder;
};

// The reply time-out in seconds that the result of a server's silence names (CFtpClient's
// SilenceResult: the time-out the client waited for); -1 for any other result.
int SilenceTimeoutSeconds(const ErrorCode& result);

// CRC-32 (zlib's crc32) of the first `count` bytes of a local file; 0 when it cannot be opened, the
// whole file's when it is shorter.
std::uint32_t ComputeLocalFileCrc(const plib::TString& localPath, std::uint64_t count);
// Code 0 when `localPath` is a regular file that this process can read, as an upload's source must be
// before anything reaches the server; otherwise code -1, "Could not read the local file: " and the
// system's reason (a folder: "[21] Is a directory"). Any thread; never blocks (a FIFO is not waited on).
ErrorCode CheckUploadSource(const plib::TString& localPath);
// A command line as it goes on the control connection, which is a Telnet connection: every byte FF
// (Telnet's IAC) is doubled, so that a name or password holding it reaches the server as it is
// (a server reads "FF FE" as a Telnet command and drops it with the byte after it).
std::string EscapeTelnetCommandBytes(const std::string& line);
// The upload compressor of a compression mode: zlib, bzip2, or a pass-through for any other value.
std::shared_ptr<plib::ICompressor> CreateCompressor(int mode);

}  // namespace Ftp
