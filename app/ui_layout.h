// The UI layout file, "UILayout.xml" in the data folder: the local pane's state and the transfers
// window's section (its columns and the queued transfers), kept from one run to the next.
// Connection panes are not saved; the docking bars' state lives in the registry store.
//
// The file is the streaming XML format (base/fast_xml_archive.h), UTF-16 with its byte-order mark:
//   <Root>                   any top element name is read
//     <LocalBrowser>         ControlID, CurrentPath, Server (the server record), Grid
//     <Transfers>            Grid, then one Transfer per queued transfer (the transfers window's)
// The reader looks for each element only forwards among its siblings.
//
// The file holds server records with their password element, so it is the user's own (0600).
//
// The file is written at the close and, while the program runs, by CUiLayoutSaver a few seconds
// after the transfer list changed, so that a crash or a kill loses at most those seconds. Both
// writes run on the saver's worker thread (CUiLayoutSaver::WriteAtClose): a list of 100,000
// transfers takes seconds to write, and the window answers meanwhile. Every write of the file, these
// and SaveUiLayout, merges this run's transfer list into the list as the file holds it at that
// moment (CTransferListSave): another run of the client on the same settings folder saves the same
// file, and each run's write keeps the rows of the other.
//
// Threads: GUI thread (the transfers window reads its records on its loader thread afterwards; the
// saver writes the records and the file on a worker thread of its own).
#pragma once

#include "base/fast_xml_archive.h"
#include "base/tstring.h"
#include "queue/transfer_list.h"
#include "uikit/gui_thread_call.h"

#include <QTimer>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class CFileBrowserDialog;
class CMainFrame;

// The file's name in the data folder.
inline constexpr const wchar_t* kUiLayoutFileName = L"UILayout.xml";
// The data folder followed by kUiLayoutFileName.
plib::TString GetUiLayoutPath();

// Puts the file's bytes at the path; true when they are all there (false with errno set). The
// default is WriteFileAtomically with mode 0600 whatever stood at the path (the records hold
// passwords): on failure the old file stays as it was.
using UiLayoutWriter = std::function<bool(const plib::TString& path, const std::string& bytes)>;

// Reads the file into the main window's local pane and hands the transfers window its section
// (the window's loader then reads the records). False when the file cannot be opened or is not a
// regular file (nothing is restored; logged at level 4 unless the file is missing); true otherwise,
// whatever it held. A file that does not read whole is kept aside first (KeepBrokenCopy,
// "UILayout.xml.broken", logged): its pane part is restored only when that part reads whole, and
// the loader takes the records that read whole. `replaceable` (when given) is set false when such
// a file could not be kept aside, or when the file is there but cannot be read (MayWriteOver):
// nothing may then be written in its place. A file whose pane part's damage ended the reading is
// kept aside by the transfers window's loader instead (KeepDamagedFileAside), so that the rest of
// it is not read here; ask the window (WasDamagedFileKept) before writing in its place.
bool LoadUiLayout(const plib::TString& path, CMainFrame& frame, bool* replaceable = nullptr);

// Writes the layout, with `rootName` as the top element, and the transfers window's list merged
// into the file as it is now (CTransferListSave), on the calling thread, through `writer` (empty:
// streamed atomically). True when every byte was written; false leaves the old file as it was.
bool SaveUiLayout(CMainFrame& frame, const plib::TString& path, const plib::TString& rootName,
                  const UiLayoutWriter& writer = UiLayoutWriter());

// The top element `rootName` ("*" when reading: any) with "LocalBrowser" and "Transfers".
// Writing: the transfers window writes its columns only, and `transferRecords` (when given) writes
// what stands in the place of its records (the saves give the merged list there). False when
// reading found no top element.
bool SerializeUiLayout(plib::CFastXmlArchive& archive, const plib::TString& rootName, CMainFrame& frame,
                       const std::function<void(plib::CFastXmlArchive&)>& transferRecords = {});

