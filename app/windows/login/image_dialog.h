// The login dialog's own small frame: a borderless dialog with an image frame and rounded corners
// that runs its own message loop (CImageDialog), a stack of pages of which one shows (PageHandler),
// and four owner-drawn controls painted with alpha-blended resource PNGs and solid colours:
// CImageButton, CImageControl (an image or a frame animation), CStaticText (text or a link) and
// CSeparator (a coloured line).
//
// Model
// - Every control is a window of its own class, registered once as a superclass of "Button" or
//   "Static"; the object reaches its window's messages and leaves the rest to the base class.
//   Notifications a control sends its parent (WM_DRAWITEM, WM_COMMAND, the WM_CTLCOLOR* family and
//   the others of ReflectToControl) come back to the control as the message number plus 0x2000, so
//   each control draws itself and answers its own clicks; a reflected message it does not handle gets
//   the default procedure of the original number.
// - Painting is also reachable without a window message (Paint), which the tests use.
// - The dialog answers HTCAPTION everywhere, so a drag anywhere on it moves the window.
// - Controls and pages are members of the derived dialog; their windows go with the dialog's.
// - GUI thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/windows/controls/png_image.h"
#include "platform/gui/gdi/gdi_types.h"
#include "platform/gui/window/window.h"

namespace vesku::app {

// A reflected notification: the original message number plus this.
inline constexpr UINT kReflectedMessageBase = 0x2000;

// Sends a notification `parent` received back to the control it concerns (as message + 0x2000).
// True, with the control's answer, when the message is one that is reflected and names a control.
bool ReflectToControl(HWND parent, UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result);

class CCustomControl {
public:
    CCustomControl() = default;
    virtual ~CCustomControl();
    CCustomControl(const CCustomControl&) = delete;
    CCustomControl& operator=(const CCustomControl&) = delete;

    HWND Hwnd() const { return m_hWnd; }
    // Moves without resizing / resizes without moving.
    void SetPosition(int x, int y);
    void SetSize(int width, int height);
    int GetWidth() const;
    int GetHeight() const;
    void Show(bool show);
    void Enable(bool enable);
    bool IsVisible() const;

protected:
    // Creates the window of class `className` (registered on first use as a superclass of
    // `baseClass`) at (0, 0) on parent.
    HWND CreateControl(const char16_t* className, const char16_t* baseClass, HWND parent, DWORD style, UINT id,
                       int width, int height, const char16_t* text = u"", DWORD exStyle = 0);
    // The control's own handling; false leaves the message to the base class.
    virtual bool OnMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result);
    LRESULT CallBase(UINT message, WPARAM wParam, LPARAM lParam);

    HWND m_hWnd = nullptr;

private:
    static LRESULT Proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    WNDPROC m_base = nullptr;
};

// Text, font and colours of the text controls.
class CControlWithText {
public:
    CControlWithText() = default;
    ~CControlWithText();
    CControlWithText(const CControlWithText&) = delete;
    CControlWithText& operator=(const CControlWithText&) = delete;

    // "Arial" at `height` (cell height) and weight, ClearType quality, default character set.
    void SetFont(int height, int weight);
    HFONT Font() const { return m_font; }
    void SetColours(COLORREF text, COLORREF hover, COLORREF disabled) {
        m_textColour = text;
        m_hoverColour = hover;
        m_disabledColour = disabled;
    }
    COLORREF TextColour() const { return m_textColour; }
    COLORREF HoverColour() const { return m_hoverColour; }
    COLORREF DisabledColour() const { return m_disabledColour; }
    const std::u16string& Text() const { return m_text; }

protected:
    std::u16string m_text;
    HFONT m_font = nullptr;
    COLORREF m_textColour = RGB(0, 0, 0);
    COLORREF m_hoverColour = RGB(0, 0, 0);
    COLORREF m_disabledColour = RGB(100, 100, 100);
};

class CImageButton;
class IImageButtonEventHandler {
public:
    virtual ~IImageButtonEventHandler() = default;
    virtual void OnImageButtonClick(CImageButton* button) = 0;
};

class CImageButton : public CCustomControl, public CControlWithText {
public:
    // A text button drawn from three-part images (load them with LoadTextButtonImages).
    explicit CImageButton(IImageButtonEventHandler* handler);
    // An image button: its normal and hover PNGs; its size is the normal image's.
    CImageButton(IImageButtonEventHandler* handler, UINT normalPng, UINT hoverPng);

    HWND Create(HWND parent, UINT id, const std::u16string& text = u"", int width = 0, int height = 0);
    void SetText(const std::u16string& text);
    // PNG 64 to 66 (normal) and 67 to 69 (hover).
    bool LoadTextButtonImages();
    // PNG 70 to 72; the disabled text colour becomes RGB(179, 179, 179).
    bool LoadDisabledImages();
    void SetBackground(COLORREF colour) { m_background = colour; }
    bool IsHovering() const { return m_hovering; }
    bool IsImageMode() const { return m_imageMode; }

    void Paint(HDC dc, const RECT& rect, bool disabled) const;

protected:
    bool OnMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) override;

