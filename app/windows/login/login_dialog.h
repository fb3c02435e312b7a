// CCommonLoginServiceDialog: the first run's window. It welcomes the user, signs the computer in through
// the login service's pages in the embedded browser, hands the result to the engine, starts the
// installation and shows a five-step tour while it runs.
//
// Pages: 0 welcome, 1 browser, 2 error, 3 tour and installation, 4 installation failed.
//
// The sign-in's rules (login_url.h) decide which pages may show and which one ends it; the result is
// taken only from a completed page the service served. A result the engine refuses to store ends as a
// failure ("Login failed"), so an installation never starts without a stored registration. The auth code
// lives in a secure string and is wiped once handed on.
//
// GUI thread, plus the login-parameter thread (posts 30019) and the browser's preparation (browser_panel.h).
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "app/windows/login/browser_panel.h"
#include "app/windows/login/image_dialog.h"
#include "app/windows/login/login_url.h"
#include "engine/core/registration_interface.h"

namespace vesku::app {

// What the dialog needs of the application (GUI thread unless said otherwise).
class ILoginServiceHost {
public:
    virtual ~ILoginServiceHost() = default;
    // The engine's registration interface (login-parameter thread; null without an engine).
    virtual IFSRegistration* Registration() = 0;
    // The user's e-mail address taken from the executable's name (empty when unknown).
    virtual TJUXStringW Account() = 0;
    // "CLSBaseURL" or its default; "CLSForceFail" (false when missing).
    virtual TJUXStringW ClsBaseUrl() = 0;
    virtual bool ForceFail(std::string* value) = 0;
    virtual void StartInstallWithAuthCode(const TJUXStringW& email) = 0;
    virtual bool IsInstallRunning() = 0;
    virtual bool IsInstalled() = 0;
    virtual bool HasMainWindow() = 0;
    virtual void SetRelaunchOnExit(bool arm, bool hidden) = 0;
    virtual void RequestExit(bool stopNow) = 0;
    // The dialog's window for the application's "main window or first-run window" (null when it goes).
    virtual void SetFirstRunWindow(HWND window) = 0;
    // The settings dialog, modal over the desktop.
    virtual void RunSettings() = 0;
    // The proxy-credentials popup for request, modal over the desktop; CloseProxyPopup ends an open one.
    virtual void RunProxyPopup(ProxyCredentialsRequest* request) = 0;
    virtual void CloseProxyPopup() = 0;
    virtual void OpenUrl(const TJUXStringW& url) = 0;
    virtual IProxyPreparationHost* PreparationHost() = 0;
};

// Whether a key press must not reach the browser: exactly one of the 14 combinations (modifiers:
// BrowserKeyModifier bits).
bool IsBlockedBrowserKey(UINT virtualKey, unsigned modifiers);
// Whether a key press types a character (it then reaches the page as that character, through WM_CHAR).
bool BrowserKeyTypesText(UINT virtualKey, unsigned modifiers);

// "&useremail=" and the address as UTF-8, ASCII letters and digits kept, every other byte %XX.
std::u16string UserEmailParameter(const TJUXStringW& email);

class CCommonLoginServiceDialog : public CImageDialog,
                                  public IImageButtonEventHandler,
                                  public ILinkTextEventHandler,
                                  public ILoginBrowserOwner {
public:
    static constexpr int kPageWelcome = 0;
    static constexpr int kPageBrowser = 1;
    static constexpr int kPageError = 2;
    static constexpr int kPageTour = 3;
    static constexpr int kPageFinal = 4;

    explicit CCommonLoginServiceDialog(ILoginServiceHost* host);
    ~CCommonLoginServiceDialog() override;

    // IImageButtonEventHandler, ILinkTextEventHandler
    void OnImageButtonClick(CImageButton* button) override;
    void OnLinkClick(CStaticText* link) override;
    // ILoginBrowserOwner
    HWND OwnerWindow() const override { return m_hWnd; }
    void OnDownloadBegin() override;
    bool OnBeforeNavigation(const std::string& url) override;
    void OnDownloadComplete(const std::string& url, const LoginServedBy& servedBy) override;
    void OnNavigationError() override;
    void ClosePopup() override;

    // What the tests and pictures look at and press.
    int CurrentPage() const { return m_pages.Current(); }
    int TourStep() const { return m_tourStep; }
    bool Finished() const { return m_finished; }
    bool Succeeded() const { return m_succeeded; }
    bool NavigationPending() const { return m_navigationPending; }
    CBrowserPanel* Panel() const { return m_panel.get(); }
    const std::u16string& ErrorTitle() const { return m_errorTitle; }
    const std::u16string& ErrorText() const { return m_errorText; }
    CImageButton& GetStarted() { return m_getStarted; }
    CImageButton& Retry() { return m_retry; }
    CImageButton& Ok() { return m_ok; }
    CImageButton& Launch() { return m_launch; }
    CImageButton& Back() { return m_back; }
    CImageButton& Next() { return m_next; }
    CImageButton& SettingsButton() { return m_settings; }
    CImageButton& CloseButton() { return m_close; }
    CImageControl& WelcomeSpinner() { return m_spinner0; }
    CImageControl& BrowserSpinner() { return m_spinner1; }
    CImageControl& TourSpinner() { return m_spinner3; }
    CStaticText& InstallingText() { return m_installing; }
    CStaticText& TermsLink() { return m_termsLink; }
    CStaticText& TourCounter() { return m_counter; }
    HWND Page(int index) const { return m_pages.GetPage(index); }
    // Joins the login-parameter thread (tests).
    void JoinParameterThread();

protected:
    UINT DialogResourceId() const override { return 200; }
    void Layout() override;
    void PreTranslate(MSG* msg) override;
    void PaintHook(HDC dc, const RECT& rect) override;
    bool OnDialogMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) override;

private:
    void OnInitDialog();
    void BuildControls();
    void ShowDialogPage(int index);
    void ShowTourStep(int step);
    void CheckReadiness();
    void Navigate();
    void Finish(DWORD status);
    void SetButtonsEnabled(bool enabled);
    void CheckUrl(const std::string& url, LoginUrlSource source, const LoginServedBy* servedBy);

