// The setup threads: the first installation (with an account step, or after the login service's sign-in) and
// the uninstallation, and the context they share with the application object.
//
// Install: account and host registration with the web service (through the engine's registration interface),
// the install plan, then the finishing sequence: the application's log, the call threads restarted, the default
// share "My Vesku" set up once the engine is online (or after 30 s of waiting), 30032 to the request's window.
// Account or host failures end with 30030 (log-in), 29 (registration) or 31 (host), wParam the service's code;
// a failed plan (already rolled back) with 30028 after the host's registration was taken back.
// Uninstall: share folders' icons restored, the host unregistered ("AuthCode" kept when that fails, unless the
// service no longer knows the host: 1013), the registry settings deleted, the uninstall plan, the data folder
// handed to the clean-up program ("<temp folder>uninstall.dll CleanupA <hex>", which removes it after this
// process exited), 30034.
//
// The password lives in the request as a secure string and is wiped once the account and host calls are done;
// it reaches no log.
//
// Threads: each procedure runs on its own system thread; the running and installed flags are atomics read by
// the user interface's thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/shell/app_messages.h"
#include "engine/state/share_info.h"
#include "platform/base/types.h"
#include "setup/installer/installer.h"
#include "setup/installer/setup_requests.h"

class IFSGUI;
class IFSRegistration;

inline constexpr int32_t kInstallBuildNumber = 10964;
// The service's answer to unregistering a host it does not know (any more).
inline constexpr DWORD kHostUnknownStatus = 1013;
inline constexpr WCHAR kDefaultShareName[] = u"My Vesku";

// What the threads need of the application object. An empty slot is the real one where the shell offers it.
struct SetupSeams {
    // The engine's interfaces (empty: GetAppRegistrationInterface, GetAppGUIInterface).
    std::function<IFSRegistration*()> registration;
    std::function<IFSGUI*()> gui;
    // The application's own log in the data folder (empty: nothing).
    std::function<void(const TJUXStringW& dataFolder)> openAppLog;
    // Stops the web-service call thread and waits for it, starts the engine-call thread and waits until it is
    // ready, and starts the web-service call thread again (empty: nothing).
    std::function<void()> restartCallThreads;
    // One wait between two looks at the engine's online state (empty: the clock-driven pause, Sleep).
    std::function<void(DWORD ms)> pause;
    // The shares of the state database (empty: read from "DatabaseFile", else "<data folder>/vesku.db").
    std::function<std::vector<ShareInfo>(const TJUXStringW& dataFolder)> loadShares;
    // Starts a program with its arguments and does not wait (empty: CreateProcessW, handles closed at once).
    std::function<bool(const std::u16string& program, const std::u16string& commandLine)> startProgram;
};

// Sets a flag back to `value` when the scope ends, however it ends.
class ValueRestorer {
public:
    ValueRestorer(std::atomic<bool>* flag, bool value) : m_flag(flag), m_value(value) {}
    ~ValueRestorer() {
        if (m_flag != nullptr) m_flag->store(m_value);
    }
    ValueRestorer(const ValueRestorer&) = delete;
    ValueRestorer& operator=(const ValueRestorer&) = delete;

private:
    std::atomic<bool>* m_flag;
    bool m_value;
};

struct SetupContext {
    std::atomic<DWORD> threadId{0};  // the thread started last
    std::unique_ptr<CInstaller> installer;
    InstallRequest install;
    UninstallRequest uninstall;
    std::atomic<bool> installRunning{false};
    std::atomic<bool> installed{false};  // stays set for the life of the process
    std::atomic<bool> uninstallRunning{false};
    SetupSeams seams;
};

// Thread entry points: the parameter is the SetupContext (null: nothing happens); each returns 0.
DWORD InstallThreadProc(LPVOID context);
DWORD InstallWithAuthCodeThreadProc(LPVOID context);
DWORD UninstallThreadProc(LPVOID context);
