// The lock of a transfer row between runs of the client.
#include "queue/transfer_row_lock.h"

#include "base/data_folder.h"
#include "base/file_utils.h"
#include "base/logger.h"
#include "base/xml_document.h"
#include "queue/file_transfer.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <mutex>
#include <unordered_map>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The lock files that locks of this run hold, by path, with their owners.
std::mutex g_HeldLock;
std::unordered_map<std::string, const void*> g_Held;

}  // namespace

std::string CTransferRowLock::KeyOf(const CFileTransfer& job)
{
    if (!job.IsUpload()) return "D\n" + job.GetTargetPath().ToUtf8();
    const CRegisteredFtpServer& server = job.GetServer();
    return "U\n" + server.Type.ToUtf8() + "\n" + server.Address.ToUtf8() + "\n" + server.UserName.ToUtf8() + "\n" +
           job.GetTargetPath().ToUtf8();
}

plib::TString CTransferRowLock::PathOf(const std::string& key)
{
    // FNV-1a, 64 bits: a name of fixed length for a key of any length.
    std::uint64_t digest = 0xcbf29ce484222325ull;
    for (const unsigned char byte : key) {
        digest ^= byte;
        digest *= 0x100000001b3ull;
    }
    char name[32];
    std::snprintf(name, sizeof name, "%016" PRIx64 ".lock", digest);
    return plib::GetDataFolder() + L"TransferLocks/" + plib::TString::FromUtf8(name);
}

bool CTransferRowLock::TryTake(const std::string& key, bool* busy, plib::TString* why)
{
    if (busy) *busy = false;
    if (why) *why = plib::TString();
    if (m_Fd >= 0) return true;
    const plib::TString path = PathOf(key);
    plib::CreateDirectoryRecursive(plib::GetDataFolder() + L"TransferLocks", 0700);
    const std::string local = path.ToUtf8();
    // A holder that lets go removes the file: a lock taken on a file that no longer stands at the
    // name holds nothing, and the name is tried again.
    for (int attempt = 0; attempt < 10; ++attempt) {
        const int fd = plib::OpenOwnFileForWriting(path, O_RDWR | O_CREAT, 0600);
        if (fd < 0) {
            const int error = errno;
            const plib::TString reason = plib::GetOwnFileErrorText();
            plib::LogOncePerState(path, "rowlock:" + std::to_string(error), 2,
                                  plib::TString(L"The lock file ") + path + L" cannot be opened (" + reason +
                                      L"); the transfer does not run");
            if (why) *why = reason;
            return false;
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int error = errno;
            ::close(fd);
            if (error == EINTR) continue;
            if (busy) *busy = error == EWOULDBLOCK;
            if (why && error != EWOULDBLOCK) *why = plib::GetErrorText(error);
            return false;
        }
        struct stat held {}, named {};
        if (::fstat(fd, &held) == 0 && ::lstat(local.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
            held.st_ino == named.st_ino) {
            m_Fd = fd;
            m_Path = local;
            std::lock_guard<std::mutex> registry(g_HeldLock);
            g_Held[m_Path] = m_Owner;
            return true;
        }
        ::close(fd);
    }
    // Each try found the file gone under it: holders come and go at this name right now.
    if (busy) *busy = true;
    return false;
}

void CTransferRowLock::Release()
{
    if (m_Fd < 0) return;
    // Removed while it is held, so that nobody takes the lock of a file that is going.
    ::unlink(m_Path.c_str());
    ::close(m_Fd);
    m_Fd = -1;
    {
        std::lock_guard<std::mutex> registry(g_HeldLock);
        g_Held.erase(m_Path);
    }
    m_Path.clear();
}

bool CTransferRowLock::IsHeldFor(const std::string& key, const void* owner)
{
    const std::string path = PathOf(key).ToUtf8();
    std::lock_guard<std::mutex> registry(g_HeldLock);
    const auto found = g_Held.find(path);
    return found != g_Held.end() && found->second == owner;
}

bool CTransferRowLock::IsTakenElsewhere(const std::string& key)
{
    CTransferRowLock probe;
    bool busy = false;
    probe.TryTake(key, &busy);
    return busy;
}
