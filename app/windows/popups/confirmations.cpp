/*
 * Builds the main window's confirmation popups and passes on what the user chose. The two
 * ask-again popups share one frame: their constructors fill in texts and smallest size,
 * WM_INITDIALOG builds the window around the body each supplies, and clicks store the tick box or
 * end the popup. The password popup answers through the request object it was given, which must
 * outlive it. The resume popup listens for two engine events from its start and closes once
 * syncing has resumed and the gateway is connected, whether an event or its button leads to that
 * check.
 */
#include "app/windows/popups/confirmations.h"

#include <string.h>

#include <utility>

#include "app/shell/app_settings.h"
#include "app/shell/data_provider.h"
#include "app/shell/engine_call.h"
#include "app/shell/sync_ui_app.h"
#include "app/shell/ui_utilities.h"
#include "engine/core/gui_interface.h"
#include "engine/framework/event_hub.h"
#include "engine/framework/managed_thread.h"
#include "engine/framework/result_codes.h"
#include "platform/gui/controls/standard_controls.h"
#include "platform/gui/window/window.h"
#include "platform/shell/shell_execute.h"
#include "runtime/text/messages.h"
#include "ui/toolkit/controls/control_messages.h"
#include "ui/toolkit/skin/skin_data.h"

namespace vesku::app {
namespace {

// Copies by length, so the text is not measured again and a zero character inside it would not cut
// it short.
std::u16string Catalogue(uint32_t number) {
    const TJUXStringW text = JUXLoadMessage(number);
    return std::u16string(text.CStr(), static_cast<size_t>(text.GetLength()));
}

constexpr uint32_t kTextCancel = 49;
constexpr uint32_t kTextContinue = 192;
constexpr uint32_t kTextLockedVesku = 17;
constexpr uint32_t kTextLockedOut = 39;
constexpr uint32_t kTextEnterPassword = 128;
constexpr uint32_t kTextVerifyIdentity = 129;
constexpr uint32_t kTextInvalidPassword = 159;
constexpr uint32_t kTextOk = 209;
constexpr uint32_t kTextTooManyAttempts = 228;
constexpr uint32_t kTextAccessVesku = 234;
constexpr uint32_t kTextPasswordCue = 240;

// The first argument clears the old alignment bits; without it the centre value would be mixed
// with whatever alignment the item had. MiddleOfRow does the same with the next four bits for the
// vertical direction.
void Centre(JUX::CAlignedWnd& item) { item.ModifyStyle(0x0F000000, JUX::AWS_HALIGN_CENTER); }
void MiddleOfRow(JUX::CAlignedWnd& item) { item.ModifyStyle(0xF0000000, JUX::AWS_VALIGN_CENTER); }

}  // namespace

// ---- CAskAgainPopup ---------------------------------------------------------------------------------------

CAskAgainPopup::~CAskAgainPopup() {
    // The window is destroyed while this class's items still exist, because messages sent during
    // its destruction may still use them. IsWindow covers a handle whose window has already gone.
    if (m_hWnd != nullptr && IsWindow(m_hWnd)) DestroyWindow(m_hWnd);
}

void CAskAgainPopup::AddLine(Item& item, const std::u16string& text, TextStyle style, int32_t left, int32_t top,
                             int32_t right, int32_t bottom) {
    AddChild(&item);
    Centre(item);
    item.SetMargins(left, top, right, bottom);
    Place(item, CreateSkinnedStatic(item, text, StaticAlign::kNoWrap));
    ApplySkinTextStyle(item.m_wnd.m_hWnd, style);
}

// Runs from WM_INITDIALOG and not from the constructor, as BuildBody is virtual and would not
// reach the derived class there. The order of the AddChild calls is the order of the items: title,
// body, buttons, tick box.
void CAskAgainPopup::Build(HWND window) {
    ApplyMessageLook(window);
    AddLine(m_title, m_titleText, TextStyle::kPageTitle, 45, 25, 45, 0);
    BuildBody();
    AddChild(&m_buttonRow);
    Centre(m_buttonRow);
    m_buttonRow.SetMargins(0, 20, 0, 0);
    m_buttonRow.AddChild(&m_confirm);
    m_buttonRow.AddChild(&m_cancel);
    m_confirm.SetMargins(0, 0, 10, 0);
    Place(m_confirm, CreateSkinnedPushButton(m_confirm, m_confirmText, 0));
    Place(m_cancel, CreateSkinnedPushButton(m_cancel, Catalogue(kTextCancel), 0));
    ApplySkinButtonStyle(m_confirm.m_wnd.m_hWnd, ButtonStyle::kNormal);
    ApplySkinButtonStyle(m_cancel.m_wnd.m_hWnd, ButtonStyle::kNormal);
    AddChild(&m_check);
    Centre(m_check);
    m_check.SetMargins(45, 10, 45, 40);
    Place(m_check, CreateSkinnedCheckBox(m_check, m_checkText, false));
    ApplySkinCheckBoxStyle(m_check.m_wnd.m_hWnd);
    // The whole caption on one line.
    JUX::TextSizeHints hints{static_cast<int32_t>(m_checkText.size()), 0, 1, 1, 0};
    SendMessageW(m_check.m_wnd.m_hWnd, JUX::kMsgTextSizeHints, 0, reinterpret_cast<LPARAM>(&hints));
    // Comes last, since the window takes its size from the items added above; m_minimum, such as
    // 270 by 150, goes in as the lower limit.
    SetPlacement(JUX::CAWPlacement{m_minimum, {0, 0}, 1});
    LayoutPass(JUX::kLayoutSizeFromLimits);
}

bool CAskAgainPopup::ProcessWindowMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) {
    // The base class sees each message first; its answer is kept so that the cases below can
    // return it.
    const bool handled = ISyncPopup::ProcessWindowMessage(window, message, wParam, lParam, result);
    switch (message) {
        case WM_INITDIALOG:
            Build(window);
            return handled;
        case WM_COMMAND: {
            const HWND control = reinterpret_cast<HWND>(lParam);
            if (control != nullptr && control == m_confirm.m_wnd.m_hWnd) {
                EndIfLive(0);
            } else if (control != nullptr && control == m_check.m_wnd.m_hWnd) {
                // Written at every click: the choice holds even when the popup is then cancelled.
                const bool ticked = SendMessageW(control, BM_GETCHECK, 0, 0) == BST_CHECKED;
                // Unticking writes 0 over an earlier 1, so the stored value follows the last
                // click. DontAskValue lets each popup have its own entry.
                WriteRegistryDword(ticked ? 1 : 0, DontAskValue());
            } else if (!CloseOnCancel(control, m_cancel.m_wnd.m_hWnd)) {
                // Gets what is neither confirm, tick box nor cancel. Its return value is not
                // needed, as the command counts as handled either way.
                OnOtherCommand(control);
            }
            result = 0;
            return true;
        }
        default:
            // The call stands on the left because || would skip it whenever the base class had
            // already handled the message.
            return HandleCloseAndNotify(message, result) || handled;
    }
}

