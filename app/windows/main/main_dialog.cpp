/*
 * Runs the program's main window: it shows one setup or share-list page at a time under a common
 * header and routes window messages to pages, popups and the application object.
 * ProcessWindowMessage() offers a message to the base dialog, the share list and the layout before
 * HandleOwnMessage() dispatches the rest. m_current decides much of the behaviour, from the frame
 * and size to whether closing ends the program or hides the window. Popups run modally out of the
 * slots in m_popups, so other messages keep arriving while one is open. Most outside effects go
 * through m_seams or App(), either of which may supply nothing.
 */
#include "app/windows/main/main_dialog.h"

#include <algorithm>

#include "app/shell/data_provider.h"
#include "app/shell/engine_call.h"
#include "app/shell/https_calls.h"
#include "app/shell/sync_ui_app.h"
#include "app/shell/tray_icon.h"
#include "app/shell/ui_utilities.h"
#include "app/shell/vesku.h"
#include "app/windows/controls/app_controls.h"
#include "app/windows/main/main_pages.h"
#include "app/windows/popups/device_list_panel.h"
#include "app/windows/popups/invitation_panel.h"
#include "app/windows/popups/public_links.h"
#include "app/windows/popups/select_destination_folder.h"
#include "app/windows/popups/tooltip.h"
#include "engine/core/share_folder_rules.h"
#include "engine/framework/managed_thread.h"
#include "platform/gui/gdi/gdi.h"
#include "platform/gui/shell/session_end.h"
#include "platform/process/process.h"
#include "platform/shell/shell_browse.h"
#include "runtime/log/logger.h"
#include "runtime/text/messages.h"
#include "ui/toolkit/controls/control_messages.h"
#include "ui/toolkit/dialogs/folder_chooser.h"
#include "ui/toolkit/dialogs/skin_frame_state.h"
#include "ui/toolkit/skin/skin_data.h"

namespace vesku::app {
namespace {

// These periods are in milliseconds. The timers run independently, and OnTimer() decides on each
// tick whether the current page needs the work.
constexpr UINT kTickPeriodMs = 1000;
constexpr UINT kComputerListPeriodMs = 2000;
constexpr UINT kStatusPeriodMs = 1000;
constexpr UINT kPumpPeriodMs = 1000;
// Pages sit in the overlay aligned to the top, keeping their space, hidden until shown.
constexpr uint32_t kPageStyle = 0x10000008;
// Byte 2 of the frame-state options: the edges the user may not drag.
constexpr uint32_t kFixedFrameByte = 0xFF;
constexpr uint32_t kShareListFrameByte = 0xE9;
// The message box's popup placement flags.
constexpr uint32_t kMessagePlacement = 34;
constexpr UINT kModalRunnerSpareFlags = 32;
// The header buttons' images in the skin's button images.
constexpr int kButtonImageClose = 0;
constexpr int kButtonImageMinimize = 1;

void Log(uint32_t level, const char16_t* text) {
    // The text is passed as an argument to a fixed "%s" format, so a percent sign in it is printed
    // and not interpreted.
    JUXLog(JUXMainLogger.load(std::memory_order_acquire), level, u"Quorbel", u"Vesku", u"%s", text);
}

std::u16string Text(uint32_t number) {
    const TJUXStringW text = JUXLoadMessage(number);
    return std::u16string(text.CStr(), static_cast<size_t>(text.GetLength()));
}

std::u16string Plain(const TJUXStringW& text) { return std::u16string(text.CStr(), size_t(text.GetLength())); }

// MONITOR_DEFAULTTONULL gives null just when the rectangle touches no monitor, so a window that is
// partly visible still counts as on screen.
bool RealOnMonitor(const RECT& rect) { return MonitorFromRect(&rect, MONITOR_DEFAULTTONULL) != nullptr; }

// The resume question shares the message box's slot: one of the two at a time.
size_t SlotIndex(MainPopupKind kind) {
    // Slot(), SlotEntry() and RunPopup() all index m_popups through this mapping. Bypassing it
    // would let a message box and the resume question open side by side.
    return static_cast<size_t>(kind == MainPopupKind::kResumeSyncing ? MainPopupKind::kMessage : kind);
}

// A blank page for indexes the factory left empty.
class CEmptyPage : public ISyncPage {
public:
    using ISyncPage::ISyncPage;
    void CreateControls() override {}
    LRESULT OnCommand(UINT, UINT, HWND) override { return 0; }
};

}  // namespace

// ---- Construction -------------------------------------------------------------------------------------------

CSUIMainDialog::CSUIMainDialog(HWND* slot, MainDialogSeams seams)
    : m_slot(slot), m_seams(std::move(seams)), m_tooltips(std::make_unique<CTooltipManager>()) {
    SetAlphaBase(static_cast<JUX::CPPADialogBase*>(this));
    // These three seams are called without a test later, so they must have a default. The other
    // seams are checked at the place of use and may stay empty.
    if (!m_seams.popups) m_seams.popups = &MakeMainPopup;
    if (!m_seams.pages) m_seams.pages = &MakeMainWindowPages;
    if (!m_seams.onMonitor) m_seams.onMonitor = &RealOnMonitor;
    // The window sizes itself; the root's first pass only places the children.
    m_initialLayoutFlags = 0;

    // Builds the item tree as header, separator and page area. Of these three the page area alone
    // carries a vertical weight, so spare height goes to the pages.
    AddChild(&m_header);
    m_header.m_hWeight = 1;
    m_header.AddChild(&m_logo);
    m_logo.m_hWeight = 1;
    m_logo.SetMargins(40, 16, 0, 0);
    m_logo.ModifyStyle(0x0F000000, JUX::AWS_HALIGN_CENTER);
    m_header.AddChild(&m_buttonRow);
    m_buttonRow.ModifyStyle(0xF0000000, JUX::AWS_VALIGN_TOP);
    m_buttonRow.SetMargins(0, 6, 6, 0);
    m_buttonRow.AddChild(&m_minimize);
    m_buttonRow.AddChild(&m_close);
    m_minimize.ModifyStyle(0xF0000000, JUX::AWS_VALIGN_TOP);
    m_close.ModifyStyle(0xF0000000, JUX::AWS_VALIGN_TOP);
    AddChild(&m_separator);
    m_separator.SetMargins(5, 19, 5, 5);
    AddChild(&m_pageArea);
    // An overlay gives the pages the same rectangle on top of each other. SwitchToPage() therefore
    // changes visibility and does not have to move them.
    m_pageArea.ModifyStyle(JUX::AWS_CONTAINERBITS, JUX::AWS_OVERLAY);
    m_pageArea.m_hWeight = 1;
    m_pageArea.m_vWeight = 1;

    // The pages get the address of m_hWnd and not its value, because the window is created after
    // this object and the handle is filled in later.
    m_pages = m_seams.pages(&m_hWnd, this, this);
    for (int i = 0; i < kPageCount; ++i) {
        // Filling the gaps guarantees a page at each index, so the loops in OnInitDialog() and
        // CloseAll() can call through without a null test.
        if (m_pages.pages[i] == nullptr) m_pages.pages[i] = std::make_unique<CEmptyPage>(&m_hWnd, this);
        ISyncPage* page = m_pages.pages[i].get();
        m_pageArea.AddChild(page);
        // The first argument is the mask, the second the new bits. AWS_VISIBLE stands in the mask
        // to be cleared, which leaves the page hidden.
        page->ModifyStyle(kPageStyle | JUX::AWS_VISIBLE, kPageStyle);
        page->SetMargins(5, 10, 5, 0);
        page->m_hWeight = 1;
        page->m_vWeight = 1;
    }
}

CSUIMainDialog::~CSUIMainDialog() {
    // The window goes while the pages and items it points into still exist.
    if (m_hWnd != nullptr && IsWindow(m_hWnd)) DestroyWindow(m_hWnd);
    m_tooltips->CloseAll();
    CJUXLockGuard guard(&m_panelLock);
    // Panels whose timer has not fired yet are still owned by this list and are freed here.
    for (ISyncPanel* panel : m_deferredPanels) delete panel;
    m_deferredPanels.clear();
}

ISyncPage* CSUIMainDialog::GetPage(int page) {
    // The range test makes -1, the value of m_current when no page is shown, a legal argument.
    // Callers pass m_current and just test the result for null.
    if (page < 0 || page >= kPageCount) return nullptr;
    return m_pages.pages[page].get();
}

// A seam's application object wins over the global one. Either may be missing, so callers test the
// result.
ISyncUIApp* CSUIMainDialog::App() const { return m_seams.app != nullptr ? m_seams.app : GetSyncUIApp(); }

bool CSUIMainDialog::Exiting() {
    ISyncUIApp* app = App();
    return app != nullptr && app->IsExiting();
}

// ---- The message chain ----------------------------------------------------------------------------------------

bool CSUIMainDialog::ProcessWindowMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) {
    // The window's own end and its start come first: nothing of the chain may skip them.
    if (message == WM_INITDIALOG) {
        // Both bases see the message before OnInitDialog() creates controls. Their return values
        // are ignored, so neither can end the start early.
        CJuxDialogBase::ProcessWindowMessage(window, message, wParam, lParam, result);
        ProcessLayoutMessage(window, message, wParam, lParam, result);
        OnInitDialog(window);
        result = 1;
        return true;
    }
    // Heap records posted to the window but not yet seen go with it, freed here.
    if (message == WM_DESTROY) DrainAppMessages(window);
    // The first handler that returns true ends the chain, so the order here is also a priority.
    if (CJuxDialogBase::ProcessWindowMessage(window, message, wParam, lParam, result)) return true;
    if (m_pages.shareList != nullptr && m_pages.shareList->ProcessMessage(window, message, wParam, lParam, result))
        return true;
    // Sizes are the window's own: a layout pass only places the children, a drag only keeps the minimum.
    if (message == JUX::kMsgLayoutPass) {
        // Handled ahead of ProcessLayoutMessage(), so that this window's own rule for a pass
        // applies and the base's does not.
        RunLayout();
        result = 0;
        return true;
    }
    if (message == WM_SIZING) {
        auto* rect = reinterpret_cast<RECT*>(lParam);
        if (rect != nullptr && ShareListCurrent()) {
            // The right and bottom edges of the proposed rectangle are pushed out to the minimum,
            // while left and top stay as proposed. On other pages the rectangle passes unchanged.
            rect->right = std::max<LONG>(rect->right, rect->left + kShareListMinWidth);
            rect->bottom = std::max<LONG>(rect->bottom, rect->top + kShareListMinHeight);
        }
        result = TRUE;
        return true;
    }
    if (ProcessLayoutMessage(window, message, wParam, lParam, result)) return true;
    return HandleOwnMessage(window, message, wParam, lParam, result);
}

