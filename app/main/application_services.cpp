// SyncUIApp's services while it runs: engine-call results, the invitation state, the settings the user
// applies, the high-security password and the proxy credentials the engine and the runtime ask for, the
// engine's change notices and the per-share sizes.
//
// Secrets (the cached high-security password, proxy credentials) stay in locked-heap strings from the prompt
// to the caller and are never logged.
#include <filesystem>
#include <system_error>

#include "app/main/app_log.h"
#include "app/main/application.h"
#include "engine/core/host_identity.h"
#include "platform/shell/shell_execute.h"
#include "runtime/net/proxy/proxy_settings.h"
#include "runtime/settings/settings.h"

namespace {

// A single file's name longer than this is shown cut.
constexpr int64_t kNoticeNameLimit = 23;
// A cut name is never longer than the limit: 20 characters plus the three dots make 23, the same
// as kNoticeNameLimit. Change the two constants together.
constexpr int64_t kNoticeNameShown = 20;

// A name of 23 characters comes back whole. One of 24 keeps its first 20 and gains "...", so the
// result is 23 long. The result is for display only and can't be used to find the file.
TJUXStringW ShortNoticeName(const TJUXStringW& name) {
    if (name.GetLength() <= kNoticeNameLimit) return name;
    TJUXStringW shown(name.CStr(), kNoticeNameShown);
    shown.AppendText(u"...", -1);
    return shown;
}

// The slash is added unconditionally, so the folder is expected without one at its end.
TJUXStringW WithTrailingSlash(const TJUXStringW& folder) {
    TJUXStringW path = folder;
    path.AppendText(u"/", -1);
    return path;
}

bool IsFolder(const TJUXStringW& path) {
    std::error_code error;
    // The overload taking an error_code doesn't throw when the path can't be examined; such a path
    // simply counts as not a folder.
    return std::filesystem::is_directory(std::filesystem::path(TJUXStringA::ConvertWideUtf8(path).CStr()), error);
}

// The folder that holds `path` (the text before its last '/'); empty when it has none.
TJUXStringW ParentOf(const TJUXStringW& path) {
    const std::u16string text(path.CStr(), size_t(path.GetLength()));
    const size_t slash = text.find_last_of(u'/');
    // "a/b/c.txt" gives "a/b". For "/c.txt" the slash sits at index 0 and the answer is empty, so
    // the root is never offered as a parent and callers need only test for empty.
    if (slash == std::u16string::npos || slash == 0) return TJUXStringW();
    return TJUXStringW(text.substr(0, slash).c_str());
}

}  // namespace

TJUXStringW ProductWebSiteUrl() {
    TJUXStringW url(u"https://");
    url.AppendText(TJUXStringW::FromUtf8(kFSDefaultSiteHost).CStr(), -1);
    return url;
}

// ---- Engine-call results, the main window ---------------------------------------------------------------------

void SyncUIApp::OnEngineCallResult(COMResultPacket* packet) {
    // The packet belongs to this method from here on: it is either stored in m_pendingResult or
    // deleted at the end.
    if (packet == nullptr) return;
    if (packet->code == kEngineCallSetCloudState && packet->result == ER_Success) {
        if (HasMainWindow()) PostMessageW(GetMainWindow(), kMessageRefreshSharePanels, 0, 0);
    }
    if (m_shellVerb) {
        // The verb's caller reads it after the call thread stopped; a result it never took is dropped here.
        delete m_pendingResult.exchange(packet);
        // The packet now belongs to m_pendingResult. Falling through to the delete below would
        // leave a dangling pointer for TakePendingResult().
        return;
    }
    delete packet;
}

// Ownership passes to the caller, who must delete the packet. The slot is emptied in the same
// atomic step, so a second call returns null until another result arrives.
COMResultPacket* SyncUIApp::TakePendingResult() { return m_pendingResult.exchange(nullptr); }

void SyncUIApp::OnMainWindowMinimized() {
    PostSetGuiHidden(GetMainWindow(), true);
    if (m_updateReady.load()) ApplyDownloadedUpdate();
}

// ---- The invitation state -------------------------------------------------------------------------------------

void SyncUIApp::OnInvitationCheckResult(const HTTPSParams& request, int code) {
    // The message id is what makes the cast below valid: static_cast checks nothing at run time,
    // so this test must come first.
    if (request.message != kHTTPSBetaInviteCheck) return;
    const auto& check = static_cast<const HTTPS_BetaInviteCheckParams&>(request);
    m_invitationNewRegistration = check.newRegistration;
    m_invitationValid = check.valid;
    // The two flags above are taken for every code, the address just for these two. Any other code
    // clears m_invitationEmailStored but leaves the earlier text in m_invitationEmail, so
    // invitationEmailStored() tells whether the address counts.
    if (code == 1001 || code == 1002) {
        m_invitationEmail = check.email;
        m_invitationEmailStored = true;
    } else {
        m_invitationEmailStored = false;
    }
}

