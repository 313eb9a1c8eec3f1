// The task dialog window (uikit/task_dialog.h): layout, painting colours, commands, the
// callback timer and the task-dialog messages.
#include "uikit/task_dialog.h"

#include "uikit/gui_thread_call.h"
#include "uikit/qt_string.h"
#include "uikit/window_placement.h"

#include "base/file_utils.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QCommandLinkButton>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMainWindow>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

using plib::TString;

namespace {



// kWhite fills the main area and the lower row of each footer line, and kGrey fills the button and
// footer areas. kSeparator draws the one-pixel lines, and kHeadline colours the main instruction.
const QColor kWhite(255, 255, 255);
const QColor kGrey(240, 240, 240);
const QColor kSeparator(233, 233, 233);
const QColor kHeadline(0, 51, 153);

// Icon labels are fixed squares of these sizes, one for the main icon and one for the footer icon.
// The main size also shifts the footer's left edge in BuildLayout.
constexpr int kMainIconSize = 32;
constexpr int kSmallIconSize = 16;
// Each row button is at least 85 by 27 pixels and grows with its caption. kButtonGap separates row
// buttons and also counts in the row width.
constexpr int kMinimumButtonWidth = 85;
// What a title bar takes beside the title: the window icon and the close, minimise and maximise
// buttons of the usual window managers.
constexpr int kTitleBarButtonsWidth = 120;
constexpr int kMinimumButtonHeight = 27;
constexpr int kButtonGap = 8;
// With an average character width of 7 pixels, 600 eighths give 600 * 7 / 8 = 525 pixels, before
// BuildLayout subtracts the margin and the icon.
constexpr int kWidthUnits = 600;   // the default text width, in eighths of the average character width

// These are the details toggle's captions when the caller gives none. The "&" marks the
// accelerator and is not drawn.
const wchar_t* const kDefaultExpandedControlText = L"Hide &details <<";
const wchar_t* const kDefaultCollapsedControlText = L"See &details >>";

// A field counts as text only when GetIntResourceId gives 0 for it. A null field, or one holding a
// resource id, yields an empty string, and an empty text leaves its element out of the layout.
TString FieldText(const wchar_t* field)
{
    return field && GetIntResourceId(field) == 0 ? TString(field) : TString();
}

// A widget of one colour, optionally a line of fixed height.
QWidget* MakeArea(const QColor& colour, int fixedHeight = -1)
{
    // Without autoFillBackground the palette's Window colour would not be painted. A negative
    // fixedHeight leaves the height to the layout.
    auto* area = new QWidget;
    QPalette palette = area->palette();
    palette.setColor(QPalette::Window, colour);
    area->setPalette(palette);
    area->setAutoFillBackground(true);
    if (fixedHeight >= 0)
        area->setFixedHeight(fixedHeight);
    return area;
}

// A footer line: one separator row above one white row.
QWidget* MakeFooterLines()
{
    // Two 1-pixel rows with no margins or spacing, so the line is exactly 2 pixels high.
    auto* lines = new QWidget;
    auto* layout = new QVBoxLayout(lines);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(MakeArea(kSeparator, 1));
    layout->addWidget(MakeArea(kWhite, 1));
    return lines;
}

QLabel* MakeIconLabel(const QIcon& icon, int size)
{
    // The label is fixed at `size` square, and the pixmap is requested at that size.
    auto* label = new QLabel;
    label->setFixedSize(size, size);
    label->setPixmap(icon.pixmap(size, size));
    return label;
}

// The text width of a caption as a button shows it (an "&" marks the accelerator).
QSize MeasureCaption(const QFontMetrics& metrics, const QString& caption)
{
    // The 10000-pixel box keeps the caption on one line. Qt::TextShowMnemonic hides the "&", so
    // "&Retry" measures as "Retry".
    return metrics.boundingRect(QRect(0, 0, 10000, 10000), Qt::TextShowMnemonic, caption).size();
}

int MeasureWrapped(const QFontMetrics& metrics, const QString& text, int width, int extraFlags = 0)
{
    if (text.isEmpty())
        return 0;
    // Returns the width of the widest wrapped line, or 0 for empty text. The result exceeds
    // `width` when one word does not fit, which is how ScrollWhenTooLarge detects text too wide
    // for the column.
    return metrics.boundingRect(QRect(0, 0, width, 100000), Qt::TextWordWrap | Qt::TextExpandTabs | extraFlags, text)
        .width();
}

} // namespace

// Standard buttons, in the order they join the button row after the custom buttons. Bit is tested
// against dwCommonButtons, and Id is the command the button sends.
CXTaskDialog::CXTaskDialog()
    : m_StandardButtons{{{L"OK", TDCBF_OK_BUTTON, IDOK},
                         {L"&Yes", TDCBF_YES_BUTTON, IDYES},
                         {L"&No", TDCBF_NO_BUTTON, IDNO},
                         {L"&Retry", TDCBF_RETRY_BUTTON, IDRETRY},
                         {L"Cancel", TDCBF_CANCEL_BUTTON, IDCANCEL},
                         {L"&Close", TDCBF_CLOSE_BUTTON, IDCLOSE}}}
{
}

CXTaskDialog::~CXTaskDialog() = default;

TString CXTaskDialog::FormatLinkText(const TString& text)
{
    // Strips link tags so that measuring matches the shown label: "Go <A HREF=x>here</A>." becomes
    // "Go here.". Every "</A>" goes first. An opening tag with no later ">" ends the loop and
    // stays in the text.
    TString display = text;
    display.ReplaceAll(L"</A>", L"");
    for (;;) {
        const int start = display.Find(L"<A HREF=");
        if (start < 0)
            break;
        const int end = display.Find(L">", start);
        if (end < 0)
            break;
        display.Erase(start, end - start + 1);
    }
    return display;
}

