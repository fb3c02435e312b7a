// The registration and account interface (registration_interface.h) and the share calls the
// share-lifecycle operations make (create, join, leave, delete, rename, cloud state).
#include <algorithm>

#include "engine/core/application.h"
#include "engine/core/share_collection.h"
#include "runtime/text/encoding.h"
#include "webservice/host_service.h"
#include "webservice/transaction_exchange.h"

namespace {

// The share key of an answer, hexadecimal, as bytes in `key`; false for no digits, an odd count or a
// character that is not a hexadecimal digit (a damaged key would seal as a key nobody can use).
bool DecodeDataKey(const TJUXSecureStringA& hex, TJUXByteBuffer& key) {
    const int32_t length = hex.GetLength();
    // Two digits make one byte, so "abc" is refused here rather than losing half a byte in the
    // division below.
    if (length == 0 || length % 2 != 0) return false;
    for (int32_t i = 0; i < length; ++i) {
        const char c = hex.CStr()[i];
        const bool digit = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!digit) return false;
    }
    // 64 digits, for example, need room for 32 bytes.
    if (!key.Reserve(length / 2)) return false;
    const int pairs = JUXHexDecode(hex.CStr(), length, key.GetData(), key.GetCapacity());
    // The length is set from what was really decoded. A short result then fails the comparison
    // below, so on false the key may hold part of the data and must not be used.
    key.SetLength(pairs);
    return pairs == length / 2;
}

}  // namespace

NetworkInfo CFSApplication::NetworkOf(uint64_t shareId) { return FSNetworkInfoOfShare(&m_coreServices, shareId); }

// The network service must be set by the time this runs; the pointer is not checked.
void CFSApplication::RequestNeighbors() { m_services.network->RequestNeighbors(); }

// ---- Share calls ----

ResultCode CFSApplication::NetworkAdd(const TJUXStringW& name, bool cloud, uint64_t& shareId, uint8_t& centralDBId,
                                      uint16_t& shardDBId, uint64_t& virtualClientId, TJUXByteBuffer& dataKey) {
    NetworkAddInput input;
    input.IsCloud = cloud;
    input.NetworkName = name;
    NetworkAddOutput output;
    // The local shared_ptr keeps the caller object alive until this method returns, even if the
    // application lets go of its own reference meanwhile. The other methods here take it the same
    // way.
    std::shared_ptr<CFSHttpRegistration> caller = registration();
    DWORD status = 0;
    // A missing caller and a failed call give the same result, and the status value stays in this
    // method.
    if (caller == nullptr || !caller->AddNetwork(input, output, &status)) return ER_WSSPCallFailed;
    // Decoded before the ids are copied out, so with ER_CommProtocol shareId and the other ids
    // keep their old values. The add call itself has already succeeded by then.
    if (!DecodeDataKey(output.DataKey, dataKey)) return ER_CommProtocol;
    shareId = output.Network.NetworkId;
    centralDBId = output.Network.NetworkDBId;
    shardDBId = output.Network.ShardDBId;
    virtualClientId = output.VirtualClientID;
    return ER_Success;
}

ResultCode CFSApplication::NetworkJoin(uint64_t shareId, uint64_t& virtualClientId, TJUXByteBuffer& dataKey) {
    NetworkJoinInput input;
    ShareInfo share;
    // IsHS is read only if the share is found. An unknown share is still joined, just without a
    // password provider.
    if (m_env.shares->GetShare(shareId, share) && share.IsHS) input.SetAccountPasswordProvider(m_notifier);
    input.Network = NetworkOf(shareId);
    NetworkJoinOutput output;
    std::shared_ptr<CFSHttpRegistration> caller = registration();
    DWORD status = 0;
    if (caller == nullptr || !caller->JoinNetwork(input, output, &status)) return ER_WSSPCallFailed;
    // An unusable key ends the join before virtualClientId is set and before neighbours are
    // requested, although the service has already accepted the call.
    if (!DecodeDataKey(output.DataKey, dataKey)) return ER_CommProtocol;
    virtualClientId = output.VirtualClientID;
    RequestNeighbors();
    return ER_Success;
}

ResultCode CFSApplication::NetworkLeave(uint64_t shareId) {
    NetworkLeaveInput input;
    input.Network = NetworkOf(shareId);
    std::shared_ptr<CFSHttpRegistration> caller = registration();
    DWORD status = 0;
    if (caller == nullptr || !caller->LeaveNetwork(input, &status)) return ER_WSSPCallFailed;
    // Requested after the service has accepted the leave; a failed call returns earlier and leaves
    // the neighbours alone.
    RequestNeighbors();
    return ER_Success;
}

