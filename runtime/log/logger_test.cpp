#include "runtime/log/logger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/time/clock.h"
#include "tests/support/capture_log.h"
#include "tests/support/fake_clock.h"

namespace {

using vesku::test::CaptureLogWriter;
using vesku::test::FakeClock;

// 2012-03-04 05:06:07.089 UTC as a file time.
constexpr uint64_t kExampleTime = (1330837567ull + 11644473600ull) * 10000000ull + 890000ull;

// A writer that takes every record and keeps it until the test releases it, like a writer thread
// that has fallen behind.
class HoldingWriter : public CJUXLogWriter {
public:
    bool Start() override { return true; }
    JUXLogRecord* Stop() override {
        stopped = true;
        return std::exchange(first, nullptr);
    }
    bool Post(JUXLogRecord* record) override {
        if (first == nullptr) first = record;
        ++posted;
        return true;
    }
    void Flush() override { ++flushes; }
    bool IsIdle() override {
        ++looks;
        return idle;
    }
    uint32_t WantedTextForms() override { return JUX_LOG_FORM_NARROW; }

    // Releases every record it holds, walking the queue as a writer thread does.
    void ReleaseAll() {
        while (first != nullptr) Owner()->context->ReleaseRecord(this, &first);
    }

    JUXLogRecord* first = nullptr;
    int posted = 0;
    int flushes = 0;
    bool stopped = false;
    bool idle = true;  // under the logger's lock
    int looks = 0;     // IsIdle calls
};

class LoggerTest : public testing::Test {
protected:
    void SetUp() override {
        clock_.SetFileTime(kExampleTime);
        ASSERT_TRUE(JUXLoggerCreate(&logger_));
    }
    void TearDown() override { JUXLoggerDestroy(&logger_); }

    // Attaches a writer the logger then owns.
    template <class W>
    W* Attach(W* writer) {
        EXPECT_TRUE(JUXLoggerAttachWriter(logger_.context, writer));
        return writer;
    }
    int FreeRecords() {
        CJUXLockGuard guard(&logger_.context->lock);
        int n = 0;
        for (JUXLogRecord* r = logger_.context->freeList; r != nullptr; r = r->next) ++n;
        return n;
    }

