// The queued transfers kept by the main window's layout file: written when the window closes and,
// a few seconds after each change, while it runs; read back when the next window is made. No
// transfer runs: the stored options allow none.
#include "app/main_frame.h"
#include "app/ui_layout.h"
#include "queue/file_transfer.h"
#include "queue/transfer_list.h"
#include "queue/transfer_row_lock.h"
#include "base/file_utils.h"
#include "transfers/file_transfer_dialog.h"
#include "transfer/options.h"
#include "uikit/gui_thread_call.h"
#include "uikit/progress_dialog.h"
#include "platform/last_error.h"

#include "main_frame_fixture.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_data.h"

#include <QApplication>
#include <QLabel>
#include <QTimer>

#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <thread>

namespace {

// The bytes this thread has read so far (the kernel's count of its reads).
std::size_t ThreadReadBytes()
{
    std::ifstream io("/proc/thread-self/io");
    std::string name;
    std::size_t value = 0;
    while (io >> name >> value)
        if (name == "rchar:") return value;
    return 0;
}

using Job = std::shared_ptr<CFileTransfer>;

CRegisteredFtpServer Server(int index)
{
    CRegisteredFtpServer server;
    server.Name = plib::TString(L"server ") + plib::TString(std::to_wstring(index % 3));
    server.Address = L"127.0.0.1:2121";
    server.UserName = L"tester";
    return server;
}

WIN32_FIND_DATAW Entry(const std::wstring& path, std::uint64_t size, bool folder = false)
{
    WIN32_FIND_DATAW entry{};
    entry.cFileName = path;
    entry.dwFileAttributes = folder ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
    SetFindDataSize(entry, size);
    return entry;
}

// What a job must bring back from the file, with its parent as a list position (-1: none).
struct SSavedJob {
    std::wstring source, target, server;
    bool upload = false, replace = false, complete = false;
    std::uint64_t size = 0, bytes = 0;
    int state = 0, code = 0;
    std::wstring error;
    long parent = -1;

    bool operator==(const SSavedJob&) const = default;
};

std::vector<SSavedJob> Describe(const std::vector<Job>& jobs)
{
    std::map<const CFileTransfer*, long> position;
    for (std::size_t i = 0; i < jobs.size(); ++i)
        position[jobs[i].get()] = static_cast<long>(i);
    std::vector<SSavedJob> saved;
    for (const Job& job : jobs) {
        SSavedJob s;
        s.source = job->GetSourceEntry().cFileName;
        s.target = job->GetTargetPath().ToStdWString();
        s.server = job->GetServer().Name.ToStdWString();
        s.upload = job->IsUpload();
        s.replace = job->GetReplaceTarget();
        s.complete = job->IsComplete();
        s.size = job->GetSize();
        s.bytes = job->GetBytesTransferred();
        s.state = job->GetStatus().state;
        s.code = job->GetStatus().result.code;
        s.error = job->GetStatus().result.text.ToStdWString();
        const Job parent = job->GetParent();
        s.parent = parent ? (position.count(parent.get()) ? position[parent.get()] : -2) : -1;
        saved.push_back(s);
    }
    return saved;
}

void PrintTo(const SSavedJob& s, std::ostream* out)
{
    *out << plib::TString(s.source).ToUtf8() << " parent " << s.parent << " state " << s.state << " code " << s.code
         << " size " << s.size << " bytes " << s.bytes << (s.replace ? " replace" : "") << (s.upload ? " upload" : "")
         << (s.complete ? " complete" : "");
}

// A job as a finished one or a paused one stands in the list, with its size and bytes.
void SetComplete(const Job& job, std::uint64_t size)
{
    CFileTransfer::CTransferStatus complete;
    complete.state = CFileTransfer::CTransferStatus::kActive;
    complete.result = Ftp::ErrorCode();
    job->SetFolderTotals(complete, 0, size, size);
}

void SetPaused(const Job& job, std::uint64_t size, std::uint64_t bytes)
{
    job->Pause(false, false);
    job->SetFolderTotals(job->GetStatus(), 0, size, bytes);
}

// Lets up to five transfers run (the stored options).
bool AllowTransfers()
{
    TransferOptions running;
    running.SimultaneousTransferLimit = 5;
    return SaveTransferOptions(running);
}

// Counts the jobs that start, for as long as it lives: their clients come from here, and none is made.
struct CCountedStarts {
    std::atomic<int> starts{0};
    const TransferClientFactory previous = SetTransferClientFactory([this](const CRegisteredFtpServer&) {
        ++starts;
        return std::shared_ptr<Ftp::CClientEx>();
    });
    ~CCountedStarts() { SetTransferClientFactory(previous); }
};

class MainFrameTransferList : public MainFrame {
protected:
    void SetUp() override
    {
        MainFrame::SetUp();
        TransferOptions none;
        none.SimultaneousTransferLimit = 0;
        ASSERT_TRUE(SaveTransferOptions(none));
    }
    void TearDown() override
    {
        MainFrame::TearDown();
        std::filesystem::remove(std::filesystem::path(GetUiLayoutPath().ToUtf8()));
        std::filesystem::remove(std::filesystem::path(GetTransferOptionsPath().ToUtf8()));
        WriteTransferOptions(TransferOptions{});
    }

    // Waits for the window's loader, refreshing meanwhile as its timer would, then takes in the
    // last changes.
    static bool WaitForLoadedList(CFileTransferDialog& transfers)
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!transfers.WaitForLoader(1) && std::chrono::steady_clock::now() < until)
            transfers.RefreshTransfers();
        transfers.RefreshTransfers();
        return transfers.WaitForLoader(0);
    }
};

TEST_F(MainFrameTransferList, AThousandQueuedTransfersComeBackWithParentsStatesSizesAndReplaceMarks)
{
    MakeFrame();
    CFileTransferDialog& transfers = *m_Frame->UI.Transfers;
    ASSERT_EQ(ReadTransferOptions().SimultaneousTransferLimit, 0u);
    // 111 folders of 8 entries, downloads and uploads by turns; every third entry carries a replace
    // mark, every fifth is paused, every seventh complete; a nested folder in every tenth folder;
    // a failed download keeps its error and its bytes.
    int n = 0;
    for (int f = 0; f < 111; ++f) {
        const std::wstring name = L"/d" + std::to_wstring(f);
        const bool upload = f % 2 == 1;
        Job folder = transfers.AddTransfers(nullptr, Server(f), Entry(name, 0, true), L"/tmp/t" + name, upload, {}, false, false);
        Job parent = folder;
        for (int i = 0; i < 8; ++i, ++n) {
            if (f % 10 == 0 && i == 4) {
                parent = transfers.AddTransfers(folder, Server(f), Entry(name + L"/inner", 0, true), L"/tmp/t" + name + L"/inner",
                                                upload, {}, false, false);
                continue;
            }
            const std::wstring file = (parent == folder ? name : name + L"/inner") + L"/" + std::to_wstring(i) + L".bin";
            Job job = transfers.AddTransfers(parent, Server(f), Entry(file, 1000 + n), L"/tmp/t" + file, upload, {}, false,
                                             n % 3 == 0);
            if (n % 5 == 0)
                job->Pause(false, false);
            if (n % 7 == 0) {
                CFileTransfer::CTransferStatus complete;
                complete.state = CFileTransfer::CTransferStatus::kActive;
                complete.result = Ftp::ErrorCode();
                job->SetFolderTotals(complete, 0, 1000 + n, 1000 + n);
            }
        }
    }
    Job failed = transfers.AddTransfers(nullptr, Server(0), Entry(L"/failed.bin", 7), L"/tmp/t/failed.bin", false, {}, false, false);
    CFileTransfer::CTransferStatus failure;
    failure.state = CFileTransfer::CTransferStatus::kActive;
    failure.result = Ftp::ErrorCode(L"550 No such file", Ftp::kFileNotFound);
    failed->SetFolderTotals(failure, 0, 7, 3);
    failed.reset();
    transfers.RefreshTransfers();
    const std::vector<SSavedJob> before = Describe(transfers.GetTransfers());
    ASSERT_EQ(before.size(), 1000u);

    // The close writes the layout; the next window reads it.
    m_Frame->close();
    ASSERT_EQ(m_LayoutWrites, 1);
    MakeFrame();
    ASSERT_TRUE(WaitForLoadedList(*m_Frame->UI.Transfers));
    const std::vector<SSavedJob> after = Describe(m_Frame->UI.Transfers->GetTransfers());
    ASSERT_EQ(after.size(), before.size());
    for (std::size_t i = 0; i < before.size(); ++i)
        EXPECT_EQ(after[i], before[i]) << "position " << i;
}

