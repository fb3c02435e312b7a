// The engine application object against the fake web service over loopback HTTPS: the daily error
// report on the fake clock, and a share created by one computer and joined by another with ids past
// 2^32, its data key sealed here and opened again.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/application.h"
#include "engine/core/host_identity.h"
#include "engine/core/share_collection.h"
#include "engine/framework/event_hub.h"
#include "engine/framework/managed_thread.h"
#include "engine/state/database_serialization.h"
#include "tests/e2e/live_service.h"
#include "tests/support/fake_central_database.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_engine_core_services.h"
#include "tests/support/mount_sources_guard.h"
#include "tests/support/wide_text.h"

namespace {

using vesku::test::kLiveAccount;
using vesku::test::kLiveHostA;
using vesku::test::kLiveHostB;

TJUXStringW W(const std::string& text) { return TJUXStringW(vesku::test::Wide(text).c_str()); }

bool LoadTestKey(CJUXRSA& key) { return vesku::test::LoadPemKey(vesku::test::TestHostKeyPath(), key); }

// A settings node kept in memory whose store succeeds: each computer has its own.
class MemorySetting : public CJUXSetting {
public:
    MemorySetting(const WCHAR* name, CJUXSetting* parent) : CJUXSetting(name, parent) {}
    bool Store() override { return true; }
    CJUXSetting* NewChild(const WCHAR* name) override { return new MemorySetting(name, this); }
};

// One computer of the account: its settings, identity, state database, shares and application,
// pointed at the fake through the "Debug" override.
struct Computer {
    Computer(const std::string& url, int64_t hostId, const char* authCode,
             vesku::test::FakeCentralDatabase* central = nullptr) {
        root.GetChild(u"Debug", true)->GetChild(u"WebServiceURL", true)->SetString(W(url).CStr());
        identity = std::make_unique<HostIdentity>(&root, &store, &LoadTestKey);
        identity->load();
        EXPECT_TRUE(identity->generateKeyPair());
        EXPECT_TRUE(identity->storeRegistration(TJUXStringA(kLiveAccount), hostId, TJUXSecureStringA(authCode)));
        EXPECT_TRUE(database.open());
        shares = std::make_unique<CFSShareCollection>(database, hub);
        shares->LoadShares();
        FSApplicationEnvironment environment;
        environment.identity = identity.get();
        environment.database = &database;
        environment.shares = shares.get();
        environment.events = &hub;
        environment.mainThread = &main;
        environment.services.network = central;
        environment.services.membership = central;
        application = std::make_unique<CFSApplication>(environment);
        EXPECT_EQ(application->InitRegistration(), ER_Success);
    }
    ~Computer() {
        // A reported start posted a poll to "Website Poller": it must not outlive the object.
        main.getThread("Website Poller")->stop(INFINITE);
        application.reset();
        shares.reset();
        database.close();
    }

