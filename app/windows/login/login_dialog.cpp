/*
 * Drives a sign-in dialog as a small state machine on the GUI thread. Two answers arrive as window
 * messages in either order, the login parameters from a worker thread and the news that the proxy
 * is ready. CheckReadiness weighs them against the page showing and the user's click, then calls
 * Navigate or leaves the navigation pending. The browser panel reports URLs back, ProcessLoginUrl
 * judges them and fills m_values, and a posted kMsgLoginFinish brings Finish, which starts the
 * installation with the tour or shows the error page. Retry, or a new proxy preparation, starts
 * another attempt by clearing m_finished.
 */
#include "app/windows/login/login_dialog.h"

#include <cstdio>

#include "app/shell/app_messages.h"
#include "app/shell/app_settings.h"
#include "platform/gui/controls/dialog.h"
#include "platform/gui/gdi/gdi.h"
#include "platform/gui/gdi/window_paint.h"
#include "platform/gui/shell/session_end.h"
#include "platform/gui/window/input.h"
#include "runtime/log/logger.h"
#include "runtime/text/messages.h"

namespace vesku::app {
namespace {

using platform::gui::kBrowserKeyAlt;
using platform::gui::kBrowserKeyCtrl;
using platform::gui::kBrowserKeyShift;

#define LOGIN_LOG(...) \
    JUXLogA(JUXMainLogger.load(std::memory_order_acquire), JUX_LOG_INFO, "Quorbel", "Vesku", __VA_ARGS__)

constexpr COLORREF kTitleColour = RGB(60, 60, 60);
constexpr COLORREF kTitleHover = RGB(128, 128, 128);
constexpr COLORREF kGreen = RGB(136, 188, 0);
constexpr COLORREF kGreenHover = RGB(120, 160, 0);
constexpr UINT kPngSettings = 60;
constexpr UINT kPngClose = 62;
constexpr UINT kPngWelcome = 93;
constexpr UINT kPngTourFirst = 94;
constexpr UINT kPngLogo = 99;
constexpr UINT kPngSpinnerFirst = 80;
// The tour's pictures take the resource ids 94 to 98, directly below the logo's 99, so a sixth
// step would load the logo as its picture. ShowTourStep's two message tables are sized by this
// constant too.
constexpr int kTourSteps = 5;
constexpr DWORD kStatusInvalidCertificate = 0x800C0019u;
constexpr DWORD kStatusResourceNotFound = 0x800C0005u;

// These counters belong to the process, not to a dialog, so a second dialog goes on where the
// first stopped. Navigate takes the value before the increment: the first forced ticket is d67821,
// the next d67822.
std::atomic<int> g_errorTicket{67821};
std::atomic<int> g_errorId{1};

// Copies the text into a standard string, so the result does not depend on the lifetime of the
// loaded string.
std::u16string Message(uint32_t number) {
    const TJUXStringW text = JUXLoadMessage(number);
    return std::u16string(text.CStr(), static_cast<size_t>(text.GetLength()));
}

std::u16string Wide(const std::string& utf8) {
    const TJUXStringW text = TJUXStringW::FromUtf8(utf8.c_str(), static_cast<int64_t>(utf8.size()));
    return std::u16string(text.CStr(), static_cast<size_t>(text.GetLength()));
}

// The conversion's temporary lives until the returned string has been built from it. The copy ends
// at the first zero character.
std::string Narrow(const TJUXStringW& text) { return TJUXStringA::ConvertWideUtf8(text).CStr(); }

void MakeTitle(CStaticText* text, HWND parent, const std::u16string& content, bool bold = true) {
    text->SetFont(16, bold ? FW_BOLD : FW_NORMAL);
    text->SetColours(kTitleColour, kTitleHover, RGB(100, 100, 100));
    text->Create(parent, content);
}

// The id is handed to the control, but OnImageButtonClick tells buttons apart by their address, so
// a new button needs a branch there.
void MakeTextButton(CImageButton* button, HWND parent, UINT id, const std::u16string& text, int width, int height) {
    button->LoadTextButtonImages();
    button->LoadDisabledImages();
    button->SetFont(16, FW_BOLD);
    button->SetColours(kGreen, kGreenHover, RGB(179, 179, 179));
    button->Create(parent, id, text, width, height);
}

// Loads twelve frames, ids 80 to 91, and leaves the spinner hidden until there is something to
// wait for.
void MakeSpinner(CImageControl* spinner, HWND parent) {
    for (UINT id = kPngSpinnerFirst; id < kPngSpinnerFirst + 12; ++id) spinner->AddFrame(id);
    spinner->Create(parent);
    spinner->Show(false);
}

// Horizontally centred in width at top y.
void CentreAt(CCustomControl& control, int width, int y) { control.SetPosition((width - control.GetWidth()) / 2, y); }

// The parameter thread: the engine's registration query, plus the e-mail when the application knows it.
void ParameterThread(HWND dialog, IFSRegistration* registration, TJUXStringW account) {
    // Runs off the GUI thread and touches nothing of the dialog but its window handle. A record is
    // posted on every path, and ready is set only after the engine has delivered its query, so the
    // dialog also hears of a failure.
    auto record = std::make_unique<LoginParameterRecord>();
    if (registration != nullptr && registration->InitRegistration() == 0) {
        TJUXStringA query;
        if (registration->RegisterHostWithForm(query)) {
            record->parameters = Wide(query.CStr());
            // The e-mail part begins with "&", so it has to follow the engine's query and cannot
            // stand first.
            if (!account.IsEmpty()) record->parameters += UserEmailParameter(account);
            record->ready = true;
        }
    }
    PostAppMessage<kMessageLoginParameters>(dialog, 0, std::move(record));
}

}  // namespace

void ResetForceFailCountersForTesting() {
    g_errorTicket.store(67821);
    g_errorId.store(1);
}

// Both the key and the full set of modifiers must match. Ctrl+F is blocked, for example, while
// Ctrl+Shift+F is not, because its modifiers differ from the entry's.
bool IsBlockedBrowserKey(UINT key, unsigned modifiers) {
    struct Combination {
        UINT key;
        unsigned modifiers;
    };
    static constexpr Combination kBlocked[] = {
        {VK_BACK, 0},
        {VK_LEFT, 0},
        {VK_RIGHT, 0},
        {0x74 /* F5 */, 0},
        {0x74, kBrowserKeyCtrl},
        {0x75 /* F6 */, 0},
        {VK_TAB, kBrowserKeyCtrl},
        {VK_TAB, kBrowserKeyCtrl | kBrowserKeyShift},
        {VK_ESCAPE, 0},
        {'F', kBrowserKeyCtrl},
        {'L', kBrowserKeyCtrl},
        {'N', kBrowserKeyCtrl},
        {'O', kBrowserKeyCtrl},
        {'P', kBrowserKeyCtrl},
    };
    for (const Combination& c : kBlocked) {
        if (c.key == key && c.modifiers == modifiers) return true;
    }
    return false;
}

std::u16string UserEmailParameter(const TJUXStringW& email) {
    const std::string utf8 = Narrow(email);
    std::u16string out = u"&useremail=";
    static const char kHex[] = "0123456789ABCDEF";
    // The bytes must be unsigned: as a negative char, a byte from 0x80 up would give a negative
    // index into kHex.
    for (unsigned char c : utf8) {
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (keep) {
            out.push_back(static_cast<char16_t>(c));
        } else {
            out.push_back(u'%');
            out.push_back(static_cast<char16_t>(kHex[c >> 4]));
            out.push_back(static_cast<char16_t>(kHex[c & 15]));
        }
    }
    return out;
}

// The host must not be null and must outlive the dialog, since it is asked here and again when the
// window is destroyed. No window exists yet; the controls are created in BuildControls.
CCommonLoginServiceDialog::CCommonLoginServiceDialog(ILoginServiceHost* host)
    : m_host(host),
      m_settings(this, kPngSettings, kPngSettings + 1),
      m_close(this, kPngClose, kPngClose + 1),
      m_getStarted(this),
      m_retry(this),
      m_back(this),
      m_next(this),
      m_launch(this),
      m_ok(this) {
    m_logo.LoadResourceImage(kPngLogo);
    ParseLoginServiceBase(Narrow(m_host->ClsBaseUrl()), &m_rules.base);
    m_hasForceFail = m_host->ForceFail(&m_forceFail);
    if (m_forceFail.size() > 500) m_forceFail.resize(500);
    // Navigate sends the forced failures to kLoginDevelopmentHost, so the URL rules are told of
    // it. The setting's presence is enough, even when its value is neither "1" nor "2".
    m_rules.allowDevelopmentHost = m_hasForceFail;
}

// The order matters. The thread is joined first because it uses the window handle and the engine's
// registration. The window is destroyed here rather than in a base destructor, so that WM_DESTROY
// still reaches this class while its members are alive.
CCommonLoginServiceDialog::~CCommonLoginServiceDialog() {
    JoinParameterThread();
    Destroy();
    m_panel.reset();
    m_values.Clear();
}

// May be called repeatedly, as WM_DESTROY and the destructor both do. It blocks the GUI thread
// until the engine's query has ended.
void CCommonLoginServiceDialog::JoinParameterThread() {
    if (m_parameterThread.joinable()) m_parameterThread.join();
}

// Returning true means the message is dealt with and *result is its answer; false leaves it to the
// caller's further handling.
bool CCommonLoginServiceDialog::OnDialogMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) {
    *result = 0;
    switch (message) {
        case WM_INITDIALOG:
            OnInitDialog();
            *result = FALSE;  // the focus was set
            return true;
        case WM_DESTROY: {
            // The parameter record may still be queued: it is ours to free, not the queue's to drop.
            JoinParameterThread();
            // With the thread joined no further record can be posted, so this loop cannot miss a
            // late one. The filter takes this one message and leaves the others queued.
            MSG queued;
            while (PeekMessageW(&queued, m_hWnd, kMsgLoginParameters, kMsgLoginParameters, PM_REMOVE)) {
                FreeAppMessagePayload(queued.message, queued.lParam);
            }
            // A first run that installed ends with the installed program starting with its main window.
            if (m_host->IsInstalled() && m_host->HasMainWindow()) {
                // The relaunch is armed before the exit is requested, so the exit already finds it
                // set.
                m_host->SetRelaunchOnExit(true, false);
                m_host->RequestExit(false);
            }
            // The host forgets the window before the last drain, so records meant for the main
            // window stop being addressed here first.
            m_host->SetFirstRunWindow(nullptr);
            // Records posted to it as the main window and still queued go with the window.
            DrainAppMessages(m_hWnd);
            return true;
        }
        case WM_CLOSE:
            EndDialog(-1);
            return true;
        case WM_ENDSESSION:
            // A logout (SIGTERM) ends the first run as it ends the main window: the application stops and exits,
            // an installation that runs or not.
            if (wParam != 0) {
                // A zero wParam means that the session does not end after all, and the dialog then
                // stays open.
                m_host->RequestExit(true);
                EndDialog(-1);
            }
            return true;
        case WM_MOVE:
            // The browser's window is no child of ours: a move of the dialog reaches it only through us.
            if (m_panel != nullptr) m_panel->Place();
            // Not claimed as handled, so the usual processing of the move still takes place.
            return false;
        case kMsgLoginCreateBrowser: {
            HWND page = m_pages.GetPage(kPageBrowser);
            RECT pageRect{};
            GetClientRect(page, &pageRect);
            m_panel = std::make_unique<CBrowserPanel>(this, m_host->PreparationHost());
            // Layout repeats this rectangle as a position and size. On a page of 400 by 300 it
            // spans 15 to 385 and 10 to 280, which is Layout's width of 370 and height of 270.
            // Change both together.
            m_panel->Create(page, RECT{15, 10, pageRect.right - 15, pageRect.bottom - 20});
            Layout();
            return true;
        }
        case kMsgLoginParameters: {
            const auto record = TakeAppPayload<kMessageLoginParameters>(lParam);
            // Says that the thread has answered, not that the answer is usable. After a failed
            // record m_parameters keeps its initial empty value.
            m_parametersReceived = true;
            // Kept even when the panel is not made yet: the check runs again when the proxy is ready.
            if (record == nullptr || !record->ready) return true;
            m_parameters = record->parameters;
            if (m_panel != nullptr) CheckReadiness();
            return true;
        }
        case kMsgLoginProxyReady:
            // This can arrive more than once, because closing the settings clears the flag and
            // starts the preparation again.
            m_proxyReady = true;
            if (m_panel != nullptr) CheckReadiness();
            return true;
        case kMsgLoginProxyPromptBegins:
            m_settings.Show(false);
            SetButtonsEnabled(false);
            return true;
        case kMsgLoginProxyPromptEnds:
            // Applies ShowDialogPage's rule again instead of simply showing the button, since it
            // has to stay hidden on the browser and tour pages.
            m_settings.Show(CurrentPage() != kPageBrowser && CurrentPage() != kPageTour);
            SetButtonsEnabled(true);
            return true;
        case kMessageProxyCredentials: {
            // The request is only borrowed and is not freed here. The popup runs modally inside
            // this call, with m_popupOpen telling ClosePopup that there is something to close.
            // Setting the event comes last, because whoever waits on it may go on with the request
            // from then on.
            auto* request = reinterpret_cast<ProxyCredentialsRequest*>(lParam);
            if (request != nullptr) {
                m_popupOpen = true;
                m_host->RunProxyPopup(request);
                m_popupOpen = false;
                request->answeredEvent.Set();
            }
            return true;
        }
        case kMsgLoginFinish:
            Finish(static_cast<DWORD>(wParam));
            return true;
        case 30028:  // the installation failed
            m_spinner3.Stop();
            m_errorTitle = Message(174);
            m_title4.SetText(m_errorTitle);
            m_text4.SetText(u"");
            // Layout measured this title while it was empty, so it needs a new size for its text.
            m_title4.AutoSize();
            ShowDialogPage(kPageFinal);
            return true;
        case 30032:  // the installation finished
            // The launch button takes the place of the spinner and its text: Layout puts them in
            // the same row at the bottom of the page.
            m_spinner3.Stop();
            m_installing.Show(false);
            m_launch.Show(true);
            return true;
        default:
            // This window stands in as the main window while there is none, so records meant for that one
            // (the shares' sizes, notices) reach it too: what it has no use for is freed, not lost.
            if (FreeAppMessagePayload(message, lParam)) {
                *result = 0;
                return true;
            }
            return false;
    }
}

