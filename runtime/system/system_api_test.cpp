// The tables are bound once per process; every test case runs in its own process (one CTest entry
// per case), so each case sees its own first binding.
#include "runtime/system/system_api.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/last_error.h"
#include "tests/support/fake_export_table.h"
#include "tests/support/runtime_start.h"
#include "tests/support/slot_guard.h"

namespace {

// The once flags and tried flags are never reset, so a fake export table takes effect only if it
// is installed before the first load in the process. Had the start-up bound the tables already,
// the loaders here would return the old answers without looking anything up.
VESKU_SUITE_BEFORE_RUNTIME_START(SystemApi);
VESKU_SUITE_BEFORE_RUNTIME_START(SystemApiConcurrent);

using vesku::test::FakeExportTable;

// The platform's modules with one function of one module replaced, or removed when replacement is null.
std::vector<FakeExportTable::Module> BuiltinWith(const std::string& module, const std::string& function,
                                                 FARPROC replacement) {
    std::vector<FakeExportTable::Module> modules = FakeExportTable::BuiltinPlus({});
    for (FakeExportTable::Module& m : modules) {
        if (m.name != module) continue;
        auto& entries = m.entries;
        auto it = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return function == e.name; });
        EXPECT_NE(entries.end(), it) << function;
        // EXPECT_NE does not leave the function, so the end iterator must be skipped before it is
        // used below.
        if (it == entries.end()) continue;
        if (replacement != nullptr) {
            it->proc = replacement;
        } else {
            entries.erase(it);
        }
    }
    return modules;
}

void Dummy() {}

TEST(SystemApi, EverySlotHoldsThePlatformFunctionOfItsName) {
    ASSERT_TRUE(JUXLoadRuntimeApi());
// Expands over the table's own entry list, so a new entry is checked without a change here. The
// casts give functions of different types one type to compare; the second check wants the entry's
// module loaded in the general table, which JUXLoadRuntimeApi fills first.
#define JUX_EXPECT_BOUND(module, name)                                                                     \
    EXPECT_EQ(reinterpret_cast<FARPROC>(&::name), reinterpret_cast<FARPROC>(JUXRuntimeApi.name)) << #name; \
    EXPECT_NE(nullptr, JUXSystemApi.modules[module].handle) << #name;
    JUX_RUNTIME_API_ENTRIES(JUX_EXPECT_BOUND)
#undef JUX_EXPECT_BOUND
    EXPECT_STREQ("kernel32.dll", JUXSystemApi.modules[kJUXKernel32].name);
    EXPECT_EQ(sizeof(OSVERSIONINFOW), JUXSystemApi.osVersion.dwOSVersionInfoSize);
    EXPECT_EQ(10u, JUXSystemApi.osVersion.dwMajorVersion);
    EXPECT_EQ(sizeof(OSVERSIONINFOEXW), JUXRuntimeApi.osVersion.dwOSVersionInfoSize);
    EXPECT_EQ(VER_NT_WORKSTATION, JUXRuntimeApi.osVersion.wProductType);
}

TEST(SystemApi, AbsentFunctionsAndModulesLeaveTheirSlotsNull) {
    std::vector<FakeExportTable::Module> modules = BuiltinWith("kernel32.dll", "CompareStringW", nullptr);
    std::erase_if(modules, [](const auto& m) { return m.name == "user32.dll"; });
    FakeExportTable fake(std::move(modules));

    // Still true: the answer depends on the version record alone, and GetVersionExW is left in
    // place.
    ASSERT_TRUE(JUXLoadRuntimeApi());
    EXPECT_EQ(nullptr, JUXRuntimeApi.CompareStringW);
    EXPECT_EQ(&::CompareStringA, JUXRuntimeApi.CompareStringA);
    EXPECT_EQ(nullptr, JUXRuntimeApi.CharLowerBuffW);
    EXPECT_EQ(nullptr, JUXRuntimeApi.CharUpperBuffW);
    EXPECT_EQ(nullptr, JUXSystemApi.modules[kJUXUser32].handle);
    // JUXLoadModule copies the name before it tries to load, so the record of an absent module
    // still tells what was asked for.
    EXPECT_STREQ("user32.dll", JUXSystemApi.modules[kJUXUser32].name);
    EXPECT_NE(nullptr, JUXSystemApi.modules[kJUXKernel32].handle);
}

// Accepts only the 276-byte form, so the first pass of ReadVersionRecord, with 284, fails and the
// second succeeds.
BOOL BasicOnlyGetVersionExW(OSVERSIONINFOW* info) {
    if (info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOW)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    // Calls the platform function directly; through the table slot it would call itself.
    return GetVersionExW(info);
}

TEST(SystemApi, VersionRecordFallsBackToTheBasicForm) {
    FakeExportTable fake(
        BuiltinWith("kernel32.dll", "GetVersionExW", reinterpret_cast<FARPROC>(&BasicOnlyGetVersionExW)));
    EXPECT_TRUE(JUXLoadRuntimeApi());
    EXPECT_EQ(sizeof(OSVERSIONINFOW), JUXRuntimeApi.osVersion.dwOSVersionInfoSize);
    EXPECT_EQ(10u, JUXRuntimeApi.osVersion.dwMajorVersion);
    // The basic form does not reach this field, so it keeps the 0 from the clearing in
    // ReadVersionRecord.
    EXPECT_EQ(0, JUXRuntimeApi.osVersion.wProductType);
}

