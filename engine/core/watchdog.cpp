/*
 * Runs two repeating jobs on one managed thread: checking the folders of the shares, and packing
 * old logs. Create has to come first, as it makes the thread and subscribes to the share events
 * that fill m_folders; Start then begins the folder checks and SetCheckFolder the log job. Each
 * check passes its findings to the target, which leaves shares or pauses and resumes syncing.
 * m_lock guards the log folder and the log timer id, and clearing m_running also interrupts a log
 * being packed.
 */
#include "engine/core/watchdog.h"

#include <limits>
#include <set>
#include <vector>

#include "engine/core/application.h"
#include "engine/core/share_collection.h"
#include "engine/framework/callback.h"
#include "engine/framework/event_hub.h"
#include "engine/framework/managed_thread.h"
#include "engine/framework/timer.h"
#include "platform/base/security.h"
#include "platform/files/files.h"
#include "platform/files/volumes.h"
#include "platform/time/clock.h"
#include "runtime/io/file.h"
#include "runtime/io/gzip_stream.h"
#include "runtime/log/logger.h"
#include "runtime/text/text.h"

namespace {

constexpr WCHAR kTag[] = u"WatchDog";
constexpr WCHAR kProduct[] = u"vesku";
// Counts kProduct without its terminating null; the two have to change together.
constexpr int32_t kProductLength = 5;

JUXLogger* Logger() { return JUXMainLogger.load(std::memory_order_acquire); }

// The default for m_freeSpace. It reads the bytes available to this user, which a quota can make
// smaller than the free space of the disk. On failure bytes is left as it was.
bool ReadFreeSpace(const TJUXStringW& folder, uint64_t& bytes) {
    ULARGE_INTEGER available{};
    if (!GetDiskFreeSpaceExW(folder.CStr(), &available, nullptr, nullptr)) return false;
    bytes = available.QuadPart;
    return true;
}

// The product's own name test: a base of at least 5 characters that starts with "vesku" and is not
// "vesku" itself (the current log and its old-style archive stay untouched).
bool IsProductBase(const TJUXStringW& base) {
    if (base.GetLength() < kProductLength) return false;
    if (JUXStrNCmpIW(base.CStr(), kProductLength, kProduct, kProductLength) != 0) return false;
    return !base.EqualsNoCase(kProduct);
}

bool EqualsNoCase(const WCHAR* text, int32_t length, const WCHAR* other) {
    int32_t otherLength = 0;
    while (other[otherLength] != 0) ++otherLength;
    return JUXStrNCmpIW(text, length, other, otherLength) == 0;
}

// Adds a slash only where one is missing, so "/logs" and "/logs/" both give "/logs/vesku-1.log".
TJUXStringW Join(const TJUXStringW& folder, const TJUXStringW& name) {
    TJUXStringW path = folder;
    if (path.GetLength() > 0 && path[path.GetLength() - 1] != u'/') path.AppendChar(u'/');
    path.Append(name);
    return path;
}

}  // namespace

WatchDog::WatchDog(EventManager& events, MainThread& threads, IFSWatchDogTarget* target)
    : m_events(events), m_threads(threads), m_target(target), m_freeSpace(ReadFreeSpace) {}

// The listeners go first so that no new event is sent to the ending thread. The final wait matters
// because the posted callbacks hold a bare this pointer.
WatchDog::~WatchDog() {
    if (m_thread == nullptr) return;
    m_events.RemoveListener<ShareAddedEvent>(m_addedId);
    m_events.RemoveListener<ShareRemovedEvent>(m_removedId);
    Stop();
    m_thread->stop(kWaitForever);
}

// The handlers are registered with the same thread that runs CheckShares, which is why m_folders
// is used without a lock.
void WatchDog::Create() {
    if (m_thread != nullptr) return;
    m_thread = m_threads.getThread("WatchDog");
    m_thread->start();
    m_addedId = m_events.AddListener(m_thread, this, &WatchDog::OnShareAdded);
    m_removedId = m_events.AddListener(m_thread, this, &WatchDog::OnShareRemoved);
}

// A second call while running changes nothing, so there is one check timer at most. The posted
// call gives a first check at once instead of after a full period.
void WatchDog::Start() {
    if (m_running.exchange(true)) return;
    m_thread->post(MakeCallback([this] { CheckShares(); }), false);
    m_checkTimerId.store(
        StartTimer(*m_thread, kCheckPeriodMs, 0, MakeCallableFunctor<void()>([this] { CheckShares(); })));
}

