/*
 * Drives CProxyConfigDialog through its own controls and checks what is left in the
 * ProxyCredentialsRequest it was given. A test fills a request, hands it to a Scripted popup, sets
 * the script and calls RunModal, which runs the script while the popup is open and returns once
 * the script has closed it. The request must outlive the popup, which holds a pointer to it.
 * RunModal gives -1 for an accepted popup and for a cancelled one alike, so request.answered is
 * what tells the two apart.
 */
#include "app/windows/popups/proxy_popup.h"

#include <gtest/gtest.h>

#include <string>

#include "app/windows/popups/popup_test_support.h"
#include "platform/gui/controls/standard_controls.h"

namespace vesku::app {
namespace {

using test::Scripted;

// The heap is set up before a test body runs, since the requests built there hold their user name
// and password as TJUXSecureStringW.
class ProxyPopup : public test::PopupWindows {
protected:
    void SetUp() override {
        test::PopupWindows::SetUp();
        CJUXLockedHeap::Init();
    }
};

// Copies by the stored length, not up to a terminator, so that EXPECT_EQ can compare and print the
// value.
std::u16string Text(const TJUXSecureStringW& text) {
    return std::u16string(text.CStr(), static_cast<size_t>(text.GetLength()));
}

// Everything here is sent, not posted or typed: the popup's answer is complete when the call returns.
TEST_F(ProxyPopup, FieldsComeFromTheRecordAndEnterInTheUserFieldAccepts) {
    ProxyCredentialsRequest request;
    request.host = TJUXStringA("proxy.example");
    request.userName = TJUXSecureStringW(u"ann");
    request.password = TJUXSecureStringW(u"old secret");
    request.remember = true;
    Scripted<CProxyConfigDialog> popup(&request, false);
    std::u16string user, password, title;
    bool ticked = false;
    // The first four reads happen before any field is changed, so they show what the popup took
    // from the request; the lines after them make the user's edits.
    popup.script = [&](Scripted<CProxyConfigDialog>& self) {
        user = test::WindowText(self.UserField());
        password = test::WindowText(self.PasswordField());
        title = test::WindowText(self.TitleWindow());
        ticked = SendMessageW(self.RememberBox(), BM_GETCHECK, 0, 0) == BST_CHECKED;
        SetWindowTextW(self.UserField(), u"bob");
        SetWindowTextW(self.PasswordField(), u"new secret");
        SendMessageW(self.RememberBox(), BM_CLICK, 0, 0);  // cleared
        // Return is sent to the field, not to the OK button: a field that kept the key for itself
        // would leave the popup open and RunModal would not return.
        SendMessageW(self.UserField(), WM_KEYDOWN, VK_RETURN, 0);
    };
    EXPECT_EQ(-1, popup.RunModal(main_, SW_SHOW));
    EXPECT_EQ(u"ann", user);
    EXPECT_EQ(u"old secret", password);
    EXPECT_EQ(u"Connect to proxy.example", title);
    EXPECT_TRUE(ticked);
    EXPECT_TRUE(request.answered);
    EXPECT_EQ(u"bob", Text(request.userName));
    EXPECT_EQ(u"new secret", Text(request.password));
    EXPECT_FALSE(request.remember);
}

// 600 characters go in and 498 must come out, with the answer still accepted: an overlong password
// is shortened, not refused.
TEST_F(ProxyPopup, ALongPasswordIsCutTo498) {
    ProxyCredentialsRequest request;
    Scripted<CProxyConfigDialog> popup(&request, false);
    popup.script = [](Scripted<CProxyConfigDialog>& self) {
        const std::u16string typed(600, u'p');
        SetWindowTextW(self.PasswordField(), typed.c_str());
        SendMessageW(self.OkButton(), BM_CLICK, 0, 0);
    };
    popup.RunModal(main_, SW_SHOW);
    EXPECT_TRUE(request.answered);
    EXPECT_EQ(498, request.password.GetLength());
}

TEST_F(ProxyPopup, EveryCancelLeavesTheRecordAlone) {
    enum class How { kCancel, kHeaderClose, kEscape, kEscapeInField, kClose };
    // SCOPED_TRACE prints the enum's number on a failure: 0 is kCancel, 4 is kClose.
    for (const How how : {How::kCancel, How::kHeaderClose, How::kEscape, How::kEscapeInField, How::kClose}) {
        SCOPED_TRACE(static_cast<int>(how));
        ProxyCredentialsRequest request;
        request.userName = TJUXSecureStringW(u"ann");
        // Opened with the header, because the kHeaderClose case needs the header's close button to
        // exist.
        Scripted<CProxyConfigDialog> popup(&request, true);
        popup.script = [how](Scripted<CProxyConfigDialog>& self) {
            // The field is changed before each way out, so a popup that wrote its fields back on
            // cancel would turn "ann" into "changed".
            SetWindowTextW(self.UserField(), u"changed");
            switch (how) {
                case How::kCancel:
                    SendMessageW(self.CancelButton(), BM_CLICK, 0, 0);
                    break;
                case How::kHeaderClose:
                    ASSERT_NE(nullptr, self.HeaderCloseButton());
                    SendMessageW(self.HeaderCloseButton(), BM_CLICK, 0, 0);
                    break;
                case How::kEscape:
                    self.OnEscapeKey();
                    break;
                case How::kEscapeInField:
                    // The fields want Return and Escape for themselves; Escape still cancels.
                    SetFocus(self.UserField());
                    test::PressKey(VK_ESCAPE, u"\x1b");
                    // Runs only if the key press did not end the popup. It records the failure and
                    // then closes the popup, so that the modal loop ends and the remaining cases
                    // still run.
                    self.Then([](Scripted<CProxyConfigDialog>& open) {
                        ADD_FAILURE() << "Escape in the field left the popup open";
                        SendMessageW(open.m_hWnd, WM_CLOSE, 0, 0);
                    });
                    break;
                case How::kClose:
                    SendMessageW(self.m_hWnd, WM_CLOSE, 0, 0);
                    break;
            }
        };
        EXPECT_EQ(-1, popup.RunModal(main_, SW_SHOW));
        EXPECT_FALSE(request.answered);
        EXPECT_EQ(u"ann", Text(request.userName));
    }
}

// Saves one picture without the header and one with it. The rebuild and Refresh come first so that
// the picture holds finished drawing, and EndDialog then lets RunModal return.
TEST_F(ProxyPopup, Pictures) {
    for (const bool header : {false, true}) {
        ProxyCredentialsRequest request;
        request.host = TJUXStringA("proxy.example");
        Scripted<CProxyConfigDialog> popup(&request, header);
        popup.script = [header](Scripted<CProxyConfigDialog>& self) {
            self.RequestRedraw(JUX::kRedrawRebuild);
            self.Refresh();
            EXPECT_TRUE(test::SavePicture(self.m_hWnd, header ? "proxy_with_header.png" : "proxy.png"));
            self.EndDialog(0);
        };
        popup.RunModal(main_, SW_SHOW);
    }
}

}  // namespace
}  // namespace vesku::app