// While the window runs, a change of the list reaches the file within a few seconds, written by
// another thread than the window's, in the very bytes the close would write (the columns fitted to
// the new rows too: the saver's timer may come before the window's refresh, as on a busy machine,
// where the first write once held the columns from before the rows); a further change is written
// no sooner than the interval after the first.
TEST_F(MainFrameTransferList, WhileTheWindowRunsAChangedListIsWrittenAsTheCloseWouldWriteIt)
{
    struct SWrite {
        std::string bytes;
        std::chrono::steady_clock::time_point when;
        bool elsewhere = false;
    };
    std::mutex lock;
    std::vector<SWrite> writes;
    const std::thread::id gui = std::this_thread::get_id();
    CMainFrame::Hooks().WriteLayoutFile = [&](const plib::TString& path, const std::string& bytes) {
        std::lock_guard<std::mutex> guard(lock);
        writes.push_back({bytes, std::chrono::steady_clock::now(), std::this_thread::get_id() != gui});
        return plib::WriteFileAtomically(path, bytes.data(), bytes.size(), 0600);
    };
    auto writeCount = [&] {
        std::lock_guard<std::mutex> guard(lock);
        return writes.size();
    };
    // Runs the event loop until `count` writes were made; false after 20 s.
    auto waitForWrites = [&](std::size_t count) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (writeCount() < count && std::chrono::steady_clock::now() < until) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return writeCount() >= count;
    };
    // The bytes the close would write now, once the window has shown the changes (its timer's
    // refresh takes them in and fits the columns to the rows).
    auto closeBytes = [&] {
        m_Frame->UI.Transfers->RefreshTransfers();
        std::string bytes;
        EXPECT_TRUE(SaveUiLayout(*m_Frame, GetUiLayoutPath(), L"Root", [&](const plib::TString&, const std::string& b) {
            bytes = b;
            return true;
        }));
        return bytes;
    };

    MakeFrame();
    CFileTransferDialog& transfers = *m_Frame->UI.Transfers;
    // Nothing changed: a few seconds of the running window write nothing.
    const auto quiet = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
    while (std::chrono::steady_clock::now() < quiet)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    EXPECT_EQ(writeCount(), 0u);
    CUiLayoutSaver& saver = *m_Frame->GetLayoutSaver();
    saver.Tick();  // its first look, should its timer not have come yet

    Job folder = transfers.AddTransfers(nullptr, Server(0), Entry(L"/d", 0, true), L"/tmp/t/d", false, {}, false, false);
    transfers.AddTransfers(folder, Server(0), Entry(L"/d/a.bin", 10), L"/tmp/t/d/a.bin", false, {}, false, false);
    // The saver's tick before the window's refresh has shown the new rows.
    saver.Tick();
    ASSERT_TRUE(waitForWrites(1));
    const std::string expectedFirst = closeBytes();
    transfers.AddTransfers(nullptr, Server(1), Entry(L"/b.bin", 20), L"/tmp/t/b.bin", true, {}, false, true);
    ASSERT_TRUE(waitForWrites(2));
    const std::string expectedSecond = closeBytes();
    folder.reset();
    m_Frame.reset();  // no write after this test's records are gone

    std::lock_guard<std::mutex> guard(lock);
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_TRUE(writes[0].elsewhere && writes[1].elsewhere) << "a write ran on the window's thread";
    EXPECT_EQ(writes[0].bytes, expectedFirst);
    EXPECT_EQ(writes[1].bytes, expectedSecond);
    EXPECT_NE(writes[1].bytes, writes[0].bytes);
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(writes[1].when - writes[0].when).count(), 2900);
    EXPECT_EQ(testsupport::ReadWholeFile(std::filesystem::path(GetUiLayoutPath().ToUtf8())), writes[1].bytes);
}

