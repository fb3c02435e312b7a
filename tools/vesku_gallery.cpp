// vesku-gallery [--out DIR] [--grab FILE]: every skinned control in every state, in layered skinned
// dialogs, started as the application starts the toolkit (window classes, message hooks, theme
// binding, the embedded skin, the skin's animation interval).
//
// - --out DIR: headless; writes one PNG per section and the composed desktop into DIR, then ends.
// - --grab FILE: on the X server of DISPLAY; once the first refresh is shown, writes the server's
//   root window to FILE (PNG) and, beside it, FILE.windows: five lines per gallery window,
//   "x y rgb name", its centre and four points around it (screen) with the colour our own composition
//   has there; then ends.
// - neither: interactive on DISPLAY (headless without one); ends when every gallery window is closed.
#include <X11/Xlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/gui/controls/standard_controls.h"
#include "platform/gui/gdi/window_paint.h"
#include "platform/gui/gui_platform.h"
#include "platform/gui/window/input.h"
#include "platform/gui/x11/x11_display.h"
#include "platform/process/resource.h"
#include "tools/x11_driver.h"
#include "ui/toolkit/controls/button.h"
#include "ui/toolkit/controls/edit.h"
#include "ui/toolkit/controls/group_list.h"
#include "ui/toolkit/controls/message_hooks.h"
#include "ui/toolkit/controls/theme_api.h"
#include "ui/toolkit/controls/wnd_class.h"
#include "ui/toolkit/dialogs/fading_popup.h"
#include "ui/toolkit/dialogs/ppa_dialog.h"
#include "ui/toolkit/dialogs/toolkit_messages.h"
#include "ui/toolkit/skin/skin_data.h"
#include "ui/toolkit/timer/ui_timer.h"

using namespace JUX;
namespace gui = vesku::platform::gui;

namespace {

// A layered skinned dialog of the gallery; closing it destroys it.
class SectionDialog : public CJuxDialogImpl<SectionDialog>, public CPPADialogBase {
public:
    SectionDialog() { SetAlphaBase(static_cast<CPPADialogBase*>(this)); }
    ~SectionDialog() override {
        if (m_hWnd != nullptr && IsWindow(m_hWnd)) DestroyWindow(m_hWnd);
    }
    bool ProcessWindowMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) override {
        if (message == WM_CLOSE) {
            DestroyWindow(window);
            result = 0;
            return true;
        }
        if (message == WM_NOTIFY && lParam != 0 && reinterpret_cast<const NMHDR*>(lParam)->code == kGlnEditCommitted) {
            KeepEdit(*reinterpret_cast<const GroupListEditInfo*>(lParam));
            result = 0;
            return true;
        }
        return CJuxDialogImpl<SectionDialog>::ProcessWindowMessage(window, message, wParam, lParam, result);
    }

private:
    // A committed in-place edit becomes the cell's text, as the application's lists keep them.
    static void KeepEdit(const GroupListEditInfo& info) {
        HWND list = info.hdr.hwndFrom;
        const WPARAM id = static_cast<WPARAM>(info.row) * 256 + static_cast<WPARAM>(info.cell);
        const auto* cell = reinterpret_cast<const GroupListItemInfo*>(SendMessageW(list, kGlGetCell, id, 0));
        if (cell == nullptr) return;
        GroupListItemInfo kept = *cell;
        kept.text = info.text;
        SendMessageW(list, kGlSetCell, id, reinterpret_cast<LPARAM>(&kept));
        SendMessageW(list, kGlLayout, 0, 0);
    }
};

struct SkinListener : JUXGDI::ISkin_Events {
    void OnSkinChanged() override {}
};

SkinStateDrawInfo Band(uint32_t color, uint32_t textColor) {
    SkinStateDrawInfo info;
    for (auto& slot : info.slots) {
        slot = JUXGDI::MakeSkinShared<JUXGDI::SkinDrawInfo>();
        slot->bk.kind = color != 0 ? JUXGDI::SKIN_BK_SOLID : JUXGDI::SKIN_BK_TRANSPARENT;
        slot->bk.solidColor = color;
        slot->textColor = textColor;
    }
    return info;
}

