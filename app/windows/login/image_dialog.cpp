/*
 * Draws a borderless dialog with an image frame, its controls and its switchable pages on plain
 * Win32 windows. A parent window, the dialog or a page, sends notifications from its children back
 * to the child that caused them, shifted by kReflectedMessageBase, so a control paints itself and
 * handles its own clicks. Controls are superclassed system windows whose procedure finds the C++
 * object in the window's user data; the dialog keeps its object in DWLP_USER. A control's images,
 * font and text are read when WM_DRAWITEM comes back, so they can change between paints as long as
 * the window is invalidated.
 */
#include "app/windows/login/image_dialog.h"

#include <map>
#include <mutex>

#include "platform/gui/controls/dialog.h"
#include "platform/gui/controls/standard_controls.h"
#include "platform/gui/gdi/gdi.h"
#include "platform/gui/gdi/window_paint.h"
#include "platform/gui/window/input.h"
#include "platform/process/resource.h"

namespace vesku::app {
namespace {

constexpr UINT kPngFrameFirst = 40;
// Three images per state follow each other: left end, middle, right end. Normal therefore takes 64
// to 66, hover 67 to 69 and disabled 70 to 72.
constexpr UINT kPngTextButtonNormal = 64;
constexpr UINT kPngTextButtonHover = 67;
constexpr UINT kPngTextButtonDisabled = 70;
constexpr UINT_PTR kFrameTimerId = 1;
// 40 ms per frame gives at most 25 frames a second.
constexpr UINT kFrameTimerMs = 40;
constexpr char16_t kPageClass[] = u"ImageDialogPage";

// What a WM_NOTIFY's record starts with.
struct NotifyHeader {
    // The lParam of WM_NOTIFY is read through this type, so the field order and types have to stay
    // those of the Windows NMHDR.
    HWND hwndFrom;
    UINT_PTR idFrom;
    UINT code;
};

// The base procedures of the superclasses, by class name; registered once per process.
WNDPROC RegisterSuperclass(const char16_t* className, const char16_t* baseClass, WNDPROC proc) {
    // The lock covers lookup and registration together; otherwise two threads could both miss the
    // name and the second RegisterClassExW would fail.
    static std::mutex lock;
    static std::map<std::u16string, WNDPROC> bases;
    std::lock_guard<std::mutex> guard(lock);
    auto found = bases.find(className);
    // A known name returns its stored base without a look at the other arguments, so a class name
    // has to keep the same base class and procedure for the life of the process.
    if (found != bases.end()) return found->second;
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    // The copied description keeps the base's style and extra window bytes, which its procedure
    // relies on when CallBase forwards messages to it.
    if (!GetClassInfoExW(nullptr, baseClass, &wc)) return nullptr;
    const WNDPROC base = wc.lpfnWndProc;
    wc.lpfnWndProc = proc;
    wc.lpszClassName = className;
    // CreateControl looks the class up with this same module handle.
    wc.hInstance = GetModuleHandleW(nullptr);
    if (RegisterClassExW(&wc) == 0) return nullptr;
    // Stored after success, so a failed registration is tried again at the next call.
    bases.emplace(className, base);
    return base;
}

void FillSolid(HDC dc, const RECT& rect, COLORREF colour) {
    HBRUSH brush = CreateSolidBrush(colour);
    FillRect(dc, &rect, brush);
    DeleteObject(brush);
}

void DrawPng(const CPng& png, HDC dc, int x, int y, int width, int height) {
    // A stretched middle piece can come out negative: a button 20 wide with two ends of 12 leaves
    // 20 - 24 = -4, and the piece is left out.
    if (!png.IsLoaded() || width <= 0 || height <= 0) return;
    png.Draw(dc, RECT{x, y, x + width, y + height});
}

// Controls on a page notify the page, not the dialog, so the page has to reflect too. The user
// data holds the dialog, passed by AddPage as the creation parameter, and is used for the
// background colour.
LRESULT PageProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    LRESULT result = 0;
    if (ReflectToControl(window, message, wParam, lParam, &result)) return result;
    if (message == WM_ERASEBKGND) {
        const auto* dialog = reinterpret_cast<const CImageDialog*>(GetWindowLongPtrW(window, GWLP_USERDATA));
        RECT client;
        GetClientRect(window, &client);
        // White stands in until WM_NCCREATE has stored the dialog.
        FillSolid(reinterpret_cast<HDC>(wParam), client, dialog != nullptr ? dialog->Background() : RGB(255, 255, 255));
        return 1;
    }
    if (message == WM_NCCREATE) {
        const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

bool RegisterPageClass() {
    // The static runs the registration once; a failure is remembered as well, and AddPage then
    // keeps returning null.
    static const bool registered = [] {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = PageProc;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = kPageClass;
        return RegisterClassExW(&wc) != 0;
    }();
    return registered;
}

// The owner-drawn parts of the frame paint only on the reflected WM_DRAWITEM and never erase first
// (an erase would flash the background between the two).
template <class Paint>
bool PaintOwnerDrawn(UINT message, LPARAM lParam, LRESULT* result, Paint paint) {
    // Because the erase is answered without painting, a Paint function has to cover the whole item
    // rectangle itself, which is why those here begin with FillSolid.
    if (message == WM_ERASEBKGND) {
        *result = 1;
        return true;
    }
    if (message != kReflectedMessageBase + WM_DRAWITEM) return false;
    const auto* item = reinterpret_cast<const DRAWITEMSTRUCT*>(lParam);
    paint(item->hDC, item->rcItem);
    *result = TRUE;
    return true;
}

}  // namespace

// Finds the child a notification is about and sends it the message with its number raised by
// kReflectedMessageBase. Once a child is found the answer is true, even if the child had no
// handler of its own and CallBase supplied the result. A dialog's OnDialogMessage therefore does
// not see a WM_COMMAND that carries a control's handle.
bool ReflectToControl(HWND parent, UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) {
    HWND control = nullptr;
    switch (message) {
        case WM_DRAWITEM:
            if (lParam != 0) control = reinterpret_cast<const DRAWITEMSTRUCT*>(lParam)->hwndItem;
            break;
        case WM_MEASUREITEM:
        case WM_DELETEITEM:
        case WM_COMPAREITEM:
            // These messages carry the control's id instead of its handle; id 0 means a menu for
            // WM_MEASUREITEM and is not reflected.
            if (wParam != 0) control = GetDlgItem(parent, static_cast<int>(wParam));
            break;
        case WM_NOTIFY:
            if (lParam != 0) control = reinterpret_cast<const NotifyHeader*>(lParam)->hwndFrom;
            break;
        case WM_COMMAND:
        case WM_VKEYTOITEM:
        case WM_CHARTOITEM:
        case WM_HSCROLL:
        case WM_VSCROLL:
        case WM_CTLCOLORBTN:
        case WM_CTLCOLORDLG:
        case WM_CTLCOLOREDIT:
        case WM_CTLCOLORLISTBOX:
        case WM_CTLCOLORMSGBOX:
        case WM_CTLCOLORSCROLLBAR:
        case WM_CTLCOLORSTATIC:
            control = reinterpret_cast<HWND>(lParam);
            break;
        case WM_PARENTNOTIFY: {
            const UINT event = LOWORD(wParam);
            // lParam is the child's handle for creation and destruction; for a mouse press it
            // holds the cursor position and must not be read as a window.
            control = (event == WM_CREATE || event == WM_DESTROY) ? reinterpret_cast<HWND>(lParam)
                                                                  : GetDlgItem(parent, HIWORD(wParam));
            break;
        }
        default:
            return false;
    }
    // False leaves the message to the caller. A WM_COMMAND from a menu has lParam 0, and
    // WM_CTLCOLORDLG names the dialog itself.
    if (control == nullptr || !IsWindow(control) || control == parent) return false;
    *result = SendMessageW(control, message + kReflectedMessageBase, wParam, lParam);
    return true;
}

// ---- CCustomControl -------------------------------------------------------------------------------------

CCustomControl::~CCustomControl() {
    if (m_hWnd != nullptr && IsWindow(m_hWnd)) {
        // The link to the object is cut before the window goes. The derived part is already
        // destroyed here, so messages sent by DestroyWindow must not reach OnMessage; Proc passes
        // them to DefWindowProcW.
        SetWindowLongPtrW(m_hWnd, GWLP_USERDATA, 0);
        DestroyWindow(m_hWnd);
    }
}

// Creates the window at 0,0 of the parent; SetPosition moves it afterwards. Returns null when the
// class cannot be registered or the window cannot be made.
HWND CCustomControl::CreateControl(const char16_t* className, const char16_t* baseClass, HWND parent, DWORD style,
                                   UINT id, int width, int height, const char16_t* text, DWORD exStyle) {
    // m_base has to be set before CreateWindowExW, whose creation messages already run through
    // Proc and CallBase.
    m_base = RegisterSuperclass(className, baseClass, &CCustomControl::Proc);
    if (m_base == nullptr) return nullptr;
    return CreateWindowExW(exStyle, className, text, style, 0, 0, width, height, parent,
                           reinterpret_cast<HMENU>(static_cast<UINT_PTR>(id)), GetModuleHandleW(nullptr), this);
}

// Binds the window to its object at WM_NCCREATE, then offers a message to OnMessage first and to
// the base procedure when that returns false. Messages before WM_NCCREATE find no object and get
// the default handling.
LRESULT CCustomControl::Proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    auto* self = reinterpret_cast<CCustomControl*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (message == WM_NCCREATE) {
        self = static_cast<CCustomControl*>(reinterpret_cast<const CREATESTRUCTW*>(lParam)->lpCreateParams);
        if (self != nullptr) {
            // Stored here and not from CreateWindowExW's return value, since handlers and CallBase
            // use m_hWnd while creation is still running.
            self->m_hWnd = window;
            SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
        }
    }
    if (self == nullptr) return DefWindowProcW(window, message, wParam, lParam);
    LRESULT result = 0;
    if (self->OnMessage(message, wParam, lParam, &result)) return result;
    result = self->CallBase(message, wParam, lParam);
    // Cleared after the base has had its last message, as CallBase needs the handle. An OnMessage
    // override has to return false for WM_NCDESTROY, or this step is skipped and m_hWnd keeps a
    // dead handle.
    if (message == WM_NCDESTROY) {
        SetWindowLongPtrW(window, GWLP_USERDATA, 0);
        self->m_hWnd = nullptr;
    }
    return result;
}

bool CCustomControl::OnMessage(UINT, WPARAM, LPARAM, LRESULT*) { return false; }

LRESULT CCustomControl::CallBase(UINT message, WPARAM wParam, LPARAM lParam) {
    // A reflected notification nobody handled: the default answer of the original message.
    if (message >= kReflectedMessageBase + WM_NOTIFY && message <= kReflectedMessageBase + WM_PARENTNOTIFY) {
        // The original number is restored because the system does not know the shifted one: a
        // reflected WM_CTLCOLORSTATIC gets its usual default brush this way.
        return DefWindowProcW(m_hWnd, message - kReflectedMessageBase, wParam, lParam);
    }
    return m_base != nullptr ? CallWindowProcW(m_base, m_hWnd, message, wParam, lParam)
                             : DefWindowProcW(m_hWnd, message, wParam, lParam);
}

void CCustomControl::SetPosition(int x, int y) {
    SetWindowPos(m_hWnd, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void CCustomControl::SetSize(int width, int height) {
    SetWindowPos(m_hWnd, nullptr, 0, 0, width, height, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

// Measures the client area; r starts as zeros, so without a window the result is 0.
int CCustomControl::GetWidth() const {
    RECT r{};
    GetClientRect(m_hWnd, &r);
    return r.right - r.left;
}

int CCustomControl::GetHeight() const {
    RECT r{};
    GetClientRect(m_hWnd, &r);
    return r.bottom - r.top;
}

void CCustomControl::Show(bool show) { ShowWindow(m_hWnd, show ? SW_SHOW : SW_HIDE); }
void CCustomControl::Enable(bool enable) { EnableWindow(m_hWnd, enable ? TRUE : FALSE); }
// IsWindowVisible also looks at the parents, so a control on a hidden page reports false.
bool CCustomControl::IsVisible() const { return m_hWnd != nullptr && IsWindowVisible(m_hWnd); }

// ---- CControlWithText ----------------------------------------------------------------------------------

CControlWithText::~CControlWithText() {
    if (m_font != nullptr) DeleteObject(m_font);
}

// Replaces the owned font without repainting or resizing; a text sized by AutoSize has to be
// measured again afterwards. By GDI's rule a negative height is the character height and a
// positive one the cell height.
void CControlWithText::SetFont(int height, int weight) {
    if (m_font != nullptr) DeleteObject(m_font);
    LOGFONTW font{};
    font.lfHeight = height;
    font.lfWeight = weight;
    font.lfCharSet = DEFAULT_CHARSET;
    font.lfQuality = CLEARTYPE_QUALITY;
    const char16_t face[] = u"Arial";
    // The count includes the terminating zero: six elements for the five letters.
    for (size_t i = 0; i < sizeof face / sizeof face[0]; ++i) font.lfFaceName[i] = face[i];
    m_font = CreateFontIndirectW(&font);
}

// ---- CImageButton ---------------------------------------------------------------------------------------

CImageButton::CImageButton(IImageButtonEventHandler* handler) : m_handler(handler), m_imageMode(false) {}

CImageButton::CImageButton(IImageButtonEventHandler* handler, UINT normalPng, UINT hoverPng)
    : m_handler(handler), m_imageMode(true) {
    m_normal.LoadResourceImage(normalPng);
    m_hover.LoadResourceImage(hoverPng);
}

// In image mode the given size is ignored in favour of the normal image's, and the text becomes
// the window's caption without being drawn.
HWND CImageButton::Create(HWND parent, UINT id, const std::u16string& text, int width, int height) {
    m_text = text;
    if (m_imageMode) {
        width = m_normal.Width();
        height = m_normal.Height();
    }
    // BS_OWNERDRAW makes the parent receive the WM_DRAWITEM that is reflected back to Paint;
    // BS_NOTIFY adds codes such as focus changes, so the click handler has to check the code.
    return CreateControl(u"ImageButton", u"Button", parent,
                         WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_NOTIFY | BS_OWNERDRAW, id, width, height,
                         text.c_str());
}

void CImageButton::SetText(const std::u16string& text) {
    m_text = text;
    if (m_hWnd != nullptr) {
        SetWindowTextW(m_hWnd, text.c_str());
        InvalidateRect(m_hWnd, nullptr, TRUE);
    }
}

bool CImageButton::LoadSet(ImageSet* set, UINT first) {
    set->left.LoadResourceImage(first);
    set->middle.LoadResourceImage(first + 1);
    set->right.LoadResourceImage(first + 2);
    return set->Loaded();
}

bool CImageButton::LoadTextButtonImages() {
    // Both sets are loaded before the results are combined, so a failure in the first does not
    // keep the second from loading.
    const bool normal = LoadSet(&m_normalSet, kPngTextButtonNormal);
    const bool hover = LoadSet(&m_hoverSet, kPngTextButtonHover);
    return normal && hover;
}

// Without this call a disabled button keeps the normal or hover images, since Paint uses the
// disabled set when it is loaded.
bool CImageButton::LoadDisabledImages() {
    const bool loaded = LoadSet(&m_disabledSet, kPngTextButtonDisabled);
    m_disabledColour = RGB(179, 179, 179);
    return loaded;
}

// Fills the background, then draws either one image (image mode, where the disabled state changes
// nothing) or three pieces with the centred text over them.
void CImageButton::Paint(HDC dc, const RECT& rect, bool disabled) const {
    FillSolid(dc, rect, m_background);
    const int width = rect.right - rect.left;
    const int height = rect.bottom - rect.top;
    if (m_imageMode) {
        const CPng& image = m_hovering && m_hover.IsLoaded() ? m_hover : m_normal;
        DrawPng(image, dc, rect.left, rect.top, image.Width(), image.Height());
        return;
    }
    const ImageSet* set = m_hovering ? &m_hoverSet : &m_normalSet;
    // Disabled wins over hover, for the images as for the text colour below.
    if (disabled && m_disabledSet.Loaded()) set = &m_disabledSet;
    if (set->Loaded()) {
        const int leftWidth = set->left.Width();
        const int rightWidth = set->right.Width();
        DrawPng(set->left, dc, rect.left, rect.top, leftWidth, set->left.Height());
        // The middle is stretched to fill the gap: a button 100 wide with ends of 6 gets a middle
        // of 88 starting at 6.
        DrawPng(set->middle, dc, rect.left + leftWidth, rect.top, width - leftWidth - rightWidth, set->middle.Height());
        DrawPng(set->right, dc, rect.right - rightWidth, rect.top, rightWidth, set->right.Height());
    }
    if (m_text.empty()) return;
    HGDIOBJ previousFont = m_font != nullptr ? SelectObject(dc, m_font) : nullptr;
    SIZE extent{};
    GetTextExtentPoint32W(dc, m_text.c_str(), static_cast<int>(m_text.size()), &extent);
    RECT textRect = rect;
    // Two pixels less at the bottom lift the vertically centred text by one pixel.
    if (height >= 3) textRect.bottom -= 2;
    // A text 40 wide in a button of 100 runs from 30 to 70. A text of 120 starts at -10 and
    // overhangs both sides equally.
    textRect.left = rect.left + (width - extent.cx) / 2;
    textRect.right = textRect.left + extent.cx;
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, disabled ? m_disabledColour : m_hovering ? m_hoverColour : m_textColour);
    DrawTextW(dc, m_text.c_str(), static_cast<int>(m_text.size()), &textRect, DT_SINGLELINE | DT_VCENTER | DT_LEFT);
    // The font must not stay selected in the DC, because SetFont and the destructor delete it.
    if (previousFont != nullptr) SelectObject(dc, previousFont);
}

bool CImageButton::OnMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) {
    const auto paint = [this](HDC dc, const RECT& rect) { Paint(dc, rect, !IsWindowEnabled(m_hWnd)); };
    if (PaintOwnerDrawn(message, lParam, result, paint)) return true;
    switch (message) {
        case WM_MOUSEMOVE:
            // The first move alone starts the hover state. Windows sends WM_MOUSELEAVE on request
            // and once per request, so tracking is armed again each time the pointer enters.
            if (!m_hovering) {
                m_hovering = true;
                InvalidateRect(m_hWnd, nullptr, FALSE);
                TRACKMOUSEEVENT track{sizeof(TRACKMOUSEEVENT), TME_LEAVE, m_hWnd, 0};
                TrackMouseEvent(&track);
            }
            // The base button still gets the move, which its pressed state depends on.
            return false;
        case WM_MOUSELEAVE: {
            m_hovering = false;
            InvalidateRect(m_hWnd, nullptr, FALSE);
            TRACKMOUSEEVENT track{sizeof(TRACKMOUSEEVENT), TME_LEAVE | TME_CANCEL, m_hWnd, 0};
            TrackMouseEvent(&track);
            *result = 0;
            return true;
        }
        case WM_KEYDOWN:
            // A standard button clicks on Space, not Enter. Enter is sent to the parent as
            // BN_CLICKED, comes back reflected and ends in the same handler as a mouse click.
            if (wParam == VK_RETURN) {
                const int id = GetDlgCtrlID(m_hWnd);
                SendMessageW(GetParent(m_hWnd), WM_COMMAND, MAKEWPARAM(id, BN_CLICKED),
                             reinterpret_cast<LPARAM>(m_hWnd));
                *result = 0;
                return true;
            }
            return false;
        case kReflectedMessageBase + WM_COMMAND:
            // A click on a disabled button is swallowed without calling the handler.
            if (HIWORD(wParam) == BN_CLICKED && IsWindowEnabled(m_hWnd) && m_handler != nullptr) {
                m_handler->OnImageButtonClick(this);
            }
            *result = 0;
            return true;
        default:
            (void)lParam;
            return false;
    }
}

// ---- CImageControl --------------------------------------------------------------------------------------

HWND CImageControl::Create(HWND parent, UINT id) {
    const CPng* first = m_frames.empty() ? nullptr : m_frames[0].get();
    return CreateControl(u"ImageControl", u"Static", parent, WS_CHILD | WS_VISIBLE | SS_OWNERDRAW, id,
                         first != nullptr ? first->Width() : 0, first != nullptr ? first->Height() : 0);
}

bool CImageControl::AddFrame(UINT png) {
    auto frame = std::make_unique<CPng>();
    // A frame that fails to load takes no index: if the second of three fails, the third becomes
    // index 1.
    if (!frame->LoadResourceImage(png)) return false;
    m_frames.push_back(std::move(frame));
    if (m_frames.size() == 1) FitToFrame();
    return true;
}

void CImageControl::FitToFrame() {
    if (m_hWnd == nullptr || m_current >= m_frames.size()) return;
    SetSize(m_frames[m_current]->Width(), m_frames[m_current]->Height());
}

void CImageControl::SetFrame(size_t index) {
    if (index >= m_frames.size()) return;
    m_current = index;
    FitToFrame();
    if (m_hWnd != nullptr) InvalidateRect(m_hWnd, nullptr, FALSE);
}

void CImageControl::Start() {
    // One timer at most; a second Start just shows the control again.
    if (!m_timer && m_hWnd != nullptr) m_timer = SetTimer(m_hWnd, kFrameTimerId, kFrameTimerMs, nullptr) != 0;
    Show(true);
}

void CImageControl::Stop() {
    if (m_timer) KillTimer(m_hWnd, kFrameTimerId);
    m_timer = false;
    Show(false);
}

// Steps to the next frame and wraps, so three frames run 0, 1, 2, 0. Unlike SetFrame it does not
// resize the window, so frames of an animation need one common size.
void CImageControl::Advance() {
    if (m_frames.size() < 2) return;
    m_current = (m_current + 1) % m_frames.size();
    if (m_hWnd != nullptr) InvalidateRect(m_hWnd, nullptr, FALSE);
}

void CImageControl::Paint(HDC dc, const RECT& rect) const {
    FillSolid(dc, rect, m_background);
    if (m_current < m_frames.size()) {
        const CPng& png = *m_frames[m_current];
        DrawPng(png, dc, rect.left, rect.top, png.Width(), png.Height());
    }
}

bool CImageControl::OnMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) {
    if (PaintOwnerDrawn(message, lParam, result, [this](HDC dc, const RECT& rect) { Paint(dc, rect); })) return true;
    switch (message) {
        case WM_TIMER:
            // Timers with other ids are left to the base procedure.
            if (wParam != kFrameTimerId) return false;
            Advance();
            *result = 0;
            return true;
        case WM_DESTROY:
            if (m_timer) KillTimer(m_hWnd, kFrameTimerId);
            m_timer = false;
            // False lets the base class see WM_DESTROY as well.
            return false;
        default:
            return false;
    }
}

// ---- CStaticText ----------------------------------------------------------------------------------------

HWND CStaticText::Create(HWND parent, const std::u16string& text, UINT id, bool tabStop) {
    m_text = text;
    return CreateControl(u"StaticText", u"Button", parent,
                         WS_CHILD | WS_VISIBLE | BS_OWNERDRAW | (tabStop ? WS_TABSTOP : 0), id, 1, 1, text.c_str());
}

void CStaticText::SetText(const std::u16string& text) {
    if (m_hWnd != nullptr) {
        // With a window, the WM_SETTEXT handler updates m_text, so a plain SetWindowTextW from
        // elsewhere has the same effect. Text stored before Create is replaced by Create's own
        // argument.
        SendMessageW(m_hWnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()));
    } else {
        m_text = text;
    }
}

// Measures the text with the control's font and makes the window that size. It needs the window
// and is not called by SetText or SetFont, so callers repeat it after a change.
void CStaticText::AutoSize() {
    if (m_hWnd == nullptr) return;
    HDC dc = GetDC(m_hWnd);
    HGDIOBJ previous = m_font != nullptr ? SelectObject(dc, m_font) : nullptr;
    // With wrapping, the width is the limit and DT_CALCRECT lets the height grow; on a single line
    // it extends the right edge instead.
    RECT r{0, 0, m_wordWrap ? m_wrapWidth : 0, 0};
    // An empty text is measured as one space, so the control keeps the height of a line.
    const std::u16string& shown = m_text.empty() ? std::u16string(u" ") : m_text;
    DrawTextW(dc, shown.c_str(), static_cast<int>(shown.size()), &r,
              DT_CALCRECT | (m_wordWrap ? DT_WORDBREAK : DT_SINGLELINE));
    if (previous != nullptr) SelectObject(dc, previous);
    ReleaseDC(m_hWnd, dc);
    SetSize(r.right - r.left, r.bottom - r.top);
}

void CStaticText::Paint(HDC dc, const RECT& rect) const {
    FillSolid(dc, rect, m_background);
    HGDIOBJ previous = m_font != nullptr ? SelectObject(dc, m_font) : nullptr;
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, m_textColour);
    RECT r = rect;
    // The wrapping flags match those in AutoSize, so lines break where they were measured.
    DrawTextW(dc, m_text.c_str(), static_cast<int>(m_text.size()), &r, m_wordWrap ? DT_WORDBREAK : DT_SINGLELINE);
    if (previous != nullptr) SelectObject(dc, previous);
}

