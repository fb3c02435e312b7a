// Handles of the platform layer.
//
// Model: a HANDLE is an opaque number that names one object in a process-wide table. Every kind
// of object that the program reaches through a handle (open files, find enumerations, and the
// kernel objects of the base layer: events, mutexes, threads, processes) derives from
// HandleObject and is entered into the one table, so one CloseHandle serves all of them.
//
// Handle values are never reused while the process runs and never equal null or
// INVALID_HANDLE_VALUE, so a stale or forged value is refused with ERROR_INVALID_HANDLE instead of
// reaching another object. Objects are reference-counted: a call that is using an object (a read,
// a wait) keeps it alive even when another thread closes the handle meanwhile; the object is
// destroyed when the last reference goes.
//
// Threads: every function here may be called from any thread; the table has its own lock, which
// is never held while an object's code runs.
#pragma once

#include <memory>

#include "platform/types.h"

// Security attributes are accepted where the interface takes them; the layer never lets a child
// process inherit a handle, whatever bInheritHandle says.
struct SECURITY_ATTRIBUTES {
    DWORD nLength;
    LPVOID lpSecurityDescriptor;
    BOOL bInheritHandle;
};
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;

namespace vesku::platform {

class HandleObject {
public:
    virtual ~HandleObject() = default;

    // False for objects that only their own close function may end (find enumerations end with
    // FindClose); CloseHandle refuses those with ERROR_INVALID_HANDLE, as the system does.
    virtual bool ClosedByCloseHandle() const { return true; }

    // Runs once, when the handle is closed (the object may live on while calls still use it).
    // Returns false with the last error set when closing failed.
    virtual bool OnHandleClosed() { return true; }
};

// Enters the object into the table and gives its new handle, or null with ERROR_NOT_ENOUGH_MEMORY.
HANDLE InsertHandle(std::shared_ptr<HandleObject> object);

// The object behind a handle, or null (last error ERROR_INVALID_HANDLE) when the value names no
// open object of type T.
std::shared_ptr<HandleObject> ReferenceHandle(HANDLE handle);
template <class T>
std::shared_ptr<T> ReferenceHandleAs(HANDLE handle);

// Removes the handle from the table and gives its object, or null when the value names no open
// object. Close functions other than CloseHandle use it.
std::shared_ptr<HandleObject> RemoveHandle(HANDLE handle);

// The number of open handles; tests use it to find leaks.
size_t OpenHandleCount();

void SetInvalidHandleError();

template <class T>
std::shared_ptr<T> ReferenceHandleAs(HANDLE handle) {
    std::shared_ptr<T> typed = std::dynamic_pointer_cast<T>(ReferenceHandle(handle));
    if (typed == nullptr) SetInvalidHandleError();
    return typed;
}

}  // namespace vesku::platform

// Closes a handle of any kind that CloseHandle may close. FALSE with ERROR_INVALID_HANDLE for a
// value that names no open handle.
BOOL CloseHandle(HANDLE handle);
