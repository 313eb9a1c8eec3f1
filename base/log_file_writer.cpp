// The log file writer: long-form lines with CR LF ends, appended and flushed one at a time.
#include "base/log_file_writer.h"

#include "base/file_utils.h"
#include "base/path_utils.h"

#include "platform/last_error.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace plib {

CFileWriterImpl::~CFileWriterImpl()
{
    CWriteLocalLock lock(m_Mutex);
    CloseLocked();
}

void CFileWriterImpl::CloseLocked()
{
    if (m_Stream) {
        std::fclose(m_Stream);
        m_Stream = nullptr;
    }
    m_Made = false;
}

void CFileWriterImpl::Reopen(const char* mode)
{
    if (!mode)
        mode = "a+t";
    const bool update = std::strchr(mode, '+') != nullptr;

    CWriteLocalLock lock(m_Mutex);
    if (std::strchr(mode, 'w') != nullptr) {
        // Emptied through the writer's own descriptor, and only while the name still names that
        // file and nothing else does: a log the user moved away or linked to keep stays whole.
        if (NamesHeldFileLocked(true)) {
            std::fflush(m_Stream);
            if (::ftruncate(::fileno(m_Stream), 0) != 0)
                SetLastErrorFromErrno();
        }
        return;
    }
    CloseLocked();
    // Never through a link at the log's name: its lines go to no file but this one.
    bool made = false;
    const int fd = OpenOwnFileForWriting(m_Path, (update ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND, 0600, &made);
    if (fd < 0)
        return;
    m_Stream = ::fdopen(fd, update ? "a+" : "a");
    if (!m_Stream) {
        ::close(fd);
        return;
    }
    m_Made = made;
}

bool CFileWriterImpl::NamesHeldFileLocked(bool alone) const
{
    if (!m_Stream || !m_Made)
        return false;
    struct stat held {};
    struct stat named {};
    return ::fstat(::fileno(m_Stream), &held) == 0 && ::lstat(m_Path.ToAnsi().c_str(), &named) == 0
        && S_ISREG(named.st_mode) && named.st_dev == held.st_dev && named.st_ino == held.st_ino
        && (!alone || held.st_nlink == 1);
}

bool CFileWriterImpl::CloseAndDelete()
{
    CWriteLocalLock lock(m_Mutex);
    // The name may have been given to another file since: only this one goes. Another name of it
    // (a hard link) keeps it.
    const bool deleted = NamesHeldFileLocked(false) && ::unlink(m_Path.ToAnsi().c_str()) == 0;
    CloseLocked();
    return deleted;
}

bool CFileWriterImpl::IsOpen() const
{
    CReadLocalLock lock(m_Mutex);
    return m_Stream != nullptr;
}

bool CFileWriterImpl::HoldsFileItMade(std::uint64_t& device, std::uint64_t& inode) const
{
    CReadLocalLock lock(m_Mutex);
    struct stat held {};
    if (!m_Stream || !m_Made || ::fstat(::fileno(m_Stream), &held) != 0)
        return false;
    device = held.st_dev;
    inode = held.st_ino;
    return true;
}

void CFileWriterImpl::WriteLine(const TString& line)
{
    // One CR LF for every line break, whether the text brought "\n" or "\r\n".
    TString text = line;
    text.ReplaceAll(TString(L"\r\n"), TString(L"\n"));
    const std::string bytes = text.ToUtf8();
    std::string out;
    out.reserve(bytes.size() + 8);
    for (char ch : bytes) {
        if (ch == '\n')
            out += '\r';
        out += ch;
    }

    CWriteLocalLock lock(m_Mutex);
    if (!m_Stream)
        return;
    std::fwrite(out.data(), 1, out.size(), m_Stream);
    std::fflush(m_Stream);
}

CLogFileWriter::CLogFileWriter(const TString& path)
    : ILogEntryWriter(0), m_Impl(std::make_shared<CFileWriterImpl>(path))
{
    CreateDirectoryRecursive(GetParentPath(path), 0700);
    m_Impl->Reopen("a+t");
}

void CLogFileWriter::Write(const CLogEntry& entry)
{
    if (!entry.ShortForm) {
        m_Impl->WriteLine(FormatLogEntry(entry));
        return;
    }
    CLogEntry longForm = entry;
    longForm.ShortForm = false;
    m_Impl->WriteLine(FormatLogEntry(longForm));
}

} // namespace plib
