#include "engine/state/file_state_map.h"

#include <algorithm>
#include <iterator>
#include <stdexcept>
#include <string_view>

namespace {

std::u16string_view View(const TJUXStringW& text) {
    return std::u16string_view(text.CStr(), static_cast<size_t>(text.GetLength()));
}

// A new entry's place in the sort. Paths are compared from where the batch's common prefix ends:
// their next 16 units are kept in `head`, packed so that comparing the words in order compares the
// units, so most comparisons read only this array; the path itself is read when the heads are equal.
// The position in the batch breaks ties, so the last of several entries with one path ends last in
// its run.
struct SortKey {
    static constexpr size_t kHeadUnits = 16;
    uint64_t head[kHeadUnits / 4];
    const char16_t* chars;
    uint32_t length;
    uint32_t index;
};

template <class Entries>
size_t CommonPrefixLength(const Entries& entries, size_t first) {
    if (first >= entries.size()) return 0;
    std::u16string_view common = View(entries[first].first);
    for (size_t i = first + 1; i < entries.size(); ++i) {
        const std::u16string_view path = View(entries[i].first);
        const size_t limit = std::min(common.size(), path.size());
        size_t same = 0;
        while (same < limit && common[same] == path[same]) ++same;
        common = common.substr(0, same);
    }
    return common.size();
}

SortKey MakeKey(const TJUXStringW& path, size_t skip, uint32_t index) {
    SortKey key{{}, path.CStr(), static_cast<uint32_t>(path.GetLength()), index};
    // Units past the end count as 0, below every unit a path can go on with; a path holding a 0
    // unit has a head equal to its shorter neighbour's, and the full comparison settles it.
    for (size_t i = 0; i < SortKey::kHeadUnits && skip + i < key.length; ++i) {
        key.head[i / 4] |= static_cast<uint64_t>(static_cast<uint16_t>(key.chars[skip + i])) << (48 - 16 * (i % 4));
    }
    return key;
}

bool KeyLess(const SortKey& a, const SortKey& b) {
    for (size_t i = 0; i < SortKey::kHeadUnits / 4; ++i) {
        if (a.head[i] != b.head[i]) return a.head[i] < b.head[i];
    }
    const int order = std::u16string_view(a.chars, a.length).compare(std::u16string_view(b.chars, b.length));
    return order != 0 ? order < 0 : a.index < b.index;
}

bool SamePath(const SortKey& a, const SortKey& b) {
    return std::equal(std::begin(a.head), std::end(a.head), std::begin(b.head)) &&
           std::u16string_view(a.chars, a.length) == std::u16string_view(b.chars, b.length);
}

}  // namespace

bool DatabasePathLess::operator()(const TJUXStringW& a, const TJUXStringW& b) const { return View(a) < View(b); }

std::vector<FileStateMap::value_type*>::const_iterator FileStateMap::findSorted(const TJUXStringW& path) const {
    const std::u16string_view wanted = View(path);
    auto it =
        std::lower_bound(m_sorted.cbegin(), m_sorted.cend(), wanted,
                         [](const value_type* entry, std::u16string_view key) { return View(entry->first) < key; });
    return it != m_sorted.cend() && View((*it)->first) == wanted ? it : m_sorted.cend();
}

FileState& FileStateMap::at(const TJUXStringW& path) {
    auto it = findSorted(path);
    if (it == m_sorted.cend()) throw std::out_of_range("FileStateMap::at");
    return (*it)->second;
}

const FileState& FileStateMap::at(const TJUXStringW& path) const { return const_cast<FileStateMap*>(this)->at(path); }

void FileStateMap::placeStoredFrom(size_t first) {
    if (first == m_store.size()) return;
    const size_t skip = CommonPrefixLength(m_store, first);
    std::vector<SortKey> keys;
    keys.reserve(m_store.size() - first);
    for (size_t i = first; i < m_store.size(); ++i) {
        keys.push_back(MakeKey(m_store[i].first, skip, static_cast<uint32_t>(i - first)));
    }
    std::sort(keys.begin(), keys.end(), KeyLess);

    std::vector<value_type*> merged;
    merged.reserve(m_sorted.size() + keys.size());
    auto held = m_sorted.cbegin();
    for (size_t k = 0; k < keys.size(); ++k) {
        if (k + 1 < keys.size() && SamePath(keys[k], keys[k + 1])) continue;  // a later entry of this path follows
        const std::u16string_view path(keys[k].chars, keys[k].length);
        for (; held != m_sorted.cend() && View((*held)->first) < path; ++held) merged.push_back(*held);
        if (held != m_sorted.cend() && View((*held)->first) == path) ++held;  // replaced by the new entry
        merged.push_back(&m_store[first + keys[k].index]);
    }
    merged.insert(merged.end(), held, m_sorted.cend());
    m_sorted = std::move(merged);
}
