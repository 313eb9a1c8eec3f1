// The updater's own entries for the time of a run: the feed files of a check and the download
// folder of an installation run. They live in the updater's private temporary folder
// (GetUpdaterTempFolder), each named kUpdaterTempPrefix + a random part (mkstemp, mkdtemp), and the
// process that made it holds an flock on it for as long as it uses it. A run that was killed (-9,
// a power cut) leaves its entries behind, and so does a run whose installers ran (they stay where
// they were downloaded). RemoveUpdaterLeftovers, called by the next updater, deletes them: the
// entries of the private temporary folder, of the calling user, that are a regular file or a real
// folder (never a link, never followed) and that no process holds. What an entry is called never
// makes it the updater's: the user's temporary folder ($TMPDIR) is never looked at, whatever its
// entries are named.
//
// Where the private temporary folder cannot be had (a link or another user's folder at its path),
// entries are made in the temporary folder (GetTempFolder) instead, and the log says so; such an
// entry is deleted by the run that made it, never by a later one.
#pragma once

#include "base/tstring.h"

// The name prefix of the updater's temporary entries.
constexpr const wchar_t* kUpdaterTempPrefix = L"corvane-update-";

// The name of the updater's private folder in the runtime folder (base/runtime_folder.h), which
// holds the private copies of the updater and its temporary folder.
constexpr const wchar_t* kUpdaterPrivateFolderName = L"skylift";

// The updater's private folder: the runtime folder + kUpdaterPrivateFolderName + "/", created 0700
// and used only when it is a real folder of the calling user that nobody else may use
// (MakePrivateFolder: a link there is refused, never followed). Empty when it cannot be had
// (logged at level 4 with the reason).
plib::TString GetUpdaterPrivateRoot();

// The updater's private temporary folder: GetUpdaterPrivateRoot() + "temp/", with the same rules.
// Empty when it cannot be had (logged).
plib::TString GetUpdaterTempFolder();

// A held entry: the descriptor that holds its flock, closed (and so released) with the object.
class CUpdaterTempHold {
public:
    CUpdaterTempHold() = default;
    explicit CUpdaterTempHold(int fd) : m_Fd(fd) {}
    ~CUpdaterTempHold() { Release(); }
    CUpdaterTempHold(CUpdaterTempHold&& other) noexcept : m_Fd(other.m_Fd) { other.m_Fd = -1; }
    CUpdaterTempHold& operator=(CUpdaterTempHold&& other) noexcept;
    CUpdaterTempHold(const CUpdaterTempHold&) = delete;
    CUpdaterTempHold& operator=(const CUpdaterTempHold&) = delete;

    void Release();

private:
    int m_Fd = -1;
};

// A new empty file (0600) kUpdaterTempPrefix + `kind` + "-XXXXXX" in the private temporary folder
// (see above), held by `hold`; its path, or empty (last error set) when it could not be made.
plib::TString MakeUpdaterTempFile(const plib::TString& kind, CUpdaterTempHold& hold);
// A new folder (0700) kUpdaterTempPrefix + "XXXXXX" in the private temporary folder (see above),
// held by `hold`; its path with a trailing '/', or empty (last error set).
plib::TString MakeUpdaterTempFolder(CUpdaterTempHold& hold);

// Deletes the leftovers described above; the number of entries deleted. Failures are logged.
int RemoveUpdaterLeftovers();
