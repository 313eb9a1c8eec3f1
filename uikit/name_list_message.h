// CNameListMessage: the one way a message names the items of a list of any length - the entries a
// transfer's start left out, the items a local copy did not copy, the URLs of a command line that
// were not opened. Each line names an entry by its path and its reason, "PATH (REASON)". The
// message shows the first kMostNames lines and counts the rest ("... and 20950 more; the log names
// them all"); a line longer than kLongestLine characters gives way in its path, cut in its middle,
// while the entry's own name (the path's last part) and its reason stay whole: they are what tells
// one entry from another in a tree whose paths all begin alike. Only a reason that is itself longer
// than a line (one that names a deep path) gives way in its middle as well.
// Every line goes whole to the application log (level 3) when it is added, so the log names them
// all. Only what the message shows is kept: a list of 20,000 deep paths costs the memory of 20
// lines, and the window that shows the message lays out at most those.
//
// Threads: its owner's; not locked. The log may be written from any thread.
#pragma once

#include "base/tstring.h"

#include <cstddef>
#include <vector>

class CNameListMessage {
public:
    // The lines a message shows at most, and the characters of one shown line at most.
    static constexpr std::size_t kMostNames = 20;
    static constexpr std::size_t kLongestLine = 400;

    // `logPrefix` begins each log line ("Not transferred: "); it is not translated.
    explicit CNameListMessage(plib::TString logPrefix);

    // Adds the line "PATH (REASON)" (the path's control characters already escaped, the reason
    // translated) and logs it whole.
    void Add(const plib::TString& path, const plib::TString& reason);
    void Clear();
    bool IsEmpty() const { return m_Count == 0; }
    // All lines added, shown or not.
    std::size_t Count() const { return m_Count; }
    // The lines the message shows, as shown (cut in their path where longer than kLongestLine).
    const std::vector<plib::TString>& Shown() const { return m_Shown; }
    // For each shown line, its end that a window must show whole where it cuts the line to its
    // width: the entry's own name and its reason ("d07/ (a loop: ...)"). CProgressDialog::SetText
    // takes them.
    const std::vector<plib::TString>& ShownEnds() const { return m_ShownEnds; }
    // `heading` (translated; "These items were not transferred:"), then each shown line on a line of
    // its own, then the count of the others when there are any; lines end with CR LF. Empty when no
    // line was added.
    plib::TString Text(const plib::TString& heading) const;

private:
    plib::TString m_LogPrefix;
    std::vector<plib::TString> m_Shown;
    std::vector<plib::TString> m_ShownEnds;
    std::size_t m_Count = 0;
};
