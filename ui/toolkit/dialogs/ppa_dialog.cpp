#include "ui/toolkit/dialogs/ppa_dialog.h"

#include <algorithm>

#include "platform/gui/gdi/window_paint.h"
#include "platform/gui/window/window.h"
#include "platform/process/thread.h"
#include "ui/toolkit/controls/control_messages.h"
#include "ui/toolkit/controls/wnd_class.h"
#include "ui/toolkit/skin/skin_shadow.h"

namespace JUX {
namespace {

SkinRect WindowRectOf(HWND window) {
    RECT r{};
    GetWindowRect(window, &r);
    return SkinRect{r.left, r.top, r.right, r.bottom};
}

SkinRect UnionOf(const SkinRect& a, const SkinRect& b) {
    return SkinRect{std::min(a.left, b.left), std::min(a.top, b.top), std::max(a.right, b.right),
                    std::max(a.bottom, b.bottom)};
}

// Opaque and clear pixels, most of a dialog, come out as they are (a clear one as zero).
uint32_t PremultiplyOne(uint32_t p) {
    const uint32_t a = p >> 24;
    return a == 255 ? p : a == 0 ? 0 : PremultiplyPixel(p);
}

int DepthBelow(HWND dialog, HWND child) {
    int depth = 0;
    for (HWND w = child; w != nullptr && w != dialog; w = GetParent(w)) ++depth;
    return depth;
}

}  // namespace

void PremultiplyRow(const uint32_t* from, uint32_t* to, int32_t count) {
    // A dialog is opaque or clear in long runs: blocks all opaque are copied a run at a time (left as they
    // are in place), a block all clear is cleared, and only a block with an edge or a shade in it takes the
    // multiplies. A resize premultiplies every pixel of the window.
    constexpr int32_t kBlock = 8;
    int32_t x = 0, opaqueFrom = 0;  // [opaqueFrom, x): opaque blocks not copied yet
    for (; x + kBlock <= count; x += kBlock) {
        uint32_t all = ~0u, any = 0;
        for (int32_t i = 0; i < kBlock; ++i) {
            all &= from[x + i];
            any |= from[x + i];
        }
        if ((all >> 24) == 255) continue;
        if (from != to) std::copy(from + opaqueFrom, from + x, to + opaqueFrom);
        opaqueFrom = x + kBlock;
        if ((any >> 24) == 0) {
            std::fill_n(to + x, kBlock, 0u);
        } else {
            for (int32_t i = 0; i < kBlock; ++i) to[x + i] = PremultiplyOne(from[x + i]);
        }
    }
    if (from != to) std::copy(from + opaqueFrom, from + x, to + opaqueFrom);
    for (; x < count; ++x) to[x] = PremultiplyOne(from[x]);
}

// ---- Children ----------------------------------------------------------------------------------------

bool CPPAChild::ProcessSubclassMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) {
    switch (message) {
        case WM_MOVE:
        case WM_SIZE:
            dirty |= 0x6;
            base_->RequestRedraw(kRedrawRebuild);
            return false;
        case WM_PAINT:
            ValidateRect(window, nullptr);
            dirty |= 0x4;
            base_->RequestRedraw(kRedrawDirtyChildren);
            result = 0;
            return true;
        case WM_ERASEBKGND:
            result = 1;
            return true;
        case WM_NCPAINT:
            dirty |= 0x2;
            base_->RequestRedraw(kRedrawFrame);
            result = 0;
            return true;
        case kMsgLayeredRedraw:
            if (lParam != 0) return false;  // a paint target: the core paints into it
            dirty |= 0x2;
            base_->RequestRedraw(kRedrawDirtyChildren);
            result = 0;
            return true;
        case kMsgChildRepaint:
            if (wParam & 0x1) dirty |= 0x2, base_->RequestRedraw(kRedrawDirtyChildren);
            if (wParam & 0x2) dirty |= 0x4, base_->RequestRedraw(kRedrawDirtyChildren);
            if (wParam & 0x4) base_->RestartCaret();
            return false;
        default:
            return false;
    }
}

// ---- The dialog --------------------------------------------------------------------------------------

CPPADialogBase::~CPPADialogBase() {
    for (auto& [window, child] : children_) child->UnsubclassWindow();
}

