// ZelvHandleTable: the map from a tunnel id or connection handle to its record.
//
// Model: 256 buckets; an id's bucket is the exclusive or of its four bytes. A bucket is an array of
// entries {id, free flag, record} that starts with room for 8 and doubles when full. Removing the last
// used entry shortens the bucket (and any free entries then at its end); removing another marks it free.
// Insertions reuse the first free entry. A lookup compacts its bucket (drops the free entries, keeping
// the order) when they are at least half of its entries, at most once per hour of the tick clock
// (GetTickCount64) for the whole table; the first compaction may come at any time.
//
// Threads: none of its own; the owner's lock (the library lock) guards every call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

class ZelvHandleTableBase {
public:
    static constexpr int kBuckets = 256;
    static constexpr size_t kInitialEntries = 8;
    static constexpr uint64_t kCompactionIntervalMs = 3600000;

    static int BucketOf(int32_t id);

    // False when the bucket cannot grow (no memory); the id must not be in the table.
    bool Insert(int32_t id, void* record);
    void* Find(int32_t id);
    // The removed record, or null for an unknown id.
    void* Remove(int32_t id);
    size_t Count() const { return m_count; }

    // Calls fn(id, record) for every entry in bucket order; fn must not change the table.
    template <class Fn>
    void ForEachEntry(Fn fn) const {
        for (const Bucket& bucket : m_buckets)
            for (size_t i = 0; i < bucket.used; ++i)
                if (!bucket.entries[i].free) fn(bucket.entries[i].id, bucket.entries[i].record);
    }

    // Inspection: the bucket of id's room, its used entries (free ones included) and its free entries.
    size_t BucketCapacity(int32_t id) const { return m_buckets[BucketOf(id)].capacity; }
    size_t BucketUsed(int32_t id) const { return m_buckets[BucketOf(id)].used; }
    size_t BucketFree(int32_t id) const { return m_buckets[BucketOf(id)].freeCount; }

private:
    struct Entry {
        int32_t id = 0;
        bool free = true;
        void* record = nullptr;
    };
    struct Bucket {
        std::unique_ptr<Entry[]> entries;
        size_t capacity = 0;
        size_t used = 0;  // entries in use or free, from the start
        size_t freeCount = 0;
    };
    Entry* Locate(Bucket& bucket, int32_t id);
    void MaybeCompact(Bucket& bucket);

    Bucket m_buckets[kBuckets];
    size_t m_count = 0;
    bool m_compacted = false;
    uint64_t m_lastCompaction = 0;
};

// The typed face: records of one type.
template <class Record>
class ZelvHandleTable : public ZelvHandleTableBase {
public:
    bool Insert(int32_t id, Record* record) { return ZelvHandleTableBase::Insert(id, record); }
    Record* Find(int32_t id) { return static_cast<Record*>(ZelvHandleTableBase::Find(id)); }
    Record* Remove(int32_t id) { return static_cast<Record*>(ZelvHandleTableBase::Remove(id)); }
    template <class Fn>
    void ForEach(Fn fn) const {
        ForEachEntry([&](int32_t, void* record) { fn(static_cast<Record*>(record)); });
    }
};
