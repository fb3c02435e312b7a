/*
 * Drives a real share collection through creating, joining, leaving, removing and merging shares,
 * and after each step compares what it returns, stores in its rows, counts as errors, logs and
 * announces. Each test builds a Harness, which wires a collection to its own database, event hub
 * and hand-over recorder. Events wait in the main thread's queue until a test asks for the trace,
 * and asking empties it, so tests drain the events of their setup before the step they check.
 * Merge tests also depend on the pending set: a first merge takes a new share out of it, and only
 * later merges may demote or remove that share. The last tests check the lock and run lookups
 * against concurrent changes.
 */
#include "engine/core/share_collection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/share_folder_rules.h"
#include "engine/framework/engine_events.h"
#include "engine/framework/event_hub.h"
#include "engine/framework/managed_thread.h"
#include "engine/framework/share_events.h"
#include "engine/framework/thread_test_helpers.h"
#include "engine/state/database_serialization.h"
#include "engine/state/error_counters.h"
#include "platform/process/thread.h"
#include "tests/support/capture_log.h"
#include "tests/support/fake_clock.h"
#include "tests/support/mount_sources_guard.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wide_text.h"

// Reaches the collection's lock, to hold it as a write operation does.
class ShareCollectionTestAccess {
public:
    // The collection befriends a class of this name in the global namespace, so this class must
    // stay outside the anonymous namespace below. It returns a reference, so a test locks the very
    // lock the lookups use.
    static CJUXRecursiveRWLock& Lock(CFSShareCollection& collection) { return collection.m_shareLock; }
};

namespace {

namespace fs = std::filesystem;
using vesku::test::CaptureLog;
using vesku::test::FakeClock;
using vesku::test::MountSourcesGuard;
using vesku::test::Narrow;
using vesku::test::TempDir;
using vesku::test::Wide;

TJUXStringW W(const std::string& text) { return TJUXStringW(Wide(text).c_str()); }
std::string N(const TJUXStringW& text) { return Narrow(std::u16string_view(text.CStr(), text.GetLength())); }

// What the collection announced, in order, as one trace ("added 7 new", "removed 7", "storage 7",
// "list").
class EventRecorder {
public:
    // All four listeners go to the same thread, so events of different types land in one trace in
    // the order they were fired. The recorder stores its own address in the hub, so it must not be
    // moved after construction.
    EventRecorder(EventManager& hub, IManagedThread* thread) {
        hub.AddListener(thread, this, &EventRecorder::OnAdded);
        hub.AddListener(thread, this, &EventRecorder::OnRemoved);
        hub.AddListener(thread, this, &EventRecorder::OnStorage);
        hub.AddListener(thread, this, &EventRecorder::OnList);
    }
    void OnAdded(const ShareAddedEvent& e) {
        // Only a new share gets the suffix: the same share gives "added 7 new" when created and
        // "added 7" when announced at start.
        trace.push_back("added " + std::to_string(e.share.ShareId) + (e.isNew ? " new" : ""));
        // Keeps the record as the event carried it, so a test can check which state and key
        // listeners saw, not just that they were told.
        shares.push_back(e.share);
    }
    void OnRemoved(const ShareRemovedEvent& e) {
        trace.push_back("removed " + std::to_string(e.share.ShareId));
        shares.push_back(e.share);
    }
    void OnStorage(const StorageFlagChangedForShareEvent& e) {
        trace.push_back("storage " + std::to_string(e.share.ShareId) + (e.share.HasStorage ? " on" : " off"));
    }
    void OnList(const ShareListChangedEvent&) { trace.push_back("list"); }

    std::vector<std::string> trace;
    std::vector<ShareInfo> shares;  // the records of added and removed
};

class SinkRecorder : public IFSJoinedShareSink {
public:
    // The lookup runs before the recorder's own mutex is taken, so that mutex is never held while
    // waiting for the share lock. GetShareFolder succeeds only for a joined share, so a true in
    // folderFound proves that the join was stored before the hand-over.
    void addShare(const ShareInfo& share) override {
        // What the change manager would do first: look the share's folder up.
        TJUXStringW folder;
        const bool found = collection != nullptr && collection->GetShareFolder(share.ShareId, folder);
        // The concurrent test joins on one thread and merges on another, and both can hand shares
        // over, so the three lists are filled under one mutex and stay aligned by index.
        std::lock_guard lock(m_mutex);
        ids.push_back(share.ShareId);
        records.push_back(share);
        folderFound.push_back(found);
    }
    // Null until the Harness has built the collection; a hand-over before that would record the
    // folder as not found.
    CFSShareCollection* collection = nullptr;
    std::vector<uint64_t> ids;
    std::vector<ShareInfo> records;
    std::vector<bool> folderFound;

private:
    std::mutex m_mutex;
};

// Answers successfully with an empty list, so the share-folder rules meet no system folder and
// their verdicts do not depend on the machine that runs the tests.
class NoSystemFolders : public IFSSystemFolderProvider {
public:
    bool GetSystemFolders(std::vector<SystemFolder>& folders) override {
        folders.clear();
        return true;
    }
};

// A collection over its own in-memory database and event hub, with recorders of what it announces,
// counts and hands over. Folders live in a scratch tree on a plain fixed disk.
struct Harness {
    using Factory = std::function<std::unique_ptr<CFSShareCollection>(DatabaseSerialization&, EventManager&)>;

    // The order matters: the provider is replaced before any folder is judged, the database is
    // open before a collection uses it, and the sink learns the collection's address last. EXPECT
    // is used because gtest's ASSERT macros cannot be used in a constructor.
    explicit Harness(Factory factory = nullptr) {
        previousProvider = FSSetSystemFolderProvider(&noSystemFolders);
        EXPECT_TRUE(db.open());
        // A factory lets a test supply a derived collection over the same database and hub;
        // without one the plain class is built.
        collection = factory ? factory(db, hub) : std::make_unique<CFSShareCollection>(db, hub);
        collection->SetJoinedShareSink(&sink);
        sink.collection = collection.get();
    }
    // Queued events are delivered while the recorder still exists. The collection then goes before
    // its database is closed, because it holds a reference to it. The old provider is put back
    // here because noSystemFolders is a member and dies right after this body.
    ~Harness() {
        Pump();
        collection.reset();
        db.close();
        FSSetSystemFolderProvider(previousProvider);
    }

    // Delivers the queued events and returns their trace since the last call.
    std::vector<std::string> Events() {
        Pump();
        std::vector<std::string> trace;
        // The swap leaves the trace empty, so the next call shows only newer events. The
        // recorder's shares list is not emptied and keeps growing through the test.
        trace.swap(events.trace);
        return trace;
    }
    void Pump() { main.processPending(false); }

