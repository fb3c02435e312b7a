// The little of COM the program uses: interfaces with reference counts, found by GUID, made in
// process. There is no apartment and no registry of classes: CoCreateInstance knows the classes this
// layer implements (platform/shell/shell_link.h), and CoInitialize has nothing to prepare.
#pragma once

#include <cstring>

#include "platform/base/hresult.h"
#include "platform/base/types.h"

struct GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};
using IID = GUID;
using CLSID = GUID;
using REFIID = const IID&;
using REFCLSID = const CLSID&;

inline bool operator==(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

#define E_NOINTERFACE static_cast<HRESULT>(0x80004002u)
#define REGDB_E_CLASSNOTREG static_cast<HRESULT>(0x80040154u)
#define CLSCTX_INPROC_SERVER 0x1u

struct IUnknown {
    virtual HRESULT QueryInterface(REFIID iid, void** object) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;

protected:
    virtual ~IUnknown() = default;
};

inline constexpr IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

// Nothing to prepare or end: S_OK.
HRESULT CoInitialize(void* reserved);
HRESULT CoInitializeEx(void* reserved, DWORD flags);
void CoUninitialize();

// Makes an object of a class this layer implements; REGDB_E_CLASSNOTREG for others, E_NOINTERFACE
// when it lacks the interface.
HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid, void** object);
