/*
 * Keeps one logger object for the process and publishes its address as the main logger; lines are
 * dropped while that pointer is null.
 */
#include "app/main/app_log.h"

#include <cstdarg>

#include "runtime/log/log_file_writer.h"

namespace {

JUXLogger g_logger{};
bool g_open = false;

}  // namespace

void AppLog(int level, const char16_t* format, ...) {
    JUXLogger* logger = JUXMainLogger.load(std::memory_order_acquire);
    if (logger == nullptr) return;
    va_list args;
    va_start(args, format);
    JUXLogV(logger, level, u"Quorbel", u"Vesku", format, args);
    va_end(args);
}

void AppLogText(int level, const char16_t* text) { AppLog(level, u"%ls", text); }

void OpenLog(const char16_t* folder) {
    CloseLog();
    if (!JUXLoggerCreate(&g_logger)) return;
    g_open = true;
    auto* writer = new CJUXLogFileWriter();
    writer->SetPath(folder, u"vesku", u"vesku");
    writer->m_keepDays = 3;
    // A writer that could not be attached still belongs to this function, and the logger is
    // published without it.
    if (!JUXLoggerAttachWriter(g_logger.context, writer)) delete writer;
    JUXMainLogger.store(&g_logger, std::memory_order_release);
}

void CloseLog() {
    if (!g_open) return;
    JUXLogger* expected = &g_logger;
    // Clears the main logger only while it still points here, so one that other code has published
    // stays.
    JUXMainLogger.compare_exchange_strong(expected, nullptr);
    if (g_logger.context != nullptr) JUXLoggerFlush(g_logger.context, 4000);
    JUXLoggerDestroy(&g_logger);
    g_logger = JUXLogger{};
    g_open = false;
}
