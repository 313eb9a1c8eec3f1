// The progress dialog of worker threads: texts from other threads in their order, Cancel, Enter,
// the close box and the worker's close request, modal and modeless, and calls that come late.
#include "uikit/progress_dialog.h"
#include "uikit/name_list_message.h"

#include "pane_test_support.h"
#include "support/thread_state.h"

#include <QGuiApplication>
#include <QLabel>
#include <QScreen>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using kittest::Settle;
using kittest::WaitUntil;

class ProgressDialogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        panetest::EnsureApplication();
        m_Owner = std::make_unique<QWidget>();
        m_Owner->setGeometry(100, 120, 300, 200);
        m_Owner->show();
        m_Owner->activateWindow();
        Settle();
    }
    void TearDown() override
    {
        if (m_Worker.joinable())
            m_Worker.join();
        m_Owner.reset();
        Settle();
    }

    static std::wstring Text(const CProgressDialog& dialog) { return FromQString(dialog.UI.Status->text()).ToStdWString(); }
    static std::wstring Button(const CProgressDialog& dialog) { return FromQString(dialog.UI.Cancel->text()).ToStdWString(); }
    static std::wstring Title(const CProgressDialog& dialog) { return FromQString(dialog.windowTitle()).ToStdWString(); }

    // Shows `dialog` (modal: in its modal run, which the Cancel button then ends), sets its text with
    // `set` and lets `look` read it once the GUI thread has shown it.
    static void SetTextAndLook(CProgressDialog& dialog, bool modal, const std::function<void()>& set,
                               const std::function<void()>& look)
    {
        if (modal) {
            QTimer::singleShot(0, [&] {
                set();
                Settle();
                look();
                dialog.UI.Cancel->click();
            });
            dialog.DoModal();
            return;
        }
        dialog.show();
        Settle();
        set();
        Settle();
        look();
    }

    std::unique_ptr<QWidget> m_Owner;
    std::thread m_Worker;
};

TEST_F(ProgressDialogTest, TextsFromAWorkerThreadShowInTheirOrderOnlyOnceTheGuiThreadRunsThem)
{
    auto dialog = std::make_shared<CProgressDialog>(m_Owner.get(), false);
    dialog->show();
    Settle();
    m_Worker = std::thread([dialog] {
        dialog->SetTitle(L"Starting file transfer");
        for (int i = 1; i <= 200; ++i)
            dialog->SetText(L"Retrieving content of /pub/" + std::to_wstring(i) + L"/", false);
        dialog->SetTitle(L"Error");
    });
    m_Worker.join();
    // Nothing shows before the GUI thread has run the queued calls.
    EXPECT_EQ(Text(*dialog), L"");
    EXPECT_EQ(Title(*dialog), L"");
    Settle();
    EXPECT_EQ(Text(*dialog), L"Retrieving content of /pub/200/");
    EXPECT_EQ(Title(*dialog), L"Error");
    EXPECT_EQ(Button(*dialog), L"Cancel");

    // On the GUI thread a call applies at once; "finished" relabels the button.
    dialog->SetText(L"Could not initiate file transfer", true);
    EXPECT_EQ(Text(*dialog), L"Could not initiate file transfer");
    EXPECT_EQ(Button(*dialog), L"Close");
    EXPECT_FALSE(dialog->IsCancelled());
}