// Returning true ends the handling with result as the answer, and false leaves the message to
// default processing. Payloads fetched with TakeAppPayload() become owned here and are freed after
// use. Those fetched with LentAppPayload() still belong to the sender and must not be deleted or
// kept.
bool CSUIMainDialog::HandleOwnMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) {
    result = 0;
    switch (message) {
        case WM_CLOSE:
            OnClose(wParam);
            return true;
        case WM_ACTIVATE:
            // Panels close when activation moves to a window of another process. A null handle or
            // a window of this process, such as one of the program's own popups, leaves them open.
            if (LOWORD(wParam) == WA_INACTIVE && ShareListCurrent() && m_pages.shareList != nullptr) {
                const HWND other = reinterpret_cast<HWND>(lParam);
                DWORD process = 0;
                if (other != nullptr) GetWindowThreadProcessId(other, &process);
                if (other != nullptr && process != GetCurrentProcessId()) m_pages.shareList->ClosePanels(false);
            }
            return false;
        case JUX::kMsgPaintSelf:
            return true;
        case JUX::kMsgAnimationStep:
            // One message performs one step, and m_stepsLeft says how many remain.
            ApplyAutoHeightStep();
            return true;
        case WM_COMMAND:
            OnCommand(wParam, lParam);
            return true;
        case WM_NOTIFY:
            return true;
        case kMessageEngineResult:
            OnEngineResult(TakeAppPayload<kMessageEngineResult>(lParam));
            return true;
        case kMessageWebResult:
            // The code is signed but travels in an unsigned WPARAM, so one with all bits set comes
            // back as -1.
            result =
                OnWebResult(static_cast<int>(static_cast<intptr_t>(wParam)), LentAppPayload<kMessageWebResult>(lParam));
            return true;
        case WM_TIMER:
            OnTimer(static_cast<UINT_PTR>(wParam));
            return true;
        case WM_MOVE: {
            // The halves are read as signed 16-bit numbers because a monitor left of or above the
            // primary one has negative coordinates: 0xFFF6 becomes -10, not 65526.
            const int x = static_cast<int16_t>(LOWORD(lParam));
            const int y = static_cast<int16_t>(HIWORD(lParam));
            if (ISyncPage* page = GetPage(m_current)) page->OnMainWindowMove(x, y);
            // WM_MOVE carries the client area's corner, whereas the bubbles are placed from the
            // window's outer corner, so that is read separately.
            RECT rect{};
            GetWindowRect(window, &rect);
            m_bubbles.PlaceBubbles(rect.left, rect.top);
            return true;
        }
        case WM_WINDOWPOSCHANGED: {
            CheckAutoHeight(false);
            const bool iconic = IsIconic(window) != FALSE;
            // This message comes for each change of position or size. Comparing with m_lastIconic
            // limits OnShowWindow() to real changes between minimized and restored.
            if (iconic != m_lastIconic) {
                m_lastIconic = iconic;
                OnShowWindow(!iconic);
            }
            // Default processing must still see the message, because it produces WM_SIZE and
            // WM_MOVE from it.
            return false;
        }
        case WM_SHOWWINDOW:
            OnShowWindow(wParam != 0);
            return false;
        case WM_ENTERSIZEMOVE:
            m_inSizeMove = true;
            return true;
        case WM_EXITSIZEMOVE:
            // The flag has to fall before the check, which returns at once while it is set. Height
            // changes that were held back during the drag are made up for here.
            m_inSizeMove = false;
            CheckAutoHeight(true);
            return true;
        case kMessageInstance:
            if (wParam == kInstanceExit) {
                // The 1 in wParam tells OnClose() to end the window even on a page where the
                // user's close button would just hide it.
                PostMessageW(window, WM_CLOSE, 1, 0);
            } else if (wParam == kInstanceShow) {
                BringToFront();
                BringToFront();
            }
            return true;
        case JUX::kMsgCtrlShiftKey:
            return true;
        case kMessageShellCommand:
            OnShellCommand(static_cast<UINT>(wParam), TakeAppPayload<kMessageShellCommand>(lParam));
            return true;
        case kMessageTrayNotification:
            OnTrayNotification(TakeAppPayload<kMessageTrayNotification>(lParam));
            return true;
        case kMessageProxyCredentials:
            OnProxyCredentials(LentAppPayload<kMessageProxyCredentials>(lParam));
            return true;
        case kMessageOpenSettings:
            OpenSettings();
            return true;
        case kMessageDropAreaHover:
            OnDropAreaHover(wParam != 0);
            return true;
        case kMessagePauseSync:
            OnPauseSync(wParam != 0);
            return true;
        case WM_ENDSESSION:
            OnEndSession();
            result = 1;
            return true;
        case kMessageShareValues:
            // The payload is owned here and may be null, in which case nothing is updated.
            if (std::unique_ptr<ShareValueList> values = TakeAppPayload<kMessageShareValues>(lParam)) {
                for (const ShareValueItem& item : *values) {
                    if (m_pages.shareList != nullptr) m_pages.shareList->SetShareSize(item.shareId, item.value);
                }
            }
            return true;
        case kMessageHighSecurityPassword:
            OnHighSecurityPassword(LentAppPayload<kMessageHighSecurityPassword>(lParam));
            return true;
        case kMessageInvalidDrop:
            ShowErrorMessage(Text(188), Text(110));
            return true;
        case kMessageInstallProgress:
            // Progress that arrives while another page is shown is dropped.
            if (m_current == kPageInstallProgress && m_pages.setInstallProgress) {
                m_pages.setInstallProgress(static_cast<int>(static_cast<intptr_t>(wParam)));
            }
            return true;
        case kMessageInstallFinished:
            EnableHeaderButtons(true);
            SwitchToPage(kPageInstallFinished);
            if (ISyncUIApp* app = App()) app->SetTrayState(0);
            return true;
        case kMessageInstallFailed:
            SwitchToPage(kPageInstallError);
            return true;
        case kMessageUninstallFinished:
            CloseAll();
            return true;
        case kMessageRegisterUserFailed:
        case kMessageLoginFailed:
        case kMessageRegisterHostFailed:
            OnInstallError(message, wParam);
            return true;
        default:
            // The number is registered at run time, so it cannot be a case label. The zero test
            // keeps WM_NULL, which is message 0, from matching before the registration. The shell
            // broadcasts it when the taskbar is created anew, and the tray icon must then be added
            // again.
            if (m_taskbarCreated != 0 && message == m_taskbarCreated) {
                CTrayIconHandler::Instance().AddIcon();
                return true;
            }
            return false;
    }
}