QString CXTaskDialog::BuildLinkMarkup(const TString& text)
{
    const QString source = ToQString(text);
    // pre-wrap keeps the text's line feeds and runs of spaces as a plain-text label would show
    // them.
    QString markup = QStringLiteral("<div style=\"white-space: pre-wrap\">");
    qsizetype position = 0;
    for (;;) {
        const qsizetype start = source.indexOf(QLatin1String("<A HREF="), position);
        const qsizetype urlEnd = start < 0 ? -1 : source.indexOf(QLatin1Char('>'), start);
        const qsizetype close = urlEnd < 0 ? -1 : source.indexOf(QLatin1String("</A>"), urlEnd);
        // Only a full link (opening tag, its ">" and a later "</A>") becomes an anchor. From the
        // first incomplete link on, the rest is escaped as plain text.
        if (close < 0)
            break;
        // The 8 skips "<A HREF=" itself, and a quoted URL loses its quotes. For example, <A
        // HREF="a&b">it</A> becomes <a href="a&amp;b">it</a>.
        QString url = source.mid(start + 8, urlEnd - start - 8).trimmed();
        if (url.size() >= 2 && url.startsWith(QLatin1Char('"')) && url.endsWith(QLatin1Char('"')))
            url = url.mid(1, url.size() - 2);
        markup += source.mid(position, start - position).toHtmlEscaped();
        markup += QStringLiteral("<a href=\"") + url.toHtmlEscaped() + QStringLiteral("\">") +
                  source.mid(urlEnd + 1, close - urlEnd - 1).toHtmlEscaped() + QStringLiteral("</a>");
        // The 4 skips "</A>", so the next search starts after this link.
        position = close + 4;
    }
    markup += source.mid(position).toHtmlEscaped();
    markup += QStringLiteral("</div>");
    return markup;
}

// The icons are the kit's images under res/icon, named by resource id and size.
QIcon CXTaskDialog::LoadStandardIcon(WORD iconId)
{
    int resource = 0;
    // Only these four ids have an image. Any other id gives a null icon, and a null main icon
    // leaves its label out of the layout.
    switch (iconId) {
    case 0xFFFF: resource = 22505; break;
    case 0xFFFE: resource = 22501; break;
    case 0xFFFD: resource = 22503; break;
    case 0xFFFC: resource = 22504; break;
    default: return QIcon();
    }
    QIcon icon;
    icon.addFile(QStringLiteral(":/icon/%1-16.png").arg(resource), QSize(16, 16));
    icon.addFile(QStringLiteral(":/icon/%1-32.png").arg(resource), QSize(32, 32));
    return icon;
}

QIcon CXTaskDialog::LoadIcon(const wchar_t* field, DWORD handleFlag) const
{
    // With the caller's handle flag set, the field is read as a pointer to a QIcon that must be
    // valid at this call, and the icon is copied. A null pointer gives no icon.
    if (m_Config->dwFlags & handleFlag) {
        const QIcon* handle = reinterpret_cast<const QIcon*>(field);
        return handle ? *handle : QIcon();
    }
    return LoadStandardIcon(GetIntResourceId(field));
}

bool CXTaskDialog::IsCancellationAllowed() const
{
    // Cancellation decides whether the title bar has a close button, and whether Escape, the close
    // button or an IDCANCEL command can end the dialog.
    return (m_Config->dwFlags & TDF_ALLOW_DIALOG_CANCELLATION) || (m_Config->dwCommonButtons & TDCBF_CANCEL_BUTTON);
}

HRESULT CXTaskDialog::Notify(UINT notification, WPARAM wParam, LPARAM lParam)
{
    // Without a callback every notification answers S_OK, so no button click is ever vetoed.
    if (!m_Config || !m_Config->pfCallback)
        return S_OK;
    return m_Config->pfCallback(this, notification, wParam, lParam, m_Config->lpCallbackData);
}

QLabel* CXTaskDialog::MakeTextLabel(const TString& text, bool links, bool headline)
{
    auto* label = new QLabel;
    label->setWordWrap(true);
    if (links) {
        label->setTextFormat(Qt::RichText);
        label->setText(BuildLinkMarkup(text));
        label->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
        // Qt does not open links itself; the callback alone decides what a click does.
        label->setOpenExternalLinks(false);
        connect(label, &QLabel::linkActivated, this, [this](const QString& url) {
            // The wide copy of the URL lives only until the lambda returns, so a callback that
            // keeps the string must copy it.
            const std::wstring wide = url.toStdWString();
            Notify(TDN_HYPERLINK_CLICKED, 0, reinterpret_cast<LPARAM>(wide.c_str()));
        });
    } else {
        label->setTextFormat(Qt::PlainText);
        label->setText(ToQString(text));
    }
    if (headline) {
        label->setFont(m_HeadlineFont);
        QPalette palette = label->palette();
        palette.setColor(QPalette::WindowText, kHeadline);
        label->setPalette(palette);
    }
    return label;
}

void CXTaskDialog::FitLabel(QLabel* label, int width)
{
    label->setFixedWidth(width);
    // Fixing both sizes makes maximumHeight the text's height at that width, which
    // ScrollWhenTooLarge reads. An empty label gets height 0 and takes no space.
    label->setFixedHeight(label->text().isEmpty() ? 0 : label->heightForWidth(width) + 1);
}

QWidget* CXTaskDialog::ScrollWhenTooLarge(QLabel* label)
{
    // The text may take half the screen's height and the column's width; the rest is the dialog's
    // frame, headline and buttons, which stay on the screen.
    const QScreen* shown = screen() ? screen() : QGuiApplication::primaryScreen();
    if (!shown)
        return label;
    const int room = shown->availableGeometry().height() / 2;
    const int needed = MeasureWrapped(QFontMetrics(label->font()), label->text(), m_ColumnWidth) + 1;
    // Text too wide for the column means the label is widened to its longest word, and it always
    // goes into a scroll area that scrolls sideways.
    const bool wide = needed > m_ColumnWidth;
    if (wide)
        FitLabel(label, needed);
    if (!wide && label->maximumHeight() <= room)
        return label;
    auto* area = new QScrollArea;
    area->setFrameShape(QFrame::NoFrame);
    area->setWidget(label);
    area->viewport()->setAutoFillBackground(false);
    const int bar = area->verticalScrollBar()->sizeHint().width();
    const int tall = label->maximumHeight() + (wide ? area->horizontalScrollBar()->sizeHint().height() : 0);
    // Example: with room 500, a 700-pixel label that is not wide gets an area 500 high, wider than
    // the column by the vertical bar's width. A 300-pixel wide label gets 300 plus the horizontal
    // bar's height, and no vertical bar.
    area->setFixedSize(m_ColumnWidth + (tall > room ? bar : 0), std::min(tall, room));
    return area;
}

