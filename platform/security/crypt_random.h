// Random bytes through the CryptoAPI names: a context is only a ticket, every byte comes from the
// platform's one random source (platform/security/random.h). When that source fails, CryptGenRandom fails and
// its buffer must not be used. Thread-safe.
#pragma once

#include "platform/base/types.h"

using HCRYPTPROV = ULONG_PTR;

#define PROV_RSA_FULL 1u
#define CRYPT_VERIFYCONTEXT 0xF0000000u
#define CRYPT_NEWKEYSET 0x00000008u
#define CRYPT_MACHINE_KEYSET 0x00000020u
#define CRYPT_SILENT 0x00000040u

// Gives a context for random numbers. Only the key-less form exists: flags must hold
// CRYPT_VERIFYCONTEXT (CRYPT_SILENT and CRYPT_MACHINE_KEYSET may be added) and the container must be
// null, else ERROR_INVALID_PARAMETER. The provider name and type are accepted as given.
BOOL CryptAcquireContextW(HCRYPTPROV* provider, LPCWSTR container, LPCWSTR providerName, DWORD providerType,
                          DWORD flags);

// Fills length bytes of buffer; ERROR_INVALID_HANDLE for a context not acquired (or released).
BOOL CryptGenRandom(HCRYPTPROV provider, DWORD length, BYTE* buffer);

// Ends a context; flags must be 0.
BOOL CryptReleaseContext(HCRYPTPROV provider, DWORD flags);
