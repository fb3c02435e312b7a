#include "engine/sync/engine_streams.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/state/share_item.h"
#include "engine/sync/storage_transfer.h"
#include "runtime/io/cipher_stream.h"
#include "runtime/openssl/cipher_context.h"
#include "runtime/system/error.h"

int FSCipherTypeForKey(size_t keyLength) {
    switch (keyLength) {
        case 32:
            return kJUXCipherAes256Cbc;
        case 24:
            return kJUXCipherAes192Cbc;
        default:
            return kJUXCipherAes128Cbc;
    }
}

// ---- FileStreamOfConstSizeDeletable ----

FileStreamOfConstSizeDeletable::FileStreamOfConstSizeDeletable(const TJUXStringW& path, uint64_t recordedSize)
    : m_remaining(recordedSize) {
    m_file.Open(path.CStr(), JUX_FILE_OPEN_EXISTING, JUX_FILE_READ);
}

FileStreamOfConstSizeDeletable::FileStreamOfConstSizeDeletable(const FSSharePath& path, uint64_t recordedSize)
    : m_remaining(recordedSize) {
    FSShareItem item;
    if (!item.Open(path)) {
        const DWORD error = ::GetLastError();
        SetError(error != 0 ? error : JUX_E_NOT_FOUND, nullptr, u"CreateFile");
        return;
    }
    m_file.Open(item.accessPath().CStr(), JUX_FILE_OPEN_EXISTING, JUX_FILE_READ,
                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT);
}

FileStreamOfConstSizeDeletable::~FileStreamOfConstSizeDeletable() { m_file.Close(); }

DWORD FileStreamOfConstSizeDeletable::GetLastError() {
    const DWORD own = CJUXStream::GetLastError();
    return own != 0 ? own : m_file.GetLastError();
}

bool FileStreamOfConstSizeDeletable::Read(void* buffer, DWORD size, DWORD* count) {
    *count = 0;
    if (HasError() || m_file.HasError()) return false;
    if (size == 0 || m_remaining == 0) return true;
    if (m_remaining < size) size = static_cast<DWORD>(m_remaining);
    if (!m_file.Read(buffer, size, count)) return false;
    m_remaining -= *count;
    if (*count > 0) return true;
    // The file ended before the size the database recorded: whatever was sent would not be that version.
    SetError(JUX_E_TRUNCATED, u"File stream has changed.", u"Read");
    return false;
}

bool FileStreamOfConstSizeDeletable::Peek(void* buffer, DWORD size, DWORD* count) {
    *count = 0;
    if (HasError() || m_file.HasError()) return false;
    if (m_remaining < size) size = static_cast<DWORD>(m_remaining);
    return size == 0 || m_file.Peek(buffer, size, count);
}

bool FileStreamOfConstSizeDeletable::Write(const void*, DWORD, DWORD* count) {
    *count = 0;
    return false;
}

// ---- CFSCipherReaderStream ----

// Where the cipher stream puts the ciphertext until the reader hands it out. While the reader has a
// caller's buffer to fill (SetTarget), ciphertext goes straight into it and only what does not fit is
// kept: one growing block, emptied whenever it has been read out, so it never holds more than one
// source read's worth.
class CFSCipherStagingStream : public CJUXStream {
public:
    // Writes fill `target` (room bytes) first while nothing is kept; null ends that.
    void SetTarget(BYTE* target, DWORD room) {
        m_target = target;
        m_room = room;
        m_filled = 0;
    }
    // The bytes written into the target since SetTarget.
    DWORD Filled() const { return m_filled; }

