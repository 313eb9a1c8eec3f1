#include "app/ui_layout.h"

#include "uikit/grid_window.h"
#include "app/main_frame.h"
#include "base/data_folder.h"
#include "base/file_utils.h"
#include "base/invoker.h"
#include "base/logger.h"
#include "base/persisted_collection.h"
#include "base/xml_document.h"
#include "platform/last_error.h"
#include "panes/file_browser_dialog.h"
#include "transfers/file_transfer_dialog.h"
#include "transfer/registered_server.h"
#include "language/client_resources.h"
#include "language/translation.h"
#include "uikit/progress_dialog.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <unistd.h>

#include <unordered_set>

plib::TString GetUiLayoutPath()
{
    return plib::GetDataFolder() + kUiLayoutFileName;
}

void SerializeFileBrowserLayout(plib::CFastXmlArchive& archive, CFileBrowserDialog& pane)
{
    archive.Serialize(L"ControlID", pane.m_ControlId);
    if (archive.IsWriting()) {
        archive.Write(pane.m_CurrentPath, L"CurrentPath");
    } else if (pane.m_CurrentPath.IsEmpty() || pane.m_Server.DefaultRemotePath.IsEmpty()) {
        // A pane made without a start folder shows the top level until told otherwise.
        archive.Read(L"CurrentPath", pane.m_CurrentPath);
    }
    archive.SerializeObject(L"Server", pane.m_Server,
                            [](plib::CFastXmlArchive& a, CRegisteredFtpServer& server) { SerializeServerRecord(a, server); });
    if (pane.UI.FileList) {
        archive.SerializeObject(L"Grid", *pane.UI.FileList,
                                [](plib::CFastXmlArchive& a, CExtGridWnd2& grid) { grid.Serialize(a); });
    }
    if (archive.IsReading())
        pane.ChangeDirectory(true, plib::TString(), pane.m_CurrentPath);
}

bool SerializeUiLayout(plib::CFastXmlArchive& archive, const plib::TString& rootName, CMainFrame& frame,
                       const std::function<void(plib::CFastXmlArchive&)>& transferRecords)
{
    return archive.SerializeObject(rootName, frame, [&transferRecords](plib::CFastXmlArchive& a, CMainFrame& main) {
        // A damaged pane part is not restored: the pane keeps what its creation gave it.
        if (main.UI.View && main.UI.View->m_Browser)
            a.SerializeWholeObject(L"LocalBrowser", *main.UI.View->m_Browser, SerializeFileBrowserLayout);
        if (!main.UI.Transfers)
            return;
        if (a.IsStopped()) {
            // The pane part's damage ended this reading: the window's loader looks for its section
            // itself, on its own thread.
            main.UI.Transfers->KeepFileForLoader(a);
            return;
        }
        a.SerializeObject(L"Transfers", *main.UI.Transfers,
                          [&transferRecords](plib::CFastXmlArchive& b, CFileTransferDialog& transfers) {
                              if (b.IsWriting()) {
                                  transfers.SerializeColumns(b);
                                  if (transferRecords)
                                      transferRecords(b);
                              } else {
                                  transfers.Serialize(b);
                              }
                          });
    });
}

bool LoadUiLayout(const plib::TString& path, CMainFrame& frame, bool* replaceable)
{
    if (replaceable)
        *replaceable = true;
    const plib::SharedFile shared = plib::OpenRegularFile(path);
    FILE* file = *shared;
    if (!file) {
        if (errno != ENOENT) {
            GetApplicationLogger()->Write(4, L"The UI layout file " + path + L" is not read: " + plib::GetErrorText());
            // A file that is there but cannot be read is never written over; the run keeps its
            // list without saving it (a folder, FIFO or device in its place is replaced).
            if (replaceable && !plib::MayWriteOver(path))
                *replaceable = false;
        }
        return false;
    }
    plib::CFastXmlArchive::SkipByteOrderMark(file);
    plib::CSerializer<plib::CFastXmlArchive> archive(shared, false);
    SerializeUiLayout(archive, L"*", frame);
    archive.CheckEnd();
    if (archive.GetDamageCount() != 0) {
        // Kept aside before anything is written in its place; without a copy it is not replaced.
        if (archive.IsStopped() && frame.UI.Transfers) {
            // Its damage ended the reading: the copy, which reads the rest, is made by the loader,
            // and nothing is written before it is kept (CMainFrame asks the window).
            frame.UI.Transfers->KeepDamagedFileAside(path, archive.GetDamage());
            return true;
        }
        const bool kept = plib::KeepBrokenCopy(path, archive.GetDamage());
        if (replaceable)
            *replaceable = kept;
    }
    return true;
}

