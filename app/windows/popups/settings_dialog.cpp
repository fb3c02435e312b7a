/*
 * Shows and edits one settings record on three tab pages: general, proxy and about. On
 * WM_INITDIALOG the dialog builds its controls, loads the record into them and selects a page, in
 * that order, because each stage uses what the one before made. The controls on a page report to
 * the page window, which passes their notifications up, so a single handler serves the clicks and
 * tells controls apart by window handle. OK reads the controls back into the record and ends with
 * 0, while cancel and the close button end without reading. Changes to an item's visible or
 * enabled style are followed by a layout pass.
 */
#include "app/windows/popups/settings_dialog.h"

#include <string_view>

#include "platform/gui/controls/standard_controls.h"
#include "platform/gui/window/window.h"
#include "platform/shell/shell_execute.h"
#include "runtime/text/messages.h"
#include "ui/toolkit/controls/control_messages.h"
#include "ui/toolkit/dialogs/skin_frame_state.h"
#include "ui/toolkit/dialogs/toolkit_messages.h"
#include "ui/toolkit/skin/skin_data.h"

namespace vesku::app {
namespace {

// These numbers look up texts in the message catalogue through JUXLoadMessage and must match its
// entries.
constexpr uint32_t kTextOk = 209;
constexpr uint32_t kTextCancel = 49;
constexpr uint32_t kTextVersion = 56;
constexpr uint32_t kTextNotice = 143;
constexpr uint32_t kTextMaker = 186;
constexpr uint32_t kTextPatents = 42;
constexpr uint32_t kTextTerms = 214;
// The highest port, 65535, has five digits. This limits the length of the text, not its value.
constexpr int kPortChars = 5;
// The position is the page index: Build fills page 0 as general, 1 as proxy and 2 as about, so
// reordering these texts alone would mislabel the pages.
constexpr const char16_t* kTabTexts[3] = {u"general", u"proxy", u"about"};
// The position is the value stored in the record's notification field, so the order is part of the
// meaning of saved settings.
constexpr const char16_t* kNotificationTexts[3] = {u"show all", u"only from shared", u"none"};
// The position is the proxy mode in the record; position 0 is also what ApplyNeedsPassword tests
// as "no proxy".
constexpr const char16_t* kProxyTexts[3] = {u"no proxy", u"auto-detect", u"manual"};
// The check box's arrow word: no arrow, the box image at the left and top of the content.
constexpr LPARAM kCheckBoxArrowWord = 0x45000F;
constexpr UINT kMsgSetArrowWord = 1219;

std::u16string Plain(const TJUXStringW& text) { return std::u16string(text.CStr(), text.GetLength()); }
std::u16string Text(uint32_t number) { return Plain(JUXLoadMessage(number)); }

// Clears the bit and sets it again only when wanted. This changes the layout item's style, so the
// caller runs Relayout once all items are set.
void SetVisible(JUX::CAlignedWnd& item, bool visible) {
    item.ModifyStyle(JUX::AWS_VISIBLE, visible ? JUX::AWS_VISIBLE : 0);
}
void SetEnabled(JUX::CAlignedWnd& item, bool enabled) {
    item.ModifyStyle(JUX::AWS_ENABLED, enabled ? JUX::AWS_ENABLED : 0);
}

void OpenAddress(const TJUXStringW& address) {
    ShellExecuteW(nullptr, u"open", address.CStr(), nullptr, nullptr, SW_SHOWNORMAL);
}

}  // namespace

// A control sends WM_COMMAND and WM_NOTIFY to its parent, which for page controls is the page and
// not the dialog. Passing them on with wParam and lParam unchanged keeps the control's handle
// intact, and the dialog's answer is returned as the page's own. Returning false leaves other
// messages to normal handling.
bool CSettingPage::ProcessSubclassMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) {
    if (message != WM_COMMAND && message != WM_NOTIFY) return false;
    result = SendMessageW(GetParent(window), message, wParam, lParam);
    return true;
}

