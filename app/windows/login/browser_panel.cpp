/*
 * Shows the login page's browser inside a child window while a worker thread finds out whether the
 * proxy asks for credentials. Creating the window makes the browser, hands the window handles to
 * CProxyPreparation and starts its thread; that thread probes the login service, gets saved or
 * typed credentials after a 407, and reports by posting messages. Heap objects travel in the
 * LPARAM of those messages and belong to the panel once the post succeeds. The two threads share
 * the handles, the flags and the pending navigation under m_lock. Browser callbacks go on to the
 * ILoginBrowserOwner, and new pictures are drawn in WM_PAINT.
 */
#include "app/windows/login/browser_panel.h"

#include <atomic>
#include <cstring>

#include "app/shell/app_settings.h"
#include "app/shell/sync_ui_app.h"
#include "platform/gui/gdi/gdi.h"
#include "platform/gui/gdi/window_paint.h"
#include "platform/process/resource.h"
#include "runtime/log/logger.h"
#include "runtime/net/https_query.h"
#include "runtime/net/proxy/inet_proxy.h"
#include "runtime/net/proxy/proxy_settings.h"

namespace vesku::app {
namespace {

using platform::gui::BrowserProxy;
using platform::gui::BrowserProxyMode;

// Counts every Send of one Run. Against a proxy that answers 407 each time, that is one try
// without credentials and four with the same pair.
constexpr int kProbeAttempts = 5;
constexpr char16_t kPanelClass[] = u"BrowserPanel";

#define PANEL_LOG(...) \
    JUXLogA(JUXMainLogger.load(std::memory_order_acquire), JUX_LOG_INFO, "Quorbel", "Vesku", __VA_ARGS__)

// Shared by all CProxyPreparation objects in the process, so a second login does not retry the
// saved pair silently but asks the user.
std::atomic<bool> g_savedCredentialsTried{false};

// The returned std::string copies the characters before the temporary TJUXStringA dies at the end
// of the statement; keeping the CStr() pointer instead would dangle.
std::string Utf8(const std::u16string& text) {
    return TJUXStringA::ConvertWideUtf8(TJUXStringW(text.c_str(), static_cast<int64_t>(text.size()))).CStr();
}

std::string Narrow(const TJUXStringW& text) { return TJUXStringA::ConvertWideUtf8(text).CStr(); }

// The runtime's query through a proxy object of this attempt; the credentials go to the first challenge
// only, so a proxy that refuses them ends the attempt as 407.
class RuntimeProxyProbe : public IProxyProbe, public IJUXINetProxyClient {
public:
    // The probe owns its copy of the configuration but only borrows the SSL context, which must
    // outlive it.
    RuntimeProxyProbe(ProxyPreparationConfig config, CJUXSSLContext* context)
        : m_config(std::move(config)), m_context(context) {}

    // Builds a fresh proxy object per attempt, with this probe as its client, so a challenge
    // during Execute comes back through OnProxyCredentialsNeeded. The two strings are kept as bare
    // pointers for that callback and must stay alive until Send returns; null means no credentials
    // are offered.
    ProxyProbeAttempt Send(const TJUXSecureStringW* user, const TJUXSecureStringW* password) override {
        CJUXINetProxy proxy(this);
        Configure(&proxy);
        m_user = user;
        m_password = password;
        m_given = false;
        m_refused = false;
        const std::string url = "https://" + m_config.service.text + "/ping.html";
        ProxyProbeAttempt attempt;
        TJUXStringA host;
        uint16_t port = 0;
        // Records which proxy is used for this URL so the prompt can name it. When none is
        // reported, proxyHost stays empty and Run falls back to the configured host and port.
        if (proxy.GetProxyForUrl(&host, &port, url.c_str())) {
            attempt.proxyHost = host.CStr();
            attempt.proxyPort = port;
        }
        CJUXHTTPQuery query(nullptr, nullptr, m_context, &proxy);
        query.GetSettings().timeoutMs = 15000;
        // The runtime's query speaks GET and POST; the ping page is small, and its body is dropped.
        const DWORD status = query.Execute(url.c_str(), nullptr, nullptr, 0, nullptr);
        // A refused challenge counts as 407 whatever Execute returned, because Run recognises the
        // need for credentials by that number alone.
        attempt.status = m_refused ? 407 : status;
        PANEL_LOG("CLS proxy: HttpSendRequest -> %d %d", status != 0 ? 1 : 0, static_cast<int>(query.QueryError()));
        PANEL_LOG("CLS proxy:  HttpQueryInfo -> %d %d", static_cast<int>(attempt.status), 0);
        return attempt;
    }

