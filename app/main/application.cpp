/*
 * Carries the process from its command line to its stop. Run makes the tray window early, then
 * lets "-apply", "-closeall" or a shell verb end the start; otherwise it settles which instance
 * stays, loads the skin, runs a window modally and calls Stop. ShowStartPage picks the window's
 * page and, in a normal start, starts the update check and the engine-call thread. Stop ends the
 * web calls, the engine and the updater in that order and turns to AbandonStop when one misses its
 * bound. The list of other instances, the instance lock and the relaunch record are shared by
 * these paths.
 */
#include "app/main/application.h"

#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdlib>

#include "app/main/app_log.h"
#include "app/main/interim_popups.h"
#include "app/shell/app_settings.h"
#include "app/shell/data_provider.h"
#include "app/shell/install_state.h"
#include "app/shell/modal_dialog.h"
#include "app/shell/ui_utilities.h"
#include "app/windows/main/main_dialog.h"
#include "app/windows/popups/panel_parts.h"
#include "app/windows/popups/popup_factory.h"
#include "engine/framework/engine_events.h"
#include "engine/framework/event_hub.h"
#include "platform/base/event.h"
#include "platform/gui/gdi/gdi.h"
#include "platform/gui/shell/endpoint.h"
#include "platform/gui/shell/session_end.h"
#include "platform/process/process.h"
#include "platform/time/clock.h"
#include "runtime/log/logger.h"
#include "runtime/settings/registry_storage.h"
#include "runtime/settings/settings.h"
#include "runtime/text/messages.h"
#include "setup/updater/update_journal.h"
#include "ui/toolkit/controls/message_hooks.h"
#include "ui/toolkit/controls/theme_api.h"
#include "ui/toolkit/controls/wnd_class.h"
#include "ui/toolkit/skin/skin_data.h"
#include "ui/toolkit/skin/skin_data_source.h"
#include "ui/toolkit/skin/skin_dib.h"
#include "ui/toolkit/timer/ui_timer.h"

namespace {

constexpr char16_t kTrayClassName[] = u"VeskuTrayWindowClass";
constexpr DWORD kInstanceWaitMs = 500;
// 20 rounds of 500 ms give the other instances about 10 seconds to leave by themselves before
// CloseOtherInstances terminates them.
constexpr int kInstanceWaitRounds = 20;
// "-apply" adds up to 10 rounds of 500 ms, about 5 seconds, for terminated processes to disappear.
constexpr int kApplyInstanceRounds = 10;
// How long a shell verb waits for the engine to finish its start before it asks anything of it.
constexpr uint64_t kVerbEngineStartBoundMs = 120000;
constexpr DWORD kVerbEngineStartPollMs = 100;

std::u16string Wide(const TJUXStringW& text) { return std::u16string(text.CStr(), size_t(text.GetLength())); }

// Finishes what an applier that died left in the update folder: rolled back, or cleaned up once applied.
void RecoverInterruptedUpdates() {
    static const JUXUpdaterLogFacility kRecovery{TJUXStringW(u"Applier")};
    JUXRecoverInterruptedUpdates(Wide(GetDataFolder()) + u"/update", &kRecovery);
}

// Each FindWindowExW call continues after the window passed to it, so handing back the last hit
// walks all windows of that name until null ends the loop. The own window is skipped by its handle
// but still serves as the place to continue from.
std::vector<OtherInstance> FindInstances(HWND own) {
    std::vector<OtherInstance> found;
    HWND window = nullptr;
    while ((window = FindWindowExW(HWND_MESSAGE, window, nullptr, kTrayWindowName)) != nullptr) {
        if (window == own) continue;
        DWORD processId = 0;
        GetWindowThreadProcessId(window, &processId);
        found.push_back({window, processId});
    }
    return found;
}

// The process a start hands over to, for its log line: the lock's holder, else the first one found.
DWORD OtherInstanceIdOf(InstanceLockState lock, const std::vector<OtherInstance>& found) {
    // The holder is asked for only when the lock is busy. If it answers 0, the first instance in
    // the list is named, and 0 is returned when the list is empty too.
    const DWORD holder = lock == InstanceLockState::kBusy ? InstanceLock::HolderProcessId() : 0;
    if (holder != 0) return holder;
    return found.empty() ? 0 : found.front().processId;
}

// The window-icon image the start gave the skins goes at the end of Run, after the windows.
void ReleaseAppIcon() {
    for (const int variant : {0, 1})
        if (JUXGDI::CSkinData* data = JUXGDI::GetSkin(variant)) data->appIcon = {};
}

}  // namespace

