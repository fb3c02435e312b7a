// The application object's setup services: the install and uninstall threads started with their requests, and
// the settings applied after an update.
#include <memory>

#include "app/main/app_log.h"
#include "app/main/application.h"
#include "app/shell/app_settings.h"
#include "platform/files/files.h"
#include "platform/process/resource.h"
#include "platform/process/thread.h"
#include "runtime/openssl/digest.h"
#include "setup/installer/install_plans.h"
#include "setup/installer/installer_steps.h"
#include "setup/installer/setup_threads.h"

namespace {

// 1,048,576 bytes: a file of 2.5 MiB takes two full reads, one of half a piece and a last one that
// returns 0.
constexpr DWORD kDigestPieceBytes = 1 << 20;

// The context is handed to the setup thread by address, so it must outlive the call that starts
// the thread; Setup() keeps the single instance in static storage.
struct AppSetup {
    SetupContext context;
    HANDLE thread = nullptr;
};

AppSetup& Setup() {
    static AppSetup setup;
    return setup;
}

// Closing the old handle does not stop its thread. All setup threads share one context, and the
// callers overwrite its request without a lock, so an earlier thread must have ended before the
// next start.
void StartSetupThread(LPTHREAD_START_ROUTINE procedure) {
    AppSetup& setup = Setup();
    if (setup.thread != nullptr) {
        CloseHandle(setup.thread);
        setup.thread = nullptr;
    }
    DWORD id = 0;
    // The thread may run at once, so the request has to be complete before this call.
    setup.thread = CreateThread(nullptr, 0, procedure, &setup.context, 0, &id);
    setup.context.threadId.store(id);
}

// The MD5 of a file, read in 1 MiB pieces; false when it cannot be read or is empty.
bool FileMd5(const TJUXStringW& path, BYTE digest[16]) {
    HANDLE file = CreateFileW(path.CStr(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    JUXDigestHolder md5;
    bool ok = JUXDigestInit(&md5, kJUXDigestMd5);
    // On the heap, as a piece this large would take up much of a thread's stack.
    auto piece = std::make_unique<BYTE[]>(kDigestPieceBytes);
    // Counted because MD5 gives a valid digest for no data too, so the digest alone cannot show
    // that the file was empty.
    uint64_t total = 0;
    DWORD read = 0;
    while (ok && ReadFile(file, piece.get(), kDigestPieceBytes, &read, nullptr) && read > 0) {
        ok = JUXDigestUpdate(&md5, read, piece.get());
        total += read;
    }
    CloseHandle(file);
    DWORD length = 16;
    ok = ok && JUXDigestFinal(digest, &length, &md5) && length == 16;
    // An empty document is as good as a missing one.
    return ok && total > 0;
}

}  // namespace

SetupContext& SyncUIApp::setupContext() { return Setup().context; }

// Also true when no thread was started or its creation failed, so callers do not wait for nothing.
// A timeout of 0 just polls. The handle stays open, so asking again after the end still gives
// true.
bool SyncUIApp::WaitForSetupThread(DWORD timeoutMs) {
    HANDLE thread = Setup().thread;
    return thread == nullptr || WaitForSingleObject(thread, timeoutMs) == WAIT_OBJECT_0;
}

void SyncUIApp::StartInstall(const TJUXStringW& email, const TJUXSecureStringW& password, bool login, bool subscribe) {
    SetupContext& context = setupContext();
    FillSetupSeams(context);
    InstallRequest& request = context.install;
    // Reset first, so that no field of an earlier attempt, such as its password, carries over into
    // this one.
    request = InstallRequest();
    request.instance = m_instance != nullptr ? m_instance : GetModuleHandleW(nullptr);
    request.login = login;
    request.subscribe = subscribe;
    request.webServiceUrl = GetWebServiceUrl();
    request.email = email;
    request.password = password;
    request.dataFolder = GetDataFolder();
    request.window = GetMainWindow();
    StartSetupThread(&InstallThreadProc);
}

// Works like StartInstall but has no password, and leaves the login and subscribe fields at their
// defaults.
void SyncUIApp::StartInstallWithAuthCode(const TJUXStringW& account) {
    // The welcome page's progress view comes with the main window's pages.
    SetupContext& context = setupContext();
    FillSetupSeams(context);
    InstallRequest& request = context.install;
    request = InstallRequest();
    request.instance = m_instance != nullptr ? m_instance : GetModuleHandleW(nullptr);
    request.webServiceUrl = GetWebServiceUrl();
    request.email = account;
    request.dataFolder = GetDataFolder();
    // The sign-in flow reports to the window that signed in.
    HWND firstRun = m_firstRunWindow.load();
    // The first-run window may be gone by now, hence the IsWindow check; the main window then gets
    // the reports.
    request.window = firstRun != nullptr && IsWindow(firstRun) ? firstRun : GetMainWindow();
    StartSetupThread(&InstallWithAuthCodeThreadProc);
}

void SyncUIApp::StartUninstall() {
    SetupContext& context = setupContext();
    FillSetupSeams(context);
    UninstallRequest& request = context.uninstall;
    // Starts from an empty request for the same reason as an installation does.
    request = UninstallRequest();
    request.instance = m_instance != nullptr ? m_instance : GetModuleHandleW(nullptr);
    request.webServiceUrl = GetWebServiceUrl();
    ReadAuthCode(&request.authCode);
    request.dataFolder = GetDataFolder();
    ReadRegistryString(260, kAppDebugSubKey, u"UninstallLogPath", &request.uninstallLogFolder);
    request.window = GetMainWindow();
    StartSetupThread(&UninstallThreadProc);
}

// Runs before each setup thread starts, as the thread reaches the application only through these
// functions.
void SyncUIApp::FillSetupSeams(SetupContext& context) {
    SetupSeams& seams = context.seams;
    // The registration and engine slots stay as they are (empty: the engine host's); these two are this object's.
    seams.openAppLog = [](const TJUXStringW& folder) { OpenLog(folder.CStr()); };
    // Captures this object while the context is static, so it may be called only as long as the
    // application object lives. The web calls are stopped first, with no time limit, and start
    // last. The service address is read when this runs, not when it is stored, so a changed
    // address takes effect.
    seams.restartCallThreads = [this] {
        m_seams.stopWebCalls(INFINITE);
        m_engineCalls->Start();
        m_seams.startWebCalls(TJUXStringA::ConvertWideUtf8(GetWebServiceUrl()));
    };
}

void SyncUIApp::ApplySettingsAfterUpdate() {
    DWORD completed = 0;
    // A missing value and any number other than 1 both mean there is nothing to apply.
    if (!ReadRegistryDword(kAppRegistryKey, u"UpdateCompleted", &completed) || completed != 1) return;
    AppLogText(JUX_LOG_INFO, u"Applying settings after successful update...");
    // Cleared before the work starts, so the steps run once per update; if one is cut short, the
    // next start does not repeat them.
    WriteRegistryDword(0, u"UpdateCompleted");
    RegisterShellExtensions(nullptr, GetDataFolder(), false);
    ExtractGettingStartedPdf();
    // Brings the version in the uninstall entry up to that of the running program.
    CWriteToRegistryStep version(HKEY_CURRENT_USER, kUninstallRegistryKey, u"DisplayVersion", REG_SZ,
                                 kProductVersionText);
    version.Do(nullptr);
}

void SyncUIApp::ExtractGettingStartedPdf() {
    const TJUXStringW folder = GetDefaultShareFolder();
    const TJUXStringW target = JUXInstallerFormat(u"%s/%s", folder.CStr(), kGettingStartedName);
    CExtractResourceStep step(m_instance != nullptr ? m_instance : GetModuleHandleW(nullptr), kGettingStartedResourceId,
                              u"RC_DATA", target.CStr());
    const DWORD targetAttributes = GetFileAttributesW(target.CStr());
    // INVALID_FILE_ATTRIBUTES has all its bits set, the directory bit included, so it has to be
    // ruled out by itself. Only an existing file is worth comparing.
    if (targetAttributes != INVALID_FILE_ATTRIBUTES && (targetAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        BYTE existing[16];
        BYTE shipped[16];
        // Leaves only when both digests were made and match. If either fails, the document is
        // extracted again.
        if (FileMd5(target, existing) && step.ComputeMd5(shipped) && memcmp(existing, shipped, 16) == 0) return;
    }
    const DWORD folderAttributes = GetFileAttributesW(folder.CStr());
    // The share folder is not created here: without it, or with a file in its place, nothing is
    // extracted. The separate test for the invalid value matters, as its directory bit would pass
    // for a folder.
    if (folderAttributes == INVALID_FILE_ATTRIBUTES || (folderAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return;
    step.Do(nullptr);
    AppLog(JUX_LOG_INFO, u"Extracting \"Getting Started.pdf\" into \"%ls\" because it is different to the existing one",
           folder.CStr());
}

bool SyncUIApp::IsInstallRunning() { return setupContext().installRunning.load(); }
