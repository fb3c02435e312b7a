// TJUXString: the runtime's one string type, a copy-on-write value over a reference-counted block.
//
// A string object is exactly one pointer to a block, or null (null is the empty string, as is a block of
// length 0). The block is {atomic int32 count (owners minus one), int32 capacity, int32 length, characters,
// NUL}; length < capacity, capacity >= 16. Copying a string shares its block (one atomic increment); the first
// write to a shared block makes a private copy sized exactly, while an unshared block grows by doubling up to
// 32 K characters and then in 64 K steps. Blocks come from the heap policy: CJUXMemHeap for the ordinary
// flavours, the locked, wiped-on-free heap for the secure ones. Each flavour has one shared empty block,
// made on first request and released at exit.
//
// Threads: counts are atomic, so blocks may be shared between threads. A string object (the pointer) belongs
// to one thread at a time, or to the lock of the structure holding it.
//
// Failures: sizes are computed in 64 bits; a request beyond the int32 range is an allocation failure. Members
// that replace the content leave the string empty when memory is short; members that add to it keep the old
// content. Positions and counts out of range are clamped. Text arguments are (pointer, count) with -1 meaning
// up to the NUL and a null pointer reading as empty; any other negative count is refused like a failure.
//
// Members are written once for both widths; where the system names a member for one width only, the other
// width simply has it too.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <new>
#include <string_view>
#include <type_traits>
#include <utility>

#include "platform/base/types.h"
#include "platform/text/text.h"
#include "runtime/containers/locked_heap.h"
#include "runtime/containers/mem_heap.h"
#include "runtime/system/error.h"
#include "runtime/text/date_time.h"
#include "runtime/text/encoding.h"
#include "runtime/text/format.h"
#include "runtime/text/text.h"

template <class Char, class Heap>
class TJUXString {
    static_assert(std::is_same_v<Char, char> || std::is_same_v<Char, WCHAR>, "narrow or UTF-16 text");

    static constexpr bool kNarrow = std::is_same_v<Char, char>;
    static constexpr bool kWide = !kNarrow;

public:
    using CharType = Char;
    using HeapType = Heap;

    TJUXString() = default;
    // As FromText: a non-null empty text gives the shared empty block.
    explicit TJUXString(const Char* text, int64_t n = -1) : TJUXString(FromText(text, n)) {}
    TJUXString(const TJUXString& other) : m_block(other.m_block) { AddRef(m_block); }
    TJUXString(TJUXString&& other) noexcept : m_block(std::exchange(other.m_block, nullptr)) {}
    TJUXString& operator=(const TJUXString& other) {
        Assign(other);
        return *this;
    }
    TJUXString& operator=(TJUXString&& other) noexcept {
        if (this != &other) {
            Release();
            m_block = std::exchange(other.m_block, nullptr);
        }
        return *this;
    }
    TJUXString& operator=(const Char* text) {
        AssignText(text, -1);
        return *this;
    }
    ~TJUXString() { Release(); }

    // ---- Block and lifetime ----

    // A new unshared block holding n characters of text (n = -1: up to the NUL). n = 0 gives null; a null
    // text with n > 0 gives an empty block with room for n characters. Null when memory is short.
    static TJUXString Create(const Char* text, int64_t n) {
        int64_t count = text == nullptr && n > 0 ? n : Count(text, n);
        TJUXString s;
        if (count <= 0) return s;
        s.m_block = NewBlock(vesku::juxsize::CreationCapacity(count));
        if (s.m_block != nullptr && text != nullptr) s.SetContent(text, count);
        return s;
    }

    // As Create, except that a non-null text starting with NUL (or counted empty) gives the shared empty block.
    static TJUXString FromText(const Char* text, int64_t n) {
        if (text != nullptr && (n == 0 || (n >= -1 && text[0] == 0))) return EmptyString();
        return Create(text, n);
    }

    // The flavour's shared empty block with one more reference (null only when it could not be made).
    static TJUXString EmptyString() {
        TJUXString s;
        s.m_block = SharedEmpty().block;
        AddRef(s.m_block);
        return s;
    }

    // A new empty block with room for n - 1 characters; null when n < 2.
    static TJUXString Allocate(int64_t n) { return n < 2 ? TJUXString() : Create(nullptr, n - 1); }

    // Drops this string's reference; the block is freed (secure flavours: wiped) when it was the last one.
    void Release() {
        Block* b = std::exchange(m_block, nullptr);
        if (b != nullptr && b->count.fetch_sub(1, std::memory_order_acq_rel) - 1 < 0) Heap::Free(b);
    }

    // Empties the string: an unshared block stays with length 0, a shared one is released.
    void Reset() {
        if (m_block == nullptr) return;
        if (IsUnshared()) {
            SetLength(0);
        } else {
            Release();
        }
    }

    // Makes the capacity at least n. Null: a new block with room for n - 1 characters (stays null for
    // n <= 1). Unshared: reallocated by the growth rule (the address may change). Shared: unshared first,
    // keeping the content, since the block belongs to others too. False, string unchanged, when memory is short.
    bool Reserve(int64_t n) {
        if (m_block == nullptr) {
            if (n <= 1) return true;
            *this = Allocate(n);
            return m_block != nullptr;
        }
        if (!IsUnshared()) return PrepareWrite(n, true);
        int64_t capacity = vesku::juxsize::GrowthCapacity(m_block->capacity, n);
        if (capacity < 0) return false;
        if (capacity == m_block->capacity) return true;
        void* p = Heap::Realloc(m_block, BlockBytes(capacity));
        if (p == nullptr) return false;
        m_block = static_cast<Block*>(p);
        m_block->capacity = static_cast<int32_t>(capacity);
        return true;
    }

