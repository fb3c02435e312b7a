/*
 * Runs one TLS connection over an inner stream: a handshake opens both directions, reads and
 * writes pass through the library, and shutdown or close ends them. The public handshake calls
 * meet in Handshake, which builds the library connection on a transport BIO around the inner
 * stream and judges success by the stream's own error being 0. Results below 1 from the handshake,
 * reads, writes and TLS closes go to CheckResult, which turns them into stream errors and empties
 * the library's error queue; Available handles its own probe instead. MarkClosed does the closing
 * bookkeeping for the canRead and canWrite flags, and the step that closes the last direction sets
 * JUX_E_STREAM_CLOSED. The connection record outlives an orderly close, but a failed handshake
 * frees it.
 */
#include "runtime/openssl/tls_stream.h"

#include <arpa/inet.h>
#include <openssl/err.h>

#include <climits>

#include "runtime/system/error.h"
#include "runtime/system/random.h"
#include "runtime/text/text.h"

namespace {

// One plain DNS name, the only thing a client may send as the server name: not a pattern list, and
// not an address literal (RFC 6066 section 3 forbids those).
bool IsServerName(const char* name) {
    if (*name == 0) return false;
    for (const char* p = name; *p != 0; ++p) {
        if (*p == '|' || *p == '*' || *p == '?' || *p == ':' || *p == '[' || *p == ']') return false;
    }
    unsigned char address[16];
    return inet_pton(AF_INET, name, address) != 1;
}

// Library reasons that mean a record could not be decrypted or authenticated.
bool IsDecryptFailure(unsigned long error) {
    // Reason codes are numbered separately for each library, so the same number from another
    // library means something else; the library has to be compared first.
    if (ERR_GET_LIB(error) != ERR_LIB_SSL) return false;
    switch (ERR_GET_REASON(error)) {
        case SSL_R_DECRYPTION_FAILED:
        case SSL_R_DECRYPTION_FAILED_OR_BAD_RECORD_MAC:
        case SSL_R_BAD_DECOMPRESSION:
        case SSL_R_BLOCK_CIPHER_PAD_IS_WRONG:
        case SSL_R_SSLV3_ALERT_BAD_RECORD_MAC:
        case SSL_R_TLSV1_ALERT_DECRYPTION_FAILED:
        case SSL_R_BAD_LENGTH:
        case SSL_R_BAD_PACKET_LENGTH:
        case SSL_R_RECORD_LENGTH_MISMATCH:
            return true;
        default:
            return false;
    }
}

bool IsTransportEnd(unsigned long error) {
    return ERR_GET_LIB(error) == ERR_LIB_SSL && ERR_GET_REASON(error) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
}

}  // namespace

// The connection record holds a raw SSL pointer and has no destructor, so it is released here.
// SSL_free also drops the BIO attached to it, and sends no TLS close.
CJUXSSLStream::~CJUXSSLStream() {
    if (m_connection != nullptr) SSL_free(m_connection->ssl);
}

// An orderly end counts as success here, which is how a read after the end returns true with a
// count of 0. Write asks for an error of exactly 0 instead, so it fails in the same state.
bool CJUXSSLStream::OwnOk() {
    const DWORD own = CJUXStream::GetLastError();
    return own == 0 || own == JUX_E_STREAM_CLOSED;
}

// ---- Handshake ----

bool CJUXSSLStream::Connect(const WCHAR* hostName, JUXSSLSession* session, CJUXSSLContext* context) {
    return Handshake(0, hostName, context, false, session, nullptr);
}

bool CJUXSSLStream::ConnectPinned(const BYTE* pin, CJUXSSLContext* context) {
    return Handshake(kJUXDigestSha256, nullptr, context, false, nullptr, pin);
}

bool CJUXSSLStream::AcceptPinned(const BYTE* pin, CJUXSSLContext* context) {
    return Handshake(kJUXDigestSha256, nullptr, context, true, nullptr, pin);
}

