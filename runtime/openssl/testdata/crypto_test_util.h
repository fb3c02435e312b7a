// Small helpers of the crypto tests: hex text, and taking the captured log lines one batch at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/base/types.h"
#include "tests/support/capture_log.h"

namespace vesku::test {

inline std::string ToHex(const BYTE* data, size_t length) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < length; ++i) {
        text += kDigits[data[i] >> 4];
        text += kDigits[data[i] & 15];
    }
    return text;
}

inline std::vector<BYTE> FromHex(const std::string& text) {
    std::vector<BYTE> bytes;
    for (size_t i = 0; i + 1 < text.size(); i += 2) {
        bytes.push_back(static_cast<BYTE>(std::stoi(text.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

// The lines captured so far, which are then forgotten.
inline std::vector<CapturedLine> TakeLines(CaptureLog& log) {
    std::vector<CapturedLine> lines = log.Captured();
    log.Clear();
    return lines;
}

}  // namespace vesku::test
