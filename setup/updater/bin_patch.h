// Binary patches of update files (docs/formats/patch-files.md): the three patch files ".pzol.meta",
// ".pzol.control" and ".pzol.data" beside a base path turn an old file into the patched one.
//
// Everything is streamed in 4096-byte pieces; no file is held in memory. One thread per call.
#pragma once

#include <cstdint>
#include <string>

#include "runtime/io/file.h"
#include "runtime/log/updater_log.h"
#include "runtime/openssl/digest.h"

// A file stream that also feeds every byte written into a running SHA-512.
class CWriteStream : public CJUXFile {
public:
    CWriteStream();
    bool Write(const void* buffer, DWORD size, DWORD* count) override;
    // The digest of everything written so far (64 bytes); false when it cannot be computed.
    bool FinalDigest(BYTE digest[64]);
    uint64_t written() const { return m_written; }

private:
    JUXDigestHolder m_digest;
    bool m_digestOk = false;
    uint64_t m_written = 0;
};

// Writes `patchedPath` from `oldPath` and the patch files at `patchBase` + suffix. The recorded patched size
// must equal `expectedSize` (the signed document's size of the file), and the run stops as soon as its
// output would pass it; a copy from beyond the old file's end fails before anything of it is copied. The
// three patch files are deleted in every case, the patched file whenever the patch failed. Messages go to
// `log` at level 4.
bool ApplyBinPatch(const std::u16string& patchedPath, const std::u16string& patchBase, const std::u16string& oldPath,
                   uint32_t expectedSize, const JUXUpdaterLogFacility* log);

// The suffixes of the three patch files.
inline constexpr char16_t kJUXPatchMetaSuffix[] = u".pzol.meta";
inline constexpr char16_t kJUXPatchControlSuffix[] = u".pzol.control";
inline constexpr char16_t kJUXPatchDataSuffix[] = u".pzol.data";