// A worker that names thousands of entries in a row (a start whose walk skipped 21,000 of them) costs
// the window one text per run of texts: a text still queued gives way to the next, while a call queued
// between two texts (a title) keeps its place, and "finished" set on a text that gave way is kept.
TEST_F(ProgressDialogTest, ThousandsOfTextsFromAWorkerCostTheWindowOneTextPerRun)
{
    // Every text the GUI thread puts in the label, with the window's title at that moment: SetText on
    // the GUI thread sets the label's tool tip (ToolTipChange) each time it shows a text.
    struct SShown {
        std::wstring text, title;
        bool operator==(const SShown&) const = default;
    };
    class CShownTexts : public QObject {
    public:
        CShownTexts(const CProgressDialog& dialog, std::vector<SShown>& shown) : m_Dialog(dialog), m_Shown(shown) {}
        bool eventFilter(QObject*, QEvent* event) override
        {
            if (event->type() == QEvent::ToolTipChange) {
                SShown now{Text(m_Dialog), Title(m_Dialog)};
                if (m_Shown.empty() || !(m_Shown.back() == now))
                    m_Shown.push_back(std::move(now));
            }
            return false;
        }

    private:
        const CProgressDialog& m_Dialog;
        std::vector<SShown>& m_Shown;
    };

    auto dialog = std::make_shared<CProgressDialog>(m_Owner.get(), false);
    dialog->show();
    Settle();
    std::vector<SShown> shown;
    CShownTexts watcher(*dialog, shown);
    dialog->UI.Status->installEventFilter(&watcher);
    constexpr int kEntries = 21000;
    const auto skipped = [](int i) {
        return L"Skipped /server/tree/d" + std::to_wstring(i) + L"/ (a loop: deeper than any real folder tree)";
    };
    m_Worker = std::thread([dialog, skipped] {
        for (int i = 1; i <= kEntries; ++i)
            dialog->SetText(skipped(i), i == kEntries / 2);
        dialog->SetTitle(L"Starting file transfer");
        for (int i = kEntries + 1; i <= 2 * kEntries; ++i)
            dialog->SetText(skipped(i), false);
    });
    m_Worker.join();
    EXPECT_TRUE(shown.empty()) << "a text showed before the GUI thread ran the queued calls";
    Settle();
    dialog->UI.Status->removeEventFilter(&watcher);
    const std::vector<SShown> expected = {{skipped(kEntries), L""}, {skipped(2 * kEntries), L"Starting file transfer"}};
    EXPECT_EQ(shown.size(), expected.size()) << "texts shown for " << 2 * kEntries << " set by the worker";
    if (shown.size() == expected.size()) {
        for (std::size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(shown[i].text, expected[i].text) << "shown text " << i;
            EXPECT_EQ(shown[i].title, expected[i].title) << "the title when text " << i << " showed";
        }
    }
    // The first run's "finished" came with a text that gave way: the button still says so.
    EXPECT_EQ(Button(*dialog), L"Close");
}

