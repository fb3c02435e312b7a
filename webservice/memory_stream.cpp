#include "webservice/memory_stream.h"

#include <algorithm>
#include <cstring>

#include "runtime/containers/locked_heap.h"
#include "webservice/json_records.h"

namespace {

constexpr uint64_t kStep = 65536;
constexpr uint64_t kDoublingLimit = 32768;
constexpr uint64_t kMaxLength = 0xFFFFFFFFull;

}  // namespace

uint64_t FSMemoryStreamGrowth(uint32_t capacity, uint64_t needed) {
    if (needed > kMaxLength) return 0;
    if (needed <= capacity) return capacity;
    if (needed >= kStep) {
        // Half as much again as the block held, at least: every growth copies the whole body into a
        // new block and wipes the old one, so growing by fixed steps made a large answer cost time
        // quadratic in its length.
        const uint64_t wanted = std::max(needed, uint64_t{capacity} + capacity / 2);
        const uint64_t rounded = (wanted + kStep - 1) / kStep * kStep;
        return rounded > kMaxLength ? kMaxLength : rounded;
    }
    if (capacity >= kDoublingLimit) return kStep;
    uint64_t grown = capacity == 0 ? 8 : capacity;
    while (grown < needed) grown *= 2;
    return grown;
}

CFSMemoryStream::~CFSMemoryStream() {
    // The locked heap wipes the block as it frees it: bodies carry keys and codes.
    if (m_data != nullptr) CJUXLockedHeap::Free(m_data);
}

bool CFSMemoryStream::Take(void* buffer, DWORD size, DWORD* count, bool consume) {
    DWORD unread = m_length - m_readPosition;
    DWORD n = size < unread ? size : unread;
    if (n > 0) std::memcpy(buffer, m_data + m_readPosition, n);
    if (consume) m_readPosition += n;
    if (count != nullptr) *count = n;
    return true;
}

bool CFSMemoryStream::Read(void* buffer, DWORD size, DWORD* count) { return Take(buffer, size, count, true); }

bool CFSMemoryStream::Peek(void* buffer, DWORD size, DWORD* count) { return Take(buffer, size, count, false); }

bool CFSMemoryStream::Write(const void* buffer, DWORD size, DWORD* count) {
    if (count != nullptr) *count = 0;
    uint64_t needed = uint64_t{m_length} + size;
    uint64_t capacity = FSMemoryStreamGrowth(m_capacity, needed);
    if (capacity == 0) {
        SetError(JUX_E_OUT_OF_MEMORY, nullptr, u"Write");
        return false;
    }
    if (capacity != m_capacity) {
        // A new block each time, the old one wiped: no copy of a body stays behind on the heap.
        void* grown =
            WebServiceSecretHeapReady() ? CJUXLockedHeap::Realloc(m_data, static_cast<size_t>(capacity)) : nullptr;
        if (grown == nullptr) {
            SetError(JUX_E_OUT_OF_MEMORY, nullptr, u"Write");
            return false;
        }
        m_data = static_cast<BYTE*>(grown);
        m_capacity = static_cast<DWORD>(capacity);
    }
    if (size > 0) std::memcpy(m_data + m_length, buffer, size);
    m_length += size;
    if (count != nullptr) *count = size;
    return true;
}

bool CFSMemoryStream::WaitAvailable(DWORD timeoutMs) {
    (void)timeoutMs;
    return false;
}

bool CFSMemoryStream::Shutdown() {
    m_readPosition = m_length;
    return true;
}

bool CFSMemoryStream::Abort(const WCHAR* reason) {
    (void)reason;
    return Close();
}