// Unlike joining and leaving, this requests no neighbours itself, so a caller that wants a fresh
// list must ask for it.
ResultCode CFSApplication::NetworkDelete(uint64_t shareId, bool isGuest) {
    NetworkDeleteInput input;
    input.Network = NetworkOf(shareId);
    input.IsGuest = isGuest;
    std::shared_ptr<CFSHttpRegistration> caller = registration();
    DWORD status = 0;
    return caller != nullptr && caller->DeleteNetwork(input, &status) ? ER_Success : ER_WSSPCallFailed;
}

// Uses the same SetNetwork call as NetworkSetCloud, and the cloud flag goes out with the new name.
// The caller must therefore pass the value the share should have.
ResultCode CFSApplication::NetworkSetName(uint64_t shareId, const TJUXStringW& name, bool cloud) {
    NetworkSetInput input;
    input.Network = NetworkOf(shareId);
    input.IsCloud = cloud;
    input.NetworkName = name;
    std::shared_ptr<CFSHttpRegistration> caller = registration();
    DWORD status = 0;
    return caller != nullptr && caller->SetNetwork(input, &status) ? ER_Success : ER_WSSPCallFailed;
}

ResultCode CFSApplication::NetworkSetCloud(uint64_t shareId, bool cloud, bool requestNeighbors) {
    NetworkSetInput input;
    input.Network = NetworkOf(shareId);
    // NetworkName is not set here, so it goes out as the input object's constructor left it.
    input.IsCloud = cloud;
    std::shared_ptr<CFSHttpRegistration> caller = registration();
    DWORD status = 0;
    if (caller == nullptr || !caller->SetNetwork(input, &status)) return ER_WSSPCallFailed;
    // The flag lets a caller skip the refresh; a failed call skips it in either case.
    if (requestNeighbors) RequestNeighbors();
    return ER_Success;
}

// ---- IFSRegistration ----

bool CFSApplication::RegisterHost(const TJUXStringA& email, const TJUXSecureStringA& password, int32_t buildNumber,
                                  DWORD* status) {
    // Without a caller the && stops early: the method returns false and *status keeps its old
    // value. The forwarding methods below behave the same way, so set status beforehand if it is
    // to be read after a false.
    std::shared_ptr<CFSHttpRegistration> caller = registration();
    return caller != nullptr && caller->RegisterHost(email, password, buildNumber, status);
}

bool CFSApplication::RegisterHostWithForm(TJUXStringA& query) {
    std::shared_ptr<CFSHttpRegistration> caller = registration();
    return caller != nullptr && caller->BuildLoginPageQuery(query);
}

bool CFSApplication::StoreRegistration(const TJUXStringA& email, const TJUXSecureStringA& authCode,
                                       const char* hostIdText) {
    std::shared_ptr<CFSHttpRegistration> caller = registration();
    // The host id comes first in this call but last in this method's parameters.
    return caller != nullptr && caller->StoreHostRegistration(hostIdText, email, authCode);
}

bool CFSApplication::RegisterUser(const TJUXStringA& email, const TJUXSecureStringA& password, bool subscribe,
                                  DWORD* status) {
    std::shared_ptr<CFSHttpRegistration> caller = registration();
    return caller != nullptr && caller->RegisterUser(email, password, subscribe, status);
}

bool CFSApplication::LoginUser(const TJUXStringA& email, const TJUXSecureStringA& password, DWORD* status) {
    std::shared_ptr<CFSHttpRegistration> caller = registration();
    return caller != nullptr && caller->LoginUserV3(email, password, status);
}

bool CFSApplication::UnregisterHost(DWORD* status) {
    std::shared_ptr<CFSHttpRegistration> caller = registration();
    return caller != nullptr && caller->UnregisterHost(status);
}

bool CFSApplication::LogoutUser(DWORD* status) {
    std::shared_ptr<CFSHttpRegistration> caller = registration();
    return caller != nullptr && caller->LogoutUserV3(status);
}

bool CFSApplication::CheckBetaInvite(const TJUXStringA& email, bool* isNewRegistration, bool* isValid, DWORD* status) {
    std::shared_ptr<CFSHttpRegistration> caller = registration();
    // The two bool pointers change places here. Both have the same type, so the compiler would not
    // notice if they were swapped back.
    return caller != nullptr && caller->CheckBetaInviteV3(email, isValid, isNewRegistration, status);
}

