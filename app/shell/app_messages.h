// The messages the application object sends or posts to the main window, and the records they carry. The
// windows (above this library) receive them; the application object (the top library) makes them.
//
// Ownership: a "heap" record belongs to the receiver once the message arrived (it frees it); a record lent by
// a sender lives on the sender's stack and is only valid inside the send.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/gui/window/window.h"
#include "runtime/system/lock.h"
#include "runtime/text/ref_string.h"

// A notice of changed files for the tray (sent; lParam a heap TrayNotificationRecord the receiver frees).
inline constexpr UINT kMessageTrayNotification = 30005;
// Ask the user for a proxy's credentials (sent, waits; lParam a ProxyCredentialsRequest lent by the sender).
inline constexpr UINT kMessageProxyCredentials = 30006;
// A share's cloud state changed through the engine (posted, no payload).
inline constexpr UINT kMessageCloudStateChanged = 30009;
// The gateway refused this computer's sign-in (sent, no payload).
inline constexpr UINT kMessageGatewayAuthFailed = 30010;
// Per-share values (posted; lParam a heap ShareValueList the receiver frees).
inline constexpr UINT kMessageShareValues = 30023;
// Ask the user for the account password of a high-security share (sent, waits; lParam a
// HighSecurityPasswordRequest lent by the sender).
inline constexpr UINT kMessageHighSecurityPassword = 30024;

struct TrayNotificationRecord {
    TJUXStringW title;
    TJUXStringW text;
    TJUXStringW path;    // the folder to open, or the file to select in it
    uint32_t value = 0;  // 1: select the file `path` names
};

struct ShareValueItem {
    uint64_t shareId = 0;
    uint64_t value = 0;  // the share's size in bytes
};
using ShareValueList = std::vector<ShareValueItem>;

struct HighSecurityPasswordRequest {
    TJUXSecureStringA password;  // UTF-8, filled by the prompt
    uint8_t accepted = 0;        // set by the prompt when the user entered a password
    uint8_t noticeOnly = 0;      // 1: the password cannot be used here; the prompt only says so
    uint8_t retry = 0;           // 1: the previous password was wrong
};

struct ProxyCredentialsRequest {
    TJUXStringA host;  // UTF-8
    uint16_t port = 0;
    CJUXEvent answeredEvent{true, false};  // set by the receiver once the user answered (manual reset)
    TJUXSecureStringW userName;
    TJUXSecureStringW password;
    bool remember = false;  // store the answer for later runs
    bool answered = false;  // the user gave credentials (not cancelled)
};
