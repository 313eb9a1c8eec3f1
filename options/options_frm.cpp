/*
 * Runs the options window. COptionsFrm puts a page tree in a left dock bar and a
 * COptionsPageDialog host in the centre, and maps each tree item to its page in m_ItemMap. An item
 * maps to null when it is the empty placeholder child that marks children not yet loaded.
 * Selecting an item shows its page through the host, which creates and loads the page's window on
 * first show. The host forwards its button clicks to OnCommand, which saves or reloads pages. A
 * 750 ms timer relabels Reset/Reload by whether any created page reports itself modified.
 */
#include "options/options_frm.h"

#include "uikit/busy_cursor.h"
#include "uikit/dialog_anchor.h"
#include "uikit/dialog_controls.h"
#include "uikit/qt_string.h"
#include "uikit/window_placement.h"
#include "language/translation.h"
#include "base/logger.h"
#include "base/registry.h"
#include "options/options_controls.h"

#include <QApplication>
#include <QByteArray>
#include <QCloseEvent>
#include <QMenu>
#include <QScreen>
#include <QStatusBar>
#include <QWindow>

#include <algorithm>

namespace {

// Gap in pixels around the shown page, inside the host and above the separator.
constexpr int kPageMargin = 10;
// Context-menu actions carry this plus their entry index as data. An action without data reads as
// 0, which maps outside the entry range and is rejected.
constexpr int kFirstContextCommand = 100;
// The tree bar's width in pixels before any saved layout is restored.
constexpr int kBarSize = 200;

} // namespace

// ---- COptionsPageDialog -----------------------------------------------------------------------

COptionsPageDialog::COptionsPageDialog(QWidget* parent)
    : ProfuisDialogNs::CExtNCW<ProfuisDialogNs::NoFrame>(141, parent)
{
}

BOOL COptionsPageDialog::OnInitDialog()
{
    // The base initialisation runs first, before the template size and controls are set.
    ProfuisDialogNs::CExtNCW<ProfuisDialogNs::NoFrame>::OnInitDialog();
    ResizeToTemplate(this, 362, 222);
    using namespace DialogKit;
    BuildDialogControls(*this, {
        {EKind::Button, IdReset, L"Reset", QRect(120, 204, 56, 14), kNoAutoDefault},
        {EKind::Button, IdApply, L"Apply", QRect(180, 204, 56, 14), kNoAutoDefault},
        {EKind::Button, IdCancel, L"Cancel", QRect(240, 204, 56, 14), kNoAutoDefault},
        {EKind::Button, IdOk, L"OK", QRect(300, 204, 56, 14), kNoAutoDefault | kDefaultButton},
        {EKind::Line, IdSeparator, nullptr, QRect(4, 198, 354, 1)},
    });
    QPushButton* apply = Control<QPushButton>(*this, IdApply);
    apply->setEnabled(false);

    // In the options window Reset takes Apply's slot at x 180, so no gap is left where Apply is
    // hidden.
    if (IsInOptionsWindow()) {
        GetButton(IdReset)->setGeometry(apply->geometry());
        apply->hide();
    }
    // The buttons keep their place relative to the bottom-right corner as the host resizes. The
    // separator stretches horizontally and stays at the bottom.
    for (int id : {IdReset, IdApply, IdCancel, IdOk})
        AddDlgItemAnchor(this, id, {100, 100, 100, 100});
    AddDlgItemAnchor(this, IdSeparator, {0, 100, 100, 100});

    for (int id : {IdReset, IdApply, IdCancel, IdOk}) {
        // Each click goes only to the frame's handler and does nothing while none is set. The host
        // never closes itself.
        connect(GetButton(id), &QPushButton::clicked, this, [this, id] {
            if (m_onCommand)
                m_onCommand(id);
        });
    }
    return TRUE;
}

bool COptionsPageDialog::IsInOptionsWindow() const
{
    const QWidget* frame = window();
    // The title is compared in its translated form, so the frame must set its title before the
    // host builds its controls, as the constructor does.
    return frame && frame->windowTitle() == ToQString(Tr(L"Options"));
}