// The pages must exist before BuildControls asks for their handles, and the controls before Layout
// measures them. The thread starts early and works alongside; its record comes through the message
// queue, not by a direct call.
void CCommonLoginServiceDialog::OnInitDialog() {
    m_host->SetFirstRunWindow(m_hWnd);
    m_parameterThread = std::thread(ParameterThread, m_hWnd, m_host->Registration(), m_host->Account());
    m_pages.SetParent(m_hWnd);
    RECT client{};
    GetClientRect(m_hWnd, &client);
    // Creates the pages in the order of the kPage constants, which are their indexes. Layout does
    // nothing while there are fewer than five.
    for (int i = 0; i < 5; ++i) m_pages.AddPage(client.right - 2, client.bottom - 100);
    BuildControls();
    Layout();
    ShowDialogPage(kPageWelcome);
    // The browser panel is made from a posted message, after this method has returned. Until then
    // m_panel is null, which is why so many methods test it.
    PostMessageW(m_hWnd, kMsgLoginCreateBrowser, 0, 0);
    SetFocus(m_getStarted.Hwnd());
}

// Controls whose parent is a page come and go with that page. The settings and close buttons and
// the upper separator belong to the dialog itself and stay across page changes unless hidden
// explicitly.
void CCommonLoginServiceDialog::BuildControls() {
    RECT client{};
    GetClientRect(m_hWnd, &client);
    m_settings.Create(m_hWnd, 1);
    m_close.Create(m_hWnd, 2);
    m_separator.Create(m_hWnd, client.right - 40, 1);

    HWND p0 = m_pages.GetPage(kPageWelcome);
    MakeTitle(&m_title0, p0, Message(35));
    MakeTitle(&m_text0, p0, Message(123), false);
    m_image0.AddFrame(kPngWelcome);
    m_image0.Create(p0);
    MakeSpinner(&m_spinner0, p0);
    MakeTextButton(&m_getStarted, p0, 10, Message(158), 110, 30);
    // The terms line consists of three controls so that only the middle one is a link. Layout sets
    // them side by side as one centred line.
    m_termsText.SetFont(14, FW_NORMAL);
    m_termsText.SetColours(kTitleColour, kTitleHover, RGB(100, 100, 100));
    m_termsText.Create(p0, Message(51));
    m_termsLink.SetFont(14, FW_NORMAL);
    m_termsLink.SetColours(kGreen, kGreenHover, RGB(100, 100, 100));
    m_termsLink.SetLink(this);
    m_termsLink.Create(p0, Message(178), 11, true);
    m_termsDot.SetFont(14, FW_NORMAL);
    m_termsDot.SetColours(kTitleColour, kTitleHover, RGB(100, 100, 100));
    m_termsDot.Create(p0, u".");

    HWND p1 = m_pages.GetPage(kPageBrowser);
    MakeSpinner(&m_spinner1, p1);

    HWND p2 = m_pages.GetPage(kPageError);
    // Created empty, because Finish chooses the title and text for each failure.
    MakeTitle(&m_title2, p2, u"");
    MakeTitle(&m_text2, p2, u"", false);
    MakeTextButton(&m_retry, p2, 20, Message(138), 100, 30);

    HWND p3 = m_pages.GetPage(kPageTour);
    MakeTitle(&m_title3, p3, u"");
    MakeTitle(&m_text3, p3, u"", false);
    for (UINT i = 0; i < kTourSteps; ++i) m_tourImage.AddFrame(kPngTourFirst + i);
    m_tourImage.Create(p3);
    MakeTextButton(&m_back, p3, 30, Message(82), 60, 30);
    MakeTextButton(&m_next, p3, 31, Message(280), 60, 30);
    m_counter.SetFont(15, FW_BOLD);
    m_counter.SetColours(RGB(128, 128, 128), RGB(128, 128, 128), RGB(128, 128, 128));
    m_counter.Create(p3, u"");
    RECT pageRect{};
    GetClientRect(p3, &pageRect);
    m_tourSeparator.Create(p3, pageRect.right - 40, 1);
    MakeSpinner(&m_spinner3, p3);
    m_installing.SetFont(16, FW_BOLD);
    m_installing.SetColours(RGB(198, 198, 198), RGB(198, 198, 198), RGB(198, 198, 198));
    m_installing.Create(p3, Message(80));
    m_installing.Show(false);
    MakeTextButton(&m_launch, p3, 32, Message(70), 83, 30);
    m_launch.Show(false);

    HWND p4 = m_pages.GetPage(kPageFinal);
    MakeTitle(&m_title4, p4, u"");
    MakeTitle(&m_text4, p4, u"", false);
    MakeTextButton(&m_ok, p4, 40, Message(209), 100, 30);
    // Fills the tour's empty title, text and counter, so the page is complete before it is first
    // shown.
    ShowTourStep(0);
}