bool CStaticText::OnMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) {
    if (PaintOwnerDrawn(message, lParam, result, [this](HDC dc, const RECT& rect) { Paint(dc, rect); })) return true;
    switch (message) {
        case WM_SETTEXT:
            // Paint draws m_text, while the base keeps the window's own copy; both are updated
            // here. A null pointer counts as empty text.
            m_text = lParam != 0 ? std::u16string(reinterpret_cast<const char16_t*>(lParam)) : std::u16string();
            *result = CallBase(message, wParam, lParam);
            InvalidateRect(m_hWnd, nullptr, TRUE);
            return true;
        case WM_SETCURSOR:
            // Without a link handler the text keeps the normal cursor, and a click on it has no
            // effect.
            if (m_link == nullptr) return false;
            SetCursor(LoadCursorW(nullptr, IDC_HAND));
            *result = TRUE;
            return true;
        case kReflectedMessageBase + WM_COMMAND:
            if (HIWORD(wParam) == BN_CLICKED && m_link != nullptr) m_link->OnLinkClick(this);
            *result = 0;
            return true;
        default:
            return false;
    }
}

// ---- CSeparator -----------------------------------------------------------------------------------------

HWND CSeparator::Create(HWND parent, int width, int height) {
    // Id 0 is enough, because WM_DRAWITEM is reflected by window handle and not by id.
    return CreateControl(u"Separator", u"Static", parent, WS_CHILD | WS_VISIBLE | SS_OWNERDRAW, 0, width, height);
}

