// The one-line texts of error codes, in buffers of the calling thread (runtime/error.h).
#include <string>

#include "platform/error_table.h"
#include "platform/last_error.h"
#include "runtime/encoding.h"
#include "runtime/error.h"
#include "runtime/format.h"

namespace {

// Made on first use by each thread and released when it ends, so any thread gets texts, whoever
// started it.
thread_local std::u16string t_wideText;
thread_local std::string t_narrowText;

// " (5)" for codes up to 0xFFFF, " (0x83FF0007)" above.
void AppendCode(std::u16string& text, DWORD code) {
    WCHAR suffix[16];
    int length = code <= 0xFFFF ? JUXFormatW(suffix, 16, u" (%u)", code) : JUXFormatW(suffix, 16, u" (0x%08X)", code);
    text.append(suffix, static_cast<size_t>(length));
}

}  // namespace

DWORD JUXFormatSystemMessageW(WCHAR* buffer, DWORD size, DWORD code) {
    constexpr DWORD kSuggestedSize = 512;
    if (size == 0) return kSuggestedSize;
    buffer[0] = 0;
    const char* text = vesku::platform::ErrorMessageText(code);
    if (text == nullptr) return 0;
    int needed = JUXUtf8ToWide(buffer, static_cast<int>(size), text, -1);
    if (needed < static_cast<int>(size)) return static_cast<DWORD>(needed);
    // Cut to the buffer, still terminated.
    buffer[size - 1] = 0;
    return size - 1;
}

DWORD JUXFormatSystemMessageA(char* buffer, DWORD size, DWORD code) {
    constexpr DWORD kSuggestedSize = 512;
    if (size == 0) return kSuggestedSize;
    buffer[0] = 0;
    const char* text = vesku::platform::ErrorMessageText(code);
    if (text == nullptr) return 0;
    DWORD length = 0;
    while (text[length] != 0 && length + 1 < size) {
        buffer[length] = text[length];
        ++length;
    }
    buffer[length] = 0;
    return length;
}

const WCHAR* JUXGetErrorText(DWORD code) {
    std::u16string& text = t_wideText;
    text.clear();
    if ((code & JUX_ERROR_FACILITY_MASK) == JUX_ERROR_FACILITY) {
        text = JUXFindErrorMessage(code);
    } else {
        WCHAR system[512];
        DWORD length = JUXFormatSystemMessageW(system, 512, code);
        text.assign(system, length);
    }
    AppendCode(text, code);
    return text.c_str();
}

const char* JUXGetErrorTextA(DWORD code) {
    const WCHAR* wide = JUXGetErrorText(code);
    int needed = JUXWideToUtf8(nullptr, 0, wide, -1);
    t_narrowText.assign(static_cast<size_t>(needed), '\0');
    int length = JUXWideToUtf8(t_narrowText.data(), needed, wide, -1);
    t_narrowText.resize(static_cast<size_t>(length));
    return t_narrowText.c_str();
}

const WCHAR* JUXGetLastErrorText() { return JUXGetErrorText(GetLastError()); }

bool JUXInitThreadErrorSlots() {
    // The buffers are thread-local and made on first use: nothing to register, and the calling
    // thread needs nothing prepared.
    return true;
}
