/*
 * Copies log records into memory as they are posted, so tests can compare them. CaptureLog puts a
 * logger of its own in JUXMainLogger, whose records reach CaptureLogWriter::Post, which splits the
 * text into parts and stores them. One mutex guards both line lists, and the getters return
 * copies, so logging may go on while a test looks at a result.
 */
#include "tests/support/capture_log.h"

#include <cstdlib>

#include "tests/support/wide_text.h"

namespace vesku::test {
namespace {

// Splits "stamp - level - logger - tag - sub-tag - message\r\n".
CapturedLine Split(int level, const std::string& text) {
    CapturedLine line;
    line.level = level;
    line.line = text;
    std::string rest = text;
    if (rest.size() >= 2 && rest.compare(rest.size() - 2, 2, "\r\n") == 0) rest.resize(rest.size() - 2);
    std::string parts[5];
    // Only the first five separators cut, so "s - 1 - L - A - B - x - y" gives tag A, sub-tag B
    // and message "x - y". With fewer than five, tag, sub-tag and message stay empty and only
    // level and line are set.
    for (std::string& part : parts) {
        size_t separator = rest.find(" - ");
        if (separator == std::string::npos) return line;
        part = rest.substr(0, separator);
        rest = rest.substr(separator + 3);
    }
    line.tag = parts[3];
    line.subTag = parts[4];
    line.message = rest;
    return line;
}

}  // namespace

bool CaptureLogWriter::Post(JUXLogRecord* record) {
    std::lock_guard lock(m_mutex);
    // Only the forms this writer asked for are fresh; the other text of a reused record may be an
    // old line.
    bool narrow = (m_forms & JUX_LOG_FORM_NARROW) != 0;
    bool wide = (m_forms & JUX_LOG_FORM_WIDE) != 0;
    std::string text = narrow ? std::string(record->narrow.CStr()) : Narrow(record->wide.CStr());
    m_lines.push_back(Split(record->level, text));
    // A wide-only writer still gets its parts from the converted text, but line stays empty
    // because no narrow form was asked for.
    if (!narrow) m_lines.back().line.clear();
    // An empty entry is pushed too, so index i means the same record in both lists.
    m_wide.push_back(wide ? std::u16string(record->wide.CStr()) : std::u16string());
    return false;  // the text is copied; the record may go back to the pool at once
}

std::vector<CapturedLine> CaptureLogWriter::Captured() const {
    std::lock_guard lock(m_mutex);
    return m_lines;
}

std::vector<std::string> CaptureLogWriter::Lines() const {
    std::lock_guard lock(m_mutex);
    std::vector<std::string> lines;
    for (const CapturedLine& line : m_lines) lines.push_back(line.line);
    return lines;
}

std::vector<std::u16string> CaptureLogWriter::WideLines() const {
    std::lock_guard lock(m_mutex);
    return m_wide;
}

std::vector<std::string> CaptureLogWriter::Messages() const {
    std::lock_guard lock(m_mutex);
    std::vector<std::string> messages;
    for (const CapturedLine& line : m_lines) messages.push_back(line.message);
    return messages;
}

void CaptureLogWriter::Clear() {
    std::lock_guard lock(m_mutex);
    m_lines.clear();
    m_wide.clear();
}

CaptureLog::CaptureLog(int threshold, uint32_t forms) {
    if (!JUXLoggerCreate(&m_logger)) std::abort();
    m_logger.context->threshold.store(threshold);
    m_writer = new CaptureLogWriter(forms);
    if (!JUXLoggerAttachWriter(m_logger.context, m_writer)) std::abort();
    // Published last, once the threshold and writer are in place.
    m_previous = JUXMainLogger.exchange(&m_logger);
}

CaptureLog::~CaptureLog() {
    // The previous logger goes back first, so JUXMainLogger does not point at a destroyed one.
    JUXMainLogger.store(m_previous);
    JUXLoggerDestroy(&m_logger);
}

}  // namespace vesku::test