QPushButton* COptionsPageDialog::GetButton(int id) const
{
    return qobject_cast<QPushButton*>(GetDlgItem(id));
}

void COptionsPageDialog::ShowPage(const OptionsPagePtr& page)
{
    // Null hides and forgets the current page. A page whose window was never created is only
    // forgotten.
    if (!page) {
        if (m_CurrentPage && m_CurrentPage->IsWindowCreated())
            m_CurrentPage->hide();
        m_CurrentPage.reset();
        return;
    }
    // Reshowing the same page does nothing, so placement and OnShow do not rerun.
    if (page == m_CurrentPage)
        return;
    // The previous page is hidden only after the new one is shown.
    const OptionsPagePtr previous = m_CurrentPage;
    m_CurrentPage = page;
    // A page's window is created and loaded only once. A page shown again keeps its edited values
    // until Reset or the window closes.
    if (!page->IsWindowCreated()) {
        page->CreatePage();
        page->Load();
    }

    const bool showButtons = !page->HidesCommandButtons();
    if (QPushButton* reset = GetButton(IdReset))
        reset->setVisible(showButtons);
    if (QPushButton* apply = GetButton(IdApply))
        apply->setVisible(showButtons && !IsInOptionsWindow());

    if (page->parentWidget() != this)
        page->setParent(this, Qt::Widget);
    const QWidget* separator = GetDlgItem(IdSeparator);
    // The page spans from (10,10) to 10 px short of the right edge and 10 px above the separator.
    // For example, a host 600 px wide with its separator at y 400 gives a page from (10,10) to
    // (589,389) inclusive.
    const int bottom = separator ? separator->geometry().top() - kPageMargin : height() - kPageMargin;
    page->setGeometry(QRect(QPoint(kPageMargin, kPageMargin), QPoint(width() - kPageMargin - 1, bottom - 1)));
    AddAnchor(page.get(), QPoint(0, 0), QPoint(100, 100));
    page->show();
    // OnShow runs after the page is visible and placed.
    page->OnShow();

    if (previous && previous != page && previous->IsWindowCreated())
        previous->hide();
}

// ---- COptionsFrm ------------------------------------------------------------------------------