void CSeparator::Paint(HDC dc, const RECT& rect) const { FillSolid(dc, rect, m_colour); }

bool CSeparator::OnMessage(UINT message, WPARAM, LPARAM lParam, LRESULT* result) {
    return PaintOwnerDrawn(message, lParam, result, [this](HDC dc, const RECT& rect) { Paint(dc, rect); });
}

// ---- CImageDialog ---------------------------------------------------------------------------------------

CImageDialog::CImageDialog() {
    // Images 40 to 47 run row by row: top left, top, top right, left, right, bottom left, bottom,
    // bottom right. PaintFrame relies on this order.
    for (UINT i = 0; i < 8; ++i) m_frame[i].LoadResourceImage(kPngFrameFirst + i);
}

// Virtual calls no longer reach a derived class here. One that must see WM_DESTROY in
// OnDialogMessage has to call Destroy in its own destructor.
CImageDialog::~CImageDialog() { Destroy(); }

// Makes a modeless dialog; the object travels in the last parameter to WM_INITDIALOG, where
// DialogProc binds it to the window.
HWND CImageDialog::Create(HWND parent) {
    return CreateDialogParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(DialogResourceId()), parent,
                              &CImageDialog::DialogProc, reinterpret_cast<LPARAM>(this));
}

// Shows the dialog and runs its own message loop until EndDialog clears m_running or GetMessageW
// stops delivering. Returns EndDialog's result, or -1 when the window cannot be created.
INT_PTR CImageDialog::RunModal(HWND parent) {
    if (Create(parent) == nullptr) return -1;
    ShowWindow(m_hWnd, SW_SHOW);
    m_running = true;
    MSG msg;
    while (m_running && GetMessageW(&msg, nullptr, 0, 0) > 0) ProcessMessage(&msg);
    // A window from CreateDialogParamW has to be removed with DestroyWindow; EndDialog does not do
    // that for it.
    Destroy();
    return m_result;
}