QAbstractButton* CXTaskDialog::AddButtonWidget(QAbstractButton* button, int id)
{
    // Each button is reached by id through m_Buttons. A later button with the same id replaces the
    // earlier entry, though both still send their own id.
    m_Buttons[id] = button;
    connect(button, &QAbstractButton::clicked, this, [this, id] { OnCommand(id); });
    auto* push = qobject_cast<QPushButton*>(button);
    // The default is the first registered push button whose id equals nDefaultButton, or the first
    // push button of all when that is 0. QCommandLinkButton is a QPushButton and BuildButtons runs
    // before the row is built, so command links come first.
    if (push && !m_DefaultButton && (m_Config->nDefaultButton == 0 || m_Config->nDefaultButton == id))
        m_DefaultButton = push;
    return button;
}

// The width of the text column (see the header): what the widest text needs within
// `maximumWidth`, or the caller's cxWidth.
int CXTaskDialog::MeasureTextColumn(int maximumWidth) const
{
    const QFontMetrics metrics(font());
    if (m_Config->cxWidth != 0)
        return static_cast<int>(m_Config->cxWidth) * metrics.averageCharWidth() / 8;
    const bool links = (m_Config->dwFlags & TDF_ENABLE_HYPERLINKS) != 0;
    auto display = [links](const wchar_t* field) {
        const TString text = FieldText(field);
        return ToQString(links ? FormatLinkText(text) : text);
    };
    int widest = MeasureWrapped(QFontMetrics(m_HeadlineFont), display(m_Config->pszMainInstruction), maximumWidth);
    widest = std::max(widest, MeasureWrapped(metrics, display(m_Config->pszContent), maximumWidth));
    widest = std::max(widest, MeasureWrapped(metrics, display(m_Config->pszExpandedInformation), maximumWidth));
    widest = std::max(widest, MeasureWrapped(metrics, display(m_Config->pszVerificationText), maximumWidth,
                                             Qt::TextShowMnemonic));
    widest = std::max(widest, MeasureWrapped(metrics, display(m_Config->pszFooter), maximumWidth));
    widest += 1;
    // A command link needs its title or note width plus 20 or 21 pixels, and 26 more when it shows
    // an arrow. A 200-pixel title with an arrow needs 246.
    const int iconSpace = (m_Config->dwFlags & TDF_USE_COMMAND_LINKS_NO_ICON) ? 0 : 26;
    QFont titleFont = font();
    titleFont.setBold(true);
    for (UINT i = 0; i < m_Config->cButtons; ++i) {
        const QString text = ToQString(FieldText(m_Config->pButtons[i].pszButtonText));
        const qsizetype lineFeed = text.indexOf(QLatin1Char('\n'));
        // A caption without a line feed belongs to a row push button and does not set the column
        // width.
        if (lineFeed < 0)
            continue;
        widest = std::max(widest, MeasureWrapped(QFontMetrics(titleFont), text.left(lineFeed), maximumWidth) + 20 + iconSpace);
        widest = std::max(widest, MeasureWrapped(metrics, text.mid(lineFeed + 1), maximumWidth) + 21 + iconSpace);
    }
    return widest;
}

void CXTaskDialog::BuildButtons(QVBoxLayout* columnLayout)
{
    // Command links, in the order of the custom buttons; stacked without gaps.
    const bool noIcon = (m_Config->dwFlags & TDF_USE_COMMAND_LINKS_NO_ICON) != 0;
    bool firstLink = true;
    // Only custom buttons whose caption holds a line feed become command links. The text before
    // the first line feed is the title, and the rest is the note.
    for (UINT i = 0; i < m_Config->cButtons; ++i) {
        const TASKDIALOG_BUTTON& record = m_Config->pButtons[i];
        const QString text = ToQString(FieldText(record.pszButtonText));
        const qsizetype lineFeed = text.indexOf(QLatin1Char('\n'));
        if (lineFeed < 0)
            continue;
        auto* link = new QCommandLinkButton(text.left(lineFeed), text.mid(lineFeed + 1));
        link->setIcon(noIcon ? QIcon() : m_ArrowIcon);
        // The dialog filters the link's enter and leave events to swap its arrow icon (see
        // eventFilter).
        link->installEventFilter(this);
        // Ten pixels go above the first link, even when nothing stands above it in the column.
        if (firstLink)
            columnLayout->addSpacing(10);
        firstLink = false;
        columnLayout->addWidget(link);
        m_CommandLinks.push_back(link);
        // AddButtonWidget makes each link send OnCommand with its id, so a link ends the dialog as
        // a row button does, unless the callback vetoes it.
        AddButtonWidget(link, record.nButtonID);
    }
}

