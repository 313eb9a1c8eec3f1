/*
 * Tests the dialog base CExtNCW, both plain and framed. The tests cover keys in a dialog hosted in
 * a dock bar or standing alone, anchors that move and stretch controls on resize, and dialog units
 * taken from the font. They also cover the value DoModal returns for each way out, tool tips shown
 * as wrapped plain text, and rebuilding a window after DestroyWindow. CHostedPanel and
 * CFramedProbe count their OnInitDialog runs, so a test can check that controls are built once for
 * each window creation and not again on a later show. Each test runs its events to completion with
 * kittest::Settle or QTest waits before it checks.
 */
#include "uikit/control_bars.h"
#include "uikit/profuis_dialog.h"
#include "uikit/profuis_main_frame.h"
#include "kit_test_app.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QToolTip>

#include <functional>

using ProfuisDialogNs::CExtNCW;
using ProfuisDialogNs::NoFrame;

namespace {

// Ids of the default and cancel buttons. Enter and Esc act on these, and
// FramedDialogEndsWithTheResultOfItsWayOut expects them as DoModal's results.
constexpr int kIdOk = 1;
constexpr int kIdCancel = 2;

class DialogBase : public ::testing::Test {
protected:
    void SetUp() override { kittest::EnsureApplication(); }
};

// A hosted dialog with an edit box, counting its initialisations.
class CHostedPanel : public CExtNCW<NoFrame> {
public:
    // The base is given only the id 135 and the parent. Nothing is built here, because controls
    // are made in OnInitDialog.
    explicit CHostedPanel(QWidget* parent = nullptr) : CExtNCW<NoFrame>(135, parent) {}

    // Chains to the base first, then builds the edit box. The count shows how many times the
    // window has been built.
    BOOL OnInitDialog() override
    {
        CExtNCW<NoFrame>::OnInitDialog();
        ++m_InitCount;
        m_Edit = new QLineEdit(this);
        m_Edit->setGeometry(10, 10, 200, 24);
        return TRUE;
    }

    int m_InitCount = 0;
    QLineEdit* m_Edit = nullptr;
};

// Esc and Return must not close a panel hosted in a bar. Ctrl combinations must still reach the
// frame's actions, so Ctrl+O triggers the frame's Open URL shortcut.
TEST_F(DialogBase, HostedDialogInABarKeepsEscAndPassesCtrlCombinationsToTheFrame)
{
    auto* frame = new CProfuisMainFrame;
    auto* openAction = new QAction(QStringLiteral("Open URL"), frame);
    openAction->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_O));
    frame->addAction(openAction);
    int opened = 0;
    QObject::connect(openAction, &QAction::triggered, [&opened] { ++opened; });
    frame->setCentralWidget(new QLabel(QStringLiteral("view")));

    auto* bar = new CExtControlBar2(L"Quick connect", frame, 32817);
    auto* panel = new CHostedPanel(bar);
    bar->setWidget(panel);
    frame->addDockWidget(Qt::LeftDockWidgetArea, bar);
    frame->resize(800, 600);
    frame->show();
    frame->activateWindow();
    // The frame must be active for the key clicks below to arrive and for the window shortcut to
    // fire.
    ASSERT_TRUE(QTest::qWaitForWindowActive(frame));
    // Docking and showing the bar built the panel once.
    ASSERT_EQ(panel->m_InitCount, 1);
    panel->m_Edit->setFocus();

    QTest::keyClick(panel->m_Edit, Qt::Key_Escape);
    QTest::keyClick(panel->m_Edit, Qt::Key_Return);
    kittest::Settle();
    EXPECT_TRUE(panel->isVisible());
    EXPECT_TRUE(bar->isVisible());

    QTest::keyClick(panel->m_Edit, Qt::Key_O, Qt::ControlModifier);
    EXPECT_EQ(opened, 1);
    EXPECT_TRUE(panel->isVisible());

    // Shown again after a hide, the panel is not initialised a second time.
    bar->hide();
    bar->show();
    EXPECT_EQ(panel->m_InitCount, 1);
    frame->close();
    kittest::Settle();
}

