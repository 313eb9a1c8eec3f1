// The lock that keeps a transfer row running in one run of the client at a time.
//
// Two runs of the client on one settings folder (two log-ins of the user) read one saved transfer
// list, so both may hold the same row. A run holds a row's lock while a run of its job is under way;
// the lock is an flock(2) on a file of the data folder named after what the row writes (a download's
// local target, an upload's server and remote target), so the other run sees it whatever its runtime
// folder, and two rows that write one target exclude each other too. The lock file is removed when
// its holder lets it go; a run killed with -9 leaves an empty file that holds no lock. A row whose
// lock file cannot be made (a file of the user's at "TransferLocks", a folder at the lock's name, a
// full disk) does not run: no run could then tell whether another runs it.
#pragma once

#include "base/tstring.h"

#include <string>

class CFileTransfer;

class CTransferRowLock
{
public:
    CTransferRowLock() = default;
    ~CTransferRowLock() { Release(); }
    CTransferRowLock(const CTransferRowLock&) = delete;
    CTransferRowLock& operator=(const CTransferRowLock&) = delete;

    // What a row writes, as the lock names it: "D", the local target path (a download), or "U", the
    // server's protocol, address and user and the remote target path (an upload).
    static std::string KeyOf(const CFileTransfer& job);
    // The lock file of `key`: the data folder's "TransferLocks/" and a digest of the key.
    static plib::TString PathOf(const std::string& key);

    // Takes the lock of `key` without waiting. True when this object holds it now (also when it
    // already did). False when another holder has it (`busy`), or when the lock file cannot be made
    // (not busy; `why`, when given, gets the reason, and the log says it once for each
    // reason): the row must then not run.
    bool TryTake(const std::string& key, bool* busy = nullptr, plib::TString* why = nullptr);
    // Lets the lock go and removes its file. Nothing when none is held.
    void Release();
    bool IsHeld() const { return m_Fd >= 0; }

    // Whether another holder (another run, or another row of this run) has the lock of `key` now.
    static bool IsTakenElsewhere(const std::string& key);
    // What holds the lock on whose behalf (the row's window): a row that finds the lock taken by a
    // lock of this run with its own owner waits for a row of its own window, not for another run.
    void SetOwner(const void* owner) { m_Owner = owner; }
    // Whether a lock of this run holds `key` now for `owner`.
    static bool IsHeldFor(const std::string& key, const void* owner);

private:
    int m_Fd = -1;
    std::string m_Path;
    const void* m_Owner = nullptr;
};