    // Answers at most one challenge per Send. A second one means the proxy did not accept the
    // pair, and a missing or empty user name means there is nothing to offer; both set m_refused,
    // which Send turns into 407.
    bool OnProxyCredentialsNeeded(CJUXINetProxy*, int, const char*, uint16_t, TJUXSecureStringA* user,
                                  TJUXSecureStringA* password) override {
        if (m_given || m_user == nullptr || m_user->IsEmpty()) {
            m_refused = true;
            return false;
        }
        m_given = true;
        user->AssignWideUtf8(*m_user);
        if (m_password != nullptr) password->AssignWideUtf8(*m_password);
        return true;
    }

private:
    // Mode 0 switches the proxy off, mode 2 uses the configured host and port, and other values
    // apply the system settings. If the system query fails, the proxy object stays as it was
    // constructed.
    void Configure(CJUXINetProxy* proxy) {
        if (m_config.mode == 0) {
            proxy->SetEnabled(false);
        } else if (m_config.mode == 2) {
            proxy->SetManualProxy(-1, m_config.host.c_str(), m_config.port);
        } else {
            JUXSystemProxySettings system;
            DWORD failed = 0;
            if (JUXQuerySystemProxySettings(&system, &failed) == 0) JUXApplySystemProxySettings(proxy, system);
        }
    }

    ProxyPreparationConfig m_config;
    CJUXSSLContext* m_context;
    const TJUXSecureStringW* m_user = nullptr;
    const TJUXSecureStringW* m_password = nullptr;
    bool m_given = false;
    bool m_refused = false;
};

// Run calls these methods on the worker thread, not on the GUI thread, so they must not touch
// window state directly.
class DefaultPreparationHost : public IProxyPreparationHost {
public:
    explicit DefaultPreparationHost(CJUXSSLContext* context) : m_context(context) {}

    ProxyPreparationConfig ReadConfig() override {
        ProxyPreparationConfig config;
        TJUXStringW server;
        int32_t port = 0;
        config.mode = ReadProxyServer(&server, &port);
        config.host = Narrow(server);
        config.port = static_cast<uint16_t>(port);
        ReadProxyCredentials(&config.needsPassword, &config.savedUser, &config.savedPassword);
        ParseLoginServiceBase(Narrow(GetClsBaseUrl()), &config.service);
        return config;
    }
    // The configuration is copied into the probe, so Run can go on using its own copy for the
    // prompt.
    std::unique_ptr<IProxyProbe> MakeProbe(const ProxyPreparationConfig& config) override {
        return std::make_unique<RuntimeProxyProbe>(config, m_context);
    }
    // Without an application object the answer is false, so prompting is still allowed.
    bool IsExiting() override {
        ISyncUIApp* app = GetSyncUIApp();
        return app != nullptr && app->IsExiting();
    }
    HWND PromptWindow(HWND dialog) override {
        // The main window when there is one; on a first run that is the login dialog itself.
        ISyncUIApp* app = GetSyncUIApp();
        HWND main = app != nullptr ? app->GetMainWindow() : nullptr;
        // The dialog is returned as given, even when null; Run then sends no prompt and stops
        // asking.
        return main != nullptr && IsWindow(main) ? main : dialog;
    }
    // Loads the whole record first so that saving changes only the credential fields. An answer
    // without "remember" also erases a pair saved earlier, rather than leaving it for the next
    // start.
    void StoreCredentials(const ProxyCredentialsRequest& answer) override {
        SettingsRecord record;
        LoadSettings(&record);
        record.needsPassword = answer.remember;
        if (answer.remember) {
            record.userName = TJUXStringW(answer.userName.CStr(), answer.userName.GetLength());
            record.password = answer.password;
        } else {
            record.userName = TJUXStringW();
            record.password = TJUXSecureStringW();
        }
        SaveSettings(record);
    }

private:
    CJUXSSLContext* m_context;
};

}  // namespace

// The host keeps the context as a plain pointer and passes it to its probes, so the context must
// outlive both.
std::unique_ptr<IProxyPreparationHost> MakeDefaultProxyPreparationHost(CJUXSSLContext* context) {
    return std::make_unique<DefaultPreparationHost>(context);
}

// Translates the same settings the probe uses into the browser's form. Mode 0 gives a default
// BrowserProxy; mode 2 joins server and port, so "gateway" and 8080 become "gateway:8080";
// anything else is automatic.
BrowserProxy BrowserProxyFromSettings() {
    BrowserProxy proxy;
    TJUXStringW server;
    int32_t port = 0;
    const int32_t mode = ReadProxyServer(&server, &port);
    if (mode == 0) return proxy;
    if (mode == 2) {
        proxy.mode = BrowserProxyMode::kExplicit;
        proxy.server = Narrow(server) + ":" + std::to_string(port);
        return proxy;
    }
    proxy.mode = BrowserProxyMode::kAutomatic;
    JUXSystemProxySettings system;
    DWORD failed = 0;
    // On failure the result is still kAutomatic, just without a script URL or server.
    if (JUXQuerySystemProxySettings(&system, &failed) != 0) return proxy;
    // A configuration script wins over a named proxy when both flags are set; the server and
    // bypass list are then left empty.
    if ((system.flags & kJUXProxyTypeAutoProxyUrl) != 0) {
        proxy.pacUrl = system.configUrl.CStr();
    } else if ((system.flags & kJUXProxyTypeProxy) != 0) {
        proxy.server = system.proxy.CStr();
        proxy.bypassList = system.bypass.CStr();
    }
    return proxy;
}

// ---- CProxyPreparation ----------------------------------------------------------------------------------

CProxyPreparation::~CProxyPreparation() { Join(); }

// RequestNavigation and PostToDialog read the handles under the same lock and skip null ones, so
// after a call with nulls they post nothing. Run copies both handles when it begins, so they have
// to be set before Start.
void CProxyPreparation::SetWindows(HWND panel, HWND dialog) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_panel = panel;
    m_dialog = dialog;
}

