// The login dialog's browser area (CBrowserPanel) and the preparation of the browser's connection.
//
// Panel: a child window ("BrowserPanel") that owns the embedded browser (platform/gui/browser), keeps
// it on the panel's screen rectangle, paints its picture when there is no display of its own, and turns
// the browser's events into the dialog's checks: a document request is answered (cancelled when the
// dialog takes its address), a failed load posts 30018 with its status, a finished load is checked.
//
// Preparation: a worker thread probes the login service through the runtime's HTTPS query with the
// application's proxy settings (the browser is given the same proxy), and asks for a proxy's
// credentials when it answers 407: saved ones once per process, else the user. The question always goes
// to a window on the GUI thread (30006): the main window when it exists, else the login dialog, which
// shows the popup over the desktop; no window or skin object is touched by the worker. Credentials the
// user gives are handed to the browser. Whatever happens, the dialog receives 30022 at the end, and a
// navigation request parked while the thread had not started is posted then.
//
// State shared by the GUI thread and the worker (the windows, the running flag, the parked request)
// lives under one lock; taking, parking and clearing the request never interleave.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "app/shell/app_messages.h"
#include "app/windows/login/login_url.h"
#include "platform/gui/browser/browser.h"
#include "platform/gui/window/window.h"
#include "runtime/text/ref_string.h"

class CJUXSSLContext;

namespace vesku::app {

// The login flow's messages.
inline constexpr UINT kMsgLoginNavigate = 30016;       // lParam: a heap LoginNavigationRequest (receiver frees)
inline constexpr UINT kMsgLoginCreateBrowser = 30017;  // the dialog to itself: make the browser panel
inline constexpr UINT kMsgLoginFinish = 30018;         // wParam: a navigation status, or 0 for a taken address
inline constexpr UINT kMsgLoginParameters = 30019;     // lParam: a heap LoginParameterRecord (receiver frees)
inline constexpr UINT kMsgLoginProxyPromptBegins = 30020;
inline constexpr UINT kMsgLoginProxyPromptEnds = 30021;
inline constexpr UINT kMsgLoginProxyReady = 30022;
// The preparation to the panel: credentials for the browser (lParam a heap ProxyCredentialsForBrowser).
inline constexpr UINT kMsgPanelProxyCredentials = WM_USER + 161;

struct ProxyCredentialsForBrowser {
    TJUXSecureStringW user;
    TJUXSecureStringW password;
};

using LoginNavigationRequest = UrlRequestRecord;

// What the panel asks of its dialog (GUI thread).
class ILoginBrowserOwner {
public:
    virtual ~ILoginBrowserOwner() = default;
    virtual HWND OwnerWindow() const = 0;
    virtual void OnDownloadBegin() = 0;
    // A document request: true when the dialog takes the address (the request is then cancelled).
    virtual bool OnBeforeNavigation(const std::string& url) = 0;
    virtual void OnDownloadComplete(const std::string& url, const LoginServedBy& servedBy) = 0;
    virtual void OnNavigationError() = 0;
    // The panel goes: an open proxy-credentials popup is closed.
    virtual void ClosePopup() = 0;
};

// ---- The preparation -----------------------------------------------------------------------------------

struct ProxyProbeAttempt {
    DWORD status = 0;       // the answer's status; 407 when a proxy wanted credentials we could not give
    std::string proxyHost;  // the proxy that asked (empty when none)
    uint16_t proxyPort = 0;
};

// One request to the login service; the credentials are given to a proxy that asks (null: none).
class IProxyProbe {
public:
    virtual ~IProxyProbe() = default;
    virtual ProxyProbeAttempt Send(const TJUXSecureStringW* user, const TJUXSecureStringW* password) = 0;
};

struct ProxyPreparationConfig {
    int32_t mode = 1;  // 0 none, 1 automatic, 2 explicit
    std::string host;  // explicit proxy
    uint16_t port = 0;
    bool needsPassword = false;  // "ProxyNeedsPassword" is 1
    TJUXStringW savedUser;
    TJUXSecureStringW savedPassword;
    LoginServiceBase service;
};

// What the preparation needs of the application; the default one reads the settings, sends 30006 and
// stores the answer.
class IProxyPreparationHost {
public:
    virtual ~IProxyPreparationHost() = default;
    virtual ProxyPreparationConfig ReadConfig() = 0;
    virtual std::unique_ptr<IProxyProbe> MakeProbe(const ProxyPreparationConfig& config) = 0;
    virtual bool IsExiting() = 0;
    // The window that shows the credentials popup (the main window when it exists, else `dialog`).
    virtual HWND PromptWindow(HWND dialog) = 0;
    // Stores the user's answer ("ProxyUserName", "ProxyPassword", "ProxyNeedsPassword").
    virtual void StoreCredentials(const ProxyCredentialsRequest& answer) = 0;
};

// The application's own host: settings, the runtime's query (context: the TLS trust, null the process's),
// the application object's windows and exit flag.
std::unique_ptr<IProxyPreparationHost> MakeDefaultProxyPreparationHost(CJUXSSLContext* context = nullptr);

// The preparation for one panel; the thread runs Run().
class CProxyPreparation {
public:
    // Where the answers go and where a parked navigation is delivered.
    void SetWindows(HWND panel, HWND dialog);
    // Waits for a previous thread, clears the running flag and starts a new thread. Credentials the thread
    // obtains reach the panel as kMsgPanelProxyCredentials.
    void Start(IProxyPreparationHost* host);
    // Waits for the thread (true when none runs afterwards).
    bool Join();
    ~CProxyPreparation();

