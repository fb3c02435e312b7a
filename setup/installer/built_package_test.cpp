// The package the vesku executable embeds: xz reads it as LZMA-alone, and it unpacks to the payload
// programs exactly as they were built.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "setup/installer/package_unpacker.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wide_text.h"

#ifdef VESKU_BUILT_PACKAGE

namespace {

namespace fs = std::filesystem;
using vesku::test::ReadText;

// Returns an empty string when the pipe can't be opened or xz exits with an error, so partial
// output never passes for a decoded archive.
std::string Decoded(const std::string& path) {
    std::string out;
    FILE* pipe = popen(("xz --format=lzma -dc '" + path + "'").c_str(), "r");
    if (pipe == nullptr) return out;
    char buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    return pclose(pipe) == 0 ? out : std::string();
}

TEST(BuiltPackage, UnpacksToThePayloadProgramsAsBuilt) {
    std::string stream = ReadText(VESKU_BUILT_PACKAGE);
    // An LZMA-alone header takes 13 bytes, so a longer stream has data behind it.
    ASSERT_GT(stream.size(), 13u);
    // Decoding with xz as well gives a reference that does not depend on the unpacker under test.
    std::string archive = Decoded(VESKU_BUILT_PACKAGE);
    ASSERT_GT(archive.size(), 32u) << "xz decodes the resource";
    // The count follows the 20-byte digest, lowest byte first. The explicit length keeps the zero
    // bytes in the string.
    EXPECT_EQ(std::string("\x04\0\0\0", 4), archive.substr(20, 4)) << "four entries";

    vesku::test::TempDir dir;
    PackageUnpacker reader;
    ASSERT_TRUE(reader.Prepare(vesku::test::Wide(dir.path()).c_str(), false, true));
    EXPECT_EQ(0u, PackageReadHeader(&reader, reinterpret_cast<const BYTE*>(stream.data()), stream.size()));
    reader.ReleaseDecoder();
    BYTE digest[20];
    ASSERT_TRUE(reader.FinishPackageDigest(digest));
    // The unpacker's own digest must equal the one stored in the archive.
    EXPECT_EQ(0, memcmp(digest, archive.data(), 20)) << "the digest xz's archive starts with";
    EXPECT_EQ(0u, reader.Mismatches());
    EXPECT_EQ(ReadText(VESKU_EXT_PROGRAM), ReadText(dir / "veskuext.dll"));
    EXPECT_EQ(ReadText(VESKU_CLEANUP_PROGRAM), ReadText(dir / "uninstall.dll"));
    EXPECT_EQ(ReadText(VESKU_PROXY_EVAL_PROGRAM), ReadText(dir / "vesku-proxy-eval"));
    // Comparing contents says nothing about the mode, so the owner's execute bit is checked
    // separately.
    EXPECT_EQ(fs::perms::owner_exec, fs::status(dir / "vesku-proxy-eval").permissions() & fs::perms::owner_exec);
    EXPECT_EQ(ReadText(VESKU_PACKAGE_ICON), ReadText(dir / "icons/vesku-0.png"));
}

}  // namespace

#endif
