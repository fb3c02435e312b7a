// FileDigest: the SHA-256 digest of a file's contents, read in blocks, with an abort flag that
// another thread may set to stop a long digest early (a cancelled transfer, shutdown).
//
// One thread computes at a time; abort() may be called from any thread at any time. The flag is
// not cleared by compute: once aborted, a digest object stays aborted.
#pragma once

#include <atomic>

#include "runtime/buffer.h"
#include "runtime/ref_string.h"

struct evp_md_ctx_st;

class FileDigest {
public:
    // Bytes read per block; callers see no difference whatever the size.
    static constexpr uint32_t kReadSize = 8208;

    FileDigest();
    ~FileDigest();
    FileDigest(const FileDigest&) = delete;
    FileDigest& operator=(const FileDigest&) = delete;

    // The SHA-256 of the file at path (absolute; a link is not followed) into out (32 bytes).
    // False, logged under "FileDigest", when the digest cannot be set up, the file cannot be opened
    // or read, or the digest was aborted.
    bool compute(const TJUXStringW& path, TJUXByteBuffer& out);

    void abort() { m_abort.store(true, std::memory_order_release); }
    bool aborted() const { return m_abort.load(std::memory_order_acquire); }

private:
    evp_md_ctx_st* m_context;
    std::atomic<bool> m_abort{false};
};
