// A registration interface for tests and test drivers: every web-service call answers false with nothing
// sent and the outputs untouched, InitRegistration 0, and a registration caller is always ready. A stand-in
// overrides only the calls its run is about.
#pragma once

#include "engine/core/registration_interface.h"

class RegistrationStandIn : public IFSRegistration {
public:
    bool RegisterHost(const TJUXStringA&, const TJUXSecureStringA&, int32_t, DWORD*) override { return false; }
    bool RegisterHostWithForm(TJUXStringA&) override { return false; }
    bool StoreRegistration(const TJUXStringA&, const TJUXSecureStringA&, const char*) override { return false; }
    ResultCode InitRegistration() override { return ER_Success; }
    bool RegisterUser(const TJUXStringA&, const TJUXSecureStringA&, bool, DWORD*) override { return false; }
    bool LoginUser(const TJUXStringA&, const TJUXSecureStringA&, DWORD*) override { return false; }
    bool UnregisterHost(DWORD*) override { return false; }
    bool LogoutUser(DWORD*) override { return false; }
    bool CheckBetaInvite(const TJUXStringA&, bool*, bool*, DWORD*) override { return false; }
    bool GetShareInfo(uint64_t, std::vector<InvitationInfo>&, DWORD*) override { return false; }
    bool ShareVesku(uint64_t, const TJUXStringA&, DWORD*, TShareVeskuOutput&) override { return false; }
    bool StopShareVesku(uint64_t, int64_t, DWORD*) override { return false; }
    bool GetPublicLinks(uint64_t, std::vector<PublicLinkInfo>&, DWORD*) override { return false; }
    bool CreatePublicLink(uint64_t, const TJUXStringA&, uint64_t*, TJUXStringA&, DWORD*) override { return false; }
    bool DeletePublicLink(uint64_t, uint64_t, DWORD*) override { return false; }
    bool GetNetworksWithPublicLinks(std::vector<uint64_t>&, DWORD*) override { return false; }
    bool IsRegistrationReady() override { return true; }
};
