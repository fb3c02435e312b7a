/*
 * Checks the package writer by comparing its output with independently built bytes. One test
 * assembles the expected archive by hand, digests included; the other compresses an archive,
 * writes it to a temporary folder and has the xz program decode it. The second thus needs xz on
 * the path.
 */
#include "tools/package_packer.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstdio>
#include <string>

#include "tests/support/temp_dir.h"

namespace {

using vesku::tools::PackageFile;

std::string Sha1(const std::string& bytes) {
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

TEST(PackagePacker, TheArchiveHoldsEachEntryWithItsDigestUnderThePackageDigest) {
    std::string archive = vesku::tools::BuildPackageArchive({{u"a\\b", "xyz"}, {u"c", ""}});
    std::string info("\x02\0\0\0\x03\0\0\0\0\0\0\0", 12);
    // Explicit lengths keep the zero bytes. The data size 3 is little-endian, but the name's byte
    // count is big-endian: three UTF-16 units make 6, stored as 00 06.
    std::string first = std::string("\x03\0\0\0\0\x06", 6) + std::string("a\0\\\0b\0", 6) + "xyz" + Sha1("xyz");
    std::string second = std::string("\0\0\0\0\0\x02", 6) + std::string("c\0", 2) + Sha1("");
    EXPECT_EQ(Sha1(info + first + second) + info + first + second, archive);
}

TEST(PackagePacker, TheStreamIsLzmaAloneThatXzDecodesToTheArchive) {
    std::string archive =
        vesku::tools::BuildPackageArchive({{u"veskuext.dll", std::string(100000, 'e')}, {u"uninstall.dll", "cleanup"}});
    std::string stream, error;
    ASSERT_TRUE(vesku::tools::CompressPackage(archive, &stream, &error)) << error;
    ASSERT_GT(stream.size(), 13u);
    EXPECT_EQ('\x5D', stream[0]) << "lc 3, lp 0, pb 2";
    // The dictionary size is little-endian: 00 00 00 01 reads as 0x01000000, which is 16 MiB.
    EXPECT_EQ(std::string("\0\0\0\x01", 4), stream.substr(1, 4)) << "16 MiB dictionary";
    vesku::test::TempDir dir;
    std::FILE* out = std::fopen((dir / "package.lzma").c_str(), "wb");
    ASSERT_NE(nullptr, out);
    std::fwrite(stream.data(), 1, stream.size(), out);
    std::fclose(out);
    std::FILE* xz = popen(("xz --format=lzma -dc '" + (dir / "package.lzma").string() + "'").c_str(), "r");
    ASSERT_NE(nullptr, xz);
    std::string decoded;
    char buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, xz)) > 0) decoded.append(buffer, n);
    // A zero status means that xz took the stream as complete.
    EXPECT_EQ(0, pclose(xz));
    EXPECT_EQ(archive, decoded);
}

}  // namespace
