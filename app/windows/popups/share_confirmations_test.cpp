/*
 * Runs both confirmation popups modally and checks the end codes, the shown title, the first focus
 * and the address the help link opens. Each popup gets a script that acts on the open window by
 * key, message or click; what it reads there is kept in locals and checked after RunModal returns.
 * A script has to close its popup in some way, or the modal run would not come back. The last test
 * saves pictures of both popups.
 */
#include "app/windows/popups/share_confirmations.h"

#include <gtest/gtest.h>

#include <string>

#include "app/shell/app_settings.h"
#include "app/shell/test_opener.h"
#include "app/windows/popups/popup_test_support.h"
#include "platform/gui/controls/standard_controls.h"
#include "tests/support/environment_guard.h"

namespace vesku::app {
namespace {

using test::Scripted;

class ShareConfirmations : public test::PopupWindows {};

// UpdateShare does not compare identifiers, so only the name matters to the removal popup; the 9
// merely matches the one the popups are built with.
ShareInfo Share(const std::u16string& name) {
    ShareInfo share;
    share.ShareId = 9;
    share.Name = TJUXStringW(name.c_str());
    return share;
}

std::string Utf8(const std::u16string& text) { return TJUXStringA::ConvertWideUtf8(TJUXStringW(text.c_str())).CStr(); }

// The title is read inside the script because its window no longer exists once RunModal has
// returned.
TEST_F(ShareConfirmations, RemoveShareEnterRemovesEscapeCancelsAndLongNamesAreCut) {
    struct Case {
        const char* name;
        BYTE key;
        const char16_t* text;
        int expected;
    };
    // The two rows differ only in the key, so the differing end codes must come from it: 0 through
    // the remove button, -1 through Close.
    for (const Case& c : {Case{"Enter removes", VK_RETURN, u"\r", 0}, Case{"Escape cancels", VK_ESCAPE, u"\x1b", -1}}) {
        SCOPED_TRACE(c.name);
        Scripted<CRemoveSyncDialog> popup(9);
        std::u16string title;
        popup.script = [&](Scripted<CRemoveSyncDialog>& self) {
            self.UpdateShare(Share(u"abcdefghijklmnopqrstuvwxy"));  // 25 characters
            title = test::WindowText(self.TitleWindow());
            test::PressKey(c.key, c.text);
        };
        EXPECT_EQ(c.expected, popup.RunModal(main_, SW_SHOW));
        EXPECT_NE(std::u16string::npos, title.find(u"\"abcdefghijklmnopqrst...\"")) << Utf8(title);
    }
    // The boundary case: this name has exactly 20 characters, and since only longer names are cut,
    // it must appear without dots.
    Scripted<CRemoveSyncDialog> whole(9);
    std::u16string title;
    whole.script = [&](Scripted<CRemoveSyncDialog>& self) {
        self.UpdateShare(Share(u"exactly twenty chars"));
        title = test::WindowText(self.TitleWindow());
        // Posted, so it is handled after the script has returned; it then goes through Close and
        // yields -1.
        PostMessageW(self.m_hWnd, WM_CLOSE, 0, 0);
    };
    EXPECT_EQ(-1, whole.RunModal(main_, SW_SHOW));
    EXPECT_NE(std::u16string::npos, title.find(u"\"exactly twenty chars\"")) << Utf8(title);
}

TEST_F(ShareConfirmations, TurnOffDeclinesOnEnterAndItsLinkKeepsItOpen) {
    vesku::test::RecordingOpener opener;
    // Puts the recorder's directory on PATH, so that the link's "open" ends up there.
    vesku::test::EnvironmentGuard env({{"PATH", opener.bin()}});
    Scripted<CTurnOffCloudDialog> popup(Share(u"Photos"));
    HWND focus = nullptr;
    std::string recorded;
    bool liveAfterLink = false;
    popup.script = [&](Scripted<CTurnOffCloudDialog>& self) {
        focus = GetFocus();
        // The link's click as its command, answered before the call returns.
        SendMessageW(self.m_hWnd, WM_COMMAND, MAKEWPARAM(0, BN_CLICKED), reinterpret_cast<LPARAM>(self.LinkWindow()));
        recorded = opener.Recorded();
        liveAfterLink = self.IsLive();
        // Enter as the form sees it, with the focus where the popup put it.
        MSG enter{GetFocus(), WM_KEYDOWN, VK_RETURN, 0, 0, {0, 0}};
        // Hands the key straight to the form. Neither button has an identifier, so Enter must end
        // in the declining branch, giving -1.
        self.PreTranslateMessage(&enter);
    };
    EXPECT_EQ(-1, popup.RunModal(main_, SW_SHOW));
    // Compares handle values only; the button's window itself is already destroyed here.
    EXPECT_EQ(popup.CancelButton(), focus) << "the focus starts on cancel";
    EXPECT_TRUE(liveAfterLink);
    const TJUXStringW faq = GetProductPageUrl(u"/faq#unique_15");
    EXPECT_EQ("1\n" + Utf8(std::u16string(faq.CStr(), static_cast<size_t>(faq.GetLength()))) + "\n", recorded);
    EXPECT_EQ(0, faq.Find(u"https://", 8));

    Scripted<CTurnOffCloudDialog> ok(Share(u"Photos"));
    // The click arrives as a command carrying the button's handle, which is the path that ends
    // with 0.
    ok.script = [](Scripted<CTurnOffCloudDialog>& self) { SendMessageW(self.OkButton(), BM_CLICK, 0, 0); };
    EXPECT_EQ(0, ok.RunModal(main_, SW_SHOW));
}

TEST_F(ShareConfirmations, Pictures) {
    Scripted<CRemoveSyncDialog> remove(9);
    remove.script = [](Scripted<CRemoveSyncDialog>& self) {
        // At 28 characters the name is cut after "Holiday photos from ", so the picture shows the
        // shortened form.
        self.UpdateShare(Share(u"Holiday photos from the lake"));
        self.Then([](Scripted<CRemoveSyncDialog>& self) {
            EXPECT_TRUE(test::SavePicture(self.m_hWnd, "confirm_remove_share.png"));
            self.EndDialog(0);
        });
    };
    remove.RunModal(main_, SW_SHOW);
    Scripted<CTurnOffCloudDialog> off(Share(u"Photos"));
    off.script = [](Scripted<CTurnOffCloudDialog>& self) {
        // Asks for a full redraw and carries it out before the picture is taken.
        self.RequestRedraw(JUX::kRedrawRebuild);
        self.Refresh();
        EXPECT_TRUE(test::SavePicture(self.m_hWnd, "confirm_turn_off_cloud.png"));
        self.EndDialog(0);
    };
    off.RunModal(main_, SW_SHOW);
}

}  // namespace
}  // namespace vesku::app
