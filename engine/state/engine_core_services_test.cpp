#include "engine/state/engine_core_services.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/system/version.h"
#include "tests/support/fake_engine_core_services.h"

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

// An engine core that provides only the state layer's lookups: every host-identity operation refuses
// and every lookup answers "unknown", so nothing registers or sends with made-up values.
class MinimalServices : public IFSEngineCoreServices {
public:
    bool GetShareFolder(uint64_t, TJUXStringW&) override { return false; }
    TJUXStringA GetWebSiteAddress() override { return TJUXStringA(); }
    TJUXStringW GetDatabaseFilePath() override { return TJUXStringW(); }
    bool removeCertificate(const WCHAR* name) override {
        removed.push_back(std::u16string(name));
        return name == std::u16string(u"HRKCertID");
    }
    std::vector<std::u16string> removed;
};

TEST(IFSEngineCoreServices, DefaultsRefuseAndAnswerUnknown) {
    MinimalServices services;
    FSShareDatabaseIds ids;
    ids.CentralDBID = 9;
    EXPECT_FALSE(services.LookupShare(1, &ids));
    EXPECT_EQ(ids.CentralDBID, 9);
    EXPECT_EQ(services.GetHostId(), 0);
    TJUXSecureStringA code;
    EXPECT_FALSE(services.GetAuthCode(code));
    EXPECT_EQ(services.GetHostKeyPair(), nullptr);
    EXPECT_FALSE(services.generateKeyPair());
    EXPECT_FALSE(services.storeRegistration(TJUXStringA("a@b"), 1, TJUXSecureStringA()));
    EXPECT_EQ(services.GetSettingsRoot(), nullptr);
    EXPECT_EQ(std::u16string(services.GetOSVersionText().CStr()), std::u16string(FSOSVersionText().CStr()));
}

// Both certificates are always attempted, and the result is true only when both went.
TEST(IFSEngineCoreServices, RemoveCertificatesTriesBothAndNeedsBoth) {
    MinimalServices services;
    EXPECT_FALSE(services.removeCertificates());
    EXPECT_EQ(services.removed, (std::vector<std::u16string>{u"HRKCertID", u"rsa_priv_acc_key_CertificateMD5Id"}));
}

// The one fake installs itself for its lifetime and puts the previous services back.
TEST(FakeEngineCoreServices, InstallsItselfForItsLifetime) {
    EXPECT_EQ(FSGetEngineCoreServices(), nullptr);
    {
        vesku::test::FakeEngineCoreServices outer;
        {
            vesku::test::FakeEngineCoreServices inner;
            EXPECT_EQ(FSGetEngineCoreServices(), &inner);
            inner.SetWebSiteAddress("https://example.test");
            EXPECT_STREQ(FSGetWebSiteAddress().CStr(), "https://example.test");
        }
        EXPECT_EQ(FSGetEngineCoreServices(), &outer);
    }
    EXPECT_EQ(FSGetEngineCoreServices(), nullptr);
}

}  // namespace
