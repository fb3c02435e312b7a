// The security package interface, as far as HTTP authentication uses it: one package, "NTLM", that
// answers a peer's challenge with NTLMv2 (platform/security/ntlm.h; never LM or NTLMv1).
//
// Model: a credentials handle holds the user, domain and password given at acquisition, copied into
// memory that is wiped when the handle is freed. There are no logged-on user's credentials here, so
// acquiring without an identity fails with SEC_E_NO_CREDENTIALS. A context runs two legs: the first
// InitializeSecurityContextA call gives the negotiate message and SEC_I_CONTINUE_NEEDED, the second
// takes the peer's challenge (at most the package's cbMaxToken bytes) and gives the authenticate
// message and SEC_E_OK. Output tokens go into the caller's token buffer (ISC_REQ_ALLOCATE_MEMORY is
// not offered); a buffer too small gives SEC_E_BUFFER_TOO_SMALL. The package is missing
// (SEC_E_SECPKG_NOT_FOUND) when MD4 cannot be computed.
//
// Handles are checked against the live ones, so a freed or made-up handle gives SEC_E_INVALID_HANDLE.
//
// Threads: every function may be called from any thread; one context is used by one thread at a time.
#pragma once

#include "platform/base/types.h"

using SECURITY_STATUS = LONG;
using SEC_CHAR = char;

struct SecHandle {
    ULONG_PTR dwLower;
    ULONG_PTR dwUpper;
};
using CredHandle = SecHandle;
using CtxtHandle = SecHandle;
using TimeStamp = LARGE_INTEGER;

struct SecPkgInfoA {
    ULONG fCapabilities;
    USHORT wVersion;
    USHORT wRPCID;
    ULONG cbMaxToken;
    SEC_CHAR* Name;
    SEC_CHAR* Comment;
};

// An identity of UTF-16 texts with their lengths in characters (Flags: SEC_WINNT_AUTH_IDENTITY_UNICODE).
struct SEC_WINNT_AUTH_IDENTITY_W {
    char16_t* User;
    ULONG UserLength;
    char16_t* Domain;
    ULONG DomainLength;
    char16_t* Password;
    ULONG PasswordLength;
    ULONG Flags;
};

struct SecBuffer {
    ULONG cbBuffer;
    ULONG BufferType;
    void* pvBuffer;
};

struct SecBufferDesc {
    ULONG ulVersion;
    ULONG cBuffers;
    SecBuffer* pBuffers;
};

#define SEC_E_OK static_cast<SECURITY_STATUS>(0x00000000)
#define SEC_I_CONTINUE_NEEDED static_cast<SECURITY_STATUS>(0x00090312)
#define SEC_I_COMPLETE_NEEDED static_cast<SECURITY_STATUS>(0x00090313)
#define SEC_I_COMPLETE_AND_CONTINUE static_cast<SECURITY_STATUS>(0x00090314)
#define SEC_E_INSUFFICIENT_MEMORY static_cast<SECURITY_STATUS>(0x80090300)
#define SEC_E_INVALID_HANDLE static_cast<SECURITY_STATUS>(0x80090301)
#define SEC_E_UNSUPPORTED_FUNCTION static_cast<SECURITY_STATUS>(0x80090302)
#define SEC_E_INTERNAL_ERROR static_cast<SECURITY_STATUS>(0x80090304)
#define SEC_E_SECPKG_NOT_FOUND static_cast<SECURITY_STATUS>(0x80090305)
#define SEC_E_INVALID_TOKEN static_cast<SECURITY_STATUS>(0x80090308)
#define SEC_E_NO_CREDENTIALS static_cast<SECURITY_STATUS>(0x8009030E)
#define SEC_E_BUFFER_TOO_SMALL static_cast<SECURITY_STATUS>(0x80090321)

#define SECPKG_CRED_OUTBOUND 0x2u
#define SECBUFFER_VERSION 0u
#define SECBUFFER_TOKEN 2u
#define SECURITY_NATIVE_DREP 0x10u
#define SEC_WINNT_AUTH_IDENTITY_UNICODE 0x2u
#define ISC_REQ_ALLOCATE_MEMORY 0x100u

// The package's description ("NTLM" only, any case), freed with FreeContextBuffer.
SECURITY_STATUS QuerySecurityPackageInfoA(SEC_CHAR* packageName, SecPkgInfoA** info);
SECURITY_STATUS FreeContextBuffer(void* buffer);

// Outbound credentials for "NTLM" from authData (a SEC_WINNT_AUTH_IDENTITY_W with a non-empty user);
// without one, SEC_E_NO_CREDENTIALS. Principal, logon id and key function are not used.
SECURITY_STATUS AcquireCredentialsHandleA(SEC_CHAR* principal, SEC_CHAR* packageName, ULONG credentialUse,
                                          void* logonId, void* authData, void* getKeyFunction, void* getKeyArgument,
                                          CredHandle* credential, TimeStamp* expiry);
SECURITY_STATUS FreeCredentialsHandle(CredHandle* credential);

// One leg of the exchange (see the model). context null: the first leg, which sets newContext. The
// output descriptor's first SECBUFFER_TOKEN buffer receives the token and its length.
SECURITY_STATUS InitializeSecurityContextA(CredHandle* credential, CtxtHandle* context, SEC_CHAR* targetName,
                                           ULONG contextRequirements, ULONG reserved1, ULONG targetDataRep,
                                           SecBufferDesc* input, ULONG reserved2, CtxtHandle* newContext,
                                           SecBufferDesc* output, ULONG* contextAttributes, TimeStamp* expiry);
// Nothing is left to complete with this package: SEC_E_OK for a live context.
SECURITY_STATUS CompleteAuthToken(CtxtHandle* context, SecBufferDesc* token);
SECURITY_STATUS DeleteSecurityContext(CtxtHandle* context);