    // Only the scratch root is resolved, because canonical needs an existing path and the folder
    // often does not exist yet. Resolving it matters since the collection records real paths: with
    // a link in the temp path, comparisons with FolderName would fail. Links inside relative stay
    // as written.
    std::string Folder(const std::string& relative) const { return (fs::canonical(dir.path()) / relative).string(); }

    // A record ready for CreateShare: up to date, with storage on and a non-zero client id, for
    // example 107 for share 7. A joined share with client id 0 would be refused.
    ShareInfo Joined(uint64_t id, const std::string& folder) const {
        ShareInfo share(id, W("Share " + std::to_string(id)), W(Folder(folder)), kShareUpToDate, true, false);
        share.LocalClientId = 100 + id;
        return share;
    }
    // A share known here but not joined: it has no folder, so creating it makes none, and its
    // storage flag is off.
    static ShareInfo Joinable(uint64_t id) {
        return ShareInfo(id, W("Share " + std::to_string(id)), TJUXStringW(), kShareJoinable, false, false);
    }
    // Every byte has the same value, so checking one byte identifies the key, and two different
    // bytes in one key reveal a mixed copy.
    static TJUXByteBuffer Key(BYTE fill, int n = 32) {
        TJUXByteBuffer key;
        std::vector<BYTE> bytes(static_cast<size_t>(n), fill);
        key.Assign(n, bytes.data());
        return key;
    }
    // Fields not set here keep their defaults. To match a record made by Joined(7), a merge row
    // needs the name "Share 7", member true and storage true; a different name or flag counts as a
    // change.
    static NetworkNameRow Row(const std::string& name, bool member, bool storage = false) {
        NetworkNameRow row;
        row.Name = W(name);
        row.IsMember = member;
        row.HasStorage = storage;
        return row;
    }
    // The database's own view of the share rows.
    std::map<uint64_t, ShareInfo> Rows() {
        // Reads the database directly instead of asking the collection, so comparing the result
        // with Stored shows whether the map and the rows agree.
        std::map<uint64_t, ShareInfo> rows;
        db.loadShares(rows);
        return rows;
    }
    // EXPECT is used because a function that returns a value cannot use ASSERT. For an unknown id
    // the test fails with the id in its message and goes on with a default record.
    ShareInfo Stored(uint64_t id) {
        ShareInfo share;
        EXPECT_TRUE(collection->GetShare(id, share)) << id;
        return share;
    }
    // The error counters, as the open database (the program's counter) keeps them.
    std::map<int32_t, int32_t> Errors() {
        // Maps each error code to the number of times it was counted. The database starts empty,
        // so {0x1802, 1} means that exactly one error was counted in the whole test.
        std::map<int32_t, int32_t> errors;
        db.getErrors(errors);
        return errors;
    }
    std::vector<std::string> LogLines() const {
        std::vector<std::string> lines;
        for (const auto& line : log.Captured()) {
            // Keeps only the collection's own lines, so exact comparisons are not upset by what
            // other parts log. Unlike Events, reading does not clear them.
            if (line.tag == "CFSShareCollection") lines.push_back(line.message);
        }
        return lines;
    }

