// The engine's events that carry share records (see engine_events.h for the model of all events).
// A share record copies like a value: its strings are shared, its wrapped key copied.
#pragma once

#include <vector>

#include "engine/framework/engine_events.h"
#include "engine/state/share_info.h"

struct ShareAddedEvent {
    VESKU_EVENT_NAME(ShareAddedEvent)
    ShareInfo share;
    // True when this computer has just created or joined the share; false when a share already joined
    // is announced (at engine start-up and when the share list is merged with the service's).
    bool isNew = false;
};

struct ShareRemovedEvent {
    VESKU_EVENT_NAME(ShareRemovedEvent)
    ShareInfo share;
};

// Carries the share with its new cloud flag.
struct StorageFlagChangedForShareEvent {
    VESKU_EVENT_NAME(StorageFlagChangedForShareEvent)
    ShareInfo share;
};

// The shares known before the membership synchronisation of start-up.
struct ShareListPreviewEvent {
    VESKU_EVENT_NAME(ShareListPreviewEvent)
    std::vector<ShareInfo> shares;
};
