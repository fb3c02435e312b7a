/*
 * Rebuilds a file from its old version and three patch streams, and accepts the result only if the
 * sizes and SHA-512 digests match the meta file. ApplyBinPatch checks the meta fields and the old
 * file before any output is written, then lets RunPatch interleave literal bytes with ranges of
 * the old file. The output passes through CWriteStream, which hashes while it writes, so the
 * finished file need not be read again. Deletion comes last, after the streams have gone out of
 * scope.
 */
#include "setup/updater/bin_patch.h"

#include <cstring>

#include "platform/text/wide_utf8.h"
#include "runtime/system/error.h"

namespace {

constexpr DWORD kPiece = 4096;

std::string Narrow(const std::u16string& text) { return vesku::platform::WideToUtf8(text.c_str()); }

// Little-endian whatever the host: the bytes 10 20 00 00 (hex) give 0x2010, that is 8208. The
// casts come before the shifts so that a top byte of 0x80 or more does not shift into the sign bit
// of an int.
uint32_t U32(const BYTE* bytes) {
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

// Reads until `size` bytes or the end; the count read, or -1 on an error.
int64_t ReadUpTo(CJUXFile& file, BYTE* buffer, DWORD size) {
    DWORD done = 0;
    while (done < size) {
        DWORD count = 0;
        if (!file.Read(buffer + done, size - done, &count)) return -1;
        // A read of zero bytes is the end of the file, not an error, so the caller gets a short
        // count and decides what that means.
        if (count == 0) break;
        done += count;
    }
    return done;
}

// Copies exactly `length` bytes from one stream to the output.
bool CopyExactly(CJUXFile& from, CWriteStream& to, uint64_t length) {
    BYTE buffer[kPiece];
    while (length > 0) {
        DWORD piece = length < kPiece ? static_cast<DWORD>(length) : kPiece;
        // Catches both failures at once: -1 and a short count each differ from the piece asked
        // for.
        if (ReadUpTo(from, buffer, piece) != piece) return false;
        if (!to.WriteAll(buffer, piece)) return false;
        length -= piece;
    }
    return true;
}

// The patch run: literal bytes from the data stream, ranges from the old file, never past `limit` bytes
// of output and never from beyond the old file's `oldSize` bytes.
bool RunPatch(CJUXFile& old, uint64_t oldSize, CJUXFile& control, CJUXFile& data, CWriteStream& out, uint64_t limit) {
    // Bytes of output produced so far. Example with a limit of 20: the record source 100, target
    // 10, length 5 copies 10 literal bytes, then old bytes 100 to 104, and leaves the position at
    // 15. The data stream must then supply the last 5.
    uint64_t position = 0;
    for (;;) {
        BYTE record[12];
        int64_t got = ReadUpTo(control, record, sizeof record);
        if (got < 0) return false;
        // The control stream may end only between records; 1 to 11 stray bytes fail the run. An
        // empty control file is valid and takes the whole output from the data stream.
        if (got == 0) break;
        if (got != 12) return false;
        uint64_t source = U32(record);
        uint64_t target = U32(record + 4);
        uint64_t length = U32(record + 8);
        // Records must be in ascending output order without overlap. This also keeps the unsigned
        // target - position below from wrapping round.
        if (target < position) return false;
        // The fields are 32-bit values held in 64 bits, so these sums cannot overflow.
        if (target + length > limit) return false;
        if (source + length > oldSize) return false;
        if (!CopyExactly(data, out, target - position)) return false;
        if (!old.Seek(0, static_cast<int64_t>(source))) return false;
        if (!CopyExactly(old, out, length)) return false;
        position = target + length;
    }
    // The rest of the data stream ends the output; one byte more than the limit allows fails the run.
    BYTE buffer[kPiece];
    for (;;) {
        int64_t got = ReadUpTo(data, buffer, kPiece);
        if (got < 0) return false;
        if (got == 0) return true;
        // Tested before the write, so a piece that would pass the limit is not written at all.
        if (position + static_cast<uint64_t>(got) > limit) return false;
        if (!out.WriteAll(buffer, static_cast<DWORD>(got))) return false;
        position += static_cast<uint64_t>(got);
    }
}

// Rewinds first and leaves the file at its end. RunPatch does not mind, because it seeks before
// each copy from the old file.
bool Sha512Of(CJUXFile& file, BYTE digest[64]) {
    JUXDigestHolder holder;
    if (!JUXDigestInit(&holder, kJUXDigestSha512) || !file.Seek(0, 0)) return false;
    BYTE buffer[kPiece];
    for (;;) {
        DWORD count = 0;
        if (!file.Read(buffer, kPiece, &count)) return false;
        if (count == 0) break;
        if (!JUXDigestUpdate(&holder, count, buffer)) return false;
    }
    DWORD length = 64;
    return JUXDigestFinal(digest, &length, &holder) && length == 64;
}

}  // namespace

CWriteStream::CWriteStream() { m_digestOk = JUXDigestInit(&m_digest, kJUXDigestSha512); }

// `count` must not be null. The digest and the total follow the bytes actually written, so a
// partial write that reports failure is still accounted for.
bool CWriteStream::Write(const void* buffer, DWORD size, DWORD* count) {
    bool ok = CJUXFile::Write(buffer, size, count);
    if (*count > 0) {
        // Once an update fails the flag stays false, and FinalDigest then refuses to give a
        // digest.
        m_digestOk = m_digestOk && JUXDigestUpdate(&m_digest, *count, buffer);
        m_written += *count;
    }
    return ok;
}

bool CWriteStream::FinalDigest(BYTE digest[64]) {
    if (!m_digestOk) return false;
    // Finishing uses up the digest state, so a second call returns false.
    m_digestOk = false;
    DWORD length = 64;
    return JUXDigestFinal(digest, &length, &m_digest) && length == 64;
}

bool ApplyBinPatch(const std::u16string& patchedPath, const std::u16string& patchBase, const std::u16string& oldPath,
                   uint32_t expectedSize, const JUXUpdaterLogFacility* log) {
    const std::u16string metaPath = patchBase + kJUXPatchMetaSuffix;
    const std::u16string controlPath = patchBase + kJUXPatchControlSuffix;
    const std::u16string dataPath = patchBase + kJUXPatchDataSuffix;
    bool ok = false;
    {
        CWriteStream out;
        CJUXFile old, control, data, meta;
        DWORD openError = 0;
        // Creating the output empties any file already there, so patchedPath must not be the same
        // file as oldPath. It is opened first, so it may exist even if a later open fails; the
        // delete at the end covers that.
        if (!out.Open(patchedPath.c_str(), JUX_FILE_CREATE_ALWAYS, JUX_FILE_WRITE)) {
            openError = out.GetLastError();
        } else if (!old.Open(oldPath.c_str(), JUX_FILE_OPEN_EXISTING, JUX_FILE_READ)) {
            openError = old.GetLastError();
        } else if (!control.Open(controlPath.c_str(), JUX_FILE_OPEN_EXISTING, JUX_FILE_READ)) {
            openError = control.GetLastError();
        } else if (!data.Open(dataPath.c_str(), JUX_FILE_OPEN_EXISTING, JUX_FILE_READ)) {
            openError = data.GetLastError();
        } else if (!meta.Open(metaPath.c_str(), JUX_FILE_OPEN_EXISTING, JUX_FILE_READ)) {
            openError = meta.GetLastError();
        }
        if (openError != 0) {
            JUXUpdaterLog(log, 4, "Failed opening the files necessary for binpatch: %s.", JUXGetErrorTextA(openError));
        } else {
            // The layout as read below: patched size at 0, patched SHA-512 at 4, old size at 68,
            // old SHA-512 at 72, which makes 4 + 64 + 4 + 64 = 136 bytes.
            BYTE fields[136];
            uint64_t oldSize = old.GetSize();
            BYTE oldDigest[64];
            if (ReadUpTo(meta, fields, sizeof fields) != sizeof fields) {
                JUXUpdaterLog(log, 4, "Failed reading meta file: %s", Narrow(metaPath).c_str());
            } else if (oldSize >= 0x100000000ull || oldSize != U32(fields + 68)) {
                JUXUpdaterLog(log, 4, "The size of the original file (%s) is bad. (%u, should be %u)",
                              Narrow(oldPath).c_str(), static_cast<uint32_t>(oldSize), U32(fields + 68));
            } else if (!Sha512Of(old, oldDigest) || std::memcmp(oldDigest, fields + 72, 64) != 0) {
                JUXUpdaterLog(log, 4,
                              "SHA values differ for the original file (%s). Looks like the patchkit wasn't created "
                              "for this file.",
                              Narrow(oldPath).c_str());
            } else if (U32(fields) != expectedSize) {
                // The meta file is not signed; the document's size is.
                JUXUpdaterLog(log, 4, "The size of the created file (%s) is bad. (%u, should be %u)",
                              Narrow(patchedPath).c_str(), U32(fields), expectedSize);
            } else if (!RunPatch(old, oldSize, control, data, out, U32(fields))) {
                JUXUpdaterLog(log, 4, "Patch run failed on file: %s.", Narrow(patchedPath).c_str());
            } else if (out.written() != U32(fields)) {
                JUXUpdaterLog(log, 4, "The size of the created file (%s) is bad. (%u, should be %u)",
                              Narrow(patchedPath).c_str(), static_cast<uint32_t>(out.written()), U32(fields));
            } else {
                BYTE digest[64];
                if (!out.Flush() || !out.FinalDigest(digest) || std::memcmp(digest, fields + 4, 64) != 0) {
                    JUXUpdaterLog(log, 4, "SHA values differ for the created file: %s.", Narrow(patchedPath).c_str());
                } else {
                    // A failed close counts as a failed patch, so the output is deleted although
                    // its digest matched.
                    ok = out.Close();
                }
            }
        }
    }
    CJUXFile::Delete(metaPath.c_str(), true);
    CJUXFile::Delete(controlPath.c_str(), true);
    CJUXFile::Delete(dataPath.c_str(), true);
    if (!ok) CJUXFile::Delete(patchedPath.c_str(), true);
    return ok;
}
