/*
 * Checks the version text against the emulated version record, and the host lookup against the
 * installed engine-core services. Both tests change program-wide state and put it back before they
 * end.
 */
#include "webservice/service_host.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/version.h"
#include "tests/support/fake_engine_core_services.h"
#include "webservice/test_doubles.h"

namespace {

TEST(FSOSVersionText, FollowsTheVersionRecord) {
    EXPECT_EQ(std::u16string(FSOSVersionText().CStr()), u"10.0.19045 (2) ");
    vesku::platform::VersionRecord older = vesku::platform::EmulatedVersionRecord();
    older.major = 6;
    older.minor = 1;
    older.build = 7601;
    // The earlier record is kept to be put back below, since later readers in this process use the
    // same one.
    const vesku::platform::VersionRecord* previous = vesku::platform::SetVersionRecord(&older);
    EXPECT_EQ(std::u16string(FSOSVersionText().CStr()), u"6.1.7601 (2) ");
    vesku::platform::SetVersionRecord(previous);
}

// The web-service client finds its host through the one installed engine-core services object, and
// only when that object serves it too.
TEST(FSGetWebServiceHost, IsTheInstalledServicesWhenTheyServeTheWebService) {
    EXPECT_EQ(FSGetWebServiceHost(), nullptr);
    {
        // Constructing a fake installs it and leaving the block uninstalls it; this one lacks the
        // web-service interface, so the lookup stays null until host is installed.
        vesku::test::FakeEngineCoreServices plain;
        EXPECT_EQ(FSGetWebServiceHost(), nullptr);
        vesku::test::FakeServiceHost host;
        EXPECT_EQ(FSGetWebServiceHost(), &host);
        host.core.SetWebSiteAddress("https://example.test");
        EXPECT_STREQ(FSGetWebSiteAddress().CStr(), "https://example.test");
    }
    EXPECT_EQ(FSGetEngineCoreServices(), nullptr);
}

}  // namespace