void CXTaskDialog::BuildLayout()
{
    const TASKDIALOGCONFIG& config = *m_Config;
    const bool links = (config.dwFlags & TDF_ENABLE_HYPERLINKS) != 0;
    const bool footerDetails = (config.dwFlags & TDF_EXPAND_FOOTER_AREA) != 0;
    m_HeadlineFont = font();
    // A font set in pixels has a pointSizeF of -1, so its pixel size is scaled instead: 12 pixels
    // become 18.
    if (m_HeadlineFont.pointSizeF() > 0)
        m_HeadlineFont.setPointSizeF(m_HeadlineFont.pointSizeF() * 1.5);
    else
        m_HeadlineFont.setPixelSize(m_HeadlineFont.pixelSize() * 3 / 2);
    m_Expanded = (config.dwFlags & TDF_EXPANDED_BY_DEFAULT) != 0;

    TString title = FieldText(config.pszWindowTitle);
    // A missing title falls back to the file name of the running module.
    if (title.IsEmpty())
        title = plib::GetFileNameFromPath(plib::GetModulePath());
    setWindowTitle(ToQString(title));
    if (config.dwFlags & TDF_RTL_LAYOUT)
        setLayoutDirection(Qt::RightToLeft);

    // Push buttons of the row: custom buttons without a line feed, then the standard buttons.
    std::vector<std::pair<QString, int>> rowButtons;
    // Row order is the custom buttons without a line feed as given, then the standard buttons in
    // table order. A custom "Save" with OK and Cancel therefore gives Save, OK, Cancel.
    for (UINT i = 0; i < config.cButtons; ++i) {
        const QString text = ToQString(FieldText(config.pButtons[i].pszButtonText));
        if (!text.contains(QLatin1Char('\n')))
            rowButtons.emplace_back(text, config.pButtons[i].nButtonID);
    }
    for (const SStandardButton& button : m_StandardButtons)
        if (config.dwCommonButtons & button.Bit)
            rowButtons.emplace_back(ToQString(button.Caption), button.Id);

    const QFontMetrics metrics(font());
    QSize buttonSize(kMinimumButtonWidth, kMinimumButtonHeight);
    // Each caption needs its width plus 32 and its height plus 10. A 60-pixel caption makes every
    // row button 92 wide, and no button is ever smaller than 85 by 27.
    auto growButtonSize = [&](const QString& caption) {
        const QSize text = MeasureCaption(metrics, caption);
        buttonSize = buttonSize.expandedTo(QSize(text.width() + 32, text.height() + 10));
    };
    for (const auto& button : rowButtons)
        growButtonSize(button.first);
    // With no buttons at all, the first standard caption is still measured; the size then only
    // sets the details toggle's height.
    if (rowButtons.empty() && config.cButtons == 0)
        growButtonSize(ToQString(m_StandardButtons[0].Caption));
    const int buttonCount = static_cast<int>(rowButtons.size());
    // Three 92-pixel buttons with 8-pixel gaps make (92 + 8) * 3 - 8 = 292.
    const int rowWidth = buttonCount > 0 ? (buttonSize.width() + kButtonGap) * buttonCount - kButtonGap : 0;

    const QIcon mainIcon = LoadIcon(config.pszMainIcon, TDF_USE_HICON_MAIN);
    // Example: an average of 7 and a main icon give 525 - 20 - 32 = 473. A wider button row widens
    // this limit to the row plus 20.
    int textWidth = kWidthUnits * metrics.averageCharWidth() / 8 - 20 - (mainIcon.isNull() ? 0 : 32);
    if (rowWidth > textWidth)
        textWidth = rowWidth + 20;
    // The column fits the widest text within that limit; it then grows for the title and shrinks
    // to the screen cap below.
    m_ColumnWidth = MeasureTextColumn(textWidth);
    // The window is never narrower than its title needs beside the title bar's buttons: a short
    // message ("Експортовано серверів: 1.") would cut the program's name in the title.
    QFont titleBarFont = font();
    titleBarFont.setBold(true);
    const int titleNeeds = QFontMetrics(titleBarFont).horizontalAdvance(ToQString(title)) + kTitleBarButtonsWidth -
                           20 - (mainIcon.isNull() ? 0 : 32);
    m_ColumnWidth = std::max(m_ColumnWidth, titleNeeds);
    // A word longer than the screen is wide (a long URL) does not make the dialog wider than the
    // screen: the column keeps to most of the screen's width, and the content scrolls sideways.
    if (const QScreen* shown = screen() ? screen() : QGuiApplication::primaryScreen())
        m_ColumnWidth = std::min(m_ColumnWidth, std::max(textWidth, shown->availableGeometry().width() * 3 / 4 - 100));

    auto* dialogLayout = new QVBoxLayout(this);
    dialogLayout->setContentsMargins(0, 0, 0, 0);
    dialogLayout->setSpacing(0);
    // SetFixedSize makes the dialog take its layout's size hint, so the user cannot resize it, and
    // later label changes resize it.
    dialogLayout->setSizeConstraint(QLayout::SetFixedSize);

    // The white main area: icon beside the column of texts and controls.
    QWidget* mainArea = MakeArea(kWhite);
    auto* mainLayout = new QHBoxLayout(mainArea);
    mainLayout->setContentsMargins(10, 10, 10, 10);
    mainLayout->setSpacing(10);
    if (!mainIcon.isNull()) {
        m_MainIcon = MakeIconLabel(mainIcon, kMainIconSize);
        auto* iconColumn = new QVBoxLayout;
        iconColumn->addSpacing(4);
        iconColumn->addWidget(m_MainIcon);
        iconColumn->addStretch();
        mainLayout->addLayout(iconColumn);
    }
    auto* column = new QVBoxLayout;
    column->setSpacing(0);
    mainLayout->addLayout(column);
    // The stretch keeps the fixed-width column against the left side.
    mainLayout->addStretch();
    bool columnEmpty = true;
    // Gaps go only between elements, so the first element in the column has none above it.
    auto addToColumn = [&](QWidget* widget, int gap) {
        if (!columnEmpty)
            column->addSpacing(gap);
        column->addWidget(widget);
        columnEmpty = false;
    };

    const TString mainInstruction = FieldText(config.pszMainInstruction);
    if (!mainInstruction.IsEmpty()) {
        m_MainInstruction = MakeTextLabel(mainInstruction, false, true);
        FitLabel(m_MainInstruction, m_ColumnWidth);
        addToColumn(m_MainInstruction, 10);
    }
    const TString content = FieldText(config.pszContent);
    if (!content.IsEmpty()) {
        m_Content = MakeTextLabel(content, links, false);
        FitLabel(m_Content, m_ColumnWidth);
        // Only the content may go into a scroll area; the main instruction and the expanded
        // information keep their full height.
        addToColumn(ScrollWhenTooLarge(m_Content), 10);
    }
    const TString expanded = FieldText(config.pszExpandedInformation);
    // With TDF_EXPAND_FOOTER_AREA the expanded information is built below the footer instead.
    if (!expanded.IsEmpty() && !footerDetails) {
        m_ExpandedInformation = MakeTextLabel(expanded, links, false);
        FitLabel(m_ExpandedInformation, m_ColumnWidth);
        addToColumn(m_ExpandedInformation, 10);
    }
    if (config.dwFlags & (TDF_SHOW_PROGRESS_BAR | TDF_SHOW_MARQUEE_PROGRESS_BAR)) {
        m_ProgressBar = new QProgressBar;
        m_ProgressBar->setTextVisible(false);
        m_ProgressBar->setFixedSize(m_ColumnWidth, 14);
        m_ProgressBar->setRange(m_ProgressMinimum, m_ProgressMaximum);
        m_ProgressBar->setValue(m_ProgressMinimum);
        // A range of 0 to 0 makes QProgressBar show a busy indicator. The stored range is kept for
        // a later switch back.
        if (config.dwFlags & TDF_SHOW_MARQUEE_PROGRESS_BAR)
            m_ProgressBar->setRange(0, 0);
        addToColumn(m_ProgressBar, 10);
    }
    // Radio buttons are registered by id but not through AddButtonWidget, so a click only
    // notifies; it never ends the dialog, and a radio never becomes the default. Ten pixels go
    // above the first radio and 5 between them.
    for (UINT i = 0; i < config.cRadioButtons; ++i) {
        const TASKDIALOG_BUTTON& record = config.pRadioButtons[i];
        auto* radio = new QRadioButton(ToQString(FieldText(record.pszButtonText)));
        m_RadioButtons.push_back(radio);
        m_Buttons[record.nButtonID] = radio;
        const int id = record.nButtonID;
        connect(radio, &QAbstractButton::clicked, this, [this, id] { Notify(TDN_RADIO_BUTTON_CLICKED, id); });
        auto* indented = new QHBoxLayout;
        indented->setContentsMargins(10, 0, 0, 0);
        indented->addWidget(radio);
        if (!columnEmpty)
            column->addSpacing(i == 0 ? 10 : 5);
        column->addLayout(indented);
        columnEmpty = false;
    }
    const std::size_t linksBefore = m_CommandLinks.size();
    BuildButtons(column);
    // The column counts as non-empty once a command link has been added.
    columnEmpty = columnEmpty && m_CommandLinks.size() == linksBefore;
    if (!columnEmpty)
        column->addSpacing(5);
    // Links are sized only now, to the final column width, with the height their wrapped text
    // needs.
    for (QPushButton* link : m_CommandLinks) {
        link->setFixedWidth(m_ColumnWidth);
        link->setFixedHeight(link->heightForWidth(m_ColumnWidth));
    }
    column->addStretch();
    dialogLayout->addWidget(mainArea);

    // The grey area: the button row, the details toggle and the check box.
    dialogLayout->addWidget(MakeArea(kSeparator, 1));
    QWidget* greyArea = MakeArea(kGrey);
    auto* greyLayout = new QVBoxLayout(greyArea);
    greyLayout->setContentsMargins(10, 10, 10, 10);
    greyLayout->setSpacing(5);
    if (!rowButtons.empty()) {
        auto* row = new QHBoxLayout;
        row->setSpacing(kButtonGap);
        row->addStretch();
        for (const auto& [caption, id] : rowButtons) {
            auto* button = new QPushButton(caption);
            AddButtonWidget(button, id);
            row->addWidget(button);
        }
        greyLayout->addLayout(row);
    }
    // One size for every push button of the row: the measured one, or what the style needs.
    for (const auto& button : rowButtons)
        buttonSize = buttonSize.expandedTo(m_Buttons[button.second]->sizeHint());
    for (const auto& button : rowButtons)
        m_Buttons[button.second]->setFixedSize(buttonSize);

    if (!expanded.IsEmpty()) {
        const TString expandedCaption = FieldText(config.pszExpandedControlText);
        const TString collapsedCaption = FieldText(config.pszCollapsedControlText);
        m_DetailsToggle = new QPushButton;
        // Both captions are kept as properties so ToggleDetails can swap them without reading the
        // config.
        m_DetailsToggle->setProperty("expandedCaption",
                                     ToQString(expandedCaption.IsEmpty() ? kDefaultExpandedControlText : expandedCaption));
        m_DetailsToggle->setProperty("collapsedCaption", ToQString(collapsedCaption.IsEmpty() ? kDefaultCollapsedControlText
                                                                                                : collapsedCaption));
        // The toggle is wide enough for the longer caption, so toggling never changes its width;
        // its height matches a row button.
        const int toggleWidth = std::max(
            {kMinimumButtonWidth, MeasureCaption(metrics, m_DetailsToggle->property("expandedCaption").toString()).width() + 32,
             MeasureCaption(metrics, m_DetailsToggle->property("collapsedCaption").toString()).width() + 32});
        m_DetailsToggle->setText(m_DetailsToggle->property(m_Expanded ? "expandedCaption" : "collapsedCaption").toString());
        m_DetailsToggle->setFixedSize(std::max(toggleWidth, m_DetailsToggle->sizeHint().width()), buttonSize.height());
        connect(m_DetailsToggle, &QPushButton::clicked, this, [this] { ToggleDetails(); });
        // The toggle becomes the default only when no push button took that role and
        // nDefaultButton is 0.
        if (!m_DefaultButton && config.nDefaultButton == 0)
            m_DefaultButton = m_DetailsToggle;
        greyLayout->addWidget(m_DetailsToggle, 0, Qt::AlignLeft);
    }
    const TString verification = FieldText(config.pszVerificationText);
    if (!verification.IsEmpty()) {
        m_VerificationCheckBox = new QCheckBox(ToQString(verification));
        m_VerificationCheckBox->setChecked((config.dwFlags & TDF_VERIFICATION_FLAG_CHECKED) != 0);
        connect(m_VerificationCheckBox, &QCheckBox::clicked, this,
                [this](bool checked) { Notify(TDN_VERIFICATION_CLICKED, checked ? 1 : 0); });
        greyLayout->addWidget(m_VerificationCheckBox);
    }
    dialogLayout->addWidget(greyArea);

    // The footer, below its own line, and the details when they belong there.
    const QIcon footerIcon = LoadIcon(config.pszFooterIcon, TDF_USE_HICON_FOOTER);
    const TString footer = FieldText(config.pszFooter);
    // leftEdge is the 10-pixel margin, plus the main icon and its gap when there is one: 10 + 32 +
    // 10 = 52.
    const int leftEdge = 10 + (m_MainIcon ? kMainIconSize + 10 : 0);
    if (!footer.IsEmpty() || !footerIcon.isNull()) {
        dialogLayout->addWidget(MakeFooterLines());
        QWidget* footerArea = MakeArea(kGrey);
        auto* footerLayout = new QHBoxLayout(footerArea);
        footerLayout->setContentsMargins(10, 9, 10, 10);
        footerLayout->setSpacing(5);
        if (!footerIcon.isNull()) {
            m_FooterIcon = MakeIconLabel(footerIcon, kSmallIconSize);
            footerLayout->addWidget(m_FooterIcon, 0, Qt::AlignTop);
        }
        // The footer text ends where the column ends. With a main icon, a footer icon and a
        // 400-pixel column, it is 52 + 400 - 31 = 421 wide, and it is never narrower than 10.
        m_FooterWidth = std::max(leftEdge + m_ColumnWidth - (m_FooterIcon ? 31 : 10), 10);
        m_Footer = MakeTextLabel(footer, links, false);
        FitLabel(m_Footer, m_FooterWidth);
        footerLayout->addWidget(m_Footer, 0, Qt::AlignTop);
        footerLayout->addStretch();
        dialogLayout->addWidget(footerArea);
    }
    // Footer details are a line plus an area, both shown only while expanded. Their text spans
    // from the left margin to the column's end.
    if (!expanded.IsEmpty() && footerDetails) {
        m_FooterDetailsLine = MakeFooterLines();
        dialogLayout->addWidget(m_FooterDetailsLine);
        QWidget* detailsArea = MakeArea(kGrey);
        auto* detailsLayout = new QHBoxLayout(detailsArea);
        detailsLayout->setContentsMargins(10, 9, 10, 10);
        m_ExpandedInformation = MakeTextLabel(expanded, links, false);
        FitLabel(m_ExpandedInformation, std::max(leftEdge + m_ColumnWidth - 10, 10));
        detailsLayout->addWidget(m_ExpandedInformation);
        detailsLayout->addStretch();
        dialogLayout->addWidget(detailsArea);
        m_FooterDetailsArea = detailsArea;
        detailsArea->setVisible(m_Expanded);
        m_FooterDetailsLine->setVisible(m_Expanded);
    } else if (m_ExpandedInformation) {
        m_ExpandedInformation->setVisible(m_Expanded);
    }

    // setDefault runs once every candidate exists. With no push button and no toggle, the dialog
    // has no default button.
    if (m_DefaultButton)
        m_DefaultButton->setDefault(true);
}