namespace {

// The bytes that a streaming archive writes through `write` (the byte-order mark first when
// `byteOrderMark`); false when the memory stream failed.
bool RenderArchive(bool byteOrderMark, const std::function<void(plib::CFastXmlArchive&, FILE*)>& write, std::string& bytes)
{
    char* buffer = nullptr;
    std::size_t size = 0;
    FILE* memory = ::open_memstream(&buffer, &size);
    if (!memory)
        return false;
    bool written = false;
    {
        const plib::SharedFile shared = plib::CreateSharedFile(memory);
        written = !byteOrderMark || plib::CFastXmlArchive::WriteByteOrderMark(memory);
        plib::CSerializer<plib::CFastXmlArchive> archive(shared, true);
        write(archive, memory);
        written = written && std::fflush(memory) == 0 && !std::ferror(memory);
        if (written)
            bytes.assign(buffer, size);
    }
    // The shared file closed the stream; the buffer is ours.
    std::free(buffer);
    return written;
}

// Streams what `write` puts through a streaming archive (the byte-order mark first when
// `byteOrderMark`) straight into the file at `path`, atomically and 0600 as WriteLayoutBytes writes:
// no copy of the file is held in memory, however long the list. False (logged) leaves the old file.
bool StreamLayoutFile(const plib::TString& path, bool byteOrderMark,
                      const std::function<void(plib::CFastXmlArchive&, FILE*)>& write)
{
    const bool written = plib::WriteFileAtomicallyWith(
        path,
        [&](int fd) {
            // A stream of its own over the temporary file; the writer syncs and renames the file.
            const int own = ::dup(fd);
            FILE* file = own >= 0 ? ::fdopen(own, "wb") : nullptr;
            if (!file) {
                const int error = errno;
                if (own >= 0)
                    ::close(own);
                errno = error;
                return false;
            }
            const plib::SharedFile shared = plib::CreateSharedFile(file);
            bool ok = !byteOrderMark || plib::CFastXmlArchive::WriteByteOrderMark(file);
            {
                plib::CSerializer<plib::CFastXmlArchive> archive(shared, true);
                write(archive, file);
                ok = ok && std::fflush(file) == 0 && !std::ferror(file);
            }
            const int error = errno;
            plib::CloseSharedFile(shared);
            errno = error;
            return ok;
        },
        0600, plib::EFileModeRule::Exact);
    if (!written) {
        SetLastErrorFromErrno();
        GetApplicationLogger()->Write(4, L"The UI layout could not be saved to " + path + L"; the old file stays: " +
                                             plib::GetErrorText());
    }
    return written;
}

bool WriteLayoutBytes(const UiLayoutWriter& writer, const plib::TString& path, const std::string& bytes)
{
    // The records hold passwords: the file is the user's own whatever stood at its name.
    const bool written = writer ? writer(path, bytes)
                                : plib::WriteFileAtomically(path, bytes.data(), bytes.size(), 0600, plib::EFileModeRule::Exact);
    if (!written)
        SetLastErrorFromErrno();
    if (!written)
        GetApplicationLogger()->Write(4, L"The UI layout could not be saved to " + path + L"; the old file stays: " +
                                             plib::GetErrorText());
    return written;
}

// Travels with a posted write. Whoever lets go of it last - the worker once the write has run, or
// the worker's queue when it refuses the call unrun - marks the write ended and wakes its waiter.
class CWriteEnd
{
public:
    CWriteEnd(std::shared_ptr<std::atomic<bool>> busy, std::shared_ptr<CGuiThreadWait> waiter)
        : m_Busy(std::move(busy)), m_Waiter(std::move(waiter))
    {
    }
    CWriteEnd(const CWriteEnd&) = delete;
    CWriteEnd& operator=(const CWriteEnd&) = delete;
    ~CWriteEnd()
    {
        *m_Busy = false;
        m_Waiter->Wake();
    }

private:
    std::shared_ptr<std::atomic<bool>> m_Busy;
    std::shared_ptr<CGuiThreadWait> m_Waiter;
};

// The one write of the layout file, whoever asks (the running window's saver, the close, a layout
// written whole): the layout's parts around the records (`recordsAt`: their place in `layout`) and
// this run's list merged into the list as the file holds it now (CTransferListSave, under the file's
// lock), through `writer` (empty: streamed atomically). True when the file was written whole; false
// leaves the old file, and `unwritten` (when given) gets the keys of the removed rows that this
// write was to take out, for the next write.
bool WriteLayoutWithList(const plib::TString& path, const std::string& layout, std::size_t recordsAt,
                         CFileTransferDialog::SSavedList& list, const UiLayoutWriter& writer,
                         std::vector<std::uint64_t>* unwritten = nullptr)
{
    CTransferListSave save(path, std::move(list.jobs), std::move(list.removed));
    list.parents.clear();
    bool ok = save.MayWrite();
    // The layout's parts around the records and the records themselves, streamed into the file
    // (into one buffer only for a writer of the caller's).
    auto records = [&](plib::CFastXmlArchive& archive, FILE* stream) {
        std::fwrite(layout.data(), 1, recordsAt, stream);
        save.WriteRecords(archive);
        std::fwrite(layout.data() + recordsAt, 1, layout.size() - recordsAt, stream);
    };
    if (ok) {
        if (writer) {
            std::string bytes;
            ok = RenderArchive(false, records, bytes) && WriteLayoutBytes(writer, path, bytes);
        } else {
            ok = StreamLayoutFile(path, false, records);
        }
    }
    if (ok)
        save.MarkWritten();
    else if (unwritten)
        *unwritten = save.GetRemoved();
    return ok;
}

// The layout with an empty place for the records, and that place: the bytes before it in `layout`
// (0 when the frame has no transfers window). False when the layout could not be rendered.
bool RenderLayoutAroundRecords(CMainFrame& frame, const plib::TString& rootName, std::string& layout,
                               std::size_t& recordsAt)
{
    recordsAt = 0;
    return RenderArchive(
        true,
        [&](plib::CFastXmlArchive& archive, FILE* memory) {
            SerializeUiLayout(archive, rootName, frame, [&](plib::CFastXmlArchive&) {
                std::fflush(memory);
                recordsAt = static_cast<std::size_t>(std::ftell(memory));
            });
        },
        layout);
}

std::int64_t SteadyMilliseconds()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

} // namespace