void CImageDialog::ProcessMessage(MSG* msg) {
    // What PreTranslate leaves in msg is translated and dispatched regardless, so it can influence
    // handling by changing the message itself.
    PreTranslate(msg);
    TranslateMessage(msg);
    DispatchMessageW(msg);
}

void CImageDialog::EndDialog(INT_PTR result) {
    // The hook runs first, while the window still exists and the result is not yet stored.
    OnCloseHook();
    m_running = false;
    m_result = result;
    if (m_hWnd != nullptr) ::EndDialog(m_hWnd, result);
}

void CImageDialog::Destroy() {
    // DestroyWindow leads to WM_NCDESTROY, where DialogProc clears m_hWnd; a second Destroy then
    // finds null and does nothing.
    if (m_hWnd != nullptr && IsWindow(m_hWnd)) DestroyWindow(m_hWnd);
    m_hWnd = nullptr;
}

void CImageDialog::UpdateRegion() {
    RECT r{};
    GetWindowRect(m_hWnd, &r);
    // Region rectangles here end before their right and bottom edges already, so the window's own size
    // gives four equal corners (one more pixel would leave the bottom and right corners square).
    HRGN region = CreateRoundRectRgn(0, 0, r.right - r.left, r.bottom - r.top, 10, 10);
    // After success the system owns the region and it must not be deleted; a refused one still
    // belongs to this code.
    if (SetWindowRgn(m_hWnd, region, TRUE) == 0) DeleteObject(region);
}

