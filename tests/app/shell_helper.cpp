// A stand-in of the client's shell for the tests, run as a private copy (shell_program.h):
//   register [feed=<base>] [/install] [/uninstall]   RegisterWithUpdater; prints "register: acted=0|1"
//   skins <action>...   each action "apply" (ApplySavedSkin) or "save=<name>" (SaveSelectedSkin,
//                       '_' standing for a blank), then prints "skin: entry=... style=... window=#rrggbb
//                       sheet=0|1 same-style=0|1 same-palette=0|1 stored=..." ('_' for blanks)
//   launch visible|silent   LaunchUpdater while a 100 ms timer runs; prints "launch: elapsed=<ms>
//                           longest-tick=<ms> ticks=<n> busy=<busy-cursor count afterwards>"
// Its data folder is the client's, so the registry store is the client's too.
#include "app/skins.h"
#include "app/updater_launch.h"

#include "base/data_folder.h"
#include "base/registry.h"
#include "base/sync.h"
#include "platform/broken_pipe.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <QPalette>
#include <QStyle>

#include <algorithm>
#include <cstdio>
#include <string>

namespace {

std::string Words(const plib::TString& text)
{
    std::string bytes = text.ToUtf8();
    for (char& c : bytes)
        if (c == ' ')
            c = '_';
    return bytes;
}

plib::TString FromWords(std::string words)
{
    for (char& c : words)
        if (c == '_')
            c = ' ';
    return plib::TString::FromUtf8(words);
}

int Register(int argc, char** argv)
{
    plib::TString feed = GetUpdateFeedBase();
    for (int i = 2; i < argc; ++i)
        if (std::string(argv[i]).rfind("feed=", 0) == 0)
            feed = plib::TString::FromUtf8(argv[i] + 5);
    const bool acted = RegisterWithUpdater(plib::TString(kUpdaterApplicationName), feed);
    std::printf("register: acted=%d\n", acted ? 1 : 0);
    return 0;
}

int Skins(int argc, char** argv)
{
    QApplication application(argc, argv);
    for (int i = 2; i < argc; ++i) {
        const std::string action = argv[i];
        const QStyle* styleBefore = QApplication::style();
        const QPalette paletteBefore = QApplication::palette();
        const CSkinInfo* entry = nullptr;
        if (action == "apply") {
            entry = ApplySavedSkin();
        } else if (action.rfind("save=", 0) == 0) {
            const plib::TString name = FromWords(action.substr(5));
            for (const CSkinInfo& skin : GetSupportedSkins())
                if (skin.Name == name)
                    entry = &skin;
            if (!entry)
                return 2;
            SaveSelectedSkin(*entry);
        } else {
            return 2;
        }
        const plib::TString stored
            = plib::Registry::GetString(kSkinRegistryKey, kSelectedSkinValue, plib::TString(L"(none)"));
        std::printf("skin: entry=%s style=%s window=%s sheet=%d same-style=%d same-palette=%d stored=%s\n",
                    Words(entry->Name).c_str(), QApplication::style()->name().toUtf8().constData(),
                    QApplication::palette().color(QPalette::Window).name().toUtf8().constData(),
                    qApp->styleSheet().isEmpty() ? 0 : 1, QApplication::style() == styleBefore ? 1 : 0,
                    QApplication::palette() == paletteBefore ? 1 : 0, Words(stored).c_str());
    }
    return 0;
}

// The longest time between two ticks of the timer (the start and the end of the launch count as
// ticks) tells whether the event loop kept running.
int Launch(int argc, char** argv)
{
    QApplication application(argc, argv);
    const bool silent = argc > 2 && std::string(argv[2]) == "silent";
    QElapsedTimer clock;
    qint64 lastTick = 0;
    qint64 longest = 0;
    int ticks = 0;
    QTimer timer;
    timer.setInterval(100);
    QObject::connect(&timer, &QTimer::timeout, [&] {
        const qint64 now = clock.elapsed();
        longest = std::max(longest, now - lastTick);
        lastTick = now;
        ++ticks;
    });
    timer.start();
    clock.start();
    LaunchUpdater(silent);
    const qint64 elapsed = clock.elapsed();
    longest = std::max(longest, elapsed - lastTick);
    std::printf("launch: elapsed=%lld longest-tick=%lld ticks=%d busy=%d\n", static_cast<long long>(elapsed),
                static_cast<long long>(longest), ticks, plib::GetBusyCursorCount()->load());
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    IgnoreBrokenPipeSignal();
    plib::GetDataFolderProgramName() = plib::TString(L"CorvaneClient");
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "register")
        return Register(argc, argv);
    if (mode == "skins")
        return Skins(argc, argv);
    if (mode == "launch")
        return Launch(argc, argv);
    std::fprintf(stderr, "usage: %s register|skins|launch ...\n", argv[0]);
    return 2;
}