TEST(SystemApi, WithoutAnyVersionRecordTheRuntimeTableFails) {
    FakeExportTable fake(BuiltinWith("kernel32.dll", "GetVersionExW", nullptr));
    // With the slot null, ReadVersionRecord gives up before any call. Slots are bound before the
    // version is read, so the rest of the table is filled all the same.
    EXPECT_FALSE(JUXLoadRuntimeApi());
    EXPECT_FALSE(JUXLoadRuntimeApi()) << "a second call answers the same";
    EXPECT_EQ(0u, JUXRuntimeApi.osVersion.dwOSVersionInfoSize);
    EXPECT_NE(nullptr, JUXRuntimeApi.CompareStringW) << "the other entries are still bound";
}

struct GroupCase {
    bool (*load)();
    const char* module;
    bool present;
};

TEST(SystemApi, EachLazyGroupAsksForItsModuleOnceAlsoAfterAFailedTry) {
    const GroupCase cases[] = {
        {&JUXLoadCrypt32, "crypt32.dll", true},
        {&JUXLoadWs2, "ws2_32.dll", true},
        {&JUXLoadSetupApi, "setupapi.dll", true},
        {&JUXLoadShell32, "shell32.dll", true},
    };
    FakeExportTable fake(FakeExportTable::BuiltinPlus({
        {"crypt32.dll", {{"CertOpenStore", &Dummy}}},
        {"shell32.dll", {{"SHFileOperationW", &Dummy}}},
    }));
    // The second call is answered from the tried flag, so the count stays 1. crypt32.dll and
    // shell32.dll are in the general table's list too: loading that table in this case would ask
    // for them once more.
    for (const GroupCase& c : cases) {
        EXPECT_EQ(c.present, c.load()) << c.module;
        EXPECT_EQ(c.present, c.load()) << c.module;
        EXPECT_EQ(1, fake.LookupCount(c.module)) << c.module;
    }
    EXPECT_TRUE(JUXRuntimeApi.crypt32.tried);
    EXPECT_NE(nullptr, JUXRuntimeApi.crypt32.module);
    EXPECT_NE(nullptr, JUXRuntimeApi.ws2.module);
}

TEST(SystemApi, TheSetupApiGroupHoldsTheCabinetIterator) {
    ASSERT_TRUE(JUXLoadSetupApi());
    EXPECT_EQ(&::SetupIterateCabinetW, JUXRuntimeApi.SetupIterateCabinetW);
}

TEST(SystemApi, TheWs2GroupHoldsTheWideResolverFunctions) {
    ASSERT_TRUE(JUXLoadWs2());
    EXPECT_EQ(&::GetAddrInfoW, JUXRuntimeApi.GetAddrInfoW);
    EXPECT_EQ(&::FreeAddrInfoW, JUXRuntimeApi.FreeAddrInfoW);
    EXPECT_EQ(&::GetNameInfoW, JUXRuntimeApi.GetNameInfoW);
}

TEST(SystemApi, TheCrypt32GroupHoldsDataProtectionAndTheGeneralTableTheRegistryReaders) {
    // The general table has registry slots of its own, apart from those of the runtime table,
    // which this call leaves unbound.
    JUXLoadSystemApi();
    EXPECT_EQ(&::RegOpenKeyExW, JUXSystemApi.RegOpenKeyExW);
    EXPECT_EQ(&::RegQueryValueExW, JUXSystemApi.RegQueryValueExW);
    EXPECT_EQ(&::RegCloseKey, JUXSystemApi.RegCloseKey);
    ASSERT_TRUE(JUXLoadCrypt32());
    EXPECT_EQ(&::CryptProtectData, JUXRuntimeApi.CryptProtectData);
    EXPECT_EQ(&::CryptUnprotectData, JUXRuntimeApi.CryptUnprotectData);
}

TEST(SystemApiConcurrent, FirstUseFromManyThreadsBindsAGroupOnce) {
    FakeExportTable fake(FakeExportTable::BuiltinPlus({{"ws2_32.dll", {{"GetAddrInfoW", &Dummy}}}}));
    constexpr int kThreads = 8;
    // No thread passes until all 8 have arrived, which brings the first calls close together.
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    // The elements are char because a vector of bool packs them into shared words, where threads
    // writing neighbouring answers would race.
    std::vector<char> answers(kThreads, 0);
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            answers[i] = JUXLoadWs2();
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(std::vector<char>(kThreads, 1), answers);
    // Threads that waited for the runtime lock test the tried flag again under it and do not load
    // a second time.
    EXPECT_EQ(1, fake.LookupCount("ws2_32.dll"));
}

TEST(SystemApi, SlotGuardNullsASlotForItsScopeOnly) {
    ASSERT_TRUE(JUXLoadRuntimeApi());
    {
        vesku::test::SlotGuard guard(JUXRuntimeApi.CompareStringW, nullptr);
        EXPECT_EQ(nullptr, JUXRuntimeApi.CompareStringW);
        EXPECT_EQ(&::CompareStringW, guard.saved());
    }
    EXPECT_EQ(&::CompareStringW, JUXRuntimeApi.CompareStringW);
}

TEST(SystemApi, ModuleRecordKeepsItsFirstHandleAndCutsLongNames) {
    JUXModuleInfo record{};
    EXPECT_TRUE(JUXLoadModule(record, "kernel32.dll"));
    HMODULE first = record.handle;
    // The record already has a handle, so the new name is neither copied nor looked up.
    EXPECT_TRUE(JUXLoadModule(record, "user32.dll"));
    EXPECT_EQ(first, record.handle);
    EXPECT_STREQ("kernel32.dll", record.name);
    FreeLibrary(first);

    JUXModuleInfo longName{};
    EXPECT_FALSE(JUXLoadModule(longName, "psapi.private.dll"));
    // The name field holds 16 chars with the final zero: the 17 of psapi.private.dll are cut to
    // 15, while the load is tried with the whole name.
    EXPECT_STREQ("psapi.private.d", longName.name);
    EXPECT_EQ(ERROR_MOD_NOT_FOUND, GetLastError());
}

}  // namespace
