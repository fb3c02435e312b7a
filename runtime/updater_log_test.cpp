/*
 * Captures the crypto log sink and checks which updater lines reach it, with what level, tag,
 * sub-tag and text.
 */
#include "runtime/updater_log.h"

#include <gtest/gtest.h>

#include "runtime/openssl/testdata/crypto_test_util.h"

namespace {

TEST(UpdaterLogTest, OneLineTaggedWithTheFacilityNameBelowLevelNine) {
    vesku::test::CryptoLogCapture capture;
    JUXUpdaterLogFacility facility{TJUXStringW(u"Downloader \u00e9")};
    JUXUpdaterLog(&facility, 3, "step %d of %s", 2, "three");
    JUXUpdaterLog(&facility, 8, "trace");
    JUXUpdaterLog(&facility, 9, "never");
    JUXUpdaterLog(nullptr, 3, "no facility");
    std::vector<vesku::test::CryptoLogLine> lines = capture.Take();
    // Four calls leave two lines: level 9 and the null facility are dropped. ASSERT stops before
    // the indexing below.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].level, 3u);
    EXPECT_EQ(lines[0].tag, "Updater");
    // U+00E9 arrives as the two bytes C3 A9.
    EXPECT_EQ(lines[0].subTag, "Downloader \xc3\xa9");
    EXPECT_EQ(lines[0].text, "step 2 of three");
    EXPECT_EQ(lines[1].level, 8u);
}

}  // namespace
