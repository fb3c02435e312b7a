// TJUXHashMap: a chained hash map with a fixed bucket count whose removed nodes are marked and reused.
//
// One template serves every key type; the bucket function (a type with a static Bucket(key, bucketCount))
// decides the chain, keys compare with ==. Nodes come from pool blocks: the first holds bucketCount / 4 nodes,
// each later one twice as many as the one before. A removed node keeps its place (and its key and value) in
// its chain; the next insertion into that chain revives it, so a map whose keys come and go (a lock's holder
// map) stops allocating once warm. Nothing is freed before Clear or destruction.
// Not synchronised: a map belongs to one thread or to the lock of the object that holds it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

#include "runtime/containers/mem_heap.h"

template <class Key, class Value, class BucketFn, class Heap = CJUXMemHeap>
class TJUXHashMap {
public:
    struct Node {
        Key key;
        Value value;
        uint8_t removed;
        Node* next;
        Node* prev;
        int32_t bucket;
    };

    // {map, node}; the end iterator has no node.
    struct Iterator {
        TJUXHashMap* map = nullptr;
        Node* node = nullptr;

        bool IsEnd() const { return node == nullptr; }
        const Key& GetKey() const { return node->key; }
        Value& GetValue() const { return node->value; }
        bool operator==(const Iterator& other) const { return node == other.node; }
    };

    // bucketCount is fixed for the map's life (at least 1); new nodes start with startValue.
    explicit TJUXHashMap(uint32_t bucketCount, const Value& startValue = Value())
        : m_bucketCount(bucketCount == 0 ? 1 : bucketCount), m_startValue(startValue) {}
    TJUXHashMap(const TJUXHashMap&) = delete;
    TJUXHashMap& operator=(const TJUXHashMap&) = delete;
    ~TJUXHashMap() {
        Clear();
        Heap::Free(m_buckets);
    }

    // The live node holding key, or the end iterator.
    Iterator Find(const Key& key) {
        if (m_buckets != nullptr) {
            for (Node* n = m_buckets[BucketOf(key)]; n != nullptr; n = n->next) {
                if (!n->removed && n->key == key) return Iterator{this, n};
            }
        }
        return End();
    }

    // The value of key, inserting key with the starting value when absent: the first removed node of the
    // key's chain is revived, else a free node is linked at the chain's end. Null when the pool cannot grow.
    Value* Slot(const Key& key) {
        if (m_buckets == nullptr && !AllocateBuckets()) return nullptr;
        uint32_t bucket = BucketOf(key);
        Node* firstRemoved = nullptr;
        Node* last = nullptr;
        for (Node* n = m_buckets[bucket]; n != nullptr; n = n->next) {
            if (!n->removed && n->key == key) return &n->value;
            if (n->removed && firstRemoved == nullptr) firstRemoved = n;
            last = n;
        }
        if (firstRemoved != nullptr) {
            firstRemoved->removed = 0;
            firstRemoved->key = key;
            firstRemoved->bucket = static_cast<int32_t>(bucket);
            firstRemoved->value = m_startValue;
            --m_removedCount;
            return &firstRemoved->value;
        }
        if (m_freeList == nullptr && !GrowPool()) return nullptr;
        FreeLink* link = m_freeList;
        m_freeList = link->next;
        link->~FreeLink();
        Node* node =
            new (static_cast<void*>(link)) Node{key, m_startValue, 0, nullptr, last, static_cast<int32_t>(bucket)};
        ++m_nodeCount;
        if (last != nullptr) {
            last->next = node;
        } else {
            m_buckets[bucket] = node;
        }
        return &node->value;
    }

    // Marks the iterator's node removed; it stays in its chain for reuse.
    void Remove(Iterator it) {
        if (it.node == nullptr || it.node->removed) return;
        it.node->removed = 1;
        ++m_removedCount;
    }

    // Destroys every node, frees every pool block and empties the buckets; the next pool starts small again.
    void Clear() {
        if (m_buckets != nullptr) {
            for (uint32_t b = 0; b < m_bucketCount; ++b) {
                for (Node* n = m_buckets[b]; n != nullptr;) {
                    Node* next = n->next;
                    n->~Node();
                    n = next;
                }
            }
            std::memset(m_buckets, 0, m_bucketCount * sizeof(Node*));
        }
        while (m_pools != nullptr) {
            PoolHeader* next = m_pools->next;
            Heap::Free(m_pools);
            m_pools = next;
        }
        m_freeList = nullptr;
        m_lastPoolNodes = 0;
        m_nodeCount = 0;
        m_removedCount = 0;
    }

    Iterator End() { return Iterator{this, nullptr}; }

    // The first live node, buckets in increasing order and each chain from its head.
    Iterator First() {
        if (m_nodeCount == m_removedCount || m_buckets == nullptr) return End();
        return LiveFrom(m_buckets[0], 0);
    }

    // The live node after it: along its chain, then the chains of the following buckets.
    Iterator Next(Iterator it) {
        if (it.node == nullptr) return End();
        return LiveFrom(it.node->next, static_cast<uint32_t>(it.node->bucket));
    }