CSettingsDialog::CSettingsDialog(const SettingsRecord& record, bool header)
    : ISyncPopup(0), m_record(record), m_header(header) {}

// DestroyWindow sends WM_DESTROY before it returns, so it is called here while m_tooltips and the
// other members still exist for the handler. The close handler is removed first so that nobody is
// called back about a dialog being destroyed, and the delete flag is cleared so that the window's
// end does not delete the object a second time.
CSettingsDialog::~CSettingsDialog() {
    if (IsLive()) {
        SetCloseHandler(nullptr);
        SetDeleteFlag(false);
        DestroyWindow(m_hWnd);
    }
}

// The indeterminate state of a three-state box counts as not checked, as only BST_CHECKED compares
// equal.
bool CSettingsDialog::Checked(HWND button) { return SendMessageW(button, BM_GETCHECK, 0, 0) == BST_CHECKED; }

void CSettingsDialog::SetChecked(HWND button, bool checked) {
    SendMessageW(button, BM_SETCHECK, checked ? BST_CHECKED : BST_UNCHECKED, 0);
}

// Messages take one of three ways. Commands from known controls are finished here; other messages
// are first offered to HandleCloseAndNotify; whatever remains goes to the base class. WM_DESTROY
// is cleaned up after here and still reaches the base class.
bool CSettingsDialog::ProcessWindowMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) {
    switch (message) {
        case WM_DESTROY:
            // The tooltip goes with the dialog; its fade-out ends on its own.
            m_tooltips.CloseAll();
            m_accountTip = nullptr;
            break;
        case WM_COMMAND: {
            const HWND from = reinterpret_cast<HWND>(lParam);
            // A null lParam means a menu or accelerator command and not a control, so it is left
            // to the base class, as are notifications other than clicks. Past this line from is
            // not null, so a control that was not created, such as the close button without a
            // header, cannot match by accident.
            if (from == nullptr || HIWORD(wParam) != BN_CLICKED) break;
            if (from == m_ok.m_wnd.m_hWnd) {
                // The controls must be read while their windows still exist, so this comes before
                // ending the dialog.
                ReadControls();
                EndIfLive(0);
            } else if (from == m_cancel.m_wnd.m_hWnd || from == m_closeButton.m_wnd.m_hWnd) {
                Close();
            } else if (from == m_needsPassword.m_wnd.m_hWnd) {
                // The new state is taken from the box itself; only the fields that depend on it
                // need changing.
                ApplyNeedsPassword(Checked(from));
            } else if (from == m_terms.m_wnd.m_hWnd) {
                OpenAddress(GetProductPageUrl(u"/legal"));
            } else if (from == m_site.m_wnd.m_hWnd) {
                OpenAddress(GetProductSiteUrl());
            } else if (from == m_maker.m_wnd.m_hWnd) {
                OpenAddress(GetMakerSiteUrl());
            } else {
                bool known = false;
                // One pass covers the tabs and both radio groups, since each has three members and
                // the index is also the page, proxy mode or notification value.
                for (int i = 0; i < 3; ++i) {
                    if (from == m_tabs[i].m_wnd.m_hWnd) {
                        SelectPage(i);
                        known = true;
                    } else if (from == m_proxyRadio[i].m_wnd.m_hWnd) {
                        ApplyProxyMode(i);
                        known = true;
                    } else if (from == m_notification[i].m_wnd.m_hWnd) {
                        // The notification radios are made exclusive by hand: the clicked one is
                        // set and the other two are cleared.
                        for (int j = 0; j < 3; ++j) SetChecked(m_notification[j].m_wnd.m_hWnd, j == i);
                        known = true;
                    }
                }
                if (!known) break;
            }
            result = 0;
            return true;
        }
        default:
            if (HandleCloseAndNotify(message, result)) return true;
            break;
    }
    // The base class sees WM_INITDIALOG first, so its own setup is done before the controls are
    // added below.
    const bool handled = ISyncPopup::ProcessWindowMessage(window, message, wParam, lParam, result);
    if (message == WM_INITDIALOG) {
        SetWindowTextW(window, u"settings");
        if (const auto* state =
                reinterpret_cast<const JUX::SkinFrameState*>(SendMessageW(window, JUX::kMsgGetFrameState, 0, 0))) {
            // The frame hands out a read-only state, so a copy is changed and sent back. Adding
            // the option with |= keeps the options already set.
            JUX::SkinFrameState changed = *state;
            changed.options |= JUX::kFrameClientIsCaption;
            SendMessageW(window, JUX::kMsgSetFrameState, 0, reinterpret_cast<LPARAM>(&changed));
        }
        SendMessageW(window, JUX::kMsgSetShape, 0, 0);
        if (const JUXGDI::CSkinData* skin = SkinOf(window)) {
            SendMessageW(window, JUX::kMsgSetBackground, 0, reinterpret_cast<LPARAM>(&skin->SyncMessage));
        }
        ShowWindow(window, SW_SHOW);
        Build();
        // Loading ends in a layout pass while no page has been hidden yet; SelectPage then shows
        // just one page and lays the dialog out again at its final placement.
        LoadRecord();
        SetPlacement(JUX::CAWPlacement{{349, 270}, {0, 0}, 1});
        SelectPage(m_selected);
        return false;
    }
    return handled;
}

