/*
 * Creates events in the shared handle table and changes their signalled flag; the separate Event
 * type makes SetEvent and ResetEvent refuse handles of other objects.
 */
#include "platform/base/event.h"

#include "platform/base/last_error.h"

namespace {

class Event : public vesku::platform::Waitable {
public:
    using Waitable::Waitable;
};

std::shared_ptr<Event> LookupEvent(HANDLE handle) {
    auto event = vesku::platform::LookupHandleAs<Event>(handle);
    if (!event) {
        // LookupHandle sets this only for unknown values; a live handle of another type gets here
        // through the failed cast.
        SetLastError(ERROR_INVALID_HANDLE);
    }
    return event;
}

}  // namespace

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCWSTR name) {
    if (name != nullptr) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    // Waitable takes autoReset, hence the negation.
    return vesku::platform::InsertHandle(std::make_shared<Event>(!manualReset, initialState != FALSE));
}

BOOL SetEvent(HANDLE handle) {
    const auto event = LookupEvent(handle);
    if (!event) {
        return FALSE;
    }
    event->Signal();
    return TRUE;
}

BOOL ResetEvent(HANDLE handle) {
    const auto event = LookupEvent(handle);
    if (!event) {
        return FALSE;
    }
    event->Reset();
    return TRUE;
}
