#include "engine/state/file_digest.h"

#include <openssl/evp.h>

#include <memory>

#include "engine/state/fs_file.h"
#include "platform/base/handle.h"
#include "platform/files/files.h"
#include "runtime/log/logger.h"
#include "runtime/system/error.h"

namespace {

constexpr const WCHAR* kTag = u"FileDigest";

JUXLogger* Logger() { return JUXMainLogger.load(std::memory_order_acquire); }

struct HandleCloser {
    HANDLE handle;
    ~HandleCloser() { CloseHandle(handle); }
};

}  // namespace

FileDigest::FileDigest() : m_context(EVP_MD_CTX_new()) {}

FileDigest::~FileDigest() { EVP_MD_CTX_free(m_context); }

bool FileDigest::compute(const TJUXStringW& path, TJUXByteBuffer& out) {
    if (!vesku::state::AcceptItemPath(path, kTag, u"compute")) return false;
    return computeAt(path, path, out);
}

bool FileDigest::compute(const FSSharePath& path, TJUXByteBuffer& out) {
    FSShareItem item;
    if (!item.Open(path)) {
        JUXLog(Logger(), JUX_LOG_DEBUG, kTag, u"", u"Open file failed: %ls. Error: %ls", path.full().CStr(),
               JUXGetLastErrorText());
        return false;
    }
    return computeAt(item.accessPath(), path.full(), out);
}

bool FileDigest::computeAt(const TJUXStringW& access, const TJUXStringW& path, TJUXByteBuffer& out) {
    if (m_context == nullptr || EVP_DigestInit_ex(m_context, EVP_sha256(), nullptr) != 1) {
        JUXLog(Logger(), JUX_LOG_DEBUG, kTag, u"", u"Failed to set up the digest for %ls.", path.CStr());
        return false;
    }
    HANDLE handle =
        CreateFileW(access.CStr(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                    OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        JUXLog(Logger(), JUX_LOG_DEBUG, kTag, u"", u"Open file failed: %ls. Error: %ls", path.CStr(),
               JUXGetLastErrorText());
        return false;
    }
    HandleCloser closer{handle};
    auto block = std::make_unique<BYTE[]>(kReadSize);
    for (;;) {
        if (aborted()) return false;
        DWORD read = 0;
        if (!ReadFile(handle, block.get(), kReadSize, &read, nullptr)) {
            JUXLog(Logger(), JUX_LOG_DEBUG, kTag, u"", u"Failed to read from file %ls. Error: %ls.", path.CStr(),
                   JUXGetLastErrorText());
            return false;
        }
        if (read == 0) break;
        if (EVP_DigestUpdate(m_context, block.get(), read) != 1) return false;
    }
    unsigned int length = 0;
    BYTE digest[EVP_MAX_MD_SIZE];
    if (EVP_DigestFinal_ex(m_context, digest, &length) != 1) return false;
    return out.Assign(length, digest);
}
