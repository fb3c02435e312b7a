// A stand-in main window for the pages' tests: a skinned dialog that hosts pages in one overlay, shows one
// at a time, hands them its WM_COMMAND and records what they ask of the main window and the application.
// Header-only; tests only.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include "app/shell/https_calls.h"
#include "app/windows/main/pages/account_pages.h"
#include "app/windows/main/pages/setup_pages.h"
#include "app/windows/main/pages/sync_page.h"
#include "app/windows/main/pages/welcome_page.h"
#include "app/windows/popups/message_dialog.h"
#include "app/windows/popups/sync_popup.h"
#include "platform/gui/gdi/window_paint.h"
#include "platform/gui/window/window.h"
#include "platform/registry/registry.h"
#include "runtime/containers/locked_heap.h"
#include "runtime/text/messages.h"
#include "tests/support/environment_guard.h"
#include "tests/support/gui/gui_test_support.h"
#include "tests/support/temp_dir.h"
#include "ui/toolkit/controls/controls_test_support.h"
#include "ui/toolkit/timer/ui_timer.h"

namespace vesku::app::test {

// An edit as the user types into it: one character at a time; backspace deletes the last, Return submits.
inline void Type(HWND edit, std::u16string_view text) {
    // SendMessageW returns only after the edit has handled the character, so the text is complete
    // when the loop ends. Characters outside the basic plane go as two UTF-16 units.
    for (char16_t c : text) SendMessageW(edit, WM_CHAR, c, 0);
}
inline void Backspace(HWND edit) { SendMessageW(edit, WM_CHAR, 0x08, 0); }
inline void PressReturn(HWND edit) { SendMessageW(edit, WM_KEYDOWN, VK_RETURN, 0); }

// Goes through c_str(), so text after an embedded null character is lost.
inline std::string Utf8(const std::u16string& text) {
    return TJUXStringA::ConvertWideUtf8(TJUXStringW(text.c_str())).CStr();
}
inline std::string Utf8(const TJUXStringW& text) { return TJUXStringA::ConvertWideUtf8(text).CStr(); }

inline std::u16string TextOf(HWND window) {
    if (window == nullptr) return {};
    // GetWindowTextW counts the terminating null in its buffer size, hence one character more than
    // the length. The resize then cuts the string to what was copied: for "abc" the buffer holds 4
    // and the result 3.
    std::u16string text(static_cast<size_t>(GetWindowTextLengthW(window)) + 1, u'\0');
    text.resize(static_cast<size_t>(GetWindowTextW(window, text.data(), static_cast<int>(text.size()))));
    return text;
}

inline std::u16string CatalogueText(uint32_t number) {
    const TJUXStringW text = JUXLoadMessage(number);
    return std::u16string(text.CStr(), static_cast<size_t>(text.GetLength()));
}

// What StartInstall received.
struct InstallCall {
    std::string email;
    std::u16string password;
    bool login = false;
    bool news = false;
};

// Plays both the window and the host for the pages under test. Settings such as invitationEmail or
// firstRun are read by pages through the host methods, so set those a page reads while building
// before Open. Calls from pages end up in the counters and vectors, which the tests read. It does
// not own the pages.
class StandInMain : public ISyncPopup, public ISyncPageHost {
public:
    // Setup pages are this size in the real main window, less its header.
    static constexpr SIZE kPageSize{347, 370};

    StandInMain() : ISyncPopup(0) {}
    ~StandInMain() override {
        Destroy();
        m_overlay.DetachAllChildren();
    }
    // Destroys the window (before the skins go).
    void Destroy() {
        // May run twice, from a fixture's TearDown and again from the destructor; the IsWindow
        // test makes the second call skip a handle that is already gone. Animations stop while the
        // window still exists.
        if (m_hWnd != nullptr && IsWindow(m_hWnd)) {
            JUX::CUITimerService::Instance().StopWindowAnimations(m_hWnd);
            DestroyWindow(m_hWnd);
        }
        vesku::test::PumpMessages();
    }

    // Pages are added before Open and built there, in the order added.
    void AddPage(int index, ISyncPage* page) {
        // The index is not checked and must lie in 0 to kPageCount - 1. Use each index once: a
        // second page under the same index replaces the first pointer, yet the index stands twice
        // in `order`, so Build would add the later page twice.
        pages[static_cast<size_t>(index)] = page;
        order.push_back(index);
    }
    bool Open(int firstPage) {
        first_ = firstPage;
        // Creating the dialog delivers WM_INITDIALOG, where Build makes the pages' controls, so
        // they exist before the first switch below.
        if (!CreateModeless(nullptr)) return false;
        ShowWindow(m_hWnd, SW_SHOW);
        SetForegroundWindow(m_hWnd);
        vesku::test::PumpMessages();
        // As the application does once the window is up.
        SwitchToPage(first_);
        // Forgets the opening switch, so `switches` holds only what happens after Open. The other
        // records, such as `layouts`, keep their counts.
        switches.clear();
        vesku::test::PumpMessages();
        return true;
    }

