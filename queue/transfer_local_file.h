// CTransferLocalFile: the one owner of the local files a download job writes.
//
// A download writes either its target itself (a new file the job makes, or a file of the user's that
// the user chose to continue) or a working file of its own beside the target, which replaces the
// target once the copy is whole. Whatever the route (a first run, a Resume after a pause, a repeat
// after a reconnection, a run after a restart, Cancel, Clear finished, a second run of the client on
// the same list), the job asks this owner before its client creates, empties, continues, renames or
// deletes a local file, and the owner answers by the file's identity, never by its name alone:
//   - it makes files exclusively and never through a link (O_CREAT | O_EXCL | O_NOFOLLOW) and records
//     their device and inode with the mark of the run that made them; the saved list keeps the three;
//   - it opens a file again only while the very file it recorded stands at the name, compares it on
//     the descriptor it opened, and holds that descriptor for the run: the client measures, continues,
//     empties and cuts back that very file (HoldFor), and the time is set on it;
//   - it lets the client continue only a part it made or the file the user chose to continue, and
//     never lets the client empty a file it did not make: a Resume onto a file whose bytes are not the
//     server's first ones goes to a working file, which replaces the file only when whole;
//   - it deletes only a file it made and still finds at its name.
// Any thread; every member is read and written under the object's own mutex.
#pragma once

#include "base/tstring.h"
#include "base/working_entry.h"
#include "transfer/ftp_client_interface.h"

#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

class CTransferLocalFile
{
public:
    // Every owner of this run is known to the others: a file at a row's name may be another row's
    // download.
    CTransferLocalFile();
    ~CTransferLocalFile();
    CTransferLocalFile(const CTransferLocalFile&) = delete;
    CTransferLocalFile& operator=(const CTransferLocalFile&) = delete;

    // What the job holds at its local name.
    enum class EKind : std::uint32_t {
        kNone = 0,        // nothing yet: a file at the name is not the job's
        kMadeTarget = 1,  // the target, made by a run of the job
        kWorking = 2,     // the working file, made by a run of the job
        kChosen = 3,      // the user's own file at the target, which the user chose to continue
    };
    struct SIdentity {
        EKind Kind = EKind::kNone;
        plib::FileIdentity File;
        std::uint64_t Mark = 0;  // the mark of the run that made the file; 0 for the user's file
    };

    // The mark of this run of the client: random, written on every file the run makes (where the file
    // system keeps extended attributes) and into the saved row beside the file's device and inode.
    static std::uint64_t RunMark();

    void SetTarget(const plib::TString& target);
    plib::TString GetTarget() const;

    // The row is queued to continue the file that stands at the target (the user answered "Resume"):
    // that file, as it is now, is the part the user chose. Nothing when no regular file stands there.
    void NoteChosenPart();

    // ---- What a replacing download replaces ----
    // The row is queued to replace what stands at the target now (the user answered "Yes" against
    // it): that file or folder, by its device, inode and time of making (plib::LookAtEntry), is the
    // one the answer was given for, and the only one the job removes or puts its file in place of;
    // another one at the name is kept. Nothing recorded when nothing stands there. One already
    // recorded is kept.
    void NoteReplacedEntry();
    void ForgetReplacedEntry();
    // As the saved row keeps it ("f device inode born" for a file, "d ..." for a folder, in hex;
    // empty for none), and read back.
    std::string DescribeReplacedEntry() const;
    void RestoreReplacedEntry(const std::string& text);
    // A folder that replaces a file of its name: the file goes while it is the one recorded. A free
    // name, or a folder at it (the replacement made by an entry beside), is done already; another
    // file is kept, and the answer says so.
    Ftp::ErrorCode RemoveReplacedFile();

