// File helpers of the updater: the executable-bit rule for files it writes, creating a file's folders, and
// copying a file over another so that the target is replaced in one rename (a running executable keeps its
// old image, and a crash leaves either the old or the new file, never a mix).
//
// Every call goes through the platform files area, so the fault table reaches them. Any thread.
#pragma once

#include <string>

#include "platform/base/types.h"

// A file that starts with an ELF header or "#!" gets mode 0755, any other 0644 (both less the umask).
// False with the last error set when the file cannot be read or its mode set.
bool JUXUpdaterApplyExecutableBit(const std::u16string& path);

// Creates the folders above `path` that are missing (below `base`, which must exist). False with the last
// error set when one cannot be made.
bool JUXUpdaterCreateParents(const std::u16string& base, const std::u16string& relativePath);

// Copies `source` over `target`: writes a temporary file beside the target with the source's mode, makes it
// durable, and renames it over the target. False with the last error set; the temporary file is removed.
bool JUXUpdaterCopyFile(const std::u16string& source, const std::u16string& target);
