// Formatted output: the runtime's printf-style engine, for narrow (UTF-8) and wide (UTF-16) text.
//
// Model: `JUXVFormatA`/`JUXVFormatW` walk a format with the tables of runtime/text/format_grammar.h and write
// straight into the caller's buffer; nothing is allocated, a converted field is built in a fixed stack
// buffer of 512 characters, floating-point text comes from our own digit generator. No state is shared
// between calls: every function here may run on any thread at once.
//
// Return convention (every text producer of the runtime): with a buffer of `size` characters the
// output is written while it fits in size - 1 characters and always NUL-terminated. When everything
// fit, the result is the output's length; otherwise (and when no buffer or size 0 is given) it is the
// full length plus one, the size needed. Measure-then-write callers retry with the result as the size.
//
// Widths on a 64-bit build: `%d`, `%u`, `%x` (also with `l` or a lone `I`) read 32 bits; 64-bit
// integers need `ll` or `I64`; `%p` reads a uintptr_t and prints it as upper-case hexadecimal of at
// least 8 digits. The narrow text is UTF-8 (the ANSI code page is UTF-8 too), so `%S` and `%#S`
// both convert through UTF-8 and differ only in how they replace invalid input.
//
// Variadic calls go through the checked fronts `JUXFormatA`/`JUXFormatW`: the format must be a literal,
// and a consteval walk over the same tables rejects a conversion whose argument has the wrong kind
// (a size_t under %u, a pointer under %x, an integer or a class object under %s) as a compile error.
// Formats that come from data (catalogue texts) go through `JUXFormatUncheckedA/W`, which still refuse
// class objects at compile time and stop the output at the first conversion whose argument is missing
// or of the wrong kind instead of misreading it.
//
// Any variadic front (strings, the logger) reuses the same pieces:
//   template <class... Args>
//   void Format(JUXFormatStringA<std::type_identity_t<Args>...> format, const Args&... args) {
//       int needed = JUXFormatA(nullptr, 0, format, args...);   // measure
//       ...grow to `needed`, then JUXFormatA(buffer, needed, format, args...);
//   }
#pragma once

#include <cstdarg>
#include <type_traits>

#include "platform/base/types.h"
#include "runtime/text/format_grammar.h"

// Engines. `size` is in characters; 0 (or a null buffer) only measures. See the return convention.
// `args` is not consumed (the engine reads a copy), so a caller may measure and then write with the same list.
int JUXVFormatA(const char* format, char* buffer, int size, va_list args);
int JUXVFormatW(const WCHAR* format, WCHAR* buffer, int size, va_list args);

// Size of the digit buffer of `JUXFormatDouble`: room for 310 digits after the point of the largest
// double (309 digits before it), the rounding digit, a carry and the terminator.
inline constexpr int kJUXDoubleDigitsSize = 640;
// Size of the field buffer of `JUXFormatDoubleCore` (511 characters and the terminator).
inline constexpr int kJUXFieldSize = 512;

// The digit generator. Writes the decimal digits of |value| into `buffer` (NUL-terminated) and returns
// their count: `digits` significant digits when `fixed` is false, else `digits` digits after the decimal
// point (`digits` is capped at 310). `*decimalPoint` receives the position of the point relative to the
// first digit (value = 0.d1d2d3... * 10^decimalPoint); `*negative` whether value is below zero. The last
// digit is rounded half-up on the generated digits. `value` must be finite.
int JUXFormatDouble(char (&buffer)[kJUXDoubleDigitsSize], int digits, int* decimalPoint, bool fixed, double value,
                    bool* negative);

// Text of one floating-point conversion (%e, %f, %g, %a and the upper-case forms) without padding:
// `precision` -1 means 6; the text may start with '-'. Returns its length (at most 511).
int JUXFormatDoubleCore(int precision, bool shortest, bool exponentForm, bool upperCase, bool alternate, double value,
                        char (&buffer)[kJUXFieldSize]);

// The exponent of the exponent form: a sign, then at least three digits ("+005", "-123"). Follows the
// return convention.
int JUXFormatExponent(char* buffer, int exponent, int size);

namespace vesku::format {

// Calls the engine with at most `argLimit` arguments readable: a conversion that would read past it
// ends the output there, like an invalid conversion. Not for direct use: the fronts below call them.
int CallA(char* buffer, int size, int argLimit, const char* format, ...);
int CallW(WCHAR* buffer, int size, int argLimit, const WCHAR* format, ...);

// Shown by the compiler when a checked format does not fit its arguments.
void ArgumentOfWrongTypeForConversion();
void TooFewArgumentsForFormat();
void TooManyArgumentsForFormat();
void InvalidConversionInFormat();
void FormatEndsInsideConversion();

template <class Char>
inline int Call(Char* buffer, int size, int argLimit, const Char* format, auto... args) {
    if constexpr (sizeof(Char) == 1) {
        return CallA(buffer, size, argLimit, format, args...);
    } else {
        return CallW(buffer, size, argLimit, format, args...);
    }
}

}  // namespace vesku::format

// True when every type may be passed to the formatter (numbers, enums and pointers; not class objects).
template <class... Args>
inline constexpr bool JUXFormatArgsOk = ((vesku::format::ArgKindOf<Args>() != vesku::format::ArgKind::kUnsupported) &&
                                         ...);

