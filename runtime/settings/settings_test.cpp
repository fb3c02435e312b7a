/*
 * Checks the settings tree against a device that keeps its records in a map. The fixture gives
 * each test a fresh tree whose nodes are of the test's own class, so Store, Load and
 * DeleteFromStorage act on that map and the tests can compare it with the tree. The map lives
 * outside the device because the tree owns and deletes the device. The watch thread does not run
 * here; locking is exercised by several threads sharing one tree.
 */
#include "runtime/settings/settings.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

// The device double: values by full path, kept in memory.
struct MemoryStore {
    std::map<std::u16string, std::u16string> values;
    // Counts calls, including those for nodes that had no record.
    int deletes = 0;
};

class MemoryDevice : public IJUXSettingsDevice {
public:
    explicit MemoryDevice(MemoryStore* store) : store(store) {}
    // False keeps the tree from starting its thread, so Watch and StopWatch are not called.
    bool Open() override { return false; }
    void Close() override {}
    bool IsReady() override { return true; }
    DWORD Watch(CJUXSettings*) override { return 0; }
    void StopWatch() override {}
    MemoryStore* store;
};

class MemorySetting : public CJUXSetting {
public:
    using CJUXSetting::CJUXSetting;

    // The cast holds only in a tree built on a MemoryDevice. The tree without a device does not
    // get here, because its Reload returns before Load.
    MemoryStore* Store_() { return static_cast<MemoryDevice*>(GetService()->GetDevice())->store; }

    bool Store() override {
        // Held for the whole walk, so other threads cannot add children or change values between
        // two nodes.
        CJUXSettingsLock lock(GetService());
        StoreTree(this);
        return true;
    }
    // Without this override, nodes made by Find would be plain CJUXSetting objects, whose
    // DeleteFromStorage does nothing.
    CJUXSetting* NewChild(const WCHAR* name) override { return new MemorySetting(name, this); }
    void DeleteFromStorage() override {
        ++Store_()->deletes;
        Store_()->values.erase(GetFullPath().CStr());
    }
    bool Load() override {
        auto it = Store_()->values.find(GetFullPath().CStr());
        if (it == Store_()->values.end()) return false;
        SetString(it->second.c_str());
        // SetString marks the node modified when the text differs; a value just read from the
        // store needs no writing back.
        SetModified(false);
        return true;
    }

private:
    void StoreTree(CJUXSetting* node) {
        // A node without a value, such as one made on the way to a deeper one, gets no record, yet
        // its mark is cleared.
        if (node->IsModified() && node->HasValue())
            Store_()->values[node->GetFullPath().CStr()] = node->GetValueText().CStr();
        node->SetModified(false);
        for (size_t i = 0; i < node->GetChildCount(); ++i) StoreTree(node->GetChildAt(i));
    }
};

class SettingsTree : public ::testing::Test {
protected:
    SettingsTree() : settings_(new MemorySetting(u"", nullptr), new MemoryDevice(&store_)) {}
    CJUXSetting* root() { return settings_.GetRoot(); }

    // Declared before settings_, so it is built first and outlives the device that points to it.
    MemoryStore store_;
    CJUXSettings settings_;
};

std::u16string Text(const TJUXStringW& text) { return std::u16string(text.CStr(), text.GetLength()); }

TEST_F(SettingsTree, FindsNodesByPathWhateverTheSeparatorsAndCase) {
    CJUXSetting* a = root()->Find(u"a", true);
    // The doubled separator must not make an extra level: the parent check below expects b
    // directly under a.
    CJUXSetting* b = root()->Find(u"a//b", true);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->GetParent(), a);
    EXPECT_EQ(Text(b->GetFullPath()), u"\\a\\b");
    struct Case {
        const char16_t* path;
        bool create;
        CJUXSetting* expected;
    };
    CJUXSetting* logLevel = root()->Find(u"Debug\\LogLevel", true);
    // "a/" leaves an empty last name, which is the node itself when creating and null otherwise,
    // hence the two answers for one path.
    const Case cases[] = {
        {u"a/", true, a},
        {u"a/", false, nullptr},
        {u"A/B", false, b},
        {u"\\a\\b", false, b},
        {u"/a/b", false, b},
        {u"debug/loglevel", false, logLevel},
        {u"DEBUG\\LOGLEVEL", false, logLevel},
        {u"missing", false, nullptr},
        {u"", false, nullptr},
        {u"", true, root()},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(root()->Find(c.path, c.create), c.expected)
            << std::string(c.path, c.path + std::char_traits<char16_t>::length(c.path));
    }
    EXPECT_EQ(root()->GetChild(u"loglevel", false), nullptr) << "only direct children";
    EXPECT_EQ(root()->Find(u"Debug", false)->GetChildCount(), 1u) << "no duplicate made by another case";
}