HRESULT CXTaskDialog::Run(const TASKDIALOGCONFIG& config, int* buttonResult, int* radioResult, bool* verificationChecked)
{
    // A second Run on the same object, or a Run without a QApplication, returns -1 and shows
    // nothing.
    if (!qobject_cast<QApplication*>(QCoreApplication::instance()) || m_Config)
        return -1;
    // The config is referenced, not copied, so it must stay valid for as long as the dialog or its
    // message methods read it.
    m_Config = &config;
    // The arrow icons are loaded before BuildLayout, because its command links take them.
    m_ArrowIcon = QIcon(QStringLiteral(":/icon/22500-16.png"));
    m_HighlightedArrowIcon = QIcon(QStringLiteral(":/icon/22502-16.png"));

    QWidget* owner = config.hwndParent;
    if (!owner) {
        owner = QApplication::activeModalWidget() ? QApplication::activeModalWidget() : QApplication::activeWindow();
        // A splash screen closes and deletes itself on its own timer, which would take the open
        // dialog with it: a question asked while it is in front (at start-up) has no owner.
        if (owner && owner->windowType() == Qt::SplashScreen)
            owner = nullptr;
        // Nothing active (no window manager, or the program's windows not activated yet): once
        // the main window is shown it owns the question, so the question stays above it instead
        // of being transient for a hidden leader window.
        if (!owner)
            owner = FindShownMainWindow();
    }
    // A hidden owner (a progress window not shown yet) hands the question to the shown window above it.
    if (owner && owner != this && !owner->window()->isVisible())
        owner = FindShownOwnerWindow(owner);
    // An owner makes the dialog its child window (Qt::Dialog), and PlaceOverOwner later places it
    // over that window.
    if (owner && owner != this)
        setParent(owner, windowFlags() | Qt::Dialog);

    // TDN_DIALOG_CONSTRUCTED comes before the layout exists, so element messages sent then find no
    // label and return false.
    Notify(TDN_DIALOG_CONSTRUCTED);
    BuildLayout();
    Qt::WindowFlags flags = windowFlags() | Qt::CustomizeWindowHint | Qt::WindowTitleHint;
    flags.setFlag(Qt::WindowContextHelpButtonHint, false);
    flags.setFlag(Qt::WindowCloseButtonHint, IsCancellationAllowed());
    flags.setFlag(Qt::WindowMinimizeButtonHint, (config.dwFlags & TDF_CAN_BE_MINIMIZED) != 0);
    setWindowFlags(flags);
    if (config.dwFlags & TDF_CAN_BE_MINIMIZED)
        setWindowIcon(LoadIcon(config.pszMainIcon, TDF_USE_HICON_MAIN));
    // The radio whose id is nDefaultRadioButton is checked, or the first radio when that id is 0
    // or unknown.
    if (!m_RadioButtons.empty() && !(config.dwFlags & TDF_NO_DEFAULT_RADIO_BUTTON)) {
        QAbstractButton* chosen = config.nDefaultRadioButton != 0 ? GetButton(config.nDefaultRadioButton) : nullptr;
        (chosen ? chosen : m_RadioButtons.front())->setChecked(true);
    }
    if (m_DefaultButton)
        m_DefaultButton->setFocus();
    // The timer notifies every kCallbackTimerMilliseconds. It reports the milliseconds since
    // creation, or since the callback last returned S_FALSE.
    if (config.dwFlags & TDF_CALLBACK_TIMER) {
        m_CallbackTimer = new QTimer(this);
        m_CallbackTimer->setInterval(kCallbackTimerMilliseconds);
        connect(m_CallbackTimer, &QTimer::timeout, this, [this] { OnTimer(); });
        m_CallbackTimer->start();
    }
    m_TimerStart.start();
    const WORD icon = (config.dwFlags & TDF_USE_HICON_MAIN) ? 0 : GetIntResourceId(config.pszMainIcon);
    // Three of the standard icon ids beep as the dialog opens; a handle icon never beeps.
    if (icon == 0xFFFF || icon == 0xFFFE || icon == 0xFFFD)
        QApplication::beep();
    Notify(TDN_CREATED);

    // A callback that ended the dialog during TDN_CREATED or earlier skips showing it, and its
    // results are still returned.
    if (!m_Ended) {
        adjustSize();
        PlaceOverOwner(*this, parentWidget());
        // exec blocks in its own event loop until EndDialog calls done.
        exec();
    }
    if (m_CallbackTimer)
        m_CallbackTimer->stop();
    // TDN_DESTROYED is sent while the widgets still exist, before the results are written out.
    Notify(TDN_DESTROYED);
    if (buttonResult)
        *buttonResult = m_ButtonResult;
    if (radioResult)
        *radioResult = m_RadioResult;
    if (verificationChecked)
        *verificationChecked = m_VerificationResult;
    return S_OK;
}

