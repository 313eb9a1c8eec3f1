/*
 * Decides, for each folder a walk has just listed, whether to enter it, and keeps the walk's
 * counts and the identities of the folders on its current path. Reset starts a walk and takes the
 * test bounds when they are nonzero. BoundReason is asked before listing, and LoopReason after
 * listing. LoopReason counts the folder, derives its identity and checks depth, path length and
 * repeats against the entered identities that Enter and Leave maintain.
 */
#include "panes/folder_loop_guard.h"

#include "base/path_utils.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>

namespace {

// A local folder's device and inode; empty when it cannot be looked at.
std::string LocalFolderIdentity(const plib::TString& path)
{
    struct stat info {};
    // lstat identifies a link itself, not its target; a failed call gives an empty identity, which
    // never counts as a repeat.
    if (::lstat(path.ToAnsi().c_str(), &info) != 0)
        return std::string();
    return std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
}

// A server folder's listing: names, kinds, sizes and times.
std::string ListingIdentity(const std::vector<WIN32_FIND_DATAW>& entries)
{
    std::string text;
    for (const WIN32_FIND_DATAW& entry : entries) {
        text += plib::GetFileNameFromPath(plib::TString(entry.cFileName)).ToUtf8();
        // A file name cannot hold a NUL, so it marks where the name ends and the numbers begin.
        text += '\0';
        text += std::to_string(entry.dwFileAttributes) + ":" + std::to_string(GetFindDataSize(entry)) + ":" +
                std::to_string(FileTimeToUInt64(entry.ftLastWriteTime));
        text += '\n';
    }
    return text;
}

// Zero means no test bound is set.
std::atomic<std::size_t> g_TestFolders{0};
std::atomic<std::size_t> g_TestEntries{0};

} // namespace

std::pair<std::size_t, std::size_t> CFolderLoopGuard::SetBoundsForTests(std::size_t folders, std::size_t entries)
{
    return {g_TestFolders.exchange(folders), g_TestEntries.exchange(entries)};
}

void CFolderLoopGuard::Reset(bool local)
{
    m_Local = local;
    m_Entered.clear();
    m_Folders = 0;
    m_Entries = 0;
    m_TooDeep = false;
    const std::size_t folders = g_TestFolders.load();
    const std::size_t entries = g_TestEntries.load();
    m_MostFolders = folders ? folders : kMostFolders;
    m_MostEntries = entries ? entries : kMostEntries;
}

namespace {

const wchar_t* const kTooDeep = L"a loop: deeper than any real folder tree";

plib::TString PastBound(std::size_t listed, const wchar_t* what)
{
    return plib::TString(L"a walk's bound: ") + plib::TString(std::to_wstring(listed)) + L" " + what +
           L" listed, more than any real folder tree holds";
}

} // namespace

plib::TString CFolderLoopGuard::BoundReason() const
{
    // A local walk is never bounded by size.
    if (m_Local)
        return plib::TString();
    if (m_TooDeep)
        return kTooDeep;
    if (m_Folders >= m_MostFolders)
        return PastBound(m_Folders, L"folders");
    if (m_Entries >= m_MostEntries)
        return PastBound(m_Entries, L"entries");
    return plib::TString();
}

plib::TString CFolderLoopGuard::LoopReason(const plib::TString& folder, const std::vector<WIN32_FIND_DATAW>& children,
                                           std::string& identity)
{
    identity.clear();
    if (const plib::TString bound = BoundReason(); !bound.IsEmpty())
        return bound;
    ++m_Folders;
    m_Entries += children.size();
    // Strictly greater: with a bound of 100 and 90 entries already listed, a folder of 10 passes,
    // but one of 11 does not.
    if (!m_Local && m_Entries > m_MostEntries)
        return PastBound(m_Entries, L"entries");
    identity = m_Local ? LocalFolderIdentity(folder) : ListingIdentity(children);
    // Setting m_TooDeep makes every later BoundReason refuse, so the walk lists no further folder.
    if (m_Entered.size() >= kDeepestLevel || folder.ToUtf8().size() > kLongestPath) {
        m_TooDeep = true;
        return kTooDeep;
    }
    if (identity.empty())
        return plib::TString();
    const auto seen = std::count(m_Entered.begin(), m_Entered.end(), identity);
    // Locally one match is a loop; a server folder is one only on its fifth identical listing on
    // the path.
    if (seen >= (m_Local ? 1 : kLoopRepeats))
        return L"a loop: the same folder as one above it";
    return plib::TString();
}