    // Makes the string writable with capacity at least n. Unshared or null: Reserve. Shared: copied into a new
    // exactly sized block, with the content when keep is set (n is then at least length + 1), else empty; the
    // old block loses one reference. False, string unchanged, when memory is short.
    bool PrepareWrite(int64_t n, bool keep) {
        if (m_block == nullptr || IsUnshared()) return Reserve(n);
        int32_t length = m_block->length;
        if (keep && n < int64_t{length} + 1) n = int64_t{length} + 1;
        Block* fresh = NewBlock(vesku::juxsize::ExactCapacity(n));
        if (fresh == nullptr) return false;
        TJUXString copy;
        copy.m_block = fresh;
        if (keep) copy.SetContent(Chars(), length);
        std::swap(m_block, copy.m_block);  // copy now holds, and releases, the old reference
        return true;
    }

    // Whether p lies inside this block's character area (terminator included).
    bool IsInside(const void* p) const {
        if (m_block == nullptr || p == nullptr) return false;
        auto at = reinterpret_cast<uintptr_t>(p);
        auto start = reinterpret_cast<uintptr_t>(Chars());
        return at >= start && at <= start + size_t(m_block->capacity) * sizeof(Char);
    }

    bool IsEmpty() const { return m_block == nullptr || m_block->length == 0; }
    int32_t GetLength() const { return m_block == nullptr ? 0 : m_block->length; }
    int32_t GetCapacity() const { return m_block == nullptr ? 0 : m_block->capacity; }
    // Owners of the block (0 for null). Exact only while no other thread changes it.
    int32_t GetOwnerCount() const {
        return m_block == nullptr ? 0 : m_block->count.load(std::memory_order_acquire) + 1;
    }
    // Whether this string is the only owner of its block. Valid only for the holder of that one reference.
    bool IsUnshared() const { return m_block != nullptr && m_block->count.load(std::memory_order_acquire) == 0; }
    bool SharesBlockWith(const TJUXString& other) const { return m_block != nullptr && m_block == other.m_block; }

    // The characters, or a static empty text when the length is 0.
    const Char* CStr() const { return IsEmpty() ? kEmptyText : Chars(); }
    const Char& operator[](int32_t i) const { return Chars()[i]; }

    // Makes the string writable with room for n - 1 characters, keeping the content, and returns the
    // characters for direct writing (follow with ReleaseBuffer). When memory is short the string becomes
    // empty and the result is null.
    Char* GetBuffer(int64_t n) {
        if (!PrepareWrite(n < 2 ? 2 : n, true)) {
            Release();
            return nullptr;
        }
        return Chars();
    }

    // After a direct write: n = -1 takes the NUL-terminated length (at most capacity - 1), else min(n,
    // capacity - 1); writes the terminator.
    void ReleaseBuffer(int64_t n = -1) {
        if (m_block == nullptr) return;
        int64_t limit = m_block->capacity - 1;
        if (n < 0) {
            n = 0;
            while (n < limit && Chars()[n] != 0) ++n;
        }
        SetLength(n < limit ? n : limit);
    }

    // ---- Assignment ----

    // Same block: nothing. Other empty: Reset. This block unshared (or null) with room for other's text and
    // a spare character: copied into it. Otherwise this string shares other's block.
    void Assign(const TJUXString& other) {
        if (m_block == other.m_block) return;
        if (other.IsEmpty()) {
            Reset();
            return;
        }
        int32_t length = other.m_block->length;
        if (m_block != nullptr && IsUnshared() && int64_t{length} + 2 <= m_block->capacity) {
            SetContent(other.Chars(), length);
            return;
        }
        TJUXString shared(other);
        std::swap(m_block, shared.m_block);
    }

    // Replaces the content by n characters of text, which may lie inside this string's own block. False, with
    // the string empty, when memory is short.
    bool AssignText(const Char* text, int64_t n) {
        int64_t count = Count(text, n);
        if (count < -1) {
            Release();
            return false;
        }
        if (count <= 0) {
            Reset();
            return true;
        }
        if (IsInside(text)) {
            // Position and count are clamped to the block's content.
            int64_t length = m_block->length;
            int64_t position = text - Chars();
            if (position > length) position = length;
            if (count > length - position) count = length - position;
            if (IsUnshared()) {
                std::memmove(Chars(), Chars() + position, size_t(count) * sizeof(Char));
                SetLength(count);
                return true;
            }
            // Shared: the extra reference keeps the source alive until it is copied.
            TJUXString holder(*this);
            if (!PrepareWrite(count + 1, false)) {
                Release();
                return false;
            }
            SetContent(holder.Chars() + position, count);
            return true;
        }
        if (!PrepareWrite(count + 1, false)) {
            Release();
            return false;
        }
        SetContent(text, count);
        return true;
    }

    // ---- Appending: the content is kept, a source inside the own block is allowed ----

    bool Append(const TJUXString& other) {
        if (other.IsEmpty()) return true;
        TJUXString holder(other);  // other may be this very string
        return AppendText(holder.Chars(), holder.GetLength());
    }