TEST_F(SettingsTree, IntegersAreUnsignedDecimalText) {
    CJUXSetting* node = root()->Find(u"n", true);
    struct Case {
        int64_t value;
        bool wide;
        const char16_t* text;
    };
    // Negative values appear as their unsigned counterparts: INT32_MIN as 2^31, and -5 in 64 bits
    // as 2^64 - 5.
    const Case cases[] = {
        {-1, false, u"4294967295"},
        {7, false, u"7"},
        {INT32_MIN, false, u"2147483648"},
        {-5, true, u"18446744073709551611"},
        {INT64_MAX, true, u"9223372036854775807"},
    };
    for (const Case& c : cases) {
        if (c.wide) {
            node->SetInt64(c.value);
            EXPECT_EQ(node->GetType(), kJUXSettingInt64);
            EXPECT_EQ(node->GetInt64(), c.value);
        } else {
            node->SetInt(static_cast<int32_t>(c.value));
            EXPECT_EQ(node->GetType(), kJUXSettingInt);
            EXPECT_EQ(node->GetInt(0), c.value);
        }
        // Checked after the read, so it also shows that reading leaves the stored text alone.
        EXPECT_EQ(Text(node->GetValueText()), c.text);
    }
    // Blanks are skipped, the minus is taken, and the digits end at "a", which leaves 12 and so
    // -12.
    node->SetString(u"  -12abc");
    EXPECT_EQ(node->GetInt(0), -12);
    node->SetString(u"x");
    EXPECT_EQ(node->GetInt(3), 0) << "a value that is no number reads as 0, the default is not used";
}

TEST_F(SettingsTree, ModifiedFollowsRealChangesOnly) {
    CJUXSetting* node = root()->Find(u"s", true);
    EXPECT_EQ(Text(node->GetString(u"x")), u"x");
    EXPECT_TRUE(node->IsModified()) << "a default read is stored back";
    EXPECT_EQ(node->GetType(), kJUXSettingText);
    // Cleared by hand, as a store would do, so that the next check sees only the effect of the
    // second SetString.
    node->SetModified(false);
    node->SetString(u"x");
    EXPECT_FALSE(node->IsModified()) << "the same text";
    EXPECT_EQ(Text(node->GetString(u"other")), u"x");
    node->SetString(u"");
    EXPECT_TRUE(node->IsModified());
    EXPECT_EQ(node->GetType(), kJUXSettingNone);
    node->SetModified(false);
    node->SetString(u"");
    EXPECT_FALSE(node->IsModified()) << "empty on empty";
    node->SetProtectedString(u"secret");
    EXPECT_EQ(node->GetType(), kJUXSettingProtected);
    EXPECT_EQ(Text(node->GetValueText()), u"secret");
    // The bytes C3 A9 are one character in UTF-8. Coming from a protected value, this also shows
    // that the node reads from its plain text again.
    node->SetStringUtf8("\xC3\xA9t\xC3\xA9");
    EXPECT_EQ(Text(node->GetValueText()), u"\u00E9t\u00E9");
    EXPECT_EQ(node->GetType(), kJUXSettingText);
}

TEST_F(SettingsTree, NullNodesGiveDefaults) {
    EXPECT_EQ(Text(CJUXSetting::GetString(nullptr, u"d")), u"");
    EXPECT_EQ(CJUXSetting::GetInt(nullptr, 42), 42);
    EXPECT_EQ(CJUXSetting::GetInt(nullptr), 6);
    EXPECT_EQ(CJUXSetting::GetInt64(nullptr), -1);
    EXPECT_EQ(CJUXSetting::Find(nullptr, u"a", true), nullptr);
    // This node exists but is empty, so the 6 is stored in it first and then read back, unlike the
    // null case above.
    EXPECT_EQ(CJUXSetting::GetInt(root()->Find(u"LogLevel", true)), 6) << "the built-in default";
}

