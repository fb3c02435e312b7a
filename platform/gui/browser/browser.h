// The embedded browser: the system's browser program, run as a child process and driven over its
// remote-debugging protocol, seen by its owner (the login dialog's browser panel) as navigate, answer,
// place and quit plus events by meaning.
//
// Model
// - One IBrowser per owner, made on the owner's GUI thread by CreateBrowser; every call is made on
//   that thread. The child starts on Start or on the first Navigate; a child that died is reported
//   (navigate-error INET_E_RESOURCE_NOT_FOUND) and the next Navigate starts another.
// - Events reach the owner's IBrowserEvents on that same thread, through the windowing layer's
//   posting: any message loop of the thread (a modal one too) delivers them, and never inside a call
//   to the browser. A reader thread inside the layer reads the child's protocol pipe; it owns no state
//   the owner sees.
// - Headless (the windowing layer shows no windows): the page is rendered off screen and the panel
//   paints the last picture (Picture, announced by OnPicture). Under X: the browser shows its own
//   undecorated window, transient for the owner's dialog, kept on the rectangle Place gives and
//   minimised while not visible; ForeignWindow gives it as a foreign window for activation.
// - Proxy and credentials are the owner's: the browser uses the proxy it is given (SetProxy, effective
//   at the next start) and answers a proxy's authentication challenge with the credentials given
//   (SetProxyCredentials), else cancels it; server challenges are always cancelled. Credentials reach
//   no command line and no diagnostic, and their copies are wiped.
// - The page's own chrome is ours to keep small: downloads are refused, targets the layer did not make
//   (a script's window.open, Ctrl+N) close at once, the context menu shows only over editable fields
//   and selections, and the page swallows Backspace, Left, Right, F5, Ctrl+F5, F6, Ctrl+Tab,
//   Ctrl+Shift+Tab, Escape, Ctrl+F, Ctrl+L, Ctrl+N, Ctrl+O and Ctrl+P.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/hresult.h"
#include "platform/gui/window/window_types.h"

// A transport failure of a page load (no answer, connection refused, the browser gone or faulty).
#ifndef INET_E_RESOURCE_NOT_FOUND
#define INET_E_RESOURCE_NOT_FOUND static_cast<HRESULT>(0x800C0005u)
#endif
// The server's certificate did not verify.
#ifndef INET_E_INVALID_CERTIFICATE
#define INET_E_INVALID_CERTIFICATE static_cast<HRESULT>(0x800C0019u)
#endif

namespace vesku::platform::gui {

// The proxy the browser uses (the same one the owner's own probe uses).
enum class BrowserProxyMode {
    kDirect = 0,     // --no-proxy-server
    kAutomatic = 1,  // what the system settings gave: pacUrl, or server with bypassList; neither: direct
    kExplicit = 2,   // server
};

struct BrowserProxy {
    BrowserProxyMode mode = BrowserProxyMode::kDirect;
    std::string server;      // "host:port"
    std::string bypassList;  // the browser's list form ("localhost;*.example.test"), with server only
    std::string pacUrl;      // a configuration script's address (automatic mode)
};

// A document request (the first one of a navigation or one of its redirect hops, of the page or of a
// frame inside it), held until the owner answers it with AnswerBeforeNavigate.
struct BrowserBeforeNavigate {
    uint64_t id = 0;
    std::u16string url;
    bool redirect = false;  // a hop the server's 3xx asked for
    bool mainFrame = true;  // false: a frame inside the page (an iframe's document)
};

// A main-frame load that failed: status is the document's HTTP status (other than 200, 301 and 302),
// 407 (a proxy refused our credentials or we had none), INET_E_INVALID_CERTIFICATE, or
// INET_E_RESOURCE_NOT_FOUND (any other transport failure, the browser gone).
struct BrowserNavigateError {
    std::u16string url;
    HRESULT status = 0;
};

// A main-frame load that finished. `scheme`, `host` and `port` name who served the document over a
// connection the browser verified (https with a valid certificate); they are empty (port 0) when the
// document did not come that way (plain http, data:, about:blank). The browser's own error pages are
// never reported here (they come as navigate-error).
struct BrowserNavigateComplete {
    std::u16string url;
    int status = 0;  // the document's HTTP status; 0 when it had none
    std::u16string scheme;
    std::u16string host;
    int port = 0;
};

// The last picture of the page (headless): 32-bit pixels as a top-down DIB keeps them (0x00RRGGBB).
struct BrowserPicture {
    int width = 0;
    int height = 0;
    std::vector<uint32_t> pixels;
};

// What the owner hears, on its GUI thread.
class IBrowserEvents {
public:
    virtual ~IBrowserEvents() = default;
    // A page load started (the spinner's cue).
    virtual void OnNavigateBegin() {}
    // A document request waits for AnswerBeforeNavigate(id, ...); nothing of it reached the server.
    virtual void OnBeforeNavigate(const BrowserBeforeNavigate& request) = 0;
    virtual void OnNavigateError(const BrowserNavigateError& /*error*/) {}
    virtual void OnNavigateComplete(const BrowserNavigateComplete& /*complete*/) {}
    // A target the layer did not make (window.open, Ctrl+N) was closed at once.
    virtual void OnNewTargetClosed(const std::u16string& /*url*/) {}
    // The page closed itself (window.close()); the layer replaced it with a blank page.
    virtual void OnPageClosedItself() {}
    // Headless: a new picture is ready (Picture); the panel repaints.
    virtual void OnPicture() {}
};

// Key modifiers for ForwardKey.
enum BrowserKeyModifier : unsigned {
    kBrowserKeyAlt = 1,
    kBrowserKeyCtrl = 2,
    kBrowserKeyShift = 8,
};

class IBrowser {
public:
    // Quits a running child (as Quit).
    virtual ~IBrowser() = default;