// Measures and places everything anew from the current sizes, so it can be called after any change
// of text. The guard covers calls before the window and its pages exist.
void CCommonLoginServiceDialog::Layout() {
    if (m_hWnd == nullptr || m_pages.Count() < 5) return;
    RECT client{};
    GetClientRect(m_hWnd, &client);
    const int w = client.right;
    // The 17 is the close button's margin of 12 plus a gap of 5. At a width of 600 with both
    // buttons 20 wide, settings covers 543 to 563 and close begins at 568.
    m_settings.SetPosition(w - m_close.GetWidth() - m_settings.GetWidth() - 17, 12);
    m_close.SetPosition(w - m_close.GetWidth() - 12, 12);
    m_separator.SetPosition(20, 85);
    RECT pageRect{};
    // Page 0 stands for all pages, since OnInitDialog gave them the same size.
    GetClientRect(m_pages.GetPage(0), &pageRect);
    const int pw = pageRect.right;
    const int ph = pageRect.bottom;
    // Leaves 19 on either side, matching the x of the titles and texts.
    const int wrap = pw - 38;
    for (CStaticText* text : {&m_text0, &m_text2, &m_text3, &m_text4}) {
        // The wrap width has to be set before AutoSize, which measures the text with it.
        text->SetWordWrap(true, wrap);
        text->AutoSize();
    }
    for (CStaticText* title : {&m_title0, &m_title2, &m_title3, &m_title4}) {
        title->SetWordWrap(true, wrap);
        title->AutoSize();
        title->SetPosition(19, 13);
    }
    // Page 0
    m_text0.SetPosition(19, 37);
    CentreAt(m_image0, pw, 128);
    CentreAt(m_spinner0, pw, ph - 139);
    CentreAt(m_getStarted, pw, ph - 90);
    for (CStaticText* part : {&m_termsText, &m_termsLink, &m_termsDot}) part->AutoSize();
    // With widths of 200, 60 and 4 on a page 500 wide, the row is 269 with its gap of 5. The text
    // then starts at 115, the link at 320 and the dot at 380.
    const int row = m_termsText.GetWidth() + 5 + m_termsLink.GetWidth() + m_termsDot.GetWidth();
    int x = (pw - row) / 2;
    m_termsText.SetPosition(x, ph - 24);
    x += m_termsText.GetWidth() + 5;
    m_termsLink.SetPosition(x, ph - 24);
    m_termsDot.SetPosition(x + m_termsLink.GetWidth(), ph - 24);
    // Page 1
    if (m_panel != nullptr && m_panel->Hwnd() != nullptr) {
        MoveWindow(m_panel->Hwnd(), 15, 10, pw - 30, ph - 30, TRUE);
    }
    CentreAt(m_spinner1, pw, ph - 20);
    // Page 2 and 4
    m_text2.SetPosition(19, 37);
    CentreAt(m_retry, pw, 113);
    m_text4.SetPosition(19, 37);
    CentreAt(m_ok, pw, 113);
    // Page 3
    m_text3.SetPosition(19, 43);
    CentreAt(m_tourImage, pw, 135);
    m_back.SetPosition(19, ph - 110);
    m_next.SetPosition(pw - m_next.GetWidth() - 19, ph - 110);
    m_counter.AutoSize();
    CentreAt(m_counter, pw, ph - 103);
    m_tourSeparator.SetPosition(20, ph - 61);
    m_installing.AutoSize();
    const int installRow = m_spinner3.GetWidth() + 5 + m_installing.GetWidth();
    const int rowX = (pw - installRow) / 2;
    // Centres the spinner on the text's height: a text 20 high beside a spinner 16 high moves it
    // down by 2.
    m_spinner3.SetPosition(rowX, ph - 40 + (m_installing.GetHeight() - m_spinner3.GetHeight()) / 2);
    m_installing.SetPosition(rowX + m_spinner3.GetWidth() + 5, ph - 40);
    CentreAt(m_launch, pw, ph - 40);
}