// A write of the running window still under way when the close has waited its time lands before
// the close's own write: the close logs that it waits on, and the file ends up holding the list as
// the close left it, not the older list of the late write.
TEST_F(MainFrameTransferList, AWriteStillUnderWayAtTheCloseLandsBeforeTheClosesWrite)
{
    std::optional<testsupport::CLogCapture> log;  // from the window's creation on (which sets the log's writer)
    const std::string waitsOn = "still being written";
    struct SWrite {
        std::string bytes;
        bool atClose = false;
    };
    std::mutex lock;
    std::vector<SWrite> landed;  // in the order the writes reached the file
    bool held = false;
    const auto heldWait = std::make_shared<CGuiThreadWait>();
    // The close's write is the one that starts once the close has begun (it runs on the saver's
    // worker, as the running window's writes do).
    std::atomic<bool> closing{false};
    auto closeLanded = [&] {
        std::lock_guard<std::mutex> guard(lock);
        return std::any_of(landed.begin(), landed.end(), [](const SWrite& w) { return w.atClose; });
    };
    CMainFrame::Hooks().LayoutWriteWaitMs = 300;
    CMainFrame::Hooks().WriteLayoutFile = [&](const plib::TString& path, const std::string& bytes) {
        const bool atClose = closing.load();
        if (!atClose) {
            {
                std::lock_guard<std::mutex> guard(lock);
                held = true;
            }
            heldWait->Wake();
            // Held past the close's wait: until the close says it waits on for this write, or has
            // written its own list without waiting.
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (!log->Contains(waitsOn, 4) && !closeLanded() && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        const bool written = plib::WriteFileAtomically(path, bytes.data(), bytes.size(), 0600);
        std::lock_guard<std::mutex> guard(lock);
        landed.push_back({bytes, atClose});
        return written;
    };
    auto isHeld = [&] {
        std::lock_guard<std::mutex> guard(lock);
        return held;
    };

    MakeFrame();
    log.emplace();
    CFileTransferDialog& transfers = *m_Frame->UI.Transfers;
    // A change the saver sees at its first look counts as loaded: each round adds a job and gives
    // the saver a few of its seconds to start writing.
    for (int round = 0; round < 10 && !isHeld(); ++round) {
        const std::wstring name = L"/a" + std::to_wstring(round) + L".bin";
        transfers.AddTransfers(nullptr, Server(0), Entry(name, 10), L"/tmp/t" + name, false, {}, false, false);
        heldWait->Run(isHeld, 2000);
    }
    if (!isHeld()) {
        m_Frame.reset();  // no write after this test's hook is gone
        FAIL() << "the running window did not write its changed list";
    }
    transfers.AddTransfers(nullptr, Server(1), Entry(L"/b.bin", 20), L"/tmp/t/b.bin", true, {}, false, false);
    closing = true;
    m_Frame->close();

    EXPECT_TRUE(log->Contains(waitsOn, 4)) << log->Dump();
    const std::u16string later = plib::ToUtf16(L"/b.bin");
    const std::string laterBytes(reinterpret_cast<const char*>(later.data()), later.size() * sizeof(char16_t));
    std::lock_guard<std::mutex> guard(lock);
    ASSERT_EQ(landed.size(), 2u);
    ASSERT_NE(landed[0].atClose, landed[1].atClose);
    const SWrite& late = landed[0].atClose ? landed[1] : landed[0];
    const SWrite& atClose = landed[0].atClose ? landed[0] : landed[1];
    EXPECT_TRUE(landed.back().atClose) << "the close's write did not land last";
    EXPECT_EQ(late.bytes.find(laterBytes), std::string::npos);
    EXPECT_NE(atClose.bytes.find(laterBytes), std::string::npos);
    EXPECT_EQ(testsupport::ReadWholeFile(std::filesystem::path(GetUiLayoutPath().ToUtf8())), atClose.bytes);
}

// The close writes the list on the saver's worker, never on the window's thread: the window answers
// while the write runs (a call posted to it runs), a progress window says what is written once the
// write takes more than a moment, a second close meanwhile is the same close, and the file holds the
// list as the close left it. Before, the close wrote on the window's thread: with 100,000 transfers
// the window froze for the minute the write took.
TEST_F(MainFrameTransferList, TheClosesWriteRunsOffTheWindowsThreadWhichAnswersMeanwhile)
{
    const std::thread::id gui = std::this_thread::get_id();
    // Shared with the calls the write posts to the window, which may run after the test.
    struct SSeen {
        std::atomic<bool> closing{false}, onGui{false}, answered{false}, progressShown{false}, ownerDisabled{false};
        std::atomic<int> closeWrites{0};
        std::string closeBytes;
        QPointer<CMainFrame> frame;
    };
    const auto seen = std::make_shared<SSeen>();
    CMainFrame::Hooks().WriteLayoutFile = [seen, gui](const plib::TString& path, const std::string& bytes) {
        if (seen->closing) {
            ++seen->closeWrites;
            if (std::this_thread::get_id() == gui) {
                seen->onGui = true;
            } else {
                // Held until the window has answered a call and shown what it does, as seen on its
                // own thread (20 s at most, then the write goes on and the test fails).
                const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
                while (!(seen->answered && seen->progressShown) && std::chrono::steady_clock::now() < until) {
                    PostToGui([seen] {
                        seen->answered = true;
                        for (QWidget* window : QApplication::topLevelWidgets()) {
                            if (window->isVisible() && qobject_cast<CProgressDialog*>(window)) {
                                seen->progressShown = true;
                                seen->ownerDisabled = seen->frame && !seen->frame->isEnabled();
                            }
                        }
                        // A second close while the first one writes.
                        if (seen->frame && seen->closing) seen->frame->close();
                    });
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
            }
            seen->closeBytes = bytes;
        }
        return plib::WriteFileAtomically(path, bytes.data(), bytes.size(), 0600, plib::EFileModeRule::Exact);
    };

    MakeFrame();
    seen->frame = m_Frame.get();
    CFileTransferDialog& transfers = *m_Frame->UI.Transfers;
    Job folder = transfers.AddTransfers(nullptr, Server(0), Entry(L"/d", 0, true), L"/tmp/t/d", false, {}, false, false);
    transfers.AddTransfers(folder, Server(0), Entry(L"/d/a.bin", 10), L"/tmp/t/d/a.bin", false, {}, false, false);
    transfers.AddTransfers(nullptr, Server(1), Entry(L"/b.bin", 20), L"/tmp/t/b.bin", true, {}, false, true);
    transfers.RefreshTransfers();
    std::string expected;
    ASSERT_TRUE(SaveUiLayout(*m_Frame, GetUiLayoutPath(), L"Root", [&](const plib::TString&, const std::string& bytes) {
        expected = bytes;
        return true;
    }));
    folder.reset();
    seen->closing = true;
    m_Frame->close();
    seen->closing = false;

    EXPECT_FALSE(seen->onGui) << "the close's write ran on the window's thread";
    EXPECT_TRUE(seen->answered) << "the window did not answer while the close's write ran";
    EXPECT_TRUE(seen->progressShown) << "no progress window while the close's write ran";
    EXPECT_TRUE(seen->ownerDisabled) << "the window took commands while its list was written";
    EXPECT_EQ(seen->closeWrites.load(), 1) << "the second close wrote the list again";
    EXPECT_EQ(seen->closeBytes, expected);
    EXPECT_EQ(testsupport::ReadWholeFile(std::filesystem::path(GetUiLayoutPath().ToUtf8())), expected);
    EXPECT_FALSE(m_Frame->isVisible());
}

// A close while the saved list is still being read never saves a part of it: it reads the rest
// first, with the window's progress window and the log saying so, then saves the list whole; the
// records read during the close come back as they were saved. The loader is held after its 300th
// record of 1,500 until the close's progress window says that the rest is being read. The close
// once waited 60 s for the loader and then wrote the 300 records read so far, losing the others.
TEST_F(MainFrameTransferList, ACloseWhileTheListIsReadReadsTheRestFirstAndSavesItWhole)
{
    MakeFrame();
    {
        CFileTransferDialog& transfers = *m_Frame->UI.Transfers;
        // 30 folders of 49 entries, downloads and uploads by turns; every fourth entry paused,
        // every ninth complete.
        for (int f = 0; f < 30; ++f) {
            const std::wstring name = L"/d" + std::to_wstring(f);
            Job folder = transfers.AddTransfers(nullptr, Server(f), Entry(name, 0, true), L"/tmp/t" + name, f % 2 == 1, {},
                                                false, false);
            for (int i = 0; i < 49; ++i) {
                const std::wstring file = name + L"/" + std::to_wstring(i) + L".bin";
                Job job = transfers.AddTransfers(folder, Server(f), Entry(file, 100 + i), L"/tmp/t" + file, f % 2 == 1, {},
                                                 false, false);
                if (i % 4 == 0) SetPaused(job, 100 + i, i);
                if (i % 9 == 0) SetComplete(job, 100 + i);
            }
        }
        transfers.RefreshTransfers();
    }
    const std::vector<SSavedJob> saved = Describe(m_Frame->UI.Transfers->GetTransfers());
    ASSERT_EQ(saved.size(), 1500u);
    m_Frame->close();
    ASSERT_EQ(m_LayoutWrites, 1);

    // The next window's loader stops after 300 records until it is let go.
    struct SHold {
        std::mutex lock;
        std::condition_variable changed;
        bool held = false, released = false;
    };
    const auto hold = std::make_shared<SHold>();
    CFileTransferDialog::SetLoaderRecordHook([hold](std::size_t records) {
        if (records != 300) return;
        std::unique_lock guard(hold->lock);
        hold->held = true;
        hold->changed.notify_all();
        // Long enough for a close that gives up on the loader to do so first.
        hold->changed.wait_for(guard, std::chrono::seconds(150), [&] { return hold->released; });
    });
    const auto release = [hold] {
        std::lock_guard guard(hold->lock);
        hold->released = true;
        hold->changed.notify_all();
    };
    MakeFrame();
    // (The window sets the application log's writer.)
    testsupport::CLogCapture log;
    {
        std::unique_lock guard(hold->lock);
        ASSERT_TRUE(hold->changed.wait_for(guard, std::chrono::seconds(60), [&] { return hold->held; }));
    }
    ASSERT_TRUE(m_Frame->UI.Transfers->IsLoading());

    // While the close waits, the loader goes on once the progress window says what the close does.
    std::string progressText;
    bool ownerDisabled = false;
    QTimer look;
    QObject::connect(&look, &QTimer::timeout, [&] {
        for (QWidget* window : QApplication::topLevelWidgets()) {
            auto* progress = qobject_cast<CProgressDialog*>(window);
            if (!progress || !progress->isVisible() || !progress->UI.Status || !progressText.empty()) continue;
            progressText = progress->UI.Status->text().toStdString();
            ownerDisabled = m_Frame && !m_Frame->isEnabled();
            release();
        }
    });
    look.start(20);
    const int writesBefore = m_LayoutWrites;
    m_Frame->close();
    look.stop();
    release();
    CFileTransferDialog::SetLoaderRecordHook({});

    EXPECT_NE(progressText.find("Reading the rest of the saved list of transfers before it is saved: 3"), std::string::npos)
        << "the progress window said: " << progressText;
    EXPECT_TRUE(ownerDisabled) << "the window took commands while the close read the list";
    EXPECT_EQ(m_LayoutWrites, writesBefore + 1);
    EXPECT_TRUE(log.Contains("The close reads the rest of the saved transfer list before it saves the list (300 records read so far)", 3));
    EXPECT_TRUE(log.Contains("The saved transfer list was read whole (1500 records) before it is saved", 3));

    // The file holds every record, as it was saved.
    MakeFrame();
    ASSERT_TRUE(WaitForLoadedList(*m_Frame->UI.Transfers));
    const std::vector<SSavedJob> after = Describe(m_Frame->UI.Transfers->GetTransfers());
    ASSERT_EQ(after.size(), saved.size());
    for (std::size_t i = 0; i < saved.size(); ++i)
        EXPECT_EQ(after[i], saved[i]) << "position " << i;
}

// The layout file as the bytes of its lines (UTF-16LE, as the file holds them).
std::string Utf16Bytes(const std::u16string& text)
{
    std::string bytes;
    for (const char16_t unit : text) {
        bytes += static_cast<char>(unit & 0xFF);
        bytes += static_cast<char>(unit >> 8);
    }
    return bytes;
}

// Where the record n (from 0) of a layout file begins.
std::size_t RecordStart(const std::string& file, int n)
{
    std::size_t at = 0;
    for (int i = 0; i <= n; ++i)
        at = file.find(Utf16Bytes(u"<Transfer>\n"), at + 1);
    return at;
}

// The layout file with the leaf `name` of record n holding `value` as its value line, or without
// the leaf.
std::string WithRecordLeaf(const std::string& file, int n, const std::u16string& name, const std::optional<std::u16string>& value)
{
    const std::string open = Utf16Bytes(u"<" + name + u">\n");
    const std::string close = Utf16Bytes(u"</" + name + u">\n");
    const std::size_t at = file.find(open, RecordStart(file, n));
    const std::size_t end = file.find(close, at) + close.size();
    EXPECT_LT(end, file.find(Utf16Bytes(u"</Transfer>\n"), RecordStart(file, n)));
    const std::string leaf = value ? open + Utf16Bytes(*value + u"\n") + close : std::string();
    return file.substr(0, at) + leaf + file.substr(end);
}

// A damaged layout file costs only what the damage touched: the file is kept aside as
// "UILayout.xml.broken" (and the log says so) before the close writes its own; the records that
// read whole come back as they were, a record that does not (cut, overwritten) is dropped, never
// run, and a folder whose unfinished entry went with the damage is not complete. The list: a
// folder download /d with a.bin and b.bin complete and c.bin paused at 500 of 3000 bytes, then a
// paused upload x.bin and a complete download y.bin. Every case once emptied the whole list at the
// close (or, cut, started the paused job or called the folder complete).
TEST_F(MainFrameTransferList, ADamagedLayoutFileIsKeptAsideAndItsWholeRecordsComeBack)
{
    MakeFrame();
    {
        CFileTransferDialog& transfers = *m_Frame->UI.Transfers;
        CFileTransfer::CTransferStatus complete;
        complete.state = CFileTransfer::CTransferStatus::kActive;
        complete.result = Ftp::ErrorCode();
        Job folder = transfers.AddTransfers(nullptr, Server(0), Entry(L"/d", 0, true), L"/tmp/t/d", false, {}, false, false);
        transfers.AddTransfers(folder, Server(0), Entry(L"/d/a.bin", 1000), L"/tmp/t/d/a.bin", false, {}, false, false)
            ->SetFolderTotals(complete, 0, 1000, 1000);
        transfers.AddTransfers(folder, Server(0), Entry(L"/d/b.bin", 2000), L"/tmp/t/d/b.bin", false, {}, false, false)
            ->SetFolderTotals(complete, 0, 2000, 2000);
        Job c = transfers.AddTransfers(folder, Server(0), Entry(L"/d/c.bin", 3000), L"/tmp/t/d/c.bin", false, {}, false, false);
        c->Pause(false, false);
        c->SetFolderTotals(c->GetStatus(), 0, 3000, 500);
        Job x = transfers.AddTransfers(nullptr, Server(1), Entry(L"/x.bin", 1000), L"/tmp/t/x.bin", true, {}, false, false);
        x->Pause(false, false);
        x->SetFolderTotals(x->GetStatus(), 0, 1000, 100);
        transfers.AddTransfers(nullptr, Server(2), Entry(L"/y.bin", 4000), L"/tmp/t/y.bin", false, {}, false, false)
            ->SetFolderTotals(complete, 0, 4000, 4000);
        transfers.RefreshTransfers();
    }
    // By source: each record as it was saved, its parent by source too.
    using Saved = std::map<std::wstring, std::pair<SSavedJob, std::wstring>>;
    auto bySource = [](const std::vector<Job>& jobs) {
        Saved saved;
        const std::vector<SSavedJob> described = Describe(jobs);
        for (std::size_t i = 0; i < jobs.size(); ++i) {
            SSavedJob s = described[i];
            s.parent = 0;
            const Job parent = jobs[i]->GetParent();
            saved[s.source] = {s, parent ? std::wstring(parent->GetSourceEntry().cFileName) : std::wstring()};
        }
        return saved;
    };
    const Saved before = bySource(m_Frame->UI.Transfers->GetTransfers());
    ASSERT_EQ(before.size(), 6u);
    ASSERT_FALSE(before.at(L"/d").first.complete);
    m_Frame->close();
    const std::filesystem::path layout(GetUiLayoutPath().ToUtf8());
    const std::filesystem::path broken(GetUiLayoutPath().ToUtf8() + ".broken");
    const std::string sound = testsupport::ReadWholeFile(layout);

    const std::string browser = Utf16Bytes(u"<LocalBrowser>\n");
    const std::string closing = Utf16Bytes(u"</Transfer>\n");
    // The byte just after the opening line of the LocalBrowser part, and the middle of record n.
    const std::size_t inBrowser = sound.find(browser) + browser.size();
    auto recordStart = [&](int n) {
        std::size_t at = 0;
        for (int i = 0; i <= n; ++i)
            at = sound.find(Utf16Bytes(u"<Transfer>\n"), at + 1);
        return at;
    };
    auto recordMiddle = [&](int n) { return (recordStart(n) + sound.find(closing, recordStart(n))) / 2 & ~std::size_t{1}; };
    auto insert = [&](std::size_t at, const std::string& what) { return sound.substr(0, at) + what + sound.substr(at); };
    // Every record whose closing line lies wholly before `cut`.
    auto wholeBefore = [&](std::size_t cut) {
        std::vector<std::wstring> kept;
        const std::vector<std::wstring> order = {L"/d", L"/d/a.bin", L"/d/b.bin", L"/d/c.bin", L"/x.bin", L"/y.bin"};
        for (int n = 0; n < 6; ++n)
            if (sound.find(closing, recordStart(n)) + closing.size() <= cut)
                kept.push_back(order[static_cast<std::size_t>(n)]);
        return kept;
    };
    std::string nested;
    for (int i = 0; i < 200000; ++i)
        nested += Utf16Bytes(u"<n>\n");
    for (int i = 0; i < 200000; ++i)
        nested += Utf16Bytes(u"</n>\n");
    std::string noise(100 * 1024 * 1024 + 1, '\0');
    std::uint32_t seed = 2463534242u;
    for (char& byte : noise) {
        seed ^= seed << 13, seed ^= seed >> 17, seed ^= seed << 5;
        byte = static_cast<char>(seed >> 24);
    }
    const std::size_t afterServer = sound.find(Utf16Bytes(u"</RemoteServer>\n"), recordStart(4)) + Utf16Bytes(u"</RemoteServer>\n").size();
    std::string overwritten = sound;
    overwritten.replace(recordMiddle(3), 64, noise.substr(0, 64));

    const std::vector<std::wstring> all = {L"/d", L"/d/a.bin", L"/d/b.bin", L"/d/c.bin", L"/x.bin", L"/y.bin"};
    // From here transfers may run: every saved job is paused or complete, so any job that starts came
    // from a damaged record (a cut one once logged in and sent RETR with no name).
    ASSERT_TRUE(AllowTransfers());
    CCountedStarts counted;
    std::atomic<int>& starts = counted.starts;
    std::string text;
    while (text.size() < 40u * 1024 * 1024)
        text += Utf16Bytes(u"a line of text without an element in it\n");
    constexpr std::size_t kUnlimited = std::numeric_limits<std::size_t>::max();
    struct SCase {
        const char* name;
        std::string bytes;
        std::vector<std::wstring> kept;
        // The most bytes the start's own thread may read while the window is made: a damaged pane
        // part is read no further than its damage there (the copy is the loader's).
        std::size_t startReads = kUnlimited;
    };
    const SCase cases[] = {
        {"a stray element line in the pane part", insert(inBrowser, Utf16Bytes(u"<junk>\n")), all},
        {"a line of stray bytes in the pane part", insert(inBrowser, "junk\n"), all},
        {"200,000 levels of nesting in the pane part", insert(inBrowser, nested), all, nested.size() / 2},
        {"100 MB of random bytes in the pane part", insert(inBrowser, noise), all, noise.size() / 2},
        {"40 MB of lines of text in the pane part", insert(inBrowser, text), all, text.size() / 2},
        {"random bytes over the paused entry's record", overwritten, {L"/d", L"/d/a.bin", L"/d/b.bin", L"/x.bin", L"/y.bin"}},
        {"cut inside the last record", sound.substr(0, recordMiddle(5)), {L"/d", L"/d/a.bin", L"/d/b.bin", L"/d/c.bin", L"/x.bin"}},
        {"cut inside the paused entry's record", sound.substr(0, recordMiddle(3)), {L"/d", L"/d/a.bin", L"/d/b.bin"}},
        {"cut right after a record's server", sound.substr(0, afterServer), {L"/d", L"/d/a.bin", L"/d/b.bin", L"/d/c.bin"}},
        {"cut at half the file", sound.substr(0, sound.size() / 2 & ~std::size_t{1}), wholeBefore(sound.size() / 2 & ~std::size_t{1})},
        {"a file of another shape", "<?xml version=\"1.0\"?>\n<Options><Language>RUS</Language></Options>\n", {}},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The folder is back without its unfinished entry c.bin.
        const bool folderLost = std::count(c.kept.begin(), c.kept.end(), L"/d") == 1 &&
                                std::count(c.kept.begin(), c.kept.end(), L"/d/c.bin") == 0;
        std::filesystem::remove(broken);
        starts = 0;
        ASSERT_TRUE(testsupport::WriteWholeFile(layout, c.bytes));
        m_Frame.reset();
        kittest::Settle();
        m_Frame = std::make_unique<CMainFrame>();
        testsupport::CLogCapture log;  // after the window has set the log's writer
        const std::size_t readBefore = ThreadReadBytes();
        ASSERT_TRUE(m_Frame->LoadFrame());
        const std::size_t startRead = ThreadReadBytes() - readBefore;
        EXPECT_LT(startRead, c.startReads);
        ASSERT_TRUE(WaitForLoadedList(*m_Frame->UI.Transfers));
        EXPECT_TRUE(log.Contains("a copy is kept as " + broken.string(), 4)) << log.Dump();
        // The loader says so where the list lost records (a damaged pane part costs it nothing, and a
        // file without a list has nothing for it to read).
        EXPECT_EQ(log.Contains("records that could not be read whole were dropped", 4),
                  c.kept.size() < all.size() && !c.kept.empty())
            << log.Dump();
        CTransferLimiter::Instance().ScheduleTransfers();  // as the end of any job or a new one does
        EXPECT_EQ(starts.load(), 0);
        const Saved after = bySource(m_Frame->UI.Transfers->GetTransfers());
        std::vector<std::wstring> sources;
        for (const Job& job : m_Frame->UI.Transfers->GetTransfers())
            sources.push_back(job->GetSourceEntry().cFileName);
        EXPECT_EQ(sources, c.kept);
        for (const auto& [source, saved] : after) {
            if (source == L"/d" && folderLost) {
                EXPECT_FALSE(saved.first.complete);
                EXPECT_EQ(saved.first.code, Ftp::kError);
                EXPECT_EQ(saved.first.error, L"Entries of this folder were lost from the saved list");
                continue;
            }
            ASSERT_TRUE(before.count(source)) << plib::TString(source).ToUtf8();
            if (source == L"/d")
                EXPECT_EQ(saved.first.complete, false);
            else
                EXPECT_EQ(saved, before.at(source)) << plib::TString(source).ToUtf8();
        }
        // The close writes the list as it came back, after the damaged file was kept aside whole.
        m_Frame->close();
        EXPECT_EQ(testsupport::ReadWholeFile(broken), c.bytes);
        std::filesystem::remove(broken);
        MakeFrame();
        ASSERT_TRUE(WaitForLoadedList(*m_Frame->UI.Transfers));
        EXPECT_EQ(bySource(m_Frame->UI.Transfers->GetTransfers()), after);
        EXPECT_FALSE(std::filesystem::exists(broken));
    }
}

// A record that is dropped keeps its place: every other record's parent is the record it named as
// saved, and a record that cannot be placed (its parent dropped, its parent position missing, no
// number, not before its own, or naming a file) is dropped too, never shown at the top or run. A
// folder that lost an unfinished entry so is never complete ("Entries of this folder were lost
// from the saved list"); nothing that was complete comes back otherwise. The list: a folder
// download /d (a.bin complete, b.bin paused at 500 of 3000 bytes), a folder /g (g1.bin complete at
// 300,000 bytes, a folder sub with s1.bin paused and s2.bin complete, then g2.bin paused) and a
// paused upload /x.bin. Each row once put records under wrong parents or at the top (g1.bin came
// back a paused parent of the next record), or called a folder complete whose entry was lost.
TEST_F(MainFrameTransferList, ADroppedRecordMovesNoOtherAndAnEntryThatCannotBePlacedIsDropped)
{
    const std::vector<std::wstring> order = {L"/d",       L"/d/a.bin",        L"/d/b.bin",        L"/g",       L"/g/g1.bin",
                                             L"/g/sub",   L"/g/sub/s1.bin",   L"/g/sub/s2.bin",   L"/g/g2.bin", L"/x.bin"};
    MakeFrame();
    {
        CFileTransferDialog& transfers = *m_Frame->UI.Transfers;
        auto add = [&](const Job& parent, const std::wstring& path, std::uint64_t size, bool folder = false) {
            return transfers.AddTransfers(parent, Server(0), Entry(path, size, folder), L"/tmp/t" + path, false, {}, false, false);
        };
        const Job d = add(nullptr, L"/d", 0, true);
        SetComplete(add(d, L"/d/a.bin", 1000), 1000);
        SetPaused(add(d, L"/d/b.bin", 3000), 3000, 500);
        const Job g = add(nullptr, L"/g", 0, true);
        SetComplete(add(g, L"/g/g1.bin", 300000), 300000);
        const Job sub = add(g, L"/g/sub", 0, true);
        SetPaused(add(sub, L"/g/sub/s1.bin", 2000), 2000, 100);
        SetComplete(add(sub, L"/g/sub/s2.bin", 4000), 4000);
        SetPaused(add(g, L"/g/g2.bin", 5000), 5000, 0);
        SetPaused(transfers.AddTransfers(nullptr, Server(1), Entry(L"/x.bin", 1000), L"/tmp/t/x.bin", true, {}, false, false),
                  1000, 100);
        transfers.RefreshTransfers();
    }
    const std::vector<Job> saved = m_Frame->UI.Transfers->GetTransfers();
    std::vector<std::wstring> sources;
    for (const Job& job : saved)
        sources.push_back(job->GetSourceEntry().cFileName);
    ASSERT_EQ(sources, order);
    const std::vector<SSavedJob> before = Describe(saved);
    m_Frame->close();
    const std::filesystem::path layout(GetUiLayoutPath().ToUtf8());
    const std::string sound = testsupport::ReadWholeFile(layout);

    auto recordStart = [&](int n) { return RecordStart(sound, n); };
    const std::string closing = Utf16Bytes(u"</Transfer>\n");
    std::string noise(64, '\0');
    std::uint32_t seed = 2463534242u;
    for (char& byte : noise) {
        seed ^= seed << 13, seed ^= seed >> 17, seed ^= seed << 5;
        byte = static_cast<char>(seed >> 24);
    }
    auto overwritten = [&](int n) {
        std::string bytes = sound;
        bytes.replace((recordStart(n) + sound.find(closing, recordStart(n))) / 2 & ~std::size_t{1}, noise.size(), noise);
        return bytes;
    };
    auto withParent = [&](int n, std::optional<std::u16string> value) {
        return WithRecordLeaf(sound, n, u"ParentTransferIndex", value);
    };
    // From here transfers may run: every saved job is paused or complete, so any job that starts came
    // from a record that came back in the wrong state.
    ASSERT_TRUE(AllowTransfers());
    CCountedStarts counted;
    std::atomic<int>& starts = counted.starts;

    struct SCase {
        const char* name;
        std::string bytes;
        std::vector<std::wstring> dropped;  // the records that do not come back
        std::vector<std::wstring> lost;     // the folders that say they lost entries
    };
    const SCase cases[] = {
        {"random bytes over a complete entry of the first folder", overwritten(1), {L"/d/a.bin"}, {}},
        {"random bytes over the paused entry of the first folder", overwritten(2), {L"/d/b.bin"}, {L"/d"}},
        {"random bytes over the inner folder's record", overwritten(5), {L"/g/sub", L"/g/sub/s1.bin", L"/g/sub/s2.bin"}, {L"/g"}},
        {"random bytes over a folder's record",
         overwritten(3),
         {L"/g", L"/g/g1.bin", L"/g/sub", L"/g/sub/s1.bin", L"/g/sub/s2.bin", L"/g/g2.bin"},
         {}},
        {"a paused entry's parent out of range", withParent(6, u"42"), {L"/g/sub/s1.bin"}, {L"/g/sub"}},
        {"a paused entry's parent after it", withParent(6, u"7"), {L"/g/sub/s1.bin"}, {L"/g/sub"}},
        {"a paused entry's parent itself", withParent(6, u"6"), {L"/g/sub/s1.bin"}, {L"/g/sub"}},
        {"a paused entry without a parent element", withParent(6, std::nullopt), {L"/g/sub/s1.bin"}, {L"/g/sub"}},
        {"a paused entry's parent empty", withParent(6, u""), {L"/g/sub/s1.bin"}, {L"/g/sub"}},
        {"a paused entry's parent no number", withParent(6, u"five"), {L"/g/sub/s1.bin"}, {L"/g/sub"}},
        {"a paused entry's parent a file", withParent(6, u"4"), {L"/g/sub/s1.bin"}, {L"/g/sub"}},
        {"a paused top-level entry's parent out of range", withParent(8, u"4294967294"), {L"/g/g2.bin"}, {L"/g"}},
        // A position that names another folder: the entry does not lie under its path.
        {"a paused entry's parent another folder", withParent(6, u"0"), {L"/g/sub/s1.bin"}, {L"/g/sub"}},
        {"a paused top-level entry's parent another folder", withParent(8, u"0"), {L"/g/g2.bin"}, {L"/g"}},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        starts = 0;
        ASSERT_TRUE(testsupport::WriteWholeFile(layout, c.bytes));
        m_Frame.reset();
        kittest::Settle();
        m_Frame = std::make_unique<CMainFrame>();
        testsupport::CLogCapture log;  // after the window has set the log's writer
        ASSERT_TRUE(m_Frame->LoadFrame());
        ASSERT_TRUE(WaitForLoadedList(*m_Frame->UI.Transfers));
        EXPECT_TRUE(log.Contains("records that could not be read whole were dropped: " + std::to_string(c.dropped.size()), 4))
            << log.Dump();
        CTransferLimiter::Instance().ScheduleTransfers();  // as the end of any job or a new one does
        EXPECT_EQ(starts.load(), 0);

        const std::vector<Job> jobs = m_Frame->UI.Transfers->GetTransfers();
        const std::vector<SSavedJob> after = Describe(jobs);
        std::vector<std::wstring> expected;
        std::vector<std::size_t> savedAt;  // each record's position in the saved list
        for (std::size_t i = 0; i < order.size(); ++i) {
            if (std::count(c.dropped.begin(), c.dropped.end(), order[i]) == 0) {
                expected.push_back(order[i]);
                savedAt.push_back(i);
            }
        }
        std::vector<std::wstring> back;
        for (const Job& job : jobs)
            back.push_back(job->GetSourceEntry().cFileName);
        EXPECT_EQ(back, expected);
        if (back != expected) {
            m_Frame.reset();
            continue;
        }
        for (std::size_t i = 0; i < after.size(); ++i) {
            const SSavedJob& was = before[savedAt[i]];
            const SSavedJob& now = after[i];
            SCOPED_TRACE(plib::TString(now.source).ToUtf8());
            // The parent is the record it was, by its source.
            const Job parent = jobs[i]->GetParent();
            EXPECT_EQ(parent ? std::wstring(parent->GetSourceEntry().cFileName) : std::wstring(),
                      was.parent < 0 ? std::wstring() : order[static_cast<std::size_t>(was.parent)]);
            const bool lost = std::count(c.lost.begin(), c.lost.end(), now.source) == 1;
            EXPECT_EQ(jobs[i]->HasLostEntries(), lost);
            if (lost) {
                EXPECT_EQ(now.error, L"Entries of this folder were lost from the saved list");
            }
            if (jobs[i]->IsFolder()) {
                // A folder's totals are its entries' that came back (a folder above a lost one
                // shows its status).
                EXPECT_FALSE(now.complete);
                continue;
            }
            SSavedJob same = now;
            same.parent = was.parent;
            EXPECT_EQ(same, was);
        }
        // The close writes the list as it came back.
        const std::vector<SSavedJob> loaded = after;
        m_Frame->close();
        MakeFrame();
        ASSERT_TRUE(WaitForLoadedList(*m_Frame->UI.Transfers));
        EXPECT_EQ(Describe(m_Frame->UI.Transfers->GetTransfers()), loaded);
    }
}

// The layout file as other tools write it back (iconv -t UTF-16LE leaves out the byte-order mark;
// an editor may end the lines in CR LF) is read as it stands: every record comes back, nothing is
// kept aside as damaged, and the close writes the list again. Without the mark every record was
// lost at the close (the loader took the file's first character for the mark).
TEST_F(MainFrameTransferList, ALayoutFileWithoutItsByteOrderMarkOrWithCrLfIsReadWhole)
{
    MakeFrame();
    {
        CFileTransferDialog& transfers = *m_Frame->UI.Transfers;
        Job folder = transfers.AddTransfers(nullptr, Server(0), Entry(L"/d", 0, true), L"/tmp/t/d", false, {}, false, false);
        SetComplete(transfers.AddTransfers(folder, Server(0), Entry(L"/d/a.bin", 1000), L"/tmp/t/d/a.bin", false, {}, false, false),
                    1000);
        SetPaused(transfers.AddTransfers(folder, Server(0), Entry(L"/d/b.bin", 3000), L"/tmp/t/d/b.bin", false, {}, false, true),
                  3000, 500);
        SetPaused(transfers.AddTransfers(nullptr, Server(1), Entry(L"/x.bin", 1000), L"/tmp/t/x.bin", true, {}, false, false),
                  1000, 0);
        transfers.RefreshTransfers();
    }
    const std::vector<SSavedJob> before = Describe(m_Frame->UI.Transfers->GetTransfers());
    ASSERT_EQ(before.size(), 4u);
    m_Frame->close();
    const std::filesystem::path layout(GetUiLayoutPath().ToUtf8());
    const std::filesystem::path broken(GetUiLayoutPath().ToUtf8() + ".broken");
    const std::string sound = testsupport::ReadWholeFile(layout);
    ASSERT_EQ(sound.substr(0, 2), "\xFF\xFE");
    const std::string bare = sound.substr(2);
    auto crLf = [](const std::string& bytes) {
        std::string out;
        for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
            if (bytes[i] == '\n' && bytes[i + 1] == '\0')
                out += Utf16Bytes(u"\r");
            out += bytes.substr(i, 2);
        }
        return out;
    };
    struct SCase {
        const char* name;
        std::string bytes;
    } const cases[] = {
        {"UTF-16LE without the byte-order mark", bare},
        {"without the byte-order mark, lines ending in CR LF", crLf(bare)},
        {"with the byte-order mark, lines ending in CR LF", "\xFF\xFE" + crLf(bare)},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(broken);
        ASSERT_TRUE(testsupport::WriteWholeFile(layout, c.bytes));
        m_Frame.reset();
        kittest::Settle();
        m_Frame = std::make_unique<CMainFrame>();
        testsupport::CLogCapture log;
        ASSERT_TRUE(m_Frame->LoadFrame());
        ASSERT_TRUE(WaitForLoadedList(*m_Frame->UI.Transfers));
        EXPECT_EQ(Describe(m_Frame->UI.Transfers->GetTransfers()), before);
        EXPECT_FALSE(log.Contains("The file " + layout.string() + " could not be read")) << log.Dump();
        EXPECT_FALSE(log.Contains("The saved transfer list is damaged")) << log.Dump();
        m_Frame->close();
        EXPECT_FALSE(std::filesystem::exists(broken));
        EXPECT_EQ(testsupport::ReadWholeFile(layout), sound);
    }
}

// A write of the layout file that a kill cut short leaves its temporary file ("UILayout.xml" with the
// writer's marker ".corvane-write-" and six letters or digits) beside it: the next start removes
// such files, the names the close's own write used among them, and only those: a user's copies
// ("UILayout.xml.backup", ".old001"), the kept copy of a damaged file, other names, other files'
// temporary files, a link and a folder stay.
TEST_F(MainFrameTransferList, TheNextStartRemovesWhatAnInterruptedLayoutWriteLeftAndNothingElse)
{
    MakeFrame();
    m_Frame->UI.Transfers->AddTransfers(nullptr, Server(0), Entry(L"/a.bin", 10), L"/tmp/t/a.bin", false, {}, false, false);
    const std::filesystem::path layout(GetUiLayoutPath().ToUtf8());
    const std::filesystem::path folder = layout.parent_path();
    // The names the close's write makes beside the layout file: a leftover of a write cut short
    // bears one of them.
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, folder.c_str(), IN_CREATE), 0);
    m_Frame->close();
    std::vector<std::string> made;
    alignas(inotify_event) char events[64 * 1024];
    for (ssize_t got; (got = ::read(watch, events, sizeof(events))) > 0;)
        for (char* at = events; at < events + got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(at);
            if (event->len > 0) made.emplace_back(event->name);
            at += sizeof(inotify_event) + event->len;
        }
    ::close(watch);
    std::vector<std::string> writersNames;
    for (const std::string& name : made)
        if (name.rfind("UILayout.xml", 0) == 0 && name != "UILayout.xml") writersNames.push_back(name);
    ASSERT_FALSE(writersNames.empty()) << "the close wrote no temporary file beside the layout file";
    const std::string saved = testsupport::ReadWholeFile(layout);
    testsupport::CTempDir elsewhere("corvane-leftover");
    const std::filesystem::path target = elsewhere.Path() / "target";
    ASSERT_TRUE(testsupport::WriteWholeFile(target, "not ours to remove"));
    enum EKind { kFile, kLink, kFolder };
    struct SCase {
        std::string name;
        EKind kind;
        bool removed;
    };
    std::vector<SCase> cases = {
        {"UILayout.xml.corvane-write-a1B2c3", kFile, true},
        {"UILayout.xml.corvane-write-ZZZZZZ", kFile, true},
        // Copies a user made by hand.
        {"UILayout.xml.backup", kFile, false},
        {"UILayout.xml.notes1", kFile, false},
        {"UILayout.xml.old001", kFile, false},
        {"UILayout.xml.a1B2c3", kFile, false},
        {"UILayout.xml.broken", kFile, false},
        {"UILayout.xml.corvane-write-abc12", kFile, false},
        {"UILayout.xml.corvane-write-a1B2c3d", kFile, false},
        {"UILayout.xml.corvane-write-a1-2c3", kFile, false},
        {"UILayout.xml.temp", kFile, false},
        // Another store's, and names that only look alike.
        {"Registry.reg.corvane-write-Q1w2E3", kFile, false},
        {"Options.xml.corvane-write-Q1w2E3", kFile, false},
        {"UILayout.xmlcorvane-write-Q1w2E3", kFile, false},
        {"UILayout.xml.corvane-writeQ1w2E3", kFile, false},
        {"UILayout.xml.corvane-write-L1n2K3", kLink, false},
        {"UILayout.xml.corvane-write-D1r2X3", kFolder, false},
    };
    // The very names the writer used.
    for (const std::string& name : writersNames)
        cases.push_back({name, kFile, true});
    for (const SCase& c : cases) {
        const std::filesystem::path path = folder / c.name;
        if (c.kind == kFile) {
            ASSERT_TRUE(testsupport::WriteWholeFile(path, std::string(1 << 20, 'x')));
        } else if (c.kind == kLink) {
            std::filesystem::create_symlink(target, path);
        } else {
            std::filesystem::create_directory(path);
        }
    }
    MakeFrame();
    ASSERT_TRUE(WaitForLoadedList(*m_Frame->UI.Transfers));
    EXPECT_EQ(m_Frame->UI.Transfers->GetTransfers().size(), 1u);
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::filesystem::path path = folder / c.name;
        EXPECT_EQ(!std::filesystem::exists(std::filesystem::symlink_status(path)), c.removed);
        std::error_code error;
        std::filesystem::remove(path, error);
    }
    EXPECT_EQ(testsupport::ReadWholeFile(target), "not ours to remove");
    EXPECT_EQ(testsupport::ReadWholeFile(layout), saved);
}

