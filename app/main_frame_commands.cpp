// The main window's commands: the menu bar, the accelerators, the command table that runs a
// command and updates its mark, and the commands' handlers (bars, skins, edits routed to a pane).
#include "app/main_frame.h"

#include "app/client_app.h"
#include "app/skins.h"
#include "base/resource_lookup.h"
#include "language/client_resources.h"
#include "options/options_frm.h"
#include "panes/file_browser_dialog.h"
#include "servers/open_url_dialog.h"
#include "servers/quick_connect_dialog.h"
#include "servers/server_manager_dialog.h"
#include "uikit/qt_string.h"
#include "uikit/tree_ctrl.h"

#include <QAbstractSpinBox>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QStatusBar>
#include <QTextEdit>

namespace {

using namespace MainFrameCommands;

plib::TString LoadString(UINT id)
{
    return plib::TString::Load(id);
}

// The status-bar prompt of a command: its string resource up to the first line feed; empty for a
// command without one (Import, Export, Options, Check for updates).
QString CommandPrompt(UINT id)
{
    // A resource text without a line feed is returned whole; "Connect\nOpen a session" gives
    // "Connect".
    if (!plib::HasStringResource(id))
        return QString();
    const QString text = ToQString(LoadString(id));
    return text.section(QLatin1Char('\n'), 0, 0);
}

// An edit control keeps its own edit commands: a line edit, a text edit or an editable combo box
// (whose line edit is the focus widget itself).
bool IsEditControl(const QWidget* widget)
{
    // A spin box counts as an edit control too. RouteCommandToPane then stops at it rather than
    // passing the command to a pane around it, even though ApplyEditCommand has no branch for spin
    // boxes.
    if (qobject_cast<const QLineEdit*>(widget) || qobject_cast<const QTextEdit*>(widget) ||
        qobject_cast<const QPlainTextEdit*>(widget) || qobject_cast<const QAbstractSpinBox*>(widget))
        return true;
    // A combo box that cannot be edited is not an edit control, so the walk in RouteCommandToPane
    // goes on past it to the pane that holds it.
    const auto* combo = qobject_cast<const QComboBox*>(widget);
    return combo && combo->isEditable();
}

// An edit command applied to the edit control itself, as the control's own keys would.
void ApplyEditCommand(QWidget* edit, UINT id)
{
    QLineEdit* line = qobject_cast<QLineEdit*>(edit);
    // For an editable combo box the command goes to its line edit. A combo box that is not
    // editable gives a null line edit here, and because it is neither a QTextEdit nor a
    // QPlainTextEdit, nothing happens.
    if (auto* combo = qobject_cast<QComboBox*>(edit))
        line = combo->lineEdit();
    if (line) {
        switch (id) {
        case Copy: line->copy(); break;
        case Cut: line->cut(); break;
        case Paste: line->paste(); break;
        case Undo: line->undo(); break;
        // Other ids do nothing here, including PaneBack and PaneForward and any other edit id in
        // the FirstEdit..LastEdit range.
        default: break;
        }
        return;
    }
    // A generic lambda, because QTextEdit and QPlainTextEdit have these slots with the same names
    // but do not share them through a common base class.
    auto apply = [id](auto* text) {
        switch (id) {
        case Copy: text->copy(); break;
        case Cut: text->cut(); break;
        case Paste: text->paste(); break;
        case Undo: text->undo(); break;
        default: break;
        }
    };
    if (auto* text = qobject_cast<QTextEdit*>(edit))
        apply(text);
    else if (auto* plain = qobject_cast<QPlainTextEdit*>(edit))
        apply(plain);
}

} // namespace

// ---- Menu and accelerators ------------------------------------------------------------------------

QAction* CMainFrame::AddCommand(QMenu* menu, UINT id, UINT textId, bool checkable)
{
    // The menu text comes from textId, but the status-bar prompt comes from the command id itself.
    QAction* action = AddCommandAction(menu, id, ToQString(LoadString(textId)), checkable);
    action->setStatusTip(CommandPrompt(id));
    return action;
}

QAction* CMainFrame::AddCommandAction(QMenu* menu, UINT id, const QString& text, bool checkable)
{
    QAction* action = menu->addAction(text);
    // The id stored in the action's data is how OnCommandTriggered and OnUpdateCommandUI find the
    // command again.
    action->setData(id);
    action->setCheckable(checkable);
    // The action's own signal: a menu's `triggered` comes from the sub-menu of the entry and again
    // from every menu above it, which would run the command once for each.
    connect(action, &QAction::triggered, this, [this, action] { OnCommandTriggered(action); });
    // A second action with the same id replaces the first one in the table. From then on only the
    // newer action is marked and is the one GetCommandAction returns.
    m_Commands[id] = action;
    return action;
}

