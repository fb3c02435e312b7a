/*
 * Sends the sharing and public-link operations to the host service as JSON and reads the answers
 * into records. Each call fills an input record with the share's network ids, taken through
 * Host(), and gives it to CallHost together with the share ids, the method name and an output
 * record for the answer. The list outputs append element by element and stop at the first bad one,
 * so a failed read can leave a partly filled record; each call decides whether its caller gets to
 * see that. A refusal by the service still counts as an answered call, so callers must look at the
 * status as well as the result.
 */
#include "webservice/sharing_calls.h"

#include <cstdint>
#include <cstring>

#include "webservice/host_service.h"
#include "webservice/transaction_exchange.h"

namespace {

// Gives null both for a missing name and for a value that is no object. The type check comes first
// because JsonCpp's find rejects arrays, strings and numbers. A member holding JSON null is
// present and gives a non-null pointer.
const Json::Value* Member(const Json::Value& value, const char* name) {
    if (!value.isObject()) return nullptr;
    return value.find(name, name + std::strlen(name));
}

// Built from a begin and an end pointer, so the length decides and a zero byte inside the text
// does not cut it.
Json::Value Text(const TJUXStringA& text) { return Json::Value(text.CStr(), text.CStr() + text.GetLength()); }

// A member that must be present; a string is taken, any other kind gives an empty text.
bool ReadLenientText(const Json::Value& value, const char* name, TJUXStringW& out) {
    const Json::Value* member = Member(value, name);
    if (member == nullptr) return false;
    out.Reset();
    if (member->isString()) {
        TJUXStringA utf8;
        if (!ReadJsonStringField(value, name, utf8)) return false;
        out = TJUXStringW::ConvertUtf8(utf8);
    }
    return true;
}

// Converts only after a successful read, so a failure leaves out as it was.
bool ReadText(const Json::Value& value, const char* name, TJUXStringW& out) {
    TJUXStringA utf8;
    if (!ReadJsonStringField(value, name, utf8)) return false;
    out = TJUXStringW::ConvertUtf8(utf8);
    return true;
}

// Stops at the first member that fails, leaving the earlier fields already set; the caller must
// drop the record when this returns false.
bool ReadInvitation(const Json::Value& element, InvitationInfo& invitation) {
    if (!element.isObject()) return false;
    if (!ReadText(element, "Email", invitation.Email)) return false;
    if (!ReadLenientText(element, "Inviter", invitation.Inviter)) return false;
    if (!ReadLenientText(element, "Name", invitation.Name)) return false;
    if (!ReadLenientText(element, "NetworkName", invitation.NetworkName)) return false;
    // Presence is tested apart from the read, so a missing id fails here whatever the field reader
    // makes of an absent member.
    if (Member(element, "GuestLoginUserId") == nullptr) return false;
    if (!ReadJsonInt64Field(element, "GuestLoginUserId", &invitation.GuestLoginUserId)) return false;
    // The whole network record has to parse, although only two of its ids are kept.
    const Json::Value* network = Member(element, "Network");
    NetworkInfo info;
    if (network == nullptr || !info.FromJson(*network)) return false;
    invitation.NetworkId = info.NetworkId;
    invitation.NetworkDBId = info.NetworkDBId;
    uint64_t status = 0;
    if (Member(element, "Status") == nullptr || !ReadJsonUInt64Field(element, "Status", &status)) return false;
    invitation.Status = static_cast<uint32_t>(status);
    return true;
}

bool ReadLink(const Json::Value& element, PublicLinkInfo& link) {
    if (!element.isObject()) return false;
    if (!ReadText(element, "Name", link.Name)) return false;
    // An absent path leaves the field empty, but one that is present must be readable: a number
    // such as 5 fails the whole link.
    if (Member(element, "RelativePath") != nullptr && !ReadText(element, "RelativePath", link.RelativePath)) {
        return false;
    }
    if (!ReadText(element, "URL", link.URL)) return false;
    if (Member(element, "FileId") == nullptr || !ReadJsonUInt64Field(element, "FileId", &link.FileId)) return false;
    // A state outside signed 32 bits is no state the service sends: refused rather than cut short.
    int64_t state = 0;
    if (Member(element, "State") == nullptr || !ReadJsonInt64Field(element, "State", &state)) return false;
    // Compared while still 64 bits wide: 4294967297 is refused here, whereas the cast below would
    // turn it into 1.
    if (state < INT32_MIN || state > INT32_MAX) return false;
    link.State = static_cast<int32_t>(state);
    return true;
}

}  // namespace

