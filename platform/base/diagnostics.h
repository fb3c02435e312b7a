// The platform's one diagnostics sink: where the layer reports what it cannot report through a
// return value (an X error, a lost display connection, messages thrown away).
//
// The platform may not call the logger (it sits below the runtime), so it writes here: standard
// error by default; the shell installs a sink that forwards to its logger; tests install one that
// keeps the lines. Writes may come from any thread; a sink must be safe for that. Replace the sink
// only while nothing reports (start-up, a test's set-up and tear-down).
#pragma once

#include <string_view>

namespace vesku::platform {

class DiagnosticsSink {
public:
    virtual ~DiagnosticsSink() = default;
    // One line of text (UTF-8, no line end).
    virtual void Write(std::string_view line) = 0;
};

// Makes sink current (null: standard error) and returns the previous one (null for standard error).
DiagnosticsSink* SetDiagnosticsSink(DiagnosticsSink* sink);

// Writes one line to the current sink.
void ReportDiagnostic(std::string_view line);

}  // namespace vesku::platform
