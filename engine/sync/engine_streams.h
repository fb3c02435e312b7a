// The engine's streams of file contents between a share folder and the cloud storage
// (docs/formats/cipher-stream.md has the body format):
//
// - FileStreamOfConstSizeDeletable reads a file that may change or go away meanwhile, never past
//   the size the database recorded; a file that ends early fails the read ("File stream has
//   changed."), one that grew is cut at the recorded size.
// - CFSCipherReaderStream encrypts a source while it is read: the body of an upload, a random IV
//   and the AES-CBC ciphertext, staged a chunk at a time, never the whole file.
// - CFSCipherWriterStream decrypts while it is written: the body of a download straight into its
//   file. Its end (the last block and the padding check) is reported by Close, which the caller
//   must call and check.
//
// All AES work is the runtime's CJUXCipherStream over cipher contexts whose keys live in the locked
// heap. The key's length picks the cipher (FSCipherTypeForKey).
//
// Threads: one thread at a time drives a stream (the transfer's executor thread); progress goes to
// the transfer's IFSTrackedTransfer when there is one.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/base/types.h"
#include "runtime/io/file.h"
#include "runtime/io/stream.h"
#include "runtime/text/ref_string.h"

struct FSSharePath;
class CJUXCipherStream;
class CFSCipherStagingStream;
class IFSTrackedTransfer;
struct JUXCipherContextHolder;

// The runtime cipher type of a share key: 16 bytes AES-128, 24 AES-192, 32 AES-256, any other
// length AES-128 (of which the first 16 bytes are used; a shorter key is refused when it is set).
int FSCipherTypeForKey(size_t keyLength);

class FileStreamOfConstSizeDeletable : public CJUXStream {
public:
    // Opens `path` for reading (sharing read, write and delete); a failure is this stream's error
    // (GetLastError), recorded under "CreateFile".
    FileStreamOfConstSizeDeletable(const TJUXStringW& path, uint64_t recordedSize);
    // The same for a share's item, reached without following a link on the way or at its end.
    FileStreamOfConstSizeDeletable(const FSSharePath& path, uint64_t recordedSize);
    ~FileStreamOfConstSizeDeletable() override;

    // Reads at most what remains of the recorded size. True with 0 once the recorded size was read;
    // a file that ends before it records JUX_E_TRUNCATED "File stream has changed." and fails.
    bool Read(void* buffer, DWORD size, DWORD* count) override;
    bool Peek(void* buffer, DWORD size, DWORD* count) override;
    bool Write(const void* buffer, DWORD size, DWORD* count) override;
    bool Flush() override { return m_file.Flush(); }
    bool Available() override { return m_remaining != 0; }
    bool WaitAvailable(DWORD timeoutMs) override { return m_file.WaitAvailable(timeoutMs); }
    bool Shutdown() override { return m_file.Shutdown(); }
    bool Close() override { return m_file.Close(); }
    bool Abort(const WCHAR* reason) override { return m_file.Abort(reason); }
    // Its own error, else the file's.
    DWORD GetLastError() override;
    const WCHAR* TypeName() override { return u"FileStreamOfConstSizeDeletable"; }
    const WCHAR* Name() override { return m_file.Name(); }

    uint64_t Remaining() const { return m_remaining; }

private:
    CJUXFile m_file;
    uint64_t m_remaining;
};

class CFSCipherReaderStream : public CJUXStream {
public:
    // Over `source` (not owned), which yields `plainSize` bytes; `key` is copied into the cipher
    // contexts (locked heap) and may be wiped by the caller afterwards. A set-up failure (no cipher,
    // a key too short, no random IV) is kept: every Read fails and GetLastError tells why.
    // `tracker` (may be null) hears the plain bytes as they are taken from the source.
    CFSCipherReaderStream(CJUXStream* source, uint64_t plainSize, const BYTE* key, size_t keyLength,
                          IFSTrackedTransfer* tracker);
    ~CFSCipherReaderStream() override;
    CFSCipherReaderStream(const CFSCipherReaderStream&) = delete;
    CFSCipherReaderStream& operator=(const CFSCipherReaderStream&) = delete;