    // Appends n characters of text. False, with the content kept, when memory is short.
    bool AppendText(const Char* text, int64_t n) {
        int64_t count = Count(text, n);
        if (count <= 0) return count == 0;
        // The common case: room in an unshared block. Nothing moves, so a source inside it is read in place.
        if (m_block != nullptr && int64_t{m_block->length} + count < m_block->capacity && IsUnshared()) {
            const int64_t end = m_block->length;
            std::memmove(Chars() + end, text, size_t(count) * sizeof(Char));
            SetLength(end + count);
            return true;
        }
        int64_t length = GetLength();
        if (length + count > vesku::juxsize::kMaxCount) return false;
        TJUXString holder;
        int64_t index = -1;
        if (IsInside(text)) {
            if (IsUnshared()) {
                index = text - Chars();  // re-addressed after a reallocation
            } else {
                holder = *this;  // keeps the shared source alive past the unshare
            }
        }
        if (!PrepareWrite(length + count + 1, true)) {
            if (m_block != nullptr) Chars()[length] = 0;
            return false;
        }
        const Char* source = index >= 0 ? Chars() + index : text;
        std::memmove(Chars() + length, source, size_t(count) * sizeof(Char));
        SetLength(length + count);
        return true;
    }

    bool AppendChar(Char c) {
        int64_t length = GetLength();
        if (length + 1 > vesku::juxsize::kMaxCount || !PrepareWrite(length + 2, true)) return false;
        Chars()[length] = c;
        SetLength(length + 1);
        return true;
    }

    // ---- Producers: computed text written through the runtime's return convention ----
    //
    // A producer is called as produce(buffer, size) with size >= 1 characters, or (null, 0) to measure. It
    // writes while the output fits in size - 1 characters and terminates; it returns the output's length when
    // everything fit, else the size needed including the terminator. A producer must not read from this
    // string's own block (the callers below hold an extra reference when their source might).

    // Replaces the content with the producer's output: an unshared block is written directly and grown once
    // when the output did not fit; otherwise the output is measured and a new block made for it. An empty
    // output leaves the string empty (null when it had no unshared block). False, with the string empty, when
    // memory is short.
    template <class Produce>
    bool AssignProduced(Produce&& produce) {
        Reset();
        if (m_block != nullptr) {
            int64_t result = produce(Chars(), m_block->capacity);
            if (result >= 0 && result < m_block->capacity) {
                SetLength(result);
                return true;
            }
            if (!Reserve(result)) {
                Release();
                return false;
            }
        } else {
            int64_t needed = produce(nullptr, 0);
            if (needed <= 1) return true;
            *this = Create(nullptr, needed);
            if (m_block == nullptr) return false;
        }
        int64_t result = produce(Chars(), m_block->capacity);
        if (result < 0 || result >= m_block->capacity) {
            Release();
            return false;
        }
        SetLength(result);
        return true;
    }

    // Adds the producer's output at the end. A shared block is first unshared with room for the measured
    // output; an unshared one is written in its free space and grown once when the output did not fit. False,
    // with the old content kept, when memory is short.
    template <class Produce>
    bool AppendProduced(Produce&& produce) {
        int64_t length = GetLength();
        if (m_block != nullptr && !IsUnshared()) {
            int64_t needed = produce(nullptr, 0);
            if (needed <= 1) return true;
            if (!PrepareWrite(length + needed, true)) return false;
        } else {
            int64_t room = m_block == nullptr ? 0 : m_block->capacity - length;
            int64_t result = produce(m_block == nullptr ? nullptr : Chars() + length, static_cast<int>(room));
            if (result >= 0 && result < room) {
                SetLength(length + result);
                return true;
            }
            if (!Reserve(length + result)) {
                if (m_block != nullptr) Chars()[length] = 0;
                return false;
            }
            if (m_block == nullptr) return true;  // nothing to add to a null string
        }
        int64_t room = m_block->capacity - length;
        int64_t result = produce(Chars() + length, static_cast<int>(room));
        if (result < 0 || result >= room) {
            Chars()[length] = 0;
            return false;
        }
        SetLength(length + result);
        return true;
    }

    // ---- Numbers and encodings ----

    // Appends the decimal text of a number.
    bool AppendUInt(uint32_t value) {
        return AppendProduced([value](Char* b, int size) { return JUXFormatUIntT(b, value, size); });
    }
    bool AppendUInt64(uint64_t value) {
        return AppendProduced([value](Char* b, int size) { return JUXFormatUInt64T(b, value, size); });
    }
    bool AppendInt64(int64_t value) requires kNarrow {
        return AppendProduced([value](Char* b, int size) { return JUXFormatInt64A(value, b, size); });
    }

    // Decimal value of the text (leading blanks and a sign accepted), 0 when there is none.
    int32_t ToInt() const requires kNarrow { return JUXStrToLongA(10, CStr(), nullptr); }

    // Replaces the content by two upper-case hexadecimal digits per byte; no bytes empties the string.
    // Returns the new length (0 also when memory is short).
    int32_t AssignHex(const BYTE* bytes, int64_t n) requires kNarrow {
        if (bytes == nullptr || n <= 0) {
            Reset();
            return 0;
        }
        if (n > (vesku::juxsize::kMaxCount - 1) / 2) {
            Release();
            return 0;
        }
        TJUXString holder = IsInside(bytes) ? *this : TJUXString();
        int count = static_cast<int>(n);
        AssignProduced([bytes, count](char* b, int size) { return JUXHexEncodeA(bytes, count, b, size); });
        return GetLength();
    }