void CXTaskDialog::EndDialog(int result)
{
    // Only the first end counts; later calls, and any command or timer tick after it, are ignored.
    if (m_Ended)
        return;
    m_Ended = true;
    m_ButtonResult = result;
    m_VerificationResult = m_VerificationCheckBox && m_VerificationCheckBox->isChecked();
    // The radio result is the id of the checked radio, found by scanning m_Buttons, or -1 when
    // none is checked.
    m_RadioResult = -1;
    for (QRadioButton* radio : m_RadioButtons) {
        if (radio->isChecked()) {
            for (const auto& [id, button] : m_Buttons)
                if (button == radio)
                    m_RadioResult = id;
            break;
        }
    }
    if (m_CallbackTimer)
        m_CallbackTimer->stop();
    done(result);
}

void CXTaskDialog::OnCommand(int id)
{
    if (m_Ended)
        return;
    // Without cancellation, Escape, the close button and an IDCANCEL command do nothing.
    if (id == IDCANCEL && !IsCancellationAllowed())
        return;
    // A callback answering S_FALSE keeps the dialog open after the click.
    if (Notify(TDN_BUTTON_CLICKED, static_cast<WPARAM>(id)) == S_FALSE)
        return;
    EndDialog(id);
}

void CXTaskDialog::OnTimer()
{
    if (m_Ended)
        return;
    // The callback gets the elapsed milliseconds, and answering S_FALSE resets the count to 0.
    if (Notify(TDN_TIMER, static_cast<WPARAM>(m_TimerStart.elapsed())) == S_FALSE)
        m_TimerStart.restart();
}

