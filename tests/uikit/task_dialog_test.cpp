// Task dialogs: the builder's results for keys and clicks, its layout, notifications and
// task-dialog messages of the window, questions from other threads, and the test answer provider
// inside the test and in a child process. Keys and clicks are sent from the event loop once a dialog
// is open.
#include "uikit/task_dialog.h"
#include "uikit/task_dialog_builder.h"
#include "base/log_file_writer.h"
#include "base/logger.h"
#include "base/test_answers.h"
#include "tests/uikit/kit_test_app.h"
#include "tests/support/log_capture.h"
#include "tests/support/peers.h"
#include "tests/support/stand_in.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QCommandLinkButton>
#include <QElapsedTimer>
#include <QLabel>
#include <QMainWindow>
#include <QPixmap>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QSplashScreen>
#include <QTest>
#include <QTextDocument>
#include <QThread>
#include <QTimer>
#include <QWindow>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

using plib::TString;
using DialogAction = std::function<void(CXTaskDialog*)>;

namespace {

// The result the driver forces on a dialog that stays open too long; no button in these tests
// gives this number, so a hang shows up as a failed comparison.
constexpr int kGaveUp = 99999;

// Acts on each task dialog that opens while it lives: the next queued action runs once the dialog
// is shown. A dialog still open 5 s after it appeared is ended with kGaveUp, so that a fault fails
// the test instead of hanging it.
class CDialogDriver {
public:
    // The timer polls every 10 ms on the thread that made the driver, so it acts only while that
    // thread's event loop turns, including the modal loop of an open dialog.
    CDialogDriver()
    {
        QObject::connect(&m_Poll, &QTimer::timeout, [this] { Poll(); });
        m_Poll.start(10);
    }
    // Actions are used in the order queued, one for each newly shown dialog; a dialog that finds
    // the queue empty is only counted and later timed out.
    void Then(DialogAction action) { m_Actions.push_back(std::move(action)); }
    int GetShownCount() const { return m_Shown; }

private:
    void Poll()
    {
        auto* dialog = qobject_cast<CXTaskDialog*>(QApplication::activeModalWidget());
        if (!dialog || !dialog->isVisible())
            return;
        // The dynamic property marks a dialog as handled, so each dialog gets one action at most
        // and later polls only check how long it has been open.
        if (dialog->property("driverSeen").toBool()) {
            // m_Open was started when this dialog was first seen; after 5000 ms it is ended with
            // kGaveUp.
            if (m_Open.elapsed() > 5000)
                dialog->EndDialog(kGaveUp);
            return;
        }
        dialog->setProperty("driverSeen", true);
        ++m_Shown;
        m_Open.start();
        if (!m_Actions.empty()) {
            DialogAction action = std::move(m_Actions.front());
            m_Actions.pop_front();
            // The action runs inside the poll, on the GUI thread, while the dialog's modal loop is
            // running.
            action(dialog);
        }
    }

    QTimer m_Poll;
    std::deque<DialogAction> m_Actions;
    int m_Shown = 0;
    QElapsedTimer m_Open;
};

void PressKey(CXTaskDialog* dialog, Qt::Key key)
{
    // Keys go to the focused child when there is one, as typed keys would; otherwise to the dialog
    // itself.
    QWidget* target = dialog->focusWidget() ? dialog->focusWidget() : dialog;
    QTest::keyClick(target, key);
}

DialogAction Press(Qt::Key key)
{
    return [key](CXTaskDialog* dialog) { PressKey(dialog, key); };
}

DialogAction Click(int id)
{
    return [id](CXTaskDialog* dialog) {
        // A failing ASSERT here returns only from this lambda; the dialog then stays open until
        // the driver ends it with kGaveUp.
        QAbstractButton* button = dialog->GetButton(id);
        ASSERT_NE(button, nullptr) << "no button " << id;
        button->click();
    };
}

class TaskDialog : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        kittest::EnsureApplication();
        // Set once for the suite; the answer log lines checked later show this string resource as
        // the dialog's title.
        plib::SetStringResource(128, L"Corvane Client");
    }
    void SetUp() override
    {
        ::unsetenv("CORVANE_TEST_ANSWERS");
        plib::SetTestAnswerFunction({});
    }
    // Cleared again so an answer function set by one test does not answer the next test's dialogs.
    void TearDown() override { plib::SetTestAnswerFunction({}); }

    // One driver per test, so its queue and shown count always start empty.
    CDialogDriver m_Driver;
};

// ---- The builder's numbers ---------------------------------------------------------------------

struct SResultCase {
    // name also becomes the dialog's content text, setup configures the builder, act is what the
    // driver does once the dialog shows, and expected is Show()'s result.
    const char* name;
    std::function<void(CTaskDialogBuilder&)> setup;
    DialogAction act;
    int expected;
};

