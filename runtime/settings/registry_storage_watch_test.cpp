// The watch loop of the registry settings storage, on the fake clock: outside changes reload the tree,
// the tree's own writes do not, a deleted key is looked for again every second, and StopWatch ends it.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "platform/base/handle.h"
#include "platform/registry/registry.h"
#include "platform/testdata/child_process.h"
#include "runtime/settings/registry_storage.h"
#include "tests/support/environment_guard.h"
#include "tests/support/fake_clock.h"
#include "tests/support/temp_dir.h"

namespace {

using vesku::platform::WaitersForTesting;
using vesku::test::ChildProcess;
using vesku::test::EnvironmentGuard;
using vesku::test::FakeClock;
using vesku::test::TempDir;

constexpr const char16_t* kKey = u"SOFTWARE\\Quorbel Vesku";

// Spins (never sleeps) until done() holds; false only when a generous real-time deadline passed, so a
// broken loop fails the test instead of hanging it.
template <class Pred>
bool SpinUntil(Pred done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

LSTATUS SetDword(HKEY root, const std::u16string& path, const char16_t* name, DWORD value) {
    HKEY key = nullptr;
    LSTATUS status = RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
    if (status != 0) return status;
    status = RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value));
    RegCloseKey(key);
    return status;
}

class RegistryWatchConcurrent : public ::testing::Test {
protected:
    RegistryWatchConcurrent() : env_({{"XDG_CONFIG_HOME", (dir_ / "cfg").string()}}) {
        JUXResetRegistrySettingsSaltForTesting();
    }
    ~RegistryWatchConcurrent() override {
        settings_.reset();
        vesku::platform::CloseRegistryHives();
    }

    // A tree over HKLM\SOFTWARE\Quorbel Vesku, loaded, with its watch loop waiting for a change.
    void OpenWatchedTree() {
        storage_ = new CJUXRegistrySettingsStorage(HKEY_LOCAL_MACHINE);
        settings_ = std::make_unique<CJUXSettings>(new CJUXRegistrySetting(u"", nullptr), storage_);
        ASSERT_TRUE(settings_->IsWatching());
        settings_->Reload();
        ASSERT_TRUE(SpinUntil([&] { return WaitersForTesting(storage_->GetChangeEvent()) == 1; }));
    }

    // Waits until the loop handled `passes` notifications and waits (for a change or the key) again.
    bool LoopSettledAfter(uint64_t passes) {
        return SpinUntil(
            [&] { return storage_->GetWatchPasses() == passes && WaitersForTesting(storage_->GetChangeEvent()) == 1; });
    }

    // The value text of the node at path, without the side effects of the getters; "-" when absent.
    std::u16string ValueAt(const char16_t* path) {
        CJUXSettingsLock lock(settings_.get());
        CJUXSetting* node = settings_->GetRoot()->Find(path, false);
        if (node == nullptr) return u"-";
        const TJUXStringW text = node->GetValueText();
        return std::u16string(text.CStr(), text.GetLength());
    }

    size_t ChildCount() {
        CJUXSettingsLock lock(settings_.get());
        return settings_->GetRoot()->GetChildCount();
    }

    TempDir dir_;
    EnvironmentGuard env_;
    FakeClock clock_;
    CJUXRegistrySettingsStorage* storage_ = nullptr;  // owned by settings_
    std::unique_ptr<CJUXSettings> settings_;
};

TEST_F(RegistryWatchConcurrent, AnotherProcessesChangeReloadsTheTree) {
    OpenWatchedTree();
    ChildProcess child((dir_ / "cfg").string(), {"set", "SOFTWARE\\Quorbel Vesku\\Remote", "Level", "5", "machine"});
    ASSERT_TRUE(child.started());
    ASSERT_EQ(child.Wait(), 0);
    EXPECT_TRUE(SpinUntil([&] { return ValueAt(u"Remote\\Level") == u"5"; }));
}