void CPPADialogBase::SubclassChild(HWND child) {
    if (child == nullptr || children_.count(child) != 0) return;
    auto record = std::make_unique<CPPAChild>(this, DepthBelow(dialog_, child));
    if (!record->SubclassWindow(child)) return;
    const DWORD style = static_cast<DWORD>(GetWindowLongW(child, GWL_STYLE));
    SetWindowLongW(child, GWL_STYLE, static_cast<LONG>(style & ~(WS_CLIPSIBLINGS | WS_CLIPCHILDREN)));
    children_.emplace(child, std::move(record));
    SendMessageW(child, kMsgInLayeredDialog, 1, 0);
}

void CPPADialogBase::RemoveChild(HWND child) {
    auto found = children_.find(child);
    if (found == children_.end()) return;
    if (IsWindow(child)) SendMessageW(child, kMsgInLayeredDialog, 0, 0);
    found->second->UnsubclassWindow();
    children_.erase(found);
}

void CPPADialogBase::RequestRedraw(uint32_t flags) {
    if (refreshing_ || dialog_ == nullptr) return;
    flags_ |= flags;
    MSG pending{};
    while (PeekMessageW(&pending, dialog_, kMsgLayeredRefresh, kMsgLayeredRefresh, PM_REMOVE)) {
    }
    PostMessageW(dialog_, kMsgLayeredRefresh, 0, 0);
}

bool CPPADialogBase::ProcessMessage(HWND dialog, UINT message, WPARAM wParam, LPARAM, LRESULT& result) {
    dialog_ = dialog;
    switch (message) {
        case WM_INITDIALOG: {
            const DWORD exStyle = static_cast<DWORD>(GetWindowLongW(dialog, GWL_EXSTYLE));
            SetWindowLongW(dialog, GWL_EXSTYLE, static_cast<LONG>(exStyle | WS_EX_LAYERED));
            flags_ = kRedrawRebuild;
            caret_ = RECT{0, 0, 0, 0};
            caretShown_ = false;
            RebuildImage();
            return false;
        }
        case WM_SIZE:
            RequestRedraw(kRedrawRebuild);
            return false;
        case WM_PAINT: {
            PAINTSTRUCT paint{};
            BeginPaint(dialog, &paint);
            EndPaint(dialog, &paint);
            // The update box, from client to window coordinates: the image's.
            POINT corners[2] = {{paint.rcPaint.left, paint.rcPaint.top}, {paint.rcPaint.right, paint.rcPaint.bottom}};
            MapWindowPoints(dialog, nullptr, corners, 2);
            const SkinRect origin = WindowRectOf(dialog);
            const SkinRect area = SkinRect{corners[0].x, corners[0].y, corners[1].x, corners[1].y}
                                      .Offset(-origin.left, -origin.top)
                                      .Intersect(SkinRect{0, 0, origin.Width(), origin.Height()});
            if (area.IsEmpty() || (area.Width() == origin.Width() && area.Height() == origin.Height())) {
                RequestRedraw(kRedrawWhole);
            } else {
                area_ = area_.IsEmpty() ? area : UnionOf(area_, area);
                RequestRedraw(kRedrawArea);
            }
            result = 0;
            return true;
        }
        case WM_ERASEBKGND:
            result = 1;
            return true;
        case kMsgLayeredRedraw:
            RequestRedraw(kRedrawFrame);
            return false;
        case kMsgChildRepaint:
            // The dialog's own non-client core asks as its children's do: the frame, the client, the caret.
            if (wParam & 0x1) RequestRedraw(kRedrawFrame);
            if (wParam & 0x2) RequestRedraw(kRedrawWhole);
            if (wParam & 0x4) RestartCaret();
            return false;
        case WM_TIMER:
            if (wParam != kCaretBlinkTimer) return false;
            UpdateCaret(false, false, true);
            result = 0;
            return true;
        case kMsgLayeredRefresh:
            Refresh();
            return false;
        case WM_DESTROY:
            if (std::exchange(caretTimer_, false)) KillTimer(dialog, kCaretBlinkTimer);
            for (auto& [window, child] : children_) child->UnsubclassWindow();
            children_.clear();
            return false;
        default:
            return false;
    }
}

void CPPADialogBase::RebuildImage(bool clear) {
    const SkinRect r = WindowRectOf(dialog_);
    // The memory of an image the screen no longer needs, not fresh pages: a drag rebuilds on every step.
    std::shared_ptr<JUXGDI::SkinDibSurface> image = std::move(spare_);
    if (!image) image = std::make_shared<JUXGDI::SkinDibSurface>();
    if (!image->ReuseForSize(nullptr, r.Width(), r.Height(), clear)) image.reset();
    image_ = std::move(image);
    imageUnwritten_ = !clear && image_ != nullptr;
    printed_.clear();
    area_ = SkinRect{};
    if (!background_) background_ = std::make_unique<JUXGDI::SkinDibSurface>();
    if (!background_->ReuseForSize(nullptr, r.Width(), r.Height())) return;
    // What lies under every child: the dialog's frame and background without its children.
    if (CJuxWndClassBase* object = FindWindowObject(dialog_)) PrintSkinnedWindow(*object, *background_, false);
}

