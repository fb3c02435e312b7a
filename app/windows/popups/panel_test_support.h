// The panels' test fixture: the real skin and catalogue, a stand-in main window, one share in the share
// model, and panel services that record what the panels ask for. Tests only.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/shell/data_provider.h"
#include "app/windows/popups/panel_parts.h"
#include "platform/gui/gdi/window_paint.h"
#include "platform/gui/window/window.h"
#include "runtime/text/messages.h"
#include "tests/support/fake_clock.h"
#include "tests/support/gui/gui_test_support.h"
#include "ui/toolkit/controls/controls_test_support.h"

namespace vesku::app::test {

inline constexpr uint64_t kShareId = 42;
inline constexpr uint64_t kHostId = 1;

inline std::u16string W(const TJUXStringW& text) { return std::u16string(text.CStr(), text.GetLength()); }

class PanelWindows : public JUX::test::SkinnedWindows {
protected:
    void SetUp() override {
        JUX::test::SkinnedWindows::SetUp();
        // A failed ASSERT_TRUE leaves SetUp at once, before the model is reset and the services
        // are set; googletest then skips the test body but still runs TearDown, which therefore
        // has to cope with a null main_.
        ASSERT_TRUE(JUXGetMessageCatalogue().LoadResource(nullptr, 100, u"", u"", u""));
        main_ = Make(vesku::test::TestClassName(), WS_OVERLAPPED | WS_VISIBLE, {100, 100, 700, 500});
        DataProvider::Instance()->ResetForTesting();
        PanelServices services;
        // The request is kept as a clone because the reference is good for this call; posted_ owns
        // the clone, and Posted hands out pointers to it.
        services.postWebCall = [this](const HTTPSParams& request) { posted_.emplace_back(request.Clone()); };
        services.linkCache = &cache_;
        services.getShareClients = [this](HWND, uint64_t) { ++clientRequests_; };
        // With engine_ false the answer is false and *id is left as it was; a test clears the flag
        // to run a panel without a host id.
        services.hostId = [this](uint64_t* id) {
            if (!engine_) return false;
            *id = kHostId;
            return true;
        };
        services.transfersReachable = [] { return true; };
        services.isNotifierPopup = [this](HWND window) { return window == notifier_; };
        SetPanelServices(services);
    }
    void TearDown() override {
        // The services hold lambdas that capture this fixture and a pointer to cache_, so they are
        // replaced by empty ones while the fixture still exists.
        SetPanelServices({});
        DataProvider::Instance()->ResetForTesting();
        JUX::test::SkinnedWindows::TearDown();
    }

    CVesku* AddShare(const char16_t* name, bool storage = true, const char16_t* folder = u"/home/ann/Vesku") {
        ShareInfo share(kShareId, TJUXStringW(name), TJUXStringW(folder), kShareSyncing, storage, false);
        // The model is rebuilt from a one-element list, and the record is then looked up there by
        // kShareId, so the caller gets the model's object and not the local `share`.
        DataProvider::Instance()->RebuildFromList({share});
        return DataProvider::Instance()->FindVesku(kShareId);
    }

    // The requests posted so far with message `message`.
    template <class T>
    std::vector<const T*> Posted(UINT message) const {
        std::vector<const T*> found;
        for (const auto& request : posted_) {
            // The cast is unchecked: T must be the request type that goes with `message`. Matches
            // keep the order of posting.
            if (request->message == message) found.push_back(static_cast<const T*>(request.get()));
        }
        return found;
    }

    bool SavePicture(HWND window, const std::string& file, int margin = 10) {
        return vesku::test::SaveWindowPicture(window, "transfers-tray/" + file, margin);
    }

    vesku::test::FakeClock clock_;
    HWND main_ = nullptr;
    HWND notifier_ = nullptr;
    bool engine_ = true;
    int clientRequests_ = 0;
    PublicLinkCache cache_;
    std::vector<std::unique_ptr<HTTPSParams>> posted_;
};

}  // namespace vesku::app::test
