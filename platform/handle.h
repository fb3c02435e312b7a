// Stand-in for the base layer's handle table until it lands: the same names and meanings
// (KernelObject, InsertHandle, LookupHandle, LookupHandleAs, CloseHandle).
#pragma once

#include <memory>

#include "platform/types.h"

#define WAIT_OBJECT_0 0u
#define WAIT_ABANDONED 0x80u
#define WAIT_TIMEOUT 258u
#define WAIT_FAILED 0xFFFFFFFFu

namespace vesku::platform {

class KernelObject {
public:
    virtual ~KernelObject() = default;
};

HANDLE InsertHandle(std::shared_ptr<KernelObject> object);
std::shared_ptr<KernelObject> LookupHandle(HANDLE handle);

template <class T>
std::shared_ptr<T> LookupHandleAs(HANDLE handle) {
    return std::dynamic_pointer_cast<T>(LookupHandle(handle));
}

}  // namespace vesku::platform

BOOL CloseHandle(HANDLE handle);