    FakeClock clock_;
    JUXLogger logger_;
};

TEST_F(LoggerTest, LineHasTheDocumentedBytes) {
    auto* capture = Attach(new CaptureLogWriter(JUX_LOG_FORM_NARROW));
    JUXLog(&logger_, JUX_LOG_INFO, u"StoragePeer", u"doUploadJob", u"message");
    JUXLog(&logger_, JUX_LOG_ERROR, nullptr, u"sub", u"%d files, %s", 3, u"done");
    JUXLogA(&logger_, JUX_LOG_WARNING, "ConnLib", nullptr, "%s", "narrow");
    EXPECT_EQ(capture->Lines(),
              (std::vector<std::string>{
                  "2012-03-04 05:06:07.089 - Info      - Vesku - StoragePeer - doUploadJob - message\r\n",
                  "2012-03-04 05:06:07.089 - Error     - Vesku -  - sub - 3 files, done\r\n",
                  "2012-03-04 05:06:07.089 - Warning   - Vesku - ConnLib -  - narrow\r\n",
              }));
}

TEST_F(LoggerTest, LevelNamesAreNineCharactersWide) {
    logger_.context->threshold = kJUXLogMaxLevel;
    auto* capture = Attach(new CaptureLogWriter(JUX_LOG_FORM_NARROW));
    const char* names[] = {"Emergency", "Alert    ", "Critical ", "Error    ", "Warning  ",
                           "Notice   ", "Info     ", "Debug    ", "Trace    "};
    for (int level = 0; level <= 8; ++level) JUXLog(&logger_, level, u"t", u"s", u"m");
    auto lines = capture->Lines();
    ASSERT_EQ(lines.size(), 9u);
    for (int level = 0; level <= 8; ++level) {
        EXPECT_EQ(lines[level], std::string("2012-03-04 05:06:07.089 - ") + names[level] + " - Vesku - t - s - m\r\n");
    }
}

TEST_F(LoggerTest, EachWriterGetsTheFormItWants) {
    auto* wide = Attach(new CaptureLogWriter(JUX_LOG_FORM_WIDE));
    auto* narrow = Attach(new CaptureLogWriter(JUX_LOG_FORM_NARROW));
    JUXLog(&logger_, JUX_LOG_INFO, u"T\u00e9", u"S", u"w\u00e9 %s \U0001F600", u"\u20ac");
    JUXLogA(&logger_, JUX_LOG_INFO, "T\xc3\xa9", "S", "n\xc3\xa9 %s \xf0\x9f\x98\x80", "\xe2\x82\xac");
    EXPECT_EQ(wide->WideLines(),
              (std::vector<std::u16string>{
                  u"2012-03-04 05:06:07.089 - Info      - Vesku - T\u00e9 - S - w\u00e9 \u20ac \U0001F600\r\n",
                  u"2012-03-04 05:06:07.089 - Info      - Vesku - T\u00e9 - S - n\u00e9 \u20ac \U0001F600\r\n",
              }));
    EXPECT_EQ(
        narrow->Lines(),
        (std::vector<std::string>{
            "2012-03-04 05:06:07.089 - Info      - Vesku - T\xc3\xa9 - S - w\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\r\n",
            "2012-03-04 05:06:07.089 - Info      - Vesku - T\xc3\xa9 - S - n\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\r\n",
        }));
}

// The conversions copy the ASCII lead several characters at a time: a first non-ASCII character at
// any place, in either width, still comes out whole, and so do the characters before and after it.
TEST_F(LoggerTest, TheFirstNonAsciiCharacterAnywhereIsConvertedWhole) {
    auto* wide = Attach(new CaptureLogWriter(JUX_LOG_FORM_WIDE));
    auto* narrow = Attach(new CaptureLogWriter(JUX_LOG_FORM_NARROW));
    const std::string head = "2012-03-04 05:06:07.089 - Info      - Vesku - T - S - ";
    std::vector<std::string> expected;
    for (int at = 0; at < 40; ++at) {
        const std::string lead(static_cast<size_t>(at), 'a');
        JUXLog(&logger_, JUX_LOG_INFO, u"T", u"S", u"%s\u00e9%s", std::u16string(lead.begin(), lead.end()).c_str(),
               u"bcdefghijklmnopqrstu");
        JUXLogA(&logger_, JUX_LOG_INFO, "T", "S", "%s\xe2\x82\xac%s", lead.c_str(), "bcdefghijklmnopqrstu");
        expected.push_back(head + lead + "\xc3\xa9" + "bcdefghijklmnopqrstu\r\n");
        expected.push_back(head + lead + "\xe2\x82\xac" + "bcdefghijklmnopqrstu\r\n");
    }
    EXPECT_EQ(narrow->Lines(), expected);
    std::vector<std::u16string> expectedWide;
    for (const std::string& line : expected) {
        std::u16string text;
        for (size_t i = 0; i < line.size(); ++i) {
            if (line.compare(i, 2, "\xc3\xa9") == 0) {
                text += u'\u00e9';
                ++i;
            } else if (line.compare(i, 3, "\xe2\x82\xac") == 0) {
                text += u'\u20ac';
                i += 2;
            } else {
                text += static_cast<char16_t>(line[i]);
            }
        }
        expectedWide.push_back(text);
    }
    EXPECT_EQ(wide->WideLines(), expectedWide);
}

TEST_F(LoggerTest, LongLinesAreWrittenWhole) {
    auto* capture = Attach(new CaptureLogWriter(JUX_LOG_FORM_NARROW | JUX_LOG_FORM_WIDE));
    std::u16string longText(5000, u'x');
    JUXLog(&logger_, JUX_LOG_INFO, u"t", u"s", u"<%s>", longText.c_str());
    ASSERT_EQ(capture->Messages().size(), 1u);
    EXPECT_EQ(capture->Messages()[0], "<" + std::string(5000, 'x') + ">");
    EXPECT_EQ(capture->WideLines()[0].size(), capture->Lines()[0].size());
}

// A head longer than a record's first buffer (a long tag) makes the buffer grow, in either width.
TEST_F(LoggerTest, LongHeadsAreWrittenWhole) {
    auto* capture = Attach(new CaptureLogWriter(JUX_LOG_FORM_NARROW));
    const std::string tag(300, 't');
    const std::string subTag(40, 's');
    JUXLog(&logger_, JUX_LOG_INFO, std::u16string(tag.begin(), tag.end()).c_str(),
           std::u16string(subTag.begin(), subTag.end()).c_str(), u"wide");
    JUXLogA(&logger_, JUX_LOG_INFO, tag.c_str(), subTag.c_str(), "narrow");
    const std::string head = "2012-03-04 05:06:07.089 - Info      - Vesku - " + tag + " - " + subTag + " - ";
    EXPECT_EQ(capture->Lines(), (std::vector<std::string>{head + "wide\r\n", head + "narrow\r\n"}));
}

// A wide line that only narrow writers want is converted on its way into the record: around the length
// where that stops and the line goes through the record's own wide text, with ASCII and with characters
// of two, three and four UTF-8 bytes, and with a head too long for it, every line arrives whole.
TEST_F(LoggerTest, WideLinesOfAnyLengthReachANarrowWriterWhole) {
    auto* capture = Attach(new CaptureLogWriter(JUX_LOG_FORM_NARROW));
    const std::string head = "2012-03-04 05:06:07.089 - Info      - Vesku - t - s - ";
    struct Piece {
        std::u16string wide;
        std::string narrow;
    };
    const Piece pieces[] = {
        {u"x", "x"}, {u"\u00e9", "\xc3\xa9"}, {u"\u20ac", "\xe2\x82\xac"}, {u"\U0001F600", "\xf0\x9f\x98\x80"}};
    std::vector<std::string> expected;
    for (const Piece& piece : pieces) {
        for (size_t units = 440; units <= 470; ++units) {
            std::u16string message;
            std::string narrow;
            while (message.size() + piece.wide.size() <= units) {
                message += piece.wide;
                narrow += piece.narrow;
            }
            JUXLog(&logger_, JUX_LOG_INFO, u"t", u"s", u"%s", message.c_str());
            expected.push_back(head + narrow + "\r\n");
        }
    }
    JUXLog(&logger_, JUX_LOG_INFO, u"t", u"s", u"%s", std::u16string(5000, u'y').c_str());
    expected.push_back(head + std::string(5000, 'y') + "\r\n");
    const std::string tag(600, 'g');
    JUXLog(&logger_, JUX_LOG_INFO, std::u16string(tag.begin(), tag.end()).c_str(), u"s", u"after a long head");
    expected.push_back("2012-03-04 05:06:07.089 - Info      - Vesku - " + tag + " - s - after a long head\r\n");
    EXPECT_EQ(capture->Lines(), expected);
}

// A narrow line that only narrow writers want is rendered apart and copied into the record: around the
// length where that stops and the line is rendered into the record's text itself, with one- to four-byte
// characters and with a head too long for it, every line arrives whole.
TEST_F(LoggerTest, NarrowLinesOfAnyLengthReachANarrowWriterWhole) {
    auto* capture = Attach(new CaptureLogWriter(JUX_LOG_FORM_NARROW));
    const std::string head = "2012-03-04 05:06:07.089 - Info      - Vesku - t - s - ";
    std::vector<std::string> expected;
    for (const std::string piece : {"x", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80"}) {
        for (size_t bytes = 440; bytes <= 470; ++bytes) {
            std::string message;
            while (message.size() + piece.size() <= bytes) message += piece;
            JUXLogA(&logger_, JUX_LOG_INFO, "t", "s", "%s", message.c_str());
            expected.push_back(head + message + "\r\n");
        }
    }
    JUXLogA(&logger_, JUX_LOG_INFO, "t", "s", "%s", std::string(5000, 'y').c_str());
    expected.push_back(head + std::string(5000, 'y') + "\r\n");
    const std::string tag(600, 'g');
    JUXLogA(&logger_, JUX_LOG_INFO, tag.c_str(), "s", "after a long head");
    expected.push_back("2012-03-04 05:06:07.089 - Info      - Vesku - " + tag + " - s - after a long head\r\n");
    EXPECT_EQ(capture->Lines(), expected);
}

TEST_F(LoggerTest, ThresholdDropsHigherLevels) {
    JUXLogger* previous = JUXMainLogger.exchange(&logger_);
    auto* capture = Attach(new CaptureLogWriter(JUX_LOG_FORM_NARROW));
    JUXLog(&logger_, JUX_LOG_DEBUG, u"t", u"s", u"dropped at the default threshold");
    EXPECT_TRUE(JUXSetLogLevel(JUX_LOG_DEBUG));
    JUXLog(&logger_, JUX_LOG_DEBUG, u"t", u"s", u"written");
    JUXLog(&logger_, JUX_LOG_TRACE, u"t", u"s", u"still above");
    EXPECT_FALSE(JUXSetLogLevel(9));
    EXPECT_FALSE(JUXSetLogLevel(-1));
    EXPECT_EQ(logger_.context->threshold.load(), JUX_LOG_DEBUG);
    JUXLog(&logger_, 9, u"t", u"s", u"never: no level above 8");
    EXPECT_EQ(capture->Messages(), std::vector<std::string>{"written"});
    JUXMainLogger.store(previous);
}

TEST_F(LoggerTest, NullLoggerAndNoWritersAreHarmless) {
    JUXLogger empty;
    JUXLog(&empty, JUX_LOG_ERROR, u"t", u"s", u"no context");
    JUXLog(nullptr, JUX_LOG_ERROR, u"t", u"s", u"no logger");
    int before = FreeRecords();
    JUXLog(&logger_, JUX_LOG_ERROR, u"t", u"s", u"rendered, then straight back to the pool");
    EXPECT_EQ(FreeRecords(), before);
}

TEST_F(LoggerTest, PoolGrowsByFiftyAndNeverShrinks) {
    auto* holder = Attach(new HoldingWriter);
    EXPECT_EQ(JUXLoggerRecordCount(logger_.context), 50);
    for (int i = 0; i < 50; ++i) JUXLog(&logger_, JUX_LOG_INFO, u"t", u"s", u"line %d", i);
    EXPECT_EQ(JUXLoggerRecordCount(logger_.context), 50);
    EXPECT_EQ(FreeRecords(), 0);
    JUXLog(&logger_, JUX_LOG_INFO, u"t", u"s", u"the 51st");
    EXPECT_EQ(JUXLoggerRecordCount(logger_.context), 100);
    holder->ReleaseAll();
    EXPECT_EQ(FreeRecords(), 100);
    EXPECT_EQ(JUXLoggerRecordCount(logger_.context), 100);
}

TEST_F(LoggerTest, EleventhWriterIsRefusedAndADetachedBitIsReused) {
    std::vector<HoldingWriter*> writers;
    for (int i = 0; i < kJUXLogMaxWriters; ++i) writers.push_back(Attach(new HoldingWriter));
    for (int i = 0; i < kJUXLogMaxWriters; ++i) EXPECT_EQ(writers[i]->Bit(), 1u << i);
    HoldingWriter extra;
    EXPECT_FALSE(JUXLoggerAttachWriter(logger_.context, &extra));
    EXPECT_EQ(extra.Owner(), nullptr);
    EXPECT_FALSE(JUXLoggerAttachWriter(logger_.context, writers[0])) << "already attached";

    JUXLoggerDetachWriter(writers[3], logger_.context);
    EXPECT_EQ(writers[3]->Bit(), 0u);
    EXPECT_EQ(writers[3]->Owner(), nullptr);
    delete writers[3];
    auto* next = Attach(new HoldingWriter);
    EXPECT_EQ(next->Bit(), 1u << 3);
}

TEST_F(LoggerTest, DetachReleasesThePendingRecords) {
    auto* slow = Attach(new HoldingWriter);
    auto* other = Attach(new HoldingWriter);
    for (int i = 0; i < 5; ++i) JUXLog(&logger_, JUX_LOG_INFO, u"t", u"s", u"line %d", i);
    EXPECT_EQ(FreeRecords(), 45);
    JUXLoggerDetachWriter(slow, logger_.context);
    EXPECT_TRUE(slow->stopped);
    EXPECT_EQ(FreeRecords(), 45) << "the other writer still holds them";
    other->ReleaseAll();
    EXPECT_EQ(FreeRecords(), 50);
    delete slow;
    // More queued records are left for the logger's destruction to free (ASan checks for leaks).
    for (int i = 0; i < 3; ++i) JUXLog(&logger_, JUX_LOG_INFO, u"t", u"s", u"left queued");
}

TEST_F(LoggerTest, ConcurrentFlushAnswersTrueWithoutWritersAndFalseWhenAWriterStaysBusy) {
    EXPECT_TRUE(JUXLoggerFlush(logger_.context, 1000));
    auto* stuck = Attach(new HoldingWriter);
    stuck->idle = false;
    // The flush sleeps on the clock until more than its limit has passed.
    std::thread time([&] {
        vesku::platform::WaitForClockWaiters(1);
        clock_.Advance(1001);
    });
    EXPECT_FALSE(JUXLoggerFlush(logger_.context, 1000));
    time.join();
    EXPECT_EQ(stuck->flushes, 1);
    EXPECT_EQ(stuck->looks, 2) << "one look before the sleep, one after it";
    stuck->idle = true;
    EXPECT_TRUE(JUXLoggerFlush(logger_.context, 1000));
}

// A writer that finishes on its own thread says so; the flush sleeps until then instead of polling.
TEST_F(LoggerTest, ConcurrentFlushSleepsUntilAWriterSaysItTurnedIdle) {
    auto* busy = Attach(new HoldingWriter);
    auto* idle = Attach(new HoldingWriter);
    busy->idle = false;
    JUXLog(&logger_, JUX_LOG_INFO, u"t", u"s", u"held");
    std::thread finisher([&] {
        vesku::platform::WaitForClockWaiters(1);  // the flush sleeps; the clock stands still
        CJUXLockGuard guard(&logger_.context->lock);
        busy->ReleaseAll();
        busy->idle = true;
        logger_.context->NoteWriterIdle();
    });
    EXPECT_TRUE(JUXLoggerFlush(logger_.context, 5000));
    finisher.join();
    EXPECT_EQ(busy->looks, 2);
    EXPECT_EQ(idle->flushes, 1);
    idle->ReleaseAll();
    EXPECT_EQ(FreeRecords(), 50);
}

TEST_F(LoggerTest, SteadyLoggingAllocatesNothing) {
    auto* holder = Attach(new HoldingWriter);
    std::u16string word(300, u'w');
    auto logSome = [&](bool longest) {
        for (int i = 0; i < 200; ++i) {
            const char16_t* text = word.c_str() + (longest ? 0 : i % 300);
            JUXLog(&logger_, JUX_LOG_INFO, u"Tag", u"Sub", u"%d %s", i, text);
            if (i % 60 == 59) holder->ReleaseAll();
        }
        holder->ReleaseAll();
    };
    logSome(true);  // warm-up: the pool and the records' buffers grow to the longest line
    uint64_t heapBefore = CJUXLogHeap::AllocationCount();
    logSome(false);
    EXPECT_EQ(CJUXLogHeap::AllocationCount(), heapBefore);
}

// A writer whose thread cannot start.
class UnstartableWriter : public HoldingWriter {
public:
    bool Start() override { return false; }
};

TEST_F(LoggerTest, AWriterThatCannotStartIsNotAttached) {
    auto* writer = new UnstartableWriter;
    EXPECT_FALSE(JUXLoggerAttachWriter(logger_.context, writer));
    EXPECT_EQ(writer->Owner(), nullptr);
    EXPECT_EQ(writer->Bit(), 0u);
    for (int i = 0; i < 5; ++i) JUXLog(&logger_, JUX_LOG_INFO, u"t", u"s", u"line %d", i);
    EXPECT_EQ(writer->posted, 0);
    EXPECT_EQ(FreeRecords(), 50) << "no record waits for a writer that never runs";
    // Its bit and slot are free again: ten others still fit.
    for (int i = 0; i < kJUXLogMaxWriters; ++i) Attach(new HoldingWriter);
    delete writer;
}

// Checks, as each record arrives, that its narrow text is its own line (the line is rendered wide).
class NarrowCheckingWriter : public CJUXLogWriter {
public:
    bool Start() override { return true; }
    JUXLogRecord* Stop() override { return nullptr; }
    bool Post(JUXLogRecord* record) override {
        // The line itself, never a narrow text left from the record's earlier use; when the record also
        // holds the wide form (the line began before this writer came), the two agree.
        const std::string narrow = record->narrow.IsEmpty() ? std::string() : record->narrow.CStr();
        const std::string body = " - Info      - Vesku - T - S - wide line ";
        bool good = (record->forms & JUX_LOG_FORM_NARROW) != 0 && narrow.find(body) == 23 && narrow.ends_with("\r\n");
        if ((record->forms & JUX_LOG_FORM_WIDE) != 0) {
            std::string fromWide;
            for (int i = 0; i < record->wide.GetLength(); ++i) fromWide += static_cast<char>(record->wide[i]);
            good = good && narrow == fromWide;
        }
        if (!good) bad.fetch_add(1);
        checked.fetch_add(1);
        return false;  // nothing to release
    }
    void Flush() override {}
    bool IsIdle() override { return true; }
    uint32_t WantedTextForms() override { return JUX_LOG_FORM_NARROW; }

    std::atomic<int> checked{0};
    std::atomic<int> bad{0};
};

TEST(LoggerConcurrent, AWriterAttachedWhileThreadsLogGetsEveryLineInItsOwnForm) {
    JUXLogger logger;
    ASSERT_TRUE(JUXLoggerCreate(&logger));
    // Every record of the pool first carries a narrow line of an earlier use.
    auto* warm = new CaptureLogWriter(JUX_LOG_FORM_NARROW);
    ASSERT_TRUE(JUXLoggerAttachWriter(logger.context, warm));
    for (int i = 0; i < 200; ++i) JUXLogA(&logger, JUX_LOG_INFO, "old", "old", "an earlier narrow line %d", i);
    JUXLoggerDetachWriter(warm, logger.context);
    delete warm;

    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; !stop.load(); ++i) JUXLog(&logger, JUX_LOG_INFO, u"T", u"S", u"wide line %d %d", t, i);
        });
    }
    int checked = 0;
    int bad = 0;
    for (int round = 0; round < 300; ++round) {
        NarrowCheckingWriter writer;
        ASSERT_TRUE(JUXLoggerAttachWriter(logger.context, &writer));
        while (writer.checked.load() < 3) std::this_thread::yield();
        JUXLoggerDetachWriter(&writer, logger.context);
        checked += writer.checked.load();
        bad += writer.bad.load();
    }
    stop.store(true);
    for (std::thread& thread : threads) thread.join();
    JUXLoggerDestroy(&logger);
    EXPECT_GT(checked, 0);
    EXPECT_EQ(bad, 0) << "lines without their own narrow text, of " << checked;
}

