/*
 * Runs the client side of an NTLM exchange behind opaque handles. A caller acquires credentials,
 * calls InitializeSecurityContextA twice, first for the negotiate message and then with the peer's
 * challenge, and afterwards deletes the context and frees the credentials, in that order, because
 * a context only points at its credentials. Handles carry raw object addresses, so the public
 * functions look an address up in g_live, under g_handlesLock, before they touch the object behind
 * it. Building and parsing the messages is left to the JUXNtlm functions.
 */
#include "platform/security/sspi.h"

#include <openssl/crypto.h>

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "platform/security/ntlm.h"

namespace {

// Wipes its texts when it goes.
struct Credentials {
    std::u16string user;
    std::u16string domain;
    std::u16string password;
    // The body runs before the strings release their buffers, so the texts are still there to
    // wipe. OPENSSL_cleanse is used because a plain memset just before a free may be optimized
    // away.
    ~Credentials() {
        OPENSSL_cleanse(user.data(), user.size() * sizeof(char16_t));
        OPENSSL_cleanse(domain.data(), domain.size() * sizeof(char16_t));
        OPENSSL_cleanse(password.data(), password.size() * sizeof(char16_t));
    }
};

// A package description with its texts, handed out as one block.
struct PackageBlock {
    // Must stay the first member: the caller holds &info, while g_live and the delete use the
    // block's address, and the two are equal only at offset 0.
    SecPkgInfoA info;
    char name[5];
    char comment[32];
};

// State of one exchange. FirstLeg leaves negotiated true and done false, the only combination
// SecondLeg accepts.
struct Context {
    // Not owned; deleting the context leaves the credentials alive.
    const Credentials* credentials;
    bool negotiated = false;  // the negotiate message went out; the challenge is awaited
    bool done = false;
};

// The live handles: a handle's dwLower is the object's address, dwUpper tells the kind.
constexpr ULONG_PTR kCredentialKind = 0x43524544;  // "CRED"
constexpr ULONG_PTR kContextKind = 0x43545854;     // "CTXT"

// Never stored in a handle: package blocks are registered by address alone, so that
// FreeContextBuffer can recognize them.
constexpr ULONG_PTR kPackageInfoKind = 0x504B4749;  // "PKGI"

std::mutex g_handlesLock;
// Guarded by g_handlesLock, which is held for the map access only and not while an object is in
// use.
std::map<const void*, ULONG_PTR> g_live;  // object -> kind

void* Register(void* object, ULONG_PTR kind) {
    std::lock_guard<std::mutex> lock(g_handlesLock);
    g_live[object] = kind;
    return object;
}

// Uses the address purely as a map key until it is found, so a made-up handle is never
// dereferenced. The kind must match twice, in the handle and in the map: if a freed context's
// address now holds credentials, the old handle still says kContextKind, the map says
// kCredentialKind, and the result is null.
template <class T>
T* Lookup(const SecHandle* handle, ULONG_PTR kind) {
    if (handle == nullptr || handle->dwUpper != kind) return nullptr;
    std::lock_guard<std::mutex> lock(g_handlesLock);
    auto* object = reinterpret_cast<T*>(handle->dwLower);
    const auto found = g_live.find(object);
    return found != g_live.end() && found->second == kind ? object : nullptr;
}

// Test and erase happen under one lock, so when two threads free the same object only one gets
// true and goes on to delete it.
bool Unregister(const void* object, ULONG_PTR kind) {
    std::lock_guard<std::mutex> lock(g_handlesLock);
    const auto found = g_live.find(object);
    if (found == g_live.end() || found->second != kind) return false;
    g_live.erase(found);
    return true;
}

bool IsNtlm(const SEC_CHAR* name) {
    if (name == nullptr) return false;
    const std::string_view text(name);
    if (text.size() != 4) return false;
    for (size_t i = 0; i < 4; ++i) {
        // Clearing bit 0x20 folds ASCII lower case to upper: 'n' is 0x6E and becomes 0x4E, 'N'.
        if ((text[i] & ~0x20) != "NTLM"[i]) return false;
    }
    return true;
}

// Copies straight into place: a temporary moved in would keep a short text in its own buffer.
void AssignText(std::u16string* out, const char16_t* text, ULONG length) {
    // A null text leaves the target empty whatever its length says. The length counts characters,
    // and no terminator is looked for.
    if (text != nullptr) out->assign(text, length);
}

SecBuffer* TokenBuffer(SecBufferDesc* descriptor) {
    if (descriptor == nullptr || descriptor->pBuffers == nullptr) return nullptr;
    for (ULONG i = 0; i < descriptor->cBuffers; ++i) {
        // Only the low 12 bits name the type, so flag bits above them do not hide a token buffer:
        // 0x80000002 & 0xFFF is still 2. The first match wins.
        if ((descriptor->pBuffers[i].BufferType & 0xFFFu) == SECBUFFER_TOKEN) return &descriptor->pBuffers[i];
    }
    return nullptr;
}

// Copies a message into the caller's token buffer and wipes the message.
SECURITY_STATUS Deliver(std::vector<BYTE>* message, SecBufferDesc* output) {
    SecBuffer* token = TokenBuffer(output);
    SECURITY_STATUS status = SEC_E_OK;
    if (token == nullptr || token->pvBuffer == nullptr) {
        status = SEC_E_INTERNAL_ERROR;
    } else if (token->cbBuffer < message->size()) {
        status = SEC_E_BUFFER_TOO_SMALL;
    } else {
        std::memcpy(token->pvBuffer, message->data(), message->size());
        // cbBuffer is the room on entry and the message's length on return; the failing branches
        // leave it unchanged.
        token->cbBuffer = static_cast<ULONG>(message->size());
    }
    OPENSSL_cleanse(message->data(), message->size());
    return status;
}

SECURITY_STATUS FirstLeg(const Credentials* credentials, CtxtHandle* newContext, SecBufferDesc* output) {
    if (newContext == nullptr) return SEC_E_INTERNAL_ERROR;
    std::vector<BYTE> message = JUXNtlmNegotiateMessage();
    // Delivered before the context exists, so a buffer that is too small leaves newContext
    // untouched and nothing to delete, and the caller can simply repeat the first leg.
    const SECURITY_STATUS delivered = Deliver(&message, output);
    if (delivered != SEC_E_OK) return delivered;
    auto* context = new (std::nothrow) Context{credentials};
    if (context == nullptr) return SEC_E_INSUFFICIENT_MEMORY;
    context->negotiated = true;
    newContext->dwLower = reinterpret_cast<ULONG_PTR>(Register(context, kContextKind));
    newContext->dwUpper = kContextKind;
    return SEC_I_CONTINUE_NEEDED;
}

SECURITY_STATUS SecondLeg(Context* context, SecBufferDesc* input, SecBufferDesc* output) {
    if (!context->negotiated || context->done) return SEC_E_INVALID_HANDLE;
    const SecBuffer* token = TokenBuffer(input);
    // The size limit is applied before the parser sees any bytes. A refused token leaves done
    // false, so the context stays open for another challenge.
    if (token == nullptr || token->pvBuffer == nullptr || token->cbBuffer > kJUXNtlmMaxToken) {
        return SEC_E_INVALID_TOKEN;
    }
    JUXNtlmChallenge challenge;
    if (!JUXNtlmParseChallenge(static_cast<const BYTE*>(token->pvBuffer), token->cbBuffer, &challenge)) {
        return SEC_E_INVALID_TOKEN;
    }
    const Credentials& credentials = *context->credentials;
    std::vector<BYTE> message;
    if (!JUXNtlmAuthenticateMessage(challenge, credentials.user, credentials.domain, credentials.password, &message)) {
        return SEC_E_INTERNAL_ERROR;
    }
    // Set before delivery: an output buffer that is too small also ends the exchange, and a
    // further leg gives SEC_E_INVALID_HANDLE.
    context->done = true;
    return Deliver(&message, output);
}

}  // namespace