SyncUIApp::SyncUIApp(SyncUIAppSeams seams) : m_seams(std::move(seams)) {
    // Filled before the host is built, because the host receives the factory in the next
    // statement.
    if (!m_seams.engine) m_seams.engine = &MakeAssembledEngine;
    m_engineHost = std::make_unique<EngineHost>(m_seams.engine, this);
    // The call handler keeps working on this host, so the host is made first and released last.
    m_engineCalls = std::make_unique<CEngineCallHandler>(*m_engineHost, this);
    m_webCalls = std::make_unique<HTTPSCalls>(&GetAppRegistrationInterface);
    if (!m_seams.startWebCalls) m_seams.startWebCalls = [this](const TJUXStringA& url) { m_webCalls->Setup(url); };
    if (!m_seams.stopWebCalls) {
        // The default ignores the bound it is given and turns the outcome of WaitForStop into a
        // wait code, because Stop compares the result with WAIT_TIMEOUT.
        m_seams.stopWebCalls = [this](DWORD) -> DWORD {
            m_webCalls->RequestStop();
            return m_webCalls->WaitForStop() ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
        };
    }
    SetAppEngine(m_engineHost.get(), m_engineCalls.get());
    SetSyncUIApp(this);
    // The share popups: the windows' own; a request they cannot serve (its share missing) gets one that declines.
    SetVeskuPopupFactory(vesku::app::MakeWindowsPopupFactory(&MakeInterimVeskuPopup));
    // The panels' web calls and the public links they last received.
    vesku::app::SetPanelWebCalls(m_webCalls.get());
    vesku::app::PanelServices panelServices;
    panelServices.linkCache = &m_publicLinks;
    vesku::app::SetPanelServices(std::move(panelServices));
    m_updater = std::make_unique<CAutoUpdater>(this, m_seams.updater);
    m_updateApplier = std::make_unique<CAutoUpdateApplier>(this, m_seams.updater.anchors, m_seams.updater.anchorCount);
}

// The order matters here: what runs threads goes first, pointers handed to other modules are
// withdrawn before the objects behind them die, and the tray window goes late. Members not named
// here follow in the language's own order afterwards.
SyncUIApp::~SyncUIApp() {
    // Their threads and the applier's clean-up still call this object.
    m_updater.reset();
    m_updateApplier.reset();
    // The panels hold a plain pointer to the web calls and to the link cache, so both are
    // withdrawn before the web calls are deleted.
    vesku::app::SetPanelWebCalls(nullptr);
    vesku::app::SetPanelServices({});
    m_webCalls.reset();
    m_engineCalls.reset();
    m_engineHost.reset();
    // A shell verb's result that nobody took is still owned here; deleting null does nothing.
    delete m_pendingResult.exchange(nullptr);
    if (m_ownProxy != nullptr) {
        CJUXINetProxy* expected = m_ownProxy.get();
        // The global proxy is cleared only while it is still the one this object made; one set by
        // other code stays.
        JUXGlobalProxy.compare_exchange_strong(expected, nullptr);
    }
    SetAppEngine(nullptr, nullptr);
    if (GetSyncUIApp() == this) SetSyncUIApp(nullptr);
    SetVeskuPopupFactory(nullptr);
    // The window is taken down the way it was made: through the tray handler, or, for a window
    // procedure from the seams, by destroying the window and unregistering the class that Run
    // registered.
    if (m_trayHandler) {
        CTrayIconHandler::Instance().Destroy();
        CTrayIconHandler::Instance().SetSeams({});
    } else {
        if (m_trayWindow != nullptr && IsWindow(m_trayWindow)) DestroyWindow(m_trayWindow);
        UnregisterClassW(kTrayClassName, m_instance);
    }
    // m_settings dies with the members after this body, so the global pointer to it must be gone
    // by then.
    if (m_settings != nullptr && JUXGetAppSettings() == m_settings.get()) JUXSetAppSettings(nullptr);
}

// std::exit does not return, but a replacement in the seams may. Callers therefore return right
// after this call and must not count on the process being gone.
void SyncUIApp::Exit(int code) {
    if (m_seams.exitProcess) {
        m_seams.exitProcess(code);
    } else {
        std::exit(code);
    }
}

