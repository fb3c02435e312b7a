// Log capture for tests: a writer that keeps every line the logger gives it, and a guard that makes
// a fresh main logger with such a writer for the length of a test.
//
// The capture writer copies a line while the logger posts it and does not keep the record, so a
// line is visible as soon as the logging call returns; no thread, no flushing.
//
//   vesku::test::CaptureLog log;            // JUXMainLogger now writes here
//   ...code under test...
//   EXPECT_THAT(log.Messages(), ElementsAre("Error in ReadFile. ..."));
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "runtime/log/logger.h"

namespace vesku::test {

// One captured line, split into its parts (docs/formats/log-files.md).
struct CapturedLine {
    int level = 0;
    std::string line;  // the whole line as written, "\r\n" included (UTF-8)
    std::string tag;
    std::string subTag;
    std::string message;  // after the head, without "\r\n"
};

class CaptureLogWriter : public CJUXLogWriter {
public:
    explicit CaptureLogWriter(uint32_t forms = JUX_LOG_FORM_NARROW) : m_forms(forms) {}

    bool Start() override { return true; }
    JUXLogRecord* Stop() override { return nullptr; }
    bool Post(JUXLogRecord* record) override;
    void Flush() override {}
    bool IsIdle() override { return true; }
    uint32_t WantedTextForms() override { return m_forms; }

    std::vector<CapturedLine> Captured() const;
    // The narrow form of each line (empty when the writer does not want it).
    std::vector<std::string> Lines() const;
    // The wide form of each line (empty when the writer does not want it).
    std::vector<std::u16string> WideLines() const;
    std::vector<std::string> Messages() const;
    void Clear();

private:
    const uint32_t m_forms;
    mutable std::mutex m_mutex;
    std::vector<CapturedLine> m_lines;
    std::vector<std::u16string> m_wide;
};

// A new main logger with one capture writer; the previous main logger comes back at the end.
class CaptureLog {
public:
    explicit CaptureLog(int threshold = kJUXLogDefaultThreshold, uint32_t forms = JUX_LOG_FORM_NARROW);
    ~CaptureLog();
    CaptureLog(const CaptureLog&) = delete;
    CaptureLog& operator=(const CaptureLog&) = delete;

    JUXLogger* logger() { return &m_logger; }
    CaptureLogWriter& writer() { return *m_writer; }
    std::vector<CapturedLine> Captured() const { return m_writer->Captured(); }
    std::vector<std::string> Lines() const { return m_writer->Lines(); }
    std::vector<std::string> Messages() const { return m_writer->Messages(); }
    void Clear() { m_writer->Clear(); }

private:
    JUXLogger m_logger;
    JUXLogger* m_previous;
    CaptureLogWriter* m_writer;  // owned by the logger once attached
};

}  // namespace vesku::test
