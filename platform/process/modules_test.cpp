/*
 * Exercises the module functions first over the built-in export table, then over a fake one. The
 * cases follow a handle through its life: found by several spellings of a name, used to look
 * functions up, counted per load and refused after the last free. Load counts are shared by the
 * whole process, so the tests give back the loads they take; a leftover one would keep
 * kernel32.dll loaded where a later check expects it gone.
 */
#include "platform/process/modules.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "platform/base/last_error.h"
#include "platform/system/version.h"
#include "platform/time/clock.h"
#include "tests/support/fake_export_table.h"
#include "tests/support/runtime_start.h"

namespace vesku::platform {
namespace {

VESKU_SUITE_BEFORE_RUNTIME_START(Modules);

TEST(Modules, FindModuleByAnySpellingOfItsName) {
    HMODULE kernel = LoadLibraryA("kernel32.dll");
    // This load stays open during the loop, so GetModuleHandleA has something to find, while each
    // pass takes the count from 1 to 2 and back.
    ASSERT_NE(nullptr, kernel);
    // The spellings cover upper case, a missing extension and a leading folder with either kind of
    // slash.
    for (const char* name : {"KERNEL32.DLL", "Kernel32", "C:\\Windows\\System32\\kernel32.dll", "/lib/kernel32"}) {
        EXPECT_EQ(kernel, GetModuleHandleA(name)) << name;
        HMODULE again = LoadLibraryA(name);
        EXPECT_EQ(kernel, again) << name;
        EXPECT_TRUE(FreeLibrary(again));
    }
    EXPECT_TRUE(FreeLibrary(kernel));
}

TEST(Modules, BoundFunctionIsThePlatformFunction) {
    HMODULE kernel = LoadLibraryA("kernel32");
    // FARPROC is a generic function type; the address has to be cast back to the function's own
    // type before it is called.
    auto getVersion = reinterpret_cast<decltype(&::GetVersion)>(GetProcAddress(kernel, "GetVersion"));
    ASSERT_NE(nullptr, getVersion);
    EXPECT_EQ(::GetVersion(), getVersion());
    EXPECT_EQ(reinterpret_cast<FARPROC>(&::GetTickCount64), GetProcAddress(kernel, "GetTickCount64"));
    FreeLibrary(kernel);
}

TEST(Modules, WideNamesFindTheSameModulesAndMissTheSameWay) {
    HMODULE kernel = LoadLibraryW(u"Kernel32");
    ASSERT_NE(nullptr, kernel);
    EXPECT_EQ(GetModuleHandleA("kernel32.dll"), kernel);
    EXPECT_TRUE(FreeLibrary(kernel));
    // The theme and composition modules do not exist here; callers must take null.
    for (LPCWSTR name : {u"uxtheme.dll", u"dwmapi.dll", u"kernel\u00e932.dll"}) {
        // Cleared on each pass, so the code checked below comes from this call and not from the
        // previous miss. The first two names miss in the table; the last is turned away earlier,
        // for its non-ASCII letter.
        SetLastError(0);
        EXPECT_EQ(nullptr, LoadLibraryW(name));
        EXPECT_EQ(ERROR_MOD_NOT_FOUND, GetLastError());
    }
    SetLastError(0);
    EXPECT_EQ(nullptr, LoadLibraryW(nullptr));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
}

struct MissCase {
    const char* module;
    const char* function;  // null: the module itself is missing
    DWORD error;
};

TEST(Modules, MissesGiveNullWithTheirCode) {
    // The empty module name is normalised to ".dll", which no module bears. The empty function
    // name is a valid pointer, so it passes the ordinal check and fails in the name comparison.
    const MissCase cases[] = {
        {"nosuch.dll", nullptr, ERROR_MOD_NOT_FOUND},
        {"", nullptr, ERROR_MOD_NOT_FOUND},
        {"kernel32.dll", "NoSuchFunction", ERROR_PROC_NOT_FOUND},
        {"kernel32.dll", "gettickcount64", ERROR_PROC_NOT_FOUND},  // export names keep their case
        {"kernel32.dll", "", ERROR_PROC_NOT_FOUND},
    };
    for (const MissCase& c : cases) {
        SetLastError(0);
        HMODULE module = LoadLibraryA(c.module);
        if (c.function == nullptr) {
            EXPECT_EQ(nullptr, module) << c.module;
            EXPECT_EQ(c.error, GetLastError()) << c.module;
            continue;
        }
        ASSERT_NE(nullptr, module);
        EXPECT_EQ(nullptr, GetProcAddress(module, c.function)) << c.function;
        EXPECT_EQ(c.error, GetLastError()) << c.function;
        FreeLibrary(module);
    }
    SetLastError(0);
    EXPECT_EQ(nullptr, LoadLibraryA(nullptr));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
}

TEST(Modules, HandleLivesUntilItsLastFree) {
    HMODULE first = LoadLibraryA("kernel32.dll");
    HMODULE second = LoadLibraryA("kernel32.dll");
    ASSERT_EQ(first, second);
    // Two loads of one module share a handle, so this free lowers the count from 2 to 1 and
    // lookups go on working.
    EXPECT_TRUE(FreeLibrary(first));
    EXPECT_NE(nullptr, GetProcAddress(second, "GetTickCount"));
    EXPECT_TRUE(FreeLibrary(second));

    SetLastError(0);
    EXPECT_EQ(nullptr, GetModuleHandleA("kernel32.dll"));
    EXPECT_EQ(ERROR_MOD_NOT_FOUND, GetLastError());
    // The handle is stale now, but its value is only searched for among the loaded modules, which
    // gives a defined failure.
    EXPECT_EQ(nullptr, GetProcAddress(first, "GetTickCount"));
    EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
    EXPECT_FALSE(FreeLibrary(first));
    EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
}

TEST(Modules, EveryBuiltinExportIsFoundUnderItsOwnName) {
    for (const ExportModule& module : BuiltinExportModules()) {
        // FindModule compares names exactly with the normalised request, so a table name in any
        // other form could not be found.
        EXPECT_EQ(NormaliseModuleName(module.name), module.name);
        HMODULE handle = LoadLibraryA(module.name);
        ASSERT_NE(nullptr, handle) << module.name;
        std::set<std::string> names;
        for (const ExportEntry& entry : module.entries) {
            // GetProcAddress returns the first match, so a second row of the same name would be
            // out of reach.
            EXPECT_TRUE(names.insert(entry.name).second) << module.name << " lists " << entry.name << " twice";
            EXPECT_EQ(entry.proc, GetProcAddress(handle, entry.name)) << entry.name;
        }
        FreeLibrary(handle);
    }
}

// Supplies an address for the fake table; the test compares it and does not call it.
void Dummy() {}

TEST(Modules, ReplacedTableDecidesWhatExistsAndCountsLookups) {
    {
        test::FakeExportTable fake({{"crypt32.dll", {{"CertOpenStore", &Dummy}}}, {"empty.dll", {}}});
        HMODULE crypt = LoadLibraryA("Crypt32");
        ASSERT_NE(nullptr, crypt);
        EXPECT_EQ(&Dummy, GetProcAddress(crypt, "CertOpenStore"));
        EXPECT_EQ(nullptr, LoadLibraryA("kernel32.dll"));  // not in the fake
        EXPECT_EQ(nullptr, LoadLibraryA("empty.dll"));     // a module that exports nothing is missing
        EXPECT_EQ(ERROR_MOD_NOT_FOUND, GetLastError());
        // One lookup for the load: GetProcAddress works from the handle and does not ask the table
        // again.
        EXPECT_EQ(1, fake.LookupCount("crypt32.dll"));
        EXPECT_EQ(1, fake.LookupCount("kernel32.dll"));
        // Freed while the fake still lives, because the handle points at a record of the table it
        // came from.
        EXPECT_TRUE(FreeLibrary(crypt));
    }
    // The built-in table is back: its crypt32 has no CertOpenStore (yet), and empty.dll is unknown.
    HMODULE crypt = LoadLibraryA("crypt32.dll");
    EXPECT_EQ(nullptr, crypt != nullptr ? GetProcAddress(crypt, "CertOpenStore") : nullptr);
    if (crypt != nullptr) FreeLibrary(crypt);
    EXPECT_EQ(nullptr, LoadLibraryA("empty.dll"));
    HMODULE kernel = LoadLibraryA("kernel32.dll");
    EXPECT_NE(nullptr, kernel);
    FreeLibrary(kernel);
}

}  // namespace
}  // namespace vesku::platform