    // Appends text percent-encoded (JUXUrlEncodeA); a source inside this string is allowed.
    bool AppendUrlEncoded(const char* text, int64_t n) requires kNarrow {
        return AppendConverted(
            text, n, [](char* b, int size, const char* t, int len) { return JUXUrlEncodeA(b, size, t, len); });
    }
    bool AppendUrlEncoded(const TJUXString& other) requires kNarrow {
        return AppendUrlEncoded(other.CStr(), other.GetLength());
    }

    // Appends percent-encoded text decoded to UTF-16 (JUXUrlDecodeW).
    bool AppendUrlDecoded(const WCHAR* text, int64_t n) requires kWide {
        return AppendConverted(
            text, n, [](WCHAR* b, int size, const WCHAR* t, int len) { return JUXUrlDecodeW(b, size, t, len); });
    }

    // Appends narrow text converted to UTF-16: from the ANSI code page, or from UTF-8.
    bool AppendAnsi(const char* text, int64_t n) requires kWide { return AppendConverted(text, n, &JUXAnsiToWide); }
    bool AppendUtf8(const char* text, int64_t n) requires kWide { return AppendConverted(text, n, &JUXUtf8ToWide); }

    // Appends wide text converted to UTF-8.
    bool AppendWideAsUtf8(const WCHAR* text, int64_t n = -1) requires kNarrow {
        return AppendConverted(text, n, &JUXWideToUtf8);
    }

    // Narrow text from wide text in the ANSI code page. An empty source empties the target.
    bool AssignWideTextAnsi(const WCHAR* text, int64_t n) requires kNarrow {
        return AssignConverted(text, n, &JUXWideToAnsi);
    }
    template <class H>
    bool AssignWideAnsi(const TJUXString<WCHAR, H>& source) requires kNarrow {
        return AssignWideTextAnsi(source.CStr(), source.GetLength());
    }
    static TJUXString FromWideAnsi(const WCHAR* text, int64_t n = -1) requires kNarrow {
        TJUXString s;
        s.AssignWideTextAnsi(text, n);
        return s;
    }
    template <class H>
    static TJUXString ConvertWideAnsi(const TJUXString<WCHAR, H>& source) requires kNarrow {
        return FromWideAnsi(source.CStr(), source.GetLength());
    }

    // Narrow text from wide text in UTF-8. An empty source empties the target.
    bool AssignWideTextUtf8(const WCHAR* text, int64_t n) requires kNarrow {
        return AssignConverted(text, n, &JUXWideToUtf8);
    }
    template <class H>
    bool AssignWideUtf8(const TJUXString<WCHAR, H>& source) requires kNarrow {
        return AssignWideTextUtf8(source.CStr(), source.GetLength());
    }
    static TJUXString FromWideUtf8(const WCHAR* text, int64_t n = -1) requires kNarrow {
        TJUXString s;
        s.AssignWideTextUtf8(text, n);
        return s;
    }
    template <class H>
    static TJUXString ConvertWideUtf8(const TJUXString<WCHAR, H>& source) requires kNarrow {
        return FromWideUtf8(source.CStr(), source.GetLength());
    }

    // Wide text from UTF-8. An empty source empties the target.
    bool AssignUtf8Text(const char* text, int64_t n) requires kWide { return AssignConverted(text, n, &JUXUtf8ToWide); }
    template <class H>
    bool AssignUtf8String(const TJUXString<char, H>& source) requires kWide {
        return AssignUtf8Text(source.CStr(), source.GetLength());
    }
    static TJUXString FromUtf8(const char* text, int64_t n = -1) requires kWide {
        TJUXString s;
        s.AssignUtf8Text(text, n);
        return s;
    }
    template <class H>
    static TJUXString ConvertUtf8(const TJUXString<char, H>& source) requires kWide {
        return FromUtf8(source.CStr(), source.GetLength());
    }

    // Lower-cases the text in place (after unsharing) with the platform's case tables.
    bool MakeLower() requires kWide {
        if (!Unshare()) return false;
        if (!IsEmpty()) CharLowerBuffW(Chars(), static_cast<DWORD>(GetLength()));
        return true;
    }

    // ---- Searching and comparing ----

    // Index of the first c at or after start; -1 when absent or start >= length.
    int32_t FindChar(Char c, int64_t start = 0) const {
        int32_t length = GetLength();
        if (start < 0) start = 0;
        for (int64_t i = start; i < length; ++i) {
            if (Chars()[i] == c) return static_cast<int32_t>(i);
        }
        return -1;
    }

    // Index of the first occurrence of n characters of text at or after start; -1 when start >= length or
    // fewer than n characters remain; an empty text is found at start.
    int32_t Find(const Char* text, int64_t n, int64_t start = 0) const {
        int64_t count = Count(text, n);
        int32_t length = GetLength();
        if (start < 0) start = 0;
        if (count < 0 || start >= length || count > length - start) return -1;
        for (int64_t i = start; i + count <= length; ++i) {
            if (std::memcmp(Chars() + i, text, size_t(count) * sizeof(Char)) == 0) return static_cast<int32_t>(i);
        }
        return -1;
    }
    int32_t FindString(const TJUXString& other) const { return Find(other.CStr(), other.GetLength(), 0); }

