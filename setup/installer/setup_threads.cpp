/*
 * Carries out the installation and the uninstallation on threads of their own and reports how they
 * ended by log lines and posted window messages. Each procedure works on one SetupContext, where
 * it finds its request, the replaceable seams and the running flags, and where Begin puts a new
 * installer. Both install flows meet in RunPlanAndFinish, which goes on to Finish only when the
 * plan succeeded. The uninstallation reads the shares and unregisters the host before it deletes
 * the registry settings, because the database path is looked up there and the service's answer
 * decides whether "AuthCode" stays.
 */
#include "setup/installer/setup_threads.h"

#include <unistd.h>

#include <map>
#include <string>

#include "app/shell/app_settings.h"
#include "app/shell/engine_call.h"
#include "app/shell/install_state.h"
#include "app/shell/ui_utilities.h"
#include "engine/core/gui_interface.h"
#include "engine/core/registration_interface.h"
#include "engine/core/share_folder_rules.h"
#include "engine/state/database_serialization.h"
#include "platform/base/handle.h"
#include "platform/files/copy_file.h"
#include "platform/files/files.h"
#include "platform/gui/window/window.h"
#include "platform/process/process.h"
#include "platform/registry/registry.h"
#include "platform/shell/create_directory.h"
#include "platform/system/environment.h"
#include "platform/system/private_folder.h"
#include "setup/installer/cleanup_handoff.h"
#include "setup/installer/install_plans.h"

