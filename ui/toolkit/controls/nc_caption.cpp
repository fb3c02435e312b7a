// Caption items: setting, replacing and describing them, measuring, the weighted layout, the
// visibility rules of the predefined items, and the command a click posts.
#include <algorithm>
#include <cstring>

#include "platform/gui/window/window.h"
#include "ui/toolkit/controls/measure_text.h"
#include "ui/toolkit/controls/nc_core.h"
#include "ui/toolkit/skin/skin_frame.h"

namespace JUX {
namespace {

// A definition copied into an item: everything but the content draw info and the layout rectangle.
void CopyDefinition(CaptionItem& to, const CaptionItem& from) {
    // Saved first because the assignment overwrites the whole item. A replaced item keeps its
    // place until the next layout, while its minimum width goes back to the definition's and is
    // measured afresh.
    JUXGDI::SkinDrawInfo content = to.content;
    const SkinRect rect = to.rect;
    to = from;
    to.content = content;
    to.rect = rect;
}

// Copies `text` into a buffer of `capacity` units, cut to fit and always terminated.
void CopyText(const std::u16string& text, WCHAR* buffer, uint32_t capacity) {
    if (buffer == nullptr || capacity == 0) return;
    // One unit is kept for the terminator: five units of text into a capacity of 3 copy two and
    // then write the zero. The check above keeps `capacity - 1` from wrapping.
    const size_t copied = std::min<size_t>(text.size(), capacity - 1);
    std::memcpy(buffer, text.data(), copied * sizeof(WCHAR));
    buffer[copied] = 0;
}

int32_t FrameWidth(const SkinRect& insets) { return insets.left + insets.right; }
int32_t FrameHeight(const SkinRect& insets) { return insets.top + insets.bottom; }

}  // namespace

// Returns the first item with this id, or null. The record owns the item, so the pointer ends when
// the items are set again or the caption goes.
CaptionItem* CJuxWcNc::FindCaptionItem(uint32_t id) {
    if (!caption_) return nullptr;
    for (const auto& item : caption_->items) {
        if (item->id == id) return item.get();
    }
    return nullptr;
}

// Adds up image, gap, text and both frames, then stores the result as minimum width, height and
// caption height. The minimum width and the caption height are raised but not lowered to fit, so a
// shorter text set later leaves an item as wide as before. LayoutCaption has to run afterwards to
// place the item.
void CJuxWcNc::MeasureCaptionItem(CaptionItem& item) {
    const JUXGDI::SkinGdiObject* font = item.font ? item.font.get() : (skin_ ? skin_->GenNormalHeavy.get() : nullptr);
    const JUXGDI::CSkinImage* images = item.images.get();
    // An index outside the image's cells becomes -1 in the item itself, which stands for no image.
    if (images == nullptr || item.imageIndex < 0 || item.imageIndex >= images->CellCount()) item.imageIndex = -1;
    int32_t imageW = 0, imageH = 0;
    if (item.imageIndex >= 0) {
        imageW = images->cellWidth;
        imageH = images->height;
    }
    SIZE text{0, 0};
    if (!item.text.empty()) {
        // Offers the measuring call a box of 32767 each way; the same variable brings back the
        // measured size.
        text = SIZE{0x7FFF, 0x7FFF};
        MeasureScreenText(font, &text, true, 0, 0, 0, item.text);
    }
    const SkinRect contentFrame = JUXGDI::SkinFrameContentInsets(item.content.bk.frame);
    SkinRect backgroundFrame;
    JUXGDI::SkinSize minimum;
    JUXGDI::SkinStateDrawInfoMetrics(item.background, &backgroundFrame, &minimum);
    const int32_t gap = imageW > 0 && !item.text.empty() && skin_ ? skin_->GenImageTextHGap : 0;
    // For example an image of 16, a gap of 4, text of 40, a content frame of 2 + 2 and a
    // background frame of 1 + 1 need 66.
    const int32_t width = imageW + gap + text.cx + FrameWidth(contentFrame) + FrameWidth(backgroundFrame);
    const int32_t height =
        std::max<int32_t>(imageH, text.cy) + FrameHeight(contentFrame) + FrameHeight(backgroundFrame);
    // A weighted item keeps its declared minimum, because the layout gives it width by weight.
    if (item.weight == 0) item.minWidth = std::max(item.minWidth, width);
    if (item.flags & kCaptionWidthFollowsContent) {
        // A maximum of 0 means no limit. Where the flag is not set, a maximum below the minimum
        // wins: content of 66 with a maximum of 50 leaves a minimum of 50.
        item.maxWidth = width;
    } else if (item.maxWidth != 0 && item.maxWidth < item.minWidth) {
        item.minWidth = item.maxWidth;
    }
    // Stores just the height; LayoutCaption reads it back from the rectangle to align the item.
    item.rect.bottom = item.rect.top + height;
    captionHeight_ = std::max(captionHeight_, height + item.margins.top + item.margins.bottom);
}

// Places the shown items from left to right. Weightless items get what they need, and weighted
// ones divide the rest, each getting at least its minimum and at most its maximum. Margins count
// towards the width but are taken off the final rectangle.
void CJuxWcNc::LayoutCaption() {
    if (!caption_) return;
    const SkinRect caption = Part(kPartCaption);
    std::vector<CaptionItem*> shown;
    for (const auto& item : caption_->items) {
        if (!(item->flags & kCaptionHidden)) shown.push_back(item.get());
    }
    auto need = [](const CaptionItem* i) { return i->minWidth + i->margins.left + i->margins.right; };
    int64_t needs = 0, weightlessNeeds = 0, weightedMaxima = 0, weights = 0;
    bool everyWeightedHasMax = true;
    for (const CaptionItem* i : shown) {
        needs += need(i);
        if (i->weight == 0) {
            weightlessNeeds += need(i);
        } else {
            weights += i->weight;
            if (i->maxWidth == 0) everyWeightedHasMax = false;
            weightedMaxima += i->maxWidth + i->margins.left + i->margins.right;
        }
    }
    // Where the items need more than the caption has, the needs win and the last items run past
    // its right edge.
    int64_t share = std::max<int64_t>(caption.Width(), needs);
    // With a maximum on each weighted item, width beyond the sum of the maxima could not be used,
    // so it is left free at the right.
    if (everyWeightedHasMax && weights > 0) share = std::min(share, weightlessNeeds + weightedMaxima);
    int64_t remaining = share - weightlessNeeds;
    int64_t remainingWeights = weights;
    int32_t x = caption.left;
    for (CaptionItem* i : shown) {
        int64_t got = need(i);
        if (i->weight != 0) {
            // Each step divides what is left by the weights left, so rounding and capped width
            // pass on to later items. With 246 left and weights 1 and 3, the first gets 62 and the
            // second is offered all of the remaining 184.
            const int64_t part = MulDiv(static_cast<int>(remaining), i->weight, static_cast<int>(remainingWeights));
            if (part >= got) {
                got = part;
                if (i->maxWidth != 0) got = std::min<int64_t>(got, i->maxWidth + i->margins.left + i->margins.right);
            }
            remaining -= got;
            remainingWeights -= i->weight;
        }
        const int32_t contentHeight = i->rect.Height() + i->margins.top + i->margins.bottom;
        SkinRect outer{x, caption.top, x + static_cast<int32_t>(got), caption.bottom};
        switch (i->flags & kCaptionVMask) {
            case kCaptionVTop:
                outer.bottom = outer.top + contentHeight;
                break;
            case kCaptionVCenter:
                outer.top = caption.top + (caption.Height() - contentHeight) / 2;
                outer.bottom = outer.top + contentHeight;
                break;
            case kCaptionVBottom:
                outer.top = caption.bottom - contentHeight;
                break;
            default:
                break;
        }
        // Takes off the margins that contentHeight added, so an item aligned to top, centre or
        // bottom keeps its measured height through repeated layouts.
        i->rect = outer.Deflate(SkinRect{i->margins.left, i->margins.top, i->margins.right, i->margins.bottom});
        x += static_cast<int32_t>(got);
    }
}

void CJuxWcNc::ApplyCaptionVisibility() {
    if (!caption_) return;
    const bool sizedState = (style_ & (WS_MAXIMIZE | WS_MINIMIZE)) != 0;
    auto show = [](CaptionItem* item, bool visible) {
        if (item == nullptr) return;
        item->flags = visible ? (item->flags & ~kCaptionHidden) : (item->flags | kCaptionHidden);
    };
    if (CaptionItem* sysMenu = FindCaptionItem(kCaptionSysMenu)) {
        // The system menu item is not hidden without WS_SYSMENU; its kind becomes 0, and
        // ReleaseCaptionItem posts no command for that kind.
        sysMenu->flags = (sysMenu->flags & ~kCaptionKindMask) | ((style_ & WS_SYSMENU) ? 1u : 0u);
    }
    show(FindCaptionItem(kCaptionMinimize), (style_ & WS_MINIMIZEBOX) != 0);
    show(FindCaptionItem(kCaptionMaximize), (style_ & WS_MAXIMIZEBOX) && !sizedState);
    show(FindCaptionItem(kCaptionRestore), (style_ & WS_MAXIMIZEBOX) && sizedState);
    show(FindCaptionItem(kCaptionClose), (style_ & WS_SYSMENU) != 0);
    // Hidden items take no width, so a change of visibility moves the others.
    LayoutCaption();
    RepaintCaption();
}

void CJuxWcNc::RepaintCaption() {
    DirtyPart(kPartCaption);
    if (caption_ && IsWindowVisible(m_hWnd)) PostMessageW(m_hWnd, kMsgChildRepaint, 1, 0);
}

LRESULT CJuxWcNc::SetCaptionItems(const CaptionDefinition* definition) {
    if (!(geometry_.mask & PartBit(kPartCaption))) {
        caption_.reset();
        return 1;
    }
    if (definition == nullptr) return 1;
    if (!caption_) caption_ = std::make_unique<CaptionRecord>();
    caption_->drawInfo = definition->drawInfo;
    caption_->items.clear();
    // Starts again from the skin's minimum, since measuring can only raise the height and the old
    // items may have been taller.
    captionHeight_ = skin_ ? skin_->NcCaptionMinVSize : 0;
    for (const CaptionItem* source : definition->items) {
        if (source == nullptr || source->id >= kCaptionPredefinedEnd) continue;
        auto item = std::make_shared<CaptionItem>();
        CopyDefinition(*item, *source);
        MeasureCaptionItem(*item);
        caption_->items.push_back(std::move(item));
    }
    ApplyCaptionVisibility();
    SetUpdate(0x0A);
    return 0;
}

LRESULT CJuxWcNc::ReplaceCaptionItem(uint32_t id, const CaptionItem* definition) {
    CaptionItem* item = FindCaptionItem(id);
    if (item == nullptr || definition == nullptr) return 1;
    const int32_t before = captionHeight_;
    CopyDefinition(*item, *definition);
    MeasureCaptionItem(*item);
    // Flag 0x2 has the deferred update refresh the frame, as a taller caption takes height from
    // the client.
    if (captionHeight_ > before) SetUpdate(0x2);
    LayoutCaption();
    return 0;
}

LRESULT CJuxWcNc::DescribeCaptionItem(WPARAM index, CaptionItemDescription* d) {
    if (!caption_ || d == nullptr || index >= caption_->items.size()) return 1;
    const CaptionItem& item = *caption_->items[index];
    d->id = item.id;
    d->flags = item.flags;
    d->rect = RECT{item.rect.left, item.rect.top, item.rect.right, item.rect.bottom};
    CopyText(item.text, d->text, d->textCapacity);
    CopyText(item.toolTip, d->toolTip, d->toolTipCapacity);
    d->command = item.command;
    d->commandWParam = item.commandWParam;
    d->commandLParam = item.commandLParam;
    return 0;
}

LRESULT CJuxWcNc::SetCaptionItemText(uint32_t id, const WCHAR* text) {
    CaptionItem* item = FindCaptionItem(id);
    if (item == nullptr) return 1;
    item->text = text != nullptr ? text : u"";
    MeasureCaptionItem(*item);
    LayoutCaption();
    if (geometry_.mask & PartBit(kPartCaption)) PostMessageW(m_hWnd, kMsgChildRepaint, 1, 0);
    return 0;
}

bool CJuxWcNc::ReleaseCaptionItem(uint32_t part) {
    CaptionItem* item = FindCaptionItem(part - kCaptionItemPartBase);
    if (item == nullptr) return false;
    bool posted = false;
    // A command goes out for an item that is shown, enabled, of a kind other than 0, has state bit
    // 0x4 set and names a command.
    if (!(item->flags & kCaptionHidden) && (item->flags & kCaptionKindMask) != 0 && item->state != kStateDisabled &&
        (item->state & 0x4) && item->command != 0) {
        LPARAM lParam = item->commandLParam;
        if (item->flags & kCaptionReportsCursor) {
            RECT r{};
            GetWindowRect(m_hWnd, &r);
            // The kept cursor is relative to the window: a window at 100, 100 with the cursor at
            // 250, 8 reports 350, 108.
            lParam = MAKELPARAM(r.left + cursor_.x, r.top + cursor_.y);
        }
        // Posted rather than sent, so a command that closes the window runs after this method has
        // finished with the item.
        posted = PostMessageW(m_hWnd, item->command, item->commandWParam, lParam) != FALSE;
    }
    hovered_ = PartAt(cursor_);
    if (item->state != kStateDisabled) item->state = hovered_ == part ? kStateHot : kStateNormal;
    DirtyPart(part);
    return posted;
}

}  // namespace JUX