    // Same length and the same characters.
    bool Equals(const TJUXString& other) const {
        int32_t length = GetLength();
        return length == other.GetLength() &&
               (length == 0 || std::memcmp(Chars(), other.Chars(), size_t(length) * sizeof(Char)) == 0);
    }
    bool operator==(const TJUXString& other) const { return Equals(other); }

    // Whether the string begins with the NUL-terminated text, case-sensitive.
    bool StartsWith(const Char* text) const {
        int64_t count = Count(text, -1);
        return count <= GetLength() &&
               std::memcmp(CStr(), text == nullptr ? kEmptyText : text, size_t(count) * sizeof(Char)) == 0;
    }

    // Whether the last n characters equal the text.
    bool EndsWith(const Char* text, int64_t n) const {
        int64_t count = Count(text, n);
        if (count < 0 || count > GetLength()) return false;
        return count == 0 || std::memcmp(Chars() + GetLength() - count, text, size_t(count) * sizeof(Char)) == 0;
    }

    // ---- Case-insensitive comparison (the system's locale comparison) ----

    // Same length and equal ignoring case.
    bool EqualsNoCase(const TJUXString& other) const {
        return GetLength() == other.GetLength() &&
               JUXStrNCmpIT(CStr(), GetLength(), other.CStr(), other.GetLength()) == 0;
    }
    // The NUL-terminated text has this string's length and equals it ignoring case.
    bool EqualsNoCase(const Char* text) const {
        int64_t count = Count(text, -1);
        return count == GetLength() &&
               JUXStrNCmpIT(CStr(), GetLength(), text == nullptr ? kEmptyText : text, GetLength()) == 0;
    }

    // Whether the string begins with the NUL-terminated text, ignoring case.
    bool StartsWithNoCase(const Char* text) const requires kWide {
        return JUXStrHasPrefixIW(text == nullptr ? kEmptyText : text, -1, CStr());
    }
    // Whether s begins with the text of prefix, ignoring case.
    static bool IsPrefixOfNoCase(const TJUXString& prefix, const TJUXString& s) requires kWide {
        return JUXStrHasPrefixIW(prefix.CStr(), prefix.GetLength(), s.CStr());
    }
    // Whether s ends with the text of suffix, ignoring case.
    static bool EndsWithNoCase(const TJUXString& suffix, const TJUXString& s) requires kWide {
        return JUXStrHasSuffixIW(suffix.CStr(), suffix.GetLength(), s.CStr(), s.GetLength());
    }

    // ---- Tokens, replacement, paths ----

    // One step of a token walk over this string: start with position 0 and length -1; each true result leaves
    // the token's start and length in position and length and its text in token. Adjacent delimiters give
    // empty tokens; an empty string gives one empty token. False when the walk is over.
    bool NextToken(TJUXString& token, int32_t& position, int32_t& length, const Char* delimiters) const {
        int32_t total = GetLength();
        if (position < 0 || length < -1) return false;
        if (length != -1 && int64_t{position} + length > total) return false;
        if (length == -1 && position != 0) return false;
        const Char* base = CStr();
        const Char* p = base + position;
        int l = length;
        if (!JUXStrTokenT(delimiters, &p, &l)) return false;
        position = static_cast<int32_t>(p - base);
        length = l;
        token = Mid(position, length);
        return true;
    }

    // Replaces every occurrence of find (n characters), scanning left to right without overlaps, by the
    // replacement. The text is rebuilt into a new block; find and replacement may lie inside this string. An
    // empty find changes nothing. False, with the string empty, when memory is short.
    bool ReplaceText(const Char* find, int64_t findCount, const Char* replacement, int64_t replacementCount) {
        int64_t f = Count(find, findCount);
        int64_t r = Count(replacement, replacementCount);
        if (f < 0 || r < 0) return false;
        if (f == 0 || IsEmpty()) return true;
        TJUXString source(*this);  // with the extra reference the reset below always leaves this string null
        Reset();
        return AssignProduced([&](Char* b, int size) {
            return JUXStrReplaceT(source.CStr(), source.GetLength(), find, static_cast<int>(f), replacement,
                                  static_cast<int>(r), b, size);
        });
    }
    bool Replace(const TJUXString& find, const TJUXString& replacement) {
        TJUXString f(find), r(replacement);  // either may be this string
        return ReplaceText(f.CStr(), f.GetLength(), r.CStr(), r.GetLength());
    }

    // The joined and normalised path of base and relative (JUXPathJoin). Both are taken by value, so either
    // may be this string. Returns whether the result is non-empty.
    bool PathJoin(TJUXString base, TJUXString relative) requires kWide {
        AssignProduced([&](WCHAR* b, int size) { return JUXPathJoin(base.CStr(), b, size, relative.CStr()); });
        return !IsEmpty();
    }

    // ---- Formatted text (runtime/text/format.h) ----

