// The UI kit's builder of dialog controls from a table, and the status-history appender.
#include "uikit/dialog_controls.h"
#include "uikit/qt_string.h"
#include "uikit/status_history.h"
#include "dialog_text_fit.h"
#include "kit_test_app.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>

#include <algorithm>
#include <cwctype>
#include <string>

namespace {

using namespace DialogKit;

// A framed dialog with id 0, used as an empty host that BuildDialogControls fills from a table.
class CTableDialog : public ProfuisDialogNs::CExtNCW<CExtNcFrameImpl> {
public:
    CTableDialog() : ProfuisDialogNs::CExtNCW<CExtNcFrameImpl>(0, nullptr) {}
};

class DialogControls : public ::testing::Test {
protected:
    void SetUp() override { kittest::EnsureApplication(); }
};

// Each kind of row becomes its widget with its id, its place mapped from dialog units, its caption
// translated (or kept, for kVerbatim) and the row's style applied.
TEST_F(DialogControls, EveryRowBecomesItsControlWithIdPlaceCaptionAndStyle)
{
    CTableDialog dialog;
    // Each row gives the kind, id, caption, place in dialog units and style flags. The result
    // keeps the order of the rows.
    const std::vector<QWidget*> built = BuildDialogControls(dialog, {
        {EKind::Label, 11, L"Name:", QRect(4, 9, 66, 12), kRightAligned},
        {EKind::Edit, 12, nullptr, QRect(74, 8, 146, 14), kPassword},
        {EKind::Edit, 13, nullptr, QRect(74, 28, 40, 14), kDigitsOnly},
        {EKind::CheckBox, 14, L"Remember", QRect(12, 96, 156, 10)},
        {EKind::Radio, 15, L"Accept", QRect(18, 216, 223, 10)},
        {EKind::Group, 16, L"Installed", QRect(12, 6, 348, 192)},
        {EKind::Button, 17, L"Browse...", QRect(204, 48, 60, 14), kNoAutoDefault | kDefaultButton},
        {EKind::Button, 18, L"Browse...", QRect(204, 68, 60, 14), kVerbatim},
        {EKind::ComboBox, 19, nullptr, QRect(82, 106, 130, 14), kEditable},
        {EKind::TextBox, 20, nullptr, QRect(6, 54, 270, 108), kReadOnly | kNoWrap},
        {EKind::Progress, 21, nullptr, QRect(7, 53, 240, 14)},
        {EKind::Label, 0, L"Message", QRect(7, 6, 203, 78), kTopAligned | kWordWrap},
    });
    // Twelve rows give twelve widgets, including the label with id 0.
    ASSERT_EQ(built.size(), 12u);

    // Lists only the eleven controls that have an id. The id-0 label is checked through
    // built.back() instead of being looked up.
    const struct {
        int id;
        const char* className;
        QRect units;
    } places[] = {
        {11, "QLabel", QRect(4, 9, 66, 12)},       {12, "QLineEdit", QRect(74, 8, 146, 14)},
        {13, "QLineEdit", QRect(74, 28, 40, 14)},  {14, "QCheckBox", QRect(12, 96, 156, 10)},
        {15, "QRadioButton", QRect(18, 216, 223, 10)}, {16, "QGroupBox", QRect(12, 6, 348, 192)},
        {17, "QPushButton", QRect(204, 48, 60, 14)}, {18, "QPushButton", QRect(204, 68, 60, 14)},
        {19, "QComboBox", QRect(82, 106, 130, 14)}, {20, "QPlainTextEdit", QRect(6, 54, 270, 108)},
        {21, "QProgressBar", QRect(7, 53, 240, 14)},
    };
    for (std::size_t i = 0; i < std::size(places); ++i) {
        SCOPED_TRACE(places[i].id);
        QWidget* control = dialog.GetDlgItem(places[i].id);
        ASSERT_NE(control, nullptr);
        EXPECT_EQ(control, built[i]) << "the controls come back in table order";
        EXPECT_STREQ(control->metaObject()->className(), places[i].className);
        EXPECT_EQ(control->parentWidget(), &dialog);
        // The place in the table is in dialog units, so it must equal MapDialogRect of those units
        // for this dialog's font.
        EXPECT_EQ(control->geometry(), dialog.MapDialogRect(places[i].units));
        EXPECT_FALSE(control->isHidden());
    }

    EXPECT_EQ(Control<QLabel>(dialog, 11)->text(), QStringLiteral("Name:"));
    EXPECT_EQ(Control<QLabel>(dialog, 11)->alignment(), Qt::AlignRight | Qt::AlignVCenter);
    EXPECT_EQ(Control<QLabel>(dialog, 11)->textFormat(), Qt::PlainText);
    EXPECT_EQ(Control<QLineEdit>(dialog, 12)->echoMode(), QLineEdit::Password);
    QLineEdit* digits = Control<QLineEdit>(dialog, 13);
    // A digits-only edit drops the letter and the dash, so typing 4a2- leaves 42.
    QTest::keyClicks(digits, QStringLiteral("4a2-"));
    EXPECT_EQ(digits->text(), QStringLiteral("42"));
    EXPECT_EQ(Control<QCheckBox>(dialog, 14)->text(), QStringLiteral("Remember"));
    EXPECT_EQ(Control<QRadioButton>(dialog, 15)->text(), QStringLiteral("Accept"));
    EXPECT_EQ(Control<QGroupBox>(dialog, 16)->title(), QStringLiteral("Installed"));
    QPushButton* translated = Control<QPushButton>(dialog, 17);
    // A translated caption ending in three dots gets a single ellipsis character, while the
    // kVerbatim row keeps its text as written.
    EXPECT_EQ(translated->text(), QString::fromWCharArray(L"Browse\u2026")) << "a translated caption gets the ellipsis";
    EXPECT_TRUE(translated->isDefault());
    // kNoAutoDefault together with kDefaultButton makes the button the default without
    // auto-default. A button without these flags keeps Qt's own auto-default.
    EXPECT_FALSE(translated->autoDefault());
    QPushButton* verbatim = Control<QPushButton>(dialog, 18);
    EXPECT_EQ(verbatim->text(), QStringLiteral("Browse..."));
    EXPECT_FALSE(verbatim->isDefault());
    EXPECT_TRUE(verbatim->autoDefault()) << "a dialog's button keeps Qt's own choice";
    QComboBox* combo = Control<QComboBox>(dialog, 19);
    EXPECT_TRUE(combo->isEditable());
    // An editable combo box must not add what is typed to its list.
    EXPECT_EQ(combo->insertPolicy(), QComboBox::NoInsert);
    QPlainTextEdit* text = Control<QPlainTextEdit>(dialog, 20);
    EXPECT_TRUE(text->isReadOnly());
    EXPECT_EQ(text->lineWrapMode(), QPlainTextEdit::NoWrap);
    auto* message = qobject_cast<QLabel*>(built.back());
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->alignment(), Qt::AlignLeft | Qt::AlignTop);
    EXPECT_TRUE(message->wordWrap());
    // Control<T> returns null both for the wrong class and for an id that is not there.
    EXPECT_EQ(Control<QLineEdit>(dialog, 11), nullptr) << "a control of another class is not given out";
    EXPECT_EQ(Control<QLabel>(dialog, 99), nullptr);
}

