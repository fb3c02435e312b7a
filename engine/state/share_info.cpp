/*
 * Carries the description of one share and copies it, compares it and turns it into text or a
 * browse address. Both ways of copying run through operator=, which lists the fields by hand, so a
 * field added to the type must be added there or copies lose it. Equality looks at fewer fields
 * than copying does.
 */
#include "engine/state/share_info.h"

#include "engine/state/engine_core_services.h"
#include "runtime/text/encoding.h"

namespace {

const WCHAR* YesNo(bool value) { return value ? u"YES" : u"NO"; }

}  // namespace

ShareInfo::ShareInfo(uint64_t shareId, const TJUXStringW& name, const TJUXStringW& folderName, int32_t state,
                     bool hasStorage, bool isHS)
    : ShareId(shareId), Name(name), FolderName(folderName), State(state), HasStorage(hasStorage), IsHS(isHS) {}

ShareInfo::ShareInfo(const ShareInfo& other) { *this = other; }

ShareInfo& ShareInfo::operator=(const ShareInfo& other) {
    if (this == &other) return *this;
    ShareId = other.ShareId;
    Name = other.Name;
    FolderName = other.FolderName;
    State = other.State;
    HasStorage = other.HasStorage;
    LocalClientId = other.LocalClientId;
    CentralDBID = other.CentralDBID;
    IsOwner = other.IsOwner;
    HasInvitation = other.HasInvitation;
    HasPublicLinks = other.HasPublicLinks;
    InviterEmail = other.InviterEmail;
    InviterFirstName = other.InviterFirstName;
    InviterLastName = other.InviterLastName;
    // If the buffer cannot grow, the copy ends up with an empty EncCDK and no error is reported
    // here.
    setEncCDK(other.EncCDK.GetData(), other.EncCDK.GetLength());
    ShardDBID = other.ShardDBID;
    IsHS = other.IsHS;
    return *this;
}

// LocalClientId, CentralDBID, ShardDBID and EncCDK are left out, so two objects that differ only
// in these compare equal. Do not use this to detect a change in them.
bool ShareInfo::operator==(const ShareInfo& other) const {
    return ShareId == other.ShareId && Name == other.Name && FolderName == other.FolderName && State == other.State &&
           HasStorage == other.HasStorage && IsOwner == other.IsOwner && HasInvitation == other.HasInvitation &&
           HasPublicLinks == other.HasPublicLinks && InviterEmail == other.InviterEmail &&
           InviterFirstName == other.InviterFirstName && InviterLastName == other.InviterLastName && IsHS == other.IsHS;
}

// A negative length is treated as 0.
void ShareInfo::setEncCDK(const BYTE* bytes, int32_t length) {
    if (length < 0) length = 0;
    // Assign leaves the length 0 when the buffer cannot grow.
    EncCDK.Assign(length, bytes);
}

TJUXStringW ShareInfo::Describe() const {
    TJUXStringW text;
    text.Format(
        u"[Vesku name: %ls, Path: %ls, Id: %I64u, State: %d, LocalClientId: %I64u, Cloud: %ls, CDBId: %d, has "
        u"invitation: %ls, %ls, isOwner: %ls]",
        Name.CStr(), FolderName.CStr(), ShareId, State, LocalClientId, YesNo(HasStorage), int32_t{CentralDBID},
        YesNo(HasInvitation), InviterEmail.CStr(), YesNo(IsOwner));
    return text;
}

TJUXStringW ShareInfo::GetBrowseUrl() const {
    TJUXStringW site = TJUXStringW::ConvertUtf8(FSGetWebSiteAddress());
    TJUXStringW encoded;
    encoded.AssignProduced(
        [this](WCHAR* buffer, int size) { return JUXUrlEncodeW(buffer, size, Name.CStr(), Name.GetLength()); });
    TJUXStringW url;
    // With ShardDBID 3, ShareId 42, CentralDBID 7 and the name Docs, the site address is followed
    // by /browse/3_42_7/Docs. The casts give the variadic call the widths that %u expects.
    url.Format(u"%s/browse/%u_%llu_%u/%s", site.CStr(), uint32_t{ShardDBID}, ShareId, uint32_t{CentralDBID},
               encoded.CStr());
    return url;
}