TEST_F(DialogBase, HostedDialogKeysActOnItsOwnDefaultAndCancelButtons)
{
    // A standalone host is created directly, without an OnInitDialog of its own. The buttons are
    // then found by the ids set below.
    CExtNCW<NoFrame> host;
    host.Create();
    auto* edit = new QLineEdit(&host);
    auto* ok = new QPushButton(QStringLiteral("OK"), &host);
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), &host);
    ProfuisDialogNs::SetDlgCtrlID(ok, kIdOk);
    ProfuisDialogNs::SetDlgCtrlID(cancel, kIdCancel);
    ok->setDefault(true);
    int okClicks = 0, cancelClicks = 0;
    QObject::connect(ok, &QPushButton::clicked, [&okClicks] { ++okClicks; });
    QObject::connect(cancel, &QPushButton::clicked, [&cancelClicks] { ++cancelClicks; });
    host.show();

    struct Case {
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        int ok, cancel;
    } const cases[] = {
        {Qt::Key_Return, Qt::NoModifier, 1, 0},
        {Qt::Key_Enter, Qt::KeypadModifier, 2, 0},
        {Qt::Key_Escape, Qt::NoModifier, 2, 1},
        {Qt::Key_Return, Qt::ControlModifier, 2, 1},   // not a dialog key with Ctrl
        {Qt::Key_Escape, Qt::AltModifier, 2, 1},
    };
    for (const Case& c : cases) {
        QTest::keyClick(edit, c.key, c.modifiers);
        EXPECT_EQ(okClicks, c.ok) << c.key;
        EXPECT_EQ(cancelClicks, c.cancel) << c.key;
    }
    // None of the keys closes the host. It only clicks its buttons.
    EXPECT_TRUE(host.isVisible());
    EXPECT_EQ(host.GetDlgItem(kIdCancel), cancel);
    EXPECT_EQ(host.GetDlgItem(77), nullptr);
}

TEST_F(DialogBase, AnchorsMoveCornersByTheirShareOfTheGrowth)
{
    CExtNCW<NoFrame> dialog;
    dialog.resize(300, 200);
    struct Case {
        QPoint topLeft, bottomRight;
        // Anchors are percentages of the growth given to each corner. For example,
        // {50,100}/{50,100} moves both corners by 50 of 100 in x and 60 of 60 in y, which gives
        // (60,210) with an unchanged size of 280x20.
        QRect expected;   // after growing by (100, 60) from (10, 150, 280x20)
    } const cases[] = {
        {{0, 100}, {100, 100}, QRect(10, 210, 380, 20)},   // bottom edge, stretching
        {{0, 0}, {0, 0}, QRect(10, 150, 280, 20)},         // stays
        {{100, 100}, {100, 100}, QRect(110, 210, 280, 20)},  // follows the bottom-right corner
        {{0, 0}, {100, 100}, QRect(10, 150, 380, 80)},       // stretches both ways
        {{50, 100}, {50, 100}, QRect(60, 210, 280, 20)},     // stays centred at the bottom
    };
    std::vector<QWidget*> controls;
    for (const Case& c : cases) {
        auto* control = new QLabel(&dialog);
        control->setGeometry(10, 150, 280, 20);
        // Each anchor stores the control's current geometry as its base. The geometry must
        // therefore be set before AddAnchor.
        ASSERT_TRUE(dialog.AddAnchor(control, c.topLeft, c.bottomRight));
        controls.push_back(control);
    }
    dialog.show();
    dialog.resize(400, 260);
    kittest::Settle();
    for (std::size_t i = 0; i < controls.size(); ++i)
        EXPECT_EQ(controls[i]->geometry(), cases[i].expected) << i;

    // Shrinking back restores the original places.
    dialog.resize(300, 200);
    kittest::Settle();
    EXPECT_EQ(controls[0]->geometry(), QRect(10, 150, 280, 20));
    // A null control is refused.
    EXPECT_FALSE(dialog.AddAnchor(nullptr, {0, 0}, {0, 0}));
}

