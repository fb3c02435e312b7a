// A scripted random source for tests: it hands out a counting byte pattern (or bytes the test
// sets), records how many bytes each request asked for, and can be told to fail. Installing it
// replaces the kernel's generator for the whole process until the guard goes out of scope.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/base/types.h"
#include "platform/security/random.h"

namespace vesku::test {

class RandomDouble : public platform::RandomSource {
public:
    RandomDouble();
    ~RandomDouble() override;
    RandomDouble(const RandomDouble&) = delete;
    RandomDouble& operator=(const RandomDouble&) = delete;

    // Bytes handed out next; once they run out the counting pattern continues.
    void SetBytes(std::vector<uint8_t> bytes);
    // Every later request fails with `lastError` until cleared with 0.
    void FailWith(DWORD lastError);
    // The size of every request seen so far, in order.
    std::vector<size_t> Requests() const;

    bool Fill(void* buffer, size_t size) override;

private:
    mutable std::mutex m_mutex;
    std::vector<uint8_t> m_scripted;
    size_t m_scriptedPos = 0;
    uint8_t m_counter = 0;
    DWORD m_failure = 0;
    std::vector<size_t> m_requests;
    platform::RandomSource* m_previous;
};

}  // namespace vesku::test