namespace {

// Windows runs the values under this key at the user's next logon. Finish removes the one named
// "vesku uninstall" so that it is not run against the new installation.
constexpr WCHAR kRunOnceKey[] = u"Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce";
constexpr DWORD kLogFlushMs = 2000;
// 150 waits of 200 ms each give the engine 30 seconds to come online.
constexpr int kOnlineWaits = 150;
constexpr DWORD kOnlineWaitMs = 200;

// A filled seam wins over the application's own interface. The result may be null, which Begin
// turns into "nothing to do".
IFSRegistration* Registration(SetupContext* context) {
    return context->seams.registration ? context->seams.registration() : GetAppRegistrationInterface();
}

IFSGUI* Gui(SetupContext* context) { return context->seams.gui ? context->seams.gui() : GetAppGUIInterface(); }

// The message is posted and not sent, so the setup thread does not wait for the window to handle
// it. Without a window the result is dropped silently.
void Post(HWND window, UINT message, WPARAM wParam) {
    if (window != nullptr) PostMessageW(window, message, wParam, 0);
}

// Gives an ordinary string, so it is used for the email only. The password is converted straight
// into a secure string in InstallThreadProc.
TJUXStringA Narrow(const TJUXStringW& text) {
    TJUXStringA narrow;
    narrow.AppendWideAsUtf8(text.CStr());
    return narrow;
}

// An "AuthCode" that can be read but is empty counts as none.
bool StoredAuthCode() {
    TJUXSecureStringW code;
    return ReadAuthCode(&code) && !code.IsEmpty();
}

// A web-service call that could not be made or was refused: the log line, the log flushed, the message.
void ReportCallFailure(SetupContext* context, const WCHAR* prefix, bool made, DWORD status, UINT message) {
    // A refused call shows the service's code: status 1004 at log-in gives "Login user failed;
    // WebService call response: 1004". When the call was not made there is no code to show, and
    // the line ends with a constant 0.
    TJUXStringW text = made ? JUXInstallerFormat(u"%sWebService call response: %u", prefix, status)
                            : JUXInstallerFormat(u"%sWebService call failed, return code: %d", prefix, 0);
    context->installer->Log(JUX_LOG_ERROR, text);
    // The flush comes before the message, so the window is told only after the log had its chance
    // to be written.
    context->installer->FlushLog(kLogFlushMs);
    Post(context->install.window, message, status);
}

// The installer of a first installation, logging into "InstallLog" of the data folder.
void SetUpInstaller(SetupContext* context) {
    // Both callers create the data folder first, because the log is opened inside it.
    CInstaller* installer = context->installer.get();
    installer->m_operationName = TJUXStringW(u"Install");
    installer->m_logTag = TJUXStringW(u"Installer");
    installer->OpenLog(u"InstallLog", context->install.dataFolder.CStr());
    installer->m_progressWindow = context->install.window;
    installer->m_logging = true;
}

// Creates the installer and finds the registration interface; false (nothing to do) without either.
bool Begin(SetupContext* context, IFSRegistration** registration) {
    // This comes before the registration lookup, so a registration seam already finds the
    // installer in the context. It also destroys the installer of an earlier run, so pointers to
    // that one end here.
    context->installer = std::make_unique<CInstaller>();
    *registration = Registration(context);
    // On false the procedures return without posting a result message.
    return *registration != nullptr;
}

// Runs only after a successful plan. From here nothing fails the installation: a missing engine or
// a refused share is logged, and the finished message is posted all the same.
void Finish(SetupContext* context) {
    CInstaller* installer = context->installer.get();
    const InstallRequest& request = context->install;
    // No file manager here caches associations, so there is nobody to tell that they changed.
    HKEY runOnce = nullptr;
    // A missing key or value is no error, since there is then nothing to remove.
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kRunOnceKey, 0, KEY_SET_VALUE, &runOnce) == ERROR_SUCCESS) {
        RegDeleteValueW(runOnce, u"vesku uninstall");
        RegCloseKey(runOnce);
    }
    if (context->seams.openAppLog) context->seams.openAppLog(request.dataFolder);
    if (context->seams.restartCallThreads) context->seams.restartCallThreads();

    installer->LogFormat(JUX_LOG_INFO, u"Creating initial \"%s\" share...", kDefaultShareName);
    if (IFSGUI* gui = Gui(context)) {
        // The engine may still be finding the network; the share is asked for once it is online, or anyway.
        for (int wait = 0; wait < kOnlineWaits && !gui->IsOnline(); ++wait) {
            // The online state is looked at before each wait, so an engine that is online at once
            // costs no pause. After the last wait the loop ends without another look.
            if (context->seams.pause)
                context->seams.pause(kOnlineWaitMs);
            else
                Sleep(kOnlineWaitMs);
        }
        const ResultCode result = gui->SetUpDefaultShare();
        if (result == 0) {
            installer->LogFormat(JUX_LOG_INFO, u"Successfully joined \"%s\" share", kDefaultShareName);
            SetFolderVeskuIcon(GetDefaultShareFolder(), 0, true);
        } else {
            TJUXStringW text = JUXInstallerFormat(u"Failed to join \"%s\" share: ", kDefaultShareName);
            text.Append(ShareErrorText(static_cast<int32_t>(result)));
            installer->Log(JUX_LOG_ERROR, text);
        }
    } else {
        installer->LogFormat(JUX_LOG_INFO, u"Failed to create initial \"%s\" share", kDefaultShareName);
    }
    installer->Log(JUX_LOG_INFO, TJUXStringW(u"Install finished"));
    installer->FlushLog(kLogFlushMs);
    Post(request.window, kMessageInstallFinished, 0);
    context->installed.store(true);
}

// Steps 8 to 10 of both install flows: the plan, then the finishing sequence or the report of its failure.
void RunPlanAndFinish(SetupContext* context, IFSRegistration* registration) {
    // Run reports success with 0. Any other result ends in the failure message, and Finish with
    // its share setup and the installed flag is skipped.
    CInstaller* installer = context->installer.get();
    installer->Log(JUX_LOG_INFO, TJUXStringW(u"Performing install steps"));
    // A failed run erases the settings, "AuthCode" with them, but the service still holds the host: whether one
    // is registered is read before the run, so the registration is taken back either way.
    const bool registeredBefore = StoredAuthCode();
    BuildInstallPlan(context->install, installer);
    if (installer->Run() != 0) {
        // Either reading is enough: the first covers a code that the rollback erased, the second
        // one that appeared during the run.
        if (registeredBefore || StoredAuthCode()) {
            DWORD status = 0;
            // The answer is not looked at. The installation has failed whether or not the service
            // lets the host go, and the message carries 0 in both cases.
            registration->UnregisterHost(&status);
        }
        Post(context->install.window, kMessageInstallFailed, 0);
        installer->FlushLog(kLogFlushMs);
        return;
    }
    Finish(context);
}