// A caption item: a clickable one (kind 1) when it has a command, else an inert one (kind 0), which
// leaves its part of the caption to move the window by.
CaptionItem TextItem(uint32_t id, const char16_t* text, int32_t weight, UINT command = 0) {
    CaptionItem item;
    item.background = Band(0, 0xFF2B3440);
    item.id = id;
    item.flags = (command != 0 ? 1u : 0u) | kCaptionVCenter;
    item.text = text;
    item.weight = weight;
    item.margins = RECT{6, 0, 6, 0};
    item.command = command;
    return item;
}

struct Section {
    std::string name;
    std::unique_ptr<SectionDialog> dialog;
};

// Hovering the pointer over the window is enough for the wheel to reach it (the toolkit's hook sends
// the wheel to the window under the pointer that asked for it), as the application's lists and
// scrolling windows ask.
void WheelFollowsPointer(HWND window) { SendMessageW(window, kMsgSetSkinFlag, 1, 0); }

class Gallery {
public:
    bool Build(bool interactive);
    const std::vector<Section>& Sections() const { return sections_; }
    bool AnyOpen() const {
        for (const Section& s : sections_) {
            if (s.dialog->m_hWnd != nullptr && IsWindow(s.dialog->m_hWnd)) return true;
        }
        return false;
    }

private:
    HWND Open(const std::string& name, const char16_t* title, RECT rect, DWORD extraStyle = 0, int variant = 0);
    static HWND Control(HWND parent, LPCWSTR className, const char16_t* text, DWORD style, RECT r) {
        return CreateWindowExW(0, className, text, WS_CHILD | WS_VISIBLE | style, r.left, r.top, r.right - r.left,
                               r.bottom - r.top, parent, nullptr, nullptr, nullptr);
    }
    void Buttons(HWND d, int32_t x);
    void Edits(HWND d, int32_t x);
    void Statics(HWND d);
    void Progress(HWND d, int32_t x);
    void ScrollBars(HWND d);
    void GroupList(HWND d, RECT rect, bool rowSelection, int rows);

    std::vector<Section> sections_;
    std::unique_ptr<IPopupWithAlphaEffect> popup_;
    JUXGDI::SkinPtr<JUXGDI::CSkinImage> picture_;
};

HWND Gallery::Open(const std::string& name, const char16_t* title, RECT rect, DWORD extraStyle, int variant) {
    auto dialog = std::make_unique<SectionDialog>();
    if (dialog->Create(nullptr, nullptr, &rect, WS_POPUP | WS_CAPTION | WS_SYSMENU | extraStyle, SW_HIDE) != S_OK) {
        return nullptr;
    }
    HWND window = dialog->m_hWnd;
    if (variant != 0) {
        SendMessageW(window, kMsgSetSkinVariant, static_cast<WPARAM>(variant), 0);
        SendMessageW(window, kMsgReloadSkin, 0, 0);
        SendMessageW(window, kMsgLoadSkinItems, 0, 0);
    }
    SetWindowTextW(window, title);
    const std::vector<CaptionItem> items = {TextItem(kCaptionTitle, title, 1),
                                            TextItem(kCaptionClose, u"\u00D7", 0, WM_CLOSE)};
    CaptionDefinition definition;
    definition.drawInfo = Band(0xFFE4E8EE, 0xFF2B3440);
    for (const CaptionItem& item : items) definition.items.push_back(&item);
    SendMessageW(window, kMsgSetCaptionItems, 0, reinterpret_cast<LPARAM>(&definition));
    sections_.push_back({name, std::move(dialog)});
    return window;
}

