// The lookups a configuration script may ask of its host program: name to IPv4 text, whether a name
// resolves, and whether an address lies in a network. Lookups go through the runtime's resolver (which
// tests replace), IPv4 only.
//
// Threads: no state; any thread may call them.
#pragma once

#include <cstdint>

#include "platform/base/types.h"

inline constexpr DWORD kJUXErrorNameNotResolved = 12007;
inline constexpr DWORD kJUXErrorInsufficientBuffer = 122;
inline constexpr DWORD kJUXErrorInternalError = 12004;

// Writes host's IPv4 address as dotted text (a dotted text is used as it stands) into buffer of *size
// bytes. 0 when the text and its NUL fit; 122 with *size set to the needed size (length + 1) when they
// do not; 12007 for a missing host or a failed or non-IPv4 lookup.
DWORD JUXProxyResolveHostName(const char* host, char* buffer, DWORD* size);

// The local computer's IPv4 address: JUXProxyResolveHostName of its name (GetComputerNameW), with the
// same answers; 12004 when the name cannot be read.
DWORD JUXProxyGetIPAddress(char* buffer, DWORD* size);

// Whether host resolves to an IPv4 address.
bool JUXProxyIsResolvable(const char* host);

// True when address AND mask equals destination, all three dotted IPv4 texts; false when address or
// destination is not one.
bool JUXProxyIsInNet(const char* address, const char* destination, const char* mask);