// Each pointer may be null when the caller has no use for that value.
void SyncUIApp::GetInvitationState(TJUXStringW* email, bool* newRegistration, bool* valid) {
    if (email != nullptr) *email = m_invitationEmail;
    if (newRegistration != nullptr) *newRegistration = m_invitationNewRegistration;
    if (valid != nullptr) *valid = m_invitationValid;
}

bool SyncUIApp::invitationEmailStored() { return m_invitationEmailStored; }

// ---- Settings --------------------------------------------------------------------------------------------------

SettingsRecord SyncUIApp::CurrentSettings() {
    CJUXLockGuard guard(&m_settingsLock);
    // The copy is made before the guard releases the lock, so the caller gets a consistent record
    // that later changes don't touch.
    return m_currentSettings;
}

// The order matters: the record is compared with m_currentSettings before step 4 overwrites it,
// otherwise no difference would ever be found and the proxy would keep its old setup.
void SyncUIApp::ApplySettings(const SettingsRecord& record) {
    // 1
    if (record.proxyMode != 0 && JUXGlobalProxy.load() == nullptr) {
        m_ownProxy = std::make_unique<CJUXINetProxy>(this);
        CJUXINetProxy* expected = nullptr;
        // Installs the new proxy only if the global is still null. If another thread got there
        // first, its proxy stays, and the load below picks up whichever one won. The global holds
        // a plain pointer, so m_ownProxy has to stay alive while it is installed.
        JUXGlobalProxy.compare_exchange_strong(expected, m_ownProxy.get());
    }
    // 2
    bool differ = false;
    {
        CJUXLockGuard guard(&m_settingsLock);
        // The lock covers the comparison alone and is free again during the proxy calls;
        // OnProxyCredentialsNeeded() takes the same lock.
        differ = SettingsDiffer(m_currentSettings, record);
    }
    CJUXINetProxy* proxy = JUXGlobalProxy.load();
    // Applying an unchanged record leaves the proxy and its credentials as they are. With
    // proxyMode 0 and no proxy yet, there is nothing to switch off.
    if (differ && proxy != nullptr) {
        switch (record.proxyMode) {
            case 1:
                proxy->SetEnabled(true);
                proxy->SetAutoConfig(nullptr, true);
                JUXReadSystemProxySettings();
                break;
            case 2: {
                proxy->SetEnabled(true);
                proxy->SetAutoConfig(nullptr, false);
                const TJUXStringA server = TJUXStringA::ConvertWideUtf8(record.proxyServer);
                proxy->SetManualProxy(-1, server.CStr(), static_cast<uint16_t>(record.proxyPort));
                break;
            }
            default:
                proxy->SetEnabled(false);
                break;
        }
        // All three conditions are needed. Clearing needsPassword alone is enough to make the
        // proxy forget its credentials, even if the name and password are still in the record.
        if (!record.userName.IsEmpty() && !record.password.IsEmpty() && record.needsPassword) {
            TJUXSecureStringA user;
            TJUXSecureStringA password;
            user.AssignWideUtf8(record.userName);
            password.AssignWideUtf8(record.password);
            proxy->SetCredentials(user.CStr(), password.CStr());
        } else {
            proxy->ClearCredentials();
        }
    }
    // 3: neither changes anything while uninstalling.
    if (record.autostart) {
        // Runs on every apply, not just when the record differs.
        EnableAutostart();
    } else {
        DisableAutostart();
    }
    // 4
    {
        CJUXLockGuard guard(&m_settingsLock);
        m_currentSettings = record;
    }
    // Without a settings store the new record still takes effect in memory; it just isn't saved.
    if (JUXGetAppSettings() != nullptr) SaveSettings(record);
}

// ---- The high-security password ------------------------------------------------------------------------------

void SyncUIApp::ClearCachedHighSecurityPassword() {
    CJUXLockGuard guard(&m_settingsLock);
    // Returning early keeps the log line to the calls that really drop a password.
    if (m_cachedPassword.IsEmpty()) return;
    AppLogText(JUX_LOG_DEBUG, u"Clearing cached HS password");
    m_cachedPassword.Release();
}

bool SyncUIApp::hasCachedHighSecurityPassword() {
    CJUXLockGuard guard(&m_settingsLock);
    return !m_cachedPassword.IsEmpty();
}