// Each way this can fail gives an empty list, so an unreadable database costs the uninstallation
// only the restoring of the folder icons. With no usable "DatabaseFile" value and the data folder
// "/d", the path is "/d/vesku.db".
std::vector<ShareInfo> LoadSharesFromDatabase(const TJUXStringW& dataFolder) {
    TJUXStringW path;
    if (!ReadRegistryString(260, kAppRegistryKey, u"DatabaseFile", &path) || path.IsEmpty())
        path = JUXInstallerFormat(u"%s/vesku.db", dataFolder.CStr());
    std::vector<ShareInfo> shares;
    // Opening makes a database where there is none; an uninstallation has nothing to read then.
    if (GetFileAttributesW(path.CStr()) == INVALID_FILE_ATTRIBUTES) return shares;
    DatabaseSerialization database(path);
    if (!database.open()) return shares;
    std::map<uint64_t, ShareInfo> loaded;
    database.loadShares(loaded);
    // The database is closed here so that it is not held open when the data folder is handed over
    // for removal.
    database.close();
    for (auto& [id, share] : loaded) shares.push_back(share);
    return shares;
}

bool StartProgram(const std::u16string& program, const std::u16string& commandLine) {
    // CreateProcessW may write into its command line, so it gets a private, writable copy.
    std::u16string line = commandLine;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info))
        return false;
    // Closing the two handles does not end the program. It has to outlive this process, because it
    // waits for its exit.
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    return true;
}

// Step 8 of the uninstallation: the clean-up program removes the data folder once this process exited.
void HandOverDataFolder(SetupContext* context) {
    CInstaller* installer = context->installer.get();
    const TJUXStringW& data = context->uninstall.dataFolder;
    WCHAR temp[MAX_PATH + 1] = {};
    const DWORD length = GetTempPathW(MAX_PATH + 1, temp);
    // 0 means the call failed, and a length above MAX_PATH means the buffer was too small and
    // holds no usable path. In both cases the data folder stays where it is.
    if (length == 0 || length > MAX_PATH) return;
    // GetTempPathW's result ends with a separator, so the file name is appended directly.
    const std::u16string program = std::u16string(temp) + u"uninstall.dll";
    // The program has to run from outside the folder it deletes. FALSE lets the copy replace one
    // left in the temp folder by an earlier uninstallation.
    CopyFileW(JUXInstallerFormat(u"%s/uninstall.dll", data.CStr()).CStr(), program.c_str(), FALSE);
    std::string hex;
    if (!vesku::setup::CleanupArgumentFor(data.CStr(), &hex)) {
        // The program's argument holds at most 259 units; a cut path could name a parent folder.
        installer->LogFormat(JUX_LOG_ERROR, u"Data folder path too long to hand to Uninstall.dll, keeping %s",
                             data.CStr());
        return;
    }
    installer->Log(JUX_LOG_INFO, TJUXStringW(u"Starting Uninstall.dll to delete own folder"));
    // The quotes keep the program's path one argument when the temp folder's name contains spaces.
    const std::u16string commandLine = u"\"" + program + u"\" CleanupA " + std::u16string(hex.begin(), hex.end());
    const bool started = context->seams.startProgram ? context->seams.startProgram(program, commandLine)
                                                     : StartProgram(program, commandLine);
    if (!started) {
        // Read before the text is built, because later calls may overwrite the thread's last
        // error.
        const DWORD error = GetLastError();
        TJUXStringW text(u"Could not start Uninstall.DLL: ");
        AppendSystemErrorText(&text, error);
        installer->Log(JUX_LOG_ERROR, text);
    }
}

}  // namespace