void CXTaskDialog::ToggleDetails()
{
    if (!m_ExpandedInformation || !m_DetailsToggle)
        return;
    m_Expanded = !m_Expanded;
    m_DetailsToggle->setText(m_DetailsToggle->property(m_Expanded ? "expandedCaption" : "collapsedCaption").toString());
    // Footer details hide together with their line; otherwise only the column's label toggles.
    // Either way the fixed-size layout resizes the dialog.
    if (m_FooterDetailsLine) {
        m_FooterDetailsLine->setVisible(m_Expanded);
        m_FooterDetailsArea->setVisible(m_Expanded);
    } else {
        m_ExpandedInformation->setVisible(m_Expanded);
    }
    m_DetailsToggle->setFocus();
    // The notification carries 1 when the details are now shown and 0 when they are hidden.
    Notify(TDN_EXPANDO_BUTTON_CLICKED, m_Expanded ? 1 : 0);
}

void CXTaskDialog::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_F1 && event->modifiers() == Qt::NoModifier) {
        Notify(TDN_HELP);
        return;
    }
    // Other keys keep QDialog's handling: Enter presses the default button and Escape calls
    // reject.
    QDialog::keyPressEvent(event);
}

void CXTaskDialog::closeEvent(QCloseEvent* event)
{
    // The window never closes by itself; OnCommand ends it only when cancellation is allowed and
    // the callback agrees.
    event->ignore();
    OnCommand(IDCANCEL);
}

void CXTaskDialog::reject()
{
    // Escape arrives here, so it takes the same path as the IDCANCEL button.
    OnCommand(IDCANCEL);
}

bool CXTaskDialog::eventFilter(QObject* watched, QEvent* event)
{
    // Command links: the brighter arrow while the mouse is over one.
    auto* link = qobject_cast<QCommandLinkButton*>(watched);
    if (link && (event->type() == QEvent::Enter || event->type() == QEvent::Leave)) {
        const bool entering = event->type() == QEvent::Enter;
        const QIcon& from = entering ? m_ArrowIcon : m_HighlightedArrowIcon;
        // Comparing cache keys swaps only the arrows, so a link showing the elevation icon or no
        // icon keeps it.
        if (link->icon().cacheKey() == from.cacheKey())
            link->setIcon(entering ? m_HighlightedArrowIcon : m_ArrowIcon);
    }
    return QDialog::eventFilter(watched, event);
}

// ---- Task-dialog messages -------------------------------------------------------------------------

bool CXTaskDialog::ClickButton(int id)
{
    if (QAbstractButton* button = GetButton(id))
        button->setFocus();
    // The button gets focus now, but the command runs through PostToGui with a guarded pointer
    // instead of inside this call. The return is always true.
    PostToGui(QPointer<CXTaskDialog>(this), [id](CXTaskDialog& dialog) { dialog.OnCommand(id); });
    return true;
}

