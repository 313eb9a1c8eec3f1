#include "uikit/progress_dialog.h"

#include "uikit/gui_thread_call.h"
#include "uikit/dialog_anchor.h"
#include "uikit/dialog_controls.h"
#include "uikit/qt_string.h"
#include "uikit/task_dialog_config.h"
#include "uikit/widget_ptr.h"
#include "uikit/window_placement.h"
#include "language/translation.h"

#include <QApplication>
#include <QCloseEvent>
#include <QEventLoop>
#include <QKeyEvent>
#include <QLabel>
#include <QProgressBar>
#include <QFontMetrics>
#include <QPushButton>
#include <QScreen>
#include <QThread>
#include <QTimer>
#include <QWindow>

#include <algorithm>
#include <memory>

namespace {

QString CloseText()
{
    return ToQString(Tr(L"Close"));
}

// Travels with a queued close: whoever lets go of it last - the call after it ran, or the queue
// when the dialog drops it unrun - wakes the waiting worker.
class CCloseCompletion {
public:
    explicit CCloseCompletion(plib::CEvent done) : m_Done(std::move(done)) {}
    ~CCloseCompletion() { m_Done.Set(); }
    CCloseCompletion(const CCloseCompletion&) = delete;
    CCloseCompletion& operator=(const CCloseCompletion&) = delete;
    void SetRan() { m_Ran->store(true); }
    std::shared_ptr<std::atomic<bool>> Ran() const { return m_Ran; }

private:
    plib::CEvent m_Done;
    std::shared_ptr<std::atomic<bool>> m_Ran = std::make_shared<std::atomic<bool>>(false);
};

// Where the frame of the modeless form without a disabled owner shows: below the owner's
// bottom-left corner while the owner is on the screen; when it is not (its bar is a tab in the
// background, the window is being built), centred over the owner's window, else over the screen.
// The caller keeps the whole frame within the screen's available area (MoveOntoScreen), so its
// message is never off-screen.
QPoint PlaceNear(const QWidget& owner, QSize size)
{
    const QWidget* window = owner.window();
    const bool windowShown = window && window->isVisible();
    // A dock bar that is a tab in the background stays "visible", moved out of its window's area.
    const bool ownerShown = owner.isVisible() && !owner.visibleRegion().isEmpty();
    if (ownerShown)
        return owner.mapToGlobal(QPoint(0, owner.height()));
    const QPoint half(size.width() / 2, size.height() / 2);
    if (windowShown)
        return window->frameGeometry().center() - half;
    QScreen* screen = QGuiApplication::primaryScreen();
    return screen ? screen->availableGeometry().center() - half : QPoint(0, 0);
}

// What of `text` the label could show at most on its screen, so that laying it out costs the window
// about the same whatever the text's length: of a text with more lines than the screen holds, its
// first and last lines around a "…" line; of a line longer than the screen is wide, its beginning
// and its end around a "…", each part at least as wide as the screen. The fitting then cuts these
// as it would have cut the whole text.
// The whole end of `ends` that `line` ends with (the longest), or an empty view.
QStringView WholeEndOf(QStringView line, const QStringList& ends)
{
    QStringView found;
    for (const QString& end : ends)
        if (!end.isEmpty() && end.size() > found.size() && line.endsWith(end))
            found = end;
    return found;
}

QString ShownPart(const QString& text, const QLabel& label, const QStringList& wholeEnds)
{
    const QScreen* screen = label.screen() ? label.screen() : QGuiApplication::primaryScreen();
    const QRect area = screen ? screen->availableGeometry() : QRect(0, 0, 4096, 4096);
    const QFontMetrics metrics(label.font());
    int narrowest = metrics.horizontalAdvance(QLatin1Char(' '));
    for (const QChar narrow : {QLatin1Char('i'), QLatin1Char('l'), QLatin1Char('.'), QLatin1Char('|')})
        narrowest = std::min(narrowest, metrics.horizontalAdvance(narrow));
    const qsizetype side = area.width() / std::max(1, narrowest) + 1;
    const qsizetype mostLines = area.height() / std::max(1, metrics.lineSpacing()) + 1;
    const QList<QStringView> all = QStringView(text).split(QLatin1Char('\n'));
    const bool tooManyLines = all.size() > 2 * mostLines + 1;
    if (!tooManyLines && std::none_of(all.begin(), all.end(), [&](QStringView line) { return line.size() > 2 * side; }))
        return text;
    const QString ellipsis = QStringLiteral("\u2026");
    QStringList lines;
    for (qsizetype i = 0; i < all.size(); ++i) {
        if (tooManyLines && i == mostLines) {
            lines.append(ellipsis);
            i = all.size() - mostLines;
        }
        const QStringView line = all[i];
        if (line.size() <= 2 * side) {
            lines.append(line.toString());
            continue;
        }
        // A whole end stays whole however long it is.
        const qsizetype tail = std::max(side, WholeEndOf(line, wholeEnds).size());
        if (line.size() <= side + tail) {
            lines.append(line.toString());
            continue;
        }
        QString cut = line.first(side).toString();
        cut.append(ellipsis);
        cut.append(line.last(tail));
        lines.append(cut);
    }
    return lines.join(QLatin1Char('\n'));
}

} // namespace