void CProxyPreparation::ResetSavedCredentialsTriedForTesting() { g_savedCredentialsTried.store(false); }

// Waits without a time limit. The joinable test makes it harmless before the first Start and when
// called twice, where a bare join() would throw.
bool CProxyPreparation::Join() {
    if (m_thread.joinable()) m_thread.join();
    return true;
}

// The flag goes up when Run begins and stays up after it ends, until the next Start. True
// therefore means the thread has got going, not that it is still working.
bool CProxyPreparation::IsRunningFlagSet() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_running;
}

// The thread keeps the bare host pointer, so the host must live until Join returns.
void CProxyPreparation::Start(IProxyPreparationHost* host) {
    static const bool secretsReady = CJUXLockedHeap::Init();  // credentials live in the locked heap
    (void)secretsReady;
    // An earlier thread has to be finished first: assigning to a std::thread that is still
    // joinable terminates the process.
    Join();
    {
        // Both flags are set before the thread exists, so a navigation requested between here and
        // the first lock in Run is parked rather than posted.
        std::lock_guard<std::mutex> guard(m_lock);
        m_running = false;
        m_started = true;
    }
    try {
        m_thread = std::thread([this, host] { Run(host); });
    } catch (const std::exception&) {
        PANEL_LOG("CLS proxy: Config thread could not be created");
        // With no thread, nobody would send a parked request; clearing m_started makes
        // RequestNavigation post straight to the panel.
        std::lock_guard<std::mutex> guard(m_lock);
        m_started = false;
    }
}

// Has two routes: while the thread is started but not yet running the request is parked in
// m_pending, and Run posts it at its end; otherwise it is posted to the panel at once.
void CProxyPreparation::RequestNavigation(const std::u16string& url, const std::u16string& parameters) {
    auto request = std::make_unique<LoginNavigationRequest>(LoginNavigationRequest{url, parameters});
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_started && !m_running) {
        m_pending = std::move(request);  // a newer request replaces an older one
        return;
    }
    // Ownership passes to the message only when the post succeeds. With no panel or a failed post,
    // the unique_ptr still frees the request.
    if (m_panel != nullptr && PostMessageW(m_panel, kMsgLoginNavigate, 0, reinterpret_cast<LPARAM>(request.get()))) {
        request.release();
    }
}