TEST_F(ProgressDialogTest, TheModelessFormBesideItsOwnerAlwaysLiesOnTheScreen)
{
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    QWidget window;
    window.setGeometry(screen.left() + 40, screen.top() + 30, 500, 400);
    auto* owner = new QWidget(&window);
    window.show();
    Settle();
    const struct {
        const char* name;
        QRect ownerRect;        // in the window
        bool hiddenWindow;
        bool belowOwner;        // else centred over the window (or the screen), then kept on it
    } cases[] = {
        {"owner in its window", QRect(10, 10, 200, 100), false, true},
        {"owner moved out of its window, a tab in the background", QRect(-750, -900, 250, 400), false, false},
        {"owner at the window's bottom, below the screen's edge", QRect(0, 300, 500, 100 + screen.height()), false, true},
        {"window not shown yet", QRect(10, 10, 200, 100), true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        window.setVisible(!c.hiddenWindow);
        owner->setGeometry(c.ownerRect);
        owner->show();
        Settle();
        CProgressDialog beside(owner, false);
        const QRect placed(beside.pos(), beside.size());
        EXPECT_TRUE(screen.contains(placed)) << placed.x() << "," << placed.y() << " " << placed.width() << "x"
                                             << placed.height();
        const QPoint below = owner->mapToGlobal(QPoint(0, owner->height()));
        if (c.belowOwner && screen.contains(QRect(below, beside.size()))) {
            EXPECT_EQ(beside.pos(), below);
        } else if (!c.belowOwner) {
            const QPoint centre = c.hiddenWindow ? screen.center() : window.frameGeometry().center();
            EXPECT_LE((placed.center() - centre).manhattanLength(), 2);
        }
    }
}

TEST_F(ProgressDialogTest, ModelessFormsSitBelowTheOwnerOrDisableIt)
{
    {
        CProgressDialog beside(m_Owner.get(), false);
        EXPECT_TRUE(beside.IsWindowCreated());
        EXPECT_FALSE(beside.isVisible());   // the starter shows it
        EXPECT_EQ(beside.pos(), m_Owner->mapToGlobal(QPoint(0, m_Owner->height())));
        EXPECT_TRUE(m_Owner->isEnabled());
        EXPECT_FALSE(beside.UI.Progress->isVisible());
    }
    {
        CProgressDialog blocking(m_Owner.get(), true);
        blocking.show();
        Settle();
        EXPECT_FALSE(m_Owner->isEnabled());
        blocking.UI.Cancel->click();   // Cancel gives the owner back
        EXPECT_TRUE(m_Owner->isEnabled());
        EXPECT_TRUE(blocking.IsCancelled());
    }
    {
        // An owner disabled by a dialog that goes without Cancel is enabled again.
        auto gone = std::make_unique<CProgressDialog>(m_Owner.get(), true);
        EXPECT_FALSE(m_Owner->isEnabled());
        gone.reset();
        EXPECT_TRUE(m_Owner->isEnabled());
    }
}

TEST_F(ProgressDialogTest, CancelHidesAndSetsTheFlagWhileTheModalRunGoesOnUntilTheWorkerCloses)
{
    auto dialog = std::make_shared<CProgressDialog>();
    EXPECT_FALSE(dialog->IsWindowCreated());
    std::atomic<bool> sawCancel{false};
    std::atomic<bool> sendHandled{false};
    m_Worker = std::thread([&, dialog] {
        while (!dialog->IsWindowShown())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        dialog->SetTitle(L"Deleting");
        while (!dialog->IsCancelled())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        sawCancel = true;
        sendHandled = dialog->SendClose();
    });
    bool hiddenAtCancel = false;
    bool endedAtCancel = true;
    bool ownerDisabledDuringRun = false;
    QTimer::singleShot(50, [&] {
        ownerDisabledDuringRun = !m_Owner->isEnabled();
        dialog->UI.Cancel->click();
        hiddenAtCancel = !dialog->isVisible() && !dialog->IsWindowShown();
        endedAtCancel = dialog->HasEnded();
    });
    const int result = dialog->DoModal();
    m_Worker.join();
    EXPECT_EQ(result, IDCANCEL);
    EXPECT_TRUE(hiddenAtCancel);
    EXPECT_FALSE(endedAtCancel);   // Cancel alone does not end the modal run
    EXPECT_TRUE(sawCancel);
    EXPECT_TRUE(sendHandled);      // the worker waited until the GUI thread had closed it
    EXPECT_TRUE(dialog->HasEnded());
    EXPECT_EQ(Title(*dialog), L"Deleting");
    EXPECT_TRUE(ownerDisabledDuringRun);
    EXPECT_TRUE(m_Owner->isEnabled());
}

TEST_F(ProgressDialogTest, ButtonsKeysAndTheCloseBox)
{
    // Each case: what is done to a shown modeless dialog, what the dialog is afterwards.
    enum class Action { CancelWhileRunning, CancelAfterFinished, Enter, Escape, CloseBox, WorkerClose };
    struct Case {
        const char* name;
        bool finishedFirst;
        Action action;
        bool visible;
        bool cancelled;
        bool ended;
        std::wstring button;
    } const cases[] = {
        {"Cancel while running", false, Action::CancelWhileRunning, false, true, false, L"Cancel"},
        {"Cancel after an error", true, Action::CancelAfterFinished, false, true, true, L"Close"},
        {"Enter", false, Action::Enter, false, false, false, L"Close"},
        {"Escape", false, Action::Escape, false, true, false, L"Cancel"},
        {"close box", false, Action::CloseBox, false, true, true, L"Close"},
        {"worker's close", false, Action::WorkerClose, false, true, true, L"Close"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto dialog = std::make_shared<CProgressDialog>(m_Owner.get(), false);
        dialog->show();
        Settle();
        if (c.finishedFirst)
            dialog->SetText(L"Error deleting file", true);
        switch (c.action) {
        case Action::CancelWhileRunning:
        case Action::CancelAfterFinished:
            dialog->UI.Cancel->click();
            break;
        case Action::Enter:
            QTest::keyClick(dialog.get(), Qt::Key_Return);
            break;
        case Action::Escape:
            QTest::keyClick(dialog.get(), Qt::Key_Escape);
            break;
        case Action::CloseBox:
            dialog->close();
            break;
        case Action::WorkerClose:
            m_Worker = std::thread([dialog] { dialog->PostClose(); });
            m_Worker.join();
            Settle();
            break;
        }
        Settle();
        EXPECT_EQ(dialog->isVisible(), c.visible);
        EXPECT_EQ(dialog->IsCancelled(), c.cancelled);
        EXPECT_EQ(dialog->HasEnded(), c.ended);
        EXPECT_EQ(Button(*dialog), c.button);
    }
}

TEST_F(ProgressDialogTest, CallsAfterTheWindowIsGoneDoNothing)
{
    auto dialog = std::make_shared<CProgressDialog>(m_Owner.get(), false);
    dialog->show();
    dialog->SetText(L"Deleting file\r\n/pub/a.txt", false);
    dialog->SetTitle(L"Deleting");
    dialog->close();
    Settle();
    ASSERT_TRUE(dialog->HasEnded());
    m_Worker = std::thread([dialog] {
        dialog->SetText(L"late", true);
        dialog->SetTitle(L"late");
        dialog->PostClose();
    });
    m_Worker.join();
    Settle();
    EXPECT_EQ(Text(*dialog), L"Deleting file\r\n/pub/a.txt");
    EXPECT_EQ(Title(*dialog), L"Deleting");
    EXPECT_FALSE(dialog->isVisible());
    // A modal run of an ended dialog returns at once.
    EXPECT_EQ(dialog->DoModal(), IDCANCEL);

    // Calls still queued when the dialog goes are dropped with it, unrun.
    auto queued = std::make_shared<CProgressDialog>(m_Owner.get(), false);
    queued->show();
    m_Worker = std::thread([queued] {
        queued->SetText(L"never shown", false);
        queued->PostClose();
    });
    m_Worker.join();
    queued.reset();
    Settle();

    // A worker's wait for the close also ends when its wake event is set.
    auto idle = std::make_shared<CProgressDialog>(m_Owner.get(), false);
    plib::CEvent wake;
    std::atomic<pid_t> waiter{0};
    m_Worker = std::thread([idle, wake, &waiter] {
        waiter = testsupport::ThisThreadId();
        EXPECT_FALSE(idle->SendClose(wake));
    });
    while (waiter == 0)
        std::this_thread::yield();
    EXPECT_TRUE(testsupport::WaitUntilThreadSleeps(waiter)) << "the worker never waited for the close";
    wake.Set();
    m_Worker.join();
    EXPECT_FALSE(idle->HasEnded());
    // SendClose on the GUI thread would wait for itself: refused.
    EXPECT_FALSE(idle->SendClose());
}

} // namespace

namespace {

// The text of a Delete stopped 1,000 levels down a server's loop of long names: a path the screen
// cannot hold, then the reason.
std::wstring DeepLoopError(const std::wstring& name)
{
    std::wstring path = L"/";
    for (int level = 0; level < 1000; ++level)
        path += name + L"/";
    return L"Error deleting directory\r\n" + path + L"\r\n\r\na loop: deeper than any real folder tree";
}

// How the label lays out what it shows, within its own room.
QSize LaidOut(const QLabel& label)
{
    const int margin = label.margin();
    const QRect room = label.contentsRect().adjusted(margin, margin, -margin, -margin);
    return QFontMetrics(label.font())
        .boundingRect(QRect(0, 0, room.width(), QWIDGETSIZE_MAX), int(label.alignment()) | Qt::TextWordWrap, label.text())
        .size();
}

}  // namespace

// A text longer than the screen holds (a Delete stopped 1,000 levels down a loop of long names): the
// window stays within the screen, and what it shows fits its label with every line there, the reason
// at the end included; the path is cut in its middle, and the whole text is the label's tool tip.
// Modeless beside an owner and modal alike, with names that break at blanks and names that do not.
TEST_F(ProgressDialogTest, ATextLargerThanTheScreenKeepsTheWindowOnItAndShowsTheReason)
{
    struct Case {
        const char* name;
        bool modal;
        std::wstring text;
        const wchar_t* first;   // the first line, shown
        const wchar_t* last;    // the last line, shown
    };
    // A window that names thousands of folders that were not transferred, each with its reason.
    std::wstring many = L"These items were not transferred:";
    for (int i = 0; i < 3000; ++i)
        many += L"\r\n/server/folder" + std::to_wstring(i) + L"/ (Connection lost)";
    many += L"\r\n/server/last folder/ (a loop: deeper than any real folder tree)";
    const Case cases[] = {
        {"modeless, a name without blanks", false, DeepLoopError(std::wstring(120, L'n')), L"Error deleting directory",
         L"a loop: deeper than any real folder tree"},
        {"modeless, a name with blanks", false, DeepLoopError(L"a folder whose name is long and has several words in it"),
         L"Error deleting directory", L"a loop: deeper than any real folder tree"},
        {"modal, a name with blanks", true, DeepLoopError(L"a folder whose name is long and has several words in it"),
         L"Error deleting directory", L"a loop: deeper than any real folder tree"},
        {"modal, a name without blanks", true, DeepLoopError(std::wstring(120, L'n')), L"Error deleting directory",
         L"a loop: deeper than any real folder tree"},
        {"modeless, thousands of lines", false, many, L"These items were not transferred:",
         L"/server/last folder/ (a loop: deeper than any real folder tree)"},
    };
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::wstring& text = c.text;
        auto dialog = c.modal ? std::make_shared<CProgressDialog>() : std::make_shared<CProgressDialog>(m_Owner.get(), false);
        QRect frame;
        std::wstring shown, tip;
        QSize needed, room;
        const auto look = [&] {
            frame = dialog->frameGeometry();
            shown = Text(*dialog);
            tip = FromQString(dialog->UI.Status->toolTip()).ToStdWString();
            needed = LaidOut(*dialog->UI.Status);
            room = dialog->UI.Status->contentsRect().size();
        };
        SetTextAndLook(*dialog, c.modal, [&] { dialog->SetText(text, true); }, look);
        EXPECT_TRUE(screen.contains(frame)) << frame.x() << "," << frame.y() << " " << frame.width() << "x"
                                            << frame.height() << " on " << screen.width() << "x" << screen.height();
        EXPECT_LE(needed.height(), room.height()) << "the label cuts what it shows off";
        EXPECT_LE(needed.width(), room.width()) << "the label cuts what it shows off";
        EXPECT_EQ(shown.rfind(c.first, 0), 0u);
        EXPECT_EQ(shown.size() - shown.rfind(c.last), std::wstring(c.last).size()) << "the last line does not show";
        EXPECT_LT(shown.size(), text.size());
        EXPECT_TRUE(tip == text) << "the tool tip is not the whole text";
        EXPECT_TRUE(dialog->GetText().ToStdWString() == text) << "the dialog does not give the whole text";
        dialog->PostClose();
        Settle();
    }
}