SECURITY_STATUS QuerySecurityPackageInfoA(SEC_CHAR* packageName, SecPkgInfoA** info) {
    if (info == nullptr) return SEC_E_INTERNAL_ERROR;
    *info = nullptr;
    if (!IsNtlm(packageName) || !JUXNtlmAvailable()) return SEC_E_SECPKG_NOT_FOUND;
    auto* block = new (std::nothrow) PackageBlock{};
    if (block == nullptr) return SEC_E_INSUFFICIENT_MEMORY;
    std::memcpy(block->name, "NTLM", 5);
    std::memcpy(block->comment, "NTLMv2 over OpenSSL", 20);
    block->info.fCapabilities = 0;
    block->info.wVersion = 1;
    block->info.wRPCID = 10;
    // The same limit SecondLeg puts on the peer's challenge.
    block->info.cbMaxToken = static_cast<ULONG>(kJUXNtlmMaxToken);
    // Both texts lie inside the block, so they need no free of their own and become invalid with
    // it.
    block->info.Name = block->name;
    block->info.Comment = block->comment;
    Register(block, kPackageInfoKind);
    *info = &block->info;
    return SEC_E_OK;
}

SECURITY_STATUS FreeContextBuffer(void* buffer) {
    if (buffer == nullptr) return SEC_E_OK;
    // Only package descriptions are handed out; the description is the block's first member.
    if (!Unregister(buffer, kPackageInfoKind)) return SEC_E_INVALID_HANDLE;
    delete static_cast<PackageBlock*>(buffer);
    return SEC_E_OK;
}

