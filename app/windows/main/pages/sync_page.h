// The base of every page of the main window, and what pages ask of the window that hosts them.
//
// Model
// - A page is a layout container shown in the main window's page overlay; the main window shows one page
//   at a time, hides the others and asks the current one before it leaves it (CanLeave).
// - A page's controls are children of the main window; the page finds the window (and through it the
//   skin) by the pointer to the main window's handle member it was built with, so a page made before the
//   window exists sees the handle once it does.
// - Everything a page needs from the main window and the application object goes through ISyncPageHost:
//   the application object sits in a higher library, and tests run pages in a recording stand-in host.
// - Pages are built once with the main window and live as long as it; their windows exist from
//   CreateControls on.
// - GUI thread only.
#pragma once

#include <cstdint>

#include "platform/gui/window/window_types.h"
#include "runtime/text/ref_string.h"
#include "ui/toolkit/layout/aligned_wnd.h"

class COMResultPacket;
struct HTTPSParams;

namespace JUXGDI {
class CSkinData;
}  // namespace JUXGDI

namespace vesku::app {

class ISyncPage;

// The main window's pages, by the index SwitchToPage takes.
enum SyncPageIndex : int {
    kPageWelcome = 0,
    kPageRegister = 1,
    kPageLogin = 2,
    kPageNoInvitation = 3,
    kPageInstallProgress = 4,
    kPageInstallFinished = 5,
    kPageInstallError = 6,
    kPageShareList = 7,
    kPageCount = 8,
};

// What the pages ask of the main window and of the application object. The main window implements it.
class ISyncPageHost {
public:
    // ---- The main window ----
    // Shows the page (the main window's own checks, CanLeave of the current page, size and frame apply).
    virtual void SwitchToPage(int page) = 0;
    // The index of the page shown, -1 before the first switch.
    virtual int CurrentPage() = 0;
    // The page of that index (null outside 0 to 7 or before the pages are made).
    virtual ISyncPage* GetPage(int page) = 0;
    // Enables or disables the header's buttons (close, minimise, settings).
    virtual void EnableHeaderButtons(bool enable) = 0;
    // Closes the main window's message bubbles (before a page acts on a button or a link).
    virtual void CloseMessageBubbles() = 0;
    // Runs the main window's layout pass (after a page showed, hid or resized one of its controls).
    virtual void RunLayout() = 0;

    // ---- The application object ----
    // Whether this run uninstalls ("-u").
    virtual bool IsUninstalling() = 0;
    // Whether this run is the first run (no installed client yet).
    virtual bool IsFirstRun() = 0;
    // The answer of the last invitation check: the address (empty when none was checked) and its flags.
    virtual void GetInvitationState(TJUXStringW* email, bool* newRegistration, bool* valid) = 0;
    // Asks the application to choose the start page (it switches the main window itself).
    virtual void ShowStartPage() = 0;
    // Asks the application to exit.
    virtual void RequestExit() = 0;
    // Opens the service's web site in the default browser.
    virtual void OpenWebSite() = 0;
    // Starts the install flow: log-in (login true) or registration of the account, then this computer.
    virtual void StartInstall(const TJUXStringW& email, const TJUXSecureStringW& password, bool login, bool news) = 0;
    // Hands a web-service request to the call thread (a heap copy is posted; `request` stays the caller's).
    virtual void PostWebCall(const HTTPSParams& request) = 0;

protected:
    ~ISyncPageHost() = default;
};

class ISyncPage : public JUX::CAlignedWndCont {
public:
    // `mainWindow`: the main window's handle member (read whenever the page needs the window).
    ISyncPage(HWND* mainWindow, ISyncPageHost* host);
    ISyncPage(const ISyncPage&) = delete;
    ISyncPage& operator=(const ISyncPage&) = delete;

    // The operations the main window calls, in this order after the container's:
    // Deleting destructor: pages go with the main window.
    ~ISyncPage() override;
    // Creates the page's controls as children of the main window and adds them to this container. The page
    // must already sit in the main window's layout: its controls take their parent window from there.
    virtual void CreateControls() = 0;
    // Closes the popups and panels the page opened.
    virtual void ClosePopups() {}
    // The main window's WM_COMMAND (notification code, identifier, control window); 0 when not used.
    virtual LRESULT OnCommand(UINT code, UINT id, HWND control) = 0;
    // Whether the main window may switch away from this page.
    virtual bool CanLeave() { return true; }
    // The page became the current page.
    virtual void OnActivate() {}
    // An engine call's result (message 30000); the main window keeps and frees the packet.
    virtual void OnEngineResult(COMResultPacket* /*packet*/) {}
    // The main window was hidden.
    virtual void OnMainWindowHidden() {}
    // The main window is closing.
    virtual void OnMainWindowClosing() {}
    // A further hook of the main window, unused by every page so far.
    virtual void OnMainWindowHook() {}
    // The main window moved to (x, y).
    virtual void OnMainWindowMove(int /*x*/, int /*y*/) {}

    // The main window's handle (null before it exists).
    HWND MainWindow() const { return m_mainWindow != nullptr ? *m_mainWindow : nullptr; }
    // The main window's skin (the normal skin when it has none of its own; null without skins).
    JUXGDI::CSkinData* Skin() const;
    ISyncPageHost* Host() const { return m_host; }

private:
    HWND* m_mainWindow;
    ISyncPageHost* m_host;
};

}  // namespace vesku::app