void CSUIMainDialog::OnFinalMessage(HWND window) {
    // The slot is cleared just when it still holds this window, so a newer window that has taken
    // it over is not lost.
    if (m_slot != nullptr && *m_slot == window) *m_slot = nullptr;
    if (m_seams.publishWindow) m_seams.publishWindow(nullptr);
}

// ---- WM_INITDIALOG --------------------------------------------------------------------------------------------

void CSUIMainDialog::OnInitDialog(HWND window) {
    // 1
    if (m_slot != nullptr) *m_slot = window;
    if (m_seams.publishWindow) m_seams.publishWindow(window);
    SetWindowTextW(window, u"Vesku");
    // Takes the starting state, so that the first WM_WINDOWPOSCHANGED does not report a change
    // that never happened.
    m_lastIconic = IsIconic(window) != FALSE;
    // 2
    ISyncUIApp* app = App();
    SetTimer(window, kTimerTick, kTickPeriodMs, nullptr);
    SetTimer(window, kTimerComputerList, kComputerListPeriodMs, nullptr);
    const bool firstRun = app != nullptr && app->IsFirstRun();
    const bool uninstall = app != nullptr && app->IsUninstalling();
    if (!firstRun && !uninstall) {
        // An empty value means that no interval is configured. It is handed on as such, and
        // UpdateCheckPeriodMs() turns it into a period.
        std::optional<uint32_t> minutes;
        if (m_seams.updateIntervalMinutes) {
            minutes = m_seams.updateIntervalMinutes();
        } else {
            DWORD value = 0;
            if (ReadRegistryDword(kAppDebugSubKey, u"AutoUpdateInterval", &value)) minutes = value;
        }
        SetTimer(window, kTimerUpdateCheck, UpdateCheckPeriodMs(minutes), nullptr);
    }
    SetTimer(window, kTimerStatus, kStatusPeriodMs, nullptr);
    SetTimer(window, kTimerQueuePump, kPumpPeriodMs, nullptr);
    // 3
    const HINSTANCE module = GetModuleHandleW(nullptr);
    if (HICON big = LoadIconW(module, MAKEINTRESOURCEW(1))) SendMessageW(window, WM_SETICON, ICON_BIG, LPARAM(big));
    if (HICON small = LoadIconW(module, MAKEINTRESOURCEW(2)))
        SendMessageW(window, WM_SETICON, ICON_SMALL, LPARAM(small));
    // 4
    if (const auto* state =
            reinterpret_cast<const JUX::SkinFrameState*>(SendMessageW(window, JUX::kMsgGetFrameState, 0, 0))) {
        // The frame returns a pointer to its state as const, so a copy is changed and handed back.
        // The message must be sent and not posted, because it carries the address of a local
        // variable.
        JUX::SkinFrameState changed = *state;
        changed.options |= JUX::kFrameClientIsCaption;
        SendMessageW(window, JUX::kMsgSetFrameState, 0, reinterpret_cast<LPARAM>(&changed));
    }
    OnDropAreaHover(false);
    // 5
    CreateHeader();
    // The controls have to exist before ShowStartPage(), since a page that is shown then works
    // with them. The layout and the height check follow once the start page is settled.
    for (auto& page : m_pages.pages) page->CreateControls();
    if (app != nullptr) app->ShowStartPage();
    RunLayout();
    CheckAutoHeight(false);
    m_taskbarCreated = RegisterWindowMessageW(u"TaskbarCreated");
}

void CSUIMainDialog::CreateHeader() {
    const JUXGDI::CSkinData* skin = SkinOf(m_hWnd);
    // Without a skin the logo is created with no image and the separator gets no look of its own,
    // but the header is still built.
    Place(m_logo, CreateSkinnedImage(m_logo, skin != nullptr ? skin->SyncVeskuLogoImage.get() : nullptr, 0));
    Place(m_minimize, CreateSkinnedImageButton(m_minimize, true, kButtonImageMinimize));
    Place(m_close, CreateSkinnedImageButton(m_close, true, kButtonImageClose));
    // The uninstaller's window stays until the uninstallation ends.
    if (IsUninstalling()) m_close.ModifyStyle(JUX::AWS_ENABLED, 0);
    Place(m_separator, CreateSkinnedSeparator(m_separator));
    m_separator.SetMargins(5, 19, 5, 5);
    if (skin != nullptr && m_separator.m_wnd.m_hWnd != nullptr) {
        SendMessageW(m_separator.m_wnd.m_hWnd, JUX::kMsgSetLook, 0, reinterpret_cast<LPARAM>(&skin->SyncSeparatorLine));
    }
}

// ---- Pages, sizes and placement -------------------------------------------------------------------------------

void CSUIMainDialog::SwitchToPage(int index) {
    // 1
    if (ISyncPage* current = GetPage(m_current)) {
        // A page that refuses to be left stops the switch before anything has changed: it stays
        // visible and current.
        if (!current->CanLeave()) return;
        current->ModifyStyle(JUX::AWS_VISIBLE, 0);
    }
    // 2
    m_current = -1;
    ISyncPage* page = GetPage(index);
    if (page != nullptr) {
        // m_current is set before OnActivate(), so a page that calls back into the window during
        // activation is already the current one. An index outside the range skips this block and
        // leaves no page current, with m_current at -1.
        m_current = index;
        page->GetCurrentHeight();
        page->ModifyStyle(JUX::AWS_VISIBLE, JUX::AWS_VISIBLE);
        page->OnActivate();
    }
    // 3
    m_separator.SetMargins(5, 19, 5, index == kPageShareList ? 0 : 5);
    // 4-5
    if (m_hWnd != nullptr) {
        // The share list gets its own frame byte and its stored placement, while the other pages
        // share one fixed client size. Without a window this is skipped, and just the page state
        // changes.
        if (index == kPageShareList) {
            ApplyFrameByte(kShareListFrameByte);
            RestorePlacement();
        } else {
            ApplyFrameByte(kFixedFrameByte);
            SetClientSize(kSetupClientWidth, kSetupClientHeight);
            SendMessageW(m_hWnd, JUX::kMsgSetShape, 0, 0);
        }
    }
    // 6
    RunLayout();
}