namespace {

// The lines a walk of a server's loop names: `count` entries of one folder deep down the loop, each
// with its own name (`name` and its number) and the reason.
struct SNamedEntries {
    std::vector<std::wstring> paths;
    std::wstring reason;
};

SNamedEntries LoopEntries(int depth, const std::wstring& folder, const std::wstring& name, int count,
                          const std::wstring& reason)
{
    std::wstring above = L"/x";
    for (int level = 0; level < depth; ++level)
        above += L"/" + folder;
    SNamedEntries entries{{}, reason};
    for (int i = 0; i < count; ++i)
        entries.paths.push_back(above + L"/" + name + (i < 10 ? L"0" : L"") + std::to_wstring(i) + L"/");
    return entries;
}

}  // namespace

// The window that names what was not transferred, fed the lines of a walk down a server's loop:
// every line shows its entry's own name and its reason whole, and the path in front of them gives
// way to the window's width. Before, the cut in the middle of the line and the window's fitting took
// the own names and half the reason ("/x/d00/d00/…/d…eeper than any real folder tree)").
TEST_F(ProgressDialogTest, TheNamesOfEntriesNotTransferredShowTheirOwnNameAndReasonWhole)
{
    const std::wstring tooDeep = L"a loop: deeper than any real folder tree";
    std::wstring movedAbove = L"/x";
    for (int level = 0; level < 30; ++level)
        movedAbove += L"/d00";
    const struct {
        const char* name;
        bool modal;
        SNamedEntries entries;
        bool allShown;   // every entry's line fits the screen
    } cases[] = {
        {"twenty folders 1,000 levels down", false, LoopEntries(1000, L"d00", L"d", 20, tooDeep), true},
        {"twenty folders 1,000 levels down, modal", true, LoopEntries(1000, L"d00", L"d", 20, tooDeep), true},
        {"twenty folders of 40 levels, no cut before the window's", false, LoopEntries(40, L"d00", L"d", 20, tooDeep),
         true},
        {"own names wider than the window", false,
         LoopEntries(15, std::wstring(250, L'n'), std::wstring(240, L'n'), 20, tooDeep), false},
        {"a moved folder's reason names a path", false,
         LoopEntries(1000, L"d00", L"d", 3, movedAbove + L"/: " + tooDeep + L"; nothing of the folder is moved"), true},
    };
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CNameListMessage list(L"Not transferred: ");
        std::vector<std::wstring> ends;
        for (const std::wstring& path : c.entries.paths) {
            list.Add(plib::TString(path), plib::TString(c.entries.reason));
            const std::size_t slash = path.find_last_of(L'/', path.size() - 2);
            ends.push_back(path.substr(slash + 1) + L" (" + c.entries.reason + L")");
        }
        const plib::TString text = list.Text(L"These items were not transferred:");
        auto dialog = c.modal ? std::make_shared<CProgressDialog>() : std::make_shared<CProgressDialog>(m_Owner.get(), false);
        std::wstring shown;
        QSize needed, room;
        QRect frame;
        const auto look = [&] {
            QString label = dialog->UI.Status->text();
            label.remove(QLatin1Char('\n'));
            shown = FromQString(label).ToStdWString();
            needed = LaidOut(*dialog->UI.Status);
            room = dialog->UI.Status->contentsRect().size();
            frame = dialog->frameGeometry();
        };
        // As the collision scan sets it: from its worker thread.
        const auto setFromAWorker = [&] {
            m_Worker = std::thread([&] { dialog->SetText(text, true, list.ShownEnds()); });
            m_Worker.join();
        };
        SetTextAndLook(*dialog, c.modal, setFromAWorker, look);
        EXPECT_TRUE(screen.contains(frame));
        EXPECT_LE(needed.height(), room.height()) << "the label cuts what it shows off";
        EXPECT_LE(needed.width(), room.width()) << "the label cuts what it shows off";
        EXPECT_EQ(shown.rfind(L"These items were not transferred:", 0), 0u);
        std::size_t whole = 0;
        for (const std::wstring& end : ends)
            whole += shown.find(end) != std::wstring::npos ? 1 : 0;
        if (c.allShown) {
            EXPECT_EQ(whole, ends.size()) << plib::TString(shown).ToUtf8();
        } else {
            // More than the screen holds: lines from the middle give way, whole lines stay whole.
            EXPECT_NE(shown.find(ends.front()), std::wstring::npos) << plib::TString(shown).ToUtf8();
            EXPECT_NE(shown.find(ends.back()), std::wstring::npos) << plib::TString(shown).ToUtf8();
            EXPECT_GE(whole, 2u);
        }
        // Where the window cut its text, the tool tip holds it whole.
        const QString tip = dialog->UI.Status->toolTip();
        EXPECT_TRUE(tip.isEmpty() || FromQString(tip) == text) << "the tool tip is not the whole text";
        if (!c.modal) {
            dialog->PostClose();
            Settle();
        }
    }
}
