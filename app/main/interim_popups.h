// The share popups the windows' factory cannot make (a request without the share it needs): the share model
// asks for a removal confirmation, a transfer panel or a message and gets a popup that has no window and
// declines at once (a confirmation ends cancelled, a panel is never shown), so nothing is removed, left or
// turned off without the user having said so.
#pragma once

#include "app/shell/vesku.h"

// The code such a popup's modal run ends with: cancelled.
inline constexpr int kInterimPopupCode = 2;

// The declining popup for one request.
CVeskuPopup* MakeInterimVeskuPopup(const VeskuPopupRequest& request);
