/*
 * Runs the real settings dialog modally and checks what its windows show while it is open and what
 * its record holds once it has ended. RunModal returns only when the dialog ends, so a dialog test
 * queues its steps first; they run inside the call and work the controls with window messages or
 * injected mouse moves. The last step has to end the dialog with ok, cancel or Close, which also
 * decides whether RunModal gives 0 or -1. The logo test opens no dialog and compares two images of
 * the skin.
 */
#include "app/windows/popups/settings_dialog.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "app/windows/popups/popup_test_support.h"
#include "platform/gui/controls/standard_controls.h"
#include "platform/gui/window/window.h"
#include "runtime/text/messages.h"
#include "tests/support/gui/gui_test_support.h"
#include "ui/toolkit/controls/controls_test_support.h"

namespace vesku::app {
namespace {

TJUXStringW W(const std::string& text) { return TJUXStringW::FromUtf8(text.c_str()); }
std::string U(const TJUXStringW& text) { return TJUXStringA::ConvertWideUtf8(text).CStr(); }
std::string U(const std::u16string& text) { return U(TJUXStringW(text.c_str(), static_cast<int64_t>(text.size()))); }

// The buffer starts zeroed, so a failed read gives an empty string. Text over 299 characters would
// be cut; the longest account here has 40.
std::string WindowText(HWND window) {
    WCHAR text[300] = {};
    GetWindowTextW(window, text, 300);
    return U(TJUXStringW(text));
}

// The dialog with steps run one after another once it is set up.
using SteppedSettings = test::Scripted<CSettingsDialog>;

class SettingsDialog : public JUX::test::SkinnedWindows {
protected:
    // The locked heap has to exist before Manual() builds its secure password string. A missing
    // message catalogue is fatal here, so the test body does not run without its texts. The window
    // made last is the owner passed to every RunModal.
    void SetUp() override {
        JUX::test::SkinnedWindows::SetUp();
        CJUXLockedHeap::Init();
        ASSERT_TRUE(JUXGetMessageCatalogue().LoadResource(nullptr, 100, u"", u"", u""));
        main_ = Make(vesku::test::TestClassName(), WS_OVERLAPPED | WS_VISIBLE, {100, 100, 900, 700});
    }
    // Sends the parent the command a clicked button would send. For a control on a page the parent
    // is the page, which passes the command on to the dialog. The button itself gets no mouse
    // message, and SendMessageW returns only after the command is handled, so the next line can
    // check the result.
    static void Click(HWND button) {
        SendMessageW(GetParent(button), WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(button), BN_CLICKED),
                     reinterpret_cast<LPARAM>(button));
    }
    // A record with mode 2 and the password box ticked, the one combination in which all proxy
    // fields are enabled. Each test changes it from there.
    static SettingsRecord Manual() {
        SettingsRecord record;
        record.account = W("ann@example.com");
        record.notification = 1;
        record.proxyMode = 2;
        record.proxyServer = W("proxy.test");
        record.proxyPort = 8080;
        record.needsPassword = true;
        record.userName = W("ann");
        record.password = TJUXSecureStringW(u"pw");
        return record;
    }
    HWND main_ = nullptr;
};

TEST_F(SettingsDialog, LoadsTheRecordAndOkReadsTheControlsBack) {
    SteppedSettings dialog(Manual(), false);
    dialog.steps = {[&] {
        EXPECT_EQ("ann@example.com", WindowText(dialog.AccountLabel()));
        EXPECT_TRUE(SendMessageW(dialog.NotificationRadio(1), BM_GETCHECK, 0, 0) == BST_CHECKED);
        EXPECT_EQ("proxy.test", U(dialog.Server().GetText()));
        EXPECT_EQ("8080", U(dialog.Port().GetText()));
        EXPECT_EQ("ann", U(dialog.User().GetText()));
        // Manual with the server emptied: stored as automatic, the typed port kept.
        dialog.Server().SetText(u"");
        Click(dialog.NotificationRadio(2));
        Click(dialog.PasswordBox());  // off: user and password are stored empty
        // Sets the box's state and the dependent fields outright, so the box is clear when ok
        // reads it, whatever the click before did to it.
        SendMessageW(dialog.PasswordBox(), BM_SETCHECK, BST_UNCHECKED, 0);
        dialog.ApplyNeedsPassword(false);
        Click(dialog.OkButton());
    }};
    EXPECT_EQ(0, dialog.RunModal(main_, SW_SHOW));
    const SettingsRecord& r = dialog.Record();
    // Manual mode 2 with an empty server falls back to 1, while the port text "8080" is still
    // stored as 8080.
    EXPECT_EQ(1, r.proxyMode);
    EXPECT_EQ(8080, r.proxyPort);
    EXPECT_EQ(2, r.notification);
    EXPECT_FALSE(r.needsPassword);
    EXPECT_EQ("", U(r.userName));
    EXPECT_EQ(0, r.password.GetLength());
    // The account is no editable control, so reading the controls back must leave it as it was
    // loaded.
    EXPECT_EQ("ann@example.com", U(r.account));
}

// Changes a radio button and an edit field before cancelling, so the old mode 2 and the old server
// in the record show that edits stay in the controls until ok.
TEST_F(SettingsDialog, CancelChangesNothing) {
    SteppedSettings dialog(Manual(), true);
    dialog.steps = {[&] {
        Click(dialog.ProxyRadio(0));
        dialog.Server().SetText(u"other");
        Click(dialog.CancelButton());
    }};
    EXPECT_EQ(-1, dialog.RunModal(main_, SW_SHOW));
    EXPECT_EQ(2, dialog.Record().proxyMode);
    EXPECT_EQ("proxy.test", U(dialog.Record().proxyServer));
}

// All rows run on one dialog, so each starts from the enabling the row before left behind. The
// last goes from everything enabled to everything disabled, which would catch a field that is only
// ever switched on.
TEST_F(SettingsDialog, ProxyFieldsFollowTheModeAndTheBox) {
    SteppedSettings dialog(SettingsRecord{}, false);
    dialog.steps = {[&] {
        const struct {
            int mode;
            bool box;
            bool boxEnabled, server, port, user, password;
        } rows[] = {
            {0, true, false, false, false, false, false}, {1, false, true, false, false, false, false},
            {1, true, true, false, false, true, true},    {2, false, true, true, true, false, false},
            {2, true, true, true, true, true, true},      {0, false, false, false, false, false, false},
        };
        for (const auto& row : rows) {
            SCOPED_TRACE(std::to_string(row.mode) + (row.box ? " ticked" : " clear"));
            // The box is set before the mode is clicked, so the click has to take the box's state
            // into account: mode 1 with the box ticked enables user and password but neither
            // server nor port.
            dialog.ApplyNeedsPassword(row.box);
            Click(dialog.ProxyRadio(row.mode));
            EXPECT_EQ(row.boxEnabled, IsWindowEnabled(dialog.PasswordBox()) != FALSE);
            EXPECT_EQ(row.server, IsWindowEnabled(dialog.Server().m_hWnd) != FALSE);
            EXPECT_EQ(row.port, IsWindowEnabled(dialog.Port().m_hWnd) != FALSE);
            EXPECT_EQ(row.user, IsWindowEnabled(dialog.User().m_hWnd) != FALSE);
            EXPECT_EQ(row.password, IsWindowEnabled(dialog.Password().m_hWnd) != FALSE);
        }
        // Letters are refused in the port field.
        dialog.Port().SetText(u"");
        // Sent one character at a time, as typing would arrive, because the digits rule acts on
        // input: "8" is taken, "a" dropped and "0" taken, which leaves "80".
        for (char16_t c : std::u16string(u"8a0")) SendMessageW(dialog.Port().m_hWnd, WM_CHAR, c, 0);
        EXPECT_EQ("80", U(dialog.Port().GetText()));
        dialog.Close();
    }};
    EXPECT_EQ(-1, dialog.RunModal(main_, SW_SHOW));
}

// The limit of 34 counts the dots: 40 letters become 31 letters and "...".
TEST_F(SettingsDialog, AccountCutAt34AndEveryOpeningStartsOnGeneral) {
    SettingsRecord record;
    record.account = W(std::string(40, 'a'));
    SteppedSettings dialog(record, false);
    dialog.steps = {[&] {
        EXPECT_EQ(std::string(31, 'a') + "...", WindowText(dialog.AccountLabel()));
        EXPECT_TRUE(dialog.AccountShortened());
        EXPECT_EQ(0, dialog.SelectedPage());
        Click(dialog.TabButton(2));
        EXPECT_EQ(2, dialog.SelectedPage());
        EXPECT_TRUE(IsWindowVisible(dialog.PageWindow(2)));
        EXPECT_FALSE(IsWindowVisible(dialog.PageWindow(0)));
        dialog.Close();
    }};
    EXPECT_EQ(-1, dialog.RunModal(main_, SW_SHOW));
    // The same object runs a second time after ending on page 2, so this fails if RunModal does
    // not reset the selected page.
    dialog.steps = {[&] {
        EXPECT_EQ(0, dialog.SelectedPage());
        EXPECT_TRUE(IsWindowVisible(dialog.PageWindow(0)));
        dialog.Close();
    }};
    EXPECT_EQ(-1, dialog.RunModal(main_, SW_SHOW));

    // Exactly 34 characters is the longest account that stays whole, the other side of the limit.
    SettingsRecord exact;
    exact.account = W(std::string(34, 'b'));
    SteppedSettings whole(exact, false);
    whole.steps = {[&] {
        EXPECT_EQ(std::string(34, 'b'), WindowText(whole.AccountLabel()));
        EXPECT_FALSE(whole.AccountShortened());
        whole.Close();
    }};
    EXPECT_EQ(-1, whole.RunModal(main_, SW_SHOW));
}

// The pointer on a shortened account shows the whole account in a tooltip above the label's centre, once;
// leaving the label closes it. A whole account gives no tooltip.
TEST_F(SettingsDialog, APointerOnAShortenedAccountShowsItWholeInATooltip) {
    namespace gui = vesku::platform::gui;
    const std::string longAccount = std::string(28, 'a') + "@example.com";   // 40
    const std::string wholeAccount = std::string(22, 'b') + "@example.com";  // 34
    for (const std::string& account : {longAccount, wholeAccount}) {
        SCOPED_TRACE(account);
        SettingsRecord record;
        record.account = W(account);
        test::Scripted<CSettingsDialog> dialog(record, false);
        using Self = test::Scripted<CSettingsDialog>;
        RECT label{};
        // Kept outside the steps because later steps compare against it. The lambdas refer to
        // locals of this loop pass, which live until RunModal returns.
        CTooltip* first = nullptr;
        // Once the dialog has its place on the screen.
        dialog.script = [&](Self& self) {
            // Each step queues the next instead of looking at once, so an injected mouse move can
            // be handled by the dialog before its effect is checked.
            self.Then([&](Self& self) {
                GetWindowRect(self.AccountLabel(), &label);
                gui::InjectMouseMove(POINT{label.left + 3, (label.top + label.bottom) / 2});
                self.Then([&](Self& self) {
                    first = self.AccountTooltip();
                    // The 34-character account ends here. Returning after Close keeps the later
                    // steps, which need a tooltip, from being queued.
                    if (account == wholeAccount) {
                        EXPECT_EQ(nullptr, first);
                        self.Close();
                        return;
                    }
                    EXPECT_NE(nullptr, first);
                    // A plain check and not a fatal one: ASSERT would return from the lambda
                    // before the next step is queued, and nothing would then close the dialog.
                    if (first != nullptr) {
                        EXPECT_EQ(account, U(first->LineText(1)));
                        EXPECT_EQ("", U(first->LineText(0)));
                        EXPECT_EQ((label.left + label.right) / 2, first->AnchorPoint().x);
                        EXPECT_EQ(label.top, first->AnchorPoint().y);
                        EXPECT_TRUE(IsWindowVisible(first->m_hWnd));
                        EXPECT_EQ(self.m_hWnd, GetActiveWindow()) << "the dialog keeps the focus";
                    }
                    // Moving on the label shows no second tooltip.
                    gui::InjectMouseMove(POINT{label.left + 6, (label.top + label.bottom) / 2});
                    self.Then([&](Self& self) {
                        // Compares the pointers, so a tooltip closed and replaced by another
                        // object would normally show up here as well as one that is missing.
                        EXPECT_EQ(first, self.AccountTooltip());
                        // 60 pixels under the label's bottom edge, clearly off the label, so the
                        // dialog gets its leave notification.
                        gui::InjectMouseMove(POINT{label.left, label.bottom + 60});
                        self.Then([&](Self& self) {
                            EXPECT_EQ(nullptr, self.AccountTooltip()) << "closed when the pointer left";
                            self.Close();
                        });
                    });
                });
            });
        };
        EXPECT_EQ(-1, dialog.RunModal(main_, SW_SHOW));
    }
}

// The check boxes' captions beside the box, each line whole: the two-line box is wider than the
// widest radio caption and higher than one line; the one-line box wider than any proxy radio.
TEST_F(SettingsDialog, CheckBoxesShowTheirWholeCaption) {
    SteppedSettings dialog(Manual(), false);
    dialog.steps = {[&] {
        auto size = [](HWND window) {
            RECT rect{};
            GetWindowRect(window, &rect);
            return SIZE{rect.right - rect.left, rect.bottom - rect.top};
        };
        const SIZE radio = size(dialog.NotificationRadio(1));  // "only from shared"
        const SIZE autostart = size(dialog.AutostartBox());
        // Both bounds are one and a half times the radio button's size. If that were 16 high, the
        // box would have to be over 24, which a second line of text reaches and a single line does
        // not.
        EXPECT_GT(autostart.cx, radio.cx * 3 / 2);
        EXPECT_GT(autostart.cy, radio.cy * 3 / 2);
        Click(dialog.TabButton(1));
        // The proxy page has only just been shown; pending messages are handled before its
        // controls are measured.
        vesku::test::PumpMessages();
        const SIZE manual = size(dialog.ProxyRadio(1));  // "auto-detect"
        const SIZE password = size(dialog.PasswordBox());
        EXPECT_GT(password.cx, manual.cx * 2);
        // The height bound is turned round here: this caption has to fit on one line, so the box
        // must stay under one and a half radio heights.
        EXPECT_LT(password.cy, manual.cy * 3 / 2);
        dialog.Close();
    }};
    EXPECT_EQ(-1, dialog.RunModal(main_, SW_SHOW));
}

// The about tab's picture is the product's logo, the one the main window's header shows.
TEST_F(SettingsDialog, AboutShowsTheProductLogo) {
    const JUXGDI::CSkinImage* about = Skin().SyncSettingsLogo.get();
    const JUXGDI::CSkinImage* logo = Skin().SyncVeskuLogoImage.get();
    // Fatal, since both pointers are dereferenced below. Size and pixels are compared, not
    // addresses, so the two skin entries may be separate images.
    ASSERT_NE(nullptr, about);
    ASSERT_NE(nullptr, logo);
    EXPECT_EQ(logo->cellWidth, about->cellWidth);
    EXPECT_EQ(logo->height, about->height);
    EXPECT_TRUE(about->pixels == logo->pixels);
}

// Every page fills the framed area under the tabs, and its controls keep room inside the frame: the
// general page's "account:" does not touch the tabs, the proxy page's radio buttons start under them.
TEST_F(SettingsDialog, EachPageFillsTheAreaUnderTheTabsAndKeepsRoomInside) {
    // The smallest gap in pixels between a control and the frame; four times this, 32, is the
    // farthest the first control may lie below the page's top.
    constexpr LONG kRoom = 8;
    SteppedSettings dialog(Manual(), false);
    dialog.steps = {[&] {
        auto rect = [](HWND window) {
            RECT r{};
            GetWindowRect(window, &r);
            return r;
        };
        // Measured while "general" is still selected; the other pages must have the same top and
        // bottom, so switching tabs moves nothing.
        const RECT general = rect(dialog.PageWindow(0));
        struct Case {
            int tab;
            HWND first;  // the page's top left control
            bool atTheTop;
        };
        // The about page is measured by its terms link, which sits near the bottom, so its gap is
        // taken from the page's lower edge.
        const Case cases[] = {
            {0, dialog.AccountCaption(), true}, {1, dialog.ProxyRadio(0), true}, {2, dialog.TermsLink(), false}};
        for (const Case& c : cases) {
            SCOPED_TRACE(c.tab);
            Click(dialog.TabButton(c.tab));
            vesku::test::PumpMessages();
            const RECT page = rect(dialog.PageWindow(c.tab));
            EXPECT_EQ(general.top, page.top);
            EXPECT_EQ(general.bottom, page.bottom);
            const RECT tab = rect(dialog.TabButton(c.tab));
            const RECT first = rect(c.first);
            EXPECT_LE(tab.bottom, page.top);
            EXPECT_GE(first.left - page.left, kRoom);
            if (c.atTheTop) {
                EXPECT_GE(first.top - tab.bottom, kRoom);
                EXPECT_LE(first.top - page.top, 4 * kRoom) << "the controls hang below the tabs";
            } else {
                EXPECT_GE(page.bottom - first.bottom, kRoom);
            }
        }
        dialog.Close();
    }};
    EXPECT_EQ(-1, dialog.RunModal(main_, SW_SHOW));
}

// Each tab as a person sees it; the pump returns only once the layered window has settled.
TEST_F(SettingsDialog, Pictures) {
    // Writes settings_tab_0.png to settings_tab_2.png. Only the saving is checked, not what the
    // pictures show.
    SteppedSettings dialog(Manual(), false);
    dialog.steps = {[&] {
        for (int tab = 0; tab < 3; ++tab) {
            Click(dialog.TabButton(tab));
            vesku::test::PumpMessages();
            EXPECT_TRUE(test::SavePicture(dialog.m_hWnd, "settings_tab_" + std::to_string(tab) + ".png")) << tab;
        }
        dialog.Close();
    }};
    EXPECT_EQ(-1, dialog.RunModal(main_, SW_SHOW));
}

}  // namespace
}  // namespace vesku::app
