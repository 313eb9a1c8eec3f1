// The clipboard's owner mark under a real X server: the program starts its own Xvfb and runs Qt on
// it, and a second copy of itself (another process, another X client) copies a file in a pane of
// its own. Its Copy ends this process's pending Cut, and its block, read here through X, is not
// pasted; while this process owns the clipboard its own block pastes.
#include "pane_test_support.h"
#include "xvfb_display.h"

#include "panes/drag_data.h"
#include "support/temp_dir.h"
#include "support/test_world.h"
#include "support/under_ci.h"
#include "transfer/clients/client_factory.h"

#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QProcess>
#include <QSocketNotifier>

#include <unistd.h>

#include <cstdio>
#include <filesystem>

using namespace panetest;
namespace fs = std::filesystem;

namespace {

const char* const kChildSwitch = "--clipboard-child";

// The second process: a local pane on `folder` copies `name` and keeps serving the clipboard until
// its standard input closes (or a minute has passed). It prints "copied <pane id>" once the
// clipboard is its own.
int RunClipboardChild(const std::string& folder, const std::string& name)
{
    EnsureApplication();
    int status = 0;
    {
        FileBrowserPtr pane = CreateFileBrowser(nullptr, LocalRecord(folder));
        pane->show();
        if (!WaitListed(*pane, W(folder)))
            return 2;
        SelectRows(*pane, {W(name)});
        pane->OnCommand(CFileBrowserDialog::IdCopy);
        if (!QGuiApplication::clipboard()->ownsClipboard())
            return 3;
        std::printf("copied %lld\n", static_cast<long long>(pane->m_PaneId));
        std::fflush(stdout);
        QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
        QObject::connect(&input, &QSocketNotifier::activated, qApp, [&input] {
            char byte = 0;
            if (::read(STDIN_FILENO, &byte, 1) <= 0) {
                input.setEnabled(false);
                QCoreApplication::quit();
            }
        });
        QTimer::singleShot(60000, qApp, &QCoreApplication::quit);
        status = QCoreApplication::exec();
    }
    kittest::Settle();
    return status;
}

class ClipboardOnX11 : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (qgetenv("DISPLAY").isEmpty() || qgetenv("QT_QPA_PLATFORM") != "xcb")
            SKIP_OR_FAIL_UNDER_CI() << "no Xvfb";
        EnsureApplication();
        ASSERT_EQ(QGuiApplication::platformName(), QLatin1String("xcb"));
        m_Dir.WriteFile("mine/mine.txt", "mine");
        fs::create_directories(m_Dir.Path() / "mine/sub");
        m_Dir.WriteFile("theirs/theirs.txt", "theirs");
        m_Pane = CreateFileBrowser(nullptr, LocalRecord(Folder("mine")));
        m_Pane->resize(800, 500);
        m_Pane->show();
        const std::weak_ptr<CFileBrowserDialog> pane = m_Pane;
        m_Pane->GetConnectedBrowsersCallback = [pane] {
            FileBrowserList list;
            if (FileBrowserPtr open = pane.lock())
                list.push_back(open);
            return list;
        };
        ASSERT_TRUE(WaitListed(*m_Pane, W(Folder("mine"))));
    }
    void TearDown() override
    {
        StopChild();
        m_Pane.reset();
        kittest::Settle();
    }

    std::string Folder(const std::string& relative) const { return (m_Dir.Path() / relative).string() + "/"; }

    // Starts the second process on "theirs/" and waits until it owns the clipboard; its pane's
    // identifier, or 0 when it failed.
    std::int64_t ChildCopies()
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        fs::create_directories(m_Dir.Path() / "child-home");
        environment.insert("HOME", QString::fromStdString((m_Dir.Path() / "child-home").string()));
        environment.insert("XDG_CONFIG_HOME", QString::fromStdString((m_Dir.Path() / "child-home/.config").string()));
        environment.insert("XDG_DATA_HOME", QString::fromStdString((m_Dir.Path() / "child-home/.local/share").string()));
        m_Child.setProcessEnvironment(environment);
        m_Child.setProcessChannelMode(QProcess::SeparateChannels);
        m_Child.start(QCoreApplication::applicationFilePath(),
                      {kChildSwitch, QString::fromStdString(Folder("theirs")), QStringLiteral("theirs.txt")});
        if (!m_Child.waitForStarted(10000))
            return 0;
        QByteArray line;
        kittest::WaitUntil(
            [&] {
                if (m_Child.canReadLine())
                    line = m_Child.readLine().trimmed();
                return !line.isEmpty() || m_Child.state() == QProcess::NotRunning;
            },
            20000);
        if (!line.startsWith("copied "))
            return 0;
        return line.mid(7).toLongLong();
    }
    void StopChild()
    {
        if (m_Child.state() == QProcess::NotRunning)
            return;
        m_Child.closeWriteChannel();
        if (!m_Child.waitForFinished(10000))
            m_Child.kill();
        m_Child.waitForFinished(5000);
    }
    std::string ChildOutput() { return (m_Child.readAllStandardOutput() + m_Child.readAllStandardError()).toStdString(); }

    static int RowOf(CFileBrowserDialog& pane, const std::wstring& name)
    {
        const auto names = RowNames(pane);
        const auto it = std::find(names.begin(), names.end(), name);
        return it == names.end() ? -1 : static_cast<int>(it - names.begin());
    }

    testsupport::CTempDir m_Dir{"corvane-clip-x11"};
    FileBrowserPtr m_Pane;
    QProcess m_Child;
};