// ---- Records ----

bool GetInvitationsForShareOutput::FromJson(const Json::Value& value) {
    if (value.isNull()) return true;
    if (!value.isArray()) return false;
    for (const Json::Value& element : value) {
        InvitationInfo invitation;
        // Elements read before the bad one stay in Invitations; GetShareInfoV3 keeps them from its
        // caller by moving the list only on success.
        if (!ReadInvitation(element, invitation)) return false;
        Invitations.push_back(invitation);
    }
    return true;
}

void ShareVeskuInput::ToJson(Json::Value& value) const {
    // JsonCpp keeps object members sorted by name, so the body carries "Email" before "Network"
    // whatever the order of these assignments.
    Network.ToJson(value["Network"]);
    value["Email"] = Text(Email);
}

bool ShareVeskuOutput::FromJson(const Json::Value& value) {
    // All three names are checked before the first read, so an answer lacking one of them changes
    // no counter.
    for (const char* name : {"InvitationMaxSlots", "InvitationUsedSlots", "ReturnCode"}) {
        if (Member(value, name) == nullptr) return false;
    }
    return ReadJsonUInt64Field(value, "InvitationMaxSlots", &InvitationMaxSlots) &&
           ReadJsonUInt64Field(value, "InvitationUsedSlots", &InvitationUsedSlots) &&
           ReadJsonUInt64Field(value, "ReturnCode", &ReturnCode);
}

void StopShareVeskuInput::ToJson(Json::Value& value) const {
    Network.ToJson(value["Network"]);
    // The cast picks JsonCpp's signed 64-bit constructor, so an id such as -9 keeps its sign.
    value["GuestLoginUserId"] = Json::Value(static_cast<Json::Int64>(GuestLoginUserId));
}

bool GetPublicLinksForShareOutput::FromJson(const Json::Value& value) {
    if (value.isNull()) return true;
    if (!value.isArray()) return false;
    for (const Json::Value& element : value) {
        PublicLinkInfo link;
        if (!ReadLink(element, link)) return false;
        Links.push_back(link);
    }
    return true;
}

void CreatePublicLinkInput::ToJson(Json::Value& value) const {
    Network.ToJson(value["Network"]);
    value["RelativePath"] = Text(RelativePath);
}

bool CreatePublicLinkOutput::FromJson(const Json::Value& value) {
    // URL may already be set when "FileId" then fails; CreatePublicLinkV3 reads into a local
    // record for that reason.
    if (!value.isObject() || !ReadJsonStringField(value, "URL", URL)) return false;
    return Member(value, "FileId") != nullptr && ReadJsonUInt64Field(value, "FileId", &FileId);
}

void DeletePublicLinkInput::ToJson(Json::Value& value) const {
    Network.ToJson(value["Network"]);
    // Indexing creates the member as JSON null, so a zero id is sent as null instead of being left
    // out.
    Json::Value& id = value["FileId"];
    if (FileId != 0) id = Json::Value(static_cast<Json::UInt64>(FileId));
}

void GetNetworksWithPublicLinksInput::ToJson(Json::Value& value) const {
    // Made an array before the loop, so that no shares give [] and not null.
    Json::Value& networks = value["Networks"] = Json::Value(Json::arrayValue);
    Json::ArrayIndex index = 0;
    for (const NetworkInfo& network : Networks) network.ToJson(networks[index++]);
}

bool GetNetworksWithPublicLinksOutput::FromJson(const Json::Value& value) {
    if (value.isNull()) return true;
    if (!value.isArray()) return false;
    for (const Json::Value& element : value) {
        NetworkInfo info;
        if (!info.FromJson(element)) return false;
        NetworkIds.push_back(info.NetworkId);
    }
    return true;
}

