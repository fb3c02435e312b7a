/*
 * Both conversions call the system twice: once with no buffer to learn the length, then again to
 * fill a string of that size.
 */
#include "platform/text/wide_utf8.h"

#include "platform/text/text.h"

namespace vesku::platform {

std::string WideToUtf8(LPCWSTR text) {
    if (text == nullptr) return std::string();
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    // The -1 length makes the count include the terminator, so 1 means empty text and 0 means
    // failure.
    if (size <= 1) return std::string();
    std::string out(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
    // Drops the terminator: "é" gives size 3 and leaves 2 bytes.
    out.resize(static_cast<size_t>(size - 1));
    return out;
}

std::u16string Utf8ToWide(std::string_view text) {
    if (text.empty()) return std::u16string();
    const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (size <= 0) return std::u16string();
    std::u16string out(static_cast<size_t>(size), u'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), reinterpret_cast<LPWSTR>(out.data()),
                        size);
    return out;
}

}  // namespace vesku::platform