// Stacks the rows from top to bottom: optional header, tabs, page area, then OK and cancel. Of
// these only the page area has a vertical weight, so it takes the spare height. A missing skin is
// tolerated: images are created from null and backgrounds are not set.
void CSettingsDialog::Build() {
    const JUXGDI::CSkinData* skin = SkinOf(m_hWnd);
    if (m_header) {
        AddChild(&m_headerRow);
        m_headerRow.SetMargins(33, 25, 33, 0);
        m_headerRow.m_hWeight = 1;
        m_headerRow.AddChild(&m_logo);
        m_logo.SetMargins(14, 0, 0, 0);
        m_logo.m_hWeight = 1;
        m_logo.ModifyStyle(0x0F000000, JUX::AWS_HALIGN_CENTER);
        Place(m_logo, CreateSkinnedImage(m_logo, skin != nullptr ? skin->SyncVeskuLogoImage.get() : nullptr, 0));
        m_headerRow.AddChild(&m_closeButton);
        m_closeButton.ModifyStyle(0xF0000000, JUX::AWS_VALIGN_TOP);
        Place(m_closeButton, CreateSkinnedImageButton(m_closeButton, true));
        if (skin != nullptr && m_closeButton.m_wnd.m_hWnd != nullptr) {
            SendMessageW(m_closeButton.m_wnd.m_hWnd, JUX::kMsgSetImageList, 0,
                         reinterpret_cast<LPARAM>(skin->SyncButtonImgList.get()));
        }
    }
    AddChild(&m_tabRow);
    // The tab row is the topmost row when there is no header, and then takes the 25 the header row
    // would have had above it; below a header 15 is enough.
    m_tabRow.SetMargins(33, m_header ? 15 : 25, 33, 0);
    m_tabRow.m_hWeight = 1;
    AddChild(&m_pageArea);
    m_pageArea.SetMargins(33, 0, 33, 0);
    m_pageArea.m_hWeight = 1;
    m_pageArea.m_vWeight = 1;
    for (int i = 0; i < 3; ++i) {
        m_tabRow.AddChild(&m_tabs[i]);
        Place(m_tabs[i], CreateSkinnedPushButton(m_tabs[i], kTabTexts[i], 2000 + i));
        CSettingPage& page = m_pages[i];
        m_pageArea.AddChild(&page);
        page.m_hWeight = 1;
        page.m_vWeight = 1;
        // Created with no size, because the layout pass places it. WS_CLIPCHILDREN keeps the page
        // from painting over its controls.
        const HWND pageWindow =
            CreateWindowExW(WS_EX_CLIENTEDGE, u"JUX_VESKU_Dialog", u"", WS_CHILD | WS_VISIBLE | WS_CLIPCHILDREN, 0, 0,
                            0, 0, m_hWnd, nullptr, nullptr, nullptr);
        // A page without a window gets no controls, but the loop goes on, so the other tabs and
        // pages are still built.
        if (pageWindow == nullptr) continue;
        // The page has to own its window before its controls are built, since their notifications
        // reach the dialog only through the subclassed page.
        page.SubclassWindow(pageWindow);
        if (skin != nullptr) {
            SendMessageW(pageWindow, JUX::kMsgSetBackground, 0, reinterpret_cast<LPARAM>(&skin->SyncSettingsPage));
        }
        if (i == 0) BuildGeneral(page);
        if (i == 1) BuildProxy(page);
        if (i == 2) BuildAbout(page);
    }
    AddChild(&m_buttonRow);
    m_buttonRow.SetMargins(0, 20, 0, 40);
    m_buttonRow.AddChild(&m_ok);
    m_ok.SetMargins(0, 0, 10, 0);
    Place(m_ok, CreateSkinnedPushButton(m_ok, Text(kTextOk), kOkId));
    m_buttonRow.AddChild(&m_cancel);
    Place(m_cancel, CreateSkinnedPushButton(m_cancel, Text(kTextCancel), kCancelId));
    ApplySkinButtonStyle(m_ok.m_wnd.m_hWnd, ButtonStyle::kNormal);
    ApplySkinButtonStyle(m_cancel.m_wnd.m_hWnd, ButtonStyle::kNormal);
}