SECURITY_STATUS AcquireCredentialsHandleA(SEC_CHAR*, SEC_CHAR* packageName, ULONG credentialUse, void*, void* authData,
                                          void*, void*, CredHandle* credential, TimeStamp* expiry) {
    if (credential == nullptr) return SEC_E_INTERNAL_ERROR;
    if (!IsNtlm(packageName) || !JUXNtlmAvailable()) return SEC_E_SECPKG_NOT_FOUND;
    if ((credentialUse & SECPKG_CRED_OUTBOUND) == 0) return SEC_E_UNSUPPORTED_FUNCTION;
    const auto* identity = static_cast<const SEC_WINNT_AUTH_IDENTITY_W*>(authData);
    // No logged-on user's credentials exist here to stand in for a missing identity.
    if (identity == nullptr || identity->User == nullptr || identity->UserLength == 0) return SEC_E_NO_CREDENTIALS;
    // Compared for equality, not as a bit test, so any additional flag is refused too.
    if (identity->Flags != SEC_WINNT_AUTH_IDENTITY_UNICODE) return SEC_E_UNSUPPORTED_FUNCTION;
    auto* credentials = new (std::nothrow) Credentials;
    if (credentials == nullptr) return SEC_E_INSUFFICIENT_MEMORY;
    // Copied, so the caller may drop its identity once this returns. A null domain or password
    // becomes an empty text.
    AssignText(&credentials->user, identity->User, identity->UserLength);
    AssignText(&credentials->domain, identity->Domain, identity->DomainLength);
    AssignText(&credentials->password, identity->Password, identity->PasswordLength);
    credential->dwLower = reinterpret_cast<ULONG_PTR>(Register(credentials, kCredentialKind));
    credential->dwUpper = kCredentialKind;
    // These credentials do not expire, which is reported as the largest time.
    if (expiry != nullptr) expiry->QuadPart = INT64_MAX;
    return SEC_E_OK;
}

SECURITY_STATUS FreeCredentialsHandle(CredHandle* credential) {
    auto* credentials = Lookup<Credentials>(credential, kCredentialKind);
    // Unregister decides who deletes: if another thread freed the object after the lookup, it
    // returns false here.
    if (credentials == nullptr || !Unregister(credentials, kCredentialKind)) return SEC_E_INVALID_HANDLE;
    delete credentials;
    return SEC_E_OK;
}

SECURITY_STATUS InitializeSecurityContextA(CredHandle* credential, CtxtHandle* context, SEC_CHAR*,
                                           ULONG contextRequirements, ULONG, ULONG, SecBufferDesc* input, ULONG,
                                           CtxtHandle* newContext, SecBufferDesc* output, ULONG* contextAttributes,
                                           TimeStamp* expiry) {
    if ((contextRequirements & ISC_REQ_ALLOCATE_MEMORY) != 0) return SEC_E_UNSUPPORTED_FUNCTION;
    if (contextAttributes != nullptr) *contextAttributes = 0;
    if (expiry != nullptr) expiry->QuadPart = INT64_MAX;
    // A null context selects the first leg, where input is ignored.
    if (context == nullptr) {
        const auto* credentials = Lookup<Credentials>(credential, kCredentialKind);
        if (credentials == nullptr) return SEC_E_INVALID_HANDLE;
        return FirstLeg(credentials, newContext, output);
    }
    auto* current = Lookup<Context>(context, kContextKind);
    if (current == nullptr) return SEC_E_INVALID_HANDLE;
    // The credentials must outlive the context that uses them.
    if (Lookup<Credentials>(credential, kCredentialKind) != current->credentials) return SEC_E_INVALID_HANDLE;
    if (newContext != nullptr) *newContext = *context;
    return SecondLeg(current, input, output);
}

SECURITY_STATUS CompleteAuthToken(CtxtHandle* context, SecBufferDesc*) {
    // Tests only that the context is live; done is not consulted, so it also succeeds between the
    // two legs.
    return Lookup<Context>(context, kContextKind) != nullptr ? SEC_E_OK : SEC_E_INVALID_HANDLE;
}

SECURITY_STATUS DeleteSecurityContext(CtxtHandle* context) {
    auto* current = Lookup<Context>(context, kContextKind);
    if (current == nullptr || !Unregister(current, kContextKind)) return SEC_E_INVALID_HANDLE;
    delete current;
    return SEC_E_OK;
}