TEST_F(TaskDialog, KeysAndClicksGiveTheBuildersNumbers)
{
    // yesNo(type) makes a setup that hands the message-box button flags to the builder.
    auto yesNo = [](UINT type) { return [type](CTaskDialogBuilder& b) { b.SetMessageBoxButtons(type); }; };
    auto threeCustomAndYes = [](CTaskDialogBuilder& b) {
        // Overwrite, Rename and Skip get indexes 0, 1 and 2 and ids from 555 upward, Overwrite as
        // default and Skip as cancel; Yes, a common button, comes back negated as -IDYES.
        b.AddDefaultButton(L"Overwrite").AddButton(L"Rename", false, false).AddCancelButton(L"Skip");
        b.SetMessageBoxButtons(MB_YESNO);
    };
    // Abort, retry and ignore must turn into a single OK: none of the other common buttons exist.
    auto onlyOk = [](CXTaskDialog* dialog) {
        for (int id : {IDCANCEL, IDRETRY, IDYES, IDNO, IDCLOSE})
            EXPECT_EQ(dialog->GetButton(id), nullptr) << id;
        Click(IDOK)(dialog);
    };
    // Read from the table: with one custom button Esc gives its index 0; with Yes and No Esc gives
    // IDNO; MB_DEFBUTTON2 moves Return to the second button; clicking id 556 gives index 1.
    const SResultCase cases[] = {
        {"no buttons: one OK, Esc answers it", [](CTaskDialogBuilder&) {}, Press(Qt::Key_Escape), IDOK},
        {"one custom button: Esc answers it", [](CTaskDialogBuilder& b) { b.AddButton(L"Go", false, false); },
         Press(Qt::Key_Escape), 0},
        {"Yes and No: Esc answers No", yesNo(MB_YESNO), Press(Qt::Key_Escape), IDNO},
        {"Yes, No, Cancel with the second default: Enter answers Cancel", yesNo(MB_YESNOCANCEL | MB_DEFBUTTON2),
         Press(Qt::Key_Return), IDCANCEL},
        {"Yes and No with the second default: Enter answers No", yesNo(MB_YESNO | MB_DEFBUTTON2), Press(Qt::Key_Return), IDNO},
        {"abort, retry, ignore shows only OK", yesNo(MB_ABORTRETRYIGNORE), onlyOk, IDOK},
        {"OK and Cancel with the second default: OK answers OK", yesNo(MB_OKCANCEL | MB_DEFBUTTON2), Click(IDOK), IDOK},
        {"OK and Cancel with the second default: Enter answers Cancel", yesNo(MB_OKCANCEL | MB_DEFBUTTON2),
         Press(Qt::Key_Return), IDCANCEL},
        {"three custom and Yes: the second", threeCustomAndYes, Click(556), 1},
        {"three custom and Yes: Esc answers the cancel button", threeCustomAndYes, Press(Qt::Key_Escape), 2},
        {"three custom and Yes: Enter answers the default", threeCustomAndYes, Press(Qt::Key_Return), 0},
        {"three custom and Yes: Yes", threeCustomAndYes, Click(IDYES), -IDYES},
        {"retry and cancel: Retry", yesNo(MB_RETRYCANCEL), Click(IDRETRY), IDRETRY},
    };
    for (const SResultCase& c : cases) {
        CTaskDialogBuilder builder;
        // The case name goes into the content so each dialog shows which case it belongs to.
        builder.AppendText(builder->m_Config.pszContent, TString(c.name));
        c.setup(builder);
        // The action is queued before Show, which blocks in the dialog's loop until that action
        // ends it.
        m_Driver.Then(c.act);
        EXPECT_EQ(builder.Show(), c.expected) << c.name;
    }
    // Every case showed exactly one dialog; none was answered without a window.
    EXPECT_EQ(m_Driver.GetShownCount(), static_cast<int>(std::size(cases)));
}

TEST_F(TaskDialog, YesWithoutIconGetsTheWarningIcon)
{
    CTaskDialogBuilder builder;
    // Yes and No with no icon set: the builder picks TD_WARNING_ICON, shown as a 32-pixel image.
    builder.SetMessageBoxButtons(MB_YESNO);
    bool iconShown = false;
    m_Driver.Then([&](CXTaskDialog* dialog) {
        // The first QLabel found must hold a 32-pixel-wide pixmap for the icon to count as shown.
        const auto* icon = dialog->findChild<QLabel*>();
        iconShown = icon && !icon->pixmap().isNull() && icon->pixmap().width() == 32;
        PressKey(dialog, Qt::Key_Escape);
    });
    EXPECT_EQ(builder.Show(), IDNO);
    EXPECT_EQ(builder->m_Config.pszMainIcon, TD_WARNING_ICON);
    EXPECT_TRUE(iconShown);
}

TEST_F(TaskDialog, TimerCallbackAnsweringTrueClosesAfterOneTick)
{
    CTaskDialogBuilder builder;
    builder.AppendText(builder->m_Config.pszMainInstruction, L"Checking connection");
    builder.AddDefaultButton(L"Skip").AddCancelButton(L"Cancel");
    int polls = 0;
    // The callback answers true on its first call, which closes the dialog with
    // kTimerClosedResult.
    builder.SetTimerCallback([&](CXTaskDialog*) { return ++polls > 0; });
    QElapsedTimer clock;
    clock.start();
    EXPECT_EQ(builder.Show(), CTaskDialogBuilder::kTimerClosedResult);
    // At least 150 ms and under 1500 ms: the dialog stayed open for one timer tick, not zero and
    // not many.
    EXPECT_GE(clock.elapsed(), 150);
    EXPECT_LT(clock.elapsed(), 1500);
    EXPECT_EQ(polls, 1);
}

TEST_F(TaskDialog, ShownOnceWhetherShowIsCalledTwiceOrTheBuilderIsDropped)
{
    {
        CTaskDialogBuilder builder;
        builder.SetMessageBoxButtons(MB_YESNO);
        m_Driver.Then(Click(IDYES));
        // A second Show returns the stored answer without showing again: the shown count stays at
        // 1.
        EXPECT_EQ(builder.Show(), IDYES);
        EXPECT_EQ(builder.Show(), IDYES);
    }
    EXPECT_EQ(m_Driver.GetShownCount(), 1);
    {
        CTaskDialogBuilder builder;
        builder.AppendText(builder->m_Config.pszContent, L"Dropped without Show");
        // Queued for a builder destroyed without Show; the shown count reaching 2 means dropping
        // the builder showed its dialog.
        m_Driver.Then(Press(Qt::Key_Escape));
    }
    EXPECT_EQ(m_Driver.GetShownCount(), 2);
}

