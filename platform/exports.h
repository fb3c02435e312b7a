// Adding rows to the export table from a library above the platform.
//
// The platform's own rows are fixed in platform/exports.cpp. A library that may not be linked into
// every program (the windowing layer) adds its modules' rows here once, at start-up, before the
// runtime binds its tables and before any other thread looks a function up. Registering the same
// function twice keeps one row; rows stay sorted by name.
#pragma once

#include <span>

#include "platform/modules.h"

namespace vesku::platform {

// Adds `rows` to the module of that name (normalised form, such as "user32.dll"). A module the
// table does not know is refused (false). Not thread-safe: call it before threads start.
bool RegisterExportRows(const char* module, std::span<const ExportEntry> rows);

}  // namespace vesku::platform
