#include "uikit/name_list_message.h"

#include "base/logger.h"
#include "language/translation.h"

#include <utility>

CNameListMessage::CNameListMessage(plib::TString logPrefix) : m_LogPrefix(std::move(logPrefix)) {}

void CNameListMessage::Add(const plib::TString& line)
{
    GetApplicationLogger()->Write(3, m_LogPrefix + line);
    ++m_Count;
    if (m_Shown.size() >= kMostNames)
        return;
    const std::size_t length = static_cast<std::size_t>(line.Length());
    if (length <= kLongestLine) {
        m_Shown.push_back(line);
        return;
    }
    // The start of a path and its end (the name and the reason) are what tell it apart.
    const std::size_t head = (kLongestLine - 1) / 2;
    const std::size_t tail = kLongestLine - 1 - head;
    m_Shown.push_back(line.Substr(0, head) + L"\u2026" + line.Substr(length - tail));
}

void CNameListMessage::Clear()
{
    m_Shown.clear();
    m_Count = 0;
}

plib::TString CNameListMessage::Text(const plib::TString& heading) const
{
    if (m_Count == 0)
        return plib::TString();
    plib::TString text = heading;
    for (const plib::TString& line : m_Shown)
        text += L"\r\n" + line;
    if (m_Count > m_Shown.size())
        text += L"\r\n" + TrFormat(L"\u2026 and %d more; the log names them all", static_cast<unsigned long long>(m_Count - m_Shown.size()));
    return text;
}