// Runs on the thread that owns the windows. The step numbers in the body mark an order that later
// steps rely on: the tray window exists before the search for instances, the settings before the
// engine object, and the skin before a window.
int SyncUIApp::Run(HINSTANCE instance, const char16_t* commandLine) {
    if (commandLine == nullptr) commandLine = u"";
    // 1-2
    m_instance = instance;
    m_mainThreadId = GetCurrentThreadId();
    m_logTransferDisplay.store(IsTransferDisplayLoggingEnabled());
    // 3: the catalogue of the user's language.
    const TJUXStringW language = JUXGetUserLanguage();
    JUXGetMessageCatalogue().LoadResource(GetModuleHandleW(nullptr), 100, language.CStr(), nullptr, nullptr);
    // 4
    INITCOMMONCONTROLSEX controls{8, 0xFF};
    InitCommonControlsEx(&controls);
    // 5: the tray window, which publishes this instance.
    if (m_seams.trayProcedure != nullptr) {
        WNDCLASSEXW trayClass{};
        trayClass.cbSize = sizeof trayClass;
        trayClass.lpfnWndProc = m_seams.trayProcedure;
        trayClass.hInstance = instance;
        trayClass.lpszClassName = kTrayClassName;
        RegisterClassExW(&trayClass);
        // The window name and the message-only parent must match what FindInstances searches for,
        // or other starts would not see this one.
        m_trayWindow = CreateWindowExW(0, kTrayClassName, kTrayWindowName, 0x56000000, 0, 0, 0, 0, HWND_MESSAGE,
                                       nullptr, instance, nullptr);
    } else {
        CTrayIconHandler& tray = CTrayIconHandler::Instance();
        TrayIconSeams traySeams;
        // The tray handler has its own record type, so the shares are copied over field by field
        // each time it asks.
        traySeams.collectJoinedShares = [this](std::vector<TrayJoinedShare>* shares) {
            std::vector<JoinedShare> joined;
            CollectJoinedShares(&joined);
            for (const JoinedShare& share : joined)
                shares->push_back({share.name.CStr(), share.path.CStr(), share.shareId});
        };
        traySeams.openWebSite = [this] { OpenWebSite(); };
        tray.SetSeams(std::move(traySeams));
        m_trayWindow = tray.Create(instance);
        // Remembers that the handler made the window; adding the icon, deleting it and the final
        // teardown all depend on this flag.
        m_trayHandler = m_trayWindow != nullptr;
    }
    if (m_trayWindow != nullptr) {
        DWORD error = 0;
        std::string folder;
        // An unusable folder is only logged. The start goes on, though other starts cannot find
        // this instance then.
        if (vesku::platform::gui::EndpointFolder(&error, &folder).empty()) {
            AppLog(JUX_LOG_ERROR,
                   u"The instance endpoint's folder %hs cannot be used (error %u): other starts do not find this one",
                   folder.c_str(), unsigned(error));
        }
    }
    // 6: the UI's event listeners. 7: no alternate streams exist here.
    DataProvider::Instance()->Subscribe();
    UIController::Instance()->Subscribe();
    // 8 (an applier that died is undone before anything looks at the installed files)
    if (HasCommandLineSwitch(commandLine, u"-apply")) return ApplyUpdateOnStartup() ? 0 : 1;
    RecoverInterruptedUpdates();
    // Ends here, before the settings and the engine are made, so nothing but the tray window and
    // the listeners exists at that point.
    if (HasCommandLineSwitch(commandLine, u"-closeall")) {
        CollectOtherInstances();
        CloseOtherInstances();
        return 0;
    }
    // 9
    if (HasCommandLineSwitch(commandLine, u"-hidden")) {
        // "-hidden" wins over "-u": a command line with both gives a hidden start and no
        // uninstall.
        m_hidden = true;
    } else if (HasCommandLineSwitch(commandLine, u"-u")) {
        m_uninstall = true;
    }
    // An uninstall skips the hand-over of steps 14 and 15 and stays whatever the lock says, so it
    // closes the other instances itself.
    if (m_uninstall) {
        AppLogText(JUX_LOG_INFO, u"Uninstall: terminating other running instances...");
        CollectOtherInstances();
        CloseOtherInstances();
    }
    // 10: the settings service.
    m_settingsStorage = new CJUXRegistrySettingsStorage();
    m_settings = std::make_unique<CJUXSettings>(new CJUXRegistrySetting(u"", nullptr), m_settingsStorage);
    // When the stored settings cannot be reloaded, the root is written out so that a store exists
    // for later writes.
    if (!m_settings->Reload()) m_settings->GetRoot()->Store();
    JUXSetAppSettings(m_settings.get());
    {
        // The record is shared with other threads, so even the first load happens under its lock.
        CJUXLockGuard guard(&m_settingsLock);
        LoadSettings(&m_currentSettings);
    }
    // The engine object, made over the settings now so that its registration interface answers before the
    // engine starts: the installer's threads use it, and "-u" never starts the engine.
    m_engineHost->MakeEngine();
    // 11
    if (m_trayHandler) CTrayIconHandler::Instance().AddIcon();
    // 12: shell verbs.
    static const struct {
        const char16_t* name;
        int32_t code;
    } kVerbs[] = {{u"-join", kEngineCallJoinShare},
                  {u"-leave", kEngineCallLeaveShare},
                  {u"-del", kEngineCallDeleteShare},
                  {u"-add", kEngineCallCreateShare},
                  {u"-cloud", kEngineCallSetCloudState}};
    for (const auto& verb : kVerbs) {
        // The table's order decides, not the command line's: when several verbs are given, the
        // first match in the table runs and the rest are ignored.
        if (!HasCommandLineSwitch(commandLine, verb.name)) continue;
        CollectOtherInstances();
        // The other instances must be gone before this process starts an engine of its own.
        CloseOtherInstances();
        m_engineCalls->Start();
        m_shellVerb = true;
        RunShellVerb(commandLine, verb.code);
        // RunShellVerb has ended the engine-call thread by now; the host is stopped before the
        // process exits.
        m_engineHost->Stop(true, kEngineStopBoundMs);
        Exit(0);
        return 0;
    }
    // 13
    const bool installed = m_seams.isInstalled ? m_seams.isInstalled() : IsInstalled();
    // An uninstall never counts as a first run, even when the client is not found installed. It
    // then takes the other branch.
    if (!installed && !m_uninstall) {
        m_firstRun = true;
        SetTrayState(3);
    } else {
        m_publicLinksPending = true;
    }
    // 14: of starts at the same moment, each published before any looked, only the lock's holder stays.
    const InstanceLockState lock = TakeInstanceLock();
    CollectOtherInstances();
    // A hidden start that hands over leaves quietly: unlike step 15, it does not ask the running
    // instance to show itself.
    if (m_hidden && HandsOver(lock)) {
        AppLog(JUX_LOG_INFO, u"Another running instance found (PID: %d), exiting",
               int(OtherInstanceIdOf(lock, m_otherInstances)));
        Exit(0);
        return 0;
    }
    // 15
    if (!m_uninstall) {
        // The list is refilled because the messages below go to the windows in it. It may be empty
        // although the lock is busy; then no message is sent and this start still exits.
        CollectOtherInstances();
        if (HandsOver(lock)) {
            for (const OtherInstance& other : m_otherInstances) {
                // Windows lets a background process take the foreground only with permission, so
                // this process grants it before the other one can handle the message.
                AllowSetForegroundWindow(other.processId);
                PostMessageW(other.window, kMessageInstance, kInstanceShow, 0);
            }
            AppLog(JUX_LOG_INFO, u"Another running instance found (PID: %d), exiting",
                   int(OtherInstanceIdOf(lock, m_otherInstances)));
            Exit(0);
            return 0;
        }
    }
    // 16
    if (!m_firstRun) {
        AppLog(JUX_LOG_INFO,
               m_hidden ? u"Application started (PID: %d - tray icon only)" : u"Application started (PID: %d)",
               int(GetCurrentProcessId()));
    }
    // 17: the toolkit, each part counted so it is set up once.
    JUX::StartSkinnedClasses();
    JUX::StartMessageHooks();
    JUX::InitThemeApi();
    // 18
    const TJUXStringW webService = GetWebServiceUrl();
    AppLog(JUX_LOG_INFO, u"Service addresses: web service %ls, main site %ls", webService.CStr(),
           GetMainBaseUrl().CStr());
    if (m_seams.startWebCalls) m_seams.startWebCalls(TJUXStringA::ConvertWideUtf8(webService));
    // 19
    bool skin = false;
    if (m_seams.loadSkin) {
        skin = m_seams.loadSkin();
    } else {
        JUXGDI::CSkinDataDllSource source(GetModuleHandleW(nullptr));
        skin = JUXGDI::LoadSkins(&source);
    }
    if (skin) {
        // 20: the toolkit's animations (the share list's spinner and its window's row-by-row height
        // steps among them) tick at the skin's interval; without it none of them ever runs.
        if (const JUXGDI::CSkinData* data = JUXGDI::GetSkin(0); data != nullptr) {
            // A negative interval is raised to 0 before the conversion to unsigned; -1 would
            // otherwise become 4294967295 ms.
            JUX::CUITimerService::Instance().SetAnimationTimerInterval(
                static_cast<uint32_t>(std::max<int32_t>(data->AnimationTimerElapse, 0)));
        }
        // The application's small icon as both skins' window-icon image; the icon itself is not kept.
        if (auto icon = static_cast<HICON>(
                LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(1), IMAGE_ICON, 16, 16, 0))) {
            const JUXGDI::SkinPtr<JUXGDI::CSkinImage> image = JUXGDI::IconToBitmap(icon);
            for (const int variant : {0, 1})
                if (JUXGDI::CSkinData* data = JUXGDI::GetSkin(variant)) data->appIcon = image;
            // The image made from the icon is what the skins keep, so the handle can be destroyed
            // here.
            DestroyIcon(icon);
        }
        // 21
        ParseAccountFromExeName();
        // 22
        ApplySettingsAfterUpdate();
        int result = 0;
        if (m_firstRun) {
            // 23: the registered first-run window, else the main window with the first run's pages.
            if (!m_seams.firstRunWindow) {
                if (m_seams.mainWindow) {
                    m_seams.mainWindow(*this, 5);
                } else {
                    RunMainDialog(5);
                }
                // The window has ended when the modal call returns; clearing the handle keeps
                // GetMainWindow from handing out a dead one.
                m_mainWindow.store(nullptr);
            } else {
                m_seams.firstRunWindow(*this);
                m_firstRunWindow.store(nullptr);
            }
        } else {
            // 24
            m_mainWindow.store(nullptr);
            // The values are the show commands SW_HIDE (0) and SW_SHOW (5). A hidden start still
            // runs the main window, only unseen.
            const int show = m_hidden ? 0 : 5;
            if (m_seams.mainWindow) {
                m_seams.mainWindow(*this, show);
            } else {
                RunMainDialog(show);
            }
            m_mainWindow.store(nullptr);
        }
        // 25
        if (result == 0) Stop();
        // 26
        JUX::StopMessageHooks();
        JUX::StopSkinnedClasses();
        ReleaseAppIcon();
        return result;
    }
    // 26
    JUX::StopMessageHooks();
    JUX::StopSkinnedClasses();
    return 0;
}

