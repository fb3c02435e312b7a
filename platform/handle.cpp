/*
 * Maps HANDLE values to shared kernel objects through one process-wide table, whose mutex guards
 * each insert, lookup and close.
 */
#include "platform/handle.h"

#include <mutex>
#include <unordered_map>

#include "platform/last_error.h"

namespace vesku::platform {
namespace {

struct HandleTable {
    std::mutex mutex;
    std::unordered_map<uintptr_t, std::shared_ptr<KernelObject>> objects;
    uintptr_t next = 0x1000;
};

HandleTable& Table() {
    // Never deleted, so handles still work in static destructors and in threads running during
    // exit.
    static auto* table = new HandleTable;
    return *table;
}

}  // namespace

HANDLE InsertHandle(std::shared_ptr<KernelObject> object) {
    HandleTable& table = Table();
    std::lock_guard lock(table.mutex);
    const uintptr_t value = table.next;
    // Closed values are not handed out again: after 0x1000 comes 0x1004, even if 0x1000 was
    // closed.
    table.next += 4;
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
    // Copied under the lock, so the caller's object outlives a concurrent CloseHandle.
    return it->second;
}

}  // namespace vesku::platform

BOOL CloseHandle(HANDLE handle) {
    using namespace vesku::platform;
    std::shared_ptr<KernelObject> object;
    HandleTable& table = Table();
    {
        std::lock_guard lock(table.mutex);
        const auto it = table.objects.find(reinterpret_cast<uintptr_t>(handle));
        if (it == table.objects.end()) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        // Moved out so that a last reference dies after the lock is released; a destructor that
        // closes another handle would otherwise deadlock on this non-recursive mutex.
        object = std::move(it->second);
        table.objects.erase(it);
    }
    return TRUE;
}
