/*
 * Answers host-name and network questions in IPv4 dotted text, with ParseDotted as the shared
 * strict reader. JUXProxyResolveHostName does the resolving and the size check; the local-address
 * lookup feeds it the computer's name, and the resolvable test gives it a buffer of its own and
 * looks at the returned code alone. The network test compares bytes and looks nothing up, so a
 * host name there gives false.
 */
#include "runtime/net/proxy/proxy_script_helpers.h"

#include <cstring>

#include "platform/system/computer_name.h"
#include "platform/text/text.h"
#include "runtime/net/socket_address.h"

namespace {

// A strict dotted IPv4 text: four decimal parts of at most 255.
bool ParseDotted(const char* text, BYTE out[4]) {
    if (text == nullptr) return false;
    int part = 0;
    int digits = 0;
    uint32_t value = 0;
    for (const char* p = text;; ++p) {
        if (*p >= '0' && *p <= '9') {
            value = value * 10 + static_cast<uint32_t>(*p - '0');
            // Checked at each digit, so value stays small: 300 fails at its third digit.
            if (++digits > 3 || value > 255) return false;
        } else if (*p == '.' || *p == 0) {
            // An empty part, as in 10..1.2, or a fifth part ends here, before out[4] could be
            // written.
            if (digits == 0 || part > 3) return false;
            out[part++] = static_cast<BYTE>(value);
            value = 0;
            digits = 0;
            if (*p == 0) return part == 4;
        } else {
            return false;
        }
    }
}

}  // namespace

DWORD JUXProxyResolveHostName(const char* host, char* buffer, DWORD* size) {
    if (host == nullptr || host[0] == 0 || size == nullptr) return kJUXErrorNameNotResolved;
    char text[kJUXAddressTextSize4] = {};
    BYTE dotted[4];
    if (ParseDotted(host, dotted)) {
        std::strncpy(text, host, sizeof text - 1);
    } else {
        JUXSocketAddress address{};
        if (!JUXParseAddressA(host, &address, false) || address.ipv6) return kJUXErrorNameNotResolved;
        if (JUXAddressToTextA(address, text, sizeof text) <= 0) return kJUXErrorNameNotResolved;
    }
    const DWORD needed = static_cast<DWORD>(std::strlen(text)) + 1;
    if (buffer == nullptr || *size < needed) {
        *size = needed;
        return kJUXErrorInsufficientBuffer;
    }
    std::memcpy(buffer, text, needed);
    return 0;
}

DWORD JUXProxyGetIPAddress(char* buffer, DWORD* size) {
    WCHAR wide[254];
    DWORD length = 254;
    if (!GetComputerNameW(wide, &length)) return kJUXErrorInternalError;
    // One UTF-16 unit takes at most three UTF-8 bytes; the extra byte is for the NUL, which
    // converting a counted length does not add.
    char name[254 * 3 + 1];
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(length), name,
                                          static_cast<int>(sizeof name - 1), nullptr, nullptr);
    if (bytes <= 0) return kJUXErrorInternalError;
    name[bytes] = 0;
    return JUXProxyResolveHostName(name, buffer, size);
}

bool JUXProxyIsResolvable(const char* host) {
    char buffer[254];
    DWORD size = sizeof buffer;
    return JUXProxyResolveHostName(host, buffer, &size) == 0;
}

bool JUXProxyIsInNet(const char* address, const char* destination, const char* mask) {
    BYTE a[4], d[4], m[4];
    if (!ParseDotted(address, a) || !ParseDotted(destination, d)) return false;
    if (!ParseDotted(mask, m)) return false;
    for (int i = 0; i < 4; ++i) {
        if ((a[i] & m[i]) != d[i]) return false;
    }
    return true;
}