// Adds the controls in layout order: account, notifications, autostart. The account caption's
// margins are set later than the others because they depend on the measured width of the
// notifications caption.
void CSettingsDialog::BuildGeneral(CSettingPage& page) {
    auto content = [](HWND w) { ApplySkinTextStyle(w, TextStyle::kPageContent); };
    page.AddChild(&m_accountCaption);
    Place(m_accountCaption, CreateSkinnedStatic(m_accountCaption, u"account:", StaticAlign::kNoWrap));
    content(m_accountCaption.m_wnd.m_hWnd);
    page.AddChild(&m_account);
    m_account.SetMargins(10, 5, 0, 0);
    m_account.m_hWeight = 1;
    // Created empty; LoadRecord puts in the account text, possibly shortened. This is the label
    // that OnLabelEnter watches to offer the full name.
    m_account.Create(u"", false);
    content(m_account.m_hWnd);
    page.AddChild(&m_separator1);
    m_separator1.SetMargins(0, 20, 0, 20);
    Place(m_separator1, CreateSkinnedSeparator(m_separator1));
    page.AddChild(&m_notificationCaption);
    m_notificationCaption.SetMargins(10, 0, 7, 0);
    m_notificationCaption.m_vWeight = 1;
    Place(m_notificationCaption, CreateSkinnedStatic(m_notificationCaption, u"notifications:", StaticAlign::kNoWrap));
    content(m_notificationCaption.m_wnd.m_hWnd);
    // Both captions take the same width when "notifications:" is the wider.
    SIZE account{}, notifications{};
    m_accountCaption.GetContentSize(account);
    m_notificationCaption.GetContentSize(notifications);
    // The right margin makes up the difference in width. With captions 50 and 80 wide it is 7 + 80
    // - 50 = 37, so the first column ends at 50 + 37 = 87, the same as 80 + 7 for the other
    // caption. If the account caption is at least as wide, it simply gets 5.
    m_accountCaption.SetMargins(10, 0, notifications.cx > account.cx ? 7 + notifications.cx - account.cx : 5, 0);
    for (int i = 0; i < 3; ++i) {
        page.AddChild(&m_notification[i]);
        m_notification[i].SetMargins(10, 5, 0, 0);
        Place(m_notification[i], CreateSkinnedRadioButton(m_notification[i], kNotificationTexts[i]));
        ApplySkinRadioButtonStyle(m_notification[i].m_wnd.m_hWnd);
    }
    page.AddChild(&m_separator2);
    m_separator2.SetMargins(0, 20, 0, 20);
    Place(m_separator2, CreateSkinnedSeparator(m_separator2));
    page.AddChild(&m_autostart);
    m_autostart.SetMargins(10, 0, 0, 20);
    Place(m_autostart,
          CreateSkinnedCheckBox(m_autostart, u"start Vesku automatically when\r\nyou start your computer", false));
    ApplySkinCheckBoxStyle(m_autostart.m_wnd.m_hWnd);
    // The control takes its arrow word from wParam.
    SendMessageW(m_autostart.m_wnd.m_hWnd, kMsgSetArrowWord, static_cast<WPARAM>(kCheckBoxArrowWord), 0);
    // Each line whole: as wide as the longer line, two lines high.
    JUX::TextSizeHints autostartHints{
        static_cast<int32_t>(std::u16string_view(u"start Vesku automatically when").size()), 0, 2, 2, 0};
    // The width hint comes to 30 characters, counted from the first line of the caption; the
    // second has 23. That line is written out twice in this method, so a change to the caption
    // must be made in both places or the hint no longer fits.
    SendMessageW(m_autostart.m_wnd.m_hWnd, JUX::kMsgTextSizeHints, 0, reinterpret_cast<LPARAM>(&autostartHints));
    page.AddChild(&m_generalFiller);
    m_generalFiller.m_vWeight = 1;
}

