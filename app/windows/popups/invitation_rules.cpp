/*
 * Turns invitation records into what a list shows, using arguments alone and no kept state.
 * Ordering picks out the owner's and the user's entries first, and the row functions then work on
 * one entry at a time. Two tests are shared: the own-entry test serves both ordering and removal,
 * and the trimmed name decides both a row's text and whether that text counts as a name.
 */
#include "app/windows/popups/invitation_rules.h"

#include <algorithm>

#include "app/shell/app_settings.h"
#include "app/shell/ui_utilities.h"

namespace {

constexpr int32_t kRowHeight = 37;
constexpr size_t kMostRows = 7;

TJUXStringW TrimmedName(const TJUXStringW& name) {
    // The length test comes first, so a name of blanks stops at 0 instead of reading text[-1].
    // Leading blanks stay.
    int32_t length = name.GetLength();
    const WCHAR* text = name.CStr();
    while (length > 0 && (text[length - 1] == u' ' || text[length - 1] == u'\t' || text[length - 1] == u'\r' ||
                          text[length - 1] == u'\n')) {
        --length;
    }
    return TJUXStringW(text, length);
}

}  // namespace

TJUXStringW InvitationStatusText(uint32_t status) {
    switch (status) {
        case 0:
            return TJUXStringW(u"owner");
        case 6:
            return TJUXStringW(u"invitation sent");
        case 7:
            return TJUXStringW(u"refused");
        default:
            return TJUXStringW(u" ");
    }
}

int32_t InvitationStatusIcon(uint32_t status) {
    switch (status) {
        case 0:
        case 1:
            return 1;
        case 6:
            return 0;
        case 7:
            return 2;
        default:
            return -1;
    }
}

bool IsOwnInvitation(const InvitationInfo& entry, const TJUXStringW& ownAccount) {
    // Without the first test, an entry with an empty e-mail would match an unknown, empty account.
    return !ownAccount.IsEmpty() && entry.Email.EqualsNoCase(ownAccount);
}

std::vector<InvitationInfo> OrderInvitations(const std::vector<InvitationInfo>& entries, const TJUXStringW& ownAccount,
                                             bool* anyNotRefused) {
    // Indexes, or `kNone`: the last owner entry, and the user's own entry when it is not that one.
    constexpr size_t kNone = static_cast<size_t>(-1);
    size_t owner = kNone;
    size_t own = kNone;
    for (size_t i = 0; i < entries.size(); ++i) {
        // There is no break, so a later owner replaces an earlier one; the earlier one is then
        // listed among the others.
        if (entries[i].Status == 0) owner = i;
    }
    for (size_t i = 0; i < entries.size(); ++i) {
        if (IsOwnInvitation(entries[i], ownAccount)) own = i;
    }
    // When the user is the owner, both indexes are equal, and clearing one keeps the entry from
    // being listed twice.
    if (own == owner) own = kNone;
    std::vector<InvitationInfo> ordered;
    if (owner != kNone) ordered.push_back(entries[owner]);
    if (own != kNone) ordered.push_back(entries[own]);
    bool notRefused = false;
    for (size_t i = 0; i < entries.size(); ++i) {
        if (i == owner || i == own) continue;
        ordered.push_back(entries[i]);
        // Entries skipped above do not count, but a second owner (status 0) does.
        if (entries[i].Status != 7) notRefused = true;
    }
    if (anyNotRefused != nullptr) *anyNotRefused = notRefused;
    return ordered;
}

TJUXStringW InvitationRowName(const InvitationInfo& entry) {
    const TJUXStringW trimmed = TrimmedName(entry.Name);
    if (trimmed.IsEmpty()) return entry.Email;
    TJUXStringW name;
    CollapseWhitespace(trimmed, &name);
    return name;
}

bool InvitationRowShowsName(const InvitationInfo& entry) { return !TrimmedName(entry.Name).IsEmpty(); }

TJUXStringW InvitationTitleName(const TJUXStringW& shareName) {
    if (shareName.GetLength() <= 16) return shareName;
    // 17 characters become 14 + 3 = 17, so shortening does not lengthen a name.
    TJUXStringW name(shareName.CStr(), 14);
    name.AppendText(u"...", -1);
    return name;
}

// The limit is applied before the cast, so a huge count cannot overflow: 10 entries give 37 * 7 =
// 259.
int32_t InvitationListHeight(size_t entries) { return kRowHeight * static_cast<int32_t>(std::min(entries, kMostRows)); }

bool InvitationRemovable(bool hovered, const InvitationInfo& entry, const TJUXStringW& ownAccount, bool ownsShare,
                         bool ownerKnown) {
    if (!hovered || entry.Status == 0 || IsOwnInvitation(entry, ownAccount)) return false;
    return !ownerKnown || ownsShare;
}

bool InviteEnabled(const TJUXStringW& address) { return !address.IsEmpty() && IsValidEmail(address); }

TJUXStringW OutOfInvitationsText() {
    TJUXStringW text(u"You've run out of invitations, but your friends can always ask to join the Vesku beta at ");
    text.AppendText(GetProductSiteUrl().CStr(), -1);
    return text;
}