// Writes the layout file while the program runs. Every second (a timer on the GUI thread) it looks
// whether the transfer list changed since its last write and the transfers window has shown the
// change (its refresh fits the columns to the new rows); at most once per interval (or ten times
// the last write's duration, when that is longer: a list of 100,000 jobs takes seconds) it then takes
// the layout's other parts and the list (job pointers and parent positions) on the GUI thread, and
// a worker thread of its own writes the records and the whole file, in the format of the close, as
// SaveUiLayout does (atomically: the old file or the new one, never a torn one). Nothing is written
// while the transfers window still loads the saved list, and the list as loaded is not written
// again. Owned by the main window; GUI thread.
class CUiLayoutSaver
{
public:
    CUiLayoutSaver(CMainFrame& frame, plib::TString path, plib::TString rootName, UiLayoutWriter writer,
                   int intervalMilliseconds = 3000);
    // Starts no write; waits for a write under way to end (the worker's own stop, which gives
    // up after 60 s) without running the event loop.
    ~CUiLayoutSaver();

    // Checks now whether a write is due and, when it is, starts it (the timer's work).
    void Tick();
    // The close's write: waits for a write under way, takes the layout's other parts and the list
    // now, and has the worker write the records and the whole file as it writes a running window's
    // (atomically, in the format of SaveUiLayout), while this waits with the event loop running, so
    // that the window answers throughout however long the list. `owner` (null: none) takes no input
    // meanwhile; when the write takes longer than kProgressDelayMs a progress window over it says
    // that the list is being saved (and how many transfers it holds). `writer` puts the bytes
    // at the path as SaveUiLayout's does (empty: streamed atomically). True when the file was
    // written whole; false (logged) leaves the old file. Nothing is written afterwards.
    bool WriteAtClose(QWidget* owner, const UiLayoutWriter& writer = UiLayoutWriter());
    static constexpr int kProgressDelayMs = 300;
    // Waits up to `milliseconds` (< 0: without a limit) for a write under way to end, in the GUI
    // thread's event loop; no write starts afterwards. True when no write is under way any more;
    // false when the time ran out first (the write may still land later: call again to wait on).
    bool Stop(int milliseconds = 30000);

private:
    class CWriter;

    // Takes the layout's other parts and the list now and posts their write through `fileWriter` to
    // the worker; `written` (may be null) gets whether the file was written whole; `count` (may be
    // null) the number of transfers taken. False, with nothing posted, when the layout could not be
    // rendered.
    bool StartWrite(const UiLayoutWriter& fileWriter, std::shared_ptr<std::atomic<bool>> written,
                    std::size_t* count = nullptr);

    CMainFrame& m_Frame;
    plib::TString m_Path, m_RootName;
    UiLayoutWriter m_FileWriter;
    int m_Interval;
    QTimer m_Timer;
    bool m_Loaded = false;  // the loader had ended at a tick before
    std::uint64_t m_SavedVersion = 0;
    std::int64_t m_LastWrite = 0;  // steady milliseconds of the last write's start
    bool m_Stopped = false;
    std::shared_ptr<std::atomic<bool>> m_Busy = std::make_shared<std::atomic<bool>>(false);
    // Woken by the worker when a write has ended.
    std::shared_ptr<CGuiThreadWait> m_WriteEnd = std::make_shared<CGuiThreadWait>();
    std::shared_ptr<std::atomic<std::int64_t>> m_WriteDuration = std::make_shared<std::atomic<std::int64_t>>(0);
    std::unique_ptr<CWriter> m_Writer;
    // The keys of removed rows that a write which failed was to take out of the file: the next
    // write takes them out.
    struct SUnwritten {
        std::mutex lock;
        std::vector<std::uint64_t> keys;
    };
    std::shared_ptr<SUnwritten> m_Unwritten = std::make_shared<SUnwritten>();
};

// The content of "LocalBrowser" for a pane, both directions. Reading takes "CurrentPath" only into
// a pane without a folder of its own (none yet, or made without a start folder), then sends the
// pane to its current folder.
void SerializeFileBrowserLayout(plib::CFastXmlArchive& archive, CFileBrowserDialog& pane);
