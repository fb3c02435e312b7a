// Temporary files and private profile (INI) files, as the programs's downloads of small settings
// files need them.
//
// Model: temporary files live in a per-user folder, "<data folder>/tmp" (GetUserFolder(kData)), made
// on first use and kept private to the user (0700), never in the shared /tmp; each name is made and
// opened at once by mkstemp, so no other user can take or foresee it. Profile files are read whole
// (at most 1 MiB) for each query; the caller's file is never written.
//
// Threads: every function may be called from any thread.
#pragma once

#include "platform/base/types.h"

// The per-user temporary folder with a trailing '/', made (0700) when missing. Length without the
// NUL when it fits in size characters, otherwise the size needed with the NUL (nothing written); 0
// with the last error when the folder cannot be made or no per-user folder is known.
DWORD GetTempPathA(DWORD size, LPSTR buffer);

// Makes a new empty file "<path>/<first three characters of prefix><six random characters>" (mode
// 0600) and writes its name into tempFileName (MAX_PATH characters). unique must be 0: the name is
// always made new. Returns a nonzero number; 0 with the last error (ERROR_INVALID_PARAMETER for a
// nonzero unique or a missing argument, ERROR_BUFFER_OVERFLOW when the name would not fit, else the
// system's error).
UINT GetTempFileNameA(LPCSTR path, LPCSTR prefix, UINT unique, LPSTR tempFileName);

// The value of key in section of the INI file fileName: lines "[section]" and "key=value", names
// compared without regard to ASCII case, blanks around names and values dropped, a value in matching
// double quotes taken without them, lines starting with ';' ignored. Missing file, section or key:
// defaultValue (null reads as empty). Copies at most size - 1 characters and a NUL into returned and
// returns the characters copied. Enumerations (null section or key) are not offered: they return 0
// with ERROR_INVALID_PARAMETER.
DWORD GetPrivateProfileStringA(LPCSTR section, LPCSTR key, LPCSTR defaultValue, LPSTR returned, DWORD size,
                               LPCSTR fileName);
