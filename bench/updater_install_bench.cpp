// The updater window during a large download: a 200 MB signed installer over loopback from the
// updater tests' fixture server, installed through the window (offscreen) as the user would.
// Measures how often the window's progress changed per second of download and the longest time
// the GUI thread's event loop went without running a 10 ms timer (its longest stall), from
// "Update" to the end of the re-check.
//
// Usage: corvane_bench_updater_install [megabytes]   (default 200)
#include "platform/broken_pipe.h"
#include "support/stand_in.h"
#include "update_fixture.h"
#include "base/test_answers.h"
#include "updater/program/skylift_dialog.h"
#include "updater/program/skylift_resources.h"
#include "updater/update_signature.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QTimer>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
    IgnoreBrokenPipeSignal();
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    const std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200;
    QApplication application(argc, argv);
    RegisterSkyliftResources();

    testsupport::CIsolatedHome home;
    ::setenv("TMPDIR", (home.Path() / "tmp").c_str(), 1);
    std::filesystem::create_directories(home.Path() / "tmp");
    updatertest::CHttpFixtureServer server;
    if (!server.IsRunning()) {
        std::fprintf(stderr, "fixture server: %s\n", server.Error().c_str());
        return 1;
    }
    updatertest::CUpdateScene scene(home.Path(), server);
    if (!scene.Maker().IsReady()) {
        std::fprintf(stderr, "%s\n", scene.Maker().Error().c_str());
        return 1;
    }
    const std::filesystem::path exe = scene.InstallProgram("Large");
    const std::string link = scene.PublishInstaller("large.run", scene.Installer({"Large"}), "Large", "/static/", megabytes << 20);
    CSkyliftConfigEntry entry;
    entry.AppName = L"Large";
    entry.ExeName = plib::TString(exe.c_str());
    entry.RSSUrl = plib::TString::FromUtf8(scene.PublishFeed("large.rss", "Large", link));
    plib::SetTestAnswerFunction([](const plib::CTestQuestion& question) -> std::optional<plib::TString> {
        return plib::TString(question.Kind == L"agreement" ? L"accept" : L"1");
    });

    CSkyliftDialog::CSettings settings;
    settings.GetEntries = [entry] { return std::vector<CSkyliftConfigEntry>{entry}; };
    settings.Run.Key = ReadUpdateKey(plib::TString(scene.Maker().PublicKeyPath().c_str()));
    CSkyliftDialog dialog(settings);
    dialog.Create();
    dialog.show();
    const auto runEvents = [](auto predicate) {
        while (!predicate())
            QApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    };
    dialog.CheckForUpdates();
    runEvents([&] { return dialog.IsIdle(); });

    QElapsedTimer clock;
    qint64 lastTick = 0;
    qint64 longestStall = 0;
    QTimer ticker;
    ticker.setInterval(10);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        const qint64 now = clock.elapsed();
        longestStall = std::max(longestStall, now - lastTick);
        lastTick = now;
    });
    qint64 firstProgress = -1;
    qint64 lastProgress = -1;
    int progressAtFirst = 0;
    qint64 installing = -1;
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        const int count = dialog.GetProgressUpdateCount();
        if (count > progressAtFirst && firstProgress < 0) {
            firstProgress = clock.elapsed();
            progressAtFirst = count;
        }
        if (count > progressAtFirst) {
            lastProgress = clock.elapsed();
            progressAtFirst = count;
        }
        if (installing < 0 && dialog.GetStatusText()->text().startsWith("Installing"))
            installing = clock.elapsed();
    });
    bool finished = false;
    QObject::connect(&dialog, &CSkyliftDialog::RunFinished, [&] { finished = true; });

    const int updatesBefore = dialog.GetProgressUpdateCount();
    clock.start();
    ticker.start();
    dialog.OnOK();
    runEvents([&] { return finished && dialog.IsIdle(); });
    const qint64 total = clock.elapsed();
    ticker.stop();

    const int updates = dialog.GetProgressUpdateCount() - updatesBefore;
    // From the first progress change to the last one: the download as the window showed it.
    const double downloadSeconds = lastProgress > firstProgress ? (lastProgress - firstProgress) / 1000.0 : 0;
    std::printf("installer: %zu MB; installed version afterwards %s\n", megabytes,
                plib::CVersionInfo::Load(entry.ExeName).ToString().ToUtf8().c_str());
    // The first change is the reset at the download's start; the rate counts the changes after it.
    std::printf("download shown for %.2f s (%.1f MB/s); progress changes: %d, %.1f per second after the first\n", downloadSeconds,
                downloadSeconds > 0 ? static_cast<double>(megabytes) / downloadSeconds : 0.0, updates,
                downloadSeconds > 0 ? (updates - 1) / downloadSeconds : 0.0);
    std::printf("last progress to \"Installing\" (signature check, close): %.2f s\n",
                installing > lastProgress ? (installing - lastProgress) / 1000.0 : 0.0);
    std::printf("Update to the end of the re-check: %.2f s; longest event-loop stall: %lld ms\n", total / 1000.0,
                static_cast<long long>(longestStall));
    plib::SetTestAnswerFunction({});
    return 0;
}