    bool ProcessWindowMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) override {
        // The base class goes first, so Build finds the dialog already initialised by it.
        const bool handled = ISyncPopup::ProcessWindowMessage(window, message, wParam, lParam, result);
        if (message == WM_INITDIALOG) {
            Build();
            return handled;
        }
        // A nonzero lParam marks a message from a control; menus and accelerators send zero. Only
        // the current page hears it, with the notification code from the high word and the control
        // id from the low word.
        if (message == WM_COMMAND && lParam != 0 && current >= 0) {
            if (ISyncPage* page = pages[static_cast<size_t>(current)]) {
                page->OnCommand(HIWORD(wParam), LOWORD(wParam), reinterpret_cast<HWND>(lParam));
            }
            result = 0;
            return true;
        }
        return handled;
    }

    // ---- ISyncPageHost ----
    void SwitchToPage(int page) override {
        // Recorded before the checks, so a request for a page that was not added still shows up
        // here while `current` stays as it was.
        switches.push_back(page);
        if (page < 0 || page >= kPageCount || pages[static_cast<size_t>(page)] == nullptr) return;
        if (current >= 0 && current != page) {
            ISyncPage* old = pages[static_cast<size_t>(current)];
            // A page that refuses to be left stays visible and current. Asking for the page that
            // is already current skips this question but still lays out and activates again.
            if (!old->CanLeave()) return;
            old->ModifyStyle(JUX::AWS_VISIBLE, 0);
        }
        current = page;
        pages[static_cast<size_t>(page)]->ModifyStyle(JUX::AWS_VISIBLE, JUX::AWS_VISIBLE);
        // Layout comes after the page is made visible and before OnActivate, so a page that sets
        // the focus there already has its place.
        RunLayout();
        pages[static_cast<size_t>(page)]->OnActivate();
    }
    int CurrentPage() override { return current; }
    ISyncPage* GetPage(int page) override {
        return page >= 0 && page < kPageCount ? pages[static_cast<size_t>(page)] : nullptr;
    }
    void EnableHeaderButtons(bool enable) override { headerButtons.push_back(enable); }
    void CloseMessageBubbles() override { ++bubbleCloses; }
    void RunLayout() override {
        // Counted even without a window, when there is nothing to lay out.
        ++layouts;
        if (m_hWnd != nullptr) LayoutPass(JUX::kLayoutSizeFromLimits);
    }
    bool IsUninstalling() override { return uninstalling; }
    bool IsFirstRun() override { return firstRun; }
    void GetInvitationState(TJUXStringW* email, bool* newRegistration, bool* valid) override {
        *email = invitationEmail;
        *newRegistration = invitationNew;
        *valid = invitationValid;
    }
    // As the application: register for a new registration, log-in otherwise, welcome without an address.
    void ShowStartPage() override {
        // The switch that follows is recorded in `switches` too, so one request shows in both
        // places.
        ++startPageRequests;
        SwitchToPage(invitationEmail.IsEmpty() ? kPageWelcome : invitationNew ? kPageRegister : kPageLogin);
    }
    void RequestExit() override { ++exits; }
    void OpenWebSite() override { ++webSites; }
    void StartInstall(const TJUXStringW& email, const TJUXSecureStringW& password, bool login, bool news) override {
        // Copies the password into an ordinary string so tests can compare it. The length is
        // passed along, so an embedded null character does not shorten it.
        installs.push_back(
            {Utf8(email), std::u16string(password.CStr(), static_cast<size_t>(password.GetLength())), login, news});
    }
    void PostWebCall(const HTTPSParams& request) override {
        // A page must name the main window as the requester, which it knows only through the
        // handle pointer it was given.
        EXPECT_EQ(m_hWnd, request.requester);
        if (request.message == kHTTPSBetaInviteCheck) {
            // The cast to the derived parameters holds only for this message number, so it stays
            // behind the comparison. Other calls fail the test.
            invitationChecks.push_back(Utf8(static_cast<const HTTPS_BetaInviteCheckParams&>(request).email));
        } else {
            ADD_FAILURE() << "unexpected web call " << request.message;
        }
    }