TEST_F(SettingsTree, RemovingChildrenTouchesTheDeviceOnlyWhenAsked) {
    root()->Find(u"a\\x", true)->SetString(u"1");
    root()->Find(u"a\\y", true)->SetString(u"2");
    root()->Find(u"b", true)->SetString(u"3");
    root()->Store();
    // Three and not four: the node a holds no value of its own.
    ASSERT_EQ(store_.values.size(), 3u);
    // Still 0 here, since neither setting values nor this Store stamps the change time; the check
    // against 0 below is the one that proves the stamp.
    const uint64_t before = settings_.GetChangeTime();

    root()->Find(u"a", false)->RemoveChildren(false);
    EXPECT_EQ(root()->Find(u"a", false)->GetChildCount(), 0u);
    EXPECT_EQ(store_.values.size(), 3u);
    EXPECT_EQ(store_.deletes, 0);
    EXPECT_GE(settings_.GetChangeTime(), before);
    EXPECT_NE(settings_.GetChangeTime(), 0u);

    root()->RemoveChild(u"B", true);
    EXPECT_EQ(root()->Find(u"b", false), nullptr);
    EXPECT_EQ(store_.values.count(u"\\b"), 0u);
    root()->RemoveChild(u"nothing", true);
    // The one call came from removing b; a name that is not found returns before the device is
    // reached.
    EXPECT_EQ(store_.deletes, 1);
}

// Enough children to grow the array several times; removals from the front, middle and end keep
// the others in creation order.
TEST_F(SettingsTree, ChildrenKeepCreationOrderThroughRemovals) {
    auto nameOf = [](int i) {
        const std::string digits = std::to_string(i);
        return u"n" + std::u16string(digits.begin(), digits.end());
    };
    std::vector<std::u16string> expected;
    for (int i = 0; i < 40; ++i) {
        root()->Find(nameOf(i).c_str(), true)->SetInt(i);
        expected.push_back(nameOf(i));
    }
    // The first, a middle and the last child: removing 39 when it is last moves no pointers at
    // all.
    for (int gone : {0, 20, 39}) {
        root()->RemoveChild(nameOf(gone).c_str(), false);
        std::erase(expected, nameOf(gone));
    }
    std::vector<std::u16string> names;
    for (size_t i = 0; i < root()->GetChildCount(); ++i) names.push_back(Text(root()->GetChildAt(i)->GetName()));
    EXPECT_EQ(names, expected);
    // A lookup after the removals, in another case. A lost node would give null and so the -1.
    EXPECT_EQ(CJUXSetting::GetInt(root()->Find(u"N21", false), -1), 21);
}

TEST_F(SettingsTree, ReloadLoadsTheRootAndStampsTheTime) {
    EXPECT_EQ(settings_.GetReloadTime(), 0u);
    // The root's full path is empty, so the empty key is its record.
    store_.values[u""] = u"v";
    EXPECT_TRUE(settings_.Reload());
    EXPECT_NE(settings_.GetReloadTime(), 0u);
    EXPECT_FALSE(CJUXSettings(new MemorySetting(u"", nullptr), nullptr).Reload()) << "no device";
}

TEST_F(SettingsTree, TheApplicationTreeIsFoundAndRemovesFromTheDevice) {
    EXPECT_EQ(FindAppSetting(u"x", true), nullptr) << "no application tree yet";
    JUXSetAppSettings(&settings_);
    FindAppSetting(u"AuthCode", true)->SetString(u"code");
    root()->Store();
    EXPECT_EQ(store_.values.count(u"\\AuthCode"), 1u);
    // The name differs in case from the stored key; the erase still hits because the node supplies
    // its own path.
    RemoveAppSetting(u"authcode");
    EXPECT_EQ(FindAppSetting(u"AuthCode", false), nullptr);
    EXPECT_EQ(store_.values.count(u"\\AuthCode"), 0u) << "gone from the device, so no load brings it back";
    // The pointer is global and would outlive settings_, and this test itself starts by expecting
    // no tree.
    JUXSetAppSettings(nullptr);
}

TEST_F(SettingsTree, ConcurrentUsersShareOneTree) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([this, t] {
            for (int i = 0; i < 200; ++i) {
                // Nodes are not removed in this test, so the pointer stays valid after Find has
                // released the lock.
                CJUXSetting* shared = root()->Find(u"Shared\\Counter", true);
                shared->SetInt(i);
                // The result is not compared, because another thread may set the counter between
                // the two calls.
                shared->GetInt(0);
                CJUXSetting* own = root()->Find(t % 2 == 0 ? u"Even\\V" : u"Odd\\V", true);
                own->GetString(u"default");
                if (i % 50 == 0) root()->Store();
            }
        });
    }
    for (auto& thread : threads) thread.join();
    // GetChild looks up and appends under one lock, so threads racing for the same name get one
    // node.
    EXPECT_EQ(root()->Find(u"Shared", false)->GetChildCount(), 1u);
    // Shared, Even and Odd: threads 0 and 2 use Even, 1 and 3 use Odd.
    EXPECT_EQ(root()->GetChildCount(), 3u);
}

}  // namespace