// The last resort when a thread outlives its bound. The process ends without exit functions or
// destructors, so what they would do and must not be lost, the log flush and the relaunch, is done
// here by hand.
void SyncUIApp::AbandonStop(const char* threadName) {
    JUXLog(JUXMainLogger.load(), JUX_LOG_ERROR, u"Quorbel", u"Vesku",
           u"The %hs did not end within its time; the application ends without it", threadName);
    if (JUXLogger* logger = JUXMainLogger.load(); logger != nullptr && logger->context != nullptr)
        JUXLoggerFlush(logger->context, 4000);
    // Released before the relaunch, since a "-hidden" start that finds the lock busy exits at
    // once.
    m_instanceLock.Release();
    RunRelaunch();
    if (m_seams.abortProcess) {
        m_seams.abortProcess(1);
    } else {
        // _exit skips the functions registered for the process's exit, which could otherwise wait
        // on the thread that hangs.
        _exit(1);
    }
}

// Each wait that runs past its bound goes to AbandonStop and skips the steps after it. The returns
// behind those calls matter when a seam replaces the process's end and control comes back.
void SyncUIApp::Stop() {
    // Makes a second call harmless, such as the one Run makes after a window's handler has already
    // stopped everything. The flag is set before the waits, because they serve sent messages and a
    // handler could call Stop again.
    if (m_exiting.load()) return;
    // 1 (2 and 10 have no counterpart here)
    SetTrayState(5);
    // 3
    m_exiting.store(true);
    // 4
    UIController::Instance()->Unsubscribe();
    // Both listeners are detached before the threads are stopped, so events fired during the stop
    // no longer reach them.
    DataProvider::Instance()->Unsubscribe();
    // 5
    if (m_seams.stopWebCalls && m_seams.stopWebCalls(INFINITE) == WAIT_TIMEOUT) {
        AbandonStop("web-service call thread");
        return;
    }
    // 6
    if (m_engineCalls->Stop(true, true, kEngineStopBoundMs) == WAIT_TIMEOUT) {
        AbandonStop("engine-call thread");
        return;
    }
    // 7
    if (!m_updater->Shutdown(kUpdaterStopBoundMs)) {
        AbandonStop("updater");
        return;
    }
    // 8
    if (m_trayHandler) CTrayIconHandler::Instance().DeleteIcon();
    // The engine is down: a start from here on may stay (a relaunch among them).
    m_instanceLock.Release();
    // 9
    AppLogText(JUX_LOG_INFO, u"Exiting application");
    // 11
    if (JUXLogger* logger = JUXMainLogger.load(); logger != nullptr && logger->context != nullptr)
        JUXLoggerFlush(logger->context, 4000);
}

