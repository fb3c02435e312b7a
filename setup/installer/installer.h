// The installer: a small transactional engine that runs an ordered list of steps and undoes them
// when a critical one fails.
//
// Model: a CInstaller owns its steps and a private logger with one log-file writer; Run calls each
// step's Do in order, sends the progress message 30027 synchronously to its progress window (when one
// is set), and on a critical failure (with rollback on) undoes every step already run, the failed one
// too, in reverse order, and erases the application's registry settings. A step never throws: it
// records its failure with SetError (text, system code, HRESULT) and returns.
//
// Progress (wParam of 30027): (i + 1) / n × 100 truncated after every step but the last; 200 when the
// run succeeded; on a critical failure -1, then the rollback's percentages backwards, then 0.
//
// Threads: an installer and its steps are used by one thread (the setup thread); the log writer runs
// on its own thread.
#pragma once

#include <memory>
#include <vector>

#include "app/shell/app_messages.h"
#include "platform/base/hresult.h"
#include "platform/base/types.h"
#include "platform/gui/window/window.h"
#include "runtime/log/logger.h"
#include "runtime/text/format.h"
#include "runtime/text/ref_string.h"

class CInstaller;
class CJUXLogWriter;
class CJUXLogFileWriter;

inline constexpr WPARAM kInstallerProgressDone = 200;

// Formats a text whose format may come from data (a catalogue text); see JUXFormatUncheckedW.
template <class... Args>
TJUXStringW JUXInstallerFormat(const WCHAR* format, const Args&... args) {
    int needed = JUXFormatUncheckedW(nullptr, 0, format, args...);
    TJUXStringW text;
    if (needed <= 1) return text;
    WCHAR* buffer = text.GetBuffer(needed);
    if (buffer == nullptr) return text;
    JUXFormatUncheckedW(buffer, needed, format, args...);
    text.ReleaseBuffer();
    return text;
}

class CInstallerStep {
public:
    CInstallerStep() = default;
    virtual ~CInstallerStep() = default;
    CInstallerStep(const CInstallerStep&) = delete;
    CInstallerStep& operator=(const CInstallerStep&) = delete;

    virtual void Do(JUXLogger* logger) = 0;
    virtual void Undo(JUXLogger* logger) = 0;

    // One line through the owner's logger with its tag, when there is an owner with logging on.
    void Log(int level, const TJUXStringW& text) const;
    template <class... Args>
    void LogFormat(int level, const WCHAR* format, const Args&... args) const {
        Log(level, JUXInstallerFormat(format, args...));
    }

    // Clears succeeded, stores the text with the system's text of the code (or, without a code, of a
    // negative result) appended, stores code and result, and logs the whole text: Error when the step
    // is critical, Warning otherwise.
    void SetError(const TJUXStringW& text, DWORD code, HRESULT result);

    CInstaller* m_owner = nullptr;
    bool m_critical = true;
    bool m_succeeded = true;
    TJUXStringW m_errorText;
    DWORD m_errorCode = 0;
    HRESULT m_errorResult = 0;
};

class CInstaller {
public:
    // Erases the application's registry settings; keepAuthCode keeps the "AuthCode" value.
    using SettingsEraser = void (*)(bool keepAuthCode);

    CInstaller();
    ~CInstaller();
    CInstaller(const CInstaller&) = delete;
    CInstaller& operator=(const CInstaller&) = delete;

    // Points the log file writer at "<folder>/<baseName>.log" (dated files "Archived - <baseName>") and
    // attaches it.
    void OpenLog(const WCHAR* baseName, const WCHAR* folder);
    // Attaches one more writer (owned by the logger from then on); for tests and diagnostics.
    bool AttachLogWriter(CJUXLogWriter* writer);

    void Log(int level, const TJUXStringW& text);
    template <class... Args>
    void LogFormat(int level, const WCHAR* format, const Args&... args) {
        Log(level, JUXInstallerFormat(format, args...));
    }

    // Takes the step (null is ignored): its owner becomes this installer, its critical flag `critical`.
    void AddStep(CInstallerStep* step, bool critical = true);
    // 0 when the list ran to its end, -1 when a critical failure stopped it.
    int Run();
    // Undoes the steps from `index` (-1: the last) down to the first.
    void Rollback(int index);

    // Waits at most limitMs until the log's writers wrote what was logged so far.
    void FlushLog(DWORD limitMs);
    JUXLogger* Logger() { return &m_logger; }
    size_t StepCount() const { return m_steps.size(); }
    CInstallerStep* Step(size_t i) const { return m_steps[i].get(); }

    TJUXStringW m_operationName;
    TJUXStringW m_logTag{u"Installer"};
    HWND m_progressWindow = nullptr;
    bool m_rollbackOnFailure = true;
    bool m_rolledBack = false;
    bool m_logging = true;
    bool m_logSuccessLine = true;
    bool m_started = false;
    bool m_succeeded = false;
    bool m_completed = false;
    TJUXStringW m_errorText;
    DWORD m_errorCode = 0;
    HRESULT m_errorResult = 0;
    // What a failed run calls to erase the settings; the setup thread's own by default.
    SettingsEraser m_eraseSettings;

private:
    void SendProgress(WPARAM percent);
    void CopyInstallError(const CInstallerStep& step);

    std::vector<std::unique_ptr<CInstallerStep>> m_steps;
    JUXLogger m_logger;
    CJUXLogFileWriter* m_writer = nullptr;
};
