// The id that identifies this computer to the service: the MD5 of the computer's name, so the
// same name always gives the same id.
#pragma once

#include <cstdint>

#include "runtime/text/ref_string.h"

inline constexpr int32_t kErrorComputerName = 0x100;
inline constexpr int32_t kErrorComputerIdDigest = 0x101;

namespace Utils {

// The MD5 of the computer name's UTF-16LE bytes as 32 upper-case hex digits. False (logged under
// "Utils", counted 0x100 or 0x101) when the name cannot be read or the digest computed.
bool GetComputerID(TJUXStringA& id);

}  // namespace Utils
