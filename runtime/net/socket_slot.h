// CJUXSocketSlot: the descriptor a socket stream owns, and the number an abort keeps reserved.
//
// An abort resets the socket (platform/sockets/socket.h AbortSocket), which wakes every call blocked on it on
// any thread, and leaves a placeholder on its descriptor number until the owner opens a new socket or is
// destroyed: a late call of another thread can then never reach a descriptor opened meanwhile. When the
// reset itself fails the socket is closed instead.
//
// Threads: the handle is an atomic, read without a lock; every change (Set, Abort, FreeReserved) is made
// under the owning stream's lock.
#pragma once

#include <atomic>

#include "platform/sockets/socket.h"

class CJUXSocketSlot {
public:
    CJUXSocketSlot() = default;
    CJUXSocketSlot(const CJUXSocketSlot&) = delete;
    CJUXSocketSlot& operator=(const CJUXSocketSlot&) = delete;
    ~CJUXSocketSlot() {
        Abort();
        FreeReserved();
    }

    SOCKET Get() const { return m_handle.load(std::memory_order_acquire); }
    void Set(SOCKET handle) { m_handle.store(handle, std::memory_order_release); }
    // Hands the socket over to be closed by the caller; the slot is empty afterwards.
    SOCKET Take() { return m_handle.exchange(INVALID_SOCKET, std::memory_order_acq_rel); }

    // Resets the socket and reserves its number; false when there is none. The owner records its abort
    // error first, so a call woken on another thread reports the abort rather than its own failure.
    bool Abort() {
        const SOCKET handle = Get();
        if (handle == INVALID_SOCKET) return false;
        FreeReserved();
        if (vesku::platform::winsock::AbortSocket(handle) == 0) {
            m_reserved = handle;
        } else {
            closesocket(handle);
        }
        Set(INVALID_SOCKET);
        return true;
    }

    // Closes the number an earlier Abort kept reserved.
    void FreeReserved() {
        if (m_reserved != INVALID_SOCKET) closesocket(m_reserved);
        m_reserved = INVALID_SOCKET;
    }

private:
    std::atomic<SOCKET> m_handle{INVALID_SOCKET};
    SOCKET m_reserved = INVALID_SOCKET;
};
