#include "runtime/text/messages.h"

#include <lzf.h>

#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "platform/text/locale.h"
#include "platform/text/text.h"
#include "runtime/text/encoding.h"

namespace {

// A cursor over the unpacked catalogue that never reads past its end: every read says whether the
// bytes were there.
class Reader {
public:
    Reader(const uint8_t* data, size_t size) : m_pos(data), m_end(data + size) {}

    size_t Left() const { return static_cast<size_t>(m_end - m_pos); }

    bool ReadU32(uint32_t& value) {
        if (Left() < 4) return false;
        value = uint32_t{m_pos[0]} | uint32_t{m_pos[1]} << 8 | uint32_t{m_pos[2]} << 16 | uint32_t{m_pos[3]} << 24;
        m_pos += 4;
        return true;
    }

    bool Skip(size_t n) {
        if (Left() < n) return false;
        m_pos += n;
        return true;
    }

    // A NUL-ended text; false when its NUL is not inside the bytes.
    bool ReadText(std::string_view& text) {
        const void* nul = std::memchr(m_pos, 0, Left());
        if (nul == nullptr) return false;
        text = std::string_view(reinterpret_cast<const char*>(m_pos), static_cast<const uint8_t*>(nul) - m_pos);
        m_pos += text.size() + 1;
        return true;
    }

private:
    const uint8_t* m_pos;
    const uint8_t* m_end;
};

// UTF-8 to a wide string (a bad sequence becomes "?"); false only when memory is short, which fails
// the whole load rather than leaving a text silently empty.
bool Widen(std::string_view utf8, TJUXStringW& text) {
    if (utf8.empty()) return true;               // stays empty
    int length = static_cast<int>(utf8.size());  // below the 16 MiB cap
    int needed = JUXUtf8ToWide(nullptr, 0, utf8.data(), length);
    WCHAR* buffer = text.GetBuffer(needed);
    if (buffer == nullptr) return false;
    text.ReleaseBuffer(JUXUtf8ToWide(buffer, needed, utf8.data(), length));
    return true;
}

bool IsSet(const WCHAR* s) { return s != nullptr && s[0] != 0; }

// The selector names in priority order: c.b.a, c.b, c.a, c, b.a, b, a, each only when every part
// it joins is set.
std::vector<std::u16string> Candidates(const WCHAR* a, const WCHAR* b, const WCHAR* c) {
    struct Pattern {
        const WCHAR* parts[3];
        int count;
    };
    const Pattern patterns[] = {{{c, b, a}, 3}, {{c, b}, 2}, {{c, a}, 2}, {{c}, 1}, {{b, a}, 2}, {{b}, 1}, {{a}, 1}};
    std::vector<std::u16string> candidates;
    for (const Pattern& pattern : patterns) {
        std::u16string name;
        bool usable = true;
        for (int i = 0; i < pattern.count && usable; ++i) {
            usable = IsSet(pattern.parts[i]);
            if (!usable) break;
            if (i > 0) name += u'.';
            name += pattern.parts[i];
        }
        if (usable) candidates.push_back(name);
    }
    return candidates;
}

// Decompresses the container into `unpacked`; false unless it yields exactly the stated size, which
// is capped before anything is allocated.
bool Unpack(const uint8_t* data, size_t size, std::unique_ptr<uint8_t[]>& unpacked, uint32_t& unpackedSize) {
    if (data == nullptr || size < 4) return false;
    unpackedSize = uint32_t{data[0]} | uint32_t{data[1]} << 8 | uint32_t{data[2]} << 16 | uint32_t{data[3]} << 24;
    if (unpackedSize == 0 || unpackedSize > kJUXMaxCatalogueSize || size - 4 > UINT32_MAX) return false;
    unpacked.reset(new (std::nothrow) uint8_t[unpackedSize]);
    if (!unpacked) return false;
    unsigned int produced = lzf_decompress(data + 4, static_cast<unsigned int>(size - 4), unpacked.get(), unpackedSize);
    return produced == unpackedSize;
}

// For each candidate, the first column whose name equals it without regard to case (kNone when
// none does). Names are converted one at a time, so a damaged name count cannot make memory grow.
constexpr uint32_t kNone = UINT32_MAX;

bool ReadNames(Reader& in, uint32_t languages, const std::vector<std::u16string>& candidates,
               std::vector<uint32_t>& taken) {
    taken.assign(candidates.size(), kNone);
    for (uint32_t i = 0; i < languages; ++i) {
        std::string_view name;
        TJUXStringW wide;
        if (!in.ReadText(name) || !Widen(name, wide)) return false;
        for (size_t k = 0; k < candidates.size(); ++k) {
            if (taken[k] == kNone && lstrcmpiW(wide.CStr(), candidates[k].c_str()) == 0) taken[k] = i;
        }
    }
    return true;
}

// Reads the unpacked layout into `texts` (defaults overridden by the chosen columns).
bool Decode(const uint8_t* bytes, uint32_t size, const std::vector<std::u16string>& candidates,
            TJUXArray<TJUXStringW>& texts) {
    Reader in(bytes, size);
    uint32_t languages = 0;
    // Each language takes at least its name's NUL and its column's 8-byte header.
    if (!in.ReadU32(languages) || languages == 0 || uint64_t{languages} * 9 + 8 > in.Left()) return false;
    std::vector<uint32_t> taken;
    if (!ReadNames(in, languages, candidates, taken)) return false;

    uint32_t count = 0;
    if (!in.Skip(4) || !in.ReadU32(count)) return false;
    // Each text takes at least its NUL: refuse counts the bytes cannot hold before sizing anything.
    if (uint64_t{count} * (uint64_t{languages} + 1) + uint64_t{languages} * 8 > in.Left()) return false;

    if (!texts.Grow(count)) return false;
    for (uint32_t n = 0; n < count; ++n) {
        std::string_view text;
        TJUXStringW wide;
        if (!in.ReadText(text) || !Widen(text, wide) || !texts.Add(wide)) return false;
    }

    // Every column is read, so a damaged one is refused even when it is not chosen; only the taken
    // ones (at most seven) are kept.
    std::vector<std::vector<std::string_view>> kept(taken.size());
    for (uint32_t i = 0; i < languages; ++i) {
        if (!in.Skip(8)) return false;
        std::vector<std::string_view>* keep = nullptr;
        for (size_t k = 0; k < taken.size() && keep == nullptr; ++k) {
            if (taken[k] == i) keep = &kept[k];
        }
        if (keep != nullptr) keep->resize(count);
        for (uint32_t n = 0; n < count; ++n) {
            std::string_view text;
            if (!in.ReadText(text)) return false;
            if (keep != nullptr) (*keep)[n] = text;
        }
    }
    // A column taken by two candidates is kept once, under the first; the later one finds it empty.
    for (uint32_t n = 0; n < count; ++n) {
        for (const auto& column : kept) {
            if (column.empty() || column[n].empty()) continue;
            TJUXStringW wide;
            if (!Widen(column[n], wide)) return false;
            texts[n] = wide;
            break;
        }
    }
    return true;
}

}  // namespace