// A record that names no state of its own (the element missing, empty, or no state's number) comes
// back paused, never run: a paused download whose record lost its state was fetched in full at the
// next start. A complete one stays complete; a record saved waiting (0) still takes its turn.
TEST_F(MainFrameTransferList, ARecordThatNamesNoStateComesBackPaused)
{
    MakeFrame();
    {
        CFileTransferDialog& transfers = *m_Frame->UI.Transfers;
        SetPaused(transfers.AddTransfers(nullptr, Server(0), Entry(L"/x.bin", 3000), L"/tmp/t/x.bin", false, {}, false, false),
                  3000, 500);
        SetComplete(transfers.AddTransfers(nullptr, Server(1), Entry(L"/y.bin", 4000), L"/tmp/t/y.bin", false, {}, false, false),
                    4000);
        transfers.RefreshTransfers();
    }
    const std::vector<SSavedJob> before = Describe(m_Frame->UI.Transfers->GetTransfers());
    ASSERT_EQ(before.size(), 2u);
    ASSERT_EQ(before[0].state, CFileTransfer::CTransferStatus::kPaused);
    m_Frame->close();
    const std::filesystem::path layout(GetUiLayoutPath().ToUtf8());
    const std::string sound = testsupport::ReadWholeFile(layout);

    ASSERT_TRUE(AllowTransfers());
    CCountedStarts counted;
    std::atomic<int>& starts = counted.starts;
    struct SCase {
        const char* name;
        int record;
        std::optional<std::u16string> state;  // nullopt: the element left out
        bool runs;                            // the record's job is started
    } const cases[] = {
        {"the paused record without its state", 0, std::nullopt, false},
        {"the paused record's state empty", 0, u"", false},
        {"the paused record's state no number", 0, u"paused", false},
        {"the paused record's state a number of no state", 0, u"7", false},
        {"the paused record's state with a sign", 0, u"-1", false},
        {"the paused record as saved", 0, u"1", false},
        {"the complete record without its state", 1, std::nullopt, false},
        {"the paused record saved waiting", 0, u"0", true},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        starts = 0;
        ASSERT_TRUE(testsupport::WriteWholeFile(layout, WithRecordLeaf(sound, c.record, u"TransferStatus", c.state)));
        MakeFrame();
        ASSERT_TRUE(WaitForLoadedList(*m_Frame->UI.Transfers));
        CTransferLimiter::Instance().ScheduleTransfers();  // as the end of any job or a new one does
        EXPECT_EQ(starts.load() != 0, c.runs);
        const std::vector<SSavedJob> after = Describe(m_Frame->UI.Transfers->GetTransfers());
        ASSERT_EQ(after.size(), before.size());
        if (!c.runs) {
            EXPECT_EQ(after[0], before[0]);
            EXPECT_EQ(after[1], before[1]);
        }
        m_Frame.reset();
        kittest::Settle();
    }
}