// The value as the engine reads it: integers of up to 32 bits widened to 32 bits, enums as their
// underlying integer, floating point as double, arrays as pointers, nullptr as a null pointer.
template <class T>
constexpr auto JUXFormatArg(const T& value) {
    using D = std::remove_cv_t<std::decay_t<T>>;
    static_assert(JUXFormatArgsOk<T>, "format arguments must be numbers, enums or pointers");
    if constexpr (std::is_array_v<T>) {
        return static_cast<const std::remove_extent_t<T>*>(value);
    } else if constexpr (std::is_enum_v<D>) {
        return JUXFormatArg(static_cast<std::underlying_type_t<D>>(value));
    } else if constexpr (std::is_integral_v<D> && sizeof(D) <= 4) {
        if constexpr (std::is_signed_v<D>) {
            return static_cast<int32_t>(value);
        } else {
            return static_cast<uint32_t>(value);
        }
    } else if constexpr (std::is_integral_v<D>) {
        if constexpr (std::is_signed_v<D>) {
            return static_cast<int64_t>(value);
        } else {
            return static_cast<uint64_t>(value);
        }
    } else if constexpr (std::is_floating_point_v<D>) {
        return static_cast<double>(value);
    } else if constexpr (std::is_null_pointer_v<D>) {
        return static_cast<const void*>(nullptr);
    } else {
        return value;
    }
}

// A format literal checked against the argument types `Args` at compile time. Construct it only from a
// constant (a literal); a mismatch names one of the functions of vesku::format above in the error.
// Declare a front's parameter as `TJUXFormatString<Char, std::type_identity_t<Args>...>` so that Args
// are deduced from the arguments, not from the format.
template <class Char, class... Args>
class TJUXFormatString {
public:
    consteval TJUXFormatString(const Char* text) : text_(text) {
        using namespace vesku::format;
        constexpr std::array<ArgKind, sizeof...(Args)> kinds{ArgKindOf<Args>()...};
        Checker<Char> checker{kinds.data(), static_cast<int>(kinds.size())};
        switch (Walk(text, checker)) {
            case WalkEnd::kComplete:
                if (checker.used < checker.count) TooManyArgumentsForFormat();
                break;
            case WalkEnd::kInvalid:
                InvalidConversionInFormat();
                break;
            case WalkEnd::kUnfinished:
                FormatEndsInsideConversion();
                break;
            case WalkEnd::kStopped:
                if (checker.firstMismatch >= checker.count) {
                    TooFewArgumentsForFormat();
                } else {
                    ArgumentOfWrongTypeForConversion();
                }
                break;
        }
    }
    constexpr const Char* get() const { return text_; }

private:
    const Char* text_;
};

template <class... Args>
using JUXFormatStringA = TJUXFormatString<char, Args...>;
template <class... Args>
using JUXFormatStringW = TJUXFormatString<WCHAR, Args...>;

// Checked variadic fronts over the engines (same return convention). `JUXFormat` serves code that is
// generic in the character type; give Char explicitly when the buffer is nullptr.
template <class Char, class... Args>
int JUXFormat(Char* buffer, int size,
              TJUXFormatString<std::type_identity_t<Char>, std::type_identity_t<Args>...> format, const Args&... args) {
    return vesku::format::Call<Char>(buffer, size, INT32_MAX, format.get(), JUXFormatArg(args)...);
}
template <class... Args>
int JUXFormatA(char* buffer, int size, JUXFormatStringA<std::type_identity_t<Args>...> format, const Args&... args) {
    return vesku::format::CallA(buffer, size, INT32_MAX, format.get(), JUXFormatArg(args)...);
}
template <class... Args>
int JUXFormatW(WCHAR* buffer, int size, JUXFormatStringW<std::type_identity_t<Args>...> format, const Args&... args) {
    return vesku::format::CallW(buffer, size, INT32_MAX, format.get(), JUXFormatArg(args)...);
}

// Number of leading arguments that a run-time format reads with the right kinds: the unchecked calls
// let the engine read only these.
template <class Char, class... Args>
int JUXFormatUsableArgs(const Char* format) {
    using namespace vesku::format;
    static constexpr std::array<ArgKind, sizeof...(Args)> kinds{ArgKindOf<Args>()...};
    Checker<Char> checker{kinds.data(), static_cast<int>(kinds.size())};
    if (format == nullptr) return 0;
    Walk(format, checker);
    return checker.firstMismatch >= 0 ? checker.firstMismatch : checker.count;
}

// For formats that come from data (catalogue texts). Class objects do not compile; at run time the
// output ends at the first conversion whose argument is missing or of another kind, instead of reading
// an argument that is not there. A null format prints nothing.
template <class Char, class... Args>
int JUXFormatUnchecked(Char* buffer, int size, const Char* format, const Args&... args) {
    static_assert(JUXFormatArgsOk<Args...>, "format arguments must be numbers, enums or pointers");
    static constexpr Char kEmpty[1] = {};
    int usable = JUXFormatUsableArgs<Char, Args...>(format);
    return vesku::format::Call<Char>(buffer, size, usable, format == nullptr ? kEmpty : format, JUXFormatArg(args)...);
}
template <class... Args>
int JUXFormatUncheckedA(char* buffer, int size, const char* format, const Args&... args) {
    return JUXFormatUnchecked<char>(buffer, size, format, args...);
}
template <class... Args>
int JUXFormatUncheckedW(WCHAR* buffer, int size, const WCHAR* format, const Args&... args) {
    return JUXFormatUnchecked<WCHAR>(buffer, size, format, args...);
}