COptionsFrm::COptionsFrm(QWidget* owner) : CProfuisMainFrame(nullptr), m_Owner(owner)
{
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMaximizeButtonHint |
                   Qt::WindowCloseButtonHint);
    // Set before the host is created, because the host recognises the options window by this
    // title.
    setWindowTitle(ToQString(Tr(L"Options")));
    setWindowIcon(QApplication::windowIcon());

    // 600 x 400, owned by the owner's window and centred over it, so that it stays above the window
    // it disables (centred on the screen without an owner).
    resize(600, 400);
    // When the window cannot be placed over an owner, the 600 x 400 rect is centred on the primary
    // screen's free area. Without a screen it is centred at (300,200), which leaves it at (0,0).
    if (!PlaceOverOwner(*this, owner)) {
        QRect placement(0, 0, 600, 400);
        placement.moveCenter(QApplication::primaryScreen() ? QApplication::primaryScreen()->availableGeometry().center()
                                                           : QPoint(300, 200));
        setGeometry(placement);
    }
    if (owner) {
        // The owner is disabled for as long as this window is open. closeEvent enables it again.
        owner->setEnabled(false);
        KeepInFrontOfDisabledWindows(*this);
    }

    m_View = new CChildView2(this);
    setCentralWidget(m_View);
    m_StatusText = new QLabel(this);
    m_StatusText->setTextFormat(Qt::PlainText);
    statusBar()->addWidget(m_StatusText, 1);

    m_TreeBar = new CExtControlBar2(plib::TString(), this, IdTreeBar);
    m_TreeBar->setMinimumWidth(50);
    m_Tree = new CTreeCtrl2(m_TreeBar);
    m_Tree->setHeaderHidden(true);
    m_Tree->setRootIsDecorated(true);
    m_TreeBar->setWidget(m_Tree);
    // The tree bar must exist and hold the tree before its layout is docked and restored.
    LoadBarLayout();

    m_Host = new COptionsPageDialog(m_View);
    m_Host->m_onCommand = [this](int id) { OnCommand(id); };
    m_Host->Create(m_View);

    // When the shown page refuses to be left, the old selection is restored with the tree's
    // signals blocked, so this handler is not re-entered. No other page is shown.
    m_Tree->m_onSelChanged = [this](CTreeCtrl2::Item item) {
        // A page that refuses to be left keeps the selection.
        if (m_ShownItem && item != m_ShownItem) {
            const OptionsPagePtr shown = GetItemPage(m_ShownItem);
            if (shown && !shown->CanLeave()) {
                const QSignalBlocker blocker(m_Tree);
                m_Tree->setCurrentItem(m_ShownItem);
                return;
            }
        }
        ShowPageForItem(item);
    };
    m_Tree->m_onContextMenu = [this](CTreeCtrl2::Item item, const QPoint& point) { OnTreeContextMenu(item, point); };
    // Expanding an item is what loads children that are still only a placeholder.
    connect(m_Tree, &QTreeWidget::itemExpanded, this, &COptionsFrm::OnItemExpanded);

    show();
    // The transient parent can only be set after show(), once both native windows exist.
    if (owner && windowHandle() && owner->window()->windowHandle())
        windowHandle()->setTransientParent(owner->window()->windowHandle());

    // Fills the whole tree from the process-wide page list, then selects the first top-level item.
    // With an empty list nothing is selected.
    PopulateChildPages(nullptr, nullptr);
    if (m_Tree->topLevelItemCount() > 0)
        m_Tree->setCurrentItem(m_Tree->topLevelItem(0));

    connect(&m_Timer, &QTimer::timeout, this, &COptionsFrm::OnTimer);
    m_Timer.start(kTimerMilliseconds);
}

COptionsFrm::~COptionsFrm()
{
    // The timer stops first so OnTimer does not run on a window being torn down. Only page windows
    // still parented to the host are destroyed.
    m_Timer.stop();
    // The pages live on in the page list: only their windows go with this window.
    for (const auto& entry : m_ItemMap)
        if (entry.second && entry.second->IsWindowCreated() && entry.second->parentWidget() == m_Host)
            entry.second->DestroyWindow();
}

void COptionsFrm::LoadBarLayout()
{
    // Docking and sizing come first, so a missing or refused saved state leaves the bar 200 px
    // wide on the left.
    addDockWidget(Qt::LeftDockWidgetArea, m_TreeBar);
    resizeDocks({m_TreeBar}, {kBarSize}, Qt::Horizontal);
    const plib::TString saved = plib::Registry::GetString(kOptionsFrmStateKey, L"State", plib::TString());
    if (!saved.IsEmpty()) {
        // The stored value is base64 text, converted through Latin-1 before decoding.
        const QByteArray state = QByteArray::fromBase64(ToQString(saved).toLatin1());
        if (!restoreState(state))
            plib::GetApplicationLogger()->Write(plib::LogWarning, L"Options window: the saved bar layout was refused");
    }
}

void COptionsFrm::OnCommand(int id)
{
    switch (id) {
    case COptionsPageDialog::IdOk:
        // OK closes only when every save succeeded. After a refusal the window stays open on the
        // failing page.
        if (SaveAllPages())
            close();
        break;
    case COptionsPageDialog::IdCancel: close(); break;
    case COptionsPageDialog::IdReset: ReloadCurrentPage(); break;
    case COptionsPageDialog::IdApply: SaveAllPages(); break;
    default: break;
    }
}

bool COptionsFrm::CountsAsModified(const OptionsPagePtr& page) const
{
    // A page whose window was never created never counts, so pages the user never opened are
    // neither saved nor reloaded.
    return page && page->IsWindowCreated() && page->IsModified();
}

