// corvane-probe: drives the engine from a shell (a developer tool, not part of the product).
//
//   corvane-probe [options] URL OPERATION [ARGS]
//
// URL: file:///, ftp://user@host:port/, ftpsx://... (explicit TLS), ftpsi://... (implicit TLS),
// sftp://... The password comes from the environment variable CORVANE_PASSWORD; a URL without a user
// name logs in as "anonymous" with the client's anonymous password, as quick connect does.
// OPERATION: list [PATH] | get REMOTE LOCAL | put LOCAL REMOTE | mkdir PATH | rmdir PATH | rm PATH |
//            mv OLD NEW | pwd | quote "COMMAND"
// Options: --log (the client's and the application's log lines), --passive, --active, --mode-z, --timeout SECONDS, --trust,
// --text (get and put in text mode, "TYPE A": CR LF line ends on the wire, LF in the local file)
// Each connection attempt prints "connecting to HOST:PORT" to standard error.
// The last line printed is "result: CODE TEXT"; the exit code is 0 when the code counts as not failed.
// A get or put that did not fail but whose copy nothing proved reads "Received, not proven" or "Sent,
// not proven" (with the client's reason) as TEXT, as the Transfers window's row does.
// An operation cut by a lost connection is repeated after each reconnection while the reconnection
// budget (ReconnectRetryCount of the general options) lasts; then it ends with code 7 and the text of
// the last loss.
#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <ctime>
#include <iostream>
#include <string>
#include <vector>

#include "base/data_folder.h"
#include "base/file_utils.h"
#include "base/logger.h"
#include "base/sync.h"
#include "platform/broken_pipe.h"
#include "transfer/ftp_client.h"
#include "transfer/options.h"
#include "tools/probe/probe_clients.h"
#include "tools/probe/probe_url.h"