CProgressDialog::CProgressDialog(QWidget* owner, bool disableOwner)
    : ProfuisDialogNs::CExtNCW<CExtNcFrameImpl>(TemplateId, nullptr)
{
    // No Qt parent: the worker's object may hold the dialog beyond the window that started it, so
    // the dialog must never be deleted with that window. It stays in front of it as its transient.
    setSizeGripEnabled(true);
    resize(MapDialogRect(QRect(0, 0, 254, 92)).size());
    using namespace DialogKit;
    BuildDialogControls(*this, {
        {EKind::Button, IDCANCEL, L"Cancel", QRect(102, 71, 50, 14), kNoAutoDefault},
        {EKind::Label, IdStatus, nullptr, QRect(7, 7, 240, 42), kTopAligned | kWordWrap},
        {EKind::Progress, IdProgress, nullptr, QRect(7, 53, 240, 14)},
    });
    UI.Cancel = Control<QPushButton>(*this, IDCANCEL);
    UI.Status = Control<QLabel>(*this, IdStatus);
    UI.Progress = Control<QProgressBar>(*this, IdProgress);
    UI.Progress->hide();
    connect(UI.Cancel, &QPushButton::clicked, this, [this] { OnCancel(); });

    if (!owner) {
        m_ModalOwner = QApplication::activeWindow();
        return;
    }
    m_Owner = owner;
    Create();
    create();
    if (QWindow* window = windowHandle(); window && owner->window()->windowHandle())
        window->setTransientParent(owner->window()->windowHandle());
    if (disableOwner) {
        owner->setEnabled(false);
        m_OwnerDisabled = true;
    } else {
        MoveOntoScreen(*this, PlaceNear(*owner, size()), owner->window()->frameGeometry().center());
    }
}

CProgressDialog::~CProgressDialog()
{
    m_Ended = true;
    ReenableOwner();
    if (m_ModalLoop)
        m_ModalLoop->exit();
}

BOOL CProgressDialog::OnInitDialog()
{
    ProfuisDialogNs::CExtNCW<CExtNcFrameImpl>::OnInitDialog();
    setAttribute(Qt::WA_ShowWithoutActivating);
    AddDlgItemAnchor(this, IdStatus, {0, 0, 100, 100});
    AddDlgItemAnchor(this, IdProgress, {0, 100, 100, 100});
    AddDlgItemAnchor(this, IDCANCEL, {50, 100, 50, 100});
    return TRUE;
}

void CProgressDialog::SetTitle(const plib::TString& text)
{
    if (!IsGuiThread()) {
        PostCall(&CProgressDialog::SetTitle, text);
        return;
    }
    if (IsWindowAlive())
        setWindowTitle(ToQString(text));
}

struct CProgressDialog::SPendingText {
    plib::TString Text;
    bool Finished = false;
    std::vector<plib::TString> WholeEnds;
    bool Taken = false;   // the GUI thread has it: a later text is queued anew
};

void CProgressDialog::Post(const plib::InvokablePtr& call)
{
    {
        std::lock_guard<std::mutex> lock(m_PendingLock);
        m_PendingText.reset();
    }
    plib::CGuiAsynchronousInvoker<CProgressDialog>::Post(call);
}