// Posting under the lock is harmless because PostMessageW does not wait for the receiving thread.
void CProxyPreparation::PostToDialog(UINT message) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_dialog != nullptr) PostMessageW(m_dialog, message, 0, 0);
}

// The worker's whole job: read the configuration, probe until the answer is not 407, then report.
// Credentials are obtained at most once per run, since haveCredentials never goes back to false.
// However the loop ends, a dialog that is still set gets kMsgLoginProxyReady.
void CProxyPreparation::Run(IProxyPreparationHost* host) {
    // Runs before m_running is set, so a test can hold the thread in the phase where navigations
    // are parked.
    if (beforeRunningForTesting) beforeRunningForTesting();
    HWND dialog = nullptr;
    HWND panel = nullptr;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_running = true;
        dialog = m_dialog;
        panel = m_panel;
    }
    ProxyPreparationConfig config = host->ReadConfig();
    if (config.mode == 0) {
        PANEL_LOG("CLS proxy: no");
    } else if (config.mode == 2) {
        PANEL_LOG("CLS proxy: explicit [%s:%d]", config.host.c_str(), static_cast<int>(config.port));
    } else {
        PANEL_LOG("CLS proxy: autodetect");
    }
    PANEL_LOG("CLS proxy: credentials might needed");
    std::unique_ptr<IProxyProbe> probe = host->MakeProbe(config);
    TJUXSecureStringW user;
    TJUXSecureStringW password;
    bool haveCredentials = false;
    // A host that returns no probe skips the loop, and the run goes directly to its closing
    // report.
    for (int attempt = 0; attempt < kProbeAttempts && probe != nullptr; ++attempt) {
        const ProxyProbeAttempt result =
            probe->Send(haveCredentials ? &user : nullptr, haveCredentials ? &password : nullptr);
        // Any other status ends the probing, including failures that have nothing to do with the
        // proxy's credentials.
        if (result.status != 407) break;
        if (haveCredentials) continue;  // every further 407 reuses what we have
        // A 407 without credentials: the saved ones once per process, else the user; nothing while exiting.
        PostToDialog(kMsgLoginProxyPromptBegins);
        bool obtained = false;
        if (!host->IsExiting()) {
            // The order of the conditions matters: exchange(true) is reached only when a saved
            // pair is really there, so a run without one does not use up the single silent try.
            const bool useSaved =
                config.needsPassword && !config.savedUser.IsEmpty() && !g_savedCredentialsTried.exchange(true);
            if (useSaved) {
                user = TJUXSecureStringW(config.savedUser.CStr(), config.savedUser.GetLength());
                password = config.savedPassword;
                obtained = true;
            } else {
                ProxyCredentialsRequest request;
                request.host = TJUXStringA(!result.proxyHost.empty() ? result.proxyHost.c_str() : config.host.c_str());
                request.port = result.proxyHost.empty() ? config.port : result.proxyPort;
                request.remember = config.needsPassword;
                request.userName = TJUXSecureStringW(config.savedUser.CStr(), config.savedUser.GetLength());
                // The saved pair fills the prompt in advance, so a user whose stored password was
                // refused can correct it instead of typing everything again.
                request.password = config.savedPassword;
                // Sent, never shown here: the popup is a window of the GUI thread.
                HWND window = host->PromptWindow(dialog);
                if (window != nullptr) {
                    // SendMessageW returns only after the window has handled the message, so the
                    // request can live on this stack. m_lock is not held here: the GUI thread may
                    // need it in SetWindows or RequestNavigation while this thread waits.
                    SendMessageW(window, kMessageProxyCredentials, 0, reinterpret_cast<LPARAM>(&request));
                }
                if (request.answered) {
                    host->StoreCredentials(request);
                    user = request.userName;
                    password = request.password;
                    obtained = true;
                }
                // Clears the request's copy of the password whether or not the user answered; the
                // accepted one already lives in the local variable.
                request.password.Reset();
            }
        }
        // Sent on each path that sent kMsgLoginProxyPromptBegins, also when exiting or unanswered,
        // so the dialog sees the two as a pair.
        PostToDialog(kMsgLoginProxyPromptEnds);
        if (!obtained) break;
        haveCredentials = true;
        // The browser gets its own copy right away, before the next Send has shown whether the
        // proxy accepts the pair.
        auto forBrowser = std::make_unique<ProxyCredentialsForBrowser>(ProxyCredentialsForBrowser{user, password});
        if (panel != nullptr &&
            PostMessageW(panel, kMsgPanelProxyCredentials, 0, reinterpret_cast<LPARAM>(forBrowser.get()))) {
            forBrowser.release();
        }
    }
    password.Reset();
    std::unique_ptr<LoginNavigationRequest> parked;
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_dialog != nullptr) PostMessageW(m_dialog, kMsgLoginProxyReady, 0, 0);
    // Taken under the lock and after the ready message, so the dialog's notice is posted before
    // the navigation that waited for this run.
    parked = std::move(m_pending);
    if (parked != nullptr && m_panel != nullptr &&
        PostMessageW(m_panel, kMsgLoginNavigate, 0, reinterpret_cast<LPARAM>(parked.get()))) {
        parked.release();
    }
}