// ---- CRemoveCloudDialog -----------------------------------------------------------------------------------

CRemoveCloudDialog::CRemoveCloudDialog(const ShareInfo& share) : m_share(share) {
    m_titleText = u"Are you sure?";
    m_confirmText = u"remove";
    m_checkText = u"don't ask me twice";
    m_minimum = SIZE{270, 150};
}

void CRemoveCloudDialog::BuildBody() {
    AddChild(&m_spacer);
    m_spacer.SetMargins(0, 12, 0, 0);
    TJUXStringW name = m_share.GetName();
    // Shortened before it goes into the sentence: the line does not wrap, so a long share name
    // would widen the whole popup. The local string is changed, not m_share.
    ShortenText(&name, 18, true);
    const std::u16string line =
        u"The contents of \"" + std::u16string(name.CStr(), static_cast<size_t>(name.GetLength())) + u"\" will be";
    AddLine(m_nameLine, line, TextStyle::kPageContent, 45, 0, 45, 0);
    // A line of its own because AddLine makes texts that do not wrap; the sentence is broken by
    // hand after "will be".
    AddLine(m_secondLine, u"removed from the cloud.", TextStyle::kPageContent, 45, 0, 45, 0);
}

// ---- CHoldYourHorsesDialog --------------------------------------------------------------------------------

