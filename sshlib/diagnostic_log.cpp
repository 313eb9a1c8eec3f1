// DiagnosticLog of the no-CRT layer (see diagnostic_log.h).
#include "sshlib/diagnostic_log.h"

void DiagnosticLog::Clear()
{
    m_info.Clear();
    m_warnings.Clear();
    m_errors.Clear();
}

// A log that has already failed drops the message. A message whose own allocation failed is not
// stored; its af_ becomes the log's. Otherwise the list's af_ after PushBack is copied, so a
// failed push also fails the log.
void DiagnosticLog::Add(NoCrtVector<NoCrtString>& list, const NoCrtString& message)
{
    if (af_)
        return;
    if (message.af_) {
        af_ = message.af_;
        return;
    }
    list.PushBack(message);
    af_ = list.af_;
}

// Each entry is emitted as separator, prefix, message, with the separator only before the second
// and later entries: two errors "a" and "b" with ", " give "[Error] a, [Error] b". The first
// failed Append sets af_ and returns an empty string.
NoCrtString DiagnosticLog::KindText(NoCrtVector<NoCrtString>& list, const char* prefix, const char* separator)
{
    NoCrtString out;
    if (af_)
        return out;
    for (uint32_t i = 0; i < list.Size(); ++i) {
        uint32_t failed = 0;
        if (out.length() > 0)
            failed = out.Append(separator);
        if (!failed)
            failed = out.Append(prefix);
        if (!failed)
            failed = out.Append(list[i]);
        if (failed) {
            af_ = failed;
            return NoCrtString();
        }
    }
    return out;
}

NoCrtString DiagnosticLog::ErrorText(const char* separator) { return KindText(m_errors, "[Error] ", separator); }
NoCrtString DiagnosticLog::WarningText(const char* separator) { return KindText(m_warnings, "[Warning] ", separator); }
NoCrtString DiagnosticLog::InfoText(const char* separator) { return KindText(m_info, "[Info] ", separator); }

NoCrtString DiagnosticLog::AllText(const char* separator)
{
    NoCrtString out;
    if (af_)
        return out;
    // Each of these calls may set af_ itself, so the check below runs before every Append. It
    // catches both a log that failed inside a call and a part carrying its own af_.
    NoCrtString parts[3] = {ErrorText(separator), WarningText(separator), InfoText(separator)};
    for (const NoCrtString& part : parts) {
        if (af_ || part.af_) {
            if (!af_)
                af_ = part.af_;
            return NoCrtString();
        }
        if (uint32_t failed = out.Append(part)) {
            af_ = failed;
            return NoCrtString();
        }
    }
    return out;
}