// True means the service answered, while *status tells whether it accepted the request, so callers
// must check both. status must not be null, since it is read here. A list with just the owner has
// size 1 and clears the invitation flag; two entries set it.
bool CFSApplication::GetShareInfo(uint64_t shareId, std::vector<InvitationInfo>& invitations, DWORD* status) {
    std::shared_ptr<CFSHttpRegistration> caller = registration();
    if (caller == nullptr || !caller->GetShareInfoV3(shareId, invitations, status)) return false;
    // The list names the owner too: a share has invitations once it names someone else.
    if (*status == 0) m_env.shares->SetHasInvitation(shareId, invitations.size() > 1);
    return true;
}

bool CFSApplication::ShareVesku(uint64_t shareId, const TJUXStringA& email, DWORD* status, TShareVeskuOutput& output) {
    std::shared_ptr<CFSHttpRegistration> caller = registration();
    if (caller == nullptr) return false;
    ShareInfo share;
    // A provider is passed only for a known share with IsHS set; otherwise the call gets null.
    IFSAccountPasswordProvider* provider = m_env.shares->GetShare(shareId, share) && share.IsHS
                                               ? static_cast<IFSAccountPasswordProvider*>(m_notifier)
                                               : nullptr;
    ShareVeskuOutput answer;
    const bool answered = caller->ShareVeskuV3(provider, shareId, email, answer, status);
    // Without an answer the caller's output stays as it was, rather than being filled from an
    // empty answer.
    if (answered) {
        output.InvitationMaxSlots = answer.InvitationMaxSlots;
        output.InvitationUsedSlots = answer.InvitationUsedSlots;
        output.ReturnCode = answer.ReturnCode;
    }
    return answered;
}

bool CFSApplication::StopShareVesku(uint64_t shareId, int64_t guestLoginUserId, DWORD* status) {
    std::shared_ptr<CFSHttpRegistration> caller = registration();
    return caller != nullptr && caller->StopShareVeskuV3(shareId, guestLoginUserId, status);
}

bool CFSApplication::GetPublicLinks(uint64_t shareId, std::vector<PublicLinkInfo>& links, DWORD* status) {
    std::shared_ptr<CFSHttpRegistration> caller = registration();
    if (caller == nullptr || !caller->GetPublicLinksV3(shareId, links, status)) return false;
    // An empty list clears the flag. With a non-zero status the list is no basis for a change, so
    // the stored flag stays.
    if (*status == 0) m_env.shares->SetHasPublicLinks(shareId, !links.empty());
    return true;
}

// Does not set the share's HasPublicLinks flag itself; GetPublicLinks and
// GetNetworksWithPublicLinks do that from the service's answer.
bool CFSApplication::CreatePublicLink(uint64_t shareId, const TJUXStringA& relativePath, uint64_t* fileId,
                                      TJUXStringA& url, DWORD* status) {
    std::shared_ptr<CFSHttpRegistration> caller = registration();
    return caller != nullptr && caller->CreatePublicLinkV3(shareId, relativePath, fileId, url, status);
}

bool CFSApplication::DeletePublicLink(uint64_t shareId, uint64_t fileId, DWORD* status) {
    std::shared_ptr<CFSHttpRegistration> caller = registration();
    return caller != nullptr && caller->DeletePublicLinkV3(shareId, fileId, status);
}

bool CFSApplication::GetNetworksWithPublicLinks(std::vector<uint64_t>& shareIds, DWORD* status) {
    std::shared_ptr<CFSHttpRegistration> caller = registration();
    if (caller == nullptr) return false;
    CFSShareCollection::ShareMap shares;
    // Works on a copy, so the web call and the loop below do not walk the live collection.
    m_env.shares->CopyShareMap(shares);
    std::vector<uint64_t> local;
    for (const auto& [id, share] : shares) local.push_back(id);
    if (!caller->GetNetworksWithPublicLinksV3(local, shareIds, status)) return false;
    if (*status == 0) {
        // Goes through the local shares, not the answer, so that shares missing from the answer
        // lose their flag. With local ids 1, 2 and 3 and an answer of 2, share 2 ends up set and 1
        // and 3 cleared.
        for (uint64_t id : local) {
            const bool hasLinks = std::find(shareIds.begin(), shareIds.end(), id) != shareIds.end();
            // Writes a flag only where it differs from the copy taken before the call. The ids
            // came from that same map, so the lookup finds an existing entry.
            if (shares[id].HasPublicLinks != hasLinks) m_env.shares->SetHasPublicLinks(id, hasLinks);
        }
    }
    return true;
}

// Tells only that the web service caller exists, not that a host is registered or a user is logged
// in.
bool CFSApplication::IsRegistrationReady() { return registration() != nullptr; }
