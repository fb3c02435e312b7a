// The common fixture of the sync library's tests: an open in-memory state database on the fake
// clock, a log capture, a share collection holding one joined share whose folder is a fresh temp
// tree, the engine core's share lookup over that collection (so FileState::getFullPath resolves),
// and the recording fakes of every seam on one trace.
#pragma once

#include <filesystem>
#include <string>

#include "engine/core/engine_core_services_adapter.h"
#include "engine/core/share_collection.h"
#include "engine/framework/event_hub.h"
#include "engine/state/database_test_fixture.h"
#include "tests/support/fake_sync_seams.h"
#include "tests/support/temp_dir.h"

namespace vesku::test {

class SyncTest : public OpenDatabaseTest {
protected:
    static constexpr uint64_t kShare = 7;
    static constexpr uint64_t kLocalClient = 100;
    static constexpr uint64_t kPeer = 200;

    void SetUp() override {
        OpenDatabaseTest::SetUp();
        m_log.logger()->context->threshold = JUX_LOG_DEBUG;
        m_previousCore = FSSetEngineCoreServices(&m_core);
        m_root = std::filesystem::canonical(m_dir.path()) / "share";
        std::filesystem::create_directory(m_root);
        JoinShare(kShare, m_root);
        m_log.Clear();
    }
    void TearDown() override { FSSetEngineCoreServices(m_previousCore); }

    void JoinShare(uint64_t id, const std::filesystem::path& folder, bool storage = true) {
        ShareInfo share(id, W("Share " + std::to_string(id)), W(folder.string()), kShareUpToDate, storage, false);
        share.LocalClientId = kLocalClient;
        m_shares.InsertShare(share);
    }

    FileState State(const std::string& path, bool deleted, bool directory, uint64_t size, uint64_t seconds,
                    VersionVector vector = {}, uint64_t share = kShare) {
        FileState state(0, share, W(path), deleted, directory, size, 0, TimeAt(seconds));
        state.versionVector = std::move(vector);
        return state;
    }
    // A versioned row as a sync would have left it.
    FileState Stored(FileState state) {
        m_db.insertFileEntry(state);
        m_db.updateFileState(state);
        return state;
    }
    bool Read(const std::string& path, FileState& state, uint64_t share = kShare) {
        return m_db.getFileEntryByPath(share, W(path), state);
    }
    std::vector<std::string> Messages(const char* tag, int level) const {
        std::vector<std::string> lines;
        for (const auto& line : m_log.Captured()) {
            if (line.tag == tag && line.level <= level) lines.push_back(line.message);
        }
        return lines;
    }

    class Lookup : public IFSShareLookup {
    public:
        explicit Lookup(CFSShareCollection& shares) : m_shares(shares) {}
        bool GetShareFolder(uint64_t id, TJUXStringW& folder) override { return m_shares.GetShareFolder(id, folder); }
        bool LookupShare(uint64_t, FSShareDatabaseIds*) override { return false; }

    private:
        CFSShareCollection& m_shares;
    };

    TempDir m_dir;
    std::filesystem::path m_root;
    EventManager m_events;
    CFSShareCollection m_shares{m_db, m_events};
    Lookup m_lookup{m_shares};
    CFSEngineCoreServices m_core{nullptr, &m_lookup};
    IFSEngineCoreServices* m_previousCore = nullptr;

    SyncTrace m_trace;
    FakeSchedulerFactory m_schedulers{m_trace};
    FakeVersionTracker m_tracker{m_trace};
    FakeBroadcaster m_network{m_trace};
    FakeStorageSink m_storage{m_trace};
    FakeChangeRecorder m_collector{m_trace};
};

}  // namespace vesku::test
