/*
 * Keeps a control's tip text and the system tooltip window that displays it. SetText decides
 * whether that window is created, updated or destroyed, while ShowToolTip, TrackToolTip and
 * HideToolTip only position and toggle an existing one. Each new tip window is wrapped by the
 * helper, whose procedure finds the window's own one through a shared map. Destroy undoes the
 * wrapping before the window goes.
 */
#include "ui/toolkit/controls/tool_tip.h"

#include <map>

#include "platform/gui/window/window.h"

namespace JUX {
namespace {

// Wrapped tip windows and their own procedures (a tip is wrapped by one helper at a time).
std::map<HWND, WNDPROC>& Wrapped() {
    // Never deleted, so a helper destroyed during static destruction can still erase its entry.
    static auto* wrapped = new std::map<HWND, WNDPROC>;
    return *wrapped;
}

}  // namespace

// The result can exceed the 256 limit: 300 units become 253 plus the 6 of the mark, 259 in all. A
// text of exactly 256 stays whole.
std::u16string TruncateToolTipText(std::u16string_view text) {
    if (text.size() <= kToolTipMaxText) return std::u16string(text);
    std::u16string cut(text.substr(0, kToolTipCutText));
    cut += u" (...)";
    return cut;
}

bool CJuxToolTipTransparentHelperWnd::Subclass(HWND window) {
    Unsubclass();
    auto previous = reinterpret_cast<WNDPROC>(GetWindowLongPtrW(window, GWLP_WNDPROC));
    if (previous == nullptr) return false;
    // The entry is stored before the procedure is swapped, so Proc finds it from its first message
    // on.
    Wrapped()[window] = previous;
    SetWindowLongPtrW(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&Proc));
    window_ = window;
    previous_ = previous;
    return true;
}

void CJuxToolTipTransparentHelperWnd::Unsubclass() {
    if (window_ == nullptr) return;
    // Restores only while Proc is still the outermost procedure. If another subclass was installed
    // on top, writing the old pointer back would cut that one out.
    if (IsWindow(window_) && reinterpret_cast<WNDPROC>(GetWindowLongPtrW(window_, GWLP_WNDPROC)) == &Proc) {
        SetWindowLongPtrW(window_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(previous_));
    }
    Wrapped().erase(window_);
    window_ = nullptr;
    previous_ = nullptr;
}

LRESULT CJuxToolTipTransparentHelperWnd::Proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCHITTEST) return HTTRANSPARENT;
    auto found = Wrapped().find(window);
    if (found == Wrapped().end()) return DefWindowProcW(window, message, wParam, lParam);
    WNDPROC previous = found->second;
    // WM_NCDESTROY is the window's last message, so the entry goes now and a reused handle cannot
    // find it. The procedure was copied out first because erasing invalidates the iterator.
    if (message == WM_NCDESTROY) Wrapped().erase(found);
    return CallWindowProcW(previous, window, message, wParam, lParam);
}

// The returned struct points into toolTipText_, so it has to be used before the text changes
// again. The owner's handle serves as both window and tool id, which is what TTF_IDISHWND
// announces.
TOOLINFOW CJuxToolTip::ToolInfo(HWND owner) {
    TOOLINFOW info{};
    info.cbSize = sizeof info;
    info.uFlags = TTF_IDISHWND | TTF_ABSOLUTE;
    info.hwnd = owner;
    info.uId = reinterpret_cast<UINT_PTR>(owner);
    info.lpszText = toolTipText_.data();
    return info;
}

void CJuxToolTip::Create() {
    Destroy();
    HWND owner = nullptr;
    GetHwnd(&owner);
    toolTipWindow_ = CreateWindowExW(0, u"tooltips_class32", nullptr, WS_POPUP | TTS_ALWAYSTIP | TTS_NOPREFIX, 0, 0, 0,
                                     0, owner, nullptr, nullptr, nullptr);
    if (toolTipWindow_ == nullptr) return;
    helper_.Subclass(toolTipWindow_);
    SetWindowPos(toolTipWindow_, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    // Setting a maximum width also lets the tooltip control break long text into several lines.
    SendMessageW(toolTipWindow_, TTM_SETMAXTIPWIDTH, 0, kToolTipMaxWidth);
    TOOLINFOW info = ToolInfo(owner);
    SendMessageW(toolTipWindow_, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&info));
    SendMessageW(toolTipWindow_, TTM_ACTIVATE, 1, 0);
}

void CJuxToolTip::SetText(std::u16string_view text, bool cut) {
    std::u16string value = cut ? TruncateToolTipText(text) : std::u16string(text);
    const bool changed = value != toolTipText_;
    if (changed) toolTipText_ = std::move(value);
    // While disabled, the text is stored but no window is touched.
    if (!toolTipEnabled) return;
    if (toolTipText_.empty()) {
        Destroy();
    } else if (toolTipWindow_ == nullptr) {
        Create();
    } else if (changed) {
        HWND owner = nullptr;
        GetHwnd(&owner);
        TOOLINFOW info = ToolInfo(owner);
        SendMessageW(toolTipWindow_, TTM_UPDATETIPTEXTW, 0, reinterpret_cast<LPARAM>(&info));
    }
}

// Runs from the base destructor too, where GetHwnd is no longer implemented, so it must not ask
// for the owner. The members are cleared and the helper unwrapped first, so messages sent during
// destruction meet no half-removed tip. The system may already have destroyed the window along
// with its owner, hence the IsWindow test.
void CJuxToolTip::Destroy() {
    HWND tip = toolTipWindow_;
    toolTipWindow_ = nullptr;
    toolTipVisible_ = false;
    helper_.Unsubclass();
    if (tip != nullptr && IsWindow(tip)) DestroyWindow(tip);
}

void CJuxToolTip::ShowToolTip(POINT screen) {
    if (toolTipWindow_ == nullptr) return;
    HWND owner = nullptr;
    GetHwnd(&owner);
    TOOLINFOW info = ToolInfo(owner);
    // The position goes first so the tip appears at the point instead of jumping there. Each
    // coordinate travels in 16 bits: -5 is sent as 0xFFFB.
    SendMessageW(toolTipWindow_, TTM_TRACKPOSITION, 0, MAKELPARAM(screen.x, screen.y));
    SendMessageW(toolTipWindow_, TTM_TRACKACTIVATE, TRUE, reinterpret_cast<LPARAM>(&info));
    toolTipVisible_ = true;
}

void CJuxToolTip::TrackToolTip(POINT screen) {
    // Recorded even without a tip window, so the last cursor position stays current.
    lastCursor_ = screen;
    if (toolTipWindow_ != nullptr) {
        SendMessageW(toolTipWindow_, TTM_TRACKPOSITION, 0, MAKELPARAM(screen.x, screen.y));
    }
}

void CJuxToolTip::HideToolTip() {
    toolTipVisible_ = false;
    if (toolTipWindow_ != nullptr) SendMessageW(toolTipWindow_, TTM_TRACKACTIVATE, FALSE, 0);
}

}  // namespace JUX
