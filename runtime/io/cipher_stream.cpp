#include "runtime/io/cipher_stream.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "runtime/system/error.h"
#include "runtime/system/random.h"

namespace {

// Room of every transform buffer: one chunk, a possible IV ahead of it and one block of padding.
constexpr DWORD kBufferSize = CJUXCipherStream::kChunkSize + 2 * kJUXCipherBlock;
constexpr DWORD kIVLength = kJUXCipherMaxIV;

}  // namespace

// One direction of the stream and what it has seen so far.
struct CJUXCipherStream::Side {
    JUXCipherContextHolder* holder = nullptr;
    bool encrypt = false;
    bool ivPending = false;  // the IV still travels: to send (encrypting) or to take (decrypting)
    bool anyInput = false;   // some byte came in, so the end has a final block to produce or check
    bool finished = false;
    BYTE iv[kIVLength] = {};  // a decrypting write side's IV while it arrives
    DWORD ivHave = 0;

    const WCHAR* DataText() const { return encrypt ? u"Cannot encrypt data." : u"Cannot decrypt data."; }
    const WCHAR* FinalText() const { return encrypt ? u"Cannot encrypt final data." : u"Cannot decrypt final data."; }

    // Transforms `length` bytes (at most one chunk) into `output`, which has room for them plus one block.
    bool Update(const BYTE* input, DWORD length, BYTE* output, DWORD* produced) {
        JUXCipherIo io{input, output, length + kJUXCipherBlock};
        if (!JUXCipherContextUpdate(&io, holder, length)) return false;
        *produced = static_cast<DWORD>(io.room);
        return true;
    }

    bool Final(BYTE* output, DWORD* produced) {
        JUXCipherIo io{nullptr, output, kJUXCipherBlock};
        if (!JUXCipherContextFinal(&io, holder)) return false;
        *produced = static_cast<DWORD>(io.room);
        return true;
    }

    // The IV an encrypting side sends: the one set on its context; null when none was set.
    const BYTE* IVToSend() const { return holder->context->ivSet ? holder->context->iv : nullptr; }
};

CJUXCipherStream::CJUXCipherStream(CJUXStream* inner) : CJUXFilterStream(inner, false), m_input(new BYTE[kChunkSize]) {}

CJUXCipherStream::~CJUXCipherStream() = default;

bool CJUXCipherStream::Refuse(const WCHAR* operation) { return Fail(JUX_E_UNEXPECTED, nullptr, operation); }

bool CJUXCipherStream::Fail(DWORD code, const WCHAR* text, const WCHAR* operation) {
    SetError(code, text, operation);
    return false;
}

// ---- Set-up ----

bool CJUXCipherStream::Init(bool ownsContexts, bool ivInStream, JUXCipherContextHolder* writeHolder,
                            JUXCipherContextHolder* readHolder) {
    if (m_initialised) return Fail(JUX_E_ALREADY_INITIALIZED, nullptr, u"Init");
    if (writeHolder != nullptr && writeHolder->context == nullptr) writeHolder = nullptr;
    if (readHolder != nullptr && readHolder->context == nullptr) readHolder = nullptr;
    if (writeHolder == nullptr && readHolder == nullptr) return Fail(JUX_E_INVALID_PARAMETER, nullptr, u"Init");
    if (ownsContexts) {
        const bool shared = writeHolder == readHolder;
        if (writeHolder != nullptr) {
            m_ownedWrite.context = std::exchange(writeHolder->context, nullptr);
            writeHolder = &m_ownedWrite;
        }
        if (shared) {
            readHolder = writeHolder;
        } else if (readHolder != nullptr) {
            m_ownedRead.context = std::exchange(readHolder->context, nullptr);
            readHolder = &m_ownedRead;
        }
    }
    auto makeSide = [ivInStream](JUXCipherContextHolder* holder) {
        auto side = std::make_unique<Side>();
        side->holder = holder;
        side->encrypt = holder->context->encrypt;
        side->ivPending = ivInStream;
        return side;
    };
    if (writeHolder != nullptr) {
        m_write = makeSide(writeHolder);
        m_writeOutput.reset(new BYTE[kBufferSize]);
    }
    if (readHolder != nullptr) {
        m_read = makeSide(readHolder);
        m_readOutput.reset(new BYTE[kBufferSize]);
    }
    m_initialised = true;
    return true;
}

