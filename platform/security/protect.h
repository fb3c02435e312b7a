// Data protection: sealing secrets so that only this user, on this computer, can open them again.
//
// A sealed blob is AES-256-GCM under a random 32-byte key kept in "<config>/protect.key" (mode 0600;
// <config> is the per-user configuration folder). The optional entropy is authenticated with the blob:
// opening needs the same entropy, the same key file and every byte unchanged, else it fails with
// ERROR_INVALID_DATA. The blob format is in docs/formats/protected-blob.md.
//
// The key file is made on first use from the platform's random source, written to a temp file and
// linked into place, so processes that race to make it end up sharing one. A key file of the wrong size
// or type gives ERROR_INVALID_DATA, one that group or others may use (or another user owns) gives
// ERROR_ACCESS_DENIED; neither is ever replaced.
//
// Outputs are LocalAlloc blocks for LocalFree (platform/memory/local_memory.h), which wipes them; the key and
// every intermediate secret are wiped after use. Thread-safe. The key read last is kept in a locked page
// and used again while its file keeps its identity, size, mode, owner and time stamps (one lstat per call);
// a file changed in any of these is read, and checked, again.
#pragma once

#include "platform/base/types.h"
#include "platform/memory/local_memory.h"

struct DATA_BLOB {
    DWORD cbData;
    BYTE* pbData;
};

struct CRYPTPROTECT_PROMPTSTRUCT {
    DWORD cbSize;
    DWORD dwPromptFlags;
    void* hwndApp;
    LPCWSTR szPrompt;
};

#define CRYPTPROTECT_UI_FORBIDDEN 0x1u
#define CRYPTPROTECT_LOCAL_MACHINE 0x4u

// Seals data. CRYPTPROTECT_UI_FORBIDDEN is accepted (nothing here ever asks the user);
// CRYPTPROTECT_LOCAL_MACHINE and unknown flags give ERROR_INVALID_PARAMETER, as nothing here seals for
// every user of the machine. The description and prompt are ignored; the description is not kept.
// On success out receives a LocalAlloc block. Random bytes come from the platform's source: when it
// fails, so does the call.
BOOL CryptProtectData(const DATA_BLOB* in, LPCWSTR description, const DATA_BLOB* entropy, void* reserved,
                      CRYPTPROTECT_PROMPTSTRUCT* prompt, DWORD flags, DATA_BLOB* out);

// Opens a blob of CryptProtectData with the same entropy. description (optional) receives null: no
// description is kept. A changed, truncated or foreign blob gives ERROR_INVALID_DATA.
BOOL CryptUnprotectData(const DATA_BLOB* in, LPWSTR* description, const DATA_BLOB* entropy, void* reserved,
                        CRYPTPROTECT_PROMPTSTRUCT* prompt, DWORD flags, DATA_BLOB* out);

namespace vesku::platform {

// How often the key file has been read in this process, for tests.
uint64_t ProtectKeyReadsForTesting();

}  // namespace vesku::platform
