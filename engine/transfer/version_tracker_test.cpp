/*
 * Checks the tracker through a writer that records its calls instead of touching a database. A
 * table of short step lists covers single orderings, a second test covers forgetting keys, and
 * seeded random runs compare each write with a model of pending, finished and bound versions. In
 * the random runs the model is checked from inside the writer callback, so it has to be up to date
 * before the tracker is called.
 */
#include "engine/transfer/version_tracker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "engine/state/version_vector.h"

namespace {

constexpr uint64_t kStorage = VersionVector::kStorageClientId;
constexpr uint64_t kPeer = 200;
constexpr uint64_t kShare = 7;

struct Write {
    uint64_t client, share, version;
    bool operator==(const Write&) const = default;
};

class RecordingWriter : public IFSClientVersionWriter {
public:
    void setClientDatabaseVersion(uint64_t clientId, uint64_t shareId, uint64_t version) override {
        writes.push_back({clientId, shareId, version});
        // The hook runs while the tracker holds its lock, so it must not call back into the same
        // tracker, whose mutex is not recursive.
        if (onWrite) onWrite(clientId, shareId, version);
    }
    std::vector<Write> writes;
    std::function<void(uint64_t, uint64_t, uint64_t)> onWrite;
};

struct Step {
    char op;  // 'a' add pending, 'r' remove pending, 'b' storage bound
    uint64_t version;
};

struct EdgeCase {
    const char* name;
    uint64_t client;
    std::vector<Step> steps;
    std::vector<uint64_t> written;
};

// In the first case 7 finishes while 5 is pending, so nothing is written; when 5 finishes, both
// are done, no limit is left, and the single write is 7. Each expected list is the full sequence
// of writes, so an extra write fails the case too.
TEST(DatabaseVersionTrackerTest, RecordsOnlyWhatNoPendingVersionOrBoundHoldsBack) {
    const std::vector<EdgeCase> cases = {
        {"later first waits for the earlier", kPeer, {{'a', 5}, {'a', 7}, {'r', 7}, {'r', 5}}, {7}},
        {"earlier first is recorded at once", kPeer, {{'a', 5}, {'a', 7}, {'r', 5}}, {5}},
        {"no pending entry only logs", kPeer, {{'r', 5}}, {}},
        {"storage bound caps the window",
         kStorage,
         {{'b', 100}, {'a', 85}, {'a', 90}, {'a', 95}, {'r', 90}, {'r', 95}, {'r', 85}},
         {95}},
        {"storage never passes its bound", kStorage, {{'b', 100}, {'a', 90}, {'a', 150}, {'r', 150}, {'r', 90}}, {90}},
        {"version 0 is never written", kPeer, {{'a', 0}, {'a', 3}, {'r', 0}}, {}},
        {"a version not pending moves nowhere", kPeer, {{'a', 5}, {'r', 6}, {'r', 5}}, {5}},
    };
    for (const EdgeCase& edge : cases) {
        SCOPED_TRACE(edge.name);
        RecordingWriter writer;
        DatabaseVersionTracker tracker(writer);
        for (const Step& step : edge.steps) {
            if (step.op == 'a') tracker.addPendingVersion(edge.client, kShare, step.version);
            if (step.op == 'r') tracker.removePendingVersion(edge.client, kShare, step.version);
            if (step.op == 'b') tracker.setStorageVersion(kShare, step.version);
        }
        std::vector<uint64_t> written;
        for (const Write& write : writer.writes) {
            EXPECT_EQ(write.client, edge.client);
            EXPECT_EQ(write.share, kShare);
            written.push_back(write.version);
        }
        EXPECT_EQ(written, edge.written);
    }
}

// forgetClientShare takes the share first, while the add, remove and count methods take the client
// first; swapped arguments still compile, as both are uint64_t.
TEST(DatabaseVersionTrackerTest, ForgettingAClientOrAShareDropsOnlyItsKeys) {
    RecordingWriter writer;
    DatabaseVersionTracker tracker(writer);
    tracker.addPendingVersion(kPeer, kShare, 5);
    tracker.addPendingVersion(kPeer, 8, 5);
    tracker.addPendingVersion(kStorage, kShare, 9);
    tracker.forgetClientShare(kShare, kPeer);
    EXPECT_EQ(tracker.pendingCountForTesting(kPeer, kShare), 0u);
    EXPECT_EQ(tracker.pendingCountForTesting(kPeer, 8), 1u);
    EXPECT_EQ(tracker.pendingCountForTesting(kStorage, kShare), 1u);
    tracker.forgetShare(kShare);
    EXPECT_EQ(tracker.pendingCountForTesting(kStorage, kShare), 0u);
    EXPECT_EQ(tracker.pendingCountForTesting(kPeer, 8), 1u);
    // A version of a forgotten key finishing later writes nothing.
    tracker.removePendingVersion(kStorage, kShare, 9);
    EXPECT_TRUE(writer.writes.empty());
}

// Seeded random runs against a model: versions of a key arrive in increasing order and finish in any
// order; bounds only grow. Every write must be a finished version, at most the smallest pending
// version and the bound, and never below an earlier write of the key.
TEST(DatabaseVersionTrackerTest, RandomRunsNeverRecordPastAPendingVersionOrTheBound) {
    for (uint32_t seed = 1; seed <= 200; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 random(seed);
        RecordingWriter writer;
        DatabaseVersionTracker tracker(writer);
        using Key = std::pair<uint64_t, uint64_t>;
        std::map<Key, std::set<uint64_t>> pending, finished;
        std::map<Key, uint64_t> next, lastWritten, bound;
        writer.onWrite = [&](uint64_t client, uint64_t share, uint64_t version) {
            const Key key{client, share};
            ASSERT_NE(version, 0u);
            ASSERT_TRUE(finished[key].count(version)) << "a version written before its job finished";
            if (!pending[key].empty()) {
                ASSERT_LE(version, *pending[key].begin());
            }
            if (client == kStorage && bound.count(key)) {
                ASSERT_LE(version, bound[key]);
            }
            ASSERT_GE(version, lastWritten[key]);
            lastWritten[key] = version;
        };
        const uint64_t clients[] = {kStorage, kPeer, kPeer + 1};
        for (int i = 0; i < 300; ++i) {
            // Braced initialisation evaluates left to right, so a seed replays the same choice of
            // client and share.
            const Key key{clients[random() % 3], 1 + random() % 2};
            switch (random() % 8) {
                case 0:
                case 1:
                case 2: {
                    // Each step adds 1 to 3 to the key's last version, so versions are unique,
                    // rising and above 0, with gaps as in 2, 5, 6.
                    const uint64_t version = (next[key] += 1 + random() % 3);
                    pending[key].insert(version);
                    tracker.addPendingVersion(key.first, key.second, version);
                    break;
                }
                case 3:
                case 4:
                case 5: {
                    // Also keeps the modulo below from dividing by zero.
                    if (pending[key].empty()) break;
                    auto it = pending[key].begin();
                    std::advance(it, random() % pending[key].size());
                    const uint64_t version = *it;
                    // The model changes first because the tracker call below may write at once,
                    // and the callback expects this version in finished and no longer in pending.
                    pending[key].erase(it);
                    finished[key].insert(version);
                    tracker.removePendingVersion(key.first, key.second, version);
                    break;
                }
                case 6:
                    if (key.first == kStorage) {
                        // The bound never falls and covers the versions added so far: with bound
                        // 10 and last version 12, the new value is 12 to 15. Versions added later
                        // can pass it until the next such step.
                        const uint64_t value = std::max(bound[key], next[key]) + random() % 4;
                        bound[key] = value;
                        tracker.setStorageVersion(key.second, value);
                    }
                    break;
                default:
                    if (random() % 4 == 0) {
                        tracker.forgetClientShare(key.second, key.first);
                        // finished, next and lastWritten are kept, so later versions of a
                        // forgotten key still rise and its writes are still held to the earlier
                        // ones.
                        pending[key].clear();
                    }
                    break;
            }
        }
    }
}

}  // namespace
