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
#pragma once

#include "base/logger.h"
#include "base/sync.h"
#include "base/tstring.h"

#include <cstdio>
#include <memory>

namespace plib {

// The open file shared by the copies of one CLogFileWriter.
class CFileWriterImpl : public IPrivateImpl {
public:
    explicit CFileWriterImpl(const TString& path) : m_Path(path) {}
    ~CFileWriterImpl() override;

    // Closes the stream and opens the path again in `mode` ("a+t" when null): "a" appends, "w"
    // empties the file first; "+" adds reading; "t" and "b" change nothing (line ends are always
    // written as CR LF). Creates the file with mode 0600 when it is missing.
    void Reopen(const char* mode = nullptr);
    // Closes the stream and deletes the file; later entries are not written.
    void CloseAndDelete();
    // Writes one formatted line and flushes it; nothing when the stream is closed.
    void WriteLine(const TString& line);
    bool IsOpen() const;
    const TString& GetPath() const { return m_Path; }

private:
    void CloseLocked();

    TString m_Path;
    std::FILE* m_Stream = nullptr;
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
    void CloseAndDelete() { m_Impl->CloseAndDelete(); }
    bool IsOpen() const { return m_Impl->IsOpen(); }
    const TString& GetPath() const { return m_Impl->GetPath(); }

private:
    std::shared_ptr<CFileWriterImpl> m_Impl;
};

} // namespace plib