    // ---- Another row's download at the name ----
    // The file at the target, where it is not this row's and another row of this run made it there
    // (two rows of one local name: the later one finds the earlier one's download). It is kept
    // until the user answers for it: TakeOtherRowsFile. None otherwise.
    std::optional<plib::EntryIdentity> FindOtherRowsFile();
    // The user answered for that file: `replace` (Yes) makes it the file this row replaces (see
    // NoteReplacedEntry), else (Resume) the part this row continues. False, and nothing changed,
    // when that very file no longer stands at the target.
    bool TakeOtherRowsFile(const plib::EntryIdentity& file, bool replace);

    // ---- The saved row ----
    // The identity as the row keeps it ("kind device inode mark" in hex; kind 0 for none).
    std::string DescribeIdentity() const;
    // A row read back: its working name (only one the job would give its target counts) and identity.
    // A working name without an identity names nothing the job may take.
    void Restore(const plib::TString& working, const std::string& identity);
    plib::TString GetWorkingPath() const;
    std::optional<SIdentity> GetIdentity() const;

    // ---- Before and while a download writes ----
    // The target before a run of a download that writes it in place: while the job holds a file at the
    // name (one it made, or the one the user chose), only that file may stand there; another one is
    // kept and the run fails naming it. A file the job made that is gone is forgotten (the run makes
    // a new one). A file at the name of a row that holds none fails the same way, as nobody chose it.
    // A row that holds no file (saved before its run's file was known) takes the target that an ended
    // run of the client made and listed there, while that very file stands at the name. Where the
    // file is another row's download (FindOtherRowsFile), the failure says so.
    // The file found is opened once and compared on that descriptor, which the owner holds for the run
    // (HoldFor): the download writes the very file checked, whatever is put at the name meanwhile.
    Ftp::ErrorCode CheckTargetBeforeRun();
    // The client's descriptor of the local file it is about to measure or write at `path`
    // (Ftp::IClient::LocalFileHolder): a duplicate of the one held for that path (the target checked
    // by CheckTargetBeforeRun, or the working file TakeWorkingFile made or found); with `create`, after
    // BeforeCreate allowed a new target where nothing stood, the target made now (exclusively: a file
    // put at the name since is kept, and the download fails naming it) and held. -1 where none is held.
    Ftp::ErrorCode HoldFor(const plib::TString& path, bool create, int& fd);
    // After a run's download: whether the file held is still the one at its name. A failure in the
    // owner's words where another file stands there now (the download's bytes went to the file held,
    // never to that one); success where none is held.
    Ftp::ErrorCode CheckHeldFileInPlace() const;
    // The length of the file held for `path`; nothing where none is held for it.
    std::optional<std::uint64_t> GetHeldFileLength(const plib::TString& path) const;
    // Sets the modification time of the file held for `path` on its descriptor, else of the file the
    // job recorded while that very file stands at the name. False where neither is (nothing is set).
    bool SetFileTime(const plib::TString& path, const timespec& time) const;
    // Ends the hold (the run is over).
    void ReleaseHeldFile();
    // The client is about to create or empty `local` for the server's first byte. The target may be
    // made anew where nothing stands, or emptied when it is the file the job made; the file the user
    // chose is not emptied: `toWorking` is set, and the download goes to a working file instead.
    // Anything else is refused with its reason. A working file is known already.
    Ftp::ErrorCode BeforeCreate(const plib::TString& local, bool& toWorking);
    // The client made the target (after BeforeCreate allowed it): its identity is taken.
    void NoteCreatedTarget();
    // The working file of a replacing download: the one the row names while the very file recorded
    // stands at its name, else a new one made under a free name (the user's files at the working
    // names are left alone); `made` when this call made it. A failure with its reason.
    Ftp::ErrorCode TakeWorkingFile(plib::TString& working, bool& made);
    // The whole working file moved over the target (keeping the mode of the file it replaces), while
    // it is still the file made, and only in place of the file or folder the row replaces (see
    // NoteReplacedEntry) or onto a free name: another file or folder at the target is kept, and the
    // answer says so. A folder is moved aside, the file takes its name, and the folder goes last
    // (where it cannot go whole, `kept` names where the rest stays and why). A failure leaves both
    // as they are.
    Ftp::ErrorCode PutWorkingFileInPlace(const plib::TString& working, plib::TString& kept);
    // Removes the working file when it is the one the job made and still finds at its name; true then.
    bool RemoveWorkingFile(const plib::TString& working);
    // Removes the target the job made when it still finds it at the name (a cancelled fresh download).
    // False when there was none of the job's; `other` when another file stands at the name.
    bool RemoveMadeTarget(bool& other);
    // Whether the file at `path` is the file `identity` recorded (device, inode, a regular file of this
    // user; for a file the client made also a single name and, where the file system keeps it, the
    // run's mark).
    static bool IsRecordedFileAt(const std::string& path, const SIdentity& identity);
    // The same on a descriptor of the file.
    static bool IsRecordedFile(int fd, const SIdentity& identity);

