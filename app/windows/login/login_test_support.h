// Test doubles of the login dialog's tests: the engine's registration (with a gate on its start) and the
// application's side of the dialog, recording what the dialog asked.
#pragma once

#include <string>
#include <vector>

#include "app/windows/login/login_dialog.h"
#include "engine/core/registration_stand_in.h"

namespace vesku::app::test {

// Only the calls the dialog makes answer; every other call is the stand-in's "nothing sent".
class FakeRegistration : public RegistrationStandIn {
public:
    CJUXEvent gate{true, true};  // open unless a test closes it
    bool formResult = true;
    bool storeResult = true;
    std::vector<std::string> stored;

    ResultCode InitRegistration() override {
        gate.Wait(INFINITE);
        return ResultCode(0);
    }
    bool RegisterHostWithForm(TJUXStringA& query) override {
        query = TJUXStringA("pubkey=ab12&v=3");
        return formResult;
    }
    bool StoreRegistration(const TJUXStringA& email, const TJUXSecureStringA& authCode, const char* hostId) override {
        stored.push_back(std::string(email.CStr()) + "|" + authCode.CStr() + "|" + hostId);
        return storeResult;
    }
};

class FakeHost : public ILoginServiceHost {
public:
    FakeRegistration registration;
    bool withEngine = true;
    std::string forceFail;
    bool hasForceFail = false;
    bool installRunning = false;
    bool installed = false;
    bool hasMainWindow = true;
    std::vector<std::string> calls;

    IFSRegistration* Registration() override { return withEngine ? &registration : nullptr; }
    TJUXStringW Account() override { return TJUXStringW(u"ann@mail.test"); }
    TJUXStringW ClsBaseUrl() override { return TJUXStringW(u"base.test"); }
    bool ForceFail(std::string* value) override {
        *value = forceFail;
        return hasForceFail;
    }
    void StartInstallWithAuthCode(const TJUXStringW& email) override {
        calls.push_back("install " + std::string(TJUXStringA::ConvertWideUtf8(email).CStr()));
    }
    bool IsInstallRunning() override { return installRunning; }
    bool IsInstalled() override { return installed; }
    bool HasMainWindow() override { return hasMainWindow; }
    void SetRelaunchOnExit(bool arm, bool hidden) override {
        calls.push_back(std::string("relaunch ") + (arm ? "armed" : "off") + (hidden ? " hidden" : " shown"));
    }
    void RequestExit(bool stopNow) override { calls.push_back(stopNow ? "exit now" : "exit"); }
    void SetFirstRunWindow(HWND window) override { firstRunWindow = window; }
    void RunSettings() override { calls.push_back("settings"); }
    void RunProxyPopup(ProxyCredentialsRequest*) override { calls.push_back("popup"); }
    void CloseProxyPopup() override { calls.push_back("close popup"); }
    void OpenUrl(const TJUXStringW& url) override {
        calls.push_back("open " + std::string(TJUXStringA::ConvertWideUtf8(url).CStr()));
    }
    // No preparation thread: the tests post its answer (30022) themselves.
    IProxyPreparationHost* PreparationHost() override { return nullptr; }
    HWND firstRunWindow = nullptr;
};

}  // namespace vesku::app::test