TEST_F(TaskDialog, ClickHandlerAnsweringFalseKeepsTheDialogOpen)
{
    CTaskDialogBuilder builder;
    int applied = 0;
    bool stillOpen = false;
    // Apply (id 555) counts and answers false, which keeps the dialog open; Close (id 556, index
    // 1) answers true.
    builder.AddButton(L"Apply", false, false, [&](CXTaskDialog*) { ++applied; return false; });
    builder.AddButton(L"Close", false, false, [](CXTaskDialog*) { return true; });
    m_Driver.Then([&](CXTaskDialog* dialog) {
        Click(555)(dialog);
        // The guard lets the check 100 ms later see whether the dialog still exists and is
        // visible.
        QPointer<CXTaskDialog> guard(dialog);
        QTimer::singleShot(100, dialog, [&, guard] {
            stillOpen = guard && guard->isVisible();
            Click(556)(guard);
        });
    });
    // Close is the second custom button, so Show returns index 1 after Apply ran once.
    EXPECT_EQ(builder.Show(), 1);
    EXPECT_EQ(applied, 1);
    EXPECT_TRUE(stillOpen);
}

TEST_F(TaskDialog, VerificationCheckBoxStateIsReadBack)
{
    for (const bool tick : {false, true}) {
        CTaskDialogBuilder builder;
        builder.AppendText(builder->m_Config.pszVerificationText, L"&Do not ask again");
        builder.SetMessageBoxButtons(MB_YESNO);
        // checked starts as the opposite of tick, so it can only match tick if the dialog wrote
        // the box's state back.
        bool checked = !tick;
        builder->m_pVerificationChecked = &checked;
        m_Driver.Then([tick](CXTaskDialog* dialog) {
            ASSERT_NE(dialog->GetVerificationCheckBox(), nullptr);
            if (tick)
                dialog->GetVerificationCheckBox()->click();
            Click(IDYES)(dialog);
        });
        EXPECT_EQ(builder.Show(), IDYES);
        EXPECT_EQ(checked, tick);
    }
}

TEST_F(TaskDialog, SetElementTextReplacesExistingElementsOnly)
{
    CTaskDialogBuilder builder;
    builder.AppendText(builder->m_Config.pszMainInstruction, L"Connecting");
    // footerSet starts true, so a false can only come from SetElementText.
    bool headlineSet = false, footerSet = true;
    QString headline;
    m_Driver.Then([&](CXTaskDialog* dialog) {
        headlineSet = dialog->SetElementText(TDE_MAIN_INSTRUCTION, L"Connected");
        headline = dialog->GetElementLabel(TDE_MAIN_INSTRUCTION)->text();
        // No footer was configured, so setting its text must fail rather than add one.
        footerSet = dialog->SetElementText(TDE_FOOTER, L"no footer here");
        PressKey(dialog, Qt::Key_Escape);
    });
    builder.Show();
    EXPECT_TRUE(headlineSet);
    EXPECT_EQ(headline, QStringLiteral("Connected"));
    EXPECT_FALSE(footerSet);
}

// ---- Layout ------------------------------------------------------------------------------------

TEST_F(TaskDialog, PushButtonsShareOneSizeRightAlignedInTableOrder)
{
    CTaskDialogBuilder builder;
    builder.AppendText(builder->m_Config.pszContent, L"Short");
    builder.AddButton(L"Reconnect to the server now", false, false);
    builder.SetMessageBoxButtons(MB_YESNOCANCEL);
    m_Driver.Then([](CXTaskDialog* dialog) {
        // Custom button 555 comes first, then Yes, No and Cancel, from left to right.
        const std::vector<int> order = {555, IDYES, IDNO, IDCANCEL};
        const QSize size = dialog->GetButton(555)->size();
        EXPECT_GE(size.width(), 85);
        // At least 85 by 27 pixels and as wide as the longest label; all four buttons must share
        // that one size.
        EXPECT_GE(size.height(), 27);
        EXPECT_GE(size.width(), dialog->fontMetrics().horizontalAdvance(QStringLiteral("Reconnect to the server now")));
        int previousRight = -1;
        for (int id : order) {
            QWidget* button = dialog->GetButton(id);
            EXPECT_EQ(button->size(), size) << id;
            const QRect inDialog(button->mapTo(dialog, QPoint(0, 0)), button->size());
            EXPECT_GT(inDialog.left(), previousRight) << id;
            previousRight = inDialog.right();
        }
        // The last button's right edge is at width - 11; right() is the last pixel column, so ten
        // pixels of margin remain.
        EXPECT_EQ(previousRight, dialog->width() - 11);
        PressKey(dialog, Qt::Key_Escape);
    });
    // Esc reaches Cancel, which comes back negated, -IDCANCEL, since custom buttons are present.
    EXPECT_EQ(builder.Show(), -IDCANCEL);
}

