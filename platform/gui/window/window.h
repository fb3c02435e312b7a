// The windowing layer: window classes, windows, per-thread message queues and hooks, geometry and
// show states, scroll information storage, monitors and system parameters.
//
// Model
// - What it owns: one window table and one class table (atoms, class records, every window record
//   and the window tree) under one lock, the "window lock"; one message queue per thread under the
//   queue's own lock. A thread gets its queue on its first message call (creating a window, getting,
//   peeking, waiting, sending, posting a quit, hooking). Lock order: the window lock may be held
//   while taking a queue lock, never the reverse; no lock is held while a window procedure, a hook or
//   a message source runs.
// - Threads: a window's procedure runs only on its creating thread. Posting, sending, IsWindow and
//   GetWindowThreadProcessId work from any thread. A send to another thread's window queues the call
//   and blocks the sender, which meanwhile serves the sends made to it; the receiver serves sends
//   only inside GetMessageW, PeekMessageW, WaitMessage, MsgWaitForMultipleObjects(Ex) and its own sends. A send to a
//   window that is gone, or whose thread has ended, answers 0.
// - Handles: window handles come from their own table: rising, never reused, and never a multiple
//   of 4, so a window handle is never a kernel handle (platform/base/handle.h) and the other way round.
//   Handle order is creation order. A window's record lives on while a call into its procedure is
//   on the stack, so a procedure may destroy its own window in any handler.
// - Retrieval order of a queue: sent (served, never returned), posted, input, quit, paint, timer.
//   The input, paint and timer kinds are not made here: later parts of the layer plug a
//   QueueSource (message_source.h) into their slot; the X display plugs into the display slot,
//   pumped before each look at the queue. A source wakes a waiting queue with WakeThreadQueue.
// - Observers: a WindowObserver (message_source.h) hears about creation, geometry, stacking, show
//   state, text and destruction on the window's thread (the X presenter follows windows this way);
//   a MessageTrace sees every send, post, dispatch and discard (the tests' message spy).
// - Time: message times come from the platform clock; waits run on ClockWaitUntil, so a fake clock's
//   advance wakes a queue that waits for a due timer.
#pragma once

#include "platform/gui/window/input.h"
#include "platform/gui/window/window_types.h"
#include "platform/system/version_facts.h"  // GetSystemMetrics

// ---- Classes --------------------------------------------------------------------------------------

// Registers a class; its name (any case) must be new (ERROR_CLASS_ALREADY_EXISTS). Returns its atom.
ATOM RegisterClassExW(const WNDCLASSEXW* wndClass);
// Removes a class by name or atom. ERROR_CLASS_HAS_WINDOWS while windows of it exist,
// ERROR_CLASS_DOES_NOT_EXIST for an unknown class; system classes cannot be removed.
BOOL UnregisterClassW(LPCWSTR className, HINSTANCE instance);
// A class's record (name or atom). A null instance finds the system classes as well as the
// program's. The class name written back is the caller's pointer.
BOOL GetClassInfoExW(HINSTANCE instance, LPCWSTR className, WNDCLASSEXW* wndClass);
ULONG_PTR GetClassLongPtrW(HWND window, int index);
ULONG_PTR SetClassLongPtrW(HWND window, int index, LONG_PTR value);
// The class name of a window, NUL-terminated; the length copied.
int GetClassNameW(HWND window, LPWSTR buffer, int size);
// The common controls need no start-up here: the classes exist from the registration on.
BOOL InitCommonControlsEx(const INITCOMMONCONTROLSEX* init);

// ---- Creation and destruction ---------------------------------------------------------------------

HWND CreateWindowExW(DWORD exStyle, LPCWSTR className, LPCWSTR windowName, DWORD style, int x, int y, int width,
                     int height, HWND parent, HMENU menu, HINSTANCE instance, LPVOID param);
// Only on the creating thread (ERROR_ACCESS_DENIED elsewhere).
BOOL DestroyWindow(HWND window);
BOOL IsWindow(HWND window);
// The creating thread's id (and the process id), 0 with ERROR_INVALID_WINDOW_HANDLE.
DWORD GetWindowThreadProcessId(HWND window, DWORD* processId);
HWND GetDesktopWindow();

// ---- Window data -----------------------------------------------------------------------------------