// Reason 0 tries the cache, then prompts. Reason 1 drops the cache and prompts as a retry. Reason
// 2 only shows a notice and always returns false. On false, `password` is left untouched.
bool SyncUIApp::GetAccountPassword(int32_t reason, TJUXSecureStringA& password) {
    if (reason < 0 || reason > 2) return false;
    if (reason == 0) {
        CJUXLockGuard guard(&m_settingsLock);
        if (!m_cachedPassword.IsEmpty()) {
            password = m_cachedPassword;
            return true;
        }
    }
    if (reason == 1) {
        // The cached one was refused.
        CJUXLockGuard guard(&m_settingsLock);
        m_cachedPassword.Release();
    }
    // The prompt is sent without the lock: the user may take minutes, and the tick clears the cache meanwhile.
    const HWND main = GetMainWindow();
    if (main == nullptr || !IsWindow(main)) return false;
    // The request lives on this stack and is read right after the call, so the message has to be
    // sent and waited for, not posted.
    HighSecurityPasswordRequest request;
    request.noticeOnly = reason == 2 ? 1 : 0;
    request.retry = reason == 1 ? 1 : 0;
    SendAppMessage<kMessageHighSecurityPassword>(main, 0, &request);
    // Leaving here keeps the cache as it was, so a notice or a declined prompt stores nothing.
    if (reason == 2 || request.accepted == 0) return false;
    {
        CJUXLockGuard guard(&m_settingsLock);
        m_cachedPassword = request.password;
    }
    // Copied from the request, not from m_cachedPassword: the lock is free again and another
    // thread may already have cleared the cache.
    password = request.password;
    return true;
}

// ---- Proxy credentials ---------------------------------------------------------------------------------------

void SyncUIApp::AskForProxyCredentials(ProxyCredentialsRequest& request) {
    const HWND main = m_mainWindow.load();
    if (main != nullptr && IsWindow(main)) {
        SendAppMessage<kMessageProxyCredentials>(main, 0, &request);
        return;
    }
    // No main window, or only the first-run window: the popup runs here, over the desktop.
    if (m_seams.proxyCredentialsPopup) m_seams.proxyCredentialsPopup(request);
}

bool SyncUIApp::OnProxyCredentialsNeeded(CJUXINetProxy* /*proxy*/, int /*scheme*/, const char* host, uint16_t port,
                                         TJUXSecureStringA* user, TJUXSecureStringA* password) {
    // 1
    if (m_exiting.load()) return false;
    // 2
    ProxyCredentialsRequest request;
    request.host = TJUXStringA(host != nullptr ? host : "");
    request.port = port;
    bool needsPassword = false;
    TJUXStringW storedUser;
    TJUXSecureStringW storedPassword;
    ReadProxyCredentials(&needsPassword, &storedUser, &storedPassword);
    // 3: stored ones once; if the proxy refuses them the user is asked.
    if (needsPassword && !m_storedProxyCredentialsOffered.exchange(true)) {
        // The exchange lets one call through, even with several threads asking at once; later
        // calls go on to the prompt. Without a stored password the && stops first, so the one
        // offer isn't used up.
        if (user != nullptr) user->AssignWideUtf8(storedUser);
        if (password != nullptr) password->AssignWideUtf8(storedPassword);
        return true;
    }
    // 4
    AskForProxyCredentials(request);
    // 5
    if (request.answered) {
        SettingsRecord record;
        // Starts from the saved record so that SaveSettings() below writes the other settings back
        // unchanged.
        LoadSettings(&record);
        record.needsPassword = request.remember;
        if (request.remember) {
            record.userName = TJUXStringW(request.userName.CStr());
            record.password = request.password;
        } else {
            // Declining to remember also erases credentials saved earlier.
            record.userName = TJUXStringW();
            record.password = TJUXSecureStringW();
        }
        SaveSettings(record);
        // Just the three credential fields are mirrored, leaving the rest of the settings in
        // memory alone. Without this, ApplySettings() would compare against outdated credentials.
        CJUXLockGuard guard(&m_settingsLock);
        m_currentSettings.needsPassword = record.needsPassword;
        m_currentSettings.userName = record.userName;
        m_currentSettings.password = record.password;
    }
    // 6
    if (user != nullptr) user->AssignWideUtf8(request.userName);
    // Taken from the request, not the record: with remember off the record's fields are empty, yet
    // this connection still needs what the user typed.
    if (password != nullptr) password->AssignWideUtf8(request.password);
    return request.answered;
}

// ---- Change notices and share sizes ----------------------------------------------------------------------------

bool SyncUIApp::FindShare(uint64_t shareId, ShareInfo* share) {
    // A set seam replaces the search entirely. When the search below finds nothing, *share is left
    // as it was.
    if (m_seams.findShare) return m_seams.findShare(shareId, share);
    for (const ShareInfo& candidate : ShareRecords()) {
        if (candidate.ShareId != shareId) continue;
        *share = candidate;
        return true;
    }
    return false;
}

