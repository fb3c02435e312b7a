// The grammar of the formatted output engine, shared by the engine and by the compile-time check.
//
// One character-class table and one transition table describe every format the engine accepts, for
// both text widths. `Walk` runs them over a format and calls a visitor for each piece: plain text, an
// argument taken by `*`, a complete conversion. The engine (runtime/text/format.cpp) is one visitor and
// prints; `Checker` is another and only records which kind of argument each conversion reads, so
// that the checked format types (runtime/text/format.h) reject, at compile time, exactly the formats and
// arguments the engine would misread. Everything here is constexpr and allocation-free; no state is
// shared between calls, so it is safe on any thread.
//
// The grammar, for people writing formats (also catalogue texts): docs/formats/format-strings.md.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "platform/base/types.h"

// A counted string for `%Z` (narrow characters) and `%wZ` (wide characters). `Length` counts bytes,
// not characters; `MaximumLength` is the capacity in bytes and is not read by the formatter. The
// characters need no terminator.
struct JUXCountedStringA {
    uint16_t Length;
    uint16_t MaximumLength;
    const char* Buffer;
};
struct JUXCountedStringW {
    uint16_t Length;
    uint16_t MaximumLength;
    const WCHAR* Buffer;
};

namespace vesku::format {

enum class CharClass : uint8_t { kOther, kPercent, kDot, kStar, kZero, kDigit, kFlag, kSize, kType };
inline constexpr int kClassCount = 9;

enum class State : uint8_t { kNormal, kPercent, kFlag, kWidth, kDot, kPrecision, kSize, kType, kInvalid };
inline constexpr int kStateCount = 8;  // kInvalid is an end, not a row

struct ClassRow {
    CharClass cls;
    const char* members;
};

// Characters from space (32) to 'x' (120) have a class; everything else, including 'n', is other.
inline constexpr char32_t kFirstClassified = 32;
inline constexpr char32_t kLastClassified = 120;
inline constexpr ClassRow kClassRows[] = {
    {CharClass::kPercent, "%"},       {CharClass::kDot, "."},
    {CharClass::kStar, "*"},          {CharClass::kZero, "0"},
    {CharClass::kDigit, "123456789"}, {CharClass::kFlag, " #+-"},
    {CharClass::kSize, "FILNhlw"},    {CharClass::kType, "ACEGSXZacdefgiopsux"},
};

constexpr std::array<CharClass, kLastClassified - kFirstClassified + 1> BuildClassTable() {
    std::array<CharClass, kLastClassified - kFirstClassified + 1> table{};  // all kOther
    for (const ClassRow& row : kClassRows) {
        for (const char* c = row.members; *c != 0; ++c) {
            table[static_cast<unsigned char>(*c) - kFirstClassified] = row.cls;
        }
    }
    return table;
}
inline constexpr auto kClassTable = BuildClassTable();

// Next state by [class][current state]; kInvalid ends formatting.
inline constexpr State kTransitions[kClassCount][kStateCount] = {
    //            normal           percent            flag               width              dot
    //            precision        size               type
    /* other   */ {State::kNormal, State::kInvalid, State::kInvalid, State::kInvalid, State::kInvalid, State::kInvalid,
                   State::kInvalid, State::kNormal},
    /* percent */
    {State::kPercent, State::kNormal, State::kInvalid, State::kInvalid, State::kInvalid, State::kInvalid,
     State::kInvalid, State::kPercent},
    /* dot     */
    {State::kNormal, State::kDot, State::kDot, State::kDot, State::kInvalid, State::kInvalid, State::kInvalid,
     State::kNormal},
    /* star    */
    {State::kNormal, State::kWidth, State::kWidth, State::kInvalid, State::kPrecision, State::kInvalid, State::kInvalid,
     State::kNormal},
    /* zero    */
    {State::kNormal, State::kFlag, State::kFlag, State::kWidth, State::kPrecision, State::kPrecision, State::kInvalid,
     State::kNormal},
    /* digit   */
    {State::kNormal, State::kWidth, State::kWidth, State::kWidth, State::kPrecision, State::kPrecision, State::kInvalid,
     State::kNormal},
    /* flag    */
    {State::kNormal, State::kFlag, State::kFlag, State::kInvalid, State::kInvalid, State::kInvalid, State::kInvalid,
     State::kNormal},
    /* size    */
    {State::kNormal, State::kSize, State::kSize, State::kSize, State::kSize, State::kSize, State::kSize,
     State::kNormal},
    /* type    */
    {State::kNormal, State::kType, State::kType, State::kType, State::kType, State::kType, State::kType,
     State::kNormal},
};

template <class Char>
constexpr uint32_t CodeOf(Char c) {
    if constexpr (sizeof(Char) == 1) {
        return static_cast<unsigned char>(c);
    } else {
        return static_cast<uint32_t>(c);
    }
}

template <class Char>
constexpr CharClass ClassOf(Char c) {
    uint32_t code = CodeOf(c);
    if (code < kFirstClassified || code > kLastClassified) return CharClass::kOther;
    return kClassTable[code - kFirstClassified];
}

constexpr State NextState(State current, CharClass cls) {
    return kTransitions[static_cast<int>(cls)][static_cast<int>(current)];
}

// Conversion flags. The size flags record the prefixes h, l, ll/I64 and w.
enum Flag : uint32_t {
    kLeft = 1u << 0,
    kPlus = 1u << 1,
    kSpace = 1u << 2,
    kAlternate = 1u << 3,
    kZeroPad = 1u << 4,
    kShort = 1u << 5,
    kLong = 1u << 6,
    k64Bit = 1u << 7,
    kWide = 1u << 8,
};

// One parsed conversion: flags, width (0 when absent), precision (-1 when absent) and the type letter.
struct Spec {
    uint32_t flags = 0;
    int32_t width = 0;
    int32_t precision = -1;
    char type = 0;
};

// Which argument a conversion reads, and which kind a C++ argument is.
enum class ArgKind : uint8_t {
    kInt32,         // an integer of at most 32 bits (read as int; also characters and `*`)
    kInt64,         // a 64-bit integer (ll, I64, and %p's uintptr_t)
    kDouble,        // any floating-point number, passed as double
    kNarrowText,    // const char*
    kWideText,      // const WCHAR*
    kCountedA,      // const JUXCountedStringA*
    kCountedW,      // const JUXCountedStringW*
    kNull,          // nullptr: matches every pointer conversion
    kOtherPointer,  // any other pointer: no conversion reads it
    kUnsupported,   // class objects, arrays of non-characters, member pointers, wider integers
};

// Whether a conversion reads wide text or characters: h asks for narrow, l or w for wide, otherwise
// the conversion's default.
constexpr bool ReadsWide(uint32_t flags, bool wideByDefault) {
    if (flags & kShort) return false;
    if (flags & (kLong | kWide)) return true;
    return wideByDefault;
}

// The argument kind the conversion `spec` reads in the engine of the given width.
constexpr ArgKind ExpectedArg(const Spec& spec, bool wideEngine) {
    switch (spec.type) {
        case 'd':
        case 'i':
        case 'o':
        case 'u':
        case 'x':
        case 'X':
            return (spec.flags & k64Bit) ? ArgKind::kInt64 : ArgKind::kInt32;
        case 'p':
            return ArgKind::kInt64;
        case 'c':
        case 'C':
            return ArgKind::kInt32;
        case 's':
            return ReadsWide(spec.flags, wideEngine) ? ArgKind::kWideText : ArgKind::kNarrowText;
        case 'S':
            return ReadsWide(spec.flags, !wideEngine) ? ArgKind::kWideText : ArgKind::kNarrowText;
        case 'Z':
            return ReadsWide(spec.flags, false) ? ArgKind::kCountedW : ArgKind::kCountedA;
        default:
            return ArgKind::kDouble;
    }
}

constexpr bool ArgMatches(ArgKind expected, ArgKind given) {
    if (expected == given) return true;
    if (given != ArgKind::kNull) return false;
    return expected == ArgKind::kNarrowText || expected == ArgKind::kWideText || expected == ArgKind::kCountedA ||
           expected == ArgKind::kCountedW;
}

template <class T>
constexpr ArgKind ArgKindOf() {
    using D = std::remove_cv_t<std::decay_t<T>>;
    if constexpr (std::is_enum_v<D>) {
        return ArgKindOf<std::underlying_type_t<D>>();
    } else if constexpr (std::is_integral_v<D>) {
        if constexpr (sizeof(D) <= 4) return ArgKind::kInt32;
        if constexpr (sizeof(D) == 8) return ArgKind::kInt64;
        return ArgKind::kUnsupported;
    } else if constexpr (std::is_floating_point_v<D>) {
        return ArgKind::kDouble;
    } else if constexpr (std::is_null_pointer_v<D>) {
        return ArgKind::kNull;
    } else if constexpr (std::is_pointer_v<D>) {
        using P = std::remove_cv_t<std::remove_pointer_t<D>>;
        if constexpr (std::is_same_v<P, char>) return ArgKind::kNarrowText;
        if constexpr (std::is_same_v<P, WCHAR>) return ArgKind::kWideText;
        if constexpr (std::is_same_v<P, JUXCountedStringA>) return ArgKind::kCountedA;
        if constexpr (std::is_same_v<P, JUXCountedStringW>) return ArgKind::kCountedW;
        return ArgKind::kOtherPointer;
    } else {
        return ArgKind::kUnsupported;
    }
}

// How a walk ended.
enum class WalkEnd : uint8_t {
    kComplete,    // the whole format was read
    kInvalid,     // a character no state accepts; the rest is dropped
    kUnfinished,  // the format ended inside a conversion (for example a trailing '%')
    kStopped,     // the visitor refused an argument
};

constexpr int32_t SaturatingAppendDigit(int32_t value, uint32_t digit) {
    if (value > (INT32_MAX - static_cast<int32_t>(digit)) / 10) return INT32_MAX;
    return value * 10 + static_cast<int32_t>(digit);
}

constexpr int32_t SaturatingAbs(int32_t value) { return value == INT32_MIN ? INT32_MAX : (value < 0 ? -value : value); }

constexpr bool IsUtf8Continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Bytes of the UTF-8 character at `p` as the lead byte announces it, never running over a byte that
// is not a continuation (so a '%' or the terminator after a broken sequence is still read).
constexpr size_t Utf8CharSize(const char* p) {
    unsigned char lead = static_cast<unsigned char>(*p);
    size_t announced = lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : lead < 0xF8 ? 4 : lead < 0xFC ? 5 : 6;
    size_t size = 1;
    while (size < announced && IsUtf8Continuation(p[size])) ++size;
    return size;
}

// Handles a size character at p. Returns the characters it takes, or 0 when it is a lone 'I' that is
// printed as a letter.
template <class Char>
constexpr size_t ApplySize(const Char* p, Spec& spec) {
    switch (CodeOf(*p)) {
        case 'h':
            spec.flags |= kShort;
            return 1;
        case 'w':
            spec.flags |= kWide;
            return 1;
        case 'l':
            if (p[1] == Char('l')) {
                spec.flags |= k64Bit;
                return 2;
            }
            spec.flags |= kLong;
            return 1;
        case 'I':
            if (p[1] == Char('6') && p[2] == Char('4')) {
                spec.flags |= k64Bit;
                return 3;
            }
            if (p[1] == Char('3') && p[2] == Char('2')) {
                spec.flags &= ~k64Bit;
                return 3;
            }
            switch (CodeOf(p[1])) {
                case 'd':
                case 'i':
                case 'o':
                case 'u':
                case 'x':
                case 'X':
                    spec.flags &= ~k64Bit;
                    return 1;
                default:
                    return 0;
            }
        default:  // F, L and N are accepted and mean nothing
            return 1;
    }
}

constexpr uint32_t FlagOf(uint32_t code) {
    switch (code) {
        case '-':
            return kLeft;
        case '+':
            return kPlus;
        case ' ':
            return kSpace;
        case '#':
            return kAlternate;
        default:  // '0'
            return kZeroPad;
    }
}

// Runs the tables over `format`. The visitor provides:
//   void Text(const Char* p, size_t n)        plain text to print (runs of normal characters, "%%")
//   bool Star(int32_t& value)                 the int argument of a '*'; false stops the walk
//   bool Convert(const Spec& spec)            one complete conversion; false stops the walk
//   size_t CharSize(const char* p)            narrow engines only: bytes of the character at p
template <class Char, class Visitor>
constexpr WalkEnd Walk(const Char* format, Visitor& visitor) {
    State state = State::kNormal;
    Spec spec;
    const Char* run = nullptr;  // start of pending plain text
    const Char* p = format;
    auto flush = [&] {
        if (run != nullptr) visitor.Text(run, static_cast<size_t>(p - run));
        run = nullptr;
    };
    while (*p != Char(0)) {
        const Char c = *p;
        const State next = NextState(state, ClassOf(c));
        size_t taken = 1;
        switch (next) {
            case State::kNormal:
                if (run == nullptr) run = p;
                if constexpr (sizeof(Char) == 1) {
                    if (CodeOf(c) >= 0x80) taken = visitor.CharSize(p);
                }
                break;
            case State::kPercent:
                flush();
                spec = Spec{};
                break;
            case State::kFlag:
                spec.flags |= FlagOf(CodeOf(c));
                break;
            case State::kWidth:
                if (c == Char('*')) {
                    int32_t value = 0;
                    if (!visitor.Star(value)) return WalkEnd::kStopped;
                    if (value < 0) spec.flags |= kLeft;
                    spec.width = SaturatingAbs(value);
                } else if (p[-1] == Char('*')) {
                    // Digits after '*' would be appended to the argument's value: refused.
                    flush();
                    return WalkEnd::kInvalid;
                } else {
                    spec.width = SaturatingAppendDigit(spec.width, CodeOf(c) - '0');
                }
                break;
            case State::kDot:
                spec.precision = 0;
                break;
            case State::kPrecision:
                if (c == Char('*')) {
                    int32_t value = 0;
                    if (!visitor.Star(value)) return WalkEnd::kStopped;
                    spec.precision = value < 0 ? -1 : value;
                } else if (p[-1] == Char('*')) {
                    flush();
                    return WalkEnd::kInvalid;
                } else {
                    spec.precision = SaturatingAppendDigit(spec.precision, CodeOf(c) - '0');
                }
                break;
            case State::kSize:
                taken = ApplySize(p, spec);
                if (taken == 0) {  // a lone 'I': printed, and the conversion is dropped
                    run = p;
                    state = State::kNormal;
                    ++p;
                    continue;
                }
                break;
            case State::kType:
                spec.type = static_cast<char>(CodeOf(c));
                if (!visitor.Convert(spec)) return WalkEnd::kStopped;
                break;
            case State::kInvalid:
                flush();
                return WalkEnd::kInvalid;
        }
        state = next;
        p += taken;
    }
    flush();
    return (state == State::kNormal || state == State::kType) ? WalkEnd::kComplete : WalkEnd::kUnfinished;
}

// Records, for a list of argument kinds, whether a format reads them correctly. Used at compile time by
// the checked format types and at run time by the unchecked calls (to stop before a misread argument).
template <class Char>
struct Checker {
    const ArgKind* given;
    int count;
    int used = 0;
    int firstMismatch = -1;  // index of the first argument of the wrong kind or missing, -1 when none

    constexpr bool Take(ArgKind expected) {
        if (used >= count || !ArgMatches(expected, given[used])) {
            firstMismatch = used;
            return false;
        }
        ++used;
        return true;
    }
    constexpr void Text(const Char*, size_t) {}
    constexpr bool Star(int32_t& value) {
        value = 0;
        return Take(ArgKind::kInt32);
    }
    constexpr bool Convert(const Spec& spec) { return Take(ExpectedArg(spec, sizeof(Char) != 1)); }
    constexpr size_t CharSize(const char* p) { return Utf8CharSize(p); }
};

}  // namespace vesku::format
