/*
 * Drives the binary patcher and the download formats against real files in a temporary folder,
 * then checks what is left on disk and in the log. The patch tests describe a patch as ranges of
 * an old file plus literal bytes, write it out as three patch files and call ApplyBinPatch. The
 * table test checks which records each format takes. The process tests pack plain files or patch
 * files into a cabinet and run a format's Process on it, with an application folder and an update
 * folder.
 */
#include "setup/updater/download_formats.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "platform/testdata/cabinet_writer.h"
#include "setup/updater/bin_patch.h"
#include "tests/support/capture_log.h"
#include "tests/support/file_fault_guard.h"
#include "tests/support/temp_dir.h"

namespace {

using vesku::test::ReadText;
using vesku::test::TempDir;
using vesku::test::WriteText;

std::u16string W(const std::filesystem::path& path) { return JUXUpdaterWide(path.string()); }

// The same size and seed give the same bytes in each run, since std::mt19937 is fully specified.
// Different seeds give files of one size with different content.
std::string Noise(size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string text(size, '\0');
    for (char& c : text) c = static_cast<char>(random());
    return text;
}

std::string Sha512(const std::string& data) {
    unsigned char digest[64];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha512(), nullptr);
    return std::string(reinterpret_cast<char*>(digest), length);
}

std::string U32(uint32_t value) {
    std::string out;
    vesku::test::PutU32(out, value);
    return out;
}

// `length` bytes at `source` in the old file go to `target` in the new one. A gap between the end
// of one range and the next `target` is filled from the literal data.
struct Range {
    uint32_t source, target, length;
};

// The three patch files at `base` that turn `old` into `patched` by the given ranges and literal data.
struct PatchFiles {
    std::string meta, control, data;
    PatchFiles(const std::string& old, const std::string& patched, const std::vector<Range>& ranges,
               const std::string& literals) {
        // The new file's size and hash come first, 4 + 64 bytes, then the same for the old file:
        // 136 bytes in all. The tests below cut or mismatch this record to reach the separate
        // checks.
        meta = U32(static_cast<uint32_t>(patched.size())) + Sha512(patched) + U32(static_cast<uint32_t>(old.size())) +
               Sha512(old);
        for (const Range& r : ranges) control += U32(r.source) + U32(r.target) + U32(r.length);
        data = literals;
    }
    void Write(const std::filesystem::path& base) const {
        WriteText(base.string() + ".pzol.meta", meta);
        WriteText(base.string() + ".pzol.control", control);
        WriteText(base.string() + ".pzol.data", data);
    }
};

bool LogHas(const vesku::test::CaptureLog& log, const std::string& text) {
    for (const std::string& line : log.Messages()) {
        if (line.find(text) != std::string::npos) return true;
    }
    return false;
}

class BinPatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_old = Noise(20000, 1);
        WriteText(m_dir / "old.bin", m_old);
        m_facility.name = TJUXStringW(u"Test");
    }

    // Writes the patch files anew for each call, as ApplyBinPatch removes them whether it succeeds
    // or fails. `expectedSize` is passed apart from the size in the meta file, so a test can make
    // the two disagree.
    bool Apply(const PatchFiles& files, uint32_t expectedSize) {
        files.Write(m_dir / "p");
        return ApplyBinPatch(W(m_dir / "out.bin"), W(m_dir / "p"), W(m_dir / "old.bin"), expectedSize, &m_facility);
    }

    void ExpectPatchFilesGone() {
        for (const char* suffix : {".pzol.meta", ".pzol.control", ".pzol.data"}) {
            EXPECT_FALSE(std::filesystem::exists(m_dir.path().string() + "/p" + suffix)) << suffix;
        }
    }

    TempDir m_dir;
    std::string m_old;
    JUXUpdaterLogFacility m_facility;
};

