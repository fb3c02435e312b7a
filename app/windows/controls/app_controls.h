// The application's controls: creation of skinned children placed through their layout item, the
// application's text and button looks, and the small controls the pages and popups build from.
//
// Model
// - A control is a layout node whose window is a skinned window; the controls with behaviour of
//   their own (label, link, edit, spinner) put a subclass object in front of the skinned class's
//   procedure and pass everything they do not answer on to it.
// - Creation functions create the window with the item's styles plus their own, parented to the
//   item's nearest windowed ancestor, and return it (null on failure); the templates also store it in
//   the item's window object.
// - Looks are the "Sync" group's items of the window's skin (the normal skin when the window has
//   none); a missing skin leaves the window as it is.
// - GUI thread only; no locks.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/gui/window/window_types.h"
#include "ui/toolkit/dialogs/window_subclass.h"
#include "ui/toolkit/layout/popup_layout.h"
#include "ui/toolkit/timer/ui_timer.h"

namespace JUXGDI {
class CSkinData;
class CSkinImage;
}  // namespace JUXGDI

namespace vesku::app {

// Extra style bits of the creation table.
inline constexpr DWORD kButtonTextLeft = 0x20;     // buttons: the text left of the image
inline constexpr DWORD kButtonImageOnly = 0xA0;    // image buttons
inline constexpr DWORD kButtonLabelStyle = 0x100;  // label and custom buttons

enum class StaticAlign { kNoWrap, kCenter, kLeft };

// ---- Creation (the item gives style, ex-style and parent) ---------------------------------------------

HWND CreateSkinnedPushButton(const JUX::CAlignedWnd& item, const std::u16string& text, int id);
HWND CreateSkinnedButton(const JUX::CAlignedWnd& item);
HWND CreateSkinnedCheckBox(const JUX::CAlignedWnd& item, const std::u16string& text, bool textLeft);
HWND CreateSkinnedRadioButton(const JUX::CAlignedWnd& item, const std::u16string& text);
HWND CreateSkinnedStatic(const JUX::CAlignedWnd& item, const std::u16string& text, StaticAlign align);
// Also sets the item's weights (vertical 0, horizontal 1).
HWND CreateSkinnedSeparator(JUX::CAlignedWnd& item);
// Shows image `image` of the skin's button images from its first picture on.
HWND CreateSkinnedImageButton(const JUX::CAlignedWnd& item, bool hoverOverFocus, int image = 0);
// `images` null: no image list is set.
HWND CreateSkinnedImage(const JUX::CAlignedWnd& item, const JUXGDI::CSkinImage* images, int index);
HWND CreateSkinnedEdit(const JUX::CAlignedWnd& item, const std::u16string& cue, bool password, bool readOnly);
HWND CreateLabelButton(const JUX::CAlignedWnd& item, const std::u16string& text, bool hoverOverFocus);
// `style` 0: WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS | WS_CLIPCHILDREN.
HWND CreateCustomButton(const JUX::CAlignedWnd& item, const std::u16string& text, DWORD style, bool hoverOverFocus);
// A skinned static (WS_CHILD | WS_VISIBLE | `style`) that `subclass` is put in front of; null, with no window
// left behind, when the window cannot be made or subclassed.
HWND CreateSubclassedStatic(const JUX::CAlignedWnd& item, JUX::CWindowSubclass& subclass, DWORD style);

// Stores a created window in a dialog item.
template <class T>
HWND Place(JUX::CAlignedWndDlgItem<T>& item, HWND window) {
    item.m_wnd.m_hWnd = window;
    return window;
}

// Sets the frame-state option that lets a button's hover look win over its focus look.
void InheritSkinStyle(HWND window);

// ---- Looks ----------------------------------------------------------------------------------------------

enum class TextStyle {
    kPageTitle,  // ApplySkinTextStyleA
    kPageTitleXL,
    kPageContentNormal,
    kPageContent,
    kPageContentBold,
    kPageSmallText,  // ApplySkinTextStyleB
    kPageSmallBold,
    kErrorLabel,
    kErrorLabelNormal,
};
void ApplySkinTextStyle(HWND window, TextStyle style);
inline void ApplySkinTextStyleA(HWND window) { ApplySkinTextStyle(window, TextStyle::kPageTitle); }
inline void ApplySkinTextStyleB(HWND window) { ApplySkinTextStyle(window, TextStyle::kPageSmallText); }

enum class ButtonStyle { kNormal, kTab, kSelectedTab };
void ApplySkinButtonStyle(HWND window, ButtonStyle style);
void ApplySkinRadioButtonStyle(HWND window);
void ApplySkinCheckBoxStyle(HWND window);
enum class LinkStyle { kButton, kSmall, kNormal, kNormalUnderlined };
void ApplySkinLinkStyle(HWND window, LinkStyle style);

// The skin a control's looks come from.
const JUXGDI::CSkinData* SkinOf(HWND window);

// ---- CLinkText and CLabel ---------------------------------------------------------------------------------

// What a label tells its owner: the pointer entered (first) and left (second).
class ILabelHandler {
public:
    virtual void OnLabelEnter(HWND label) = 0;
    virtual void OnLabelLeave(HWND label) = 0;

protected:
    ~ILabelHandler() = default;
};

// A link: the hand cursor while the pointer is over it; enter and leave reach the parent as
// WM_NOTIFY with codes 1134 and 1136.
class CLinkText : public JUX::CAlignedWnd, public JUX::CWindowSubclass {
public:
    CLinkText() = default;
    HWND GetHwnd() const override { return m_hWnd; }
    // Takes a created skinned window.
    bool Attach(HWND window) { return SubclassWindow(window); }

protected:
    bool ProcessSubclassMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) override;
    virtual void OnEnter();
    virtual void OnLeave();
    void NotifyParent(UINT code);
};