    // Members are built in this order and destroyed in reverse. The events member needs hub and
    // main to exist already, and the collection comes last because it refers to db and hub.
    FakeClock clock;
    MainThread main;
    CaptureLog log;
    TempDir dir;
    // One line in mountinfo form that makes the root an ext4 disk, so the folder rules judge the
    // scratch tree the same way wherever the temp directory really lives.
    MountSourcesGuard mounts{"1 0 8:2 / / rw - ext4 /dev/sda2 rw\n"};
    NoSystemFolders noSystemFolders;
    IFSSystemFolderProvider* previousProvider = nullptr;
    SinkRecorder sink;
    DatabaseSerialization db{W(":memory:")};
    EventManager hub;
    EventRecorder events{hub, &main};
    std::unique_ptr<CFSShareCollection> collection;
};

using Trace = std::vector<std::string>;

// The lambdas capture nothing, which lets them convert to this plain function pointer; everything
// a case needs must come through the harness.
struct EdgeCase {
    const char* name;
    void (*run)(Harness& h);
};

// The cases reuse ids such as 7 freely because each one runs in a new harness with an empty
// database.
const EdgeCase kEdgeCases[] = {
    {"creating a share whose id exists gives 1, the two-blank line and 0x1802, and no event",
     [](Harness& h) {
         ASSERT_EQ(h.collection->CreateShare(Harness::Joinable(7)), ER_Success);
         // Drops the "list" event of the first create, so the empty trace checked below speaks for
         // the refused one alone.
         h.Events();
         ShareInfo again = Harness::Joinable(7);
         again.Name = W("Other");
         EXPECT_EQ(h.collection->CreateShare(again), ER_Algorithm);
         EXPECT_EQ(h.LogLines(), (Trace{"Trying to create a share with an ID that already exists:  [Id 7 - Other]"}));
         EXPECT_EQ(h.Errors(), (std::map<int32_t, int32_t>{{0x1802, 1}}));
         EXPECT_TRUE(h.Events().empty());
         // The refused record was named "Other"; the old name shows that it did not overwrite the
         // known share.
         EXPECT_EQ(N(h.Stored(7).Name), "Share 7");
     }},
    {"creating a joined share without a local client id gives 1 and 0x1801 and makes no folder",
     [](Harness& h) {
         ShareInfo share = h.Joined(7, "work");
         share.LocalClientId = 0;
         EXPECT_EQ(h.collection->CreateShare(share), ER_Algorithm);
         EXPECT_EQ(h.Errors(), (std::map<int32_t, int32_t>{{0x1801, 1}}));
         // The client id is checked before the folder is made, so a refused create leaves nothing
         // on disk.
         EXPECT_FALSE(fs::exists(h.Folder("work")));
         EXPECT_FALSE(h.collection->ShareExists(7));
         EXPECT_TRUE(h.Rows().empty());
         EXPECT_TRUE(h.Events().empty());
     }},
    {"creating a joined share whose folder cannot be made gives 1 and 0x1800 and changes nothing",
     [](Harness& h) {
         // A regular file stands where the parent directory would have to be, so creating
         // "file/work" must fail.
         vesku::test::WriteText(h.Folder("file"), "x");
         EXPECT_EQ(h.collection->CreateShare(h.Joined(7, "file/work")), ER_Algorithm);
         EXPECT_EQ(h.LogLines(), (Trace{"Can not create joined share: " + h.Folder("file/work") + " (7)"}));
         EXPECT_EQ(h.Errors(), (std::map<int32_t, int32_t>{{0x1800, 1}}));
         EXPECT_FALSE(h.collection->ShareExists(7));
         EXPECT_TRUE(h.Rows().empty());
     }},
    {"creating a joined share makes its folder, stores it, hands it over and announces it as new",
     [](Harness& h) {
         EXPECT_EQ(h.collection->CreateShare(h.Joined(7, "a/b/work")), ER_Success);
         EXPECT_TRUE(fs::is_directory(h.Folder("a/b/work")));
         // A create announces the changed list first and the added share second. A join does it
         // the other way round, so the two traces are not interchangeable.
         EXPECT_EQ(h.Events(), (Trace{"list", "added 7 new"}));
         EXPECT_EQ(h.sink.ids, (std::vector<uint64_t>{7}));
         EXPECT_EQ(h.Rows().at(7), h.Stored(7));
         // An existing folder is fine too (the folder helper says false for it).
         EXPECT_EQ(h.collection->CreateShare(h.Joined(8, "a/b/work2")), ER_Success);
         // Share 9 takes the folder that share 8 has just made and still succeeds. CreateShare
         // does no overlap check of its own, so callers must ask CanFolderBeShared first.
         EXPECT_EQ(h.collection->CreateShare(h.Joined(9, "a/b/work2")), ER_Success);
     }},
    {"leaving a Joinable share gives 1 and the Warning line",
     [](Harness& h) {
         ASSERT_EQ(h.collection->CreateShare(Harness::Joinable(7)), ER_Success);
         h.Events();
         EXPECT_EQ(h.collection->LeaveShare(7), ER_Algorithm);
         EXPECT_EQ(h.LogLines(), (Trace{"LeaveShare failed because not joined"}));
         EXPECT_EQ(h.log.Captured().back().level, JUX_LOG_WARNING);
         EXPECT_TRUE(h.Events().empty());
     }},
    {"leaving an UpToDate share makes it Joinable without key, counter or file rows and removes it",
     [](Harness& h) {
         ASSERT_EQ(h.collection->CreateShare(h.Joined(7, "work")), ER_Success);
         // Gives the share a key, a version counter of 1 and a file row, so that each thing
         // leaving should clear is present beforehand and its absence afterwards means something.
         h.collection->SetShareKey(7, Harness::Key(0x5A));
         h.db.incrementMaxDBVersion(7);
         FileState entry(0, 7, W("doc.txt"), false, false, 3, 1, 0);
         h.db.insertFileEntry(entry);
         h.Events();
         EXPECT_EQ(h.collection->LeaveShare(7), ER_Success);
         const ShareInfo stored = h.Stored(7);
         EXPECT_EQ(stored.State, kShareJoinable);
         EXPECT_EQ(stored.EncCDK.GetLength(), 0);
         EXPECT_EQ(h.Rows().at(7).EncCDK.GetLength(), 0);
         // Starts at a value that cannot be the answer, so the 0 below must have been written by
         // the database call.
         uint64_t version = 99;
         h.db.getMaxDBVersion(7, version);
         EXPECT_EQ(version, 0u);
         FileState found;
         EXPECT_FALSE(h.db.getFileEntryByPath(7, W("doc.txt"), found));
         EXPECT_EQ(h.Events(), (Trace{"removed 7", "list"}));
         // The event carries the record as it is after leaving, already Joinable and without its
         // key. A listener that needs the folder or key of the joined share cannot count on the
         // stored record for it.
         EXPECT_EQ(h.events.shares.back().State, kShareJoinable);
         EXPECT_EQ(h.events.shares.back().EncCDK.GetLength(), 0);
         EXPECT_FALSE(h.collection->IsShareJoined(7));
         TJUXStringW folder;
         EXPECT_FALSE(h.collection->GetShareFolder(7, folder));
     }},
    {"unknown ids give 3 and change nothing",
     [](Harness& h) {
         ShareInfo join = h.Joined(7, "work");
         EXPECT_EQ(h.collection->JoinShare(join), ER_No_such_share);
         EXPECT_EQ(h.collection->LeaveShare(7), ER_No_such_share);
         EXPECT_EQ(h.collection->RemoveShare(7), ER_No_such_share);
         EXPECT_EQ(h.collection->SetShareName(7, W("x")), ER_No_such_share);
         EXPECT_EQ(h.collection->SetHasStorage(7, true), ER_No_such_share);
         EXPECT_EQ(h.collection->SetHasInvitation(7, true), ER_No_such_share);
         EXPECT_EQ(h.collection->SetHasPublicLinks(7, true), ER_No_such_share);
         // These three calls return nothing, so their refusal shows only in the effects: an update
         // of an unknown id must not insert a record or a row.
         h.collection->UpdateShare(join, false);
         h.collection->SetShareKey(7, Harness::Key(1));
         h.collection->DeleteShareRecord(7);
         EXPECT_FALSE(h.collection->ShareExists(7));
         EXPECT_TRUE(h.Rows().empty());
         EXPECT_TRUE(h.Events().empty());
     }},
    {"joining stores the whole record as joined before anyone hears of it",
     [](Harness& h) {
         ShareInfo joinable = Harness::Joinable(7);
         // The join request below has no inviter and no name, so finding them in the event proves
         // that the stored record is announced, not the caller's partial one.
         joinable.InviterEmail = W("ann@example.org");
         ASSERT_EQ(h.collection->CreateShare(joinable), ER_Success);
         h.collection->SetShareKey(7, Harness::Key(0x11));
         h.Events();
         ShareInfo ask;  // only id, folder and client id, as the caller sends them
         ask.ShareId = 7;
         ask.FolderName = W(h.Folder("joined/here"));
         ask.LocalClientId = 42;
         EXPECT_EQ(h.collection->JoinShare(ask), ER_Success);
         EXPECT_TRUE(fs::is_directory(h.Folder("joined/here")));
         const ShareInfo stored = h.Stored(7);
         EXPECT_EQ(stored.State, kShareUpToDate);
         EXPECT_EQ(N(stored.FolderName), h.Folder("joined/here"));
         EXPECT_EQ(stored.LocalClientId, 42u);
         // The key was set while the share was only Joinable and survives the join, although the
         // request carries none.
         EXPECT_EQ(stored.EncCDK.GetLength(), 32);
         EXPECT_EQ(h.Rows().at(7), stored);
         EXPECT_EQ(h.Events(), (Trace{"added 7 new", "list"}));
         // Listeners and the change manager get the record they can use: its name and inviter.
         EXPECT_EQ(N(h.events.shares.back().Name), "Share 7");
         EXPECT_EQ(N(h.events.shares.back().InviterEmail), "ann@example.org");
         ASSERT_EQ(h.sink.records.size(), 1u);
         EXPECT_EQ(h.sink.records[0], stored);
         EXPECT_EQ(h.sink.folderFound, (std::vector<bool>{true})) << "joined before the change manager hears";
         EXPECT_EQ(h.collection->JoinShare(ask), ER_Algorithm) << "already joined";
     }},
    {"a join without a client id gives 1 and leaves no folder",
     [](Harness& h) {
         ASSERT_EQ(h.collection->CreateShare(Harness::Joinable(7)), ER_Success);
         ShareInfo ask;
         // The client id is left at its default, which the join refuses before it touches the
         // disk.
         ask.ShareId = 7;
         ask.FolderName = W(h.Folder("never"));
         EXPECT_EQ(h.collection->JoinShare(ask), ER_Algorithm);
         EXPECT_FALSE(fs::exists(h.Folder("never")));
         EXPECT_EQ(h.Stored(7).State, kShareJoinable);
     }},
    {"removing a joined share announces its removal first, then deletes the row",
     [](Harness& h) {
         ASSERT_EQ(h.collection->CreateShare(h.Joined(7, "work")), ER_Success);
         ASSERT_EQ(h.collection->CreateShare(Harness::Joinable(8)), ER_Success);
         h.Events();
         EXPECT_EQ(h.collection->RemoveShare(7), ER_Success);
         EXPECT_EQ(h.collection->RemoveShare(8), ER_Success);
         // The joined share 7 gives "removed 7" and "list"; share 8 was never joined, so its
         // removal gives only the second "list".
         EXPECT_EQ(h.Events(), (Trace{"removed 7", "list", "list"}));
         EXPECT_TRUE(h.Rows().empty());
         EXPECT_TRUE(fs::is_directory(h.Folder("work"))) << "the folder stays";
     }},
    {"setters store and announce the value even when it is unchanged",
     [](Harness& h) {
         ASSERT_EQ(h.collection->CreateShare(h.Joined(7, "work")), ER_Success);
         ASSERT_EQ(h.collection->CreateShare(Harness::Joinable(8)), ER_Success);
         h.Events();
         EXPECT_EQ(h.collection->SetHasStorage(7, true), ER_Success);   // already true
         EXPECT_EQ(h.collection->SetHasStorage(8, false), ER_Success);  // not joined: no storage event
         // The first two entries come from share 7 and the last from share 8. The storage event is
         // tied to being joined, while the list event is fired for both.
         EXPECT_EQ(h.Events(), (Trace{"storage 7 on", "list", "list"}));
         EXPECT_EQ(h.collection->SetShareName(7, W("Renamed")), ER_Success);
         EXPECT_EQ(h.collection->SetHasInvitation(7, true), ER_Success);
         EXPECT_EQ(h.collection->SetHasPublicLinks(7, true), ER_Success);
         EXPECT_EQ(h.Events(), (Trace{"list", "list", "list"}));
         const ShareInfo stored = h.Stored(7);
         EXPECT_EQ(N(stored.Name), "Renamed");
         EXPECT_TRUE(stored.HasInvitation);
         EXPECT_TRUE(stored.HasPublicLinks);
         EXPECT_EQ(h.Rows().at(7), stored);
     }},
    {"an update keeps the stored wrapped key",
     [](Harness& h) {
         ASSERT_EQ(h.collection->CreateShare(h.Joined(7, "work")), ER_Success);
         h.collection->SetShareKey(7, Harness::Key(0x33));
         ShareInfo update = h.Joined(7, "work");
         // The update explicitly carries an empty key. The stored 32 bytes must win, or any update
         // built from a partial record would wipe the key.
         update.setEncCDK(nullptr, 0);
         update.Name = W("New name");
         h.collection->UpdateShare(update, false);
         TJUXByteBuffer key;
         ASSERT_TRUE(h.collection->GetShareKey(7, key));
         EXPECT_EQ(key.GetLength(), 32);
         EXPECT_EQ(key.GetData()[0], 0x33);
         EXPECT_EQ(h.Rows().at(7).EncCDK.GetLength(), 32);
         EXPECT_EQ(N(h.Stored(7).Name), "New name");
     }},
    {"listings: joined shares, those without a key, and the whole map as a replacement",
     [](Harness& h) {
         // Created as 9, 3, 5, so the ascending 3, 9 below comes from the map's order and not from
         // the order of creation.
         ASSERT_EQ(h.collection->CreateShare(h.Joined(9, "c")), ER_Success);
         ASSERT_EQ(h.collection->CreateShare(h.Joined(3, "a")), ER_Success);
         ASSERT_EQ(h.collection->CreateShare(Harness::Joinable(5)), ER_Success);
         h.collection->SetShareKey(9, Harness::Key(1));
         std::vector<ShareInfo> shares;
         h.collection->GetShares(shares);
         ASSERT_EQ(shares.size(), 2u);
         EXPECT_EQ(shares[0].ShareId, 3u);
         EXPECT_EQ(shares[1].ShareId, 9u);
         // The vector still holds two records from the call before. A size of 1 shows that the
         // listing replaces the contents instead of appending.
         h.collection->GetJoinedSharesWithoutKey(shares);
         ASSERT_EQ(shares.size(), 1u);
         EXPECT_EQ(shares[0].ShareId, 3u);
         CFSShareCollection::ShareMap map;
         // An entry the collection does not know; it must be gone after the copy.
         map[77] = Harness::Joinable(77);
         h.collection->CopyShareMap(map);
         EXPECT_EQ(map.size(), 3u);
         EXPECT_EQ(map.count(77), 0u);
         EXPECT_TRUE(h.collection->IsShareJoined(3));
         EXPECT_FALSE(h.collection->IsShareJoined(5));
     }},
    {"a record created with a wrapped key keeps it in its row too",
     [](Harness& h) {
         ShareInfo share = h.Joined(7, "work");
         TJUXByteBuffer key = Harness::Key(0x42);
         share.setEncCDK(key.GetData(), key.GetLength());
         ASSERT_EQ(h.collection->CreateShare(share), ER_Success);
         EXPECT_EQ(h.sink.folderFound, (std::vector<bool>{true}));
         const ShareInfo row = h.Rows().at(7);
         ASSERT_EQ(row.EncCDK.GetLength(), 32);
         // Checks the last of the 32 bytes, which a key cut short in its row would not have.
         EXPECT_EQ(row.EncCDK.GetData()[31], 0x42);
     }},
    {"a fresh collection loads what the first one stored",
     [](Harness& h) {
         ASSERT_EQ(h.collection->CreateShare(h.Joined(7, "work")), ER_Success);
         h.collection->SetShareKey(7, Harness::Key(0x44));
         ASSERT_EQ(h.collection->CreateShare(Harness::Joinable(8)), ER_Success);
         // The second collection uses the same open database object, because the rows live only in
         // that in-memory database. Its map stays empty until LoadShares is called.
         CFSShareCollection fresh(h.db, h.hub);
         EXPECT_FALSE(fresh.IsLoaded());
         fresh.LoadShares();
         EXPECT_TRUE(fresh.IsLoaded());
         CFSShareCollection::ShareMap loaded;
         CFSShareCollection::ShareMap original;
         fresh.CopyShareMap(loaded);
         h.collection->CopyShareMap(original);
         EXPECT_EQ(loaded, original);
         TJUXByteBuffer key;
         // The key is read separately, so its survival is proven whatever the comparison of
         // records covers.
         ASSERT_TRUE(fresh.GetShareKey(7, key));
         EXPECT_EQ(key.GetLength(), 32);
     }},
    {"starting the shares hands every joined share over and announces it as known",
     [](Harness& h) {
         ASSERT_EQ(h.collection->CreateShare(h.Joined(9, "c")), ER_Success);
         ASSERT_EQ(h.collection->CreateShare(Harness::Joinable(5)), ER_Success);
         ASSERT_EQ(h.collection->CreateShare(h.Joined(3, "a")), ER_Success);
         h.Events();
         // Forgets the hand-overs made by the creates, so the ids below come from StartShares
         // alone.
         h.sink.ids.clear();
         h.collection->StartShares();
         EXPECT_EQ(h.sink.ids, (std::vector<uint64_t>{3, 9}));
         EXPECT_EQ(h.Events(), (Trace{"added 3", "added 9"}));
     }},
};

// A failed ASSERT inside a case returns only from that case's lambda, so the remaining cases still
// run. The trace names the case in every failure message.
TEST(ShareCollectionEdgeTest, Table) {
    for (const EdgeCase& c : kEdgeCases) {
        SCOPED_TRACE(c.name);
        Harness h;
        c.run(h);
    }
}

// ---- Whether a folder may become a share ----

TEST(CanFolderBeSharedTest, OverlapRulesIgnoreCaseAndMatchWholeComponents) {
    // Each row creates at most one share and then asks about a folder. Expected are the result
    // code, the reason, and the name of the conflicting share, which is empty when no share is in
    // the way.
    struct Case {
        const char* share;  // under the scratch root; null: no share
        const char* folder;
        ResultCode result;
        int32_t reason;
        const char* name;
    };
    // A folder overlaps a share only on a whole path component. For share "A/B/C" and folder
    // "a/b", the folder plus '/' begins the share's path, so it contains the share. For "A/BC" the
    // character after "a/b" is 'C' and not '/', so there is no overlap. The row without a share
    // shows that the folder need not exist.
    const Case cases[] = {
        {"A", "a/b", ER_PathIsUnderAVesku, kFolderInsideShare, "Share 1"},
        {"A/B/C", "a/b", ER_PathHasAVesku, kFolderContainsShare, "Share 1"},
        {"A/BC", "a/b", ER_Success, kFolderNoObjection, ""},
        {"A/B", "a/b", ER_PathIsAlreadyShared, kFolderIsShare, "Share 1"},
        {"a/b", "a//b/", ER_PathIsAlreadyShared, kFolderIsShare, "Share 1"},  // one spelling of the folder
        {"a/b", "a/b/", ER_PathIsAlreadyShared, kFolderIsShare, "Share 1"},
        {"a/b", "a/./b", ER_ProblemWithFolderToShare, kFolderNotSyncable, ""},  // the name rules refuse "."
        {"a/b", "a/bc", ER_Success, kFolderNoObjection, ""},
        {nullptr, "a/b", ER_Success, kFolderNoObjection, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.share ? c.share : "-") + " / " + c.folder);
        Harness h;
        if (c.share != nullptr) {
            ASSERT_EQ(h.collection->CreateShare(h.Joined(1, c.share)), ER_Success);
        }
        // Reasons start at 1 for no objection, so a leftover 0 would show that the call did not
        // set it.
        int32_t reason = 0;
        TJUXStringW name;
        // The path is joined as text so that odd spellings arrive unchanged. Folder("") already
        // ends in a slash, so every path here also has a double slash after the scratch root,
        // which must not hide an overlap.
        EXPECT_EQ(h.collection->CanFolderBeShared(W(h.Folder("") + "/" + c.folder), reason, name), c.result);
        EXPECT_EQ(reason, c.reason);
        EXPECT_EQ(N(name), c.name);
    }
}