void Gallery::Buttons(HWND d, int32_t x) {
    Control(d, u"JUX_VESKU_Button", u"Push", BS_PUSHBUTTON | WS_TABSTOP, {x, 10, x + 120, 38});
    Control(d, u"JUX_VESKU_Button", u"Default", BS_DEFPUSHBUTTON | WS_TABSTOP, {x + 130, 10, x + 250, 38});
    HWND tipped = Control(d, u"JUX_VESKU_Button", u"Flat", BS_PUSHBUTTON | BS_FLAT | WS_TABSTOP, {x, 46, x + 120, 74});
    SendMessageW(tipped, kMsgSetToolTipText, 0, reinterpret_cast<LPARAM>(u"A flat push button"));
    Control(d, u"JUX_VESKU_Button", u"Disabled", BS_PUSHBUTTON | WS_DISABLED, {x + 130, 46, x + 250, 74});
    HWND check =
        Control(d, u"JUX_VESKU_Button", u"Two states, checked", BS_AUTOCHECKBOX | WS_TABSTOP, {x, 86, x + 250, 108});
    SendMessageW(check, BM_SETCHECK, BST_CHECKED, 0);
    Control(d, u"JUX_VESKU_Button", u"Two states, clear", BS_AUTOCHECKBOX | WS_TABSTOP, {x, 110, x + 250, 132});
    HWND three = Control(d, u"JUX_VESKU_Button", u"Three states, indeterminate", BS_AUTO3STATE | WS_TABSTOP,
                         {x, 134, x + 250, 156});
    SendMessageW(three, BM_SETCHECK, BST_INDETERMINATE, 0);
    const char16_t* radios[] = {u"Radio one", u"Radio two (chosen)", u"Radio three"};
    for (int i = 0; i < 3; ++i) {
        HWND radio =
            Control(d, u"JUX_VESKU_Button", radios[i], BS_AUTORADIOBUTTON | (i == 0 ? WS_GROUP | WS_TABSTOP : 0),
                    {x, 166 + i * 24, x + 250, 188 + i * 24});
        if (i == 1) SendMessageW(radio, BM_SETCHECK, BST_CHECKED, 0);
    }
    Control(d, u"JUX_VESKU_Button", u"Disabled check", BS_AUTOCHECKBOX | WS_DISABLED | WS_GROUP,
            {x, 240, x + 250, 262});
}

void Gallery::Edits(HWND d, int32_t x) {
    Control(d, u"JUX_VESKU_Edit", u"Normal text", ES_AUTOHSCROLL | WS_TABSTOP, {x, 10, x + 250, 34});
    HWND focused = Control(d, u"JUX_VESKU_Edit", u"Focused", ES_AUTOHSCROLL | WS_TABSTOP, {x, 42, x + 250, 66});
    HWND cue = Control(d, u"JUX_VESKU_Edit", u"", ES_AUTOHSCROLL | WS_TABSTOP, {x, 74, x + 250, 98});
    SendMessageW(cue, kMsgSetCueText, 0x1, reinterpret_cast<LPARAM>(u"Cue: type to search"));
    Control(d, u"JUX_VESKU_Edit", u"secret", ES_PASSWORD | ES_AUTOHSCROLL | WS_TABSTOP, {x, 106, x + 250, 130});
    HWND readOnly =
        Control(d, u"JUX_VESKU_Edit", u"Read-only", ES_READONLY | ES_AUTOHSCROLL | WS_TABSTOP, {x, 138, x + 250, 162});
    Control(d, u"JUX_VESKU_Edit", u"Multi-line\r\nsecond line\r\nthird line",
            ES_MULTILINE | ES_AUTOVSCROLL | ES_WANTRETURN | WS_TABSTOP, {x, 170, x + 250, 226});
    HWND disabled = Control(d, u"JUX_VESKU_Edit", u"Disabled", ES_AUTOHSCROLL | WS_DISABLED, {x, 234, x + 250, 258});
    // Read-only and disabled edits take the skin's looks for them, as the application's dialogs do.
    if (const JUXGDI::CSkinData* skin = JUXGDI::GetSkin(0)) {
        SendMessageW(readOnly, kMsgSetEditLook, 0,
                     reinterpret_cast<LPARAM>(&JUXGDI::GetDrawInfoListItem(skin->EditReadOnly, 0)));
        JUXGDI::SkinDrawInfo look = skin->EditDrawInfo;
        look.bk = skin->SyncDisabledEdit;
        SendMessageW(disabled, kMsgSetEditLook, 0, reinterpret_cast<LPARAM>(&look));
    }
    SetFocus(focused);
}

