// FileStateMap: the result of the state database's path listings, file states keyed by their
// relative path as stored (in its own case) and walked in the order of the paths' UTF-16 units.
//
// A listing hands it up to hundreds of thousands of states at once. They are stored as they come,
// in blocks that never move, and put in path order in one sort when the batch ends; the map walks
// and searches an array of pointers in that order. A tree paid a node and a rebalancing insert per
// state, and its cache misses grew with the listing; an array of whole states paid a second copy
// of every state. Keys are const, so the order cannot be broken through an iterator.
//
// Not thread-safe; one owner. References and pointers to entries stay valid until clear() or the
// map's end, also across a move of the map; iterators are invalidated by every insertion.
#pragma once

#include <cstddef>
#include <deque>
#include <iterator>
#include <utility>
#include <vector>

#include "engine/state/file_state.h"
#include "runtime/text/ref_string.h"

// Orders paths by their UTF-16 units (the listings and the directory checks).
struct DatabasePathLess {
    bool operator()(const TJUXStringW& a, const TJUXStringW& b) const;
};

class FileStateMap {
public:
    using key_type = TJUXStringW;
    using mapped_type = FileState;
    using value_type = std::pair<const TJUXStringW, FileState>;
    using size_type = size_t;

    FileStateMap() = default;
    // Moving keeps the entries where they are; a copy would have to rebuild the order, so there is none.
    FileStateMap(FileStateMap&&) = default;
    FileStateMap& operator=(FileStateMap&&) = default;
    FileStateMap(const FileStateMap&) = delete;
    FileStateMap& operator=(const FileStateMap&) = delete;

    // Walks the entries in path order.
    template <class Value>
    class Iterator {
    public:
        using iterator_category = std::bidirectional_iterator_tag;
        using value_type = FileStateMap::value_type;
        using difference_type = std::ptrdiff_t;
        using pointer = Value*;
        using reference = Value&;

        Iterator() = default;
        operator Iterator<const value_type>() const { return Iterator<const value_type>(m_at); }
        reference operator*() const { return **m_at; }
        pointer operator->() const { return *m_at; }
        Iterator& operator++() {
            ++m_at;
            return *this;
        }
        Iterator operator++(int) { return Iterator(m_at++); }
        Iterator& operator--() {
            --m_at;
            return *this;
        }
        Iterator operator--(int) { return Iterator(m_at--); }
        bool operator==(const Iterator& other) const = default;

    private:
        friend class FileStateMap;
        template <class>
        friend class Iterator;
        explicit Iterator(std::vector<FileStateMap::value_type*>::const_iterator at) : m_at(at) {}
        std::vector<FileStateMap::value_type*>::const_iterator m_at{};
    };
    using iterator = Iterator<value_type>;
    using const_iterator = Iterator<const value_type>;

    iterator begin() { return iterator(m_sorted.cbegin()); }
    iterator end() { return iterator(m_sorted.cend()); }
    const_iterator begin() const { return const_iterator(m_sorted.cbegin()); }
    const_iterator end() const { return const_iterator(m_sorted.cend()); }
    size_t size() const { return m_sorted.size(); }
    bool empty() const { return m_sorted.empty(); }
    void clear() {
        m_sorted.clear();
        m_store.clear();
    }

    // The entry of exactly this path (case counts), or end().
    iterator find(const TJUXStringW& path) { return iterator(findSorted(path)); }
    const_iterator find(const TJUXStringW& path) const { return const_iterator(findSorted(path)); }
    bool contains(const TJUXStringW& path) const { return findSorted(path) != m_sorted.cend(); }
    // The state of this path; std::out_of_range when there is none.
    FileState& at(const TJUXStringW& path);
    const FileState& at(const TJUXStringW& path) const;

    // Adds, as one batch, every state that `produce` passes to the adder it is given (a callable
    // taking FileState&&), each under its own path. A state replaces an entry of the same path held
    // before, and of several states of the batch with one path the last one stays. The batch is
    // found and walked once `produce` has returned; when it throws, the map is as it was.
    template <class Produce>
    void insertStates(Produce produce) {
        const size_t first = m_store.size();
        try {
            produce([this](FileState&& state) {
                TJUXStringW key = state.path;
                m_store.emplace_back(std::move(key), std::move(state));
            });
        } catch (...) {
            while (m_store.size() > first) m_store.pop_back();
            throw;
        }
        placeStoredFrom(first);
    }
    void insertStates(std::vector<FileState>&& states) {
        insertStates([&](auto add) {
            for (FileState& state : states) add(std::move(state));
        });
        states.clear();
    }

private:
    std::vector<value_type*>::const_iterator findSorted(const TJUXStringW& path) const;
    // Puts the stored entries from `first` on in path order among the sorted ones.
    void placeStoredFrom(size_t first);

    std::deque<value_type> m_store;     // in the order added; also entries replaced since (not in m_sorted)
    std::vector<value_type*> m_sorted;  // the entries, by path, paths unique
};
