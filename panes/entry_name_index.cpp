/*
 * Indexes a growing vector of find records by file name so a name lookup does not scan the list.
 * It is an open-addressed table of record positions whose size is a power of two, kept at least
 * twice the record count, with linear probing. Extend indexes only the records appended since the
 * last call, so callers must keep earlier records in place and call Clear before indexing a
 * different list.
 */
#include "panes/entry_name_index.h"

#include <functional>

namespace {

std::size_t HashOf(std::wstring_view name)
{
    return std::hash<std::wstring_view>()(name);
}

} // namespace

void CEntryNameIndex::Clear()
{
    // Swapping with an empty vector releases the slots' memory.
    std::vector<std::uint32_t>().swap(m_Slots);
    m_Count = 0;
}

void CEntryNameIndex::Extend(const std::vector<WIN32_FIND_DATAW>& entries)
{
    // A list that has not grown adds nothing.
    if (entries.size() <= m_Count)
        return;
    // For example, 16 slots and 20 records double to 64, so at least half the slots stay empty.
    std::size_t capacity = m_Slots.empty() ? 16 : m_Slots.size();
    while (capacity < 2 * entries.size())
        capacity *= 2;
    if (capacity != m_Slots.size())
        Grow(entries, capacity);
    for (std::size_t position = m_Count; position < entries.size(); ++position)
        Insert(entries, static_cast<std::uint32_t>(position));
    m_Count = entries.size();
}

std::size_t CEntryNameIndex::Find(const std::vector<WIN32_FIND_DATAW>& entries, std::wstring_view name) const
{
    if (m_Slots.empty())
        return npos;
    // The mask works only because the slot count is a power of two.
    const std::size_t mask = m_Slots.size() - 1;
    for (std::size_t slot = HashOf(name) & mask;; slot = (slot + 1) & mask) {
        const std::uint32_t position = m_Slots[slot];
        // An empty slot ends the probe, and one always exists because the table is at most half
        // full.
        if (position == kEmpty)
            return npos;
        if (position < entries.size() && entries[position].cFileName == name)
            return position;
    }
}

void CEntryNameIndex::Grow(const std::vector<WIN32_FIND_DATAW>& entries, std::size_t capacity)
{
    m_Slots.assign(capacity, kEmpty);
    for (std::size_t position = 0; position < m_Count; ++position)
        Insert(entries, static_cast<std::uint32_t>(position));
}

void CEntryNameIndex::Insert(const std::vector<WIN32_FIND_DATAW>& entries, std::uint32_t position)
{
    const std::size_t mask = m_Slots.size() - 1;
    std::size_t slot = HashOf(entries[position].cFileName) & mask;
    // Earlier places stay first along the probe sequence: a name listed twice is found at its first.
    while (m_Slots[slot] != kEmpty)
        slot = (slot + 1) & mask;
    m_Slots[slot] = position;
}
