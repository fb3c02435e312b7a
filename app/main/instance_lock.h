// The single-instance guard: an exclusive lock on "instance.lock" in the data folder
// (docs/formats/instance-endpoint.md). Of any number of starts at the same moment exactly one takes it; the
// running instance holds it until it stops, so a later start finds it held even when the instance endpoint
// cannot be used. The descriptor is closed on exec and at the process's end, which releases the lock.
#pragma once

#include <string>

#include "platform/base/types.h"

enum class InstanceLockState {
    kHeld,         // this process holds it
    kBusy,         // another process holds it
    kUnavailable,  // the file cannot be opened (the caller logs why)
};

class InstanceLock {
public:
    InstanceLock() = default;
    ~InstanceLock() { Release(); }
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    // The lock file's path ("" when the data folder is unknown).
    static std::string Path();
    // Takes the lock without waiting (the data folder is made when missing) and writes the own process id
    // into the file. *error is the failure's code for kUnavailable. Taking it again while held is kHeld.
    InstanceLockState Take(DWORD* error = nullptr);
    // The process id the holder wrote; 0 when unknown.
    static DWORD HolderProcessId();
    // Lets the lock go (a later start may then stay).
    void Release();

private:
    int m_fd = -1;
};
