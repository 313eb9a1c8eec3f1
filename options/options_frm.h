// COptionsFrm: the options window. A frame of its own owned by the main window (which it disables
// while it is open): the page tree in a docking bar on the left, the shown page in the host dialog
// COptionsPageDialog with "Reset", "Cancel" and "OK" below it, and a status bar that says what the
// last save or reload did.
//
// The pages are the process-wide list GetOptionsPages (uikit/options_page.h) with their child
// pages; the window only arranges, shows, saves and reloads them. A page whose window exists counts
// as modified (every page answers IsModified true): OK saves each of them in tree order and stops
// at the first that refuses, which is then selected and named in the status bar. Closing the
// window (Cancel, the close box, a successful OK) saves nothing more and ends the pages' windows;
// the page objects stay in the list, and the next window creates and loads their windows afresh.
//
// The tree bar's layout is read from the registry store (key kOptionsFrmStateKey, value "State",
// the bar state as base64) and never written.
//
// Threads: GUI thread only. Ownership: the window deletes itself when it is closed; the owner is
// only watched (QPointer).
#pragma once

#include "uikit/control_bars.h"
#include "uikit/options_page.h"
#include "uikit/profuis_dialog.h"
#include "uikit/profuis_main_frame.h"
#include "uikit/tree_ctrl.h"
#include "base/tstring.h"

#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTimer>

#include <functional>
#include <utility>
#include <vector>

// The registry key of the window's saved bar layout.
inline constexpr const wchar_t* kOptionsFrmStateKey = L"HKEY_CURRENT_USER\\Software\\Corvane\\CorvaneClient\\OptionsFrm";

// The host of the shown page, template 141: Reset (3), Apply (4, hidden in the options window),
// Cancel (2), OK (1, the default button) and the separator line (1026). Every button's command goes
// to the frame (m_onCommand); the host never ends itself.
class COptionsPageDialog : public ProfuisDialogNs::CExtNCW<ProfuisDialogNs::NoFrame> {
    Q_OBJECT
public:
    enum : int { IdOk = 1, IdCancel = 2, IdReset = 3, IdApply = 4, IdSeparator = 1026 };

    explicit COptionsPageDialog(QWidget* parent);

    BOOL OnInitDialog() override;

    // Shows `page` in the host (null: none), creating and loading its window when it has none;
    // the page shown before is hidden.
    void ShowPage(const OptionsPagePtr& page);
    const OptionsPagePtr& GetCurrentPage() const { return m_CurrentPage; }

    QPushButton* GetButton(int id) const;

    // The frame's command handler.
    std::function<void(int id)> m_onCommand;

private:
    // Whether the host sits in the options window (its frame is titled "Options"), where Reset
    // takes Apply's place.
    bool IsInOptionsWindow() const;

    OptionsPagePtr m_CurrentPage;
};

class COptionsFrm : public CProfuisMainFrame {
    Q_OBJECT
public:
    enum : UINT { IdTreeBar = 12312 };
    static constexpr int kTimerMilliseconds = 750;

    // Builds and shows the window (600 x 400) owned by `owner`'s window and centred over it
    // (PlaceOverOwner), disables the owner and stays in front of it and its floating bars
    // (KeepInFrontOfDisabledWindows), fills the tree and selects the first page.
    explicit COptionsFrm(QWidget* owner);
    ~COptionsFrm() override;

    // The commands of the host's buttons: 1 OK (save all, then close when every save succeeded),
    // 2 Cancel (close), 3 Reset/Reload, 4 Apply (save all, stay open).
    void OnCommand(int id);

    // Saves every modified page in tree order; false at the first page that refuses (selected and
    // named in the status bar), true otherwise.
    bool SaveAllPages();
    // Loads the shown page again, then every other modified page, naming each once.
    void ReloadCurrentPage();

    // Puts `page` under `parent` (null: the root). The new item (null on failure) and success.
    std::pair<CTreeCtrl2::Item, bool> AddPageToTree(CTreeCtrl2::Item parent, const OptionsPagePtr& page);
    // Fills `item`'s children from `page`'s child pages, or the whole tree from GetOptionsPages when
    // `item` is null. False (with one empty placeholder child) when a page cannot be added.
    bool PopulateChildPages(CTreeCtrl2::Item item, const OptionsPagePtr& page);
    // Shows the item's page (filling in its children first when they are still a placeholder).
    void ShowPageForItem(CTreeCtrl2::Item item);
    // The tree item's context menu (the page's entries, or the window's own).
    void OnTreeContextMenu(CTreeCtrl2::Item item, const QPoint& screenPoint);
    // The 750 ms refresh: "Reset" while a page counts as modified, "Reload" otherwise.
    void OnTimer();

    // For the window's users and tests.
    CTreeCtrl2* GetTree() const { return m_Tree; }
    COptionsPageDialog* GetHost() const { return m_Host; }
    CExtControlBar2* GetTreeBar() const { return m_TreeBar; }
    plib::TString GetStatusText() const;
    // The page of an item (null for a placeholder or an item of no page), and the item of a page.
    OptionsPagePtr GetItemPage(CTreeCtrl2::Item item) const;
    CTreeCtrl2::Item FindPageItem(const IOptionsPage* page) const;
    QWidget* GetOwnerWindow() const { return m_Owner; }

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void SetStatusText(const plib::TString& text);
    bool CountsAsModified(const OptionsPagePtr& page) const;
    bool NeedsChildPages(CTreeCtrl2::Item item) const;
    void RemoveDescendants(CTreeCtrl2::Item item);
    void InsertPlaceholder(CTreeCtrl2::Item item);
    void LoadBarLayout();
    void OnItemExpanded(QTreeWidgetItem* item);

    std::vector<COptionsPageMenuEntry> m_ContextMenuEntries;
    CExtControlBar2* m_TreeBar = nullptr;
    CTreeCtrl2* m_Tree = nullptr;
    CChildView2* m_View = nullptr;
    COptionsPageDialog* m_Host = nullptr;
    QLabel* m_StatusText = nullptr;
    QPointer<QWidget> m_Owner;
    std::vector<std::pair<CTreeCtrl2::Item, OptionsPagePtr>> m_ItemMap;
    CTreeCtrl2::Item m_ShownItem = nullptr;
    QTimer m_Timer;
};