void CSUIMainDialog::ApplyFrameByte(uint32_t byte) {
    const auto* state =
        reinterpret_cast<const JUX::SkinFrameState*>(SendMessageW(m_hWnd, JUX::kMsgGetFrameState, 0, 0));
    if (state == nullptr) return;
    JUX::SkinFrameState changed = *state;
    // Replaces bits 16 to 23 and keeps the others: options 0x12345678 with byte 0xE9 becomes
    // 0x12E95678.
    changed.options = (changed.options & ~0x00FF0000u) | (byte << 16);
    SendMessageW(m_hWnd, JUX::kMsgSetFrameState, 0, reinterpret_cast<LPARAM>(&changed));
}

// Reads back what ApplyFrameByte() wrote. The answer is 0 without a window or frame state, which
// looks the same as a stored byte of 0.
uint32_t CSUIMainDialog::FrameSizeByte() const {
    if (m_hWnd == nullptr) return 0;
    const auto* state =
        reinterpret_cast<const JUX::SkinFrameState*>(SendMessageW(m_hWnd, JUX::kMsgGetFrameState, 0, 0));
    return state != nullptr ? (state->options >> 16) & 0xFF : 0;
}

void CSUIMainDialog::SetClientSize(int32_t width, int32_t height) {
    RECT window{};
    RECT client{};
    GetWindowRect(m_hWnd, &window);
    GetClientRect(m_hWnd, &client);
    // The frame's share is measured on the live window, so it also fits a skinned frame. A window
    // of 816 x 639 with a client area of 800 x 600 gives extras of 16 and 39, and a wish for 500 x
    // 400 sets the window to 516 x 439.
    const int32_t extraX = (window.right - window.left) - (client.right - client.left);
    const int32_t extraY = (window.bottom - window.top) - (client.bottom - client.top);
    SetWindowPos(m_hWnd, nullptr, 0, 0, width + extraX, height + extraY,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_NOCOPYBITS);
}

bool CSUIMainDialog::OnMonitor(const RECT& rect) const { return m_seams.onMonitor(rect); }

void CSUIMainDialog::RestorePlacement() {
    RECT window{};
    GetWindowRect(m_hWnd, &window);
    // Never smaller than the minimum, whatever was stored.
    if (window.right - window.left < kShareListMinWidth || window.bottom - window.top < kShareListMinHeight) {
        SetWindowPos(m_hWnd, nullptr, 0, 0, std::max<LONG>(window.right - window.left, kShareListMinWidth),
                     std::max<LONG>(window.bottom - window.top, kShareListMinHeight),
                     SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_NOCOPYBITS);
    }
    // Stays empty when nothing was stored. RestoredPlacement() then decides without a saved
    // rectangle, and if it returns nothing the window keeps its position.
    std::optional<RECT> saved;
    if (m_seams.readPlacement) {
        saved = m_seams.readPlacement();
    } else {
        RECT stored{};
        if (ReadMainDialogPlacement(&stored)) saved = stored;
    }
    // The lambda below captures nothing, so it reaches this dialog through a static pointer. The
    // pointer is set just before the call and cleared right after, and thread_local keeps dialogs
    // on different threads apart.
    static thread_local const CSUIMainDialog* asking = nullptr;
    asking = this;
    const std::optional<RECT> placed =
        RestoredPlacement(saved, [](const RECT& rect) { return asking != nullptr && asking->OnMonitor(rect); });
    asking = nullptr;
    if (placed) {
        SetWindowPos(m_hWnd, nullptr, placed->left, placed->top, placed->right - placed->left,
                     placed->bottom - placed->top, SWP_NOZORDER | SWP_NOACTIVATE | SWP_NOCOPYBITS);
    }
    GetWindowRect(m_hWnd, &window);
    // The restored height becomes the starting point for the next automatic height check.
    m_rememberedHeight = window.bottom - window.top;
}

void CSUIMainDialog::SavePlacement() {
    ISyncUIApp* app = App();
    // During a first run or an uninstallation the stored placement is left untouched, so the share
    // list's rectangle is not overwritten.
    if (m_hWnd == nullptr || (app != nullptr && (app->IsFirstRun() || app->IsUninstalling()))) return;
    RECT rect{};
    if (!GetWindowRect(m_hWnd, &rect)) return;
    if (m_seams.writePlacement) {
        m_seams.writePlacement(rect);
    } else {
        WriteMainDialogPlacement(rect);
    }
}

void CSUIMainDialog::RunLayout() {
    if (m_hWnd == nullptr) return;
    RECT client{};
    GetClientRect(m_hWnd, &client);
    SIZE content{0, 0};
    GetContentSize(content);
    PlaceInRect(RECT{0, 0, client.right + content.cx, client.bottom + content.cy});
}

// Fits the window's height to the share list. It measures the window, lets AutoHeightTarget()
// choose a height and then resizes at once or in steps. Nothing happens on other pages, during a
// drag, inside another check or while steps are still due, because each of these would measure a
// size that is about to change.
void CSUIMainDialog::CheckAutoHeight(bool animated) {
    // 1
    if (!ShareListCurrent() || m_hWnd == nullptr || m_inSizeMove || m_checkRunning || m_stepsLeft > 0) return;
    if (m_pages.shareList == nullptr || m_pages.shareList->List() == nullptr) return;
    // The layout and the resize below can bring new position messages, which lead back to this
    // method. The flag turns those nested calls away and must be cleared on the way out.
    m_checkRunning = true;
    // The list's height is read off its window: the children first take the window's present size.
    RunLayout();
    // 2
    RECT window{};
    RECT client{};
    RECT list{};
    GetWindowRect(m_hWnd, &window);
    GetClientRect(m_hWnd, &client);
    GetWindowRect(m_pages.shareList->List(), &list);
    // The fixed part is what the client area needs besides the list. With a window 639 high, a
    // client area of 600 and a list of 400, the non-client height is 39 and the fixed part 200.
    AutoHeightFacts facts;
    facts.windowHeight = window.bottom - window.top;
    facts.nonClientHeight = facts.windowHeight - (client.bottom - client.top);
    facts.rememberedHeight = m_rememberedHeight;
    facts.fixedPart = (client.bottom - client.top) - (list.bottom - list.top);
    facts.minimumHeight = kShareListMinHeight;
    // When the window is on no monitor, workAreaHeight keeps its default value.
    if (HMONITOR monitor = MonitorFromWindow(m_hWnd, MONITOR_DEFAULTTONULL)) {
        MONITORINFO info{};
        info.cbSize = sizeof info;
        if (GetMonitorInfoW(monitor, &info)) facts.workAreaHeight = info.rcWork.bottom - info.rcWork.top;
    }
    // 3-6
    const std::optional<int32_t> target = AutoHeightTarget(facts);
    // Remembered even when no resize follows, so the next check compares with the height seen now.
    m_rememberedHeight = facts.windowHeight;
    if (target && *target != facts.windowHeight) {
        // The target is a window height, but the steps work on the client height: 700 with a
        // non-client part of 39 becomes 661.
        m_targetClientHeight = *target - facts.nonClientHeight;
        // With animation this just sets the counter, and later kMsgAnimationStep messages do the
        // resizing. Otherwise a single step is due and runs right here.
        m_stepsLeft = animated ? kAnimatedSteps : 1;
        if (!animated) ApplyAutoHeightStep();
    } else {
        m_targetClientHeight = 0;
    }
    m_checkRunning = false;
}