void CCommonLoginServiceDialog::PaintHook(HDC dc, const RECT& rect) {
    if (!m_logo.IsLoaded()) return;
    const int x = rect.left + (rect.right - rect.left - m_logo.Width()) / 2;
    m_logo.Draw(dc, RECT{x, rect.top + 21, x + m_logo.Width(), rect.top + 21 + m_logo.Height()});
}

// Shift does not matter, as it only selects another character of the same key. With Ctrl or Alt
// held the press counts as a command, so PreTranslate hands it on as a key. Enter, Tab and the
// arrows are not listed and go as keys too.
bool BrowserKeyTypesText(UINT key, unsigned modifiers) {
    if ((modifiers & (kBrowserKeyCtrl | kBrowserKeyAlt)) != 0) return false;
    return key == VK_SPACE || (key >= '0' && key <= '9') || (key >= 'A' && key <= 'Z') ||
           (key >= 0x60 && key <= 0x6F) /* the keypad's digits and signs */ || (key >= 0xBA && key <= 0xC0) ||
           (key >= 0xDB && key <= 0xDF) || key == 0xE2 /* punctuation */;
}

// Splits typing into two routes to the page: ForwardText for characters and ForwardKey for other
// keys. A plain letter produces both a WM_KEYDOWN and a WM_CHAR, so sending both would enter it
// twice.
void CCommonLoginServiceDialog::PreTranslate(MSG* msg) {
    if ((msg->message != WM_KEYDOWN && msg->message != WM_CHAR) || m_panel == nullptr ||
        m_panel->Browser() == nullptr) {
        return;
    }
    // Keys reach the page only while it shows, never one of the blocked combinations.
    if (CurrentPage() != kPageBrowser) return;
    if (msg->message == WM_CHAR) {
        // What a key typed comes as its characters, so "@" or "é" reach the page as the layout made
        // them (AltGr's too); control characters went as their key.
        const auto unit = static_cast<char16_t>(msg->wParam);
        // Enter, for example, has already gone as VK_RETURN, so its character 0x0D is dropped
        // here.
        if (unit < 0x20 || unit == 0x7F) return;
        // A character beyond U+FFFF arrives in two halves: U+1F600 comes as 0xD83D, which is kept,
        // then 0xDE00. The two are sent together, since neither means anything alone.
        if (unit >= 0xD800 && unit < 0xDC00) {
            m_highSurrogate = unit;
            return;
        }
        std::u16string text;
        if (unit >= 0xDC00 && unit < 0xE000) {
            // A second half without a first is dropped. A first half followed by an ordinary
            // character is forgotten by the reset below, so it cannot join a later one.
            if (m_highSurrogate == 0) return;
            text.push_back(m_highSurrogate);
        }
        m_highSurrogate = 0;
        text.push_back(unit);
        m_panel->Browser()->ForwardText(text);
        return;
    }
    unsigned modifiers = 0;
    // GetKeyState is negative while the key is down, and reflects the keyboard as of the message
    // being processed, not as of this instant.
    if (GetKeyState(VK_CONTROL) < 0) modifiers |= kBrowserKeyCtrl;
    if (GetKeyState(VK_SHIFT) < 0) modifiers |= kBrowserKeyShift;
    if (GetKeyState(VK_MENU) < 0) modifiers |= kBrowserKeyAlt;
    const auto key = static_cast<UINT>(msg->wParam);
    // A modifier on its own is not sent; it travels as a bit with the key pressed next.
    if (key == VK_CONTROL || key == VK_SHIFT || key == VK_MENU) return;
    if (IsBlockedBrowserKey(key, modifiers)) return;
    // A key that types goes with its character (WM_CHAR), not here.
    if (BrowserKeyTypesText(key, modifiers)) return;
    m_panel->Browser()->ForwardKey(key, modifiers);
}