namespace {

const char* kUsage =
    "usage: corvane-probe [--log] [--passive|--active] [--mode-z] [--text] [--timeout SECONDS] [--trust] URL OPERATION [ARGS]\n"
    "  URL        file:///  ftp://user@host:port/  ftpsx://...  ftpsi://...  sftp://...\n"
    "  OPERATION  list [PATH] | get REMOTE LOCAL | put LOCAL REMOTE | mkdir PATH | rmdir PATH | rm PATH |\n"
    "             mv OLD NEW | pwd | quote \"COMMAND\"\n"
    "  The password is read from the environment variable CORVANE_PASSWORD; a URL without a user name\n"
    "  logs in as anonymous.\n";

// Connection log lines to standard error.
class CStderrWriter : public plib::ILogEntryWriter
{
public:
    CStderrWriter() : plib::ILogEntryWriter(0) {}
    void Write(const plib::CLogEntry& entry) override
    {
        std::fprintf(stderr, "%s\n", entry.Text.ToUtf8().c_str());
    }
};

// Prints each connection attempt (the first and every reconnection).
class CProbeHandler : public Ftp::IClientHandler
{
public:
    void OnConnect(Ftp::ErrorCode result, const plib::CInetAddress& address, const plib::TString&, const plib::TString&) override
    {
        if (result.code == Ftp::kInProgress)
            std::fprintf(stderr, "connecting to %s\n", address.ToString().ToUtf8().c_str());
    }
    // A TLS certificate that failed verification: accepted once with --trust, refused otherwise.
    plib::ETrustAnswer OnCertificateTrust(const plib::SCertificateQuestion& question) override
    {
        std::string reasons;
        for (const auto& reason : question.reasons) reasons += (reasons.empty() ? "" : ", ") + reason.ToUtf8();
        std::fprintf(stderr, "certificate of %s:%d (%s): %s; %s\n", question.host.ToUtf8().c_str(), question.port,
                     question.fingerprint.ToUtf8().c_str(), reasons.c_str(), trust ? "accepted once (--trust)" : "refused");
        return trust ? plib::ETrustAnswer::AcceptOnce : plib::ETrustAnswer::Refuse;
    }
    // An SSH host key not in the known-hosts file: accepted once with --trust, refused otherwise.
    plib::ETrustAnswer OnHostKeyTrust(const plib::TString& host, int port, const plib::TString& algorithm,
                                      const plib::TString& fingerprint) override
    {
        std::fprintf(stderr, "host key of %s:%d (%s %s): %s\n", host.ToUtf8().c_str(), port, algorithm.ToUtf8().c_str(),
                     fingerprint.ToUtf8().c_str(), trust ? "accepted once (--trust)" : "refused");
        return trust ? plib::ETrustAnswer::AcceptOnce : plib::ETrustAnswer::Refuse;
    }
    bool trust = false;
};

std::string FormatEntry(const WIN32_FIND_DATAW& entry)
{
    char type = IsDirectoryEntry(entry) ? 'd' : 'f';
    SYSTEMTIME st{};
    char when[32] = "0000-00-00 00:00";
    if (FileTimeToUInt64(entry.ftLastWriteTime) != 0 && FileTimeToSystemTime(&entry.ftLastWriteTime, &st))
        std::snprintf(when, sizeof when, "%04u-%02u-%02u %02u:%02u", st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute);
    return std::string(1, type) + " " + std::to_string(GetFindDataSize(entry)) + " " + when + " " +
           plib::TString(entry.cFileName).ToUtf8();
}

// `unproven`: the result is a transfer that did not fail but whose copy nothing proved; its line
// says so, as the Transfers window's row does, with the client's reason where it gave one.
int Finish(const Ftp::ErrorCode& result, const char* unproven = nullptr)
{
    plib::TString text = result.GetText(true);
    if (unproven && text.Find(L"not proven") < 0)
        text = plib::TString::FromUtf8(unproven) + (Ftp::IsComposedText(result) ? L": " + text : plib::TString());
    std::printf("result: %d %s\n", result.code, text.ToUtf8().c_str());
    return Ftp::IsErrorCodeSuccess(result) ? 0 : 1;
}

int Fail(const std::string& text)
{
    std::fprintf(stderr, "corvane-probe: %s\n%s", text.c_str(), kUsage);
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    IgnoreBrokenPipeSignal();
    plib::GetDataFolderProgramName() = L"CorvaneClient";
    probe::CProbeOptions options;
    std::vector<std::string> words;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--log") options.log = true;
        else if (arg == "--passive") options.passive = true;
        else if (arg == "--active") options.active = true;
        else if (arg == "--mode-z") options.modeZ = true;
        else if (arg == "--text") options.text = true;
        else if (arg == "--trust") options.trust = true;
        else if (arg == "--timeout" && i + 1 < argc) options.timeoutSeconds = std::atoi(argv[++i]);
        else if (arg == "--help" || arg == "-h") {
            std::printf("%s", kUsage);
            return 0;
        } else if (arg.rfind("--", 0) == 0) return Fail("unknown option " + arg);
        else words.push_back(arg);
    }
    if (words.size() < 2) return Fail("a URL and an operation are needed");
    if (options.timeoutSeconds <= 0) return Fail("--timeout needs a positive number of seconds");

    std::string error;
    auto url = probe::ParseProbeUrl(words[0], error);
    if (!url) return Fail(error);
    const char* password = std::getenv("CORVANE_PASSWORD");
    CRegisteredFtpServer server = probe::MakeProbeServer(*url, options, plib::TString::FromUtf8(password ? password : ""));
    std::shared_ptr<Ftp::CClientEx> client = probe::MakeProbeClient(server);
    if (options.log) {
        // The client's lines, and the application's (its sockets among them).
        auto writer = std::make_shared<CStderrWriter>();
        client->GetLogger()->SetWriter(writer);
        GetApplicationLogger()->SetWriter(writer);
    }
    auto handler = std::make_shared<CProbeHandler>();
    handler->trust = options.trust;
    client->SetHandler(handler);
    // Like the transfer queue: an upload's client gets the transfer options' send-buffer size (from
    // the data folder's "TransferOptions.xml" when there is one).
    if (words[1] == "put") {
        if (PathExists(GetTransferOptionsPath())) LoadTransferOptions();
        client->SetSendBufferSize(static_cast<int>(std::min<std::uint32_t>(ReadTransferOptions().SendBufferSize, INT_MAX)));
    }

