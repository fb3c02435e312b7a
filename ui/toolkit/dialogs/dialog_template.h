// Dialog templates: reading an extended dialog template (DLGTEMPLATEEX) into a builder, converting it
// to pixels with base units measured from the template's own font, mapping the control classes to
// the skinned ones, and writing the template the skinned dialog is created from (class
// "JUX_VESKU_Dialog", no titles). The subset we read and write: docs/formats/dialog-template.md.
//
// Model
// - DialogTemplateBuilder holds one template: dialog units after parsing, pixels after the
//   conversion; the writer converts back. It owns the font it made (a stock font is shared).
// - Fonts and text extents come from an IDialogFontMeasurer: the display measurer of the drawing
//   layer in the program, a fake in tests.
// - Reading is bounded by the template's size: a template that ends early is refused.
// - Threads: GUI thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/hresult.h"
#include "platform/gui/controls/dialog.h"
#include "platform/gui/window/window_types.h"
#include "platform/memory/global_memory.h"

using HRSRC = struct JUXResourceTag*;  // as platform/process/resource.h declares it

namespace JUX {

inline constexpr char16_t kSkinnedDialogClass[] = u"JUX_VESKU_Dialog";
// The characters whose extent gives the base units: the dialog manager's own sample, so a rewritten
// template comes out at the size it was computed at.
inline constexpr const char16_t* kBaseUnitSample = kDialogBaseUnitSample;

struct DialogTemplateFont {
    int32_t pointSize = 0;
    int32_t weight = 0;
    bool italic = false;
    BYTE charSet = 0;
    std::u16string face;
};

// The font a template asks for: the stock GUI font, or the template's font with its point size
// taken as a positive cell height.
struct DialogFontRequest {
    bool stock = true;
    int32_t height = 0;
    int32_t weight = 0;
    bool italic = false;
    BYTE charSet = 0;
    std::u16string face;
};

class IDialogFontMeasurer {
public:
    // What GetDialogBaseUnits answers: cx in the low word, cy in the high word.
    virtual LONG DialogBaseUnits() = 0;
    // The font; null when it cannot be made. The stock font's holder never deletes it.
    virtual std::shared_ptr<const void> MakeFont(const DialogFontRequest& request) = 0;
    // The extent of `text` in `font` on a display device context; false when none can be made.
    virtual bool MeasureText(const void* font, std::u16string_view text, SIZE* extent) = 0;

protected:
    ~IDialogFontMeasurer() = default;
};

// A dialog item record: one control of a template. The rectangle is in dialog units when read and in
// pixels after the template's conversion.
struct DialogTemplateItem {
    DWORD style = 0;
    DWORD exStyle = 0;
    RECT rect{0, 0, 0, 0};
    DWORD id = 0;
    std::u16string className;  // the name; after ParseDialogTemplate the skinned class
    bool classIsOrdinal = false;
    WORD classOrdinal = 0;  // when the template names the class by ordinal
};

struct DialogTemplateBuilder {
    DWORD style = 0;
    DWORD exStyle = 0;
    RECT rect{0, 0, 0, 0};
    std::vector<DialogTemplateItem> items;
    DialogTemplateFont font;
    std::u16string title;  // read, never written
    std::shared_ptr<const void> fontHandle;
    SIZE baseUnits{0, 0};
};

// A written template in a movable global block, locked while held (zero-filled, 4-aligned). The
// holder frees it (FreeDialogTemplateMemory) when it goes.
struct DialogTemplateBlock {
    HGLOBAL block = nullptr;
    void* locked = nullptr;
    size_t size = 0;

    DialogTemplateBlock() = default;
    DialogTemplateBlock(DialogTemplateBlock&& other) noexcept;
    DialogTemplateBlock& operator=(DialogTemplateBlock&& other) noexcept;
    ~DialogTemplateBlock();
    const BYTE* Bytes() const { return static_cast<const BYTE*>(locked); }
};

// Unlocks and frees the holder's block and clears the holder.
void FreeDialogTemplateMemory(DialogTemplateBlock& holder);

// Reads the extended item template at `item` (4-aligned) into `record`: styles (WS_BORDER becomes
// WS_EX_CLIENTEDGE; WS_EX_NOPARENTNOTIFY and WS_EX_TRANSPARENT go), the rectangle in dialog units, the
// id and the class as written; the title and the creation data are skipped. Returns where the next
// item starts (4-aligned, at most `end`), or null when the item does not end before `end`.
const BYTE* ReadDialogItemRecord(DialogTemplateItem& record, const BYTE* item, const BYTE* end);

// Writes `record` as an extended item template at `out` (4-aligned, zero-filled) with its pixel
// rectangle converted to dialog units by `baseUnits`, its class as a name, an empty title and no
// creation data. Returns where the next item starts (4-aligned).
BYTE* WriteDialogItemRecord(const DialogTemplateItem& record, SIZE baseUnits, BYTE* out);

// Empties the builder and takes the base units from the system's dialog base units.
void ResetDialogTemplateReader(DialogTemplateBuilder& builder, IDialogFontMeasurer& measurer);

// Reads `size` bytes of a DLGTEMPLATEEX into the builder (reset first) and converts it to pixels.
// E_POINTER for null, E_NOTIMPL for anything but an extended template, E_FAIL for a template that
// ends early, E_OUTOFMEMORY when no display device context can be made; a font that cannot be made
// leaves the item list empty.
HRESULT ParseDialogTemplate(DialogTemplateBuilder& builder, const void* data, size_t size,
                            IDialogFontMeasurer& measurer);

// Loads the RT_DIALOG resource `name` of `module` and parses it. E_FAIL for a null name or a missing
// resource.
HRESULT LoadDialogTemplate(DialogTemplateBuilder& builder, HMODULE module, LPCWSTR name, IDialogFontMeasurer& measurer);

// The template of class "JUX_VESKU_Dialog" with empty titles, its rectangles back in dialog units, in
// a global block; an empty holder when no memory can be had.
DialogTemplateBlock WriteDialogTemplate(const DialogTemplateBuilder& builder);

// The skinned class for a control class given by ordinal; empty for classes without one.
std::u16string MapDialogControlClass(WORD ordinal);
// The skinned class for a control class given by name (any case); unknown names stay as they are.
std::u16string MapDialogControlClass(std::u16string_view name);

// The bytes of a resource: false (and size 0) when any step gives nothing.
bool LoadResourceBytes(HMODULE module, HRSRC resource, const BYTE** bytes, DWORD* size);

}  // namespace JUX