CHoldYourHorsesDialog::CHoldYourHorsesDialog(std::u16string folder, bool shared)
    : m_folder(std::move(folder)), m_shared(shared) {
    m_titleText = u"Ready to merge?";
    m_confirmText = Catalogue(kTextContinue);
    m_checkText = u"don't warn me again";
    m_minimum = SIZE{350, 150};
}

// The first line is three items side by side, so that the word "folder" alone can be clicked. The
// rest of the sentence is one wrapping text below, stretched to the row's width by its weight.
void CHoldYourHorsesDialog::BuildBody() {
    AddChild(&m_row);
    Centre(m_row);
    m_row.SetMargins(45, 12, 45, 0);
    m_row.AddChild(&m_before);
    m_row.AddChild(&m_link);
    m_row.AddChild(&m_after);
    Place(m_before, CreateSkinnedStatic(m_before, u"The contents of the", StaticAlign::kNoWrap));
    ApplySkinTextStyle(m_before.m_wnd.m_hWnd, TextStyle::kPageContent);
    // The text before the link ends without a space, so the left margin makes the gap; the text
    // after it brings its own.
    m_link.SetMargins(3, 0, 1, 0);
    if (HWND link = CreateLabelButton(m_link, u"folder", false)) {
        if (m_link.Attach(link)) {
            ApplySkinLinkStyle(link, LinkStyle::kNormalUnderlined);
        } else {
            // A window that could not be attached has no item to place it or look after it, so it
            // is removed at once.
            DestroyWindow(link);
        }
    }
    Place(m_after, CreateSkinnedStatic(m_after, u" you selected will be", StaticAlign::kNoWrap));
    ApplySkinTextStyle(m_after.m_wnd.m_hWnd, TextStyle::kPageContent);
    AddChild(&m_merged);
    Centre(m_merged);
    m_merged.m_hWeight = 1;
    m_merged.SetMargins(45, 0, 45, 0);
    Place(m_merged, CreateSkinnedStatic(m_merged,
                                        u"merged with the vesku and will be shared with people who have access to "
                                        u"this vesku.",
                                        StaticAlign::kCenter));
    ApplySkinTextStyle(m_merged.m_wnd.m_hWnd, TextStyle::kPageContent);
}