// Paints the white inside, the corners at their own size, then the edges stretched between them:
// with a width of 400 and corners of 12, the top edge starts at 12 and is 376 wide. PaintHook
// comes last so a derived class draws over the frame.
void CImageDialog::PaintFrame(HDC dc, const RECT& rect) {
    RECT inner{rect.left + 10, rect.top + 10, rect.right - 10, rect.bottom - 10};
    FillSolid(dc, inner, RGB(255, 255, 255));
    const CPng& tl = m_frame[0];
    const CPng& top = m_frame[1];
    const CPng& tr = m_frame[2];
    const CPng& left = m_frame[3];
    const CPng& right = m_frame[4];
    const CPng& bl = m_frame[5];
    const CPng& bottom = m_frame[6];
    const CPng& br = m_frame[7];
    DrawPng(tl, dc, rect.left, rect.top, tl.Width(), tl.Height());
    DrawPng(tr, dc, rect.right - tr.Width(), rect.top, tr.Width(), tr.Height());
    DrawPng(bl, dc, rect.left, rect.bottom - bl.Height(), bl.Width(), bl.Height());
    DrawPng(br, dc, rect.right - br.Width(), rect.bottom - br.Height(), br.Width(), br.Height());
    DrawPng(top, dc, rect.left + tl.Width(), rect.top, rect.right - rect.left - tl.Width() - tr.Width(), top.Height());
    DrawPng(bottom, dc, rect.left + bl.Width(), rect.bottom - bottom.Height(),
            rect.right - rect.left - bl.Width() - br.Width(), bottom.Height());
    DrawPng(left, dc, rect.left, rect.top + tl.Height(), left.Width(),
            rect.bottom - rect.top - tl.Height() - bl.Height());
    DrawPng(right, dc, rect.right - right.Width(), rect.top + tr.Height(), right.Width(),
            rect.bottom - rect.top - tr.Height() - br.Height());
    PaintHook(dc, rect);
}