bool CJUXCipherStream::InitWithKey(int type, const BYTE* key, size_t keyLength) {
    if (m_initialised) return Fail(JUX_E_ALREADY_INITIALIZED, nullptr, u"Init");
    // Local holders free both contexts on every early return.
    JUXCipherContextHolder encrypt;
    JUXCipherContextHolder decrypt;
    if (!JUXCipherContextCreate(&encrypt, type, true) || !JUXCipherContextCreate(&decrypt, type, false)) {
        return Fail(JUX_E_UNEXPECTED, u"Cannot initialize ciphers.", u"Init");
    }
    if (!JUXCipherContextSetKey(keyLength, &encrypt, key) || !JUXCipherContextSetKey(keyLength, &decrypt, key)) {
        return Fail(JUX_E_INVALID_PARAMETER, u"Invalid cipher key.", u"Init");
    }
    BYTE iv[kIVLength];
    const size_t ivLength = JUXCipherContextIVLength(&encrypt);
    // Without system randomness there is no safe IV, and a predictable one would leak equal prefixes.
    if (ivLength == 0 || ivLength > sizeof iv || !JUXRandomBytes(iv, ivLength)) {
        return Fail(JUX_E_UNEXPECTED, u"Cannot initialize ciphers.", u"Init");
    }
    const bool ivSet = JUXCipherContextSetIV(ivLength, &encrypt, iv);
    OPENSSL_cleanse(iv, sizeof iv);
    if (!ivSet) return Fail(JUX_E_INVALID_PARAMETER, u"Invalid initialization vector.", u"Init");
    return Init(true, true, &encrypt, &decrypt);
}

// ---- Read side ----

bool CJUXCipherStream::Read(void* buffer, DWORD size, DWORD* count) {
    return ReadSide(buffer, size, count, false, u"Read");
}

bool CJUXCipherStream::Peek(void* buffer, DWORD size, DWORD* count) {
    return ReadSide(buffer, size, count, true, u"Peek");
}

bool CJUXCipherStream::ReadSide(void* buffer, DWORD size, DWORD* count, bool peek, const WCHAR* operation) {
    DWORD ignored = 0;
    if (count == nullptr) count = &ignored;
    *count = 0;
    if (!m_initialised || m_read == nullptr) return Refuse(operation);
    if (HasError()) return false;
    if (size == 0) return true;
    if (buffer == nullptr) return Fail(JUX_E_INVALID_PARAMETER, nullptr, operation);
    // A read that decrypts into a buffer with room for the input plus one block takes its plaintext straight
    // from the cipher: the inner stream is asked for no more than that, and the read output is skipped.
    const DWORD direct = !peek && !m_read->encrypt && size > kJUXCipherBlock
                             ? std::min<DWORD>(kChunkSize, (size - kJUXCipherBlock) / kJUXCipherBlock * kJUXCipherBlock)
                             : 0;
    for (;;) {
        if (DeliverWaiting(buffer, size, count, peek)) return true;
        if (m_read->finished) return true;
        const DWORD waiting = m_inputEnd - m_inputStart;
        const bool ivShort = m_read->ivPending && !m_read->encrypt && waiting < kIVLength;
        if ((waiting == 0 || ivShort) && !m_innerEnded) {
            if (!FillInput(operation, direct)) return false;
            continue;
        }
        if (ivShort) {
            // The inner stream ended before a whole IV: nothing at all is an empty plaintext, a part of an
            // IV is a broken stream. Either way the read must not wait for bytes that cannot come.
            m_read->finished = true;
            if (!m_read->anyInput) return true;
            return Fail(JUX_E_UNEXPECTED, u"Cannot decrypt final data.", operation);
        }
        if (!TakeReadIV(operation)) return false;
        // The IV may have been all there was so far; the end is only the end once the inner stream says so.
        if (m_inputStart == m_inputEnd && !m_innerEnded) continue;
        const DWORD pending = m_inputEnd - m_inputStart;
        if (direct != 0 && pending > 0 && pending + kJUXCipherBlock <= size) {
            DWORD produced = 0;
            if (!m_read->Update(m_input.get() + m_inputStart, pending, static_cast<BYTE*>(buffer), &produced)) {
                return Fail(JUX_E_UNEXPECTED, m_read->DataText(), operation);
            }
            m_inputStart = m_inputEnd = 0;
            *count = produced;
            if (produced > 0) return true;
            continue;  // the cipher kept it all back (its last block): more input first
        }
        if (!TransformInput(operation)) return false;
    }
}

