// VersionVector: per client that has written a file, how many versions it wrote. Comparing two
// vectors tells whether one version descends from the other or whether they are concurrent.
//
// Entries are kept in ascending client id, one per client; an absent client counts as 0. The
// client id with all bits set stands for the cloud storage. compare expects vectors without zero
// entries (remaining entries count as greater without looking at their counters): vectors read
// from the database or the service pass through withoutZeroEntries first.
//
// A plain value; one thread at a time.
#pragma once

#include <cstdint>
#include <vector>

#include "runtime/text/ref_string.h"

struct VersionVectorEntry {
    uint64_t clientId = 0;
    uint64_t counter = 0;
    bool operator==(const VersionVectorEntry&) const = default;
};

class VersionVector {
public:
    // The client id that stands for the cloud storage.
    static constexpr uint64_t kStorageClientId = ~uint64_t{0};

    // Results of compare (A, B).
    enum Order : int {
        kEqual = 0,
        kConcurrentFirstAhead = 1,   // concurrent; at the lowest differing client A is greater
        kConcurrentSecondAhead = 2,  // concurrent; at the lowest differing client B is greater
        kFirstDominates = 3,         // A >= B everywhere and greater somewhere
        kSecondDominates = 4,
    };

    VersionVector() = default;
    // Takes entries as given; callers give them sorted by client id, one per client.
    explicit VersionVector(std::vector<VersionVectorEntry> entries) : m_entries(std::move(entries)) {}

    const std::vector<VersionVectorEntry>& entries() const { return m_entries; }
    bool empty() const { return m_entries.empty(); }
    size_t size() const { return m_entries.size(); }
    void clear() { m_entries.clear(); }
    // Appends an entry; keeps the order only when clientId is above every id held.
    void append(uint64_t clientId, uint64_t counter) { m_entries.push_back({clientId, counter}); }
    // Sorts by client id (for vectors assembled in another order).
    void sort();
    // The client's counter, 0 when absent.
    uint64_t counterOf(uint64_t clientId) const;

    // Same entries, client and counter.
    static bool equals(const VersionVector& a, const VersionVector& b) { return a.m_entries == b.m_entries; }
    static Order compare(const VersionVector& a, const VersionVector& b);
    // Every client of a or b with the larger of its counters, in client order.
    static VersionVector merge(const VersionVector& a, const VersionVector& b);
    // Adds 1 to the client's counter, inserting it with 1 at its place when absent; returns the new counter.
    static uint64_t increment(VersionVector& vector, uint64_t clientId);
    static VersionVector withoutZeroEntries(const VersionVector& a);
    // "[5: 2, storage: 1]"; "[]" for an empty vector.
    static TJUXStringW toString(const VersionVector& a);

private:
    std::vector<VersionVectorEntry> m_entries;
};