TEST(CanFolderBeSharedTest, FolderRulesComeFirstAndOnlyJoinedSharesCount) {
    Harness h;
    vesku::test::WriteText(h.Folder("file"), "x");
    int32_t reason = 0;
    TJUXStringW name;
    EXPECT_EQ(h.collection->CanFolderBeShared(W(h.Folder("file")), reason, name), ER_ProblemWithFolderToShare);
    EXPECT_EQ(reason, kFolderIsFile);
    EXPECT_EQ(h.collection->CanFolderBeShared(W("relative/path"), reason, name), ER_ProblemWithFolderToShare);
    EXPECT_EQ(reason, kFolderNotSyncable);

    // The record keeps its folder "a" but is not joined. Joined, it would make "a/b" a folder
    // inside a share; as it is, it must not block anything.
    ShareInfo left = h.Joined(1, "a");
    left.State = kShareJoinable;
    ASSERT_EQ(h.collection->CreateShare(left), ER_Success);
    EXPECT_EQ(h.collection->CanFolderBeShared(W(h.Folder("a/b")), reason, name), ER_Success);
    EXPECT_EQ(reason, kFolderNoObjection);
}

// Overlap is decided on where folders really are: through a link, the share itself, a folder inside
// it and one around it are all refused, and a folder that is itself a link has its own reason.
TEST(CanFolderBeSharedTest, FoldersReachedThroughLinksOverlapWhereTheyReallyAre) {
    Harness h;
    fs::create_directories(h.Folder("data/Documents/Projects/inner"));
    fs::create_directories(h.Folder("home"));
    // "home/Documents" and "home/data" are links into the data tree, so the share in
    // "data/Documents/Projects" can be reached by two more paths that have no text in common with
    // its own below the scratch root.
    fs::create_directory_symlink(h.Folder("data/Documents"), h.Folder("home/Documents"));
    fs::create_directory_symlink(h.Folder("data"), h.Folder("home/data"));
    ASSERT_EQ(h.collection->CreateShare(h.Joined(1, "data/Documents/Projects")), ER_Success);
    // "home/data/Documents" passes through a link but ends in a real folder, so it is resolved to
    // "data/Documents" and found to contain the share. "home/Documents" ends in a link and is
    // refused for that. "home" is accepted because links below the folder asked about do not count
    // as overlap.
    struct Case {
        const char* folder;
        ResultCode result;
        int32_t reason;
    } cases[] = {
        {"home/Documents/Projects", ER_PathIsAlreadyShared, kFolderIsShare},
        {"home/Documents/Projects/inner", ER_PathIsUnderAVesku, kFolderInsideShare},
        {"home/data/Documents", ER_PathHasAVesku, kFolderContainsShare},
        {"home/Documents", ER_ProblemWithFolderToShare, kFolderNotSyncable},  // a link, not "not a folder"
        {"home", ER_Success, kFolderNoObjection},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        int32_t reason = 0;
        TJUXStringW name;
        EXPECT_EQ(h.collection->CanFolderBeShared(W(h.Folder(c.folder)), reason, name), c.result);
        EXPECT_EQ(reason, c.reason);
    }
}