bool CPPADialogBase::KeepsShadowEdges(const JUXGDI::PixelView& out, int32_t ox, int32_t oy) const {
    if (!image_ || printed_.size() != static_cast<size_t>(image_->Pixels().width) * image_->Pixels().height) {
        return false;
    }
    const int32_t width = image_->Pixels().width;
    for (int32_t y = 0; y < out.height; ++y) {
        const uint32_t* before = printed_.data() + static_cast<size_t>(y + oy) * width + ox;
        const uint32_t* row = out.Row(y);
        for (int32_t x = 0; x < out.width; ++x) {
            // The shadow's edges start where a pixel turns from transparent, and it lies only on clear pixels.
            const uint32_t a = row[x], b = before[x];
            if (((a >> 24) == 0) != ((b >> 24) == 0) || (a == 0) != (b == 0)) return false;
        }
    }
    return true;
}

void CPPADialogBase::KeepPrinted(const JUXGDI::PixelView& out, int32_t ox, int32_t oy) {
    if (!image_) return;
    const int32_t width = image_->Pixels().width, height = image_->Pixels().height;
    if (printed_.size() != static_cast<size_t>(width) * height) {
        // Only a print of the whole image starts the copy; parts land on it afterwards.
        if (ox != 0 || oy != 0 || out.width != width || out.height != height) return;
        const size_t size = static_cast<size_t>(width) * height;
        // Room for the next steps of a drag, so that each is not a fresh allocation.
        if (printed_.capacity() < size) printed_.reserve(size + size / 8);
        printed_.resize(size);
    }
    const int32_t left = std::max(ox, 0), right = std::min(ox + out.width, width);
    if (right <= left) return;
    for (int32_t y = std::max(oy, 0); y < std::min(oy + out.height, height); ++y) {
        std::copy_n(out.Row(y - oy) + (left - ox), right - left,
                    printed_.data() + static_cast<size_t>(y) * width + left);
    }
}

