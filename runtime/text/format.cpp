// The formatted output engine: one template for both widths over the tables of format_grammar.h.
//
// Output goes through `Writer`, which writes what fits, counts everything (so measuring and writing are
// the same pass and always agree) and never cuts a character in two at the end of the buffer. A field
// is laid out as: pad spaces, prefix (sign or 0x), pad zeros, text, trailing pad spaces.
#include "runtime/text/format.h"

#include <algorithm>
#include <cstring>

#include "runtime/text/encoding.h"

namespace {

using vesku::format::ArgKind;
using vesku::format::Spec;
namespace fmt = vesku::format;

constexpr int kFieldChars = 512;  // integer digits and converted pieces are built here
constexpr int kIntegerPrecisionCap = 512;

bool IsHighSurrogate(WCHAR u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLowSurrogate(WCHAR u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Whether cutting `text` before index `at` would split a character.
bool SplitsChar(const char* text, size_t at) { return fmt::IsUtf8Continuation(text[at]); }
bool SplitsChar(const WCHAR* text, size_t at) {
    return at > 0 && IsLowSurrogate(text[at]) && IsHighSurrogate(text[at - 1]);
}

// The longest prefix of at most `limit` characters of `text` (length n) that ends on a character boundary.
template <class Char>
size_t WholePrefix(const Char* text, size_t n, size_t limit) {
    if (limit >= n) return n;
    size_t cut = limit;
    while (cut > 0 && SplitsChar(text, cut)) --cut;
    return cut;
}

template <class Char>
class Writer {
public:
    Writer(Char* buffer, int size) : buffer_(size > 0 ? buffer : nullptr) {
        room_ = buffer_ != nullptr ? static_cast<int64_t>(size) - 1 : 0;
        full_ = buffer_ == nullptr;
    }

    void Put(const Char* text, size_t n) {
        count_ += static_cast<int64_t>(n);
        if (full_) return;
        size_t fit = static_cast<size_t>(room_ - pos_);
        if (n > fit) {
            n = WholePrefix(text, n, fit);
            full_ = true;
        }
        std::memcpy(buffer_ + pos_, text, n * sizeof(Char));
        pos_ += static_cast<int64_t>(n);
    }

    // ASCII text (digits, signs, floating-point text), widened for the wide engine.
    void PutAscii(const char* text, size_t n) {
        if constexpr (sizeof(Char) == 1) {
            Put(text, n);
        } else {
            Char wide[64];
            while (n > 0) {
                size_t piece = std::min(n, sizeof wide / sizeof wide[0]);
                for (size_t i = 0; i < piece; ++i) wide[i] = static_cast<unsigned char>(text[i]);
                Put(wide, piece);
                text += piece;
                n -= piece;
            }
        }
    }

    void Repeat(Char c, int64_t n) {
        if (n <= 0) return;
        count_ += n;
        if (full_) return;
        int64_t fit = std::min(n, room_ - pos_);
        for (int64_t i = 0; i < fit; ++i) buffer_[pos_ + i] = c;
        pos_ += fit;
        if (fit < n) full_ = true;
    }

    int Finish() {
        if (buffer_ != nullptr) buffer_[pos_] = Char(0);
        if (!full_ && count_ <= room_) return static_cast<int>(count_);
        // Output beyond what an int can count is reported as the largest size, which no caller can grow to.
        return count_ >= INT32_MAX ? INT32_MAX : static_cast<int>(count_ + 1);
    }

private:
    Char* buffer_;
    int64_t room_ = 0;
    int64_t pos_ = 0;
    int64_t count_ = 0;
    bool full_ = false;
};

struct ArgList {
    va_list ap;
};

// What differs between the two directions of OtherWidthText: the source's character type, how many
// source units make one piece, where a piece may end, and the converter.
template <class Char>
struct OtherWidth;

template <>
struct OtherWidth<char> {  // wide source, narrow output
    using Source = WCHAR;
    static constexpr size_t kChunk = 128;  // at most 3 bytes per unit

    // Keeps a surrogate pair together.
    static size_t PieceEnd(const WCHAR* source, size_t n) {
        return n > 1 && IsHighSurrogate(source[n - 1]) ? n - 1 : n;
    }
    static int Convert(char* out, int size, const WCHAR* source, int n, bool utf8) {
        return utf8 ? JUXWideToUtf8(out, size, source, n) : JUXWideToAnsi(out, size, source, n);
    }
};

template <>
struct OtherWidth<WCHAR> {  // narrow source, wide output
    using Source = char;
    static constexpr size_t kChunk = 256;  // at most one unit per byte

    // Moves a piece's end back to the lead byte of a sequence it would cut. Longer runs of
    // continuation bytes than any sequence are stray bytes and may be split anywhere.
    static size_t PieceEnd(const char* source, size_t n) {
        size_t end = n;
        while (end > 0 && n - end < 6 && fmt::IsUtf8Continuation(source[end])) --end;
        return (end == 0 || fmt::IsUtf8Continuation(source[end])) ? n : end;
    }
    static int Convert(WCHAR* out, int size, const char* source, int n, bool utf8) {
        return utf8 ? JUXUtf8ToWide(out, size, source, n) : JUXAnsiToWide(out, size, source, n);
    }
};

// Reads source text of the other width and hands its conversion to the engine's width to `sink` in
// pieces of whole characters, at most `limit` characters in all (-1: no limit). `length` -1 reads up to
// the NUL. The pieces are small enough for the field buffer, so nothing is allocated.
template <class Char>
class OtherWidthText {
public:
    using Way = OtherWidth<Char>;
    using Source = typename Way::Source;

    template <class Sink>
    static void Convert(const Source* source, int64_t length, bool utf8, int64_t limit, Sink&& sink) {
        Char out[kFieldChars];
        int64_t emitted = 0;
        auto more = [&](size_t n) { return length < 0 ? source[n] != 0 : static_cast<int64_t>(n) < length; };
        while (limit < 0 || emitted < limit) {
            size_t n = 0;
            while (n < Way::kChunk && more(n)) ++n;
            if (n == 0) return;
            if (more(n)) n = Way::PieceEnd(source, n);
            int written = Way::Convert(out, kFieldChars, source, static_cast<int>(n), utf8);
            size_t take = std::min<size_t>(static_cast<size_t>(written), kFieldChars - 1);
            if (limit >= 0) take = WholePrefix(out, take, static_cast<size_t>(limit - emitted));
            sink(out, take);
            emitted += static_cast<int64_t>(take);
            if (take < static_cast<size_t>(written)) return;
            source += n;
            if (length >= 0) length -= static_cast<int64_t>(n);
        }
    }
};

template <class Char>
class Engine {
public:
    using Other = std::conditional_t<sizeof(Char) == 1, WCHAR, char>;
    static constexpr bool kWide = sizeof(Char) != 1;

    Engine(Char* buffer, int size, int argLimit, va_list args) : out_(buffer, size), argLimit_(argLimit) {
        va_copy(args_.ap, args);
    }
    ~Engine() { va_end(args_.ap); }
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    int Run(const Char* format) {
        if (format != nullptr) fmt::Walk(format, *this);
        return out_.Finish();
    }

    // Visitor of fmt::Walk.
    void Text(const Char* text, size_t n) { out_.Put(text, n); }
    bool Star(int32_t& value) {
        if (!TakeArg()) return false;
        value = va_arg(args_.ap, int);
        return true;
    }
    size_t CharSize(const char* p) { return static_cast<size_t>(std::max(JUXCharSizeA(p), 1)); }
    bool Convert(const Spec& spec);

private:
    bool TakeArg() {
        if (used_ >= argLimit_) return false;
        ++used_;
        return true;
    }

    // Lays out one field of `length` characters whose text `body` writes.
    template <class Body>
    void Field(const Spec& spec, const char* prefix, size_t prefixLength, int64_t length, bool zeroPad, Body&& body) {
        const bool left = spec.flags & fmt::kLeft;
        const int64_t pad = static_cast<int64_t>(spec.width) - length - static_cast<int64_t>(prefixLength);
        if (!left && !zeroPad) out_.Repeat(Char(' '), pad);
        out_.PutAscii(prefix, prefixLength);
        if (!left && zeroPad) out_.Repeat(Char('0'), pad);
        body();
        if (left) out_.Repeat(Char(' '), pad);
    }

    void Integer(const Spec& spec);
    void Floating(const Spec& spec);
    void Character(const Spec& spec);
    void String(const Spec& spec);
    void Counted(const Spec& spec);
    void OwnText(const Spec& spec, const Char* text, int64_t length);
    void OtherText(const Spec& spec, const Other* text, int64_t length);

    Writer<Char> out_;
    ArgList args_;
    int argLimit_;
    int used_ = 0;
};

template <class Char>
bool Engine<Char>::Convert(const Spec& spec) {
    if (!TakeArg()) return false;
    switch (spec.type) {
        case 'd':
        case 'i':
        case 'o':
        case 'u':
        case 'x':
        case 'X':
        case 'p':
            Integer(spec);
            break;
        case 'c':
        case 'C':
            Character(spec);
            break;
        case 's':
        case 'S':
            String(spec);
            break;
        case 'Z':
            Counted(spec);
            break;
        default:
            Floating(spec);
            break;
    }
    return true;
}

template <class Char>
void Engine<Char>::Integer(const Spec& spec) {
    const bool isSigned = spec.type == 'd' || spec.type == 'i';
    const bool pointer = spec.type == 'p';
    uint64_t magnitude = 0;
    bool negative = false;
    if (pointer) {
        magnitude = va_arg(args_.ap, uintptr_t);
    } else if (spec.flags & fmt::k64Bit) {
        if (isSigned) {
            int64_t v = va_arg(args_.ap, int64_t);
            negative = v < 0;
            magnitude = negative ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
        } else {
            magnitude = va_arg(args_.ap, uint64_t);
        }
    } else {
        int raw = va_arg(args_.ap, int);
        int64_t v = (spec.flags & fmt::kShort)
                        ? (isSigned ? static_cast<int64_t>(static_cast<int16_t>(raw))
                                    : static_cast<int64_t>(static_cast<uint16_t>(raw)))
                        : (isSigned ? static_cast<int64_t>(raw) : static_cast<int64_t>(static_cast<uint32_t>(raw)));
        negative = v < 0;
        magnitude = negative ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
    }

    const bool upper = spec.type == 'X' || pointer;
    const unsigned radix = spec.type == 'o' ? 8 : (spec.type == 'x' || spec.type == 'X' || pointer) ? 16 : 10;
    const char* digitSet = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    int precision = pointer ? 8 : spec.precision < 0 ? 1 : std::min(spec.precision, kIntegerPrecisionCap);
    const bool zeroPad = (spec.flags & fmt::kZeroPad) && (pointer || spec.precision < 0);

    char field[kFieldChars + 1];
    char* const end = field + sizeof field;
    char* d = end;
    const bool nonZero = magnitude != 0;
    while ((magnitude != 0 || end - d < precision) && d > field) {
        *--d = digitSet[magnitude % radix];
        magnitude /= radix;
    }
    char prefix[2];
    size_t prefixLength = 0;
    if (spec.type == 'o' && (spec.flags & fmt::kAlternate) && (d == end || *d != '0') && d > field) *--d = '0';
    if (radix == 16 && (spec.flags & fmt::kAlternate) && nonZero) {
        prefix[0] = '0';
        prefix[1] = upper ? 'X' : 'x';
        prefixLength = 2;
    } else if (isSigned && negative) {
        prefix[prefixLength++] = '-';
    } else if (isSigned && (spec.flags & fmt::kPlus)) {
        prefix[prefixLength++] = '+';
    } else if (isSigned && (spec.flags & fmt::kSpace)) {
        prefix[prefixLength++] = ' ';
    }
    Field(spec, prefix, prefixLength, end - d, zeroPad, [&] { out_.PutAscii(d, static_cast<size_t>(end - d)); });
}

template <class Char>
void Engine<Char>::Floating(const Spec& spec) {
    const double value = va_arg(args_.ap, double);
    const char type = spec.type;
    const bool upper = type == 'E' || type == 'G' || type == 'A';
    char field[kJUXFieldSize];
    int length = JUXFormatDoubleCore(spec.precision, type == 'g' || type == 'G', type == 'e' || type == 'E', upper,
                                     spec.flags & fmt::kAlternate, value, field);
    const char* text = field;
    char prefix[2];  // two, though one is used: at -O2 GCC cannot see that Put never reads past a one-byte text
    size_t prefixLength = 0;
    if (*text == '-') {  // the sign goes before any zero padding
        prefix[prefixLength++] = '-';
        ++text;
        --length;
    } else if (spec.flags & fmt::kPlus) {
        prefix[prefixLength++] = '+';
    } else if (spec.flags & fmt::kSpace) {
        prefix[prefixLength++] = ' ';
    }
    Field(spec, prefix, prefixLength, length, spec.flags & fmt::kZeroPad,
          [&] { out_.PutAscii(text, static_cast<size_t>(length)); });
}

template <class Char>
void Engine<Char>::Character(const Spec& spec) {
    const int raw = va_arg(args_.ap, int);
    const bool wide = fmt::ReadsWide(spec.flags, spec.type == 'c' ? kWide : !kWide);
    if (wide == kWide || raw == 0) {  // own width; a NUL stays one NUL in either width
        const Char c = static_cast<Char>(raw);
        OwnText(spec, &c, 1);
        return;
    }
    const Other c = static_cast<Other>(raw);
    Spec whole = spec;  // a precision does not cut a character
    whole.precision = -1;
    OtherText(whole, &c, 1);
}

template <class Char>
void Engine<Char>::String(const Spec& spec) {
    const bool wide = fmt::ReadsWide(spec.flags, spec.type == 's' ? kWide : !kWide);
    if (wide == kWide) {
        const Char* text = va_arg(args_.ap, const Char*);
        int64_t length = 0;
        if (text != nullptr) {  // a precision bounds the read too: the text need not be terminated
            while ((spec.precision < 0 || length < spec.precision) && text[length] != Char(0)) ++length;
        }
        OwnText(spec, text, length);
    } else {
        OtherText(spec, va_arg(args_.ap, const Other*), -1);
    }
}

template <class Char>
void Engine<Char>::Counted(const Spec& spec) {
    if (fmt::ReadsWide(spec.flags, false)) {
        const JUXCountedStringW* counted = va_arg(args_.ap, const JUXCountedStringW*);
        const WCHAR* text = counted != nullptr ? counted->Buffer : nullptr;
        const int64_t length = text != nullptr ? counted->Length / 2 : 0;
        if constexpr (kWide) {
            OwnText(spec, text, spec.precision < 0 ? length : std::min<int64_t>(length, spec.precision));
        } else {
            OtherText(spec, text, length);
        }
    } else {
        const JUXCountedStringA* counted = va_arg(args_.ap, const JUXCountedStringA*);
        const char* text = counted != nullptr ? counted->Buffer : nullptr;
        const int64_t length = text != nullptr ? counted->Length : 0;
        if constexpr (kWide) {
            OtherText(spec, text, length);
        } else {
            OwnText(spec, text, spec.precision < 0 ? length : std::min<int64_t>(length, spec.precision));
        }
    }
}

template <class Char>
void Engine<Char>::OwnText(const Spec& spec, const Char* text, int64_t length) {
    Field(spec, "", 0, length, spec.flags & fmt::kZeroPad, [&] {
        if (length > 0) out_.Put(text, static_cast<size_t>(length));
    });
}

template <class Char>
void Engine<Char>::OtherText(const Spec& spec, const Other* text, int64_t length) {
    if (text == nullptr) length = 0;
    const bool utf8 = spec.flags & fmt::kAlternate;
    const int64_t limit = spec.precision;
    int64_t converted = 0;
    if (spec.width > 0 && length != 0) {  // padding needs the converted length first
        OtherWidthText<Char>::Convert(text, length, utf8, limit, [&](const Char*, size_t n) { converted += n; });
    }
    Field(spec, "", 0, converted, spec.flags & fmt::kZeroPad, [&] {
        if (length == 0) return;
        OtherWidthText<Char>::Convert(text, length, utf8, limit,
                                      [&](const Char* piece, size_t n) { out_.Put(piece, n); });
    });
}

}  // namespace

int JUXVFormatA(const char* format, char* buffer, int size, va_list args) {
    return Engine<char>(buffer, size, INT32_MAX, args).Run(format);
}

int JUXVFormatW(const WCHAR* format, WCHAR* buffer, int size, va_list args) {
    return Engine<WCHAR>(buffer, size, INT32_MAX, args).Run(format);
}

namespace vesku::format {

int CallA(char* buffer, int size, int argLimit, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int result = Engine<char>(buffer, size, argLimit, args).Run(format);
    va_end(args);
    return result;
}

int CallW(WCHAR* buffer, int size, int argLimit, const WCHAR* format, ...) {
    va_list args;
    va_start(args, format);
    int result = Engine<WCHAR>(buffer, size, argLimit, args).Run(format);
    va_end(args);
    return result;
}

}  // namespace vesku::format