// Works before Create and when called repeatedly: each timer id is swapped for 0 as it is taken,
// so a timer is cancelled once.
void WatchDog::Stop() {
    if (m_thread == nullptr) return;
    m_running.store(false);
    if (int32_t id = m_checkTimerId.exchange(0); id != 0) CancelTimer(*m_thread, id);
    int32_t logTimer = 0;
    {
        CJUXLockGuard guard(&m_lock);
        logTimer = m_logTimerId;
        m_logTimerId = 0;
    }
    // Outside the lock: the cancel waits for the thread, whose log task takes the lock.
    if (logTimer != 0) CancelTimer(*m_thread, logTimer);
}

// Later calls just change the folder, which the running timer picks up on its next round. Call
// Start first: while m_running is false, a pass ends before it looks at a file.
void WatchDog::SetCheckFolder(const TJUXStringW& folder) {
    CJUXLockGuard guard(&m_lock);
    m_logFolder = folder;
    if (m_logTimerId != 0) return;
    m_thread->post(MakeCallback([this] { CompressLogs(); }), false);
    m_logTimerId = StartTimer(*m_thread, kLogPeriodMs, 0, MakeCallableFunctor<void()>([this] { CompressLogs(); }));
}

// A share that is already known keeps its first identity; taking a new one could accept a
// replacement folder as the original. If the identity cannot be read, seen stays false and
// CheckShares tries again.
void WatchDog::OnShareAdded(const ShareAddedEvent& event) {
    if (m_folders.count(event.share.ShareId) != 0) return;
    Folder folder;
    folder.path = event.share.FolderName;
    folder.seen = FSReadFolderIdentity(folder.path, folder.lastSeen);
    m_folders.emplace(event.share.ShareId, std::move(folder));
}

void WatchDog::OnShareRemoved(const ShareRemovedEvent& event) { m_folders.erase(event.share.ShareId); }

void WatchDog::setLastSeenForTesting(uint64_t shareId, const FSFolderIdentity& identity) {
    auto it = m_folders.find(shareId);
    if (it == m_folders.end()) return;
    it->second.lastSeen = identity;
    it->second.seen = true;
}

// Decides per share whether its folder is present, gone or unreachable, then acts on the tightest
// disk among the present ones. With free space of 50 and 8 units on two disks, the 8 decides for
// all shares.
void WatchDog::CheckShares() {
    uint64_t smallest = std::numeric_limits<uint64_t>::max();
    // Gathered first and handled after the loop, so that m_folders is not being walked while the
    // target is called; OnShareRemoved erases from that map.
    std::vector<uint64_t> missing;
    for (auto& [id, folder] : m_folders) {
        // A folder not seen yet (its disk was away when the share was announced) is learnt now.
        if (!folder.seen) folder.seen = FSReadFolderIdentity(folder.path, folder.lastSeen);
        const FSFolderPresence presence =
            folder.seen ? FSCheckFolderPresence(folder.path, folder.lastSeen) : FSFolderPresence::kUnreachable;
        if (presence == FSFolderPresence::kGone) {
            missing.push_back(id);
        } else if (presence == FSFolderPresence::kUnreachable) {
            // An unplugged disk or an unreadable folder is no reason to leave the share on the service.
            JUXLog(Logger(), JUX_LOG_WARNING, kTag, u"CheckShares", u"Folder of share %I64u cannot be reached: %ls", id,
                   folder.path.CStr());
        } else {
            uint64_t available = 0;
            // A failed space query leaves the folder out of the comparison. If no folder gives a
            // figure, smallest keeps its maximum and syncing is resumed.
            if (m_freeSpace(folder.path, available) && available < smallest) smallest = available;
        }
    }
    if (m_target == nullptr) return;
    for (uint64_t id : missing) {
        JUXLog(Logger(), JUX_LOG_WARNING, kTag, u"CheckShares", u"Folder of share %I64u is gone; leaving the share",
               id);
        m_target->LeaveShare(id);
    }
    // The middle band between the two limits neither pauses nor resumes outright, which keeps
    // syncing from flipping back and forth when free space hovers around one limit.
    if (smallest < kPauseBelow) {
        m_target->SystemPauseSync();
    } else if (smallest < kResumeFrom) {
        m_target->EnableSystemPauseResume();
    } else {
        m_target->SystemResumeSync();
    }
}

