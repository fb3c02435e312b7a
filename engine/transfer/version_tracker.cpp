/*
 * Works out, for each pair of client and share, the highest version that may be written to the
 * state database. Versions enter m_pending, removePendingVersion moves them to m_done, and advance
 * then weighs both sets against the storage bound and passes at most one version to the writer.
 * The methods that other code calls to touch the maps take m_lock, and getInstance ties one
 * tracker to the database singleton.
 */
#include "engine/transfer/version_tracker.h"

#include <limits>

#include "engine/state/database_serialization.h"
#include "engine/state/version_vector.h"
#include "runtime/log/logger.h"

namespace {

constexpr const WCHAR* kTag = u"DatabaseVersionTracker";

JUXLogger* Logger() { return JUXMainLogger.load(std::memory_order_acquire); }

}  // namespace

void DatabaseClientVersionWriter::setClientDatabaseVersion(uint64_t clientId, uint64_t shareId, uint64_t version) {
    m_database.setClientDatabaseVersion(clientId, shareId, version);
}

DatabaseVersionTracker& DatabaseVersionTracker::getInstance() {
    // Function-local statics are initialised once even under concurrent first calls and are
    // destroyed in reverse order, so the writer outlives the tracker that refers to it.
    static DatabaseClientVersionWriter writer(DatabaseSerialization::getInstance());
    static DatabaseVersionTracker tracker(writer);
    return tracker;
}

void DatabaseVersionTracker::addPendingVersion(uint64_t clientId, uint64_t shareId, uint64_t version) {
    std::lock_guard lock(m_lock);
    m_pending[{clientId, shareId}].insert(version);
}

void DatabaseVersionTracker::setStorageVersion(uint64_t shareId, uint64_t bound) {
    std::lock_guard lock(m_lock);
    // The bound is only stored here; the next advance for this key reads it.
    m_storageBound[{VersionVector::kStorageClientId, shareId}] = bound;
}

void DatabaseVersionTracker::removePendingVersion(uint64_t clientId, uint64_t shareId, uint64_t version) {
    std::lock_guard lock(m_lock);
    const Key key{clientId, shareId};
    const auto pending = m_pending.find(key);
    if (pending == m_pending.end()) {
        JUXLog(Logger(), JUX_LOG_DEBUG, kTag, u"",
               u"version not found in pending map, clientId: %I64u, shareId: %I64u, version: %I64u", clientId, shareId,
               version);
        return;
    }
    // A version that is not pending (a saved job finishing later, a duplicate) moves nowhere.
    if (pending->second.erase(version) != 0) m_done[key].insert(version);
    advance(key);
}

// Needs m_lock held by the caller. The limit is the smaller of the lowest pending version and the
// bound, and the largest done version below it is written. With bound 100, pending {85} and done
// {90, 95}, the limit is 85 and nothing is written; once 85 is done too, the limit is 100 and 95
// is written.
void DatabaseVersionTracker::advance(const Key& key) {
    const auto done = m_done.find(key);
    if (done == m_done.end() || done->second.empty()) return;
    uint64_t limit = std::numeric_limits<uint64_t>::max();
    const auto pending = m_pending.find(key);
    if (pending != m_pending.end() && !pending->second.empty()) limit = *pending->second.begin();
    const auto bound = m_storageBound.find(key);
    if (bound != m_storageBound.end() && bound->second < limit) limit = bound->second;

    std::set<uint64_t>& versions = done->second;
    const auto notBelow = versions.lower_bound(limit);
    uint64_t version;
    if (notBelow == versions.begin()) {
        // notBelow can be dereferenced: the done set is not empty and none of its entries lies
        // below the limit.
        if (*notBelow > limit) return;
        version = limit;
    } else {
        version = *std::prev(notBelow);
    }
    if (version == 0) return;
    m_writer.setClientDatabaseVersion(key.first, key.second, version);
    JUXLog(Logger(), JUX_LOG_DEBUG, kTag, u"", u"Saved client (%I64u) database version (%I64u) for share (%I64u)",
           key.first, version, key.second);
    versions.erase(versions.begin(), versions.lower_bound(limit));
}

void DatabaseVersionTracker::forgetClientShare(uint64_t shareId, uint64_t clientId) {
    std::lock_guard lock(m_lock);
    m_pending.erase({clientId, shareId});
    m_done.erase({clientId, shareId});
}

void DatabaseVersionTracker::forgetShare(uint64_t shareId) {
    std::lock_guard lock(m_lock);
    for (auto* map : {&m_pending, &m_done}) {
        std::erase_if(*map, [shareId](const auto& entry) { return entry.first.second == shareId; });
    }
}

size_t DatabaseVersionTracker::pendingCountForTesting(uint64_t clientId, uint64_t shareId) {
    std::lock_guard lock(m_lock);
    const auto it = m_pending.find({clientId, shareId});
    return it == m_pending.end() ? 0 : it->second.size();
}

size_t DatabaseVersionTracker::doneCountForTesting(uint64_t clientId, uint64_t shareId) {
    std::lock_guard lock(m_lock);
    const auto it = m_done.find({clientId, shareId});
    return it == m_done.end() ? 0 : it->second.size();
}
