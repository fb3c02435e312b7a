// The one list of what each emulated system module exports: LoadLibraryA and GetProcAddress find
// functions only here.
//
// Adding a platform function that a runtime table binds by name: declare it in its platform header,
// include that header below and add a VESKU_EXPORT row to its module's table. Keep rows in
// alphabetical order (it keeps merges of parallel additions apart). A module is listed in kModules
// once it exports something; until then LoadLibraryA reports it missing, as a system without it would.
// Modules the runtime asks for that have no table yet: the other modules of the system table.
// "gdi32.dll" and most of "user32.dll" come from the windowing layer, which adds its rows through
// RegisterExportRows (platform/process/exports.h) when a GUI program starts.
#include "platform/process/exports.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/base/event.h"
#include "platform/base/last_error.h"
#include "platform/base/system_message.h"
#include "platform/files/files.h"
#include "platform/files/setup_cabinet.h"
#include "platform/internet/auto_proxy.h"
#include "platform/memory/heap.h"
#include "platform/memory/local_memory.h"
#include "platform/process/module_path.h"
#include "platform/process/modules.h"
#include "platform/process/process.h"
#include "platform/process/process_services.h"
#include "platform/process/thread.h"
#include "platform/registry/registry.h"
#include "platform/security/crypt_random.h"
#include "platform/security/protect.h"
#include "platform/shell/shell_files.h"
#include "platform/shell/shell_folders.h"
#include "platform/sockets/socket.h"
#include "platform/system/environment.h"
#include "platform/system/version.h"
#include "platform/system/version_facts.h"
#include "platform/text/text.h"
#include "platform/time/clock.h"
#include "platform/time/system_time.h"

