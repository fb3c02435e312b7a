// The system function tables: platform functions bound by name into tables of typed pointers, so that
// a function a system may lack is tested for null before it is called.
//
// JUXSystemApi is the general table: the system modules in their load order and the entries other
// subsystems call; JUXLoadSystemApi fills it once (the first call binds, later calls return at once).
// JUXRuntimeApi is the runtime's own table: JUXLoadRuntimeApi fills it once, and four groups of it are
// bound on first use by JUXLoadCrypt32, JUXLoadWs2, JUXLoadSetupApi and JUXLoadShell32.
//
// Each slot has the exact type of the platform function of its name (decltype(&Name)), so a caller
// whose call does not match the function's signature does not compile. A slot whose function the
// modules do not export stays null.
//
// Threads: after its loader returned, a table is read without locks. A lazy group's loader takes the
// runtime lock (private to system_api.cpp) for its one binding; its tried flag is published with
// release order, so readers that saw the loader's answer see the group's slots.
//
// Adding an entry: give the platform function its export row (platform/process/exports.cpp) and add one line
// to the entry list of its table below (X(module, Name), or X(Name) in a group), in the table's order.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/base/event.h"
#include "platform/base/system_message.h"
#include "platform/base/types.h"
#include "platform/files/files.h"
#include "platform/files/setup_cabinet.h"
#include "platform/process/modules.h"
#include "platform/process/process.h"
#include "platform/registry/registry.h"
#include "platform/security/protect.h"
#include "platform/shell/shell_files.h"
#include "platform/sockets/socket.h"
#include "platform/system/version.h"
#include "platform/system/version_facts.h"
#include "platform/text/text.h"

// The modules of the general table, in load order.
enum JUXSystemModule : int {
    kJUXKernel32,
    kJUXShell32,
    kJUXUser32,
    kJUXGdi32,
    kJUXVersion,
    kJUXAdvapi32,
    kJUXWsock32,
    kJUXNtdll,
    kJUXPsapi,
    kJUXUxtheme,
    kJUXWininet,
    kJUXWtsapi32,
    kJUXCrypt32,
    kJUXNetapi32,
    kJUXSnmpapi,
    kJUXInetmib1,
    kJUXRassapi,
    kJUXUserenv,
    kJUXWinspool,
    kJUXRpcrt4,
    kJUXSystemModuleCount
};

// The module names of JUXSystemModule, in the same order.
extern const char* const kJUXSystemModuleNames[kJUXSystemModuleCount];

// One loaded system module: its handle (null when not loaded) and the name it was asked for.
struct JUXModuleInfo {
    HMODULE handle;
    char name[16];
};

// Entries of the general table: X(module, Name). Only the registry functions are read from it; the other
// system functions are called directly.
#define JUX_SYSTEM_API_ENTRIES(X)     \
    X(kJUXAdvapi32, RegOpenKeyExW)    \
    X(kJUXAdvapi32, RegQueryValueExW) \
    X(kJUXAdvapi32, RegCloseKey)

// Entries of the runtime table bound at its load: X(module, Name), in binding order.
#define JUX_RUNTIME_API_ENTRIES(X)       \
    X(kJUXKernel32, GetVersionExW)       \
    X(kJUXKernel32, GetProductInfo)      \
    X(kJUXKernel32, CreateEventW)        \
    X(kJUXKernel32, IsWow64Process)      \
    X(kJUXKernel32, CreateProcessW)      \
    X(kJUXKernel32, lstrcmpiW)           \
    X(kJUXKernel32, CompareStringA)      \
    X(kJUXKernel32, CompareStringW)      \
    X(kJUXKernel32, MultiByteToWideChar) \
    X(kJUXKernel32, WideCharToMultiByte) \
    X(kJUXKernel32, FormatMessageW)      \
    X(kJUXKernel32, CreateFileW)         \
    X(kJUXKernel32, FindFirstFileW)      \
    X(kJUXUser32, CharLowerBuffW)        \
    X(kJUXUser32, CharUpperBuffW)        \
    X(kJUXAdvapi32, RegCreateKeyExW)     \
    X(kJUXAdvapi32, RegQueryValueExW)    \
    X(kJUXAdvapi32, RegOpenKeyExW)       \
    X(kJUXAdvapi32, RegDeleteKeyW)       \
    X(kJUXAdvapi32, RegDeleteValueW)     \
    X(kJUXAdvapi32, RegEnumKeyExW)       \
    X(kJUXAdvapi32, RegEnumValueW)       \
    X(kJUXAdvapi32, RegSetValueExW)      \
    X(kJUXAdvapi32, RegCloseKey)         \
    X(kJUXAdvapi32, RegNotifyChangeKeyValue)

