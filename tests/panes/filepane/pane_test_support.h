// What the file pane tests share: the application with Qt's invoker windows, a scripted inner
// client behind the real reconnecting wrapper, panes on the harness's servers, and readers of what
// a pane shows.
#pragma once

#include "../../uikit/kit_test_app.h"
#include "uikit/combo_box_ex.h"
#include "uikit/custom_auto_complete.h"
#include "uikit/grid_window.h"
#include "uikit/qt_string.h"
#include "panes/file_browser_dialog.h"
#include "uikit/progress_dialog.h"
#include "support/peers.h"
#include "platform/qt/gui_dispatcher.h"
#include "support/server_records.h"
#include "support/stub_client.h"
#include "transfer/clients/client_ex.h"

#include <QApplication>
#include <QComboBox>
#include <QItemSelection>
#include <QLineEdit>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace panetest {

inline void EnsureApplication()
{
    static bool installed = false;
    kittest::EnsureApplication();
    if (!installed) {
        InstallQtInvokerWindows();
        installed = true;
    }
}

inline std::wstring W(const std::string& text)
{
    return plib::TString::FromUtf8(text).ToStdWString();
}

inline WIN32_FIND_DATAW Entry(const std::wstring& name, bool folder, ULONGLONG size = 0)
{
    WIN32_FIND_DATAW entry{};
    entry.cFileName = name;
    entry.dwFileAttributes = folder ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
    entry.nFileSizeHigh = static_cast<DWORD>(size >> 32);
    entry.nFileSizeLow = static_cast<DWORD>(size);
    return entry;
}

// An inner client that answers from a table of folders and records what it was asked; every other
// operation succeeds at once.
class CScriptedClient : public testsupport::CStubClient {
public:
    ~CScriptedClient() override { Stop(60000); }

    Ftp::ErrorCode Connect(const plib::CInetAddress& address, const plib::TString& user, const plib::TString& password) override
    {
        {
            std::lock_guard<std::mutex> lock(m_Lock);
            m_Addresses.push_back(address.ToString().ToStdWString());
        }
        Announce([&](Ftp::IClientHandler& h, const Ftp::ErrorCode& r) { h.OnConnect(r, address, user, password); });
        return Report(Ftp::ErrorCode(), [&](Ftp::IClientHandler& h, const Ftp::ErrorCode& r) { h.OnConnect(r, address, user, password); });
    }
    Ftp::ErrorCode ListFiles(const plib::TString& path, std::vector<WIN32_FIND_DATAW>& entries) override
    {
        std::vector<WIN32_FIND_DATAW> listed;
        bool found = false;
        {
            std::lock_guard<std::mutex> lock(m_Lock);
            m_Listed.push_back(path.ToStdWString());
            if (auto it = m_Folders.find(path.ToStdWString()); it != m_Folders.end()) {
                listed = it->second;
                found = true;
            }
        }
        Announce([&](Ftp::IClientHandler& h, const Ftp::ErrorCode& r) { h.OnListFiles(r, path, entries); });
        entries = listed;
        return Report(Ftp::ErrorCode(L"", found ? Ftp::kComplete : Ftp::kPathNotFound),
                      [&](Ftp::IClientHandler& h, const Ftp::ErrorCode& r) { h.OnListFiles(r, path, entries); });
    }

    void AddFolder(const std::wstring& path, std::vector<WIN32_FIND_DATAW> entries)
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        m_Folders[path] = std::move(entries);
    }
    std::vector<std::wstring> Addresses()
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        return m_Addresses;
    }
    std::vector<std::wstring> Listed()
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        return m_Listed;
    }

private:
    std::mutex m_Lock;
    std::map<std::wstring, std::vector<WIN32_FIND_DATAW>> m_Folders;
    std::vector<std::wstring> m_Addresses;
    std::vector<std::wstring> m_Listed;
};

// Panes made while it lives get `factory`'s clients.
class CFactoryScope {
public:
    explicit CFactoryScope(FileBrowserClientFactory factory) : m_Previous(SetFileBrowserClientFactory(std::move(factory))) {}
    ~CFactoryScope() { SetFileBrowserClientFactory(std::move(m_Previous)); }

private:
    FileBrowserClientFactory m_Previous;
};

// Every pane made while it lives gets a wrapper around `inner`.
inline CFactoryScope ScriptedFactory(std::shared_ptr<CScriptedClient> inner)
{
    return CFactoryScope([inner](const CRegisteredFtpServer& server) -> std::shared_ptr<Ftp::IClient> {
        return Ftp::CClientEx::CreateClientEx(server, inner);
    });
}

