// IFSRegistration: how the shell's sign-in, sign-up, invitation and public-link flows reach the web
// service. Almost every slot forwards to the application's registration caller (CFSHttpRegistration);
// a few keep the share collection's invitation and public-link flags up to date.
//
// Contract of the forwarding slots: without a registration caller, false with nothing sent and the
// outputs untouched; otherwise the forwarded call's result (true when the service answered, its status
// in `status`). A flag update happens only when the call answered with status 0.
//
// Threads: the caller's (the shell's web-service call thread, the installer threads). The slots take no
// lock of the application; the flag updates take the share collection's write lock.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/framework/result_codes.h"
#include "engine/state/share_info.h"
#include "platform/base/types.h"
#include "runtime/text/ref_string.h"
#include "webservice/sharing_calls.h"

class IFSRegistration {
public:
    virtual ~IFSRegistration() = default;
    // Registers this computer with the account (its identity is stored by the caller on success).
    virtual bool RegisterHost(const TJUXStringA& email, const TJUXSecureStringA& password, int32_t buildNumber,
                              DWORD* status) = 0;
    // The query of the login page that registers this computer.
    virtual bool RegisterHostWithForm(TJUXStringA& query) = 0;
    // Completes a registration made through the login page; true when stored.
    virtual bool StoreRegistration(const TJUXStringA& email, const TJUXSecureStringA& authCode,
                                   const char* hostIdText) = 0;
    // 0, or 32 when no registration caller could be made.
    virtual ResultCode InitRegistration() = 0;
    virtual bool RegisterUser(const TJUXStringA& email, const TJUXSecureStringA& password, bool subscribe,
                              DWORD* status) = 0;
    virtual bool LoginUser(const TJUXStringA& email, const TJUXSecureStringA& password, DWORD* status) = 0;
    virtual bool UnregisterHost(DWORD* status) = 0;
    virtual bool LogoutUser(DWORD* status) = 0;
    virtual bool CheckBetaInvite(const TJUXStringA& email, bool* isNewRegistration, bool* isValid, DWORD* status) = 0;
    // Status 0: the share has invitations when the list holds more than one entry.
    virtual bool GetShareInfo(uint64_t shareId, std::vector<InvitationInfo>& invitations, DWORD* status) = 0;
    // A high-security share asks the account password of the notifier given to Start.
    virtual bool ShareVesku(uint64_t shareId, const TJUXStringA& email, DWORD* status, TShareVeskuOutput& output) = 0;
    virtual bool StopShareVesku(uint64_t shareId, int64_t guestLoginUserId, DWORD* status) = 0;
    // Status 0: the share has public links when the list is not empty.
    virtual bool GetPublicLinks(uint64_t shareId, std::vector<PublicLinkInfo>& links, DWORD* status) = 0;
    virtual bool CreatePublicLink(uint64_t shareId, const TJUXStringA& relativePath, uint64_t* fileId, TJUXStringA& url,
                                  DWORD* status) = 0;
    virtual bool DeletePublicLink(uint64_t shareId, uint64_t fileId, DWORD* status) = 0;
    // Asks about every local share; status 0: exactly the returned shares have public links.
    virtual bool GetNetworksWithPublicLinks(std::vector<uint64_t>& shareIds, DWORD* status) = 0;
    // Whether a registration caller exists.
    virtual bool IsRegistrationReady() = 0;
};