void CPPADialogBase::PrintWindowIntoImage(HWND window, const SkinRect& part) {
    if (!image_ || IsIconic(dialog_)) return;
    const SkinRect own = WindowRectOf(window);
    const SkinRect origin = WindowRectOf(dialog_);
    const bool whole = part.IsEmpty();
    const SkinRect rect = whole ? own : part.Offset(origin.left, origin.top).Intersect(own);
    if (rect.IsEmpty()) return;
    const int32_t ox = rect.left - origin.left, oy = rect.top - origin.top;
    // The background's copy below writes every pixel of a part it covers: clearing it first is a wasted pass.
    const bool covered = background_ && !background_->IsEmpty() && ox >= 0 && oy >= 0 &&
                         ox + rect.Width() <= background_->Pixels().width &&
                         oy + rect.Height() <= background_->Pixels().height;
    // The whole dialog after a rebuild is printed straight into the image (a fresh surface of its size whose
    // old pixels the print writes over) and premultiplied in place, where opaque pixels stay as they are:
    // no buffer the size of the window to fill and copy out of at every step of a resize.
    const bool intoImage = imageUnwritten_ && window == dialog_ && whole && covered && ox == 0 && oy == 0 &&
                           rect.Width() == image_->Pixels().width && rect.Height() == image_->Pixels().height;
    // The scratch buffer of the last print, taken while this one runs (a print inside it makes its own).
    std::unique_ptr<JUXGDI::SkinDibSurface> taken;
    if (!intoImage) {
        taken = std::move(scratch_);
        if (!taken) taken = std::make_unique<JUXGDI::SkinDibSurface>();
    }
    struct GiveBack {
        std::unique_ptr<JUXGDI::SkinDibSurface>& to;
        std::unique_ptr<JUXGDI::SkinDibSurface>& buffer;
        ~GiveBack() {
            if (!to) to = std::move(buffer);
        }
    } giveBack{scratch_, taken};
    JUXGDI::SkinDibSurface& buffer = intoImage ? *image_ : *taken;
    if (!intoImage && !buffer.ReuseForSize(nullptr, rect.Width(), rect.Height(), !covered)) return;
    // A part keeps the window's own painter coordinates; the rest of the window falls outside the pixels.
    if (rect.left != own.left || rect.top != own.top) buffer.MoveOrigin(rect.left - own.left, rect.top - own.top);
    // The buffer starts as the background under the window.
    const JUXGDI::PixelView& out = buffer.Pixels();
    if (background_ && !background_->IsEmpty()) {
        const JUXGDI::PixelView& bg = background_->Pixels();
        const int32_t left = std::max(0, -ox), right = std::min(out.width, bg.width - ox);
        for (int32_t y = std::max(0, -oy); right > left && y < std::min(out.height, bg.height - oy); ++y) {
            std::copy_n(bg.Row(y + oy) + left + ox, right - left, out.Row(y) + left);
        }
    }
    {
        const auto* shape = reinterpret_cast<const ShapeRecord*>(SendMessageW(window, kMsgGetShape, 0, 0));
        if (shape != nullptr) {
            JUXGDI::SkinClipScope clip(buffer, shape->Context());
            SendMessageW(window, kMsgPrintWindow, 0, reinterpret_cast<LPARAM>(&buffer));
        } else {
            SendMessageW(window, kMsgPrintWindow, 0, reinterpret_cast<LPARAM>(&buffer));
        }
    }
    printedPixels_ += static_cast<uint64_t>(rect.Width()) * rect.Height();
    const RECT printed{rect.left, rect.top, rect.right, rect.bottom};
    OnWindowPrinted(buffer, printed);
    const SkinFrameState* state = nullptr;
    if (window == dialog_) {
        state = reinterpret_cast<const SkinFrameState*>(SendMessageW(dialog_, kMsgGetFrameState, 0, 0));
        if (state != nullptr && !(state->options & kFrameMarginsApply)) state = nullptr;
        // A part whose pixels would move the shadow's edges needs the whole shadow made again.
        if (!whole && state != nullptr && (shadow_.empty() || !KeepsShadowEdges(out, ox, oy))) {
            PrintWindowIntoImage(window, SkinRect{});
            return;
        }
    }
    // The copy is read only to see whether a part keeps the shadow's edges: a dialog printed without a
    // shadow has none to keep (and its next part with one prints whole, the blurred shadow being gone).
    if (window != dialog_ || state != nullptr) {
        KeepPrinted(out, ox, oy);
    } else {
        printed_.clear();
    }
    if (state != nullptr) {
        const RECT& s = state->shadow;
        const SkinRect depth{s.left, s.top, s.right, s.bottom};
        const uint32_t alpha = state->alphas & 0xFF;
        if (whole) {
            // The shadow follows the edges only: a print with the same edges reuses the blurred one.
            std::vector<uint8_t> ramp = JUXGDI::SkinDropShadowRamp(out, depth, alpha);
            if (shadow_.empty() || ramp != shadowRamp_) {
                shadow_ = JUXGDI::BlurDropShadowRamp(ramp, out.width, out.height);
                shadowRamp_ = std::move(ramp);
            }
        }
        JUXGDI::ApplyDropShadow(out, shadow_, image_->Pixels().width, ox, oy);
    } else if (window == dialog_) {
        shadow_.clear();
        shadowRamp_.clear();
    }
    const JUXGDI::PixelView& img = image_->Pixels();
    const int32_t left = std::max(0, -ox), right = std::min(out.width, img.width - ox);
    for (int32_t y = std::max(0, -oy); right > left && y < std::min(out.height, img.height - oy); ++y) {
        PremultiplyRow(out.Row(y) + left, img.Row(y + oy) + left + ox, right - left);
    }
    if (ox <= 0 && oy <= 0 && ox + out.width >= img.width && oy + out.height >= img.height) imageUnwritten_ = false;
}

