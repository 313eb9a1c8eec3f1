// The log file writer: long-form lines with CR LF ends, appended and flushed one at a time.
#include "base/log_file_writer.h"

#include "base/file_utils.h"
#include "base/path_utils.h"

#include <fcntl.h>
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
}

void CFileWriterImpl::Reopen(const char* mode)
{
    if (!mode)
        mode = "a+t";
    const bool truncate = std::strchr(mode, 'w') != nullptr;
    const bool update = std::strchr(mode, '+') != nullptr;

    CWriteLocalLock lock(m_Mutex);
    CloseLocked();
    int flags = O_CREAT | (update ? O_RDWR : O_WRONLY);
    flags |= truncate ? O_TRUNC : O_APPEND;
    // Never through a link at the log's name: its lines go to no file but this one.
    const int fd = OpenOwnFileForWriting(m_Path, flags, 0600);
    if (fd < 0)
        return;
    m_Stream = ::fdopen(fd, truncate ? (update ? "w+" : "w") : (update ? "a+" : "a"));
    if (!m_Stream)
        ::close(fd);
}

void CFileWriterImpl::CloseAndDelete()
{
    CWriteLocalLock lock(m_Mutex);
    CloseLocked();
    ::unlink(m_Path.ToAnsi().c_str());
}

bool CFileWriterImpl::IsOpen() const
{
    CReadLocalLock lock(m_Mutex);
    return m_Stream != nullptr;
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
