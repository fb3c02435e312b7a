// The confirmation popups: removing a share's cloud copy, merging a folder that holds files, the account
// password of a high-security share, and the resume-syncing box that waits until the engine works again.
//
// Model
// - CRemoveCloudDialog and CHoldYourHorsesDialog end with 0 (go ahead) or -1 (anything else: cancel, Enter or
//   Escape without a focused button, WM_CLOSE). Their "don't ask again" box writes its registry value at
//   every click, whether the popup is then confirmed or not.
// - CHighSecurityDialog writes its outcome into the caller's request: accepting stores the field as UTF-8 in
//   a secure string (at most 498 characters) and accepted 1; a notice-only request, or cancelling, empties
//   the password with accepted 0; WM_CLOSE leaves the request as it was. Its modal result is always -1.
// - CResumeSyncingDialog: the first button resumes syncing (engine call 6011 when paused) and, unless the
//   engine is ready at once, waits with the spinner until an event (on the UI thread's managed queue)
//   finds it ready; then it ends with 0. A system pause keeps it waiting. Its event subscriptions end
//   before its window goes and in its destructor.
// - GUI thread only.
#pragma once

#include <cstdint>
#include <string>

#include "app/shell/app_messages.h"
#include "app/windows/controls/app_controls.h"
#include "app/windows/popups/message_dialog.h"
#include "app/windows/popups/sync_popup.h"
#include "engine/framework/engine_events.h"
#include "engine/state/share_info.h"

namespace vesku::app {

using Item = JUX::CAlignedWndDlgItem<JUX::CPlainWindow>;

// The two popups that ask before something happens, with a box that stops further questions.
class CAskAgainPopup : public ISyncPopup {
public:
    CAskAgainPopup() : ISyncPopup(0) {}
    ~CAskAgainPopup() override;
    bool ProcessWindowMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) override;
    void Close() override { EndIfLive(-1); }

    HWND ConfirmButton() const { return m_confirm.m_wnd.m_hWnd; }
    HWND CancelButton() const { return m_cancel.m_wnd.m_hWnd; }
    HWND CheckBox() const { return m_check.m_wnd.m_hWnd; }

protected:
    // Adds the popup's own lines under the title.
    virtual void BuildBody() = 0;
    // The registry value the box writes.
    virtual const char16_t* DontAskValue() const = 0;
    // A command from another control; true when handled.
    virtual bool OnOtherCommand(HWND /*control*/) { return false; }
    // Adds a centred static line with the look and margins.
    void AddLine(Item& item, const std::u16string& text, TextStyle style, int32_t left, int32_t top, int32_t right,
                 int32_t bottom);

    std::u16string m_titleText, m_confirmText, m_checkText;
    SIZE m_minimum{0, 0};

private:
    void Build(HWND window);

    Item m_title;
    JUX::CAlignedWndCont m_buttonRow{JUX::AWS_VISIBLE | JUX::AWS_ENABLED | JUX::AWS_HORIZONTAL};
    Item m_confirm, m_cancel, m_check;
};

class CRemoveCloudDialog : public CAskAgainPopup {
public:
    explicit CRemoveCloudDialog(const ShareInfo& share);
    HWND NameLine() const { return m_nameLine.m_wnd.m_hWnd; }

protected:
    void BuildBody() override;
    const char16_t* DontAskValue() const override { return u"DontWarnVeskuRemovalFromCloud"; }

private:
    ShareInfo m_share;
    JUX::CAlignedWndCont m_spacer{JUX::AWS_VISIBLE | JUX::AWS_ENABLED};
    Item m_nameLine, m_secondLine;
};

class CHoldYourHorsesDialog : public CAskAgainPopup {
public:
    CHoldYourHorsesDialog(std::u16string folder, bool shared);
    HWND LinkWindow() const { return m_link.GetHwnd(); }

protected:
    void BuildBody() override;
    const char16_t* DontAskValue() const override {
        return m_shared ? u"DontWarnEmptySharedFolder" : u"DontWarnEmptyFolder";
    }
    bool OnOtherCommand(HWND control) override;

private:
    std::u16string m_folder;
    bool m_shared;
    JUX::CAlignedWndCont m_row{JUX::AWS_VISIBLE | JUX::AWS_ENABLED | JUX::AWS_HORIZONTAL};
    Item m_before, m_after, m_merged;
    CLinkText m_link;
};

class CHighSecurityDialog : public ISyncPopup, public IVeskuEditEventHandler {
public:
    // The longest password taken from the field.
    static constexpr int kMaxPassword = 498;

    explicit CHighSecurityDialog(HighSecurityPasswordRequest* request);
    ~CHighSecurityDialog() override;
    bool ProcessWindowMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) override;
    void Close() override { EndIfLive(-1); }

    HWND AcceptButton() const { return m_accept.m_wnd.m_hWnd; }
    HWND CancelButton() const { return m_cancel.m_wnd.m_hWnd; }
    HWND PasswordField() const { return m_password.GetHwnd(); }
    HWND ErrorLine() const { return m_error.m_wnd.m_hWnd; }
    HWND TextLine() const { return m_text.m_wnd.m_hWnd; }

    // IVeskuEditEventHandler
    void OnEditFocusLost(HWND) override {}
    void OnEditFocusGained(HWND) override {}
    void OnEditTextChanged(HWND) override {}
    void OnEditReturn(HWND edit) override;
    // The field keeps Escape from the popup while it has the focus: it cancels as it does elsewhere.
    void OnEditEscape(HWND) override { OnEscapeKey(); }
    void OnEditTextLimit(HWND) override {}

private:
    void Build(HWND window);
    void Accept();
    void Cancel();

    HighSecurityPasswordRequest* m_request;
    JUX::CAlignedWndCont m_head{JUX::AWS_VISIBLE | JUX::AWS_ENABLED | JUX::AWS_HORIZONTAL};
    Item m_icon, m_title, m_separator, m_text, m_error;
    CVeskuEdit m_password;
    JUX::CAlignedWndCont m_buttonRow{JUX::AWS_VISIBLE | JUX::AWS_ENABLED | JUX::AWS_HORIZONTAL};
    Item m_accept, m_cancel;
};

class CResumeSyncingDialog : public CSUIMessageDialog {
public:
    CResumeSyncingDialog() = default;
    ~CResumeSyncingDialog() override;
    bool ProcessWindowMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) override;

    bool Subscribed() const { return m_resumedId != -1 || m_connectedId != -1; }

protected:
    bool PreviewCommand(HWND control) override;

private:
    void OnSyncResumed(const SyncResumedEvent& event);
    void OnGatewayConnected(const GatewayConnectedEvent& event);
    // Ends the box with 0 when the engine is ready; false when it is not.
    bool TryFinish();
    void Unsubscribe();

    int32_t m_resumedId = -1;
    int32_t m_connectedId = -1;
    bool m_gatewayConnected = false;
    bool m_resumed = false;
};

}  // namespace vesku::app
