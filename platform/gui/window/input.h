// The windowing layer's input side: timers, mouse and keyboard input, capture, cursors, focus and
// activation, hover tracking, the caret, and the injection API of tests (the X display feeds the
// same input state: x11_display.h).
//
// Model
// - Timers: one table for the process under its own lock, the "timer lock", never held while a
//   window lock, a queue lock or a procedure is entered. A timer belongs to the thread that set it (a
//   window timer to its window's thread, which must be the caller). The table is the timer slot of
//   every queue (message_source.h): it makes a WM_TIMER only when a thread looks at its queue and
//   nothing else is retrievable, at most one per timer per look; handing one out makes the next due a
//   period later, so a stalled thread gets one WM_TIMER, not a burst.
// - Input: one input state for the process under the "input lock" (cursor position in screen
//   coordinates, buttons, last input tick, capture, cursor, the last press for double clicks). Input
//   comes in as raw events (injection here, or the X display) and is routed when a thread looks at
//   its queue: the input slot of that look hit-tests the point (sending WM_NCHITTEST and
//   WM_SETCURSOR to the window's thread) and queues the mouse message for the target window's
//   thread. The input lock may be held while the window lock is taken, never the reverse, and is
//   never held while a procedure runs.
// - Routing: a captor gets every mouse message in client coordinates. Otherwise top-level windows in
//   z-order, then children top-down; hidden windows, points outside a window region and (for a
//   layered window) points where its last image is clear are passed by; a disabled child gives the
//   point to its parent; over a disabled top-level window or a foreign window input goes nowhere
//   here. HTTRANSPARENT passes the point to the next window underneath of the same thread.
// - Time: due ticks are on the GetTickCount64 scale of the platform clock, so a fake clock's advance
//   makes timers due and wakes queues that wait for them.
#pragma once

#include <string_view>

#include "platform/gui/window/window_types.h"

// Shortest and longest periods; others are moved to the nearest of the two.
#define USER_TIMER_MINIMUM 0x0000000Au
#define USER_TIMER_MAXIMUM 0x7FFFFFFFu

// A window timer (window non-null): same window and id replace the timer and restart its period;
// answers the id (1 for id 0). The window must belong to the calling thread (else 0 with
// ERROR_ACCESS_DENIED). A thread timer (window null): a new id for each call unless id names a live
// thread timer of this thread, which is then replaced; answers the id.
UINT_PTR SetTimer(HWND window, UINT_PTR id, UINT elapse, TIMERPROC proc);
// Ends the timer; its WM_TIMER is never made after this. FALSE with ERROR_INVALID_PARAMETER for an
// unknown timer.
BOOL KillTimer(HWND window, UINT_PTR id);

// ---- Mouse messages, hit-test codes and cursors ----------------------------------------------------

#define WM_NCMOUSEMOVE 0x00A0u
#define WM_NCLBUTTONDOWN 0x00A1u
#define WM_NCLBUTTONUP 0x00A2u
#define WM_NCLBUTTONDBLCLK 0x00A3u
#define WM_NCRBUTTONDOWN 0x00A4u
#define WM_NCRBUTTONUP 0x00A5u
#define WM_NCRBUTTONDBLCLK 0x00A6u
#define WM_NCMBUTTONDOWN 0x00A7u
#define WM_NCMBUTTONUP 0x00A8u
#define WM_NCMBUTTONDBLCLK 0x00A9u
#define WM_LBUTTONDBLCLK 0x0203u
#define WM_RBUTTONDOWN 0x0204u
#define WM_RBUTTONUP 0x0205u
#define WM_RBUTTONDBLCLK 0x0206u
#define WM_MBUTTONDOWN 0x0207u
#define WM_MBUTTONUP 0x0208u
#define WM_MBUTTONDBLCLK 0x0209u
#define WM_MOUSEWHEEL 0x020Au
#define WM_CAPTURECHANGED 0x0215u

#define MK_LBUTTON 0x0001u
#define MK_RBUTTON 0x0002u
#define MK_SHIFT 0x0004u
#define MK_CONTROL 0x0008u
#define MK_MBUTTON 0x0010u
#define WHEEL_DELTA 120

#define HTERROR (-2)
#define HTTRANSPARENT (-1)
#define HTCAPTION 2
#define HTSYSMENU 3
#define HTMINBUTTON 8
#define HTMAXBUTTON 9
#define HTLEFT 10
#define HTRIGHT 11
#define HTTOP 12
#define HTTOPLEFT 13
#define HTTOPRIGHT 14
#define HTBOTTOM 15
#define HTBOTTOMLEFT 16
#define HTBOTTOMRIGHT 17
#define HTBORDER 18
#define HTCLOSE 20

