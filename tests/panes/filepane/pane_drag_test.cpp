// Drags that start in a file pane (through the drag runner in place of QDrag::exec): what the data
// source offers, the placeholder folder of a connection pane and its lifetime, and the hand-over
// refusals of ProcessDropToExplorer (offscreen, a scripted connection pane and real local folders).
#include "pane_set_support.h"

#include "base/file_utils.h"
#include "panes/drag_data.h"
#include "panes/drop_to_explorer.h"
#include "panes/file_pane_drag.h"
#include "panes/upload_info.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "transfer/clients/client_factory.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDrag>
#include <QMimeData>
#include <QPointer>

#include <sys/stat.h>

#include <filesystem>
#include <optional>

using namespace panetest;
namespace fs = std::filesystem;

namespace {

// What one drag offered.
struct CDragSeen {
    // In the order QMimeData::formats gives them; the tests compare the whole list, so a reordered
    // or added format fails them.
    QStringList formats;
    QByteArray block;      // the private format's block
    QByteArray uriList;
    // Stays empty unless the data is a COleDataSourceEx, since qobject_cast gives null for plain
    // QMimeData.
    plib::TString placeholder;
    Qt::DropActions allowed;
};

class PaneDrag : public ::testing::Test {
protected:
    static void SetUpTestSuite() { EnsureApplication(); }
    void SetUp() override
    {
        // Stands in for QDrag::exec: records what each drag offers and returns IgnoreAction, so no
        // drag reaches a target; the runner it replaces is kept for TearDown to restore.
        m_Previous = SetDragRunner([this](QDrag& drag, Qt::DropActions allowed) {
            CDragSeen seen;
            const QMimeData* data = drag.mimeData();
            seen.formats = data->formats();
            // Unpacks the private format's data into seen.block, which the tests compare byte for
            // byte with BlockOf's result.
            ReadGlobalMemoryBlock(kUploadInfoFormat, data->data(kUploadInfoMimeType), seen.block);
            seen.uriList = data->data(kUriListMimeType);
            if (auto* source = qobject_cast<const COleDataSourceEx*>(data))
                seen.placeholder = source->GetDirectSavePlaceholder();
            seen.allowed = allowed;
            m_Drags.push_back(seen);
            return Qt::IgnoreAction;
        });
        // Two files for Local(); the blank in "b c.txt" checks that a name with a space survives
        // the uri-list round trip.
        fs::create_directories(m_Dir.Path() / "local");
        testsupport::WriteWholeFile(m_Dir.Path() / "local" / "a.txt", "a");
        testsupport::WriteWholeFile(m_Dir.Path() / "local" / "b c.txt", "b");
    }
    // The recording runner is restored and the hook override dropped before the panes close, so
    // later tests start from the defaults.
    void TearDown() override
    {
        SetDragRunner(m_Previous);
        SetCopyHookInstalledForTests(std::nullopt);
        // Closing the panes also deletes their placeholder folders, as the second test checks;
        // Settle lets that pending work run.
        m_Panes.clear();
        kittest::Settle();
    }

    // With withDownloadCallback false the pane has no download callback, and the third test shows
    // such a pane then starts no drag at all.
    CFileBrowserDialog& Add(const CRegisteredFtpServer& record, bool withDownloadCallback = true)
    {
        return m_Set.Add(record, withDownloadCallback);
    }

    // A scripted connection opened at "/pub/", which m_Set lists as the folder docs and the 5-byte
    // file a.txt.
    CFileBrowserDialog& Remote(bool withDownloadCallback = true)
    {
        CRegisteredFtpServer record;
        record.Name = L"scripted";
        record.Address = L"h";
        record.Type = L"Plain FTP";
        record.DefaultRemotePath = L"/pub/";
        return Add(record, withDownloadCallback);
    }

    CFileBrowserDialog& Local() { return Add(LocalRecord(m_Dir.Path().string() + "/local/")); }

    // Selects every row, so both the drag and BuildUploadInfo cover the whole listing.
    static void SelectAll(CFileBrowserDialog& pane) { pane.UI.FileList->SelectRowRange(0, pane.UI.FileList->RowCountGet() - 1); }

    // The block the pane's selection gives.
    static QByteArray BlockOf(CFileBrowserDialog& pane)
    {
        // BuildUploadInfo fills a char vector; it is copied into a QByteArray so it compares
        // directly with CDragSeen::block.
        std::vector<char> block;
        pane.BuildUploadInfo(block);
        return QByteArray(block.data(), static_cast<qsizetype>(block.size()));
    }