void CSettingsDialog::BuildProxy(CSettingPage& page) {
    page.AddChild(&m_proxyRadioRow);
    m_proxyRadioRow.SetMargins(0, 2, 0, 0);
    for (int i = 0; i < 3; ++i) {
        m_proxyRadioRow.AddChild(&m_proxyRadio[i]);
        m_proxyRadio[i].SetMargins(i == 0 ? 0 : 10, 0, 0, 0);
        Place(m_proxyRadio[i], CreateSkinnedRadioButton(m_proxyRadio[i], kProxyTexts[i]));
        ApplySkinRadioButtonStyle(m_proxyRadio[i].m_wnd.m_hWnd);
    }
    page.AddChild(&m_serverRow);
    m_serverRow.SetMargins(0, 17, 4, 0);
    m_serverRow.m_hWeight = 1;
    m_serverRow.AddChild(&m_server);
    m_server.SetMargins(0, 0, 10, 0);
    // Weights of 10 and 3 share the row's spare width in that ratio: of 130 units the server field
    // gets 100 and the port 30.
    m_server.m_hWeight = 10;
    m_server.Create(u"server");
    m_serverRow.AddChild(&m_port);
    m_port.m_hWeight = 3;
    m_port.Create(u"port");
    // Restricts typing to digits. LoadRecord turns this off briefly to put its own text in and
    // then on again, so the two places belong together.
    m_port.SetDigitsOnly(true);
    m_port.SetTextLimit(kPortChars);
    page.AddChild(&m_needsPassword);
    m_needsPassword.SetMargins(0, 17, 0, 19);
    const std::u16string needsPasswordText = u"proxy server requires a password";
    Place(m_needsPassword, CreateSkinnedCheckBox(m_needsPassword, needsPasswordText, false));
    ApplySkinCheckBoxStyle(m_needsPassword.m_wnd.m_hWnd);
    // The whole caption on one line.
    JUX::TextSizeHints needsPasswordHints{static_cast<int32_t>(needsPasswordText.size()), 0, 1, 1, 0};
    SendMessageW(m_needsPassword.m_wnd.m_hWnd, JUX::kMsgTextSizeHints, 0,
                 reinterpret_cast<LPARAM>(&needsPasswordHints));
    page.AddChild(&m_user);
    m_user.SetMargins(0, 0, 4, 10);
    m_user.m_hWeight = 1;
    m_user.Create(u"username");
    page.AddChild(&m_password);
    m_password.SetMargins(0, 0, 4, 0);
    m_password.m_hWeight = 1;
    m_password.Create(u"password", true);
    // The page fills the area under the tabs, its controls at the top, as the general page does.
    page.AddChild(&m_proxyFiller);
    m_proxyFiller.m_vWeight = 1;
}

