/*
 * Pins down how a FileState is built, copied, compared and printed. Small helpers build states in
 * share 7 with dbVersion 3, so each test spells out just the path, time, vector and flags it is
 * about. The two comparison tests run tables of cases and ask each question from both sides,
 * because two peers must reach the same verdict whichever one asks. The path test goes through a
 * fake services object, and the last test fixes the exact wording of the log texts.
 */
#include "engine/state/file_state.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/fake_engine_core_services.h"
#include "tests/support/wide_text.h"

namespace {

using vesku::test::Narrow;

// Passes the length along, so a string with a NUL inside is compared whole instead of being cut at
// the NUL.
std::string Text(const TJUXStringW& s) { return Narrow(std::u16string_view(s.CStr(), s.GetLength())); }
VersionVector V(std::initializer_list<VersionVectorEntry> entries) { return VersionVector(entries); }

// 2012-03-04 05:06:07 UTC as a file time.
constexpr uint64_t kTime = 129753111670000000ull;

// The size given is 10 for files and directories alike, but a directory ends up with 0, which the
// text test below relies on. The vector is set afterwards because the constructor takes none.
FileState File(const char16_t* path, uint64_t time, VersionVector vv = {}, bool deleted = false, bool dir = false) {
    FileState s(1, 7, TJUXStringW(path), deleted, dir, 10, 3, time);
    s.versionVector = vv;
    return s;
}

TEST(FileStateTest, ConstructionZeroesDirectorySizeAndCutsTheTime) {
    // Times count 100 ns ticks, so 15000009999 is 1500 seconds plus 9999 ticks, and the extra
    // ticks must go. The size of 100 is dropped for the directory but kept for the file built from
    // the same numbers.
    FileState dir(1, 2, TJUXStringW(u"d"), false, true, 100, 5, 15000009999ull);
    EXPECT_EQ(dir.size, 0u);
    EXPECT_EQ(dir.lastModified, 15000000000ull);
    EXPECT_EQ(dir.transactionId, 0u);
    FileState file(1, 2, TJUXStringW(u"f"), false, false, 100, 5, 15000009999ull);
    EXPECT_EQ(file.size, 100u);
}

TEST(FileStateTest, AssignFromKeepsIdentityAndVector) {
    FileState target = File(u"a", kTime, V({{1, 1}}));
    target.entryId = 11;
    target.transactionId = 12;
    // The source differs in share, path, deleted flag, size, dbVersion and time, so a field that
    // assignFrom forgot to copy would show. The entry id, transaction id and vector differ too,
    // and those must stay as the target had them.
    FileState source(99, 8, TJUXStringW(u"b"), true, false, 5, 6, kTime + 10000000);
    source.transactionId = 77;
    source.versionVector = V({{2, 2}});
    const BYTE hash[] = {0xAB, 0xCD};
    source.setContentHash(hash, 2);
    target.assignFrom(source);
    EXPECT_EQ(target.entryId, 11u);
    EXPECT_EQ(target.transactionId, 12u);
    EXPECT_TRUE(VersionVector::equals(target.versionVector, V({{1, 1}})));
    EXPECT_EQ(target.shareId, 8u);
    EXPECT_EQ(target.dbVersion, 6u);
    EXPECT_EQ(target.size, 5u);
    EXPECT_TRUE(target.deleted);
    EXPECT_EQ(Text(target.path), "b");
    EXPECT_EQ(Text(target.getContentHashText()), "ABCD");
}

TEST(FileStateTest, CopyIsIndependentAndClearEmpties) {
    FileState a = File(u"a", kTime, V({{1, 1}}));
    const BYTE hash[] = {1, 2};
    a.setContentHash(hash, 2);
    FileState b = a;
    // If the copy shared its hash buffer or its vector with the original, these two writes would
    // show up in a as a first byte of 9 and a counter of 2.
    b.contentHash[0] = 9;
    VersionVector::increment(b.versionVector, 1);
    EXPECT_EQ(a.contentHash[0], 1);
    EXPECT_EQ(a.versionVector.counterOf(1), 1u);
    b.clear();
    EXPECT_EQ(b.shareId, 0u);
    EXPECT_TRUE(b.path.IsEmpty());
    EXPECT_TRUE(b.versionVector.empty());
    EXPECT_EQ(b.contentHash.GetLength(), 0);
}

TEST(FileStateTest, HashTextIsUpperCaseHexOrNull) {
    FileState s;
    EXPECT_TRUE(s.getContentHashText().IsEmpty());
    // The zero byte and 0x0a check that each byte gives two digits: dropping leading zeros would
    // turn 000AFF into 0AFF.
    const BYTE hash[] = {0x00, 0x0a, 0xff};
    s.setContentHash(hash, 3);
    EXPECT_EQ(Text(s.getContentHashText()), "000AFF");
}

TEST(FileStateTest, LowCasePathFoldsNonAsciiLettersAndLeavesThePath) {
    // A fold limited to ASCII would leave the accented and Cyrillic capitals as they are. The
    // second check makes sure the folding works on a copy, since the stored path keeps its
    // spelling.
    FileState s = File(u"Dir/\u00c9T\u00c9/\u0414\u043e\u041a.TXT", kTime);
    EXPECT_EQ(Text(s.getLowCasePath()), "dir/\u00e9t\u00e9/\u0434\u043e\u043a.txt");
    EXPECT_EQ(Text(s.path), "Dir/\u00c9T\u00c9/\u0414\u043e\u041a.TXT");
}

TEST(FileStateTest, SameContentIgnoresCaseVectorsAndHashes) {
    FileState a = File(u"\u00c9t\u00e9/A.txt", kTime, V({{1, 1}}));
    FileState b = File(u"\u00e9T\u00c9/a.TXT", kTime, V({{2, 5}}));
    const BYTE hash[] = {1};
    b.setContentHash(hash, 1);
    // The two differ in the case of the path, in the vector and in the hash, and still count as
    // the same content. One byte of size is then enough to part them.
    EXPECT_TRUE(a.isSameContent(b));
    b.size = 11;
    EXPECT_FALSE(a.isSameContent(b));
    FileState dirA = File(u"d", kTime, {}, false, true);
    // The directories are 50000000 ticks, or 5 seconds, apart, which does not matter for
    // directories; a different share does.
    FileState dirB = File(u"D", kTime + 50000000, {}, false, true);
    EXPECT_TRUE(dirA.isSameContent(dirB));
    dirB.shareId = 8;
    EXPECT_FALSE(dirA.isSameContent(dirB));
    FileState deleted = File(u"\u00c9t\u00e9/A.txt", kTime, {}, true);
    EXPECT_FALSE(a.isSameContent(deleted));
}

// The cases show an order of precedence: a directory beats a file, then a live item beats a
// deleted one, whatever the times say. Two deleted files or two directories are the same.
// Otherwise the later time wins, and the vectors are asked when the times are equal.
TEST(FileStateTest, ConflictRuleCases) {
    const uint64_t later = kTime + 10000000;
    struct Case {
        const char* name;
        FileState x;
        FileState y;
        ConflictWinner expected;
    };
    // In the concurrent cases {1: 2} and {1: 1, 2: 1} both add up to 2 and neither dominates, so a
    // plain sum could not decide. The side with the higher counter for entry 1 wins.
    const Case cases[] = {
        {"deleted file against directory", File(u"a", kTime, {}, true), File(u"a", kTime, {}, false, true),
         ConflictWinner::kSecond},
        {"directory against file", File(u"a", kTime, {}, false, true), File(u"a", later), ConflictWinner::kFirst},
        {"live against deleted", File(u"a", kTime), File(u"a", later, {}, true), ConflictWinner::kFirst},
        {"deleted against live", File(u"a", later, {}, true), File(u"a", kTime), ConflictWinner::kSecond},
        {"both deleted", File(u"a", kTime, V({{1, 1}}), true), File(u"a", later, {}, true), ConflictWinner::kSame},
        {"both directories", File(u"a", kTime, {}, false, true), File(u"a", later, {}, false, true),
         ConflictWinner::kSame},
        {"later time wins", File(u"a", kTime), File(u"a", later), ConflictWinner::kSecond},
        {"earlier second loses", File(u"a", later), File(u"a", kTime), ConflictWinner::kFirst},
        {"equal times and vectors", File(u"a", kTime, V({{1, 2}})), File(u"a", kTime, V({{1, 2}})),
         ConflictWinner::kSame},
        {"concurrent, first ahead", File(u"a", kTime, V({{1, 2}})), File(u"a", kTime, V({{1, 1}, {2, 1}})),
         ConflictWinner::kFirst},
        {"concurrent, second ahead", File(u"a", kTime, V({{1, 1}, {2, 1}})), File(u"a", kTime, V({{1, 2}})),
         ConflictWinner::kSecond},
        {"second dominates", File(u"a", kTime, V({{1, 1}})), File(u"a", kTime, V({{1, 2}})), ConflictWinner::kSecond},
        {"first dominates", File(u"a", kTime, V({{1, 3}})), File(u"a", kTime, V({{1, 2}})), ConflictWinner::kFirst},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FileState::compareForConflict(c.x, c.y), c.expected) << c.name;
        // The same decision seen from the other side names the same state as winner.
        ConflictWinner mirrored = FileState::compareForConflict(c.y, c.x);
        // kSame is its own mirror while kFirst and kSecond swap, so a rule that leaned on the
        // order of its arguments would fail here.
        ConflictWinner expectedMirror = c.expected == ConflictWinner::kSame    ? ConflictWinner::kSame
                                        : c.expected == ConflictWinner::kFirst ? ConflictWinner::kSecond
                                                                               : ConflictWinner::kFirst;
        EXPECT_EQ(mirrored, expectedMirror) << c.name;
    }
}

