// The cipher stream: a filter stream that runs AES-CBC with PKCS#7 padding over what passes through it
// (docs/formats/cipher-stream.md).
//
// Model: each direction has its own cipher context, and each context's own direction decides what the
// side does: the write side transforms what is written and writes the result to the inner stream; the read
// side transforms what it reads from the inner stream. The usual form (InitWithKey) encrypts on write and
// decrypts on read, with a random IV sent ahead of the ciphertext and taken from the first bytes read.
// A decrypting write side (a download written into its file) checks the padding when it is closed.
//
// Work goes in chunks of at most 16 KiB through three buffers made once, so no allocation happens per
// chunk; a decrypting read into a buffer with room for a chunk and one block skips the read output. An empty plaintext
// produces no bytes at all, and an inner stream that ends before its first byte reads back as an empty plaintext.
//
// Threads: one thread at a time drives a stream; the contexts are not shared with other streams.
#pragma once

#include <memory>

#include "platform/base/types.h"
#include "runtime/io/stream.h"
#include "runtime/openssl/cipher_context.h"

class CJUXCipherStream : public CJUXFilterStream {
public:
    static constexpr DWORD kChunkSize = 0x4000;

    // Over `inner`, which the stream does not own until SetOwnsInner. Not usable before Init or InitWithKey.
    explicit CJUXCipherStream(CJUXStream* inner);
    ~CJUXCipherStream() override;
    CJUXCipherStream(const CJUXCipherStream&) = delete;
    CJUXCipherStream& operator=(const CJUXCipherStream&) = delete;

    // Sets the stream up with the caller's contexts: `writeHolder` for the write side, `readHolder` for the
    // read side (either may be null or empty, leaving that side unusable, but not both). With `ownsContexts`
    // the stream takes the contexts out of the holders, which are left empty; otherwise the holders must
    // outlive the stream. With `ivInStream` an encrypting side sends its context's IV ahead of the first
    // ciphertext and a decrypting side takes the IV from the first 16 bytes it receives; otherwise the
    // caller has set the IVs. A second initialisation records JUX_E_ALREADY_INITIALIZED ("Init").
    // Returns whether the stream is initialised.
    bool Init(bool ownsContexts, bool ivInStream, JUXCipherContextHolder* writeHolder,
              JUXCipherContextHolder* readHolder);

    // The usual form: an encrypting write side and a decrypting read side of cipher `type` with `key`, and a
    // fresh random IV sent in the stream. Failures record "Cannot initialize ciphers." (JUX_E_UNEXPECTED),
    // "Invalid cipher key." or "Invalid initialization vector." (JUX_E_INVALID_PARAMETER), all in "Init".
    bool InitWithKey(int type, const BYTE* key, size_t keyLength);

    bool Read(void* buffer, DWORD size, DWORD* count) override;
    bool Peek(void* buffer, DWORD size, DWORD* count) override;
    // Transforms all `size` bytes unless the inner stream fails; after Shutdown or Close it fails.
    bool Write(const void* buffer, DWORD size, DWORD* count) override;
    // Writes out waiting output, then flushes the inner stream.
    bool Flush() override;
    bool Available() override;
    bool WaitAvailable(DWORD timeoutMs) override;
    // Finish the write side (the final block goes out), then shut down / close the inner stream. A second
    // Shutdown, or any call after Close, fails; a Close after a Shutdown only closes the inner stream.
    bool Shutdown() override;
    bool Close() override;

private:
    struct Side;

    // Reads (or peeks) through the read side; `operation` names it in errors.
    bool ReadSide(void* buffer, DWORD size, DWORD* count, bool peek, const WCHAR* operation);
    // Moves waiting read output to the caller; true when there was some.
    bool DeliverWaiting(void* buffer, DWORD size, DWORD* count, bool peek);
    // Reads once from the inner stream, at most `limit` bytes (0: as many as fit), appending to the input;
    // false on failure.
    bool FillInput(const WCHAR* operation, DWORD limit);
    // Takes the IV of a decrypting read side from the input once 16 bytes have arrived.
    bool TakeReadIV(const WCHAR* operation);
    // Transforms the waiting input (or, at the inner end, the final block) into the read output.
    bool TransformInput(const WCHAR* operation);

    bool WriteSide(const BYTE* data, DWORD size, DWORD* count, bool final);
    bool SendIVOnce();
    // Sends the write output to the inner stream; true when all of it went out.
    bool WriteOut();
    bool FinishWrite();
    bool Finish(bool shutdown);

    bool Refuse(const WCHAR* operation);
    bool Fail(DWORD code, const WCHAR* text, const WCHAR* operation);

    bool m_initialised = false;
    bool m_shutDown = false;
    bool m_closed = false;
    std::unique_ptr<Side> m_write;
    std::unique_ptr<Side> m_read;
    JUXCipherContextHolder m_ownedWrite;
    JUXCipherContextHolder m_ownedRead;

    std::unique_ptr<BYTE[]> m_input;  // ciphertext read from the inner stream
    DWORD m_inputStart = 0;
    DWORD m_inputEnd = 0;
    bool m_innerEnded = false;
    std::unique_ptr<BYTE[]> m_readOutput;  // transformed bytes waiting for Read
    DWORD m_readStart = 0;
    DWORD m_readEnd = 0;
    std::unique_ptr<BYTE[]> m_writeOutput;  // transformed bytes waiting for the inner stream
    DWORD m_writeStart = 0;
    DWORD m_writeEnd = 0;
};
