/*
 * Checks that a raised code reaches the installed counter, and that the recorder hears nothing
 * more once the previous one is back.
 */
#include "engine/state/error_counters.h"

#include <gtest/gtest.h>

#include <vector>

#include "engine/state/database_serialization.h"

namespace {

class Recorder : public IFSErrorCounter {
public:
    void addError(int32_t code) override { codes.push_back(code); }
    std::vector<int32_t> codes;
};

TEST(ErrorCountersTest, InstalledCounterTakesTheCodesElseTheClosedDatabaseCountsNothing) {
    Recorder recorder;
    IFSErrorCounter* previous = FSSetErrorCounter(&recorder);
    FSAddError(0x1301);
    // Getting the recorder back shows it was still installed; it must come out before it leaves
    // scope.
    EXPECT_EQ(FSSetErrorCounter(previous), &recorder);
    EXPECT_EQ(recorder.codes, std::vector<int32_t>{0x1301});

    FSAddError(0x1302);
    int32_t count = 0;
    EXPECT_FALSE(DatabaseSerialization::getInstance().getErrorCount(0x1302, count));
    EXPECT_EQ(recorder.codes.size(), 1u);
}

}  // namespace