    // Replaces the content by the formatted text; the format literal is checked against the arguments at
    // compile time. Arguments may point into this string. False, with the string empty, when memory is short.
    template <class... Args>
    bool Format(TJUXFormatString<Char, std::type_identity_t<Args>...> format, const Args&... args) {
        TJUXString holder = (IsInside(format.get()) || ... || ArgInside(args)) ? *this : TJUXString();
        return AssignProduced([&](Char* b, int size) { return JUXFormat<Char>(b, size, format, args...); });
    }
    // Appends the formatted text. False, with the content kept, when memory is short.
    template <class... Args>
    bool AppendFormat(TJUXFormatString<Char, std::type_identity_t<Args>...> format, const Args&... args) {
        TJUXString holder = (IsInside(format.get()) || ... || ArgInside(args)) ? *this : TJUXString();
        return AppendProduced([&](Char* b, int size) { return JUXFormat<Char>(b, size, format, args...); });
    }
    // The same for a format taken from data (a catalogue text): not checked at compile time, but the output
    // stops at a conversion whose argument is missing or of another kind.
    template <class... Args>
    bool FormatUnchecked(const Char* format, const Args&... args) {
        TJUXString holder = (IsInside(format) || ... || ArgInside(args)) ? *this : TJUXString();
        return AssignProduced([&](Char* b, int size) { return JUXFormatUnchecked<Char>(b, size, format, args...); });
    }
    template <class... Args>
    bool AppendFormatUnchecked(const Char* format, const Args&... args) {
        TJUXString holder = (IsInside(format) || ... || ArgInside(args)) ? *this : TJUXString();
        return AppendProduced([&](Char* b, int size) { return JUXFormatUnchecked<Char>(b, size, format, args...); });
    }
    // Over an argument list, which is not consumed. The format and the arguments must not point into this
    // string (a va_list cannot be inspected).
    bool FormatV(const Char* format, va_list args) {
        return AssignProduced([&](Char* b, int size) { return JUXVFormatT(format, b, size, args); });
    }
    bool AppendFormatV(const Char* format, va_list args) {
        return AppendProduced([&](Char* b, int size) { return JUXVFormatT(format, b, size, args); });
    }

    // ---- Substrings ----

    // A null string or position beyond the length gives (0, 0); count -1 or past the end is cut to the end.
    void ClampRange(int32_t& position, int32_t& count) const {
        int32_t length = GetLength();
        if (m_block == nullptr || position < 0 || position > length) {
            position = 0;
            count = 0;
            return;
        }
        if (count < 0 || int64_t{position} + count > length) count = length - position;
    }

    // A new string of the clamped range; null for an empty range.
    TJUXString Mid(int32_t position, int32_t count = -1) const {
        ClampRange(position, count);
        return count == 0 ? TJUXString() : Create(Chars() + position, count);
    }

    // Assigns the clamped range into out (which may be this string).
    bool MidInto(TJUXString& out, int32_t position, int32_t count = -1) const {
        ClampRange(position, count);
        if (count == 0) {
            out.Reset();
            return true;
        }
        TJUXString holder(*this);  // out may be this string
        return out.AssignText(holder.Chars() + position, count);
    }

    // The last min(n, length) characters.
    TJUXString Right(int32_t n) const {
        int32_t length = GetLength();
        if (n < 0) n = 0;
        if (n > length) n = length;
        return Mid(length - n, n);
    }

    // Inserts n characters of text at position (a position beyond the length inserts at 0). An unshared block
    // whose text does not lie inside it grows in place; otherwise a new block is built and the old released.
    // False, with the content kept, when memory is short.
    bool Insert(int64_t position, const Char* text, int64_t n) {
        int64_t count = Count(text, n);
        if (count < 0) return false;
        if (count == 0) return true;
        int64_t length = GetLength();
        if (position < 0 || position > length) position = 0;
        if (length + count > vesku::juxsize::kMaxCount) return false;
        if (IsUnshared() && !IsInside(text)) {
            if (!Reserve(length + count + 1)) return false;
            Char* chars = Chars();
            std::memmove(chars + position + count, chars + position, size_t(length - position) * sizeof(Char));
            std::memcpy(chars + position, text, size_t(count) * sizeof(Char));
            SetLength(length + count);
            return true;
        }
        TJUXString fresh = Create(nullptr, length + count);
        if (fresh.m_block == nullptr) return false;
        Char* out = fresh.Chars();
        if (position > 0) std::memcpy(out, Chars(), size_t(position) * sizeof(Char));
        std::memcpy(out + position, text, size_t(count) * sizeof(Char));
        if (length > position) {
            std::memcpy(out + position + count, Chars() + position, size_t(length - position) * sizeof(Char));
        }
        fresh.SetLength(length + count);
        *this = std::move(fresh);
        return true;
    }

    // Removes count characters at position (clamped as ClampRange), in place when unshared, else into a new
    // block. False, with the content kept, when memory is short.
    bool Delete(int32_t position, int32_t count) {
        ClampRange(position, count);
        if (count == 0) return true;
        int32_t length = GetLength();
        int32_t tail = length - position - count;
        if (IsUnshared()) {
            std::memmove(Chars() + position, Chars() + position + count, size_t(tail) * sizeof(Char));
            SetLength(length - count);
            return true;
        }
        TJUXString fresh = Create(nullptr, length - count);
        if (length - count > 0) {
            if (fresh.m_block == nullptr) return false;
            std::memcpy(fresh.Chars(), Chars(), size_t(position) * sizeof(Char));
            std::memcpy(fresh.Chars() + position, Chars() + position + count, size_t(tail) * sizeof(Char));
            fresh.SetLength(length - count);
        }
        *this = std::move(fresh);
        return true;
    }

    // Keeps the first n characters when n < length: cut in place when unshared, else a new block (null for
    // n = 0). False, with the content kept, when memory is short.
    bool Truncate(int64_t n) {
        if (n < 0) n = 0;
        if (n >= GetLength()) return true;
        if (IsUnshared()) {
            SetLength(n);
            return true;
        }
        TJUXString fresh = Create(Chars(), n);
        if (n > 0 && fresh.m_block == nullptr) return false;
        *this = std::move(fresh);
        return true;
    }