TEST_F(ClipboardOnX11, AnotherProcessTakingTheClipboardEndsThePendingCut)
{
    SelectRows(*m_Pane, {L"mine.txt"});
    m_Pane->OnCommand(CFileBrowserDialog::IdCut);
    ASSERT_TRUE(m_Pane->m_CutPending);
    ASSERT_TRUE(QGuiApplication::clipboard()->ownsClipboard());
    // The change this process made itself keeps the Cut pending.
    kittest::WaitUntil([] { return false; }, 300);
    EXPECT_TRUE(m_Pane->m_CutPending);

    const std::int64_t childPane = ChildCopies();
    ASSERT_NE(childPane, 0) << ChildOutput();
    EXPECT_TRUE(kittest::WaitUntil([&] { return !m_Pane->m_CutPending; }, 10000));
    EXPECT_FALSE(QGuiApplication::clipboard()->ownsClipboard());
    EXPECT_NE(childPane, m_Pane->m_PaneId);
}

TEST_F(ClipboardOnX11, ABlockOfAnotherProcessIsReadThroughXAndNotPasted)
{
    const std::int64_t childPane = ChildCopies();
    ASSERT_NE(childPane, 0) << ChildOutput();
    ASSERT_TRUE(kittest::WaitUntil([] { return !QGuiApplication::clipboard()->ownsClipboard(); }, 10000));

    // The other process's block arrives whole: its pane, its file; its mark is not this process's.
    const QMimeData* data = QGuiApplication::clipboard()->mimeData();
    QByteArray block;
    ASSERT_EQ(GetDropFormat(data, block), kUploadInfoFormat);
    std::vector<WIN32_FIND_DATAW> entries;
    std::int64_t id = 0;
    ASSERT_TRUE(GetFilesFromClipboard(kUploadInfoFormat, block.constData(), static_cast<std::size_t>(block.size()),
                                      entries, id));
    EXPECT_EQ(id, childPane);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].cFileName, W(Folder("theirs") + "theirs.txt"));
    EXPECT_TRUE(data->hasFormat(QString::fromLatin1(kOwnerMimeType)));
    EXPECT_FALSE(ReadOwnerPaneId(data).has_value());

    // Pasted onto the folder row and into the pane's folder: nothing is copied anywhere.
    const int sub = RowOf(*m_Pane, L"sub");
    ASSERT_GE(sub, 0);
    for (const bool onFolderRow : {true, false}) {
        if (onFolderRow) {
            SelectRows(*m_Pane, {L"sub"});
        } else {
            m_Pane->UI.FileList->GetView()->clearSelection();
            m_Pane->UI.FileList->GetView()->selectionModel()->setCurrentIndex(QModelIndex(), QItemSelectionModel::NoUpdate);
        }
        EXPECT_FALSE(m_Pane->OnUpdatePaste()) << onFolderRow;
        m_Pane->OnCommand(CFileBrowserDialog::IdPaste);
        kittest::WaitUntil([] { return false; }, 500);
    }
    EXPECT_FALSE(fs::exists(m_Dir.Path() / "mine/theirs.txt"));
    EXPECT_FALSE(fs::exists(m_Dir.Path() / "mine/sub/theirs.txt"));
    EXPECT_EQ(testsupport::ReadWholeFile(m_Dir.Path() / "theirs/theirs.txt"), "theirs");
}

TEST_F(ClipboardOnX11, ThisProcesssOwnBlockPastesWhileItOwnsTheClipboard)
{
    // The control for the refusal above: the same path with this process's block copies the file.
    SelectRows(*m_Pane, {L"mine.txt"});
    m_Pane->OnCommand(CFileBrowserDialog::IdCopy);
    ASSERT_TRUE(QGuiApplication::clipboard()->ownsClipboard());
    EXPECT_EQ(ReadOwnerPaneId(QGuiApplication::clipboard()->mimeData()), m_Pane->m_PaneId);
    SelectRows(*m_Pane, {L"sub"});
    EXPECT_TRUE(m_Pane->OnUpdatePaste());
    m_Pane->OnCommand(CFileBrowserDialog::IdPaste);
    EXPECT_TRUE(kittest::WaitUntil([&] { return testsupport::ReadWholeFile(m_Dir.Path() / "mine/sub/mine.txt") == "mine"; }, 10000));
    EXPECT_EQ(testsupport::ReadWholeFile(m_Dir.Path() / "mine/mine.txt"), "mine");
}

} // namespace

// The program runs as the test or, with kChildSwitch, as the second process.
int main(int argc, char** argv)
{
    testsupport::EnterTestWorld();
    if (argc == 4 && std::string(argv[1]) == kChildSwitch)
        return RunClipboardChild(argv[2], argv[3]);
    int result = 0;
    {
        CXvfbDisplay display;
        ::testing::InitGoogleTest(&argc, argv);
        result = RUN_ALL_TESTS();
    }
    testsupport::LeaveTestWorld();
    return result;
}