// A layout write that the disk refuses at the close leaves the old file and says why in the log:
// the write's own reason ("[28] No space left on device"), which once showed as the thread's
// unrelated last error ("[2] No such file or directory").
TEST_F(MainFrameTransferList, AFullDiskAtTheCloseKeepsTheOldFileAndGivesTheRealReason)
{
    MakeFrame();
    m_Frame->UI.Transfers->AddTransfers(nullptr, Server(0), Entry(L"/a.bin", 10), L"/tmp/t/a.bin", false, {}, false, false);
    m_Frame->close();
    const std::filesystem::path layout(GetUiLayoutPath().ToUtf8());
    const std::string old = testsupport::ReadWholeFile(layout);
    ASSERT_FALSE(old.empty());

    MakeFrame();
    ASSERT_TRUE(WaitForLoadedList(*m_Frame->UI.Transfers));
    // Only the close writes: the running window's writer is stopped first.
    ASSERT_TRUE(m_Frame->GetLayoutSaver()->Stop());
    m_Frame->UI.Transfers->AddTransfers(nullptr, Server(1), Entry(L"/b.bin", 20), L"/tmp/t/b.bin", false, {}, false, false);
    CMainFrame::Hooks().WriteLayoutFile = [](const plib::TString&, const std::string&) {
        errno = ENOSPC;  // as a full disk fails the write of the temporary file
        return false;
    };
    SetLastError(ENOENT);
    testsupport::CLogCapture log;
    m_Frame->close();
    EXPECT_TRUE(log.Contains("the old file stays: [28] No space left on device", 4)) << log.Dump();
    EXPECT_FALSE(log.Contains("[2] No such file or directory")) << log.Dump();
    EXPECT_EQ(testsupport::ReadWholeFile(layout), old);
}

