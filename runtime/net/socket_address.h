// Socket address records and their functions: host text to address (numeric or resolved), address to
// numeric text, conversion to and from system socket addresses, equality, and the local address the
// system would use towards a destination.
//
// Model: JUXSocketAddress is a plain record; ports travel beside it as 16-bit host-order values.
// Resolution goes through the wide resolver of the Ws2 group when it is bound, else the narrow one;
// both reach the platform's replaceable resolver, so tests answer lookups without DNS. When the
// system cannot make IPv6 sockets, lookups ask for IPv4 only.
//
// Threads: the functions keep no state beyond the once-made IPv6 probe; any thread may call them.
#pragma once

#include <cstdint>

#include "platform/base/types.h"
#include "platform/sockets/socket.h"
#include "runtime/text/ref_string.h"

struct JUXSocketAddress {
    bool ipv6 = false;
    BYTE bytes[16] = {};  // network order; IPv4 uses the first 4
    DWORD scopeId = 0;    // IPv6 only
};

extern const JUXSocketAddress kJUXAddressAny4;       // 0.0.0.0
extern const JUXSocketAddress kJUXAddressNone4;      // 255.255.255.255
extern const JUXSocketAddress kJUXAddressLoopback4;  // 127.0.0.1
extern const JUXSocketAddress kJUXAddressAny6;       // ::
extern const JUXSocketAddress kJUXAddressNone6;      // all 16 bytes 0xFF

// The size of a system socket address buffer.
inline constexpr int kJUXSockaddrSize = 128;
// Text sizes, terminator included, that always hold a numeric address.
inline constexpr int kJUXAddressTextSize6 = 57;
inline constexpr int kJUXAddressTextSize4 = 16;

// Whether IPv6 TCP sockets can be made here; probed once and kept in JUXRuntimeApi.ipv6Supported.
bool JUXIsIPv6Supported();

// "*" gives the any IPv4 address without resolving. Otherwise the name is looked up (numeric only
// when asked) and the first IPv4 or IPv6 result, in the system's order, becomes the record. False
// when the lookup fails or gives neither family; the resolver's code is the thread's socket error.
bool JUXParseAddress(const WCHAR* text, JUXSocketAddress* out);
bool JUXParseAddressA(const char* text, JUXSocketAddress* out, bool numericOnly);

// Fills a kJUXSockaddrSize-byte buffer with the address and port (the buffer is zeroed first).
void JUXAddressToSockaddr(void* buffer, const JUXSocketAddress& address, uint16_t port);
// Reads an IPv4 or IPv6 system address; any other family gives false and a zeroed record.
bool JUXSockaddrToAddress(const void* buffer, JUXSocketAddress* out, uint16_t* port);

// The peer's (peer = true) or the local address of the socket.
bool JUXGetSocketAddress(uint16_t* port, JUXSocketAddress* out, bool peer, SOCKET s);

// The numeric text. When it fits: its length. When the buffer is too small: the size needed
// (kJUXAddressTextSize6 or kJUXAddressTextSize4) and an empty text. Other failures: 0 and an empty text.
int JUXAddressToTextA(const JUXSocketAddress& address, char* buffer, int size);
// The same into a buffer of kJUXAddressTextSize6 wide characters.
int JUXAddressToStringW(const JUXSocketAddress& address, WCHAR* buffer);
TJUXStringA JUXAddressToStringA(const JUXSocketAddress& address);
TJUXStringW JUXAddressToWideString(const JUXSocketAddress& address);

// Both IPv4 with the same 4 bytes, or both IPv6 with the same scope id and 16 bytes.
bool JUXAddressEquals(const JUXSocketAddress& a, const JUXSocketAddress& b);

// The local address the system would use towards destination (a UDP socket is connected to it at
// port 1 and asked; nothing is sent).
bool JUXGetLocalAddressFor(const JUXSocketAddress& destination, JUXSocketAddress* local);