// A result of 1 means the other state is newer, -1 that this one is, and 0 that the vectors are
// equal, even if the times differ.
TEST(FileStateTest, CompareVersionsNeverDependsOnWhoAsks) {
    const uint64_t later = kTime + 10000000;
    struct Case {
        const char* name;
        FileState self;
        FileState other;
        int expected;
    };
    // Dominance comes before time: in "other dominates" the other state is a second older and
    // still wins. Concurrent vectors fall back on directory and time. Two deleted files, which the
    // conflict rule calls the same, still get an order from their vectors, so concurrent states do
    // not end in 0 here.
    const Case cases[] = {
        {"equal vectors", File(u"a", kTime, V({{1, 1}})), File(u"a", later, V({{1, 1}})), 0},
        {"other dominates", File(u"a", later, V({{1, 1}})), File(u"a", kTime, V({{1, 2}})), 1},
        {"this dominates", File(u"a", kTime, V({{1, 2}})), File(u"a", later, V({{1, 1}})), -1},
        {"concurrent, other later", File(u"a", kTime, V({{1, 2}})), File(u"a", later, V({{2, 1}})), 1},
        {"concurrent, this a directory", File(u"a", kTime, V({{1, 2}}), false, true), File(u"a", later, V({{2, 1}})),
         -1},
        {"concurrent, same time", File(u"a", kTime, V({{1, 1}, {2, 1}})), File(u"a", kTime, V({{1, 2}})), 1},
        {"concurrent, both deleted, other ahead", File(u"a", kTime, V({{1, 1}, {2, 1}}), true),
         File(u"a", kTime, V({{1, 2}}), true), 1},
        {"concurrent, both deleted, this ahead", File(u"a", kTime, V({{1, 2}}), true),
         File(u"a", kTime, V({{1, 1}, {2, 1}}), true), -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.self.compareVersions(c.other), c.expected) << c.name;
        EXPECT_EQ(c.other.compareVersions(c.self), -c.expected) << c.name;
    }
}