bool CXTaskDialog::SetMarqueeProgressBar(bool marquee, UINT)
{
    if (m_ProgressBar) {
        if (marquee)
            m_ProgressBar->setRange(0, 0);
        else
            m_ProgressBar->setRange(m_ProgressMinimum, m_ProgressMaximum);
    }
    // The second argument is not used, and the return echoes `marquee`.
    return marquee;
}

bool CXTaskDialog::SetProgressBarState(int state)
{
    if (!m_ProgressBar)
        return true;
    QPalette palette = QApplication::palette(m_ProgressBar);
    // The error and paused states recolour the bar's Highlight. Any other state gives the bar the
    // application's palette again.
    if (state == PBST_ERROR)
        palette.setColor(QPalette::Highlight, QColor(218, 38, 38));
    else if (state == PBST_PAUSED)
        palette.setColor(QPalette::Highlight, QColor(218, 203, 38));
    m_ProgressBar->setPalette(palette);
    return true;
}

LRESULT CXTaskDialog::SetProgressBarRange(int minimum, int maximum)
{
    // The previous range is packed with the maximum in the high 16 bits and the minimum in the low
    // 16: a range of 0 to 100 gives (100 << 16) | 0 = 6553600.
    const LRESULT previous = (static_cast<LRESULT>(m_ProgressMaximum & 0xFFFF) << 16) | (m_ProgressMinimum & 0xFFFF);
    m_ProgressMinimum = minimum;
    m_ProgressMaximum = maximum;
    // A marquee bar (maximum 0) keeps its busy range; the stored range applies when marquee is
    // switched off.
    if (m_ProgressBar && m_ProgressBar->maximum() != 0)
        m_ProgressBar->setRange(minimum, maximum);
    return previous;
}

int CXTaskDialog::SetProgressBarPos(int position)
{
    if (!m_ProgressBar)
        return 0;
    const int previous = m_ProgressBar->value();
    // QProgressBar ignores a value outside its range. The previous value is returned either way,
    // and 0 is returned when there is no bar.
    m_ProgressBar->setValue(position);
    return previous;
}

QLabel* CXTaskDialog::GetElementLabel(int element) const
{
    switch (element) {
    case TDE_CONTENT: return m_Content;
    case TDE_EXPANDED_INFORMATION: return m_ExpandedInformation;
    case TDE_FOOTER: return m_Footer;
    case TDE_MAIN_INSTRUCTION: return m_MainInstruction;
    default: return nullptr;
    }
}

bool CXTaskDialog::SetElementText(int element, const TString& text)
{
    QLabel* label = GetElementLabel(element);
    if (!label)
        return false;
    // A label built with links is rich text, so new text is converted the same way. Refitting at
    // the current width changes only the label's height.
    if (label->textFormat() == Qt::RichText)
        label->setText(BuildLinkMarkup(text));
    else
        label->setText(ToQString(text));
    FitLabel(label, label->width());
    return true;
}

bool CXTaskDialog::UpdateElementText(int element, const TString& text)
{
    SetElementText(element, text);
    return true;
}

void CXTaskDialog::ClickRadioButton(int id)
{
    for (QRadioButton* radio : m_RadioButtons) {
        const bool chosen = radio == GetButton(id);
        // Auto-exclusivity is lifted while checking so that each radio can be unchecked; an id
        // that belongs to no radio leaves none checked. setChecked sends no
        // TDN_RADIO_BUTTON_CLICKED.
        radio->setAutoExclusive(false);
        radio->setChecked(chosen);
        radio->setAutoExclusive(true);
        if (chosen)
            radio->setFocus();
    }
}

void CXTaskDialog::EnableButton(int id, bool enable)
{
    if (QAbstractButton* button = GetButton(id))
        button->setEnabled(enable);
}

void CXTaskDialog::EnableRadioButton(int id, bool enable)
{
    // Radio buttons share m_Buttons with the other buttons, so the same lookup serves both.
    EnableButton(id, enable);
}

void CXTaskDialog::ClickVerification(bool checked, bool focus)
{
    if (!m_VerificationCheckBox)
        return;
    // setChecked emits no clicked signal, so no TDN_VERIFICATION_CLICKED follows.
    m_VerificationCheckBox->setChecked(checked);
    if (focus)
        m_VerificationCheckBox->setFocus();
}

void CXTaskDialog::SetButtonElevationRequiredState(int id, bool required)
{
    QAbstractButton* button = GetButton(id);
    if (!button)
        return;
    const bool isLink = qobject_cast<QCommandLinkButton*>(button) != nullptr;
    // Switching the state off restores the arrow only on command links that show arrows; any other
    // button loses its icon.
    if (required)
        button->setIcon(LoadStandardIcon(0xFFFC));
    else if (isLink && !(m_Config->dwFlags & TDF_USE_COMMAND_LINKS_NO_ICON))
        button->setIcon(m_ArrowIcon);
    else
        button->setIcon(QIcon());
}

void CXTaskDialog::UpdateIcon(int element, const wchar_t* icon)
{
    // An icon can only change where one was built, so a dialog that started without a main or
    // footer icon ignores the update.
    if (element == TDIE_ICON_MAIN && m_MainIcon) {
        const QIcon picture = LoadIcon(icon, TDF_USE_HICON_MAIN);
        m_MainIcon->setPixmap(picture.pixmap(kMainIconSize, kMainIconSize));
        if (m_Config->dwFlags & TDF_CAN_BE_MINIMIZED)
            setWindowIcon(picture);
    } else if (element == TDIE_ICON_FOOTER && m_FooterIcon) {
        m_FooterIcon->setPixmap(LoadIcon(icon, TDF_USE_HICON_FOOTER).pixmap(kSmallIconSize, kSmallIconSize));
    }
}

QAbstractButton* CXTaskDialog::GetButton(int id) const
{
    const auto found = m_Buttons.find(id);
    // An unknown id gives null, and each caller here checks for it.
    return found == m_Buttons.end() ? nullptr : found->second;
}
