// FileDigest: the SHA-256 digest of a file's contents, read in blocks, with an abort flag that
// another thread may set to stop a long digest early (a cancelled transfer, shutdown).
//
// One thread computes at a time; abort() may be called from any thread at any time. The flag is
// not cleared by compute: once aborted, a digest object stays aborted.
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/state/share_item.h"
#include "runtime/containers/buffer.h"
#include "runtime/text/ref_string.h"

struct evp_md_ctx_st;

class FileDigest {
public:
    // Bytes read per block; callers see no difference whatever the size. 64 KiB digests a warm file
    // about 45% faster than 8 KiB blocks (bench/file_digest_bench.cpp).
    static constexpr uint32_t kReadSize = 65536;

    FileDigest();
    ~FileDigest();
    FileDigest(const FileDigest&) = delete;
    FileDigest& operator=(const FileDigest&) = delete;

    // The SHA-256 of the file at path (absolute; a link is not followed) into out (32 bytes).
    // False, logged under "FileDigest", when the digest cannot be set up, the file cannot be opened
    // or read, or the digest was aborted.
    bool compute(const TJUXStringW& path, TJUXByteBuffer& out);
    // The same for a share's item, reached without following a link (engine/state/share_item.h).
    bool compute(const FSSharePath& path, TJUXByteBuffer& out);
    // The SHA-256 of exactly the first `length` bytes of a share's item: what an upload cut at that
    // size sends. False as above, and when the file ends before `length`.
    bool computePrefix(const FSSharePath& path, uint64_t length, TJUXByteBuffer& out);

    void abort() { m_abort.store(true, std::memory_order_release); }
    bool aborted() const { return m_abort.load(std::memory_order_acquire); }

private:
    // Digests the file at `access`, at most `length` bytes of it (and then exactly that many);
    // `shown` names it in the log.
    bool computeAt(const TJUXStringW& access, const TJUXStringW& shown, TJUXByteBuffer& out,
                   uint64_t length = UINT64_MAX);

    evp_md_ctx_st* m_context;
    std::atomic<bool> m_abort{false};
};