void CMainFrame::CreateMenuBar()
{
    using namespace ClientStrings;
    QMenu* file = UI.MenuBar->addMenu(ToQString(LoadString(MenuFile)));
    AddCommand(file, OpenUrl, MenuOpenUrl);
    QMenu* serverList = file->addMenu(ToQString(LoadString(MenuServerList)));
    AddCommand(serverList, ImportServers, MenuImport);
    AddCommand(serverList, ExportServers, MenuExport);
    file->addSeparator();
    AddCommand(file, Exit, MenuExit);

    QMenu* view = UI.MenuBar->addMenu(ToQString(LoadString(MenuView)));
    AddCommand(view, ServerManager, MenuServerManager, true);
    AddCommand(view, Transfers, MenuTransfers, true);
    AddCommand(view, QuickConnect, MenuQuickConnect, true);
    AddCommand(view, LogWindow, MenuLogWindow, true);
    AddCommand(view, StatusBar, MenuStatusBar, true);
    AddCommand(view, ResetLayout, MenuResetLayout);
    m_SkinMenu = view->addMenu(ToQString(LoadString(MenuSkin)));
    // The skin sub-menu starts out holding only this separator.
    m_SkinMenu->addSeparator();
    view->addSeparator();
    AddCommand(view, Options, MenuOptions);

    QMenu* help = UI.MenuBar->addMenu(ToQString(LoadString(MenuHelp)));
    AddCommand(help, CheckForUpdates, MenuCheckForUpdates);
    AddCommand(help, About, MenuAbout);

    // The marks are refreshed just before each menu opens, sub-menus included, so a check always
    // reflects the current state.
    for (QMenu* menu : {file, serverList, view, m_SkinMenu, help})
        connect(menu, &QMenu::aboutToShow, this, [this] { UpdateAllCommandUI(); });
}

void CMainFrame::CreateAccelerators()
{
    struct CAccelerator {
        UINT Id;
        std::vector<QKeySequence> Keys;
    };
    const CAccelerator table[] = {
        {Copy, {QKeySequence(Qt::CTRL | Qt::Key_C), QKeySequence(Qt::CTRL | Qt::Key_Insert)}},
        {Cut, {QKeySequence(Qt::SHIFT | Qt::Key_Delete), QKeySequence(Qt::CTRL | Qt::Key_X)}},
        {Paste, {QKeySequence(Qt::CTRL | Qt::Key_V), QKeySequence(Qt::SHIFT | Qt::Key_Insert)}},
        {Undo, {QKeySequence(Qt::ALT | Qt::Key_Backspace), QKeySequence(Qt::CTRL | Qt::Key_Z)}},
        {OpenUrl, {QKeySequence(Qt::CTRL | Qt::Key_O)}},
        {Back, {QKeySequence(Qt::ALT | Qt::Key_Left)}},
        {Forward, {QKeySequence(Qt::ALT | Qt::Key_Right)}},
    };
    for (const CAccelerator& accelerator : table) {
        // Accelerator actions go into m_Accelerators, not m_Commands. UpdateAllCommandUI therefore
        // never marks them; only GetCommandAction's fallback finds them.
        auto* action = new QAction(this);
        action->setData(accelerator.Id);
        action->setShortcuts(QList<QKeySequence>(accelerator.Keys.begin(), accelerator.Keys.end()));
        // WindowShortcut makes a key act anywhere in the window that holds the action.
        // CreateDockBar also adds these actions to every bar so the keys work in floating bars.
        action->setShortcutContext(Qt::WindowShortcut);
        connect(action, &QAction::triggered, this, [this, action] { OnCommandTriggered(action); });
        addAction(action);
        m_Accelerators.push_back(action);
    }
}

QAction* CMainFrame::GetCommandAction(UINT id) const
{
    // Menu commands are searched first; accelerators are scanned in creation order, and the first
    // match wins.
    if (const auto found = m_Commands.find(id); found != m_Commands.end())
        return found->second;
    for (QAction* action : m_Accelerators)
        if (action->data().toUInt() == id)
            return action;
    return nullptr;
}

void CMainFrame::OnCommandTriggered(QAction* action)
{
    ExecuteCommand(action->data().toUInt());
}

// Returns false for an id it does not handle, and in that case leaves the marks untouched. After
// any handled id the marks are refreshed before it returns true.
bool CMainFrame::ExecuteCommand(UINT id)
{
    switch (id) {
    case OpenUrl: OnOpenUrl(); break;
    case ImportServers: OnImportServers(); break;
    case ExportServers: OnExportServers(); break;
    case Exit: close(); break;
    case ServerManager:
    case Transfers:
    case QuickConnect:
    case LogWindow: OnToggleBar(id); break;
    // Flips the status bar: if it is hidden it is shown, and if it is shown it is hidden.
    case StatusBar: statusBar()->setVisible(statusBar()->isHidden()); break;
    case ResetLayout: OnResetLayout(); break;
    case Options: OnOptions(); break;
    case CheckForUpdates: OnCheckForUpdates(); break;
    case About:
        // Without the application object the window shows its own About box.
        if (CCorvaneClientApp* application = CCorvaneClientApp::Get())
            application->OnAppAbout();
        else
            ShowAboutBox();
        break;
    default:
        // The skin range is tested before the edit range, so an id inside both ranges selects a
        // skin.
        if (id >= FirstSkin && id <= LastSkin) {
            OnSkinSelect(id);
            break;
        }
        if ((id >= FirstEdit && id <= LastEdit) || id == Back || id == Forward) {
            RouteCommandToPane(id);
            break;
        }
        return false;
    }
    UpdateAllCommandUI();
    return true;
}