TEST_F(RegistryWatchConcurrent, ChangesWithinHalfASecondOfAnOwnWriteAreIgnored) {
    OpenWatchedTree();
    clock_.Advance(100);
    const uint64_t loadedAt = settings_->GetReloadTime();
    settings_->GetRoot()->Find(u"Mine", true)->SetInt(1);
    ASSERT_TRUE(settings_->GetRoot()->Store());
    ASSERT_TRUE(LoopSettledAfter(1));
    EXPECT_EQ(settings_->GetReloadTime(), loadedAt) << "the tree's own write is not reloaded";

    // Still inside the half second: an outside write is taken for the tail of the own one.
    clock_.Advance(499);
    ASSERT_EQ(SetDword(HKEY_LOCAL_MACHINE, kKey, u"Outside", 7), 0);
    ASSERT_TRUE(LoopSettledAfter(2));
    EXPECT_EQ(settings_->GetReloadTime(), loadedAt);
    EXPECT_EQ(ValueAt(u"Outside"), u"-");

    clock_.Advance(1);
    ASSERT_EQ(SetDword(HKEY_LOCAL_MACHINE, kKey, u"Outside", 8), 0);
    ASSERT_TRUE(LoopSettledAfter(3));
    EXPECT_GT(settings_->GetReloadTime(), loadedAt);
    EXPECT_EQ(ValueAt(u"Outside"), u"8");
    EXPECT_EQ(ValueAt(u"Mine"), u"1");
}

TEST_F(RegistryWatchConcurrent, ADeletedKeyIsLookedForEverySecondAndReloadedOnceBack) {
    ASSERT_EQ(SetDword(HKEY_LOCAL_MACHINE, kKey, u"Before", 1), 0);
    OpenWatchedTree();
    ASSERT_EQ(ValueAt(u"Before"), u"1");

    ASSERT_EQ(SHDeleteKeyW(HKEY_LOCAL_MACHINE, kKey), 0);
    ASSERT_TRUE(LoopSettledAfter(1));
    EXPECT_EQ(ChildCount(), 0u) << "settings the registry no longer holds leave the tree";
    EXPECT_EQ(storage_->GetWatchRetries(), 0u);

    clock_.Advance(999);
    EXPECT_EQ(storage_->GetWatchRetries(), 0u) << "no look before the second is over";
    clock_.Advance(1);
    ASSERT_TRUE(SpinUntil(
        [&] { return storage_->GetWatchRetries() == 1 && WaitersForTesting(storage_->GetChangeEvent()) == 1; }));

    ASSERT_EQ(SetDword(HKEY_LOCAL_MACHINE, kKey, u"After", 2), 0);
    clock_.Advance(1000);
    ASSERT_TRUE(LoopSettledAfter(2));
    EXPECT_EQ(storage_->GetWatchRetries(), 2u);
    EXPECT_EQ(ValueAt(u"After"), u"2");

    // Armed again: the next outside change is seen as before.
    clock_.Advance(1000);
    ASSERT_EQ(SetDword(HKEY_LOCAL_MACHINE, kKey, u"Later", 3), 0);
    ASSERT_TRUE(LoopSettledAfter(3));
    EXPECT_EQ(ValueAt(u"Later"), u"3");
}

TEST_F(RegistryWatchConcurrent, DestroyingTheTreeWhileTheKeyIsMissingStopsTheLoop) {
    OpenWatchedTree();
    ASSERT_EQ(SHDeleteKeyW(HKEY_LOCAL_MACHINE, kKey), 0);
    ASSERT_TRUE(LoopSettledAfter(1));
    settings_.reset();  // returns only once the loop has ended
    SUCCEED();
}

// The loop's answers, run on a thread of the test's own over a store that is not watched by itself.
TEST_F(RegistryWatchConcurrent, StopWatchEndsTheLoopWithItsAnswer) {
    struct Case {
        const char* name;
        bool deleteKey;
        DWORD answer;
    };
    const Case cases[] = {
        {"while waiting for a change", false, 0},
        {"while the key is missing", true, ERROR_KEY_DELETED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto* storage = new CJUXRegistrySettingsStorage(HKEY_CURRENT_USER);
        CJUXSettings settings(new CJUXRegistrySetting(u"", nullptr), storage);
        ASSERT_FALSE(settings.IsWatching());
        DWORD answer = 12345;
        std::thread loop([&] { answer = storage->Watch(&settings); });
        ASSERT_TRUE(SpinUntil([&] { return WaitersForTesting(storage->GetChangeEvent()) == 1; }));
        if (c.deleteKey) {
            ASSERT_EQ(SHDeleteKeyW(HKEY_CURRENT_USER, kKey), 0);
            ASSERT_TRUE(SpinUntil(
                [&] { return storage->GetWatchPasses() == 1 && WaitersForTesting(storage->GetChangeEvent()) == 1; }));
        }
        storage->StopWatch();
        loop.join();
        EXPECT_EQ(answer, c.answer);
    }
}

}  // namespace