void CSettingsDialog::BuildAbout(CSettingPage& page) {
    const JUXGDI::CSkinData* skin = SkinOf(m_hWnd);
    auto centred = [](JUX::CAlignedWnd& item) { item.ModifyStyle(0x0F000000, JUX::AWS_HALIGN_CENTER); };
    page.AddChild(&m_aboutLogo);
    m_aboutLogo.SetMargins(0, 35, 0, 15);
    m_aboutLogo.m_vWeight = 1;
    // The mask clears both alignment groups at once: 0x0F000000 is the horizontal part used
    // elsewhere and 0xF0000000 the vertical one. Clearing first matters, because adding new
    // alignment bits to old ones would mix two settings.
    m_aboutLogo.ModifyStyle(0xFF000000, JUX::AWS_HALIGN_CENTER | JUX::AWS_VALIGN_BOTTOM);
    Place(m_aboutLogo, CreateSkinnedImage(m_aboutLogo, skin != nullptr ? skin->SyncSettingsLogo.get() : nullptr, 0));
    TJUXStringW version = JUXLoadMessage(kTextVersion);
    const char16_t* parts[4][2] = {{u"{0}", u"1"}, {u"{1}", u"0"}, {u"{2}", u"0"}, {u"{3}", u"10964"}};
    // Each placeholder is three characters long, hence the 3, and is replaced by its text: a
    // message with "{0}.{1}" would show "1.0". A placeholder with a two-digit number would not fit
    // this length.
    for (auto& part : parts) version.ReplaceText(part[0], 3, part[1], -1);
    page.AddChild(&m_version);
    centred(m_version);
    Place(m_version, CreateSkinnedStatic(m_version, Plain(version), StaticAlign::kNoWrap));
    page.AddChild(&m_noticeRow);
    m_noticeRow.SetMargins(0, 2, 0, 0);
    centred(m_noticeRow);
    m_noticeRow.AddChild(&m_notice);
    m_notice.SetMargins(0, 0, 4, 0);
    Place(m_notice, CreateSkinnedStatic(m_notice, Text(kTextNotice), StaticAlign::kNoWrap));
    m_noticeRow.AddChild(&m_maker);
    // The maker, terms and site texts are label buttons and not statics, so that a click arrives
    // as a command and opens the matching address.
    Place(m_maker, CreateLabelButton(m_maker, Text(kTextMaker), false));
    page.AddChild(&m_patents);
    m_patents.SetMargins(0, 2, 0, 70);
    centred(m_patents);
    Place(m_patents, CreateSkinnedStatic(m_patents, Text(kTextPatents), StaticAlign::kNoWrap));
    page.AddChild(&m_linkRow);
    m_linkRow.SetMargins(0, 10, 0, 4);
    m_linkRow.m_hWeight = 1;
    m_linkRow.AddChild(&m_terms);
    Place(m_terms, CreateLabelButton(m_terms, Text(kTextTerms), false));
    m_linkRow.AddChild(&m_linkFiller);
    // The empty filler takes the spare width between the two links, which puts the terms at the
    // left end and the site at the right.
    m_linkFiller.m_hWeight = 1;
    m_linkRow.AddChild(&m_site);
    m_site.SetMargins(0, 0, 10, 0);
    // The caption and the click handler both call GetProductSiteUrl, so the address shown is the
    // one opened.
    Place(m_site, CreateLabelButton(m_site, Plain(GetProductSiteUrl()), false));
    for (HWND w : {m_version.m_wnd.m_hWnd, m_notice.m_wnd.m_hWnd, m_patents.m_wnd.m_hWnd}) {
        ApplySkinTextStyle(w, TextStyle::kPageSmallText);
    }
    for (HWND link : {m_maker.m_wnd.m_hWnd, m_terms.m_wnd.m_hWnd, m_site.m_wnd.m_hWnd}) {
        ApplySkinLinkStyle(link, LinkStyle::kSmall);
    }
}

