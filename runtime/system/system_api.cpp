#include "runtime/system/system_api.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

constinit JUXSystemApiTable JUXSystemApi{};
constinit JUXRuntimeApiTable JUXRuntimeApi{};

const char* const kJUXSystemModuleNames[kJUXSystemModuleCount] = {
    "kernel32.dll", "shell32.dll",  "user32.dll",  "gdi32.dll",   "version.dll",  "advapi32.dll", "wsock32.dll",
    "ntdll.dll",    "psapi.dll",    "uxtheme.dll", "wininet.dll", "wtsapi32.dll", "crypt32.dll",  "netapi32.dll",
    "snmpapi.dll",  "inetmib1.dll", "rassapi.dll", "userenv.dll", "winspool.drv", "rpcrt4.dll",
};

namespace {

constinit std::once_flag g_systemOnce;
constinit std::once_flag g_runtimeOnce;
constinit bool g_runtimeLoaded = false;

// The runtime lock: guards the one binding of each lazy group. Made on first use, so it exists before
// any group needs it whatever the order of static initialisation.
std::recursive_mutex& RuntimeLock() {
    static std::recursive_mutex lock;
    return lock;
}

template <class Slot>
void Bind(Slot& slot, HMODULE module, const char* name) {
    slot = module != nullptr ? reinterpret_cast<Slot>(GetProcAddress(module, name)) : nullptr;
}

void FreeSystemModules() {
    for (JUXModuleInfo& record : JUXSystemApi.modules) {
        if (record.handle != nullptr) FreeLibrary(record.handle);
        record.handle = nullptr;
    }
}

void LoadSystemApiOnce() {
    JUXSystemApi = JUXSystemApiTable{};
    // There is no DLL search path here, so the executable's folder need not become the current
    // directory while the modules load.
    for (int module = 0; module < kJUXSystemModuleCount; ++module) {
        JUXLoadModule(JUXSystemApi.modules[module], kJUXSystemModuleNames[module]);
    }
    const JUXModuleInfo* modules = JUXSystemApi.modules;
    (void)modules;
#define JUX_BIND_SYSTEM_SLOT(module, name) Bind(JUXSystemApi.name, modules[module].handle, #name);
    JUX_SYSTEM_API_ENTRIES(JUX_BIND_SYSTEM_SLOT)
#undef JUX_BIND_SYSTEM_SLOT
    JUXSystemApi.osVersion.dwOSVersionInfoSize = sizeof(OSVERSIONINFOW);
    if (!GetVersionExW(&JUXSystemApi.osVersion)) JUXSystemApi.osVersion.dwOSVersionInfoSize = 0;
    std::atexit(FreeSystemModules);
}

bool ReadVersionRecord(JUXRuntimeApiTable& api) {
    api.osVersion = OSVERSIONINFOEXW{};
    if (api.GetVersionExW == nullptr) return false;
    for (DWORD size : {DWORD{sizeof(OSVERSIONINFOEXW)}, DWORD{sizeof(OSVERSIONINFOW)}}) {
        api.osVersion.dwOSVersionInfoSize = size;
        if (api.GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(&api.osVersion))) return true;
    }
    api.osVersion.dwOSVersionInfoSize = 0;
    return false;
}

void LoadRuntimeApiOnce() {
    JUXLoadSystemApi();
    // The runtime lock exists before anything is bound.
    RuntimeLock();
    HMODULE handles[kJUXSystemModuleCount] = {};
    for (int module : {kJUXKernel32, kJUXAdvapi32, kJUXUser32}) {
        handles[module] = GetModuleHandleA(kJUXSystemModuleNames[module]);
    }
#define JUX_BIND_RUNTIME_SLOT(module, name) Bind(JUXRuntimeApi.name, handles[module], #name);
    JUX_RUNTIME_API_ENTRIES(JUX_BIND_RUNTIME_SLOT)
#undef JUX_BIND_RUNTIME_SLOT
    // From version 6.2 on the system random function is not bound; ours is always 10.0, and random
    // bytes come from the platform's random source instead.
    g_runtimeLoaded = ReadVersionRecord(JUXRuntimeApi);
}

// Binds a group once: the tried flag is set also when the module is missing, so a missing module is
// asked for only once.
template <class BindEntries>
bool LoadGroup(JUXLazyGroup& group, const char* moduleName, BindEntries bindEntries) {
    if (group.tried.load(std::memory_order_acquire)) return group.module != nullptr;
    std::lock_guard lock(RuntimeLock());
    if (!group.tried.load(std::memory_order_relaxed)) {
        group.module = LoadLibraryA(moduleName);
        if (group.module != nullptr) bindEntries(group.module);
        group.tried.store(true, std::memory_order_release);
    }
    return group.module != nullptr;
}

}  // namespace

bool JUXLoadModule(JUXModuleInfo& record, const char* name) {
    if (record.handle != nullptr) return true;
    std::strncpy(record.name, name, sizeof(record.name) - 1);
    record.name[sizeof(record.name) - 1] = 0;
    record.handle = LoadLibraryA(name);
    return record.handle != nullptr;
}

void JUXLoadSystemApi() { std::call_once(g_systemOnce, LoadSystemApiOnce); }

bool JUXLoadRuntimeApi() {
    std::call_once(g_runtimeOnce, LoadRuntimeApiOnce);
    return g_runtimeLoaded;
}

#define JUX_BIND_GROUP_SLOT(name) Bind(JUXRuntimeApi.name, module, #name);

bool JUXLoadCrypt32() {
    return LoadGroup(JUXRuntimeApi.crypt32, "crypt32.dll", [](HMODULE module) {
        (void)module;
        JUX_CRYPT32_ENTRIES(JUX_BIND_GROUP_SLOT)
    });
}

bool JUXLoadWs2() {
    return LoadGroup(JUXRuntimeApi.ws2, "ws2_32.dll", [](HMODULE module) {
        (void)module;
        JUX_WS2_ENTRIES(JUX_BIND_GROUP_SLOT)
    });
}

bool JUXLoadSetupApi() {
    return LoadGroup(JUXRuntimeApi.setupApi, "setupapi.dll", [](HMODULE module) {
        (void)module;
        JUX_SETUPAPI_ENTRIES(JUX_BIND_GROUP_SLOT)
    });
}

bool JUXLoadShell32() {
    return LoadGroup(JUXRuntimeApi.shell32, "shell32.dll", [](HMODULE module) {
        (void)module;
        JUX_SHELL32_ENTRIES(JUX_BIND_GROUP_SLOT)
    });
}
