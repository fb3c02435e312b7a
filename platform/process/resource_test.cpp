/*
 * Checks the resource functions against two kinds of table: the one built into the test
 * executable, whose bytes are compared with their source files, and small tables registered under
 * fresh fixture handles. The executable's cases cover hits, misses and the error each miss sets.
 * The fixture cases show that modules keep separate tables and that string blocks are decoded
 * within their bounds. Fixture entries are local arrays that the registry only views, so those
 * tests unregister them before the arrays go out of scope.
 */
#include "platform/process/resource.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/base/error_table.h"
#include "platform/base/last_error.h"
#include "platform/process/modules.h"

namespace {

// A file that cannot be opened fails the test but still reads as an empty string, so the caller
// carries on.
std::string ReadFixture(const std::string& file) {
    std::ifstream in(std::string(VESKU_RESOURCE_FIXTURES) + "/" + file, std::ios::binary);
    EXPECT_TRUE(in.good()) << file;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The bytes of a found resource, through the full Load/Lock/Sizeof sequence callers use.
std::string Bytes(HMODULE module, HRSRC found) {
    HGLOBAL loaded = LoadResource(module, found);
    const void* data = LockResource(loaded);
    // Holds for an empty resource too: it has size 0 but must still have an address.
    EXPECT_NE(nullptr, data);
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(data) % 8) << "resource bytes must be 8-aligned";
    // Built from pointer and size rather than as a C string, because the bytes may contain zeros
    // and have no terminator.
    return std::string(static_cast<const char*>(data), SizeofResource(module, found));
}

// The type comes before the name here, while FindResourceW takes the name first.
struct EmbeddedCase {
    const char* label;
    LPCWSTR type;
    LPCWSTR name;
    const char* file;
};

TEST(ResourceTable, EmbeddedResourcesEqualTheirSourceFiles) {
    // The first two cases share the name 100 and differ only in type, the text u"RT_RCDATA"
    // against the number behind RT_RCDATA. Their different files show that the two types are kept
    // apart.
    const EmbeddedCase cases[] = {
        {"string type, numeric name", u"RT_RCDATA", MAKEINTRESOURCEW(100), "named_type.txt"},
        {"numeric type, numeric name", RT_RCDATA, MAKEINTRESOURCEW(100), "numeric_type.txt"},
        {"quoted string name", u"JUXSKIN", u"\"SKIN_SYNC.XML\"", "skin_sync.xml"},
        {"type and quoted name in other case", u"juxskin", u"\"skin_sync.xml\"", "skin_sync.xml"},
        {"numeric dialog type, every byte value", RT_DIALOG, MAKEINTRESOURCEW(200), "all_bytes.bin"},
        {"lower-case string type", u"PNG", MAKEINTRESOURCEW(7), "all_bytes.bin"},
        {"string name in other case", u"fixture", u"MIXED_case_name", "empty.bin"},
    };
    HMODULE self = GetModuleHandleW(nullptr);
    ASSERT_NE(nullptr, self);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        HRSRC found = FindResourceW(self, c.name, c.type);
        // Stops the test here, since Bytes would otherwise go on to build a string from a null
        // pointer.
        ASSERT_NE(nullptr, found);
        EXPECT_EQ(ReadFixture(c.file), Bytes(self, found));
        // Handles are entry addresses, so equality means the very same table entry was found,
        // whatever the language argument.
        EXPECT_EQ(found, FindResourceExW(nullptr, c.type, c.name, 1033)) << "null module is the executable";
        EXPECT_EQ(FALSE, FreeResource(LoadResource(self, found)));
    }
}

struct MissCase {
    const char* label;
    LPCWSTR type;
    LPCWSTR name;
    DWORD error;
};

