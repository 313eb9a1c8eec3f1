/*
 * Tests the UI helpers: the save-file and folder dialogs, the conversion of pipe-separated filter
 * strings into Qt name filters and default extensions, the text read from widgets,
 * black-to-transparent icons, balloon tips and scroll-bar skinning. The dialogs are tested two
 * ways: once with a test answer function that supplies the chosen path, and once with a real
 * QFileDialog driven by a timer inside its modal loop. The tests that need the answer hook skip
 * when it is not compiled in. TearDown clears the answer function after every test, so the
 * real-dialog test finds no provider active.
 */
#include "uikit/file_dialogs.h"
#include "uikit/qt_string.h"
#include "uikit/ui_helpers.h"
#include "base/test_answers.h"
#include "kit_test_app.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QTimer>

#include <optional>

namespace {

// Description and pattern pairs separated by pipes and ended by a double pipe: a text filter and
// an all-files filter.
const wchar_t kTextFilter[] = L"Text Files (*.txt)|*.txt|All files (*.*)|*.*||";

class UiHelpers : public ::testing::Test {
protected:
    void SetUp() override { kittest::EnsureApplication(); }
    // Without this, a later test would still get answers from a finished test's provider instead
    // of the real dialog.
    void TearDown() override { plib::SetTestAnswerFunction(nullptr); }

    // Answers every question of `kind` with `answer` and records the questions asked.
    void AnswerWith(const wchar_t* kind, std::optional<plib::TString> answer)
    {
        // Every question is recorded, whatever its kind; the kind is held as a TString inside the
        // lambda, not as the caller's pointer.
        plib::SetTestAnswerFunction([this, kind = plib::TString(kind), answer](const plib::CTestQuestion& question) {
            m_Asked.push_back(question);
            return question.Kind == kind ? answer : std::nullopt;
        });
    }

