// Small helpers of the crypto tests: hex text, and a capture of the crypto code's log lines.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/types.h"
#include "runtime/openssl/crypto_support.h"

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

struct CryptoLogLine {
    DWORD level;
    std::string tag;
    std::string subTag;
    std::string text;
};

// Captures the crypto code's log lines while alive.
class CryptoLogCapture {
public:
    CryptoLogCapture() {
        Lines().clear();
        m_previous = JUXSetCryptoLogSink(&Record);
    }
    ~CryptoLogCapture() { JUXSetCryptoLogSink(m_previous); }
    CryptoLogCapture(const CryptoLogCapture&) = delete;
    CryptoLogCapture& operator=(const CryptoLogCapture&) = delete;

    std::vector<CryptoLogLine> Take() {
        std::lock_guard<std::mutex> lock(Mutex());
        std::vector<CryptoLogLine> lines;
        lines.swap(Lines());
        return lines;
    }

private:
    static std::vector<CryptoLogLine>& Lines() {
        static std::vector<CryptoLogLine> lines;
        return lines;
    }
    static std::mutex& Mutex() {
        static std::mutex mutex;
        return mutex;
    }
    static void Record(DWORD level, const char* tag, const char* subTag, const char* text) {
        std::lock_guard<std::mutex> lock(Mutex());
        Lines().push_back({level, tag, subTag, text});
    }

    JUXCryptoLogSink m_previous;
};

}  // namespace vesku::test
