/*
 * Keeps untyped record pointers by id in buckets that grow, shrink and compact separately. Insert,
 * Find and Remove each choose one bucket with BucketOf, and the latter two scan it through Locate.
 * freeCount must equal the number of free entries below used, because Insert relies on it to find
 * a slot. Growth and compaction move entries, so a pointer to one must not be kept between calls.
 */
#include "transport/zelv/zelv_handle_table.h"

#include <new>

#include "platform/time/clock.h"

int ZelvHandleTableBase::BucketOf(int32_t id) {
    // Unsigned, so the shifts bring in zeros for negative ids too. Id 0x01020304 gives 1 ^ 2 ^ 3 ^
    // 4, bucket 4.
    const auto v = static_cast<uint32_t>(id);
    return static_cast<int>((v ^ (v >> 8) ^ (v >> 16) ^ (v >> 24)) & 0xFF);
}

ZelvHandleTableBase::Entry* ZelvHandleTableBase::Locate(Bucket& bucket, int32_t id) {
    for (size_t i = 0; i < bucket.used; ++i)
        if (!bucket.entries[i].free && bucket.entries[i].id == id) return &bucket.entries[i];
    return nullptr;
}

bool ZelvHandleTableBase::Insert(int32_t id, void* record) {
    Bucket& bucket = m_buckets[BucketOf(id)];
    Entry* slot = nullptr;
    // A positive freeCount guarantees that the scan sets slot; used stays as it is.
    if (bucket.freeCount > 0) {
        for (size_t i = 0; i < bucket.used && slot == nullptr; ++i)
            if (bucket.entries[i].free) slot = &bucket.entries[i];
        --bucket.freeCount;
    } else {
        if (bucket.used == bucket.capacity) {
            const size_t capacity = bucket.capacity == 0 ? kInitialEntries : bucket.capacity * 2;
            std::unique_ptr<Entry[]> grown(new (std::nothrow) Entry[capacity]);
            // Nothing has changed yet, so a failed growth leaves the table intact.
            if (grown == nullptr) return false;
            for (size_t i = 0; i < bucket.used; ++i) grown[i] = bucket.entries[i];
            bucket.entries = std::move(grown);
            bucket.capacity = capacity;
        }
        slot = &bucket.entries[bucket.used++];
    }
    *slot = Entry{id, false, record};
    ++m_count;
    return true;
}

void ZelvHandleTableBase::MaybeCompact(Bucket& bucket) {
    // With 3 free entries, 6 used ones compact but 7 do not.
    if (bucket.freeCount == 0 || bucket.freeCount * 2 < bucket.used) return;
    const uint64_t now = GetTickCount64();
    if (m_compacted && now - m_lastCompaction < kCompactionIntervalMs) return;
    m_compacted = true;
    m_lastCompaction = now;
    size_t kept = 0;
    for (size_t i = 0; i < bucket.used; ++i)
        if (!bucket.entries[i].free) bucket.entries[kept++] = bucket.entries[i];
    for (size_t i = kept; i < bucket.used; ++i) bucket.entries[i] = Entry{};
    bucket.used = kept;
    bucket.freeCount = 0;
}

void* ZelvHandleTableBase::Find(int32_t id) {
    Bucket& bucket = m_buckets[BucketOf(id)];
    // Compaction moves entries, so it must come before Locate takes a pointer.
    MaybeCompact(bucket);
    Entry* entry = Locate(bucket, id);
    return entry != nullptr ? entry->record : nullptr;
}

void* ZelvHandleTableBase::Remove(int32_t id) {
    Bucket& bucket = m_buckets[BucketOf(id)];
    Entry* entry = Locate(bucket, id);
    if (entry == nullptr) return nullptr;
    void* record = entry->record;
    *entry = Entry{};
    --m_count;
    // Removing the last of live, free, live takes used from 3 to 1 and freeCount from 1 to 0.
    if (entry == &bucket.entries[bucket.used - 1]) {
        // The tail shrinks over this entry and the free ones before it.
        --bucket.used;
        while (bucket.used > 0 && bucket.entries[bucket.used - 1].free) {
            --bucket.used;
            --bucket.freeCount;
        }
    } else {
        ++bucket.freeCount;
    }
    return record;
}