void CCommonLoginServiceDialog::ShowDialogPage(int index) {
    const bool settingsShown = index != kPageBrowser && index != kPageTour;
    m_settings.Show(settingsShown);
    // Clicking Get started too early disables this button while the dialog waits, so a page that
    // shows it has to enable it again.
    if (settingsShown) m_settings.Enable(true);
    m_tourSeparator.Show(index == kPageTour);
    m_pages.ShowPage(index);
    // The page switch does not carry the browser's separate window along, so the panel is placed
    // again once the new page is current.
    if (m_panel != nullptr) m_panel->Place();
}

void CCommonLoginServiceDialog::ShowTourStep(int step) {
    // Back and Next pass the neighbouring step unchecked and rely on this test: Back on the first
    // step asks for -1, and nothing happens.
    if (step < 0 || step >= kTourSteps) return;
    static constexpr uint32_t kTitles[kTourSteps] = {264, 260, 261, 265, 266};
    static constexpr uint32_t kTexts[kTourSteps] = {287, 290, 288, 292, 291};
    m_tourStep = step;
    m_tourImage.SetFrame(static_cast<size_t>(step));
    // The first step shows text without a picture. Next disappears on the last step, while Back
    // stays visible throughout.
    m_tourImage.Show(step != 0);
    m_next.Show(step != kTourSteps - 1);
    m_title3.SetText(Message(kTitles[step]));
    m_text3.SetText(Message(kTexts[step]));
    char counter[32];
    std::snprintf(counter, sizeof counter, "%d / %d", step + 1, kTourSteps);
    m_counter.SetText(Wide(counter));
    // The new texts differ in length, so they have to be wrapped, measured and centred again.
    Layout();
}