// Handles what the dialogs have in common; true means that OnDialogMessage is not asked, except
// for WM_INITDIALOG.
bool CImageDialog::HandleFrameMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) {
    switch (message) {
        case WM_INITDIALOG: {
            HMODULE module = GetModuleHandleW(nullptr);
            // The icons are set on the window class, so they apply to other windows of that class
            // in the process too.
            SetClassLongPtrW(m_hWnd, GCLP_HICON, reinterpret_cast<LONG_PTR>(LoadIconW(module, MAKEINTRESOURCEW(1))));
            SetClassLongPtrW(m_hWnd, GCLP_HICONSM, reinterpret_cast<LONG_PTR>(LoadIconW(module, MAKEINTRESOURCEW(2))));
            // The styles are replaced, not merged: a caption or border from the template goes, and
            // so does WS_VISIBLE, which leaves showing the window to the caller.
            SetWindowLongPtrW(m_hWnd, GWL_STYLE, static_cast<LONG_PTR>(WS_POPUP));
            SetWindowLongPtrW(m_hWnd, GWL_EXSTYLE, static_cast<LONG_PTR>(WS_EX_CONTROLPARENT));
            // SWP_FRAMECHANGED makes Windows recompute the cached frame after the style change. If
            // the client size changes with it, WM_SIZE can arrive inside this call, so Layout has
            // to cope with controls that do not exist yet.
            SetWindowPos(m_hWnd, nullptr, 0, 0, 0, 0,
                         SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED);
            UpdateRegion();
            return false;  // the derived class goes on with its own initialisation
        }
        case WM_SIZE:
            // The region is fixed to a size, so it is rebuilt for the new one before the controls
            // are arranged.
            UpdateRegion();
            Layout();
            *result = 0;
            return true;
        case WM_PAINT: {
            PAINTSTRUCT paint;
            HDC dc = BeginPaint(m_hWnd, &paint);
            RECT client;
            GetClientRect(m_hWnd, &client);
            PaintFrame(dc, client);
            EndPaint(m_hWnd, &paint);
            *result = 0;
            return true;
        }
        case WM_ERASEBKGND: {
            RECT client;
            GetClientRect(m_hWnd, &client);
            FillSolid(reinterpret_cast<HDC>(wParam), client, m_background);
            *result = 1;
            return true;
        }
        case WM_NCHITTEST:
            *result = HTCAPTION;
            return true;
        default:
            return ReflectToControl(m_hWnd, message, wParam, lParam, result);
    }
}

