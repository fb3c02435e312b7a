/*
 * Runs the real application against scripted web answers and a fake clock, to check when it asks
 * for the storage quota and which events follow. Listeners turn the quota and preview events into
 * trace lines, while the request list shows how often the service was asked. A test scripts an
 * answer before the action that uses it, then moves the clock or calls a polling method, and
 * settles the threads before comparing. The last test prepares the database in advance and checks
 * the share list shown at start-up.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>

#include "engine/core/application_test_fixture.h"
#include "engine/framework/share_events.h"
#include "engine/framework/thread_test_helpers.h"
#include "tests/support/fake_clock.h"

namespace {

// The two answers differ only in FileSize, 40 against 41, which is enough to count as a change.
constexpr char kQuota[] = R"({"TotalQuotaSize":100,"FileSize":40,"PreviousVersionsSize":2})";
constexpr char kOtherQuota[] = R"({"TotalQuotaSize":100,"FileSize":41,"PreviousVersionsSize":2})";

// The quota and preview events as trace entries.
struct PollerListener {
    // This entry and the one for a change both begin with "Quota", so QuotaEntries returns the two
    // kinds together in order of arrival. The leading 1 or 0 is the valid flag.
    void onQuota(const QuotaInfoUpdatedEvent& e) {
        trace->Add("Quota " + std::to_string(e.valid) + " " + std::to_string(e.totalQuota) + " " +
                   std::to_string(e.usedFileSize) + " " + std::to_string(e.previousVersionsSize));
    }
    void onChanged(const StorageQuotaChangedEvent& e) {
        trace->Add("QuotaChanged " + std::to_string(e.totalQuota) + " " + std::to_string(e.usedFileSize) + " " +
                   std::to_string(e.previousVersionsSize));
    }
    void onPreview(const ShareListPreviewEvent& e) {
        std::string entry = "Preview";
        for (const ShareInfo& share : e.shares) {
            entry +=
                " " + std::string(TJUXStringA::ConvertWideUtf8(share.Name).CStr()) + ":" + std::to_string(share.State);
        }
        trace->Add(entry);
    }
    Trace* trace;
};

// The fake clock comes before the fixture's threads.
struct ClockFirst {
    vesku::test::FakeClock clock;
};

// The clock is a base class because bases are built in order before members: as a member it would
// come after the threads of ApplicationTest. It is also destroyed after them.
class WebsitePollerTest : private ClockFirst, public ApplicationTest {
protected:
    WebsitePollerTest() {
        // The trace is set before the listeners are registered, since their handlers use it
        // without a check.
        listener.trace = &trace_;
        hub_.AddListener(events_thread_, &listener, &PollerListener::onQuota);
        hub_.AddListener(events_thread_, &listener, &PollerListener::onChanged);
        hub_.AddListener(events_thread_, &listener, &PollerListener::onPreview);
    }
    // Lets the poller and then the listeners catch up.
    void Settle() {
        // The order matters: a poll fires its events to the listeners' thread, so draining that
        // thread first could miss them.
        vesku::test::Drain(*main_.getThread("Website Poller"));
        vesku::test::Drain(*events_thread_);
    }
    // Moves the clock past the quota timer's next firing.
    void NextFiring() {
        clock.Advance(30000 + 1);
        Settle();
    }
    // Counts by the method name in the URL, because the application sends other requests through
    // the same factory.
    size_t QuotaRequests() {
        size_t count = 0;
        for (const auto& request : factory_.Requests()) {
            if (request.url.find("GetStorageQuotaInformationV3") != std::string::npos) ++count;
        }
        return count;
    }
    Lines QuotaEntries() {
        Lines entries;
        for (const std::string& entry : trace_.Entries()) {
            if (entry.rfind("Quota", 0) == 0) entries.push_back(entry);
        }
        return entries;
    }
    // Started with a good answer to the start's poll.
    CFSApplication& StartedWithQuota() {
        // The answer must be waiting before the start, whose own poll consumes it.
        factory_.Push({200, kQuota});
        CFSApplication& app = Started();
        Settle();
        return app;
    }

    using ClockFirst::clock;
    PollerListener listener;
};

// The first poll fills the cache and gives a change followed by an update; the second, with equal
// numbers, gives only the update. The third differs by one byte and arrives through the timer that
// StartPolling armed.
TEST_F(WebsitePollerTest, IdenticalAnswersFireOneChangeAndEveryPollUpdatesTheQuota) {
    CFSApplication& app = StartedWithQuota();
    EXPECT_EQ(QuotaRequests(), 1u) << "one poll follows a good start";
    factory_.Push({200, kQuota});
    app.StartPolling();
    Settle();
    EXPECT_EQ(QuotaEntries(), (Lines{"QuotaChanged 100 40 2", "Quota 1 100 40 2", "Quota 1 100 40 2"}));
    factory_.Push({200, kOtherQuota});
    NextFiring();
    EXPECT_EQ(QuotaEntries().back(), "Quota 1 100 41 2");
    EXPECT_EQ(QuotaEntries().end()[-2], "QuotaChanged 100 41 2");
    app.Stop();
}

// Both error statuses with and without readable JSON lead to the same invalid zero quota. The
// cache keeps 100, 40 and 2 throughout, so the good answer at the end is published as valid
// without a second change event.
TEST_F(WebsitePollerTest, FailedPollPublishesAnInvalidZeroQuotaAndKeepsTheCache) {
    const vesku::test::ScriptedAnswer failures[] = {
        {400, R"({"StatusCode":1027})"},
        {400, "<html>not json</html>"},
        {500, ""},
    };
    CFSApplication& app = StartedWithQuota();
    app.StartPolling();  // nothing scripted: a 500
    Settle();
    for (const auto& failure : failures) {
        SCOPED_TRACE(failure.body);
        factory_.Push(failure);
        NextFiring();
        EXPECT_EQ(QuotaEntries().back(), "Quota 0 0 0 0");
    }
    // An answer equal to the cache is no change.
    factory_.Push({200, kQuota});
    NextFiring();
    const Lines entries = QuotaEntries();
    EXPECT_EQ(std::count(entries.begin(), entries.end(), "QuotaChanged 100 40 2"), 1);
    EXPECT_EQ(entries.back(), "Quota 1 100 40 2");
    // One poll from the start, one from StartPolling, three scripted failures and the final good
    // answer make six.
    EXPECT_EQ(QuotaRequests(), 6u);
    app.Stop();
}

// Whichever thread wins the exchange on the timer id posts one poll and arms one timer; the other
// returns at once, as does the third call. Only requests are counted, so the unscripted answers do
// not matter.
TEST_F(WebsitePollerTest, ConcurrentStartPollingArmsOneTimer) {
    CFSApplication& app = StartedWithQuota();
    std::thread first([&] { app.StartPolling(); });
    std::thread second([&] { app.StartPolling(); });
    first.join();
    second.join();
    app.StartPolling();
    Settle();
    EXPECT_EQ(QuotaRequests(), 2u) << "the start's poll and one at once";
    NextFiring();
    EXPECT_EQ(QuotaRequests(), 3u) << "one timer";
    app.StopPolling();
    NextFiring();
    EXPECT_EQ(QuotaRequests(), 3u);
    // The polling starts again.
    app.StartPolling();
    Settle();
    NextFiring();
    // Three earlier requests, the immediate poll of the new StartPolling and one timer firing.
    EXPECT_EQ(QuotaRequests(), 5u);
    app.Stop();
}

// The single request is the start's own poll. It arms no timer, so the clock can pass a period
// without another request.
TEST_F(WebsitePollerTest, StopPollingWithoutStartDoesNothing) {
    CFSApplication& app = StartedWithQuota();
    app.StopPolling();
    NextFiring();
    EXPECT_EQ(QuotaRequests(), 1u);
    app.Stop();
}

// StartPolling arms the timer even before the engine has started, but a poll returns before
// sending anything until then. The timer survives the start: the start's poll is the first request
// and the next firing the second.
TEST_F(WebsitePollerTest, PollBeforeTheStartSendsNothingAndTheTimerPollsOnceStarted) {
    Register();
    CFSApplication& app = Make();
    app.StartPolling();
    Settle();
    EXPECT_EQ(QuotaRequests(), 0u);
    EXPECT_TRUE(QuotaEntries().empty());
    factory_.Push({200, kQuota});
    ASSERT_EQ(app.Start(&notifier_), ER_Success);
    trace_.WaitFor("EngineStartupFinished(true)");
    Settle();
    EXPECT_EQ(QuotaRequests(), 1u);
    NextFiring();
    EXPECT_EQ(QuotaRequests(), 2u);
    app.Stop();
    // Nothing is sent after Stop, neither by a timer nor by a new start of the polling.
    app.StartPolling();
    clock.Advance(3 * 30000);
    EXPECT_EQ(QuotaRequests(), 2u);
}

// The rows are inserted out of name order, and the folder "gone" is never created. The event must
// list them sorted with only Alpha changed to joinable, printed as 1, while the others keep 3 for
// up to date.
TEST_F(WebsitePollerTest, PreviewShowsAShareWhoseFolderIsGoneAsJoinableInOneSortedEvent) {
    const std::filesystem::path dataFolder = dir_.path() / "data" / "quorbel-vesku";
    std::filesystem::create_directories(dataFolder);
    std::filesystem::create_directory(dir_.path() / "here");
    {
        DatabaseSerialization before(TJUXStringW::FromUtf8((dataFolder / "vesku.db").string().c_str()));
        ASSERT_TRUE(before.open());
        CFSShareCollection shares(before, hub_);
        const struct {
            uint64_t id;
            const char16_t* name;
            const char* folder;
        } rows[] = {{11, u"zeta", "here"}, {12, u"Alpha", "gone"}, {13, u"beta", "here"}};
        for (const auto& row : rows) {
            ShareInfo share;
            share.ShareId = row.id;
            share.Name = TJUXStringW(row.name);
            share.FolderName = TJUXStringW::FromUtf8((dir_.path() / row.folder).string().c_str());
            share.State = kShareUpToDate;
            share.LocalClientId = 5;
            const BYTE key[3] = {1, 2, 3};
            share.setEncCDK(key, 3);
            shares.InsertShare(share);
        }
        // Closed before the application opens the same database file.
        before.close();
    }
    factory_.Push({200, kQuota});
    CFSApplication& app = Started();
    Settle();
    Lines previews;
    for (const std::string& entry : trace_.Entries()) {
        if (entry.rfind("Preview", 0) == 0) previews.push_back(entry);
    }
    // Comparing the whole list also proves that exactly one preview was sent.
    EXPECT_EQ(previews, Lines{"Preview Alpha:1 beta:3 zeta:3"});
    // The preview changes only its own copy of the shares, so the stored state must be unaffected.
    ShareInfo stored;
    ASSERT_TRUE(shares_->GetShare(12, stored));
    EXPECT_EQ(stored.State, kShareUpToDate) << "the registry keeps it joined";
    app.Stop();
}

}  // namespace
