// The updater's own entries in the temporary folder (GetTempFolder): the feed files of a check and
// the download folder of an installation run. Each is named kUpdaterTempPrefix + a random part
// (mkstemp, mkdtemp), and the process that made it holds an flock on it for as long as it uses
// it. A run that was killed (-9, a power cut) leaves its entries behind, and so does a run whose
// installers ran (they stay where they were downloaded). RemoveUpdaterLeftovers, called by the next
// updater, deletes them: only entries of that prefix, of the calling user, that are a regular file or
// a real folder (never a link, never followed) and that no process holds. Anything else in the
// temporary folder is never looked at.
#pragma once

#include "base/tstring.h"

// The name prefix of the updater's temporary entries.
constexpr const wchar_t* kUpdaterTempPrefix = L"corvane-update-";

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

// A new empty file (0600) kUpdaterTempPrefix + `kind` + "-XXXXXX" in the temporary folder, held by
// `hold`; its path, or empty (last error set) when it could not be made.
plib::TString MakeUpdaterTempFile(const plib::TString& kind, CUpdaterTempHold& hold);
// A new folder (0700) kUpdaterTempPrefix + "XXXXXX" in the temporary folder, held by `hold`; its
// path with a trailing '/', or empty (last error set).
plib::TString MakeUpdaterTempFolder(CUpdaterTempHold& hold);

// Deletes the leftovers described above; the number of entries deleted. Failures are logged.
int RemoveUpdaterLeftovers();
