/*
 * Runs a list of owned steps one after another, and walks back over them when a critical one fails
 * while rollback is on. A step leaves its failure in its own fields; Run reads them after Do and
 * copies a critical failure into the installer before the undoing starts. Steps log through their
 * owner, so m_logging and m_logTag rule their lines as well. Progress messages and log flushes
 * block the calling thread, so a slow window or writer holds up the run.
 */
#include "setup/installer/installer.h"

#include <string>
#include <vector>

#include "app/shell/install_state.h"
#include "app/shell/ui_utilities.h"
#include "runtime/log/log_file_writer.h"

namespace {

constexpr int kProductVersion[4] = {1, 0, 0, 10964};

}  // namespace

void CInstallerStep::Log(int level, const TJUXStringW& text) const {
    if (m_owner != nullptr) m_owner->Log(level, text);
}

void CInstallerStep::SetError(const TJUXStringW& text, DWORD code, HRESULT result) {
    m_succeeded = false;
    TJUXStringW full = text;
    // The code wins over the result: with 1000 and a negative result only the text of 1000 is
    // added, though both are stored.
    if (code != 0) {
        AppendSystemErrorText(&full, code);
    } else if (result < 0) {
        AppendSystemErrorText(&full, static_cast<DWORD>(result));
    }
    m_errorText = full;
    m_errorCode = code;
    m_errorResult = result;
    Log(m_critical ? JUX_LOG_ERROR : JUX_LOG_WARNING, full);
}

CInstaller::CInstaller() : m_eraseSettings(&DeleteRegistrySettings) { JUXLoggerCreate(&m_logger); }

CInstaller::~CInstaller() {
    if (JUXLoggerContext* context = JUXLoggerContextOf(&m_logger)) JUXLoggerFlush(context, 2000);
    // Destroying the logger stops and deletes every writer attached to it.
    JUXLoggerDestroy(&m_logger);
    m_writer = nullptr;
    m_steps.clear();
}

void CInstaller::OpenLog(const WCHAR* baseName, const WCHAR* folder) {
    JUXLoggerContext* context = JUXLoggerContextOf(&m_logger);
    // m_writer is set only after a successful attach, so a failed call can be repeated, while
    // calls after a success do nothing.
    if (context == nullptr || m_writer != nullptr) return;
    auto* writer = new CJUXLogFileWriter();
    std::u16string archived = std::u16string(u"Archived - ") + (baseName == nullptr ? u"" : baseName);
    writer->SetPath(folder, baseName, archived.c_str());
    if (JUXLoggerAttachWriter(context, writer)) {
        m_writer = writer;
    } else {
        // A writer the logger did not take has no other owner.
        delete writer;
    }
}

void CInstaller::FlushLog(DWORD limitMs) {
    if (JUXLoggerContext* context = JUXLoggerContextOf(&m_logger)) JUXLoggerFlush(context, limitMs);
}

bool CInstaller::AttachLogWriter(CJUXLogWriter* writer) {
    JUXLoggerContext* context = JUXLoggerContextOf(&m_logger);
    return context != nullptr && JUXLoggerAttachWriter(context, writer);
}

void CInstaller::Log(int level, const TJUXStringW& text) {
    if (!m_logging) return;
    // The text goes in as an argument, so a percent sign in a path is not read as a format.
    JUXLog(&m_logger, level, m_logTag.CStr(), u"", u"%s", text.CStr());
}

void CInstaller::AddStep(CInstallerStep* step, bool critical) {
    if (step == nullptr) return;
    step->m_owner = this;
    step->m_critical = critical;
    m_steps.emplace_back(step);
}

void CInstaller::SendProgress(WPARAM percent) {
    if (m_progressWindow != nullptr) SendMessageW(m_progressWindow, kMessageInstallProgress, percent, 0);
}

void CInstaller::CopyInstallError(const CInstallerStep& step) {
    m_errorText = step.m_errorText;
    m_errorCode = step.m_errorCode;
    m_errorResult = step.m_errorResult;
}

int CInstaller::Run() {
    LogFormat(JUX_LOG_INFO, u"%s started. Version: %d.%d.%d.%d", m_operationName.CStr(), kProductVersion[0],
              kProductVersion[1], kProductVersion[2], kProductVersion[3]);
    m_started = true;
    const size_t n = m_steps.size();
    for (size_t i = 0; i < n; ++i) {
        CInstallerStep* step = m_steps[i].get();
        step->Do(&m_logger);
        if (i + 1 < n) {
            SendProgress(static_cast<WPARAM>(static_cast<double>(i + 1) / static_cast<double>(n) * 100.0));
        }
        // The critical flag is read after Do because a step may change it there. A failure that
        // does not pass this test lets the run go on.
        if (step->m_critical && !step->m_succeeded && m_rollbackOnFailure) {
            m_completed = true;
            // Must come before Rollback, since an Undo may call SetError and overwrite the step's
            // fields.
            CopyInstallError(*step);
            SendProgress(static_cast<WPARAM>(-1));
            Rollback(static_cast<int>(i));
            if (m_eraseSettings != nullptr) m_eraseSettings(false);
            return -1;
        }
    }
    m_succeeded = true;
    m_completed = true;
    if (m_logSuccessLine) LogFormat(JUX_LOG_INFO, u"%s finished successfully", m_operationName.CStr());
    if (JUXLoggerContext* context = JUXLoggerContextOf(&m_logger)) JUXLoggerFlush(context, 1000);
    SendProgress(kInstallerProgressDone);
    return 0;
}

void CInstaller::Rollback(int index) {
    m_rolledBack = true;
    Log(JUX_LOG_INFO, TJUXStringW(u"Rollback started"));
    const size_t n = m_steps.size();
    // With four steps and index 1, steps 1 and 0 are undone and 50, 25 and 0 are sent; with no
    // steps, from is -1 and the loop is skipped.
    int from = index < 0 || static_cast<size_t>(index) >= n ? static_cast<int>(n) - 1 : index;
    for (int k = from; k >= 0; --k) {
        m_steps[k]->Undo(&m_logger);
        SendProgress(static_cast<WPARAM>(static_cast<double>(k + 1) / static_cast<double>(n) * 100.0));
    }
    SendProgress(0);
    Log(JUX_LOG_INFO, TJUXStringW(u"Rollback finished"));
    if (JUXLoggerContext* context = JUXLoggerContextOf(&m_logger)) JUXLoggerFlush(context, 1000);
}
