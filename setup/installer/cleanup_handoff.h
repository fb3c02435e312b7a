// Handing the data folder to the clean-up program after an uninstallation (cleanup/cleanup.h).
#pragma once

#include <string>

namespace vesku::setup {

// The clean-up program's argument for `dataFolder`: four upper-case hexadecimal digits per UTF-16
// unit, most significant first. False, with nothing to start, for an empty folder or one of more than
// 259 units: the encoding holds only 259, and a cut path may name a parent folder.
bool CleanupArgumentFor(const std::u16string& dataFolder, std::string* hex);

}  // namespace vesku::setup