bool CJUXCipherStream::DeliverWaiting(void* buffer, DWORD size, DWORD* count, bool peek) {
    if (m_readStart == m_readEnd) return false;
    const DWORD n = std::min(size, m_readEnd - m_readStart);
    std::memcpy(buffer, m_readOutput.get() + m_readStart, n);
    if (!peek) {
        m_readStart += n;
        if (m_readStart == m_readEnd) m_readStart = m_readEnd = 0;
    }
    *count = n;
    return true;
}

bool CJUXCipherStream::FillInput(const WCHAR* operation, DWORD limit) {
    if (m_inner == nullptr) return Fail(JUX_E_NO_FILTERED_STREAM, nullptr, operation);
    if (m_inputStart == m_inputEnd) m_inputStart = m_inputEnd = 0;
    DWORD want = kChunkSize - m_inputEnd;
    if (limit != 0 && limit < want) want = limit;
    DWORD got = 0;
    if (!m_inner->Read(m_input.get() + m_inputEnd, want, &got)) return false;
    if (got == 0) {
        m_innerEnded = true;
    } else {
        m_read->anyInput = true;
        m_inputEnd += got;
    }
    return true;
}

bool CJUXCipherStream::TakeReadIV(const WCHAR* operation) {
    if (!m_read->ivPending || m_read->encrypt || m_inputEnd - m_inputStart < kIVLength) return true;
    if (!JUXCipherContextSetIV(kIVLength, m_read->holder, m_input.get() + m_inputStart)) {
        return Fail(JUX_E_UNEXPECTED, u"Cannot set initialization vector for cipher.", operation);
    }
    m_inputStart += kIVLength;
    m_read->ivPending = false;
    return true;
}

bool CJUXCipherStream::TransformInput(const WCHAR* operation) {
    // Only called with the read output drained, so the whole buffer is free.
    BYTE* out = m_readOutput.get();
    DWORD produced = 0;
    const DWORD waiting = m_inputEnd - m_inputStart;
    if (waiting > 0) {
        if (m_read->encrypt && m_read->ivPending) {
            const BYTE* iv = m_read->IVToSend();
            if (iv == nullptr) return Fail(JUX_E_INVALID_PARAMETER, u"Invalid initialization vector.", operation);
            std::memcpy(out, iv, kIVLength);
            m_readEnd = kIVLength;
            m_read->ivPending = false;
        }
        if (!m_read->Update(m_input.get() + m_inputStart, waiting, out + m_readEnd, &produced)) {
            return Fail(JUX_E_UNEXPECTED, m_read->DataText(), operation);
        }
        m_inputStart = m_inputEnd = 0;
        m_readEnd += produced;
        return true;
    }
    // The inner stream has ended and every byte went through: the final block, when anything came at all.
    m_read->finished = true;
    if (!m_read->anyInput) return true;
    if (!m_read->Final(out, &produced)) return Fail(JUX_E_UNEXPECTED, m_read->FinalText(), operation);
    m_readEnd = produced;
    return true;
}

bool CJUXCipherStream::Available() {
    if (m_readStart < m_readEnd || (m_read != nullptr && m_read->finished) || HasError()) return true;
    return CJUXFilterStream::Available();
}

bool CJUXCipherStream::WaitAvailable(DWORD timeoutMs) {
    if (m_readStart < m_readEnd || (m_read != nullptr && m_read->finished) || HasError()) return true;
    return CJUXFilterStream::WaitAvailable(timeoutMs);
}

// ---- Write side ----

bool CJUXCipherStream::Write(const void* buffer, DWORD size, DWORD* count) {
    DWORD ignored = 0;
    return WriteSide(static_cast<const BYTE*>(buffer), size, count != nullptr ? count : &ignored, false);
}

