// The setup threads' test driver: the client's start-up list, then one setup service of the application object
// with the real plans and steps, in the home the environment names. The executable carries the client's
// resources (the package 101 and "Getting Started.pdf" 102), so the plans unpack what the client would.
//
//   vesku-setup-driver install <account> [--autostart]   the sign-in installation (StartInstallWithAuthCode)
//
// (The uninstallation is run by the installed client itself, with "-u".)
// The registration interface is a stand-in answering 0: the sign-in is already stored in the home, and the
// web service is not what these runs are about. Exit code 0 when the run reported what it should.
#include <cstdio>
#include <cstring>
#include <string>

#include "app/main/startup.h"
#include "app/shell/app_settings.h"
#include "engine/core/registration_stand_in.h"
#include "platform/process/modules.h"
#include "runtime/text/messages.h"
#include "setup/installer/setup_threads.h"

namespace {

class AnsweringRegistration : public RegistrationStandIn {
public:
    bool RegisterHost(const TJUXStringA&, const TJUXSecureStringA&, int32_t, DWORD* status) override {
        return Answer(status);
    }
    bool RegisterUser(const TJUXStringA&, const TJUXSecureStringA&, bool, DWORD* status) override {
        return Answer(status);
    }
    bool LoginUser(const TJUXStringA&, const TJUXSecureStringA&, DWORD* status) override { return Answer(status); }
    bool UnregisterHost(DWORD* status) override { return Answer(status); }
    bool LogoutUser(DWORD* status) override { return Answer(status); }

private:
    static bool Answer(DWORD* status) {
        *status = 0;
        return true;
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    SyncUIApp* app = VeskuStartUp();
    if (app == nullptr) return 3;
    // The steps' texts come from the catalogue, as Run loads it.
    JUXGetMessageCatalogue().LoadResource(GetModuleHandleW(nullptr), 100, JUXGetUserLanguage().CStr(), nullptr,
                                          nullptr);
    static AnsweringRegistration registration;
    SetupContext& context = SyncUIApp::setupContext();
    context.seams.registration = [] { return static_cast<IFSRegistration*>(&registration); };
    // No engine runs here: the default share is not asked for.
    context.seams.gui = [] { return static_cast<IFSGUI*>(nullptr); };
    if (std::strcmp(argv[1], "install") == 0 && argc >= 3) {
        if (argc >= 4 && std::strcmp(argv[3], "--autostart") == 0) {
            // A user who had autostart on before: the plan writes the run-at-logon value anew.
            SetAutostartValue(TJUXStringW(u"\"/nowhere/vesku.exe\" -hidden"));
        }
        app->StartInstallWithAuthCode(TJUXStringW::FromUtf8(argv[2], -1));
        SyncUIApp::WaitForSetupThread(INFINITE);
        std::printf("installed %d\n", context.installed.load() ? 1 : 0);
        return context.installed.load() ? 0 : 1;
    }
    return 2;
}
