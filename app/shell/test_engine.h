// A stand-in engine for the shell's tests: it runs the hosts' real sequence around a Start and Stop that
// only count, and records every user-interface call in a journal that outlives it. Header-only; tests only.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/shell/engine_call.h"

namespace vesku::test {

// Shared by the test and each engine made from it, so it can still be read after an engine is
// gone. The atomic answers may be changed while an engine runs on another thread. The hooks,
// `shares` and `createdShareId` have no such protection and belong set before the engine starts.
struct FakeEngineJournal {
    // What the next engine's Start answers; hooks run inside Stop and inside every recorded call.
    std::atomic<ResultCode> startResult{ER_Success};
    // Runs before the stop is counted, so while the hook blocks, `stops` still shows the old
    // number.
    std::function<void()> stopHook;
    // Runs on the thread that made the call and delays that call's answer until it returns.
    std::function<void(const std::string& call)> callHook;
    // Answers of the share calls; CreateShare gives the record this id.
    std::atomic<ResultCode> callResult{ER_Success};
    // JoinShareAt's answer and the folder reason it reports.
    std::atomic<ResultCode> joinResult{ER_Success};
    // Handed out whatever `joinResult` is, so a test sets the two to match.
    std::atomic<int32_t> joinReason{1};
    uint64_t createdShareId = 77;
    std::vector<ShareInfo> shares;  // GetShares
    std::atomic<ResultCode> sharesResult{ER_Success};
    std::atomic<uint32_t> engineState{ENGINE_STARTED};  // GetEngineStatus
    // IsOnline answers false (recorded) this many times before it answers true.
    std::atomic<int> offlineChecks{0};
    std::atomic<bool> paused{false};  // IsPaused

    std::atomic<int> made{0};
    std::atomic<int> deleted{0};
    std::atomic<int> starts{0};
    std::atomic<int> stops{0};
    std::atomic<IFSGUIChangesNotifier*> notifier{nullptr};
    // What the engines give as their registration interface (none by default).
    std::atomic<IFSRegistration*> registration{nullptr};

    // The lock covers only the append. The hook runs after it is released and may therefore call
    // Calls(), which would otherwise deadlock on this non-recursive mutex. A hook that calls
    // Record itself is entered again.
    void Record(const std::string& call) {
        {
            std::lock_guard guard(m_lock);
            m_calls.push_back(call);
        }
        if (callHook) callHook(call);
    }
    // Returns a copy, so the caller can go through it while an engine keeps recording.
    std::vector<std::string> Calls() {
        std::lock_guard guard(m_lock);
        return m_calls;
    }

private:
    std::mutex m_lock;
    std::vector<std::string> m_calls;
};

// The text is copied into the std::string before the temporary that CStr() points into is
// destroyed.
inline std::string FakeEngineUtf8(const TJUXStringW& text) { return TJUXStringA::ConvertWideUtf8(text).CStr(); }

// One object plays the host, the service and the user-interface side, so gui() and Run simply hand
// out this engine, and all three write to the same journal.
class FakeHostedEngine : public IHostedEngine, public IFSService, public IFSGUI {
public:
    explicit FakeHostedEngine(std::shared_ptr<FakeEngineJournal> journal) : m_journal(std::move(journal)) {
        ++m_journal->made;
    }
    // The journal member is released only after this body, so the count is safe to raise even when
    // the engine is its last holder.
    ~FakeHostedEngine() override { ++m_journal->deleted; }

    // Each call of the factory makes a new engine on the same journal, so the counts add up over
    // restarts: two runs leave `made` at 2.
    static HostedEngineFactory Factory(std::shared_ptr<FakeEngineJournal> journal) {
        return [journal]() -> std::unique_ptr<IHostedEngine> { return std::make_unique<FakeHostedEngine>(journal); };
    }

    // IHostedEngine
    IFSGUI* gui() override { return this; }
    IFSRegistration* registration() override { return m_journal->registration.load(); }
    // The sequence is the real one; it reaches Start and Stop below through the service interface,
    // so tests see the true order of the steps.
    ResultCode Run(IFSGUIChangesNotifier* notifier, FSEngineHostSteps steps) override {
        return FSRunEngineHostSequence(*this, notifier, nullptr, steps);
    }

    // IFSService
    ResultCode Start(IFSGUIChangesNotifier* notifier) override {
        // Counted before the answer is chosen, so a start that is told to fail still shows in
        // `starts` and leaves its notifier behind.
        ++m_journal->starts;
        m_journal->notifier = notifier;
        return m_journal->startResult.load();
    }
    void Stop() override {
        if (m_journal->stopHook) m_journal->stopHook();
        ++m_journal->stops;
    }