void CProgressDialog::SetText(const plib::TString& text, bool finished, std::vector<plib::TString> wholeEnds)
{
    if (!IsGuiThread()) {
        std::shared_ptr<SPendingText> pending;
        {
            std::lock_guard<std::mutex> lock(m_PendingLock);
            if (m_PendingText && !m_PendingText->Taken) {
                m_PendingText->Text = text;
                m_PendingText->Finished = m_PendingText->Finished || finished;
                m_PendingText->WholeEnds = std::move(wholeEnds);
                return;
            }
            pending = std::make_shared<SPendingText>(SPendingText{text, finished, std::move(wholeEnds)});
            m_PendingText = pending;
        }
        plib::CGuiAsynchronousInvoker<CProgressDialog>::Post(
            std::make_shared<CFunctionInvokable>([this, pending] { ShowPendingText(pending); }));
        return;
    }
    if (!IsWindowAlive())
        return;
    m_Text = text;
    m_WholeEnds.clear();
    for (const plib::TString& end : wholeEnds)
        m_WholeEnds.append(ToQString(end));
    const QString whole = ToQString(text);
    const QString shown = ShownPart(whole, *UI.Status, m_WholeEnds);
    UI.Status->setText(shown);
    UI.Status->setToolTip(QString());
    FitStatusText(whole, shown != whole);
    if (finished)
        UI.Cancel->setText(CloseText());
}

void CProgressDialog::ShowPendingText(const std::shared_ptr<SPendingText>& pending)
{
    plib::TString text;
    bool finished = false;
    std::vector<plib::TString> wholeEnds;
    {
        std::lock_guard<std::mutex> lock(m_PendingLock);
        pending->Taken = true;
        if (m_PendingText == pending)
            m_PendingText.reset();
        text = std::move(pending->Text);
        finished = pending->Finished;
        wholeEnds = std::move(pending->WholeEnds);
    }
    SetText(text, finished, std::move(wholeEnds));
}

