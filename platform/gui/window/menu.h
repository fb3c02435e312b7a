// Menus: none exist yet, so there is never a menu to end.
#pragma once

#include "platform/base/types.h"

// Ends the menu being tracked by the calling thread; without menus there is none, so it succeeds.
inline BOOL EndMenu() { return TRUE; }