// The main window goes before the first-run window; null when neither is set.
HWND SyncUIApp::GetMainWindow() {
    if (HWND main = m_mainWindow.load()) return main;
    return m_firstRunWindow.load();
}

bool SyncUIApp::HasMainWindow() {
    const HWND window = GetMainWindow();
    // A stored handle can outlive its window, so the handle alone is not enough.
    return window != nullptr && IsWindow(window);
}

// With a window the request is posted as WM_CLOSE, and unless stopNow is set, Stop follows when
// the modal window has ended and Run goes on. Without a window the quit message is posted and Stop
// runs here at once, whatever stopNow says.
void SyncUIApp::RequestExit(bool stopNow) {
    // Every listener has heard of the exit when this returns.
    EventManager::getInstance().fireSync(VeskuAppExitingEvent());
    if (HasMainWindow()) {
        PostMessageW(GetMainWindow(), WM_CLOSE, 1, 0);
        if (!stopNow) return;
    } else {
        PostQuitMessage(0);
    }
    Stop();
}

void SyncUIApp::RunMainDialog(int show) {
    // SIGTERM (a logout, a service manager, `kill`) ends the session of this thread's windows.
    vesku::platform::gui::WatchSessionEnd();
    vesku::app::MainDialogSeams seams;
    seams.app = this;
    // The dialog hands over its handle through this slot, so GetMainWindow works while the modal
    // loop is still running.
    seams.publishWindow = [this](HWND window) { m_mainWindow.store(window); };
    vesku::app::CSUIMainDialog dialog(nullptr, std::move(seams));
    // The dialog lives on this stack frame. The pointer is valid only during the modal run and is
    // cleared before the dialog is destroyed.
    m_mainDialog = &dialog;
    RunModalDialog(nullptr, &dialog, GetDesktopWindow(), nullptr, show);
    m_mainDialog = nullptr;
    m_mainWindow.store(nullptr);
}

