// plib::CLogFileWriter: appends log entries to a text file, one line each.
//
// Each entry becomes the long line form of FormatLogEntry (base/logger.h), in UTF-8. Every line
// ends with CR LF, and a line break inside a message ("\n" or "\r\n") becomes one CR LF too, so
// a message of 'a', CR LF, 'b' gives the line 'a' and the line 'b', each ended by one CR LF.
// The file is created with mode 0600 (its folder, when missing, with 0700) and opened for
// appending without any exclusive lock, so another program may read it live; every line is
// written whole and flushed under the writer's lock, so lines from several threads or several
// writers on one file never interleave.
//
// A file that cannot be opened or written loses its lines silently: there is nowhere to report.
//
// A writer empties or deletes only a file that its own open made and that it still holds, while its
// name still names it: a file that was there before (appended to), whatever stands at the name when
// the open was refused (a link, a FIFO, a device such as /dev/null) or was put there since, and a
// log moved away or hard-linked to another name, is never emptied or deleted.
#pragma once

#include "base/logger.h"
#include "base/sync.h"
#include "base/tstring.h"

#include <cstdint>
#include <cstdio>
#include <memory>

namespace plib {

// The open file shared by the copies of one CLogFileWriter.
class CFileWriterImpl : public IPrivateImpl {
public:
    explicit CFileWriterImpl(const TString& path) : m_Path(path) {}
    ~CFileWriterImpl() override;

    // Closes the stream and opens the path again in `mode` ("a+t" when null) for appending; "+"
    // adds reading; "t" and "b" change nothing (line ends are always written as CR LF). Creates
    // the file with mode 0600 when it is missing. A mode with "w" instead empties the file the
    // writer holds, through its own descriptor, when the writer made that file, the path still
    // names it and no other name does (a log the user moved away or hard-linked to keep it stays
    // whole); otherwise nothing.
    void Reopen(const char* mode = nullptr);
    // Closes the stream; deletes the file when the writer made the file it held and the path
    // still names that very file. True when the file was deleted. Later entries are not written.
    bool CloseAndDelete();
    // Writes one formatted line and flushes it; nothing when the stream is closed.
    void WriteLine(const TString& line);
    bool IsOpen() const;
    // True when the writer holds a file that its own open made; `device` and `inode` then name it.
    bool HoldsFileItMade(std::uint64_t& device, std::uint64_t& inode) const;
    const TString& GetPath() const { return m_Path; }

private:
    void CloseLocked();
    // The writer holds a file its own open made and the path names that file (and no other name
    // does, with `alone`); the lock is held.
    bool NamesHeldFileLocked(bool alone) const;

    TString m_Path;
    std::FILE* m_Stream = nullptr;
    bool m_Made = false;   // the open that gave m_Stream made the file
    CDualMutex m_Mutex;
};

class CLogFileWriter : public ILogEntryWriter {
public:
    // Creates the file's folder (0700) and opens the file for appending ("a+t").
    explicit CLogFileWriter(const TString& path);
    // Copies share the open file.
    CLogFileWriter(const CLogFileWriter&) = default;

    // Minimum level 0: every entry is written, in the long form.
    void Write(const CLogEntry& entry) override;
    // Writes a line already formatted (the log window's connection logs use the short form), with
    // its line breaks made CR LF like every other line.
    void WriteLine(const TString& line) { m_Impl->WriteLine(line); }

    // See CFileWriterImpl. Clear() reopens with "wt", which empties the file (a connection's log
    // is cleared this way).
    void Reopen(const char* mode = nullptr) { m_Impl->Reopen(mode); }
    void Clear() { m_Impl->Reopen("wt"); }
    bool CloseAndDelete() { return m_Impl->CloseAndDelete(); }
    bool IsOpen() const { return m_Impl->IsOpen(); }
    bool HoldsFileItMade(std::uint64_t& device, std::uint64_t& inode) const
    {
        return m_Impl->HoldsFileItMade(device, inode);
    }
    const TString& GetPath() const { return m_Impl->GetPath(); }

private:
    std::shared_ptr<CFileWriterImpl> m_Impl;
};

} // namespace plib
