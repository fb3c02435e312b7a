/*
 * Computes a SHA-256 by opening a file, feeding it block by block to one OpenSSL context and
 * copying the result into the caller's buffer. A plain path is checked before use, while a share
 * path is opened as an item whose access path is then read. Both routes end in computeAt, which
 * starts the context afresh on each call, so one object can compute several digests in turn.
 */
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
    // The item stays in scope until computeAt returns, because the access path comes from it.
    FSShareItem item;
    if (!item.Open(path)) {
        JUXLog(Logger(), JUX_LOG_DEBUG, kTag, u"", u"Open file failed: %ls. Error: %ls", path.full().CStr(),
               JUXGetLastErrorText());
        return false;
    }
    return computeAt(item.accessPath(), path.full(), out);
}

bool FileDigest::computePrefix(const FSSharePath& path, uint64_t length, TJUXByteBuffer& out) {
    FSShareItem item;
    if (!item.Open(path)) {
        JUXLog(Logger(), JUX_LOG_DEBUG, kTag, u"", u"Open file failed: %ls. Error: %ls", path.full().CStr(),
               JUXGetLastErrorText());
        return false;
    }
    return computeAt(item.accessPath(), path.full(), out, length);
}

bool FileDigest::computeAt(const TJUXStringW& access, const TJUXStringW& path, TJUXByteBuffer& out, uint64_t length) {
    // Initialising again discards whatever an earlier run, finished or cut short, left in the
    // context.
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
    // From here on every return closes the handle.
    HandleCloser closer{handle};
    auto block = std::make_unique<BYTE[]>(kReadSize);
    uint64_t remaining = length;
    for (;;) {
        // Checked before the length test, so an aborted object answers false even for a prefix of
        // 0 bytes.
        if (aborted()) return false;
        if (remaining == 0) break;
        DWORD read = 0;
        // A length of 70000 asks for 65536 bytes, then 4464. UINT64_MAX means no limit, and
        // remaining then stays as it is.
        const DWORD want = remaining < kReadSize ? static_cast<DWORD>(remaining) : kReadSize;
        if (!ReadFile(handle, block.get(), want, &read, nullptr)) {
            JUXLog(Logger(), JUX_LOG_DEBUG, kTag, u"", u"Failed to read from file %ls. Error: %ls.", path.CStr(),
                   JUXGetLastErrorText());
            return false;
        }
        if (read == 0) {
            // End of file is the normal finish without a limit, but a failure while a prefix still
            // lacks bytes.
            if (length != UINT64_MAX) {
                JUXLog(Logger(), JUX_LOG_DEBUG, kTag, u"", u"File %ls ended before its recorded size.", path.CStr());
                return false;
            }
            break;
        }
        if (EVP_DigestUpdate(m_context, block.get(), read) != 1) return false;
        if (length != UINT64_MAX) remaining -= read;
    }
    unsigned int digestLength = 0;
    BYTE digest[EVP_MAX_MD_SIZE];
    if (EVP_DigestFinal_ex(m_context, digest, &digestLength) != 1) return false;
    return out.Assign(digestLength, digest);
}