    // ---- Working files that no row names ----
    // Every working file a run makes is listed, before its first byte, in the data folder's
    // "TransferFiles/<mark>.list" of that run, which the run holds locked while it lives: a run killed
    // before its list was saved leaves the working file, and the file that names it. A start calls
    // this once the saved list is read, with the identities its rows hold: the working files listed
    // by runs that have ended, that still stand at their names as the very files made there, and that
    // no row names, are removed; those a row names go on this run's list. Files of a run that still
    // lives (another window) are left alone, and so is anything else at those names. The number
    // removed. Any thread.
    static std::size_t RemoveUnnamedWorkingFiles(const std::vector<SIdentity>& named);

    // ---- Rows that a run completed ----
    // Two runs of the client on one settings folder may hold one row of the saved list: one runs it,
    // the other waits. The run that completes a row lists it on its list ("TransferFiles/<mark>.list")
    // before it lets the row's lock go: the row's key in the saved list, its proof, its bytes, and
    // for a download the identity of the file at its target. The other run reads the lists of every
    // run (living or ended) when it takes the row's lock, and learns from them that the row is done.
    struct SCompletedRow {
        std::uint64_t RecordId = 0;
        std::int32_t Proof = 0;           // as the row's status says it (CTransferStatus::EProof)
        std::uint64_t Bytes = 0;
        std::optional<SIdentity> File;    // a download's file at its target
    };
    static void NoteCompletedRow(const SCompletedRow& row, const plib::TString& target);
    // The last completion of the row with the key `recordId` that a run listed; none when no run did.
    // Each list is read once up to its end; later calls read only what was added since.
    static std::optional<SCompletedRow> FindCompletedRow(std::uint64_t recordId);
    // The row was completed by another run, which made or continued the file `file` at the target: it
    // is this row's file from now on (a Cancel leaves a complete row's file alone).
    void TakeCompletedFile(const SIdentity& file);

private:
    Ftp::ErrorCode OtherFileAt(const plib::TString& path) const;
    // CheckTargetBeforeRun without the look at the other rows (under the owner's lock).
    Ftp::ErrorCode CheckTargetBeforeRunLocked();
    // Whether `found` (the entry at a name) is the entry the row replaces.
    bool IsReplacedEntry(const std::optional<plib::EntryIdentity>& found) const;
    Ftp::ErrorCode PutInPlaceOfFolder(const std::string& working, const std::string& target, plib::TString& kept);
    // The target an ended run made at `target` and listed, while it stands there as made.
    static std::optional<SIdentity> FindMadeByEndedRun(const std::string& target);
    void NoteCreatedTargetLocked();
    void HoldLocked(const plib::TString& path, int fd);
    void ReleaseHeldLocked();

    mutable std::mutex m_Mutex;
    plib::TString m_Target;
    plib::TString m_WorkingPath;
    std::optional<SIdentity> m_Identity;
    std::optional<plib::EntryIdentity> m_Replaced;
    // The client is about to make the target: NoteCreatedTarget takes its identity.
    bool m_IdentifyCreated = false;
    // The descriptor of the file the run checked and writes, and the name it was checked at.
    int m_HeldFd = -1;
    plib::TString m_HeldPath;
};
