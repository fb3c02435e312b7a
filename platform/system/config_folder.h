// The per-user configuration folder as the registry hives and the data-protection key need it: made
// when missing, and kept private to the user (0700).
#pragma once

#include <string>

#include "platform/base/types.h"

namespace vesku::platform {

// Makes the configuration folder (GetUserFolder(kConfig)) and any missing parent with mode 0700, narrows
// the folder to 0700 when it is wider, and gives its path in *folder. 0 or the failure's code.
DWORD PrepareConfigFolder(std::string* folder);

}  // namespace vesku::platform