namespace vesku::platform {
namespace {

// One row per line, whatever the formatter would make of it: rows are what others add.
// clang-format off
const ExportEntry kKernel32[] = {
    VESKU_EXPORT(CloseHandle),
    VESKU_EXPORT(CompareStringA),
    VESKU_EXPORT(CompareStringW),
    VESKU_EXPORT(CreateEventW),
    VESKU_EXPORT(CreateFileW),
    VESKU_EXPORT(CreatePipe),
    VESKU_EXPORT(CreateProcessW),
    VESKU_EXPORT(CreateThread),
    VESKU_EXPORT(DeleteFileW),
    VESKU_EXPORT(FileTimeToSystemTime),
    VESKU_EXPORT(FindClose),
    VESKU_EXPORT(FindFirstFileW),
    VESKU_EXPORT(FindNextFileW),
    VESKU_EXPORT(FlushFileBuffers),
    VESKU_EXPORT(FormatMessageA),
    VESKU_EXPORT(FormatMessageW),
    VESKU_EXPORT(FreeLibrary),
    VESKU_EXPORT(GetACP),
    VESKU_EXPORT(GetCurrentProcessId),
    VESKU_EXPORT(GetCurrentThreadId),
    VESKU_EXPORT(GetEnvironmentVariableW),
    VESKU_EXPORT(GetExitCodeProcess),
    VESKU_EXPORT(GetExitCodeThread),
    VESKU_EXPORT(GetFileAttributesW),
    VESKU_EXPORT(GetFileSize),
    VESKU_EXPORT(GetFileTime),
    VESKU_EXPORT(GetLastError),
    VESKU_EXPORT(GetModuleFileNameW),
    VESKU_EXPORT(GetModuleHandleA),
    VESKU_EXPORT(GetProcAddress),
    VESKU_EXPORT(GetProductInfo),
    VESKU_EXPORT(GetSystemTimeAsFileTime),
    VESKU_EXPORT(GetTickCount),
    VESKU_EXPORT(GetTickCount64),
    VESKU_EXPORT(GetTimeZoneInformation),
    VESKU_EXPORT(GetVersion),
    VESKU_EXPORT(GetVersionExW),
    VESKU_EXPORT(HeapAlloc),
    VESKU_EXPORT(HeapCreate),
    VESKU_EXPORT(HeapDestroy),
    VESKU_EXPORT(HeapFree),
    VESKU_EXPORT(HeapReAlloc),
    VESKU_EXPORT(HeapSize),
    VESKU_EXPORT(IsWow64Process),
    VESKU_EXPORT(LoadLibraryA),
    VESKU_EXPORT(LocalAlloc),
    VESKU_EXPORT(LocalFree),
    VESKU_EXPORT(MoveFileW),
    VESKU_EXPORT(MultiByteToWideChar),
    VESKU_EXPORT(ReadFile),
    VESKU_EXPORT(ResetEvent),
    VESKU_EXPORT(SetErrorMode),
    VESKU_EXPORT(SetEvent),
    VESKU_EXPORT(SetFileAttributesW),
    VESKU_EXPORT(SetFilePointer),
    VESKU_EXPORT(SetFilePointerEx),
    VESKU_EXPORT(SetLastError),
    VESKU_EXPORT(Sleep),
    VESKU_EXPORT(SystemTimeToFileTime),
    VESKU_EXPORT(TerminateProcess),
    VESKU_EXPORT(VirtualLock),
    VESKU_EXPORT(VirtualUnlock),
    VESKU_EXPORT(WaitForSingleObject),
    VESKU_EXPORT(WideCharToMultiByte),
    VESKU_EXPORT(WriteFile),
    VESKU_EXPORT(lstrcmpiA),
    VESKU_EXPORT(lstrcmpiW),
};

const ExportEntry kAdvapi32[] = {
    VESKU_EXPORT(CryptAcquireContextW),
    VESKU_EXPORT(CryptGenRandom),
    VESKU_EXPORT(CryptReleaseContext),
    VESKU_EXPORT(RegCloseKey),
    VESKU_EXPORT(RegCreateKeyExW),
    VESKU_EXPORT(RegDeleteKeyW),
    VESKU_EXPORT(RegDeleteValueW),
    VESKU_EXPORT(RegEnumKeyExW),
    VESKU_EXPORT(RegEnumValueW),
    VESKU_EXPORT(RegNotifyChangeKeyValue),
    VESKU_EXPORT(RegOpenKeyExW),
    VESKU_EXPORT(RegQueryInfoKeyW),
    VESKU_EXPORT(RegQueryValueExW),
    VESKU_EXPORT(RegSetValueExW),
};

const ExportEntry kCrypt32[] = {
    VESKU_EXPORT(CryptProtectData),
    VESKU_EXPORT(CryptUnprotectData),
};

const ExportEntry kJsproxy[] = {
    VESKU_EXPORT(InternetDeInitializeAutoProxyDll),
    VESKU_EXPORT(InternetGetProxyInfo),
    VESKU_EXPORT(InternetInitializeAutoProxyDll),
};

const ExportEntry kShlwapi[] = {
    VESKU_EXPORT(SHDeleteKeyW),
};

const ExportEntry kUser32[] = {
    VESKU_EXPORT(CharLowerBuffW),
    VESKU_EXPORT(CharNextExA),
    VESKU_EXPORT(CharUpperBuffW),
    VESKU_EXPORT(GetSystemMetrics),
};

// SHGetKnownFolderPath and SHGetSetFolderCustomSettings stay absent: there is no Links folder, and
// folders keep the icons their desktop gives them.
const ExportEntry kSetupapi[] = {
    VESKU_EXPORT(SetupIterateCabinetW),
};

const ExportEntry kShell32[] = {
    VESKU_EXPORT(SHFileOperationW),
    VESKU_EXPORT(SHGetSpecialFolderPathW),
};

const ExportEntry kWs2_32[] = {
    VESKU_EXPORT(FreeAddrInfoW),
    VESKU_EXPORT(GetAddrInfoW),
    VESKU_EXPORT(GetNameInfoW),
    VESKU_EXPORT(WSAGetLastError),
    VESKU_EXPORT(WSAPoll),
    VESKU_EXPORT(WSASetLastError),
    VESKU_EXPORT(WSAStartup),
    VESKU_EXPORT(closesocket),
};

// Not const: RegisterExportRows points a module at its merged rows, and fills the spare slots at the
// end (null names, never listed) with modules only a GUI program has, such as "gdi32.dll".
ExportModule kModules[] = {
    {"advapi32.dll", kAdvapi32},
    {"crypt32.dll", kCrypt32},
    {"jsproxy.dll", kJsproxy},
    {"kernel32.dll", kKernel32},
    {"setupapi.dll", kSetupapi},
    {"shell32.dll", kShell32},
    {"shlwapi.dll", kShlwapi},
    {"user32.dll", kUser32},
    {"ws2_32.dll", kWs2_32},
    {nullptr, {}},
    {nullptr, {}},
};
// clang-format on

size_t ListedModules() {
    size_t count = 0;
    while (count < std::size(kModules) && kModules[count].name != nullptr) ++count;
    return count;
}

}  // namespace

std::span<const ExportModule> BuiltinExportModules() {
    return std::span<const ExportModule>(kModules, ListedModules());
}

bool RegisterExportRows(const char* module, std::span<const ExportEntry> rows) {
    // One merged list per module, kept for the life of the process (lookups hold spans into it).
    static auto* merged = new std::vector<std::vector<ExportEntry>>;
    for (ExportModule& entry : kModules) {
        if (entry.name == nullptr) {
            if (rows.empty()) return false;
            entry.name = module;  // a module of its own: the first spare slot
        }
        if (std::strcmp(entry.name, module) != 0) continue;
        std::vector<ExportEntry> all(entry.entries.begin(), entry.entries.end());
        for (const ExportEntry& row : rows) {
            const bool known = std::any_of(
                all.begin(), all.end(), [&](const ExportEntry& have) { return std::strcmp(have.name, row.name) == 0; });
            if (!known) all.push_back(row);
        }
        std::sort(all.begin(), all.end(),
                  [](const ExportEntry& a, const ExportEntry& b) { return std::strcmp(a.name, b.name) < 0; });
        merged->push_back(std::move(all));
        entry.entries = merged->back();
        return true;
    }
    return false;
}

}  // namespace vesku::platform
