// TJUXArray: a growable array of elements stored by value.
//
// Owns its storage (from the heap policy) and its elements: copying an element copies it (a string gains one
// reference), erasing destroys it. Layout {storage, count, capacity}; no storage and capacity 0 when empty.
// Growth doubles from 16 up to 32 K elements, then steps by 64 K. Elements are moved into new storage, so an
// element's own resources (a string's reference count) are unchanged by growth.
// Not synchronised: an array belongs to one thread or to the lock of the object that holds it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

#include "runtime/containers/mem_heap.h"

template <class T, class Heap = CJUXMemHeap>
class TJUXArray {
    static_assert(alignof(T) <= alignof(std::max_align_t), "heap blocks are only max_align_t aligned");

public:
    TJUXArray() = default;
    TJUXArray(const TJUXArray& other) { CopyFrom(other); }
    TJUXArray(TJUXArray&& other) noexcept
        : m_storage(std::exchange(other.m_storage, nullptr)),
          m_count(std::exchange(other.m_count, 0)),
          m_capacity(std::exchange(other.m_capacity, 0)) {}
    TJUXArray& operator=(const TJUXArray& other) {
        if (this != &other) CopyFrom(other);
        return *this;
    }
    TJUXArray& operator=(TJUXArray&& other) noexcept {
        if (this != &other) {
            Destroy();
            m_storage = std::exchange(other.m_storage, nullptr);
            m_count = std::exchange(other.m_count, 0);
            m_capacity = std::exchange(other.m_capacity, 0);
        }
        return *this;
    }
    ~TJUXArray() { Destroy(); }

    // Makes the capacity at least n. New storage receives the elements in order and the old storage is freed.
    // False (array unchanged) when memory is short or n cannot be represented.
    bool Grow(int64_t n) { return GrowWith(n, nullptr); }
    bool Reserve(int64_t n) { return Grow(n); }

    // Appends a copy of element, growing when full. The element may be one of this array's own elements.
    // False, with the array intact and the element not added, when the storage cannot grow.
    bool Add(const T& element) {
        if (m_count < m_capacity) {
            new (m_storage + m_count) T(element);
        } else if (!GrowWith(int64_t{m_count} + 1, &element)) {
            return false;
        }
        ++m_count;
        return true;
    }

    // Destroys [first, last) and moves the following elements down. Acts only when storage exists and
    // first < last both lie in [Begin(), End()]; any other range changes nothing. Each move constructs the
    // element at its new place before destroying the source, in increasing order, so the overlap is safe.
    void EraseRange(T* first, T* last) {
        if (m_storage == nullptr || first < m_storage || last > End() || !(first < last)) return;
        for (T* p = first; p != last; ++p) p->~T();
        T* dst = first;
        for (T* src = last; src != End(); ++src, ++dst) {
            new (dst) T(std::move(*src));
            src->~T();
        }
        m_count -= static_cast<int32_t>(last - first);
    }

    // Destroys every element and frees the storage.
    void Destroy() {
        EraseRange(m_storage, End());
        Heap::Free(m_storage);
        m_storage = nullptr;
        m_count = 0;
        m_capacity = 0;
    }

    // Replaces the content with copies of other's elements. On a memory shortage the array is left empty.
    bool CopyFrom(const TJUXArray& other) {
        if (this == &other) return true;
        Destroy();
        if (other.m_count == 0) return true;
        if (!Grow(other.m_count)) return false;
        for (int32_t i = 0; i < other.m_count; ++i) new (m_storage + i) T(other.m_storage[i]);
        m_count = other.m_count;
        return true;
    }

    T* Begin() const { return m_storage; }
    // Past the last element; null without storage.
    T* End() const { return m_storage == nullptr ? nullptr : m_storage + m_count; }
    int32_t GetCount() const { return m_count; }
    int32_t GetCapacity() const { return m_capacity; }
    T& operator[](int32_t i) const { return m_storage[i]; }
    T* begin() const { return Begin(); }
    T* end() const { return End(); }

private:
    int64_t CapacityFor(int64_t n) const {
        if (m_storage == nullptr) return vesku::juxsize::CreationCapacity(n);
        return vesku::juxsize::GrowthCapacity(m_capacity, n);
    }

    // Grows to at least n; when `extra` is given it is copied to index m_count of the new storage before the
    // old elements move (it may live in the old storage, which is freed afterwards).
    bool GrowWith(int64_t n, const T* extra) {
        if (m_capacity >= n && extra == nullptr) return true;
        int64_t capacity = CapacityFor(n);
        if (capacity < 0) return false;
        T* storage = static_cast<T*>(Heap::Alloc(static_cast<size_t>(capacity) * sizeof(T)));
        if (storage == nullptr) return false;
        if (extra != nullptr) new (storage + m_count) T(*extra);
        for (int32_t i = 0; i < m_count; ++i) {
            new (storage + i) T(std::move(m_storage[i]));
            m_storage[i].~T();
        }
        Heap::Free(m_storage);
        m_storage = storage;
        m_capacity = static_cast<int32_t>(capacity);
        return true;
    }

    T* m_storage = nullptr;
    int32_t m_count = 0;
    int32_t m_capacity = 0;
};