TEST_F(DialogBase, DialogUnitsFollowTheDialogFont)
{
    CExtNCW<NoFrame> dialog;
    QFont font = dialog.font();
    for (int pointSize : {8, 12}) {
        font.setPointSize(pointSize);
        dialog.setFont(font);
        const QFontMetrics metrics(font);
        // The width of the 52 letters over 26, rounded to half, is the horizontal base unit. For
        // example, an advance of 338 gives 338/26 = 13, then (13+1)/2 = 7.
        const int baseX = (metrics.horizontalAdvance(
                               QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz")) / 26 + 1) / 2;
        const QRect mapped = dialog.MapDialogRect(QRect(8, 16, 40, 14));
        // With a base of 7, x = (8*7+2)/4 = 14. Rounding makes each coordinate exact, while widths
        // and heights are allowed 1 pixel of slack.
        EXPECT_EQ(mapped.x(), (8 * baseX + 2) / 4);
        EXPECT_EQ(mapped.y(), (16 * metrics.height() + 4) / 8);
        EXPECT_NEAR(mapped.width(), 40 * baseX / 4.0, 1.0);
        EXPECT_NEAR(mapped.height(), 14 * metrics.height() / 8.0, 1.0);
    }
}

// A framed dialog ends with the value of the way it was left.
class CFramedProbe : public CExtNCW<CExtNcFrameImpl> {
public:
    CFramedProbe() : CExtNCW<CExtNcFrameImpl>(141, nullptr) {}
    BOOL OnInitDialog() override
    {
        CExtNCW<CExtNcFrameImpl>::OnInitDialog();
        ++m_InitCount;
        m_Ok = new QPushButton(QStringLiteral("OK"), this);
        m_Ok->setDefault(true);
        // OnOK is connected by hand. Enter on the default button reaches it through this button.
        connect(m_Ok, &QPushButton::clicked, this, [this] { OnOK(); });
        return TRUE;
    }
    int m_InitCount = 0;
    QPushButton* m_Ok = nullptr;
};

TEST_F(DialogBase, FramedDialogEndsWithTheResultOfItsWayOut)
{
    struct Case {
        const char* name;
        std::function<void(CFramedProbe&)> leave;
        int expected;
    } const cases[] = {
        {"Enter on the default button", [](CFramedProbe& d) { QTest::keyClick(&d, Qt::Key_Return); }, kIdOk},
        {"Esc", [](CFramedProbe& d) { QTest::keyClick(&d, Qt::Key_Escape); }, kIdCancel},
        {"close box", [](CFramedProbe& d) { d.close(); }, kIdCancel},
        {"EndDialog", [](CFramedProbe& d) { d.EndDialog(1043); }, 1043},
    };
    for (const Case& c : cases) {
        CFramedProbe dialog;
        // The exit is queued before DoModal blocks in its own event loop, so it runs inside that
        // loop. Using the dialog as context drops the timer if the dialog is gone first.
        QTimer::singleShot(50, &dialog, [&dialog, &c] { c.leave(dialog); });
        // The default button gives kIdOk, while Esc and the close box give kIdCancel. EndDialog's
        // argument is returned as given.
        EXPECT_EQ(dialog.DoModal(), c.expected) << c.name;
        EXPECT_EQ(dialog.m_InitCount, 1) << c.name;
        EXPECT_FALSE(dialog.isVisible()) << c.name;
    }
}

TEST_F(DialogBase, ToolTipsArePlainTextAndWrapAt900Pixels)
{
    CExtNCW<NoFrame> dialog;
    auto* edit = new QLineEdit(&dialog);
    dialog.AddToolTip(edit, L"<b>server said</b> & left");
    QLabel rendered;
    rendered.setText(edit->toolTip());
    // The tip is handed to a label with automatic format, as a tool tip is shown. Parsing it as
    // HTML must give back the raw text, so the markup characters come out literally.
    EXPECT_EQ(rendered.textFormat(), Qt::AutoText);
    QTextDocument document;
    document.setHtml(edit->toolTip());
    EXPECT_EQ(document.toPlainText().trimmed(), QStringLiteral("<b>server said</b> & left"));

    std::wstring longText;
    for (int i = 0; i < 200; ++i)
        longText += L"word" + std::to_wstring(i) + L" ";
    dialog.AddToolTip(edit, longText.c_str());
    document.setHtml(edit->toolTip());
    document.setDefaultFont(QToolTip::font());
    document.adjustSize();
    // A width of 900 plus a 10-pixel allowance shows that the 200 words were wrapped, and the
    // height of more than three lines confirms it.
    EXPECT_LE(document.idealWidth(), 900 + 10);
    EXPECT_GT(document.size().height(), 3 * QFontMetrics(QToolTip::font()).height());
}

TEST_F(DialogBase, DestroyWindowKeepsTheObjectAndBuildsAgainOnTheNextShow)
{
    auto* parent = new CExtNCW<NoFrame>;
    auto* panel = new CHostedPanel(parent);
    // Marks the panel as owned by code rather than by its parent widget, so deleting the parent
    // below leaves the panel alive.
    panel->SetKeptByOwner();
    parent->show();
    ASSERT_EQ(panel->m_InitCount, 1);
    QPointer<QLineEdit> firstEdit = panel->m_Edit;

    // The parent goes: the kept panel is handed back, its controls are gone.
    delete parent;
    EXPECT_EQ(panel->parentWidget(), nullptr);
    EXPECT_FALSE(panel->IsWindowCreated());
    EXPECT_TRUE(firstEdit.isNull());

    CExtNCW<NoFrame> host;
    // Create rebuilds the window on a new host and runs OnInitDialog once more. Showing the host
    // afterwards must not run it a third time.
    EXPECT_TRUE(panel->Create(&host));
    EXPECT_EQ(panel->parentWidget(), &host);
    EXPECT_EQ(panel->m_InitCount, 2);
    host.show();
    EXPECT_EQ(panel->m_InitCount, 2);
    // The kept panel is not deleted by any parent, so the test deletes it after destroying its
    // window.
    panel->DestroyWindow();
    delete panel;
}

} // namespace
