// What the invitation panel decides without a window: the order of the invitation list, the texts and icons
// of the states, the title's name, the list's height, who may be removed and when an address may be invited.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/state/share_info.h"
#include "runtime/text/ref_string.h"

// The state's text: "owner" (0), " " (1), "invitation sent" (6), "refused" (7), " " otherwise.
TJUXStringW InvitationStatusText(uint32_t status);
// The state's image in "InvitationIcons": 1 for 0 and 1, 0 for 6, 2 for 7, -1 (none) otherwise.
int32_t InvitationStatusIcon(uint32_t status);

// The entries as the list shows them: the owner's entry (the last of several), then the user's own entry by
// e-mail ignoring case (the last of several, when it is not the owner's), then every other entry in the
// order received. *anyNotRefused: one of the others has a state other than "refused".
std::vector<InvitationInfo> OrderInvitations(const std::vector<InvitationInfo>& entries, const TJUXStringW& ownAccount,
                                             bool* anyNotRefused);

// The entry is the user's own: its e-mail equals the account ignoring case.
bool IsOwnInvitation(const InvitationInfo& entry, const TJUXStringW& ownAccount);
// The name a row shows: the Name without trailing blanks and with runs of white space as one blank, else
// the e-mail.
TJUXStringW InvitationRowName(const InvitationInfo& entry);
// The row shows a name rather than the e-mail (which the row's tooltip then shows): the Name is not empty
// without its trailing blanks.
bool InvitationRowShowsName(const InvitationInfo& entry);
// The share's name in the title: whole up to 16 characters, else its first 14 and "...".
TJUXStringW InvitationTitleName(const TJUXStringW& shareName);
// The list's minimum height: 37 px an entry, at most 7 entries.
int32_t InvitationListHeight(size_t entries);
// The remove button shows on the hovered row of a guest who is not the user, and only to the share's owner.
// ownsShare: the share's record says the user owns it; ownerKnown: the record was found (without it that
// test is left out).
bool InvitationRemovable(bool hovered, const InvitationInfo& entry, const TJUXStringW& ownAccount, bool ownsShare,
                         bool ownerKnown);
// "invite" is enabled for a non-empty, valid address.
bool InviteEnabled(const TJUXStringW& address);
// The answer value of an invitation when the user has no invitation left.
inline constexpr int32_t kNoInvitationLeft = 1043;
// The out-of-invitations text, ending with the product web site's name.
TJUXStringW OutOfInvitationsText();
