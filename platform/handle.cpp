#include "platform/handle.h"

#include <atomic>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <unordered_map>

#include "platform/last_error.h"

namespace vesku::platform {
namespace {

// Handle values step by 4 as the system's do, so low bits stay free and a value is never 0 or -1.
constexpr uintptr_t kHandleStep = 4;

struct HandleTable {
    std::shared_mutex lock;
    std::unordered_map<uintptr_t, std::shared_ptr<HandleObject>> objects;
    uintptr_t next = kHandleStep;
};

HandleTable& Table() {
    // Never destroyed: handles may be closed by static destructors of other files.
    static HandleTable* table = new HandleTable;
    return *table;
}

}  // namespace

void SetInvalidHandleError() { SetLastError(ERROR_INVALID_HANDLE); }

HANDLE InsertHandle(std::shared_ptr<HandleObject> object) {
    if (object == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    HandleTable& table = Table();
    try {
        std::unique_lock lock(table.lock);
        uintptr_t value = table.next;
        table.objects.emplace(value, std::move(object));
        table.next += kHandleStep;
        return reinterpret_cast<HANDLE>(value);
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
}

std::shared_ptr<HandleObject> ReferenceHandle(HANDLE handle) {
    HandleTable& table = Table();
    std::shared_lock lock(table.lock);
    auto it = table.objects.find(reinterpret_cast<uintptr_t>(handle));
    if (it == table.objects.end()) {
        SetInvalidHandleError();
        return nullptr;
    }
    return it->second;
}

std::shared_ptr<HandleObject> RemoveHandle(HANDLE handle) {
    HandleTable& table = Table();
    std::shared_ptr<HandleObject> object;
    {
        std::unique_lock lock(table.lock);
        auto it = table.objects.find(reinterpret_cast<uintptr_t>(handle));
        if (it == table.objects.end()) {
            SetInvalidHandleError();
            return nullptr;
        }
        object = std::move(it->second);
        table.objects.erase(it);
    }
    return object;
}

size_t OpenHandleCount() {
    HandleTable& table = Table();
    std::shared_lock lock(table.lock);
    return table.objects.size();
}

}  // namespace vesku::platform

BOOL CloseHandle(HANDLE handle) {
    using namespace vesku::platform;
    {
        std::shared_ptr<HandleObject> object = ReferenceHandle(handle);
        if (object == nullptr) return FALSE;
        if (!object->ClosedByCloseHandle()) {
            SetInvalidHandleError();
            return FALSE;
        }
    }
    std::shared_ptr<HandleObject> object = RemoveHandle(handle);
    // Another thread closed the same handle between the two looks; only one close succeeds.
    if (object == nullptr) return FALSE;
    return object->OnHandleClosed() ? TRUE : FALSE;
}