    bool Read(void* buffer, DWORD size, DWORD* count) override {
        *count = static_cast<DWORD>(std::min<size_t>(size, m_bytes.size() - m_position));
        std::memcpy(buffer, m_bytes.data() + m_position, *count);
        m_position += *count;
        if (m_position == m_bytes.size()) {
            m_bytes.clear();
            m_position = 0;
        }
        return true;
    }
    bool Peek(void*, DWORD, DWORD* count) override {
        *count = 0;
        return false;
    }
    bool Write(const void* buffer, DWORD size, DWORD* count) override {
        const auto* bytes = static_cast<const BYTE*>(buffer);
        *count = size;
        if (m_target != nullptr && Waiting() == 0) {
            const DWORD direct = std::min(size, m_room - m_filled);
            std::memcpy(m_target + m_filled, bytes, direct);
            m_filled += direct;
            bytes += direct;
            size -= direct;
        }
        m_bytes.insert(m_bytes.end(), bytes, bytes + size);
        return true;
    }
    bool Available() override { return Waiting() > 0; }
    bool WaitAvailable(DWORD) override { return true; }
    bool Shutdown() override { return true; }
    bool Close() override { return true; }
    bool Abort(const WCHAR*) override { return true; }
    const WCHAR* TypeName() override { return u"CFSCipherStagingStream"; }
    const WCHAR* Name() override { return u""; }

    size_t Waiting() const { return m_bytes.size() - m_position; }

private:
    std::vector<BYTE> m_bytes;
    size_t m_position = 0;
    BYTE* m_target = nullptr;
    DWORD m_room = 0;
    DWORD m_filled = 0;
};

CFSCipherReaderStream::CFSCipherReaderStream(CJUXStream* source, uint64_t plainSize, const BYTE* key, size_t keyLength,
                                             IFSTrackedTransfer* tracker)
    : m_source(source),
      m_staging(std::make_unique<CFSCipherStagingStream>()),
      m_cipher(std::make_unique<CJUXCipherStream>(m_staging.get())),
      m_plain(new BYTE[CJUXCipherStream::kChunkSize]),
      m_plainSize(plainSize),
      m_tracker(tracker) {
    m_initFailed = !m_cipher->InitWithKey(FSCipherTypeForKey(keyLength), key, keyLength);
}

CFSCipherReaderStream::~CFSCipherReaderStream() = default;

DWORD CFSCipherReaderStream::GetLastError() {
    const DWORD own = CJUXStream::GetLastError();
    if (own != 0) return own;
    return m_cipher->GetLastError();  // its own error, else the staging buffer's
}

bool CFSCipherReaderStream::Read(void* buffer, DWORD size, DWORD* count) {
    *count = 0;
    if (m_initFailed || HasError()) return false;
    if (size == 0) return true;
    for (;;) {
        if (m_staging->Waiting() > 0) return m_staging->Read(buffer, size, count);
        if (m_finished) return true;
        // At most one cipher chunk is read at a time, and its ciphertext goes straight into the caller's
        // buffer as far as it fits, so a whole body passes with one copy out of the cipher.
        DWORD got = 0;
        if (!m_source->Read(m_plain.get(), std::min(size, CJUXCipherStream::kChunkSize), &got)) {
            // The source logged its failure; the reader carries its code to whoever reads the body.
            const DWORD error = m_source->GetLastError();
            RecordFirstError(error != 0 ? error : JUX_E_UNEXPECTED);
            return false;
        }
        m_staging->SetTarget(static_cast<BYTE*>(buffer), size);
        bool done;
        if (got == 0) {
            // Only the source's own end ends the body: a short read is not an end.
            m_finished = true;
            done = m_cipher->Close();
        } else {
            DWORD written = 0;
            done = m_cipher->Write(m_plain.get(), got, &written);
            if (done && m_tracker != nullptr) m_tracker->reportTransferred(got);
        }
        *count = m_staging->Filled();
        m_staging->SetTarget(nullptr, 0);
        if (!done) {
            *count = 0;
            return false;
        }
        // Nothing yet when a partial block stays in the cipher until more plaintext or the end: read on.
        if (*count > 0) return true;
    }
}

bool CFSCipherReaderStream::Peek(void*, DWORD, DWORD* count) {
    *count = 0;
    return true;
}