TEST_F(BinPatchTest, PatchRunsBuildTheRecordedFile) {
    const std::string literals = "literal bytes";
    // In the third case "abc" fills positions 0 to 2, the first range 3 to 12 and seven 'z' bytes
    // 13 to 19. Old bytes 19990 to 19999 go to 20 to 29, and the last range starts at 30 with no
    // gap, so it uses no literal. The rest of the literals, "tail", ends the file at 44 bytes.
    struct Case {
        const char* what;
        std::vector<Range> ranges;
        std::string literals;
        std::string patched;
    } cases[] = {
        {"an empty control stream gives the data stream", {}, literals, literals},
        {"a range at the position copies no literal bytes",
         {{100, 0, 5000}},
         literals,
         m_old.substr(100, 5000) + literals},
        {"literals before, between and after ranges, one range read twice",
         {{0, 3, 10}, {19990, 20, 10}, {0, 30, 10}},
         "abc" + std::string(7, 'z') + "tail",
         "abc" + m_old.substr(0, 10) + std::string(7, 'z') + m_old.substr(19990, 10) + m_old.substr(0, 10) + "tail"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PatchFiles files(m_old, c.patched, c.ranges, c.literals);
        EXPECT_TRUE(Apply(files, static_cast<uint32_t>(c.patched.size())));
        EXPECT_TRUE(ReadText(m_dir / "out.bin") == c.patched);
        ExpectPatchFilesGone();
        EXPECT_TRUE(ReadText(m_dir / "old.bin") == m_old) << "the old file is never changed";
    }
}

TEST_F(BinPatchTest, BadPatchesFailRemovingTheOutputAndThePatchFiles) {
    const std::string patched = m_old.substr(0, 100) + "xy";
    // Target 50 lies below position 100, where the first range ended. 19950 + 100 passes the old
    // file's 20000 bytes. Noise of another seed has the right old size but another hash. Source 1
    // instead of 0 still gives 102 bytes, so only the hash of the result can tell.
    struct Case {
        const char* what;
        PatchFiles files;
        uint32_t expectedSize;
        const char* logText;
    } cases[] = {
        {"a target below the position", PatchFiles(m_old, patched, {{0, 0, 100}, {0, 50, 10}}, "xy"), 102,
         "Patch run failed on file: "},
        {"a range past the old file's end", PatchFiles(m_old, patched, {{19950, 0, 100}}, "xy"), 102,
         "Patch run failed on file: "},
        {"a patch made for another old file", PatchFiles(Noise(20000, 9), patched, {{0, 0, 100}}, "xy"), 102,
         "SHA values differ for the original file"},
        {"a short control record", PatchFiles(m_old, patched, {{0, 0, 100}}, "xy"), 102, "Patch run failed on file: "},
        {"a wrong result", PatchFiles(m_old, patched, {{1, 0, 100}}, "xy"), 102,
         "SHA values differ for the created file: "},
        {"a recorded size other than the document's", PatchFiles(m_old, patched, {{0, 0, 100}}, "xy"), 103,
         "The size of the created file"},
        {"a short meta file", PatchFiles(m_old, patched, {}, "xy"), 102, "Failed reading meta file: "},
    };
    // Three stray bytes cannot fill a 12-byte control record, so the run fails although the record
    // before them is good.
    cases[3].files.control += "123";
    // 100 of the meta file's 136 bytes end 28 bytes into the old file's hash.
    cases[6].files.meta.resize(100);
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        vesku::test::CaptureLog log(9);
        EXPECT_FALSE(Apply(c.files, c.expectedSize));
        EXPECT_FALSE(std::filesystem::exists(m_dir / "out.bin"));
        ExpectPatchFilesGone();
        EXPECT_TRUE(LogHas(log, c.logText)) << ::testing::PrintToString(log.Messages());
    }
}

