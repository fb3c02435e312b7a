// Counts the share's confinement walks (each walk asks the system once, through openat2, to resolve the
// folder without links) that the constructing thread makes while the counter lives. Other threads' walks
// go on uncounted; the call table is put back as it was at the end.
#pragma once

#include <thread>

#include "platform/files/file_calls.h"

namespace vesku::test {

class WalkCounter {
public:
    WalkCounter() : m_previous(vesku::platform::FileCalls()) {
        s_thread = std::this_thread::get_id();
        s_walks = 0;
        vesku::platform::FileCalls().openat2 = [](int folder, const char* path, int flags, uint64_t resolve) {
            if (std::this_thread::get_id() == s_thread) ++s_walks;
            return vesku::platform::RealFileCalls().openat2(folder, path, flags, resolve);
        };
    }
    ~WalkCounter() { vesku::platform::FileCalls() = m_previous; }
    WalkCounter(const WalkCounter&) = delete;
    WalkCounter& operator=(const WalkCounter&) = delete;

    int walks() const { return s_walks; }
    void reset() { s_walks = 0; }

private:
    const vesku::platform::FileCallTable m_previous;
    static inline std::thread::id s_thread;
    static inline int s_walks = 0;
};

}  // namespace vesku::test