    MemorySetting root{u"", nullptr};
    CJUXWindowsCertStore store{0};
    std::unique_ptr<HostIdentity> identity;
    DatabaseSerialization database{W(":memory:")};
    MainThread main;
    EventManager hub;
    std::unique_ptr<CFSShareCollection> shares;
    std::unique_ptr<CFSApplication> application;
};

class ApplicationLiveTest : public vesku::test::LiveServiceTest {
protected:
    // The requests whose path ends with `method`.
    std::vector<Json::Value> RequestsOf(const std::string& method) {
        std::vector<Json::Value> found;
        for (const Json::Value& request : Requests()) {
            const std::string target = request["target"].asString();
            if (target.size() >= method.size() &&
                target.compare(target.size() - method.size(), method.size(), method) == 0)
                found.push_back(request);
        }
        return found;
    }
};

std::map<int32_t, int32_t> Counters(DatabaseSerialization& database) {
    std::map<int32_t, int32_t> counters;
    database.getErrors(counters);
    return counters;
}

uint64_t LastReported(DatabaseSerialization& database) {
    uint64_t time = 0;
    database.getLastReportedErrorsTime(time);
    return time;
}

constexpr uint64_t kHourMs = 3'600'000;

TEST_F(ApplicationLiveTest, ErrorCountersReachTheServiceAtMostOnceADayAndStayWhenRefused) {
    vesku::test::FakeClock clock;
    Computer computer(fake.Url(), kLiveHostA, "AC-A");
    CFSApplication& app = *computer.application;
    DatabaseSerialization& database = computer.database;
    database.addError(520);
    database.addError(520);
    database.addError(3001);

    // Never reported: due. The service refuses: the counters stay, the time is stored.
    Control("{\"cmd\":\"fault\",\"kind\":\"answer\",\"path\":\"ReportErrorV3\",\"code\":300,\"data\":\"no\"}");
    EXPECT_EQ(app.ReportErrorCounters(), ER_WSSPCallFailed);
    EXPECT_EQ(RequestsOf("ReportErrorV3").size(), 1u);
    std::map<int32_t, int32_t> kept = Counters(database);
    EXPECT_EQ(kept[520], 2);
    EXPECT_EQ(kept[3001], 1);
    EXPECT_EQ(LastReported(database), clock.FileTimeNow());

    // Within the day nothing is tried again.
    clock.Advance(24 * kHourMs - 60'000);
    EXPECT_EQ(app.ReportErrorCounters(), ER_Success);
    EXPECT_EQ(RequestsOf("ReportErrorV3").size(), 1u);

    // A day after the failure: sent as the service records it, cleared, stamped.
    clock.Advance(60'000);
    EXPECT_EQ(app.ReportErrorCounters(), ER_Success);
    const std::vector<Json::Value> sent = RequestsOf("ReportErrorV3");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1]["status"].asInt(), 200);
    const Json::Value body = vesku::test::ParseJson(sent[1]["body"].asString());
    std::map<int, int> reported;
    for (const Json::Value& error : body["Errors"]) reported[error["ErrorCode"].asInt()] = error["Count"].asInt();
    EXPECT_EQ(reported[520], 2);
    EXPECT_EQ(reported[3001], 1);
    EXPECT_TRUE(body.isMember("OSJUX") && body.isMember("OSType"));
    EXPECT_EQ(Control("{\"cmd\":\"state\"}")["state"]["reports"].size(), 1u);
    EXPECT_TRUE(Counters(database).empty());
    EXPECT_EQ(LastReported(database), clock.FileTimeNow());

    // A day later with nothing counted: no call, the time is stored.
    clock.Advance(24 * kHourMs);
    EXPECT_EQ(app.ReportErrorCounters(), ER_Success);
    EXPECT_EQ(RequestsOf("ReportErrorV3").size(), 2u);
    EXPECT_EQ(LastReported(database), clock.FileTimeNow());
}

TEST_F(ApplicationLiveTest, AShareCreatedHereIsJoinedOnTheOtherComputerWithItsKey) {
    const uint64_t shareId = 4294967306ull;  // past 2^32
    Control("{\"cmd\":\"seed\",\"id_bases\":{\"network\":" + std::to_string(shareId) +
            ",\"virtual_client\":8589934599}}");
    vesku::test::FakeCentralDatabase central;
    NetworkNameRow row;
    row.Name = W("Photos");
    row.IsOwner = true;
    row.CentralDBID = 1;
    row.ShardDBId = 1;
    central.SetRow(shareId, row);
    central.SetVersion(4);
    vesku::test::MountSourcesGuard mounts("1 0 8:2 / / rw - ext4 /dev/sda2 rw\n");
    const std::filesystem::path home = std::filesystem::canonical(scratch.path());
    Computer a(fake.Url(), kLiveHostA, "AC-A", &central);
    a.application->OnEngineStarted(true);
    const std::string folderA = (home / "a-photos").string();
    ShareInfo created(0, W("Photos"), W(folderA), kShareUpToDate, true, false);
    int32_t reason = 0;
    ASSERT_EQ(a.application->CreateShare(created, reason, nullptr), ER_Success);
    EXPECT_EQ(created.ShareId, shareId);
    TJUXByteBuffer keyA;
    ASSERT_TRUE(a.application->GetShareDataKey(shareId, keyA));
    EXPECT_EQ(keyA.GetLength(), 32);

    // The other computer knows the share from the list and joins it.
    Computer b(fake.Url(), kLiveHostB, "AC-B", &central);
    b.application->OnEngineStarted(true);
    ShareInfo listed(shareId, W("Photos"), TJUXStringW(), kShareJoinable, true, false);
    listed.CentralDBID = 1;
    listed.ShardDBID = 1;
    b.shares->InsertShare(listed);
    ShareInfo join(shareId, TJUXStringW(), W((home / "b-photos").string()), 0, false, false);
    ASSERT_EQ(b.application->JoinShare(join, reason, nullptr, false), ER_Success);
    TJUXByteBuffer keyB;
    ASSERT_TRUE(b.application->GetShareDataKey(shareId, keyB));
    ASSERT_EQ(keyB.GetLength(), keyA.GetLength());
    EXPECT_EQ(std::memcmp(keyA.GetData(), keyB.GetData(), 32), 0) << "both computers hold the service's key";
    EXPECT_EQ(central.MembershipUpdates(), 1);
    EXPECT_GE(central.NeighbourRequests(), 1);
}

}  // namespace
