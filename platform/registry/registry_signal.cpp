#include "platform/registry/registry_signal.h"

// The events of the base layer arrive with the threads; until then a notification reaches an event only
// when SetEvent is linked in.
BOOL SetEvent(HANDLE event) __attribute__((weak));

namespace vesku::platform::registry {

void SignalEvent(HANDLE event) {
    if (SetEvent != nullptr) SetEvent(event);
}

}  // namespace vesku::platform::registry