TEST(LoggerConcurrent, DestroyWhileThreadsLogThroughTheMainLogger) {
    // The handle outlives the threads; the context's records and writers go with the destroy.
    static JUXLogger logger;
    for (int round = 0; round < 20; ++round) {
        ASSERT_TRUE(JUXLoggerCreate(&logger));
        auto* capture = new CaptureLogWriter(JUX_LOG_FORM_NARROW | JUX_LOG_FORM_WIDE);
        ASSERT_TRUE(JUXLoggerAttachWriter(logger.context, capture));
        JUXLogger* previous = JUXMainLogger.exchange(&logger);
        std::atomic<bool> stop{false};
        std::atomic<int> lines{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; !stop.load(); ++i) {
                    JUXLogger* main = JUXMainLogger.load(std::memory_order_acquire);
                    if (main == &logger) {
                        JUXLog(main, JUX_LOG_INFO, u"T", u"S", u"line %d %d", t, i);
                        JUXLogA(main, JUX_LOG_INFO, "T", "S", "narrow line %d %d", t, i);
                        lines.fetch_add(1);
                    }
                }
            });
        }
        while (lines.load() < 20) std::this_thread::yield();
        JUXLoggerDestroy(&logger);
        EXPECT_EQ(logger.context, nullptr);
        EXPECT_NE(JUXMainLogger.load(), &logger) << "unpublished";
        EXPECT_FALSE(JUXLogWanted(&logger, JUX_LOG_EMERGENCY));
        stop.store(true);
        for (std::thread& thread : threads) thread.join();
        JUXMainLogger.store(previous);
    }
}

}  // namespace
