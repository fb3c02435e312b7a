/*
 * Drives SetupIterateCabinetW over cabinets written on the spot, stored ones by the test's own
 * writer and MSZIP ones by gcab where it is installed. A Recorder is both the callback and the
 * script: it logs each notification as a line of text and answers from its fields. The tests
 * compare that log, the last error and the files on disk, so they cover the order of events as
 * well as the outcome.
 */
#include "platform/files/setup_cabinet.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "platform/base/last_error.h"
#include "platform/files/files.h"
#include "platform/testdata/cabinet_writer.h"
#include "platform/text/wide_utf8.h"
#include "tests/support/file_fault_guard.h"
#include "tests/support/temp_dir.h"

namespace {

using vesku::platform::Utf8ToWide;
using vesku::test::ReadText;
using vesku::test::TempDir;
using vesku::test::WriteText;

// The generator is seeded with a fixed number, so a given size and seed yield the same bytes on
// every run. Bytes 0 to 63 are noise, 64 to 127 are 'x', and so on.
std::string Noise(size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string text(size, '\0');
    // Half noise, half runs, so the compressed form is neither trivial nor incompressible.
    for (size_t i = 0; i < size; ++i) text[i] = (i / 64) % 2 == 0 ? static_cast<char>(random()) : 'x';
    return text;
}

// Asks the shell whether the tool can be found; an exit status of 0 means yes.
bool HaveGcab() { return std::system("command -v gcab >/dev/null 2>&1") == 0; }

// An MSZIP cabinet made by gcab from the given files (names without folders).
std::filesystem::path MakeMszipCabinet(const TempDir& dir, const std::vector<vesku::test::CabinetEntry>& entries) {
    std::filesystem::create_directories(dir / "src");
    // The command changes into the source folder first, so gcab gets bare names and the entries
    // carry no folder. The single quotes allow spaces in paths, but a name must not contain a
    // single quote itself.
    std::string command = "cd '" + (dir / "src").string() + "' && gcab -c -z '" + (dir / "made.cab").string() + "'";
    for (const auto& entry : entries) {
        WriteText(dir / "src" / entry.name, entry.data);
        command += " '" + entry.name + "'";
    }
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return dir / "made.cab";
}

// What the callback was told, and what it answers: each entry named in `extract` goes to its target.
struct Recorder {
    // One line per notification in the order received, such as "file small.txt 5".
    std::vector<std::string> events;
    std::vector<std::pair<std::string, std::u16string>> extract;
    UINT extractedAnswer = 0;  // the answer to SPFILENOTIFY_FILEEXTRACTED; 0 takes the extraction's own code
    bool passExtractionCode = true;
    bool abortAll = false;
    DWORD abortError = 0;
    bool overlongTarget = false;

    // Static because the interface takes a plain function pointer; the recorder itself comes back
    // through `context`.
    static UINT Callback(void* context, UINT notification, UINT_PTR param1, UINT_PTR param2) {
        auto* self = static_cast<Recorder*>(context);
        switch (notification) {
            case SPFILENOTIFY_CABINETINFO: {
                auto* info = reinterpret_cast<CABINET_INFO_W*>(param1);
                self->events.push_back("cabinet " + vesku::platform::WideToUtf8(info->CabinetFile));
                return 0;
            }
            case SPFILENOTIFY_FILEINCABINET: {
                auto* info = reinterpret_cast<FILE_IN_CABINET_INFO_W*>(param1);
                std::string name = vesku::platform::WideToUtf8(info->NameInCabinet);
                self->events.push_back("file " + name + " " + std::to_string(info->FileSize));
                EXPECT_NE(param2, 0u);
                if (self->abortAll) {
                    // The error must be in the info before FILEOP_ABORT is returned, since the
                    // iteration takes its code from there.
                    info->Win32Error = self->abortError;
                    return FILEOP_ABORT;
                }
                if (self->overlongTarget) {
                    // Fills all MAX_PATH elements, so the array has no terminating null.
                    for (WCHAR& c : info->FullTargetName) c = u'a';
                    return FILEOP_DOIT;
                }
                for (const auto& [wanted, target] : self->extract) {
                    if (wanted != name) continue;
                    // The target has to be shorter than MAX_PATH, so that its null still fits in
                    // the array.
                    std::copy(target.begin(), target.end(), info->FullTargetName);
                    info->FullTargetName[target.size()] = 0;
                    return FILEOP_DOIT;
                }
                // An entry that is not listed in `extract` is logged but skipped, so no
                // "extracted" line follows it.
                return FILEOP_SKIP;
            }
            case SPFILENOTIFY_FILEEXTRACTED: {
                auto* paths = reinterpret_cast<FILEPATHS_W*>(param1);
                self->events.push_back("extracted " + vesku::platform::WideToUtf8(paths->Target) + " " +
                                       std::to_string(paths->Win32Error));
                // Handing the extraction's code back ends the iteration at the first failed entry
                // and makes that code the last error; a successful extraction hands back 0 and
                // goes on.
                return self->passExtractionCode ? paths->Win32Error : self->extractedAnswer;
            }
            default:
                return ERROR_INVALID_PARAMETER;
        }
    }