TEST_F(TaskDialog, CommandLinksStackWithoutGapsFirstDefaultAndFocused)
{
    CTaskDialogBuilder builder;
    builder.AppendText(builder->m_Config.pszMainInstruction, L"Save changes to the server list?");
    // The text after the newline becomes the command link's description.
    builder.AddButton(L"&Save\nThe changes are kept.", false, false);
    builder.AddButton(L"&Discard\nThe changes are lost.", false, false);
    builder.AddButton(L"Cancel\nGo back to editing.", false, true);
    // Adding buttons whose labels hold a newline sets TDF_USE_COMMAND_LINKS on the config.
    EXPECT_TRUE(builder->m_Config.dwFlags & TDF_USE_COMMAND_LINKS);
    m_Driver.Then([](CXTaskDialog* dialog) {
        std::vector<QAbstractButton*> links;
        for (int id : {555, 556, 557}) {
            links.push_back(dialog->GetButton(id));
            ASSERT_TRUE(qobject_cast<QCommandLinkButton*>(links.back())) << id;
        }
        // Each link's bottom edge is the next link's top edge: no gap between them.
        for (std::size_t i = 0; i + 1 < links.size(); ++i)
            EXPECT_EQ(links[i]->mapTo(dialog, QPoint(0, links[i]->height())).y(), links[i + 1]->mapTo(dialog, QPoint(0, 0)).y());
        EXPECT_EQ(static_cast<QCommandLinkButton*>(links[0])->text(), QStringLiteral("&Save"));
        EXPECT_EQ(static_cast<QCommandLinkButton*>(links[0])->description(), QStringLiteral("The changes are kept."));
        EXPECT_TRUE(static_cast<QPushButton*>(links[0])->isDefault());
        EXPECT_EQ(dialog->focusWidget(), links[0]);
        PressKey(dialog, Qt::Key_Return);
    });
    // Return presses the focused first link, index 0.
    EXPECT_EQ(builder.Show(), 0);
}

// A message shorter than its title (the server list export's "Експортовано серверів: 1." under the
// program's name) leaves the title whole beside the title bar's buttons.
TEST_F(TaskDialog, AShortMessageKeepsItsTitleWhole)
{
    for (const bool icon : {false, true}) {
        SCOPED_TRACE(icon ? "with an icon" : "without an icon");
        CTaskDialogBuilder builder;
        builder.SetTitle(L"Corvane Client: the server list of the office");
        builder.AppendText(builder->m_Config.pszContent, L"Done.");
        builder.SetMessageBoxButtons(MB_OK);
        if (icon)
            builder->m_Config.pszMainIcon = TD_INFORMATION_ICON;
        m_Driver.Then([](CXTaskDialog* dialog) {
            QFont bold = dialog->font();
            bold.setBold(true);
            // The dialog must be at least as wide as the bold title plus 120 pixels left for the
            // title bar's buttons.
            EXPECT_GE(dialog->width(), QFontMetrics(bold).horizontalAdvance(dialog->windowTitle()) + 120);
            PressKey(dialog, Qt::Key_Escape);
        });
        builder.Show();
    }
}

TEST_F(TaskDialog, FixedWidthSetsTheTextColumn)
{
    CTaskDialogBuilder builder;
    builder.AppendText(builder->m_Config.pszContent, L"A short text, and a long one that would need more room than that");
    builder->m_Config.cxWidth = 350;
    m_Driver.Then([](CXTaskDialog* dialog) {
        // cxWidth counts eighths of the average character width: with 7 pixels, 350 * 7 / 8 gives
        // 306, allowed off by 2.
        const int expected = 350 * QFontMetrics(dialog->font()).averageCharWidth() / 8;
        EXPECT_NEAR(dialog->GetElementLabel(TDE_CONTENT)->width(), expected, 2);
        EXPECT_NEAR(dialog->GetTextColumnWidth(), expected, 2);
        PressKey(dialog, Qt::Key_Escape);
    });
    builder.Show();
}

// Runs a CXTaskDialog over `config` directly, recording the notifications it sends.
struct SRecordedRun {
    // Each notification code with its wParam, in the order they arrived.
    std::vector<std::pair<UINT, WPARAM>> notifications;
    std::vector<std::wstring> urls;
    // What Record answers for TDN_BUTTON_CLICKED; S_FALSE refuses the click and keeps the dialog
    // open.
    HRESULT buttonAnswer = S_OK;
    // -1 until Run writes the chosen button and radio ids.
    int button = -1, radio = -1;
    bool verification = false;

    static HRESULT Record(CXTaskDialog*, UINT notification, WPARAM wParam, LPARAM lParam, LONG_PTR refData)
    {
        // refData carries the SRecordedRun pointer that Run puts in lpCallbackData.
        auto* run = reinterpret_cast<SRecordedRun*>(refData);
        run->notifications.emplace_back(notification, wParam);
        // For a hyperlink click lParam points to the link's URL as a wide string.
        if (notification == TDN_HYPERLINK_CLICKED)
            run->urls.emplace_back(reinterpret_cast<const wchar_t*>(lParam));
        return notification == TDN_BUTTON_CLICKED ? run->buttonAnswer : S_OK;
    }
    void Run(TASKDIALOGCONFIG& config)
    {
        config.pfCallback = &Record;
        config.lpCallbackData = reinterpret_cast<LONG_PTR>(this);
        // Run blocks in the dialog's modal loop, so a queued driver action must end it.
        CXTaskDialog dialog;
        EXPECT_EQ(dialog.Run(config, &button, &radio, &verification), S_OK);
    }
    int Count(UINT notification) const
    {
        int n = 0;
        for (const auto& entry : notifications)
            n += entry.first == notification ? 1 : 0;
        return n;
    }
};

