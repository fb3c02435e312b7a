// Growable buffers of plain elements: TJUXBuffer, its read/write form TJUXRWBuffer, and JUXHostPort.
//
// TJUXBuffer<T, Heap, a, b> owns {capacity, length, elements} in elements of T, copied as plain bytes. Its
// smallest storage holds M = 2^a elements; it doubles up to S / 2 and then grows in steps of S = 2^b. The
// byte buffer (M = 16, S = 64 K) carries keys, certificates, digests and stream data; the pointer buffer
// (M = 8, S = 16) keeps the children of a settings node. TJUXRWBuffer adds a read position: bytes are written
// at the length and consumed from the front; it hands memory back by halving, so a stream that passes a burst
// through it settles at the size it needs.
// Failures (memory short, a size an int32 cannot hold) are reported as false or null and keep the old bytes.
// Not synchronised: a buffer belongs to one thread or to the lock of its owner.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

#include "platform/base/types.h"
#include "runtime/containers/mem_heap.h"
#include "runtime/text/encoding.h"
#include "runtime/text/ref_string.h"

template <class T, class Heap, int A, int B>
class TJUXBuffer {
    static_assert(std::is_trivially_copyable_v<T>, "buffer elements are copied as plain bytes");
    static_assert(A >= 1 && A <= B && B < 31, "smallest storage and step are powers of two");

public:
    static constexpr int32_t kSmallest = int32_t{1} << A;
    static constexpr int32_t kStep = int32_t{1} << B;

    TJUXBuffer() = default;
    TJUXBuffer(const TJUXBuffer&) = delete;
    TJUXBuffer& operator=(const TJUXBuffer&) = delete;
    TJUXBuffer(TJUXBuffer&& other) noexcept
        : m_capacity(std::exchange(other.m_capacity, 0)),
          m_length(std::exchange(other.m_length, 0)),
          m_elements(std::exchange(other.m_elements, nullptr)) {}
    TJUXBuffer& operator=(TJUXBuffer&& other) noexcept {
        if (this != &other) {
            Heap::Free(m_elements);
            m_capacity = std::exchange(other.m_capacity, 0);
            m_length = std::exchange(other.m_length, 0);
            m_elements = std::exchange(other.m_elements, nullptr);
        }
        return *this;
    }
    ~TJUXBuffer() { Heap::Free(m_elements); }

    // Makes the capacity at least n by reallocation. False, with the buffer unchanged, when memory is short.
    bool Reserve(int64_t n) {
        int64_t capacity = vesku::juxsize::GrowthCapacity(m_capacity, n, kSmallest, kStep);
        if (capacity < 0) return false;
        return capacity == m_capacity || Reallocate(capacity);
    }

    // Replaces the content by n elements from `elements`, or by n zero elements when it is null; false with
    // length 0 when memory is short. The source may lie inside this buffer.
    bool Assign(int64_t n, const T* elements) {
        if (n < 0) n = 0;
        int64_t offset = IndexOf(elements);
        if (!Reserve(n)) {
            m_length = 0;
            return false;
        }
        // An empty buffer may have no storage at all, and the C library calls want a valid pointer even for
        // zero bytes.
        if (n > 0) {
            const size_t bytes = static_cast<size_t>(n) * sizeof(T);
            if (elements == nullptr) {
                std::memset(m_elements, 0, bytes);
            } else {
                std::memmove(m_elements, offset >= 0 ? m_elements + offset : elements, bytes);
            }
        }
        m_length = static_cast<int32_t>(n);
        return true;
    }

    // Appends n elements (the source may lie inside this buffer). Returns the new length, or the old one when
    // the buffer cannot grow.
    int32_t Append(int64_t n, const T* elements) {
        if (n <= 0) return m_length;
        int64_t offset = IndexOf(elements);
        if (!Reserve(int64_t{m_length} + n)) return m_length;
        const T* source = offset >= 0 ? m_elements + offset : elements;
        if (source != nullptr) std::memmove(m_elements + m_length, source, static_cast<size_t>(n) * sizeof(T));
        m_length += static_cast<int32_t>(n);
        return m_length;
    }

    // Adds n elements to the length without writing them; returns where they begin, or null when the buffer
    // cannot grow.
    T* Extend(int64_t n) {
        if (n < 0 || !Reserve(int64_t{m_length} + n)) return nullptr;
        T* start = m_elements + m_length;
        m_length += static_cast<int32_t>(n);
        return start;
    }

    // Decodes the first n characters of text (-1, or more than its length: all of it) from Base64 into the
    // buffer. When the decoded size exceeds the capacity the buffer grows to it and the same characters are
    // decoded again. Returns the byte count, which becomes the length; 0 (length 0) when it cannot fit.
    template <class String>
    int32_t DecodeBase64(int64_t n, const String& text) requires std::is_same_v<T, BYTE> {
        int32_t available = text.GetLength();
        int count = static_cast<int>(n < 0 || n > available ? available : n);
        int decoded = JUXBase64Decode(text.CStr(), count, m_elements, m_capacity);
        if (decoded > m_capacity) {
            bool fits = Reserve(decoded);
            decoded = fits ? JUXBase64Decode(text.CStr(), count, m_elements, m_capacity) : 0;
            if (decoded > m_capacity) decoded = 0;
        }
        m_length = decoded;
        return decoded;
    }
    template <class String>
    int32_t AssignBase64(const String& text) requires std::is_same_v<T, BYTE> {
        return DecodeBase64(-1, text);
    }