// A pane on `record` with the factory's real clients; an SFTP client trusts the host keys in
// `knownHosts` (when not empty) instead of the user's file.
inline FileBrowserPtr OpenRemotePane(const CRegisteredFtpServer& record, const std::string& knownHosts = {})
{
    CFactoryScope factory([knownHosts](const CRegisteredFtpServer& server) -> std::shared_ptr<Ftp::IClient> {
        return testsupport::CreateClientWithKnownHosts(server, knownHosts);
    });
    return CreateFileBrowser(nullptr, record);
}

// A fixture on one of the harness's servers (testsupport::CProftpdFixture, CSshdFixture) with the
// application ready. m_Pane, the pane a test opens, is closed after each test. A derived SetUp
// calls this one first and returns at once when the test was skipped or has failed.
template <class TServerFixture>
class CPaneServerFixture : public TServerFixture {
protected:
    void SetUp() override
    {
        TServerFixture::SetUp();
        if (!this->IsSkipped() && !this->HasFatalFailure())
            EnsureApplication();
    }
    void TearDown() override
    {
        m_Pane.reset();
        kittest::Settle();
    }

    FileBrowserPtr m_Pane;
};

// Runs `step` with the visible progress dialog from the event loop (the modal run's included)
// every few milliseconds until it answers true.
class CProgressWatch {
public:
    explicit CProgressWatch(std::function<bool(CProgressDialog&)> step) : m_Step(std::move(step))
    {
        m_Timer.setInterval(2);
        QObject::connect(&m_Timer, &QTimer::timeout, [this] {
            for (QWidget* widget : QApplication::topLevelWidgets())
                if (auto* dialog = qobject_cast<CProgressDialog*>(widget); dialog && dialog->isVisible() && m_Step(*dialog)) {
                    m_Timer.stop();
                    m_Done = true;
                    return;
                }
        });
        m_Timer.start();
    }
    bool Done() const { return m_Done; }

private:
    std::function<bool(CProgressDialog&)> m_Step;
    QTimer m_Timer;
    bool m_Done = false;
};

// A progress window that ends with an error: takes its title and text and closes it; false while
// it still runs.
inline bool TakeErrorAndClose(CProgressDialog& dialog, std::string& title, std::string& text)
{
    if (dialog.UI.Cancel->text() != QStringLiteral("Close"))
        return false;
    title = dialog.windowTitle().toStdString();
    text = dialog.GetText().ToUtf8();
    dialog.UI.Cancel->click();
    return true;
}

// Watches for a progress window that ends with an error: takes its title and text, then closes it.
inline CProgressWatch ErrorCloser(std::string& title, std::string& text)
{
    return CProgressWatch([&title, &text](CProgressDialog& dialog) { return TakeErrorAndClose(dialog, title, text); });
}

inline CRegisteredFtpServer LocalRecord(const std::string& folder)
{
    CRegisteredFtpServer record;
    record.Name = L"";
    record.DefaultRemotePath = W(folder);
    return record;
}

// The names of the rows top to bottom (message rows give their text).
inline std::vector<std::wstring> RowNames(CFileBrowserDialog& pane)
{
    std::vector<std::wstring> names;
    CExtGridWnd2& grid = *pane.UI.FileList;
    const int column = pane.ColumnOf(L"Name");
    for (int row = 0; row < grid.RowCountGet(); ++row) {
        CExtGridCell* cell = grid.GridCellGet(column, row);
        names.push_back(cell ? cell->GetText().ToStdWString() : std::wstring());
    }
    return names;
}

inline std::vector<std::wstring> SelectedNames(CFileBrowserDialog& pane)
{
    std::vector<std::wstring> names;
    for (CExtGridCell* cell : pane.UI.FileList->GetSelectedRowCells())
        names.push_back(cell->GetText().ToStdWString());
    return names;
}

inline std::wstring FocusedName(CFileBrowserDialog& pane)
{
    const int row = pane.UI.FileList->FocusRowGet();
    const WIN32_FIND_DATAW* entry = row >= 0 ? pane.GetRowEntry(row) : nullptr;
    return entry ? entry->cFileName : std::wstring();
}

inline std::vector<std::wstring> StatusLines(CFileBrowserDialog& pane)
{
    std::vector<std::wstring> lines;
    for (int i = 0; i < pane.UI.StatusLines->count(); ++i)
        lines.push_back(FromQString(pane.UI.StatusLines->itemText(i)).ToStdWString());
    return lines;
}