// The order is: data folder and log, an old host taken back, the account call, the host call, the
// plan. A refused account or host call returns before the plan, so no install step has run by
// then.
DWORD InstallThreadProc(LPVOID parameter) {
    auto* context = static_cast<SetupContext*>(parameter);
    if (context == nullptr) return 0;
    IFSRegistration* registration = nullptr;
    if (!Begin(context, &registration)) return 0;
    InstallRequest& request = context->install;
    CInstaller* installer = context->installer.get();
    registration->InitRegistration();
    SHCreateDirectoryExW(nullptr, request.dataFolder.CStr(), nullptr);
    SetUpInstaller(context);
    context->installRunning.store(true);
    // Clears the flag on each return below, the early ones after a refused call included.
    ValueRestorer running(&context->installRunning, false);

    DWORD status = 0;
    if (StoredAuthCode()) {
        installer->Log(JUX_LOG_INFO,
                       TJUXStringW(u"AuthCode was found from previous installation, trying to unregister host"));
        // The result is ignored. An old host that cannot be taken back does not stop the new
        // installation.
        registration->UnregisterHost(&status);
    }

    const TJUXStringA email = Narrow(request.email);
    TJUXSecureStringA password;
    password.AppendWideAsUtf8(request.password.CStr());
    // The password is needed for the account and host calls only; it is wiped on every way out of them.
    auto wipe = [&] {
        // Both copies go: the narrow one used for the calls and the one in the request, which
        // would otherwise stay in the context after this thread ends.
        password = TJUXSecureStringA();
        request.password = TJUXSecureStringW();
    };

    // UnregisterHost may have left its own code here. Without the reset, a log-in call that was
    // never made could be reported with that older code instead of 0.
    status = 0;
    bool made;
    if (request.login) {
        installer->Log(JUX_LOG_INFO, TJUXStringW(u"Trying to login with existing user"));
        made = registration->LoginUser(email, password, &status);
    } else {
        installer->Log(JUX_LOG_INFO, TJUXStringW(u"Trying to register new user"));
        made = registration->RegisterUser(email, password, request.subscribe, &status);
    }
    // `made` says whether the call got through and `status` what the service answered, so success
    // needs both true and 0.
    if (!made || status != 0) {
        wipe();
        ReportCallFailure(context, request.login ? u"Login user failed; " : u"Register new user failed; ", made, status,
                          request.login ? kMessageLoginFailed : kMessageRegisterUserFailed);
        return 0;
    }

    installer->Log(JUX_LOG_INFO, TJUXStringW(u"Trying to register host"));
    status = 0;
    made = registration->RegisterHost(email, password, kInstallBuildNumber, &status);
    // Wiped before the result is checked, so one call covers the failed and the successful
    // registration.
    wipe();
    if (!made || status != 0) {
        ReportCallFailure(context, u"Registering host failed; ", made, status, kMessageRegisterHostFailed);
        return 0;
    }
    RunPlanAndFinish(context, registration);
    return 0;
}

// Makes no account or host call of its own and does not take back a stored "AuthCode".
// RunPlanAndFinish reads that code to know whether a failed plan has a host to unregister.
DWORD InstallWithAuthCodeThreadProc(LPVOID parameter) {
    auto* context = static_cast<SetupContext*>(parameter);
    if (context == nullptr) return 0;
    context->installRunning.store(true);
    // The flag is already set when Begin runs, so this also clears it when there is no
    // registration interface.
    ValueRestorer running(&context->installRunning, false);
    IFSRegistration* registration = nullptr;
    if (!Begin(context, &registration)) return 0;
    registration->InitRegistration();
    SHCreateDirectoryExW(nullptr, context->install.dataFolder.CStr(), nullptr);
    SetUpInstaller(context);
    RunPlanAndFinish(context, registration);
    return 0;
}