#define IDC_WAIT MAKEINTRESOURCEW(32514)
#define IDC_CROSS MAKEINTRESOURCEW(32515)
#define IDC_SIZENWSE MAKEINTRESOURCEW(32642)
#define IDC_SIZENESW MAKEINTRESOURCEW(32643)
#define IDC_SIZEWE MAKEINTRESOURCEW(32644)
#define IDC_SIZENS MAKEINTRESOURCEW(32645)
#define IDC_SIZEALL MAKEINTRESOURCEW(32646)
#define IDC_NO MAKEINTRESOURCEW(32648)
#define IDC_HAND MAKEINTRESOURCEW(32649)

#define WM_SYSKEYDOWN 0x0104u
#define WM_SYSKEYUP 0x0105u
#define WM_SYSCHAR 0x0106u

#define WA_INACTIVE 0
#define WA_ACTIVE 1
#define WA_CLICKACTIVE 2
#define MA_ACTIVATEANDEAT 2
#define MA_NOACTIVATE 3
#define MA_NOACTIVATEANDEAT 4

#define VK_LBUTTON 0x01
#define VK_RBUTTON 0x02
#define VK_MBUTTON 0x04
#define VK_BACK 0x08
#define VK_TAB 0x09
#define VK_RETURN 0x0D
#define VK_SHIFT 0x10
#define VK_CONTROL 0x11
#define VK_MENU 0x12
#define VK_CAPITAL 0x14
#define VK_ESCAPE 0x1B
#define VK_SPACE 0x20
#define VK_PRIOR 0x21
#define VK_NEXT 0x22
#define VK_END 0x23
#define VK_HOME 0x24
#define VK_LEFT 0x25
#define VK_UP 0x26
#define VK_RIGHT 0x27
#define VK_DOWN 0x28
#define VK_INSERT 0x2D
#define VK_DELETE 0x2E
#define VK_F1 0x70
#define VK_F10 0x79
#define VK_PACKET 0xE7

#define WM_NCMOUSEHOVER 0x02A0u
#define WM_MOUSEHOVER 0x02A1u
#define WM_NCMOUSELEAVE 0x02A2u
#define WM_MOUSELEAVE 0x02A3u
#define TME_HOVER 0x00000001u
#define TME_LEAVE 0x00000002u
#define TME_NONCLIENT 0x00000010u
#define TME_QUERY 0x40000000u
#define TME_CANCEL 0x80000000u
#define HOVER_DEFAULT 0xFFFFFFFFu

struct TRACKMOUSEEVENT {
    DWORD cbSize;
    DWORD dwFlags;
    HWND hwndTrack;
    DWORD dwHoverTime;
};

#define GUI_CARETBLINKING 0x00000001u

struct GUITHREADINFO {
    DWORD cbSize;
    DWORD flags;
    HWND hwndActive;
    HWND hwndFocus;
    HWND hwndCapture;
    HWND hwndMenuOwner;
    HWND hwndMoveSize;
    HWND hwndCaret;
    RECT rcCaret;  // hwndCaret's client coordinates
};

#define WM_SIZING 0x0214u
#define WM_MOVING 0x0216u
#define WM_ENTERSIZEMOVE 0x0231u
#define WM_EXITSIZEMOVE 0x0232u
#define WMSZ_LEFT 1
#define WMSZ_RIGHT 2
#define WMSZ_TOP 3
#define WMSZ_TOPLEFT 4
#define WMSZ_TOPRIGHT 5
#define WMSZ_BOTTOM 6
#define WMSZ_BOTTOMLEFT 7
#define WMSZ_BOTTOMRIGHT 8

struct LASTINPUTINFO {
    UINT cbSize;
    DWORD dwTime;
};

// The window that takes input at a screen point, by the routing rules above (it sends WM_NCHITTEST).
HWND WindowFromPoint(POINT point);
BOOL GetCursorPos(POINT* point);
// The captor, when it belongs to the calling thread.
HWND GetCapture();
// Makes window the captor and answers the previous one; the previous one gets WM_CAPTURECHANGED with
// the new captor in lParam.
HWND SetCapture(HWND window);
BOOL ReleaseCapture();
// A system cursor (instance null); its handle is its id. Null for anything else.
HCURSOR LoadCursorW(HINSTANCE instance, LPCWSTR name);
// Records the cursor shown (the X presenter shows it); answers the previous one.
HCURSOR SetCursor(HCURSOR cursor);
HCURSOR GetCursor();
UINT GetDoubleClickTime();
// The tick of the last input (injected or from X).
BOOL GetLastInputInfo(LASTINPUTINFO* info);

// One-shot tracking of the mouse over a window (the client area, or with TME_NONCLIENT the rest):
// WM_MOUSEHOVER after the cursor rests inside the hover rectangle for the hover time (HOVER_DEFAULT:
// the system's; 0: one timer tick), WM_MOUSELEAVE when the window (that area of it) stops being the
// mouse target. Asking for a leave while the cursor is elsewhere posts it at once.
BOOL TrackMouseEvent(TRACKMOUSEEVENT* track);