LONG_PTR GetWindowLongPtrW(HWND window, int index);
LONG_PTR SetWindowLongPtrW(HWND window, int index, LONG_PTR value);
LONG GetWindowLongW(HWND window, int index);
LONG SetWindowLongW(HWND window, int index, LONG value);
LRESULT CallWindowProcW(WNDPROC proc, HWND window, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT DefWindowProcW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
BOOL IsWindowUnicode(HWND window);
BOOL SetWindowTextW(HWND window, LPCWSTR text);
int GetWindowTextW(HWND window, LPWSTR buffer, int size);
int GetWindowTextLengthW(HWND window);

// ---- The tree --------------------------------------------------------------------------------------

HWND GetParent(HWND window);
HWND GetAncestor(HWND window, UINT flags);
HWND GetWindow(HWND window, UINT relation);
BOOL IsChild(HWND parent, HWND window);
// Pre-order over the descendants, each level top-down, over a snapshot taken first; windows
// destroyed meanwhile are skipped. A null parent enumerates the top-level windows.
BOOL EnumChildWindows(HWND parent, WNDENUMPROC proc, LPARAM lParam);
BOOL EnumWindows(WNDENUMPROC proc, LPARAM lParam);
// parent HWND_MESSAGE searches the message-only windows; null searches the top-level ones. Class
// and name compare without case; a null one matches anything.
HWND FindWindowExW(HWND parent, HWND childAfter, LPCWSTR className, LPCWSTR windowName);
HWND FindWindowW(LPCWSTR className, LPCWSTR windowName);

// ---- Messages --------------------------------------------------------------------------------------

LRESULT SendMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
BOOL PostMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// ERROR_INVALID_THREAD_ID until the thread has made its first message call.
BOOL PostThreadMessageW(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam);
void PostQuitMessage(int exitCode);
// TRUE for a message, FALSE for WM_QUIT, -1 for an invalid window filter.
BOOL GetMessageW(MSG* msg, HWND window, UINT filterMin, UINT filterMax);
// PM_QS_* in removeFlags limits the look to those kinds; PM_QS_SENDMESSAGE alone serves the sends
// made to this thread and returns FALSE.
BOOL PeekMessageW(MSG* msg, HWND window, UINT filterMin, UINT filterMax, UINT removeFlags);
// Returns at once when anything is retrievable, else sleeps until something arrives.
BOOL WaitMessage();
// Waits for any of `count` (0..MAXIMUM_WAIT_OBJECTS - 1) kernel objects or for queued messages of the
// kinds in `wakeMask` (QS_*): WAIT_OBJECT_0 + i for the lowest signalled object i, WAIT_OBJECT_0 +
// count for messages, WAIT_TIMEOUT when `timeoutMs` passes on the platform clock. Sends made to this
// thread are served while it waits, whatever the mask, and do not end the wait. Without
// MWMO_INPUTAVAILABLE, messages already queued when the wait starts end it only once something new
// arrives. MWMO_WAITALL is not offered (ERROR_INVALID_PARAMETER); MWMO_ALERTABLE is ignored.
DWORD MsgWaitForMultipleObjectsEx(DWORD count, const HANDLE* handles, DWORD timeoutMs, DWORD wakeMask, DWORD flags);
DWORD MsgWaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD timeoutMs, DWORD wakeMask);
LRESULT DispatchMessageW(const MSG* msg);
LONG GetMessageTime();
DWORD GetMessagePos();
// Values from 0xC000 on, the same value for the same name in any case.
UINT RegisterWindowMessageW(LPCWSTR name);
BOOL InSendMessage();

// ---- Hooks (thread hooks of the calling thread) ------------------------------------------------------

HHOOK SetWindowsHookExW(int idHook, HOOKPROC proc, HINSTANCE module, DWORD threadId);
BOOL UnhookWindowsHookEx(HHOOK hook);
LRESULT CallNextHookEx(HHOOK hook, int code, WPARAM wParam, LPARAM lParam);

// ---- Geometry and show states ------------------------------------------------------------------------

BOOL SetWindowPos(HWND window, HWND insertAfter, int x, int y, int cx, int cy, UINT flags);
BOOL MoveWindow(HWND window, int x, int y, int width, int height, BOOL repaint);
BOOL GetWindowRect(HWND window, RECT* rect);
BOOL GetClientRect(HWND window, RECT* rect);
BOOL ClientToScreen(HWND window, POINT* point);
BOOL ScreenToClient(HWND window, POINT* point);
// Maps points from one window's client coordinates to another's (null: the screen). Returns the
// horizontal offset in the low word and the vertical one in the high word.
int MapWindowPoints(HWND from, HWND to, POINT* points, UINT count);
BOOL ShowWindow(HWND window, int command);
BOOL IsWindowVisible(HWND window);
BOOL IsIconic(HWND window);
BOOL IsZoomed(HWND window);
BOOL IsWindowEnabled(HWND window);
// Returns whether the window was disabled before.
BOOL EnableWindow(HWND window, BOOL enable);
BOOL GetWindowPlacement(HWND window, WINDOWPLACEMENT* placement);
BOOL SetWindowPlacement(HWND window, const WINDOWPLACEMENT* placement);
BOOL BringWindowToTop(HWND window);

// ---- Rectangles ------------------------------------------------------------------------------------

BOOL SetRect(RECT* rect, int left, int top, int right, int bottom);
BOOL SetRectEmpty(RECT* rect);
BOOL CopyRect(RECT* to, const RECT* from);
BOOL IsRectEmpty(const RECT* rect);
BOOL EqualRect(const RECT* a, const RECT* b);
BOOL PtInRect(const RECT* rect, POINT point);
BOOL OffsetRect(RECT* rect, int dx, int dy);
BOOL InflateRect(RECT* rect, int dx, int dy);
BOOL IntersectRect(RECT* out, const RECT* a, const RECT* b);
BOOL UnionRect(RECT* out, const RECT* a, const RECT* b);
// number * numerator / denominator rounded half away from zero; -1 on a zero denominator or a result
// outside 32 bits.
int MulDiv(int number, int numerator, int denominator);

// ---- Scroll information (storage only) -----------------------------------------------------------------

int SetScrollInfo(HWND window, int bar, const SCROLLINFO* info, BOOL redraw);
BOOL GetScrollInfo(HWND window, int bar, SCROLLINFO* info);
int SetScrollPos(HWND window, int bar, int position, BOOL redraw);
int GetScrollPos(HWND window, int bar);
BOOL GetScrollBarInfo(HWND window, LONG objectId, SCROLLBARINFO* info);

// ---- Monitors and parameters -----------------------------------------------------------------------

HMONITOR MonitorFromPoint(POINT point, DWORD flags);
HMONITOR MonitorFromRect(const RECT* rect, DWORD flags);
HMONITOR MonitorFromWindow(HWND window, DWORD flags);
BOOL GetMonitorInfoW(HMONITOR monitor, MONITORINFO* info);
BOOL SystemParametersInfoW(UINT action, UINT uiParam, LPVOID pvParam, UINT winIni);
