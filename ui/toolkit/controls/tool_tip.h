// The tooltip of a skinned control: a "tooltips_class32" window owned by the control that never takes
// the mouse (its procedure is wrapped by a helper answering HTTRANSPARENT) and cuts over-long texts.
// The non-client core shows it at the tracked cursor on hover and hides it on leave, capture and
// destruction. GUI thread only.
#pragma once

#include <string>
#include <string_view>

#include "platform/gui/controls/standard_controls.h"

namespace JUX {

inline constexpr size_t kToolTipMaxText = 256;
inline constexpr size_t kToolTipCutText = 253;
inline constexpr int kToolTipMaxWidth = 400;

// A text longer than 256 units becomes its first 253 units followed by " (...)".
std::u16string TruncateToolTipText(std::u16string_view text);

// Wraps a tooltip window's procedure so that it answers WM_NCHITTEST with HTTRANSPARENT.
class CJuxToolTipTransparentHelperWnd {
public:
    ~CJuxToolTipTransparentHelperWnd() { Unsubclass(); }
    bool Subclass(HWND window);
    // Puts the window's own procedure back (nothing when it is not wrapped).
    void Unsubclass();
    HWND Window() const { return window_; }

private:
    static LRESULT Proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    HWND window_ = nullptr;
    WNDPROC previous_ = nullptr;
};

class CJuxToolTip {
public:
    virtual ~CJuxToolTip() { Destroy(); }
    // The owner control's window.
    virtual void GetHwnd(HWND* window) = 0;

    // Destroys an existing tip, then creates, wraps, raises and fills a new one for the owner.
    void Create();
    // Stores the text (cut when asked); while enabled an empty text destroys the tip, a missing tip
    // is created, a changed text is sent to it.
    void SetText(std::u16string_view text, bool cut);
    // Unwraps and destroys the tip window.
    void Destroy();
    // Shows the tip at a screen point (kept while the cursor moves with TrackToolTip), hides it.
    void ShowToolTip(POINT screen);
    void TrackToolTip(POINT screen);
    void HideToolTip();

    HWND ToolTipWindow() const { return toolTipWindow_; }
    const std::u16string& ToolTipText() const { return toolTipText_; }
    bool ToolTipVisible() const { return toolTipVisible_; }
    bool toolTipEnabled = true;

protected:
    std::u16string toolTipText_;
    HWND toolTipWindow_ = nullptr;
    CJuxToolTipTransparentHelperWnd helper_;
    bool toolTipVisible_ = false;
    POINT lastCursor_{0, 0};

private:
    TOOLINFOW ToolInfo(HWND owner);
};

}  // namespace JUX