INT_PTR CImageDialog::DialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    auto* self = reinterpret_cast<CImageDialog*>(GetWindowLongPtrW(window, DWLP_USER));
    if (message == WM_INITDIALOG) {
        self = reinterpret_cast<CImageDialog*>(lParam);
        SetWindowLongPtrW(window, DWLP_USER, lParam);
        self->m_hWnd = window;
    }
    // Messages before WM_INITDIALOG have no object yet and go to the default handling.
    if (self == nullptr) return FALSE;
    LRESULT result = 0;
    bool handled = self->HandleFrameMessage(message, wParam, lParam, &result);
    if (!handled || message == WM_INITDIALOG) handled = self->OnDialogMessage(message, wParam, lParam, &result);
    // The last message: later calls through m_hWnd must not use the dead handle.
    if (message == WM_NCDESTROY) {
        SetWindowLongPtrW(window, DWLP_USER, 0);
        self->m_hWnd = nullptr;
    }
    if (!handled) return FALSE;
    // For some messages the dialog manager takes the procedure's return value itself as the
    // answer. For the others it expects TRUE and reads the answer from DWLP_MSGRESULT.
    if (vesku::platform::gui::IsDirectDialogResult(message)) return static_cast<INT_PTR>(result);
    SetWindowLongPtrW(window, DWLP_MSGRESULT, result);
    return TRUE;
}