bool COptionsFrm::SaveAllPages()
{
    // The busy cursor is held for the whole save loop.
    CBusyCursor busy;
    std::vector<plib::TString> saved;
    // A save may show a message box, which runs the event loop: walk a copy.
    const auto pages = m_ItemMap;
    for (const auto& [item, page] : pages) {
        if (!CountsAsModified(page))
            continue;
        // At a refusal the pages already saved stay saved, and the failing page's item is
        // selected. For example, "Updated settings for Transfers, Text files" is shown only when
        // both saves succeed.
        if (!page->Save()) {
            m_Tree->setCurrentItem(item);
            SetStatusText(TrFormat(L"Could not update settings for %s", page->GetTitle()));
            return false;
        }
        saved.push_back(page->GetTitle());
    }
    if (saved.empty())
        SetStatusText(Tr(L"No options updated as nothing was changed"));
    else
        SetStatusText(TrFormat(L"Updated settings for %s", plib::JoinStrings(saved, L", ")));
    // Relabels Reset/Reload at once instead of waiting up to 750 ms for the timer.
    OnTimer();
    return true;
}

void COptionsFrm::ReloadCurrentPage()
{
    std::vector<plib::TString> reloaded;
    // Titles are named once each, so two pages with the same title appear once in the status text.
    auto addTitle = [&reloaded](const plib::TString& title) {
        if (std::find(reloaded.begin(), reloaded.end(), title) == reloaded.end())
            reloaded.push_back(title);
    };
    const OptionsPagePtr current = m_Host->GetCurrentPage();
    // The current page is reloaded even when unmodified. The other pages are reloaded only when
    // they count as modified.
    if (current && current->IsWindowCreated()) {
        current->Load();
        addTitle(current->GetTitle());
    }
    const auto pages = m_ItemMap;
    for (const auto& entry : pages) {
        const OptionsPagePtr& page = entry.second;
        if (page == current || !CountsAsModified(page))
            continue;
        page->Load();
        addTitle(page->GetTitle());
    }
    // When nothing was reloaded, the status text keeps its previous message.
    if (!reloaded.empty())
        SetStatusText(TrFormat(L"Settings for %s where reloaded", plib::JoinStrings(reloaded, L", ")));
    OnTimer();
}

std::pair<CTreeCtrl2::Item, bool> COptionsFrm::AddPageToTree(CTreeCtrl2::Item parent, const OptionsPagePtr& page)
{
    // A null or untitled page is refused. Its caller treats this as a failed fill.
    if (!page)
        return {nullptr, false};
    const plib::TString title = page->GetTitle();
    if (title.IsEmpty())
        return {nullptr, false};
    CTreeCtrl2::Item item = m_Tree->InsertItem(title, parent);

    const OptionsPagePtr parentPage = GetItemPage(parent);
    // The host actions are reset so that callbacks set for an earlier tree do not survive.
    page->m_HostActions = COptionsPageHostActions{};
    // The page is held weakly because the page stores this callback and a strong capture would
    // keep the page alive through itself. The item check makes the callback do nothing once the
    // page's item has been replaced.
    page->m_HostActions.PopulateChildPages = [this, item, weak = std::weak_ptr<IOptionsPage>(page)] {
        const OptionsPagePtr self = weak.lock();
        return self && FindPageItem(self.get()) == item && PopulateChildPages(item, self);
    };
    // The first parent a page is added under stays its parent.
    if (parentPage && page->m_ParentPage.expired())
        page->m_ParentPage = parentPage;

    const int image = page->GetImageId();
    // A negative image id means the item gets no image.
    if (image >= 0)
        m_Tree->SetItemImage(static_cast<UINT>(image), item);
    // The page is mapped before its children are added, so each child finds its parent through
    // GetItemPage.
    m_ItemMap.emplace_back(item, page);

    // Children loaded at once are expanded. Other pages get a placeholder until they are expanded
    // or shown.
    if (page->LoadsChildPagesAtOnce()) {
        const bool ok = PopulateChildPages(item, page);
        item->setExpanded(true);
        return {item, ok};
    }
    InsertPlaceholder(item);
    return {item, true};
}