// A drop-down list whose template height counts its open list is one line high when closed; a line
// never vanishes.
TEST_F(DialogControls, OpenListHeightAndLinesKeepAVisibleHeight)
{
    CTableDialog dialog;
    BuildDialogControls(dialog, {
        {EKind::ComboBox, 1, nullptr, QRect(0, 81, 84, 30), kOpenListHeight},
        {EKind::ComboBox, 2, nullptr, QRect(0, 81, 84, 30)},
        {EKind::Line, 3, nullptr, QRect(4, 198, 354, 0)},
    });
    QComboBox* list = Control<QComboBox>(dialog, 1);
    EXPECT_FALSE(list->isEditable());
    // kOpenListHeight drops the 30-unit height that includes the open list. The closed box is one
    // 14-unit line high, or its size hint if that is taller, and keeps its width.
    EXPECT_EQ(list->height(),
              std::max(list->sizeHint().height(), dialog.MapDialogRect(QRect(0, 0, 1, 14)).height()));
    EXPECT_EQ(list->width(), dialog.MapDialogRect(QRect(0, 81, 84, 30)).width());
    EXPECT_EQ(Control<QComboBox>(dialog, 2)->geometry(), dialog.MapDialogRect(QRect(0, 81, 84, 30)));
    auto* line = Control<QFrame>(dialog, 3);
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->frameShape(), QFrame::HLine);
    // A line row with zero height is still given 2 pixels, so it stays visible.
    EXPECT_EQ(line->height(), 2);
}

