// CFolderLoopGuard: the rule by which every walk of a folder tree (the collision scan, the delete
// thread) tells a loop from a real tree and stops going down.
//
// A folder that is one already entered on the walk's current path is a loop. Locally that is the
// same folder (device and inode). A server may list a link as the folder it points to, and the
// client cannot tell such a link from a folder: there a folder counts as one above it when the
// folders above it on the path have already shown exactly its listing (names, kinds, sizes and
// times) kLoopRepeats times, and a folder kDeepestLevel levels below the start, which no real tree
// reaches, counts as a loop too. A real tree of more than kLoopRepeats nested folders that list
// exactly alike is taken for a loop as well.
//
// Threads: one walk's, on its own thread. Not shared between walks.
#pragma once

#include "base/tstring.h"
#include "platform/win_types.h"

#include <cstddef>
#include <string>
#include <vector>

class CFolderLoopGuard {
public:
    // How often the folders above a server folder may have listed exactly what it lists before it
    // counts as one of them.
    static constexpr int kLoopRepeats = 4;
    // Folder levels below the start that no real tree reaches.
    static constexpr std::size_t kDeepestLevel = 1000;

    // `local`: the walk lists the local file system (folders are told by device and inode).
    explicit CFolderLoopGuard(bool local = false) : m_Local(local) {}

    // Starts a new walk: no folder entered.
    void Reset(bool local);
    // Why `folder` (a full path, just listed as `children`) is a loop, as an English sentence for a
    // composed result, or empty when the walk may enter it. `identity` takes what tells the folder
    // from the others, for Enter.
    plib::TString LoopReason(const plib::TString& folder, const std::vector<WIN32_FIND_DATAW>& children,
                             std::string& identity) const;
    // The walk goes down into the folder LoopReason passed, and back up.
    void Enter(std::string identity) { m_Entered.push_back(std::move(identity)); }
    void Leave() { m_Entered.pop_back(); }

private:
    bool m_Local = false;
    // The folders entered on the current path, outermost first.
    std::vector<std::string> m_Entered;
};
