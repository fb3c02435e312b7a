// The application object's update services: the check, a finished download, and the applier's start.
#include "app/main/app_log.h"
#include "app/main/application.h"
#include "app/shell/app_settings.h"
#include "engine/framework/callback.h"
#include "engine/framework/managed_thread.h"
#include "runtime/text/messages.h"

void SyncUIApp::StartUpdateCheck() {
    TJUXStringW skip;
    if (ReadRegistryString(260, kAppDebugSubKey, u"SkipAutoUpdate", &skip) && skip == TJUXStringW(u"1")) {
        AppLogText(JUX_LOG_WARNING, JUXLoadMessage(245).CStr());
        return;
    }
    if (m_updateReady.load()) return;
    // A check or a download that is still running (the updater refuses then), or a thread that cannot start,
    // is no error: the next tick tries again.
    m_updater->StartCheck();
}

void SyncUIApp::OnUpdateDownloaded() {
    m_updateReady.store(true);
    AppLogText(JUX_LOG_INFO, JUXLoadMessage(130).CStr());
    // The download thread calls this; the window's state, the applier's start and the exit are the main
    // thread's, so the decision waits for the main thread's queue.
    MainThread::getInstance().post(MakeCallback([this] {
                                       if (IsExiting()) return;
                                       const HWND main = GetMainWindow();
                                       if (HasMainWindow() && IsWindowVisible(main)) return;
                                       ApplyDownloadedUpdate();
                                   }),
                                   false);
}

void SyncUIApp::ApplyDownloadedUpdate() {
    AppLogText(JUX_LOG_INFO, JUXLoadMessage(79).CStr());
    m_updater->StartApplierLocked();
    RequestExit(false);
}