// A share made through a link is recorded at its real path, so a link swapped in later moves nothing.
TEST(CanFolderBeSharedTest, AShareIsRecordedAtItsRealPath) {
    // The share is created through the link "via", and the expected path names "data". Folder
    // resolves only the scratch root, so the collection itself must have followed the link.
    Harness h;
    fs::create_directories(h.Folder("data/Projects"));
    fs::create_directory_symlink(h.Folder("data"), h.Folder("via"));
    ASSERT_EQ(h.collection->CreateShare(h.Joined(1, "via/Projects")), ER_Success);
    ShareInfo share;
    ASSERT_TRUE(h.collection->GetShare(1, share));
    EXPECT_EQ(N(share.FolderName), h.Folder("data/Projects"));
}

// ---- Merging the central list ----

TEST(MergeShareListTest, APendingShareIsKeptOnceAndRemovedByTheNextMerge) {
    Harness h;
    ASSERT_EQ(h.collection->CreateShare(h.Joined(7, "work")), ER_Success);
    h.Events();
    std::vector<uint64_t> leave;
    bool pending = false;
    // An empty list would normally remove share 7, but its create put it in the pending set. This
    // merge keeps it, reports pending and takes it out of the set, so the grace lasts for one
    // merge.
    EXPECT_EQ(h.collection->MergeShareList({}, leave, pending, false), ER_Success);
    EXPECT_TRUE(pending);
    EXPECT_TRUE(h.collection->ShareExists(7));
    EXPECT_EQ(h.Events(), (Trace{"list"}));

    // Reset by hand, so the false expected below cannot be confused with the true left by the
    // first merge.
    pending = false;
    EXPECT_EQ(h.collection->MergeShareList({}, leave, pending, false), ER_Success);
    EXPECT_FALSE(pending);
    EXPECT_FALSE(h.collection->ShareExists(7));
    EXPECT_TRUE(h.Rows().empty());
    // The removal itself gives "removed 7" and the first "list"; the second "list" is the merge's
    // own closing announcement.
    EXPECT_EQ(h.Events(), (Trace{"removed 7", "list", "list"}));
    EXPECT_TRUE(leave.empty());
}

