/*
 * Checks which updater lines reach the main logger and how they are tagged. Each test logs through
 * JUXUpdaterLog and reads the result back from a CaptureLog built with the threshold under test.
 */
#include "runtime/log/updater_log.h"

#include <gtest/gtest.h>

#include "tests/support/capture_log.h"

namespace {

TEST(UpdaterLogTest, OneLineTaggedWithTheFacilityNameWithinTheThreshold) {
    vesku::test::CaptureLog log(8);
    JUXUpdaterLogFacility facility{TJUXStringW(u"Downloader \u00e9")};
    JUXUpdaterLog(&facility, 3, "step %d of %s", 2, "three");
    JUXUpdaterLog(&facility, 8, "trace");
    JUXUpdaterLog(&facility, 9, "never");
    JUXUpdaterLog(nullptr, 3, "no facility");
    std::vector<vesku::test::CapturedLine> lines = log.Captured();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].level, 3);
    EXPECT_EQ(lines[0].tag, "Updater");
    // The UTF-16 name arrives as UTF-8: U+00E9 becomes the two bytes C3 A9.
    EXPECT_EQ(lines[0].subTag, "Downloader \xc3\xa9");
    EXPECT_EQ(lines[0].message, "step 2 of three");
    EXPECT_EQ(lines[1].level, 8);
    EXPECT_EQ(lines[1].message, "trace");
}

TEST(UpdaterLogTest, LinesAboveTheThresholdOrWithoutALoggerAreDropped) {
    JUXUpdaterLogFacility facility{TJUXStringW(u"Check")};
    {
        vesku::test::CaptureLog log(3);
        JUXUpdaterLog(&facility, 4, "warning");
        JUXUpdaterLog(&facility, 3, "error");
        ASSERT_EQ(log.Messages().size(), 1u);
        EXPECT_EQ(log.Messages()[0], "error");
    }
    // The main logger is shared by the process, so it is put back before the test ends.
    JUXLogger* previous = JUXMainLogger.exchange(nullptr);
    JUXUpdaterLog(&facility, 3, "nowhere to go");
    JUXMainLogger.store(previous);
}

}  // namespace