    CPaneSet m_Set{{{L"/pub/", {Entry(L"docs", true), Entry(L"a.txt", false, 5)}}}, {}};
    // An alias for the set's own vector, so clearing it closes the panes the set holds.
    std::vector<FileBrowserPtr>& m_Panes = m_Set.Panes;
    testsupport::CTempDir m_Dir{"corvane-drag"};
    std::vector<CDragSeen> m_Drags;
    DragRunner m_Previous;
};

TEST_F(PaneDrag, TwoLocalFilesGoAsAUriListAndTheBlockWithoutAPlaceholder)
{
    // The hook is on, yet a local pane still offers its real paths as a uri-list, not a
    // placeholder.
    SetCopyHookInstalledForTests(true);
    CFileBrowserDialog& local = Local();
    SelectAll(local);
    const QByteArray block = BlockOf(local);
    local.OnBeginDrag();
    ASSERT_EQ(m_Drags.size(), 1u);
    const CDragSeen& seen = m_Drags[0];
    EXPECT_EQ(seen.block, block);
    EXPECT_EQ(seen.allowed, Qt::CopyAction | Qt::MoveAction | Qt::LinkAction);
    // Formats in the order cached: the owner mark, the list, the block.
    EXPECT_EQ(seen.formats, (QStringList{kOwnerMimeType, kUriListMimeType, kUploadInfoMimeType}));
    std::vector<WIN32_FIND_DATAW> entries;
    std::int64_t id = -1;
    // The uri-list is parsed as CF_HDROP data; each entry's cFileName holds a full path, in
    // selection order.
    ASSERT_TRUE(GetFilesFromClipboard(CF_HDROP, seen.uriList.constData(), seen.uriList.size(), entries, id));
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(plib::TString(entries[0].cFileName).ToUtf8(), m_Dir.Path().string() + "/local/a.txt");
    EXPECT_EQ(plib::TString(entries[1].cFileName).ToUtf8(), m_Dir.Path().string() + "/local/b c.txt");
    EXPECT_TRUE(seen.placeholder.IsEmpty());
    EXPECT_TRUE(local.m_PlaceholderFolders.empty());
}

TEST_F(PaneDrag, AConnectionPaneWithTheHookOffersOnePlaceholderThatTheNextDragAndTheCloseDelete)
{
    SetCopyHookInstalledForTests(true);
    CFileBrowserDialog& remote = Remote();
    SelectAll(remote);
    const QByteArray block = BlockOf(remote);
    // The first drag of a connection pane creates one placeholder folder and records it in
    // m_PlaceholderFolders.
    remote.OnBeginDrag();
    ASSERT_EQ(m_Drags.size(), 1u);
    const plib::TString first = m_Drags[0].placeholder;
    ASSERT_FALSE(first.IsEmpty());
    EXPECT_EQ(remote.m_PlaceholderFolders, std::vector<plib::TString>{first});
    // The placeholder goes by XdndDirectSave only: no uri-list of an empty folder.
    EXPECT_EQ(m_Drags[0].formats, (QStringList{kOwnerMimeType, kUploadInfoMimeType, kDirectSaveType}));
    EXPECT_TRUE(m_Drags[0].uriList.isEmpty());
    EXPECT_EQ(m_Drags[0].block, block);

    const fs::path folder = first.ToUtf8();
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    // The folder is readable only by its owner (0700), and the block file inside it is 0600.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_EQ(folder.parent_path().string() + "/", GetTempFolder().ToUtf8());
    const std::string name = folder.filename().string();
    // The name must start with "~" and carry the marker, which the hand-over uses to recognise a
    // placeholder.
    EXPECT_EQ(name.rfind("~", 0), 0u) << name;
    EXPECT_NE(name.find(".tmpCorvane-DropToExplorer-Temp"), std::string::npos) << name;
    ASSERT_EQ(::stat((folder / "DraggedFilesInfo.bin").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(QByteArray::fromStdString(testsupport::ReadWholeFile(folder / "DraggedFilesInfo.bin")), block);

    // The next drag deletes the first placeholder before making a new one, so a pane keeps at most
    // one.
    remote.OnBeginDrag();
    ASSERT_EQ(m_Drags.size(), 2u);
    const fs::path second = m_Drags[1].placeholder.ToUtf8();
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_TRUE(fs::exists(second / "DraggedFilesInfo.bin"));
    // Closing the pane deletes its remaining placeholder.
    m_Panes.clear();
    kittest::Settle();
    EXPECT_FALSE(fs::exists(second));
}

TEST_F(PaneDrag, WithoutTheHookOnlyTheBlockAndWithoutADownloadCallbackNoDrag)
{
    // Without the hook there is no direct-save format and no placeholder, only the owner mark and
    // the block.
    SetCopyHookInstalledForTests(false);
    CFileBrowserDialog& remote = Remote();
    SelectAll(remote);
    remote.OnBeginDrag();
    ASSERT_EQ(m_Drags.size(), 1u);
    EXPECT_EQ(m_Drags[0].formats, (QStringList{kOwnerMimeType, kUploadInfoMimeType}));
    EXPECT_TRUE(remote.m_PlaceholderFolders.empty());

    SetCopyHookInstalledForTests(true);
    // Even with the hook on, a pane made without a download callback starts no drag, so the count
    // stays at 1.
    CFileBrowserDialog& bare = Remote(false);
    SelectAll(bare);
    bare.OnBeginDrag();
    EXPECT_EQ(m_Drags.size(), 1u);
    EXPECT_TRUE(bare.m_PlaceholderFolders.empty());
}

// Qt deletes a drag once it has ended, also from an event loop that runs inside the drag (a window
// of ours asking while the drag was held, where the user's release cancels it): the client's drag
// was an object of its own stack, freed a second time when the drag's start returned.
TEST_F(PaneDrag, ADragThatQtDeletesWhileItRunsIsNotDeletedAgain)
{
    CFileBrowserDialog& local = Local();
    SelectAll(local);
    QPointer<QMimeData> data;
    // Deletes the drag from inside the runner and runs DeferredDelete at once, as Qt does when a
    // drag ends in a nested event loop.
    const DragRunner previous = SetDragRunner([&](QDrag& drag, Qt::DropActions) {
        // The QPointer turns null when the mime data is destroyed, which shows that the data went
        // with the drag.
        data = drag.mimeData();
        drag.deleteLater();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return Qt::IgnoreAction;
    });
    local.OnBeginDrag();
    // Puts back the fixture's recording runner, which TearDown then replaces in turn.
    SetDragRunner(previous);
    // The data went with the drag, once.
    EXPECT_TRUE(data.isNull());
    EXPECT_FALSE(IsPaneDragRunning());
}

TEST_F(PaneDrag, TheHandOverReadsOnlyAPlaceholderOfAnOpenPane)
{
    SetCopyHookInstalledForTests(true);
    CFileBrowserDialog& remote = Remote();
    CFileBrowserDialog& local = Local();
    SelectAll(remote);
    const QByteArray block = BlockOf(remote);
    remote.OnBeginDrag();
    ASSERT_EQ(remote.m_PlaceholderFolders.size(), 1u);
    // Kept to check the case of a placeholder that the next drag has deleted.
    const plib::TString placeholder = remote.m_PlaceholderFolders[0];
    const fs::path drop = m_Dir.Path() / "drop";
    fs::create_directories(drop);

    // A folder with the marker and a valid block that no pane made (a forged DROP).
    const fs::path forged = m_Dir.Path() / "~x.tmpCorvane-DropToExplorer-Temp";
    fs::create_directories(forged);
    testsupport::WriteWholeFile(forged / "DraggedFilesInfo.bin", block.toStdString());
    // A current placeholder that lost its file.
    remote.OnBeginDrag();
    const plib::TString emptied = remote.m_PlaceholderFolders[0];
    fs::remove(fs::path(emptied.ToUtf8()) / "DraggedFilesInfo.bin");

    // stays is a path that must survive the refusal (empty when there is none); logged is the
    // reason expected in the log.
    struct Case {
        const char* name;
        plib::TString source;
        plib::TString destination;
        fs::path stays;
        std::string logged;
    } const cases[] = {
        {"an empty source", plib::TString(), plib::TString::FromUtf8((drop / "x").string()), {},
         "SourceAndTarget.size() == 2"},
        {"an empty destination", emptied, plib::TString(), emptied.ToUtf8(), "SourceAndTarget.size() == 2"},
        {"a forged placeholder", plib::TString::FromUtf8(forged.string()),
         plib::TString::FromUtf8((drop / forged.filename()).string()), forged / "DraggedFilesInfo.bin",
         "no placeholder of an open pane"},
        {"the previous drag's placeholder, deleted since", placeholder,
         plib::TString::FromUtf8((drop / "p").string()), {}, "no placeholder of an open pane"},
        {"a placeholder without its file", emptied, plib::TString::FromUtf8((drop / "e").string()), emptied.ToUtf8(),
         "DragData.size()"},
    };
    // Each refusal must log its reason, leave the stays path in place and write nothing into the
    // drop folder.
    for (const Case& c : cases) {
        // Each case gets its own capture, so one case's reason cannot satisfy another case's
        // check.
        testsupport::CLogCapture log;
        local.ProcessDropToExplorer(c.source, c.destination);
        EXPECT_TRUE(log.Contains(c.logged)) << c.name;
        if (!c.stays.empty()) {
            EXPECT_TRUE(fs::exists(c.stays)) << c.name;
        }
        EXPECT_TRUE(fs::is_empty(drop)) << c.name;
    }
    // None of the refusals touches the pane's own list, which still holds only the emptied
    // placeholder.
    EXPECT_EQ(remote.m_PlaceholderFolders, std::vector<plib::TString>{emptied});
}

} // namespace
