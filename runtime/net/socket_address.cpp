/*
 * Converts addresses between three forms: the JUXSocketAddress record, the system's socket address
 * and text. Lookups go from text through the resolver's list to JUXSockaddrToAddress, which fills
 * the record. Formatting runs the other way, through JUXAddressToSockaddr and the system's numeric
 * name function. The wide functions use the bound wide calls when present and otherwise hand over
 * to the narrow ones. Lookups also depend on the IPv6 probe, whose first caller pays for it.
 */
#include "runtime/net/socket_address.h"

#include <cstring>
#include <mutex>

#include "platform/base/last_error.h"
#include "runtime/system/system_api.h"

namespace ws = vesku::platform::winsock;

namespace {

// Fills the first count bytes and leaves the rest zero; a nonzero last then replaces the final
// filled byte. With fill 0xFF and count 4 the record reads 255.255.255.255. count must not exceed
// 16.
constexpr JUXSocketAddress MakeAddress(bool ipv6, BYTE fill, int count, BYTE last = 0) {
    JUXSocketAddress address{};
    address.ipv6 = ipv6;
    for (int i = 0; i < count; ++i) address.bytes[i] = fill;
    if (last != 0) address.bytes[count - 1] = last;
    return address;
}

// Rejects other families without touching out, so the caller's search can go on to the next entry.
// The port is dropped because lookups name no service.
bool FromAddrInfo(int family, const sockaddr* address, JUXSocketAddress* out) {
    if (family != AF_INET && family != AF_INET6) return false;
    return JUXSockaddrToAddress(address, out, nullptr);
}

// Without IPv6 sockets, an IPv6 result would be an address that nothing here could connect to, so
// the resolver is not asked for one.
int Hints() { return JUXIsIPv6Supported() ? AF_UNSPEC : AF_INET; }

}  // namespace

const JUXSocketAddress kJUXAddressAny4 = MakeAddress(false, 0, 4);
const JUXSocketAddress kJUXAddressNone4 = MakeAddress(false, 0xFF, 4);
const JUXSocketAddress kJUXAddressLoopback4 = [] {
    JUXSocketAddress address{};
    address.bytes[0] = 127;
    address.bytes[3] = 1;
    return address;
}();
const JUXSocketAddress kJUXAddressAny6 = MakeAddress(true, 0, 16);
const JUXSocketAddress kJUXAddressNone6 = MakeAddress(true, 0xFF, 16);

// Tests only that a socket can be created, not that any IPv6 route exists. Simultaneous first
// callers wait in call_once until the answer is stored.
bool JUXIsIPv6Supported() {
    static std::once_flag probed;
    std::call_once(probed, [] {
        const SOCKET s = ws::socket(AF_INET6, SOCK_STREAM, IPPROTO_TCP);
        if (s != INVALID_SOCKET) closesocket(s);
        JUXRuntimeApi.ipv6Supported.store(s != INVALID_SOCKET, std::memory_order_release);
    });
    return JUXRuntimeApi.ipv6Supported.load(std::memory_order_acquire);
}

bool JUXParseAddressA(const char* text, JUXSocketAddress* out, bool numericOnly) {
    *out = JUXSocketAddress{};
    if (text != nullptr && std::strcmp(text, "*") == 0) {
        *out = kJUXAddressAny4;
        return true;
    }
    // Socket type and protocol stay zero, so the resolver may list one host several times; this
    // does no harm, as the search stops at the first usable entry.
    addrinfo hints{};
    hints.ai_family = Hints();
    // With AI_NUMERICHOST a host name such as "svc.test" fails at once instead of being looked up.
    hints.ai_flags = numericOnly ? AI_NUMERICHOST : 0;
    addrinfo* list = nullptr;
    if (ws::getaddrinfo(text != nullptr ? text : "", nullptr, &hints, &list) != 0) return false;
    bool found = false;
    for (const addrinfo* entry = list; entry != nullptr && !found; entry = entry->ai_next) {
        found = FromAddrInfo(entry->ai_family, entry->ai_addr, out);
    }
    // The record already holds its own copy of the bytes, so the list can go whether or not an
    // entry matched.
    ws::freeaddrinfo(list);
    return found;
}