TEST(MergeShareListTest, UnknownRowsBecomeJoinableRecordsAndMemberOnesAreLeft) {
    Harness h;
    NetworkNameRows rows;
    // A row that says this host is a member of a share it has no record of. Every copied field
    // gets a value that differs from the default, so a field left out of the copy would show.
    NetworkNameRow member = Harness::Row("Photos", true, true);
    member.InviterEmail = W("bob@example.org");
    member.InviterFirstName = W("Bob");
    member.InviterLastName = W("Builder");
    member.CentralDBID = 3;
    member.ShardDBId = 515;
    member.IsOwner = true;
    member.HasInvitation = true;
    member.IsHS = true;
    rows[20] = member;
    rows[10] = Harness::Row("Docs", false);
    std::vector<uint64_t> leave;
    bool pending = false;
    EXPECT_EQ(h.collection->MergeShareList(rows, leave, pending, true), ER_Success);
    // The service counts this host as a member of share 20, but no folder is joined here, so the
    // id goes to the leave list. Share 10 is recorded too, but there is no membership to give up.
    EXPECT_EQ(leave, (std::vector<uint64_t>{20}));
    EXPECT_FALSE(pending) << "what this merge created is not pending";
    const ShareInfo photos = h.Stored(20);
    EXPECT_EQ(photos.State, kShareJoinable);
    EXPECT_EQ(N(photos.Name), "Photos");
    EXPECT_TRUE(photos.FolderName.IsEmpty());
    EXPECT_EQ(photos.LocalClientId, 0u);
    EXPECT_TRUE(photos.HasStorage);
    EXPECT_TRUE(photos.IsHS);
    EXPECT_TRUE(photos.IsOwner);
    EXPECT_TRUE(photos.HasInvitation);
    EXPECT_EQ(photos.CentralDBID, 3);
    EXPECT_EQ(photos.ShardDBID, 515);
    EXPECT_EQ(N(photos.InviterEmail), "bob@example.org");
    EXPECT_EQ(N(photos.InviterFirstName), "Bob");
    EXPECT_EQ(N(photos.InviterLastName), "Builder");
    EXPECT_EQ(h.Rows().at(20), photos);
    // One "list" for each of the two creates and one for the merge. Nothing is handed over,
    // although announce is true, because neither share is joined.
    EXPECT_EQ(h.Events(), (Trace{"list", "list", "list"}));
    EXPECT_TRUE(h.sink.ids.empty());

    // The next merge with the same rows changes nothing and keeps both.
    leave.clear();
    // Row 20 still says member, but the share is a known record now, so it is not put on the leave
    // list a second time.
    EXPECT_EQ(h.collection->MergeShareList(rows, leave, pending, false), ER_Success);
    EXPECT_TRUE(h.collection->ShareExists(10));
    EXPECT_TRUE(h.collection->ShareExists(20));
    EXPECT_TRUE(leave.empty());
}