void CCommonLoginServiceDialog::SetButtonsEnabled(bool enabled) {
    for (CImageButton* button : {&m_getStarted, &m_retry, &m_ok}) {
        button->Enable(enabled);
        if (button->Hwnd() != nullptr) InvalidateRect(button->Hwnd(), nullptr, FALSE);
    }
}

void CCommonLoginServiceDialog::CheckReadiness() {
    const bool ready = m_parametersReceived && m_proxyReady;
    // A navigation is wanted in two cases: Get started was clicked and the welcome page still
    // waits, or the error page shows with Retry enabled. Retry is disabled while the settings or a
    // proxy prompt are open, so no attempt starts behind them. The page does not change here;
    // OnDownloadComplete switches to the browser once something has loaded.
    const bool wanted = (m_started && CurrentPage() == kPageWelcome) ||
                        (CurrentPage() == kPageError && m_retry.Hwnd() != nullptr && IsWindowEnabled(m_retry.Hwnd()));
    if (ready && wanted) {
        Navigate();
    } else {
        // Remembered for the click on Get started, which navigates at once if everything was ready
        // beforehand.
        m_navigationPending = true;
    }
}

void CCommonLoginServiceDialog::Navigate() {
    m_navigationPending = false;
    // Opens the new attempt: while this flag is set, URLs reported by the browser are ignored and
    // Finish returns at once.
    m_finished = false;
    if (m_panel == nullptr) return;
    char url[300];
    if (m_hasForceFail && m_forceFail == "1") {
        std::snprintf(url, sizeof url, "https://%s/errors/errorpage.aspx?juxerrorticket=d%d", kLoginDevelopmentHost,
                      g_errorTicket.fetch_add(1));
        m_panel->RequestNavigation(Wide(url), u"");
    } else if (m_hasForceFail && m_forceFail == "2") {
        std::snprintf(url, sizeof url, "https://%s/errors/errorpage.aspx?id=%d", kLoginDevelopmentHost,
                      g_errorId.fetch_add(1));
        m_panel->RequestNavigation(Wide(url), u"");
    } else {
        // The parameters are passed beside the URL rather than appended to it. The forced failures
        // above pass none.
        m_panel->RequestNavigation(Wide("https://" + m_rules.base.text + "/host/login.ashx"), m_parameters);
    }
}