inline QStringList StatusLinesQ(CFileBrowserDialog& pane)
{
    QStringList lines;
    for (int i = 0; i < pane.UI.StatusLines->count(); ++i)
        lines << pane.UI.StatusLines->itemText(i);
    return lines;
}

inline int CountLines(CFileBrowserDialog& pane, const std::wstring& part)
{
    int count = 0;
    for (const std::wstring& line : StatusLines(pane))
        count += line.find(part) != std::wstring::npos;
    return count;
}

// Waits until the pane's last listing has ended (its final report filled the grid) and, when
// given, shows `path`. The default wait is generous: a connection and a listing on a loaded
// test machine may take seconds.
inline bool WaitListed(CFileBrowserDialog& pane, const std::wstring& path = {}, int ms = 30000)
{
    return kittest::WaitUntil(
        [&] {
            return pane.m_ListingDone.IsSet() && pane.m_LastListResult.code != Ftp::kInProgress &&
                   (path.empty() || pane.m_CurrentPath.ToStdWString() == path);
        },
        ms);
}

// BalloonTexts(pane): the texts of the balloons shown over the pane's window.
using kittest::BalloonTexts;

// The title of the modal dialog that the pane's command opened (it is closed again at once), or
// an empty text when the command opened none.
inline QString ModalOpenedBy(CFileBrowserDialog& pane, UINT command)
{
    QString title;
    QTimer::singleShot(0, [&title] {
        if (QWidget* modal = QApplication::activeModalWidget()) {
            title = modal->windowTitle();
            modal->close();
        }
    });
    pane.OnCommand(command);
    kittest::Settle();
    return title;
}

inline std::vector<std::wstring> Texts(const std::vector<plib::TString>& list)
{
    std::vector<std::wstring> texts;
    for (const auto& text : list)
        texts.push_back(text.ToStdWString());
    return texts;
}

// Selects the rows of the entries named (whole rows); the focus goes to the first of them.
inline void SelectRows(CFileBrowserDialog& pane, const std::vector<std::wstring>& names)
{
    CExtGridWnd2& grid = *pane.UI.FileList;
    grid.GetView()->clearSelection();
    QItemSelection selection;
    int first = -1;
    for (int row = 0; row < grid.RowCountGet(); ++row) {
        const WIN32_FIND_DATAW* entry = pane.GetRowEntry(row);
        if (!entry || std::find(names.begin(), names.end(), entry->cFileName) == names.end())
            continue;
        selection.select(grid.GetModel()->index(row, 0), grid.GetModel()->index(row, grid.ColumnCountGet() - 1));
        if (first < 0)
            first = row;
    }
    if (first >= 0)
        grid.GetView()->selectionModel()->setCurrentIndex(grid.GetModel()->index(first, 0), QItemSelectionModel::NoUpdate);
    grid.GetView()->selectionModel()->select(selection, QItemSelectionModel::Select);
}

// The grid's open in-place editor, or null.
inline QLineEdit* NameEditor(CFileBrowserDialog& pane)
{
    for (QLineEdit* edit : pane.UI.FileList->GetView()->findChildren<QLineEdit*>())
        if (edit->isVisible())
            return edit;
    return nullptr;
}

// Ends the open in-place editor with `key` (Enter or Escape) and waits until it has closed.
inline bool EndNameEdit(CFileBrowserDialog& pane, Qt::Key key)
{
    QLineEdit* editor = NameEditor(pane);
    if (!editor)
        return false;
    QTest::keyClick(editor, key);
    return kittest::WaitUntil([&] { return NameEditor(pane) == nullptr; }, 30000);
}

// The shown row of the entry `name`, or -1.
inline int RowOf(CFileBrowserDialog& pane, const std::wstring& name)
{
    for (int row = 0; row < pane.UI.FileList->RowCountGet(); ++row)
        if (const WIN32_FIND_DATAW* entry = pane.GetRowEntry(row); entry && entry->cFileName == name)
            return row;
    return -1;
}

// The menu open on the screen now, or null.
inline QMenu* OpenMenu()
{
    return qobject_cast<QMenu*>(QApplication::activePopupWidget());
}

// Right-clicks the grid as a user does: on the row of `name`, or with an empty name in the list's
// area below its last row. The pane's menu opens without blocking: OpenMenu() gives it.
inline void RightClickList(CFileBrowserDialog& pane, const std::wstring& name = {})
{
    QAbstractItemView& view = *pane.UI.FileList->GetView();
    QPoint point(view.viewport()->width() / 2, view.viewport()->height() - 4);
    if (!name.empty()) {
        const int row = RowOf(pane, name);
        point = view.visualRect(pane.UI.FileList->GetModel()->index(row, pane.ColumnOf(L"Name"))).center();
    }
    QTest::mouseClick(view.viewport(), Qt::RightButton, Qt::NoModifier, point);
}