void SyncUIApp::OnFilesChanged(const std::vector<FileChangeNotice>& notices) {
    if (notices.empty()) return;
    // 1
    const int32_t notification = ReadNotificationSetting();
    if (notification == 2) return;
    for (const FileChangeNotice& notice : notices) {
        // 2
        if (notice.count == 0) continue;
        if (notice.shareId == 0) {
            AppLogText(JUX_LOG_ERROR, u"NetworkID in tray notification is NULL");
            continue;
        }
        ShareInfo share;
        if (!FindShare(notice.shareId, &share)) continue;
        // With setting 1, a share the user owns and that has no invitation stays quiet; one owned
        // by somebody else is still announced.
        if (notification == 1 && share.IsOwner && !share.HasInvitation) continue;
        if (share.Name.IsEmpty()) {
            AppLog(JUX_LOG_ERROR, u"ShareName in tray notification is empty (id: %llu)",
                   static_cast<unsigned long long>(notice.shareId));
        }
        // 3-4
        if (notice.kind > 2) continue;
        auto record = std::make_unique<TrayNotificationRecord>();
        const TJUXStringW folder = share.GetPath();
        if (notice.count == 1) {
            const TJUXStringW name = ShortNoticeName(notice.fileName);
            switch (notice.kind) {
                case 0:
                    record->title.Format(u"\"%s\" deleted", name.CStr());
                    record->text.Format(u"\"%s\" was deleted from \"%s\" vesku.", name.CStr(), share.Name.CStr());
                    break;
                case 1:
                    record->title.Format(u"\"%s\" updated", name.CStr());
                    record->text.Format(u"\"%s\" was updated in \"%s\" vesku.", name.CStr(), share.Name.CStr());
                    break;
                // Kinds above 2 were skipped earlier, so this branch serves kind 2.
                default:
                    record->title.Format(u"\"%s\" added", name.CStr());
                    record->text.Format(u"\"%s\" was added to \"%s\" vesku.", name.CStr(), share.Name.CStr());
                    break;
            }
            // 5
            TJUXStringW file;
            file.Format(u"%s/%s", folder.CStr(), notice.path.CStr());
            if (notice.kind == 0) {
                const TJUXStringW parent = ParentOf(file);
                // A deleted file can't be opened, so the notice points to its folder. For
                // "docs/a.txt" in share "/home/u/s" that is "/home/u/s/docs", or "/home/u/s/" if
                // docs is gone too.
                record->path = !parent.IsEmpty() && IsFolder(parent) ? parent : WithTrailingSlash(folder);
            } else {
                record->path = file;
                // Set only when path names a file; the folder cases keep the default.
                record->value = 1;
            }
        } else {
            const int count = int(notice.count);
            switch (notice.kind) {
                case 0:
                    record->title.Format(u"%d files deleted", count);
                    record->text.Format(u"%d files were deleted from your veskus.", count);
                    break;
                case 1:
                    record->title.Format(u"%d files updated", count);
                    record->text.Format(u"%d files were updated in your veskus.", count);
                    break;
                default:
                    record->title.Format(u"%d files added", count);
                    record->text.Format(u"%d files were added to your veskus.", count);
                    break;
            }
            // Several files have no single path to show, so the share's folder stands for them
            // all.
            record->path = WithTrailingSlash(folder);
        }
        // 6
        const HWND main = GetMainWindow();
        // Tested again for each notice, because the exit may begin while the loop is running.
        if (m_exiting.load()) continue;
        SendAppMessage<kMessageTrayNotification>(main, 0, std::move(record));
    }
}

void SyncUIApp::OnShareSizesChanged(const std::vector<ShareSizeUpdate>& sizes) {
    // Once the exit began the window may never read its queue again: the record would be lost with it.
    if (!HasMainWindow() || m_exiting.load()) return;
    auto list = std::make_unique<ShareValueList>();
    list->reserve(sizes.size());
    for (const ShareSizeUpdate& size : sizes) list->push_back({size.shareId, size.totalSize});
    // Posted, so the caller doesn't wait for the window. The list must therefore be on the heap,
    // and its ownership goes with the message.
    PostAppMessage<kMessageShareValues>(GetMainWindow(), 0, std::move(list));
}

// ---- The web site -----------------------------------------------------------------------------------------------

void SyncUIApp::OpenWebSite() {
    const TJUXStringW url = ProductWebSiteUrl();
    if (m_seams.openUrl) {
        m_seams.openUrl(url);
        return;
    }
    ShellExecuteW(nullptr, u"open", url.CStr(), nullptr, nullptr, SW_SHOW);
}