    // Sets the length after a direct write, clamped to [0, capacity].
    void SetLength(int64_t n) { m_length = static_cast<int32_t>(n < 0 ? 0 : n > m_capacity ? m_capacity : n); }

    T* GetData() const { return m_elements; }
    int32_t GetLength() const { return m_length; }
    int32_t GetCapacity() const { return m_capacity; }
    T& operator[](int32_t i) const { return m_elements[i]; }

protected:
    bool Reallocate(int64_t capacity) {
        void* p = Heap::Realloc(m_elements, static_cast<size_t>(capacity) * sizeof(T));
        if (p == nullptr) return false;
        m_elements = static_cast<T*>(p);
        m_capacity = static_cast<int32_t>(capacity);
        return true;
    }

    // Index of p inside the current elements, -1 when it points elsewhere (then a reallocation leaves it valid).
    int64_t IndexOf(const T* p) const {
        if (p == nullptr || m_elements == nullptr || p < m_elements || p >= m_elements + m_capacity) return -1;
        return p - m_elements;
    }

    int32_t m_capacity = 0;
    int32_t m_length = 0;
    T* m_elements = nullptr;
};

using TJUXByteBuffer = TJUXBuffer<BYTE, CJUXMemHeap, 4, 16>;
using TJUXPointerBuffer = TJUXBuffer<void*, CJUXMemHeap, 3, 4>;

// A byte buffer written at the end and read from the front: bytes [read position, length) are unread.
template <class Heap = CJUXMemHeap>
class TJUXRWBufferT : public TJUXBuffer<BYTE, Heap, 4, 16> {
    using Base = TJUXBuffer<BYTE, Heap, 4, 16>;

public:
    // Room for n more bytes at the end. When the capacity is short the buffer is first compacted (everything
    // read: it restarts at the front without moving bytes; else the unread bytes move to the front) and then
    // grown. Null when memory is short; the unread bytes are kept.
    BYTE* PrepareWrite(int64_t n) {
        if (n < 0) return nullptr;
        if (this->m_capacity < int64_t{this->m_length} + n) {
            Compact();
            if (!Base::Reserve(int64_t{this->m_length} + n)) return nullptr;
        }
        return this->m_elements + this->m_length;
    }

    // Records n bytes written at the pointer PrepareWrite gave.
    void CommitWrite(int64_t n) { this->SetLength(int64_t{this->m_length} + n); }

    // Marks n unread bytes as read (clamped to what is unread).
    void Consume(int64_t n) {
        int64_t unread = GetUnreadLength();
        m_readPosition += static_cast<int32_t>(n < 0 ? 0 : n > unread ? unread : n);
    }

    // Moves the capacity towards n: down with Shrink, up with Reserve.
    bool Resize(int64_t n) {
        if (n < this->m_capacity) return Shrink(n);
        if (n > this->m_capacity) return Base::Reserve(n);
        return true;
    }

    // Lowers the capacity towards n, never below the length: above 64 K to n rounded up to 64 K; below 32 K by
    // halving while the half still holds n (never below the smallest storage); from 32 K up, to 64 K (a capacity of 64
    // K or less stays). False when the reallocation fails (the buffer is unchanged).
    bool Shrink(int64_t n) {
        int64_t capacity = this->m_capacity;
        if (n >= capacity || n < this->m_length) return true;
        int64_t target = capacity;
        if (n >= 65536) {
            target = vesku::juxsize::RoundUp(n, 65536);
        } else if (capacity < 32768) {
            while (target / 2 >= n && target / 2 >= Base::kSmallest) target /= 2;
        } else if (capacity > 65536) {
            target = 65536;
        }
        return target == capacity || this->Reallocate(target);
    }

    const BYTE* GetReadData() const { return this->m_elements + m_readPosition; }
    int32_t GetReadPosition() const { return m_readPosition; }
    int32_t GetUnreadLength() const { return this->m_length - m_readPosition; }

private:
    void Compact() {
        if (m_readPosition == 0) return;
        if (m_readPosition >= this->m_length) {
            this->m_length = 0;
        } else {
            std::memmove(this->m_elements, this->m_elements + m_readPosition,
                         static_cast<size_t>(this->m_length - m_readPosition));
            this->m_length -= m_readPosition;
        }
        m_readPosition = 0;
    }

    int32_t m_readPosition = 0;
};

using TJUXRWBuffer = TJUXRWBufferT<CJUXMemHeap>;

// A host name and port, as the proxy configuration keeps one per URL scheme. Default: null host, port 0.
struct JUXHostPort {
    TJUXStringA host;
    uint16_t port = 0;
};