bool CJUXSSLStream::Handshake(int digestType, const WCHAR* hostName, CJUXSSLContext* context, bool server,
                              JUXSSLSession* session, const BYTE* pin) {
    if (context == nullptr) context = CJUXSSLContext::s_default.load(std::memory_order_acquire);
    // Only an open direction blocks a new handshake; a connection with both directions closed may
    // be replaced. The refusal also goes through EndHandshake(false), so the connection that was
    // open is freed as well.
    if (m_connection != nullptr && m_connection->ssl != nullptr && (m_connection->canRead || m_connection->canWrite)) {
        SetError(JUX_E_ALREADY_INITIALIZED, u"Handshake requested on active SSL connection.", u"Handshake");
        EndHandshake(false);
        return false;
    }
    if (!CJUXSSLContext::GlobalInit() || context == nullptr || context->Handle() == nullptr) {
        SetError(JUX_E_INVALID_PARAMETER, u"No SSL context.", u"Handshake");
        return false;
    }
    if (m_connection == nullptr) {
        m_connection = std::make_unique<JUXSSLConnection>();
        m_connection->owner = this;
    }
    JUXSSLConnection& c = *m_connection;
    c.context = context;
    // A digest type other than 0 marks a pinned handshake, so a null pin is refused before any TLS
    // traffic. Connect passes 0 and skips this test.
    if (digestType != 0 && (pin == nullptr || !JUXDigestInit(&c.pinDigest, digestType))) {
        SetError(JUX_E_INVALID_PARAMETER, u"Invalid digest type.", u"Handshake");
        EndHandshake(false);
        return false;
    }
    // Both pointers are borrowed from the caller and are valid only for the length of this call;
    // EndHandshake clears them on every path that reaches it.
    c.pin = pin;
    c.hostName = hostName;
    // A client must have something to verify the server by: a pin or a non-empty host name.
    if (!server && c.pin == nullptr && (hostName == nullptr || hostName[0] == 0)) {
        SetError(JUX_E_INVALID_PARAMETER, u"Invalid certificate verification parameter.", u"Handshake");
        EndHandshake(false);
        return false;
    }
    // Success is decided at the end by the stream's error being 0, so an error left by an earlier
    // connection, such as JUX_E_STREAM_CLOSED, must go first. The SSL object of that closed
    // connection is released next; SSL_free accepts null.
    ClearError();
    SSL_free(c.ssl);
    c.ssl = SSL_new(context->Handle());
    // The slot lets library callbacks, which receive only library objects, find their way back to
    // this stream.
    if (c.ssl == nullptr || SSL_set_ex_data(c.ssl, vesku::tls::StreamSlot(), this) != 1) {
        SetError(JUX_E_OUT_OF_MEMORY, u"Cannot create SSL object.", u"Handshake");
        EndHandshake(false);
        return false;
    }
    if (server && c.pin != nullptr) {
        // The second flag makes the handshake itself fail when the client sends no certificate;
        // without it a client could finish without presenting a key.
        SSL_set_verify(c.ssl, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, &OnCertificateChecked);
        // A pinned peer proves its key in every handshake: a resumed session would skip the proof, so
        // no ticket is issued and a session id context of this handshake alone makes every session
        // the client offers a miss.
        unsigned char context[SSL_MAX_SID_CTX_LENGTH];
        SSL_set_options(c.ssl, SSL_OP_NO_TICKET);
        if (!JUXRandomBytes(context, sizeof context) || SSL_set_num_tickets(c.ssl, 0) != 1 ||
            SSL_set_session_id_context(c.ssl, context, sizeof context) != 1) {
            SetError(JUX_E_SSL_LIBRARY, u"Cannot prepare a pinned handshake.", u"Handshake");
            EndHandshake(false);
            return false;
        }
    }
    BIO* bio = BIO_new(vesku::tls::TransportMethod());
    if (bio == nullptr) {
        SetError(JUX_E_OUT_OF_MEMORY, u"Cannot create BIO object.", u"Handshake");
        EndHandshake(false);
        return false;
    }
    BIO_set_data(bio, m_inner);
    // The library refuses reads and writes on a BIO that is not marked initialised.
    BIO_set_init(bio, 1);
    BIO_set_shutdown(bio, 0);
    // SSL_set_bio takes over the single reference made by BIO_new, although the same BIO serves
    // both directions. From here SSL_free releases it, and no path below may free it again.
    SSL_set_bio(c.ssl, bio, bio);
    if (server) {
        SSL_set_accept_state(c.ssl);
    } else {
        SSL_set_connect_state(c.ssl);
        // Servers that host several names choose their certificate by the one name asked for.
        if (hostName != nullptr && hostName[0] != 0) {
            TJUXStringA name;
            name.AssignWideTextUtf8(hostName, -1);
            // A pattern list or an address merely goes without a server name; the handshake
            // continues and the full hostName is still used for the check afterwards.
            if (IsServerName(name.CStr())) SSL_set_tlsext_host_name(c.ssl, name.CStr());
        }
    }
    if (session != nullptr && session->session != nullptr && !server) {
        unsigned int idLength = 0;
        // The library rejects a resumed session whose id context differs from the connection's, so
        // the session's own context is copied onto the connection before the session is offered.
        const unsigned char* id = SSL_SESSION_get0_id_context(session->session, &idLength);
        if (CheckResult(SSL_set_session_id_context(c.ssl, id, idLength), u"SSL_set_session_id_context", false) <= 0) {
            EndHandshake(false);
            return false;
        }
        // The library takes its own reference, so the caller's JUXSSLSession keeps its own and may
        // be released independently.
        SSL_set_session(c.ssl, session->session);
    }
    // Starting from Pending makes failure the default: unless some step moves the state to Done,
    // the test after the handshake records JUX_E_CERT_NOT_TRUSTED.
    c.state = kJUXVerifyPending;
    if (CheckResult(SSL_do_handshake(c.ssl), u"SSL_do_handshake", false) > 0) {
        if (c.pin != nullptr) {
            // Only a key proven in this handshake passes the pin (the verify callback set Done then).
            if (SSL_session_reused(c.ssl)) c.state = kJUXVerifyFailed;
            // Taking the session out of the context's cache keeps a later handshake from resuming
            // it.
            if (server) SSL_CTX_remove_session(SSL_get_SSL_CTX(c.ssl), SSL_get0_session(c.ssl));
        } else if (!server) {
            // A resumed handshake carries no certificate to check, so the state is settled here; a
            // full one must arrive at NameToCheck and then pass the host-name comparison.
            if (SSL_session_reused(c.ssl)) c.state = kJUXVerifyDone;
            if (c.state == kJUXVerifyNameToCheck) {
                X509* peer = SSL_get0_peer_certificate(c.ssl);
                if (peer != nullptr && CheckHostName(c.hostName, peer)) {
                    c.state = kJUXVerifyDone;
                } else {
                    SetError(JUX_E_CERT_NAME_MISMATCH, nullptr, u"Handshake");
                    c.state = kJUXVerifyFailed;
                }
            }
        }
        if (c.state != kJUXVerifyDone) SetError(JUX_E_CERT_NOT_TRUSTED, nullptr, u"Handshake");
        // The directions are opened even when verification has just failed; EndHandshake(false)
        // then closes them and frees the connection, because the recorded error makes ok false.
        c.canRead = true;
        c.canWrite = true;
        Log(JUX_LOG_DEBUG, u"Handshake done, version: %S, cipher: %S, session %s.", SSL_get_version(c.ssl),
            SSL_get_cipher_name(c.ssl), SSL_session_reused(c.ssl) ? u"reused" : u"negotiated");
    }
    const bool ok = CJUXStream::GetLastError() == 0;
    EndHandshake(ok);
    return ok;
}