// A demotion by the list is milder than LeaveShare: both clear the file rows and make the share
// Joinable, but here the key and the version counter stay and no removal is announced.
TEST(MergeShareListTest, DemotionClearsFileRowsWithoutARemovalAndKeepsKeyAndCounter) {
    Harness h;
    ASSERT_EQ(h.collection->CreateShare(h.Joined(7, "work")), ER_Success);
    h.collection->SetShareKey(7, Harness::Key(0x77));
    h.db.incrementMaxDBVersion(7);
    FileState entry(0, 7, W("doc.txt"), false, false, 3, 1, 0);
    h.db.insertFileEntry(entry);
    std::vector<uint64_t> leave;
    bool pending = false;
    NetworkNameRows rows;
    rows[7] = Harness::Row("Share 7", true, true);
    // The row agrees with the record, so this merge only uses up the share's pending state.
    // Without it the next merge would report pending instead of demoting.
    h.collection->MergeShareList(rows, leave, pending, false);  // empties the pending set
    h.Events();

    rows[7].IsMember = false;  // the service says this host left it
    pending = false;
    EXPECT_EQ(h.collection->MergeShareList(rows, leave, pending, false), ER_Success);
    EXPECT_FALSE(pending);
    const ShareInfo stored = h.Stored(7);
    EXPECT_EQ(stored.State, kShareJoinable);
    EXPECT_EQ(stored.EncCDK.GetLength(), 32);
    EXPECT_EQ(h.Rows().at(7).State, kShareJoinable);
    uint64_t version = 0;
    h.db.getMaxDBVersion(7, version);
    // The counter raised once above is still 1, where LeaveShare would have set it to 0.
    EXPECT_EQ(version, 1u);
    FileState found;
    EXPECT_FALSE(h.db.getFileEntryByPath(7, W("doc.txt"), found));
    EXPECT_EQ(h.Events(), (Trace{"list"}));
}

// The pending set also covers shares that are in the list but disagree with it. A fresh join is
// spared one merge, and the same unchanged rows demote it in the next.
TEST(MergeShareListTest, APendingJoinIsNotDemotedButReportedPending) {
    Harness h;
    ASSERT_EQ(h.collection->CreateShare(h.Joined(7, "work")), ER_Success);
    NetworkNameRows rows;
    rows[7] = Harness::Row("Share 7", false, true);  // the list has not caught up with the create
    std::vector<uint64_t> leave;
    bool pending = false;
    EXPECT_EQ(h.collection->MergeShareList(rows, leave, pending, false), ER_Success);
    EXPECT_TRUE(pending);
    EXPECT_EQ(h.Stored(7).State, kShareUpToDate);
    pending = false;
    EXPECT_EQ(h.collection->MergeShareList(rows, leave, pending, false), ER_Success);
    EXPECT_FALSE(pending);
    EXPECT_EQ(h.Stored(7).State, kShareJoinable) << "no longer pending, so demoted";
}

TEST(MergeShareListTest, ChangedFieldsAreTakenAndAnnouncedJoinedSharesHandedOver) {
    Harness h;
    ASSERT_EQ(h.collection->CreateShare(h.Joined(7, "work")), ER_Success);
    ASSERT_EQ(h.collection->CreateShare(Harness::Joinable(8)), ER_Success);
    std::vector<uint64_t> leave;
    bool pending = false;
    NetworkNameRows rows;
    rows[7] = Harness::Row("Share 7", true, true);
    rows[8] = Harness::Row("Share 8", false, false);
    // Brings the rows and records into agreement and empties the pending set, so the merge below
    // sees only the three edits made after it.
    h.collection->MergeShareList(rows, leave, pending, false);
    h.Events();
    h.sink.ids.clear();

    rows[7].HasStorage = false;
    rows[7].Name = W("share 7");  // texts compare with case
    rows[8].InviterEmail = W("eve@example.org");
    EXPECT_EQ(h.collection->MergeShareList(rows, leave, pending, true), ER_Success);
    EXPECT_EQ(N(h.Stored(7).Name), "share 7");
    EXPECT_FALSE(h.Stored(7).HasStorage);
    EXPECT_EQ(N(h.Stored(8).InviterEmail), "eve@example.org");
    EXPECT_EQ(h.Rows().at(7), h.Stored(7));
    // Both shares changed, but only the joined one is handed over; share 8 is just updated in the
    // map and its row.
    EXPECT_EQ(h.sink.ids, (std::vector<uint64_t>{7}));
    // Share 7 is announced as known, without "new", then its changed storage flag, and the single
    // "list" covers the whole merge.
    EXPECT_EQ(h.Events(), (Trace{"added 7", "storage 7 off", "list"}));
}

// A collection whose create fails for one id, as it would when another creator raced it.
class FailingCreate : public CFSShareCollection {
public:
    FailingCreate(DatabaseSerialization& db, EventManager& hub, uint64_t failing)
        : CFSShareCollection(db, hub), m_failing(failing) {}
    // The merge creates shares through this virtual call, so refusing one id here makes it fail in
    // mid-run. The refused id leaves no record or row, and other ids take the normal path.
    ResultCode CreateShare(const ShareInfo& share) override {
        if (share.ShareId == m_failing) return ER_Algorithm;
        return CFSShareCollection::CreateShare(share);
    }

private:
    uint64_t m_failing;
};

// Rows are created in ascending id order: 10 succeeds, 20 fails and 30 is never tried. The merge
// still removes share 5, which the list no longer has, and returns the code of the failed create.
TEST(MergeShareListTest, AFailedCreateStopsCreatingButTheRemovalsStillRun) {
    Harness h(
        [](DatabaseSerialization& db, EventManager& hub) { return std::make_unique<FailingCreate>(db, hub, 20); });
    ASSERT_EQ(h.collection->CreateShare(Harness::Joinable(5)), ER_Success);
    std::vector<uint64_t> leave;
    bool pending = false;
    NetworkNameRows rows;
    rows[5] = Harness::Row("Share 5", false);
    // Without this merge share 5 would still be pending, and its absence from the next list would
    // be reported instead of leading to its removal.
    h.collection->MergeShareList(rows, leave, pending, false);  // 5 is no longer pending
    h.Events();

    rows.erase(5);
    rows[10] = Harness::Row("Ten", false);
    rows[20] = Harness::Row("Twenty", false);
    rows[30] = Harness::Row("Thirty", false);
    EXPECT_EQ(h.collection->MergeShareList(rows, leave, pending, false), ER_Algorithm);
    EXPECT_TRUE(h.collection->ShareExists(10));
    EXPECT_FALSE(h.collection->ShareExists(20));
    EXPECT_FALSE(h.collection->ShareExists(30)) << "nothing is created after the failure";
    EXPECT_FALSE(h.collection->ShareExists(5)) << "the missing share is still removed";
    EXPECT_FALSE(pending);
    // One "list" each for creating share 10, removing share 5 and ending the merge. Share 5 was
    // not joined, so there is no "removed" entry.
    EXPECT_EQ(h.Events(), (Trace{"list", "list", "list"}));
}