// ---- Two runs of the client on one list ----

// The saved list's records as the file holds them now, in order, each linked to its parent's.
std::vector<Job> ReadSavedRecords()
{
    std::vector<Job> records;
    const plib::SharedFile file = plib::OpenRegularFile(GetUiLayoutPath());
    if (!*file)
        return records;
    plib::CFastXmlArchive::SkipByteOrderMark(*file);
    plib::CFastXmlArchive archive(file, false);
    if (!archive.FindElement(L"*") || !archive.FindElement(L"Transfers"))
        return records;
    std::unordered_map<std::uint64_t, int> seen;
    ReadTransferList(archive, L"Transfer", &CFileTransfer::CreateFileTransfer, [&records, &seen](const Job& job) {
        // A record without a key gets the one every run gives it.
        if (job->GetRecordId() == 0)
            job->SetRecordId(RecordIdFromContent(*job, seen));
        const std::int32_t parent = job->ParentTransferIndex;
        if (parent >= 0 && static_cast<std::size_t>(parent) < records.size()) {
            job->SetParent(records[static_cast<std::size_t>(parent)]);
            records[static_cast<std::size_t>(parent)]->AddChild(job);
        }
        records.push_back(job);
    });
    return records;
}

// A paused row as the other run adds it to its list: a new key, server `server`, a file of `size`
// bytes whose target is the source below /tmp/t.
Job OtherRunsPausedRow(int server, const std::wstring& source, std::uint64_t size)
{
    Job added = CFileTransfer::CreateFileTransfer();
    added->SetServer(Server(server));
    added->SetSourceEntry(Entry(source, size));
    added->SetTargetPath(L"/tmp/t" + source);
    added->Pause(false, false);
    return added;
}