    BOOL Iterate(const std::filesystem::path& cabinet) {
        std::u16string path = Utf8ToWide(cabinet.string());
        return SetupIterateCabinetW(path.c_str(), 0, &Callback, this);
    }
};

// Runs the same two entries through both kinds of cabinet, so decompression and plain copying must
// give the same events and bytes.
TEST(SetupCabinet, ExtractsChosenEntriesOfMszipAndStoredCabinetsAndSkipsTheRest) {
    const std::vector<vesku::test::CabinetEntry> entries = {{"big.bin", Noise(100000, 1)}, {"small.txt", "hello"}};
    TempDir dir;
    std::vector<std::filesystem::path> cabinets;
    if (HaveGcab()) {
        cabinets.push_back(MakeMszipCabinet(dir, entries));
    } else if (std::getenv("CI") != nullptr && std::string(std::getenv("CI")) == "true") {
        // On the build server a missing tool is a failure, since the MSZIP half would otherwise go
        // untested without notice. Elsewhere the test goes on with the stored cabinet.
        FAIL() << "gcab is missing";
    } else {
        std::printf("gcab is missing: only stored cabinets are tried\n");
    }
    WriteText(dir / "stored.cab", vesku::test::StoredCabinet(entries));
    cabinets.push_back(dir / "stored.cab");
    for (const auto& cabinet : cabinets) {
        SCOPED_TRACE(cabinet.string());
        // Named after the cabinet, out-made or out-stored, so the second round cannot pass on the
        // file written by the first.
        std::filesystem::path target = dir / ("out-" + cabinet.stem().string());
        Recorder recorder;
        recorder.extract = {{"big.bin", Utf8ToWide(target.string())}};
        ASSERT_TRUE(recorder.Iterate(cabinet)) << GetLastError();
        EXPECT_EQ(GetLastError(), 0u);
        // The "extracted" line stands before small.txt is offered: an entry is extracted as soon
        // as it is accepted, not after the whole list.
        EXPECT_EQ(recorder.events,
                  (std::vector<std::string>{"cabinet " + cabinet.filename().string(), "file big.bin 100000",
                                            "extracted " + target.string() + " 0", "file small.txt 5"}));
        // Compared inside EXPECT_TRUE so that a mismatch does not print 100000 bytes of noise.
        EXPECT_TRUE(ReadText(target) == entries[0].data);
    }
}

// Whether opening or extraction finds the fault, the caller must see the same code and no target.
// The recorder's default answer passes an extraction error on as the iteration's result.
TEST(SetupCabinet, DamagedTruncatedForeignAndContinuedCabinetsFailAsInvalidData) {
    TempDir dir;
    const std::string data = Noise(70000, 2);
    std::string good = vesku::test::StoredCabinet({{"a.bin", data}});
    std::vector<std::pair<std::string, std::string>> cases = {
        {"truncated", good.substr(0, good.size() - 1000)},
        {"not a cabinet", "MSCX this is no cabinet at all, only some text"},
        {"continued in another", vesku::test::StoredCabinet({{"a.bin", data}}, "next.cab")},
    };
    if (HaveGcab()) {
        // Starts from a valid cabinet and changes 16 bytes from its middle on; XOR with a non-zero
        // value guarantees that each of them really differs.
        std::string made = ReadText(MakeMszipCabinet(dir, {{"a.bin", data}}));
        // Bytes in the middle of the compressed data: the block's checksum or the inflater finds them.
        for (size_t i = made.size() / 2; i < made.size() / 2 + 16; ++i) made[i] = static_cast<char>(made[i] ^ 0x5A);
        cases.push_back({"damaged MSZIP data", made});
    }
    for (const auto& [what, bytes] : cases) {
        SCOPED_TRACE(what);
        WriteText(dir / "bad.cab", bytes);
        Recorder recorder;
        recorder.extract = {{"a.bin", Utf8ToWide((dir / "out.bin").string())}};
        // Every case expects the same code, so the last error is cleared to keep one case from
        // passing on the result of the one before.
        SetLastError(0);
        EXPECT_FALSE(recorder.Iterate(dir / "bad.cab"));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA);
        EXPECT_FALSE(std::filesystem::exists(dir / "out.bin")) << "a partial target stays behind";
    }
}

