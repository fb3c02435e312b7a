// What the dialog manager and the control procedures share inside the windowing layer.
#pragma once

#include <memory>
#include <mutex>
#include <unordered_map>

#include "platform/gui/controls/standard_controls.h"

namespace vesku::platform::gui::detail {

// A record per window of one control kind. Lookups hold the table's lock only while they search;
// the record itself belongs to the window's thread.
template <class T>
class PerWindow {
public:
    std::shared_ptr<T> Get(HWND window) {
        std::lock_guard lock(m_mutex);
        auto it = m_records.find(window);
        return it != m_records.end() ? it->second : nullptr;
    }
    std::shared_ptr<T> Make(HWND window) {
        auto record = std::make_shared<T>();
        std::lock_guard lock(m_mutex);
        m_records[window] = record;
        return record;
    }
    void Erase(HWND window) {
        std::shared_ptr<T> going;  // released outside the lock
        std::lock_guard lock(m_mutex);
        auto it = m_records.find(window);
        if (it == m_records.end()) return;
        going = std::move(it->second);
        m_records.erase(it);
    }

private:
    std::mutex m_mutex;
    std::unordered_map<HWND, std::shared_ptr<T>> m_records;
};

// The procedures of the system classes.
LRESULT ButtonProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT StaticProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT EditProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT ScrollBarProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT ProgressProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT TooltipProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// DefWindowProcW's answer to WM_CTLCOLOR*: the system colours set into the context and the
// matching system brush. False for other messages.
bool DefaultControlColorMessage(UINT message, WPARAM wParam, LRESULT* result);

// The brush (and the colours set into dc) the control's parent answers to `message`.
HBRUSH ControlColors(HWND control, HDC dc, UINT message);
// WM_COMMAND with the control's id and `code` to its parent.
void NotifyParent(HWND control, int code);
// The font a control draws with: its own, else the stock GUI font.
HFONT ControlFont(HFONT font);
// Runs paint(dc) for WM_PAINT (between BeginPaint and EndPaint) or WM_PRINTCLIENT (wParam's context).
template <class Paint>
LRESULT PaintControl(HWND window, UINT message, WPARAM wParam, Paint paint);

// A control of a dialog took the focus: the default push button follows it.
void DialogFocusMoved(HWND control);
// Creation's side of the dialog record: the template font and base units, the template's default
// push button, and the focus a dialog gives a control (its text selected when it has a selection).
void BeginDialogRecord(HWND dialog, HFONT font, bool ownsFont, int unitX, int unitY);
void SetInitialDefaultId(HWND dialog, int id);
void FocusDialogControl(HWND dialog, HWND control);
// Whether the window is a dialog (a record of the dialog manager exists).
bool IsDialog(HWND window);

// The window's style, without a call into it.
DWORD StyleOf(HWND window);

}  // namespace vesku::platform::gui::detail

#include "platform/gui/gdi/window_paint.h"

template <class Paint>
LRESULT vesku::platform::gui::detail::PaintControl(HWND window, UINT message, WPARAM wParam, Paint paint) {
    if (message == WM_PRINTCLIENT) {
        paint(reinterpret_cast<HDC>(wParam));
        return 0;
    }
    PAINTSTRUCT ps{};
    HDC dc = BeginPaint(window, &ps);
    if (dc != nullptr) paint(dc);
    EndPaint(window, &ps);
    return 0;
}