CLocMessages::~CLocMessages() = default;

bool CLocMessages::Parse(const void* data, size_t size, const WCHAR* a, const WCHAR* b, const WCHAR* c) {
    Clear();
    std::unique_ptr<uint8_t[]> unpacked;
    uint32_t unpackedSize = 0;
    if (!Unpack(static_cast<const uint8_t*>(data), size, unpacked, unpackedSize)) return false;
    TJUXArray<TJUXStringW> texts;
    if (!Decode(unpacked.get(), unpackedSize, Candidates(a, b, c), texts)) return false;
    CJUXLockGuard lock(&m_lock);
    m_texts = std::move(texts);
    return true;
}

TJUXStringW CLocMessages::GetText(uint32_t number) {
    {
        CJUXLockGuard lock(&m_lock);
        if (number < static_cast<uint32_t>(m_texts.GetCount())) return m_texts[number];
    }
    return TJUXStringW::EmptyString();
}

void CLocMessages::Clear() {
    TJUXArray<TJUXStringW> dropped;
    CJUXLockGuard lock(&m_lock);
    std::swap(dropped, m_texts);
}

bool CLocMessagesWin32::LoadResource(HMODULE module, uint32_t number, const WCHAR* a, const WCHAR* b, const WCHAR* c) {
    HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(number), u"RT_RCDATA");
    const void* bytes = found ? LockResource(::LoadResource(module, found)) : nullptr;
    if (bytes == nullptr) {
        Clear();
        return false;
    }
    return Parse(bytes, SizeofResource(module, found), a, b, c);
}

CLocMessagesWin32& JUXGetMessageCatalogue() {
    static CLocMessagesWin32 catalogue;
    return catalogue;
}

TJUXStringW JUXLoadMessage(uint32_t number) { return JUXGetMessageCatalogue().GetText(number); }

TJUXStringW JUXGetUserLanguage() {
    WCHAR abbreviation[50] = {};
    if (GetLocaleInfoW(LOCALE_USER_DEFAULT, LOCALE_SABBREVLANGNAME, abbreviation, 50) <= 0) {
        return TJUXStringW(u"en");
    }
    std::u16string_view text(abbreviation);
    if (text == u"ENG") return TJUXStringW(u"en-gb");
    if (text == u"PTB") return TJUXStringW(u"pt-br");
    DWORD length = text.size() < 2 ? static_cast<DWORD>(text.size()) : 2;
    CharLowerBuffW(abbreviation, length);
    return TJUXStringW(abbreviation, length);
}
