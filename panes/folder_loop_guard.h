// CFolderLoopGuard: the rule by which every walk of a folder tree (the collision scan, a move's walk,
// the delete thread) tells a loop from a real tree and stops going down.
//
// A walk tells a hostile server by what no real tree does, never by a tree's size alone:
//   - The same folder again: locally, a folder already entered on the walk's current path (device
//     and inode). A server may list a link as the folder it points to, and the client cannot tell
//     such a link from a folder: there a folder counts as one above it when the folders above it on
//     the path have already shown exactly its listing (names, kinds, sizes and times) kLoopRepeats
//     times. A real tree of more than kLoopRepeats nested folders that list exactly alike is taken
//     for a loop as well.
//   - Deeper than any real tree: a folder kDeepestLevel levels below the start, or whose path is
//     longer than kLongestPath bytes (the system's path limit, past which no server opens a path).
//   - A tree that grows with the walk: a server whose links change what they list at every level
//     (a file named by the depth) never repeats a listing; with two such links in every folder its
//     tree doubles at every level. Each of its paths ends at the depth rule, and a walk that has met
//     that rule once has met a tree that is not real: it lists no further folder, so the doubling
//     never unfolds.
// Beyond these, every server walk keeps size bounds far above any real tree (kMostFolders folders,
// kMostEntries entries in all; real trees hold hundreds of thousands of folders and millions of
// entries): the folder that would go past them, and every folder after it, is one the walk does not
// enter, and the reason says how many were listed. (A local walk tells every loop by device and
// inode, and a local tree ends.)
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
    // The longest path (UTF-8 bytes) of a folder in a real tree: the system's path limit.
    static constexpr std::size_t kLongestPath = 4096;
    // The folders one walk of a server tree lists, and the entries their listings hold in all, at most.
    static constexpr std::size_t kMostFolders = 5000000;
    static constexpr std::size_t kMostEntries = 50000000;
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
    // allow, or met a folder deeper than any real tree), or empty. A walk asks before it lists a
    // folder, so that none is listed in vain.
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
    // The walk met a folder deeper than any real tree: the server's tree is not a real one.
    bool m_TooDeep = false;
};
