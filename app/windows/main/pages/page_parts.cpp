/*
 * Builds the controls the pages share and reads text back from them. Creation helpers make a
 * window, give it its skin style and return its handle, or null when creation fails. Visibility,
 * enabling and alignment are style bits on the layout item, changed through one mask-and-value
 * call. Text is read by two functions with the same length rules, one of which keeps the content
 * in secure memory and wipes its buffer.
 */
#include "app/windows/main/pages/page_parts.h"

#include <string.h>

#include <algorithm>
#include <vector>

#include "platform/gui/controls/standard_controls.h"
#include "platform/gui/window/window.h"
#include "runtime/text/messages.h"
#include "ui/toolkit/skin/skin_data.h"

namespace vesku::app::pages {

// The base class fills in all limits first, then equal minimum and maximum heights pin the height
// while the width limits stay as the base set them.
bool FixedHeightItem::GetSizeLimits(JUX::CAWSizeLimits& limits) {
    Item::GetSizeLimits(limits);
    limits.minHeight = m_height;
    limits.maxHeight = m_height;
    return true;
}

std::u16string Catalogue(uint32_t number) { return ToU16(JUXLoadMessage(number)); }

// Copies by length, not up to the first null character, so embedded nulls are kept.
std::u16string ToU16(const TJUXStringW& text) {
    return std::u16string(text.CStr(), static_cast<size_t>(text.GetLength()));
}

void ShowItem(JUX::CAlignedWnd& item, bool show) { item.ModifyStyle(JUX::AWS_VISIBLE, show ? JUX::AWS_VISIBLE : 0); }

void EnableItem(JUX::CAlignedWnd& item, bool enable) {
    item.ModifyStyle(JUX::AWS_ENABLED, enable ? JUX::AWS_ENABLED : 0);
}

// Reads the item's own bit only; an item in a hidden row still counts as shown.
bool ItemShown(const JUX::CAlignedWnd& item) { return (item.Style() & JUX::AWS_VISIBLE) != 0; }

// The mask clears the whole alignment group before the new value goes in, so an earlier alignment
// cannot mix with it; MiddleItem does the same for the vertical group.
void CentreItem(JUX::CAlignedWnd& item) { item.ModifyStyle(0x0F000000, JUX::AWS_HALIGN_CENTER); }
void MiddleItem(JUX::CAlignedWnd& item) { item.ModifyStyle(0xF0000000, JUX::AWS_VALIGN_CENTER); }

HWND MakeStatic(Item& item, const std::u16string& text, TextStyle style, StaticAlign align) {
    HWND window = Place(item, CreateSkinnedStatic(item, text, align));
    if (window != nullptr) ApplySkinTextStyle(window, style);
    return window;
}

HWND MakeButton(Item& item, const std::u16string& text) {
    HWND window = Place(item, CreateSkinnedPushButton(item, text, 0));
    if (window != nullptr) ApplySkinButtonStyle(window, ButtonStyle::kNormal);
    return window;
}

HWND MakeLink(CLinkText& link, const std::u16string& text, LinkStyle style) {
    HWND window = CreateLabelButton(link, text, false);
    if (window == nullptr) return nullptr;
    // If attaching fails, the new window is destroyed here, since the caller gets null and would
    // have no handle to remove it with.
    if (!link.Attach(window)) {
        DestroyWindow(window);
        return nullptr;
    }
    ApplySkinLinkStyle(window, style);
    return window;
}

HWND MakeSpinner(CSpinner& spinner) {
    HWND window = spinner.Create();
    if (window == nullptr) return nullptr;
    const JUXGDI::CSkinData* skin = SkinOf(window);
    // The skin is looked up through the window, so the window must exist first. The image list
    // stays owned by the skin; without a skin the spinner gets none but is still returned.
    spinner.SetImageList(skin != nullptr ? skin->SyncSpinner.get() : nullptr);
    return window;
}

// Progress and error text share one row, so a page swaps them by visibility. The error starts
// empty and hidden. Creation results are not passed on to the caller.
void MakeBusyRow(JUX::CAlignedWndCont& page, int32_t side, Row& row, CSpinner& spinner, Item& progress, Item& error,
                 const std::u16string& progressText) {
    page.AddChild(&row);
    CentreItem(row);
    row.SetMargins(side, 5, side, 0);
    row.AddChild(&spinner);
    row.AddChild(&progress);
    row.AddChild(&error);
    MiddleItem(spinner);
    MiddleItem(progress);
    MiddleItem(error);
    progress.SetMargins(5, 0, 0, 0);
    MakeSpinner(spinner);
    MakeStatic(progress, progressText, TextStyle::kPageContentNormal, StaticAlign::kNoWrap);
    MakeStatic(error, u"", TextStyle::kErrorLabel, StaticAlign::kNoWrap);
    ShowItem(error, false);
}

TJUXSecureStringW ReadSecureText(HWND window, int limit) {
    TJUXSecureStringW text;
    if (window == nullptr) return text;
    int length = GetWindowTextLengthW(window);
    // A limit of 0 or less means no limit. A text of 300 characters read with limit 255 comes back
    // as 255, indistinguishable from one that fits, so a caller that must notice excess has to ask
    // for more than it accepts.
    if (limit > 0) length = std::min(length, limit);
    if (length <= 0) return text;
    std::vector<char16_t> buffer(static_cast<size_t>(length) + 1, u'\0');
    const int copied = GetWindowTextW(window, buffer.data(), length + 1);
    // Uses the count actually copied, because the reported length may be larger than the text.
    if (copied > 0) text.AssignText(buffer.data(), copied);
    // A plain memset just before the buffer is freed could be optimised away; explicit_bzero is
    // not. The early returns above happen before the buffer exists.
    explicit_bzero(buffer.data(), buffer.size() * sizeof(char16_t));
    return text;
}

std::u16string ReadText(HWND window, int limit) {
    if (window == nullptr) return {};
    int length = GetWindowTextLengthW(window);
    if (limit > 0) length = std::min(length, limit);
    if (length <= 0) return {};
    // One extra place for the terminator: "ann" needs 4, GetWindowTextW returns 3, and the resize
    // drops the spare. A failed read gives an empty string.
    std::u16string text(static_cast<size_t>(length) + 1, u'\0');
    const int copied = GetWindowTextW(window, text.data(), length + 1);
    text.resize(static_cast<size_t>(std::max(copied, 0)));
    return text;
}

}  // namespace vesku::app::pages
