// The local virtual ports handed to outgoing ZELV connections opened with port 0.
//
// Model: a rotating cursor over 50000-59999. Take hands out the next port after the last one handed out,
// wrapping from 59999 to 50000 and skipping ports a live connection holds; Release gives a port back when
// its connection is freed. The first 10 000 takes are 50000, 50001, ... in order, and a released port
// is handed out again only after the cursor came round (the other side may still hold state for the old
// connection). With all 10 000 held there is no port: the open fails, it never binds port 0.
//
// Threads: guarded by the library lock of the owning base (the caller holds it).
#pragma once

#include <bitset>
#include <cstdint>

class ZelvPortRegistry {
public:
    static constexpr uint16_t kFirstPort = 50000;
    static constexpr uint16_t kPortCount = 10000;

    // The next free port; false when every port is held.
    bool Take(uint16_t* port);
    // Gives back a port of the range that Take handed out; others are ignored.
    void Release(uint16_t port);
    int HeldCount() const { return static_cast<int>(m_held.count()); }

private:
    std::bitset<kPortCount> m_held;
    uint16_t m_last = kPortCount - 1;  // index of the last port handed out
};
