/*
 * Routes log entries to a window callback and to a log file under one lock. While the writer holds
 * its file open, the file stays registered in the process-wide open-file set, so the old-log
 * clean-up skips it.
 */
#include "connlogs/log_entry_writer.h"

#include "connlogs/log_file_set.h"
#include "connlogs/made_log_files.h"

CLogEntryWriter::CLogEntryWriter()
    : plib::ILogEntryWriter(kMinimumLevel)
{
}

CLogEntryWriter::~CLogEntryWriter()
{
    plib::CWriteLocalLock lock(m_Lock);
    ReleaseFileLocked();
}

void CLogEntryWriter::ReleaseFileLocked()
{
    // Only a file that was added to the set is removed, so each Add gets exactly one Remove.
    if (m_FileInSet) RemoveOpenLogFile(m_FileWriter->GetPath());
    m_FileInSet = false;
}

void CLogEntryWriter::OpenFile(const plib::TString& path)
{
    // The new file writer is built and recorded before the lock is taken, so opening the file does
    // not hold up Write.
    auto fileWriter = std::make_shared<plib::CLogFileWriter>(path);
    // Only a file recorded as made here is ever taken by the clean-up of old logs.
    RecordMadeLogFile(*fileWriter);
    plib::CWriteLocalLock lock(m_Lock);
    ReleaseFileLocked();
    m_FileWriter = std::move(fileWriter);
    // A path that failed to open never enters the set.
    if (m_FileWriter->IsOpen()) {
        AddOpenLogFile(path);
        m_FileInSet = true;
    }
}

std::shared_ptr<plib::CLogFileWriter> CLogEntryWriter::GetFileWriter() const
{
    plib::CReadLocalLock lock(m_Lock);
    return m_FileWriter;
}

void CLogEntryWriter::SetCallback(Callback callback)
{
    plib::CWriteLocalLock lock(m_Lock);
    m_Callback = std::move(callback);
}

void CLogEntryWriter::Write(const plib::CLogEntry& entry)
{
    plib::CWriteLocalLock lock(m_Lock);
    if (!m_Callback) {
        if (m_FileWriter) m_FileWriter->Write(entry);
        return;
    }
    plib::CLogEntry shortEntry = entry;
    shortEntry.ShortForm = true;
    m_Callback(shortEntry);
    if (m_FileWriter) m_FileWriter->WriteLine(FormatLogEntry(shortEntry));
}

void CLogEntryWriter::ClearFile()
{
    plib::CWriteLocalLock lock(m_Lock);
    if (m_FileWriter) m_FileWriter->Clear();
}

void CLogEntryWriter::CloseAndDeleteFile()
{
    plib::CWriteLocalLock lock(m_Lock);
    if (!m_FileWriter) return;
    ReleaseFileLocked();
    m_FileWriter->CloseAndDelete();
}
