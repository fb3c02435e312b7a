// The application's private window messages, 30000 to 30038: one table of every number with its payload record,
// how it travels (posted or sent) and who owns the payload, and typed post and send functions per row, so that a
// sender can only attach the record its row names and a receiver can only read it back as that record.
//
// Ownership
// - Receiver: a heap record that belongs to the receiver once the message arrived (it frees it). A post that
//   fails (the target is gone) leaves it with the sender, which frees it: PostAppMessage does.
// - Sender: a record lent by the sender for the length of a send (it may live on the sender's stack).
// - A message whose window is destroyed while it waits in the queue is never seen by its receiver: the main
//   window drains its queue at its end (FreeAppMessagePayload) so no heap record is lost.
//
// Threads: posts and sends come from any thread; receivers run on the user interface's thread.
#pragma once

#include <concepts>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/gui/window/window.h"
#include "runtime/system/lock.h"
#include "runtime/text/ref_string.h"

class COMResultPacket;
struct HTTPSParams;

// ---- The payload records --------------------------------------------------------------------------------------

// A share's 64-bit id as a heap payload.
struct ShareIdRecord {
    uint32_t shareIdLow = 0;
    uint32_t shareIdHigh = 0;

    static std::unique_ptr<ShareIdRecord> Of(uint64_t shareId) {
        return std::make_unique<ShareIdRecord>(
            ShareIdRecord{static_cast<uint32_t>(shareId), static_cast<uint32_t>(shareId >> 32)});
    }
    uint64_t ShareId() const { return (static_cast<uint64_t>(shareIdHigh) << 32) | shareIdLow; }
};

// A notice of changed files for the tray.
struct TrayNotificationRecord {
    TJUXStringW title;
    TJUXStringW text;
    TJUXStringW path;    // the folder to open, or the file to select in it
    uint32_t value = 0;  // 1: select the file `path` names
};

// Per-share values (the shares' sizes).
struct ShareValueItem {
    uint64_t shareId = 0;
    uint64_t value = 0;  // the share's size in bytes
};
using ShareValueList = std::vector<ShareValueItem>;

// The account password of high-security shares, asked of the user.
struct HighSecurityPasswordRequest {
    TJUXSecureStringA password;  // UTF-8, filled by the prompt
    uint8_t accepted = 0;        // set by the prompt when the user entered a password
    uint8_t noticeOnly = 0;      // 1: the password cannot be used here; the prompt only says so
    uint8_t retry = 0;           // 1: the previous password was wrong
};

// A proxy's credentials, asked of the user.
struct ProxyCredentialsRequest {
    TJUXStringA host;  // UTF-8
    uint16_t port = 0;
    CJUXEvent answeredEvent{true, false};  // set by the receiver once the user answered (manual reset)
    TJUXSecureStringW userName;
    TJUXSecureStringW password;
    bool remember = false;  // store the answer for later runs
    bool answered = false;  // the user gave credentials (not cancelled)
};

// A navigation request of the login service's browser panel: the address and what goes with it.
struct UrlRequestRecord {
    std::u16string url;
    std::u16string parameters;
};

// The sign-in parameters the login-service dialog's thread read.
struct LoginParameterRecord {
    std::u16string parameters;
    bool ready = false;
};

// A path named by a shell-extension command.
struct PathHolder {
    TJUXStringW path;
};

// The browse dialog's window handle (30004 carries the handle itself, nothing to free).
using WindowHandlePayload = std::remove_pointer_t<HWND>;

// ---- The table ------------------------------------------------------------------------------------------------

enum class MessageDelivery : uint8_t { kPost, kSend, kUnused };
enum class PayloadOwner : uint8_t { kNone, kReceiver, kSender };