void CProgressDialog::FitStatusText(const QString& wholeText, bool cut)
{
    // The text laid out as the label lays it out (Qt's line breaking: a fingerprint breaks after its
    // colons). A word wider than the label widens the window, then the wrapped lines make it taller.
    // The label follows the window's size (its anchor), so it grows by what the window grows; neither
    // grows beyond the screen's area.
    QScreen* shownOn = screen();
    const QRect area = shownOn ? shownOn->availableGeometry() : QRect(0, 0, QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    const QMargins frame = ExpectedFrameMargins(*this);
    const QSize decoration(frame.left() + frame.right(), frame.top() + frame.bottom());
    const int margin = UI.Status->margin();
    const QRect room = UI.Status->contentsRect().adjusted(margin, margin, -margin, -margin);
    const QFontMetrics metrics(UI.Status->font());
    const int flags = int(UI.Status->alignment()) | Qt::TextWordWrap;
    const QString text = UI.Status->text();   // no more than the screen could show (ShownPart)
    const auto Needed = [&](int width, const QString& shown) {
        return metrics.boundingRect(QRect(0, 0, width, QWIDGETSIZE_MAX), flags, shown).size();
    };
    const int wider = std::clamp(Needed(room.width(), text).width() - room.width(), 0,
                                 std::max(0, area.width() - decoration.width() - width()));
    const int taller = std::clamp(Needed(room.width() + wider, text).height() - room.height(), 0,
                                  std::max(0, area.height() - decoration.height() - height()));
    const QSize fitted(room.width() + wider, room.height() + taller);
    if (wider != 0 || taller != 0) {
        const QPoint frameTopLeft = geometry().topLeft() - QPoint(frame.left(), frame.top());
        resize(width() + wider, height() + taller);
        MoveOntoScreen(*this, frameTopLeft, geometry().center());
    }
    // A text that the screen cannot hold (a failure's path thousands of folders deep, a list of
    // thousands of names): each line wider than the label is cut to one line, in its middle or,
    // where it ends with a whole end (an entry's own name and its reason), before that end, which
    // goes on over further lines where it is wider than the label itself; then, while the lines are
    // still more than the label's height holds, lines from the middle of the text give way to one
    // "…" line, so that the first lines and the last (a failure's reason) show. A line's parts go or
    // stay together. The whole text is the label's tool tip.
    const QSize laidOut = Needed(fitted.width(), text);
    if (!cut && laidOut.height() <= fitted.height() && laidOut.width() <= fitted.width())
        return;
    std::vector<QStringList> groups;
    qsizetype shownLines = 0;
    for (QString line : text.split(QLatin1Char('\n'))) {
        if (line.endsWith(QLatin1Char('\r')))
            line.chop(1);
        groups.push_back(FitLine(line, fitted.width()));
        shownLines += groups.back().size();
    }
    const qsizetype fits = std::max<qsizetype>(3, fitted.height() / std::max(1, metrics.lineSpacing()));
    QStringList lines;
    if (shownLines <= fits) {
        for (const QStringList& group : groups)
            lines.append(group);
    } else {
        // The first lines and the last, whole lines of the text as far as they fit.
        const qsizetype headRoom = (fits - 1) / 2;
        qsizetype tailRoom = fits - 1 - headRoom;
        std::size_t first = 0;
        qsizetype used = 0;
        while (first < groups.size() && used + groups[first].size() <= headRoom)
            used += groups[first++].size();
        tailRoom += headRoom - used;
        std::size_t last = groups.size();
        used = 0;
        while (last > first && used + groups[last - 1].size() <= tailRoom)
            used += groups[--last].size();
        for (std::size_t i = 0; i < first; ++i)
            lines.append(groups[i]);
        lines.append(QStringLiteral("\u2026"));
        if (first == 0 && last == groups.size() && !groups.empty()) {
            // Not one line of the text fits whole: the end of the last one shows.
            const QStringList& end = groups.back();
            lines.append(end.mid(std::max<qsizetype>(0, end.size() - (fits - 1))));
        }
        for (std::size_t i = last; i < groups.size(); ++i)
            lines.append(groups[i]);
    }
    UI.Status->setText(lines.join(QLatin1Char('\n')));
    UI.Status->setToolTip(wholeText);
}

QStringList CProgressDialog::FitLine(const QString& line, int width) const
{
    const QFontMetrics metrics(UI.Status->font());
    const int flags = int(UI.Status->alignment()) | Qt::TextWordWrap;
    const int oneLine = metrics.lineSpacing() + metrics.leading();
    const auto fits = [&](const QString& shown) {
        return metrics.horizontalAdvance(shown) <= width &&
               metrics.boundingRect(QRect(0, 0, width, QWIDGETSIZE_MAX), flags, shown).height() <= oneLine;
    };
    if (fits(line))
        return {line};
    const QStringView end = WholeEndOf(line, m_WholeEnds);
    if (end.isEmpty())
        return {metrics.elidedText(line, Qt::ElideMiddle, width)};
    const QString before = line.first(line.size() - end.size());
    const QString ending = end.toString();
    const int endWidth = metrics.horizontalAdvance(ending);
    if (endWidth < width) {
        // What stands before the end gives way, cut in its middle.
        for (int room = width - endWidth; room > 0; room -= std::max(1, metrics.averageCharWidth())) {
            const QString shown = metrics.elidedText(before, Qt::ElideMiddle, room) + ending;
            if (fits(shown))
                return {shown};
        }
    }
    // The end alone is wider than the label: it goes on over lines of its own, each as much of it
    // as the width holds, after a "…" for what stood before it.
    QStringList parts;
    QString rest = before.isEmpty() ? ending : QStringLiteral("\u2026") + ending;
    while (!rest.isEmpty()) {
        qsizetype low = 1, high = rest.size();
        while (low < high) {
            const qsizetype middle = (low + high + 1) / 2;
            if (fits(rest.first(middle)))
                low = middle;
            else
                high = middle - 1;
        }
        // A character between two halves of a pair stays with the pair.
        if (low < rest.size() && rest.at(low).isLowSurrogate() && low > 1)
            --low;
        parts.append(rest.first(low));
        rest.remove(0, low);
    }
    return parts;
}

plib::TString CProgressDialog::GetText() const
{
    return m_Text;
}

void CProgressDialog::PostClose()
{
    PostCall(&CProgressDialog::OnClose);
}

bool CProgressDialog::SendClose(const plib::CEvent& wake)
{
    if (IsGuiThread())
        return false;
    plib::CEvent done;
    auto completion = std::make_shared<CCloseCompletion>(done);
    const std::shared_ptr<std::atomic<bool>> ran = completion->Ran();
    PostFunction([this, completion]() mutable {
        OnClose();
        completion->SetRan();
        completion.reset();
    });
    completion.reset();
    plib::WaitForAnyEvent({done, wake}, INFINITE);
    return ran->load();
}

bool CProgressDialog::SendClose()
{
    return SendClose(plib::CEvent());
}

int CProgressDialog::DoModal()
{
    if (m_Ended.load())
        return m_Result;
    if (m_ModalOwner)
        m_ModalOwner->setEnabled(false);
    setWindowModality(Qt::ApplicationModal);
    show();
    QEventLoop loop;
    m_ModalLoop = &loop;
    if (!m_Ended.load())
        loop.exec(QEventLoop::DialogExec);
    m_ModalLoop = nullptr;
    if (m_ModalOwner)
        m_ModalOwner->setEnabled(true);
    return m_Result;
}

void CProgressDialog::OnCancel()
{
    ReenableOwner();
    const bool first = !m_Cancelled.exchange(true);
    if (first && OnCancelled)
        OnCancelled();
    if (ButtonSaysClose())
        End(IDCANCEL);
    else
        hide();
}

void CProgressDialog::OnOK()
{
    // Enter: as the closing message, but without ending the dialog or cancelling the work.
    ReenableOwner();
    if (!IsWindowAlive())
        return;
    hide();
    UI.Cancel->setText(CloseText());
}

void CProgressDialog::OnClose()
{
    ReenableOwner();
    if (!IsWindowAlive())
        return;
    hide();
    UI.Cancel->setText(CloseText());
    OnCancel();
}

void CProgressDialog::showEvent(QShowEvent* event)
{
    ProfuisDialogNs::CExtNCW<CExtNcFrameImpl>::showEvent(event);
    m_Shown = !m_Ended.load();
}

void CProgressDialog::hideEvent(QHideEvent* event)
{
    m_Shown = false;
    ProfuisDialogNs::CExtNCW<CExtNcFrameImpl>::hideEvent(event);
}

void CProgressDialog::closeEvent(QCloseEvent* event)
{
    // The close box: the closing message's way, which also sets the cancelled flag.
    event->ignore();
    OnClose();
}

void CProgressDialog::keyPressEvent(QKeyEvent* event)
{
    if (event->modifiers() == Qt::NoModifier || event->modifiers() == Qt::KeypadModifier) {
        if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
            OnOK();
            return;
        }
    }
    ProfuisDialogNs::CExtNCW<CExtNcFrameImpl>::keyPressEvent(event);
}