    // Starts the child unless one runs; bounded. False when the program is missing, fails to start or
    // does not answer in time (the reason goes to the diagnostics sink).
    virtual bool Start() = 0;
    // Loads url in the page, starting a child first when none runs (a failed start is reported as
    // navigate-error INET_E_RESOURCE_NOT_FOUND).
    virtual void Navigate(const std::u16string& url) = 0;
    // Lets the held document request go on (proceed) or cancels it (no byte of it reaches the server).
    // An id that is no longer held is ignored.
    virtual void AnswerBeforeNavigate(uint64_t id, bool proceed) = 0;
    // Asks the browser to close, waits a bounded time, then kills it; the profile folder is removed.
    // The browser can be started again afterwards.
    virtual void Quit() = 0;

    // Effective at the next start.
    virtual void SetProxy(const BrowserProxy& proxy) = 0;
    // The proxy credentials for the next challenges (empty user: none; challenges are cancelled).
    virtual void SetProxyCredentials(std::u16string_view user, std::u16string_view password) = 0;

    // The page's current document address and title ("" before the first load).
    virtual std::u16string LocationUrl() const = 0;
    virtual std::u16string Title() const = 0;

    // The panel's rectangle on the screen and whether its page is visible. Under X the browser window
    // follows it (minimised while not visible); headless the page is rendered at its size.
    virtual void Place(const RECT& screenRect, bool visible) = 0;
    // Headless: the last picture; false when there is none yet.
    virtual bool Picture(BrowserPicture* picture) const = 0;
    // Gives a key press (a virtual-key code and BrowserKeyModifier bits) to the page, as if typed into
    // it; false when no page runs.
    virtual bool ForwardKey(UINT virtualKey, unsigned modifiers) = 0;
    // Gives typed characters (what a key press typed, whatever the keyboard's layout) to the page, as if
    // typed into it; false when no page runs.
    virtual bool ForwardText(std::u16string_view text) = 0;
    // Under X: the browser's window as a foreign window of ours (null headless or before it is found).
    virtual HWND ForeignWindow() const = 0;
};

struct BrowserOptions {
    BrowserProxy proxy;
    // The dialog the browser belongs to (under X its window is transient for this one).
    HWND owner = nullptr;
};

// A browser for events (not owned; it must outlive the browser). On the owner's GUI thread.
std::unique_ptr<IBrowser> CreateBrowser(IBrowserEvents* events, const BrowserOptions& options);

// Whether the browser program is found on PATH and answers a version query (bounded: a few seconds).
// Serves the first-run choice between the login dialog and the setup pages. Blocking; any thread.
bool IsBrowserAvailable();

// The seam for tests: while a factory is installed, CreateBrowser and IsBrowserAvailable use it.
struct BrowserFactory {
    std::function<std::unique_ptr<IBrowser>(IBrowserEvents* events, const BrowserOptions& options)> create;
    std::function<bool()> available;
};
// Installs factory (empty functions: the real browser) and returns the previous one. Only while no
// browser is made (a test's set-up and tear-down).
BrowserFactory SetBrowserFactory(BrowserFactory factory);

}  // namespace vesku::platform::gui
