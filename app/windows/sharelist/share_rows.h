// The share list's plain rules: how a share becomes a group-list row (cells 0-36, the state icon, the
// button states, captions and text styles), the order of the rows, the sharing map the invitation panel
// feeds, the hover tooltips by cell, and the action rules (the guard, the cell -> action table, the
// engine-result titles). No windows here: the page (share_list_page.h) applies them.
//
// Row cells (the numbers the list's notifications report):
//   0 the row (vertical), 1 the main line (horizontal), 2 a 57-px spacer, 3 an 8-px gap, 4 the state icon,
//   5-8 the name column (6 name, 7 "by ..."), 9 a filler that pushes the buttons right, 10 the button block,
//   11-15 sync, 16-20 share, 21-25 link, 26-30 cloud switch (group, 60-px spacer, image, caption, end),
//   31 remove, 32 an empty cell, 33-34 the ends of 10 and 1, 35 the bottom line, 36 the end of 0.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "engine/state/share_info.h"
#include "ui/toolkit/controls/group_list.h"

namespace vesku::app {

inline constexpr int32_t kShareRowHeight = 58;
inline constexpr int32_t kShareRowCellCount = 37;

// Cells.
enum ShareRowCell : int32_t {
    kCellRow = 0,
    kCellLine = 1,
    kCellSpacer = 2,
    kCellGap = 3,
    kCellIcon = 4,
    kCellNameColumn = 5,
    kCellName = 6,
    kCellBy = 7,
    kCellNameEnd = 8,
    kCellFiller = 9,
    kCellButtons = 10,
    kCellSyncGroup = 11,
    kCellShareGroup = 16,
    kCellLinkGroup = 21,
    kCellCloudGroup = 26,
    kCellRemove = 31,
    kCellEmpty = 32,
    kCellBottomLine = 35,
    kCellRowEnd = 36,
};

// The four buttons in order; each has five cells from its group cell on.
enum ShareButton : int32_t { kButtonSync = 0, kButtonShare = 1, kButtonLink = 2, kButtonCloud = 3, kButtonCount = 4 };
constexpr int32_t ButtonGroupCell(int32_t button) { return kCellSyncGroup + 5 * button; }
constexpr int32_t ButtonImageCell(int32_t button) { return ButtonGroupCell(button) + 2; }
constexpr int32_t ButtonCaptionCell(int32_t button) { return ButtonGroupCell(button) + 3; }
// The button whose image or caption the cell is (-1: none).
int32_t ButtonOfCell(int32_t cell);
// The cells whose hover shows the share's icon look (3, 4, 7).
bool IsIconHoverCell(int32_t cell);

// Image lists and text styles of the list's set-up record, in order.
enum ShareListImageList : int32_t {
    kImagesState = 0,
    kImagesRemove = 1,
    kImagesSync = 2,
    kImagesShare = 3,
    kImagesLink = 4,
    kImagesCloud = 5,
    kImagesSpinner = 6,
};
enum ShareListTextStyle : int32_t {
    kStyleList = 0,
    kStyleName = 1,
    kStyleSharedBy = 2,
    kStyleNotSynced = 3,
    kStyleBottomLine = 4,
    kStyleCaption = 5,
    kStyleCaptionDisabled = 6,
};
// The skin items of the set-up record (group "Sync"), by index.
extern const char* const kShareListImageItems[7];
extern const char* const kShareListTextItems[7];

// The sharing map: per share, when the invitation panel last received its guest list and whether that list
// holds a guest other than the owner. An entry decides "shared" for 15 s and is dropped after that.
class SharingMap {
public:
    static constexpr uint32_t kFreshMs = 15000;