bool CJUXCipherStream::WriteSide(const BYTE* data, DWORD size, DWORD* count, bool final) {
    *count = 0;
    if (!m_initialised || m_write == nullptr) return Refuse(u"Write");
    if (m_write->finished || HasError()) return false;
    if (size > 0 && data == nullptr) return Fail(JUX_E_INVALID_PARAMETER, nullptr, u"Write");
    DWORD taken = 0;
    if (size > 0) {
        m_write->anyInput = true;
        if (m_write->ivPending && m_write->encrypt && !SendIVOnce()) return false;
        if (m_write->ivPending && !m_write->encrypt) {
            // A decrypting write side takes its IV from the first bytes written, however they are split.
            taken = std::min(size, kIVLength - m_write->ivHave);
            std::memcpy(m_write->iv + m_write->ivHave, data, taken);
            m_write->ivHave += taken;
            if (m_write->ivHave == kIVLength) {
                if (!JUXCipherContextSetIV(kIVLength, m_write->holder, m_write->iv)) {
                    *count = taken;
                    return Fail(JUX_E_UNEXPECTED, u"Cannot set initialization vector for cipher.", u"Write");
                }
                m_write->ivPending = false;
            }
        }
    }
    while (taken < size) {
        const DWORD chunk = std::min(size - taken, kChunkSize);
        DWORD produced = 0;
        if (!m_write->Update(data + taken, chunk, m_writeOutput.get(), &produced)) {
            *count = taken;
            return Fail(JUX_E_UNEXPECTED, m_write->DataText(), u"Write");
        }
        // The chunk is in the cipher's state now, so it counts as taken even if sending fails.
        taken += chunk;
        m_writeStart = 0;
        m_writeEnd = produced;
        if (!WriteOut()) {
            *count = taken;
            return false;
        }
    }
    *count = taken;
    return !final || FinishWrite();
}

bool CJUXCipherStream::SendIVOnce() {
    const BYTE* iv = m_write->IVToSend();
    if (iv == nullptr) return Fail(JUX_E_INVALID_PARAMETER, u"Invalid initialization vector.", u"Write");
    std::memcpy(m_writeOutput.get(), iv, kIVLength);
    m_writeStart = 0;
    m_writeEnd = kIVLength;
    m_write->ivPending = false;
    return WriteOut();
}

bool CJUXCipherStream::WriteOut() {
    while (m_writeStart < m_writeEnd) {
        if (m_inner == nullptr) return Fail(JUX_E_NO_FILTERED_STREAM, nullptr, u"Write");
        DWORD sent = 0;
        if (!m_inner->Write(m_writeOutput.get() + m_writeStart, m_writeEnd - m_writeStart, &sent)) return false;
        if (sent == 0) return Fail(JUX_E_UNEXPECTED, u"Write succeeded with zero bytes written.", u"WriteBuffer");
        m_writeStart += sent;
    }
    m_writeStart = m_writeEnd = 0;
    return true;
}

bool CJUXCipherStream::FinishWrite() {
    m_write->finished = true;
    if (m_write->ivPending && !m_write->encrypt && m_write->ivHave > 0) {
        return Fail(JUX_E_UNEXPECTED, u"Cannot decrypt final data.", u"Write");
    }
    // Nothing ever written: no IV, no padding block, no bytes at all.
    if (!m_write->anyInput) return true;
    DWORD produced = 0;
    if (!m_write->Final(m_writeOutput.get(), &produced)) {
        return Fail(JUX_E_UNEXPECTED, m_write->FinalText(), u"Write");
    }
    m_writeStart = 0;
    m_writeEnd = produced;
    return WriteOut();
}

bool CJUXCipherStream::Flush() {
    if (m_initialised && m_write != nullptr && !WriteOut()) return false;
    return CJUXFilterStream::Flush();
}

bool CJUXCipherStream::Shutdown() { return Finish(true); }

bool CJUXCipherStream::Close() { return Finish(false); }

bool CJUXCipherStream::Finish(bool shutdown) {
    if (!m_initialised) return Refuse(u"Write");
    if (m_closed || (shutdown && m_shutDown)) return false;
    // A Close after a Shutdown finds the final block sent already and only closes the inner stream.
    const bool finishWrite = m_write != nullptr && !m_shutDown;
    (shutdown ? m_shutDown : m_closed) = true;
    DWORD count = 0;
    if (finishWrite && !WriteSide(nullptr, 0, &count, true)) return false;
    return shutdown ? CJUXFilterStream::Shutdown() : CJUXFilterStream::Close();
}