// ---- CBrowserPanel --------------------------------------------------------------------------------------

CBrowserPanel::CBrowserPanel(ILoginBrowserOwner* owner, IProxyPreparationHost* preparationHost)
    : m_owner(owner), m_preparationHost(preparationHost) {}

// The order matters. Destroying the window first runs the WM_DESTROY and WM_NCDESTROY handling
// while the browser and owner are still usable, so the owner must outlive the panel. The thread is
// joined next, and the browser object goes last.
CBrowserPanel::~CBrowserPanel() {
    if (m_hWnd != nullptr && IsWindow(m_hWnd)) DestroyWindow(m_hWnd);
    if (!m_preparation.Join()) PANEL_LOG("CLS proxy: Config thread could be not closed.");
    m_browser.reset();
}

HWND CBrowserPanel::Create(HWND parent, const RECT& rect) {
    // The class is registered once per process and the result is remembered, so after a failure
    // later calls also return null.
    static const bool registered = [] {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = &CBrowserPanel::Proc;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = kPanelClass;
        return RegisterClassExW(&wc) != 0;
    }();
    if (!registered) return nullptr;
    // Passing this as the creation parameter is what lets Proc find the object in WM_NCCREATE.
    return CreateWindowExW(WS_EX_CONTROLPARENT, kPanelClass, u"", WS_CHILD | WS_VISIBLE | WS_CLIPCHILDREN, rect.left,
                           rect.top, rect.right - rect.left, rect.bottom - rect.top, parent, nullptr,
                           GetModuleHandleW(nullptr), this);
}

// Connects the window to its object through GWLP_USERDATA. Messages that arrive before WM_NCCREATE
// or after WM_NCDESTROY find no object and get default handling.
LRESULT CBrowserPanel::Proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    auto* self = reinterpret_cast<CBrowserPanel*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (message == WM_NCCREATE) {
        self = static_cast<CBrowserPanel*>(reinterpret_cast<const CREATESTRUCTW*>(lParam)->lpCreateParams);
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
        // Set here because WM_CREATE is handled before CreateWindowExW returns, and that handler
        // already needs m_hWnd.
        self->m_hWnd = window;
    }
    if (self == nullptr) return DefWindowProcW(window, message, wParam, lParam);
    const LRESULT result = self->OnMessage(message, wParam, lParam);
    // Detached only after OnMessage, which passes m_hWnd to DefWindowProcW; clearing it earlier
    // would hand that call a null window.
    if (message == WM_NCDESTROY) {
        SetWindowLongPtrW(window, GWLP_USERDATA, 0);
        self->m_hWnd = nullptr;
    }
    return result;
}

