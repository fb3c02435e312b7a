/*
 * Drives the updater through its public calls and reads the outcome from getStatus or from a
 * listener. A table covers the state sequences, a pumped MainThread the quota event, and a second
 * thread the wholeness of copies under concurrent writes.
 */
#include "engine/framework/engine_state_updater.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "engine/framework/engine_events.h"
#include "engine/framework/managed_thread.h"
#include "tests/support/fake_clock.h"

namespace {

using vesku::test::FakeClock;

// Each row: the calls in order, then the state and result they leave.
struct Sequence {
    const char* name;
    // Pointers to methods without parameters, so a row can list any state change but not setQuota.
    std::vector<void (CFSEngineStateUpdater::*)()> calls;
    uint32_t state;
    int32_t result;
};

TEST(EngineStateUpdater, SequencesOfTheStartAndStopLeaveTheirStateAndResult) {
    using U = CFSEngineStateUpdater;
    const Sequence rows[] = {
        {"good start", {&U::onStarting, &U::onWaitingForShares, &U::onWaitingForNetwork, &U::onStarted}, 3, 0},
        {"failed start", {&U::onStarting, &U::onWaitingForShares, &U::onStartFailed}, 5, 32},
        {"success after failure stays failed", {&U::onStarting, &U::onStartFailed, &U::onStarted}, 5, 32},
        {"stop after a good start", {&U::onStarting, &U::onStarted, &U::onStopping}, 4, 0},
        {"stopped", {&U::onStarting, &U::onStarted, &U::onStopping, &U::onStopped}, 5, 0},
        {"a new start clears the failure", {&U::onStartFailed, &U::onStarting}, 0, 0},
    };
    for (const Sequence& row : rows) {
        // A new hub and updater for each row, so no state carries over from the row before.
        EventManager hub;
        CFSEngineStateUpdater updater(&hub);
        for (auto call : row.calls) (updater.*call)();
        EngineStatus status = updater.getStatus();
        // The row's name goes into the message, since every row fails at the same line.
        EXPECT_EQ(status.state, row.state) << row.name;
        EXPECT_EQ(status.startupResult, row.result) << row.name;
    }
}

struct QuotaRecorder {
    void onQuota(const QuotaInfoUpdatedEvent& event) { seen.push_back(event); }
    std::vector<QuotaInfoUpdatedEvent> seen;
};

TEST(EngineStateUpdater, SetQuotaKeepsItAndAnnouncesACopy) {
    FakeClock clock;
    // Must outlive the hub, whose subscription points at it; the declaration order ensures that.
    MainThread main;
    EventManager hub;
    QuotaRecorder recorder;
    hub.AddListener(&main, &recorder, &QuotaRecorder::onQuota);
    CFSEngineStateUpdater updater(&hub);

    // The three figures differ, so a swap of two fields on the way into the event would be
    // noticed.
    updater.setQuota(QuotaInfo{true, 100, 40, 7});
    main.processPending(false);

    EXPECT_EQ(updater.getStatus().quota, (QuotaInfo{true, 100, 40, 7}));
    ASSERT_EQ(recorder.seen.size(), 1u);
    EXPECT_TRUE(recorder.seen[0].valid);
    EXPECT_EQ(recorder.seen[0].totalQuota, 100u);
    EXPECT_EQ(recorder.seen[0].usedFileSize, 40u);
    EXPECT_EQ(recorder.seen[0].previousVersionsSize, 7u);
}

// A copy taken while the quota changes shows one whole quota, never fields of two.
TEST(EngineStateUpdater, ConcurrentCopiesNeverMixTwoQuotas) {
    EventManager hub;  // no listeners: the fires find no dispatcher
    CFSEngineStateUpdater updater(&hub);
    // All figures within a quota are equal and the flags differ, so any mixture, such as valid
    // with a total of 2, matches neither a nor b.
    const QuotaInfo a{true, 1, 1, 1};
    const QuotaInfo b{false, 2, 2, 2};
    // Set before the writer starts; otherwise a first copy could hold the default quota and be
    // counted as mixed.
    updater.setQuota(a);
    std::atomic<bool> done{false};
    std::thread writer([&] {
        // Starts with b, so every write replaces the quota with the other one.
        for (int i = 0; i < 20000; ++i) updater.setQuota(i % 2 == 0 ? b : a);
        done.store(true);
    });
    int mixed = 0;
    while (!done.load()) {
        QuotaInfo seen = updater.getStatus().quota;
        if (!(seen == a) && !(seen == b)) ++mixed;
    }
    // Needed before the thread object goes out of scope: destroying a joinable std::thread
    // terminates the program.
    writer.join();
    EXPECT_EQ(mixed, 0);
}

}  // namespace
