/*
 * Searches a bitset in circular order starting one slot past the last grant, so search order and
 * reuse order both come from one shared cursor.
 */
#include "transport/zelv/port_registry.h"

bool ZelvPortRegistry::Take(uint16_t* port) {
    for (uint32_t step = 1; step <= kPortCount; ++step) {
        // The cursor starts at index 9999, so the first step gives 10000 % 10000 = 0, port 50000.
        const uint16_t index = static_cast<uint16_t>((m_last + step) % kPortCount);
        if (m_held.test(index)) continue;
        m_held.set(index);
        m_last = index;
        *port = static_cast<uint16_t>(kFirstPort + index);
        return true;
    }
    return false;
}

void ZelvPortRegistry::Release(uint16_t port) {
    if (port >= kFirstPort && port < kFirstPort + kPortCount) m_held.reset(port - kFirstPort);
}