TEST_F(TaskDialog, TextsArePlainAndOnlyLinkMarkupBecomesLinks)
{
    // Only the upper-case link markup is special; the bold and italic tags must stay literal text,
    // and the ampersand in the URL must appear as &amp; in the label's HTML.
    const wchar_t* text = L"<b>x</b> see <A HREF=\"https://example.org/?a=1&b=2\">the site</A>\n<i>";
    for (const bool links : {false, true}) {
        TASKDIALOGCONFIG config;
        config.pszContent = text;
        config.dwCommonButtons = TDCBF_OK_BUTTON;
        config.dwFlags = links ? TDF_ENABLE_HYPERLINKS : 0;
        SRecordedRun run;
        m_Driver.Then([&](CXTaskDialog* dialog) {
            QLabel* content = dialog->GetElementLabel(TDE_CONTENT);
            // Without TDF_ENABLE_HYPERLINKS the label shows the text exactly as given, as plain
            // text.
            if (!links) {
                EXPECT_EQ(content->textFormat(), Qt::PlainText);
                EXPECT_EQ(content->text(), QString::fromWCharArray(text));
            } else {
                QTextDocument shown;
                shown.setHtml(content->text());
                EXPECT_EQ(shown.toPlainText(), QStringLiteral("<b>x</b> see the site\n<i>"));
                EXPECT_TRUE(content->text().contains(QStringLiteral("<a href=\"https://example.org/?a=1&amp;b=2\">the site</a>")))
                    << content->text().toStdString();
                // Activating the link only notifies the callback; the dialog stays open.
                emit content->linkActivated(QStringLiteral("https://example.org/?a=1&b=2"));
                EXPECT_TRUE(dialog->isVisible());
            }
            Click(IDOK)(dialog);
        });
        run.Run(config);
        EXPECT_EQ(run.button, IDOK);
        if (links) {
            ASSERT_EQ(run.urls.size(), 1u);
            EXPECT_EQ(run.urls[0], L"https://example.org/?a=1&b=2");
        }
    }
}