// X(number, name, delivery, payload owner, payload type, receivers)
#define VESKU_APP_MESSAGES(X)                                                                                    \
    X(30000, kMessageEngineResult, kPost, kReceiver, COMResultPacket,                                            \
      "the request's reply window: main window, device list panel, transfer progress panel")                     \
    X(30001, kMessageInstance, kPost, kNone, void,                                                               \
      "main window (re-posted by the tray window); wParam 1 exit, 2 show")                                       \
    X(30002, kMessageJoinShare, kPost, kReceiver, ShareIdRecord, "share list page")                              \
    X(30003, kMessageOpenSettings, kSend, kNone, void, "main window")                                            \
    X(30004, kMessageBrowseDialog, kSend, kNone, WindowHandlePayload,                                            \
      "share list page, select-destination-folder popup")                                                        \
    X(30005, kMessageTrayNotification, kSend, kReceiver, TrayNotificationRecord, "main window")                  \
    X(30006, kMessageProxyCredentials, kSend, kSender, ProxyCredentialsRequest, "main window")                   \
    X(30007, kMessageShareListChanged, kPost, kNone, void, "share list page")                                    \
    X(30008, kMessageSyncIndicator, kPost, kReceiver, ShareIdRecord, "share list page; wParam 1 syncing")        \
    X(30009, kMessageRefreshSharePanels, kPost, kNone, void, "share list page")                                  \
    X(30010, kMessageGatewayAuthFailed, kSend, kNone, void, "share list page")                                   \
    X(30011, kMessageStatusChanged, kPost, kNone, void, "share list page")                                       \
    X(30012, kMessageDropAreaHover, kSend, kNone, void, "main window; wParam 1 a drag hovers")                   \
    X(30013, kMessageShowTransfers, kPost, kReceiver, ShareIdRecord, "share list page; wParam 1 the free popup") \
    X(30014, kMessageUnused30014, kUnused, kNone, void, "")                                                      \
    X(30015, kMessagePauseSync, kPost, kNone, void, "main window; wParam 1 pause, 0 resume")                     \
    X(30016, kMessageNavigate, kPost, kReceiver, UrlRequestRecord, "login-service browser panel")                \
    X(30017, kMessageCreateBrowserPanel, kPost, kNone, void, "login-service dialog")                             \
    X(30018, kMessageLoginResult, kPost, kNone, void, "login-service dialog; wParam a status or 0")              \
    X(30019, kMessageLoginParameters, kPost, kReceiver, LoginParameterRecord, "login-service dialog")            \
    X(30020, kMessageProxyPromptStarting, kPost, kNone, void, "login-service dialog")                            \
    X(30021, kMessageProxyPromptEnded, kPost, kNone, void, "login-service dialog")                               \
    X(30022, kMessageProxyPreparationDone, kPost, kNone, void, "login-service dialog")                           \
    X(30023, kMessageShareValues, kPost, kReceiver, ShareValueList, "main window")                               \
    X(30024, kMessageHighSecurityPassword, kSend, kSender, HighSecurityPasswordRequest, "main window")           \
    X(30025, kMessageInvalidDrop, kPost, kNone, void, "main window")                                             \
    X(30026, kMessageWebResult, kSend, kSender, HTTPSParams,                                                     \
      "the record's reply window: main window, invitation panel, public link panel, versions panel")             \
    X(30027, kMessageInstallProgress, kSend, kNone, void, "main window; wParam the progress")                    \
    X(30028, kMessageInstallFailed, kPost, kNone, void, "the window that started the install")                   \
    X(30029, kMessageRegisterUserFailed, kPost, kNone, void, "main window; wParam the error code")               \
    X(30030, kMessageLoginFailed, kPost, kNone, void, "main window; wParam the error code")                      \
    X(30031, kMessageRegisterHostFailed, kPost, kNone, void, "main window; wParam the error code")               \
    X(30032, kMessageInstallFinished, kPost, kNone, void, "the window that started the install")                 \
    X(30033, kMessageUnused30033, kUnused, kNone, void, "")                                                      \
    X(30034, kMessageUninstallFinished, kPost, kNone, void, "main window")                                       \
    X(30035, kMessageUnused30035, kUnused, kNone, void, "")                                                      \
    X(30036, kMessageUnused30036, kUnused, kNone, void, "")                                                      \
    X(30037, kMessageUnused30037, kUnused, kNone, void, "")                                                      \
    X(30038, kMessageShellCommand, kPost, kReceiver, PathHolder, "main window; wParam the command kind 1-4")

inline constexpr UINT kFirstAppMessage = 30000;
inline constexpr UINT kLastAppMessage = 30038;

// The instance message's wParam (30001).
inline constexpr WPARAM kInstanceExit = 1;
inline constexpr WPARAM kInstanceShow = 2;

// The facts of one number; AppMessage<N> exists only for the table's numbers.
template <UINT N>
struct AppMessage;

#define VESKU_APP_MESSAGE_ROW(number, name, delivery, owner, payload, receivers) \
    inline constexpr UINT name = number;                                         \
    template <>                                                                  \
    struct AppMessage<number> {                                                  \
        using Payload = payload;                                                 \
        static constexpr MessageDelivery kDelivery = MessageDelivery::delivery;  \
        static constexpr PayloadOwner kOwner = PayloadOwner::owner;              \
    };
VESKU_APP_MESSAGES(VESKU_APP_MESSAGE_ROW)
#undef VESKU_APP_MESSAGE_ROW

// The table as data (tests, logs).
struct AppMessageRow {
    UINT number;
    const char* name;
    MessageDelivery delivery;
    PayloadOwner owner;
    bool hasPayload;
    const char* receivers;
};

