/*
 * Keeps a process-wide, mutex-guarded count for each open log path. A candidate is matched against
 * these paths by stat identity, not by path text.
 */
#include "connlogs/log_file_set.h"

#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <mutex>

namespace {

struct CLogFileSet {
    std::mutex m_Mutex;
    // The count lets several writers add the same path; the entry goes only when its count falls
    // to zero.
    std::map<plib::TString, int> m_Paths;   // path -> how many adds it has
};

CLogFileSet& GetLogFileSet()
{
    static CLogFileSet* set = new CLogFileSet;   // never destroyed: writers may go at exit
    return *set;
}

bool StatPath(const plib::TString& path, struct stat& info)
{
    return ::stat(path.ToUtf8().c_str(), &info) == 0;
}

} // namespace

void AddOpenLogFile(const plib::TString& path)
{
    CLogFileSet& set = GetLogFileSet();
    std::lock_guard<std::mutex> lock(set.m_Mutex);
    ++set.m_Paths[path];
}

void RemoveOpenLogFile(const plib::TString& path)
{
    CLogFileSet& set = GetLogFileSet();
    std::lock_guard<std::mutex> lock(set.m_Mutex);
    auto found = set.m_Paths.find(path);
    if (found == set.m_Paths.end()) return;
    if (--found->second <= 0) set.m_Paths.erase(found);
}

bool IsOpenLogFile(const plib::TString& path)
{
    struct stat candidate {};
    if (!StatPath(path, candidate) || !S_ISREG(candidate.st_mode)) return false;
    CLogFileSet& set = GetLogFileSet();
    std::lock_guard<std::mutex> lock(set.m_Mutex);
    // Each stored path is stat'ed again on every query. A stored path therefore matches by the
    // identity of whatever file stands there now, not the one it named when added.
    for (const auto& entry : set.m_Paths) {
        struct stat open {};
        if (StatPath(entry.first, open) && open.st_dev == candidate.st_dev && open.st_ino == candidate.st_ino)
            return true;
    }
    return false;
}

bool DeleteLogFileUnlessOpen(const plib::TString& path)
{
    if (IsOpenLogFile(path)) return false;
    return ::unlink(path.ToUtf8().c_str()) == 0;
}