// Plays the other run's save: it read the list, `edit` does what that run did, and its save writes
// the records (their keys as read, a new row's its own) as a save of the client writes them.
void SaveAsTheOtherRun(const std::function<void(std::vector<Job>&)>& edit)
{
    std::vector<Job> records = ReadSavedRecords();
    edit(records);
    const TransferList list(records.begin(), records.end());
    const std::string temporary = GetUiLayoutPath().ToUtf8() + ".other-run";
    FILE* stream = std::fopen(temporary.c_str(), "wb");
    ASSERT_NE(stream, nullptr);
    {
        const plib::SharedFile file = plib::CreateSharedFile(stream);
        ASSERT_TRUE(plib::CFastXmlArchive::WriteByteOrderMark(stream));
        plib::CFastXmlArchive archive(file, true);
        archive.BeginElement(L"Root");
        archive.BeginElement(L"Transfers");
        WriteTransferList(archive, L"Transfer", list, ComputeParentTransferIndexes(list));
        archive.EndElement(L"Transfers");
        archive.EndElement(L"Root");
    }
    ASSERT_EQ(std::rename(temporary.c_str(), GetUiLayoutPath().ToUtf8().c_str()), 0);
}

// A row as the test compares it: its source, its parent's source, its state and result code.
using SRow = std::tuple<std::wstring, std::wstring, int, int>;

std::vector<SRow> Rows(const std::vector<Job>& jobs)
{
    std::vector<SRow> rows;
    for (const Job& job : jobs) {
        const Job parent = job->GetParent();
        rows.emplace_back(job->GetSourceEntry().cFileName, parent ? parent->GetSourceEntry().cFileName : std::wstring(),
                          job->GetStatus().state, job->GetStatus().result.code);
    }
    std::sort(rows.begin(), rows.end());
    return rows;
}

Job Named(const std::vector<Job>& jobs, const std::wstring& source)
{
    for (const Job& job : jobs)
        if (job->GetSourceEntry().cFileName == source)
            return job;
    ADD_FAILURE() << "no row " << plib::TString(source).ToUtf8();
    return nullptr;
}

constexpr int kPaused = CFileTransfer::CTransferStatus::kPaused;
constexpr int kActive = CFileTransfer::CTransferStatus::kActive;

// Two runs of the client on one settings folder, X (this window) and Y (played by editing the file as
// its save writes it). Both read the list; then Y adds a row, completes one and removes one, while X
// adds a row, completes an entry of a folder and cancels two rows, one of which another run runs at
// the moment of X's save. X's save (here its close) applies only what X did to the list as Y saved
// it: Y's new row, its completed row and its removal stay, X's new row, completed entry and cancelled
// row are in, and the row another run runs stays. Without the merge X wrote its own list over Y's.
TEST_F(MainFrameTransferList, ASaveAppliesWhatThisRunDidToTheListAsTheOtherRunSavedIt)
{
    MakeFrame();
    {
        CFileTransferDialog& transfers = *m_Frame->UI.Transfers;
        Job folder = transfers.AddTransfers(nullptr, Server(0), Entry(L"/f", 0, true), L"/tmp/t/f", false, {}, false, false);
        for (const wchar_t* entry : {L"/f/1.bin", L"/f/2.bin"})
            SetPaused(transfers.AddTransfers(folder, Server(0), Entry(entry, 10), std::wstring(L"/tmp/t") + entry, false, {},
                                             false, false),
                      10, 0);
        for (const wchar_t* row : {L"/a.bin", L"/b.bin", L"/c.bin", L"/held.bin"})
            SetPaused(transfers.AddTransfers(nullptr, Server(1), Entry(row, 20), std::wstring(L"/tmp/t") + row, false, {},
                                             false, false),
                      20, 5);
    }
    m_Frame->close();
    MakeFrame();
    CFileTransferDialog& transfers = *m_Frame->UI.Transfers;
    ASSERT_TRUE(WaitForLoadedList(transfers));
    ASSERT_EQ(transfers.GetTransfers().size(), 7u);

    // Y: a new row, /b.bin complete, /c.bin removed.
    SaveAsTheOtherRun([](std::vector<Job>& records) {
        records.push_back(OtherRunsPausedRow(2, L"/y.bin", 30));
        SetComplete(Named(records, L"/b.bin"), 20);
        records.erase(std::find(records.begin(), records.end(), Named(records, L"/c.bin")));
    });

    // X: a new row, /f/1.bin complete, /a.bin and /held.bin cancelled; another run runs /held.bin.
    transfers.AddTransfers(nullptr, Server(3), Entry(L"/x.bin", 40), L"/tmp/t/x.bin", false, {}, false, false)->Pause(false, false);
    const std::vector<Job> shown = transfers.GetTransfers();
    SetComplete(Named(shown, L"/f/1.bin"), 10);
    CTransferRowLock otherRun;
    ASSERT_TRUE(otherRun.TryTake(CTransferRowLock::KeyOf(*Named(shown, L"/held.bin"))));
    transfers.RemoveTransfers([](CFileTransfer& job) {
        return job.GetSourceEntry().cFileName == L"/a.bin" || job.GetSourceEntry().cFileName == L"/held.bin";
    });
    ASSERT_TRUE(transfers.WaitForRemover(10000));
    transfers.RefreshTransfers();
    m_Frame->close();

    const std::vector<SRow> expected = {
        {L"/b.bin", L"", kActive, Ftp::kComplete},      // Y's change of a row X did not change
        {L"/f", L"", kPaused, Ftp::kInProgress},
        {L"/f/1.bin", L"/f", kActive, Ftp::kComplete},  // X's change
        {L"/f/2.bin", L"/f", kPaused, Ftp::kInProgress},
        {L"/held.bin", L"", kPaused, Ftp::kInProgress}, // cancelled by X while another run runs it
        {L"/x.bin", L"", kPaused, Ftp::kInProgress},    // X's new row
        {L"/y.bin", L"", kPaused, Ftp::kInProgress},    // Y's new row
    };
    const std::vector<Job> saved = ReadSavedRecords();
    EXPECT_EQ(Rows(saved), expected);
    // One record per row, each with a key of its own.
    std::set<std::uint64_t> keys;
    for (const Job& record : saved)
        EXPECT_TRUE(keys.insert(record->GetRecordId()).second);
    // The next window reads them all.
    otherRun.Release();
    MakeFrame();
    ASSERT_TRUE(WaitForLoadedList(*m_Frame->UI.Transfers));
    EXPECT_EQ(m_Frame->UI.Transfers->GetTransfers().size(), expected.size());
}