bool CHoldYourHorsesDialog::OnOtherCommand(HWND control) {
    if (control != m_link.GetHwnd()) return false;
    // The folder's path is opened itself, which shows it in the file manager; the popup stays open
    // for the decision.
    ShellExecuteW(nullptr, u"open", m_folder.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
    return true;
}

// ---- CHighSecurityDialog ----------------------------------------------------------------------------------

CHighSecurityDialog::CHighSecurityDialog(HighSecurityPasswordRequest* request)
    : ISyncPopup(0), m_request(request), m_password(this) {}

CHighSecurityDialog::~CHighSecurityDialog() {
    if (m_hWnd != nullptr && IsWindow(m_hWnd)) DestroyWindow(m_hWnd);
}

// One layout serves three cases: the first question, the question after a wrong password (retry),
// and the notice after too many attempts (noticeOnly). A null request counts as the first
// question. Parts a case does not need are still created and then lose their visible style, so the
// other methods find the same set of controls.
void CHighSecurityDialog::Build(HWND window) {
    const bool notice = m_request != nullptr && m_request->noticeOnly != 0;
    const bool retry = m_request != nullptr && m_request->retry != 0;
    const JUXGDI::CSkinData* skin = SkinOf(window);
    ApplyMessageLook(window);
    SetWindowTextW(window, Catalogue(notice ? kTextLockedOut : kTextEnterPassword).c_str());

    AddChild(&m_head);
    m_head.SetMargins(40, 38, 29, 0);
    m_head.AddChild(&m_icon);
    m_head.AddChild(&m_title);
    MiddleOfRow(m_icon);
    MiddleOfRow(m_title);
    m_icon.SetMargins(0, 0, 20, 0);
    // Without a skin the image item is made with a null image, and the rest of the head is built
    // as usual.
    Place(m_icon, CreateSkinnedImage(m_icon, skin != nullptr ? skin->SyncHSIcon.get() : nullptr, 0));
    m_title.SetMargins(0, 0, 42, 0);
    Place(m_title, CreateSkinnedStatic(m_title, Catalogue(kTextLockedVesku), StaticAlign::kNoWrap));
    ApplySkinTextStyle(m_title.m_wnd.m_hWnd, TextStyle::kPageTitleXL);

    AddChild(&m_separator);
    m_separator.SetMargins(40, 20, 42, 17);
    Place(m_separator, CreateSkinnedSeparator(m_separator));

    AddChild(&m_text);
    m_text.m_hWeight = 1;
    m_text.SetMargins(40, 0, notice ? 42 : 112, 0);
    Place(m_text, CreateSkinnedStatic(m_text, Catalogue(notice ? kTextTooManyAttempts : kTextVerifyIdentity),
                                      notice ? StaticAlign::kCenter : StaticAlign::kLeft));
    ApplySkinTextStyle(m_text.m_wnd.m_hWnd, TextStyle::kPageContent);

    AddChild(&m_password);
    m_password.m_hWeight = 1;
    m_password.SetMargins(40, 10, 42, 0);
    m_password.Create(Catalogue(kTextPasswordCue), true, false);
    // Matches the buffer in Accept, which holds kMaxPassword characters and the closing zero.
    // Raising one without the other would cut passwords.
    m_password.SetTextLimit(kMaxPassword);
    if (notice) m_password.ModifyStyle(JUX::AWS_VISIBLE, 0);

    AddChild(&m_error);
    m_error.SetMargins(40, 5, 42, 0);
    Place(m_error, CreateSkinnedStatic(m_error, Catalogue(kTextInvalidPassword), StaticAlign::kNoWrap));
    ApplySkinTextStyle(m_error.m_wnd.m_hWnd, TextStyle::kErrorLabelNormal);
    if (!retry) m_error.ModifyStyle(JUX::AWS_VISIBLE, 0);

    AddChild(&m_buttonRow);
    m_buttonRow.SetMargins(0, 20, 0, 50);
    if (notice) Centre(m_buttonRow);
    m_buttonRow.AddChild(&m_accept);
    m_buttonRow.AddChild(&m_cancel);
    // The notice centres its row and shows one button; a left margin of 40 would push that button
    // off the centre.
    m_accept.SetMargins(notice ? 0 : 40, 0, 0, 0);
    Place(m_accept, CreateSkinnedPushButton(m_accept, Catalogue(notice ? kTextOk : kTextAccessVesku), 0));
    m_cancel.SetMargins(10, 0, 42, 0);
    Place(m_cancel, CreateSkinnedPushButton(m_cancel, Catalogue(kTextCancel), 0));
    for (HWND button : {m_accept.m_wnd.m_hWnd, m_cancel.m_wnd.m_hWnd}) {
        ApplySkinButtonStyle(button, ButtonStyle::kNormal);
        // At least seven characters wide, one line, and the push button's five filler characters beside the
        // text, or the frame hugs a longer text such as "access vesku".
        JUX::TextSizeHints hints{7, 0, 1, 1, 5};
        SendMessageW(button, JUX::kMsgTextSizeHints, 0, reinterpret_cast<LPARAM>(&hints));
    }
    if (notice) m_cancel.ModifyStyle(JUX::AWS_VISIBLE, 0);

    SetPlacement(JUX::CAWPlacement{{0, 0}, {0, 0}, 1});
    LayoutPass(JUX::kLayoutSizeFromLimits);
    // The notice hides its password field, so there is nothing there to give the focus to.
    if (!notice && m_password.GetHwnd() != nullptr) PostSetFocus(m_password.GetHwnd());
}

// Fills in the request before Close, so the answer is complete by the time the popup ends. The
// request is not freed here; it stays with whoever passed it in.
void CHighSecurityDialog::Accept() {
    if (m_request != nullptr) {
        if (m_request->noticeOnly != 0) {
            m_request->password = TJUXSecureStringA();
            // OK on the notice only confirms that it was read, so it is reported like a cancel,
            // with an empty password.
            m_request->accepted = 0;
        } else {
            // Read straight from the field into a buffer that is wiped at once: the password never sits in an
            // ordinary heap string.
            char16_t buffer[kMaxPassword + 1] = {};
            const int length =
                m_password.GetHwnd() != nullptr ? GetWindowTextW(m_password.GetHwnd(), buffer, kMaxPassword + 1) : 0;
            TJUXSecureStringA utf8;
            // An empty field skips the conversion and still counts as accepted, with an empty
            // password.
            if (length > 0) utf8.AssignWideTextUtf8(buffer, length);
            // An ordinary memset just before the buffer goes out of scope may be dropped by the
            // optimiser; explicit_bzero is not.
            explicit_bzero(buffer, sizeof(buffer));
            m_request->password = std::move(utf8);
            m_request->accepted = 1;
        }
    }
    Close();
}

void CHighSecurityDialog::Cancel() {
    if (m_request != nullptr) {
        // Overwrites a password the request may still hold from an earlier try, so a cancel does
        // not hand it back.
        m_request->password = TJUXSecureStringA();
        m_request->accepted = 0;
    }
    Close();
}

void CHighSecurityDialog::OnEditReturn(HWND) {
    // Return in the field goes around the button, so the button's state is tested here as well.
    if (m_accept.m_wnd.m_hWnd != nullptr && IsWindowEnabled(m_accept.m_wnd.m_hWnd)) Accept();
}

bool CHighSecurityDialog::ProcessWindowMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam,
                                               LRESULT& result) {
    const bool handled = ISyncPopup::ProcessWindowMessage(window, message, wParam, lParam, result);
    switch (message) {
        case WM_INITDIALOG:
            Build(window);
            result = 0;
            return true;
        case WM_COMMAND: {
            const HWND control = reinterpret_cast<HWND>(lParam);
            if (control != nullptr && control == m_accept.m_wnd.m_hWnd) {
                Accept();
            } else if ((control != nullptr && control == m_cancel.m_wnd.m_hWnd) ||
                       (control == nullptr && LOWORD(wParam) == IDCANCEL)) {
                Cancel();
            }
            result = 0;
            return true;
        }
        case WM_CLOSE:
            Close();  // the request keeps what it held
            result = 0;
            return true;
        case WM_ACTIVATE:
        case WM_NOTIFY:
            // The base class has already seen these two above; they are reported as handled with 0
            // whatever it answered.
            result = 0;
            return true;
        default:
            return handled;
    }
}