void CSUIMainDialog::ApplyAutoHeightStep() {
    if (m_stepsLeft <= 0 || m_hWnd == nullptr) return;
    RECT window{};
    RECT client{};
    GetWindowRect(m_hWnd, &window);
    GetClientRect(m_hWnd, &client);
    // The helper gets the number of steps including this one, so the counter must be lowered after
    // the call and not before.
    const int32_t height = AutoHeightStep(client.bottom - client.top, m_targetClientHeight, m_stepsLeft);
    --m_stepsLeft;
    if (m_stepsLeft == 0) m_targetClientHeight = 0;
    // The step may run inside CheckAutoHeight(), where the flag is already true, or from an
    // animation message, where it is false. Restoring the earlier value serves both cases.
    const bool running = m_checkRunning;
    m_checkRunning = true;  // the resize below must not start another check
    SetClientSize(client.right - client.left, height);
    m_checkRunning = running;
    RunLayout();
    RECT after{};
    GetWindowRect(m_hWnd, &after);
    m_rememberedHeight = after.bottom - after.top;
    // A step that left the window's height as it was cancels the rest. Steps still due would keep
    // CheckAutoHeight() from doing anything.
    if (after.bottom - after.top == window.bottom - window.top) {
        m_stepsLeft = 0;
        m_targetClientHeight = 0;
    }
}

// ---- Showing, closing ----------------------------------------------------------------------------------------

void CSUIMainDialog::BringToFront() {
    // An open proxy prompt takes precedence: it is activated and the main window stays as it is.
    if (MainPopup* proxy = SlotEntry(MainPopupKind::kProxyCredentials); proxy != nullptr && proxy->popup->IsLive()) {
        proxy->popup->ShowAndActivate();
        return;
    }
    if (m_hWnd == nullptr || !IsWindow(m_hWnd)) return;
    // Undoes the hiding done by OnClose(), which clears the same style bit before it hides the
    // window.
    ModifyStyle(JUX::AWS_VISIBLE, JUX::AWS_VISIBLE);
    ShowWindow(m_hWnd, SW_RESTORE);
    SetForegroundWindow(m_hWnd);
}

void CSUIMainDialog::CloseAll() {
    for (auto& entry : m_popups) {
        // Popups are asked to close, but their slots are not emptied here. The RunPopup() call
        // that opened one is still on the stack and empties the slot after its modal loop returns.
        if (entry && entry->popup != nullptr && entry->popup->IsLive()) entry->popup->Close();
    }
    for (auto& page : m_pages.pages) page->ClosePopups();
    if (m_hWnd != nullptr) PostClose();
}

void CSUIMainDialog::EnableHeaderButtons(bool enable) {
    m_minimize.ModifyStyle(JUX::AWS_ENABLED, enable ? JUX::AWS_ENABLED : 0);
    // Under the uninstaller the close button stays disabled.
    const bool close = enable && !IsUninstalling();
    m_close.ModifyStyle(JUX::AWS_ENABLED, close ? JUX::AWS_ENABLED : 0);
    RunLayout();
}

void CSUIMainDialog::CloseMessageBubbles() { m_bubbles.CloseBubbles(); }

// On these three pages a close by the user hides the window and the program goes on. On the
// others, such as the login page, it ends the window.
bool CSUIMainDialog::ClosingEnds() const {
    return m_current != kPageInstallProgress && m_current != kPageInstallFinished && m_current != kPageShareList;
}

void CSUIMainDialog::OnCommand(WPARAM wParam, LPARAM lParam) {
    const HWND control = reinterpret_cast<HWND>(lParam);
    // The two header buttons are recognised by their window handle. The null test matters because
    // a button that was never created has a null handle too, and so do commands that come from no
    // control.
    if (control != nullptr && control == m_close.m_wnd.m_hWnd) {
        m_bubbles.CloseBubbles();
        ISyncUIApp* app = App();
        const bool installing =
            m_seams.installRunning ? m_seams.installRunning() : app != nullptr && app->IsInstallRunning();
        // While an installation runs, the click has no effect beyond closing the bubbles. The
        // wParam of 0 marks a close by the user, so OnClose() may hide instead of end.
        if (!installing) SendMessageW(m_hWnd, WM_CLOSE, 0, 0);
        return;
    }
    if (control != nullptr && control == m_minimize.m_wnd.m_hWnd) {
        if (ISyncUIApp* app = App()) app->ClearCachedHighSecurityPassword();
        ShowWindow(m_hWnd, SW_MINIMIZE);
        return;
    }
    // The page gets the notification code from the high word first and the control's id from the
    // low word second.
    if (ISyncPage* page = GetPage(m_current)) page->OnCommand(HIWORD(wParam), LOWORD(wParam), control);
}

void CSUIMainDialog::OnClose(WPARAM wParam) {
    // 1
    if (ISyncUIApp* cached = App()) cached->ClearCachedHighSecurityPassword();
    // A first run ends at its finished page: the installed program starts again, with its tray and share list.
    ISyncUIApp* app = App();
    if (wParam == 0 && m_current == kPageInstallFinished && app != nullptr && app->IsFirstRun()) {
        // The relaunch is requested before anything is closed, so it is in place when the exit
        // begins.
        app->SetRelaunchOnExit(true, false);
        ModifyStyle(JUX::AWS_VISIBLE, JUX::AWS_VISIBLE);
        CloseAll();
        SavePlacement();
        return;
    }
    // 2-3
    if (wParam != 0 || ClosingEnds()) {
        ModifyStyle(JUX::AWS_VISIBLE, JUX::AWS_VISIBLE);
        CloseAll();
    } else {
        // The window is hidden but not destroyed, so its timers go on and BringToFront() can show
        // it again.
        ModifyStyle(JUX::AWS_VISIBLE, 0);
        ShowWindow(m_hWnd, SW_HIDE);
    }
    // 4
    if (ISyncPage* page = GetPage(m_current)) page->OnMainWindowClosing();
    // Reads the window's rectangle, so it has to run while the window still exists.
    SavePlacement();
}

// Reached from WM_SHOWWINDOW and from the change between minimized and restored, so both kinds of
// hiding look the same to the page and the application. When shown, the children are placed again.
// When hidden, the current page hears of it before the application does.
void CSUIMainDialog::OnShowWindow(bool shown) {
    ISyncUIApp* app = App();
    if (shown) {
        RunLayout();
        if (m_seams.postGuiHidden) {
            m_seams.postGuiHidden(false);
        } else {
            PostSetGuiHidden(m_hWnd, false);
        }
        return;
    }
    if (ISyncPage* page = GetPage(m_current)) page->OnMainWindowHidden();
    if (m_seams.postGuiHidden) {
        m_seams.postGuiHidden(true);
    } else if (app != nullptr) {
        app->OnMainWindowMinimized();
    }
}

void CSUIMainDialog::OnEndSession() {
    Log(JUX_LOG_INFO, u"Windows Session ending, exiting application...");
    // The rectangle is saved first, while there is still a window to measure.
    SavePlacement();
    PostClose();
    if (ISyncUIApp* app = App()) app->RequestExit(true);
}

// ---- Timers --------------------------------------------------------------------------------------------------

void CSUIMainDialog::OnTimer(UINT_PTR id) {
    ISyncUIApp* app = App();
    // Status and device list refreshes are needed on the share list and on the finished page. On
    // other pages those ticks pass without work.
    const bool sharePages = m_current == kPageShareList || m_current == kPageInstallFinished;
    switch (id) {
        case kTimerTick:
            if (app != nullptr) app->OnTimer();
            break;
        case kTimerComputerList:
            if (sharePages && IsWindowVisible(m_hWnd) && m_pages.shareList != nullptr) {
                // Clients are requested just while a device list is open in a visible window. The
                // answer comes back through OnEngineResult(), which stores it with the share.
                if (ISyncPanel* panel = m_pages.shareList->PanelInSlot(PanelSlot::kDeviceList)) {
                    ShareListCall call;
                    call.code = kEngineCallGetShareClients;
                    call.shareId = panel->ShareId();
                    PostEngineCall(call);
                }
            }
            break;
        case kTimerUpdateCheck:
            if (app != nullptr) app->StartUpdateCheck();
            break;
        case kTimerStatus:
            if (sharePages && app != nullptr) app->UpdateStatus();
            break;
        case kTimerDeferredPanels: {
            std::vector<ISyncPanel*> panels;
            {
                CJUXLockGuard guard(&m_panelLock);
                // The list is emptied under the lock, but the panels are deleted outside it. A
                // panel whose destructor defers another one can then take the lock and does not
                // change the vector being walked.
                panels.swap(m_deferredPanels);
            }
            for (ISyncPanel* panel : panels) delete panel;
            break;
        }
        default:
            break;
    }
    // Runs after each timer message, whichever timer it was, so work queued for the main thread is
    // picked up even when no case applies.
    MainThread::getInstance().processPending(false);
}

