#include "webservice/service_host.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/version.h"

namespace {

TEST(FSOSVersionText, FollowsTheVersionRecord) {
    EXPECT_EQ(std::u16string(FSOSVersionText().CStr()), u"10.0.19045 (2) ");
    vesku::platform::VersionRecord older = vesku::platform::EmulatedVersionRecord();
    older.major = 6;
    older.minor = 1;
    older.build = 7601;
    const vesku::platform::VersionRecord* previous = vesku::platform::SetVersionRecord(&older);
    EXPECT_EQ(std::u16string(FSOSVersionText().CStr()), u"6.1.7601 (2) ");
    vesku::platform::SetVersionRecord(previous);
}

}  // namespace