void COptionsFrm::InsertPlaceholder(CTreeCtrl2::Item item)
{
    // The empty-titled child gives the item an expand arrow, and NeedsChildPages treats it as
    // "children not loaded". It maps to no page.
    CTreeCtrl2::Item placeholder = m_Tree->InsertItem(plib::TString(), item);
    m_ItemMap.emplace_back(placeholder, nullptr);
}

void COptionsFrm::RemoveDescendants(CTreeCtrl2::Item item)
{
    std::vector<CTreeCtrl2::Item> below;
    CTreeCtrl2::GetSubtreeItems(item, below);
    // Map entries are dropped before their items are deleted, so no entry points at a deleted
    // item. A shown item among them is forgotten.
    m_ItemMap.erase(std::remove_if(m_ItemMap.begin(), m_ItemMap.end(),
                                   [&below](const auto& entry) {
                                       return std::find(below.begin(), below.end(), entry.first) != below.end();
                                   }),
                    m_ItemMap.end());
    if (std::find(below.begin(), below.end(), m_ShownItem) != below.end())
        m_ShownItem = nullptr;
    // Deleting a QTreeWidgetItem detaches it and deletes its own children too, so only the direct
    // children are deleted here.
    for (CTreeCtrl2::Item child : CTreeCtrl2::GetChildItems(item))
        delete child;
}

bool COptionsFrm::PopulateChildPages(CTreeCtrl2::Item item, const OptionsPagePtr& page)
{
    if (item) {
        RemoveDescendants(item);
    } else {
        // The root fill clears the tree with signals blocked, so clearing fires no selection
        // handler.
        m_ItemMap.clear();
        m_ShownItem = nullptr;
        const QSignalBlocker blocker(m_Tree);
        m_Tree->clear();
    }

    OptionsPageList pages;
    if (page) {
        if (!page->AppendChildPages(pages)) {
            // A failed child fill is rolled back to a single placeholder, so a later expand or
            // selection retries it.
            RemoveDescendants(item);
            InsertPlaceholder(item);
            return false;
        }
    } else {
        pages = GetOptionsPages();
    }

    for (const OptionsPagePtr& child : pages) {
        if (!AddPageToTree(item, child).second) {
            if (item) {
                RemoveDescendants(item);
                InsertPlaceholder(item);
            }
            // At the root a failure keeps the pages added so far, because there is no placeholder
            // to fall back to.
            return false;
        }
    }
    if (item)
        item->setExpanded(true);
    return true;
}

bool COptionsFrm::NeedsChildPages(CTreeCtrl2::Item item) const
{
    const OptionsPagePtr page = GetItemPage(item);
    // Only a page item without eager children, whose first child is the empty placeholder, needs
    // filling.
    if (!page || page->LoadsChildPagesAtOnce() || item->childCount() == 0)
        return false;
    return CTreeCtrl2::GetItemText(item->child(0)).IsEmpty();
}

void COptionsFrm::OnItemExpanded(QTreeWidgetItem* item)
{
    if (!NeedsChildPages(item))
        return;
    if (!PopulateChildPages(item, GetItemPage(item))) {
        const QSignalBlocker blocker(m_Tree);
        // A failed fill collapses the item again with signals blocked, so it shows its placeholder
        // closed.
        item->setExpanded(false);
        return;
    }
    const OptionsPagePtr shown = m_Host->GetCurrentPage();
    // Hiding first defeats ShowPage's early return for the page already shown, so placement and
    // OnShow rerun after the tree changed.
    m_Host->ShowPage(nullptr);
    m_Host->ShowPage(shown);
}