void WatchDog::CompressLogs() {
    TJUXStringW folder;
    {
        CJUXLockGuard guard(&m_lock);
        // Copied so that the slow file work below runs without the lock, which SetCheckFolder and
        // Stop also take.
        folder = m_logFolder;
    }
    if (folder.IsEmpty()) return;
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    const uint64_t nowTime = vesku::platform::FileTimeToUint64(now);
    // The times are unsigned, so a clock set earlier than the age limit would wrap around to a
    // huge value; 0 then means that no archive counts as old.
    const uint64_t oldest = nowTime > kGzAgeLimit ? nowTime - kGzAgeLimit : 0;

    CJUXFindFile find;
    if (!find.First(folder.CStr())) return;
    JUXFindEntry entry;
    bool ok = true;
    // m_running is read before each entry, so Stop takes effect between two files.
    while (m_running.load() && find.Next(&entry, &ok)) {
        if ((entry.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) continue;
        const TJUXStringW& name = entry.name;
        int32_t dot = -1;
        for (int32_t i = 0; i < name.GetLength(); ++i) {
            // Keeps the last dot: "vesku-1.log.gz" splits into "vesku-1.log" and ".gz", so a
            // packed log is recognised by the age rule and not packed again.
            if (name[i] == u'.') dot = i;
        }
        if (dot < 0) continue;
        const TJUXStringW base(name.CStr(), dot);
        const WCHAR* extension = name.CStr() + dot;
        const int32_t extensionLength = name.GetLength() - dot;
        if (!IsProductBase(base)) continue;
        if (EqualsNoCase(extension, extensionLength, u".log")) {
            CompressLog(Join(folder, name));
        } else if (EqualsNoCase(extension, extensionLength, u".gz") &&
                   vesku::platform::FileTimeToUint64(entry.lastWrite) < oldest) {
            const TJUXStringW path = Join(folder, name);
            if (!DeleteFileW(path.CStr())) {
                JUXLog(Logger(), JUX_LOG_WARNING, kTag, u"CompressLogs", u"Cannot delete %ls", path.CStr());
            }
        }
    }
}

// Packs one log into "<log>.gz" and deletes the log only once the archive is complete. A failure
// or a stop on the way removes the partial archive and keeps the log for a later pass.
bool WatchDog::CompressLog(const TJUXStringW& log) {
    CJUXFile source;
    if (!source.Open(log.CStr(), JUX_FILE_OPEN_EXISTING, JUX_FILE_READ)) return false;
    TJUXStringW gzPath = log;
    gzPath.AppendText(u".gz", 3);
    // A leftover of an earlier run goes first, so the new file is created owner-only: lines name the
    // user's files and servers.
    DeleteFileW(gzPath.CStr());
    SECURITY_DESCRIPTOR ownerOnly = vesku::platform::kOwnerOnlyDescriptor;
    SECURITY_ATTRIBUTES security{sizeof(SECURITY_ATTRIBUTES), &ownerOnly, FALSE};
    // CREATE_NEW fails if the name exists again, so the owner-only rights are sure to apply. The
    // file is then reopened as existing, which leaves those rights in place.
    HANDLE created = CreateFileW(gzPath.CStr(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 &security, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (created == INVALID_HANDLE_VALUE) return false;
    CloseHandle(created);
    CJUXFile target;
    bool complete = target.Open(gzPath.CStr(), JUX_FILE_OPEN_EXISTING, JUX_FILE_WRITE);
    if (complete) {
        CJUXDeflateStream gzip(&target);
        std::vector<BYTE> buffer(kCopyBuffer);
        bool atEnd = false;
        while (!atEnd) {
            DWORD count = 0;
            if (!source.Read(buffer.data(), kCopyBuffer, &count)) break;
            // A successful read of zero bytes marks the end; leaving the loop any other way keeps
            // atEnd false and so counts as incomplete.
            if (count == 0) {
                atEnd = true;
                break;
            }
            if (!gzip.WriteAll(buffer.data(), count)) break;
            if (m_chunkHook) m_chunkHook();
            // Checked after every chunk, so a large log does not hold up Stop for long.
            if (!m_running.load()) break;
        }
        // The log goes only when the ".gz" holds all of it, on disk.
        complete = atEnd && gzip.Close() && target.Flush();
    }
    // Close stands on the left so that it runs even when the copy has already failed.
    complete = target.Close() && complete;
    source.Close();
    if (!complete) {
        JUXLog(Logger(), JUX_LOG_WARNING, kTag, u"CompressLogs", u"Log %ls not compressed; kept for the next run",
               log.CStr());
        DeleteFileW(gzPath.CStr());
        return false;
    }
    if (!DeleteFileW(log.CStr())) return false;
    return true;
}

void FSApplicationWatchDogTarget::LeaveShare(uint64_t shareId) {
    // Share lifecycle operations never interleave: they all run under the application lock.
    CJUXLockGuard guard(&m_application.applicationLock());
    m_shares.LeaveShare(shareId);
}

void FSApplicationWatchDogTarget::SystemPauseSync() { m_application.SystemPauseSync(); }
void FSApplicationWatchDogTarget::EnableSystemPauseResume() { m_application.EnableSystemPauseResume(); }
void FSApplicationWatchDogTarget::SystemResumeSync() { m_application.SystemResumeSync(); }