void Gallery::Statics(HWND d) {
    Control(d, u"JUX_VESKU_Static", u"SS_LEFT wraps its words onto the next line when the text is long", SS_LEFT,
            {10, 8, 290, 40});
    Control(d, u"JUX_VESKU_Static", u"SS_CENTER", SS_CENTER, {10, 44, 290, 62});
    Control(d, u"JUX_VESKU_Static", u"SS_RIGHT", SS_RIGHT, {10, 64, 290, 82});
    Control(d, u"JUX_VESKU_Static", u"SS_SIMPLE, one line", SS_SIMPLE, {10, 84, 290, 102});
    Control(d, u"JUX_VESKU_Static", u"End ellipsis: a label far too long to fit into its box",
            SS_LEFTNOWORDWRAP | SS_ENDELLIPSIS, {10, 104, 290, 122});
    Control(d, u"JUX_VESKU_Static", u"/home/ann/Vesku/Projects/Spring/Report final.pdf",
            SS_LEFTNOWORDWRAP | SS_PATHELLIPSIS, {10, 124, 290, 142});
    Control(d, u"JUX_VESKU_Static", u"Word ellipsis keeps whole words where the text ends",
            SS_LEFTNOWORDWRAP | SS_WORDELLIPSIS, {10, 144, 290, 162});
    Control(d, u"JUX_VESKU_Static", u"A disabled label", SS_LEFT | WS_DISABLED, {10, 164, 290, 182});
    // Separators carry the skin's separator look, as the application's dialogs give theirs.
    const JUXGDI::CSkinData* skin = JUXGDI::GetSkin(0);
    for (const auto& [type, top] : {std::pair{SS_BLACKRECT, 188}, {SS_GRAYRECT, 194}, {SS_WHITERECT, 200}}) {
        HWND separator = Control(d, u"JUX_VESKU_Static", u"", type, {10, top, 290, top + 1});
        if (skin != nullptr)
            SendMessageW(separator, kMsgSetLook, 0, reinterpret_cast<LPARAM>(&skin->SyncSeparatorLine));
    }
    // A bitmap: a small picture of four colours.
    picture_ = JUXGDI::MakeSkinShared<JUXGDI::CSkinImage>();
    picture_->cellWidth = 32;
    picture_->height = 32;
    picture_->imageCount = 1;
    picture_->pixels.resize(32 * 32);
    for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 32; ++x) {
            const uint32_t colors[] = {0xFF2F6FEB, 0xFF22A06B, 0xFFF5A623, 0xFFDC2626};
            picture_->pixels[static_cast<size_t>(y) * 32 + x] = colors[(y / 16) * 2 + x / 16];
        }
    }
    HWND bitmap = Control(d, u"JUX_VESKU_Static", u"", SS_BITMAP | SS_REALSIZEIMAGE, {10, 210, 42, 242});
    SendMessageW(bitmap, kMsgSetImageList, 0, reinterpret_cast<LPARAM>(picture_.get()));
    Control(d, u"JUX_VESKU_Static", u"SS_BITMAP with a picture of its own", SS_LEFT, {50, 218, 290, 240});
}

void Gallery::Progress(HWND d, int32_t x) {
    const struct {
        const char16_t* label;
        DWORD style;
        int low, high, pos;
    } bars[] = {
        {u"Normal 0 %", 0, 0, 100, 0},
        {u"Normal 35 %", 0, 0, 100, 35},
        {u"Normal 100 %", 0, 0, 100, 100},
        {u"Smooth 0 %", PBS_SMOOTH, 0, 100, 0},
        {u"Smooth 35 %", PBS_SMOOTH, 0, 100, 35},
        {u"Smooth 100 %", PBS_SMOOTH, 0, 100, 100},
        {u"Reversed range 100..0 at 65 (35 %)", 0, 100, 0, 65},
    };
    int32_t y = 6;
    for (const auto& b : bars) {
        Control(d, u"JUX_VESKU_Static", b.label, SS_SIMPLE, {x, y, x + 270, y + 16});
        HWND bar = Control(d, u"JUX_VESKU_msctls_progress32", u"", b.style, {x, y + 16, x + 270, y + 32});
        SendMessageW(bar, PBM_SETRANGE32, static_cast<WPARAM>(b.low), b.high);
        SendMessageW(bar, PBM_SETPOS, static_cast<WPARAM>(b.pos), 0);
        y += 36;
    }
}

void Gallery::ScrollBars(HWND d) {
    const struct {
        DWORD style;
        RECT rect;
        int pos;
    } bars[] = {
        {SBS_HORZ, {10, 10, 270, 24}, 0},
        {SBS_HORZ, {10, 32, 270, 46}, 45},
        {SBS_HORZ | WS_DISABLED, {10, 54, 270, 68}, 20},
        {SBS_VERT, {10, 80, 24, 180}, 0},
        {SBS_VERT, {34, 80, 48, 180}, 90},
        {SBS_VERT | WS_DISABLED, {58, 80, 72, 180}, 30},
    };
    for (const auto& b : bars) {
        HWND bar = Control(d, u"JUX_VESKU_ScrollBar", u"", b.style | WS_TABSTOP, b.rect);
        WheelFollowsPointer(bar);
        SCROLLINFO si{sizeof si, SIF_ALL, 0, 100, 10, b.pos, 0};
        SendMessageW(bar, SBM_SETSCROLLINFO, TRUE, reinterpret_cast<LPARAM>(&si));
    }
    Control(d, u"JUX_VESKU_Static", u"Drag a thumb, click the arrows and pages, or use the keys.", SS_LEFT,
            {84, 84, 270, 150});
}

