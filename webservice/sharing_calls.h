// The sharing and public-link calls of the host service: who was invited to a share, inviting an
// address, removing a guest, and the public links of single files. The calls are operations of
// CFSHttpRegistration (host_service.h); they log nothing of their own. Wire format:
// docs/formats/web-service.md.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "engine/state/share_info.h"
#include "webservice/json_records.h"

// One public link of a file, as the user interface lists it.
struct PublicLinkInfo {
    PublicLinkInfo() = default;
    PublicLinkInfo(int32_t state, uint64_t fileId, TJUXStringW name, TJUXStringW relativePath, TJUXStringW url)
        : State(state),
          FileId(fileId),
          Name(std::move(name)),
          RelativePath(std::move(relativePath)),
          URL(std::move(url)) {}

    int32_t State = 0;  // the service's link state; an answer outside signed 32 bits is refused
    uint64_t FileId = 0;
    TJUXStringW Name;
    TJUXStringW RelativePath;  // empty when the service gave none
    TJUXStringW URL;
};

// {"Network"}: the request of the listings of one share.
class NetworkOnlyInput : public IFSJsonSerializable {
public:
    NetworkInfo Network;

    void ToJson(Json::Value& value) const override { Network.ToJson(value["Network"]); }
    bool FromJson(const Json::Value&) override { return false; }
};
using GetInvitationsForShareInput = NetworkOnlyInput;
using GetPublicLinksForShareInput = NetworkOnlyInput;

// Null or an array of invitations; a missing or unreadable member fails (those read before stay).
class GetInvitationsForShareOutput : public IFSJsonSerializable {
public:
    std::vector<InvitationInfo> Invitations;

    void ToJson(Json::Value&) const override {}
    bool FromJson(const Json::Value& value) override;
};

// {"Email", "Network"}; asks the account password when its builder set a provider.
class ShareVeskuInput : public IFSJsonSerializableHS {
public:
    NetworkInfo Network;
    TJUXStringA Email;

    void ToJson(Json::Value& value) const override;
    bool FromJson(const Json::Value&) override { return false; }
};

// The plain result the engine hands to the user interface.
struct TShareVeskuOutput {
    uint64_t InvitationMaxSlots = 0;
    uint64_t InvitationUsedSlots = 0;
    uint64_t ReturnCode = 0;
};

class ShareVeskuOutput : public IFSJsonSerializable, public TShareVeskuOutput {
public:
    void ToJson(Json::Value&) const override {}
    bool FromJson(const Json::Value& value) override;
};

// {"GuestLoginUserId", "Network"}.
class StopShareVeskuInput : public IFSJsonSerializable {
public:
    NetworkInfo Network;
    int64_t GuestLoginUserId = 0;

    void ToJson(Json::Value& value) const override;
    bool FromJson(const Json::Value&) override { return false; }
};

// Null or an array of links; "RelativePath" optional, the rest required.
class GetPublicLinksForShareOutput : public IFSJsonSerializable {
public:
    std::vector<PublicLinkInfo> Links;

    void ToJson(Json::Value&) const override {}
    bool FromJson(const Json::Value& value) override;
};

// {"Network", "RelativePath"}.
class CreatePublicLinkInput : public IFSJsonSerializable {
public:
    NetworkInfo Network;
    TJUXStringA RelativePath;

    void ToJson(Json::Value& value) const override;
    bool FromJson(const Json::Value&) override { return false; }
};

// "URL" (a string) then "FileId".
class CreatePublicLinkOutput : public IFSJsonSerializable {
public:
    uint64_t FileId = 0;
    TJUXStringA URL;

    void ToJson(Json::Value&) const override {}
    bool FromJson(const Json::Value& value) override;
};

// {"FileId": u64, or null for 0, "Network"}.
class DeletePublicLinkInput : public IFSJsonSerializable {
public:
    NetworkInfo Network;
    uint64_t FileId = 0;

    void ToJson(Json::Value& value) const override;
    bool FromJson(const Json::Value&) override { return false; }
};

// {"Networks": [NetworkInfo...]}, an empty array for no shares.
class GetNetworksWithPublicLinksInput : public IFSJsonSerializable {
public:
    std::vector<NetworkInfo> Networks;

    void ToJson(Json::Value& value) const override;
    bool FromJson(const Json::Value&) override { return false; }
};

// Null or an array of NetworkInfo, kept as share ids; the first failing element fails the read.
class GetNetworksWithPublicLinksOutput : public IFSJsonSerializable {
public:
    std::vector<uint64_t> NetworkIds;

    void ToJson(Json::Value&) const override {}
    bool FromJson(const Json::Value& value) override;
};
