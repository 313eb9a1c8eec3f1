// CEntryNameIndex: the file pane's index from an entry's name to its place in the pane's entries,
// so that a transfer that finishes into the shown folder finds its row without a pass over all
// rows. It holds positions only (4 bytes a slot, open addressing); the names stay in the entries
// themselves, which every call is given.
//
// The index covers the first Count() entries of the vector it was extended with; the caller
// clears it when those entries change other than at their end, and extends it when entries were
// appended. A name listed twice is found at its first place.
//
// Not thread-safe: the pane uses it on the GUI thread only.
#pragma once

#include "platform/win_types.h"

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

class CEntryNameIndex {
public:
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);

    // Forgets every entry (keeps no memory).
    void Clear();
    // Indexes entries [Count(), entries.size()) of `entries`; those before must be the ones
    // indexed already.
    void Extend(const std::vector<WIN32_FIND_DATAW>& entries);
    // The place in `entries` (the vector the index was extended with) of the first entry named
    // `name`, or npos.
    std::size_t Find(const std::vector<WIN32_FIND_DATAW>& entries, std::wstring_view name) const;
    // How many entries are indexed.
    std::size_t Count() const { return m_Count; }

private:
    static constexpr std::uint32_t kEmpty = UINT32_MAX;
    void Grow(const std::vector<WIN32_FIND_DATAW>& entries, std::size_t capacity);
    void Insert(const std::vector<WIN32_FIND_DATAW>& entries, std::uint32_t position);

    // Slots hold entry positions or kEmpty; their count is a power of two, at most half used.
    std::vector<std::uint32_t> m_Slots;
    std::size_t m_Count = 0;
};
