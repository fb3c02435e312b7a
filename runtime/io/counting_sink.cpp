/*
 * Counts bytes only after the inner stream has accepted the whole write, so a failed write leaves
 * the count as it was.
 */
#include "runtime/io/counting_sink.h"

#include "runtime/system/error.h"

bool CJUXCountingSink::Write(const void* buffer, DWORD size, DWORD* count) {
    *count = 0;
    // Subtracting cannot wrap because m_count never exceeds m_limit; m_count + size could.
    if (size > m_limit - m_count) {
        SetError(JUX_E_BUFFER_TOO_SMALL, nullptr, u"Write");
        return false;
    }
    if (m_target != nullptr && size != 0 && !m_target->WriteAll(buffer, size)) {
        SetError(m_target->GetLastError(), nullptr, u"Write");
        return false;
    }
    m_count += size;
    *count = size;
    return true;
}