private:
    struct ImageSet {
        CPng left, middle, right;
        bool Loaded() const { return left.IsLoaded() && middle.IsLoaded() && right.IsLoaded(); }
    };
    static bool LoadSet(ImageSet* set, UINT first);

    IImageButtonEventHandler* m_handler;
    bool m_imageMode;
    CPng m_normal;
    CPng m_hover;
    ImageSet m_normalSet, m_hoverSet, m_disabledSet;
    COLORREF m_background = RGB(255, 255, 255);
    bool m_hovering = false;
};

class CImageControl : public CCustomControl {
public:
    CImageControl() = default;
    HWND Create(HWND parent, UINT id = 0);
    bool AddFrame(UINT png);
    // Starts the 40 ms frame timer (once) and shows the control / kills it and hides the control.
    void Start();
    void Stop();
    void SetFrame(size_t index);
    size_t Frame() const { return m_current; }
    size_t FrameCount() const { return m_frames.size(); }
    bool IsRunning() const { return m_timer; }
    void Paint(HDC dc, const RECT& rect) const;
    // One timer tick: the next frame (wrapping) when there are at least two.
    void Advance();

protected:
    bool OnMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) override;

private:
    void FitToFrame();
    std::vector<std::unique_ptr<CPng>> m_frames;
    size_t m_current = 0;
    COLORREF m_background = RGB(255, 255, 255);
    bool m_timer = false;
};

class CStaticText;
class ILinkTextEventHandler {
public:
    virtual ~ILinkTextEventHandler() = default;
    virtual void OnLinkClick(CStaticText* link) = 0;
};

class CStaticText : public CCustomControl, public CControlWithText {
public:
    CStaticText() = default;
    HWND Create(HWND parent, const std::u16string& text, UINT id = 0, bool tabStop = false);
    void SetText(const std::u16string& text);
    void SetLink(ILinkTextEventHandler* handler) { m_link = handler; }
    bool IsLink() const { return m_link != nullptr; }
    void SetWordWrap(bool wrap, int width) {
        m_wordWrap = wrap;
        m_wrapWidth = width;
    }
    // Resizes to the text's extent (word-wrapped to the wrap width when wrapping).
    void AutoSize();
    void Paint(HDC dc, const RECT& rect) const;

protected:
    bool OnMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) override;

private:
    ILinkTextEventHandler* m_link = nullptr;
    COLORREF m_background = RGB(255, 255, 255);
    bool m_wordWrap = false;
    int m_wrapWidth = 0;
};

class CSeparator : public CCustomControl {
public:
    HWND Create(HWND parent, int width, int height = 1);
    void SetColour(COLORREF colour) { m_colour = colour; }
    COLORREF Colour() const { return m_colour; }
    void Paint(HDC dc, const RECT& rect) const;

protected:
    bool OnMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) override;

private:
    COLORREF m_colour = RGB(224, 224, 224);
};

class CImageDialog {
public:
    CImageDialog();
    virtual ~CImageDialog();
    CImageDialog(const CImageDialog&) = delete;
    CImageDialog& operator=(const CImageDialog&) = delete;

    // Creates and shows the dialog, runs the loop until EndDialog (or WM_QUIT), destroys the window;
    // returns the result EndDialog gave (-1 when none was given).
    INT_PTR RunModal(HWND parent);
    // The close hook, then the loop stops.
    void EndDialog(INT_PTR result);

    // The steps RunModal takes, for callers that drive the loop themselves (the tests).
    HWND Create(HWND parent);
    // One queued message through the pre-translation hook, TranslateMessage and DispatchMessageW.
    void ProcessMessage(MSG* msg);
    void Destroy();

    HWND Hwnd() const { return m_hWnd; }
    bool IsRunning() const { return m_running; }
    INT_PTR Result() const { return m_result; }
    COLORREF Background() const { return m_background; }
    // The frame (white inside, the eight images around) and the paint hook, into dc at rect.
    void PaintFrame(HDC dc, const RECT& rect);

protected:
    // The derived class's hooks.
    virtual void OnCloseHook() {}
    virtual void Layout() {}
    virtual void PreTranslate(MSG* /*msg*/) {}
    virtual UINT DialogResourceId() const = 0;
    virtual void PaintHook(HDC /*dc*/, const RECT& /*rect*/) {}
    // The derived class's own messages (after the frame's and the reflection); true when handled.
    virtual bool OnDialogMessage(UINT /*message*/, WPARAM /*wParam*/, LPARAM /*lParam*/, LRESULT* /*result*/) {
        return false;
    }

    HWND m_hWnd = nullptr;

private:
    static INT_PTR DialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    bool HandleFrameMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result);
    void UpdateRegion();

    CPng m_frame[8];
    COLORREF m_background = RGB(255, 255, 255);
    bool m_running = false;
    INT_PTR m_result = -1;
};

class PageHandler {
public:
    explicit PageHandler(const CImageDialog* dialog = nullptr) : m_dialog(dialog) {}
    void SetParent(HWND parent) { m_parent = parent; }
    // A page window at {1, 90, 1 + width, 90 + height} of the parent, appended, disabled.
    HWND AddPage(int width, int height);
    // Hides and disables the current page; shows, enables and repaints `index` when valid.
    void ShowPage(int index);
    HWND GetPage(int index) const;
    int Current() const { return m_current; }
    size_t Count() const { return m_pages.size(); }

private:
    const CImageDialog* m_dialog;
    HWND m_parent = nullptr;
    std::vector<HWND> m_pages;
    int m_current = -1;
};

}  // namespace vesku::app
