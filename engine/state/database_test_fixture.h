// The common fixture of the state database's method tests: an open in-memory database whose
// transaction thread waits on the fake clock (so it never commits on its own and the test may read
// the connection directly), a log capture, and helpers for records.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "engine/state/database_serialization.h"
#include "engine/state/database_test_support.h"
#include "platform/base/handle.h"
#include "platform/time/clock.h"
#include "tests/support/capture_log.h"
#include "tests/support/fake_clock.h"
#include "tests/support/wide_text.h"

namespace vesku::test {

inline TJUXStringW W(const std::string& text) { return TJUXStringW(Wide(text).c_str()); }
inline std::string N(const TJUXStringW& text) { return Narrow(std::u16string_view(text.CStr(), text.GetLength())); }

// 2024-01-01 00:00:00 UTC plus whole seconds.
inline uint64_t TimeAt(uint64_t seconds) { return 133'485'408'000'000'000ull + seconds * 10'000'000ull; }

class OpenDatabaseTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_db.open());
        WaitForThread();
        m_log.Clear();
    }

    // The transaction thread has begun its level and waits: the connection is the test's now.
    void WaitForThread() { platform::WaitForClockWaiters(1); }

    // Runs a paged listing on its own thread and moves the clock over each pause between pages.
    void DrivePages(const std::function<void()>& listing) {
        std::atomic<bool> done{false};
        std::thread lister([&] {
            listing();
            done = true;
        });
        while (!done) {
            if (platform::PausedThreadsForTesting() > 0) m_clock.Advance(10);
            std::this_thread::yield();
        }
        lister.join();
    }

    ShareInfo Share(uint64_t id, const std::string& folder = "/home/Ann/Work") {
        ShareInfo share(id, W("Share " + std::to_string(id)), W(folder), kShareUpToDate, true, false);
        share.LocalClientId = 100;
        return share;
    }

    FileState Entry(uint64_t shareId, const std::string& path, uint64_t dbVersion, bool deleted = false,
                    bool directory = false) {
        FileState state(0, shareId, W(path), deleted, directory, 10, dbVersion, TimeAt(60));
        return state;
    }

    FakeClock m_clock;
    CaptureLog m_log;
    DatabaseSerialization m_db{W(":memory:")};

    RawDatabase& raw() {
        m_rawHolder = std::make_unique<RawDatabase>(m_db.connectionForTesting());
        return *m_rawHolder;
    }

    std::vector<std::string> LinesAtOrBelow(int level) const {
        std::vector<std::string> lines;
        for (const auto& line : m_log.Captured()) {
            if (line.level <= level) lines.push_back(line.message);
        }
        return lines;
    }

private:
    std::unique_ptr<RawDatabase> m_rawHolder;
};

}  // namespace vesku::test