    // Null for an index without a page; the methods that look pages up rely on it.
    std::array<ISyncPage*, kPageCount> pages{};
    std::vector<int> order;
    // -1 until the first switch, so WM_COMMAND messages sent during building reach no page.
    int current = -1;

    bool uninstalling = false;
    bool firstRun = true;
    TJUXStringW invitationEmail;
    bool invitationNew = false;
    bool invitationValid = false;

    std::vector<int> switches;
    std::vector<bool> headerButtons;
    int bubbleCloses = 0, layouts = 0, startPageRequests = 0, exits = 0, webSites = 0;
    std::vector<InstallCall> installs;
    std::vector<std::string> invitationChecks;

private:
    void Build() {
        ApplyMessageLook(m_hWnd);
        AddChild(&m_overlay);
        m_overlay.m_hWeight = 1;
        m_overlay.m_vWeight = 1;
        for (int index : order) {
            // The page joins the overlay before CreateControls, since its controls are made as
            // part of this window's layout tree.
            ISyncPage* page = pages[static_cast<size_t>(index)];
            m_overlay.AddChild(page);
            page->m_hWeight = 1;
            page->m_vWeight = 1;
            page->CreateControls();
            // Hidden once built; SwitchToPage shows one page at a time.
            page->ModifyStyle(JUX::AWS_VISIBLE, 0);
        }
        SetPlacement(JUX::CAWPlacement{kPageSize, kPageSize, 1});
        LayoutPass(JUX::kLayoutSizeFromLimits);
    }

    JUX::CAlignedWndCont m_overlay{JUX::AWS_VISIBLE | JUX::AWS_ENABLED | JUX::AWS_OVERLAY};
    int first_ = 0;
};

// Skin, classes and catalogue loaded, a home of its own, the locked heap for passwords.
class PageWindows : public JUX::test::SkinnedWindows {
protected:
    void SetUp() override {
        JUX::test::SkinnedWindows::SetUp();
        // Needed before a test types a password, because the pages read it into secure strings.
        CJUXLockedHeap::Init();
        std::filesystem::create_directories(home_.path());
        // A failure returns from this function only; a derived SetUp still runs to its end before
        // the test body is skipped.
        ASSERT_TRUE(JUXGetMessageCatalogue().LoadResource(nullptr, 100, u"", u"", u""));
    }
    void TearDown() override {
        vesku::test::PumpMessages();
        JUX::CUITimerService::Instance().KillAnimationTimer();
        // Closed while the temporary home still exists, since home_ goes only with the fixture
        // object.
        vesku::platform::CloseRegistryHives();
        JUX::test::SkinnedWindows::TearDown();
    }

    // Writes the main window's area to <build>/screenshots/main-window/`file`.
    static bool SavePicture(HWND window, const std::string& file) {
        vesku::test::PumpMessages();
        return vesku::test::SaveWindowPicture(window, "main-window/" + file);
    }

    // Must be declared before env_, whose initialiser reads its path. Members are destroyed in
    // reverse, so the environment guard ends before the directory object.
    vesku::test::TempDir home_;
    vesku::test::EnvironmentGuard env_{{"HOME", home_.path().string()},
                                       {"XDG_CONFIG_HOME", std::nullopt},
                                       {"XDG_DATA_HOME", std::nullopt},
                                       {"XDG_DOCUMENTS_DIR", std::nullopt}};
};

// The stand-in main window with the welcome page and the pages it leads to: register, log in, no invitation
// (added, not opened).
class WelcomePageWindows : public PageWindows {
protected:
    // Stops short of Open, so a derived fixture can add pages and a test can set the host's state
    // first.
    void SetUp() override {
        PageWindows::SetUp();
        main_.AddPage(kPageWelcome, &welcome_);
        main_.AddPage(kPageRegister, &register_);
        main_.AddPage(kPageLogin, &login_);
        main_.AddPage(kPageNoInvitation, &noInvitation_);
    }
    void TearDown() override {
        // The window goes before the base class takes down the skins its controls use.
        main_.Destroy();
        PageWindows::TearDown();
    }

    // Declared before the pages, which keep pointers to it. They receive the address of m_hWnd,
    // not its value, and so see the handle that Open creates later.
    StandInMain main_;
    CWelcomePage welcome_{&main_.m_hWnd, &main_};
    CRegisterPage register_{&main_.m_hWnd, &main_};
    CLoginPage login_{&main_.m_hWnd, &main_};
    CNoInvitationPage noInvitation_{&main_.m_hWnd, &main_};
};

}  // namespace vesku::app::test