    Ftp::ErrorCode connected =
        client->Connect(plib::ParseInetAddress(server.Address, 0), server.UserName, server.Password);
    if (!Ftp::IsErrorCodeSuccess(connected)) return Finish(connected);
    if (options.modeZ) {
        Ftp::ErrorCode compressed = client->SetCompressionMode(Ftp::CFtpClient::CompressionZlib);
        if (!Ftp::IsErrorCodeSuccess(compressed)) return Finish(compressed);
    }
    const std::string& op = words[1];
    auto arg = [&](std::size_t index) { return plib::TString::FromUtf8(index < words.size() ? words[index] : std::string()); };
    auto need = [&](std::size_t count) { return words.size() == count + 2; };
    Ftp::ErrorCode result(L"unknown operation", Ftp::kError);
    // Like a pane: when a reconnection ended the operation (its result is then the loss that cut
    // it), the request is made again on the new connection.
    // The wrapper shares its budget among the repeats and ends the chain with the last loss; the
    // option counts reconnections here, so the probe's wrapper gets one run more than it.
    client->SetReconnectBudget(std::max(client->GetReconnectBudget(), 0) + 1);
    for (;;) {
    const unsigned reconnectionsBefore = client->GetReconnectionCount();
    const unsigned cutBefore = client->GetCutCallCount();
    const auto cut = [&] { return client->GetCutCallCount() != cutBefore; };
    if (op == "list" && words.size() <= 3) {
        std::vector<WIN32_FIND_DATAW> entries;
        result = client->ListFiles(words.size() == 3 ? arg(2) : plib::TString::FromUtf8(url->path), entries);
        for (const auto& entry : entries) std::printf("%s\n", FormatEntry(entry).c_str());
    } else if ((op == "get" || op == "put") && need(2)) {
        // A new session after a reconnection starts in binary mode: text mode is asked for each time.
        result = options.text ? client->SetTransferType(true) : Ftp::ErrorCode();
        if (!Ftp::IsErrorCodeSuccess(result) && !cut()) break;
        if (client->GetReconnectionCount() == reconnectionsBefore) {
            result = op == "get" ? client->Download(arg(3), arg(2)) : client->Upload(arg(2), arg(3), 0);
        }
    } else if (op == "mkdir" && need(1)) {
        result = client->CreateDirectory(arg(2));
    } else if (op == "rmdir" && need(1)) {
        result = client->RemoveDirectory(arg(2));
    } else if (op == "rm" && need(1)) {
        result = client->DeleteFile(arg(2));
    } else if (op == "mv" && need(2)) {
        result = client->Rename(arg(2), arg(3));
    } else if (op == "pwd" && need(0)) {
        plib::TString path;
        result = client->GetCurrentDirectory(path);
        if (Ftp::IsErrorCodeSuccess(result)) std::printf("%s\n", path.ToUtf8().c_str());
    } else if (op == "quote" && need(1)) {
        result = client->ExecuteCommand(arg(2));
    } else {
        return Fail("unknown operation or wrong number of arguments: " + op);
    }
    // No reconnection: the operation's own result (the final loss included). A failed
    // reconnection, or a loss after which the client gave up: that failure.
    if (client->GetReconnectionCount() == reconnectionsBefore || (!Ftp::IsErrorCodeSuccess(result) && !cut())) break;
    std::fprintf(stderr, "corvane-probe: reconnected, repeating %s\n", op.c_str());
    }
    const bool transfer = op == "get" || op == "put";
    const bool done = result.code == Ftp::kComplete || result.code == Ftp::kTransferComplete;
    if (transfer && done && !client->IsLastTransferProven())
        return Finish(result, op == "get" ? "Received, not proven" : "Sent, not proven");
    return Finish(result);
}
