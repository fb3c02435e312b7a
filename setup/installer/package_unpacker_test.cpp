/*
 * Tests the package reader end to end: archives are built and compressed with the packer tool,
 * sometimes altered in between, then unpacked into a scratch folder. Unpack drives the reader and
 * copies its counters, names and digest verdict into a plain result, which the tests compare with
 * the tree on disk. The cases cover piecewise input, altered and cut packages, refused names,
 * length limits, links and existing files.
 */
#include "setup/installer/package_unpacker.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"
#include "tests/support/wide_text.h"
#include "tools/package_packer.h"

namespace fs = std::filesystem;
using vesku::test::Narrow;
using vesku::test::ReadText;
using vesku::test::TempDir;
using vesku::test::Wide;
using vesku::tools::PackageFile;

namespace {

std::string Compress(const std::string& archive) {
    std::string out, error;
    EXPECT_TRUE(vesku::tools::CompressPackage(archive, &out, &error)) << error;
    return out;
}

std::string Pack(const std::vector<PackageFile>& files) { return Compress(vesku::tools::BuildPackageArchive(files)); }

// The second file has 300003 bytes, more than the 262144-byte output buffer, so its data reaches
// Feed in several stretches. The others cover a script, which must become executable, and an entry
// without data.
const std::vector<PackageFile> kThreeFiles = {
    {u"veskuext.dll", "#!/bin/sh\necho endpoint\n"},
    {u"sub\\deeper\\notes.txt", std::string(300000, 'n') + "end"},
    {u"empty.bin", ""},
};

// Holds what a test needs after the reader itself is gone.
struct Unpacked {
    uint32_t result = 0;
    uint32_t entries = 0;
    uint32_t mismatches = 0;
    bool digestMatches = false;
    std::vector<std::u16string> names;
};

// Drives the reader as the decompression step does, feeding the stream in pieces of `piece` bytes.
Unpacked Unpack(const std::string& stream, const fs::path& target, bool listing, size_t piece = 0) {
    PackageUnpacker reader;
    EXPECT_TRUE(reader.Prepare(Wide(target).c_str(), listing, true));
    Unpacked r;
    const BYTE* data = reinterpret_cast<const BYTE*>(stream.data());
    // A piece of 0 stands for the whole stream in one call.
    if (piece == 0) piece = stream.size();
    // Stops at the first error, so the result is that of the call that failed.
    for (size_t at = 0; at < stream.size() && r.result == 0; at += piece) {
        r.result = PackageReadHeader(&reader, data + at, std::min(piece, stream.size() - at));
    }
    // The decoder can go first, since the digest and the counters belong to the archive layer and
    // outlive it.
    reader.ReleaseDecoder();
    BYTE digest[20];
    r.digestMatches = reader.FinishPackageDigest(digest) && memcmp(digest, reader.StoredPackageDigest(), 20) == 0;
    r.entries = reader.EntriesBegun();
    r.mismatches = reader.Mismatches();
    r.names = reader.Names();
    return r;
}

// Sorted because directory iteration has no fixed order; a missing root gives an empty list.
std::vector<std::string> Tree(const fs::path& root) {
    std::vector<std::string> items;
    if (!fs::exists(root)) return items;
    for (const auto& e : fs::recursive_directory_iterator(root)) items.push_back(fs::relative(e.path(), root).string());
    std::sort(items.begin(), items.end());
    return items;
}

// Keeps the permission bits without the file type; a file that cannot be examined gives 0, which
// no expected mode equals under a usual umask.
mode_t ModeOf(const fs::path& p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

TEST(PackageUnpacker, WholeAndByteByByteFeedingWriteTheSameFilesWithTheirFoldersAndModes) {
    std::string stream = Pack(kThreeFiles);
    // Pieces of one byte split every header, name and digest across calls, so each state has to
    // resume where it stopped.
    for (size_t piece : {size_t{0}, size_t{1}}) {
        TempDir dir;
        Unpacked r = Unpack(stream, dir.path(), false, piece);
        EXPECT_EQ(0u, r.result) << piece;
        EXPECT_EQ(3u, r.entries);
        EXPECT_EQ(0u, r.mismatches);
        EXPECT_TRUE(r.digestMatches);
        EXPECT_EQ((std::vector<std::string>{"empty.bin", "sub", "sub/deeper", "sub/deeper/notes.txt", "veskuext.dll"}),
                  Tree(dir.path()));
        EXPECT_EQ(kThreeFiles[0].data, ReadText(dir / "veskuext.dll"));
        EXPECT_EQ(kThreeFiles[1].data, ReadText(dir / "sub/deeper/notes.txt"));
        EXPECT_EQ(0u, fs::file_size(dir / "empty.bin"));
        // The umask can be read only by setting it, so the second call puts it back. With a mask
        // of 077 the expected modes become 0700 and 0600.
        mode_t mask = umask(0);
        umask(mask);
        EXPECT_EQ(0755u & ~mask, ModeOf(dir / "veskuext.dll")) << "a script is a program";
        EXPECT_EQ(0644u & ~mask, ModeOf(dir / "sub/deeper/notes.txt"));
    }
}

TEST(PackageUnpacker, AlteredDataUnpacksEveryFileCountsOneMismatchAndFailsThePackageDigest) {
    std::string archive = vesku::tools::BuildPackageArchive(kThreeFiles);
    size_t at = archive.find("echo endpoint");
    ASSERT_NE(std::string::npos, at);
    // Changed before compression and without changing the length, so the LZMA stream stays valid
    // and the sizes still fit; the digests alone can tell.
    archive[at] = 'E';
    TempDir dir;
    Unpacked r = Unpack(Compress(archive), dir.path(), false);
    EXPECT_EQ(0u, r.result);
    EXPECT_EQ(3u, r.entries);
    EXPECT_EQ(1u, r.mismatches);
    EXPECT_FALSE(r.digestMatches);
    EXPECT_EQ("#!/bin/sh\nEcho endpoint\n", ReadText(dir / "veskuext.dll")) << "written as it arrived";
    EXPECT_TRUE(fs::exists(dir / "empty.bin"));
}

TEST(PackageUnpacker, ListingModeCollectsTheNamesAndTouchesNothing) {
    std::string archive = vesku::tools::BuildPackageArchive(kThreeFiles);
    archive[archive.find("echo")] = 'X';  // a mismatch is not counted while listing
    TempDir dir;
    Unpacked r = Unpack(Compress(archive), dir.path(), true);
    EXPECT_EQ(0u, r.result);
    EXPECT_EQ(0u, r.mismatches);
    EXPECT_EQ((std::vector<std::u16string>{u"veskuext.dll", u"sub/deeper/notes.txt", u"empty.bin"}), r.names);
    EXPECT_TRUE(Tree(dir.path()).empty());
}

TEST(PackageUnpacker, ACutStreamIsFoundByThePackageDigestOnly) {
    std::string stream = Pack(kThreeFiles);
    TempDir dir;
    // Half a stream decodes without an error and merely stops early, so the result stays 0.
    Unpacked r = Unpack(stream.substr(0, stream.size() / 2), dir.path(), false);
    EXPECT_EQ(0u, r.result);
    EXPECT_FALSE(r.digestMatches);
}

TEST(PackageUnpacker, AStreamThatIsNoLzmaGivesADecodingError) {
    TempDir dir;
    // The first header byte encodes the LZMA properties and may be at most 224, so 0xFF is refused
    // when the decoder is made.
    std::string junk(64, '\xFF');
    EXPECT_EQ(kPackageDecodingError, Unpack(junk, dir.path(), false).result);
    std::string stream = Pack(kThreeFiles);
    stream[20] ^= 0x55;  // inside the compressed data
    stream[21] ^= 0x55;
    Unpacked r = Unpack(stream, dir.path(), false);
    // Changed compressed data may break the decoder or decode to other bytes; in the second case
    // the package digest has to differ.
    EXPECT_TRUE(r.result == kPackageDecodingError || !r.digestMatches);
}

TEST(PackageUnpacker, NamesThatLeaveTheTargetOrBreakALimitAreDecodingErrorsWithNothingWritten) {
    struct Case {
        const char* what;
        std::u16string name;
    };
    // The first name is 261 units, 522 bytes, just over the limit of 520.
    std::vector<Case> cases = {
        {"522-byte name", std::u16string(261, u'a')},
        {"parent component", u"..\\x"},
        {"parent deeper", u"sub\\..\\..\\x"},
        {"absolute", u"/etc/x"},
        {"leading separator", u"\\x"},
        {"empty component", u"sub\\\\x"},
        {"dot component", u".\\x"},
        {"NUL inside", std::u16string(u"x\0y", 3)},
        {"full path over 259", u"123456789"},  // target padded below
    };
    for (Case& c : cases) {
        TempDir dir;
        fs::path target = dir / "target";
        if (std::string(c.what) == "full path over 259") {
            // Makes the target exactly 250 units: the scratch path, a slash, and 249 minus the
            // path's length in padding. The scratch path must therefore not be longer than 248.
            std::string padded = "t" + std::string(248 - dir.path().string().size(), 'p');
            target = dir / padded;  // 250 units: with "/123456789" 260, with "/f.txt" 256
            ASSERT_EQ(250u, target.string().size());
        }
        fs::create_directories(target);
        // The bad name sits between two good ones: f.txt must remain, and after.txt must not
        // appear because the reader stops at the damage.
        std::vector<PackageFile> files = {{u"f.txt", "ok"}, {c.name, "evil"}, {u"after.txt", "late"}};
        Unpacked r = Unpack(Pack(files), target, false);
        EXPECT_EQ(kPackageDecodingError, r.result) << c.what;
        // Lists the folder above the target, so a file that climbed out by one level would show up
        // too.
        std::vector<std::string> outside = Tree(dir.path());
        EXPECT_EQ((std::vector<std::string>{target.filename().string(), target.filename().string() + "/f.txt"}),
                  outside)
            << c.what;
        EXPECT_FALSE(fs::exists("/etc/x") && ReadText("/etc/x") == "evil");

        Unpacked listed = Unpack(Pack(files), target, true);
        EXPECT_EQ(kPackageDecodingError, listed.result) << c.what << " while listing";
    }
}

TEST(PackageUnpacker, ALongestNameAndPathWithinTheLimitsAreWritten) {
    TempDir dir;
    fs::path target = dir / "t";
    fs::create_directories(target);
    // What is left of 259 after the target and a slash: a 20-unit target leaves 238. The name is
    // also capped at 255, the usual limit for one file name.
    size_t room = 259 - target.string().size() - 1;
    std::u16string name(std::min<size_t>(room, 255), u'n');
    Unpacked r = Unpack(Pack({{name, "fits"}}), target, false);
    EXPECT_EQ(0u, r.result);
    EXPECT_EQ("fits", ReadText(target / Narrow(name)));
}

TEST(PackageUnpacker, LinksBelowTheTargetAreNeverFollowed) {
    TempDir dir;
    fs::path target = dir / "target";
    fs::path outside = dir / "outside";
    fs::create_directories(target);
    fs::create_directories(outside);
    vesku::test::WriteText(outside / "kept.txt", "mine");
    fs::create_directory_symlink(outside, target / "sub");
    fs::create_symlink(outside / "kept.txt", target / "kept.txt");
    // One link stands in for a folder on the way, the other for the file itself. The result stays
    // 0 because write failures are counted apart from damage, and plain.txt shows that later
    // entries are still unpacked.
    Unpacked r = Unpack(Pack({{u"sub\\x.txt", "evil"}, {u"kept.txt", "evil"}, {u"plain.txt", "fine"}}), target, false);
    EXPECT_EQ(0u, r.result);
    EXPECT_FALSE(fs::exists(outside / "x.txt"));
    EXPECT_EQ("mine", ReadText(outside / "kept.txt"));
    EXPECT_EQ("fine", ReadText(target / "plain.txt"));
}

TEST(PackageUnpacker, ATargetReachedThroughALinkIsUnpackedAtItsRealPlace) {
    TempDir dir;
    fs::create_directories(dir / "real");
    fs::create_directory_symlink(dir / "real", dir / "home");
    // Unlike links below it, a link that is the target itself is resolved, because the reader
    // anchors the target at its real path.
    Unpacked r = Unpack(Pack({{u"a\\b.txt", "data"}}), dir / "home", false);
    EXPECT_EQ(0u, r.result);
    EXPECT_EQ("data", ReadText(dir / "real/a/b.txt"));
}

TEST(PackageUnpacker, ExistingFilesAreTruncatedAndRewritten) {
    TempDir dir;
    // The old file is far longer than the 24 new bytes, so any tail left behind would fail the
    // comparison.
    vesku::test::WriteText(dir / "veskuext.dll", std::string(100000, 'o'));
    Unpacked r = Unpack(Pack(kThreeFiles), dir.path(), false);
    EXPECT_EQ(0u, r.result);
    EXPECT_EQ(kThreeFiles[0].data, ReadText(dir / "veskuext.dll"));
}

}  // namespace