// A label button: as a link, but enter and leave go to its handler (when it has one) instead.
class CLabel : public CLinkText {
public:
    explicit CLabel(ILabelHandler* handler = nullptr) : m_handler(handler) {}
    void SetHandler(ILabelHandler* handler) { m_handler = handler; }
    HWND Create(const std::u16string& text, bool hoverOverFocus);

protected:
    void OnEnter() override;
    void OnLeave() override;

private:
    ILabelHandler* m_handler;
};

// ---- CVeskuEdit -------------------------------------------------------------------------------------------

class IVeskuEditEventHandler {
public:
    virtual void OnEditFocusLost(HWND edit) = 0;
    virtual void OnEditFocusGained(HWND edit) = 0;
    virtual void OnEditTextChanged(HWND edit) = 0;
    virtual void OnEditReturn(HWND edit) = 0;
    virtual void OnEditEscape(HWND edit) = 0;
    virtual void OnEditTextLimit(HWND edit) = 0;

protected:
    ~IVeskuEditEventHandler() = default;
};

// An edit with the application's looks: focused, default and disabled backgrounds, Return and
// Escape for its owner, and an optional digits-only mode that undoes any other input. Its parent must
// be a skinned dialog (which reflects the edit's notifications back to it).
class CVeskuEdit : public JUX::CAlignedWnd, public JUX::CWindowSubclass {
public:
    explicit CVeskuEdit(IVeskuEditEventHandler* handler = nullptr) : m_handler(handler) {}
    HWND GetHwnd() const override { return m_hWnd; }

    HWND Create(const std::u16string& cue, bool password = false, bool readOnly = false);
    void SetHandler(IVeskuEditEventHandler* handler) { m_handler = handler; }
    void SetDigitsOnly(bool digitsOnly);
    void SetTextLimit(int limit);
    void SetText(const std::u16string& text);
    void SetEditEnabled(bool enabled);
    std::u16string GetText() const;
    const std::u16string& LastAcceptedText() const { return m_lastAccepted; }

protected:
    bool ProcessSubclassMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) override;

private:
    void SetBackground(bool focused);
    void OnChange();

    IVeskuEditEventHandler* m_handler;
    std::u16string m_lastAccepted;
    bool m_digitsOnly = false;
    bool m_restoring = false;
};

// ---- CSpinner ---------------------------------------------------------------------------------------------

inline constexpr UINT kSpinnerAnimationId = 1000;

// A static that steps through an image list's frames on the shared animation timer.
class CSpinner : public JUX::CAlignedWnd, public JUX::CWindowSubclass {
public:
    HWND GetHwnd() const override { return m_hWnd; }
    HWND Create();
    void SetImageList(const JUXGDI::CSkinImage* images);
    // How many animation steps each frame stays (default 1: a frame changes every second step).
    void SetStepsPerFrame(int32_t steps) { m_stepsPerFrame = steps; }
    void StartSpinner();
    void StopSpinner();
    int32_t Frame() const { return m_frame; }

protected:
    bool ProcessSubclassMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) override;

private:
    const JUXGDI::CSkinImage* m_images = nullptr;
    int32_t m_frame = 0;
    int32_t m_steps = 0;
    int32_t m_stepsPerFrame = 1;
    bool m_spinning = false;
    JUX::AnimationRecord m_animation{0, 10000000, 0, 0};
};

}  // namespace vesku::app