bool JUXParseAddress(const WCHAR* text, JUXSocketAddress* out) {
    *out = JUXSocketAddress{};
    // The second character is read only after the first matched, so an empty text is not read past
    // its terminator. "*.x" is not a match and goes to the resolver.
    if (text != nullptr && text[0] == u'*' && text[1] == 0) {
        *out = kJUXAddressAny4;
        return true;
    }
    // Both pointers are required, because a list made by the wide call has to be released by its
    // own counterpart.
    if (!JUXLoadWs2() || JUXRuntimeApi.GetAddrInfoW == nullptr || JUXRuntimeApi.FreeAddrInfoW == nullptr) {
        const TJUXStringA narrow = TJUXStringA::FromWideUtf8(text != nullptr ? text : u"");
        // Passing false allows names, as the wide path does by setting no flags.
        return JUXParseAddressA(narrow.CStr(), out, false);
    }
    ADDRINFOW hints{};
    hints.ai_family = Hints();
    ADDRINFOW* list = nullptr;
    if (JUXRuntimeApi.GetAddrInfoW(text != nullptr ? text : u"", nullptr, &hints, &list) != 0) return false;
    bool found = false;
    for (const ADDRINFOW* entry = list; entry != nullptr && !found; entry = entry->ai_next) {
        found = FromAddrInfo(entry->ai_family, entry->ai_addr, out);
    }
    JUXRuntimeApi.FreeAddrInfoW(list);
    return found;
}

// Buffer must hold kJUXSockaddrSize bytes for either family, since all of them are cleared. The
// address is built in a local and copied, so the buffer needs no particular alignment.
void JUXAddressToSockaddr(void* buffer, const JUXSocketAddress& address, uint16_t port) {
    std::memset(buffer, 0, kJUXSockaddrSize);
    if (address.ipv6) {
        sockaddr_in6 v6{};
        v6.sin6_family = AF_INET6;
        // Only the port changes byte order: 8443 is 0x20FB and is stored as 20 FB. The address
        // bytes are in network order already, and the scope id is passed on as it is.
        v6.sin6_port = htons(port);
        std::memcpy(&v6.sin6_addr, address.bytes, 16);
        v6.sin6_scope_id = address.scopeId;
        std::memcpy(buffer, &v6, sizeof v6);
    } else {
        sockaddr_in v4{};
        v4.sin_family = AF_INET;
        v4.sin_port = htons(port);
        std::memcpy(&v4.sin_addr, address.bytes, 4);
        std::memcpy(buffer, &v4, sizeof v4);
    }
}

// The record is cleared before buffer is read, so the two must not overlap. On false, port keeps
// its old value.
bool JUXSockaddrToAddress(const void* buffer, JUXSocketAddress* out, uint16_t* port) {
    *out = JUXSocketAddress{};
    sa_family_t family;
    // Only the family is read first, then just the structure that belongs to it, because a
    // resolver's entry can be shorter than kJUXSockaddrSize.
    std::memcpy(&family, buffer, sizeof family);
    if (family == AF_INET) {
        sockaddr_in v4;
        std::memcpy(&v4, buffer, sizeof v4);
        std::memcpy(out->bytes, &v4.sin_addr, 4);
        if (port != nullptr) *port = ntohs(v4.sin_port);
        return true;
    }
    if (family == AF_INET6) {
        sockaddr_in6 v6;
        std::memcpy(&v6, buffer, sizeof v6);
        out->ipv6 = true;
        std::memcpy(out->bytes, &v6.sin6_addr, 16);
        out->scopeId = v6.sin6_scope_id;
        if (port != nullptr) *port = ntohs(v6.sin6_port);
        return true;
    }
    return false;
}

bool JUXGetSocketAddress(uint16_t* port, JUXSocketAddress* out, bool peer, SOCKET s) {
    // Zeroed so that the family and address bytes are defined even if the system writes less than
    // a full address.
    alignas(sockaddr_storage) BYTE buffer[kJUXSockaddrSize] = {};
    int length = sizeof buffer;
    auto* address = reinterpret_cast<sockaddr*>(buffer);
    const int result = peer ? ws::getpeername(s, address, &length) : ws::getsockname(s, address, &length);
    if (result != 0) {
        *out = JUXSocketAddress{};
        return false;
    }
    return JUXSockaddrToAddress(buffer, out, port);
}