TEST_F(BinPatchTest, OutputThatWouldPassTheRecordedSizeOrReadPastTheOldFileStopsBeforeWriting) {
    // The meta file claims 5000 bytes, the data stream holds 4 MiB: no more than one piece is written.
    std::string huge(4 << 20, 'q');
    // The second case asks for 20000 bytes where 100 are allowed. The third fits its 15000 bytes
    // but would read from 10000 to 25000 in a file of 20000. Both must be refused before copying
    // starts, hence no writes at all.
    struct Case {
        const char* what;
        PatchFiles files;
        uint32_t size;
        int maxWrites;
    } cases[] = {
        {"literal data past the size", PatchFiles(m_old, huge.substr(0, 5000), {}, huge), 5000, 2},
        {"a range ending past the size", PatchFiles(m_old, m_old.substr(0, 100), {{0, 0, 20000}}, ""), 100, 0},
        {"a range ending past the old file", PatchFiles(m_old, m_old.substr(0, 15000), {{10000, 0, 15000}}, ""), 15000,
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.files.Write(m_dir / "p");
        // A fault at the millionth write is out of reach here, so the guard only counts. It is
        // made after the patch files are written, which keeps their writes out of the count.
        vesku::test::FileFaultGuard writes("write", 1000000, EIO);
        EXPECT_FALSE(ApplyBinPatch(W(m_dir / "out.bin"), W(m_dir / "p"), W(m_dir / "old.bin"), c.size, &m_facility));
        EXPECT_LE(writes.calls(), c.maxWrites);
        EXPECT_FALSE(std::filesystem::exists(m_dir / "out.bin"));
    }
}

TEST(DownloadFormatTable, FormatsComeInOrderAndSmallOrUninstalledFilesComePlainly) {
    IJUXUpdaterDownloadFormat* const* table = JUXUpdaterDownloadFormats();
    ASSERT_NE(table[0], nullptr);
    EXPECT_EQ(table[0]->Name(), "patch10964.cab");
    EXPECT_EQ(table[0]->Extension(), ".cab");
    EXPECT_EQ(table[1]->Name(), "cabinets");
    EXPECT_EQ(table[1]->Extension(), ".cab");
    EXPECT_EQ(table[2]->Name(), "");
    EXPECT_EQ(table[2]->Extension(), "");
    EXPECT_EQ(table[3], nullptr);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(table[i]->IsAvailable()) << i;

    // Size 8192 is still too small and 8193 is enough, so the limit itself is excluded. The patch
    // format also needs `appHas`, as a patch is of no use without an installed file to apply it
    // to. The last format takes all of these records.
    struct Case {
        uint32_t size;
        bool appHas;
        bool patch, cabinet;
    } cases[] = {
        {8192, true, false, false},
        {8193, true, true, true},
        {8193, false, false, true},
        {100000, false, false, true},
    };
    for (const Case& c : cases) {
        JUXUpdaterFileRecord record;
        record.size = c.size;
        record.appHas = c.appHas;
        EXPECT_EQ(table[0]->CanHandle(record), c.patch) << c.size << " " << c.appHas;
        EXPECT_EQ(table[1]->CanHandle(record), c.cabinet) << c.size << " " << c.appHas;
        EXPECT_TRUE(table[2]->CanHandle(record));
    }
}

class FormatProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(m_dir / "app");
        std::filesystem::create_directories(m_dir / "update" / "temp");
        std::filesystem::create_directories(m_dir / "update" / "fmt");
        m_facility.name = TJUXStringW(u"Test");
        m_op.log = &m_facility;
    }

    bool Process(IJUXUpdaterDownloadFormat& format, const std::string& cabinet, const JUXUpdaterFileRecord& record) {
        WriteText(m_dir / "update" / "fmt" / "dl.cab", cabinet);
        return format.Process(m_op, W(m_dir / "update" / "fmt" / "dl.cab"), record, W(m_dir / "app"),
                              W(m_dir / "update"), W(m_dir / "update" / "temp"));
    }

    TempDir m_dir;
    JUXUpdaterLogFacility m_facility;
    JUXUpdaterOperation m_op;
};

TEST_F(FormatProcessTest, ACabinetEntryLandsAtTheLocalPathWithItsExecutableBitAndTheCabinetGoes) {
    // The literal is split after the 7f because a hex escape takes in each hex digit that follows,
    // and the E of ELF is one.
    const std::string elf =
        "\x7f"
        "ELF" +
        Noise(10000, 4);
    JUXUpdaterFileRecord record;
    record.name = "bin__tool";
    record.size = static_cast<uint32_t>(elf.size());
    CJUXUpdaterDownloadCabinets cabinets;
    // The second entry, `other`, shows that only the entry named by the record is extracted. The
    // double underscore in `bin__tool` becomes a folder separator on the way out.
    ASSERT_TRUE(Process(cabinets, vesku::test::StoredCabinet({{"other", "x"}, {"bin__tool", elf}}), record));
    EXPECT_TRUE(ReadText(m_dir / "update" / "bin" / "tool") == elf);
    struct stat st {};
    ASSERT_EQ(stat((m_dir / "update" / "bin" / "tool").c_str(), &st), 0);
    EXPECT_NE(st.st_mode & 0100, 0u) << "an ELF file is executable";
    EXPECT_FALSE(std::filesystem::exists(m_dir / "update" / "other"));
    EXPECT_FALSE(std::filesystem::exists(m_dir / "update" / "fmt" / "dl.cab"));
    EXPECT_TRUE(cabinets.IsAvailable());
}