// ---- CResumeSyncingDialog ---------------------------------------------------------------------------------

CResumeSyncingDialog::~CResumeSyncingDialog() {
    // Goes first because the listeners hold a pointer to this object and must not be called once
    // it is being taken apart.
    Unsubscribe();
    if (m_hWnd != nullptr && IsWindow(m_hWnd)) DestroyWindow(m_hWnd);
}

void CResumeSyncingDialog::Unsubscribe() {
    EventManager& hub = EventManager::getInstance();
    if (m_resumedId != -1) hub.RemoveListener<SyncResumedEvent>(m_resumedId);
    if (m_connectedId != -1) hub.RemoveListener<GatewayConnectedEvent>(m_connectedId);
    // With the numbers back at -1 a second call does nothing. That matters because TryFinish,
    // WM_DESTROY and the destructor can all come here for the same popup.
    m_resumedId = -1;
    m_connectedId = -1;
}

bool CResumeSyncingDialog::ProcessWindowMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam,
                                                LRESULT& result) {
    if (message == WM_INITDIALOG) {
        // Subscribes before the base class builds the dialog, so an event raised meanwhile is not
        // lost. The tests for -1 keep a repeated WM_INITDIALOG from adding the listeners twice.
        EventManager& hub = EventManager::getInstance();
        if (m_resumedId == -1) {
            m_resumedId = hub.AddListener(&MainThread::getInstance(), this, &CResumeSyncingDialog::OnSyncResumed);
        }
        if (m_connectedId == -1) {
            m_connectedId =
                hub.AddListener(&MainThread::getInstance(), this, &CResumeSyncingDialog::OnGatewayConnected);
        }
    } else if (message == WM_DESTROY) {
        Unsubscribe();
    }
    return CSUIMessageDialog::ProcessWindowMessage(window, message, wParam, lParam, result);
}

