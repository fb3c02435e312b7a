// The window and class tables shared by the windowing layer's sources (see window.h for the model).
// Everything here is guarded by the window lock, Tables().mutex, unless it says otherwise.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/gui/window/message_source.h"
#include "platform/gui/window/window.h"
#include "platform/gui/window/window_parts.h"

namespace vesku::platform::gui::detail {

struct WindowClass {
    ATOM atom = 0;
    std::u16string name;
    UINT style = 0;
    WNDPROC proc = nullptr;
    int clsExtra = 0;
    int wndExtra = 0;
    HINSTANCE instance = nullptr;
    HICON icon = nullptr;
    HICON iconSmall = nullptr;
    HCURSOR cursor = nullptr;
    HBRUSH background = nullptr;
    LPCWSTR menuName = nullptr;
    std::vector<BYTE> extra;
    bool system = false;
    int windows = 0;  // live windows of the class
};

struct ScrollData {
    bool set = false;
    int min = 0;
    int max = 0;
    UINT page = 0;
    int pos = 0;
};

enum class WindowState {
    kCreating,  // between the handle and a successful WM_CREATE
    kLive,
    kDestroying,  // WM_DESTROY / WM_NCDESTROY under way
    kDead,        // out of the table; the record lives on while calls hold it
};

struct Window {
    HWND handle = nullptr;
    DWORD threadId = 0;
    DWORD processId = 0;
    bool foreign = false;
    bool messageOnly = false;
    WindowState state = WindowState::kCreating;
    std::shared_ptr<WindowClass> windowClass;
    WNDPROC proc = nullptr;
    DWORD style = 0;
    DWORD exStyle = 0;
    LONG_PTR id = 0;
    LONG_PTR userData = 0;
    HINSTANCE instance = nullptr;
    std::vector<BYTE> extra;
    std::u16string text;
    Window* parent = nullptr;       // the desktop for top-level windows
    HWND owner = nullptr;           // top-level windows only
    std::vector<Window*> children;  // top-down: [0] is on top
    RECT rect{};                    // in the parent's client coordinates (the screen for top-level ones)
    RECT client{};                  // in the window's own coordinates (0,0 = its top-left corner)
    RECT normal{};                  // the restored rectangle while minimised or maximised
    POINT minPosition{-1, -1};
    POINT maxPosition{-1, -1};
    bool restoreMaximized = false;  // minimised from maximised
    HICON iconBig = nullptr;
    HICON iconSmall = nullptr;
    ScrollData scroll[3];  // SB_HORZ, SB_VERT, SB_CTL
    WindowPartsSource* partsSource = nullptr;  // window_parts.h
};

struct Tables {
    std::mutex mutex;
    std::unordered_map<uintptr_t, std::shared_ptr<Window>> windows;
    std::vector<std::shared_ptr<WindowClass>> classes;
    std::unordered_map<std::u16string, ATOM> atoms;  // folded name -> atom
    uintptr_t nextHandle = 0;
    std::shared_ptr<Window> desktop;
    std::shared_ptr<Window> messageRoot;
};

// The process's tables (made on first use, never destroyed: threads may still ask at exit).
Tables& GetTables();

// The name folded for comparisons without case.
std::u16string Fold(std::u16string_view name);
std::u16string_view View(LPCWSTR text);

// Lookups under the window lock. Null (without setting an error) for unknown or dead handles.
std::shared_ptr<Window> FindLocked(Tables& tables, HWND window);
// FindLocked that also sets ERROR_INVALID_WINDOW_HANDLE when there is none.
std::shared_ptr<Window> FindLockedOrFail(Tables& tables, HWND window);
// Locks, finds; sets ERROR_INVALID_WINDOW_HANDLE when there is none.
std::shared_ptr<Window> Find(HWND window);

// A fresh window handle and record, entered in the table (lock held).
std::shared_ptr<Window> NewWindowLocked(Tables& tables);
// Takes the record out of the table and the tree (lock held).
void RemoveWindowLocked(Tables& tables, Window& window);

// Finds a class by name or atom (system classes included).
std::shared_ptr<WindowClass> FindClassLocked(Tables& tables, LPCWSTR className);
// The atom of a name, added when new (the one table of class names and registered messages).
ATOM AddAtomLocked(Tables& tables, std::u16string_view name);

// Whether window is a top-level window (its parent is the desktop or the message root).
bool IsTopLevelLocked(const Tables& tables, const Window& window);
// The window and its ancestors up to (not including) the desktop or the message root.
bool IsDescendantLocked(const Window& ancestor, const Window& window);
// Screen coordinates of the client origin and of the window rectangle.
POINT ClientOriginLocked(const Tables& tables, const Window& window);
RECT ScreenRectLocked(const Tables& tables, const Window& window);
// The root (the top-level ancestor) of a window.
Window* RootLocked(const Tables& tables, Window* window);

// Places window among its siblings: after `after` (HWND_TOP, HWND_BOTTOM or a sibling), keeping
// topmost windows above the others and a top-level window's owned windows above it.
void PlaceInZOrderLocked(Tables& tables, Window& window, HWND after);

// The calling thread's queue exists from now on (the first message call).
void EnsureThreadQueue();
// Serves the sends waiting for the calling thread, if it has a queue (a thread waiting for another
// process's answer must not keep that process's own send waiting).
void ServeSendsOfThisThread();
// Throws away the posted messages for the window (counting payloads) and tells the sources.
void ForgetWindowMessages(HWND window, DWORD threadId);
// Tells the observer, if any.
void NotifyObserver(HWND window, WindowChange change);

// Sends WM_MOVE and WM_SIZE the way a default WM_WINDOWPOSCHANGED does (creation sends WM_SIZE
// first: sizeFirst).
void SendSizeAndMove(HWND window, UINT flags, bool sizeFirst = false);

// Painting's part (platform/gui/gdi/window_paint.cpp): it hears of window changes before the observer,
// answers the default procedure's painting messages and marks frames for WM_NCPAINT.
using PaintObserver = void (*)(HWND window, WindowChange change);
void SetPaintObserver(PaintObserver observer);
bool DefaultPaintMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result);
void InvalidateFrame(HWND window);

// The default 1280 x 1024 display's metrics answer for GetSystemMetrics.
int DisplayMetric(int index);

}  // namespace vesku::platform::gui::detail
