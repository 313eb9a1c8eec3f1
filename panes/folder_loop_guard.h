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
// A server can make a loop that none of these rules sees: two links in every folder (to its parent
// and its grandparent) whose listings differ at every depth (a file named by the depth) make a tree
// that doubles at every level and never repeats a listing above 1,000 levels. So every walk of a
// server tree has bounds that no server moves: it lists at most kMostFolders folders and
// kMostEntries entries in all; the folder that would go past them, and every folder after it, is
// one the walk does not enter, with its reason. (A local walk tells every loop by device and inode,
// and a local tree ends.)
//
// Threads: one walk's, on its own thread. Not shared between walks.
#pragma once

#include "base/tstring.h"
#include "platform/win_types.h"

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

class CFolderLoopGuard {
public:
    // How often the folders above a server folder may have listed exactly what it lists before it
    // counts as one of them.
    static constexpr int kLoopRepeats = 4;
    // Folder levels below the start that no real tree reaches.
    static constexpr std::size_t kDeepestLevel = 1000;
    // The folders one walk of a server tree lists, and the entries their listings hold in all, at most.
    static constexpr std::size_t kMostFolders = 20000;
    static constexpr std::size_t kMostEntries = 1000000;
    // Tests walk to smaller bounds (0: the constants above) with this; walks started afterwards
    // take them. Returns the bounds it replaces. Any thread.
    static std::pair<std::size_t, std::size_t> SetBoundsForTests(std::size_t folders, std::size_t entries);

    // `local`: the walk lists the local file system (folders are told by device and inode).
    explicit CFolderLoopGuard(bool local = false) { Reset(local); }

    // Starts a new walk: no folder entered, none listed.
    void Reset(bool local);
    // Why `folder` (a full path, just listed as `children`) is a loop or lies past the walk's bounds,
    // as an English sentence for a composed result, or empty when the walk may enter it. Counts the
    // folder and its entries against the bounds. `identity` takes what tells the folder from the
    // others, for Enter.
    plib::TString LoopReason(const plib::TString& folder, const std::vector<WIN32_FIND_DATAW>& children,
                             std::string& identity);
    // Why the walk lists no more folders (it has listed as many folders or entries as its bounds
    // allow), or empty. A walk asks before it lists a folder, so that none is listed in vain.
    plib::TString BoundReason() const;
    // The walk goes down into the folder LoopReason passed, and back up.
    void Enter(std::string identity) { m_Entered.push_back(std::move(identity)); }
    void Leave() { m_Entered.pop_back(); }

private:
    bool m_Local = false;
    // The folders entered on the current path, outermost first.
    std::vector<std::string> m_Entered;
    // The folders and entries the walk listed so far, and its bounds.
    std::size_t m_Folders = 0;
    std::size_t m_Entries = 0;
    std::size_t m_MostFolders = kMostFolders;
    std::size_t m_MostEntries = kMostEntries;
};
