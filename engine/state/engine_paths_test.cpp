/*
 * Checks the path and name rules against tables of inputs and expected results, then the
 * attribute-reading tests against real files in a temporary folder. W turns literals into engine
 * text and Text turns results back into UTF-8, so a failure prints something readable. Where a
 * table holds a null expectation the call must return false, and the output is filled with
 * "unchanged" beforehand so that a stray write shows up. The hex test covers the byte values in
 * both directions.
 */
#include "engine/state/engine_paths.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/temp_dir.h"
#include "tests/support/wide_text.h"

namespace {

using vesku::test::Narrow;
using vesku::test::Wide;

// Passes the size explicitly so that a NUL inside the text survives; the "a\0b" cases below depend
// on it.
TJUXStringW W(const std::u16string& s) { return TJUXStringW(s.c_str(), static_cast<int64_t>(s.size())); }
TJUXStringW W(const std::string& utf8) { return W(Wide(utf8)); }
TJUXStringW W(const char* utf8) { return W(Wide(utf8)); }
// Built from pointer and length for the same reason: text after an inner NUL still counts in the
// comparison.
std::string Text(const TJUXStringW& s) { return Narrow(std::u16string_view(s.CStr(), s.GetLength())); }

// 2012-03-04 05:06:07.089 UTC as a file time.
constexpr uint64_t kConflictTime = 129753111670890000ull;

TEST(EnginePathsTest, JoinPath) {
    struct Case {
        const char* base;
        const char* name;
        const char* expected;
    };
    // The rows pin down that one slash is dropped on each side and no more: "a//" and "b" give
    // "a//b", and "/a" and "//b" give "/a//b". An empty base leaves a relative result, "b" from
    // "/b".
    const Case cases[] = {
        {"/a/", "/b", "/a/b"}, {"", "/b", "b"},      {"/a", "", "/a"}, {"/a", "b/c", "/a/b/c"}, {"/", "b", "/b"},
        {"/", "", "/"},        {"a//", "b", "a//b"}, {"", "", ""},     {"/a/", "", "/a"},       {"/a", "//b", "/a//b"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Text(JoinPath(W(c.base), W(c.name))), c.expected) << c.base << " + " << c.name;
    }
}

TEST(EnginePathsTest, GetFileNameAndParent) {
    struct Case {
        const char* path;
        const char* name;    // null: false
        const char* parent;  // null: false
    };
    // The two functions fail on different inputs: "a" has a name but no parent, while "/" and the
    // empty path have neither.
    const Case cases[] = {
        {"/a/b/", "b", "/a"}, {"/a/b", "b", "/a"}, {"/a", "a", "/"},       {"/", nullptr, nullptr},
        {"a", "a", nullptr},  {"a/b", "b", "a"},   {"", nullptr, nullptr},
    };
    for (const Case& c : cases) {
        TJUXStringW name(u"unchanged");
        EXPECT_EQ(GetFileName(W(c.path), name), c.name != nullptr) << c.path;
        EXPECT_EQ(Text(name), c.name != nullptr ? c.name : "unchanged") << c.path;
        TJUXStringW parent(u"unchanged");
        EXPECT_EQ(GetParentPath(W(c.path), parent), c.parent != nullptr) << c.path;
        EXPECT_EQ(Text(parent), c.parent != nullptr ? c.parent : "unchanged") << c.path;
    }
}

TEST(EnginePathsTest, SplitExtension) {
    struct Case {
        const char* path;
        const char* stem;
        const char* extension;
    };
    // "d/x.tar.gz" splits at its last dot only, and "a.b/c" has no extension because its dot
    // belongs to the folder.
    const Case cases[] = {
        {".profile", "", ".profile"}, {"d/x.tar.gz", "d/x.tar", ".gz"},
        {"a.b/c", "a.b/c", ""},       {"/s/report.docx", "/s/report", ".docx"},
        {"noext", "noext", ""},
    };
    for (const Case& c : cases) {
        TJUXStringW stem;
        TJUXStringW extension;
        SplitExtension(W(c.path), stem, extension);
        EXPECT_EQ(Text(stem), c.stem) << c.path;
        EXPECT_EQ(Text(extension), c.extension) << c.path;
    }
}

TEST(EnginePathsTest, RelativePathStopsAtTheBoundary) {
    struct Case {
        const char* path;
        const char* base;
        const char* relative;  // null: false
    };
    // "/s2/x" shares the letters of "/s" but not a component boundary. "s/x" fails against "/"
    // because it is not absolute, and "/s" fails against "/s/a" because it is shorter than the
    // base.
    const Case cases[] = {
        {"/s/a/b", "/s", "a/b"},
        {"/s", "/s", ""},
        {"/s2/x", "/s", nullptr},
        // The share's root is matched exactly: on this system /home/ann/work is another folder than
        // /home/ann/Work, so nothing in it belongs to that share. Names below the root keep their case.
        {"/S/A", "/s", nullptr},
        {"/home/ann/work/a.txt", "/home/ann/Work", nullptr},
        {"/home/ann/Work", "/home/ann/work", nullptr},
        {"/home/ann/Work/Docs/A.TXT", "/home/ann/Work", "Docs/A.TXT"},
        {"/s/a", "/s/", "a"},
        {"/\u00c9t\u00e9/a", "/\u00e9T\u00c9", nullptr},
        {"/\u00c9t\u00e9/a", "/\u00c9t\u00e9", "a"},
        {"/x", "/", "x"},
        {"/s", "/s/a", nullptr},
        {"s/x", "/", nullptr},
        {"/", "/", ""},
    };
    for (const Case& c : cases) {
        TJUXStringW relative(u"unchanged");
        EXPECT_EQ(GetRelativePath(W(c.path), W(c.base), relative), c.relative != nullptr) << c.path << " in " << c.base;
        EXPECT_EQ(Text(relative), c.relative != nullptr ? c.relative : "unchanged") << c.path << " in " << c.base;
    }
}

TEST(EnginePathsTest, PathFormsKeepTheTextAndRootIsSlashOnly) {
    // The backslash must come through both conversions untouched, since it is an ordinary name
    // character here.
    EXPECT_EQ(Text(ToWindowsPath(W("/a/b\\c"), true)), "/a/b\\c");
    EXPECT_EQ(Text(ToEnginePath(W("/a\\b"))), "/a\\b");
    EXPECT_TRUE(ToEnginePath(W("")).IsEmpty());
    EXPECT_TRUE(ToWindowsPath(W(""), false).IsEmpty());
    EXPECT_TRUE(IsRootPath(W("/")));
    EXPECT_FALSE(IsRootPath(W("/a")));
    // The empty path holds no slash, so it is not the root, although it too trims to length 0.
    EXPECT_FALSE(IsRootPath(W("")));
    EXPECT_FALSE(IsRootPath(W("C:/")));
    EXPECT_TRUE(StartsWith(W("/a"), W("/ab")));
    EXPECT_FALSE(StartsWith(W("/A"), W("/ab")));
    EXPECT_FALSE(StartsWith(W("/abc"), W("/ab")));
}

TEST(EnginePathsTest, TemporaryNames) {
    TJUXStringW text;
    ASSERT_TRUE(MakeTempFileName(W("/s/doc.txt"), text));
    EXPECT_EQ(Text(text), "/s/.$$$_JUX_doc.txt.TMP_");
    EXPECT_EQ(Text(ToSecondaryTempName(text)), "/s/.$$$_JUX-doc.txt.TMP_");

    // The previous content "7" ends up behind the suffix, and the "./" in front of the target is
    // dropped.
    TJUXStringW suffixed = W("7");
    ASSERT_TRUE(MakeTempFileName(W("./doc.txt"), suffixed));
    EXPECT_EQ(Text(suffixed), ".$$$_JUX_doc.txt.TMP_7");

    // A refused call must leave the caller's text as it was.
    TJUXStringW unchanged = W("x");
    EXPECT_FALSE(MakeTempFileName(W(""), unchanged));
    EXPECT_EQ(Text(unchanged), "x");
}

TEST(EnginePathsTest, TemporaryNameFitsTheFileSystem) {
    TJUXStringW text;
    // Markers and name would need 9 + 250 + 5 = 264 bytes, so the name is cut to 241 and the
    // result is exactly 255.
    ASSERT_TRUE(MakeTempFileName(W("/s/" + std::string(250, 'a')), text));
    TJUXStringW name;
    ASSERT_TRUE(GetFileName(text, name));
    EXPECT_EQ(Text(name).size(), 255u);
    EXPECT_EQ(Text(name), ".$$$_JUX_" + std::string(241, 'a') + ".TMP_");

    // Two-byte characters: the cut never splits one, so the name stays valid UTF-8 under the limit.
    std::string wide;
    // 125 characters of 2 bytes make 250. Of the 241 bytes left, 120 characters use 240 and the
    // next would need 242, so the name ends at 9 + 240 + 5 = 254 bytes.
    for (int i = 0; i < 125; ++i) wide += "\u00e9";
    TJUXStringW text2;
    ASSERT_TRUE(MakeTempFileName(W("/s/" + wide), text2));
    ASSERT_TRUE(GetFileName(text2, name));
    std::string utf8 = Text(name);
    EXPECT_EQ(utf8.size(), 254u);
    EXPECT_EQ(utf8, ".$$$_JUX_" + wide.substr(0, 240) + ".TMP_");
}

TEST(EnginePathsTest, ConflictName) {
    // The counter follows the closing bracket directly, and the .089 seconds of the time are
    // dropped, not rounded.
    EXPECT_EQ(Text(MakeConflictName(W("/s/report.docx"), 2, kConflictTime)),
              "/s/report (conflict at 2012-03-04_05-06-07)2.docx");
    EXPECT_EQ(Text(MakeConflictName(W("/s/notes"), 0, kConflictTime)), "/s/notes (conflict at 2012-03-04_05-06-07)");
    // The resulting name has 250 + 34 + 4 = 288 bytes, more than kMaxNameBytes, and must still
    // come back whole.
    std::string longName(250, 'b');
    EXPECT_EQ(Text(MakeConflictName(W("/s/" + longName + ".txt"), 0, kConflictTime)),
              "/s/" + longName + " (conflict at 2012-03-04_05-06-07).txt");
}

TEST(EnginePathsTest, ValidFileNames) {
    struct Case {
        std::u16string name;
        bool valid;
    };
    // 127 characters of 2 bytes are 254 bytes, so one more such character makes 256 and one 'a'
    // makes 255, the two sides of the limit.
    std::u16string twoByte127(127, u'\u00e9');
    const Case cases[] = {
        {u"con.txt", false},
        {u"LPT1", false},
        {u"clock$", false},
        {u"Nul.tar", false},
        {u"com0", false},
        {u"a:b", false},
        {u".hidden", false},
        {u"console", true},
        {u"com10", true},
        {u"con.tar.gz", true},
        {u"", true},
        {u"a*b", false},
        {u"a\u0001b", false},
        {u"a\u001fb", false},
        {u"a\rb", false},
        {u"a\\b", false},
        {u"a|b", false},
        {u"ends.", false},
        {u"ends ", false},
        {u"mid. dle", true},
        {twoByte127 + u'\u00e9', false},  // 256 bytes
        {twoByte127 + u'a', true},        // 255 bytes
        {std::u16string(255, u'a'), true},
        {std::u16string(256, u'a'), false},
        {std::u16string(u"a") + char16_t(0xD800) + u"b", false},  // no UTF-8 form
        {u"\U0001F600.txt", true},
        {std::u16string(u"a\0b", 3), false},
    };
    for (const Case& c : cases) {
        // The name is shortened for the message, so its full length is printed beside it to tell
        // the long cases apart.
        EXPECT_EQ(IsValidFileName(W(c.name)), c.valid) << Narrow(c.name.substr(0, 20)) << " (" << c.name.size() << ")";
    }
}

TEST(EnginePathsTest, ConfinedRelativePaths) {
    struct Case {
        std::u16string path;
        bool confined;
    };
    // "a/../../x" is refused at its first "..", without working out where the path would lead.
    // "a//b" and "a/" fail on an empty component, which IsValidFileName alone would accept.
    const Case cases[] = {
        {u"", true},
        {u"a", true},
        {u"a/b.txt", true},
        {u"../x", false},
        {u"/etc/x", false},
        {u"a/../../x", false},
        {u"a//b", false},
        {u"a/./b", false},
        {u"a/", false},
        {u".", false},
        {u"a/con", false},
        {u"a/b:c", false},
        {std::u16string(u"a\0b", 3), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IsConfinedRelativePath(W(c.path)), c.confined) << Narrow(c.path);
    }
}

TEST(EnginePathsTest, HexConversions) {
    TJUXByteBuffer bytes;
    // Both cases of digit are accepted in one text: "0a" gives 0A and "Ff" gives FF.
    EXPECT_EQ(HexToBytes(bytes, u"0aFf", -1), 2);
    ASSERT_EQ(bytes.GetLength(), 2);
    EXPECT_EQ(bytes[0], 0x0A);
    EXPECT_EQ(bytes[1], 0xFF);
    // The third digit has no partner and is dropped.
    EXPECT_EQ(HexToBytes(bytes, u"abc", -1), 1);
    EXPECT_EQ(bytes[0], 0xAB);
    // The limit counts characters, not bytes: 4 of the 6 give 2 bytes.
    EXPECT_EQ(HexToBytes(bytes, u"abcdef", 4), 2);
    EXPECT_EQ(HexToBytes(bytes, u"zz", -1), 1);
    EXPECT_EQ(bytes[0], 0);
    // The buffer still holds a byte from the call before, so this also shows that it is emptied.
    EXPECT_EQ(HexToBytes(bytes, nullptr, -1), 0);
    EXPECT_EQ(bytes.GetLength(), 0);

    // Each byte value once, so both digits of a pair take all sixteen values on the way to text
    // and back.
    BYTE all[256];
    for (int i = 0; i < 256; ++i) all[i] = static_cast<BYTE>(i);
    TJUXStringW text;
    EXPECT_EQ(BytesToText(all, 256, text), 512);
    EXPECT_EQ(Text(text).substr(0, 8), "00010203");
    // 256 bytes give 512 characters, so the last four bytes start at 504.
    EXPECT_EQ(Text(text).substr(504), "FCFDFEFF");
    ASSERT_EQ(HexToBytes(bytes, text.CStr(), -1), 256);
    EXPECT_EQ(std::memcmp(bytes.GetData(), all, 256), 0);
    EXPECT_EQ(BytesToText(nullptr, 0, text), 0);
    EXPECT_TRUE(text.IsEmpty());
}

// Each test gets its own temporary folder, and names are given relative to it.
class EnginePathsDiskTest : public ::testing::Test {
protected:
    // The folder must exist already, because opening the stream does not create it.
    void Touch(const std::string& name) { std::ofstream(dir / name) << "x"; }
    TJUXStringW P(const std::string& name) { return W((dir / name).string()); }
    vesku::test::TempDir dir;
};

TEST_F(EnginePathsDiskTest, SyncableItems) {
    std::filesystem::create_directories(dir / "share/sub");
    std::filesystem::create_directories(dir / "share/.hid");
    Touch("share/sub/a.txt");
    Touch("share/.dot");
    Touch("share/.hid/in.txt");
    std::filesystem::create_symlink(dir / "share/sub/a.txt", dir / "share/link");

    EXPECT_TRUE(IsEntrySyncable(P("share/sub/a.txt"), W("a.txt"), true));
    // The link is refused as an item although its target passes in the line above. Without the
    // attribute test it passes, because its name is valid.
    EXPECT_FALSE(IsEntrySyncable(P("share/link"), W("link"), true));
    EXPECT_TRUE(IsEntrySyncable(P("share/link"), W("link"), false));
    EXPECT_FALSE(IsEntrySyncable(P("share/missing"), W("missing"), true));
    // The file exists under another name; the name argument alone decides here.
    EXPECT_FALSE(IsEntrySyncable(P("share/sub/a.txt"), W("a:txt"), false));

    EXPECT_FALSE(IsFileSyncable(P("share/.dot")));
    TJUXStringW root = P("share");
    EXPECT_TRUE(ArePathComponentsSyncable(P("share/sub/a.txt"), root));
    // Nothing on this path below the share exists: "x" passes by name and "new:name" is then
    // refused for its colon.
    EXPECT_TRUE(ArePathComponentsSyncable(P("share/sub/new:name/x"), root) == false);
    // "in.txt" is acceptable itself; the folder above it makes the path fail.
    EXPECT_FALSE(ArePathComponentsSyncable(P("share/.hid/in.txt"), root));
    // Items that do not exist are judged by their names, so the walk goes on up to the share and
    // succeeds.
    EXPECT_TRUE(ArePathComponentsSyncable(P("share/missing/deeper"), root));
    // The root equals itself before anything is read, so the place of the temporary folder has no
    // effect on these results.
    EXPECT_TRUE(ArePathComponentsSyncable(root, root));
}

}  // namespace
