// The texts of the service's status codes, as every log line about a service answer shows them.
#pragma once

#include "platform/types.h"

// The text of a status code of the sync and storage services; "Unknown error" for a code it does
// not know. The text is static.
const WCHAR* WsStatusText(DWORD code);