// With row selection the wheel moves the selection; without it the wheel scrolls.
void Gallery::GroupList(HWND d, RECT rect, bool rowSelection, int rows) {
    HWND list = Control(d, u"JUX_VESKU_GroupList", u"", WS_TABSTOP, rect);
    WheelFollowsPointer(list);
    GroupListOptions options = *reinterpret_cast<GroupListOptions*>(SendMessageW(list, kGlGetOptions, 0, 0));
    options.mask = 0xFFFFFFFFu;
    options.options = (rowSelection ? static_cast<uint32_t>(kGlRowSelection) : 0u) | kGlHotTracking |
                      kGlToolTipFromText | kGlWheelSnaps;
    SendMessageW(list, kGlSetOptions, kGlChangeOptions, reinterpret_cast<LPARAM>(&options));
    const JUXGDI::CSkinData* skin = JUXGDI::GetSkin(0);
    // Look 3: link cells read as links.
    constexpr int32_t kLinkLook = 3;
    options = *reinterpret_cast<GroupListOptions*>(SendMessageW(list, kGlGetOptions, 0, 0));
    options.mask = 0xFFFFFFFFu;
    if (skin != nullptr && options.looks.size() == kLinkLook) {
        options.looks.push_back(skin->SyncLinkLabel);
        SendMessageW(list, kGlSetOptions, kGlChangeLooks, reinterpret_cast<LPARAM>(&options));
    }
    auto cell = [](uint32_t kind, std::u16string text, uint32_t style, uint32_t weight) {
        GroupListItemInfo c;
        c.flags = kind;
        c.text = std::move(text);
        c.rect = GroupListCellRect{style, weight, 0, 4, 0, 4, 0};
        return c;
    };
    constexpr uint32_t kShown = AWS_VISIBLE | AWS_ENABLED;
    for (int i = 0; i < rows; ++i) {
        GroupListRowInfo row;
        row.rect = GroupListCellRect{kShown | AWS_HORIZONTAL, 1, 0, 4, 2, 4, 2};
        const std::u16string number = [i] {
            std::string s = std::to_string(i + 1);
            return std::u16string(s.begin(), s.end());
        }();
        // One group holds the whole row, so the selected row's look runs under every cell.
        GroupListItemInfo group = cell(kGlGroupStart, u"", kShown | AWS_HORIZONTAL, 1);
        GroupListItemInfo name = cell(kGlText, u"File " + number + u".txt", kShown, 1);
        name.textFlags = 1;
        name.minChars = 8;
        GroupListItemInfo note = cell(kGlEditable, u"note " + number, kShown, 1);
        note.minChars = 6;
        GroupListItemInfo progress = cell(kGlProgress, u"", kShown, 0);
        progress.progress = JUXGDI::MakeSkinShared<GroupListProgress>();
        progress.progress->position = (i * 7) % 101;
        progress.progress->drawInfo = skin->GroupListProgress;
        progress.minChars = 6;
        GroupListItemInfo open = cell(kGlLink, u"Open", kShown, 0);
        open.look = kLinkLook;
        GroupListItemInfo end = cell(kGlGroupEnd, u"", kShown, 0);
        row.cells = {group, name, note, progress, open, end};
        SendMessageW(list, kGlInsertRow, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(&row));
    }
    SendMessageW(list, kGlLayout, 0, 0);
    if (rowSelection) SendMessageW(list, kGlSelectRow, 2, 0);
}