    // Delivers body bytes: true with count > 0, true with 0 at the end of the body, false when the
    // source or the cipher failed. The source is read until it reports its end (a read of 0 bytes);
    // a short read is only a short read.
    bool Read(void* buffer, DWORD size, DWORD* count) override;
    bool Peek(void* buffer, DWORD size, DWORD* count) override;
    bool Write(const void* buffer, DWORD size, DWORD* count) override;
    bool Available() override;
    bool WaitAvailable(DWORD timeoutMs) override;
    bool Shutdown() override { return true; }
    bool Close() override { return true; }
    bool Abort(const WCHAR* reason) override;
    // Its own error (a failed source read is recorded here with the source's code, the source having
    // logged it), else the cipher's, else the staging buffer's.
    DWORD GetLastError() override;
    const WCHAR* TypeName() override { return u"CFSCipherReaderStream"; }
    const WCHAR* Name() override { return u""; }

    uint64_t PlainSize() const { return m_plainSize; }
    bool InitFailed() const { return m_initFailed; }

private:
    CJUXStream* m_source;
    std::unique_ptr<CFSCipherStagingStream> m_staging;
    std::unique_ptr<CJUXCipherStream> m_cipher;
    std::unique_ptr<BYTE[]> m_plain;  // one source read
    uint64_t m_plainSize;
    bool m_initFailed = false;
    bool m_finished = false;
    IFSTrackedTransfer* m_tracker;
};

class CFSCipherWriterStream : public CJUXStream {
public:
    // Over `destination` (not owned). Not usable before SetKey. `tracker` (may be null) hears the
    // body bytes (IV included) as they are taken.
    CFSCipherWriterStream(CJUXStream* destination, IFSTrackedTransfer* tracker);
    // Finishes nothing: a writer that was not closed leaves the destination as it is (its end was
    // never checked).
    ~CFSCipherWriterStream() override;
    CFSCipherWriterStream(const CFSCipherWriterStream&) = delete;
    CFSCipherWriterStream& operator=(const CFSCipherWriterStream&) = delete;

    // Chooses the cipher by the key's length and sets the key; false (the reason recorded) when the
    // contexts cannot be made or the key is too short. Once only.
    bool SetKey(const BYTE* key, size_t keyLength);

    // Decrypts into the destination. The IV is gathered from the first 16 bytes, however the writes
    // split them. True with all `size` bytes taken, or false (recorded).
    bool Write(const void* buffer, DWORD size, DWORD* count) override;
    bool Read(void* buffer, DWORD size, DWORD* count) override;
    bool Peek(void* buffer, DWORD size, DWORD* count) override;
    bool Flush() override;
    bool Available() override { return true; }
    bool WaitAvailable(DWORD) override { return true; }
    bool Shutdown() override { return true; }
    // Ends the body: the last block is decrypted and its padding checked, then the destination is
    // flushed (not closed: the caller closes its file and checks that too). False, with "Cannot
    // decrypt final data." recorded, for a body that ends inside the IV, off the 16-byte grid or
    // with bad padding. An empty body (no byte written) closes cleanly and writes nothing.
    bool Close() override;
    // Keeps the reason; a later Close fails.
    bool Abort(const WCHAR* reason) override;
    // Its own error, else the cipher stream's.
    DWORD GetLastError() override;
    const WCHAR* TypeName() override { return u"CFSCipherWriterStream"; }
    const WCHAR* Name() override { return u""; }

    const TJUXStringW& AbortReason() const { return m_abortReason; }

private:
    CJUXStream* m_destination;
    std::unique_ptr<CJUXCipherStream> m_cipher;
    TJUXStringW m_abortReason;
    bool m_aborted = false;
    bool m_closed = false;
    IFSTrackedTransfer* m_tracker;
};
