#include "runtime/log/log_file_writer.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process/module_path.h"
#include "platform/time/clock.h"
#include "tests/support/capture_log.h"
#include "tests/support/fake_clock.h"
#include "tests/support/file_fault_guard.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wide_text.h"

namespace {

using vesku::test::CaptureLogWriter;
using vesku::test::FakeClock;
using vesku::test::FileFaultGuard;
using vesku::test::ReadText;
using vesku::test::TempDir;
using vesku::test::Wide;
using vesku::test::WriteText;
namespace fs = std::filesystem;

constexpr uint64_t kUnitsPerSecond = 10000000ull;
constexpr uint64_t kUnitsPerDay = 86400ull * kUnitsPerSecond;

// UTC file time of a date at noon.
uint64_t Noon(int year, int month, int day) {
    JUXDateTime date{};
    date.year = static_cast<WORD>(year);
    date.month = static_cast<WORD>(month);
    date.day = static_cast<WORD>(day);
    date.hour = 12;
    FILETIME time{};
    JUXSystemTimeToFileTime(&time, date);
    return vesku::platform::FileTimeToUint64(time);
}

// Sets a file's modification time to a file time.
void SetWritten(const fs::path& path, uint64_t fileTime) {
    uint64_t unixUnits = fileTime - vesku::platform::kFileTimeUnixEpoch;
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(unixUnits / kUnitsPerSecond);
    times[0].tv_nsec = times[1].tv_nsec = 0;
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Waits, without sleeping, until the condition holds; the writer thread makes it hold.
template <class Condition>
void WaitUntil(Condition condition) {
    while (!condition()) std::this_thread::yield();
}

// A logger with one file writer in a temp folder, on a fake clock that starts at noon of `today`.
class LogFileTest : public testing::Test {
protected:
    void StartAt(uint64_t now) {
        m_clock.SetFileTime(now);
        ASSERT_TRUE(JUXLoggerCreate(&m_logger));
    }
    CJUXLogFileWriter* Attach(const std::u16string& directory, int keepDays = 0) {
        auto* writer = new CJUXLogFileWriter;
        writer->SetPath(directory.c_str(), u"vesku", u"vesku");
        writer->m_keepDays = keepDays;
        m_capture = new CaptureLogWriter(JUX_LOG_FORM_NARROW);
        EXPECT_TRUE(JUXLoggerAttachWriter(m_logger.context, m_capture));
        EXPECT_TRUE(JUXLoggerAttachWriter(m_logger.context, writer));
        return writer;
    }
    void LogAndFlush(const char16_t* message) {
        JUXLog(&m_logger, JUX_LOG_INFO, u"Test", u"", u"%s", message);
        ASSERT_TRUE(JUXLoggerFlush(m_logger.context, INFINITE));
    }
    void TearDown() override { JUXLoggerDestroy(&m_logger); }

    TempDir m_dir;
    FakeClock m_clock;
    JUXLogger m_logger;
    CaptureLogWriter* m_capture = nullptr;
};

TEST_F(LogFileTest, YesterdaysFileIsMovedAsideAtTheFirstLineOfToday) {
    StartAt(Noon(2024, 3, 5));
    WriteText(m_dir / "vesku.log", "yesterday\r\n");
    SetWritten(m_dir / "vesku.log", Noon(2024, 3, 4));
    Attach(Wide(m_dir.path()));
    LogAndFlush(u"today");
    EXPECT_EQ(ReadText(m_dir / "vesku20240304.log"), "yesterday\r\n");
    EXPECT_EQ(ReadText(m_dir / "vesku.log"), "2024-03-05 12:00:00.000 - Info      - Vesku - Test -  - today\r\n");
}

TEST_F(LogFileTest, ANewLogFileIsTheOwnersAlone) {
    const mode_t mask = umask(0022);
    StartAt(Noon(2024, 3, 5));
    Attach(Wide(m_dir.path()));
    LogAndFlush(u"first");
    struct stat st {};
    ASSERT_EQ(stat((m_dir / "vesku.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // A batch for the file that is there opens it once and looks at nothing else.
    {
        FileFaultGuard opens("open", 1000, EACCES);
        FileFaultGuard looks("fstatat", 1000, EACCES);
        LogAndFlush(u"second");
        EXPECT_EQ(opens.calls(), 1);
        EXPECT_EQ(looks.calls(), 0);
    }
    // Removed meanwhile, it is made again as the owner's alone.
    std::filesystem::remove(m_dir / "vesku.log");
    LogAndFlush(u"third");
    umask(mask);
    ASSERT_EQ(stat((m_dir / "vesku.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(ReadText(m_dir / "vesku.log"), "2024-03-05 12:00:00.000 - Info      - Vesku - Test -  - third\r\n");
}

TEST_F(LogFileTest, AWriterDetachedAndAttachedAgainWritesAgain) {
    StartAt(Noon(2024, 3, 5));
    CJUXLogFileWriter* writer = Attach(Wide(m_dir.path()));
    LogAndFlush(u"before");
    JUXLoggerDetachWriter(writer, m_logger.context);
    ASSERT_TRUE(JUXLoggerAttachWriter(m_logger.context, writer));
    JUXLog(&m_logger, JUX_LOG_INFO, u"Test", u"", u"after");
    // Bounded, so a writer whose thread stopped at once fails here instead of hanging the flush.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (ReadText(m_dir / "vesku.log").find(" - after\r\n") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    const std::string text = ReadText(m_dir / "vesku.log");
    EXPECT_NE(text.find(" - before\r\n"), std::string::npos);
    EXPECT_NE(text.find(" - after\r\n"), std::string::npos);
    EXPECT_TRUE(JUXLoggerFlush(m_logger.context, INFINITE));
}

// The writer's batch calls, reachable from the test: a second process's writer between this one's open and
// its write.
class OpenWriter : public CJUXLogFileWriter {
public:
    using CJUXLogFileWriter::Close;
    using CJUXLogFileWriter::Open;
    using CJUXLogFileWriter::Write;
};

TEST_F(LogFileTest, LinesOfAnotherProcessWrittenMeanwhileAreKept) {
    StartAt(Noon(2024, 3, 5));
    OpenWriter writer;
    writer.SetPath(Wide(m_dir.path()).c_str(), u"vesku", u"vesku");
    ASSERT_TRUE(writer.Open());
    // The other process appends after this writer opened the file, and again before its second batch.
    const auto appendOther = [this](const std::string& text) {
        std::ofstream other(m_dir / "vesku.log", std::ios::binary | std::ios::app);
        other << text;
    };
    appendOther("other one\r\n");
    JUXLogRecord records[2];
    records[0].narrow = "mine one\r\n";
    records[1].narrow = "mine two\r\n";
    JUXLogRecord* batch[] = {&records[0]};
    int32_t done = 0;
    ASSERT_TRUE(writer.Write(batch, 1, &done));
    appendOther("other two\r\n");
    batch[0] = &records[1];
    ASSERT_TRUE(writer.Write(batch, 1, &done));
    writer.Close();
    EXPECT_EQ(ReadText(m_dir / "vesku.log"), "other one\r\nmine one\r\nother two\r\nmine two\r\n");
    struct stat st {};
    ASSERT_EQ(stat((m_dir / "vesku.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(LogFileTest, FileWrittenEarlierTodayIsKept) {
    StartAt(Noon(2024, 3, 5));
    WriteText(m_dir / "vesku.log", "morning\r\n");
    SetWritten(m_dir / "vesku.log", Noon(2024, 3, 5) - 3600 * kUnitsPerSecond);
    Attach(Wide(m_dir.path().string() + "/"));
    LogAndFlush(u"noon");
    EXPECT_EQ(ReadText(m_dir / "vesku.log"),
              "morning\r\n2024-03-05 12:00:00.000 - Info      - Vesku - Test -  - noon\r\n");
    EXPECT_EQ(std::distance(fs::directory_iterator(m_dir.path()), fs::directory_iterator()), 1);
}

TEST_F(LogFileTest, RotationAcrossAMonthEndAndOnTheNextDay) {
    StartAt(Noon(2024, 2, 29));
    Attach(Wide(m_dir.path()));
    LogAndFlush(u"leap day");
    SetWritten(m_dir / "vesku.log", Noon(2024, 2, 29));  // the file system stamps real time
    m_clock.Advance(24 * 3600 * 1000ull);                // 2024-03-01
    LogAndFlush(u"first of March");
    EXPECT_EQ(ReadText(m_dir / "vesku20240229.log"),
              "2024-02-29 12:00:00.000 - Info      - Vesku - Test -  - leap day\r\n");
    EXPECT_EQ(ReadText(m_dir / "vesku.log"),
              "2024-03-01 12:00:00.000 - Info      - Vesku - Test -  - first of March\r\n");
}

TEST_F(LogFileTest, TakenDatedNameIsLoggedAndTheCurrentFileGrows) {
    StartAt(Noon(2024, 3, 5));
    WriteText(m_dir / "vesku.log", "old\r\n");
    SetWritten(m_dir / "vesku.log", Noon(2024, 3, 4));
    WriteText(m_dir / "vesku20240304.log", "taken\r\n");
    Attach(Wide(m_dir.path()));
    LogAndFlush(u"today");
    EXPECT_EQ(ReadText(m_dir / "vesku20240304.log"), "taken\r\n");
    std::string current = ReadText(m_dir / "vesku.log");
    EXPECT_EQ(current.rfind("old\r\n", 0), 0u);
    EXPECT_NE(current.find(" - today\r\n"), std::string::npos);
    std::string expected = "Cannot rotate log file from [" + (m_dir / "vesku.log").string() + "] to [" +
                           (m_dir / "vesku20240304.log").string() + "]. ";
    bool found = false;
    for (const auto& line : m_capture->Captured()) {
        if (line.tag == "LogFileWriter" && line.level == JUX_LOG_ERROR && line.message.rfind(expected, 0) == 0) {
            found = true;
        }
    }
    EXPECT_TRUE(found) << "the failed move is logged with both names";
}

TEST_F(LogFileTest, KeepDaysPrunesDatedFilesFourToSixtyThreeDaysOld) {
    uint64_t today = Noon(2024, 3, 2);
    StartAt(today);
    struct Dated {
        int daysAgo;
        bool kept;
    } files[] = {{3, true}, {4, false}, {30, false}, {63, false}, {64, true}};
    std::map<int, fs::path> paths;
    for (const Dated& f : files) {
        JUXDateTime date{};
        JUXFileTimeToSystemTime(&date, vesku::platform::Uint64ToFileTime(today - f.daysAgo * kUnitsPerDay));
        char name[32];
        snprintf(name, sizeof name, "vesku%04u%02u%02u.log", date.year, date.month, date.day);
        paths[f.daysAgo] = m_dir / name;
        WriteText(paths[f.daysAgo], "x");
    }
    WriteText(m_dir / "other20240227.log", "not ours");
    WriteText(m_dir / "vesku.log", "yesterday\r\n");
    SetWritten(m_dir / "vesku.log", today - kUnitsPerDay);
    Attach(Wide(m_dir.path()), 3);
    LogAndFlush(u"today");
    for (const Dated& f : files) EXPECT_EQ(fs::exists(paths[f.daysAgo]), f.kept) << f.daysAgo << " days";
    EXPECT_TRUE(fs::exists(m_dir / "other20240227.log"));
    EXPECT_TRUE(fs::exists(m_dir / "vesku20240301.log"));
}

TEST_F(LogFileTest, NoKeepDaysOrANegativeCountPrunesNothing) {
    for (int keepDays : {0, -5}) {
        SCOPED_TRACE(keepDays);
        TempDir dir;
        JUXLoggerDestroy(&m_logger);
        StartAt(Noon(2024, 3, 12));
        // A negative count must not reach the files of the last days, nor today's.
        for (const char* name : {"vesku20240302.log", "vesku20240310.log", "vesku20240312.log"}) {
            WriteText(dir / name, "x");
        }
        WriteText(dir / "vesku.log", "yesterday\r\n");
        SetWritten(dir / "vesku.log", Noon(2024, 3, 11));
        Attach(Wide(dir.path()), keepDays);
        LogAndFlush(u"today");
        for (const char* name : {"vesku20240302.log", "vesku20240310.log", "vesku20240312.log"}) {
            EXPECT_TRUE(fs::exists(dir / name)) << name;
        }
        EXPECT_TRUE(fs::exists(dir / "vesku20240311.log")) << "the rotation itself still happens";
    }
}

TEST_F(LogFileTest, NetworkFolderGetsOneFilePerDayAndNoRotation) {
    StartAt(Noon(2024, 3, 5));
    WriteText(m_dir / "vesku.log", "left alone\r\n");
    SetWritten(m_dir / "vesku.log", Noon(2024, 3, 1));
    // A folder written with two leading slashes names the same folder here.
    Attach(Wide("/" + m_dir.path().string()));
    LogAndFlush(u"shared");
    EXPECT_EQ(ReadText(m_dir / "_vesku20240305.log"),
              "2024-03-05 12:00:00.000 - Info      - Vesku - Test -  - shared\r\n");
    EXPECT_EQ(ReadText(m_dir / "vesku.log"), "left alone\r\n");
}

TEST_F(LogFileTest, MissingFolderFallsBackToTheExecutablesFolder) {
    StartAt(Noon(2024, 3, 5));
    fs::create_directory(m_dir / "bin");
    vesku::platform::SetExecutablePathOverride(Wide(m_dir / "bin" / "vesku"));
    auto* writer = new CJUXLogFileWriter;
    writer->SetPath(Wide(m_dir / "missing").c_str(), u"app", u"base");
    EXPECT_EQ(vesku::test::Narrow(writer->Path().CStr()), (m_dir / "bin" / "base.log").string());
    ASSERT_TRUE(JUXLoggerAttachWriter(m_logger.context, writer));
    LogAndFlush(u"here");
    vesku::platform::SetExecutablePathOverride(u"");
    EXPECT_EQ(ReadText(m_dir / "bin" / "base.log"), "2024-03-05 12:00:00.000 - Info      - Vesku - Test -  - here\r\n");
}

// The back-off after a failed open and after a failed write: the first five attempts fail.
struct BackOffCase {
    const char* operation;
    int callsAtEnd;  // of the failing operation, the five failures included
    const char* why;
};

void PrintTo(const BackOffCase& c, std::ostream* out) { *out << "failing " << c.operation; }

class LogFileBackOffConcurrentTest : public LogFileTest, public testing::WithParamInterface<BackOffCase> {};

TEST_P(LogFileBackOffConcurrentTest, AfterFailuresYoungLinesAreWrittenAndOldOnesDropped) {
    const BackOffCase& c = GetParam();
    StartAt(Noon(2024, 3, 5));
    FileFaultGuard failing(c.operation, 1, c.operation == std::string("write") ? ENOSPC : EACCES, 5);
    Attach(Wide(m_dir.path()));
    JUXLog(&m_logger, JUX_LOG_INFO, u"Test", u"", u"old");
    // Each step moves the clock past the pause and the 1 s back-off, so the writer tries again once.
    for (int attempt = 1; attempt <= 5; ++attempt) {
        WaitUntil([&] { return failing.calls() == attempt; });
        vesku::platform::WaitForClockWaiters(1);
        if (attempt < 5) m_clock.Advance(1200);
    }
    // 4.8 s after "old": still in the back-off when the pause ends at 5.4 s, when "old" is too old.
    JUXLog(&m_logger, JUX_LOG_INFO, u"Test", u"", u"young");
    int32_t freeBefore = 0;
    auto freeRecords = [&] {
        CJUXLockGuard guard(&m_logger.context->lock);
        int32_t n = 0;
        for (JUXLogRecord* r = m_logger.context->freeList; r != nullptr; r = r->next) ++n;
        return n;
    };
    freeBefore = freeRecords();
    m_clock.Advance(600);
    WaitUntil([&] { return freeRecords() > freeBefore; });  // "old" was dropped
    vesku::platform::WaitForClockWaiters(1);
    m_clock.Advance(1200);
    ASSERT_TRUE(JUXLoggerFlush(m_logger.context, INFINITE));
    EXPECT_EQ(failing.failures(), 5);
    EXPECT_EQ(failing.calls(), c.callsAtEnd) << c.why;
    std::string text = ReadText(m_dir / "vesku.log");
    EXPECT_EQ(text.find(" - old\r\n"), std::string::npos);
    EXPECT_NE(text.find(" - young\r\n"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    FailingCalls, LogFileBackOffConcurrentTest,
    testing::Values(BackOffCase{"open", 8, "five failures, then a look for the file, its creation and the open"},
                    BackOffCase{"write", 6, "five failures, then the young line"}),
    [](const testing::TestParamInfo<BackOffCase>& info) { return std::string(info.param.operation); });

// The writer appends what is queued in batches of buffered writes. A batch larger than the buffer goes out
// in two writes; when the second fails, the lines of the first are written once and the others follow
// after the back-off, none lost, repeated or reordered.
TEST_F(LogFileTest, ConcurrentWriteFailingInsideABatchKeepsEveryLineOnce) {
    StartAt(Noon(2024, 3, 5));
    FileFaultGuard failedOpen("open", 1, EACCES);
    FileFaultGuard failedWrite("write", 2, ENOSPC);
    Attach(Wide(m_dir.path()));
    // The first line's open fails: the writer backs off while the others queue behind it.
    constexpr int kLines = 300;
    const std::u16string padding(400, u'x');
    JUXLog(&m_logger, JUX_LOG_INFO, u"Test", u"", u"line 0 %s", padding.c_str());
    WaitUntil([&] { return failedOpen.calls() == 1; });
    vesku::platform::WaitForClockWaiters(1);
    for (int i = 1; i < kLines; ++i) JUXLog(&m_logger, JUX_LOG_INFO, u"Test", u"", u"line %d %s", i, padding.c_str());
    m_clock.Advance(1200);
    WaitUntil([&] { return failedWrite.calls() == 2; });
    vesku::platform::WaitForClockWaiters(1);
    const std::string cut = ReadText(m_dir / "vesku.log");
    m_clock.Advance(1200);
    ASSERT_TRUE(JUXLoggerFlush(m_logger.context, INFINITE));
    EXPECT_EQ(failedWrite.failures(), 1);

    // The first write carried some lines, not all of them.
    const size_t cutLines = static_cast<size_t>(std::count(cut.begin(), cut.end(), '\n'));
    EXPECT_GT(cutLines, 0u);
    EXPECT_LT(cutLines, static_cast<size_t>(kLines));
    std::istringstream text(ReadText(m_dir / "vesku.log"));
    std::string line;
    int next = 0;
    while (std::getline(text, line)) {
        const std::string expected = "2024-03-05 12:00:01.200 - Info      - Vesku - Test -  - line " +
                                     std::to_string(next) + " " + std::string(padding.size(), 'x') + "\r";
        // Stamps differ (the first line is from before the back-off): compared from the level on.
        ASSERT_EQ(line.substr(23), expected.substr(23)) << "line " << next;
        ++next;
    }
    EXPECT_EQ(next, kLines);
}

// A logger destroyed, or its file writer detached, right after lines were logged: the writer thread writes
// every line queued for it before it ends, in order, without a flush first.
class LogFileEndTest : public LogFileTest, public testing::WithParamInterface<const char*> {};

TEST_P(LogFileEndTest, ConcurrentEndWritesEveryQueuedLineFirst) {
    StartAt(Noon(2024, 3, 5));
    CJUXLogFileWriter* writer = Attach(Wide(m_dir.path()));
    constexpr int kLines = 3000;
    for (int i = 0; i < kLines; ++i) JUXLog(&m_logger, JUX_LOG_INFO, u"Test", u"", u"line %d", i);
    if (GetParam() == std::string("destroy")) {
        JUXLoggerDestroy(&m_logger);
    } else {
        JUXLoggerDetachWriter(writer, m_logger.context);
        delete writer;
    }
    std::istringstream text(ReadText(m_dir / "vesku.log"));
    std::string line;
    int next = 0;
    while (std::getline(text, line)) {
        ASSERT_EQ(line, "2024-03-05 12:00:00.000 - Info      - Vesku - Test -  - line " + std::to_string(next) + "\r");
        ++next;
    }
    EXPECT_EQ(next, kLines);
}

INSTANTIATE_TEST_SUITE_P(Ends, LogFileEndTest, testing::Values("destroy", "detach"),
                         [](const testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

// A writer backing off from a failing file ends at once when its logger goes; the queued lines are lost.
TEST_F(LogFileTest, ConcurrentDestroyWhileTheFileFailsDoesNotWaitForIt) {
    StartAt(Noon(2024, 3, 5));
    FileFaultGuard failing("open", 1, EACCES, 1000);
    Attach(Wide(m_dir.path()));
    JUXLog(&m_logger, JUX_LOG_INFO, u"Test", u"", u"unwritten");
    WaitUntil([&] { return failing.calls() >= 1; });
    vesku::platform::WaitForClockWaiters(1);  // pausing in the back-off; the clock stands still
    JUXLoggerDestroy(&m_logger);
    EXPECT_EQ(failing.calls(), 1);
    EXPECT_FALSE(fs::exists(m_dir / "vesku.log"));
}

// The lines of a log file as (thread, index) pairs, in file order; fails on a malformed line.
std::vector<std::pair<int, int>> ReadStressLines(const fs::path& path) {
    std::vector<std::pair<int, int>> lines;
    std::ifstream in(path, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        EXPECT_EQ(line.back(), '\r');
        std::istringstream message(line.substr(line.rfind(" - ") + 3));
        int t = -1;
        int i = -1;
        message >> t >> i;
        lines.emplace_back(t, i);
    }
    return lines;
}

// Many threads log at once through a real file writer on the real clock.
TEST(LogFileConcurrentTest, EveryLineOnceInEachThreadsOrder) {
    constexpr int kThreads = 8;
    constexpr int kLines = 10000;
    TempDir dir;
    JUXLogger logger;
    ASSERT_TRUE(JUXLoggerCreate(&logger));
    auto* writer = new CJUXLogFileWriter;
    writer->SetPath(Wide(dir.path()).c_str(), u"vesku", u"vesku");
    ASSERT_TRUE(JUXLoggerAttachWriter(logger.context, writer));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&logger, t] {
            for (int i = 0; i < kLines; ++i) JUXLog(&logger, JUX_LOG_INFO, u"Stress", u"", u"%d %d", t, i);
        });
    }
    for (std::thread& thread : threads) thread.join();
    ASSERT_TRUE(JUXLoggerFlush(logger.context, INFINITE));
    JUXLoggerDestroy(&logger);

    std::vector<int> next(kThreads, 0);
    int total = 0;
    for (auto [t, i] : ReadStressLines(dir / "vesku.log")) {
        ASSERT_TRUE(t >= 0 && t < kThreads) << "thread " << t;
        ASSERT_EQ(i, next[t]) << "thread " << t << " lost, repeated or reordered a line";
        ++next[t];
        ++total;
    }
    EXPECT_EQ(total, kThreads * kLines);
}

}  // namespace

// A file writer that is the logger's only writer takes its batches without the lock; a second writer
// attached and detached again and again while threads log holds records beside the first one's and
// unlinks them as it goes. The first writer still writes every line once, in each thread's order, and the
// second each line it was given once, in order.
TEST(LogFileConcurrentTest, AWriterComingAndGoingBesideTheOnlyWriterLosesAndRepeatsNothing) {
    constexpr int kThreads = 4;
    constexpr int kLines = 5000;
    TempDir dir;
    fs::create_directory(dir / "first");
    fs::create_directory(dir / "second");
    JUXLogger logger;
    ASSERT_TRUE(JUXLoggerCreate(&logger));
    auto* first = new CJUXLogFileWriter;
    first->SetPath(Wide((dir / "first").string()).c_str(), u"vesku", u"vesku");
    ASSERT_TRUE(JUXLoggerAttachWriter(logger.context, first));
    auto* second = new CJUXLogFileWriter;
    second->SetPath(Wide((dir / "second").string()).c_str(), u"vesku", u"vesku");

    std::atomic<int> running{kThreads};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&logger, &running, t] {
            for (int i = 0; i < kLines; ++i) JUXLog(&logger, JUX_LOG_INFO, u"Stress", u"", u"%d %d", t, i);
            running.fetch_sub(1);
        });
    }
    int cycles = 0;
    while (running.load() > 0 || cycles < 2) {
        ASSERT_TRUE(JUXLoggerAttachWriter(logger.context, second));
        std::this_thread::yield();
        JUXLoggerDetachWriter(second, logger.context);
        for (int i = 0; i < 100; ++i) std::this_thread::yield();  // the first writer alone for a while
        ++cycles;
    }
    for (std::thread& thread : threads) thread.join();
    ASSERT_TRUE(JUXLoggerFlush(logger.context, INFINITE));
    JUXLoggerDestroy(&logger);
    delete second;

    std::vector<int> next(kThreads, 0);
    for (auto [t, i] : ReadStressLines(dir / "first" / "vesku.log")) {
        ASSERT_TRUE(t >= 0 && t < kThreads);
        ASSERT_EQ(i, next[t]) << "thread " << t << " lost, repeated or reordered a line";
        ++next[t];
    }
    EXPECT_EQ(next, std::vector<int>(kThreads, kLines));
    std::vector<int> last(kThreads, -1);
    for (auto [t, i] : ReadStressLines(dir / "second" / "vesku.log")) {
        ASSERT_TRUE(t >= 0 && t < kThreads);
        ASSERT_GT(i, last[t]) << "thread " << t << " repeated or reordered a line in the second file";
        ASSERT_LT(i, kLines);
        last[t] = i;
    }
}