TEST(ResourceTable, MissesNameTheMissingPart) {
    // A case expects the name error only when some entry has the type. For example, 200 exists
    // under RT_DIALOG but not under u"png", so the type is seen and the name is blamed.
    const MissCase cases[] = {
        {"unknown string type", u"RC_DATA", MAKEINTRESOURCEW(100), ERROR_RESOURCE_TYPE_NOT_FOUND},
        {"unknown numeric type", MAKEINTRESOURCEW(6), MAKEINTRESOURCEW(200), ERROR_RESOURCE_TYPE_NOT_FOUND},
        {"number given for a string type's text", MAKEINTRESOURCEW(100), MAKEINTRESOURCEW(100),
         ERROR_RESOURCE_TYPE_NOT_FOUND},
        {"unknown numeric name", u"RT_RCDATA", MAKEINTRESOURCEW(101), ERROR_RESOURCE_NAME_NOT_FOUND},
        {"quotes are part of the name", u"JUXSKIN", u"SKIN_SYNC.XML", ERROR_RESOURCE_NAME_NOT_FOUND},
        {"string name given as a number", RT_DIALOG, u"200", ERROR_RESOURCE_NAME_NOT_FOUND},
        {"name of another type", u"png", MAKEINTRESOURCEW(200), ERROR_RESOURCE_NAME_NOT_FOUND},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Cleared for each case so that a code left by the previous one cannot pass for this
        // one's.
        SetLastError(0);
        EXPECT_EQ(nullptr, FindResourceW(GetModuleHandleW(nullptr), c.name, c.type));
        EXPECT_EQ(c.error, GetLastError());
        EXPECT_NE(nullptr, vesku::platform::ErrorMessageText(c.error)) << "every code the layer sets has a text";
    }
}