// Takes ownership of the panel and deletes it on a later timer tick. Stopping and setting the
// timer anew restarts the delay, so panels deferred in quick succession go together. Without a
// window no timer runs, and the panel waits for the destructor.
void CSUIMainDialog::DeferPanelDelete(ISyncPanel* panel) {
    if (panel == nullptr) return;
    if (m_hWnd != nullptr) KillTimer(m_hWnd, kTimerDeferredPanels);
    {
        CJUXLockGuard guard(&m_panelLock);
        // A panel handed in twice is listed once, otherwise it would be deleted twice.
        if (std::find(m_deferredPanels.begin(), m_deferredPanels.end(), panel) == m_deferredPanels.end()) {
            m_deferredPanels.push_back(panel);
        }
    }
    if (m_hWnd != nullptr) SetTimer(m_hWnd, kTimerDeferredPanels, kDeferredPanelDelayMs, nullptr);
}

size_t CSUIMainDialog::DeferredPanelCount() {
    CJUXLockGuard guard(&m_panelLock);
    return m_deferredPanels.size();
}

// ---- Popups --------------------------------------------------------------------------------------------------

CVeskuPopup* CSUIMainDialog::Slot(MainPopupKind kind) const {
    const auto& entry = m_popups[SlotIndex(kind)];
    return entry ? entry->popup.get() : nullptr;
}

// The pointer leads into the slot itself and is valid until RunPopup() empties it, so it must not
// be kept across a modal loop.
MainPopup* CSUIMainDialog::SlotEntry(MainPopupKind kind) {
    auto& entry = m_popups[SlotIndex(kind)];
    return entry ? &*entry : nullptr;
}

HWND CSUIMainDialog::VisibleOwner() {
    // A hidden main window is no use as an owner, so the desktop window takes its place.
    return m_hWnd != nullptr && IsWindowVisible(m_hWnd) ? m_hWnd : GetDesktopWindow();
}

// Makes a popup, keeps it in its slot and blocks until it is closed. The modal loop goes on
// dispatching messages, and handlers called meanwhile find the open popup through SlotEntry(). The
// result is the popup's own code, or -1 when the factory made none.
int CSUIMainDialog::RunPopup(const MainPopupRequest& request, HWND owner, std::function<void(MainPopup&)> before,
                             std::function<void(MainPopup&, int)> after) {
    auto& slot = m_popups[SlotIndex(request.kind)];
    MainPopup made = m_seams.popups(request);
    if (made.popup == nullptr) return -1;
    slot = std::move(made);
    // The slot owns the popup while it runs: it must not delete itself.
    CVeskuPopup* popup = slot->popup.get();
    popup->SetCloseHandler(nullptr);
    // Not every popup a factory may return is an ISyncPopup, hence the cast. For those that are,
    // clearing the flag keeps the slot as the sole owner.
    if (auto* real = dynamic_cast<ISyncPopup*>(popup)) real->SetDeleteFlag(false);
    if (before) before(*slot);
    const int code = popup->RunModal(owner, SW_SHOW);
    // Runs before the slot is emptied, because it still reads from the closed popup, as
    // RunSettings() does for the chosen record.
    if (after) after(*slot, code);
    slot.reset();
    return code;
}

int CSUIMainDialog::ShowMessage(const std::u16string& title, const std::u16string& text,
                                const std::vector<std::u16string>& buttons) {
    return RunMessageBox(MainPopupKind::kMessage, title, text, buttons);
}

int CSUIMainDialog::RunMessageBox(MainPopupKind kind, const std::u16string& title, const std::u16string& text,
                                  const std::vector<std::u16string>& buttons) {
    // A question asked while another one is open is neither queued nor shown. The caller gets -1,
    // the same value as for a popup that could not be made.
    if (Slot(kind) != nullptr) return -1;
    BringToFront();
    MainPopupRequest request;
    request.kind = kind;
    request.title = title;
    request.text = text;
    request.buttons = buttons;
    return RunPopup(request, m_hWnd);
}

void CSUIMainDialog::ShowErrorMessage(const std::u16string& title, const std::u16string& text) {
    ShowMessage(title, text, {Text(209)});
}

int CSUIMainDialog::AskResumeSyncing(const std::u16string& title, const std::u16string& text,
                                     const std::vector<std::u16string>& buttons) {
    return RunMessageBox(MainPopupKind::kResumeSyncing, title, text, buttons);
}

void CSUIMainDialog::OpenSettings() { RunSettings(VisibleOwner(), m_hWnd == nullptr || !IsWindowVisible(m_hWnd)); }

void CSUIMainDialog::OpenSettingsStandalone() { RunSettings(GetDesktopWindow(), true); }

void CSUIMainDialog::RunSettings(HWND owner, bool mainHidden) {
    // A second request activates the dialog already open.
    if (MainPopup* open = SlotEntry(MainPopupKind::kSettings)) {
        open->popup->ShowAndActivate();
        return;
    }
    // The request points at this local record, which is sound because RunPopup() does not return
    // before the dialog has closed.
    SettingsRecord record;
    LoadSettings(&record);
    MainPopupRequest request;
    request.kind = MainPopupKind::kSettings;
    request.settings = &record;
    request.mainHidden = mainHidden;
    RunPopup(request, owner, nullptr, [this](MainPopup& popup, int code) {
        // A code other than 0 discards the changes. With 0 the record is saved if a settings store
        // exists, and the application gets it in either case.
        if (code != 0 || !popup.settingsRecord) return;
        const SettingsRecord chosen = popup.settingsRecord();
        if (JUXGetAppSettings() != nullptr) SaveSettings(chosen);
        if (ISyncUIApp* app = App()) app->ApplySettings(chosen);
    });
}

void CSUIMainDialog::OnTrayNotification(std::unique_ptr<TrayNotificationRecord> notice) {
    // A notice that comes while the application exits is dropped with its record.
    if (notice == nullptr || Exiting()) return;
    CTrayIconHandler::Instance().ShowNotification(*notice);
}

void CSUIMainDialog::OnProxyCredentials(ProxyCredentialsRequest* request) {
    if (request == nullptr) return;
    // The asking thread waits for this answer; while the application stops, nobody is asked.
    if (Exiting()) {
        // The refusal is written before the event is set, so the waiting thread reads a finished
        // request.
        request->answered = false;
        request->answeredEvent.Set();
        return;
    }
    if (MainPopup* open = SlotEntry(MainPopupKind::kProxyCredentials)) {
        open->popup->ShowAndActivate();
        return;
    }
    MainPopupRequest popup;
    popup.kind = MainPopupKind::kProxyCredentials;
    popup.proxy = request;
    popup.mainHidden = m_hWnd == nullptr || !IsWindowVisible(m_hWnd);
    RunPopup(popup, VisibleOwner());
    // Reached after the prompt has closed, and also when none could be made, so the waiting thread
    // goes on in both cases. The fields must not be touched after this.
    request->answeredEvent.Set();
}