// A failing part does not stop the uninstallation once it has begun: a refused unregistration, an
// unreadable database or a failed step still leads to the finished message.
DWORD UninstallThreadProc(LPVOID parameter) {
    auto* context = static_cast<SetupContext*>(parameter);
    if (context == nullptr) return 0;
    IFSRegistration* registration = nullptr;
    if (!Begin(context, &registration)) return 0;
    registration->InitRegistration();
    context->uninstallRunning.store(true);
    ValueRestorer running(&context->uninstallRunning, false);

    UninstallRequest& request = context->uninstall;
    CInstaller* installer = context->installer.get();
    // Logging is on only when the request names a log folder, and it has to be decided before
    // OpenLog below.
    installer->m_logging = !request.uninstallLogFolder.IsEmpty();
    installer->m_logSuccessLine = false;
    installer->m_operationName = TJUXStringW(u"Uninstall");
    installer->m_logTag = TJUXStringW(u"Uninstaller");
    // A failed step must not bring back what earlier steps removed. Run's result is accordingly
    // not looked at further down.
    installer->m_rollbackOnFailure = false;
    if (installer->m_logging) installer->OpenLog(u"UninstallLog", request.uninstallLogFolder.CStr());
    installer->m_progressWindow = request.window;

    // Has to come before DeleteRegistrySettings, since the database path is read from the
    // registry.
    const std::vector<ShareInfo> shares = context->seams.loadShares ? context->seams.loadShares(request.dataFolder)
                                                                    : LoadSharesFromDatabase(request.dataFolder);
    for (const ShareInfo& share : shares) {
        if (share.IsJoinedLocally()) RemoveFolderVeskuIcon(share.GetPath(), share.ShareId);
    }

    bool keepAuthCode = false;
    if (!request.authCode.IsEmpty()) {
        installer->Log(JUX_LOG_INFO, TJUXStringW(u"Trying to unregister host"));
        DWORD status = 0;
        const bool made = registration->UnregisterHost(&status);
        // Status 0 and 1013 both mean that the service holds no such host any more, so the code
        // can go. With status 500, or when the call was not made, the host may still be registered
        // and the code is kept.
        if (!made || (status != 0 && status != kHostUnknownStatus)) {
            installer->Log(JUX_LOG_INFO, TJUXStringW(u"Unregistering host failed; leaving AuthCode in registry"));
            keepAuthCode = true;
        }
    } else {
        installer->Log(JUX_LOG_WARNING,
                       TJUXStringW(u"AuthCode was not found in the registry, continuing uninstall..."));
    }
    installer->Log(JUX_LOG_INFO, TJUXStringW(u"Deleting registry settings"));
    // Comes after the unregistration because its answer decides what is kept.
    DeleteRegistrySettings(keepAuthCode);
    // The key that sealed the settings' secrets and the computer's private keys: with the "AuthCode" gone,
    // nothing sealed is kept for it to open. A kept "AuthCode" keeps it too, or a later run could not read it.
    if (!keepAuthCode) {
        const std::string key = vesku::platform::GetUserFolder(vesku::platform::UserFolder::kConfig) + "/protect.key";
        // A key file that does not exist makes unlink fail, which only leaves out the log line.
        if (::unlink(key.c_str()) == 0) installer->Log(JUX_LOG_INFO, TJUXStringW(u"Deleted the data protection key"));
    }

    BuildUninstallPlan(installer, request);
    installer->Log(JUX_LOG_INFO, TJUXStringW(u"Performing uninstall steps"));
    installer->Run();
    installer->Log(JUX_LOG_INFO, TJUXStringW(u"Uninstall steps finished"));

    // Comes after the plan and takes uninstall.dll from the data folder, so that file must still
    // be there at this point.
    HandOverDataFolder(context);
    installer->Log(JUX_LOG_INFO, TJUXStringW(u"Uninstall finished"));
    installer->FlushLog(kLogFlushMs);
    Post(request.window, kMessageUninstallFinished, 0);
    return 0;
}