    // IFSGUI
    bool IsOnline() override {
        // With `offlineChecks` at 2 the answers are false, false, then true for good. Only the
        // false ones are recorded, so polling while online does not fill the journal.
        if (m_journal->offlineChecks.load() <= 0) return true;
        --m_journal->offlineChecks;
        m_journal->Record("IsOnline false");
        return false;
    }
    void GetUserBaseFolder(TJUXStringW& folder) override { folder = TJUXStringW(u"/home/ann/Vesku"); }
    ResultCode GetShare(uint64_t, ShareInfo&) override { return ER_Success; }
    ResultCode GetShares(std::vector<ShareInfo>& shares) override {
        // Recorded before the copy, so callHook can still change `shares` for this very call. The
        // list is filled even when `sharesResult` is an error.
        m_journal->Record("GetShares");
        shares = m_journal->shares;
        return m_journal->sharesResult.load();
    }
    ResultCode CreateShare(ShareInfo& share, int32_t& reason, ShareErrorInfo* error) override {
        // The flags are written as numbers: details=1 means that the caller passed an error record
        // to fill.
        m_journal->Record("CreateShare name=" + FakeEngineUtf8(share.Name) +
                          " folder=" + FakeEngineUtf8(share.FolderName) + " cloud=" + std::to_string(share.HasStorage) +
                          " details=" + std::to_string(error != nullptr));
        // The id and the reason are set even when `callResult` is a failure, so a caller must go
        // by the result and not by these.
        share.ShareId = m_journal->createdShareId;
        reason = 4;
        return m_journal->callResult.load();
    }
    ResultCode JoinShare(ShareInfo& share, int32_t& reason, ShareErrorInfo* error, bool skipMembership) override {
        m_journal->Record("JoinShare id=" + std::to_string(share.ShareId) +
                          " folder=" + FakeEngineUtf8(share.FolderName) + " skip=" + std::to_string(skipMembership) +
                          " details=" + std::to_string(error != nullptr));
        reason = 0;
        return m_journal->callResult.load();
    }
    // Has its own result and reason, so a test can make this join fail while the other share calls
    // succeed.
    ResultCode JoinShareAt(ShareInfo& share, int32_t& reason, ShareErrorInfo*) override {
        m_journal->Record("JoinShareAt " + FakeEngineUtf8(share.GetPath()));
        reason = m_journal->joinReason;
        return m_journal->joinResult;
    }
    ResultCode LeaveShare(uint64_t shareId) override {
        m_journal->Record("LeaveShare " + std::to_string(shareId));
        return m_journal->callResult.load();
    }
    ResultCode DeleteShare(uint64_t shareId) override {
        m_journal->Record("DeleteShare " + std::to_string(shareId));
        return m_journal->callResult.load();
    }
    ResultCode RenameShare(uint64_t, const TJUXStringW&) override { return ER_Success; }
    ResultCode GetShareClients(uint64_t shareId, std::vector<ShareClientInfo>& clients) override {
        m_journal->Record("GetShareClients " + std::to_string(shareId));
        // Every share has the same two clients, 11 and 12, and they are filled in on failure too.
        clients.resize(2);
        clients[0].ClientId = 11;
        clients[1].ClientId = 12;
        return m_journal->callResult.load();
    }
    ResultCode SetUpDefaultShare() override { return ER_Success; }
    ResultCode SetShareCloudState(uint64_t shareId, bool enable) override {
        m_journal->Record("SetShareCloudState " + std::to_string(shareId) + " " + std::to_string(enable));
        return m_journal->callResult.load();
    }
    EngineStatus GetEngineStatus() override {
        // Only the state is set; the other fields stay as EngineStatus constructs them.
        EngineStatus status;
        status.state = m_journal->engineState.load();
        return status;
    }
    uint64_t GetHostId() override { return 5; }
    void StopPolling() override { m_journal->Record("StopPolling"); }
    void StartPolling() override { m_journal->Record("StartPolling"); }
    ResultCode CheckFolderForSharing(const TJUXStringW&, int32_t&) override { return ER_Success; }
    ResultCode GetShareByPath(const TJUXStringW&, ShareInfo&) override { return ER_Success; }
    void GetRecentChanges(std::vector<RecentChangeInfo>&, uint32_t) override {}
    // Pausing and resuming are only recorded. IsPaused answers from the journal's `paused`, which
    // the test has to change itself.
    void PauseSync() override { m_journal->Record("PauseSync"); }
    void ResumeSync() override { m_journal->Record("ResumeSync"); }
    bool IsPaused() const override { return m_journal->paused.load(); }
    bool IsResumeAllowed() const override { return true; }
    void SetDriveWarningFolder(const TJUXStringW& path) override {
        m_journal->Record("SetDriveWarningFolder " + FakeEngineUtf8(path));
    }

private:
    // Shared ownership keeps the journal alive until the last engine, factory and test holding it
    // let go.
    std::shared_ptr<FakeEngineJournal> m_journal;
};

}  // namespace vesku::test
