// CSystrayNotifier: the small fading popup that reports file changes beside the notification area.
//
// Model
// - Made modeless over the tray window from a notice {title, text, path, select-file flag}; it sits beside
//   the tray icon, clear of it and of the taskbar, with its arrow's tip at the icon's centre: below an icon
//   in a top bar (or in the screen's upper half), above one at the bottom, beside one in a side bar. Where
//   the host cannot tell the icon's place, the taskbar's far end stands for it. It fades in to 240 of
//   255, and fades out after 4 s (timer 1010). The countdown stops while the pointer is over it (1134) and
//   starts afresh when it leaves (1136). A right click or the close button closes it at once; a left click
//   opens the target: the file selected in its folder with the flag, else the folder.
// - The geometry is plain functions of the rectangles (FindNotifierEdge, PlaceNotifier), so the tables of
//   edges and positions need no screen.
// - Threads: the GUI thread only.
#pragma once

#include <functional>
#include <string>

#include "app/shell/app_messages.h"
#include "platform/gui/window/window.h"
#include "ui/toolkit/dialogs/fading_popup.h"

inline constexpr UINT_PTR kNotifierCloseTimer = 1010;
inline constexpr UINT kNotifierCloseDelayMs = 4000;
inline constexpr BYTE kNotifierOpacity = 240;

enum NotifierEdge : int { kNotifierTop = 0, kNotifierBottom = 1, kNotifierLeft = 2, kNotifierRight = 3 };

// The taskbar's edge on its monitor: the edge whose two corners the taskbar (grown by a pixel) holds,
// tried bottom, left, top, right; bottom when none.
int FindNotifierEdge(const RECT& taskbar, const RECT& monitor);

struct NotifierPlacement {
    int x = 0;
    int y = 0;
    int arrowOffset = 0;  // the arrow's tip from the popup's left (top, bottom) or top (left, right); 0: no arrow
    int edge = kNotifierBottom;  // the popup's side of the icon: top = below it, bottom = above it, ...
};
// Where a width x height popup goes for the taskbar's edge, the monitor, taskbar and icon rectangles (an
// empty icon rectangle: no arrow, at the taskbar's edge). An icon outside the taskbar (a click point of a
// panel the work area does not leave out) decides the side by the monitor's half it is in.
NotifierPlacement PlaceNotifier(int edge, int width, int height, const RECT& monitor, const RECT& taskbar,
                                const RECT& icon);

// The tray icon's rectangle on screen as the host tells it (the embedded icon's window, a status-notifier
// item's last click point); empty when it cannot.
RECT NotifierIconRect(HWND trayWindow, UINT iconId);
// Where the icon probably is when the host cannot tell: the taskbar's far end (its right end, a side bar's
// bottom); empty without a taskbar.
RECT GuessNotifierIconRect(int edge, const RECT& monitor, const RECT& taskbar);

class CSystrayNotifier : public JUX::IPopupWithAlphaEffect {
public:
    CSystrayNotifier();
    ~CSystrayNotifier() override;

    void SetNotice(const TrayNotificationRecord& notice);
    // Places the made window by the taskbar and the icon of (trayWindow, iconId).
    void Position(HWND trayWindow, UINT iconId);

    bool ProcessWindowMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) override;

    int edge() const { return m_edge; }
    int arrowOffset() const { return m_arrowOffset; }
    bool closeTimerRunning() const { return m_timer != 0; }
    HWND closeButton() const { return m_close.m_wnd.m_hWnd; }

    // Opening the target (empty: ShellExecuteW "explore" and ShowInExplorer).
    std::function<void(const std::u16string& folder)> explore;
    std::function<void(const std::u16string& file)> showInExplorer;
    // The taskbar and its monitor (empty: SHAppBarMessage and the nearest monitor; false: no taskbar).
    std::function<bool(RECT* taskbar, RECT* monitor)> taskbar;

private:
    void Build(HWND window);
    void Paint(JUXGDI::SkinPaintSurface& surface);
    void OpenTarget();
    bool Taskbar(RECT* taskbar, RECT* monitor);

    std::u16string m_title;
    std::u16string m_text;
    std::u16string m_path;
    bool m_selectFile = false;
    int m_edge = kNotifierBottom;
    int m_arrowOffset = 20;
    UINT m_closeDelay = kNotifierCloseDelayMs;
    UINT_PTR m_timer = 0;
    JUX::CAlignedWndCont m_row{JUX::AWS_VISIBLE | JUX::AWS_ENABLED | JUX::AWS_HORIZONTAL};
    JUX::CAlignedWndCont m_column{JUX::AWS_VISIBLE | JUX::AWS_ENABLED};
    JUX::CAlignedWndDlgItem<JUX::CPlainWindow> m_picture, m_titleLine, m_textLine, m_close;
};
