// The assembly in one process, without a service: every slot of the application's registry is a real
// service (no stand-in), and the user-space TCP library is initialised once, with the engine's sizes,
// when the first web-service caller is made, and released when the application object goes.
#include "engine/assembly/engine_assembly.h"

#include <gtest/gtest.h>

#include <memory>

#include "engine/core/host_identity.h"
#include "engine/core/share_collection.h"
#include "engine/framework/event_hub.h"
#include "engine/framework/managed_thread.h"
#include "engine/state/database_serialization.h"
#include "runtime/openssl/cert_store.h"
#include "tests/support/capture_log.h"
#include "tests/support/environment_guard.h"
#include "tests/support/temp_dir.h"
#include "transport/zelv/zelv_library.h"

namespace {

// A settings node kept in memory whose store succeeds.
class MemorySetting : public CJUXSetting {
public:
    MemorySetting(const WCHAR* name, CJUXSetting* parent) : CJUXSetting(name, parent) {}
    bool Store() override { return true; }
    // Children are of the same kind, so settings created at any depth below the root also report a
    // successful store.
    CJUXSetting* NewChild(const WCHAR* name) override { return new MemorySetting(name, this); }
};

// Gives each test an assembly over its own database, event hub, main thread and identity. The
// storage caller and the gateway store are left null, so the assembly has to create those itself.
class EngineAssemblyTest : public testing::Test {
protected:
    // The database has to be open before the share collection is built over it, and the assembly
    // comes last because it borrows the rest. If the open fails, the assertion leaves SetUp and
    // the test body is skipped, with shares and assembly still empty.
    void SetUp() override {
        identity = std::make_unique<HostIdentity>(&root, &store);
        ASSERT_TRUE(database.open());
        shares = std::make_unique<CFSShareCollection>(database, hub);
        FSAssemblyEnvironment environment;
        environment.database = &database;
        environment.shares = shares.get();
        environment.events = &hub;
        environment.mainThread = &main;
        environment.identity = identity.get();
        assembly = std::make_unique<FSEngineAssembly>(environment);
    }
    // Runs against the order of SetUp: the assembly uses the shares and the database, so both
    // objects go before the database is closed. Left to the member destructors, they would go
    // after the close.
    void TearDown() override {
        assembly.reset();
        shares.reset();
        database.close();
    }

    // The directory and the guard stand first, so the environment is in place before the members
    // below are constructed, and the directory is removed after they are gone.
    vesku::test::TempDir home;
    vesku::test::EnvironmentGuard folders{{"XDG_CONFIG_HOME", (home.path() / "config").string()},
                                          {"XDG_DATA_HOME", (home.path() / "data").string()}};
    MemorySetting root{u"", nullptr};
    CJUXWindowsCertStore store{0};
    std::unique_ptr<HostIdentity> identity;
    DatabaseSerialization database{TJUXStringW(u":memory:")};
    MainThread main;
    EventManager hub;
    std::unique_ptr<CFSShareCollection> shares;
    std::unique_ptr<FSEngineAssembly> assembly;
};

TEST_F(EngineAssemblyTest, EverySlotIsARealServiceAndTheMembershipStaysTheApplications) {
    const FSApplicationEnvironment environment = assembly->environment();
    const FSEngineServices& s = environment.services;
    // The slots have different pointer types; the casts to const void* let one loop check them.
    for (const void* slot : {static_cast<const void*>(s.changeManager), static_cast<const void*>(s.storagePeer),
                             static_cast<const void*>(s.progressTracker), static_cast<const void*>(s.dirChecker),
                             static_cast<const void*>(s.network), static_cast<const void*>(s.changeCollectors),
                             static_cast<const void*>(s.watchDog), static_cast<const void*>(s.tunnelLibrary),
                             static_cast<const void*>(s.crashFilter)}) {
        EXPECT_NE(slot, nullptr);
    }
    EXPECT_EQ(s.membership, nullptr) << "the application's own synchronisation";
    EXPECT_EQ(environment.database, &database);
    EXPECT_EQ(environment.events, &hub);
    EXPECT_EQ(environment.mainThread, &main);
    EXPECT_EQ(environment.identity, identity.get());
    // SetUp supplied no storage caller, so a non-null pointer here is the one the assembly made.
    EXPECT_NE(environment.storage, nullptr);
}

TEST_F(EngineAssemblyTest, TheTunnelLibraryIsInitialisedOnceWithTheEngineSizesAndReleasedWithTheApplication) {
    vesku::test::CaptureLog log;
    // A library left over from an earlier test in the same process would make the later pointer
    // checks meaningless.
    ASSERT_EQ(ZelvCurrentLibrary(), nullptr);
    // The counters belong to the assembly, which lives until TearDown, so they can still be read
    // after the application has gone.
    const FSTunnelLibrary& tunnels = assembly->tunnelLibrary();
    {
        // The inner scope ends the application's life before the release is checked below.
        const FSApplicationEnvironment environment = assembly->environment();
        CFSApplication application(environment);
        assembly->attach(application);
        EXPECT_EQ(tunnels.initCalls(), 0) << "nothing before the first caller";
        EXPECT_EQ(application.InitRegistration(), ER_Success);
        ZelvLibrary* library = ZelvCurrentLibrary();
        ASSERT_NE(library, nullptr);
        // 0x80000 is 524288, that is 512 times 1024.
        EXPECT_EQ(library->Base().BufferSize(), 0x80000u);
        EXPECT_EQ(tunnels.initCalls(), 1);
        // A second caller (a second sign-in flow, or the build-up) keeps the one library.
        EXPECT_EQ(application.InitRegistration(), ER_Success);
        EXPECT_EQ(tunnels.initCalls(), 1);
        // The same pointer shows that the library was kept, which the count alone would not prove.
        EXPECT_EQ(ZelvCurrentLibrary(), library);
        EXPECT_EQ(tunnels.cleanupCalls(), 0);
    }
    // Two InitRegistration calls led to one initialisation, and so to one cleanup.
    EXPECT_EQ(tunnels.cleanupCalls(), 1);
    EXPECT_EQ(ZelvCurrentLibrary(), nullptr) << "released with the application object";
    // The capture began after SetUp, so these messages cover the application's life and not the
    // assembly's construction.
    for (const std::string& message : log.Messages()) {
        EXPECT_EQ(message.find("JUXZELVInit() failed."), std::string::npos);
        EXPECT_EQ(message.find("not built in"), std::string::npos) << message;
    }
}

}  // namespace