// Chooses between three starts: a first run gets a page and nothing else, an uninstall gets its
// progress page and its thread, and a normal start begins the update check and the engine. The
// order of the tests counts, as each branch returns.
void SyncUIApp::ShowStartPage() {
    // A session that ended while the window was being made stopped everything already: nothing starts again.
    if (!HasMainWindow() || m_exiting.load()) return;
    if (m_firstRun) {
        // A stored, non-empty address leads to the register page for a new registration and to the
        // login page otherwise. Without one, or with an empty one, the welcome page is shown.
        const bool known = m_invitationEmailStored && !m_invitationEmail.IsEmpty();
        const int page = known ? (m_invitationNewRegistration ? vesku::app::kPageRegister : vesku::app::kPageLogin)
                               : vesku::app::kPageWelcome;
        AppLog(JUX_LOG_INFO, u"First run: the main window shows page %d", page);
        if (m_mainDialog != nullptr) m_mainDialog->SwitchToPage(page);
        return;
    }
    if (m_uninstall) {
        if (m_mainDialog != nullptr) m_mainDialog->SwitchToPage(vesku::app::kPageInstallProgress);
        // The page may be asked for again, but the uninstall thread must be started only once.
        if (!m_uninstallStarted) {
            m_uninstallStarted = true;
            StartUninstall();
        }
        return;
    }
    StartUpdateCheck();
    // The reply window is set before the start, so the answer to the start already has a receiver.
    m_engineCalls->SetStartReplyWindow(GetMainWindow());
    m_engineCalls->Start();
    if (m_mainDialog != nullptr) m_mainDialog->SwitchToPage(vesku::app::kPageShareList);
}

// The dialog object is preferred. Without it, as when a seam runs the window, the stored handles
// are tried, the main window before the first-run window; if none is alive, nothing happens.
void SyncUIApp::ShowMainWindow() {
    if (m_mainDialog != nullptr) {
        m_mainDialog->BringToFront();
    } else if (HWND main = m_mainWindow.load(); main != nullptr && IsWindow(main)) {
        SetForegroundWindow(main);
    } else if (HWND first = m_firstRunWindow.load(); first != nullptr && IsWindow(first)) {
        ShowWindow(first, SW_RESTORE);
        SetForegroundWindow(first);
    }
}

void SyncUIApp::SetRelaunchOnExit(bool arm, bool hidden) {
    // Path, command line and flag change together under the lock, so RunRelaunch cannot pick up a
    // half-written pair.
    CJUXLockGuard guard(&m_relaunchLock);
    if (!arm) {
        m_relaunchArmed.store(false);
        return;
    }
    m_relaunchPath = Wide(GetDataFolder()) + u"/vesku.exe";
    m_relaunchCommandLine = hidden ? u"vesku.exe -hidden" : u"vesku.exe";
    m_relaunchArmed.store(true);
}