// Fills the controls Build has made, so it cannot run earlier. The password box is set before the
// proxy mode, because ApplyProxyMode reads that box to decide which fields are enabled.
void CSettingsDialog::LoadRecord() {
    // Also notes whether the name was shortened, and OnLabelEnter offers the tooltip only in that
    // case.
    const TJUXStringW account = AccountDisplayText(m_record.account, &m_accountShortened);
    SetWindowTextW(m_account.m_hWnd, account.CStr());
    // A stored value outside 0 to 2 matches no button and leaves all three cleared.
    for (int i = 0; i < 3; ++i) SetChecked(m_notification[i].m_wnd.m_hWnd, m_record.notification == i);
    SetChecked(m_autostart.m_wnd.m_hWnd, m_record.autostart);
    m_server.SetText(Plain(m_record.proxyServer));
    TJUXStringW port;
    // A port of 0 stands for none and shows as an empty field; 8080 shows as "8080".
    if (m_record.proxyPort != 0) port.Format(u"%d", m_record.proxyPort);
    m_port.SetDigitsOnly(false);
    m_port.SetText(Plain(port));
    m_port.SetDigitsOnly(true);
    m_user.SetText(Plain(m_record.userName));
    m_password.SetText(std::u16string(m_record.password.CStr(), m_record.password.GetLength()));
    SetChecked(m_needsPassword.m_wnd.m_hWnd, m_record.needsPassword);
    ApplyProxyMode(m_record.proxyMode);
}

// Used for loading as well as for clicks, so it sets the radios itself instead of relying on the
// click. A mode outside 0 to 2 changes nothing, leaving the radios and fields as they were.
void CSettingsDialog::ApplyProxyMode(int32_t mode) {
    if (mode < 0 || mode > 2) return;
    for (int i = 0; i < 3; ++i) SetChecked(m_proxyRadio[i].m_wnd.m_hWnd, i == mode);
    const ProxyFieldsEnabled enabled = ProxyEnabling(mode, Checked(m_needsPassword.m_wnd.m_hWnd));
    // The check box is enabled through its layout style, which is why the method ends with
    // Relayout, while the edits are switched by their own call.
    SetEnabled(m_needsPassword, enabled.passwordBox);
    m_server.SetEditEnabled(enabled.server);
    m_port.SetEditEnabled(enabled.port);
    m_user.SetEditEnabled(enabled.user);
    m_password.SetEditEnabled(enabled.password);
    Relayout();
}

// Touches only the two fields that depend on the box. They are enabled when a password is needed
// and the "no proxy" radio is off: ticking the box under "manual" opens both, under "no proxy"
// neither. No item style changes, so no layout pass is needed.
void CSettingsDialog::ApplyNeedsPassword(bool needs) {
    SetChecked(m_needsPassword.m_wnd.m_hWnd, needs);
    const bool noProxy = Checked(m_proxyRadio[0].m_wnd.m_hWnd);
    m_user.SetEditEnabled(needs && !noProxy);
    m_password.SetEditEnabled(needs && !noProxy);
}