    std::vector<plib::CTestQuestion> m_Asked;
};

TEST_F(UiHelpers, ChosenFilterCompletesANameWithoutExtension)
{
    if (!plib::kTestHooksCompiled)
        GTEST_SKIP() << "the test answer provider is not compiled in";
    struct Case {
        const wchar_t* answer;
        // The answer is a path, optionally followed by a comma and a filter number counted from 1:
        // ",1" picks the text filter and ",2" picks "*.*".
        std::vector<plib::TString> expected;
    } const cases[] = {
        {L"/tmp/out/report", {L"/tmp/out/report.txt"}},         // first filter: ".txt" added
        {L"/tmp/out/report,1", {L"/tmp/out/report.txt"}},
        {L"/tmp/out/report,2", {L"/tmp/out/report"}},            // "*.*" gives no extension
        {L"/tmp/out/a.log", {L"/tmp/out/a.log"}},                // an extension of its own stays
        {L"/tmp/out/a.log,2", {L"/tmp/out/a.log"}},
        {L"/tmp/out.d/report", {L"/tmp/out.d/report.txt"}},      // a dot in a folder is no extension
        {L"/tmp/out/report.", {L"/tmp/out/report."}},
        {L"/tmp/out/x,y", {L"/tmp/out/x,y.txt"}},                // "," without a number is the path's
        {L"", {}},                                               // cancelled
    };
    // Each case installs a new answer function while m_Asked keeps growing, so back() is the last
    // dialog's question.
    for (const Case& c : cases) {
        AnswerWith(L"file", plib::TString(c.answer));
        EXPECT_EQ(ShowFileDialog(kTextFilter, 0, nullptr), c.expected) << c.answer;
    }
    ASSERT_FALSE(m_Asked.empty());
    // The save dialog asks with the title "Save As" and passes the whole filter string as its only
    // text.
    EXPECT_TRUE(m_Asked.back().Title == plib::TString(L"Save As"));
    ASSERT_EQ(m_Asked.back().Texts.size(), 1u);
    EXPECT_TRUE(m_Asked.back().Texts[0] == plib::TString(kTextFilter));

    AnswerWith(L"folder", plib::TString(L"/never"));   // no "file" answer: unanswered, cancelled
    EXPECT_TRUE(ShowFileDialog(kTextFilter, 0, nullptr).empty());
}

TEST_F(UiHelpers, SaveDialogCompletesTheNameBeforeAskingToReplace)
{
    // No provider may be active here, or the real dialog would never open.
    ASSERT_FALSE(plib::IsTestAnswerProviderActive());
    testsupport::CTempDir folder("corvane-filedialog");
    const QString base = QString::fromStdString(folder.Path().string());
    folder.WriteFile("existing.txt", "keep me");

    // Picks `name` under filter `filterIndex` (from 0) and accepts; a question to replace a file is
    // noted and answered No, after which the dialog is cancelled.
    QString question;
    auto pick = [&](const QString& name, int filterIndex) {
        question.clear();
        bool accepted = false;
        // Ticks every 50 ms inside the dialog's modal loop and acts on whatever modal widget is
        // active at that moment.
        QTimer driver;
        QObject::connect(&driver, &QTimer::timeout, [&] {
            QWidget* modal = QApplication::activeModalWidget();
            // The replace question is kept and answered No, so the existing file is not
            // overwritten.
            if (auto* box = qobject_cast<QMessageBox*>(modal)) {
                question = box->text();
                box->button(QMessageBox::No)->click();
            } else if (auto* dialog = qobject_cast<QFileDialog*>(modal); dialog && !accepted) {
                accepted = true;
                // As the user does: the filter from the list, then the name typed into the box.
                auto* filters = dialog->findChild<QComboBox*>(QStringLiteral("fileTypeCombo"));
                auto* edit = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
                ASSERT_TRUE(filters && edit);
                filters->setCurrentIndex(filterIndex);
                // setCurrentIndex alone does not emit activated or textActivated, which normally
                // come only from the user, so both are emitted by hand.
                emit filters->activated(filterIndex);
                emit filters->textActivated(filters->itemText(filterIndex));
                dialog->setDirectory(base);
                edit->setText(name);
                // Queued: a replace question runs its own loop, and this timer must tick in it.
                QMetaObject::invokeMethod(dialog, "accept", Qt::QueuedConnection);
            } else if (dialog && !question.isEmpty()) {
                dialog->reject();
            }
        });
        driver.start(50);
        // Blocks in the modal loop while the timer drives it; the timer is destroyed once the call
        // returns, and its ticks stop.
        return ShowFileDialog(kTextFilter, 0, nullptr);
    };

    // Filter 0 is the text filter: "report" becomes report.txt, which does not exist, so no
    // question is asked.
    const std::vector<plib::TString> report = pick(QStringLiteral("report"), 0);
    ASSERT_EQ(report.size(), 1u);
    EXPECT_TRUE(report[0] == FromQString(base + QStringLiteral("/report.txt")));
    EXPECT_TRUE(question.isEmpty());

    // The all-files filter adds no extension, so the typed name is kept as it is.
    const std::vector<plib::TString> plain = pick(QStringLiteral("report"), 1);
    ASSERT_EQ(plain.size(), 1u);
    EXPECT_TRUE(plain[0] == FromQString(base + QStringLiteral("/report")));

    // "existing" becomes existing.txt, which is there: the dialog asks about that name.
    EXPECT_TRUE(pick(QStringLiteral("existing"), 0).empty());
    EXPECT_TRUE(question.contains(QStringLiteral("existing.txt"))) << question.toStdString();
    // The No kept the file's content untouched.
    EXPECT_EQ(folder.ReadFile("existing.txt"), "keep me");
}

TEST_F(UiHelpers, FolderDialogTakesTheProvidersAnswer)
{
    if (!plib::kTestHooksCompiled)
        GTEST_SKIP() << "the test answer provider is not compiled in";
    AnswerWith(L"folder", plib::TString(L"/srv/downloads"));
    // The answer is returned as given, after exactly one folder question carrying the caller's
    // title.
    EXPECT_TRUE(BrowseForFolder(nullptr, L"Please choose a folder.", L"/tmp") == plib::TString(L"/srv/downloads"));
    ASSERT_EQ(m_Asked.size(), 1u);
    EXPECT_TRUE(m_Asked[0].Kind == plib::TString(L"folder"));
    EXPECT_TRUE(m_Asked[0].Title == plib::TString(L"Please choose a folder."));

    // An empty answer and an answer of another kind both give an empty result.
    AnswerWith(L"folder", plib::TString());
    EXPECT_TRUE(BrowseForFolder(nullptr, L"Please choose a folder.", L"/tmp").IsEmpty());
    AnswerWith(L"file", plib::TString(L"/x"));
    EXPECT_TRUE(BrowseForFolder(nullptr, L"Please choose a folder.", L"/tmp").IsEmpty());
}

TEST_F(UiHelpers, FilterBecomesQtNameFilters)
{
    struct Case {
        const wchar_t* filter;
        QStringList expected;
    } const cases[] = {
        {kTextFilter, {QStringLiteral("Text Files (*.txt) (*.txt)"), QStringLiteral("All files (*.*) (*)")}},
        {L"Server lists (*.xml)|*.xml||", {QStringLiteral("Server lists (*.xml) (*.xml)")}},
        {L"Logs|*.log; *.txt|", {QStringLiteral("Logs (*.log *.txt)")}},
        {L"", {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ConvertFileFilterToQt(c.filter), c.expected) << QString::fromWCharArray(c.filter).toStdString();
}

TEST_F(UiHelpers, DefaultExtensionOfEachFilter)
{
    struct Case {
        const wchar_t* filter;
        int index;
        const wchar_t* expected;
    } const cases[] = {
        {kTextFilter, 1, L"txt"},
        {kTextFilter, 2, L""},
        {kTextFilter, 3, L""},
        {kTextFilter, 0, L""},
        {L"Archives|*.tar.gz||", 1, L"tar.gz"},
        {L"Two|*.txt;*.log||", 1, L""},   // the text after the first "." holds a "*"
        {L"Makefiles|Makefile||", 1, L""},
    };
    for (const Case& c : cases)
        EXPECT_TRUE(GetFilterDefaultExtension(c.filter, c.index) == plib::TString(c.expected))
            << c.index << " " << QString::fromWCharArray(c.filter).toStdString();
}

TEST_F(UiHelpers, WindowStringIsTheShownTextCutAt4095)
{
    const QString longText(5000, QLatin1Char('x'));
    QLineEdit edit(longText);
    // 5000 characters are cut to 4095.
    EXPECT_EQ(GetWindowString(&edit).Length(), 4095);
    EXPECT_TRUE(GetWindowString(&edit) == plib::TString(std::wstring(4095, L'x')));

    QComboBox combo;
    combo.setEditable(true);
    combo.setEditText(QStringLiteral("/home/user"));
    QCheckBox check(QStringLiteral("Remember"));
    QLabel label(QStringLiteral("Résumé"));
    QPlainTextEdit text(QStringLiteral("line 1\nline 2"));
    QWidget window;
    window.setWindowTitle(QStringLiteral("Options"));
    struct Case {
        const QWidget* widget;
        const wchar_t* expected;
    } const cases[] = {
        {&combo, L"/home/user"}, {&check, L"Remember"}, {&label, L"Résumé"},
        {&text, L"line 1\nline 2"}, {&window, L"Options"}, {nullptr, L""},
    };
    for (const Case& c : cases)
        EXPECT_TRUE(GetWindowString(c.widget) == plib::TString(c.expected)) << c.expected;
}

TEST_F(UiHelpers, BitmapIconTurnsExactBlackTransparent)
{
    QImage image(3, 1, QImage::Format_RGB32);
    image.setPixel(0, 0, qRgb(0, 0, 0));
    image.setPixel(1, 0, qRgb(1, 0, 0));
    image.setPixel(2, 0, qRgb(200, 100, 50));
    const QImage converted = MakeBlackTransparent(image);
    // Only exact black (0,0,0) loses its alpha; (1,0,0) stays fully opaque.
    EXPECT_EQ(qAlpha(converted.pixel(0, 0)), 0);
    EXPECT_EQ(converted.pixel(1, 0), qRgba(1, 0, 0, 255));
    EXPECT_EQ(converted.pixel(2, 0), qRgba(200, 100, 50, 255));

    // A loaded bitmap goes through the same rule: the corner pixel turns transparent while an
    // inner pixel stays opaque, and an id with no bitmap gives a null icon.
    const QIcon home = LoadBitmapAsIcon(116);
    ASSERT_FALSE(home.isNull());
    const QImage homeImage = home.pixmap(16, 16).toImage().convertToFormat(QImage::Format_ARGB32);
    EXPECT_EQ(qAlpha(homeImage.pixel(0, 0)), 0);     // the black corner
    EXPECT_EQ(qAlpha(homeImage.pixel(8, 12)), 255);  // the door
    EXPECT_TRUE(LoadBitmapAsIcon(999999).isNull());
}

TEST_F(UiHelpers, BalloonShowsPlainTextAndFocusesTheControl)
{
    QWidget window;
    auto* edit = new QLineEdit(&window);
    auto* other = new QLineEdit(&window);
    other->move(0, 40);
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    other->setFocus();

    ShowBalloonTip(L"<b>550</b> Permission denied", L"Upload failed", edit, 0x10, false);
    // Showing the tip moves the focus from the other edit to the control it points at.
    EXPECT_TRUE(edit->hasFocus());
    QStringList texts = kittest::BalloonTexts();
    EXPECT_TRUE(texts.contains(QStringLiteral("Upload failed")));
    EXPECT_TRUE(texts.contains(QStringLiteral("<b>550</b> Permission denied")));
    for (QWidget* top : QApplication::topLevelWidgets()) {
        for (QLabel* label : top->findChildren<QLabel*>()) {
            if (label->text().contains(QStringLiteral("<b>"))) {
                // Labels holding the markup text must use plain format, so the tags are shown as
                // text and not rendered.
                EXPECT_EQ(label->textFormat(), Qt::PlainText);
            }
        }
    }

    // A key in the control ends it; an empty text shows a blank.
    QTest::keyClick(edit, Qt::Key_A);
    kittest::Settle();
    EXPECT_TRUE(kittest::BalloonTexts().isEmpty());
    ShowInfoBalloonTip(edit, L"", false);
    // An empty text is shown as a single space, so the balloon still appears.
    EXPECT_EQ(kittest::BalloonTexts(), QStringList{QStringLiteral(" ")});
}

TEST_F(UiHelpers, SkinnedScrollBarsAreTheControlItself)
{
    QPlainTextEdit text;
    // For a plain text edit the call returns the widget itself.
    EXPECT_EQ(SkinWindowScrollBars(&text), &text);
}

} // namespace
