/*
 * Puts itself in place as the process's random source on construction and restores the earlier one
 * on destruction, so nested doubles must end in reverse order.
 */
#include "tests/support/random_double.h"

#include "platform/base/last_error.h"

namespace vesku::test {

RandomDouble::RandomDouble() : m_previous(platform::SetRandomSourceForTesting(this)) {}

RandomDouble::~RandomDouble() { platform::SetRandomSourceForTesting(m_previous); }

void RandomDouble::SetBytes(std::vector<uint8_t> bytes) {
    std::lock_guard lock(m_mutex);
    m_scripted = std::move(bytes);
    m_scriptedPos = 0;
}

void RandomDouble::FailWith(DWORD lastError) {
    std::lock_guard lock(m_mutex);
    m_failure = lastError;
}

std::vector<size_t> RandomDouble::Requests() const {
    std::lock_guard lock(m_mutex);
    return m_requests;
}

bool RandomDouble::Fill(void* buffer, size_t size) {
    std::lock_guard lock(m_mutex);
    // Logged before the failure check, so refused requests are listed too.
    m_requests.push_back(size);
    if (m_failure != 0) {
        SetLastError(m_failure);
        return false;
    }
    auto* out = static_cast<uint8_t*>(buffer);
    for (size_t i = 0; i < size; ++i) {
        // Scripted bytes leave the counter alone: after two of them a fresh double goes on with 0,
        // and 255 wraps to 0.
        out[i] = m_scriptedPos < m_scripted.size() ? m_scripted[m_scriptedPos++] : m_counter++;
    }
    return true;
}

}  // namespace vesku::test
