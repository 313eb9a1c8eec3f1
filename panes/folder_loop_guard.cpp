#include "panes/folder_loop_guard.h"

#include "base/path_utils.h"

#include <sys/stat.h>

#include <algorithm>

namespace {

// A local folder's device and inode; empty when it cannot be looked at.
std::string LocalFolderIdentity(const plib::TString& path)
{
    struct stat info {};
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
        text += '\0';
        text += std::to_string(entry.dwFileAttributes) + ":" + std::to_string(GetFindDataSize(entry)) + ":" +
                std::to_string(FileTimeToUInt64(entry.ftLastWriteTime));
        text += '\n';
    }
    return text;
}

} // namespace

void CFolderLoopGuard::Reset(bool local)
{
    m_Local = local;
    m_Entered.clear();
}

plib::TString CFolderLoopGuard::LoopReason(const plib::TString& folder, const std::vector<WIN32_FIND_DATAW>& children,
                                           std::string& identity) const
{
    identity = m_Local ? LocalFolderIdentity(folder) : ListingIdentity(children);
    if (m_Entered.size() >= kDeepestLevel)
        return L"a loop: deeper than any real folder tree";
    if (identity.empty())
        return plib::TString();
    const auto seen = std::count(m_Entered.begin(), m_Entered.end(), identity);
    if (seen >= (m_Local ? 1 : kLoopRepeats))
        return L"a loop: the same folder as one above it";
    return plib::TString();
}
