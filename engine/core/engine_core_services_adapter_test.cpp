/*
 * Drives the adapter over a real host identity, with settings kept in a temporary folder, and a
 * fake share lookup. It first asks while no lookup is set and nothing is registered, then adds the
 * lookup, registers and reloads. The same adapter object must follow each step.
 */
#include "engine/core/engine_core_services_adapter.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "platform/registry/registry.h"
#include "runtime/settings/registry_storage.h"
#include "tests/support/environment_guard.h"
#include "tests/support/fake_engine_core_services.h"
#include "tests/support/temp_dir.h"

namespace {

using vesku::test::EnvironmentGuard;
using vesku::test::TempDir;

// Knows only share 7, so a true answer proves that the id was passed through.
class MapShares : public IFSShareLookup {
public:
    bool GetShareFolder(uint64_t shareId, TJUXStringW& folder) override {
        if (shareId != 7) return false;
        folder = TJUXStringW(u"/home/ann/Vesku");
        return true;
    }
    bool LookupShare(uint64_t shareId, FSShareDatabaseIds* ids) override {
        if (shareId != 7) return false;
        *ids = FSShareDatabaseIds{3, 513, true};
        return true;
    }
};

TEST(EngineCoreServicesAdapter, AnswersFromTheIdentityAndTheShareLookupAndFollowsReloads) {
    TempDir dir;
    // Set before the settings objects are made, so whatever they keep under the XDG folders lands
    // in the temporary folder.
    EnvironmentGuard env(
        {{"XDG_CONFIG_HOME", (dir.path() / "cfg").string()}, {"XDG_DATA_HOME", (dir.path() / "data").string()}});
    JUXResetRegistrySettingsSaltForTesting();
    {
        // The inner scope destroys the settings and the identity before the registry hives are
        // closed below.
        CJUXWindowsCertStore store(0);
        CJUXSettings settings(new CJUXRegistrySetting(u"", nullptr), new CJUXRegistrySettingsStorage());
        settings.Reload();
        HostIdentity identity(settings.GetRoot(), &store, [](CJUXRSA& key) {
            return vesku::test::LoadPemKey(vesku::test::TestHostKeyPath(), key);
        });
        identity.load();
        // Starts without a share lookup, the state in which each share question must answer false.
        CFSEngineCoreServices services(&identity, nullptr);
        TJUXStringW folder;
        FSShareDatabaseIds ids;
        EXPECT_FALSE(services.GetShareFolder(7, folder)) << "no share collection yet";
        EXPECT_FALSE(services.LookupShare(7, &ids));
        TJUXSecureStringA code;
        EXPECT_FALSE(services.GetAuthCode(code));
        EXPECT_EQ(services.GetHostKeyPair(), nullptr);
        EXPECT_STREQ(services.GetWebSiteAddress().CStr(), "https://www.vesku.example");
        EXPECT_EQ(services.GetSettingsRoot(), settings.GetRoot());

        MapShares shares;
        // Swapped in on the living adapter, so the same questions for share 7 now succeed.
        services.SetShareLookup(&shares);
        ASSERT_TRUE(services.GetShareFolder(7, folder));
        EXPECT_EQ(std::u16string(folder.CStr()), u"/home/ann/Vesku");
        ASSERT_TRUE(services.LookupShare(7, &ids));
        EXPECT_EQ(ids.ShardDBID, 513);

        // The registration through the services lands in the identity, and a key held before a new one
        // is made stays usable.
        ASSERT_TRUE(services.generateKeyPair());
        // A second owner of the first key, kept to be used after its replacement.
        std::shared_ptr<const CJUXRSA> held = services.GetHostKeyPair();
        ASSERT_TRUE(services.storeRegistration(TJUXStringA("ann@example.org"), 42, TJUXSecureStringA("c0de")));
        // Reloads, so 42 and "c0de" must still be there once the identity has been read again.
        identity.load();
        EXPECT_EQ(services.GetHostId(), 42);
        ASSERT_TRUE(services.GetAuthCode(code));
        EXPECT_STREQ(code.CStr(), "c0de");
        ASSERT_TRUE(services.generateKeyPair());
        // Compares the pointers, not the key contents: a new object must have taken the old one's
        // place.
        EXPECT_NE(services.GetHostKeyPair(), held);
        TJUXByteBuffer der;
        // The replaced key must still encode, since `held` keeps it alive.
        EXPECT_GT(held->EncodePublicKey(&der), 0);
        EXPECT_FALSE(services.removeCertificates()) << "no account-key certificate to remove";
        EXPECT_EQ(settings.GetRoot()->GetChild(u"HRKCertID", false), nullptr);
    }
    vesku::platform::CloseRegistryHives();
}

}  // namespace