TEST(FileStateTest, FullPathNeedsAKnownShareAndAConfinedPath) {
    // The fake is not passed to getFullPath, yet it decides the result, so it has to be alive
    // while the paths are built.
    vesku::test::FakeEngineCoreServices services;
    services.SetShare(7, u"/home/ann/Vesku");
    services.SetShare(8, u"/home/ann/Left", 1);
    EXPECT_EQ(Text(File(u"docs/a.txt", kTime).getFullPath()), "/home/ann/Vesku/docs/a.txt");
    // An empty path stands for the share's folder itself, with no slash added at the end.
    EXPECT_EQ(Text(File(u"", kTime).getFullPath()), "/home/ann/Vesku");

    // Some of these would stay inside the share, such as a//b, a/./b and a/, but are refused as
    // well: a path must be in its plain form, not merely resolve to a place inside.
    const char16_t* escaping[] = {u"../x", u"/etc/x", u"a/../../x", u"a//b", u"a/./b", u"a/", u".."};
    for (const char16_t* path : escaping) {
        EXPECT_TRUE(File(path, kTime).getFullPath().IsEmpty()) << Narrow(path);
    }
    // The explicit length of 3 keeps the NUL in the string. Built from the pointer alone it would
    // end at "a", which is a valid path, and the test would prove nothing.
    const char16_t withNul[] = {u'a', 0, u'b'};
    FileState nul = File(u"", kTime);
    nul.path = TJUXStringW(withNul, 3);
    EXPECT_TRUE(nul.getFullPath().IsEmpty());

    FileState unknown = File(u"a.txt", kTime);
    unknown.shareId = 99;
    EXPECT_TRUE(unknown.getFullPath().IsEmpty());
    unknown.shareId = 8;  // known, but not joined here
    EXPECT_TRUE(unknown.getFullPath().IsEmpty());
}