void CCommonLoginServiceDialog::OnImageButtonClick(CImageButton* button) {
    if (button == &m_getStarted) {
        m_started = true;
        // When both answers are in, the browser page shows at once. Otherwise the welcome page
        // waits with its spinner, and CheckReadiness navigates later because m_started is now set.
        if (m_parametersReceived && m_proxyReady) {
            ShowDialogPage(kPageBrowser);
            if (m_navigationPending) Navigate();
        } else {
            m_getStarted.Enable(false);
            m_settings.Enable(false);
            m_spinner0.Start();
        }
    } else if (button == &m_settings) {
        m_settings.Show(false);
        SetButtonsEnabled(false);
        m_host->RunSettings();
        m_settings.Show(true);
        SetButtonsEnabled(true);
        // The settings ran modally, and the dialog may have ended meanwhile, for example through a
        // logout.
        if (IsRunning() && m_panel != nullptr) {
            // Cleared before the preparation restarts, because the settings may have changed the
            // proxy. Its next ready message leads to CheckReadiness again, which can retry from
            // the error page without a click.
            m_proxyReady = false;
            m_panel->StartProxyPreparation();
        }
    } else if (button == &m_close) {
        if (!m_host->IsInstallRunning()) EndDialog(-1);
    } else if (button == &m_retry) {
        // The page is shown before navigating, since OnDownloadBegin starts the spinner only when
        // the browser page is current.
        ShowDialogPage(kPageBrowser);
        Navigate();
    } else if (button == &m_ok) {
        // The dialog's result is 0 here alone; Close, Launch and a logout end it with -1.
        EndDialog(0);
    } else if (button == &m_launch) {
        EndDialog(-1);
    } else if (button == &m_back) {
        ShowTourStep(m_tourStep - 1);
    } else if (button == &m_next) {
        ShowTourStep(m_tourStep + 1);
    }
}

void CCommonLoginServiceDialog::OnLinkClick(CStaticText*) { m_host->OpenUrl(GetProductPageUrl(u"/legal")); }

void CCommonLoginServiceDialog::OnDownloadBegin() {
    if (CurrentPage() == kPageBrowser) m_spinner1.Start();
}

void CCommonLoginServiceDialog::OnNavigationError() {
    if (CurrentPage() == kPageBrowser) m_spinner1.Stop();
}

void CCommonLoginServiceDialog::ClosePopup() {
    // Does nothing without an open popup. When one is open, this call comes in while RunProxyPopup
    // is still running further up the stack.
    if (m_popupOpen) m_host->CloseProxyPopup();
}

void CCommonLoginServiceDialog::CheckUrl(const std::string& url, LoginUrlSource source, const LoginServedBy* servedBy) {
    if (url.empty() || m_finished) return;
    const LoginUrlDecision decision = ProcessLoginUrl(url, source, servedBy, m_rules, &m_values);
    // Posted, not called, so the browser's callback returns before Finish changes pages or starts
    // the installation. ProcessLoginUrl has already put what it found into m_values, where Finish
    // reads it.
    if (decision.taken) PostMessageW(m_hWnd, kMsgLoginFinish, 0, 0);
}