bool SaveUiLayout(CMainFrame& frame, const plib::TString& path, const plib::TString& rootName,
                  const UiLayoutWriter& writer)
{
    std::string layout;
    std::size_t recordsAt = 0;
    if (!RenderLayoutAroundRecords(frame, rootName, layout, recordsAt) || recordsAt > layout.size()) {
        GetApplicationLogger()->Write(4, L"The UI layout could not be saved: " + plib::GetErrorText());
        return false;
    }
    CFileTransferDialog::SSavedList list;
    if (frame.UI.Transfers && recordsAt != 0)
        list = frame.UI.Transfers->TakeSavedList(false);
    return WriteLayoutWithList(path, layout, recordsAt, list, writer);
}

// ---- The saver ----

class CUiLayoutSaver::CWriter : public plib::CThreadedAsynchronousInvoker<CWriter>
{
public:
    ~CWriter() override { StopBeforeDestruction(60000); }
};

CUiLayoutSaver::CUiLayoutSaver(CMainFrame& frame, plib::TString path, plib::TString rootName, UiLayoutWriter writer,
                               int intervalMilliseconds)
    : m_Frame(frame)
    , m_Path(std::move(path))
    , m_RootName(std::move(rootName))
    , m_FileWriter(std::move(writer))
    , m_Interval(intervalMilliseconds)
    , m_Writer(std::make_unique<CWriter>())
{
    m_Timer.setInterval(1000);
    QObject::connect(&m_Timer, &QTimer::timeout, [this] { Tick(); });
    m_Timer.start();
}

CUiLayoutSaver::~CUiLayoutSaver()
{
    // No event loop here: the window that owns the saver is being destroyed.
    m_Stopped = true;
    m_Timer.stop();
    m_Writer.reset();
}