// The caret: one per thread, made hidden (ShowCaret and HideCaret count), gone with its window. The
// bitmap is not drawn: a plain window's caret shows as the inverted rectangle; layered windows draw
// their own.
BOOL CreateCaret(HWND window, void* bitmap, int width, int height);
BOOL DestroyCaret();
BOOL ShowCaret(HWND window);
BOOL HideCaret(HWND window);
BOOL SetCaretPos(int x, int y);
BOOL GetCaretPos(POINT* point);
// Each phase of the blink, from the parameter record.
UINT GetCaretBlinkTime();
// Active, focus, capture and caret of a thread (0: the foreground window's thread).
BOOL GetGUIThreadInfo(DWORD threadId, GUITHREADINFO* info);

// The state of a key as of the key message the calling thread last retrieved: 0x8000 down, 1 toggled.
SHORT GetKeyState(int virtualKey);
// The state of a key now: 0x8000 down.
SHORT GetAsyncKeyState(int virtualKey);
// Posts WM_CHAR (WM_SYSCHAR for WM_SYSKEYDOWN) for each UTF-16 unit of the text the key message
// came with; with Ctrl held, a letter gives its control character. TRUE for key messages.
BOOL TranslateMessage(const MSG* msg);

// The root the application has active (null while another process has the foreground).
HWND GetActiveWindow();
// Activates window's root; answers the previous active window.
HWND SetActiveWindow(HWND window);
HWND GetFocus();
// Activates the root first when it is not active; answers the previous focus window.
HWND SetFocus(HWND window);
// The active root, or the foreign window that has the foreground.
HWND GetForegroundWindow();
BOOL SetForegroundWindow(HWND window);
BOOL AllowSetForegroundWindow(DWORD processId);

namespace vesku::platform::gui {

// Raw input, as a device gives it: the events go through the routing rules when a queue is looked at.
// Safe from any thread.
enum class MouseButton { kLeft, kRight, kMiddle };
void InjectMouseMove(POINT screen);
void InjectMouseButton(MouseButton button, bool down, POINT screen);
void InjectMouseWheel(int delta, POINT screen);
// A key going down or up; text is what a press types (UTF-16), scanCode the device's code.
void InjectKey(BYTE virtualKey, bool down, std::u16string_view text = {}, BYTE scanCode = 0, bool extended = false);
// Another process's window taking the foreground (it is raised above ours).
void ActivateForeignWindow(HWND foreign);

// What the display (the X input path) needs to hear from the input side. Each hook runs on the
// thread that made the change, with no lock held; the display acts only on its own GUI thread.
// `capture`: the captor changed (null: released); `cursor`: SetCursor's cursor; `foreground`:
// SetForegroundWindow made root the foreground window.
struct InputDisplayHooks {
    void (*capture)(HWND captor) = nullptr;
    void (*cursor)(HCURSOR cursor) = nullptr;
    void (*foreground)(HWND root) = nullptr;
    // The root was activated and raised in our z-order: the display raises it above other clients'
    // windows too (through its window manager where one runs).
    void (*raise)(HWND root) = nullptr;
};
// Puts the hooks in place (all null: none). Safe from any thread.
void SetInputDisplayHooks(const InputDisplayHooks& hooks);

// Puts the input table in the input slot (once; later calls do nothing).
void InstallInput();

// Puts the timer table in the timer slot (once; later calls do nothing).
void InstallTimers();

namespace detail {
// The pointer left our windows at a screen point for another process's window (what X says when it
// leaves): no window of ours is under it until the next move, so tracking hears the leave.
void InjectMouseLeft(POINT screen);
// The hooks as set (for the input and activation code).
InputDisplayHooks DisplayHooks();
// Whether proc is the procedure of a live timer (window, id) of the calling thread: the only
// WM_TIMER whose lParam DispatchMessageW calls.
bool IsLiveTimerProc(HWND window, UINT_PTR id, TIMERPROC proc);
// The window (or an ancestor of it) is being destroyed or hidden: capture held by it or under it goes.
void InputWindowGoing(HWND window);
// DefWindowProcW's handling of WM_SETCURSOR and WM_CANCELMODE; false for other messages.
bool DefaultInputMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result);
// Activation (activation.cpp): root becomes the active window (null: activation leaves for the
// foreign window); how is WA_ACTIVE or WA_CLICKACTIVE.
void Activate(HWND root, WORD how, HWND foreign);
HWND ActiveWindow();
// The window is going: the focus leaves it, and when it was active its owner or the next window
// takes over.
void ActivationWindowGoing(HWND window);
// A top-level window was shown without a no-activate form.
void ActivateShown(HWND window);
bool DefaultActivationMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result);
// DefWindowProcW's non-client presses and the move and size loops (size_move.cpp).
bool DefaultSizeMoveMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result);
// The caret's screen rectangle when it shows (visible, in its on phase) in a plain window under the
// top-level window; what the compositor inverts.
bool CaretShowingIn(HWND topLevel, RECT* screenRect);
// The caret of the window (or of a descendant of it) goes with it.
void CaretWindowGoing(HWND window);
}  // namespace detail

}  // namespace vesku::platform::gui
