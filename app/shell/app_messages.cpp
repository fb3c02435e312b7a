/*
 * Finds a message's table row by its number, and frees the heap records of messages that a window
 * will not get to handle, using the number to recover the record's type.
 */
#include "app/shell/app_messages.h"

#include "app/shell/engine_call.h"
#include "app/shell/https_calls.h"

namespace {

template <UINT N>
bool FreeIfReceiverOwned(UINT message, LPARAM lParam) {
    // TakeAppPayload<N> exists only for receiver-owned rows, so this test must happen at compile
    // time.
    if constexpr (AppMessage<N>::kOwner == PayloadOwner::kReceiver) {
        if (message == N) {
            const bool any = lParam != 0;
            // The returned unique_ptr is a temporary, so the record is destroyed at the end of
            // this statement.
            TakeAppPayload<N>(lParam);
            return any;
        }
    }
    return false;
}

}  // namespace

const AppMessageRow* FindAppMessage(UINT number) {
    if (number < kFirstAppMessage || number > kLastAppMessage) return nullptr;
    return &kAppMessages[number - kFirstAppMessage];
}

bool FreeAppMessagePayload(UINT message, LPARAM lParam) {
    bool freed = false;
#define VESKU_APP_MESSAGE_FREE(number, name, delivery, owner, payload, receivers) \
    freed = freed || FreeIfReceiverOwned<number>(message, lParam);
    VESKU_APP_MESSAGES(VESKU_APP_MESSAGE_FREE)
#undef VESKU_APP_MESSAGE_FREE
    return freed;
}

int DrainAppMessages(HWND window) {
    int freed = 0;
    MSG message;
    while (PeekMessageW(&message, window, kFirstAppMessage, kLastAppMessage, PM_REMOVE)) {
        if (FreeAppMessagePayload(message.message, message.lParam)) ++freed;
    }
    return freed;
}