// The run that closes last never writes the other's rows away: window Y reads the list, X (another
// run, played by its save) then queues three paused downloads, and Y is closed after X: the three
// rows stay, with Y's own rows beside them; a list saved by an older version, whose records carry
// no keys, is read by both runs with the same keys, so that Y's save finds X's rows as its own.
TEST_F(MainFrameTransferList, TheRunThatClosesLastKeepsTheRowsTheOtherRunSaved)
{
    for (const bool olderVersion : {false, true}) {
        SCOPED_TRACE(olderVersion ? "a list of an older version, without keys" : "a list with keys");
        std::filesystem::remove(std::filesystem::path(GetUiLayoutPath().ToUtf8()));
        MakeFrame();
        SetPaused(m_Frame->UI.Transfers->AddTransfers(nullptr, Server(0), Entry(L"/mine.bin", 10), L"/tmp/t/mine.bin",
                                                      false, {}, false, false),
                  10, 0);
        m_Frame->close();
        if (olderVersion) {
            // The keys out, as an older version wrote the records.
            std::string bytes = testsupport::ReadWholeFile(std::filesystem::path(GetUiLayoutPath().ToUtf8()));
            const std::u16string text(reinterpret_cast<const char16_t*>(bytes.data() + 2), (bytes.size() - 2) / 2);
            std::u16string kept;
            std::size_t at = 0;
            for (std::size_t id; (id = text.find(u"<Id>", at)) != std::u16string::npos;) {
                const std::size_t end = text.find(u"</Id>", id);
                ASSERT_NE(end, std::u16string::npos);
                std::size_t lineStart = text.rfind(u'\n', id);
                lineStart = lineStart == std::u16string::npos ? id : lineStart + 1;
                kept += text.substr(at, lineStart - at);
                at = text.find(u'\n', end);
                at = at == std::u16string::npos ? text.size() : at + 1;
            }
            kept += text.substr(at);
            ASSERT_EQ(kept.find(u"<Id>"), std::u16string::npos);
            bytes = bytes.substr(0, 2) + std::string(reinterpret_cast<const char*>(kept.data()), kept.size() * 2);
            testsupport::WriteWholeFile(std::filesystem::path(GetUiLayoutPath().ToUtf8()), bytes);
        }
        MakeFrame();  // Y
        ASSERT_TRUE(WaitForLoadedList(*m_Frame->UI.Transfers));
        SaveAsTheOtherRun([](std::vector<Job>& records) {
            for (const wchar_t* row : {L"/x1.bin", L"/x2.bin", L"/x3.bin"})
                records.push_back(OtherRunsPausedRow(1, row, 20));
        });
        m_Frame->UI.Transfers->AddTransfers(nullptr, Server(2), Entry(L"/y.bin", 30), L"/tmp/t/y.bin", false, {}, false, false)
            ->Pause(false, false);
        m_Frame->UI.Transfers->RefreshTransfers();
        m_Frame->close();
        const std::vector<SRow> expected = {
            {L"/mine.bin", L"", kPaused, Ftp::kInProgress}, {L"/x1.bin", L"", kPaused, Ftp::kInProgress},
            {L"/x2.bin", L"", kPaused, Ftp::kInProgress},   {L"/x3.bin", L"", kPaused, Ftp::kInProgress},
            {L"/y.bin", L"", kPaused, Ftp::kInProgress},
        };
        EXPECT_EQ(Rows(ReadSavedRecords()), expected);
    }
}

// Every save of a run merges against the file as it is at that moment, also when the file is the
// one that run wrote last: that file holds rows of the other run which this run's window does not
// show, and rows of its window that the other run removed. Window X reads /mine.bin and /gone.bin;
// Y (another run, played by its save) adds /y.bin and removes /gone.bin; X adds /x1.bin and saves,
// then adds /x2.bin and saves again, by each route that writes the list. The file then holds
// /mine.bin, /x1.bin, /x2.bin and /y.bin, and a fresh start shows them. X's second save once wrote
// its own window over the file it had just written: /y.bin vanished and /gone.bin came back (the
// direct save of a window without a saver never merged at all).
TEST_F(MainFrameTransferList, EverySaveMergesWithTheFileAsItIsNowEvenRightAfterItsOwn)
{
    enum ERoute { kSaver, kClose, kDirect };
    struct SCase {
        const char* name;
        ERoute first, second;
    };
    const SCase cases[] = {
        {"the running window's saver, twice", kSaver, kSaver},
        {"the running window's saver, then the close", kSaver, kClose},
        {"a window without a saver, saved twice", kDirect, kDirect},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(std::filesystem::path(GetUiLayoutPath().ToUtf8()));
        MakeFrame();
        for (const wchar_t* row : {L"/mine.bin", L"/gone.bin"})
            SetPaused(m_Frame->UI.Transfers->AddTransfers(nullptr, Server(0), Entry(row, 10), std::wstring(L"/tmp/t") + row,
                                                          false, {}, false, false),
                      10, 0);
        m_Frame->close();
        MakeFrame();  // X
        CFileTransferDialog& transfers = *m_Frame->UI.Transfers;
        ASSERT_TRUE(WaitForLoadedList(transfers));
        CUiLayoutSaver& saver = *m_Frame->GetLayoutSaver();
        saver.Tick();  // its first look after the load, should its timer not have come yet
        SaveAsTheOtherRun([](std::vector<Job>& records) {
            records.push_back(OtherRunsPausedRow(2, L"/y.bin", 30));
            records.erase(std::find(records.begin(), records.end(), Named(records, L"/gone.bin")));
        });
        // X saves by `route`; the saver's write is waited for in the file, as its timer gives it.
        auto saveHolding = [&](ERoute route, const std::wstring& row) {
            transfers.RefreshTransfers();
            if (route == kDirect) {
                EXPECT_TRUE(SaveUiLayout(*m_Frame, GetUiLayoutPath(), L"Root"));
            } else if (route == kClose) {
                m_Frame->close();
            } else {
                const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
                auto holds = [&] {
                    const std::vector<Job> saved = ReadSavedRecords();
                    return std::any_of(saved.begin(), saved.end(),
                                       [&](const Job& job) { return job->GetSourceEntry().cFileName == row; });
                };
                while (!holds() && std::chrono::steady_clock::now() < until) {
                    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
                    transfers.RefreshTransfers();
                    saver.Tick();
                }
            }
            const std::vector<Job> saved = ReadSavedRecords();
            return std::any_of(saved.begin(), saved.end(), [&](const Job& job) { return job->GetSourceEntry().cFileName == row; });
        };
        transfers.AddTransfers(nullptr, Server(3), Entry(L"/x1.bin", 40), L"/tmp/t/x1.bin", false, {}, false, false)
            ->Pause(false, false);
        ASSERT_TRUE(saveHolding(c.first, L"/x1.bin"));
        transfers.AddTransfers(nullptr, Server(3), Entry(L"/x2.bin", 40), L"/tmp/t/x2.bin", false, {}, false, false)
            ->Pause(false, false);
        ASSERT_TRUE(saveHolding(c.second, L"/x2.bin"));
        if (c.second != kClose)
            m_Frame.reset();  // no write after the test's second save

        const std::vector<SRow> expected = {
            {L"/mine.bin", L"", kPaused, Ftp::kInProgress},
            {L"/x1.bin", L"", kPaused, Ftp::kInProgress},
            {L"/x2.bin", L"", kPaused, Ftp::kInProgress},
            {L"/y.bin", L"", kPaused, Ftp::kInProgress},
        };
        EXPECT_EQ(Rows(ReadSavedRecords()), expected);
        MakeFrame();  // a fresh start reads them all
        ASSERT_TRUE(WaitForLoadedList(*m_Frame->UI.Transfers));
        EXPECT_EQ(Rows(m_Frame->UI.Transfers->GetTransfers()), expected);
        m_Frame.reset();
    }
}

// A row cancelled in this run stays out of the file also when the save after the Cancel failed (a
// full disk): the next save takes it out. The failed save once forgot the cancelled rows, and the
// next one kept the row's record as another run's.
TEST_F(MainFrameTransferList, ARowCancelledBeforeAFailedSaveIsTakenOutByTheNextSave)
{
    MakeFrame();
    for (const wchar_t* row : {L"/a.bin", L"/b.bin"})
        SetPaused(m_Frame->UI.Transfers->AddTransfers(nullptr, Server(0), Entry(row, 10), std::wstring(L"/tmp/t") + row,
                                                      false, {}, false, false),
                  10, 0);
    m_Frame->close();
    std::atomic<int> writes{0};
    CMainFrame::Hooks().WriteLayoutFile = [&](const plib::TString& path, const std::string& bytes) {
        if (writes++ == 0) {
            errno = ENOSPC;
            return false;
        }
        return plib::WriteFileAtomically(path, bytes.data(), bytes.size(), 0600);
    };
    MakeFrame();
    CFileTransferDialog& transfers = *m_Frame->UI.Transfers;
    ASSERT_TRUE(WaitForLoadedList(transfers));
    CUiLayoutSaver& saver = *m_Frame->GetLayoutSaver();
    saver.Tick();  // its first look after the load, should its timer not have come yet
    transfers.RemoveTransfers([](CFileTransfer& job) { return job.GetSourceEntry().cFileName == L"/a.bin"; });
    ASSERT_TRUE(transfers.WaitForRemover(10000));
    // The failed write, then a change that the next write takes in.
    auto runUntil = [&](const std::function<bool()>& done) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!done() && std::chrono::steady_clock::now() < until) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
            transfers.RefreshTransfers();
            saver.Tick();
        }
        return done();
    };
    ASSERT_TRUE(runUntil([&] { return writes.load() >= 1; }));
    ASSERT_TRUE(saver.Stop(30000));  // the failed write has ended
    EXPECT_EQ(Rows(ReadSavedRecords()).size(), 2u) << "the failed write left the old file";
    transfers.AddTransfers(nullptr, Server(1), Entry(L"/c.bin", 20), L"/tmp/t/c.bin", false, {}, false, false)
        ->Pause(false, false);
    transfers.RefreshTransfers();
    m_Frame->close();
    CMainFrame::Hooks().WriteLayoutFile = nullptr;

    const std::vector<SRow> expected = {
        {L"/b.bin", L"", kPaused, Ftp::kInProgress},
        {L"/c.bin", L"", kPaused, Ftp::kInProgress},
    };
    EXPECT_EQ(Rows(ReadSavedRecords()), expected);
}

} // namespace