    void Set(uint64_t shareId, uint32_t tick, bool shared) { m_entries[shareId] = Entry{tick, shared}; }
    // The entry's shared flag while it is fresh; an older entry is dropped. Tick counts wrap.
    const bool* Lookup(uint64_t shareId, uint32_t now);
    size_t Size() const { return m_entries.size(); }

private:
    struct Entry {
        uint32_t tick = 0;
        bool shared = false;
    };
    std::map<uint64_t, Entry> m_entries;
};

// What the share model knows of a share besides its record.
struct ShareRowFacts {
    ShareInfo share;
    bool syncIndicatorOn = false;
    bool cloudFull = false;      // the share's quota-exceeded mark
    int32_t switchPosition = 0;  // the cloud switch's animated image (0 when none)
    bool switchMoving = false;
    std::u16string sizeText;      // the cloud switch caption of a share joined here
    std::u16string accountEmail;  // "by" of an owned share with an invitation but no inviter name
};

// How the page shows the row right now.
struct ShareRowView {
    bool selected = false;
    int32_t hotCell = -1;
    const bool* freshShared = nullptr;  // a fresh sharing-map entry's flag, else null
    int32_t animationFrame = 0;
    bool verticalScrollBar = false;
    bool devicePanelOpen = false;  // the panels open for this row
    bool invitationPanelOpen = false;
    bool linkPanelOpen = false;
};

// Whether the share counts as shared (the fresh map entry decides when there is one).
bool IsShareShared(const ShareInfo& share, const bool* freshShared);

struct StateIcon {
    int32_t imageList = kImagesState;
    int32_t index = 0;
    int32_t insetLeft = 0;
};
StateIcon ChooseStateIcon(const ShareRowFacts& facts, const ShareRowView& view);
// The image index each button shows.
int32_t ButtonState(const ShareRowFacts& facts, int32_t button);
bool CaptionsShown(const ShareRowFacts& facts, const ShareRowView& view);
// The caption's text (catalogue texts 106, 81, 250; the size or " " for the cloud switch) and style.
std::u16string ButtonCaption(const ShareRowFacts& facts, int32_t button);
int32_t CaptionStyle(const ShareInfo& share, int32_t button);
// Whether the button's group is enabled (its panel open for the row disables it; the link button of a
// high-security share the other way round).
bool ButtonEnabled(const ShareRowFacts& facts, const ShareRowView& view, int32_t button);
// "by <name>" or empty.
std::u16string SharedByText(const ShareRowFacts& facts);
// Right inset of the remove button and of the bottom line.
constexpr int32_t RowRightInset(bool verticalScrollBar) { return verticalScrollBar ? 8 : 3; }

JUX::GroupListRowInfo BuildShareRow(const ShareRowFacts& facts, const ShareRowView& view);

// Sorted stably by name, case-insensitively.
void SortSharesByName(std::vector<ShareInfo>& shares);

// ---- Hover tooltips ---------------------------------------------------------------------------------------

struct TooltipTexts {
    uint32_t title = 0;  // catalogue numbers; 0: none
    uint32_t text = 0;
    bool nameInTitle = false;  // "{0}" in the title is the share's name
    bool Shown() const { return title != 0 || text != 0; }
};
TooltipTexts ChooseCellTooltip(int32_t cell, const ShareInfo& share, bool cloudFull);
// The drop area's tooltip.
inline constexpr TooltipTexts kDropAreaTooltip{275, 119, false};

// ---- Actions ----------------------------------------------------------------------------------------------

enum class CanActOutcome { kAct, kAskResume, kShowOffline, kRefuse };
CanActOutcome DecideCanAct(bool onlineOrPaused, bool userPaused, bool allowedWhilePaused, bool hasShareOrWindow);

enum class CellAction { kNone, kDevicePanel, kInvitationPanel, kLinkPanel, kToggleCloud, kRemove, kOpen };
// The action of a click on the cell; `anchorCell` is the cell a panel points at.
CellAction ChooseCellAction(int32_t cell, int32_t* anchorCell);

// Engine results the page handles: the codes with a title table and what a result does.
struct EngineResultPlan {
    bool handled = false;
    bool showError = false;   // show the error text (when it is not empty) under `title`
    uint32_t title = 0;       // catalogue number; 0 an empty title
    bool reasonText = false;  // the text is the folder reason's, else the result's
    bool markOnline = false;  // UpdateStorageBarState's argument, when handled
};
EngineResultPlan PlanEngineResult(int32_t code, int32_t result);

}  // namespace vesku::app
