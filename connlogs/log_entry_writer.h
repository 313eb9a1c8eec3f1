// CLogEntryWriter: the writer that a watched connection's logger holds. It hands every entry of
// level 3 (LOGIC) and above to the log window's callback and then to the connection's log file.
//
// Ownership: the client's logger holds the writer; the writer holds its file writer, so the file
// stays open exactly as long as the client exists. While the writer has a file, that file is in the
// process-wide set of open log files (log_file_set.h), so the clean-up never deletes it.
//
// Threads: Write runs on whichever thread logs to the client's logger. Every member takes the
// writer's own lock, so the window's teardown (SetCallback with an empty function) returns only
// once no callback runs any more, and clearing or deleting the file never cuts a line.
#pragma once

#include "base/log_file_writer.h"
#include "base/logger.h"
#include "base/sync.h"
#include "base/tstring.h"

#include <functional>
#include <memory>

class CLogEntryWriter : public plib::ILogEntryWriter {
public:
    using Callback = std::function<void(const plib::CLogEntry&)>;

    static constexpr std::int32_t kMinimumLevel = plib::LogLogic;

    // No callback and no file.
    CLogEntryWriter();
    // Closes the file and takes it out of the set of open log files.
    ~CLogEntryWriter() override;
    CLogEntryWriter(const CLogEntryWriter&) = delete;
    CLogEntryWriter& operator=(const CLogEntryWriter&) = delete;

    // Opens `path` for appending (creating the file 0600 and its folder 0700 when missing) as the
    // writer's file, replacing a previous one. A path that cannot be opened leaves a file writer
    // without a file: entries then reach only the callback.
    void OpenFile(const plib::TString& path);
    // The file writer; empty before OpenFile.
    std::shared_ptr<plib::CLogFileWriter> GetFileWriter() const;

    // Sets the window's callback; an empty function takes it out. Waits for a callback that runs.
    void SetCallback(Callback callback);

    // With a callback: the entry switched to the short form goes to the callback, then to the file
    // in that form. Without one (the window has let go): the entry goes to the file in the long
    // form.
    void Write(const plib::CLogEntry& entry) override;

    // Empties the file (reopened with "wt"); nothing without a file.
    void ClearFile();
    // Closes and deletes the file and takes it out of the set; later entries reach no file.
    void CloseAndDeleteFile();

private:
    void ReleaseFileLocked();

    Callback m_Callback;
    std::shared_ptr<plib::CLogFileWriter> m_FileWriter;
    bool m_FileInSet = false;
    plib::CDualMutex m_Lock;
};