// Collects the raw state of the controls, and ReadSettingsControls turns it into record values. It
// is called only from the OK button, so until then the record keeps what was loaded.
void CSettingsDialog::ReadControls() {
    SettingsControlValues values;
    values.autostart = Checked(m_autostart.m_wnd.m_hWnd);
    values.needsPassword = Checked(m_needsPassword.m_wnd.m_hWnd);
    const std::u16string server = m_server.GetText();
    const std::u16string port = m_port.GetText();
    const std::u16string user = m_user.GetText();
    std::u16string password = m_password.GetText();
    values.server = TJUXStringW(server.c_str(), static_cast<int64_t>(server.size()));
    values.portText = TJUXStringW(port.c_str(), static_cast<int64_t>(port.size()));
    values.user = TJUXStringW(user.c_str(), static_cast<int64_t>(user.size()));
    values.password = TJUXSecureStringW(password.c_str(), static_cast<int64_t>(password.size()));
    // The plain copy is overwritten so that the password does not linger in this buffer. It must
    // come after the secure string has been made from it, or zeros would be stored.
    std::fill(password.begin(), password.end(), u'\0');
    for (int i = 0; i < 3; ++i) {
        values.notificationRadio[i] = Checked(m_notification[i].m_wnd.m_hWnd);
        values.proxyRadio[i] = Checked(m_proxyRadio[i].m_wnd.m_hWnd);
    }
    ReadSettingsControls(values, &m_record);
}

// The check for a missing tab window also makes a call before Build harmless. Pages are switched
// by style only, so text typed on a hidden page is kept and is still read on OK. One layout pass
// at the end covers all three changes.
void CSettingsDialog::SelectPage(int32_t index) {
    if (index < 0 || index >= 3 || m_tabs[index].m_wnd.m_hWnd == nullptr) return;
    m_selected = index;
    for (int i = 0; i < 3; ++i) {
        ApplySkinButtonStyle(m_tabs[i].m_wnd.m_hWnd, i == index ? ButtonStyle::kSelectedTab : ButtonStyle::kTab);
        SetVisible(m_pages[i], i == index);
    }
    Relayout();
}

// Compares the stored pointer with the manager's set and never dereferences it, because the
// tooltip may already have deleted itself. Callers get null for one that has gone.
CTooltip* CSettingsDialog::AccountTooltip() const {
    // A tooltip whose window ended on its own has left the manager's set (and deleted itself).
    return m_accountTip != nullptr && m_tooltips.Tooltips().contains(m_accountTip) ? m_accountTip : nullptr;
}

void CSettingsDialog::OnLabelEnter(HWND label) {
    // Does nothing for another label, for a name already shown in full, or while the tooltip is
    // still up, so repeated enter events do not stack tooltips.
    if (label != m_account.m_hWnd || !m_accountShortened || AccountTooltip() != nullptr) return;
    RECT r{};
    GetWindowRect(label, &r);
    auto* tip = new CTooltip(&m_tooltips, 0, u"", Plain(m_record.account));
    // Anchored at the middle of the label's top edge in screen coordinates: a label from 100 to
    // 180 gives x = 140.
    tip->SetAnchor(POINT{(r.left + r.right) / 2, r.top});
    if (!tip->Open(m_hWnd)) {
        // A tooltip that did not open has no window whose end would delete it, so it is deleted
        // here and the member is left as it was.
        delete tip;
        return;
    }
    m_accountTip = tip;
}

// Clearing the pointer at once lets the next enter open a new tooltip while the old one is still
// fading out.
void CSettingsDialog::OnLabelLeave(HWND label) {
    if (label != m_account.m_hWnd) return;
    // The only tooltip the dialog opens: given up, it fades out and deletes itself.
    m_tooltips.CloseAll();
    m_accountTip = nullptr;
}

// The one way this class asks for a new layout, so the page switch and the proxy mode change size
// the dialog by the same rule.
void CSettingsDialog::Relayout() { LayoutPass(JUX::kLayoutSizeFromLimits); }

}  // namespace vesku::app
