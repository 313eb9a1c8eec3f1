// Shows the transfers window with copies that nothing proved, against throw-away scripted FTP peers
// (tests/queue/replies_peer.h), for looking at it as a user would (run under Xvfb and take a
// screenshot): an upload whose store's final reply comes after the client has given up on it, a
// download of a file that grows while it is sent, a folder holding such a download, a folder of
// three files of which one is paused, and a download that the server's size proves.
// Arguments: the language (ENU, RUS or UKR; default ENU) and the seconds until it ends (default 30).
#include <QApplication>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "../queue/replies_peer.h"
#include "../transfer/ftp_test_support.h"
#include "language/client_resources.h"
#include "language/translation.h"
#include "platform/broken_pipe.h"
#include "support/server_records.h"
#include "support/temp_dir.h"
#include "support/test_data.h"
#include "transfers/file_transfer_dialog.h"
#include "transfers_test_support.h"
#include "transfer/options.h"

namespace {

using transferstest::Entry;
plib::TString W(const std::string& s) { return plib::TString::FromUtf8(s); }

// A scripted peer with its store and command log.
struct SPeer {
    explicit SPeer(const std::string& late)
        : peer(repliestest::RepliesPeerScript(store.Path().string(), (logs.Path() / "commands").string(), late), true)
    {
    }
    CRegisteredFtpServer Record(const char* name) const
    {
        CRegisteredFtpServer record = testsupport::LoopbackRecord(name, peer.Port(), Ftp::PlainFtpText(), {"u", "p"});
        record.DataConnectionMode = L"Passive";
        record.Timeout = 4;
        return record;
    }
    testsupport::CTempDir store{"corvane-proof-demo-store"};
    testsupport::CTempDir logs{"corvane-proof-demo-log"};
    ftptest::CScriptedPeer peer;
};

}  // namespace

int main(int argc, char** argv)
{
    IgnoreBrokenPipeSignal();
    const std::string language = argc > 1 ? argv[1] : "ENU";
    RegisterClientResources();
    GetCurrentLanguage() = W(language);
    Localization::SetTranslationTables(Localization::GetClientTranslationTables());
    QApplication app(argc, argv);
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 30;

    SPeer late("STOR 1 226"), plain("");
    testsupport::CTempDir dir("corvane-proof-demo");
    const std::string content = testsupport::PatternBytes(3 << 20, 7);
    for (const char* name : {"growing-build.log", "plain-setup.zip", "growing-app.log", "plain-notes.zip", "plain-a.bin",
                             "plain-b.bin", "plain-c.bin"})
        plain.store.WriteFile(name, content);
    dir.WriteFile("report.pdf", content);

    CFileTransferDialog window;
    window.setWindowTitle("Transfers");
    window.resize(1100, 330);
    window.move(0, 0);
    window.show();
    TransferOptions options = ReadTransferOptions();
    options.SimultaneousTransferLimit = 8;
    options.SimultaneousTransferLimitPerServer = 8;
    WriteTransferOptions(options);

    const CRegisteredFtpServer slow = late.Record("Late replies"), server = plain.Record("Scripted");
    auto local = [&](const std::string& relative) { return W((dir.Path() / relative).string()); };
    window.AddTransfers(nullptr, slow, Entry((dir.Path() / "report.pdf").string(), content.size()), W("/report.pdf"), true,
                        {}, false);
    window.AddTransfers(nullptr, server, Entry("/growing-build.log", content.size()), local("build.log"), false, {}, false);
    window.AddTransfers(nullptr, server, Entry("/plain-setup.zip", content.size()), local("setup.zip"), false, {}, false);
    auto logs = window.AddTransfers(nullptr, server, Entry("/logs", 0, true), local("logs"), false, {}, false);
    window.AddTransfers(logs, server, Entry("/logs/growing-app.log", content.size()), local("logs/app.log"), false, {},
                        false);
    window.AddTransfers(logs, server, Entry("/logs/plain-notes.zip", content.size()), local("logs/notes.zip"), false, {},
                        false);
    auto three = window.AddTransfers(nullptr, server, Entry("/three", 0, true), local("three"), false, {}, false);
    for (const char* name : {"plain-a.bin", "plain-b.bin", "plain-c.bin"}) {
        auto entry = window.AddTransfers(three, server, Entry(std::string("/three/") + name, content.size()),
                                         local(std::string("three/") + name), false, {}, false);
        if (std::string(name) == "plain-a.bin") entry->Pause(false, false);
    }

    QTimer::singleShot(1500, [&] {
        for (const auto& folder : {logs, three}) {
            window.GetGrid()->ItemExpand(window.GetTransferRow(*folder), true);
            window.GetGrid()->m_onItemExpanded(window.GetTransferRow(*folder));
        }
    });
    QTimer::singleShot(seconds * 1000, [&] { app.quit(); });
    const int result = app.exec();
    window.OnDestroy();
    return result;
}
