// The messages between the parent and the configuration-script evaluator (vesku-proxy-eval), as
// described in docs/formats/proxy-settings.md, section "Evaluator messages".
//
// Every message is one type byte, the payload's length as 4 bytes little-endian, then the payload.
// Header-only and free of platform calls, because the evaluator program includes it too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vesku::platform::proxy_eval {

// Parent to evaluator, in this order, once each: the time, the script, the URL, the host.
inline constexpr char kTime = 'T';    // "<UTC milliseconds since 1970> <local minus UTC in seconds>"
inline constexpr char kScript = 'S';  // the script text
inline constexpr char kUrl = 'U';     // the URL being asked about
inline constexpr char kHost = 'H';    // its host name
// Evaluator to parent while the script runs: a lookup, answered by kAnswer.
inline constexpr char kQuery = 'Q';   // function name, then each argument, separated by '\n'
inline constexpr char kAnswer = 'A';  // text ("" for none); "1" or "0" for yes/no functions
// Evaluator to parent, last: the script's answer or why there is none.
inline constexpr char kResult = 'R';   // the text FindProxyForURL returned
inline constexpr char kFailure = 'F';  // an error text (for the log)

inline constexpr size_t kHeaderSize = 5;
// No message is longer: the largest is the script (1 MiB at most) and the rest are short.
inline constexpr uint32_t kMaxPayload = 2u << 20;
// Answers and queries the parent accepts are far shorter; a longer one ends the evaluation.
inline constexpr uint32_t kMaxReply = 64u << 10;

inline std::string EncodeMessage(char type, std::string_view payload) {
    std::string out;
    out.reserve(kHeaderSize + payload.size());
    out.push_back(type);
    const auto size = static_cast<uint32_t>(payload.size());
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((size >> (8 * i)) & 0xFF));
    out.append(payload);
    return out;
}

// The payload length of a header (its first byte is the type).
inline uint32_t PayloadSize(const unsigned char header[kHeaderSize]) {
    return static_cast<uint32_t>(header[1]) | static_cast<uint32_t>(header[2]) << 8 |
           static_cast<uint32_t>(header[3]) << 16 | static_cast<uint32_t>(header[4]) << 24;
}

}  // namespace vesku::platform::proxy_eval