bool CFSCipherReaderStream::Write(const void*, DWORD, DWORD* count) {
    *count = 0;
    return false;
}

bool CFSCipherReaderStream::Available() { return !m_finished || m_staging->Waiting() > 0; }

bool CFSCipherReaderStream::WaitAvailable(DWORD) { return true; }

bool CFSCipherReaderStream::Abort(const WCHAR*) { return true; }

// ---- CFSCipherWriterStream ----

CFSCipherWriterStream::CFSCipherWriterStream(CJUXStream* destination, IFSTrackedTransfer* tracker)
    : m_destination(destination), m_tracker(tracker) {}

CFSCipherWriterStream::~CFSCipherWriterStream() = default;

bool CFSCipherWriterStream::SetKey(const BYTE* key, size_t keyLength) {
    m_abortReason.Reset();
    if (m_cipher != nullptr) {
        SetError(JUX_E_ALREADY_INITIALIZED, nullptr, u"SetKey");
        return false;
    }
    JUXCipherContextHolder decrypt;
    if (!JUXCipherContextCreate(&decrypt, FSCipherTypeForKey(keyLength), false)) {
        SetError(JUX_E_UNEXPECTED, u"Cannot initialize ciphers.", u"SetKey");
        return false;
    }
    if (key == nullptr || !JUXCipherContextSetKey(keyLength, &decrypt, key)) {
        SetError(JUX_E_INVALID_PARAMETER, u"Invalid cipher key.", u"SetKey");
        return false;
    }
    auto cipher = std::make_unique<CJUXCipherStream>(m_destination);
    // Decrypting on write with the IV taken from the body's first 16 bytes, however they arrive.
    if (!cipher->Init(true, true, &decrypt, nullptr)) {
        SetError(cipher->GetLastError(), nullptr, u"SetKey");
        return false;
    }
    m_cipher = std::move(cipher);
    return true;
}

DWORD CFSCipherWriterStream::GetLastError() {
    const DWORD own = CJUXStream::GetLastError();
    if (own != 0 || m_cipher == nullptr) return own;
    return m_cipher->GetLastError();
}

bool CFSCipherWriterStream::Write(const void* buffer, DWORD size, DWORD* count) {
    *count = 0;
    if (HasError()) return false;
    if (m_cipher == nullptr || m_closed) {
        SetError(JUX_E_UNEXPECTED, nullptr, u"Write");
        return false;
    }
    if (m_aborted) {
        SetError(JUX_E_STREAM_ABORTED, nullptr, u"Write");
        return false;
    }
    if (size == 0) return true;
    if (!m_cipher->Write(buffer, size, count)) return false;
    if (m_tracker != nullptr) m_tracker->reportTransferred(*count);
    return true;
}

bool CFSCipherWriterStream::Read(void*, DWORD, DWORD* count) {
    *count = 0;
    return false;
}

bool CFSCipherWriterStream::Peek(void*, DWORD, DWORD* count) {
    *count = 0;
    return false;
}

bool CFSCipherWriterStream::Flush() { return m_cipher != nullptr && m_cipher->Flush(); }

bool CFSCipherWriterStream::Close() {
    if (HasError()) return false;
    if (m_cipher == nullptr || m_closed) {
        SetError(JUX_E_UNEXPECTED, nullptr, u"Close");
        return false;
    }
    m_closed = true;
    if (m_aborted) {
        // An aborted body was never whole: its end must not pass for a clean one.
        SetError(JUX_E_STREAM_ABORTED, m_abortReason.IsEmpty() ? nullptr : m_abortReason.CStr(), u"Close");
        return false;
    }
    // The last block and the padding check; the destination is only shut down (a no-op for a file),
    // so the caller still closes its file and hears that close's outcome itself.
    return m_cipher->Shutdown();
}

bool CFSCipherWriterStream::Abort(const WCHAR* reason) {
    m_aborted = true;
    m_abortReason = TJUXStringW(reason != nullptr ? reason : u"");
    return true;
}
