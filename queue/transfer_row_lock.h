// The lock that keeps a transfer row running in one run of the client at a time.
//
// Two runs of the client on one settings folder (two log-ins of the user) read one saved transfer
// list, so both may hold the same row. A run holds a row's lock while a run of its job is under way;
// the lock is an flock(2) on a file of the data folder named after what the row writes (a download's
// local target, an upload's server and remote target), so the other run sees it whatever its runtime
// folder, and two rows that write one target exclude each other too. The lock file is removed when
// its holder lets it go; a run killed with -9 leaves an empty file that holds no lock.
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
    // (not busy: the row then runs without a lock, as it did before there was one; logged).
    bool TryTake(const std::string& key, bool* busy = nullptr);
    // Lets the lock go and removes its file. Nothing when none is held.
    void Release();
    bool IsHeld() const { return m_Fd >= 0; }

    // Whether another holder (another run, or another row of this run) has the lock of `key` now.
    static bool IsTakenElsewhere(const std::string& key);

private:
    int m_Fd = -1;
    std::string m_Path;
};
