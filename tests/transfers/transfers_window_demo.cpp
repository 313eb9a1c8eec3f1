// Shows the transfers window with real transfers against a throw-away ProFTPD, for looking at it
// as a user would (run under Xvfb and take a screenshot): a folder of five files held to 300 KB/s
// each, a loopback download at full speed (a .zip: no MODE Z), one paused download and one of a missing file.
// Arguments: the seconds until it ends (default 20) and the loopback file's size in MB (2000).
#include <QApplication>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "transfers/file_transfer_dialog.h"
#include "platform/broken_pipe.h"
#include "transfers_test_support.h"
#include "support/peers.h"
#include "support/server_records.h"
#include "support/temp_dir.h"
#include "transfer/clients/client_factory.h"
#include "transfer/options.h"

namespace {

using transferstest::Entry;
plib::TString W(const std::string& s) { return plib::TString::FromUtf8(s); }

CRegisteredFtpServer Record(const testsupport::CProftpdServer& server, const char* name)
{
    CRegisteredFtpServer record = testsupport::ProftpdRecord(server, name);
    record.Timeout = 10;
    return record;
}

void WriteSparse(const std::filesystem::path& path, std::uint64_t size)
{
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary).close();
    std::filesystem::resize_file(path, size);
    std::filesystem::permissions(path, std::filesystem::perms::all);
}

}  // namespace

int main(int argc, char** argv)
{
    IgnoreBrokenPipeSignal();
    QApplication app(argc, argv);
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 20;
    const std::uint64_t bigSize = (argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 2000) << 20;

    testsupport::SProftpdOptions slowOptions;
    slowOptions.serverLines = {"TransferRate RETR 300"};
    testsupport::CProftpdServer slow, fast;
    if (!slow.Start(slowOptions) || !fast.Start()) {
        std::fprintf(stderr, "ProFTPD: %s%s\n", slow.Error().c_str(), fast.Error().c_str());
        return 1;
    }
    testsupport::CTempDir dir("corvane-transfers-demo");
    for (int i = 0; i < 5; ++i) WriteSparse(slow.RootDir() / "photos" / ("IMG_" + std::to_string(4410 + i) + ".jpg"), 40u << 20);
    WriteSparse(fast.RootDir() / "images" / "backup-2026.zip", bigSize);
    WriteSparse(slow.RootDir() / "later.tar.gz", 5u << 20);

    CFileTransferDialog window;
    window.setWindowTitle("Transfers");
    window.resize(1100, 330);
    window.move(0, 0);
    window.show();
    // After the window: its options page loads the stored options.
    TransferOptions options = ReadTransferOptions();
    options.SimultaneousTransferLimit = 8;
    options.SimultaneousTransferLimitPerServer = 6;
    WriteTransferOptions(options);

    const CRegisteredFtpServer photos = Record(slow, "Photo archive"), mirror = Record(fast, "Local mirror");
    auto local = [&](const std::string& relative) { return W((dir.Path() / relative).string()); };
    auto folder = window.AddTransfers(nullptr, photos, Entry("/photos", 0, true), local("photos"), false, {}, false);
    for (int i = 0; i < 5; ++i) {
        const std::string name = "IMG_" + std::to_string(4410 + i) + ".jpg";
        window.AddTransfers(folder, photos, Entry("/photos/" + name, 40u << 20), local("photos/" + name), false, {}, false);
    }
    window.AddTransfers(nullptr, mirror, Entry("/images/backup-2026.zip", bigSize), local("backup-2026.zip"), false, {}, false);
    auto paused = window.AddTransfers(nullptr, photos, Entry("/later.tar.gz", 5u << 20), local("later.tar.gz"), false, {}, false);
    paused->Pause(false, false);
    window.AddTransfers(nullptr, photos, Entry("/missing/report.pdf", 123456), local("report.pdf"), false, {}, false);

    QTimer::singleShot(1500, [&] {
        window.GetGrid()->ItemExpand(window.GetTransferRow(*folder), true);
        window.GetGrid()->m_onItemExpanded(window.GetTransferRow(*folder));
    });
    QTimer::singleShot(seconds * 1000, [&] { app.quit(); });
    const int result = app.exec();
    window.OnDestroy();
    return result;
}
