// The folders of a server whose links list as folders, for the tests of every walk of a server
// tree (the collision scan, the delete thread).
#pragma once

#include "pane_test_support.h"

#include <algorithm>
#include <cwctype>
#include <initializer_list>
#include <string>
#include <vector>

namespace panetest {

// Below "/h" every folder lists "a/" and "b/" (a link to its parent and one to its grandparent);
// below "/one" every folder lists "a/" and "f.bin"; below "/changing" every folder lists "a/" and a
// file named by its depth, so that no two listings are the same; below "/twice" every folder lists
// "a/" and "b/" and a file named by its depth: a tree that doubles at every level without a listing
// that repeats; below "/long" every folder lists a folder of a 250-character name and a file named
// by its depth, so that its paths pass the system's path limit within 17 levels; below "/fan" every
// folder lists twenty folders "d00" to "d19" and a file named by its depth. "/wide" is a real
// tree of 30 folders of 100 files each, "/vast" one of 250 folders of 100 empty folders each (25,250
// folders below it). Real trees beside them: "/real",
// `realDepth` levels of folders of their own names, each with "f.bin", and "/same", four nested
// folders "d" that list alike (as many as a loop may show) above one that holds a file.
// Fills `listed` and returns true for a folder of these trees; false for any other.
inline bool ListLoopingTree(const std::wstring& path, std::vector<WIN32_FIND_DATAW>& listed,
                            std::size_t realDepth = 200)
{
    std::wstring folder = path;
    while (folder.size() > 1 && folder.back() == L'/')
        folder.pop_back();
    std::vector<std::wstring> parts;
    for (std::size_t start = 1, slash; start <= folder.size(); start = slash + 1) {
        slash = folder.find(L'/', start);
        if (slash == std::wstring::npos)
            slash = folder.size();
        parts.push_back(folder.substr(start, slash - start));
    }
    listed.clear();
    const std::size_t depth = parts.size();
    const auto only = [&](std::initializer_list<const wchar_t*> allowed) {
        for (std::size_t i = 1; i < depth; ++i)
            if (std::none_of(allowed.begin(), allowed.end(), [&](const wchar_t* name) { return parts[i] == name; }))
                return false;
        return true;
    };
    if (depth >= 1 && parts[0] == L"h" && only({L"a", L"b"})) {
        listed = {Entry(L"a", true), Entry(L"b", true)};
    } else if (depth >= 1 && parts[0] == L"one" && only({L"a"})) {
        listed = {Entry(L"a", true), Entry(L"f.bin", false, 3)};
    } else if (depth >= 1 && parts[0] == L"changing" && only({L"a"})) {
        listed = {Entry(L"a", true), Entry(L"f" + std::to_wstring(depth) + L".bin", false, 3)};
    } else if (depth >= 1 && parts[0] == L"twice" && only({L"a", L"b"})) {
        listed = {Entry(L"a", true), Entry(L"b", true), Entry(L"f" + std::to_wstring(depth) + L".bin", false, 3)};
    } else if (depth >= 1 && parts[0] == L"long" && only({std::wstring(250, L'n').c_str()})) {
        listed = {Entry(std::wstring(250, L'n'), true), Entry(L"f" + std::to_wstring(depth) + L".bin", false, 3)};
    } else if (depth >= 1 && parts[0] == L"fan" &&
               std::all_of(parts.begin() + 1, parts.end(), [](const std::wstring& part) {
                   return part.size() == 3 && part[0] == L'd' && std::iswdigit(part[1]) && std::iswdigit(part[2]);
               })) {
        for (int i = 0; i < 20; ++i)
            listed.push_back(Entry(std::wstring(i < 10 ? L"d0" : L"d") + std::to_wstring(i), true));
        listed.push_back(Entry(L"f" + std::to_wstring(depth) + L".bin", false, 3));
    } else if (depth == 1 && parts[0] == L"vast") {
        for (int i = 1; i <= 250; ++i)
            listed.push_back(Entry(L"g" + std::to_wstring(i), true));
    } else if (depth == 2 && parts[0] == L"vast") {
        for (int i = 1; i <= 100; ++i)
            listed.push_back(Entry(L"h" + std::to_wstring(i), true));
    } else if (depth == 3 && parts[0] == L"vast") {
    } else if (depth == 1 && parts[0] == L"wide") {
        for (int i = 1; i <= 30; ++i)
            listed.push_back(Entry(L"w" + std::to_wstring(i), true));
    } else if (depth == 2 && parts[0] == L"wide") {
        for (int i = 1; i <= 100; ++i)
            listed.push_back(Entry(L"f" + std::to_wstring(i) + L".bin", false, 3));
    } else if (depth >= 1 && parts[0] == L"real") {
        if (depth <= realDepth)
            listed = {Entry(L"l" + std::to_wstring(depth), true), Entry(L"f.bin", false, depth)};
    } else if (depth >= 1 && parts[0] == L"same" && only({L"d"})) {
        if (depth <= 4)
            listed = {Entry(L"d", true)};
        else if (depth == 5)
            listed = {Entry(L"f.bin", false, 3)};
    } else {
        return false;
    }
    return true;
}

} // namespace panetest