// ---- PageHandler ----------------------------------------------------------------------------------------

HWND PageHandler::AddPage(int width, int height) {
    if (!RegisterPageClass()) return nullptr;
    // WS_EX_CONTROLPARENT lets Tab navigation enter the page's controls. The const_cast is needed
    // because the creation parameter is a plain void pointer; PageProc reads it back as const.
    HWND page = CreateWindowExW(WS_EX_CONTROLPARENT, kPageClass, u"", WS_CHILD, 1, 90, width, height, m_parent, nullptr,
                                GetModuleHandleW(nullptr), const_cast<CImageDialog*>(m_dialog));
    if (page == nullptr) return nullptr;
    m_pages.push_back(page);
    // A hidden page is kept disabled as well, so keyboard navigation does not stop at its
    // controls.
    EnableWindow(page, FALSE);
    return page;
}

// Hides and disables the current page before showing the new one. An index out of range, such as
// -1, leaves no page shown and m_current at -1.
void PageHandler::ShowPage(int index) {
    if (HWND current = GetPage(m_current)) {
        ShowWindow(current, SW_HIDE);
        EnableWindow(current, FALSE);
    }
    m_current = -1;
    if (HWND next = GetPage(index)) {
        ShowWindow(next, SW_SHOW);
        EnableWindow(next, TRUE);
        InvalidateRect(next, nullptr, TRUE);
        m_current = index;
    }
}

HWND PageHandler::GetPage(int index) const {
    // The sign is checked before the cast, which would turn -1 into a huge index; null is the
    // answer for an unknown page.
    return index >= 0 && static_cast<size_t>(index) < m_pages.size() ? m_pages[static_cast<size_t>(index)] : nullptr;
}

}  // namespace vesku::app
