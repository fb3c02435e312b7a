#include "platform/base/handle.h"

#include <atomic>
#include <unordered_map>
#include <vector>

#include "platform/base/last_error.h"
#include "platform/base/multi_wait.h"
#include "platform/time/clock.h"

namespace vesku::platform {
namespace {

constexpr DWORD kErrorTooManyOpenFiles = 4;
// Far above what the program holds; a leak shows as a failure instead of exhausting memory.
constexpr size_t kMaxHandles = 1u << 20;
// Handle values are multiples of 4 and never reused, so a stale handle cannot reach a newer object.
constexpr uintptr_t kFirstHandle = 0x1000;
constexpr uintptr_t kHandleStep = 4;

struct HandleTable {
    std::mutex mutex;
    std::unordered_map<uintptr_t, std::shared_ptr<KernelObject>> objects;
    uintptr_t next = kFirstHandle;
};

HandleTable& Table() {
    // Never destroyed: threads still running at exit may close their handles.
    static auto* table = new HandleTable;
    return *table;
}

// One WaitForMultipleObjects in progress: every object it waits for pokes it when signalled.
struct WaitGroup {
    std::mutex mutex;
    std::condition_variable cv;
    bool poked = false;
};

// The multi-waits in progress, by the objects they wait for. Signal looks here only while some exist.
struct WaitGroups {
    std::mutex mutex;
    std::unordered_map<const Waitable*, std::vector<WaitGroup*>> byObject;
    std::atomic<size_t> count{0};
};

WaitGroups& Groups() {
    // Never destroyed, as the table.
    static auto* groups = new WaitGroups;
    return *groups;
}

void PokeWaitGroups(const Waitable* object) {
    WaitGroups& groups = Groups();
    if (groups.count.load(std::memory_order_acquire) == 0) return;
    std::lock_guard lock(groups.mutex);
    const auto it = groups.byObject.find(object);
    if (it == groups.byObject.end()) return;
    for (WaitGroup* group : it->second) {
        std::lock_guard groupLock(group->mutex);
        group->poked = true;
        group->cv.notify_one();
    }
}

void AddWaitGroup(const Waitable* object, WaitGroup* group) {
    WaitGroups& groups = Groups();
    std::lock_guard lock(groups.mutex);
    groups.byObject[object].push_back(group);
    groups.count.fetch_add(1, std::memory_order_release);
}

void RemoveWaitGroup(const Waitable* object, WaitGroup* group) {
    WaitGroups& groups = Groups();
    std::lock_guard lock(groups.mutex);
    const auto it = groups.byObject.find(object);
    if (it == groups.byObject.end()) return;
    std::erase(it->second, group);
    if (it->second.empty()) groups.byObject.erase(it);
    groups.count.fetch_sub(1, std::memory_order_release);
}

Waitable& PauseObject() {
    static auto* object = new Waitable(false);
    return *object;
}

}  // namespace

void Waitable::Signal() {
    {
        std::lock_guard lock(m_mutex);
        m_signalled = true;
    }
    // Set before the pokes: a multi-wait registered first and looks after, so it sees the signal or
    // is poked.
    PokeWaitGroups(this);
    // An auto-reset object lets one waiter through; waking them all would be correct too (the
    // first one to take the lock resets it), but only costs wake-ups.
    if (m_autoReset) {
        m_cv.notify_one();
    } else {
        m_cv.notify_all();
    }
}

void Waitable::Reset() {
    std::lock_guard lock(m_mutex);
    m_signalled = false;
}

DWORD Waitable::WaitUntil(uint64_t deadlineMs) {
    std::unique_lock lock(m_mutex);
    ++m_waiters;
    const bool signalled = ClockWaitUntil(lock, m_cv, deadlineMs, [&] {
        ++m_checks;
        return m_signalled;
    });
    --m_waiters;
    if (!signalled) {
        return WAIT_TIMEOUT;
    }
    if (m_autoReset) {
        m_signalled = false;
    }
    return WAIT_OBJECT_0;
}

int Waitable::WaitersForTesting() const {
    std::lock_guard lock(m_mutex);
    return m_waiters;
}

uint64_t Waitable::ChecksForTesting() const {
    std::lock_guard lock(m_mutex);
    return m_checks;
}

HANDLE InsertHandle(std::shared_ptr<KernelObject> object) {
    HandleTable& table = Table();
    std::lock_guard lock(table.mutex);
    if (table.objects.size() >= kMaxHandles) {
        SetLastError(kErrorTooManyOpenFiles);
        return nullptr;
    }
    const uintptr_t value = table.next;
    table.next += kHandleStep;
    table.objects.emplace(value, std::move(object));
    return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<KernelObject> LookupHandle(HANDLE handle) {
    HandleTable& table = Table();
    std::lock_guard lock(table.mutex);
    const auto it = table.objects.find(reinterpret_cast<uintptr_t>(handle));
    if (it == table.objects.end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return it->second;
}

uint64_t DeadlineAfter(DWORD timeoutMs) { return timeoutMs == INFINITE ? kNoDeadline : GetTickCount64() + timeoutMs; }

bool Pause(DWORD ms, HANDLE stopEvent) {
    if (stopEvent != nullptr) {
        if (auto stop = LookupHandleAs<Waitable>(stopEvent)) {
            return stop->WaitUntil(DeadlineAfter(ms)) == WAIT_TIMEOUT;
        }
    }
    // An object nobody signals: only the clock ends the wait.
    PauseObject().WaitUntil(DeadlineAfter(ms));
    return true;
}

int WaitersForTesting(HANDLE handle) {
    const auto object = LookupHandleAs<Waitable>(handle);
    return object ? object->WaitersForTesting() : 0;
}

int PausedThreadsForTesting() { return PauseObject().WaitersForTesting(); }

uint64_t PauseChecksForTesting() { return PauseObject().ChecksForTesting(); }

uint64_t ChecksForTesting(HANDLE handle) {
    const auto object = LookupHandleAs<Waitable>(handle);
    return object ? object->ChecksForTesting() : 0;
}

}  // namespace vesku::platform

using namespace vesku::platform;

DWORD WaitForSingleObject(HANDLE handle, DWORD timeoutMs) {
    const auto object = LookupHandleAs<Waitable>(handle);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    return object->WaitUntil(DeadlineAfter(timeoutMs));
}

DWORD vesku::platform::WaitForMultipleUntil(DWORD count, const HANDLE* handles, uint64_t deadline) {
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || handles == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    std::shared_ptr<Waitable> objects[MAXIMUM_WAIT_OBJECTS];
    Waitable* plain[MAXIMUM_WAIT_OBJECTS];
    for (DWORD i = 0; i < count; ++i) {
        objects[i] = LookupHandleAs<Waitable>(handles[i]);
        if (!objects[i]) {
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
        plain[i] = objects[i].get();
    }
    return WaitForWaitablesUntil(count, plain, deadline);
}

DWORD vesku::platform::WaitForWaitablesUntil(DWORD count, Waitable* const* objects, uint64_t deadline) {
    // A wait whose deadline has passed takes a signal without waiting.
    const auto takeFirst = [&]() -> DWORD {
        for (DWORD i = 0; i < count; ++i) {
            if (objects[i]->WaitUntil(0) == WAIT_OBJECT_0) return WAIT_OBJECT_0 + i;
        }
        return WAIT_TIMEOUT;
    };
    if (DWORD taken = takeFirst(); taken != WAIT_TIMEOUT) return taken;
    WaitGroup group;
    // Registered before the next look, so a signal between the look and the wait pokes the group.
    for (DWORD i = 0; i < count; ++i) AddWaitGroup(objects[i], &group);
    DWORD result = WAIT_TIMEOUT;
    for (;;) {
        result = takeFirst();
        if (result != WAIT_TIMEOUT) break;
        std::unique_lock lock(group.mutex);
        if (!ClockWaitUntil(lock, group.cv, deadline, [&] { return group.poked; })) break;
        group.poked = false;
    }
    for (DWORD i = 0; i < count; ++i) RemoveWaitGroup(objects[i], &group);
    return result;
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD timeoutMs) {
    if (waitAll) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    return WaitForMultipleUntil(count, handles, DeadlineAfter(timeoutMs));
}

BOOL CloseHandle(HANDLE handle) {
    std::shared_ptr<KernelObject> object;  // released after the table lock
    HandleTable& table = Table();
    {
        std::lock_guard lock(table.mutex);
        const auto it = table.objects.find(reinterpret_cast<uintptr_t>(handle));
        if (it == table.objects.end()) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        object = std::move(it->second);
        table.objects.erase(it);
    }
    // Out of the table, no new holder can appear: a count of one is ours alone.
    if (object.use_count() == 1 && !object->CloseLastReference()) {
        return FALSE;
    }
    return TRUE;
}

void Sleep(DWORD ms) { Pause(ms); }
