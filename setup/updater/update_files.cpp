/*
 * Makes the folders above a file one level at a time, outermost first: for "lib/sub/c.txt" lib,
 * then lib/sub.
 */
#include "setup/updater/update_files.h"

#include "platform/files/file_operations.h"
#include "platform/files/files.h"

bool JUXUpdaterCreateParents(const std::u16string& base, const std::u16string& relativePath) {
    size_t at = 0;
    for (;;) {
        size_t slash = relativePath.find(u'/', at);
        if (slash == std::u16string::npos) return true;
        std::u16string folder = base + u"/" + relativePath.substr(0, slash);
        if (!CreateDirectoryW(folder.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) return false;
        DWORD attributes = GetFileAttributesW(folder.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES) return false;
        // A plain file also gives ERROR_ALREADY_EXISTS, and a link could lead out of the base, so
        // neither is accepted as a folder.
        if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
            SetLastError(ERROR_DIRECTORY);
            return false;
        }
        at = slash + 1;
    }
}