    uint32_t GetBucketCount() const { return m_bucketCount; }
    int32_t GetNodeCount() const { return m_nodeCount; }  // live and removed
    int32_t GetRemovedCount() const { return m_removedCount; }
    int32_t GetCount() const { return m_nodeCount - m_removedCount; }

private:
    struct FreeLink {
        FreeLink* next;
    };
    struct alignas(Node) PoolHeader {
        PoolHeader* next;
    };

    uint32_t BucketOf(const Key& key) const { return BucketFn::Bucket(key, m_bucketCount) % m_bucketCount; }

    bool AllocateBuckets() {
        void* p = Heap::Alloc(size_t{m_bucketCount} * sizeof(Node*));
        if (p == nullptr) return false;
        std::memset(p, 0, size_t{m_bucketCount} * sizeof(Node*));
        m_buckets = static_cast<Node**>(p);
        return true;
    }

    // Adds a zero-filled block of nodes, linked in address order in front of the free list.
    bool GrowPool() {
        int64_t nodes = m_lastPoolNodes == 0 ? m_bucketCount / 4 : m_lastPoolNodes * 2;
        if (nodes < 1) nodes = 1;
        if (int64_t{m_nodeCount} + nodes > vesku::juxsize::kMaxCount) return false;
        size_t bytes = sizeof(PoolHeader) + static_cast<size_t>(nodes) * sizeof(Node);
        void* block = Heap::Alloc(bytes);
        if (block == nullptr) return false;
        std::memset(block, 0, bytes);
        auto* header = static_cast<PoolHeader*>(block);
        header->next = m_pools;
        m_pools = header;
        Node* first = reinterpret_cast<Node*>(header + 1);
        FreeLink* tail = m_freeList;
        for (int64_t i = nodes - 1; i >= 0; --i) tail = new (static_cast<void*>(first + i)) FreeLink{tail};
        m_freeList = tail;
        m_lastPoolNodes = nodes;
        return true;
    }

    Iterator LiveFrom(Node* n, uint32_t bucket) {
        for (;;) {
            for (; n != nullptr; n = n->next) {
                if (!n->removed) return Iterator{this, n};
            }
            if (++bucket >= m_bucketCount) return End();
            n = m_buckets[bucket];
        }
    }

    uint32_t m_bucketCount;
    int32_t m_removedCount = 0;
    int32_t m_nodeCount = 0;
    Value m_startValue;
    FreeLink* m_freeList = nullptr;
    PoolHeader* m_pools = nullptr;
    Node** m_buckets = nullptr;
    int64_t m_lastPoolNodes = 0;
};

// The first live node of map, or its end iterator when every node is removed.
template <class Map>
typename Map::Iterator JUXHashMapFirst(Map& map) {
    return map.First();
}

// The live node after it, or the end iterator after the last.
template <class Iterator>
Iterator JUXHashMapNext(const Iterator& it) {
    return it.map == nullptr ? it : it.map->Next(it);
}

// Bucket functions. Each maps a key to [0, bucketCount).

// 32-bit keys (thread ids of a lock's holder map): the key modulo the bucket count.
struct JUXHashU32 {
    static uint32_t Bucket(uint32_t key, uint32_t bucketCount) { return key % bucketCount; }
};

// 64-bit keys: the low 32 bits modulo the bucket count.
struct JUXHashU64 {
    static uint32_t Bucket(uint64_t key, uint32_t bucketCount) { return static_cast<uint32_t>(key) % bucketCount; }
};

// Pointer keys: heap addresses are 8-aligned, so the low three bits carry nothing.
struct JUXHashPointer {
    static uint32_t Bucket(const void* key, uint32_t bucketCount) {
        return static_cast<uint32_t>((reinterpret_cast<uintptr_t>(key) / 8) % bucketCount);
    }
};

// A pair of 32-bit values as one key.
struct JUXU32Pair {
    uint32_t first;
    uint32_t second;
    bool operator==(const JUXU32Pair&) const = default;
};

struct JUXHashU32Pair {
    static uint32_t Bucket(const JUXU32Pair& key, uint32_t bucketCount) {
        return static_cast<uint32_t>(((uint64_t{key.first} << 32) | key.second) % bucketCount);
    }
};

// 32-bit FNV-1a over n bytes.
inline uint32_t JUXFnv1a(const uint8_t* bytes, size_t n) {
    uint32_t hash = 0x811C9DC5u;
    for (size_t i = 0; i < n; ++i) hash = (hash ^ bytes[i]) * 16777619u;
    return hash;
}

// Narrow text keys (any string type with CStr() and GetLength()): FNV-1a over the bytes.
struct JUXHashTextA {
    template <class String>
    static uint32_t Bucket(const String& key, uint32_t bucketCount) {
        return JUXFnv1a(reinterpret_cast<const uint8_t*>(key.CStr()), static_cast<size_t>(key.GetLength())) %
               bucketCount;
    }
};

// Wide text keys: FNV-1a over the low byte of each UTF-16 unit.
struct JUXHashTextW {
    template <class String>
    static uint32_t Bucket(const String& key, uint32_t bucketCount) {
        uint32_t hash = 0x811C9DC5u;
        const auto* text = key.CStr();
        for (int32_t i = 0; i < key.GetLength(); ++i) hash = (hash ^ static_cast<uint8_t>(text[i])) * 16777619u;
        return hash % bucketCount;
    }
};
