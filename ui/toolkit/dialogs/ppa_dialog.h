// Per-pixel-alpha dialogs: a skinned dialog is a layered window whose whole appearance, children
// included, is composed into one 32-bit off-screen image and pushed with UpdateLayeredWindow.
//
// Model
// - CPPADialogBase is the first handler of its dialog's chain (IDialogAlphaBase). It owns the image,
//   the last pushed image, the dialog's background image (the dialog printed without its children),
//   the caret emulation and the constant alpha of every push (fades change it).
// - Each registered child is subclassed by a CPPAChild that turns the child's painting into dirty
//   flags and redraw requests.
// - Redraw flags: 0x8 rebuild the image (size changed), 0x4 and 0x2 repaint the whole dialog, 0x10
//   repaint the part of the dialog its WM_PAINTs asked for (their update boxes joined), 0x1 repaint the
//   dirty children. A part is printed alone with the dialog's own painter coordinates; the drop shadow,
//   blurred once per set of edges, is laid on it again, unless the part moves an edge (a pixel turns
//   transparent or back), which repaints the whole dialog. Every request removes the pending kMsgLayeredRefresh of the
//   dialog and posts one; requests made while a refresh runs are dropped. So a burst costs one refresh.
// - Caret: the caret of the GUI thread, when it lies in this dialog, is drawn by inverting its
//   rectangle's colours (XOR 0xFFFFFF) and blinks on timer 5009 at GetCaretBlinkTime.
// - Threads: GUI thread only; no locks.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "platform/gui/gdi/gdi_types.h"
#include "ui/toolkit/dialogs/jux_dialog.h"
#include "ui/toolkit/dialogs/window_subclass.h"
#include "ui/toolkit/skin/skin_dib.h"

namespace JUX {

inline constexpr UINT_PTR kCaretBlinkTimer = 5009;
// Redraw flags.
inline constexpr uint32_t kRedrawDirtyChildren = 0x1;
inline constexpr uint32_t kRedrawFrame = 0x2;
inline constexpr uint32_t kRedrawWhole = 0x4;
inline constexpr uint32_t kRedrawRebuild = 0x8;
inline constexpr uint32_t kRedrawArea = 0x10;

class IPPADialogBaseIf {
public:
    virtual ~IPPADialogBaseIf() = default;
    virtual HWND* GetWindowHandle() = 0;
    // The dialog's background image (the dialog printed without its children), window coordinates.
    virtual JUXGDI::SkinDibSurface* GetBackground() = 0;
    virtual void RequestRedraw(uint32_t flags) = 0;
    virtual void RestartCaret() = 0;
    // A hook on each printed buffer (straight alpha, the window's coordinates) before it is copied.
    virtual void OnWindowPrinted(JUXGDI::SkinPaintSurface& /*buffer*/, const RECT& /*rect*/) {}
};

// A child of a per-pixel-alpha dialog.
class CPPAChild : public CWindowSubclass {
public:
    CPPAChild(IPPADialogBaseIf* base, int depth) : base_(base), depth_(depth) {}
    uint32_t dirty = 0;  // 0x2 frame, 0x4 client
    int Depth() const { return depth_; }

protected:
    bool ProcessSubclassMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) override;

private:
    IPPADialogBaseIf* base_;
    int depth_;
};

class CPPADialogBase : public IPPADialogBaseIf, public IDialogAlphaBase {
public:
    CPPADialogBase() = default;
    ~CPPADialogBase() override;

    // IDialogAlphaBase: the first handler of the dialog's chain.
    bool ProcessMessage(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) override;
    void SubclassChild(HWND child) override;
    void RemoveChild(HWND child) override;

    HWND* GetWindowHandle() override { return &dialog_; }
    JUXGDI::SkinDibSurface* GetBackground() override { return background_.get(); }
    void RequestRedraw(uint32_t flags) override;
    void RestartCaret() override { UpdateCaret(true, true, true); }

    // Pushes the image to the screen at the dialog's place with the constant alpha.
    void UpdateLayered();
    // The refresh kMsgLayeredRefresh runs.
    void Refresh();

    uint8_t constantAlpha = 255;
    // Views for tests and benchmarks.
    const JUXGDI::SkinDibSurface* Image() const { return image_.get(); }
    uint32_t RedrawFlags() const { return flags_; }
    uint32_t Refreshes() const { return refreshes_; }
    // Pixels printed so far, the dialog's and its children's.
    uint64_t PrintedPixels() const { return printedPixels_; }
    bool CaretShown() const { return caretShown_; }
    const RECT& CaretRect() const { return caret_; }
    size_t ChildCount() const { return children_.size(); }

private:
    // Without `clear`, the image keeps what the memory held until a whole print writes it (imageUnwritten_).
    void RebuildImage(bool clear = true);
    // The window, or only `part` of the dialog (image coordinates; empty: all of it), into the image.
    void PrintWindowIntoImage(HWND window, const JUXGDI::SkinRect& part = JUXGDI::SkinRect{});
    // Whether straight pixels printed at (ox, oy) leave the drop shadow's edges where the last print had them.
    bool KeepsShadowEdges(const JUXGDI::PixelView& out, int32_t ox, int32_t oy) const;
    // Copies straight pixels printed at (ox, oy) into the copy of the image before its shadow.
    void KeepPrinted(const JUXGDI::PixelView& out, int32_t ox, int32_t oy);
    void UpdateCaret(bool start, bool reposition, bool draw);
    void InvertCaret();

    HWND dialog_ = nullptr;
    std::map<HWND, std::unique_ptr<CPPAChild>> children_;  // in handle order
    uint32_t flags_ = kRedrawRebuild;
    bool refreshing_ = false;
    std::unique_ptr<JUXGDI::SkinDibSurface> background_;
    std::shared_ptr<JUXGDI::SkinDibSurface> image_;
    std::shared_ptr<JUXGDI::SkinDibSurface> pushed_;
    // Memory kept for the next rebuild and the next print: the image pushed before the last push, and
    // the last print's buffer.
    std::shared_ptr<JUXGDI::SkinDibSurface> spare_;
    std::unique_ptr<JUXGDI::SkinDibSurface> scratch_;
    RECT caret_{0, 0, 0, 0};
    bool caretShown_ = false;
    bool caretTimer_ = false;
    uint32_t refreshes_ = 0;
    uint64_t printedPixels_ = 0;
    bool imageUnwritten_ = false;      // rebuilt over old pixels, not yet printed whole
    JUXGDI::SkinRect area_;            // the part asked for by WM_PAINT, image coordinates
    std::vector<uint32_t> printed_;    // the image's pixels before the shadow, straight alpha
    std::vector<uint8_t> shadowRamp_;  // the edges the shadow was blurred from
    std::vector<uint8_t> shadow_;      // the blurred shadow alpha, one byte a pixel of the image
};

// Copies straight-alpha pixels into premultiplied ones: (B x A / 255, G x A / 255, R x A / 255, A).
inline uint32_t PremultiplyPixel(uint32_t p) {
    const uint32_t a = p >> 24;
    const uint32_t b = (p & 0xFF) * a / 255;
    const uint32_t g = ((p >> 8) & 0xFF) * a / 255;
    const uint32_t r = ((p >> 16) & 0xFF) * a / 255;
    return a << 24 | r << 16 | g << 8 | b;
}

// PremultiplyPixel over `count` pixels of a row into another, or in place (`to` == `from`).
void PremultiplyRow(const uint32_t* from, uint32_t* to, int32_t count);

}  // namespace JUX