int JUXAddressToTextA(const JUXSocketAddress& address, char* buffer, int size) {
    if (buffer != nullptr && size > 0) buffer[0] = 0;
    alignas(sockaddr_storage) BYTE system[kJUXSockaddrSize];
    JUXAddressToSockaddr(system, address, 0);
    // The length has to be that of the family's own structure, not of the whole buffer.
    const socklen_t length = address.ipv6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    const int code = ws::getnameinfo(reinterpret_cast<const sockaddr*>(system), length, buffer,
                                     size > 0 ? static_cast<DWORD>(size) : 0, nullptr, 0, NI_NUMERICHOST);
    if (code == static_cast<int>(ERROR_INSUFFICIENT_BUFFER)) {
        return address.ipv6 ? kJUXAddressTextSize6 : kJUXAddressTextSize4;
    }
    if (code != 0) return 0;
    return static_cast<int>(std::strlen(buffer));
}

// Buffer needs room for kJUXAddressTextSize6 characters even for IPv4, because that size is what
// the wide call is told.
int JUXAddressToStringW(const JUXSocketAddress& address, WCHAR* buffer) {
    buffer[0] = 0;
    alignas(sockaddr_storage) BYTE system[kJUXSockaddrSize];
    JUXAddressToSockaddr(system, address, 0);
    const socklen_t length = address.ipv6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    if (JUXLoadWs2() && JUXRuntimeApi.GetNameInfoW != nullptr) {
        const int code = JUXRuntimeApi.GetNameInfoW(reinterpret_cast<const sockaddr*>(system), length, buffer,
                                                    kJUXAddressTextSize6, nullptr, 0, NI_NUMERICHOST);
        if (code != 0) return 0;
        int n = 0;
        while (buffer[n] != 0) ++n;
        return n;
    }
    // Large enough for any numeric address, so a positive result here is a length and not a size
    // to retry with.
    char narrow[NI_MAXHOST];
    if (JUXAddressToTextA(address, narrow, sizeof narrow) <= 0) return 0;
    int n = 0;
    // Numeric text is ASCII, so each character widens by itself. The loop stops at 56 characters
    // to leave room for the terminator.
    for (; narrow[n] != 0 && n < kJUXAddressTextSize6 - 1; ++n) buffer[n] = static_cast<WCHAR>(narrow[n]);
    buffer[n] = 0;
    return n;
}

TJUXStringA JUXAddressToStringA(const JUXSocketAddress& address) {
    // Holds the longest text of either family, so n is a true length; a failure gives an empty
    // string.
    char text[kJUXAddressTextSize6];
    const int n = JUXAddressToTextA(address, text, sizeof text);
    return n > 0 ? TJUXStringA(text, n) : TJUXStringA();
}

TJUXStringW JUXAddressToWideString(const JUXSocketAddress& address) {
    WCHAR text[kJUXAddressTextSize6];
    const int n = JUXAddressToStringW(address, text);
    return n > 0 ? TJUXStringW(text, n) : TJUXStringW();
}

// An IPv4 address and its IPv6-mapped form are different here. For IPv4, the scope id and the
// twelve spare bytes are ignored.
bool JUXAddressEquals(const JUXSocketAddress& a, const JUXSocketAddress& b) {
    if (a.ipv6 != b.ipv6) return false;
    if (!a.ipv6) return std::memcmp(a.bytes, b.bytes, 4) == 0;
    return a.scopeId == b.scopeId && std::memcmp(a.bytes, b.bytes, 16) == 0;
}

bool JUXGetLocalAddressFor(const JUXSocketAddress& destination, JUXSocketAddress* local) {
    *local = JUXSocketAddress{};
    const SOCKET s = ws::socket(destination.ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s == INVALID_SOCKET) return false;
    alignas(sockaddr_storage) BYTE system[kJUXSockaddrSize];
    JUXAddressToSockaddr(system, destination, 1);
    const int length = destination.ipv6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    // The order matters: the system picks the local address during connect, and asking an
    // unconnected socket would give the any address. The chosen port is of no interest.
    const bool ok = ws::connect(s, reinterpret_cast<const sockaddr*>(system), length) == 0 &&
                    JUXGetSocketAddress(nullptr, local, false, s);
    closesocket(s);
    return ok;
}