void CJUXSSLStream::EndHandshake(bool succeeded) {
    if (m_connection == nullptr) return;
    JUXDigestHolder empty;
    // Swapping with a fresh holder empties pinDigest, so the digest context does not stay with the
    // connection after the handshake.
    std::swap(m_connection->pinDigest.context, empty.context);
    m_connection->pin = nullptr;
    m_connection->hostName = nullptr;
    if (!succeeded) {
        // A failed handshake leaves nothing to read or write; another handshake may start afresh.
        m_connection->canRead = false;
        m_connection->canWrite = false;
        SSL_free(m_connection->ssl);
        m_connection.reset();
    }
}

std::unique_ptr<JUXSSLSession> CJUXSSLStream::GetSession() {
    if (m_connection == nullptr || m_connection->ssl == nullptr) return nullptr;
    // SSL_get1_session adds a reference, which the returned holder releases, so the session may
    // outlive this stream. In TLS 1.3 the tickets needed for resumption arrive after the
    // handshake, so a session fetched before any read may not be resumable yet.
    SSL_SESSION* session = SSL_get1_session(m_connection->ssl);
    if (session == nullptr) return nullptr;
    return std::make_unique<JUXSSLSession>(session);
}

// ---- Result checks ----

int CJUXSSLStream::CheckResult(int result, const WCHAR* operation, bool read) {
    // Results of 1 or more are successes and return without touching the error queue.
    if (result >= 1) return result;
    SSL* ssl = m_connection != nullptr ? m_connection->ssl : nullptr;
    const int kind = ssl != nullptr ? SSL_get_error(ssl, result) : SSL_ERROR_SSL;
    // Peeking leaves the entry queued, and the oldest one is taken. SSL_get_error consults the
    // same per-thread queue, so nothing may clear it before both have run.
    const unsigned long queued = ERR_peek_error();
    DWORD code = 0;
    const WCHAR* text = nullptr;
    WCHAR queuedText[120];
    bool transportEnd = false;
    auto fromQueue = [&](const WCHAR* fallback) {
        if (queued == 0) {
            code = JUX_E_SSL_LIBRARY;
            text = fallback;
            return;
        }
        char narrow[120];
        ERR_error_string_n(queued, narrow, sizeof narrow);
        // At most 119 characters plus the terminator fit the 120-element buffer. The buffer is
        // local, so SetError has to be called with it before this function returns.
        JUXFormatW(queuedText, 120, u"%.119S", narrow);
        text = queuedText;
        code = IsDecryptFailure(queued) ? JUX_E_DECRYPT_FAILED : JUX_E_SSL_LIBRARY;
    };
    switch (kind) {
        case SSL_ERROR_NONE:
        case SSL_ERROR_ZERO_RETURN:
            // A result of 0 here is the peer's TLS close and no error; ReadOrPeek recognises it
            // afterwards and closes the read direction.
            if (result < 0) fromQueue(u"Unknown OpenSSL error.");
            break;
        case SSL_ERROR_SSL:
            // The library reports a transport that ended without a TLS close this way.
            if (IsTransportEnd(queued)) {
                transportEnd = true;
            } else {
                fromQueue(u"Unexpected OpenSSL error.");
            }
            break;
        case SSL_ERROR_SYSCALL:
            // With nothing queued the sign of the result decides: below 0 is a transport failure,
            // 0 is a transport that simply ended.
            if (queued != 0) {
                fromQueue(u"Unexpected OpenSSL error.");
            } else if (result < 0) {
                code = JUX_E_SSL_TRANSPORT;
            } else {
                transportEnd = true;
            }
            break;
        case SSL_ERROR_WANT_READ:
        case SSL_ERROR_WANT_WRITE:
            // Transport reads normally wait, so a retry request is unexpected here. The one place
            // that provokes it, the probe in Available, does not pass through this function.
            code = JUX_E_UNEXPECTED;
            text = u"Unexpected asynchronous IO.";
            break;
        case SSL_ERROR_WANT_X509_LOOKUP:
            code = JUX_E_UNEXPECTED;
            text = u"Unexpected asynchronous certificate request.";
            break;
        case SSL_ERROR_WANT_CONNECT:
        case SSL_ERROR_WANT_ACCEPT:
            code = JUX_E_UNEXPECTED;
            text = u"Unexpected asynchronous connect.";
            break;
        default:
            code = JUX_E_SSL_LIBRARY;
            text = u"Unknown OpenSSL error.";
            break;
    }
    if (transportEnd) {
        // During a read, the end of the transport ends the stream with JUX_E_STREAM_CLOSED; during
        // a handshake, write or shutdown it is an error.
        if (read && ssl != nullptr) {
            SSL_set_shutdown(ssl, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
            // MarkClosed closes an owned inner stream itself, so only one that is not owned is
            // closed here.
            const bool owned = m_ownsInner;
            MarkClosed(true, true);
            if (!owned && m_inner != nullptr) m_inner->Close();
            // MarkClosed sets no error when it returns early or finds both directions already
            // closed; this line covers those cases.
            if (CJUXStream::GetLastError() == 0) CJUXStream::SetError(JUX_E_STREAM_CLOSED, nullptr, nullptr);
        } else {
            code = JUX_E_SSL_TRANSPORT;
            text = u"Unexpected transport closure.";
        }
    }
    if (code != 0) SetError(code, text, operation);
    // A leftover entry would make the next SSL_get_error on this thread blame an unrelated call.
    ERR_clear_error();
    return result;
}

// ---- Reading and writing ----

bool CJUXSSLStream::Read(void* buffer, DWORD size, DWORD* count) { return ReadOrPeek(buffer, size, count, false); }
bool CJUXSSLStream::Peek(void* buffer, DWORD size, DWORD* count) { return ReadOrPeek(buffer, size, count, true); }

bool CJUXSSLStream::ReadOrPeek(void* buffer, DWORD size, DWORD* count, bool peek) {
    DWORD ignored = 0;
    if (count == nullptr) count = &ignored;
    *count = 0;
    if (m_connection != nullptr && m_connection->canRead && size > 0) {
        // The library takes an int length, so a size of 3,000,000,000 is cut to 2,147,483,647.
        // Callers have to go by the returned count.
        const int length = static_cast<int>(size > INT_MAX ? INT_MAX : size);
        const int result =
            peek ? SSL_peek(m_connection->ssl, buffer, length) : SSL_read(m_connection->ssl, buffer, length);
        CheckResult(result, peek ? u"SSL_peek" : u"SSL_read", true);
        if (OwnOk()) {
            *count = result > 0 ? static_cast<DWORD>(result) : 0;
            // CheckResult has emptied the error queue by now, but the peer's close is remembered
            // in the SSL object, so asking again still gives ZERO_RETURN.
            if (result == 0 && m_connection != nullptr &&
                SSL_get_error(m_connection->ssl, result) == SSL_ERROR_ZERO_RETURN) {
                MarkClosed(true, false);  // the peer's TLS close
            }
        }
    }
    return OwnOk();
}

bool CJUXSSLStream::Write(const void* buffer, DWORD size, DWORD* count) {
    DWORD ignored = 0;
    if (count == nullptr) count = &ignored;
    *count = 0;
    if (m_connection == nullptr || !m_connection->canWrite) {
        SetError(JUX_E_STREAM_SHUT_DOWN, nullptr, u"Write");
        return false;
    }
    // OpenSSL leaves SSL_write with a length of 0 undefined, so an empty write never reaches it.
    if (size == 0) return CJUXStream::GetLastError() == 0;
    const int length = static_cast<int>(size > INT_MAX ? INT_MAX : size);
    const int result = SSL_write(m_connection->ssl, buffer, length);
    CheckResult(result, u"SSL_write", false);
    if (CJUXStream::GetLastError() == 0) *count = static_cast<DWORD>(result > 0 ? result : 0);
    return CJUXStream::GetLastError() == 0;
}

bool CJUXSSLStream::Pending() {
    // SSL_pending counts decrypted bytes ready to read; SSL_has_pending also covers bytes taken
    // from the transport but not yet processed. The inner stream no longer knows about either, so
    // they must be checked before asking it.
    return m_connection != nullptr && m_connection->ssl != nullptr &&
           (SSL_pending(m_connection->ssl) > 0 || SSL_has_pending(m_connection->ssl) == 1);
}

bool CJUXSSLStream::Available() {
    // True means that a read would not wait, not that data exists: without a connection a read
    // returns at once.
    if (m_connection == nullptr || Pending()) return true;
    if (!CJUXFilterStream::Available()) return false;
    if (m_connection->ssl == nullptr || !m_connection->canRead) return true;
    // Waiting bytes may be only handshake records (TLS 1.3 sends its session tickets after the
    // handshake): they are processed here without waiting, and only application data, the peer's close
    // or a failure counts, so a caller watching for an answer does not block on a read that has none.
    BYTE byte = 0;
    int result = 0;
    {
        vesku::tls::ProbeScope probe;
        result = SSL_peek(m_connection->ssl, &byte, 1);
    }
    if (result > 0) return true;
    // Only a retry request means that nothing useful has arrived. A close or failure answers true,
    // so the caller goes on to read and meets it there.
    if (SSL_get_error(m_connection->ssl, result) == SSL_ERROR_WANT_READ) {
        ERR_clear_error();
        return false;
    }
    ERR_clear_error();
    return true;
}

bool CJUXSSLStream::WaitAvailable(DWORD timeoutMs) {
    // Data already held by the library would never wake a wait on the inner stream, so it is
    // checked first.
    if (m_connection == nullptr || Pending()) return true;
    return CJUXFilterStream::WaitAvailable(timeoutMs);
}

// ---- Ending ----

bool CJUXSSLStream::Shutdown() {
    if (m_connection == nullptr || m_connection->ssl == nullptr || !m_connection->canWrite) return OwnOk();
    SSL* ssl = m_connection->ssl;
    // With an owned inner stream and no TLS close from the peer yet, the transport's own shutdown
    // marks the end of writing and no TLS close is sent. Otherwise SSL_shutdown sends one.
    if (m_ownsInner && !(SSL_get_shutdown(ssl) & SSL_RECEIVED_SHUTDOWN)) {
        if (m_inner != nullptr && m_inner->Shutdown()) {
            MarkClosed(false, true);
        } else {
            SetError(JUX_E_SSL_TRANSPORT, nullptr, u"Shutdown");
        }
        return OwnOk();
    }
    // No bytes behind the peer's TLS close may be taken from an inner stream that lives on.
    SSL_set_read_ahead(ssl, 0);
    const int result = SSL_shutdown(ssl);
    if (result < 0) {
        CheckResult(result, u"SSL_shutdown", false);
    } else {
        // SSL_shutdown returns 0 when our close is sent but the peer's has not been seen, which
        // ends only the write direction; 1 means both were exchanged, so both end.
        MarkClosed(result == 1, true);
    }
    return OwnOk();
}

bool CJUXSSLStream::Close() {
    if (m_connection == nullptr || !(m_connection->canRead || m_connection->canWrite)) {
        // Reached before any handshake or after the connection has ended. The condition makes a
        // second Close a quiet success, while a stream that never opened is aborted.
        if (!HasError() && CJUXStream::GetLastError() != JUX_E_STREAM_CLOSED) Abort(u"Closed during handshake.");
        return OwnOk();
    }
    SSL* ssl = m_connection->ssl;
    if (m_ownsInner && SSL_get_shutdown(ssl) == 0) {
        if (m_inner != nullptr && m_inner->Close()) {
            MarkClosed(true, true);
        } else {
            SetError(JUX_E_SSL_TRANSPORT, nullptr, u"Close");
        }
        return OwnOk();
    }
    // As in Shutdown, bytes that follow the peer's TLS close must stay in the inner stream.
    SSL_set_read_ahead(ssl, 0);
    int result = 0;
    // The first call usually sends our close and returns 0, and the next one reads the peer's and
    // returns 1, which ends the loop. Three calls bound the attempt; a result still 0 is then
    // judged like a read, so a transport that ended counts as closed.
    for (int attempt = 0; attempt < 3; ++attempt) {
        result = SSL_shutdown(ssl);
        if (result != 0) break;
    }
    if (result > 0) {
        MarkClosed(true, true);
    } else {
        CheckResult(result, u"SSL_shutdown", result == 0);
    }
    return OwnOk();
}

bool CJUXSSLStream::Abort(const WCHAR* reason) {
    {
        // The lock covers only the flags and the log line; it is released before the inner stream
        // is called.
        CJUXLockGuard guard(this);
        if (m_connection != nullptr && (m_connection->canRead || m_connection->canWrite)) {
            m_connection->canRead = false;
            m_connection->canWrite = false;
            if (reason != nullptr && reason[0] != 0) {
                Log(JUX_LOG_DEBUG, u"Aborted. %s", reason);
            } else {
                Log(JUX_LOG_DEBUG, u"Aborted.");
            }
        }
    }
    if (m_inner == nullptr) {
        SetError(JUX_E_NO_FILTERED_STREAM, nullptr, u"Abort");
        return false;
    }
    CJUXStream::SetError(JUX_E_STREAM_ABORTED, nullptr, nullptr);
    return m_inner->Abort(reason);
}

// Safe to repeat, since only a direction that was still open changes. With both open, (true,
// false) clears canRead and logs the shutdown received; a later (false, true) clears canWrite,
// finds both closed, and sets the closed error. An error already on the stream is kept, because
// the method then returns at once.
void CJUXSSLStream::MarkClosed(bool read, bool write) {
    if (HasError() || m_connection == nullptr) return;
    bool closeInner = false;
    {
        CJUXLockGuard guard(this);
        JUXSSLConnection& c = *m_connection;
        const bool wasRead = c.canRead;
        const bool wasWrite = c.canWrite;
        if (read && write && (wasRead || wasWrite)) Log(JUX_LOG_DEBUG, u"Closed.");
        if (read && wasRead) {
            c.canRead = false;
            if (!write && c.canWrite) Log(JUX_LOG_DEBUG, u"Shutdown received.");
            if (!write && !c.canWrite) Log(JUX_LOG_DEBUG, u"Closed.");
        }
        if (write && wasWrite) {
            c.canWrite = false;
            if (!read && c.canRead) Log(JUX_LOG_DEBUG, u"Shutdown sent.");
            if (!read && !c.canRead) Log(JUX_LOG_DEBUG, u"Closed.");
        }
        if (!c.canRead && !c.canWrite && (wasRead || wasWrite)) {
            // Both flags tell the library that the connection is finished, so it keeps the session
            // valid for resumption instead of discarding it when the SSL object is freed.
            SSL_set_shutdown(c.ssl, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
            CJUXStream::SetError(JUX_E_STREAM_CLOSED, nullptr, nullptr);
            closeInner = m_ownsInner && m_inner != nullptr;
        }
    }
    // The inner stream is closed after the guard's scope ends, so this stream's lock is not held
    // by the guard during a call into another stream.
    if (closeInner) m_inner->Close();
}