void CSUIMainDialog::OnHighSecurityPassword(HighSecurityPasswordRequest* request) {
    if (request == nullptr) return;
    // Left refused while the application stops: the engine thread that waits here must go on.
    if (Exiting()) {
        request->accepted = 0;
        return;
    }
    if (MainPopup* open = SlotEntry(MainPopupKind::kHighSecurity)) {
        open->popup->Close();
    }
    MainPopupRequest popup;
    popup.kind = MainPopupKind::kHighSecurity;
    popup.highSecurity = request;
    RunPopup(popup, m_hWnd);
}

void CSUIMainDialog::OnShellCommand(UINT kind, std::unique_ptr<PathHolder> path) {
    // 1: the guard speaks for itself (resume question, offline notice) before any share is looked up.
    if (path == nullptr || kind < 1 || kind > 4) return;
    const bool engine = m_seams.engineReady ? m_seams.engineReady() : GetAppGUIInterface() != nullptr;
    if (!ShareListCurrent() || m_pages.shareList == nullptr || !engine) return;
    // Kinds 2 and 3, the invitations and the public links, may open while syncing is paused. Kinds
    // 1 and 4 need it running.
    const bool allowedWhilePaused = kind == 2 || kind == 3;
    if (!m_pages.shareList->CheckCanAct(0, allowedWhilePaused)) return;
    // 2
    if (kind == 1) {
        // Creating a share ends before the lookup below, because the folder does not belong to a
        // share yet.
        TJUXStringW name;
        GetFolderDisplayName(path->path, &name);
        BringToFront();
        m_pages.shareList->ClosePanels(false);
        ShareListCall call;
        call.code = kEngineCallCreateShare;
        call.share.Name = name;
        call.share.FolderName = path->path;
        PostEngineCall(call);
        return;
    }
    // 3
    ShareInfo share;
    bool found = false;
    if (m_seams.shareByPath) {
        found = m_seams.shareByPath(path->path, &share);
    } else if (IFSGUI* gui = GetAppGUIInterface()) {
        found = gui->GetShareByPath(path->path, share) == ER_Success;
    }
    // An id with all bits set counts as no share, even when the lookup reports success.
    if (!found || share.ShareId == ~uint64_t{0}) return;
    const HWND owner = VisibleOwner();
    MainPopupRequest request;
    request.shareId = share.ShareId;
    request.path = path->path;
    switch (kind) {
        case 2:
            if (MainPopup* open = SlotEntry(MainPopupKind::kInvitations)) {
                open->popup->ShowAndActivate();
                return;
            }
            request.kind = MainPopupKind::kInvitations;
            RunPopup(request, owner);
            return;
        case 3:
            if (MainPopup* open = SlotEntry(MainPopupKind::kPublicLinks)) {
                // An open popup is moved to the new path and activated, so there is one at a time.
                if (open->selectPath) open->selectPath(path->path);
                open->popup->ShowAndActivate();
                return;
            }
            request.kind = MainPopupKind::kPublicLinks;
            // The path must be chosen in this callback: RunPopup() returns after the popup has
            // closed, which would be too late.
            RunPopup(request, owner, [&](MainPopup& popup) {
                if (popup.selectPath) popup.selectPath(path->path);
            });
            return;
        // Stands for kind 4, since 1 has returned above and the range was checked at the start.
        default:
            if (MainPopup* open = SlotEntry(MainPopupKind::kVersions)) {
                if (open->retarget) open->retarget(share.ShareId, path->path);
                open->popup->ShowAndActivate();
                return;
            }
            request.kind = MainPopupKind::kVersions;
            RunPopup(request, GetDesktopWindow());
            return;
    }
}

// ---- Messages of the application ----------------------------------------------------------------------------

void CSUIMainDialog::OnEngineResult(std::unique_ptr<COMResultPacket> packet) {
    if (packet == nullptr) return;
    JUXLog(JUXMainLogger.load(std::memory_order_acquire), JUX_LOG_INFO, u"Quorbel", u"Vesku",
           u"Engine call %d answered %d", int(packet->code), int(packet->result));
    // 1: the hook sees a copy of what matters to it; the window keeps the packet.
    ISyncUIApp* app = App();
    if (app != nullptr) {
        // release() gives the copy to the application, while the original stays owned here for the
        // steps below. The client list is not part of the copy.
        auto copy = std::make_unique<COMResultPacket>();
        copy->code = packet->code;
        copy->result = packet->result;
        copy->shareId = packet->shareId;
        copy->userValue = packet->userValue;
        copy->reason = packet->reason;
        app->OnEngineCallResult(copy.release());
    }
    // 2
    if (packet->code == kEngineCallSetCloudState) {
        for (MainPopupKind kind : {MainPopupKind::kPublicLinks, MainPopupKind::kInvitations}) {
            MainPopup* open = SlotEntry(kind);
            if (open == nullptr) continue;
            ShareInfo share;
            // The slot holds a general popup type, so the cast finds out whether this one is bound
            // to a share. Its data is refreshed just when the share is still known.
            auto* panel = dynamic_cast<ISyncPanel*>(open->popup.get());
            if (panel != nullptr && DataProvider::LookupShareInfo(panel->ShareId(), share)) panel->UpdateShare(share);
        }
    }
    // 3
    if (packet->code == kEngineCallGetShareClients && packet->result == ER_Success && packet->clients != nullptr) {
        if (CVesku* vesku = DataProvider::Instance()->FindVesku(packet->shareId))
            vesku->SetShareClients(*packet->clients);
    }
    // 4
    ISyncPage* page = GetPage(m_current);
    if (page == nullptr) return;
    if (packet->code == kEngineCallStart && packet->result != ER_Success) {
        std::u16string reason = Plain(ShareErrorText(static_cast<int32_t>(packet->result)));
        // When the result has no text of its own, a general one is used and its three characters
        // "{0}" are replaced by the number: "x {0}" with result 5 gives "x 5". A text without the
        // mark stays unchanged.
        if (reason.empty()) {
            reason = Text(171);
            const std::u16string number = Plain(TJUXStringW::FromUtf8(std::to_string(int(packet->result)).c_str(), -1));
            if (const size_t at = reason.find(u"{0}"); at != std::u16string::npos) reason.replace(at, 3, number);
        }
        ShowErrorMessage(u"Failed to start Engine", Text(176) + u". " + reason + u" ");
        // The message box is modal, so the exit is requested after the user has closed it. The
        // page does not get this packet.
        if (app != nullptr) app->RequestExit(false);
        return;
    }
    // 5
    page->OnEngineResult(packet.get());
}

LRESULT CSUIMainDialog::OnWebResult(int code, HTTPSParams* request) {
    if (request == nullptr) return 0;
    // 1
    if (ISyncUIApp* app = App()) app->OnInvitationCheckResult(*request, code);
    // 2
    if (request->message == kHTTPSBetaInviteCheck) {
        // The answer to the invitation check matters to the welcome page alone. If the user has
        // moved on, it goes no further than the application.
        if (m_current == kPageWelcome && m_pages.welcomeResult) m_pages.welcomeResult(*request, code);
        return 0;
    }
    // 3
    if (request->message == kHTTPSGetInvitationInformation && code == 0) {
        // The message number tells which concrete type is behind the reference, so this cast is
        // valid just after the test above.
        const auto& info = static_cast<const HTTPS_GetInvitationInformationParams&>(*request);
        if (CVesku* vesku = DataProvider::Instance()->FindVesku(info.shareId)) vesku->SetInvitations(info.invitations);
    }
    return 0;
}

