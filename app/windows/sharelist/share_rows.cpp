/*
 * Turns a share's record and the row's current view state into a 37-cell group-list row, and maps
 * cell numbers back to hover texts and click actions. BuildShareRow drives the first half: it asks
 * the icon, caption, style and enabled rules for their answers and pushes the cells in a fixed
 * order. That order is the contract with the second half, since ChooseCellTooltip and
 * ChooseCellAction know a cell by its position alone. The state kept between calls is
 * SharingMap's, whose fresh flag reaches the icon through ShareRowView.
 */
#include "app/windows/sharelist/share_rows.h"

#include <algorithm>

#include "app/shell/ui_utilities.h"
#include "platform/text/text.h"
#include "runtime/text/messages.h"

namespace vesku::app {

namespace {

using JUX::GroupListItemInfo;

constexpr uint32_t kVisibleEnabled = JUX::AWS_VISIBLE | JUX::AWS_ENABLED;
// The bottom line's cell flag.
constexpr uint32_t kBottomLineFlag = 4096;
// A cell text's end ellipsis (the group list's text flags).
constexpr uint32_t kEndEllipsis = 1;

// Catalogue texts.
constexpr uint32_t kTextSync = 106;
constexpr uint32_t kTextShare = 81;
constexpr uint32_t kTextLink = 250;

std::u16string Text(uint32_t number) {
    const TJUXStringW text = JUXLoadMessage(number);
    return std::u16string(text.CStr(), static_cast<size_t>(text.GetLength()));
}

std::u16string Wide(const TJUXStringW& text) {
    return std::u16string(text.CStr(), static_cast<size_t>(text.GetLength()));
}

GroupListItemInfo Cell(uint32_t kind, uint32_t style, int32_t look = kStyleList) {
    GroupListItemInfo cell;
    cell.flags = kind;
    cell.rect.style = style;
    cell.look = look;
    return cell;
}

GroupListItemInfo GroupStart(uint32_t style) { return Cell(JUX::kGlGroupStart, style); }
GroupListItemInfo GroupEnd() { return Cell(JUX::kGlGroupEnd, kVisibleEnabled); }

}  // namespace

// Positions match ShareListImageList: entry 0 is kImagesState and entry 6 kImagesSpinner. Rows
// store the index, not the name, so moving an entry here without its enum value gives cells
// another picture.
const char* const kShareListImageItems[7] = {"VeskuImages",
                                             "NetworkListDeleteRenameImages",
                                             "NetworkList_DeviceListButton",
                                             "NetworkList_ShareListButton",
                                             "NetworkList_PublicLinkListButton",
                                             "CloudButton",
                                             "SpinnerLarge"};
const char* const kShareListTextItems[7] = {"NetworkList",
                                            "TextNetworkListName",
                                            "TextNetworkListSharedBy",
                                            "TextNotSyncedYet",
                                            "SeparatorLine_NetworkListRowNormal",
                                            "TextNetworkListButtonText",
                                            "TextNetworkListButtonTextDisabled"};

// Subtracts the first group cell and splits the rest into blocks of five; offsets 2 and 3 are
// image and caption. Cell 24 gives 13, so block 2 at offset 3: the link button. The upper bound
// matters, because cell 33 would otherwise come out as offset 2 of a fifth button.
int32_t ButtonOfCell(int32_t cell) {
    if (cell < kCellSyncGroup || cell >= kCellRemove) return -1;
    const int32_t offset = (cell - kCellSyncGroup) % 5;
    return offset == 2 || offset == 3 ? (cell - kCellSyncGroup) / 5 : -1;
}

bool IsIconHoverCell(int32_t cell) { return cell == kCellGap || cell == kCellIcon || cell == kCellBy; }

// The pointer leads into the map's own node. It stays valid while other shares are added, but a
// later Set for the same share changes the flag behind it, and a Lookup that finds the entry
// expired erases it.
const bool* SharingMap::Lookup(uint64_t shareId, uint32_t now) {
    auto it = m_entries.find(shareId);
    if (it == m_entries.end()) return nullptr;
    // Unsigned subtraction gives the right age across a wrap of the tick count: stored 0xFFFFF000
    // and now 0x00002A97 differ by 14999, still fresh. At exactly 15000 the entry goes.
    if (now - it->second.tick >= kFreshMs) {
        m_entries.erase(it);
        return nullptr;
    }
    return &it->second.shared;
}

// A fresh entry replaces both the ownership and the invitation test, so a guest list known to be
// empty makes an invited share plain again. An inviter's e-mail outweighs the entry.
bool IsShareShared(const ShareInfo& share, const bool* freshShared) {
    if (freshShared != nullptr) return !share.InviterEmail.IsEmpty() || *freshShared;
    return !share.IsOwner || share.HasInvitation;
}

// The index is a base plus offsets: the base from storage, high security, sharing and links, +2
// when the cloud is full, +1 for hover. A joined high-security share that is shared, full and
// hovered while selected gets 16 + 2 + 1 = 19.
StateIcon ChooseStateIcon(const ShareRowFacts& facts, const ShareRowView& view) {
    const ShareInfo& share = facts.share;
    // Syncing is decided first and returns: here the index is an animation frame, so the offsets
    // below must not be added to it.
    if (facts.syncIndicatorOn) return StateIcon{kImagesSpinner, view.animationFrame, 8};
    StateIcon icon;
    if (share.HasStorage) {
        const bool shared = IsShareShared(share, view.freshShared);
        if (share.IsHS) {
            icon.index = shared ? 16 : 8;
        } else if (shared) {
            icon.index = 12;
        } else if (share.HasPublicLinks) {
            icon.index = 20;
        }
        if (facts.cloudFull && share.IsJoinedLocally()) icon.index += 2;
    } else {
        icon.index = share.IsHS ? 6 : 4;
    }
    if (view.selected && IsIconHoverCell(view.hotCell) && (share.HasStorage || share.IsJoinedLocally())) {
        icon.index += 1;
    }
    return icon;
}

// Index 1 for share and link goes with the disabled caption that CaptionStyle picks under the same
// conditions; change both together. Sync has a single image and falls to the default.
int32_t ButtonState(const ShareRowFacts& facts, int32_t button) {
    switch (button) {
        case kButtonShare:
            return facts.share.HasStorage ? 0 : 1;
        case kButtonLink:
            return !facts.share.HasStorage || facts.share.IsHS ? 1 : 0;
        case kButtonCloud:
            return std::max(facts.switchPosition, 0);
        default:
            return 0;
    }
}

bool CaptionsShown(const ShareRowFacts& facts, const ShareRowView& view) { return view.selected || facts.switchMoving; }

std::u16string ButtonCaption(const ShareRowFacts& facts, int32_t button) {
    switch (button) {
        case kButtonSync:
            return Text(kTextSync);
        case kButtonShare:
            return Text(kTextShare);
        case kButtonLink:
            return Text(kTextLink);
        default:
            return facts.share.IsJoinedLocally() && !facts.sizeText.empty() ? facts.sizeText : u" ";
    }
}

// Sync is answered before the storage test because its caption stays normal for a share that is
// not in the cloud.
int32_t CaptionStyle(const ShareInfo& share, int32_t button) {
    if (button == kButtonSync) return kStyleCaption;
    if (!share.HasStorage) return kStyleCaptionDisabled;
    if (button == kButtonLink && share.IsHS) return kStyleCaptionDisabled;
    return kStyleCaption;
}

bool ButtonEnabled(const ShareRowFacts& facts, const ShareRowView& view, int32_t button) {
    switch (button) {
        case kButtonSync:
            return !view.devicePanelOpen;
        case kButtonShare:
            return !view.invitationPanelOpen;
        case kButtonLink:
            return facts.share.IsHS ? view.linkPanelOpen : !view.linkPanelOpen;
        default:
            return true;
    }
}

// Tries the inviter's name, then for an owned share the account's e-mail, and otherwise returns
// empty rather than a bare "by ". An own share without an invitation leaves at once, even if the
// record has inviter fields. The empty result makes BuildShareRow hide the line.
std::u16string SharedByText(const ShareRowFacts& facts) {
    const ShareInfo& share = facts.share;
    if (!share.HasInvitation && share.IsOwner) return {};
    TJUXStringW name;
    FormatPersonName(&name, share.InviterFirstName, share.InviterLastName, share.InviterEmail);
    std::u16string who = Wide(name);
    if (who.empty() && share.IsOwner) who = facts.accountEmail;
    if (who.empty()) return {};
    return u"by " + who;
}

// The names whoever drives the program as a person would finds the cells by (the walk's "class:" words).
constexpr const char16_t* kButtonNames[kButtonCount] = {u"sync", u"share", u"link", u"cloud"};

// Pushes all 37 cells whatever the state: parts that do not apply lose their visible bit and stay
// in the row. A new cell moves the ones after it, so the ShareRowCell enum, the literal cell
// numbers in the tooltip and action tables and the final loop's exceptions must change with it.
JUX::GroupListRowInfo BuildShareRow(const ShareRowFacts& facts, const ShareRowView& view) {
    const ShareInfo& share = facts.share;
    const bool captions = CaptionsShown(facts, view);
    const uint32_t captionStyle = captions ? kVisibleEnabled : JUX::AWS_ENABLED;
    JUX::GroupListRowInfo row;
    row.rect.style = kVisibleEnabled | JUX::AWS_STRETCHWIDTH;  // with the row flag 0x2
    row.rect.hWeight = 1;
    row.cells.reserve(kShareRowCellCount);
    auto& c = row.cells;

    GroupListItemInfo frame = GroupStart(kVisibleEnabled | JUX::AWS_STRETCHWIDTH);
    frame.rect.hWeight = 1;
    c.push_back(frame);  // 0
    GroupListItemInfo line = GroupStart(kVisibleEnabled | JUX::AWS_HORIZONTAL | JUX::AWS_STRETCHWIDTH);
    line.rect.hWeight = 1;
    c.push_back(line);  // 1
    GroupListItemInfo spacer = Cell(JUX::kGlText, kVisibleEnabled);
    spacer.rect.top = kShareRowHeight - 1;  // 57 px: the row's height less its bottom line
    c.push_back(spacer);                    // 2
    GroupListItemInfo gap = Cell(JUX::kGlText, kVisibleEnabled);
    gap.rect.left = 8;
    c.push_back(gap);  // 3

    const StateIcon icon = ChooseStateIcon(facts, view);
    GroupListItemInfo iconCell = Cell(JUX::kGlClickable, kVisibleEnabled | JUX::AWS_VALIGN_CENTER);
    iconCell.imageList = icon.imageList;
    iconCell.imageIndex = icon.index;
    iconCell.rect.left = icon.insetLeft;
    iconCell.name = u"state";
    c.push_back(iconCell);  // 4

    GroupListItemInfo names = GroupStart(kVisibleEnabled | JUX::AWS_VALIGN_CENTER);
    names.rect.left = 8;
    names.rect.hWeight = 1;  // the names take the room the buttons leave
    c.push_back(names);      // 5
    // The names end in "..." rather than asking for their text's width: a selected row's captions and
    // their spacers take room the names must give up, or the row outgrows the list.
    GroupListItemInfo name = Cell(JUX::kGlClickable, kVisibleEnabled, kStyleName);
    name.text = Wide(share.Name);
    name.textFlags = kEndEllipsis;
    name.rect.hWeight = 1;
    name.name = u"name";
    c.push_back(name);  // 6
    GroupListItemInfo by = Cell(JUX::kGlText, kVisibleEnabled, kStyleSharedBy);
    by.text = SharedByText(facts);
    by.textFlags = kEndEllipsis;
    by.rect.hWeight = 1;
    // Hidden but still pushed, so that the cells from 8 on keep their numbers.
    if (by.text.empty()) by.rect.style = JUX::AWS_ENABLED;
    c.push_back(by);                                   // 7
    c.push_back(GroupEnd());                           // 8
    c.push_back(Cell(JUX::kGlText, kVisibleEnabled));  // 9

    // At the top of the line: the layout gives the buttons the line's height as their cells, where they
    // centre themselves.
    GroupListItemInfo buttons = GroupStart(kVisibleEnabled | JUX::AWS_HORIZONTAL | JUX::AWS_VALIGN_TOP);
    buttons.rect.right = captions ? 0 : RowRightInset(view.verticalScrollBar);  // else the remove button's
    c.push_back(buttons);                                                       // 10
    // Five pushes a round, starting at cell 11: the link button, round 2, takes 21 to 25, and
    // after four rounds the next free cell is 31, where the remove button belongs.
    for (int32_t button = 0; button < kButtonCount; ++button) {
        const bool enabled = ButtonEnabled(facts, view, button);
        GroupListItemInfo group = GroupStart((enabled ? kVisibleEnabled : JUX::AWS_VISIBLE) | JUX::AWS_HALIGN_CENTER);
        c.push_back(group);
        GroupListItemInfo wide = Cell(JUX::kGlText, captionStyle);
        wide.rect.left = 60;
        c.push_back(wide);
        GroupListItemInfo image = Cell(JUX::kGlLink, kVisibleEnabled | JUX::AWS_HALIGN_CENTER);
        // Relies on the sync, share, link and cloud image lists being numbered 2 to 5 in the order
        // of the buttons.
        image.imageList = kImagesSync + button;
        image.imageIndex = ButtonState(facts, button);
        image.name = kButtonNames[button];
        c.push_back(image);
        GroupListItemInfo caption =
            Cell(JUX::kGlLink, captionStyle | JUX::AWS_HALIGN_CENTER, CaptionStyle(share, button));
        caption.text = ButtonCaption(facts, button);
        caption.textFlags = 0x100;  // centred
        caption.name = kButtonNames[button] + std::u16string(u"-caption");
        c.push_back(caption);
        c.push_back(GroupEnd());
    }
    GroupListItemInfo remove = Cell(JUX::kGlLink, captionStyle | JUX::AWS_VALIGN_CENTER);
    remove.imageList = kImagesRemove;
    remove.imageIndex = 0;
    remove.rect.left = 16;
    remove.rect.right = RowRightInset(view.verticalScrollBar);
    remove.name = u"remove";
    c.push_back(remove);                               // 31
    c.push_back(Cell(JUX::kGlText, kVisibleEnabled));  // 32
    c.push_back(GroupEnd());                           // 33
    c.push_back(GroupEnd());                           // 34
    GroupListItemInfo bottom = Cell(JUX::kGlText | kBottomLineFlag, kVisibleEnabled, kStyleBottomLine);
    bottom.rect.top = 1;
    bottom.rect.right = RowRightInset(view.verticalScrollBar);
    bottom.rect.hWeight = 1;
    c.push_back(bottom);      // 35
    c.push_back(GroupEnd());  // 36
    // Cells sit in the middle of their line (the layout's default is the bottom), the row's own groups
    // and the bottom line across it.
    for (size_t i = 0; i < c.size(); ++i) {
        const bool across = i == kCellRow || i == kCellLine || i == kCellBottomLine;
        // Runs once all cells are in place because it goes by index. A cell with one of the top
        // four style bits already set keeps its style; group ends are skipped.
        if (c[i].Kind() != JUX::kGlGroupEnd && (c[i].rect.style & 0xF0000000u) == 0 && !across) {
            c[i].rect.style |= JUX::AWS_VALIGN_CENTER;
        }
    }
    return row;
}

void SortSharesByName(std::vector<ShareInfo>& shares) {
    std::stable_sort(shares.begin(), shares.end(), [](const ShareInfo& a, const ShareInfo& b) {
        return lstrcmpiW(a.Name.CStr(), b.Name.CStr()) < 0;
    });
}

// The literal cells are image and caption pairs, 13 and 14 for sync up to 28 and 29 for the cloud
// switch. Other cells, spacers and group cells included, give an empty result whose Shown() is
// false.
TooltipTexts ChooseCellTooltip(int32_t cell, const ShareInfo& share, bool cloudFull) {
    switch (cell) {
        case kCellIcon:
            // Tested before the joined check, which returns no texts for a joined share. A full
            // cloud with a share still syncing falls through to that check.
            if (cloudFull && share.HasStorage && share.State == kShareUpToDate) return {137, 239, false};
            if (!share.IsJoinedLocally()) {
                return share.HasStorage ? TooltipTexts{19, 20, true} : TooltipTexts{140, 96, true};
            }
            return {};
        case 13:
        case 14:
            return {41, 0, false};
        case 18:
        case 19:
            return {164, share.HasStorage ? 0u : 136u, false};
        case 23:
        case 24:
            return {share.IsHS ? 221u : 125u, !share.HasStorage && !share.IsHS ? 136u : 0u, false};
        case 28:
        case 29:
            return {share.IsOwner ? 272u : 32u, 0, false};
        case kCellRemove:
            return {181, 0, false};
        default:
            return {};
    }
}

// The order matters twice. Without a share or window there is nothing to show a message on, so
// refusal comes before the two messages. Then a pause that is not allowed for outranks being
// offline: paused, not allowed and offline gives kAskResume, while paused, allowed and offline
// gives kShowOffline.
CanActOutcome DecideCanAct(bool onlineOrPaused, bool userPaused, bool allowedWhilePaused, bool hasShareOrWindow) {
    if (onlineOrPaused && (!userPaused || allowedWhilePaused)) return CanActOutcome::kAct;
    if (!hasShareOrWindow) return CanActOutcome::kRefuse;
    return userPaused && !allowedWhilePaused ? CanActOutcome::kAskResume : CanActOutcome::kShowOffline;
}

// Starts from kOpen, so a click on the name, the icon, a spacer or a group cell gives kOpen; cells
// outside 0 to 36 give kNone. Both cells of a panel button share one anchor, the caption: clicking
// image 18 points the panel at 19.
CellAction ChooseCellAction(int32_t cell, int32_t* anchorCell) {
    int32_t anchor = -1;
    CellAction action = CellAction::kOpen;
    switch (cell) {
        case 13:
        case 14:
            action = CellAction::kDevicePanel;
            anchor = 14;
            break;
        case 18:
        case 19:
            action = CellAction::kInvitationPanel;
            anchor = 19;
            break;
        case 23:
        case 24:
            action = CellAction::kLinkPanel;
            anchor = 24;
            break;
        case 28:
        case 29:
            action = CellAction::kToggleCloud;
            break;
        case kCellRemove:
            action = CellAction::kRemove;
            break;
        default:
            if (cell < 0 || cell >= kShareRowCellCount) action = CellAction::kNone;
            break;
    }
    // Written for the other actions too, as -1, so a caller's old value does not survive; null is
    // accepted.
    if (anchorCell != nullptr) *anchorCell = anchor;
    return action;
}

// The code picks the title and the text's source; the result then decides what is shown. With code
// 6002, result 5 gives title 21, an error and online; 0 gives no error and online; 23 gives
// neither.
EngineResultPlan PlanEngineResult(int32_t code, int32_t result) {
    EngineResultPlan plan;
    switch (code) {
        case 6000:
            plan.title = 0;
            break;
        case 6002:
            plan.title = 21;
            plan.reasonText = true;
            break;
        case 6003:
            plan.title = 22;
            plan.reasonText = true;
            break;
        case 6004:
            plan.title = 156;
            break;
        case 6005:
            plan.title = 64;
            break;
        case 6007:
            plan.title = 183;
            break;
        default:
            // Leaves with handled still false. The title cannot tell this case apart, as code 6000
            // also has title 0 but is handled.
            return plan;
    }
    plan.handled = true;
    constexpr int32_t kDisconnected = 23;
    constexpr int32_t kTimedOut = 24;
    plan.showError = result != 0 && result != kDisconnected && result != kTimedOut;
    plan.markOnline = result != kDisconnected && result != kTimedOut;
    return plan;
}

}  // namespace vesku::app