void CResumeSyncingDialog::OnSyncResumed(const SyncResumedEvent&) {
    // The two events may come in either order; each sets its flag and asks again whether both
    // conditions now hold.
    m_resumed = true;
    TryFinish();
}

void CResumeSyncingDialog::OnGatewayConnected(const GatewayConnectedEvent&) {
    m_gatewayConnected = true;
    TryFinish();
}

// Ends the popup with 0 and returns true once syncing can run, otherwise changes nothing and
// returns false. It is called after each event and after the button, so it must be harmless to
// call too early or on a popup that has ended.
bool CResumeSyncingDialog::TryFinish() {
    if (!IsLive()) return false;
    IFSGUI* gui = GetAppGUIInterface();
    // A pause the system still holds keeps the engine from syncing even after the user's resume: waiting.
    if (gui != nullptr && gui->IsPaused()) return false;
    // Events may have passed before anyone listened, so a missing flag is not final. With
    // m_resumed true and m_gatewayConnected false, for example, the popup still ends if the data
    // provider is connected and the engine's state counts as network ready.
    if (!(m_resumed && m_gatewayConnected)) {
        if (gui == nullptr) return false;
        const EngineStatus status = gui->GetEngineStatus();
        if (!DataProvider::Instance()->IsConnected() || !IsEngineStateNetworkReady(status.state)) return false;
    }
    // The listeners go before the popup ends, so a later event cannot start this sequence again.
    Unsubscribe();
    StopResumeSpinner();
    EndIfLive(0);
    return true;
}

// Takes over the first button and returns true to say the command is dealt with; other controls
// get false and are left to the usual handling.
bool CResumeSyncingDialog::PreviewCommand(HWND control) {
    if (control == nullptr || control != ButtonWindow(0)) return false;
    IFSGUI* gui = GetAppGUIInterface();
    // Both flags are set afresh from the present state, because an event seen since the popup
    // opened may be out of date, such as a resume followed by another pause.
    m_resumed = gui != nullptr && !gui->IsPaused();
    m_gatewayConnected = DataProvider::Instance()->IsConnected();
    if (!m_resumed) {
        ISyncUIApp* app = GetSyncUIApp();
        // Called directly, so it has returned before TryFinish looks at the pause state. Without
        // an application object it gets a null window.
        ResumeSyncThreadProc(app != nullptr ? app->GetMainWindow() : nullptr);
    }
    if (TryFinish()) return true;  // ended with 0
    // Through its layout item too: a layout pass would enable the window again.
    m_buttons[0].ModifyStyle(JUX::AWS_ENABLED, 0);
    EnableWindow(control, FALSE);
    // From here the popup waits: OnSyncResumed or OnGatewayConnected calls TryFinish again, which
    // stops the spinner when it succeeds.
    StartResumeSpinner();
    return true;
}

}  // namespace vesku::app
