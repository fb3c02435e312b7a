#include "platform/shell/create_directory.h"

#include <string>

#include "platform/base/last_error.h"
#include "platform/files/file_operations.h"
#include "platform/files/files.h"

namespace {

int Result(DWORD code) {
    SetLastError(code);
    return static_cast<int>(code);
}

}  // namespace

int SHCreateDirectoryExW(void* /*window*/, LPCWSTR path, const SECURITY_ATTRIBUTES* security) {
    if (path == nullptr || path[0] != u'/') return Result(ERROR_PATH_NOT_FOUND);
    std::u16string full(path);
    while (full.size() > 1 && full.back() == u'/') full.pop_back();
    if (GetFileAttributesW(full.c_str()) != INVALID_FILE_ATTRIBUTES) return Result(ERROR_ALREADY_EXISTS);

    // Make each missing folder from the top down; an existing one on the way is passed.
    size_t at = 1;
    for (;;) {
        size_t slash = full.find(u'/', at);
        std::u16string part = full.substr(0, slash);
        at = slash == std::u16string::npos ? full.size() : slash + 1;
        bool last = slash == std::u16string::npos;
        if (!part.empty() && part.back() != u'/' &&
            !CreateDirectoryW(part.c_str(), const_cast<SECURITY_ATTRIBUTES*>(security))) {
            DWORD error = GetLastError();
            if (error != ERROR_ALREADY_EXISTS) return Result(error);
            DWORD attributes = GetFileAttributesW(part.c_str());
            if (last) return Result(ERROR_ALREADY_EXISTS);
            // A file (or a link to one) on the way: the path cannot be made.
            if (attributes == INVALID_FILE_ATTRIBUTES ||
                ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
                 GetFileAttributesW((part + u"/.").c_str()) == INVALID_FILE_ATTRIBUTES)) {
                return Result(ERROR_PATH_NOT_FOUND);
            }
        }
        if (last) return Result(ERROR_SUCCESS);
    }
}