bool Gallery::Build(bool interactive) {
    if (HWND d = Open("buttons", u"Buttons", {10, 10, 300, 330})) Buttons(d, 12);
    if (HWND d = Open("edits", u"Edits", {310, 10, 590, 330})) Edits(d, 12);
    if (HWND d = Open("statics", u"Statics", {600, 10, 910, 330})) Statics(d);
    if (HWND d = Open("progress", u"Progress bars", {920, 10, 1220, 330})) Progress(d, 12);
    if (HWND d = Open("scroll_bars", u"Scroll-bar controls", {10, 340, 300, 560})) ScrollBars(d);
    if (HWND d = Open("window", u"A window with bars", {310, 340, 590, 600}, WS_VSCROLL | WS_HSCROLL | WS_THICKFRAME)) {
        Control(d, u"JUX_VESKU_Static", u"Non-client scroll bars, a sizing frame and caption items.", SS_LEFT,
                {10, 10, 240, 60});
        SCROLLINFO si{sizeof si, SIF_ALL, 0, 99, 30, 20, 0};
        SetScrollInfo(d, SB_VERT, &si, FALSE);
        SetScrollInfo(d, SB_HORZ, &si, FALSE);
        SendMessageW(d, kMsgAddUpdateFlags, 0x300, 0);
        WheelFollowsPointer(d);
    }
    if (HWND d =
            Open("group_list", u"Group lists: 10,000 rows with row selection, 1,000 without", {600, 340, 1230, 650})) {
        GroupList(d, {8, 8, 612, 136}, true, 10000);
        GroupList(d, {8, 142, 612, 270}, false, 1000);
    }
    if (HWND d = Open("variant_1", u"Variant 1 beside variant 0", {10, 660, 600, 980}, 0, 1)) {
        Buttons(d, 12);
        Edits(d, 300);
    }
    for (const Section& s : sections_) ShowWindow(s.dialog->m_hWnd, SW_SHOWNOACTIVATE);
    // A fading popup (opaque at once unless interactive) and a tooltip over the flat button.
    popup_ = std::make_unique<IPopupWithAlphaEffect>();
    const RECT popupRect{640, 700, 900, 800};
    const HRESULT made = interactive ? popup_->CreateModeless(nullptr, &popupRect, true)
                                     : popup_->Create(nullptr, nullptr, &popupRect, WS_POPUP);
    if (made == S_OK) {
        Control(popup_->m_hWnd, u"JUX_VESKU_Static", u"A fading popup", SS_CENTER, {10, 30, 250, 60});
        ShowWindow(popup_->m_hWnd, SW_SHOWNOACTIVATE);
    }
    if (!sections_.empty()) {
        HWND flat = nullptr;
        for (HWND child = GetWindow(sections_[0].dialog->m_hWnd, GW_CHILD); child != nullptr;
             child = GetWindow(child, GW_HWNDNEXT)) {
            if (static_cast<DWORD>(GetWindowLongW(child, GWL_STYLE)) & BS_FLAT) flat = child;
        }
        if (CJuxWndClassBase* object = flat != nullptr ? FindWindowObject(flat) : nullptr) {
            RECT r{};
            GetWindowRect(flat, &r);
            object->ShowToolTip(POINT{r.left + 20, r.bottom + 4});
        }
    }
    return sections_.size() == 8;
}