bool CProgressDialog::ButtonSaysClose() const
{
    return UI.Cancel && UI.Cancel->text() == CloseText();
}

void CProgressDialog::ReenableOwner()
{
    if (m_OwnerDisabled && m_Owner)
        m_Owner->setEnabled(true);
    m_OwnerDisabled = false;
}

void CProgressDialog::End(int result)
{
    if (m_Ended.exchange(true))
        return;
    m_Result = result;
    m_Shown = false;
    hide();
    if (m_ModalLoop)
        m_ModalLoop->exit();
}

void WaitShowingProgress(QWidget* owner, const plib::TString& title, int delayMs,
                         const std::function<plib::TString()>& text, CGuiThreadWait& wait,
                         const std::function<bool()>& done)
{
    if (done())
        return;
    const bool enabled = owner && owner->isEnabled();
    if (enabled)
        owner->setEnabled(false);
    std::shared_ptr<CProgressDialog> progress;
    QTimer later, again;
    later.setSingleShot(true);
    QObject::connect(&again, &QTimer::timeout, [&] {
        if (progress)
            progress->SetText(text(), false);
    });
    QObject::connect(&later, &QTimer::timeout, [&] {
        if (!owner || done())
            return;
        progress = MakeWidgetPtr(new CProgressDialog(owner, true));
        progress->SetTitle(title);
        progress->SetText(text(), false);
        if (progress->UI.Cancel)
            progress->UI.Cancel->setEnabled(false);
        progress->show();
        again.start(1000);
    });
    later.start(std::max(0, delayMs));
    wait.Run(done, -1);
    later.stop();
    again.stop();
    if (progress)
        progress->OnClose();
    progress.reset();
    if (enabled)
        owner->setEnabled(true);
}
