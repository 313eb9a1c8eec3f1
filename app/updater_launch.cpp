// The client's side of the updater (see updater_launch.h).
#include "app/updater_launch.h"

#include "uikit/busy_cursor.h"
#include "language/program_folder.h"
#include "base/command_line.h"
#include "base/file_utils.h"
#include "base/logger.h"
#include "base/message_channel.h"
#include "base/persisted_collection.h"
#include "base/process.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#ifndef CORVANE_UPDATE_FEED_BASE
#error "the build sets CORVANE_UPDATE_FEED_BASE"
#endif
#ifndef CORVANE_UPDATER_INSTALL_PATH
#error "the build sets CORVANE_UPDATER_INSTALL_PATH"
#endif

namespace {

// The wait polls every 50 ms for up to 15 s in all, then keeps the loop running 1 s longer; with
// no updater answering, the wait is 15 s plus up to one poll plus 1 s, about 16 s.
constexpr int kPollMilliseconds = 50;
constexpr qint64 kPollForMilliseconds = 15000;
constexpr int kAfterwardsMilliseconds = 1000;
constexpr DWORD kPingMilliseconds = 100;

// Runs the event loop under the busy cursor until the updater answers (or 15 s have passed),
// then 1 s more.
void WaitForUpdater()
{
    // The nested event loop below can run a second visible launch; this flag makes that launch
    // return at once instead of stacking a second wait inside the first.
    static bool waiting = false;
    if (waiting)
        return;
    waiting = true;
    CBusyCursor busy;
    QEventLoop loop;
    QElapsedTimer clock;
    clock.start();
    QTimer poll;
    poll.setInterval(kPollMilliseconds);
    // Each tick returns early while under 15 s and the updater does not answer. Once either holds,
    // it ends the polling and quits 1 s later. For example, an updater that answers at 2.3 s is
    // seen at the next tick, about 2.35 s, and the loop quits near 3.35 s.
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (clock.elapsed() < kPollForMilliseconds && !IsUpdaterRunning())
            return;
        // Stopping the timer matters: after 15 s the condition stays true, so every later tick
        // would schedule another quit.
        poll.stop();
        QTimer::singleShot(kAfterwardsMilliseconds, &loop, &QEventLoop::quit);
    });
    poll.start();
    loop.exec();
    // Cleared only after the loop has returned, so a later visible launch waits again.
    waiting = false;
}

} // namespace

const wchar_t* const kUpdaterApplicationName = L"Corvane Client";

plib::TString GetUpdateFeedBase()
{
    return plib::TString::FromUtf8(CORVANE_UPDATE_FEED_BASE);
}

bool RegisterWithUpdater(const plib::TString& appName, const plib::TString& feedBase)
{
    return RegisterWithUpdater(appName, feedBase, plib::GetCommandLineArguments());
}

bool RegisterWithUpdater(const plib::TString& appName, const plib::TString& feedBase,
                         const std::vector<plib::TString>& arguments, bool* written)
{
    // Starts as true, so callers see true after "/uninstall" or when no switch is given.
    if (written)
        *written = true;
    // "/install" is checked first; when both switches are present, "/uninstall" is not acted on.
    if (plib::HasCommandLineSwitch(plib::TString(L"install"), arguments)) {
        CSkyliftConfigEntry entry;
        entry.AppName = appName;
        entry.ExeName = plib::GetModulePath();
        entry.RSSUrl = feedBase + plib::TString(L".rss");
        const bool saved = entry.Save();
        if (written)
            *written = saved;
        // Returns true even when the save failed; that failure reaches the caller only through
        // `written`.
        return true;
    }
    if (plib::HasCommandLineSwitch(plib::TString(L"uninstall"), arguments)) {
        CSkyliftConfigEntry::Remove(appName);
        return true;
    }
    return false;
}

std::vector<plib::TString> GetUpdaterProgramPaths()
{
    return {plib::TString::FromUtf8(CORVANE_UPDATER_INSTALL_PATH), GetProgramFolder() + plib::TString(L"Skylift")};
}

void LaunchUpdater(bool silent)
{
    std::vector<plib::TString> arguments;
    if (silent)
        arguments.emplace_back(L"/silent");
    bool started = false;
    // The paths are tried in order and the first successful start ends the search.
    for (const plib::TString& path : GetUpdaterProgramPaths()) {
        if (plib::StartProgram(path, arguments)) {
            started = true;
            break;
        }
    }
    if (!started)
        plib::GetApplicationLogger()->Write(3, plib::TString(L"The updater could not be started: ") + plib::GetErrorText());
    if (!silent)
        WaitForUpdater();
}

bool IsUpdaterRunning()
{
    // Zero means no such process, so the ping is skipped.
    const DWORD process = plib::FindOtherInstanceProcess(plib::TString(L"Skylift"));
    if (process == 0)
        return false;
    plib::CChannelMessage ping;
    ping.Verb = plib::ChannelVerb::Ping;
    // Only an Ok reply counts; a timeout or any other reply gives false.
    return plib::SendChannelMessage(process, ping, kPingMilliseconds) == plib::ChannelReply::Ok;
}
