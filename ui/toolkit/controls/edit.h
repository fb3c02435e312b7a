// The skinned edit: the own part of every "JUX_VESKU_Edit" window. The base "Edit" procedure keeps
// all editing (input, selection, scrolling); this part supplies the skin's text and background
// colours, a cue text shown while the edit is empty, size limits in characters and lines for the
// layout, and painting into per-pixel-alpha windows: a normal edit prints itself (WM_PRINTCLIENT)
// into an off-screen image that is composed opaque; a disabled edit, or one showing its cue, is
// drawn by the skin. Inside a layered dialog every change of text, selection or caret posts
// kMsgChildRepaint (6) to the edit, which the dialog's composition answers.
//
// Model
// - Cue mode: enabled, not ES_READONLY, a cue text, an empty window text, and not focused unless
//   cue option kCueWhileFocused is set.
// - Colour states: slot 0 the look's text colour, slot 3 its grey ((r + g + b) / 3 per channel,
//   same alpha), slot 8 its inverse; the reflected WM_CTLCOLOR* answers pick slot 3 when disabled
//   or in cue mode, else slot 0.
// - The background brush is the edit's own, replaced at every colour answer, deleted with the edit.
// - Threads: GUI thread only; no locks.
#pragma once

#include <cstdint>
#include <string>

#include "ui/toolkit/controls/wnd_class.h"
#include "ui/toolkit/layout/aligned_wnd.h"

namespace JUX {

// The edit's own messages (senders: the application's controls, the group list).
// The look: SkinDrawInfo* (null: the skin's unnamed "Edit" item).
inline constexpr UINT kMsgSetEditLook = 1206;
// Cue text (null: none) and its options. options / const WCHAR*.
inline constexpr UINT kMsgSetCueText = 1220;

inline constexpr uint32_t kCueWhileFocused = 0x1;
inline constexpr uint32_t kCueCentred = 0x2;

// The repaint a layered dialog is asked for: the edit's client area and its caret.
inline constexpr WPARAM kEditRepaint = 6;

// The largest off-screen image an edit prints itself into, either way.
inline constexpr int32_t kEditMaxImageSide = 0x4000;

struct CJuxWndClassEdit {
    CJuxWndClassEdit() = default;
    ~CJuxWndClassEdit();
    CJuxWndClassEdit(const CJuxWndClassEdit&) = delete;
    CJuxWndClassEdit& operator=(const CJuxWndClassEdit&) = delete;

    static SkinnedClassInfo& Class();
    uint32_t Traits(DWORD) const { return 0x102; }
    bool Own(CJuxWndClassBase& self, UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result);
    bool Reflected(CJuxWndClassBase& self, ReflectedMessage* record);
    void Paint(CJuxWndClassBase& self, SkinPaintSurface& surface);

    bool InCueMode(CJuxWndClassBase& self) const;
    // The colour of the background brush and of the printed image's fill.
    uint32_t BackgroundColor() const { return drawInfo.bk.solidColor; }
    bool SolidBackground() const { return drawInfo.bk.kind == JUXGDI::SKIN_BK_SOLID; }

    bool sizeDirty = true;
    bool inLayered = false;
    std::u16string cue;
    uint32_t cueOptions = 0;
    CAWSizeLimits limits;
    TextSizeHints hints;
    JUXGDI::SkinDrawInfo drawInfo;
    JUXGDI::SkinPtr<JUXGDI::SkinGdiObject> font;
    SkinStateDrawInfo colors;
    HBRUSH brush = nullptr;
    bool focused = false;

private:
    void PostRepaint(CJuxWndClassBase& self) const;
    void RebuildColors();
    void LoadLook(CJuxWndClassBase& self, const JUXGDI::SkinDrawInfo* look);
    void ReplaceBrush();
    SIZE Margins(CJuxWndClassBase& self) const;
    SIZE CharSize(CJuxWndClassBase& self) const;
    void ComputeSizeLimits(CJuxWndClassBase& self);
    void PaintWithSkin(CJuxWndClassBase& self, SkinPaintSurface& surface, bool cueMode);
    void PaintPrinted(CJuxWndClassBase& self, SkinPaintSurface& surface);
    // The client area less the background frame's border, where the printed image goes.
    SkinRect FrameInterior(const SkinRect& client) const;
    void ApplySelectionColors(CJuxWndClassBase& self);
};

// The colour states a text colour gives (slots 0, 3 and 8).
SkinStateDrawInfo EditColorStates(uint32_t textColor);

}  // namespace JUX
