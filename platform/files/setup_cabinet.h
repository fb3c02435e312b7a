// Cabinet files: iterating a cabinet's entries and extracting chosen ones, in the interface of the setup
// library the program is written against, over libmspack.
//
// Model: SetupIterateCabinetW opens one cabinet, tells the callback about it (SPFILENOTIFY_CABINETINFO),
// then offers every entry in order (SPFILENOTIFY_FILEINCABINET). The callback answers FILEOP_DOIT with a
// target path written into FullTargetName, FILEOP_SKIP, or FILEOP_ABORT with an error in Win32Error. An
// extracted entry is reported with SPFILENOTIFY_FILEEXTRACTED and the extraction's own error code; a
// non-zero answer to it or to SPFILENOTIFY_CABINETINFO ends the iteration with that code.
//
// Every file access (the cabinet read, the targets written) goes through the files area's call table
// (platform/files/file_calls.h), so tests can fail or kill at any of them.
//
// Failures (FALSE, GetLastError): a missing cabinet ERROR_FILE_NOT_FOUND or ERROR_PATH_NOT_FOUND; a file that
// is not a cabinet, a damaged one, and a cabinet continued in another (sets spanning several files are not
// read) ERROR_INVALID_DATA (13); an empty or unterminated target ERROR_INVALID_PARAMETER. A target that
// could not be written completely is removed.
//
// Threads: any thread; the callback runs on the calling thread.
#pragma once

#include "platform/base/types.h"

#define SPFILENOTIFY_CABINETINFO 0x00000010u
#define SPFILENOTIFY_FILEINCABINET 0x00000011u
#define SPFILENOTIFY_NEEDNEWCABINET 0x00000012u
#define SPFILENOTIFY_FILEEXTRACTED 0x00000013u

#define FILEOP_ABORT 0u
#define FILEOP_DOIT 1u
#define FILEOP_SKIP 2u

struct CABINET_INFO_W {
    LPCWSTR CabinetPath;  // the folder of the cabinet
    LPCWSTR CabinetFile;  // its file name
    LPCWSTR DiskName;
    USHORT SetId;
    USHORT CabinetNumber;
};

struct FILE_IN_CABINET_INFO_W {
    LPCWSTR NameInCabinet;
    DWORD FileSize;
    DWORD Win32Error;
    WORD DosDate;
    WORD DosTime;
    WORD DosAttribs;
    WCHAR FullTargetName[MAX_PATH];
};

struct FILEPATHS_W {
    LPCWSTR Target;
    LPCWSTR Source;
    UINT Win32Error;
    DWORD Flags;
};

using PSP_FILE_CALLBACK_W = UINT (*)(void* context, UINT notification, UINT_PTR param1, UINT_PTR param2);

// For SPFILENOTIFY_CABINETINFO param1 is a CABINET_INFO_W*; for SPFILENOTIFY_FILEINCABINET a
// FILE_IN_CABINET_INFO_W* with param2 the cabinet's path; for SPFILENOTIFY_FILEEXTRACTED a FILEPATHS_W*.
// `reserved` must be 0.
BOOL SetupIterateCabinetW(LPCWSTR cabinetFile, DWORD reserved, PSP_FILE_CALLBACK_W msgHandler, void* context);
