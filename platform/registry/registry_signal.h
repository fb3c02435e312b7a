// How a registry notification reaches the event it was armed with.
#pragma once

#include "platform/base/types.h"

namespace vesku::platform::registry {

// Signals the event given to RegNotifyChangeKeyValue. An event closed meanwhile is ignored.
void SignalEvent(HANDLE event);

}  // namespace vesku::platform::registry