TEST(FileStateTest, ToStringAndComparisonTexts) {
    // 891000 ticks are 89.1 ms, and the text still ends in .000.
    FileState s = File(u"d/a.txt", kTime + 891000, V({{5, 2}}));
    s.transactionId = 4;
    EXPECT_EQ(Text(s.toString(false)), "d/a.txt, lastmod: 2012-03-04 05:06:07.000, size:10, vv: [5: 2]");
    EXPECT_EQ(Text(s.toString(true)),
              "d/a.txt, lastmod: 2012-03-04 05:06:07.000, size:10, vv: [5: 2], db: 3, tr: 4, share:7, hash: UNKNOWN");
    // A time of 0 prints as Unknown instead of as a date, and the deleted mark comes after the
    // name.
    FileState dir = File(u"d", 0, {}, true, true);
    EXPECT_EQ(Text(dir.toString(false)), "<dir> d, [deleted], lastmod: Unknown, size:0, vv: []");

    // Being a copy, the remote state shares the path, time and vector, so time and version read
    // "same" while the differing size prints both numbers.
    FileState remote = s;
    remote.size = 12;
    EXPECT_EQ(Text(s.describeComparison(remote, false)),
              "[local]: d/a.txt, [remote]: d/a.txt, IsDir(l: false, r: false), Deleted(l: false, r: false), "
              "Lastmod(l: 2012-03-04 05:06:07.000, r :same), Size(l: 10, r: 12), Version(l: [5: 2], r: same)");
    // The hash goes on both sides because remote was copied before s had one. The ids in the long
    // form are printed in full even when equal, as in DBv(l: 3, r: 3), whereas an equal hash is
    // shortened to "same".
    const BYTE hash[] = {0xAB};
    s.setContentHash(hash, 1);
    remote.setContentHash(hash, 1);
    remote.transactionId = 9;
    EXPECT_EQ(Text(s.describeComparison(remote, true)),
              "[local]: d/a.txt, [remote]: d/a.txt, IsDir(l: false, r: false), Deleted(l: false, r: false), "
              "Lastmod(l: 2012-03-04 05:06:07.000, r :same), Size(l: 10, r: 12), Version(l: [5: 2], r: same), "
              "DBv(l: 3, r: 3), TrId(l: 4, r: 9), ShareId(l: 7, r: 7), Hash(l: AB, r: same)");
}

}  // namespace