TEST(SetupCabinet, AMissingCabinetIsNotFound) {
    TempDir dir;
    Recorder recorder;
    EXPECT_FALSE(recorder.Iterate(dir / "none.cab"));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    // The open fails before the callback is called at all, so not even the cabinet is announced.
    EXPECT_TRUE(recorder.events.empty());
}

// Three ways in which the callback's answer ends the run, each on a cabinet with two entries.
TEST(SetupCabinet, TheCallbackEndsTheIterationWithItsOwnCode) {
    TempDir dir;
    WriteText(dir / "c.cab", vesku::test::StoredCabinet({{"a", "1"}, {"b", "2"}}));
    {
        Recorder recorder;
        recorder.abortAll = true;
        recorder.abortError = ERROR_DISK_FULL;
        EXPECT_FALSE(recorder.Iterate(dir / "c.cab"));
        EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
        // The cabinet and the first entry; the second is never offered after the abort.
        EXPECT_EQ(recorder.events.size(), 2u);
    }
    {
        Recorder recorder;
        recorder.extract = {{"a", Utf8ToWide((dir / "a.out").string())}, {"b", Utf8ToWide((dir / "b.out").string())}};
        recorder.passExtractionCode = false;
        // The extraction of "a" succeeds here, so 1234 can only come from the callback's answer.
        recorder.extractedAnswer = 1234;
        EXPECT_FALSE(recorder.Iterate(dir / "c.cab"));
        EXPECT_EQ(GetLastError(), 1234u);
        EXPECT_FALSE(std::filesystem::exists(dir / "b.out")) << "the iteration went on after the refusal";
    }
    {
        Recorder recorder;
        // A target without a terminating null is refused before any extraction is tried.
        recorder.overlongTarget = true;
        EXPECT_FALSE(recorder.Iterate(dir / "c.cab"));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
}

TEST(SetupCabinet, AFailedWriteIsReportedForTheEntryAndLeavesNoPartialTarget) {
    TempDir dir;
    WriteText(dir / "c.cab", vesku::test::StoredCabinet({{"a", Noise(50000, 3)}}));
    Recorder recorder;
    recorder.extract = {{"a", Utf8ToWide((dir / "a.out").string())}};
    {
        // The failed write travels the whole way: CabWrite records ENOSPC, ErrorOf turns it into
        // ERROR_DISK_FULL (112), the recorder logs and returns it, and the iteration fails with
        // it. The guard ends with this block, before the results are checked.
        vesku::test::FileFaultGuard full("write", 1, ENOSPC);
        EXPECT_FALSE(recorder.Iterate(dir / "c.cab"));
    }
    EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
    // Cabinet, entry and extraction: a failed extraction is still reported to the callback.
    ASSERT_EQ(recorder.events.size(), 3u);
    EXPECT_EQ(recorder.events[2], "extracted " + (dir / "a.out").string() + " 112");
    EXPECT_FALSE(std::filesystem::exists(dir / "a.out"));
}

}  // namespace
