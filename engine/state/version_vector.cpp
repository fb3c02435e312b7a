/*
 * Compares, merges and edits lists of client and counter entries. compare and merge walk two lists
 * side by side with one index each, and increment uses a binary search, so all three need
 * ascending ids with one entry per client. counterOf, withoutZeroEntries and toString scan from
 * the front and work in whatever order the entries stand.
 */
#include "engine/state/version_vector.h"

#include <algorithm>

void VersionVector::sort() {
    // Puts entries in order but doesn't join duplicates: two entries of one client stay side by
    // side in their earlier order.
    std::stable_sort(m_entries.begin(), m_entries.end(),
                     [](const VersionVectorEntry& x, const VersionVectorEntry& y) { return x.clientId < y.clientId; });
}

uint64_t VersionVector::counterOf(uint64_t clientId) const {
    // A result of 0 can't tell an absent client from one stored with counter 0.
    for (const VersionVectorEntry& e : m_entries) {
        if (e.clientId == clientId) return e.counter;
    }
    return 0;
}

VersionVector::Order VersionVector::compare(const VersionVector& a, const VersionVector& b) {
    // r moves from "equal so far" to one side dominating, and to concurrent as soon as both sides
    // have been greater somewhere; the first difference decides which concurrent value it is.
    int r = kEqual;
    // Once a side dominates, a further win of that side changes nothing; a win of the other side
    // makes the result concurrent, named after the side that led first.
    auto aGreater = [&r] { r = r == kSecondDominates ? kConcurrentSecondAhead : (r == kEqual ? kFirstDominates : r); };
    auto bGreater = [&r] { r = r == kFirstDominates ? kConcurrentFirstAhead : (r == kEqual ? kSecondDominates : r); };
    const auto& x = a.m_entries;
    const auto& y = b.m_entries;
    size_t i = 0;
    size_t j = 0;
    // A concurrent result is final, so the walk ends there.
    while (i < x.size() && j < y.size() && r != kConcurrentFirstAhead && r != kConcurrentSecondAhead) {
        // The lower id is missing from the other vector, where it counts as 0.
        if (x[i].clientId < y[j].clientId) {
            aGreater();
            ++i;
        } else if (y[j].clientId < x[i].clientId) {
            bGreater();
            ++j;
        } else {
            if (x[i].counter > y[j].counter) aGreater();
            if (y[j].counter > x[i].counter) bGreater();
            ++i;
            ++j;
        }
    }
    // This has to come before the leftover checks, which would turn kConcurrentFirstAhead into
    // kFirstDominates when a still has entries.
    if (r == kConcurrentFirstAhead || r == kConcurrentSecondAhead) return static_cast<Order>(r);
    // Leftover clients exist on one side only. For {1:1, 2:1} against {1:2}, client 1 gives
    // kSecondDominates, then the leftover client 2 of a makes it kConcurrentSecondAhead.
    if (i < x.size()) return r == kSecondDominates ? kConcurrentSecondAhead : kFirstDominates;
    if (j < y.size()) return r == kFirstDominates ? kConcurrentFirstAhead : kSecondDominates;
    return static_cast<Order>(r);
}

VersionVector VersionVector::merge(const VersionVector& a, const VersionVector& b) {
    VersionVector result;
    const auto& x = a.m_entries;
    const auto& y = b.m_entries;
    size_t i = 0;
    size_t j = 0;
    while (i < x.size() || j < y.size()) {
        // The end-of-list tests come first in both conditions, so neither index is read past its
        // end; the last branch is reached only with equal ids.
        if (j == y.size() || (i < x.size() && x[i].clientId < y[j].clientId)) {
            result.m_entries.push_back(x[i++]);
        } else if (i == x.size() || y[j].clientId < x[i].clientId) {
            result.m_entries.push_back(y[j++]);
        } else {
            result.m_entries.push_back({x[i].clientId, std::max(x[i].counter, y[j].counter)});
            ++i;
            ++j;
        }
    }
    return result;
}

uint64_t VersionVector::increment(VersionVector& vector, uint64_t clientId) {
    auto& entries = vector.m_entries;
    auto at = std::lower_bound(entries.begin(), entries.end(), clientId,
                               [](const VersionVectorEntry& e, uint64_t id) { return e.clientId < id; });
    if (at != entries.end() && at->clientId == clientId) return ++at->counter;
    // lower_bound gives the first larger id, or the end, so inserting here keeps the order.
    entries.insert(at, VersionVectorEntry{clientId, 1});
    return 1;
}

VersionVector VersionVector::withoutZeroEntries(const VersionVector& a) {
    VersionVector result;
    for (const VersionVectorEntry& e : a.m_entries) {
        if (e.counter != 0) result.m_entries.push_back(e);
    }
    return result;
}

TJUXStringW VersionVector::toString(const VersionVector& a) {
    TJUXStringW text(u"[");
    bool first = true;
    for (const VersionVectorEntry& e : a.m_entries) {
        if (!first) text.AppendText(u", ", 2);
        first = false;
        if (e.clientId == kStorageClientId) {
            text.AppendText(u"storage", -1);
        } else {
            text.AppendUInt64(e.clientId);
        }
        text.AppendText(u": ", 2);
        text.AppendUInt64(e.counter);
    }
    text.AppendChar(u']');
    return text;
}
