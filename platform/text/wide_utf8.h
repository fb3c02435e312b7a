// UTF-16 text as a UTF-8 string and back: the allocating forms of WideCharToMultiByte and
// MultiByteToWideChar, for the platform's own calls into POSIX interfaces and file formats.
// Any thread.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/types.h"

namespace vesku::platform {

// Null or empty text gives "".
std::string WideToUtf8(LPCWSTR text);
std::u16string Utf8ToWide(std::string_view text);

}  // namespace vesku::platform