bool CCommonLoginServiceDialog::OnBeforeNavigation(const std::string& url) {
    if (url.empty() || m_finished) return false;
    // No server is passed because nothing has been served yet at this point. The return value
    // tells the panel whether the URL was taken.
    const LoginUrlDecision decision =
        ProcessLoginUrl(url, LoginUrlSource::kBeforeNavigation, nullptr, m_rules, &m_values);
    if (decision.taken) PostMessageW(m_hWnd, kMsgLoginFinish, 0, 0);
    return decision.taken;
}

void CCommonLoginServiceDialog::OnDownloadComplete(const std::string& url, const LoginServedBy& servedBy) {
    if (CurrentPage() == kPageBrowser) m_spinner1.Stop();
    // Finish reads this to tell a failed sign-in from a service that was never reached.
    m_pageLoaded = true;
    // This ends the wait on the welcome page, or on the error page after a new proxy preparation.
    // It precedes CheckUrl, so the browser page is current before the URL is judged.
    if (m_started && !m_finished && CurrentPage() != kPageBrowser) ShowDialogPage(kPageBrowser);
    CheckUrl(url, LoginUrlSource::kDownloadComplete, &servedBy);
}

void CCommonLoginServiceDialog::Finish(DWORD status) {
    // Several finish messages can be queued, since m_finished stays false until the first is
    // handled. This test makes the later ones harmless.
    if (m_finished) return;
    m_finished = true;
    // A sign-in counts only with host id, auth code and e-mail all present; one missing value
    // makes it a failure.
    m_succeeded = !m_values.hostId.empty() && !m_values.authCode.IsEmpty() && !m_values.userEmail.empty();
    if (m_succeeded) {
        LOGIN_LOG("CLS login success");
        IFSRegistration* registration = m_host->Registration();
        // Without a registration interface nothing can be stored, so a null one takes the same
        // path as a refusal.
        const bool stored =
            registration != nullptr && registration->StoreRegistration(TJUXStringA(m_values.userEmail.c_str()),
                                                                       m_values.authCode, m_values.hostId.c_str());
        // The code is the engine's now; our copy goes (the secure heap wipes it).
        m_values.authCode = TJUXSecureStringA();
        if (stored) {
            ShowDialogPage(kPageTour);
            m_spinner0.Stop();
            m_spinner3.Start();
            m_installing.Show(true);
            ShowTourStep(0);
            // Comes last, so the tour page and its spinner are in place before the host begins.
            m_host->StartInstallWithAuthCode(TJUXStringW::FromUtf8(m_values.userEmail.c_str(), -1));
            return;
        }
        // A registration the engine did not keep must not lead to an installation.
        LOGIN_LOG("CLS login failed: the registration was not stored");
        m_succeeded = false;
        // Status and ticket code are dropped so the messages below do not blame the network or the
        // service: with a page loaded, the general pair 168 and 205 remains.
        status = 0;
        m_values.statusCode.clear();
    }
    uint32_t title = 168;
    uint32_t text = 205;
    // 407 is HTTP's demand for proxy authentication. It is tested before m_pageLoaded, as a
    // refusing proxy also keeps pages from loading and would otherwise get the general connection
    // text.
    if (status == 407) {
        title = 211;
        text = 72;
    } else if (status == kStatusInvalidCertificate) {
        title = 211;
        text = 190;
    } else if (!m_pageLoaded || status == kStatusResourceNotFound) {
        title = 211;
        text = 27;
    }
    m_errorTitle = Message(title);
    m_errorText = Message(text);
    // A code from the service replaces the text but not the title. Empty and "0" both count as no
    // code.
    if (!m_values.statusCode.empty() && m_values.statusCode != "0") {
        LOGIN_LOG("CLS login failed with error ticket code %s", m_values.statusCode.c_str());
        std::u16string format = Message(270);
        const size_t at = format.find(u"%s");
        // Replaces the placeholder by hand: "Code %s" with 12 becomes "Code 12". A message without
        // a placeholder is shown as it is.
        if (at != std::u16string::npos) format.replace(at, 2, Wide(m_values.statusCode));
        m_errorText = format;
    } else {
        LOGIN_LOG("CLS login failed");
    }
    m_spinner0.Stop();
    // Undoes the waiting state that a click on Get started may have left on the welcome page.
    m_getStarted.Enable(true);
    m_title2.SetText(m_errorTitle);
    m_text2.SetText(m_errorText);
    Layout();
    ShowDialogPage(kPageError);
    // Cleared at the end because the status code is still read above. The next attempt then starts
    // without values from this one.
    m_values.Clear();
}

}  // namespace vesku::app
