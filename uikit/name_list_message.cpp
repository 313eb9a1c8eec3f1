#include "uikit/name_list_message.h"

#include "base/logger.h"
#include "language/translation.h"

#include <algorithm>
#include <utility>

namespace {

// What a cut keeps of a text at least.
constexpr std::size_t kShortestCut = 40;

// `text`, or its start and its end around a "…" in `most` characters.
plib::TString CutInTheMiddle(const plib::TString& text, std::size_t most)
{
    const std::size_t length = static_cast<std::size_t>(text.Length());
    if (length <= most)
        return text;
    const std::size_t kept = most > 0 ? most - 1 : 0;
    const std::size_t head = kept / 2;
    return text.Substr(0, head) + L"\u2026" + text.Substr(length - (kept - head));
}

} // namespace

CNameListMessage::CNameListMessage(plib::TString logPrefix) : m_LogPrefix(std::move(logPrefix)) {}

void CNameListMessage::Add(const plib::TString& path, const plib::TString& reason)
{
    GetApplicationLogger()->Write(3, m_LogPrefix + path + L" (" + reason + L")");
    ++m_Count;
    if (m_Shown.size() >= kMostNames)
        return;
    // The own name is the path's last part, with the "/" that ends a folder's path.
    const int searchEnd = path.Length() > 1 ? path.Length() - 2 : -1;
    int slash = -1;
    for (int i = searchEnd; i >= 0 && slash < 0; --i)
        if (path[static_cast<std::size_t>(i)] == L'/')
            slash = i;
    const std::size_t nameAt = static_cast<std::size_t>(slash + 1);
    const plib::TString own = path.Substr(nameAt);
    plib::TString above = path.Substr(0, nameAt);
    plib::TString shownReason = reason;
    // A reason that itself names a deep path (a moved folder's, that names the folder of the loop)
    // gives way in its middle too, so that the own name, the start and the end of the reason show.
    const auto length = [](const plib::TString& text) { return static_cast<std::size_t>(text.Length()); };
    if (length(own) + length(reason) + 3 > kLongestLine) {
        above = CutInTheMiddle(above, kShortestCut);
        const std::size_t taken = length(own) + length(above) + 3;
        const std::size_t rest = kLongestLine > taken ? kLongestLine - taken : 0;
        shownReason = CutInTheMiddle(reason, std::max(rest, kShortestCut));
    }
    const plib::TString end = own + L" (" + shownReason + L")";
    m_ShownEnds.push_back(end);
    // The folders above the entry give way: their start and the end next to the entry stay.
    const std::size_t room = kLongestLine > length(end) ? kLongestLine - length(end) : 0;
    m_Shown.push_back(CutInTheMiddle(above, std::max(room, std::min(length(above), kShortestCut))) + end);
}

void CNameListMessage::Clear()
{
    m_Shown.clear();
    m_ShownEnds.clear();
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
