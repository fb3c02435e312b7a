// The application's rich tooltip and the manager that closes a window's tooltips together.
//
// Model
// - CTooltip: a fading callout (never activated, a click leaves the focus where it was) with up to four
//   lines: title, text, a second line in the title look and a small note; empty lines are hidden. A line
//   wider than kMaxLineWidth wraps there (a single longer word keeps its width). It sits
//   above its anchor point when there is room above on the point's monitor, else below, and keeps 30 px
//   between its arrow and the nearer edge when the point is near a monitor edge.
// - Every tooltip registers with its manager at construction. The manager gives a tooltip up when it
//   closes it (the tooltip then never touches the manager again); a tooltip whose window ends on its own
//   leaves the manager's set. A tooltip deletes itself once its window is gone: openers create it with new.
// - Closing a share's tooltips leaves the manager's other tooltips registered, so that they are still
//   closed (and given up) later, also by the manager's destructor.
// - GUI thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "app/windows/popups/sync_popup.h"
#include "ui/toolkit/dialogs/fading_popup.h"

namespace vesku::app {

class CTooltipManager;

// Where a tooltip of `size` goes for point `point` on a monitor whose full rectangle is `monitor` (null:
// none, nothing is placed).
std::optional<AnchorPlacement> ComputeTooltipPlacement(POINT point, SIZE size, const RECT* monitor);

class CTooltip : public JUX::IPopupWithAlphaEffect {
public:
    // Registers with `manager` (may be null).
    CTooltip(CTooltipManager* manager, uint64_t shareId, std::u16string title, std::u16string text);
    ~CTooltip() override;

    bool ProcessWindowMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) override;
    // Leaves the manager's set (while it still has a manager) and deletes the tooltip.
    void OnFinalMessage(HWND window) override;

    // The second title-look line and the small note: shown only when not empty, laid out again.
    void SetText(const std::u16string& text);
    void SetSmallText(const std::u16string& text);
    void SetAnchor(POINT anchor) { m_anchor = anchor; }
    void SetLeftAlignedTitle(bool left) { m_leftAlignedTitle = left; }
    // The opener's steps in one: created without activation over `owner` (fading in), then placed at the
    // anchor. False when the window cannot be made.
    bool Open(HWND owner);
    void PositionNearAnchor();

    // The manager gives the tooltip up.
    void ForgetManager() { m_manager = nullptr; }
    CTooltipManager* Manager() const { return m_manager; }
    uint64_t ShareId() const { return m_shareId; }
    POINT AnchorPoint() const { return m_anchor; }
    bool PlacedBelow() const { return m_below; }
    int32_t ArrowOffset() const { return m_arrowOffset; }
    bool LineShown(int line) const;
    // The window of line 0-3 (null out of range or before the window exists).
    HWND LineWindow(int line) const { return line >= 0 && line < 4 ? m_lines[line].item.m_wnd.m_hWnd : nullptr; }
    // The text of line 0-3 (title, text, second line, small note); empty out of range.
    std::u16string LineText(int line) const { return line >= 0 && line < 4 ? m_lines[line].text : std::u16string(); }

    // The widest a line of text is laid out; a longer one wraps. With the column's margins a tooltip is
    // then no wider than the main window at its narrowest, so a hint centred over it stays within it.
    static constexpr int32_t kMaxLineWidth = 340;

private:
    // A line as wide as its text, up to kMaxLineWidth.
    struct LineItem : JUX::CAlignedWndDlgItem<JUX::CPlainWindow> {
        bool GetSizeLimits(JUX::CAWSizeLimits& limits) override;
    };
    struct Line {
        LineItem item;
        std::u16string text;
    };
    void Build(HWND window);
    void SetLine(Line& line, const std::u16string& text);

    CTooltipManager* m_manager;
    uint64_t m_shareId;
    POINT m_anchor{0, 0};
    bool m_below = false;
    int32_t m_arrowOffset = 0;
    bool m_leftAlignedTitle = false;
    bool m_destroying = false;
    JUX::CAlignedWndCont m_column{JUX::AWS_VISIBLE | JUX::AWS_ENABLED | JUX::AWS_VALIGN_CENTER};
    Line m_lines[4];  // title, text, second line, small note
};

class CTooltipManager {
public:
    // Every share's tooltips.
    static constexpr uint64_t kAllShares = ~uint64_t{0};

    CTooltipManager() = default;
    CTooltipManager(const CTooltipManager&) = delete;
    CTooltipManager& operator=(const CTooltipManager&) = delete;
    ~CTooltipManager() { CloseAll(); }

    void Add(CTooltip* tooltip) { m_tooltips.insert(tooltip); }
    void Remove(CTooltip* tooltip) { m_tooltips.erase(tooltip); }
    // Gives every tooltip up and closes those with a window (fade-out, or a close request when no fade-out
    // can start); the set is empty after.
    void CloseAll();
    // The same for the tooltips of one share (kAllShares: every share); the others stay registered.
    void CloseForShare(uint64_t shareId);
    bool Empty() const { return m_tooltips.empty(); }
    const std::set<CTooltip*>& Tooltips() const { return m_tooltips; }

private:
    std::set<CTooltip*> m_tooltips;
};

}  // namespace vesku::app