    // Unshares, then removes blanks (space and 9 to 13) at both ends, the start or the end. True when anything
    // was removed; false also when the string could not be unshared.
    bool Trim() {
        bool right = TrimRight();
        return TrimLeft() || right;
    }
    bool TrimLeft() {
        if (!Unshare()) return false;
        int32_t length = GetLength();
        int32_t skip = 0;
        while (skip < length && IsBlank(Chars()[skip])) ++skip;
        if (skip == 0) return false;
        std::memmove(Chars(), Chars() + skip, size_t(length - skip) * sizeof(Char));
        SetLength(length - skip);
        return true;
    }
    bool TrimRight() {
        if (!Unshare()) return false;
        int32_t length = GetLength();
        int32_t keep = length;
        while (keep > 0 && IsBlank(Chars()[keep - 1])) --keep;
        if (keep == length) return false;
        SetLength(keep);
        return true;
    }

    // ---- System message texts and date texts (runtime/system/error.h, runtime/text/date_time.h) ----

    // The content of `string` becomes the system's one-line message text of `code`; a code without a
    // text leaves it empty. Returns the string.
    static TJUXString& FromSystemMessage(TJUXString& string, DWORD code) {
        Char text[kSystemMessageChars];
        const DWORD written = SystemMessage(text, kSystemMessageChars, code);
        const int length = written < kSystemMessageChars ? static_cast<int>(written) : 0;
        string.AssignProduced([&text, length](Char* b, int size) -> int64_t {
            if (b == nullptr || size <= length) return length + 1;
            std::memcpy(b, text, size_t(length) * sizeof(Char));
            b[length] = 0;
            return length;
        });
        return string;
    }

    // The content becomes the record as "2012-03-04 05:06:07.089" (or "2012-03-04 05:06:07'08" with
    // `centiseconds`); on allocation failure the string is null.
    TJUXString& FromDateTime(const JUXDateTime& dateTime, bool centiseconds = false) {
        AssignProduced([&](Char* b, int size) { return JUXFormatDateTimeT(dateTime, b, size, centiseconds); });
        return *this;
    }
    // Appends the record in the milliseconds style; on allocation failure the old content stays.
    bool AppendDateTime(const JUXDateTime& dateTime) {
        return AppendProduced([&](Char* b, int size) { return JUXFormatDateTimeT(dateTime, b, size, false); });
    }

private:
    static constexpr int kSystemMessageChars = 528;
    static DWORD SystemMessage(Char* buffer, DWORD size, DWORD code) {
        if constexpr (kNarrow) {
            return JUXFormatSystemMessageA(buffer, size, code);
        } else {
            return JUXFormatSystemMessageW(buffer, size, code);
        }
    }
    static int JUXFormatDateTimeT(const JUXDateTime& t, Char* buffer, int size, bool centiseconds) {
        if constexpr (kNarrow) {
            return JUXFormatDateTimeA(t, buffer, size, centiseconds);
        } else {
            return JUXFormatDateTimeW(t, buffer, size, centiseconds);
        }
    }

    struct Block {
        std::atomic<int32_t> count;
        int32_t capacity;
        int32_t length;
    };
    static_assert(sizeof(Block) == 12, "count, capacity and length, then the characters");

    struct SharedEmptyHolder {
        Block* block = NewBlock(16);
        ~SharedEmptyHolder() {
            if (block != nullptr && block->count.fetch_sub(1, std::memory_order_acq_rel) - 1 < 0) Heap::Free(block);
        }
    };
    static SharedEmptyHolder& SharedEmpty() {
        static SharedEmptyHolder holder;  // per flavour; its destructor drops the static reference at exit
        return holder;
    }

    static constexpr Char kEmptyText[1] = {0};

    static size_t BlockBytes(int64_t capacity) { return sizeof(Block) + size_t(capacity + 1) * sizeof(Char); }

    // An empty unshared block of the given capacity; null for a negative capacity or when memory is short.
    static Block* NewBlock(int64_t capacity) {
        if (capacity < 0) return nullptr;
        void* p = Heap::Alloc(BlockBytes(capacity));
        if (p == nullptr) return nullptr;
        Block* b = new (p) Block{{0}, static_cast<int32_t>(capacity), 0};
        reinterpret_cast<Char*>(b + 1)[0] = 0;
        return b;
    }

    static void AddRef(Block* b) {
        if (b != nullptr) b->count.fetch_add(1, std::memory_order_relaxed);
    }

    // The count of a text argument: the measured length for -1, 0 for a null text, -2 for a refused count.
    static int64_t Count(const Char* text, int64_t n) {
        if (text == nullptr) return n >= -1 ? 0 : -2;
        if (n == -1) return static_cast<int64_t>(std::char_traits<Char>::length(text));
        return n < -1 || n > vesku::juxsize::kMaxCount ? -2 : n;
    }

    static bool IsBlank(Char c) { return c == ' ' || (c >= 9 && c <= 13); }

    Char* Chars() const { return reinterpret_cast<Char*>(m_block + 1); }

    void SetLength(int64_t n) {
        m_block->length = static_cast<int32_t>(n);
        Chars()[n] = 0;
    }

    // Copies count characters (which must fit) to the front of this block and sets the length.
    void SetContent(const Char* text, int64_t count) {
        std::memmove(Chars(), text, size_t(count) * sizeof(Char));
        SetLength(count);
    }

