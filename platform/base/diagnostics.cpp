#include "platform/base/diagnostics.h"

#include <atomic>
#include <cstdio>
#include <string>

namespace vesku::platform {
namespace {

constinit std::atomic<DiagnosticsSink*> g_sink{nullptr};

}  // namespace

DiagnosticsSink* SetDiagnosticsSink(DiagnosticsSink* sink) { return g_sink.exchange(sink, std::memory_order_acq_rel); }

void ReportDiagnostic(std::string_view line) {
    if (DiagnosticsSink* sink = g_sink.load(std::memory_order_acquire)) {
        sink->Write(line);
        return;
    }
    // One write per line, so lines of different threads do not interleave.
    std::string text(line);
    text += '\n';
    std::fwrite(text.data(), 1, text.size(), stderr);
}

}  // namespace vesku::platform