    ILoginServiceHost* m_host;
    LoginUrlRules m_rules;
    std::string m_forceFail;
    bool m_hasForceFail = false;
    std::u16string m_parameters;
    LoginResultValues m_values;
    bool m_parametersReceived = false;
    bool m_proxyReady = false;
    bool m_started = false;
    bool m_navigationPending = false;
    bool m_finished = false;
    bool m_succeeded = false;
    bool m_pageLoaded = false;
    bool m_popupOpen = false;
    int m_tourStep = 0;
    std::u16string m_errorTitle;
    std::u16string m_errorText;
    std::thread m_parameterThread;

    PageHandler m_pages{this};
    std::unique_ptr<CBrowserPanel> m_panel;
    char16_t m_highSurrogate = 0;  // the first half of a character typed as two WM_CHARs
    CPng m_logo;
    CImageButton m_settings;
    CImageButton m_close;
    CSeparator m_separator;
    // Page 0
    CStaticText m_title0, m_text0;
    CImageControl m_image0, m_spinner0;
    CImageButton m_getStarted;
    CStaticText m_termsText, m_termsLink, m_termsDot;
    // Page 1
    CImageControl m_spinner1;
    // Page 2
    CStaticText m_title2, m_text2;
    CImageButton m_retry;
    // Page 3
    CStaticText m_title3, m_text3;
    CImageControl m_tourImage;
    CImageButton m_back, m_next;
    CStaticText m_counter;
    CSeparator m_tourSeparator;
    CImageControl m_spinner3;
    CStaticText m_installing;
    CImageButton m_launch;
    // Page 4
    CStaticText m_title4, m_text4;
    CImageButton m_ok;
};

// The process-wide counters of the forced failures (tests).
void ResetForceFailCountersForTesting();

}  // namespace vesku::app
