// Small building blocks the main window's pages share: catalogue texts, layout items that wrap one skinned
// window, showing and enabling items, and reading a password field into a secure string.
// GUI thread only.
#pragma once

#include <cstdint>
#include <string>

#include "app/windows/controls/app_controls.h"
#include "runtime/text/ref_string.h"
#include "ui/toolkit/layout/popup_layout.h"

namespace vesku::app::pages {

using Item = JUX::CAlignedWndDlgItem<JUX::CPlainWindow>;

// A horizontal row of items.
class Row : public JUX::CAlignedWndCont {
public:
    explicit Row(uint32_t style = JUX::AWS_VISIBLE | JUX::AWS_ENABLED)
        : JUX::CAlignedWndCont(style | JUX::AWS_HORIZONTAL) {}
};

// An item whose height is fixed whatever its window asks (the progress bar's 32 pixels).
class FixedHeightItem : public Item {
public:
    explicit FixedHeightItem(int32_t height) : m_height(height) {}
    bool GetSizeLimits(JUX::CAWSizeLimits& limits) override;

private:
    int32_t m_height;
};

// Two empty items that share a page's spare height, so the content between them sits in the middle.
struct Spacers {
    JUX::CAlignedWnd top, bottom;
    void AddTop(JUX::CAlignedWndCont& page) { Add(page, top); }
    void AddBottom(JUX::CAlignedWndCont& page) { Add(page, bottom); }

private:
    static void Add(JUX::CAlignedWndCont& page, JUX::CAlignedWnd& spacer) {
        page.AddChild(&spacer);
        spacer.m_vWeight = 1;
    }
};

std::u16string Catalogue(uint32_t number);

void ShowItem(JUX::CAlignedWnd& item, bool show);
void EnableItem(JUX::CAlignedWnd& item, bool enable);
bool ItemShown(const JUX::CAlignedWnd& item);
// Alignment inside the cell.
void CentreItem(JUX::CAlignedWnd& item);
void MiddleItem(JUX::CAlignedWnd& item);

// A static of the text style; `item` gets the window.
HWND MakeStatic(Item& item, const std::u16string& text, TextStyle style, StaticAlign align = StaticAlign::kLeft);
// A push button in the normal button look.
HWND MakeButton(Item& item, const std::u16string& text);
// A link (hand cursor, link look) attached to `link`; the window, or null (nothing left behind).
HWND MakeLink(CLinkText& link, const std::u16string& text, LinkStyle style);
// The spinner with the skin's spinner frames.
HWND MakeSpinner(CSpinner& spinner);
// The busy row under a page's button, added to `page` with side margins `side`: the spinner, its progress
// text and the error text, each in the row's middle; the error starts hidden.
void MakeBusyRow(JUX::CAlignedWndCont& page, int32_t side, Row& row, CSpinner& spinner, Item& progress, Item& error,
                 const std::u16string& progressText);

// The window's whole text in a secure string; the read buffer is wiped. `limit` > 0 reads at most that many
// characters.
TJUXSecureStringW ReadSecureText(HWND window, int limit = 0);
// The window's text (at most `limit` characters when `limit` > 0).
std::u16string ReadText(HWND window, int limit = 0);
std::u16string ToU16(const TJUXStringW& text);

}  // namespace vesku::app::pages