// ---- Calls ----

bool CFSHttpRegistration::GetShareInfoV3(uint64_t shareId, std::vector<InvitationInfo>& invitations, DWORD* status) {
    GetInvitationsForShareInput input;
    input.Network = FSNetworkInfoOfShare(Host(), shareId);
    GetInvitationsForShareOutput output;
    // Returning early leaves the caller's list untouched. After a refusal the call goes on with an
    // empty output, which empties that list.
    if (!CallHost({shareId}, output, input, "GetShareInfoV3", status)) return false;
    invitations = std::move(output.Invitations);
    return true;
}

// The answer is read straight into the caller's record, so a refusal leaves the earlier values
// there. The provider may be null when no password can be asked for.
bool CFSHttpRegistration::ShareVeskuV3(IFSAccountPasswordProvider* provider, uint64_t shareId, const TJUXStringA& email,
                                       ShareVeskuOutput& output, DWORD* status) {
    ShareVeskuInput input;
    input.Network = FSNetworkInfoOfShare(Host(), shareId);
    input.Email = email;
    input.SetAccountPasswordProvider(provider);
    return CallHost({shareId}, output, input, "ShareVeskuV3", status);
}

bool CFSHttpRegistration::StopShareVeskuV3(uint64_t shareId, int64_t guestLoginUserId, DWORD* status) {
    StopShareVeskuInput input;
    input.Network = FSNetworkInfoOfShare(Host(), shareId);
    input.GuestLoginUserId = guestLoginUserId;
    JsonEmpty output;
    return CallHost({shareId}, output, input, "StopShareVeskuV3", status);
}

bool CFSHttpRegistration::GetPublicLinksV3(uint64_t shareId, std::vector<PublicLinkInfo>& links, DWORD* status) {
    GetPublicLinksForShareInput input;
    input.Network = FSNetworkInfoOfShare(Host(), shareId);
    GetPublicLinksForShareOutput output;
    if (!CallHost({shareId}, output, input, "GetPublicLinksV3", status)) return false;
    links = std::move(output.Links);
    return true;
}

bool CFSHttpRegistration::CreatePublicLinkV3(uint64_t shareId, const TJUXStringA& relativePath, uint64_t* fileId,
                                             TJUXStringA& url, DWORD* status) {
    CreatePublicLinkInput input;
    input.Network = FSNetworkInfoOfShare(Host(), shareId);
    input.RelativePath = relativePath;
    CreatePublicLinkOutput output;
    if (!CallHost({shareId}, output, input, "CreatePublicLinkV3", status)) return false;
    // A refusal also gets here, with a zero id and an empty URL in output; the check keeps those
    // from overwriting the caller's values.
    if (*status == 0) {
        *fileId = output.FileId;
        url = output.URL;
    }
    return true;
}

bool CFSHttpRegistration::DeletePublicLinkV3(uint64_t shareId, uint64_t fileId, DWORD* status) {
    DeletePublicLinkInput input;
    input.Network = FSNetworkInfoOfShare(Host(), shareId);
    input.FileId = fileId;
    JsonEmpty output;
    return CallHost({shareId}, output, input, "DeletePublicLinkV3", status);
}

bool CFSHttpRegistration::GetNetworksWithPublicLinksV3(const std::vector<uint64_t>& shareIds,
                                                       std::vector<uint64_t>& withLinks, DWORD* status) {
    GetNetworksWithPublicLinksInput input;
    for (uint64_t shareId : shareIds) input.Networks.push_back(FSNetworkInfoOfShare(Host(), shareId));
    GetNetworksWithPublicLinksOutput output;
    bool answered = CallHost(shareIds, output, input, "GetNetworksWithPublicLinksV3", status);
    // Moved before the result is looked at, unlike in the other listings: after a failure the
    // caller gets the ids read so far, or an empty list, and never its old contents.
    withLinks = std::move(output.NetworkIds);
    return answered;
}