// ---- Locks ----

TEST(ShareCollectionLockTest, ReadsUnderTheThreadsOwnWriteGoThroughOthersWait) {
    Harness h;
    ASSERT_EQ(h.collection->CreateShare(h.Joined(7, "work")), ER_Success);
    CJUXRecursiveRWLock& lock = ShareCollectionTestAccess::Lock(*h.collection);
    const DWORD self = GetCurrentThreadId();
    // The lock identifies its owner by the thread id passed in, so the same id must be used to
    // unlock. Lookups on this thread then enter as the owner instead of waiting for themselves.
    ASSERT_TRUE(lock.LockWrite(self));
    // As a write operation's database call would look a share up again on its own thread.
    TJUXStringW folder;
    EXPECT_TRUE(h.collection->GetShareFolder(7, folder));
    ShareInfo found;
    EXPECT_TRUE(h.collection->FindShareByPath(W(h.Folder("work")), found));
    h.collection->SetShareName(7, W("Nested"));  // a nested write too

    std::atomic<bool> done{false};
    // A plain string is enough: the reader writes it, and this thread reads it only after the
    // join.
    std::string seen;
    std::thread reader([&] {
        ShareInfo share;
        h.collection->GetShare(7, share);
        seen = N(share.Name);
        done = true;
    });
    // Waits until the reader is really queued on the lock. Without this, the check that it is not
    // done could pass merely because the thread had not started yet.
    vesku::test::SpinUntil([&] { return lock.ViewForTesting().waitingReaders == 1; });
    EXPECT_FALSE(done);
    // Must come before the join, because the reader cannot finish while this thread holds the lock
    // for writing. The nested rename has already given back its own hold, so one unlock is enough.
    lock.UnlockWrite(self);
    reader.join();
    EXPECT_EQ(seen, "Nested");
}

// Lookups from many threads while shares are renamed, keyed, joined, left and merged: every copy is
// whole (a name of the pattern, a key of one byte value, a folder exactly when joined).
TEST(ShareCollectionConcurrentTest, LookupsSeeWholeRecordsWhileSharesChange) {
    // Nothing here takes the application lock, so the steps of joins, leaves and merges can
    // interleave. The checks are therefore limited to what the share lock gives, whole single
    // records, and to the map and rows agreeing at the end.
    Harness h;
    constexpr uint64_t kShares = 8;
    for (uint64_t id = 1; id <= kShares; ++id) {
        ASSERT_EQ(h.collection->CreateShare(h.Joined(id, "s" + std::to_string(id))), ER_Success);
    }
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r) {
        readers.emplace_back([&, r] {
            while (!stop.load()) {
                for (uint64_t id = 1; id <= kShares; ++id) {
                    ShareInfo share;
                    if (h.collection->GetShare(id, share)) {
                        // The creates, the renamer and the merge rows all use names that begin
                        // with "Share ", so any other beginning means a torn or half-copied name.
                        if (!N(share.Name).starts_with("Share ")) ++bad;
                        // State and folder come from one copy, so they must belong together. A
                        // joined record without a folder would mean that a join or leave was seen
                        // halfway.
                        if (share.IsJoinedLocally() && share.FolderName.IsEmpty()) ++bad;
                    }
                    TJUXByteBuffer key;
                    if (h.collection->GetShareKey(id, key)) {
                        // Each key is written with one repeated byte, so a byte that differs from
                        // the first means parts of two keys were mixed. An empty key, as after a
                        // leave, skips the loop.
                        for (int i = 1; i < key.GetLength(); ++i) {
                            if (key.GetData()[i] != key.GetData()[0]) ++bad;
                        }
                    }
                    TJUXStringW folder;
                    if (h.collection->GetShareFolder(id, folder) && folder.IsEmpty()) ++bad;
                }
                ShareInfo found;
                // The result is not checked; the call makes the search walk all records while they
                // change.
                h.collection->FindShareAbove(W(h.Folder("s" + std::to_string(r + 1) + "/x")), found);
                CFSShareCollection::ShareMap copy;
                h.collection->CopyShareMap(copy);
                // The merge rows list all eight ids and no thread removes a share, so a copy with
                // fewer records would be incomplete.
                if (copy.size() < kShares) ++bad;
            }
        });
    }
    std::thread renamer([&] {
        for (int i = 0; i < 200; ++i) {
            // Cycles through ids 1 to 8: step 9 works on share 2 with the name "Share 9" and a key
            // of bytes 9. The 200 steps keep the fill value within one byte.
            const uint64_t id = 1 + static_cast<uint64_t>(i) % kShares;
            h.collection->SetShareName(id, W("Share " + std::to_string(i)));
            h.collection->SetShareKey(id, Harness::Key(static_cast<BYTE>(i)));
        }
    });
    std::thread joiner([&] {
        for (int i = 0; i < 100; ++i) {
            const uint64_t id = 1 + static_cast<uint64_t>(i) % kShares;
            // Joins again only after its own leave succeeded, at the folder and client id the
            // share was created with. The result of the join is not checked.
            if (h.collection->LeaveShare(id) == ER_Success) {
                ShareInfo ask;
                ask.ShareId = id;
                ask.FolderName = W(h.Folder("s" + std::to_string(id)));
                ask.LocalClientId = 100 + id;
                h.collection->JoinShare(ask);
            }
        }
    });
    std::thread merger([&] {
        NetworkNameRows rows;
        // Each row says member, so the merges never demote a share, but its name and its storage
        // flag, which is off, differ from what the creates and the renamer store. The merges
        // therefore keep writing to the same records as the other threads.
        for (uint64_t id = 1; id <= kShares; ++id) rows[id] = Harness::Row("Share " + std::to_string(id), true);
        for (int i = 0; i < 20; ++i) {
            std::vector<uint64_t> leave;
            bool pending = false;
            h.collection->MergeShareList(rows, leave, pending, i % 2 == 0);
        }
    });
    // The writers finish before the readers are told to stop, so lookups run during the whole span
    // of changes.
    renamer.join();
    joiner.join();
    merger.join();
    stop = true;
    for (std::thread& reader : readers) reader.join();
    EXPECT_EQ(bad.load(), 0);
    CFSShareCollection::ShareMap final;
    h.collection->CopyShareMap(final);
    // Compared only after every thread has ended. Writes to the map and to the rows in different
    // orders would leave a lasting difference here.
    EXPECT_EQ(final, h.Rows()) << "the map and the database agree";
}

}  // namespace