void CSUIMainDialog::OnPauseSync(bool pause) {
    IFSGUI* gui = GetAppGUIInterface();
    // Without an engine interface syncing counts as not paused, so a resume request then does
    // nothing. Repeated requests for the state already in force are ignored as well.
    const bool paused = gui != nullptr && gui->IsPaused();
    if (pause) {
        if (paused) return;
        Log(JUX_LOG_INFO, u"Syncing paused by the user.");
        DataProvider::Instance()->CloseTransientPopups();
        EngineCallRequest request;
        request.code = kEngineCallPause;
        // The result is addressed to this window, where it arrives as an engine result like the
        // others.
        request.replyWindow = m_hWnd;
        if (CEngineCallHandler* handler = GetAppEngineCallHandler()) handler->Post(request);
        return;
    }
    if (!paused) return;
    Log(JUX_LOG_INFO, u"Syncing resumed by the user.");
    ResumeSyncThreadProc(m_hWnd);
}

void CSUIMainDialog::OnDropAreaHover(bool hover) {
    // Without a skin there is no background to choose, and the call has no effect. OnInitDialog()
    // uses it with false to set the normal look.
    const JUXGDI::CSkinData* skin = SkinOf(m_hWnd);
    if (skin == nullptr) return;
    const JUXGDI::SkinBkDrawInfo& look = hover ? skin->SyncMainDialogDragAndDropBkDrawInfo : skin->SyncMainDialog;
    SendMessageW(m_hWnd, JUX::kMsgSetBackground, 0, reinterpret_cast<LPARAM>(&look));
    SendMessageW(m_hWnd, JUX::kMsgSetShape, 0, 0);
    PostMessageW(m_hWnd, JUX::kMsgAddUpdateFlags, kModalRunnerSpareFlags, 0);
}

void CSUIMainDialog::OnInstallError(UINT message, WPARAM code) {
    const auto status = static_cast<int32_t>(static_cast<intptr_t>(code));
    if (!m_pages.showInstallError) return;
    if (message == kMessageRegisterUserFailed) {
        m_pages.showInstallError(kPageRegister, Plain(FormatRegisterError(status)));
    } else if (message == kMessageLoginFailed) {
        // The first two failures name their page themselves. A failed host registration can follow
        // either form, so it is shown on whichever of the two is current and dropped on other
        // pages.
        m_pages.showInstallError(kPageLogin, Plain(FormatLoginError(status)));
    } else if (m_current == kPageRegister || m_current == kPageLogin) {
        m_pages.showInstallError(m_current, Plain(FormatRegisterHostError(status)));
    }
}

// ---- ISyncPageHost -------------------------------------------------------------------------------------------

bool CSUIMainDialog::IsUninstalling() {
    ISyncUIApp* app = App();
    return app != nullptr && app->IsUninstalling();
}

bool CSUIMainDialog::IsFirstRun() {
    ISyncUIApp* app = App();
    return app != nullptr && app->IsFirstRun();
}

void CSUIMainDialog::GetInvitationState(TJUXStringW* email, bool* newRegistration, bool* valid) {
    if (ISyncUIApp* app = App()) {
        app->GetInvitationState(email, newRegistration, valid);
        return;
    }
    // Without an application the caller still gets defined values: an empty address and false
    // twice. Each pointer may be null when that value is not wanted.
    if (email != nullptr) *email = TJUXStringW();
    if (newRegistration != nullptr) *newRegistration = false;
    if (valid != nullptr) *valid = false;
}

void CSUIMainDialog::ShowStartPage() {
    if (ISyncUIApp* app = App()) app->ShowStartPage();
}

void CSUIMainDialog::RequestExit() {
    if (ISyncUIApp* app = App()) app->RequestExit(false);
}

void CSUIMainDialog::OpenWebSite() {
    if (ISyncUIApp* app = App()) app->OpenWebSite();
}

void CSUIMainDialog::StartInstall(const TJUXStringW& email, const TJUXSecureStringW& password, bool login, bool news) {
    if (ISyncUIApp* app = App()) app->StartInstall(email, password, login, news);
}

void CSUIMainDialog::PostWebCall(const HTTPSParams& request) {
    if (ISyncUIApp* app = App()) app->PostWebCall(request);
}

// ---- IShareListHost ------------------------------------------------------------------------------------------

ISyncPanel* CSUIMainDialog::MakePanel(PanelSlot kind, uint64_t shareId, IPanelPage* page) {
    switch (kind) {
        case PanelSlot::kDeviceList:
            return new CDeviceListDialog(shareId, page);
        case PanelSlot::kInvitations:
            return new CInvitationListDialog(shareId, false, page);
        case PanelSlot::kPublicLinks:
            return new CPublicLinkListDialog(shareId, false, page);
    }
    return nullptr;
}

void CSUIMainDialog::ShowTooltip(uint64_t shareId, POINT anchor, const std::u16string& title,
                                 const std::u16string& text) {
    auto* tooltip = new CTooltip(m_tooltips.get(), shareId, title, text);
    tooltip->SetAnchor(anchor);
    // A tooltip that fails to open is deleted here. One that opens lives on after this call and is
    // closed through m_tooltips, which it was given when made.
    if (!tooltip->Open(m_hWnd)) delete tooltip;
}

void CSUIMainDialog::HideTooltips() { m_tooltips->CloseAll(); }

bool CSUIMainDialog::HasPageTooltip() { return !m_tooltips->Empty(); }

bool CSUIMainDialog::IsOnlineOrPaused() {
    ISyncUIApp* app = App();
    // Goes by the application's view that syncing is blocked, and answers false when there is no
    // application.
    return app != nullptr && app->IsSyncBlocked();
}

bool CSUIMainDialog::IsUserPaused() {
    if (m_seams.userPaused) return m_seams.userPaused();
    IFSGUI* gui = GetAppGUIInterface();
    return gui != nullptr && gui->IsPaused();
}

bool CSUIMainDialog::IsNetworkReady() {
    ISyncUIApp* app = App();
    return app != nullptr && app->IsEngineNetworkReady();
}

void CSUIMainDialog::PostEngineCall(const ShareListCall& call) {
    // A seam replaces the whole dispatch, including codes the switch below does not know. Without
    // it, unknown codes are dropped silently.
    if (m_seams.postEngineCall) {
        m_seams.postEngineCall(call);
        return;
    }
    switch (call.code) {
        case kEngineCallCreateShare:
            PostCreateShare(m_hWnd, call.share);
            break;
        case kEngineCallJoinShare:
            // Unlike its neighbours, this helper takes the share first and the reply window
            // second.
            PostJoinShare(call.share, m_hWnd);
            break;
        case kEngineCallDeleteShare:
            PostDeleteShare(m_hWnd, call.shareId);
            break;
        case kEngineCallGetShareClients:
            PostGetShareClients(m_hWnd, call.shareId);
            break;
        default:
            break;
    }
}

// The namespace must be spelled out, since the bare name would find this method and call it again
// without end.
TJUXStringW CSUIMainDialog::LastChosenShareFolder() { return vesku::app::LastChosenShareFolder(); }

bool CSUIMainDialog::BrowseForFolder(const std::u16string& title, const std::u16string& /*status*/,
                                     std::u16string* path) {
    if (m_seams.browseForFolder) return m_seams.browseForFolder(title, path);
    BROWSEINFOW info{};
    info.hwndOwner = m_hWnd;
    info.lpszTitle = title.c_str();
    info.ulFlags = BIF_RETURNONLYFSDIRS | BIF_NEWDIALOGSTYLE;
    ITEMIDLIST* chosen = SHBrowseForFolderW(&info);
    // Null means that the user cancelled, and path keeps its old value.
    if (chosen == nullptr) return false;
    WCHAR buffer[1024] = {};
    const bool got = SHGetPathFromIDListW(chosen, buffer) != FALSE;
    // The shell allocated the id list and the caller has to free it, whether or not it could be
    // turned into a path.
    ILFree(chosen);
    // The cast is possible because WCHAR and char16_t are both 16 bits wide on Windows. The caller
    // may pass null to learn just whether a folder was chosen.
    if (got && path != nullptr) *path = reinterpret_cast<const char16_t*>(buffer);
    return got;
}

}  // namespace vesku::app