TEST(TaskDialogLinkText, MarkupIsDroppedForMeasuring)
{
    // An upper-case link with its closing tag loses its markup and keeps the link text; lower-case
    // tags and an unclosed opening tag stay as written; a lone closing tag is removed.
    const std::pair<const wchar_t*, const wchar_t*> cases[] = {
        {L"see <A HREF=\"http://a\">here</A> now", L"see here now"},
        {L"<A HREF=x>one</A> and <A HREF=y>two</A>", L"one and two"},
        {L"lower <a href=\"x\">case</a> stays", L"lower <a href=\"x\">case</a> stays"},
        {L"open <A HREF=\"x\" without end", L"open <A HREF=\"x\" without end"},
        {L"</A>only a closing tag", L"only a closing tag"},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(CXTaskDialog::FormatLinkText(text), TString(expected)) << TString(text).ToUtf8();
}

// ---- The window's notifications and messages -----------------------------------------------------

TEST_F(TaskDialog, NotificationsArriveInOrderAndAButtonCanBeRefused)
{
    TASKDIALOGCONFIG config;
    config.pszMainInstruction = L"Transfer";
    config.pszVerificationText = L"Remember";
    config.dwCommonButtons = TDCBF_OK_BUTTON | TDCBF_CANCEL_BUTTON;
    // TDF_CALLBACK_TIMER makes the dialog send TDN_TIMER notifications while it is open.
    config.dwFlags = TDF_CALLBACK_TIMER;
    SRecordedRun run;
    // The first OK click is refused, so the dialog must still be visible 300 ms later, when the
    // answer turns to S_OK and Cancel is clicked.
    run.buttonAnswer = S_FALSE;
    m_Driver.Then([&](CXTaskDialog* dialog) {
        dialog->GetVerificationCheckBox()->click();
        Click(IDOK)(dialog);
        QPointer<CXTaskDialog> guard(dialog);
        QTimer::singleShot(300, dialog, [&, guard] {
            EXPECT_TRUE(guard->isVisible());
            run.buttonAnswer = S_OK;
            guard->ClickButton(IDCANCEL);
        });
    });
    run.Run(config);
    EXPECT_EQ(run.button, IDCANCEL);
    EXPECT_TRUE(run.verification);
    ASSERT_GE(run.notifications.size(), 5u);
    EXPECT_EQ(run.notifications.front().first, TDN_DIALOG_CONSTRUCTED);
    EXPECT_EQ(run.notifications[1].first, TDN_CREATED);
    EXPECT_EQ(run.notifications.back().first, TDN_DESTROYED);
    EXPECT_EQ(run.Count(TDN_VERIFICATION_CLICKED), 1);
    EXPECT_EQ(run.Count(TDN_BUTTON_CLICKED), 2);
    ASSERT_GE(run.Count(TDN_TIMER), 1);
    for (const auto& [notification, wParam] : run.notifications) {
        // Only the first TDN_TIMER is checked: its wParam, the milliseconds counted by the
        // dialog's timer, must be from 150 to under 1000.
        if (notification == TDN_TIMER) {
            EXPECT_GE(wParam, 150u);
            EXPECT_LT(wParam, 1000u);
            break;
        }
    }
}

TEST_F(TaskDialog, EscWithoutCancellationDoesNothing)
{
    TASKDIALOGCONFIG config;
    config.dwCommonButtons = TDCBF_YES_BUTTON | TDCBF_NO_BUTTON;
    SRecordedRun run;
    m_Driver.Then([&](CXTaskDialog* dialog) {
        // Yes and No with no Cancel: Esc has nothing to answer, so the dialog must stay open until
        // No is clicked.
        PressKey(dialog, Qt::Key_Escape);
        QPointer<CXTaskDialog> guard(dialog);
        QTimer::singleShot(100, dialog, [guard] {
            EXPECT_TRUE(guard->isVisible());
            Click(IDNO)(guard);
        });
    });
    run.Run(config);
    EXPECT_EQ(run.button, IDNO);
    EXPECT_EQ(run.Count(TDN_BUTTON_CLICKED), 1);
}

// A question asked without an owner of its own. The start-up questions come while the splash screen
// is the active window, and the splash closes and deletes itself on its own timer while a question
// may still be open: the splash never owns it. Once the main window is shown, the question belongs
// to it, also while the splash is in front or nothing is active (no window manager): it stays above
// the main window instead of being transient for a hidden leader window.
TEST_F(TaskDialog, AQuestionWithoutAnOwnerOutlivesTheSplashAndBelongsToTheShownMainWindow)
{
    // One main window serves all cases; once shown it stays shown in the later ones.
    QMainWindow mainWindow;
    QPixmap image(64, 64);
    image.fill(Qt::white);
    const struct {
        const char* name;
        bool mainWindowShown;
        bool splashInFront;
    } cases[] = {
        {"splash in front, no main window yet", false, true},
        {"splash in front of the shown main window", true, true},
        {"nothing active, main window shown", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.mainWindowShown) {
            mainWindow.show();
            ASSERT_TRUE(QTest::qWaitForWindowExposed(&mainWindow));
        }
        QPointer<QSplashScreen> splash;
        if (c.splashInFront) {
            splash = new QSplashScreen(image);
            // WA_DeleteOnClose makes closing the splash delete it, which nulls the QPointer.
            splash->setAttribute(Qt::WA_DeleteOnClose);
            splash->show();
            splash->activateWindow();
            ASSERT_TRUE(QTest::qWaitForWindowActive(splash.data()));
        } else {
            // No window is active, as happens with no window manager.
            QApplication::setActiveWindow(nullptr);
        }
        // The expected owner is the main window once it has been shown, otherwise none.
        QWidget* const owner = c.mainWindowShown ? &mainWindow : nullptr;
        TASKDIALOGCONFIG config;
        config.dwCommonButtons = TDCBF_YES_BUTTON | TDCBF_NO_BUTTON;
        SRecordedRun run;
        m_Driver.Then([&](CXTaskDialog* dialog) {
            EXPECT_EQ(dialog->parentWidget(), owner);
            if (owner) {
                ASSERT_NE(dialog->windowHandle(), nullptr);
                EXPECT_EQ(dialog->windowHandle()->transientParent(), owner->windowHandle());
            }
            // The splash closes while the question is open; the question must survive it.
            if (splash)
                splash->close();
            QPointer<CXTaskDialog> guard(dialog);
            QTimer::singleShot(200, dialog, [guard] {
                ASSERT_FALSE(guard.isNull());
                Click(IDYES)(guard);
            });
        });
        run.Run(config);
        // The splash was deleted by its close, and the question still answered Yes.
        EXPECT_TRUE(splash.isNull());
        EXPECT_EQ(run.button, IDYES);
    }
}

TEST_F(TaskDialog, DetailsToggleShowsTheDetailsAndGrowsTheDialog)
{
    TASKDIALOGCONFIG config;
    config.pszContent = L"The transfer failed.";
    config.pszExpandedInformation = L"550 Permission denied\nwhile storing /pub/a.txt";
    config.dwCommonButtons = TDCBF_CLOSE_BUTTON;
    SRecordedRun run;
    m_Driver.Then([&](CXTaskDialog* dialog) {
        QLabel* details = dialog->GetElementLabel(TDE_EXPANDED_INFORMATION);
        // The details start hidden behind the toggle button.
        EXPECT_FALSE(details->isVisible());
        EXPECT_EQ(dialog->GetDetailsToggle()->text(), QStringLiteral("See &details >>"));
        const int collapsedHeight = dialog->height();
        dialog->GetDetailsToggle()->click();
        kittest::Settle();
        EXPECT_TRUE(details->isVisible());
        EXPECT_EQ(dialog->GetDetailsToggle()->text(), QStringLiteral("Hide &details <<"));
        // Expanding the details must make the dialog taller.
        EXPECT_GT(dialog->height(), collapsedHeight);
        Click(IDCLOSE)(dialog);
    });
    run.Run(config);
    EXPECT_EQ(run.button, IDCLOSE);
    ASSERT_EQ(run.Count(TDN_EXPANDO_BUTTON_CLICKED), 1);
}

TEST_F(TaskDialog, RadioButtonsAndMessagesDriveTheOpenDialog)
{
    // Radio ids 101 to 103; 102 is checked at the start.
    const TASKDIALOG_BUTTON radios[] = {{101, L"&Binary"}, {102, L"&ASCII"}, {103, L"&Auto"}};
    TASKDIALOGCONFIG config;
    config.pszMainInstruction = L"Transfer mode";
    config.cRadioButtons = 3;
    config.pRadioButtons = radios;
    config.nDefaultRadioButton = 102;
    config.dwCommonButtons = TDCBF_OK_BUTTON | TDCBF_CANCEL_BUTTON;
    config.dwFlags = TDF_SHOW_PROGRESS_BAR;
    SRecordedRun run;
    m_Driver.Then([&](CXTaskDialog* dialog) {
        EXPECT_TRUE(dialog->GetButton(102)->isChecked());
        dialog->GetButton(103)->click();
        // The radio buttons are exclusive: checking 103 unchecks 102.
        EXPECT_FALSE(dialog->GetButton(102)->isChecked());
        dialog->ClickRadioButton(101);
        EXPECT_TRUE(dialog->GetButton(101)->isChecked());
        EXPECT_FALSE(dialog->GetButton(103)->isChecked());

        dialog->SetProgressBarRange(0, 10);
        dialog->SetProgressBarPos(4);
        // SetProgressBarPos returns the position it replaces, here 4.
        EXPECT_EQ(dialog->SetProgressBarPos(7), 4);
        dialog->SetMarqueeProgressBar(true);
        // Marquee mode sets the maximum to 0; switching it off brings back the range's maximum of
        // 10.
        EXPECT_EQ(dialog->GetProgressBar()->maximum(), 0);
        dialog->SetMarqueeProgressBar(false);
        EXPECT_EQ(dialog->GetProgressBar()->maximum(), 10);

        dialog->EnableButton(IDOK, false);
        EXPECT_FALSE(dialog->GetButton(IDOK)->isEnabled());
        dialog->EnableButton(IDOK, true);
        EXPECT_TRUE(dialog->ClickButton(IDOK));
        EXPECT_TRUE(dialog->isVisible());   // the click arrives from the event loop
    });
    run.Run(config);
    EXPECT_EQ(run.button, IDOK);
    EXPECT_EQ(run.radio, 101);
    // Two radio changes were made, but only one TDN_RADIO_BUTTON_CLICKED is expected.
    EXPECT_EQ(run.Count(TDN_RADIO_BUTTON_CLICKED), 1);
}

// ---- Threads and the test answer provider -------------------------------------------------------

TEST_F(TaskDialog, QuestionFromAnotherThreadIsShownOnTheGuiThread)
{
    std::atomic<int> answer{0};
    std::atomic<bool> done{false};
    bool onGuiThread = false;
    m_Driver.Then([&](CXTaskDialog* dialog) {
        // Both the thread running the action and the dialog's own thread must be the
        // application's.
        onGuiThread = QThread::currentThread() == qApp->thread() && dialog->thread() == qApp->thread();
        Click(IDYES)(dialog);
    });
    std::thread worker([&] {
        CTaskDialogBuilder builder;
        builder.AppendText(builder->m_Config.pszMainInstruction, L"Accept the host key?");
        builder.SetMessageBoxButtons(MB_YESNO);
        // Show on the worker blocks it until the dialog on the GUI thread is answered.
        answer = builder.Show();
        done = true;
    });
    // The main thread turns its event loop here, where the dialog and the driver both run.
    EXPECT_TRUE(kittest::WaitUntil([&] { return done.load(); }, 10000));
    worker.join();
    EXPECT_EQ(answer, IDYES);
    EXPECT_TRUE(onGuiThread);
}

TEST_F(TaskDialog, AnswerProviderAnswersWithoutAWindow)
{
    // Without the test hooks the answer function has no effect, so the test cannot run.
    if (!plib::kTestHooksCompiled)
        GTEST_SKIP() << "built without the test hooks";
    plib::SetTestAnswerFunction([](const plib::CTestQuestion& question) -> std::optional<TString> {
        // A task whose main instruction contains Delete gets the answer 6,checked; Show below
        // returns IDYES and the verification box is reported ticked.
        if (question.Kind == L"task" && question.MainInstruction.Find(L"Delete") >= 0)
            return TString(L"6,checked");
        return std::nullopt;
    });
    testsupport::CLogCapture log;
    {
        CTaskDialogBuilder builder;
        builder.AppendText(builder->m_Config.pszMainInstruction, L"Delete 3 files?");
        builder.AppendText(builder->m_Config.pszVerificationText, L"Do not ask again");
        builder.SetMessageBoxButtons(MB_YESNO);
        bool checked = false;
        builder->m_pVerificationChecked = &checked;
        EXPECT_EQ(builder.Show(), IDYES);
        EXPECT_TRUE(checked);
    }
    {
        CTaskDialogBuilder builder;
        builder.AppendText(builder->m_Config.pszMainInstruction, L"Overwrite a.txt?");
        builder.AddDefaultButton(L"Overwrite").AddCancelButton(L"Skip");
        // Unanswered, with Overwrite as default and Skip as cancel: Show returns Skip's index, 1,
        // without a window.
        EXPECT_EQ(builder.Show(), 1);
    }
    // Neither question came on screen.
    EXPECT_EQ(m_Driver.GetShownCount(), 0);
    // An unanswered dialog with a timer callback runs as usual.
    {
        CTaskDialogBuilder builder;
        builder.AppendText(builder->m_Config.pszMainInstruction, L"Checking for updates");
        builder.AddCancelButton(L"Cancel");
        builder.SetTimerCallback([](CXTaskDialog*) { return true; });
        // Left unanswered, this dialog is shown and closed by its timer callback answering true.
        EXPECT_EQ(builder.Show(), CTaskDialogBuilder::kTimerClosedResult);
    }
    // The log line names the kind, the title from string resource 128, the main instruction and
    // the answer.
    EXPECT_TRUE(log.Contains("Test answer: task \"Corvane Client\" \"Delete 3 files?\" -> 6,checked")) << log.Dump();
    EXPECT_TRUE(log.Contains("\"Overwrite a.txt?\" -> unanswered")) << log.Dump();
}

// ---- A child process -----------------------------------------------------------------------------
// The test program runs itself again as the child: with CORVANE_TASK_DIALOG_CHILD set, the test
// below asks its questions and prints the answers ("answer=N").

TEST(TaskDialogChildHalf, AsksItsQuestions)
{
    const char* mode = std::getenv("CORVANE_TASK_DIALOG_CHILD");
    // Without the child variable this runs as part of the ordinary test program and is skipped.
    if (!mode)
        GTEST_SKIP() << "runs only as the child of the process tests";
    const char* logPath = std::getenv("CORVANE_TASK_DIALOG_LOG");
    if (logPath)
        plib::GetApplicationLogger()->SetWriter(std::make_shared<plib::CLogFileWriter>(TString(logPath)));
    plib::SetStringResource(128, L"Corvane Client");
    std::optional<CDialogDriver> driver;   // counts any dialog that would appear, and ends it
    // The provider and shown modes make an application and a driver; no-window makes neither, so
    // no dialog can be shown.
    if (std::string(mode) == "provider" || std::string(mode) == "shown") {
        kittest::EnsureApplication();
        driver.emplace();
    }
    if (std::string(mode) == "shown")
        for (int i = 0; i < 4; ++i)
            driver->Then([](CXTaskDialog* dialog) { dialog->EndDialog(kGaveUp); });
    auto ask = [](const wchar_t* question, auto&& setup) {
        CTaskDialogBuilder builder;
        builder.AppendText(builder->m_Config.pszMainInstruction, question);
        setup(builder);
        // Each answer goes to standard output on its own line, where the parent looks for it.
        std::printf("answer=%d\n", builder.Show());
    };
    ask(L"Close connection to 127.0.0.1?", [](CTaskDialogBuilder& b) { b.SetMessageBoxButtons(MB_YESNO); });
    ask(L"Delete 3 files?", [](CTaskDialogBuilder& b) { b.SetMessageBoxButtons(MB_YESNO); });
    ask(L"Overwrite a.txt?", [](CTaskDialogBuilder& b) { b.AddButton(L"Overwrite", false, false).AddCancelButton(L"Skip"); });
    ask(L"Resume a.txt?", [](CTaskDialogBuilder& b) { b.AddButton(L"Overwrite", false, false).AddDefaultButton(L"Resume"); });
    // shown is 0 when no driver was made.
    std::printf("shown=%d\n", driver ? driver->GetShownCount() : 0);
}

class TaskDialogProcess : public ::testing::Test {
protected:
    // Runs a copy of this test program as the child in `mode`, in its own home and XDG folders; a test
    // copy (its test hooks act) unless `testCopy` is false.
    std::string RunChild(const char* mode, const std::string& answers, bool testCopy = true)
    {
        // The running program is copied into the temporary folder's bin directory.
        const std::filesystem::path program = m_Dir.Path() / "bin" / "task_dialog_child";
        std::filesystem::create_directories(program.parent_path());
        std::filesystem::copy_file("/proc/self/exe", program);
        if (testCopy)
            testsupport::MarkTestCopy(program.parent_path());
        // env -u drops any answer file the parent inherited before the child's own variables are
        // set.
        std::vector<std::string> argv = {"env", "-u", "CORVANE_TEST_ANSWERS"};
        for (const char* folder : {"home", "config", "data", "runtime"}) {
            std::filesystem::create_directories(m_Dir.Path() / folder);
            // Each folder is readable and writable only by its owner, the permissions
            // XDG_RUNTIME_DIR requires.
            std::filesystem::permissions(m_Dir.Path() / folder, std::filesystem::perms::owner_all);
        }
        argv.push_back("HOME=" + (m_Dir.Path() / "home").string());
        argv.push_back("XDG_CONFIG_HOME=" + (m_Dir.Path() / "config").string());
        argv.push_back("XDG_DATA_HOME=" + (m_Dir.Path() / "data").string());
        argv.push_back("XDG_RUNTIME_DIR=" + (m_Dir.Path() / "runtime").string());
        argv.push_back("QT_QPA_PLATFORM=offscreen");
        argv.push_back(std::string("CORVANE_TASK_DIALOG_CHILD=") + mode);
        argv.push_back("CORVANE_TASK_DIALOG_LOG=" + (m_Dir.Path() / "child.log").string());
        // An empty answers string names no answer file at all.
        if (!answers.empty())
            argv.push_back("CORVANE_TEST_ANSWERS=" + m_Dir.WriteFile("answers.txt", answers).string());
        argv.push_back(program.string());
        // Only the child half runs in the copy.
        argv.push_back("--gtest_filter=TaskDialogChildHalf.AsksItsQuestions");
        std::string output;
        // A non-zero exit code fails the test and prints the child's output.
        EXPECT_EQ(testsupport::RunProgram(argv, &output), 0) << output;
        return output;
    }
    std::string Log() const { return m_Dir.ReadFile("child.log"); }

    testsupport::CTempDir m_Dir;
};

TEST_F(TaskDialogProcess, AnswerFileAnswersAndTheRestIsCancelledWithoutAWindow)
{
    if (!plib::kTestHooksCompiled)
        GTEST_SKIP() << "built without the test hooks";
    // The answer file answers the Close connection question with 6 and leaves the other three
    // unanswered.
    const std::string output = RunChild("provider", "task|Close connection=6\n");
    // Close: answered Yes. The others are unanswered and get their cancellation: No for Yes and
    // No, Skip (the cancel button), and for two custom buttons without a cancel button the
    // cancellation's own number, -2.
    EXPECT_NE(output.find("answer=6\nanswer=7\nanswer=1\nanswer=-2\nshown=0\n"), std::string::npos) << output;
    const std::string log = Log();
    EXPECT_NE(log.find("Test answer: task \"Corvane Client\" \"Close connection to 127.0.0.1?\" -> 6"), std::string::npos) << log;
    EXPECT_NE(log.find("Test answer: task \"Corvane Client\" \"Delete 3 files?\" -> unanswered"), std::string::npos) << log;
}

TEST_F(TaskDialogProcess, AProgramThatIsNotATestCopyShowsEveryQuestionWhateverTheAnswerFileSays)
{
    // Not marked as a test copy, so the answer file in the environment must be ignored.
    const std::string output = RunChild("shown", "task|Close connection=6\ntask|=1\n", false);
    // Every question came on the screen (where the child's driver closed it at once).
    EXPECT_NE(output.find("shown=4\n"), std::string::npos) << output;
    // The child logged no test answer at all.
    EXPECT_EQ(Log().find("Test answer"), std::string::npos) << Log();
}

TEST_F(TaskDialogProcess, DialogThatCannotBeShownAnswersTheDefaultElseTheCancellation)
{
    // No QApplication in the child: nothing can be shown. The default button answers where there
    // is one; otherwise the cancellation, never simply the first button.
    const std::string output = RunChild("no-window", "");
    // Close and Delete get No (7), Overwrite gets Skip (index 1) as its cancellation, and Resume
    // gets its default button, index 1.
    EXPECT_NE(output.find("answer=7\nanswer=7\nanswer=1\nanswer=1\nshown=0\n"), std::string::npos) << output;
    EXPECT_NE(Log().find("Task dialog could not be shown: Close connection to 127.0.0.1?"), std::string::npos) << Log();
}

} // namespace
