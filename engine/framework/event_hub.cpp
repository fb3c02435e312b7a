/*
 * Holds the process's single hub, constructed once even when several threads make the first call
 * together.
 */
#include "engine/framework/event_hub.h"

EventManager& EventManager::getInstance() {
    static EventManager instance;
    return instance;
}