    // Parks the request while a thread was started but does not run yet; otherwise posts it (30016).
    void RequestNavigation(const std::u16string& url, const std::u16string& parameters);
    bool IsRunningFlagSet() const;
    // Tests: runs on the thread before it sets its running flag.
    std::function<void()> beforeRunningForTesting;
    // The number of saved-credential uses this process (they are offered once).
    static void ResetSavedCredentialsTriedForTesting();

private:
    void Run(IProxyPreparationHost* host);
    void PostToDialog(UINT message);

    mutable std::mutex m_lock;  // everything below
    HWND m_panel = nullptr;
    HWND m_dialog = nullptr;
    bool m_running = false;
    bool m_started = false;
    std::unique_ptr<LoginNavigationRequest> m_pending;
    std::thread m_thread;
};

// ---- The panel -----------------------------------------------------------------------------------------

class CBrowserPanel : public platform::gui::IBrowserEvents {
public:
    CBrowserPanel(ILoginBrowserOwner* owner, IProxyPreparationHost* preparationHost);
    ~CBrowserPanel() override;
    CBrowserPanel(const CBrowserPanel&) = delete;
    CBrowserPanel& operator=(const CBrowserPanel&) = delete;

    HWND Create(HWND parent, const RECT& rect);
    HWND Hwnd() const { return m_hWnd; }
    platform::gui::IBrowser* Browser() const { return m_browser.get(); }
    CProxyPreparation& Preparation() { return m_preparation; }

    // Navigates to url + "?" + parameters (parked while the preparation has not started).
    void RequestNavigation(const std::u16string& url, const std::u16string& parameters);
    void StartProxyPreparation();
    // The browser follows the panel's screen rectangle and visibility.
    void Place();
    void Paint(HDC dc, const RECT& rect) const;

    // IBrowserEvents
    void OnNavigateBegin() override;
    void OnBeforeNavigate(const platform::gui::BrowserBeforeNavigate& request) override;
    void OnNavigateError(const platform::gui::BrowserNavigateError& error) override;
    void OnNavigateComplete(const platform::gui::BrowserNavigateComplete& complete) override;
    void OnNewTargetClosed(const std::u16string& url) override;
    void OnPageClosedItself() override;
    void OnPicture() override;

private:
    static LRESULT Proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    LRESULT OnMessage(UINT message, WPARAM wParam, LPARAM lParam);

    ILoginBrowserOwner* m_owner;
    IProxyPreparationHost* m_preparationHost;
    HWND m_hWnd = nullptr;
    std::unique_ptr<platform::gui::IBrowser> m_browser;
    CProxyPreparation m_preparation;
};

// The browser's proxy from the application's settings (mode 1: the system's).
platform::gui::BrowserProxy BrowserProxyFromSettings();

}  // namespace vesku::app
