// DiagnosticLog: the error, warning and info messages through which the no-CRT layer (random numbers,
// protected blocks) reports failures without exceptions. A log whose own allocation failed (af_ set)
// drops further messages and yields empty texts.
#pragma once

#include "sshlib/NoCrtString.h"
#include "sshlib/NoCrtVector.h"

class DiagnosticLog
{
public:
    uint32_t af_ = 0;

    DiagnosticLog() = default;
    DiagnosticLog(const DiagnosticLog&) = delete;
    DiagnosticLog& operator=(const DiagnosticLog&) = delete;

    void Clear();
    void AddError(const NoCrtString& message) { Add(m_errors, message); }
    void AddWarning(const NoCrtString& message) { Add(m_warnings, message); }
    void AddInfo(const NoCrtString& message) { Add(m_info, message); }

    const NoCrtVector<NoCrtString>& Errors() const { return m_errors; }
    const NoCrtVector<NoCrtString>& Warnings() const { return m_warnings; }
    const NoCrtVector<NoCrtString>& Infos() const { return m_info; }

    // Each list as text: "[Error] ", "[Warning] ", "[Info] " before each message, the separator between.
    NoCrtString ErrorText(const char* separator);
    NoCrtString WarningText(const char* separator);
    NoCrtString InfoText(const char* separator);
    // Errors, then warnings, then info, joined with nothing between the three parts; empty when failed.
    NoCrtString AllText(const char* separator);

private:
    void Add(NoCrtVector<NoCrtString>& list, const NoCrtString& message);
    NoCrtString KindText(NoCrtVector<NoCrtString>& list, const char* prefix, const char* separator);

    NoCrtVector<NoCrtString> m_info;
    NoCrtVector<NoCrtString> m_warnings;
    NoCrtVector<NoCrtString> m_errors;
};