    // Converts a source text (another width, or this width through a codec) as the new content. An empty
    // source (null, counted empty or starting with NUL) empties the string instead.
    template <class Source, class Convert>
    bool AssignConverted(const Source* text, int64_t n, Convert convert) {
        if (text == nullptr || n == 0 || text[0] == 0) {
            Reset();
            return true;
        }
        if (n < -1 || n > vesku::juxsize::kMaxCount) {
            Release();
            return false;
        }
        TJUXString holder = IsInside(text) ? *this : TJUXString();
        int count = static_cast<int>(n);
        return AssignProduced([&](Char* b, int size) { return convert(b, size, text, count); });
    }

    template <class Source, class Convert>
    bool AppendConverted(const Source* text, int64_t n, Convert convert) {
        if (text == nullptr || n == 0 || text[0] == 0) return true;
        if (n < -1 || n > vesku::juxsize::kMaxCount) return false;
        TJUXString holder = IsInside(text) ? *this : TJUXString();  // the block then counts as shared
        int count = static_cast<int>(n);
        return AppendProduced([&](Char* b, int size) { return convert(b, size, text, count); });
    }

    static int JUXFormatUIntT(char* b, uint32_t v, int size) { return JUXFormatUIntA(b, v, size); }
    static int JUXFormatUIntT(WCHAR* b, uint32_t v, int size) { return JUXFormatUIntW(b, v, size); }
    static int JUXFormatUInt64T(char* b, uint64_t v, int size) { return JUXFormatUInt64A(v, b, size); }
    static int JUXFormatUInt64T(WCHAR* b, uint64_t v, int size) { return JUXFormatUInt64W(v, b, size); }

    template <class T>
    bool ArgInside(const T& arg) const {
        if constexpr (std::is_pointer_v<T>) {
            return IsInside(arg);
        } else {
            return false;
        }
    }

    // The runtime's text functions for this width.
    static int JUXStrNCmpIT(const char* a, int n, const char* b, int m) { return JUXStrNCmpIA(a, n, b, m); }
    static int JUXStrNCmpIT(const WCHAR* a, int n, const WCHAR* b, int m) { return JUXStrNCmpIW(a, n, b, m); }
    static bool JUXStrTokenT(const char* d, const char** p, int* l) { return JUXStrTokenA(d, p, l); }
    static bool JUXStrTokenT(const WCHAR* d, const WCHAR** p, int* l) { return JUXStrTokenW(d, p, l); }
    static int JUXStrReplaceT(const char* t, int n, const char* f, int fn, const char* r, int rn, char* b, int size) {
        return JUXStrReplaceA(t, n, f, fn, r, rn, b, size);
    }
    static int JUXStrReplaceT(const WCHAR* t, int n, const WCHAR* f, int fn, const WCHAR* r, int rn, WCHAR* b,
                              int size) {
        return JUXStrReplaceW(t, n, f, fn, r, rn, b, size);
    }
    static int JUXVFormatT(const char* f, char* b, int size, va_list a) { return JUXVFormatA(f, b, size, a); }
    static int JUXVFormatT(const WCHAR* f, WCHAR* b, int size, va_list a) { return JUXVFormatW(f, b, size, a); }

    bool Unshare() { return m_block == nullptr || IsUnshared() || PrepareWrite(GetLength() + 1, true); }

    Block* m_block = nullptr;
};

using TJUXStringA = TJUXString<char, CJUXMemHeap>;
using TJUXStringW = TJUXString<WCHAR, CJUXMemHeap>;
// Strings that hold secrets: blocks on the locked heap, wiped when freed. CJUXLockedHeap::Init must have
// succeeded first (the application does it at start-up); before that every allocation fails.
using TJUXSecureStringA = TJUXString<char, CJUXLockedHeap>;
using TJUXSecureStringW = TJUXString<WCHAR, CJUXLockedHeap>;
static_assert(sizeof(TJUXStringA) == sizeof(void*), "a string object is exactly one pointer");

// Clang before 15 instantiates members whose constraints fail in an explicit instantiation (AppendInt64
// for wide strings, say); with it, every file instantiates what it uses instead.
#if defined(__clang__) && __clang_major__ < 15
#define VESKU_STRING_INSTANTIATED_ONCE 0
#else
#define VESKU_STRING_INSTANTIATED_ONCE 1
extern template class TJUXString<char, CJUXMemHeap>;
extern template class TJUXString<WCHAR, CJUXMemHeap>;
extern template class TJUXString<char, CJUXLockedHeap>;
extern template class TJUXString<WCHAR, CJUXLockedHeap>;
#endif

// A string of at most max(n, 6) characters: the source itself when it fits, else its head, "...", and its
// tail, with the middle dropped.
template <class String>
String JUXShortenMiddle(const String& source, int32_t n) {
    using Char = typename String::CharType;
    int32_t m = n < 6 ? 6 : n;
    int32_t length = source.GetLength();
    if (length <= m) return source;
    int32_t head = length / 2 - (length - m) / 2 - 1;
    int32_t tailStart = head + 3 + length - m;
    const Char dots[3] = {'.', '.', '.'};
    String result = String::Create(nullptr, m);
    if (result.GetCapacity() == 0) return result;
    result.AppendText(source.CStr(), head);
    result.AppendText(dots, 3);
    result.AppendText(source.CStr() + tailStart, length - tailStart);
    return result;
}