void COptionsFrm::ShowPageForItem(CTreeCtrl2::Item item)
{
    // When the placeholder cannot be filled, nothing is shown and the previously shown item stays
    // recorded.
    if (item && NeedsChildPages(item) && !PopulateChildPages(item, GetItemPage(item)))
        return;
    m_ShownItem = item;
    m_Host->ShowPage(GetItemPage(item));
    // Focus goes back to the tree, so showing a page does not move the keyboard into it.
    m_Tree->setFocus();
}

void COptionsFrm::OnTreeContextMenu(CTreeCtrl2::Item item, const QPoint& screenPoint)
{
    const OptionsPagePtr page = GetItemPage(item);
    // A page's own entries replace the window's entries. An item of no page, or no item, uses the
    // window's list.
    const std::vector<COptionsPageMenuEntry> entries = page ? page->GetContextMenuEntries() : m_ContextMenuEntries;
    if (entries.empty())
        return;
    QMenu menu(this);
    for (std::size_t index = 0; index < entries.size(); ++index) {
        // A separator still takes an index, so command data stays aligned. For entries {A, "", B},
        // B carries 102 and maps back to index 2.
        if (entries[index].Text.IsEmpty()) {
            menu.addSeparator();
            continue;
        }
        QAction* action = menu.addAction(ToQString(entries[index].Text));
        action->setData(kFirstContextCommand + static_cast<int>(index));
    }
    QAction* chosen = menu.exec(screenPoint);
    if (!chosen)
        return;
    const std::size_t ResultCmdId = static_cast<std::size_t>(chosen->data().toInt() - kFirstContextCommand);
    // Data that maps outside the entries is reported and ignored.
    if (!PLIB_SOFT_ASSERT("COptionsFrm::OnTreeContextMenu", ResultCmdId < entries.size()))
        return;
    if (entries[ResultCmdId].Action)
        entries[ResultCmdId].Action();
}

void COptionsFrm::OnTimer()
{
    // Each created page is asked IsModified on every tick and after each save or reload.
    const bool modified = std::any_of(m_ItemMap.begin(), m_ItemMap.end(),
                                      [this](const auto& entry) { return CountsAsModified(entry.second); });
    QPushButton* reset = m_Host->GetButton(COptionsPageDialog::IdReset);
    // Without a Reset button there is nothing to relabel.
    if (!reset)
        return;
    reset->setText(ToQString(Tr(modified ? L"Reset" : L"Reload")));
    m_Host->AddToolTip(reset, Tr(modified ? L"Reset all changes and reload the current page."
                                                  : L"Reload the current page."));
}

plib::TString COptionsFrm::GetStatusText() const
{
    return FromQString(m_StatusText->text());
}

void COptionsFrm::SetStatusText(const plib::TString& text)
{
    m_StatusText->setText(ToQString(text));
}

OptionsPagePtr COptionsFrm::GetItemPage(CTreeCtrl2::Item item) const
{
    if (!item)
        return nullptr;
    // A linear search over the map. Placeholders and unmapped items give null.
    for (const auto& entry : m_ItemMap)
        if (entry.first == item)
            return entry.second;
    return nullptr;
}

CTreeCtrl2::Item COptionsFrm::FindPageItem(const IOptionsPage* page) const
{
    // The first item mapped to the page is returned.
    for (const auto& entry : m_ItemMap)
        if (entry.second.get() == page)
            return entry.first;
    return nullptr;
}

void COptionsFrm::closeEvent(QCloseEvent* event)
{
    if (m_Owner) {
        // The owner is enabled before this window goes, so it can be raised and take activation.
        m_Owner->setEnabled(true);
        m_Owner->raise();
        m_Owner->activateWindow();
    }
    m_Timer.stop();
    // The current page is hidden and forgotten before the page windows parented to the host are
    // destroyed. The page objects stay in the process-wide list.
    m_Host->ShowPage(nullptr);
    for (const auto& entry : m_ItemMap)
        if (entry.second && entry.second->IsWindowCreated() && entry.second->parentWidget() == m_Host)
            entry.second->DestroyWindow();
    CProfuisMainFrame::closeEvent(event);
}