LRESULT CBrowserPanel::OnMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_CREATE: {
            platform::gui::BrowserOptions options;
            options.proxy = BrowserProxyFromSettings();
            options.owner = m_owner->OwnerWindow();
            m_browser = platform::gui::CreateBrowser(this, options);
            // The handles go in before the thread starts because Run takes its copies at the
            // beginning; the browser already exists by then, ready for posted credentials.
            m_preparation.SetWindows(m_hWnd, m_owner->OwnerWindow());
            StartProxyPreparation();
            return 0;
        }
        case WM_SIZE:
        case WM_MOVE:
        case WM_SHOWWINDOW:
        case WM_WINDOWPOSCHANGED:
            Place();
            break;
        case WM_ERASEBKGND:
            // Claims the background is erased, since Paint fills the whole client area itself;
            // erasing here as well would flicker.
            return 1;
        case WM_PAINT: {
            PAINTSTRUCT paint;
            HDC dc = BeginPaint(m_hWnd, &paint);
            RECT client;
            GetClientRect(m_hWnd, &client);
            Paint(dc, client);
            EndPaint(m_hWnd, &paint);
            return 0;
        }
        case kMsgLoginNavigate: {
            // Takes ownership of the posted object first, so it is freed even when there is no
            // browser to navigate.
            std::unique_ptr<LoginNavigationRequest> request(reinterpret_cast<LoginNavigationRequest*>(lParam));
            if (request != nullptr && m_browser != nullptr) {
                std::u16string target = request->url;
                if (!request->parameters.empty()) target += u"?" + request->parameters;
                // The question mark is put in front so that RedactLoginUrl sees the parameters as
                // a query, and substr(1) takes it off again. The redacted text must keep at least
                // one character, as substr(1) throws on an empty string.
                PANEL_LOG("CLS login started at [%s] with [%s]", Utf8(request->url).c_str(),
                          RedactLoginUrl("?" + Utf8(request->parameters)).substr(1).c_str());
                m_browser->Navigate(target);
            }
            return 0;
        }
        case kMsgPanelProxyCredentials: {
            std::unique_ptr<ProxyCredentialsForBrowser> credentials(
                reinterpret_cast<ProxyCredentialsForBrowser*>(lParam));
            if (credentials != nullptr && m_browser != nullptr) {
                // The views point into credentials, which is destroyed when this case ends, so the
                // browser must not hold on to them after the call.
                m_browser->SetProxyCredentials(
                    std::u16string_view(credentials->user.CStr(), credentials->user.GetLength()),
                    std::u16string_view(credentials->password.CStr(), credentials->password.GetLength()));
            }
            return 0;
        }
        // Closes the popup, clears the shared handles, empties the queue and then quits the
        // browser. The handles are cleared before the queue is emptied so that RequestNavigation
        // cannot add to it afterwards.
        case WM_DESTROY: {
            m_owner->ClosePopup();
            // Nothing is posted here from now on; what is queued is freed, not dropped.
            m_preparation.SetWindows(nullptr, nullptr);
            MSG queued;
            while (PeekMessageW(&queued, m_hWnd, kMsgLoginNavigate, kMsgLoginNavigate, PM_REMOVE)) {
                delete reinterpret_cast<LoginNavigationRequest*>(queued.lParam);
            }
            while (PeekMessageW(&queued, m_hWnd, kMsgPanelProxyCredentials, kMsgPanelProxyCredentials, PM_REMOVE)) {
                delete reinterpret_cast<ProxyCredentialsForBrowser*>(queued.lParam);
            }
            // Only asks the browser to quit; the object itself stays until the destructor, so
            // callbacks still find a valid m_browser.
            if (m_browser != nullptr) m_browser->Quit();
            return 0;
        }
        default:
            break;
    }
    return DefWindowProcW(m_hWnd, message, wParam, lParam);
}

void CBrowserPanel::StartProxyPreparation() {
    if (m_preparationHost != nullptr) m_preparation.Start(m_preparationHost);
}

// Goes through the preparation instead of calling Navigate directly, so that a request made too
// early can wait. Without a browser it is dropped.
void CBrowserPanel::RequestNavigation(const std::u16string& url, const std::u16string& parameters) {
    if (m_browser == nullptr) return;
    m_preparation.RequestNavigation(url, parameters);
}

// The browser is placed in screen coordinates. A client rectangle starts at 0,0, so right and
// bottom are its size: an origin of 300,200 with a 640 by 480 client gives 300,200 to 940,680.
// IsWindowVisible also takes hidden parents into account.
void CBrowserPanel::Place() {
    if (m_browser == nullptr || m_hWnd == nullptr) return;
    RECT client;
    GetClientRect(m_hWnd, &client);
    POINT origin{0, 0};
    ClientToScreen(m_hWnd, &origin);
    const RECT screen{origin.x, origin.y, origin.x + client.right, origin.y + client.bottom};
    m_browser->Place(screen, IsWindowVisible(m_hWnd) != FALSE);
}

