// CConfirmOverwriteDialog: asks what to do when an entry about to be transferred has the name of an
// entry already in the target folder. Against an existing file: "Yes" replaces it, "Resume
// transfer" continues it, "No" skips the entry; against an existing folder: "Yes" merges into it,
// "No" skips the entry with everything inside it. An "Apply selection to all files/folders" box
// lets the answer stand for the later questions of the same kind.
//
// The rename variant (m_RenameQuestion) asks before a rename in a pane replaces an entry of the
// new name: m_FirstEntry is the entry renamed, m_SecondEntry the existing one, both with full paths;
// the title is "Rename", the message asks to replace the file or folder of that name, and there is
// neither "Resume transfer" nor the apply-to-all box. "Yes" replaces, "No" leaves both.
//
// The replacement variant (m_ReplacesOtherKind) asks before a local copy puts an entry in the place
// of an entry of the other kind (a file where a folder of its name is, a folder where a file is): a
// file is never merged into a folder. Against a folder the title is "Confirm folder replacement"
// and the message names the folder and what it holds (m_SecondEntryContents, written by the caller:
// lines that each end with "\r\n"), to be deleted with everything in it. The answer stands for this
// entry alone: there is neither "Resume transfer" nor the apply-to-all box, and m_ApplyToAll is
// always false after the run. "Yes" replaces, "No" leaves both. An upload does not replace a
// server folder: against one (m_SecondEntryOnServer) the title is "Folder on the server" and the
// message says so and what "Yes" does there (the folder stays and the file's transfer fails).
//
// The variant for a resume that cannot be (m_ResumeRefused) asks again after an upload was answered
// "Resume transfer" against a server file that turned out not to be the start of the file uploaded
// (its checksum or compared bytes differ, or it is longer): the title is "Confirm file overwrite",
// the message says that the server's file is not this file's start, and the buttons are "Overwrite"
// (result 1: the server's file is replaced) and "Skip" (result 2: it is kept, nothing is sent). The
// answer stands for this entry alone: there is neither "Resume transfer" nor the apply-to-all box.
//
// The caller writes m_FirstEntry (the source entry, its full path in cFileName) and m_SecondEntry
// (the existing target entry, full path) with how each side holds its times (m_FirstTimeInUtc,
// m_SecondTimeInUtc), runs DoModal, and then reads m_ApplyToAll. One object may
// be run again with other entries: every run builds its texts afresh and starts with the box clear.
// DoModal returns 1 ("Yes"), 2 ("No", Esc, the close box) or 1043 ("Resume transfer"); Enter gives
// the default button's result (IsNoTheDefault). The box is read whichever way the run ends.
//
// Tests: with the test answer provider active, DoModal asks it under the kind "overwrite" (the
// title and the message as texts to match) and shows nothing. The answer is the result, with
// ",all" appended for a ticked box ("1043,all"); no answer (or one that is not 1, 2 or 1043, or
// 1043 where the button is hidden) is "No" with the box clear.
//
// Threads: GUI thread only (a worker asks through the GUI thread). Ownership: Qt parent, or the
// caller's scope.
#pragma once

#include "uikit/profuis_dialog.h"
#include "base/tstring.h"
#include "platform/win_types.h"

#include <optional>

class QCheckBox;
class QLabel;
class QPushButton;

class CConfirmOverwriteDialog : public ProfuisDialogNs::CExtNCW<CExtNcFrameImpl> {
    Q_OBJECT
public:
    enum : UINT {
        TemplateId = 158,
        IdYes = 1,
        IdNo = 2,
        IdMessage = 1015,
        IdIcon = 1016,
        IdApplyToAll = 1037,
        IdResume = 1043,
    };

    explicit CConfirmOverwriteDialog(QWidget* owner = nullptr);
    ~CConfirmOverwriteDialog() override;

    int DoModal();
    BOOL OnInitDialog() override;