// Handles every message but timers until none is left: the first refresh of every window is then
// done. Timers (caret blink, animations) stay queued, so a machine slower than their periods still
// gets to the end.
void Pump() {
    MSG msg{};
    while (PeekMessageW(&msg, nullptr, 0, WM_TIMER - 1, PM_REMOVE) ||
           PeekMessageW(&msg, nullptr, WM_TIMER + 1, 0xFFFF, PM_REMOVE)) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

// Pump, then run the animations to their ends one tick after the other (no waiting on the clock),
// so the pictures show every control's final look. Bounded in case an animation never ends.
void Settle() {
    Pump();
    for (int tick = 0; tick < 1000 && CUITimerService::Instance().AnimationCount() > 0; ++tick) {
        CUITimerService::Instance().OnAnimationTimer();
        Pump();
    }
}

// Puts the X pointer in the root's bottom-right corner, away from the gallery's windows, so the grab
// shows no hover state and no pointer-driven tooltip.
void ParkPointer() {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return;
    const int screen = DefaultScreen(display);
    XWarpPointer(display, None, RootWindow(display, screen), 0, 0, 0, 0, DisplayWidth(display, screen) - 1,
                 DisplayHeight(display, screen) - 1);
    XSync(display, False);
    XCloseDisplay(display);
}

// The X server's root window as it is now.
bool GrabRoot(const std::string& path) {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return false;
    int width = 0, height = 0;
    const std::vector<uint8_t> rgb = vesku::tools::x11::RootRgb(display, &width, &height);
    XCloseDisplay(display);
    return vesku::tools::x11::WritePng(path, rgb, width, height);
}

// Points of each gallery window and the colour our composition gives them.
bool WriteWindowCentres(const std::string& path, const Gallery& gallery) {
    const gui::Image desktop = gui::ComposeDesktop();
    FILE* out = std::fopen(path.c_str(), "w");
    if (out == nullptr) return false;
    for (const Section& s : gallery.Sections()) {
        RECT r{};
        GetWindowRect(s.dialog->m_hWnd, &r);
        // The centre first, then four points between it and the corners.
        const int w = r.right - r.left, h = r.bottom - r.top;
        const int points[5][2] = {
            {w / 2, h / 2}, {w / 4, h / 4}, {3 * w / 4, h / 4}, {w / 4, 3 * h / 4}, {3 * w / 4, 3 * h / 4}};
        for (const auto& p : points) {
            const int x = r.left + p[0], y = r.top + p[1];
            if (x < 0 || y < 0 || x >= desktop.width || y >= desktop.height) continue;
            std::fprintf(out, "%d %d %06x %s\n", x, y, desktop.at(x, y) & 0xFFFFFF, s.name.c_str());
        }
    }
    return std::fclose(out) == 0;
}

int Usage() {
    std::fprintf(stderr, "usage: vesku-gallery [--out DIR] [--grab FILE]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string outDir, grabFile;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--out") == 0 && i + 1 < argc) {
            outDir = argv[++i];
        } else if (std::strcmp(argv[i], "--grab") == 0 && i + 1 < argc) {
            grabFile = argv[++i];
        } else {
            return Usage();
        }
    }
    if (!outDir.empty() && !grabFile.empty()) return Usage();
    gui::RegisterGuiPlatform();
    if (!outDir.empty()) {
        gui::SetHeadless();
    } else if (!gui::StartX11Display()) {
        if (!grabFile.empty()) {
            std::fprintf(stderr, "vesku-gallery: --grab needs an X server (DISPLAY)\n");
            return 1;
        }
        std::fprintf(stderr, "vesku-gallery: no X server; running headless (try --out DIR)\n");
    }

    if (!grabFile.empty()) ParkPointer();

    // The toolkit as the application starts it.
    SkinListener listener;
    StartSkinnedClasses();
    JUXGDI::SubscribeSkinEvents(&listener);
    StartMessageHooks();
    InitThemeApi();
    JUXGDI::CSkinDataDllSource source(GetModuleHandleW(nullptr));
    int status = 0;
    if (!JUXGDI::LoadSkins(&source)) {
        std::fprintf(stderr, "vesku-gallery: the skin does not load\n");
        status = 1;
    } else {
        CUITimerService::Instance().SetAnimationTimerInterval(
            static_cast<uint32_t>(std::max(JUXGDI::GetSkin(0)->AnimationTimerElapse, 1)));
        auto gallery = std::make_unique<Gallery>();
        const bool interactive = outDir.empty() && grabFile.empty();
        if (!gallery->Build(interactive)) {
            std::fprintf(stderr, "vesku-gallery: a section could not be made\n");
            status = 1;
        }
        Settle();
        if (!outDir.empty()) {
            std::error_code error;
            std::filesystem::create_directories(outDir, error);
            int index = 1;
            for (const Section& s : gallery->Sections()) {
                char name[64];
                std::snprintf(name, sizeof name, "%02d_%s.png", index++, s.name.c_str());
                const std::filesystem::path path = std::filesystem::path(outDir) / name;
                if (!gui::WriteScreenshotPng(path, s.dialog->m_hWnd)) status = 1;
                std::printf("%s\n", path.c_str());
            }
            const std::filesystem::path desktop = std::filesystem::path(outDir) / "desktop.png";
            if (!gui::WriteScreenshotPng(desktop)) status = 1;
            std::printf("%s\n", desktop.c_str());
        } else if (!grabFile.empty()) {
            gui::SyncX11Display();
            if (!GrabRoot(grabFile) || !WriteWindowCentres(grabFile + ".windows", *gallery)) {
                std::fprintf(stderr, "vesku-gallery: cannot write %s\n", grabFile.c_str());
                status = 1;
            }
        } else {
            MSG msg{};
            while (gallery->AnyOpen() && GetMessageW(&msg, nullptr, 0, 0) > 0) {
                TranslateMessage(&msg);
                DispatchMessageW(&msg);
            }
        }
        gallery.reset();
        Pump();
    }
    StopMessageHooks();
    JUXGDI::UnsubscribeSkinEvents(&listener);
    StopSkinnedClasses();
    gui::StopX11Display();
    return status;
}