void CUiLayoutSaver::Tick()
{
    const std::shared_ptr<CFileTransferDialog> transfers = m_Frame.UI.Transfers;
    if (m_Stopped || !transfers || m_Busy->load() || transfers->IsLoading())
        return;
    if (!transfers->WasDamagedFileKept(0)) {
        // A damaged file that could not be kept aside is never replaced.
        m_Stopped = true;
        return;
    }
    const std::uint64_t version = transfers->GetListVersion();
    if (!m_Loaded) {
        // The file holds what was just loaded: the first change after the load is the first write.
        m_Loaded = true;
        m_SavedVersion = version;
        return;
    }
    // The window fits its columns to the rows when its refresh takes the jobs' reports in (and sums
    // the folders): a change is written once the window has shown it, else the file would hold the
    // columns from before the new rows. Reports after that refresh are written at a later tick.
    const std::uint64_t shown = transfers->GetShownListVersion();
    // A long list takes long to write: the writer is kept busy for at most a tenth of the time.
    const std::int64_t now = SteadyMilliseconds();
    if (shown <= m_SavedVersion || now - m_LastWrite < std::max<std::int64_t>(m_Interval, 10 * m_WriteDuration->load()))
        return;

    if (!StartWrite(m_FileWriter, nullptr))
        return;
    m_SavedVersion = shown;
    m_LastWrite = now;
}

bool CUiLayoutSaver::StartWrite(const UiLayoutWriter& fileWriter, std::shared_ptr<std::atomic<bool>> written,
                                std::size_t* count)
{
    const std::shared_ptr<CFileTransferDialog> transfers = m_Frame.UI.Transfers;
    // The layout's other parts and the list now, on this thread; the records on the worker.
    std::size_t recordsAt = 0;
    std::string layout;
    const bool rendered = RenderLayoutAroundRecords(m_Frame, m_RootName, layout, recordsAt);
    if (!transfers || !rendered || recordsAt == 0 || recordsAt > layout.size())
        return false;
    *m_Busy = true;
    // Only the list's copy here (the removed rows that an earlier write could not take out first);
    // the merge and the parent positions on the worker.
    auto list = std::make_shared<CFileTransferDialog::SSavedList>(transfers->TakeSavedList(false));
    {
        std::lock_guard<std::mutex> lock(m_Unwritten->lock);
        list->removed.insert(list->removed.begin(), m_Unwritten->keys.begin(), m_Unwritten->keys.end());
        m_Unwritten->keys.clear();
    }
    if (count)
        *count = list->jobs.size();
    m_Writer->PostFunction([layout = std::move(layout), recordsAt, list, path = m_Path, writer = fileWriter,
                            duration = m_WriteDuration, written, unwritten = m_Unwritten,
                            end = std::make_shared<CWriteEnd>(m_Busy, m_WriteEnd)] {
        const std::int64_t start = SteadyMilliseconds();
        std::vector<std::uint64_t> removed;
        const bool ok = WriteLayoutWithList(path, layout, recordsAt, *list, writer, &removed);
        if (!removed.empty()) {
            std::lock_guard<std::mutex> lock(unwritten->lock);
            unwritten->keys.insert(unwritten->keys.end(), removed.begin(), removed.end());
        }
        *duration = SteadyMilliseconds() - start;
        if (written)
            *written = ok;
    });
    return true;
}

bool CUiLayoutSaver::WriteAtClose(QWidget* owner, const UiLayoutWriter& writer)
{
    m_Stopped = true;
    m_Timer.stop();
    // A write under way lands first: this one holds the newer list.
    m_WriteEnd->Run([busy = m_Busy] { return !busy->load(); }, -1);
    const auto written = std::make_shared<std::atomic<bool>>(false);
    std::size_t count = 0;
    if (!StartWrite(writer, written, &count)) {
        GetApplicationLogger()->Write(4, L"The UI layout could not be saved to " + m_Path + L": " + plib::GetErrorText());
        return false;
    }
    // The window takes no commands meanwhile, so that nothing is started that the list would not
    // hold; a write that takes more than a moment says what it does.
    const plib::TString saving = TrFormat(L"Saving the list of %d transfers...", static_cast<unsigned long long>(count));
    WaitShowingProgress(owner, plib::TString::Load(ClientStrings::ProgramTitle), kProgressDelayMs,
                        [&saving] { return saving; }, *m_WriteEnd, [busy = m_Busy] { return !busy->load(); });
    return written->load();
}

bool CUiLayoutSaver::Stop(int milliseconds)
{
    m_Stopped = true;
    m_Timer.stop();
    return m_WriteEnd->Run([busy = m_Busy] { return !busy->load(); }, milliseconds);
}