void CMainFrame::UpdateAllCommandUI()
{
    for (const auto& [id, action] : m_Commands)
        OnUpdateCommandUI(action);
}

void CMainFrame::OnUpdateCommandUI(QAction* action)
{
    const UINT id = action->data().toUInt();
    // The marks for ServerManager and Transfers start out checked, but the FindBar test below
    // overrides them. With a hidden ServerManager bar the result is unchecked; only when no bar
    // exists does the mark stay checked.
    if (id == Transfers || id == ServerManager)
        action->setChecked(true);
    if (id >= FirstSkin && id <= LastSkin)
        action->setChecked(id == m_CurrentSkinCommand);
    if (id == StatusBar)
        action->setChecked(!statusBar()->isHidden());
    if (const CExtControlBar2* bar = FindBar(id))
        action->setChecked(!bar->isHidden());
}

CExtControlBar2* CMainFrame::FindBar(UINT id) const
{
    // Null entries in UI.Bars are skipped.
    for (const auto& bar : UI.Bars)
        if (bar && bar->GetBarId() == id)
            return bar.get();
    return nullptr;
}

void CMainFrame::OnToggleBar(UINT id)
{
    CExtControlBar2* bar = FindBar(id);
    if (!bar)
        return;
    if (!bar->isHidden()) {
        bar->hide();
    } else {
        // A bar that is shown is raised and its content gets the focus, so the keys and edit
        // commands that follow go to it.
        bar->show();
        bar->raise();
        if (QWidget* content = bar->widget())
            content->setFocus(Qt::OtherFocusReason);
        else
            bar->setFocus(Qt::OtherFocusReason);
    }
    UpdateAllCommandUI();
}

void CMainFrame::RouteCommandToPane(UINT id)
{
    // Back and Forward become the pane's own ids before either path is taken. ApplyEditCommand
    // ignores them.
    if (id == Back)
        id = PaneBack;
    else if (id == Forward)
        id = PaneForward;
    QWidget* focus = QApplication::focusWidget();
    // The walk goes from the focused widget up through its parents. An edit control reached before
    // any pane keeps the command. For example, with focus in a line edit inside a
    // CFileBrowserDialog, Copy copies that line edit's selection rather than going to the pane.
    for (QWidget* widget = focus; widget; widget = widget->parentWidget()) {
        if (IsEditControl(widget))
            break;
        if (auto* pane = qobject_cast<CFileBrowserDialog*>(widget)) {
            pane->OnCommand(id);
            return;
        }
    }
    // No pane: the command goes to the focused window itself. Of our windows only the edits act
    // on commands of their own (copy, cut, paste, undo).
    if (focus && focus != this && IsEditControl(focus))
        ApplyEditCommand(focus, id);
}

void CMainFrame::OnOpenUrl()
{
    COpenUrlDialog dialog(this);
    // The URL is used only after the dialog is accepted and only if a quick-connect bar exists.
    if (dialog.DoModal() == IDOK && UI.QuickConnect)
        UI.QuickConnect->ConnectToUrl(dialog.m_Url);
}

void CMainFrame::OnImportServers()
{
    // The tree's current item and selection are cleared first, so the server manager's import sees
    // neither.
    UI.ServerManager->UI.Tree->setCurrentItem(nullptr);
    UI.ServerManager->UI.Tree->clearSelection();
    UI.ServerManager->OnImportServers();
}

void CMainFrame::OnExportServers()
{
    UI.ServerManager->UI.Tree->setCurrentItem(nullptr);
    UI.ServerManager->UI.Tree->clearSelection();
    UI.ServerManager->OnExportServers();
}

void CMainFrame::OnOptions()
{
    // Every call creates a new options frame with this window as its parent and stores it in
    // m_OptionsFrame.
    m_OptionsFrame = new COptionsFrm(this);
    m_OptionsFrame->show();
}

void CMainFrame::OnCheckForUpdates()
{
    // The updater hook may be empty, in which case the command does nothing.
    if (Hooks().LaunchUpdater)
        Hooks().LaunchUpdater(false);
}

void CMainFrame::OnSkinSelect(UINT id)
{
    // The mark follows the command even when it names no skin.
    m_CurrentSkinCommand = id;
    // An id below FirstSkin gets an index equal to the list size, which fails the check so nothing
    // is saved. FirstSkin+2 gives index 2, which is saved only if there are at least three skins.
    const std::size_t SkinIndex = id >= FirstSkin ? id - FirstSkin : GetSupportedSkins().size();
    if (PLIB_SOFT_ASSERT("CMainFrame::OnSkinSelect", SkinIndex < GetSupportedSkins().size()))
        SaveSelectedSkin(GetSupportedSkins()[SkinIndex]);
    UpdateAllCommandUI();
}