#define VESKU_APP_MESSAGE_ENTRY(number, name, delivery, owner, payload, receivers) \
    AppMessageRow{number, #name, MessageDelivery::delivery, PayloadOwner::owner, !std::is_void_v<payload>, receivers},
inline constexpr AppMessageRow kAppMessages[] = {VESKU_APP_MESSAGES(VESKU_APP_MESSAGE_ENTRY)};
#undef VESKU_APP_MESSAGE_ENTRY

static_assert(std::size(kAppMessages) == kLastAppMessage - kFirstAppMessage + 1);

// The row of a number in the range, else null.
const AppMessageRow* FindAppMessage(UINT number);

// ---- Typed sending --------------------------------------------------------------------------------------------

template <UINT N>
concept PostedWithHeapPayload =
    AppMessage<N>::kDelivery == MessageDelivery::kPost&& AppMessage<N>::kOwner == PayloadOwner::kReceiver;
template <UINT N>
concept PostedBare =
    AppMessage<N>::kDelivery == MessageDelivery::kPost&& std::is_void_v<typename AppMessage<N>::Payload>;
template <UINT N>
concept SentWithLentPayload =
    AppMessage<N>::kDelivery == MessageDelivery::kSend&& AppMessage<N>::kOwner == PayloadOwner::kSender;
template <UINT N>
concept SentWithHeapPayload =
    AppMessage<N>::kDelivery == MessageDelivery::kSend&& AppMessage<N>::kOwner == PayloadOwner::kReceiver;
template <UINT N>
concept SentBare = AppMessage<N>::kDelivery == MessageDelivery::kSend&& AppMessage<N>::kOwner == PayloadOwner::kNone;

// Posts the record to `target`; the receiver frees it. When the post fails (no such window) the record is freed
// here and the answer is false.
template <UINT N>
requires PostedWithHeapPayload<N>
bool PostAppMessage(HWND target, WPARAM wParam, std::unique_ptr<typename AppMessage<N>::Payload> payload) {
    if (payload == nullptr || target == nullptr) return false;
    if (!PostMessageW(target, N, wParam, reinterpret_cast<LPARAM>(payload.get()))) return false;
    payload.release();
    return true;
}

template <UINT N>
requires PostedBare<N>
bool PostAppMessage(HWND target, WPARAM wParam = 0) {
    return target != nullptr && PostMessageW(target, N, wParam, 0) != FALSE;
}

// Sends a record the sender keeps (it may live on the caller's stack).
template <UINT N>
requires SentWithLentPayload<N> LRESULT SendAppMessage(HWND target, WPARAM wParam,
                                                       typename AppMessage<N>::Payload* payload) {
    return SendMessageW(target, N, wParam, reinterpret_cast<LPARAM>(payload));
}

// Sends a heap record the receiver frees; a target that is no window leaves it here, and it is freed.
template <UINT N>
requires SentWithHeapPayload<N> LRESULT SendAppMessage(HWND target, WPARAM wParam,
                                                       std::unique_ptr<typename AppMessage<N>::Payload> payload) {
    if (payload == nullptr || target == nullptr || !IsWindow(target)) return 0;
    return SendMessageW(target, N, wParam, reinterpret_cast<LPARAM>(payload.release()));
}

template <UINT N>
requires SentBare<N> LRESULT SendAppMessage(HWND target, WPARAM wParam = 0) {
    return SendMessageW(target, N, wParam, 0);
}

// 30004 carries a window handle, not a record.
template <UINT N>
requires(N == kMessageBrowseDialog) LRESULT SendAppMessage(HWND target, HWND browseDialog) {
    return SendMessageW(target, N, 0, reinterpret_cast<LPARAM>(browseDialog));
}

// ---- Typed receiving ------------------------------------------------------------------------------------------

// The receiver takes the heap record of a message it was given (null for a null lParam).
template <UINT N>
requires(AppMessage<N>::kOwner ==
         PayloadOwner::kReceiver) std::unique_ptr<typename AppMessage<N>::Payload> TakeAppPayload(LPARAM lParam) {
    return std::unique_ptr<typename AppMessage<N>::Payload>(reinterpret_cast<typename AppMessage<N>::Payload*>(lParam));
}

// The record a sender lent for the send (null for a null lParam).
template <UINT N>
requires(AppMessage<N>::kOwner == PayloadOwner::kSender)
    typename AppMessage<N>::Payload* LentAppPayload(LPARAM lParam) {
    return reinterpret_cast<typename AppMessage<N>::Payload*>(lParam);
}

// Frees the heap record of a message of the table whose receiver owns it (a message taken off a queue that no
// window will see); any other message's lParam is left alone. True when a record was freed.
bool FreeAppMessagePayload(UINT message, LPARAM lParam);

// Takes every message of the table still queued for `window` (a window at its end) and frees their records;
// the number of records freed.
int DrainAppMessages(HWND window);
