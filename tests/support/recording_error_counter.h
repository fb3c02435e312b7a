// Counts every error code raised through FSAddError, in place of the state database, for its lifetime;
// the previous counter comes back at the end. Header-only, so only tests that link the engine's state
// layer pull it in. Thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "engine/state/error_counters.h"

namespace vesku::test {

class RecordingErrorCounter : public IFSErrorCounter {
public:
    RecordingErrorCounter() : m_previousCounter(FSSetErrorCounter(this)) {}
    ~RecordingErrorCounter() override { FSSetErrorCounter(m_previousCounter); }
    RecordingErrorCounter(const RecordingErrorCounter&) = delete;
    RecordingErrorCounter& operator=(const RecordingErrorCounter&) = delete;

    void addError(int32_t code) override {
        std::lock_guard<std::mutex> lock(m_errorMutex);
        ++m_errors[static_cast<uint32_t>(code)];
        m_order.push_back(static_cast<uint32_t>(code));
    }
    int ErrorCount(uint32_t code) {
        std::lock_guard<std::mutex> lock(m_errorMutex);
        return m_errors[code];
    }
    // Every code raised so far, in order.
    std::vector<uint32_t> Errors() {
        std::lock_guard<std::mutex> lock(m_errorMutex);
        return m_order;
    }

private:
    std::mutex m_errorMutex;
    std::map<uint32_t, int> m_errors;
    std::vector<uint32_t> m_order;
    IFSErrorCounter* m_previousCounter;
};

}  // namespace vesku::test
