// Adding rows to the export table from a library above the platform.
//
// The platform's own rows are fixed in platform/process/exports.cpp. A library that may not be linked into
// every program (the windowing layer) adds its modules' rows here once, at start-up, before anything
// looks a module up (the built-in table takes its list of modules on the first lookup) and before
// other threads start. Registering the same function twice keeps one row; rows stay sorted by name.
#pragma once

#include <span>

#include "platform/process/modules.h"

namespace vesku::platform {

// Adds `rows` to the module of that name (normalised form, such as "user32.dll"; the name must live as
// long as the process). A module the platform has no rows for takes one of the few spare places; false
// when none is left or there is nothing to add. Not thread-safe: call it before threads start.
bool RegisterExportRows(const char* module, std::span<const ExportEntry> rows);

}  // namespace vesku::platform