// White goes down first, so the panel is blank while there is no picture, and any area the picture
// does not cover stays white.
void CBrowserPanel::Paint(HDC dc, const RECT& rect) const {
    HBRUSH white = CreateSolidBrush(RGB(255, 255, 255));
    FillRect(dc, &rect, white);
    DeleteObject(white);
    platform::gui::BrowserPicture picture;
    if (m_browser == nullptr || !m_browser->Picture(&picture) || picture.width <= 0 || picture.height <= 0) return;
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = picture.width;
    // A negative height makes the bitmap top-down, so the first row in memory is the top row of
    // the picture.
    info.bmiHeader.biHeight = -picture.height;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    HBITMAP bitmap = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    if (bitmap == nullptr || bits == nullptr) return;
    const size_t count = static_cast<size_t>(picture.width) * static_cast<size_t>(picture.height);
    // Copies no more than the smaller of the bitmap and the pixel vector, so a short vector is not
    // read past its end.
    std::memcpy(bits, picture.pixels.data(), std::min(count, picture.pixels.size()) * sizeof(uint32_t));
    HDC source = CreateCompatibleDC(dc);
    HGDIOBJ previous = SelectObject(source, bitmap);
    // Constant alpha 255 with no per-pixel format draws the picture opaque, whatever its alpha
    // bytes hold.
    BLENDFUNCTION blend{AC_SRC_OVER, 0, 255, 0};
    // Source and target sizes are equal, so the picture is cropped and never scaled: 800 by 600 in
    // a 640 by 480 panel shows its top left 640 by 480 pixels.
    AlphaBlend(dc, rect.left, rect.top, std::min<int>(picture.width, rect.right - rect.left),
               std::min<int>(picture.height, rect.bottom - rect.top), source, 0, 0,
               std::min<int>(picture.width, rect.right - rect.left),
               std::min<int>(picture.height, rect.bottom - rect.top), blend);
    // The old bitmap goes back first, because GDI does not delete one that is still selected into
    // a device context.
    SelectObject(source, previous);
    DeleteDC(source);
    DeleteObject(bitmap);
}

void CBrowserPanel::OnNavigateBegin() { m_owner->OnDownloadBegin(); }

void CBrowserPanel::OnBeforeNavigate(const platform::gui::BrowserBeforeNavigate& request) {
    const bool take = m_owner->OnBeforeNavigation(Utf8(request.url));
    // The owner's answer is passed on inverted, tied to the request by its id.
    if (m_browser != nullptr) m_browser->AnswerBeforeNavigate(request.id, !take);
}

void CBrowserPanel::OnNavigateError(const platform::gui::BrowserNavigateError& error) {
    m_owner->OnNavigationError();
    PANEL_LOG("CLS navigation error %d at URL [%s]", static_cast<int>(error.status),
              RedactLoginUrl(Utf8(error.url)).c_str());
    const auto status = static_cast<DWORD>(error.status);
    // These three statuses are reported to the owner but do not finish the login. Others do: 404
    // posts kMsgLoginFinish with 404 as its WPARAM. Posting lets this browser callback return
    // before the dialog acts.
    if (status != 200 && status != 301 && status != 302) {
        PostMessageW(m_owner->OwnerWindow(), kMsgLoginFinish, status, 0);
    }
}

// Gathers what is known about the server that delivered the page, so that the owner can judge the
// URL together with its origin.
void CBrowserPanel::OnNavigateComplete(const platform::gui::BrowserNavigateComplete& complete) {
    LoginServedBy served;
    served.mainFrame = true;  // the layer reports main-frame loads only
    served.status = complete.status;
    served.scheme = Utf8(complete.scheme);
    served.host = Utf8(complete.host);
    served.port = static_cast<uint16_t>(complete.port);
    served.verified = !complete.scheme.empty();  // the layer names a server only for a verified connection
    m_owner->OnDownloadComplete(Utf8(complete.url), served);
}

void CBrowserPanel::OnNewTargetClosed(const std::u16string& url) {
    PANEL_LOG("CLS browser: new window closed [%s]", RedactLoginUrl(Utf8(url)).c_str());
}

void CBrowserPanel::OnPageClosedItself() { PANEL_LOG("CLS browser: the page closed itself"); }

void CBrowserPanel::OnPicture() {
    // Only marks the panel for repainting; the picture is fetched in Paint. The null check covers
    // a callback that comes after the window is gone.
    if (m_hWnd != nullptr) InvalidateRect(m_hWnd, nullptr, FALSE);
}

}  // namespace vesku::app