TEST_F(FormatProcessTest, AnMszipCabinetMadeByGcabExtractsToTheLocalPath) {
    // Without gcab the test is skipped, but it fails where CI is set to "true", so a missing tool
    // cannot go unnoticed there.
    if (std::system("command -v gcab >/dev/null 2>&1") != 0) {
        const char* ci = std::getenv("CI");
        if (ci != nullptr && std::string(ci) == "true") FAIL() << "gcab is missing";
        GTEST_SKIP() << "gcab is missing";
    }
    // MSZIP cabinets pack data in blocks of 32768 bytes, so these 80000 bytes take three: the
    // first is pure noise that does not shrink, the second mixes 7232 bytes of noise with 'z', and
    // the last is 14464 bytes of 'z'.
    const std::string data = Noise(40000, 8) + std::string(40000, 'z');
    std::filesystem::create_directories(m_dir / "src");
    WriteText(m_dir / "src" / "sub__lib.dll", data);
    const std::string command =
        "cd '" + (m_dir / "src").string() + "' && gcab -c -z '" + (m_dir / "made.cab").string() + "' sub__lib.dll";
    ASSERT_EQ(std::system(command.c_str()), 0);
    JUXUpdaterFileRecord record;
    record.name = "sub__lib.dll";
    record.size = static_cast<uint32_t>(data.size());
    CJUXUpdaterDownloadCabinets cabinets;
    ASSERT_TRUE(Process(cabinets, ReadText(m_dir / "made.cab"), record));
    EXPECT_TRUE(ReadText(m_dir / "update" / "sub" / "lib.dll") == data);
}

TEST_F(FormatProcessTest, ADamagedCabinetTurnsTheFormatOffForTheRun) {
    JUXUpdaterFileRecord record;
    record.name = "lib.so";
    // 9000 is above the 8192 limit, so CanHandle can refuse this record below only because the
    // format is off.
    record.size = 9000;
    std::string cabinet = vesku::test::StoredCabinet({{"lib.so", Noise(9000, 5)}});
    cabinet.resize(cabinet.size() - 100);
    CJUXUpdaterDownloadCabinets cabinets;
    vesku::test::CaptureLog log(9);
    EXPECT_FALSE(Process(cabinets, cabinet, record));
    EXPECT_FALSE(cabinets.IsAvailable());
    EXPECT_FALSE(cabinets.CanHandle(record));
    EXPECT_FALSE(std::filesystem::exists(m_dir / "update" / "fmt" / "dl.cab"));
    EXPECT_FALSE(std::filesystem::exists(m_dir / "update" / "lib.so"));
    EXPECT_TRUE(LogHas(log, "Failed to extract file from cabinet: "));
}

TEST_F(FormatProcessTest, APatchCabinetPatchesTheInstalledFileIntoTheUpdateFolder) {
    const std::string old = Noise(30000, 6);
    const std::string patched = old.substr(0, 12000) + "new middle" + old.substr(20000);
    std::filesystem::create_directories(m_dir / "app" / "sub");
    WriteText(m_dir / "app" / "sub" / "lib.dll", old);
    // The first range fills 0 to 11999, the 10 literal bytes fill 12000 to 12009, and the second
    // range brings old bytes 20000 to 29999 to 12010, which makes 22010 bytes. Old bytes 12000 to
    // 19999 are dropped.
    PatchFiles files(old, patched, {{0, 0, 12000}, {20000, 12010, 10000}}, "new middle");
    JUXUpdaterFileRecord record;
    record.name = "sub__lib.dll";
    record.size = static_cast<uint32_t>(patched.size());
    record.appHas = true;
    CJUXUpdaterDownloadBinPatch patch;
    ASSERT_TRUE(Process(patch,
                        vesku::test::StoredCabinet({{"sub__lib.dll.pzol.control", files.control},
                                                    {"sub__lib.dll.pzol.data", files.data},
                                                    {"sub__lib.dll.pzol.meta", files.meta}}),
                        record));
    EXPECT_TRUE(ReadText(m_dir / "update" / "sub" / "lib.dll") == patched);
    EXPECT_TRUE(std::filesystem::is_empty(m_dir / "update" / "temp"));

    // The same cabinet against another installed file: the patch is refused and nothing stays.
    WriteText(m_dir / "app" / "sub" / "lib.dll", Noise(30000, 7));
    // The result of the first half has to go, or the check below that no file was created would
    // find it.
    std::filesystem::remove(m_dir / "update" / "sub" / "lib.dll");
    vesku::test::CaptureLog log(9);
    EXPECT_FALSE(Process(patch,
                         vesku::test::StoredCabinet({{"sub__lib.dll.pzol.control", files.control},
                                                     {"sub__lib.dll.pzol.data", files.data},
                                                     {"sub__lib.dll.pzol.meta", files.meta}}),
                         record));
    EXPECT_FALSE(std::filesystem::exists(m_dir / "update" / "sub" / "lib.dll"));
    EXPECT_TRUE(std::filesystem::is_empty(m_dir / "update" / "temp"));
    EXPECT_TRUE(LogHas(log, "Patch application failed, giving up using patch files."));
    EXPECT_TRUE(patch.IsAvailable()) << "a patch for another file does not turn the format off";
}

}  // namespace