void CPPADialogBase::Refresh() {
    if (flags_ == 0 || dialog_ == nullptr) return;
    refreshing_ = true;
    ++refreshes_;
    if (caretShown_) InvertCaret();
    uint32_t flags = flags_;
    if (flags & kRedrawRebuild) {
        // The whole print that follows writes every pixel of the image: it is cleared only if none came.
        RebuildImage(false);
        flags |= kRedrawWhole;
    }
    if (flags & (kRedrawWhole | kRedrawFrame)) {
        if (IsWindowVisible(dialog_)) PrintWindowIntoImage(dialog_);
        flags &= ~(kRedrawDirtyChildren | kRedrawFrame);
        for (auto& [window, child] : children_) child->dirty = 0;
    } else if ((flags & kRedrawArea) && IsWindowVisible(dialog_)) {
        PrintWindowIntoImage(dialog_, area_);
    }
    if (std::exchange(imageUnwritten_, false)) {
        const JUXGDI::PixelView& img = image_->Pixels();
        for (int32_t y = 0; y < img.height; ++y) std::fill_n(img.Row(y), img.width, 0u);
    }
    area_ = SkinRect{};
    if (flags & kRedrawDirtyChildren) {
        for (auto& [window, child] : children_) {
            if (child->dirty == 0) continue;
            child->dirty = 0;
            const DWORD style = static_cast<DWORD>(GetWindowLongW(window, GWL_STYLE));
            if ((style & WS_VISIBLE) && IsWindowVisible(window)) PrintWindowIntoImage(window);
        }
    }
    UpdateCaret(false, true, false);
    if (caretShown_) InvertCaret();
    UpdateLayered();
    flags_ = 0;
    refreshing_ = false;
}

void CPPADialogBase::UpdateLayered() {
    if (!image_ || dialog_ == nullptr) return;
    const SkinRect r = WindowRectOf(dialog_);
    // An image of an earlier size would size the window back to it (a caret blinking between a resize and the
    // rebuild it asked for); the rebuilt image is pushed instead.
    if (image_->Pixels().width != r.right - r.left || image_->Pixels().height != r.bottom - r.top) {
        RequestRedraw(kRedrawRebuild);
        return;
    }
    POINT position{r.left, r.top};
    SIZE size{image_->Pixels().width, image_->Pixels().height};
    POINT source{0, 0};
    BLENDFUNCTION blend{AC_SRC_OVER, 0, constantAlpha, AC_SRC_ALPHA};
    UpdateLayeredWindow(dialog_, nullptr, &position, &size, image_->Dc(), &source, 0xFFFFFFFF, &blend, ULW_ALPHA);
    // The image pushed before stays as the next rebuild's memory once nothing else holds it.
    if (pushed_ && pushed_ != image_ && pushed_.use_count() == 1) spare_ = std::move(pushed_);
    pushed_ = image_;
}

void CPPADialogBase::InvertCaret() {
    if (!image_) return;
    const JUXGDI::PixelView& img = image_->Pixels();
    const int32_t left = std::max<int32_t>(caret_.left, 0), top = std::max<int32_t>(caret_.top, 0);
    const int32_t right = std::min<int32_t>(caret_.right, img.width);
    const int32_t bottom = std::min<int32_t>(caret_.bottom, img.height);
    for (int32_t y = top; y < bottom; ++y) {
        for (int32_t x = left; x < right; ++x) img.At(x, y) ^= 0xFFFFFFu;
    }
}

void CPPADialogBase::UpdateCaret(bool start, bool reposition, bool draw) {
    if (dialog_ == nullptr) return;
    GUITHREADINFO info{};
    info.cbSize = sizeof info;
    // Only a caret inside this dialog is ours to draw.
    const bool have = GetGUIThreadInfo(GetCurrentThreadId(), &info) && info.hwndCaret != nullptr &&
                      (info.hwndCaret == dialog_ || IsChild(dialog_, info.hwndCaret));
    if (!have) {
        if (std::exchange(caretTimer_, false)) KillTimer(dialog_, kCaretBlinkTimer);
        if (caretShown_ && draw) InvertCaret();
        caretShown_ = false;
        caret_ = RECT{0, 0, 0, 0};
    } else if (start || reposition) {
        if (caretShown_ && draw) InvertCaret();
        POINT corners[2] = {{info.rcCaret.left, info.rcCaret.top}, {info.rcCaret.right, info.rcCaret.bottom}};
        MapWindowPoints(info.hwndCaret, nullptr, corners, 2);
        const SkinRect origin = WindowRectOf(dialog_);
        caret_ = RECT{corners[0].x - origin.left, corners[0].y - origin.top, corners[1].x - origin.left,
                      corners[1].y - origin.top};
        caretShown_ = true;
        if (draw) InvertCaret();
        if (start) {
            SetTimer(dialog_, kCaretBlinkTimer, GetCaretBlinkTime(), nullptr);
            caretTimer_ = true;
        }
    } else {
        caretShown_ = !caretShown_;
        if (draw) InvertCaret();
    }
    if (draw) UpdateLayered();
}

}  // namespace JUX