// The texts of a menu's entries (sub-menus by their titles, separators left out).
inline std::vector<std::wstring> MenuTexts(const QMenu& menu)
{
    std::vector<std::wstring> texts;
    for (const QAction* action : menu.actions())
        if (!action->isSeparator())
            texts.push_back(FromQString(action->text()).ToStdWString());
    return texts;
}

// Clicks the entry of the open menu whose text is `text` with the mouse; false when the menu has
// none. What the entry does (a modal dialog) runs inside this call, as it does for a user.
inline bool ClickMenuEntry(QMenu& menu, const QString& text)
{
    for (QAction* action : menu.actions()) {
        if (action->isSeparator() || action->text() != text)
            continue;
        const QPoint point = menu.actionGeometry(action).center();
        QTest::mouseMove(&menu, point);
        QTest::mouseClick(&menu, Qt::LeftButton, Qt::NoModifier, point);
        return true;
    }
    return false;
}

// The entries of a folder on disk in the order a pane shows them: folders first, then files, each
// by name (what RowNames gives for a pane that lists it).
inline std::vector<std::wstring> DiskFolderNames(const std::filesystem::path& folder)
{
    std::vector<std::wstring> folders;
    std::vector<std::wstring> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        (entry.is_directory() ? folders : files).push_back(W(entry.path().filename().string()));
    std::sort(folders.begin(), folders.end());
    std::sort(files.begin(), files.end());
    folders.insert(folders.end(), files.begin(), files.end());
    return folders;
}

// Files whose times sort otherwise than the texts of their dates ("12/1/26" before "9/10/25"), two
// of one time, and two folders; each made in a folder by `make` (name, seconds since 1970 UTC,
// folder) wherever a pane lists them. CheckDateOrder sorts the pane showing them by "Date modified"
// both ways: files by their times, equal times by name, folders first in ascending name order.
struct SDatedEntry {
    const char* name;
    std::int64_t seconds;
    bool folder;
};
inline const std::vector<SDatedEntry>& DatedEntries()
{
    static const std::vector<SDatedEntry> entries = {
        {"sep2025.txt", 1757505600, false},  // 2025-09-10 12:00 UTC
        {"zdir", 1757505600, true},
        {"dec2026.txt", 1796126400, false},  // 2026-12-01 12:00 UTC
        {"same-b.txt", 1741003200, false},   // 2025-03-03 12:00 UTC
        {"jan2024.txt", 1705320000, false},  // 2024-01-15 12:00 UTC
        {"adir", 1705320000, true},
        {"same-a.txt", 1741003200, false},
    };
    return entries;
}

// Makes DatedEntries in the local folder `folder` (the server's files, for a server pane).
inline void MakeDatedEntries(const std::filesystem::path& folder)
{
    std::filesystem::create_directories(folder);
    for (const SDatedEntry& entry : DatedEntries()) {
        const std::filesystem::path path = folder / entry.name;
        if (entry.folder)
            std::filesystem::create_directory(path);
        else
            std::ofstream(path) << entry.name;
        const timespec times[2] = {{static_cast<time_t>(entry.seconds), 0}, {static_cast<time_t>(entry.seconds), 0}};
        ::utimensat(AT_FDCWD, path.c_str(), times, 0);
    }
}

inline void CheckDateOrder(CFileBrowserDialog& pane)
{
    CExtGridWnd2& grid = *pane.UI.FileList;
    grid.SortByColumn(pane.ColumnOf(L"Date modified"), true);
    EXPECT_EQ(RowNames(pane), (std::vector<std::wstring>{L"adir", L"zdir", L"jan2024.txt", L"same-a.txt", L"same-b.txt",
                                                         L"sep2025.txt", L"dec2026.txt"}))
        << "ascending";
    grid.SortByColumn(pane.ColumnOf(L"Date modified"), false);
    EXPECT_EQ(RowNames(pane), (std::vector<std::wstring>{L"adir", L"zdir", L"dec2026.txt", L"sep2025.txt", L"same-a.txt",
                                                         L"same-b.txt", L"jan2024.txt"}))
        << "descending";
}

// `size` bytes of a fixed pseudo-random sequence (the same for the same seed): file content that
// no text conversion or compression leaves alone by chance.
inline std::string RandomBytes(std::size_t size, unsigned seed)
{
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (char& byte : bytes)
        byte = static_cast<char>(generator());
    return bytes;
}

} // namespace panetest