TEST(ResourceTable, NullResourceIsRefusedByLoadAndSize) {
    SetLastError(0);
    EXPECT_EQ(nullptr, LoadResource(nullptr, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
    // Cleared again because both calls set the same code; otherwise the second check would pass on
    // the first call's error.
    SetLastError(0);
    EXPECT_EQ(0u, SizeofResource(nullptr, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
}

TEST(ResourceTable, NamedModulesAreTheLoadedSystemModulesWithoutResources) {
    SetLastError(0);
    EXPECT_EQ(nullptr, GetModuleHandleW(u"no-such-module.dll"));
    EXPECT_EQ(static_cast<DWORD>(ERROR_MOD_NOT_FOUND), GetLastError());

    HMODULE kernel = LoadLibraryA("kernel32.dll");
    ASSERT_NE(nullptr, kernel);
    // The handle is the same although the name is spelled in another case than at loading.
    EXPECT_EQ(kernel, GetModuleHandleW(u"KERNEL32.dll"));
    EXPECT_NE(GetModuleHandleW(nullptr), kernel);
    SetLastError(0);
    // The executable does hold this type and name, so a null here also shows that a lookup in a
    // named module does not fall back to it.
    EXPECT_EQ(nullptr, FindResourceW(kernel, MAKEINTRESOURCEW(100), u"RT_RCDATA"));
    EXPECT_EQ(ERROR_RESOURCE_TYPE_NOT_FOUND, GetLastError());
    FreeLibrary(kernel);
}

TEST(ResourceTable, FixtureModuleKeepsItsOwnTable) {
    static const char kFixture[] = "fixture module bytes";
    // The size leaves out the literal's terminator: sizeof is 21, the resource 20 bytes.
    const vesku::platform::ResourceEntry entries[] = {
        {u"RT_RCDATA", 0, nullptr, 100, kFixture, sizeof kFixture - 1},
    };
    HMODULE fixture = vesku::platform::NewResourceModule();
    ASSERT_NE(nullptr, fixture);
    ASSERT_NE(GetModuleHandleW(nullptr), fixture);
    // Compares against a second fresh handle, as two fixtures must never share a table.
    EXPECT_NE(fixture, vesku::platform::NewResourceModule());

    SetLastError(0);
    EXPECT_EQ(nullptr, FindResourceW(fixture, MAKEINTRESOURCEW(100), u"RT_RCDATA"));
    EXPECT_EQ(ERROR_RESOURCE_TYPE_NOT_FOUND, GetLastError()) << "a module without a table has no types";

    vesku::platform::RegisterResources(fixture, entries);
    HRSRC found = FindResourceW(fixture, MAKEINTRESOURCEW(100), u"rt_rcdata");
    ASSERT_NE(nullptr, found);
    EXPECT_EQ("fixture module bytes", Bytes(fixture, found));
    // Both modules hold type u"RT_RCDATA" with name 100, so only the module handle separates the
    // two entries.
    EXPECT_NE(found, FindResourceW(nullptr, MAKEINTRESOURCEW(100), u"RT_RCDATA")) << "the executable keeps its own";

    vesku::platform::UnregisterResources(fixture);
    EXPECT_EQ(nullptr, FindResourceW(fixture, MAKEINTRESOURCEW(100), u"RT_RCDATA"));
}

}  // namespace

namespace {

// A string block as the resource compiler lays it out: 16 entries of {length, units}.
std::vector<uint16_t> StringBlock(const std::vector<std::u16string>& texts) {
    std::vector<uint16_t> block;
    // Always writes 16 entries, filling up with zero lengths. Four texts of 0, 5, 0 and 6 units
    // give 16 length words and 11 text units, 54 bytes in all.
    for (size_t i = 0; i < 16; ++i) {
        const std::u16string text = i < texts.size() ? texts[i] : u"";
        block.push_back(static_cast<uint16_t>(text.size()));
        block.insert(block.end(), text.begin(), text.end());
    }
    return block;
}

}  // namespace

TEST(ResourceTable, LoadStringFindsTheStringOfItsBlockAndCutsToTheBuffer) {
    // Block 2 holds ids 16-31: id 17 is "Hello", id 18 empty, id 19 "World!".
    static const std::vector<uint16_t> block = StringBlock({u"", u"Hello", u"", u"World!"});
    // A block that claims more text than it holds.
    static const uint16_t cut[] = {0, 40, u'x'};
    // The type number 6 is RT_STRING, and the names 2 and 3 are block numbers. Sizes are in bytes,
    // hence twice the number of units.
    const vesku::platform::ResourceEntry entries[] = {
        {nullptr, 6, nullptr, 2, block.data(), static_cast<DWORD>(block.size() * 2)},
        {nullptr, 6, nullptr, 3, cut, sizeof cut},
    };
    HMODULE fixture = vesku::platform::NewResourceModule();
    vesku::platform::RegisterResources(fixture, entries);

    WCHAR buffer[8];
    // Id 17 gives block (17 >> 4) + 1 = 2 and index 17 & 15 = 1.
    EXPECT_EQ(5, LoadStringW(fixture, 17, buffer, 8));
    EXPECT_EQ(std::u16string(u"Hello"), buffer);
    // Four units of room leave three for text, min(6, 4 - 1), and one for the terminator.
    EXPECT_EQ(3, LoadStringW(fixture, 19, buffer, 4));
    EXPECT_EQ(std::u16string(u"Wor"), buffer);
    const WCHAR* direct = nullptr;
    // With size 0 the buffer argument is the address of a pointer, so `direct` ends up pointing
    // into the block itself.
    EXPECT_EQ(6, LoadStringW(fixture, 19, reinterpret_cast<LPWSTR>(&direct), 0));
    // The length must be given, because the text is followed directly by the next entry's length
    // word and not by a NUL.
    EXPECT_EQ(u"World!", std::u16string(direct, 6));

    // Ids 18 and 16 are entries of length 0. Id 33 is the second entry of the cut block, which
    // claims 80 bytes where 2 remain. Id 1 needs block 1, which is not registered, and the
    // executable has no RT_STRING type at all.
    struct Miss {
        HMODULE module;
        UINT id;
    } misses[] = {{fixture, 18}, {fixture, 16}, {fixture, 33}, {fixture, 1}, {GetModuleHandleW(nullptr), 101}};
    for (const Miss& miss : misses) {
        // A visible marker, so the check below proves that LoadStringW itself emptied the buffer.
        buffer[0] = u'?';
        EXPECT_EQ(0, LoadStringW(miss.module, miss.id, buffer, 8)) << miss.id;
        EXPECT_EQ(0, buffer[0]) << miss.id;
    }
    EXPECT_EQ(0, LoadStringW(fixture, 17, nullptr, 8));
    vesku::platform::UnregisterResources(fixture);
}