// Entries of the lazily bound groups: X(Name). The certificate functions of the Crypt32 group and
// the other groups' functions come with the certificate store, sockets, cabinet and trash issues.
#define JUX_CRYPT32_ENTRIES(X) \
    X(CryptProtectData)        \
    X(CryptUnprotectData)
#define JUX_WS2_ENTRIES(X) \
    X(GetNameInfoW)        \
    X(GetAddrInfoW)        \
    X(FreeAddrInfoW)
#define JUX_SETUPAPI_ENTRIES(X) X(SetupIterateCabinetW)
#define JUX_SHELL32_ENTRIES(X) X(SHFileOperationW)

#define JUX_DECLARE_MODULE_SLOT(module, name) decltype(&::name) name = nullptr;
#define JUX_DECLARE_GROUP_SLOT(name) decltype(&::name) name = nullptr;

struct JUXSystemApiTable {
    JUXModuleInfo modules[kJUXSystemModuleCount]{};
    // The basic OS version record (276-byte form); its size field is 0 when it could not be read.
    OSVERSIONINFOW osVersion{};
    JUX_SYSTEM_API_ENTRIES(JUX_DECLARE_MODULE_SLOT)
};

// One lazily bound group: whether binding was tried (also when its module was missing) and the module.
struct JUXLazyGroup {
    std::atomic<bool> tried{false};
    HMODULE module = nullptr;
};

struct JUXRuntimeApiTable {
    // The extended OS version record; its size field is 284, 276 when only the basic form could be
    // read, 0 when neither.
    OSVERSIONINFOEXW osVersion{};
    // The service-context probe of the runtime start-up: its once-state and its two answers.
    std::atomic<int32_t> serviceProbeState{0};
    std::atomic<bool> runsAsService{false};
    std::atomic<bool> runsAsSystemAccount{false};
    // Whether the system supports IPv6 TCP sockets; set by the socket start-up.
    std::atomic<bool> ipv6Supported{false};

    JUX_RUNTIME_API_ENTRIES(JUX_DECLARE_MODULE_SLOT)

    JUXLazyGroup crypt32;
    JUX_CRYPT32_ENTRIES(JUX_DECLARE_GROUP_SLOT)
    JUXLazyGroup ws2;
    JUX_WS2_ENTRIES(JUX_DECLARE_GROUP_SLOT)
    JUXLazyGroup setupApi;
    JUX_SETUPAPI_ENTRIES(JUX_DECLARE_GROUP_SLOT)
    JUXLazyGroup shell32;
    JUX_SHELL32_ENTRIES(JUX_DECLARE_GROUP_SLOT)
};

// The two tables. Zero until their loaders ran; never constructed at run time, so no order of static
// initialisation across libraries matters.
extern constinit JUXSystemApiTable JUXSystemApi;
extern constinit JUXRuntimeApiTable JUXRuntimeApi;

// Loads the module into the record unless the record already has a handle; the name is kept (cut to
// 15 characters). Returns whether the record holds a handle.
bool JUXLoadModule(JUXModuleInfo& record, const char* name);

// Fills JUXSystemApi: loads the modules in order, binds the entries, reads the basic version record,
// and arranges for the modules to be freed at exit. Runs once; later calls return at once.
void JUXLoadSystemApi();

// Fills JUXRuntimeApi from the already loaded "kernel32", "advapi32" and "user32" (loading the general
// table first if it was not) and reads the extended version record through its GetVersionExW entry,
// at 284 bytes, else 276. Runs once; every call returns whether a version record could be read.
bool JUXLoadRuntimeApi();

// Bind their group on first use (once, also when the module is missing) and return whether its module
// is loaded. Safe from any thread.
bool JUXLoadCrypt32();
bool JUXLoadWs2();
bool JUXLoadSetupApi();
bool JUXLoadShell32();