void SyncUIApp::RunRelaunch() {
    std::u16string path;
    std::u16string commandLine;
    {
        CJUXLockGuard guard(&m_relaunchLock);
        // The exchange takes the armed state away, so the relaunch happens once even if both
        // AbandonStop and the process's exit get here.
        if (!m_relaunchArmed.exchange(false) || m_relaunchPath.empty()) return;
        path = m_relaunchPath;
        commandLine = m_relaunchCommandLine;
    }
    // From here on the copies are used, and the new process is started without holding the lock.
    if (m_seams.spawn) {
        m_seams.spawn(path, commandLine);
        return;
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    // CreateProcessW may write into the command line it is given, so it gets a copy of its own.
    std::u16string mutableLine = commandLine;
    if (CreateProcessW(path.c_str(), mutableLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                       &process)) {
        // Closing the handles does not affect the new process; it runs on independently of this
        // one.
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    }
}

// Traced for "Vesku_For_NAME (2).exe": the 10-character prefix and the 4-character suffix match
// without regard to case, the middle is "NAME (2)", and the cut at the space leaves "NAME". The
// result is returned only if IsValidEmail accepts it, otherwise an empty text is.
TJUXStringW SyncUIApp::ParseAccountFromExeName(const TJUXStringW& modulePath) {
    std::u16string name = Wide(modulePath).substr(0, 260);
    const size_t slash = name.find_last_of(u"\\/");
    if (slash != std::u16string::npos) name.erase(0, slash + 1);
    // Folds ASCII letters only and one for one, so positions found in the folded copy are valid in
    // the original, which keeps the account's own spelling.
    auto lower = [](std::u16string text) {
        for (char16_t& c : text)
            if (c >= u'A' && c <= u'Z') c = char16_t(c - u'A' + u'a');
        return text;
    };
    const std::u16string prefix = u"vesku_for_";
    const std::u16string suffix = u".exe";
    const std::u16string folded = lower(name);
    // The length is tested first; for a shorter name the subtraction for the suffix comparison
    // would wrap around.
    if (folded.size() < prefix.size() + suffix.size() || folded.compare(0, prefix.size(), prefix) != 0 ||
        folded.compare(folded.size() - suffix.size(), suffix.size(), suffix) != 0)
        return TJUXStringW();
    std::u16string middle = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    // The search starts at index 1, so a separator in first place does not empty the text. For an
    // empty middle it simply finds nothing.
    const size_t cut = middle.find_first_of(u" ([", 1);
    if (cut != std::u16string::npos) middle.erase(cut);
    const TJUXStringW account(middle.c_str());
    return IsValidEmail(account) ? account : TJUXStringW();
}

void SyncUIApp::ParseAccountFromExeName() { m_accountFromExeName = ParseAccountFromExeName(GetModulePath()); }

void SyncUIApp::CollectOtherInstances() {
    m_otherInstances = m_seams.instances ? m_seams.instances(m_trayWindow) : FindInstances(m_trayWindow);
}

InstanceLockState SyncUIApp::TakeInstanceLock() {
    DWORD error = 0;
    // An unusable lock is logged but does not stop the start; HandsOver then falls back on the
    // list of instances.
    const InstanceLockState state = m_instanceLock.Take(&error);
    if (state == InstanceLockState::kUnavailable) {
        AppLog(JUX_LOG_ERROR, u"The instance lock %hs cannot be used (error %u): only the search finds other instances",
               InstanceLock::Path().c_str(), unsigned(error));
    }
    return state;
}

bool SyncUIApp::HandsOver(InstanceLockState lock) const {
    // Only without a usable lock does the list decide. With the lock taken, an instance still in
    // the list does not turn this start away: it may have stopped its engine and released the lock
    // while its tray window still exists.
    if (lock == InstanceLockState::kUnavailable) return !m_otherInstances.empty();
    return lock == InstanceLockState::kBusy;
}

// Asks first and terminates later. The exit message is only posted, so a hung instance cannot
// block this loop.
void SyncUIApp::CloseOtherInstances() {
    for (const OtherInstance& other : m_otherInstances) PostMessageW(other.window, kMessageInstance, kInstanceExit, 0);
    for (int round = 0; round < kInstanceWaitRounds; ++round) {
        // Searching before sleeping means that no time is lost when nobody else runs. The list is
        // made anew each round and so shrinks as instances leave.
        CollectOtherInstances();
        if (m_otherInstances.empty()) return;
        Sleep(kInstanceWaitMs);
    }
    for (const OtherInstance& other : m_otherInstances) {
        const HANDLE process = m_seams.openProcess ? m_seams.openProcess(other.processId)
                                                   : OpenProcess(PROCESS_TERMINATE, FALSE, other.processId);
        // A process that cannot be opened is logged and passed over; the remaining ones are still
        // handled.
        if (process == nullptr) {
            TJUXStringW text;
            text.Format(u"Failed to open other GUI instance (PID: %d): ", int(other.processId));
            AppendSystemErrorText(&text, GetLastError());
            AppLogText(JUX_LOG_ERROR, text.CStr());
            continue;
        }
        const BOOL terminated =
            m_seams.terminateProcess ? m_seams.terminateProcess(process) : TerminateProcess(process, 0);
        if (terminated) {
            AppLog(JUX_LOG_INFO, u"Terminated other GUI instance successfully (PID: %d)", int(other.processId));
        } else {
            TJUXStringW text;
            text.Format(u"Failed to terminate other GUI instance (PID: %d): ", int(other.processId));
            AppendSystemErrorText(&text, GetLastError());
            AppLogText(JUX_LOG_ERROR, text.CStr());
        }
        // The handle is closed whether or not the termination worked.
        CloseHandle(process);
    }
}

// Runs before the settings and the engine exist. It clears the way by closing other instances,
// finishes an interrupted update, applies the waiting one and then ends this instance. The result
// becomes Run's return value, 0 for true and 1 for false.
bool SyncUIApp::ApplyUpdateOnStartup() {
    CollectOtherInstances();
    CloseOtherInstances();
    // TerminateProcess returns before the process is really gone, so the list is polled for up to
    // 5 more seconds. After that the work goes on even if an instance is still listed.
    for (int round = 0; round < kApplyInstanceRounds; ++round) {
        CollectOtherInstances();
        if (m_otherInstances.empty()) break;
        Sleep(kInstanceWaitMs);
    }
    if (m_updateApplier == nullptr) return false;  // one apply per process
    // What an earlier applier left behind is settled before a new update touches the same folder.
    RecoverInterruptedUpdates();
    // Armed for a hidden start, which gives the command line "vesku.exe -hidden"; nothing is
    // started until the process ends.
    SetRelaunchOnExit(true, true);
    const bool applied = m_updateApplier->Apply();
    WriteRegistryDword(1, u"UpdateCompleted");
    // The clean-up and the end of this instance come before the relaunch at the process's end: the new
    // program must neither meet a journal still held nor take this process for a running instance.
    m_updateApplier.reset();
    if (m_trayHandler) {
        CTrayIconHandler::Instance().Destroy();
    } else if (m_trayWindow != nullptr && IsWindow(m_trayWindow)) {
        DestroyWindow(m_trayWindow);
    }
    m_trayWindow = nullptr;
    // No main window exists this early, so the request posts the quit message and runs Stop itself
    // although it passes false.
    RequestExit(false);
    return applied;
}

void SyncUIApp::WaitForEngineStart() {
    // The engine answers its share calls only once its start finished (before that they fail with "time
    // out"), and a new share is listed only through the gateway's session; so a verb asks once the engine is
    // online, or after a failed start, or at a bound.
    const uint64_t deadline = GetTickCount64() + kVerbEngineStartBoundMs;
    for (;;) {
        // Fetched anew in every round; a null interface ends the wait, as there is no engine to
        // ask.
        IFSGUI* gui = GetAppGUIInterface();
        if (gui == nullptr || gui->IsOnline()) return;
        const EngineStatus status = gui->GetEngineStatus();
        // Waiting longer cannot bring an engine online that is already stopping or whose start
        // returned an error. The verb goes on in that case and meets the error in its own call.
        if (status.state >= ENGINE_STOPPING || status.startupResult != ER_Success) return;
        if (GetTickCount64() >= deadline) return;
        Sleep(kVerbEngineStartPollMs);
    }
}

std::vector<ShareInfo> SyncUIApp::ShareRecords() {
    // The share model's copies come with it; until then the engine's own list.
    std::vector<ShareInfo> shares;
    // Without an engine interface the list stays empty, and a verb that looks up a share then
    // finds none.
    if (IFSGUI* gui = GetAppGUIInterface()) gui->GetShares(shares);
    return shares;
}

// Handles one verb from argument parsing to the end of the engine-call thread. "-add" builds its
// request from a folder alone; the other verbs look up an existing share by name first. Run must
// have started the engine-call thread before, since the first wait has no bound.
void SyncUIApp::RunShellVerb(const char16_t* commandLine, int32_t code) {
    // 1: the arguments are the whole elements after the switch.
    static const struct {
        int32_t code;
        const char16_t* name;
    } kNames[] = {{kEngineCallJoinShare, u"-join"},
                  {kEngineCallLeaveShare, u"-leave"},
                  {kEngineCallDeleteShare, u"-del"},
                  {kEngineCallCreateShare, u"-add"},
                  {kEngineCallSetCloudState, u"-cloud"}};
    // Stays null for a code that is not in the table; the search below then does not run and both
    // arguments remain empty.
    const char16_t* name = nullptr;
    for (const auto& entry : kNames)
        if (entry.code == code) name = entry.name;
    // The verb is found where HasCommandLineSwitch finds it: never among another verb's arguments.
    const std::vector<std::u16string> arguments = CommandLineArguments(commandLine);
    std::u16string first;
    std::u16string second;
    // Steps over a verb together with its arguments: for one that takes two, i moves on by 3. A
    // share that happens to be called "-leave" is therefore not mistaken for a verb.
    for (size_t i = 0; name != nullptr && i < arguments.size(); i += 1 + ShellVerbArgumentCount(arguments[i])) {
        if (arguments[i] != name) continue;
        // An argument missing at the end of the command line leaves its text empty.
        if (i + 1 < arguments.size()) first = arguments[i + 1];
        if (i + 2 < arguments.size()) second = arguments[i + 2];
        break;
    }
    // Whole elements: "/" is the root folder, not a cut-off argument.
    // 2
    WaitForSingleObject(m_engineCalls->startedEvent(), INFINITE);
    WaitForEngineStart();
    if (code == kEngineCallCreateShare) {
        // 3
        const TJUXStringW folder(first.c_str());
        TJUXStringW shareName;
        // The new share takes its name from the folder, since the verb's only input is the path.
        GetFolderDisplayName(folder, &shareName);
        EngineCallRequest request;
        request.code = kEngineCallCreateShare;
        request.share.Name = shareName;
        request.share.FolderName = folder;
        m_engineCalls->Post(request);
        m_engineCalls->WaitForCompletion();
    } else {
        // 4
        EngineCallRequest ping;
        ping.code = kEngineCallPing;
        m_engineCalls->Post(ping);
        // The ping has to complete before the share list is read, so the list is taken after the
        // call thread has worked through a request.
        m_engineCalls->WaitForCompletion();
        const std::vector<ShareInfo> shares = ShareRecords();
        const ShareInfo* found = nullptr;
        // The name must match exactly, including case. The loop does not stop at a hit, so of
        // several shares with the same name the last one counts.
        for (const ShareInfo& share : shares)
            if (Wide(share.Name) == first) found = &share;
        // For an unknown name nothing is posted and the verb goes straight to the stop.
        if (found != nullptr) {
            EngineCallRequest request;
            request.code = code;
            // The request starts as a copy of the share's record, and only the field that the verb
            // changes is replaced below.
            request.share = *found;
            request.shareId = found->ShareId;
            if (code == kEngineCallJoinShare) request.share.FolderName = TJUXStringW(second.c_str());
            // "-cloud" carries no on or off; it flips the present state, so a share with storage
            // is sent with HasStorage false and the other way round.
            if (code == kEngineCallSetCloudState) request.share.HasStorage = !found->HasStorage;
            m_engineCalls->Post(request);
            m_engineCalls->WaitForCompletion();
        }
    }
    // 5
    m_engineCalls->Stop(true, true, kEngineStopBoundMs);
}