// A button whose caption needs more room than its place grows evenly to both sides and shows the
// whole caption; a caption that fits keeps the place of the table.
TEST_F(DialogControls, AButtonGrowsAroundItsCentreToShowItsWholeCaption)
{
    const struct {
        const char* name;
        const wchar_t* caption;
        QRect units;
        bool grows;
    } cases[] = {
        {"a short caption keeps the place", L"Yes", QRect(6, 108, 50, 14), false},
        {"a long caption grows the button", L"Resume the transfer of every file", QRect(84, 108, 72, 14), true},
        {"a caption for a tiny place", L"Browse...", QRect(204, 48, 16, 14), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CTableDialog dialog;
        // The dialog is made wide enough that a button growing to both sides stays inside it.
        dialog.resize(dialog.MapDialogRect(QRect(0, 0, 300, 140)).size());
        auto* button = qobject_cast<QPushButton*>(BuildDialogControls(dialog, {{EKind::Button, 1, c.caption, c.units}}).front());
        ASSERT_NE(button, nullptr);
        const QRect place = dialog.MapDialogRect(c.units);
        EXPECT_EQ(button->y(), place.y());
        EXPECT_EQ(button->height(), place.height());
        // Growth is shared between both sides, so an odd number of extra pixels leaves the centre
        // up to 1 pixel off.
        EXPECT_LE(std::abs(button->geometry().center().x() - place.center().x()), 1) << "keeps its centre";
        EXPECT_EQ(button->width() > place.width(), c.grows) << button->width() << " against " << place.width();
        // The button is at least as wide as the helper's measure of its text plus the style's
        // margins, so the clip check finds nothing.
        EXPECT_GE(button->width(), kittest::NeededTextWidth(*button));
        EXPECT_TRUE(kittest::ClippedTexts(dialog).empty());
    }
}

// A column of labels widens to its widest caption and the fields beside it move right: a field with
// a neighbour on its right keeps its right edge, the others keep their width up to the widest
// field's right edge. Captions that fit move nothing.
TEST_F(DialogControls, ALabelColumnMakesRoomForItsWidestCaption)
{
    const struct {
        const char* name;
        const wchar_t* caption;
        bool moves;
    } cases[] = {
        {"captions that fit", L"Port:", false},
        {"a caption wider than the column", L"Timeout of the connection in seconds:", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CTableDialog dialog;
        dialog.resize(dialog.MapDialogRect(QRect(0, 0, 292, 100)).size());
        const std::vector<QWidget*> built = BuildDialogControls(dialog, {
            {EKind::Label, 1, L"Address:", QRect(7, 12, 70, 12), kRightAligned},
            {EKind::Edit, 2, nullptr, QRect(82, 11, 130, 14)},
            {EKind::Label, 3, L"Port:", QRect(214, 12, 22, 12), kRightAligned},
            {EKind::Edit, 4, nullptr, QRect(238, 11, 46, 14)},
            {EKind::Label, 5, c.caption, QRect(7, 32, 70, 12), kRightAligned},
            {EKind::Edit, 6, nullptr, QRect(82, 31, 46, 14)},
            {EKind::Edit, 7, nullptr, QRect(82, 51, 202, 14)},
        });
        std::vector<QRect> before;
        for (QWidget* control : built)
            before.push_back(control->geometry());
        // The values 7, 70 and 82 are the label column's x and width and the fields' x, as written
        // in the table rows above.
        FitLabelColumn(dialog, 7, 70, 82);
        EXPECT_TRUE(kittest::ClippedTexts(dialog).empty());
        if (!c.moves) {
            for (std::size_t i = 0; i < built.size(); ++i)
                EXPECT_EQ(built[i]->geometry(), before[i]) << i;
            continue;
        }
        // Only the long caption widens its label. The extra width becomes the shift applied to the
        // fields beside the column.
        const int excess = built[4]->width() - before[4].width();
        EXPECT_GT(excess, 0);
        EXPECT_EQ(built[0]->width(), built[4]->width()) << "the whole column widens";
        // Field 2 has the Port label to its right, so only its left edge moves and it narrows by
        // the same amount.
        EXPECT_EQ(built[1]->geometry(), before[1].adjusted(excess, 0, 0, 0)) << "beside the port: narrows";
        // Field 6 ends well before the right edge of the widest field, so it moves whole and keeps
        // its width.
        EXPECT_EQ(built[5]->geometry(), before[5].translated(excess, 0)) << "room on the right: moves";
        // Field 7 ends at 284, the right edge of the widest field, so it keeps that edge and
        // narrows.
        EXPECT_EQ(built[6]->geometry(), before[6].adjusted(excess, 0, 0, 0)) << "the widest field keeps its right edge";
        // Controls to the right of the fields, the Port label and its field, are not moved.
        EXPECT_EQ(built[2]->geometry(), before[2]);
        EXPECT_EQ(built[3]->geometry(), before[3]);
    }
}

// The measure of the dialog tests: a control whose text does not fit is reported, the same
// control a little wider than the text (with the style's margins) is not.
TEST_F(DialogControls, TextsThatDoNotFitTheirControlsAreReported)
{
    const struct {
        const char* name;
        EKind kind;
        unsigned style;
    } cases[] = {
        {"check box", EKind::CheckBox, kPlain},
        {"radio button", EKind::Radio, kPlain},
        {"push button", EKind::Button, kPlain},
        {"label", EKind::Label, kPlain},
        {"group box title", EKind::Group, kPlain},
    };
    const wchar_t* text = L"Apply selection to all transfers";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CTableDialog dialog;
        const std::vector<QWidget*> built = BuildDialogControls(dialog, {{c.kind, 1, text, QRect(4, 4, 20, 40), c.style}});
        QWidget* control = built.front();
        // Narrower than the text even where the builder lets a control grow, and inside the dialog
        // (a button that grew to both sides would begin left of it).
        control->setGeometry(dialog.MapDialogRect(QRect(4, 4, 20, 40)));
        const std::vector<std::string> narrow = kittest::ClippedTexts(dialog);
        ASSERT_EQ(narrow.size(), 1u);
        EXPECT_NE(narrow.front().find("Apply selection to all transfers"), std::string::npos) << narrow.front();
        const int advance = QFontMetrics(control->font()).horizontalAdvance(QString::fromWCharArray(text));
        const int needed = kittest::NeededTextWidth(*control);
        // A group box title is left out of the exact-width checks. It is checked only with the
        // wide margin below.
        if (c.kind != EKind::Group) {
            EXPECT_GE(needed, advance);
            control->resize(needed, control->height());
            // The needed width exactly fits the text, and one pixel less is reported.
            EXPECT_TRUE(kittest::ClippedTexts(dialog).empty()) << "exactly wide enough";
            control->resize(needed - 1, control->height());
            EXPECT_EQ(kittest::ClippedTexts(dialog).size(), 1u) << "one pixel short";
        }
        // The text's advance plus 40 pixels leaves room for every style's margins.
        control->resize(advance + 40, control->height());
        EXPECT_TRUE(kittest::ClippedTexts(dialog).empty());
        control->hide();
        control->resize(10, control->height());
        // Hidden controls are skipped by the check, however narrow they are.
        EXPECT_TRUE(kittest::ClippedTexts(dialog).empty()) << "a hidden control shows nothing";
    }

    // A button that grew into its neighbour is reported; apart, the two are not.
    {
        CTableDialog dialog;
        // The dialog is made wide enough for both buttons. The second one, with its long caption,
        // grows to the left over the first.
        dialog.resize(dialog.MapDialogRect(QRect(0, 0, 300, 60)).size());
        BuildDialogControls(dialog, {
            {EKind::Button, 1, L"Save...", QRect(89, 20, 50, 14)},
            {EKind::Button, 2, L"Connect to the server now", QRect(141, 20, 50, 14)},
        });
        const std::vector<std::string> overlapping = kittest::ClippedTexts(dialog);
        ASSERT_FALSE(overlapping.empty());
        EXPECT_NE(overlapping.front().find("overlaps"), std::string::npos) << overlapping.front();
        // Moving the first button to the left edge separates the two, so nothing overlaps.
        Control<QPushButton>(dialog, 1)->move(0, 20);
        EXPECT_TRUE(kittest::ClippedTexts(dialog).empty());
    }

    // A text that fits its control but not the window that holds it (a page narrower than its
    // label), and a drop-down list whose widest entry does not fit.
    {
        CTableDialog dialog;
        dialog.resize(dialog.MapDialogRect(QRect(0, 0, 300, 60)).size());
        // A 40-pixel page holds a label sized to its text. The label fits itself but not the page,
        // which is reported as cut inside its window.
        auto* page = new QWidget(&dialog);
        page->setGeometry(0, 0, 40, 40);
        auto* label = new QLabel(QString::fromWCharArray(text), page);
        label->adjustSize();
        const std::vector<std::string> cut = kittest::ClippedTexts(dialog);
        ASSERT_EQ(cut.size(), 1u);
        EXPECT_NE(cut.front().find("inside its window"), std::string::npos) << cut.front();
        page->resize(label->width() + 10, 40);
        EXPECT_TRUE(kittest::ClippedTexts(dialog).empty());
        label->hide();

        // A box 30 units wide fits the short entry. Adding the long entry gets the box reported,
        // named by its class and its widest entry.
        BuildDialogControls(dialog, {{EKind::ComboBox, 2, nullptr, QRect(4, 30, 30, 14)}});
        auto* list = Control<QComboBox>(dialog, 2);
        list->addItem(QStringLiteral("Ask"));
        EXPECT_TRUE(kittest::ClippedTexts(dialog).empty());
        list->addItem(QString::fromWCharArray(text));
        const std::vector<std::string> narrow = kittest::ClippedTexts(dialog);
        ASSERT_EQ(narrow.size(), 1u);
        EXPECT_NE(narrow.front().find("QComboBox 'Apply selection to all transfers'"), std::string::npos) << narrow.front();
    }

    // A word-wrapped label: its lines must fit its height.
    CTableDialog dialog;
    // Eight units are one line high, so the wrapped text does not fit its height. A 400-pixel
    // height lets it fit.
    BuildDialogControls(dialog, {{EKind::Label, 1, text, QRect(4, 4, 30, 8), kWordWrap}});
    const std::vector<std::string> low = kittest::ClippedTexts(dialog);
    ASSERT_EQ(low.size(), 1u);
    EXPECT_NE(low.front().find("high"), std::string::npos) << low.front();
    Control<QLabel>(dialog, 1)->resize(Control<QLabel>(dialog, 1)->width(), 400);
    EXPECT_TRUE(kittest::ClippedTexts(dialog).empty());
}

// Status lines: stamped with the time, appended last and shown; a cap drops the oldest.
TEST_F(DialogControls, StatusHistoryShowsTheNewestLineAndKeepsItsCap)
{
    const plib::TString stamped = StampStatusLine(L"Connecting to host");
    const std::wstring line = stamped.ToStdWString();
    const std::wstring suffix = L": Connecting to host";
    ASSERT_GT(line.size(), suffix.size());
    EXPECT_EQ(line.substr(line.size() - suffix.size()), suffix);
    // The stamp puts the time in front, followed by ": " and the text, so the line begins with a
    // digit.
    EXPECT_TRUE(std::iswdigit(line[0])) << "the line starts with the time: " << stamped.ToUtf8();

    const struct {
        const char* name;
        int cap;
        int lines;
        int kept;
    } cases[] = {
        {"no cap keeps every line", 0, 5, 5},
        {"a cap above the count keeps every line", 10, 5, 5},
        {"a cap drops the oldest", 3, 5, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QComboBox history;
        // Each line is appended with the same cap. A cap of 0 means no limit.
        for (int i = 1; i <= c.lines; ++i)
            AppendStatusLine(&history, plib::TString(L"line ") + plib::TString(std::to_wstring(i)), c.cap);
        ASSERT_EQ(history.count(), c.kept);
        EXPECT_EQ(history.itemText(0), ToQString(plib::TString(L"line ") +
                                                 plib::TString(std::to_wstring(c.lines - c.kept + 1))));
        // The newest line is last and is the current one shown in the combo box.
        EXPECT_EQ(history.currentIndex(), c.kept - 1);
        EXPECT_EQ(history.currentText(), QStringLiteral("line %1").arg(c.lines));
    }
}

} // namespace
