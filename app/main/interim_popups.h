// The share popups until the application's windows exist: the share model asks the factory for a removal
// confirmation, a transfer panel or a message, and gets a stand-in that has no window and declines at once
// (a confirmation ends cancelled, a panel is never shown), so nothing is removed, left or turned off without
// the user having said so. The windows' popups replace this factory when they are registered.
#pragma once

#include "app/shell/vesku.h"

// The code a stand-in's modal run ends with: cancelled.
inline constexpr int kInterimPopupCode = 2;

// The stand-in for one request.
CVeskuPopup* MakeInterimVeskuPopup(const VeskuPopupRequest& request);