    // The texts of one run for the entries set now (untranslated formats go through the language).
    bool IsFolderVariant() const;
    // Whether a file meets a server folder of its name, which an upload does not replace.
    bool IsServerFolderKept() const;
    // Whether "Resume transfer" is offered for the entries set now (CanResume).
    bool IsResumeOffered() const;
    // Whether the apply-to-all box is offered (neither the rename, the replacement nor the
    // resume-refused variant).
    bool IsApplyToAllOffered() const;
    // Whether "No" is the default button (Enter, and the focus when the run starts): where "Yes"
    // deletes a folder, or a file to put a folder in its place (the replacement variant, a rename
    // onto a folder's name or of a folder onto a file's). Elsewhere "Yes" is.
    bool IsNoTheDefault() const;
    // A resume of `source` over `target` can work: both are files and the target is not larger
    // than the source (a larger target is no shorter copy of the source to continue).
    static bool CanResume(const WIN32_FIND_DATAW& source, const WIN32_FIND_DATAW& target);
    plib::TString GetTitleText() const;
    plib::TString GetMessageText() const;
    // "full path\r\n", then for a file "Size: <bytes>\r\n" and, with a non-zero time,
    // "Modified: <time>\r\n", the time shown as a pane of its side shows it (FormatFileDate with
    // `utc`): so a local file and an SFTP server's file are both in local time.
    static plib::TString DescribeEntry(const WIN32_FIND_DATAW& entry, bool utc);
    // What a local folder holds, for m_SecondEntryContents: the number of files and folders below
    // it and their size, then the first few files' paths inside it, one a line.
    static plib::TString DescribeLocalFolder(const plib::TString& folder);
    // A test provider's answer: the result and the box; false when it is no valid answer.
    static bool ParseTestAnswer(const plib::TString& answer, bool resumeOffered, int& result, bool& applyToAll);

    bool m_ApplyToAll = false;
    bool m_RenameQuestion = false;
    bool m_ReplacesOtherKind = false;
    bool m_ResumeRefused = false;
    plib::TString m_SecondEntryContents;
    // The existing entry is on a server (an upload's target): see the replacement variant.
    bool m_SecondEntryOnServer = false;
    WIN32_FIND_DATAW m_FirstEntry;
    WIN32_FIND_DATAW m_SecondEntry;
    // Whether each entry's last-write time is the moment in UTC (a local file's, an SFTP server's)
    // or a date and time as an FTP server printed it (Ftp::ListsTimesInUtc of the entry's side).
    bool m_FirstTimeInUtc = true;
    bool m_SecondTimeInUtc = true;

    struct {
        QLabel* Message = nullptr;
        QLabel* Icon = nullptr;
        QCheckBox* ApplyToAll = nullptr;
        QPushButton* Yes = nullptr;
        QPushButton* No = nullptr;
        QPushButton* Resume = nullptr;
    } UI;

protected:
    void hideEvent(QHideEvent* event) override;

private:
    // Sets the texts, the buttons, the icon and the height of one run.
    void PrepareRun();
};

// The answers that "apply to all" keeps through one run of questions (a paste, a transfer start):
// one for files, one for folders. A kept answer stands only for a pair of the same kind (a file
// against a file, a folder against a folder). A pair of different kinds (a folder where a file of
// its name is, a file where a folder is) is asked about each time, and its answer is kept for
// nothing, so that no answer given for other pairs ever replaces one kind by the other.
// Not shared between threads: the thread that asks keeps it.
class CKeptOverwriteAnswers {
public:
    static bool IsOtherKind(const WIN32_FIND_DATAW& source, const WIN32_FIND_DATAW& target)
    {
        return IsDirectoryEntry(source) != IsDirectoryEntry(target);
    }
    // The answer kept for `source` against `target`; none: ask.
    std::optional<int> Find(const WIN32_FIND_DATAW& source, const WIN32_FIND_DATAW& target) const;
    // After a question about `source` against `target`: keeps `result` for the later pairs of its
    // kind when `applyToAll` was ticked and the pair is of one kind.
    void Keep(const WIN32_FIND_DATAW& source, const WIN32_FIND_DATAW& target, int result, bool applyToAll);
    void Clear();

private:
    std::optional<int> m_File;
    std::optional<int> m_Folder;
};
